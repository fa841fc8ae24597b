#include "QVSocks5AdapterSocket.h"

#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVSocks5ClientMessages.h"

std::shared_ptr<QVSocks5AdapterSocket> QVSocks5AdapterSocket::initHost(
    std::string host, int64_t port, std::string username, std::string password, bool enableTLS,
    std::string peerName, bool skipVerify, bool tfo) {
    return initHost(std::move(host), port,
                    {std::move(username), std::move(password), std::move(peerName), enableTLS,
                     skipVerify, tfo});
}

std::shared_ptr<QVSocks5AdapterSocket> QVSocks5AdapterSocket::initHost(std::string host,
                                                                       int64_t port,
                                                                       QVProxyLegSettings leg) {
    auto socket = std::make_shared<QVSocks5AdapterSocket>();
    socket->serverHost_ = std::move(host);
    socket->serverPort_ = port;
    socket->leg_ = std::move(leg);
    return socket;
}

void QVSocks5AdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    auto transport = socket();
    if (isCancelled() || !transport) return;
    internalStatus_ = Connecting;
    applyHalfClose();
    transport->connectTo(serverHost_, serverPort_, leg_.enableTLS, leg_.peerName, leg_.skipVerify,
                         leg_.tfo);
}

std::vector<uint8_t> QVSocks5AdapterSocket::_helloData() const {
    return QVSocks5Greeting(!leg_.username.empty() || !leg_.password.empty());
}

void QVSocks5AdapterSocket::writeHandshake(std::vector<uint8_t> bytes) {
    QVAdapterSocket::write(std::move(bytes));
}

namespace {

// RFC 1928 section 6.
std::string socks5ReplyText(uint8_t code) {
    switch (code) {
        case 0x01:
            return "the SOCKS5 server reports a general failure";
        case 0x02:
            return "the SOCKS5 server's rules do not allow the connection";
        case 0x03:
            return "the SOCKS5 server reports the network unreachable";
        case 0x04:
            return "the SOCKS5 server reports the host unreachable";
        case 0x05:
            return "the SOCKS5 server reports the connection refused";
        case 0x06:
            return "the SOCKS5 server reports a time-out";
        case 0x07:
            return "the SOCKS5 server does not support the command";
        case 0x08:
            return "the SOCKS5 server does not support the address type";
        default:
            return "the SOCKS5 server answered reply code " + std::to_string(code);
    }
}

}  // namespace

void QVSocks5AdapterSocket::startAdapter() {
    setChoosed(true);
    internalStatus_ = AwaitingMethod;
    writeHandshake(_helloData());
    if (auto transport = socket()) transport->readDataToLength(2);
}

void QVSocks5AdapterSocket::_sendSessionInfoData() {
    auto current = session();
    // No destination, or a name longer than the 255 octets the request can
    // carry: nothing a server could read correctly.
    auto request = current ? QVSocks5ConnectRequest(current->host(), current->port)
                           : std::vector<uint8_t>();
    if (request.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Illegal session server=%s:%ld",
                     QVLogManager::boundedString(serverHost_, 253).c_str(), long(serverPort_));
        disconnect();
        return;
    }
    internalStatus_ = AwaitingReplyHead;
    writeHandshake(std::move(request));
    if (auto transport = socket()) transport->readDataToLength(4);
}

void QVSocks5AdapterSocket::write(std::vector<uint8_t> data) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[SED] %s", HEXDebug(data).c_str());
    QVAdapterSocket::write(std::move(data));
}

void QVSocks5AdapterSocket::warnAndClose(const char* format, int value) {
    QVLOG_SOURCE(*this, QVLogLevelWarning, format, value,
                 QVLogManager::boundedString(serverHost_, 253).c_str(), long(serverPort_));
    disconnect();
}

void QVSocks5AdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    countRead(data.size());
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV] %s", HEXDebug(data).c_str());
    auto transport = socket();
    switch (internalStatus_.load()) {
        case AwaitingMethod: {
            if (data.size() < 2 || data[0] != 0x05) {
                warnAndClose("SOCKS5 method response VER != 5: %d server=%s:%ld",
                             data.empty() ? -1 : data[0]);
                return;
            }
            if (data[1] == 0x00) {
                _sendSessionInfoData();
                return;
            }
            // RFC 1929: a user name of 1 to 255 bytes, a password of at most 255.
            if (data[1] != 0x02 || leg_.username.empty() || leg_.username.size() > 255 ||
                leg_.password.size() > 255) {
                failHandshake({QVAdapterHandshakeErrorDomain,
                               QVAdapterHandshakeAuthenticationRefused,
                               data[1] == 0x02 ? "the SOCKS5 server asks for credentials"
                                               : "the SOCKS5 server accepts none of our "
                                                 "authentication methods"});
                return;
            }
            internalStatus_ = AwaitingAuthStatus;
            writeHandshake(leg_.socks5AuthRequest());
            if (transport) transport->readDataToLength(2);
            return;
        }
        case AwaitingAuthStatus:
            if (data.size() < 2 || data[0] != 0x01) {
                warnAndClose("SOCKS5 auth response version != 1: %d server=%s:%ld",
                             data.empty() ? -1 : data[0]);
                return;
            }
            if (data[1] != 0x00) {
                failHandshake({QVAdapterHandshakeErrorDomain,
                               QVAdapterHandshakeAuthenticationRefused,
                               "the SOCKS5 server refused the user name and password"});
                return;
            }
            _sendSessionInfoData();
            return;
        case AwaitingReplyHead:
            if (data.size() < 4 || data[0] != 0x05) {
                warnAndClose("SOCKS5 response VER != 5: %d server=%s:%ld",
                             data.empty() ? -1 : data[0]);
                return;
            }
            if (data[1] != 0x00) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "SOCKS5 response REP != 0 (failure): %d server=%s:%ld", data[1],
                             QVLogManager::boundedString(serverHost_, 253).c_str(),
                             long(serverPort_));
                failHandshake({QVAdapterHandshakeErrorDomain,
                               QVAdapterHandshakeSOCKS5Reply + data[1], socks5ReplyText(data[1])});
                return;
            }
            switch (data[3]) {
                case 0x01:
                    internalStatus_ = AwaitingBoundAddress;
                    if (transport) transport->readDataToLength(6);
                    return;
                case 0x04:
                    internalStatus_ = AwaitingBoundAddress;
                    if (transport) transport->readDataToLength(18);
                    return;
                case 0x03:
                    internalStatus_ = AwaitingDomainLength;
                    if (transport) transport->readDataToLength(1);
                    return;
                default:
                    warnAndClose("SOCKS5 unknown ATYP: %d server=%s:%ld", data[3]);
                    return;
            }
        case AwaitingDomainLength:
            if (data.empty()) {
                disconnect();
                return;
            }
            internalStatus_ = AwaitingBoundAddress;
            if (transport) transport->readDataToLength(int64_t(data[0]) + 2);
            return;
        case AwaitingBoundAddress:
            internalStatus_ = Established;
            if (auto owner = delegate()) owner->didBecomeReadyToForwardWith(this);
            return;
        case Established:
            if (auto owner = delegate()) owner->didRead(std::move(data), this);
            return;
        default:
            return;  // before the handshake: only counted
    }
}

void QVSocks5AdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    // Completions of handshake writes are the socket's own.
    if (internalStatus_ != Established) return;
    if (auto owner = delegate()) owner->didWrite(nullptr, this);
}

void QVSocks5AdapterSocket::didCloseReadStreamWith(QVTCPSocketProtocol* socket) {
    if (internalStatus_ != Established) {
        // After a refusal the server's end is expected, and already reported.
        if (handshakeFailed()) {
            forceDisconnect();
            return;
        }
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "SOCKS5 server %s ended the stream during the handshake (state %lu)",
                     logDestination().c_str(), static_cast<unsigned long>(internalStatus_.load()));
        forceDisconnect();
        return;
    }
    QVAdapterSocket::didCloseReadStreamWith(socket);
}
