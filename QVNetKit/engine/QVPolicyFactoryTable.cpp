#include "QVPolicyFactoryTable.h"

#include <utility>

#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVSocks5AdapterFactory.h"

namespace {

std::shared_ptr<QVAdapterFactory> makeSOCKS5(const QVPolicy& policy,
                                             const QVPolicyTransferOptions& options) {
    auto factory = QVSocks5AdapterFactory::initHost(policy.host, policy.port, policy.username,
                                                    policy.password);
    if (factory) factory->afterInitWithTransferOptions(options);
    return factory;
}

// Policy type -> factory maker.
constexpr std::pair<uint64_t, QVPolicyFactoryMaker> kPolicyFactoryMakers[] = {
    {QVPolicyTypeSOCKS5, makeSOCKS5},
};

}  // namespace

QVPolicyFactoryMaker QVPolicyFactoryMakerForType(uint64_t type) {
    for (const auto& [rowType, maker] : kPolicyFactoryMakers)
        if (rowType == type) return maker;
    return nullptr;
}

std::shared_ptr<QVAdapterFactory> QVTailscaleFactoryForConfig(const QVTailscaleConfig&) {
    return nullptr;
}
