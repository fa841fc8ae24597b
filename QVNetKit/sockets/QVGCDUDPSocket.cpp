#include "QVGCDUDPSocket.h"

#include "QVEngineFacts.h"
#include "QVLogManager.h"
#include "SocketHelpers.h"

namespace {

std::string describe(const QVError& error) {
    return error.domain + " " + std::to_string(error.code) + " \"" + error.message + "\"";
}

}  // namespace

std::shared_ptr<QVGCDUDPSocket> QVGCDUDPSocket::create(std::weak_ptr<QVUDPSocketDelegate> delegate,
                                                       qv::dispatch::QueuePtr delegateQueue) {
    std::shared_ptr<QVGCDUDPSocket> s(new QVGCDUDPSocket());
    s->delegate_ = std::move(delegate);
    s->udpSocket_ =
        GCDDatagramSocket::create(std::weak_ptr<GCDDatagramSocketDelegate>(
                                      std::static_pointer_cast<GCDDatagramSocketDelegate>(s)),
                                  std::move(delegateQueue));
    return s;
}

QVGCDUDPSocket::~QVGCDUDPSocket() { disconnect(); }

std::shared_ptr<GCDDatagramSocket> QVGCDUDPSocket::udpSocket() const {
    std::lock_guard lock(mutex_);
    return udpSocket_;
}

bool QVGCDUDPSocket::isCurrent(GCDDatagramSocket* sock) const {
    std::lock_guard lock(mutex_);
    return sock && sock == udpSocket_.get();
}

void QVGCDUDPSocket::closeAndDrop() {
    if (auto s = udpSocket()) s->close();
}

bool QVGCDUDPSocket::connectToHost(const std::string& host, int64_t port) {
    {
        std::lock_guard lock(fieldsMutex_);
        host_ = host;
        port_ = port;
    }
    auto sock = udpSocket();
    if (!sock) return false;
    std::string logHost = QVLogManager::boundedString(host, 253);
    // A port outside 1...65535 would send elsewhere once cut to 16 bits.
    if (port < 1 || port > 65535) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "[UDP] invalid destination port %s:%ld",
              logHost.c_str(), static_cast<long>(port));
        sock->close();
        return false;
    }

    // Under TUN mode every datagram leaves through the physical interface.
    if (QVEngineFacts::current().tunActive()) {
        uint32_t pin4 = 0, pin6 = 0;
        if (!qv::detail::physicalEgressPins(&pin4, &pin6)) {
            QVLOG(QVLogSectionNone, QVLogLevelWarning,
                  "[RAW] UDP bind %s:%ld rejected: no physical egress under TUN", logHost.c_str(),
                  static_cast<long>(port));
            sock->close();
            return false;
        }
        sock->setBoundInterfaceIndex4(pin4);
        sock->setBoundInterfaceIndex6(pin6);
        QVLOG(QVLogSectionNone, QVLogLevelTrace, "[RAW] UDP bind %s:%ld boundIdx4=%u boundIdx6=%u",
              logHost.c_str(), static_cast<long>(port), sock->boundInterfaceIndex4(),
              sock->boundInterfaceIndex6());
    }

    QVError error;
    if (!sock->bindToPort(0, &error)) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "[UDP] cannot bind %s:%ld due to %s",
              logHost.c_str(), static_cast<long>(port), describe(error).c_str());
        sock->close();
        return false;
    }
    if (!sock->beginReceiving(&error)) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "[UDP] cannot receive udp packet on %s:%ld due to %s", logHost.c_str(),
              static_cast<long>(port), describe(error).c_str());
        sock->close();
        return false;
    }
    if (!sock->enableReusePort(true, &error)) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "[UDP] create new udp socket %s:%ld fail due to %s", logHost.c_str(),
              static_cast<long>(port), describe(error).c_str());
        sock->close();
        return false;
    }
    return true;
}

void QVGCDUDPSocket::writeData(std::span<const uint8_t> data, double timeout, int64_t tag) {
    auto sock = udpSocket();
    if (!sock) return;
    std::string host;
    int64_t port;
    {
        std::lock_guard lock(fieldsMutex_);
        host = host_;
        port = port_;
    }
    sock->sendData(std::vector<uint8_t>(data.begin(), data.end()), host,
                   static_cast<uint16_t>(port), timeout, tag);
}

void QVGCDUDPSocket::disconnect() {
    setDelegate({});
    std::shared_ptr<GCDDatagramSocket> sock;
    {
        std::lock_guard lock(mutex_);
        sock = std::move(udpSocket_);
    }
    if (sock) sock->close();
}

void QVGCDUDPSocket::disconnectAfterSending() {
    setDelegate({});
    if (auto sock = udpSocket()) sock->closeAfterSending();
}

std::shared_ptr<QVUDPSocketDelegate> QVGCDUDPSocket::delegate() const {
    std::lock_guard lock(fieldsMutex_);
    return delegate_.lock();
}

void QVGCDUDPSocket::setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) {
    std::lock_guard lock(fieldsMutex_);
    delegate_ = std::move(delegate);
}

bool QVGCDUDPSocket::isClosed() const {
    auto sock = udpSocket();
    return !sock || sock->isClosed();
}

std::optional<std::string> QVGCDUDPSocket::localHost() const {
    auto sock = udpSocket();
    return sock ? sock->localHost() : std::nullopt;
}

int64_t QVGCDUDPSocket::localPort() const {
    auto sock = udpSocket();
    return sock ? sock->localPort() : 0;
}

std::string QVGCDUDPSocket::connectedHost() const {
    std::lock_guard lock(fieldsMutex_);
    return host_;
}

int64_t QVGCDUDPSocket::connectedPort() const {
    std::lock_guard lock(fieldsMutex_);
    return port_;
}

std::string QVGCDUDPSocket::fromHost() const {
    std::lock_guard lock(fieldsMutex_);
    return fromHost_;
}

void QVGCDUDPSocket::setFromHost(std::string host) {
    std::lock_guard lock(fieldsMutex_);
    fromHost_ = std::move(host);
}

int64_t QVGCDUDPSocket::fromPort() const {
    std::lock_guard lock(fieldsMutex_);
    return fromPort_;
}

void QVGCDUDPSocket::setFromPort(int64_t port) {
    std::lock_guard lock(fieldsMutex_);
    fromPort_ = port;
}

void QVGCDUDPSocket::udpSocketDidSendDataWithTag(GCDDatagramSocket* sock, int64_t tag) {
    if (!isCurrent(sock)) return;
    if (auto d = delegate()) d->qv_udpSocketDidSendDataWithTag(this, tag);
}

void QVGCDUDPSocket::udpSocketDidNotSendDataWithTag(GCDDatagramSocket* sock, int64_t tag,
                                                    const std::optional<QVError>& error) {
    if (!isCurrent(sock)) return;
    if (auto d = delegate()) d->qv_udpSocketDidNotSendDataWithTag(this, tag, error);
}

void QVGCDUDPSocket::udpSocketDidReceiveData(GCDDatagramSocket* sock, std::vector<uint8_t> data,
                                             std::vector<uint8_t> address) {
    if (!isCurrent(sock)) return;
    std::string host;
    uint16_t port = 0;
    GCDDatagramSocket::getHost(&host, &port, address);
    if (auto d = delegate()) d->qv_udpSocketDidReceiveData(this, std::move(data), host, port);
}

void QVGCDUDPSocket::udpSocketDidClose(GCDDatagramSocket* sock,
                                       const std::optional<QVError>& error) {
    if (!isCurrent(sock)) return;
    if (auto d = delegate()) d->qv_udpSocketDidClose(this, error);
}
