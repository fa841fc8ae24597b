#include "QVShadowTLSAdapterSocket.h"

#include "QVConnectSession.h"
#include "QVSocks5ClientMessages.h"
#include "QVTransportStack.h"

std::shared_ptr<QVShadowTLSAdapterSocket> QVShadowTLSAdapterSocket::initHost(
    std::string host, int64_t port, std::string password, std::string serverName,
    std::string fingerprint, bool skipVerify, bool tfo) {
    auto socket = std::make_shared<QVShadowTLSAdapterSocket>();
    socket->serverHost_ = std::move(host);
    socket->password_ = std::move(password);
    socket->serverName_ = std::move(serverName);
    socket->fingerprint_ = std::move(fingerprint);
    socket->serverPort_ = port;
    socket->tfo_ = tfo;
    socket->skipVerify_ = skipVerify;
    return socket;
}

uint64_t QVShadowTLSAdapterSocket::_internalStatus() const {
    std::lock_guard lock(statusLock_);
    return internalStatus_;
}

void QVShadowTLSAdapterSocket::_setInternalStatus(uint64_t status) {
    std::lock_guard lock(statusLock_);
    internalStatus_ = status;
}

bool QVShadowTLSAdapterSocket::_socks5GreetingSent() const {
    std::lock_guard lock(statusLock_);
    return socks5GreetingSent_;
}

void QVShadowTLSAdapterSocket::_setSocks5GreetingSent(bool sent) {
    std::lock_guard lock(statusLock_);
    socks5GreetingSent_ = sent;
}

void QVShadowTLSAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    auto transport = socket();
    if (isCancelled() || !transport) return;
    _setInternalStatus(Opening);
    auto shadow = QVTransportStack::shadowTLSOver(std::move(transport), password_, serverName_,
                                                  fingerprint_, skipVerify_);
    setSocket(shadow);
    shadow->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
    // The layer dials with TLS off and runs the cover site's TLS itself.
    shadow->connectTo(serverHost_, serverPort_, false, serverName_, true, tfo_);
}

void QVShadowTLSAdapterSocket::didConnectWith(QVTCPSocketProtocol* socket) {
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "ShadowTLS adapter established.");
    QVAdapterSocket::didConnectWith(socket);
}

void QVShadowTLSAdapterSocket::startAdapter() {
    setChoosed(true);
    auto current = session();
    // A destination the CONNECT request cannot carry (a port beyond 65535, a
    // name longer than 255 octets) is as unusable as none.
    if (!current || current->host().empty() || current->port <= 0 ||
        QVSocks5ConnectRequest(current->host(), current->port).empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Illegal session");
        disconnect();
        return;
    }
    {
        std::lock_guard lock(statusLock_);
        internalStatus_ = Socks5;
        socks5GreetingSent_ = true;
    }
    writeHandshake(QVSocks5Greeting(false));
}

void QVShadowTLSAdapterSocket::writeHandshake(std::vector<uint8_t> bytes) {
    {
        std::lock_guard lock(statusLock_);
        ++handshakeWritesInFlight_;
    }
    QVAdapterSocket::write(std::move(bytes));
}

void QVShadowTLSAdapterSocket::_sendSOCKS5Connect() {
    _setSocks5GreetingSent(false);
    auto current = session();
    auto request =
        current ? QVSocks5ConnectRequest(current->host(), current->port) : std::vector<uint8_t>();
    if (request.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Illegal session");
        disconnect();
        return;
    }
    writeHandshake(std::move(request));
}

void QVShadowTLSAdapterSocket::warnAndDisconnect(const char* format, unsigned first,
                                                 unsigned second) {
    QVLOG_SOURCE(*this, QVLogLevelWarning, format, first, second);
    disconnect();
}

void QVShadowTLSAdapterSocket::_processSOCKS5Response(const std::vector<uint8_t>& data) {
    socks5Buf_.insert(socks5Buf_.end(), data.begin(), data.end());
    const auto& buf = socks5Buf_;
    if (_socks5GreetingSent()) {
        if (buf.size() < 2) {
            QVAdapterSocket::readData();
            return;
        }
        if (buf[0] != 0x05 || buf[1] != 0x00) {
            warnAndDisconnect("ShadowTLS: SOCKS5 greeting rejected (%02x %02x)", buf[0], buf[1]);
            return;
        }
        socks5Buf_.erase(socks5Buf_.begin(), socks5Buf_.begin() + 2);
        _sendSOCKS5Connect();
        return;
    }
    const QVSocks5ReplyScan scan = QVSocks5ScanConnectReply(buf);
    switch (scan.outcome) {
        case QVSocks5ReplyScan::NeedMore:
            QVAdapterSocket::readData();
            return;
        case QVSocks5ReplyScan::BadHeader:
            warnAndDisconnect("ShadowTLS: SOCKS5 CONNECT bad VER=%02x RSV=%02x", buf[0], buf[2]);
            return;
        case QVSocks5ReplyScan::UnknownAddressType:
            warnAndDisconnect("ShadowTLS: SOCKS5 CONNECT unknown ATYP=%02x", buf[3]);
            return;
        case QVSocks5ReplyScan::Complete:
            break;
    }
    if (buf[1] != 0x00) {
        warnAndDisconnect("ShadowTLS: SOCKS5 CONNECT failed REP=%02x", buf[1]);
        return;
    }
    std::vector<uint8_t> rest(buf.begin() + ptrdiff_t(scan.length), buf.end());
    socks5Buf_.clear();
    {
        std::lock_guard lock(statusLock_);
        internalStatus_ = Forwarding;
        firstBytes_ = std::move(rest);
    }
    withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
}

void QVShadowTLSAdapterSocket::readData() {
    std::vector<uint8_t> first;
    {
        std::lock_guard lock(statusLock_);
        if (internalStatus_ == Forwarding) first.swap(firstBytes_);
    }
    if (first.empty()) {
        QVAdapterSocket::readData();
        return;
    }
    if (isCancelled()) return;
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(first), this); });
}

void QVShadowTLSAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    bool own = false;
    uint64_t stage = Created;
    {
        std::lock_guard lock(statusLock_);
        own = handshakeWritesInFlight_ > 0;
        if (own) --handshakeWritesInFlight_;
        stage = internalStatus_;
    }
    if (own) {
        // The server answers each request of the exchange.
        if (stage == Socks5) QVAdapterSocket::readData();
        return;
    }
    if (stage == Forwarding) withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, this); });
}

void QVShadowTLSAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    countRead(data.size());
    switch (_internalStatus()) {
        case Socks5:
            _processSOCKS5Response(data);
            return;
        case Forwarding:
            if (data.empty()) {
                // The owner waits for bytes, not for nothing.
                QVAdapterSocket::readData();
                return;
            }
            withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
            return;
        default:
            return;
    }
}
