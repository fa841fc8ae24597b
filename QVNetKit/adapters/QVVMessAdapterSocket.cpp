#include "QVVMessAdapterSocket.h"

#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVStreamProtocolFactory.h"

std::shared_ptr<QVVMessAdapterSocket> QVVMessAdapterSocket::initWithSettings(
    QVVMessSettings settings) {
    auto socket = std::make_shared<QVVMessAdapterSocket>();
    socket->method_ = QVVMessProcessor::methodForName(settings.method);
    socket->processor_ = QVVMessProcessor::initWithUUID(settings.uuid, socket->method_);
    socket->settings_ = std::move(settings);
    return socket;
}

void QVVMessAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    if (isCancelled() || !socket()) return;
    internalStatus_ = Opening;
    QVConnectLegTransport(*this, settings_);
}

void QVVMessAdapterSocket::startAdapter() {
    setChoosed(true);
    auto current = session();
    const bool legal =
        current && !current->host().empty() && current->port > 0 && current->port <= 65535 &&
        !QVNetworkUtils::V2ParserHost(current->host(), uint16_t(current->port)).empty();
    if (!legal || !processor_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Illegal session server=%s:%ld",
                     QVLogManager::boundedString(settings_.serverHost, 253).c_str(),
                     long(settings_.serverPort));
        disconnect();
        return;
    }
    internalStatus_ = Ready;
    withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
}

void QVVMessAdapterSocket::write(std::vector<uint8_t> data) {
    if (isCancelled() || !processor_) return;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[SED][ORI] %s", HEXDebug(data).c_str());
    auto current = session();
    auto encrypted = processor_->encryptData(data, current ? current->host() : std::string(),
                                             current ? current->port : 0, !udpMode());
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[SED][ENC] %s",
                 encrypted ? HEXDebug(*encrypted).c_str() : "");
    if (!encrypted) {
        // Dropping the payload would corrupt the stream: the leg ends.
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s",
                     processor_->requestChunksExhausted()
                         ? "VMess request reached its chunk limit, disconnecting"
                         : "VMess request could not be sealed, disconnecting");
        disconnect();
        return;
    }
    if (encrypted->empty()) return;
    writeEncoded(std::move(*encrypted), data.size());
}

bool QVVMessAdapterSocket::closeIfResponseEnded() {
    if (!processor_->fatalError()) return false;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "VMess decrypt fatal error, disconnecting");
    disconnect();
    return true;
}

void QVVMessAdapterSocket::readMoreOrClose() {
    if (!closeIfResponseEnded()) readData();
}

void QVVMessAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV][ENC] %s", HEXDebug(data).c_str());
    if (!processor_) return;
    if (!udpMode()) {
        auto plain = processor_->decryptData(data);
        // An empty chunk (the server's end of stream) delivers nothing: the
        // owner's read stays open until bytes or the close arrive.
        if (!plain || plain->empty()) {
            readMoreOrClose();
            return;
        }
        QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV][DEC] %s", HEXDebug(*plain).c_str());
        countRead(plain->size());
        withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(*plain), this); });
        // What came before the response's end is delivered, then the leg ends.
        closeIfResponseEnded();
        return;
    }
    auto chunks = processor_->decryptChunks(data);
    if (!chunks) {
        readMoreOrClose();
        return;
    }
    size_t total = 0;
    for (const auto& chunk : *chunks) total += chunk.size();
    if (total) countRead(total);
    withDelegate([&](QVSocketDelegate& d) {
        for (auto& chunk : *chunks) d.didReadDatagram(std::move(chunk), this);
    });
    if (closeIfResponseEnded()) return;
    // One read per batch of datagrams keeps one read outstanding.
    readData();
}

void QVVMessAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    withDelegate([&](QVSocketDelegate& d) { d.didWrite(data, this); });
}
