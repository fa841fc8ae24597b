#include "QVDirectUDPAdapter.h"

const std::shared_ptr<QVDirectUDPAdapter>& QVDirectUDPAdapter::sharedInstance() {
    // Never destroyed: relays may still hold it while the process exits.
    static const auto* const instance = [] {
        auto adapter = std::make_shared<QVDirectUDPAdapter>();
        adapter->setName("DIRECT");
        adapter->setIsReady(true);
        return new std::shared_ptr<QVDirectUDPAdapter>(std::move(adapter));
    }();
    return *instance;
}
