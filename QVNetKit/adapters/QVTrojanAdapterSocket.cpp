#include "QVTrojanAdapterSocket.h"

#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVStreamProtocolFactory.h"

std::shared_ptr<QVTrojanAdapterSocket> QVTrojanAdapterSocket::initWithSettings(
    QVTrojanSettings settings) {
    auto socket = std::make_shared<QVTrojanAdapterSocket>();
    socket->settings_ = std::move(settings);
    return socket;
}

void QVTrojanAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    if (isCancelled() || !socket()) return;
    internalStatus_ = Opening;
    QVConnectLegTransport(*this, settings_);
}

std::vector<uint8_t> QVTrojanAdapterSocket::_handShakeData() const {
    auto current = session();
    if (!current || current->host().empty() || current->port <= 0 || current->port > 65535)
        return {};
    const auto address =
        QVNetworkUtils::SOCKS5PacketHeaderHost(current->host(), uint16_t(current->port));
    if (address.empty()) return {};
    std::vector<uint8_t> header(settings_.password.begin(), settings_.password.end());
    header.insert(header.end(), {'\r', '\n', 0x01});
    header.insert(header.end(), address.begin(), address.end());
    header.insert(header.end(), {'\r', '\n'});
    return header;
}

void QVTrojanAdapterSocket::startAdapter() {
    setChoosed(true);
    auto request = _handShakeData();
    if (request.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Illegal session server=%s:%ld",
                     QVLogManager::boundedString(settings_.serverHost, 253).c_str(),
                     long(settings_.serverPort));
        disconnect();
        return;
    }
    QVAdapterSocket::write(std::move(request));
}

void QVTrojanAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    uint64_t expected = Opening;
    if (internalStatus_.compare_exchange_strong(expected, Ready)) {
        // The request's own completion: payload may flow now.
        withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
        return;
    }
    if (expected == Ready) withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, this); });
}

void QVTrojanAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV] %s", HEXDebug(data).c_str());
    countRead(data.size());
    if (internalStatus_ != Ready) return;
    if (data.empty()) {
        // A WebSocket read that completed no frame yet: the owner still waits
        // for bytes, so ask again instead of handing it nothing.
        if (auto transport = socket(); transport && !isCancelled()) transport->readData();
        return;
    }
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
}
