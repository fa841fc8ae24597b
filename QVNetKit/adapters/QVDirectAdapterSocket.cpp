#include "QVDirectAdapterSocket.h"

#include "QVConnectSession.h"
#include "QVDataExtensions.h"

void QVDirectAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(session);
    if (isCancelled() || !session) return;
    auto transport = socket();
    if (!transport) return;
    // The tunnel resolves before it opens DIRECT; only a chained hop brings
    // a bare name, which its transport resolves itself.
    const std::string& host = session->ipAddress.empty() ? session->host() : session->ipAddress;
    applyHalfClose();
    transport->connectTo(host, session->port, false, "", false, false);
}

void QVDirectAdapterSocket::startAdapter() {
    setChoosed(true);
    if (auto owner = delegate()) owner->didBecomeReadyToForwardWith(this);
}

void QVDirectAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    countRead(data.size());
    if (auto owner = delegate()) owner->didRead(std::move(data), this);
}

void QVDirectAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    auto& log = QVLogManager::sharedInstance();
    auto transport = socket();
    if (transport && log.checkLogSection(logSection(), QVLogLevelVerbose)) {
        const std::string address = transport->destinationIPAddress().value_or(std::string());
        if (QVLogManager::shouldLogWarningForKey("direct-didwrite-" + address, 1.0) &&
            log.checkLogSection(logSection(), QVLogLevelVerbose)) {
            log.QVLogFromSource(*this, QVLogLevelVerbose,
                                "Direct adapter didWrite callback dst=%s:%ld connected=%d "
                                "status=%ld",
                                QVLogManager::boundedString(address, 253).c_str(),
                                long(transport->destinationPort()), int(transport->isConnected()),
                                long(status()));
        }
    }
    if (data && log.checkLogSection(logSection(), QVLogLevelTuning))
        log.QVLogFromSource(*this, QVLogLevelTuning, "Direct adapter SEND: %s",
                            HEXDebug(*data).c_str());
    if (auto owner = delegate()) owner->didWrite(nullptr, this);
}
