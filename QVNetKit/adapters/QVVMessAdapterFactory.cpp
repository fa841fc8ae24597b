#include "QVVMessAdapterFactory.h"

#include "QVMuxFramer.h"
#include "QVPolicy.h"

std::shared_ptr<QVVMessAdapterFactory> QVVMessAdapterFactory::initHost(
    std::string host, int64_t port, const std::string& method, const std::string& uuid,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVVMessAdapterFactory>();
    factory->takeOptions(std::move(host), port, options, QVPolicyTypeVMess, false);
    factory->settings_.method = method;
    factory->settings_.uuid = uuid;
    factory->afterInitWithTransferOptions(options);
    return factory;
}

std::shared_ptr<QVAdapterSocket> QVVMessAdapterFactory::wrapMuxAdapterIfNeeded(
    std::shared_ptr<QVAdapterSocket> socket) {
    return wrapMuxAdapter(std::move(socket), std::make_shared<QVSMUXFramer>());
}
