#include "QVTUNTLSMiddler.h"

std::shared_ptr<QVTUNTLSMiddler> QVTUNTLSMiddler::create(std::shared_ptr<QVTCPSocketProtocol>,
                                                         const std::string&,
                                                         std::shared_ptr<QVConnectSession>,
                                                         std::shared_ptr<QVProxySocketRecord>,
                                                         int64_t) {
    // No TLS termination to hand the flow to yet: it stays in plain relay.
    return nullptr;
}
