#include "QVStreamProtocolFactory.h"

#include "QVAdapterSocket.h"
#include "QVFailAdapterSocket.h"

void QVConnectLegTransport(QVAdapterSocket& adapter, const QVTransportSettings& settings,
                           const QVTransportSecurityLayer& protocolLayer) {
    const auto base = adapter.socket();
    if (!base) return;
    const auto stack = QVTransportStack::build(base, settings, protocolLayer);
    if (stack.top != base) {
        stack.top->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(adapter.shared_from_this()));
        adapter.setSocket(stack.top);
    }
    adapter.applyHalfClose();
    stack.connect(settings);
}

std::shared_ptr<QVAdapterSocket> QVUnavailableTransportLeg(const QVLogProtocol& factory,
                                                           const char* protocol,
                                                           const std::string& policyName,
                                                           const std::string& transport) {
    QVLOG_SOURCE(factory, QVLogLevelWarning,
                 "%s policy %s asks for the %s transport, which this build cannot carry yet; "
                 "refusing the connection",
                 protocol, policyName.c_str(), transport.c_str());
    auto refused = std::make_shared<QVFailAdapterSocket>();
    refused->setName(policyName);
    return refused;
}
