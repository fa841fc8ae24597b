#include "QVVLESSAdapterFactory.h"

#include "QVMuxFramer.h"
#include "QVPolicy.h"

std::shared_ptr<QVVLESSAdapterFactory> QVVLESSAdapterFactory::initHost(
    std::string host, int64_t port, const std::string& uuid,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVVLESSAdapterFactory>();
    factory->takeOptions(std::move(host), port, options, QVPolicyTypeVLESS, true);
    factory->settings_.uuid = uuid;
    factory->settings_.flow = options.flow;
    factory->settings_.xtls = options.xtls;
    factory->afterInitWithTransferOptions(options);
    return factory;
}

std::shared_ptr<QVAdapterSocket> QVVLESSAdapterFactory::wrapMuxAdapterIfNeeded(
    std::shared_ptr<QVAdapterSocket> socket) {
    return wrapMuxAdapter(std::move(socket), std::make_shared<QVXTLSMuxFramer>());
}
