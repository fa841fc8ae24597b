#include "QVPolicyFactoryTable.h"

#include <utility>

#include "QVAnyTLSAdapterFactory.h"
#include "QVHTTPSAdapterFactory.h"
#include "QVHysteria2AdapterFactory.h"
#include "QVMASQUEAdapterFactory.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVSSHAdapterFactory.h"
#include "QVSSRAdapterFactory.h"
#include "QVShadowTLSAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTUICAdapterFactory.h"
#include "QVTrojanAdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "QVVMessAdapterFactory.h"

namespace {

// HTTP and HTTPS, SOCKS5 and SOCKS5 over TLS: the factory tells the pairs
// apart by the policy's own options.
std::shared_ptr<QVAdapterFactory> makeHTTPS(const QVPolicy& policy,
                                            const QVPolicyTransferOptions& options) {
    return QVHTTPSAdapterFactory::initHost(policy.host, policy.port, policy.username,
                                           policy.password, options);
}

std::shared_ptr<QVAdapterFactory> makeSOCKS5(const QVPolicy& policy,
                                             const QVPolicyTransferOptions& options) {
    return QVSocks5AdapterFactory::initHost(policy.host, policy.port, policy.username,
                                            policy.password, options);
}

std::shared_ptr<QVAdapterFactory> makeTrojan(const QVPolicy& policy,
                                             const QVPolicyTransferOptions& options) {
    return QVTrojanAdapterFactory::initHost(policy.host, policy.port, policy.password, options);
}

// VMess and VLESS take the user id from the policy's password field, VMess
// its chunk cipher from the method.
std::shared_ptr<QVAdapterFactory> makeVMess(const QVPolicy& policy,
                                            const QVPolicyTransferOptions& options) {
    return QVVMessAdapterFactory::initHost(policy.host, policy.port, policy.method, policy.password,
                                           options);
}

std::shared_ptr<QVAdapterFactory> makeVLESS(const QVPolicy& policy,
                                            const QVPolicyTransferOptions& options) {
    return QVVLESSAdapterFactory::initHost(policy.host, policy.port, policy.password, options);
}

// Shadowsocks and ShadowsocksR share one factory: an SS line is an SSR line
// with the origin protocol and the plain obfuscation.
std::shared_ptr<QVAdapterFactory> makeShadowsocks(const QVPolicy& policy,
                                                  const QVPolicyTransferOptions& options) {
    return QVSSRAdapterFactory::initHost(policy.host, policy.port, policy.method, policy.password,
                                         policy.protocol, policy.protocol_param, policy.obfs,
                                         policy.obfs_param, options);
}

std::shared_ptr<QVAdapterFactory> makeSSH(const QVPolicy& policy,
                                          const QVPolicyTransferOptions& options) {
    return QVSSHAdapterFactory::initWithHost(policy.host, policy.port, policy.username,
                                             policy.password, options);
}

std::shared_ptr<QVAdapterFactory> makeShadowTLS(const QVPolicy& policy,
                                                const QVPolicyTransferOptions& options) {
    return QVShadowTLSAdapterFactory::initWithHost(policy.host, policy.port, policy.password,
                                                   options);
}

std::shared_ptr<QVAdapterFactory> makeAnyTLS(const QVPolicy& policy,
                                             const QVPolicyTransferOptions& options) {
    return QVAnyTLSAdapterFactory::initWithHost(policy.host, policy.port, policy.password, options);
}

// The policy's user-name field holds the UUID.
std::shared_ptr<QVAdapterFactory> makeTUIC(const QVPolicy& policy,
                                           const QVPolicyTransferOptions& options) {
    return QVTUICAdapterFactory::initWithHost(policy.host, policy.port, policy.username,
                                              policy.password, options);
}

std::shared_ptr<QVAdapterFactory> makeHysteria2(const QVPolicy& policy,
                                                const QVPolicyTransferOptions& options) {
    return QVHysteria2AdapterFactory::initWithHost(policy.host, policy.port, policy.password,
                                                   options);
}

// The token comes from `masque-token`; only the mode "tcp" is mode 1.
std::shared_ptr<QVAdapterFactory> makeMASQUE(const QVPolicy& policy,
                                             const QVPolicyTransferOptions& options) {
    return QVMASQUEAdapterFactory::initWithHost(policy.host, policy.port, options.masqueToken,
                                                options.masqueMode == "tcp" ? 1 : 0, options);
}

// Policy type -> factory maker.
constexpr std::pair<uint64_t, QVPolicyFactoryMaker> kPolicyFactoryMakers[] = {
    {QVPolicyTypeHTTP, makeHTTPS},      {QVPolicyTypeHTTPS, makeHTTPS},
    {QVPolicyTypeSOCKS5, makeSOCKS5},   {QVPolicyTypeSOCKS5TLS, makeSOCKS5},
    {QVPolicyTypeTrojan, makeTrojan},   {QVPolicyTypeSS, makeShadowsocks},
    {QVPolicyTypeSSR, makeShadowsocks}, {QVPolicyTypeVMess, makeVMess},
    {QVPolicyTypeVLESS, makeVLESS},     {QVPolicyTypeSSH, makeSSH},
    {QVPolicyTypeShadowTLS, makeShadowTLS},
    {QVPolicyTypeAnyTLS, makeAnyTLS},
    {QVPolicyTypeTUIC, makeTUIC},
    {QVPolicyTypeHysteria2, makeHysteria2},
    {QVPolicyTypeMASQUE, makeMASQUE},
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
