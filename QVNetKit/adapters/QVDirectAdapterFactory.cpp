#include "QVDirectAdapterFactory.h"

const std::shared_ptr<QVDirectAdapterFactory>& QVDirectAdapterFactory::sharedInstance() {
    // Never destroyed: rules and connections may still hold it while the
    // process exits.
    static const auto* const instance = [] {
        auto factory = std::make_shared<QVDirectAdapterFactory>();
        factory->name = "DIRECT";
        return new std::shared_ptr<QVDirectAdapterFactory>(std::move(factory));
    }();
    return *instance;
}

bool QVDirectAdapterFactory::isDirectFactory(const QVAdapterFactory* factory) {
    return dynamic_cast<const QVDirectAdapterFactory*>(factory) != nullptr;
}
