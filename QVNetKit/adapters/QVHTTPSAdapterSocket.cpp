#include "QVHTTPSAdapterSocket.h"

#include <algorithm>
#include <charconv>

#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVHTTPHeader.h"
#include "QVNetworkUtils.h"
#include "QVUtils.h"

std::shared_ptr<QVHTTPSAdapterSocket> QVHTTPSAdapterSocket::initHost(
    std::string host, int64_t port, std::string username, std::string password, bool enableTLS,
    std::string peerName, bool skipVerify, bool tfo) {
    return initHost(std::move(host), port,
                    {std::move(username), std::move(password), std::move(peerName), enableTLS,
                     skipVerify, tfo});
}

std::shared_ptr<QVHTTPSAdapterSocket> QVHTTPSAdapterSocket::initHost(std::string host, int64_t port,
                                                                     QVProxyLegSettings leg) {
    auto socket = std::make_shared<QVHTTPSAdapterSocket>();
    socket->serverHost_ = std::move(host);
    socket->serverPort_ = port;
    socket->leg_ = std::move(leg);
    return socket;
}

uint64_t QVHTTPSAdapterSocket::_internalStatus() const {
    std::lock_guard lock(statusLock_);
    return internalStatus_;
}

void QVHTTPSAdapterSocket::_setInternalStatus(uint64_t status) {
    std::lock_guard lock(statusLock_);
    internalStatus_ = status;
}

void QVHTTPSAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    auto transport = socket();
    if (isCancelled() || !transport) return;
    _setInternalStatus(Connecting);
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Connecting proxy server %s:%ld",
                 QVNetworkUtils::ipFormat(serverHost_).c_str(), long(serverPort_));
    transport->connectTo(serverHost_, serverPort_, leg_.enableTLS, leg_.peerName, leg_.skipVerify,
                         leg_.tfo);
}

std::string QVHTTPSAdapterSocket::authString() const {
    return "Basic " + QVUtils::base64Encode(leg_.username + ":" + leg_.password);
}

std::vector<uint8_t> QVHTTPSAdapterSocket::connectRequestData() const {
    auto current = session();
    if (!current || current->host().empty() || current->port <= 0) return {};
    QVHTTPHeader header;
    header.method = "CONNECT";
    header.path = QVNetworkUtils::ipFormat(current->host()) + ":" + std::to_string(current->port);
    header.HTTPVersion = "HTTP/1.1";
    if (!leg_.username.empty()) header.addHeaderKey("Proxy-Authorization", authString());
    header.addHeaderKey("Host",
                        QVNetworkUtils::ipFormat(serverHost_) + ":" + std::to_string(serverPort_));
    header.addHeaderKey("Content-Length", "0");
    return header.toData();
}

void QVHTTPSAdapterSocket::warnAndClose(const char* format) {
    QVLOG_SOURCE(*this, QVLogLevelWarning, format,
                 QVLogManager::boundedString(serverHost_, 253).c_str(), long(serverPort_));
    disconnect();
}

void QVHTTPSAdapterSocket::startAdapter() {
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Connected proxy server %s:%ld",
                 QVNetworkUtils::ipFormat(serverHost_).c_str(), long(serverPort_));
    setChoosed(true);
    auto current = session();
    if (!current || current->host().empty() || current->port <= 0) {
        warnAndClose("Illegal session server=%s:%ld");
        return;
    }
    std::vector<uint8_t> request = connectRequestData();
    if (request.empty()) {
        warnAndClose("Illegal header server=%s:%ld");
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Connect proxy request header %s",
                 HEXDebug(request).c_str());
    _setInternalStatus(AwaitingReply);
    write(std::move(request));
    if (auto transport = socket()) transport->readDataToData(QVNetworkUtils::HTTPDataDoubleCRLF());
}

void QVHTTPSAdapterSocket::write(std::vector<uint8_t> data) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[SED] %s", HEXDebug(data).c_str());
    QVAdapterSocket::write(std::move(data));
}

int64_t QVHTTPSAdapterSocket::statusCodeOfReply(std::span<const uint8_t> reply) {
    // Only the status line matters: "HTTP/<version> <code> ...".
    std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
    text = text.substr(0, text.find("\r\n"));
    const size_t space = text.find(' ');
    if (space == std::string_view::npos || text.substr(0, 5) != "HTTP/") return 0;
    std::string_view rest = text.substr(space + 1);
    rest = rest.substr(0, rest.find(' '));
    int64_t code = 0;
    // A leading number, as an integer reading of the second word gives it.
    const char* end = rest.data() + rest.size();
    auto [ptr, ec] = std::from_chars(rest.data(), end, code);
    if (ec != std::errc() || ptr == rest.data()) return 0;
    return code;
}

void QVHTTPSAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    countRead(data.size());
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV] %s", HEXDebug(data).c_str());
    switch (_internalStatus()) {
        case Established:
            withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
            return;
        case AwaitingReply: {
            const int64_t code = statusCodeOfReply(data);
            if (code >= 200 && code <= 299) {
                _setInternalStatus(Established);
                withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
                return;
            }
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "HTTPS proxy returned non-2xx: %ld, disconnecting server=%s:%ld",
                         long(code), QVLogManager::boundedString(serverHost_, 253).c_str(),
                         long(serverPort_));
            const bool credentials = code == 401 || code == 407;
            std::string status = std::to_string(code);
            if (const std::string phrase = http_reason_phrase(code); !phrase.empty())
                status += " " + phrase;
            const std::string reason = credentials
                                           ? "the proxy refused the credentials (" + status + ")"
                                           : "the proxy answered " + status;
            failHandshake({QVAdapterHandshakeErrorDomain,
                           credentials
                               ? QVAdapterHandshakeAuthenticationRefused
                               : QVAdapterHandshakeHTTPStatus + std::clamp<int64_t>(code, 0, 999),
                           reason});
            return;
        }
        default:
            return;  // before the request: only counted
    }
}

void QVHTTPSAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    // The CONNECT request's completion is the socket's own.
    if (_internalStatus() != Established) return;
    withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, this); });
}
