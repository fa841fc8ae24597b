#include "QVTUICAdapterSocket.h"

#include "QVAdapterFactory.h"
#include "QVConnectSession.h"
#include "QVQUICSocket.h"
#include "QVTUICCommand.h"

namespace {

constexpr int64_t kAuthenticateTag = 1;
constexpr int64_t kConnectTag = 2;

}  // namespace

// Takes the connect stream's events for the adapter, which it holds weakly.
class QVTUICAdapterSocket::StreamReceiver : public QVQUICRawSocketDelegate {
public:
    explicit StreamReceiver(std::weak_ptr<QVTUICAdapterSocket> owner) : owner_(std::move(owner)) {}
    uint32_t respondsTo() const override {
        return QVQUICRawSocketCallbackDidReceiveStreamData |
               QVQUICRawSocketCallbackDidReceiveStreamFIN |
               QVQUICRawSocketCallbackDidWriteDataStreamID;
    }
    void didConnectRawSocket(QVQUICRawSocket*) override {}
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    // Acknowledged ranges: completions are reported by tag instead.
    void didWriteData(const std::vector<uint8_t>*, int64_t, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket*, const std::optional<QVError>&) override {}
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket*) override {
        if (auto owner = owner_.lock()) owner->didReceiveStreamData(std::move(data), streamID);
    }
    void didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket*) override {
        if (auto owner = owner_.lock()) owner->didReceiveStreamFINForStreamID(streamID);
    }

private:
    std::weak_ptr<QVTUICAdapterSocket> owner_;
};

std::shared_ptr<QVTUICAdapterSocket> QVTUICAdapterSocket::initWithHost(
    std::string host, int64_t port, std::string uuid, std::string password,
    const std::string& peerName, bool skipVerify, const std::vector<std::string>& alpn) {
    std::shared_ptr<QVTUICAdapterSocket> socket(new QVTUICAdapterSocket());
    socket->peerName_ = peerName.empty() ? host : peerName;
    socket->serverHost_ = std::move(host);
    socket->serverPort_ = port;
    socket->uuidString_ = std::move(uuid);
    socket->password_ = std::move(password);
    socket->skipVerify_ = skipVerify;
    socket->alpn_ = alpn.empty() ? std::vector<std::string>{"h3"} : alpn;
    socket->receiver_ = std::make_shared<StreamReceiver>(socket);
    return socket;
}

QVTUICAdapterSocket::~QVTUICAdapterSocket() = default;

std::shared_ptr<QVQUICSocket> QVTUICAdapterSocket::quicSocket() const {
    return std::dynamic_pointer_cast<QVQUICSocket>(socket());
}

void QVTUICAdapterSocket::initInternalSocket() {
    auto quic = QVQUICSocket::create();
    quic->setAlpns(alpn_);
    quic->setAutoOpenDefaultStream(false);
    quic->setUnderlyingProxyFactory(underlyingProxyFactory());
    setSocket(std::move(quic));
}

void QVTUICAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    if (isCancelled()) return;
    auto quic = quicSocket();
    if (!quic) return;
    quic->setAlpns(alpn_);
    quic->connectTo(serverHost_, serverPort_, true, peerName_, skipVerify_, false);
}

void QVTUICAdapterSocket::didConnectWith(QVTCPSocketProtocol*) {
    internalStatus_ = 1;
    _sendHandshakeIfPossible();
}

void QVTUICAdapterSocket::startAdapter() {
    setChoosed(true);
    _sendHandshakeIfPossible();
}

void QVTUICAdapterSocket::_sendHandshakeIfPossible() {
    if (handshakeSent_.load() || isCancelled()) return;
    auto current = session();
    auto quic = quicSocket();
    if (!current || current->host().empty() || current->port < 1 || !quic ||
        !quic->isHandshakeCompleted())
        return;
    auto authenticate = _authenticateCommandForSocket(*quic);
    auto connect = authenticate ? _connectCommand() : std::nullopt;
    if (!authenticate || !connect) {
        disconnect();
        return;
    }
    if (handshakeSent_.exchange(true)) return;
    const int64_t authStream = quic->openUnidirectionalStream();
    const int64_t connectStream = authStream >= 0 ? quic->openBidirectionalStream() : -1;
    authStreamID_ = authStream;
    connectStreamID_ = connectStream;
    if (authStream < 0 || connectStream < 0) {
        disconnect();
        return;
    }
    quic->setRawStreamDelegate(receiver_, connectStream);
    quic->writeData(*authenticate, authStream, kAuthenticateTag);
    quic->writeData(*connect, connectStream, kConnectTag);
}

std::optional<std::vector<uint8_t>> QVTUICAdapterSocket::_authenticateCommandForSocket(
    QVQUICSocket& socket) {
    auto uuid = qv::tuic::parseUUID(uuidString_);
    if (!uuid) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Invalid TUIC UUID");
        return std::nullopt;
    }
    auto token = _tokenForSocket(socket, *uuid, password_);
    if (!token || token->size() != qv::tuic::kTokenLength) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "TUIC keying material export failed (len=%lu), refusing to fallback to "
                     "static token.",
                     static_cast<unsigned long>(token ? token->size() : 0));
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Failed to export TUIC authentication token");
        return std::nullopt;
    }
    return qv::tuic::authenticateCommand(*uuid, *token);
}

std::optional<std::vector<uint8_t>> QVTUICAdapterSocket::_connectCommand() {
    auto current = session();
    if (!current) return std::nullopt;
    return qv::tuic::connectCommand(current->host(), current->port);
}

std::optional<std::vector<uint8_t>> QVTUICAdapterSocket::_tokenForSocket(
    QVQUICSocket& socket, const std::vector<uint8_t>& uuidData, const std::string& passwordData) {
    const std::span<const uint8_t> context(reinterpret_cast<const uint8_t*>(passwordData.data()),
                                           passwordData.size());
    return socket.exportKeyingMaterialWithLabel(uuidData, context,
                                                static_cast<int64_t>(qv::tuic::kTokenLength));
}

void QVTUICAdapterSocket::write(std::vector<uint8_t> data) {
    const int64_t stream = connectStreamID_.load();
    auto quic = quicSocket();
    if (isCancelled() || internalStatus_.load() != 2 || stream < 0 || !quic) return;
    if (auto owner = delegate()) owner->recordDataLength(static_cast<int64_t>(data.size()), true);
    quic->writeData(data, stream, nextWriteTag_.fetch_add(1));
}

void QVTUICAdapterSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    if (isCancelled()) return;
    uint64_t expected = 1;
    if (internalStatus_.compare_exchange_strong(expected, 2)) {
        setStatus(QVAdapterSocketStatusConnected);
        withDelegate([&](QVSocketDelegate& d) {
            d.didConnectWith(this);
            d.didBecomeReadyToForwardWith(this);
        });
        return;
    }
    if (internalStatus_.load() == 2 && tag > kConnectTag)
        withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, this); });
}

void QVTUICAdapterSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    // Completions are counted by tag, once per write.
}

void QVTUICAdapterSocket::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID) {
    if (isCancelled() || streamID != connectStreamID_.load() || data.empty()) return;
    if (internalStatus_.load() == 1) {
        if (data[0] != 0) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "TUIC connect responded with non-zero status: %02x, disconnecting",
                         data[0]);
            disconnect();
        }
        return;
    }
    if (internalStatus_.load() != 2) return;
    countRead(data.size());
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
}

void QVTUICAdapterSocket::didReceiveStreamFINForStreamID(int64_t streamID) {
    // The leg carries no half-close, so it ends at the server's end of
    // stream (after the stream's last bytes, which came before it);
    // waiting for the QUIC connection's idle end would hold a finished
    // transfer open.
    if (isCancelled() || streamID != connectStreamID_.load()) return;
    disconnect();
}

void QVTUICAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    countRead(data.size());
    if (internalStatus_.load() != 2 || data.empty()) return;
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
}
