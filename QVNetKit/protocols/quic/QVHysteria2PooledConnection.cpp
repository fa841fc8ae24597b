#include "QVHysteria2PooledConnection.h"

#include "QVConnectSession.h"
#include "QVHysteria2Wire.h"
#include "QVQUICSocket.h"

using namespace qv::hysteria2;

std::shared_ptr<QVHysteria2PooledConnection> QVHysteria2PooledConnection::initWithQUICSocket(
    std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
    std::string auth) {
    std::shared_ptr<QVHysteria2PooledConnection> c(new QVHysteria2PooledConnection());
    c->quicSocket_ = std::move(quicSocket);
    c->endpointKey_ = std::move(endpointKey);
    c->maxStreamCount_ = maxStreamCount;
    c->auth_ = std::move(auth);
    c->previousQUICDelegate_ = c->quicSocket_->delegate();
    c->poolStatus_ = c->quicSocket_->isConnected() ? StatusReady : StatusIdle;
    c->quicSocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(c));
    return c;
}

std::shared_ptr<QVHysteria2PooledConnection> QVHysteria2PooledConnection::initWithHost(
    std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
    std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, std::string endpointKey,
    uint64_t maxStreamCount) {
    if (alpn.empty()) alpn = {"h3"};
    auto socket = QVQUICSocket::create();
    socket->setAlpns(alpn);
    socket->setAutoOpenDefaultStream(false);
    socket->setObfsKey(obfsKey);
    socket->setEnableObfuscation(!obfsKey.empty());
    auto c = initWithQUICSocket(std::move(socket), std::move(endpointKey), maxStreamCount,
                                std::move(auth));
    c->host_ = std::move(host);
    c->port_ = port;
    c->peerName_ = std::move(peerName);
    c->skipVerify_ = skipVerify;
    c->alpn_ = std::move(alpn);
    c->obfsKey_ = std::move(obfsKey);
    std::lock_guard lock(c->queue_);
    c->poolStatus_ = StatusIdle;
    return c;
}

void QVHysteria2PooledConnection::connect() {
    {
        std::lock_guard lock(queue_);
        if (poolStatus_ != StatusIdle) return;
        poolStatus_ = StatusDialling;
    }
    quicSocket_->connectTo(host_, port_, true, peerName_, skipVerify_, false);
}

// ---- Pool face ------------------------------------------------------------

std::shared_ptr<QVMuxStream> QVHysteria2PooledConnection::openStream() {
    std::lock_guard lock(queue_);
    if (streams_.size() >= maxStreamCount_ || forceClosed_ || poolStatus_ != StatusReady)
        return nullptr;
    const uint16_t id = streams_.nextAvailableStreamID();
    if (id == 0) return nullptr;
    auto stream = QVMuxStream::initWithStreamID(id, weak_from_this());
    streams_.insert(id, stream);
    return stream;
}

uint64_t QVHysteria2PooledConnection::activeStreamCount() const {
    std::lock_guard lock(queue_);
    return streams_.size();
}

bool QVHysteria2PooledConnection::canAcceptMoreStreams() const {
    std::lock_guard lock(queue_);
    return streams_.size() < maxStreamCount_ && !forceClosed_ && poolStatus_ == StatusReady;
}

std::shared_ptr<QVPooledConnectionDelegate> QVHysteria2PooledConnection::poolDelegate() const {
    return poolDelegateNow();
}

std::shared_ptr<QVPooledConnectionDelegate> QVHysteria2PooledConnection::poolDelegateNow() const {
    std::lock_guard lock(queue_);
    return poolDelegate_.lock();
}

void QVHysteria2PooledConnection::setPoolDelegate(
    std::weak_ptr<QVPooledConnectionDelegate> delegate) {
    std::lock_guard lock(queue_);
    poolDelegate_ = std::move(delegate);
}

uint64_t QVHysteria2PooledConnection::networkGenerationAtDial() const {
    return quicSocket_->networkGenerationAtDial();
}

bool QVHysteria2PooledConnection::isClosed() const {
    std::lock_guard lock(queue_);
    return forceClosed_ || poolStatus_ == StatusClosed;
}

uint64_t QVHysteria2PooledConnection::poolStatus() const {
    std::lock_guard lock(queue_);
    return poolStatus_;
}

uint64_t QVHysteria2PooledConnection::downMbps() const {
    std::lock_guard lock(queue_);
    return downMbps_;
}

void QVHysteria2PooledConnection::setDownMbps(uint64_t mbps) {
    std::lock_guard lock(queue_);
    downMbps_ = mbps;
}

uint64_t QVHysteria2PooledConnection::bufferedReceiveBytes() const {
    std::lock_guard lock(queue_);
    return streams_.bufferedReceiveBytes();
}

// ---- Streams --------------------------------------------------------------

void QVHysteria2PooledConnection::closeLocally(const std::shared_ptr<QVMuxStream>& stream) {
    closeStream(stream->streamID(), true);
    stream->receiveClose(true);
}

void QVHysteria2PooledConnection::closeQUICStream(int64_t quicStreamID) {
    quicSocket_->removeRawStreamDelegateForStreamID(quicStreamID);
    quicSocket_->closeStreamID(quicStreamID);
}

void QVHysteria2PooledConnection::openStream(QVMuxStream& stream) {
    std::shared_ptr<QVMuxStream> held;
    {
        std::lock_guard lock(queue_);
        if (auto* entry = streams_.find(stream.streamID()); entry && entry->stream.get() == &stream)
            held = entry->stream;
    }
    if (!held) {
        // Not (or no longer) ours: nothing to send, nothing to close here.
        stream.receiveClose(true);
        return;
    }
    auto session = held->session();
    if (session && !session->host().empty() && session->port > 0) {
        const std::string host = session->ipAddress.empty() ? session->host() : session->ipAddress;
        sendTCPRequestForStream(held, host, session->port);
    } else {
        closeLocally(held);
    }
}

void QVHysteria2PooledConnection::sendTCPRequestForStream(
    const std::shared_ptr<QVMuxStream>& stream, const std::string& host, int64_t port) {
    bool usable = false;
    {
        std::lock_guard lock(queue_);
        usable = !forceClosed_ && poolStatus_ == StatusReady && streams_.find(stream->streamID());
    }
    if (!usable) {
        closeLocally(stream);
        return;
    }
    const Bytes request = tcpRequest(host, port);
    const int64_t quicStreamID = quicSocket_->openBidirectionalStream();
    if (quicStreamID < 0) {
        closeLocally(stream);
        return;
    }
    quicSocket_->setRawStreamDelegate(weak_from_this(), quicStreamID);
    bool entered = false;
    {
        std::lock_guard lock(queue_);
        auto* entry = streams_.find(stream->streamID());
        if (!forceClosed_ && entry && entry->stream == stream) {
            entry->quicStreamID = quicStreamID;
            entered = true;
        }
    }
    if (entered)
        quicSocket_->writeData(request, quicStreamID, -1);
    else
        closeQUICStream(quicStreamID);
}

void QVHysteria2PooledConnection::writeData(std::vector<uint8_t> data, uint16_t streamID) {
    int64_t quicStreamID = -1;
    int64_t tag = 0;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_ || poolStatus_ != StatusReady) return;
        auto* entry = streams_.find(streamID);
        if (!entry || entry->quicStreamID < 0) return;
        quicStreamID = entry->quicStreamID;
        tag = streams_.tagWrite(streamID);
    }
    // Tagged, so that each write is reported done exactly once: the relay
    // counts one completion per write and reads on for each.
    quicSocket_->writeData(data, quicStreamID, tag);
}

void QVHysteria2PooledConnection::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
    std::shared_ptr<QVMuxStream> stream;
    std::shared_ptr<QVTCPSocketDelegate> seed;
    {
        std::lock_guard lock(queue_);
        if (tag < QVQUICPooledStreamTable::kWriteTagBase)
            seed = previousQUICDelegate_.lock();
        else
            stream = streams_.takeWrite(tag);
    }
    if (seed) seed->didWriteTag(tag, by);
    if (!stream) return;
    if (auto d = stream->delegate()) d->didWrite(nullptr, stream.get());
}

void QVHysteria2PooledConnection::closeStream(uint16_t streamID, bool /*reset*/) {
    std::shared_ptr<QVMuxStream> stream;
    int64_t quicStreamID = -1;
    {
        std::lock_guard lock(queue_);
        auto entry = streams_.remove(streamID);
        if (!entry) return;
        stream = entry->stream;
        quicStreamID = entry->quicStreamID;
    }
    // A graceful close resets the QUIC stream all the same: the proxied
    // connection is over either way.
    if (quicStreamID >= 0) closeQUICStream(quicStreamID);
    if (auto pool = poolDelegateNow()) pool->pooledConnection(this, stream.get());
}

uint32_t QVHysteria2PooledConnection::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidWriteDataStreamID;
}

void QVHysteria2PooledConnection::didReceiveStreamData(std::vector<uint8_t> data,
                                                       int64_t quicStreamID, QVQUICRawSocket*) {
    enum class Outcome {
        Ignore,
        Deliver,
        Ready,
        Fail,
        AuthSuccess,
        AuthFailure
    } outcome = Outcome::Ignore;
    std::shared_ptr<QVMuxStream> stream;
    Bytes remainder;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        if (poolStatus_ == StatusAuthenticating && quicStreamID == authStreamID_) {
            if (authBuffer_.size() + data.size() > kAuthBufferLimit) {
                outcome = Outcome::AuthFailure;
            } else {
                authBuffer_.insert(authBuffer_.end(), data.begin(), data.end());
                switch (parseAuthResponse(authBuffer_)) {
                    case ParseResult::Wait:
                        return;
                    case ParseResult::Success:
                        poolStatus_ = StatusReady;
                        authBuffer_ = {};
                        outcome = Outcome::AuthSuccess;
                        break;
                    case ParseResult::Failure:
                        outcome = Outcome::AuthFailure;
                        break;
                }
            }
        } else {
            uint16_t id = 0;
            auto* entry = streams_.findByQUICStreamID(quicStreamID, &id);
            if (!entry) return;
            stream = entry->stream;
            if (entry->headParsed) {
                outcome = Outcome::Deliver;
            } else {
                auto& buffer = entry->buffer;
                if (!streams_.appendReceiveData(*entry, data, kStreamBufferLimit)) {
                    outcome = Outcome::Fail;
                } else {
                    if (buffer.empty()) return;
                    // A refusal is final at its first byte; the rest of it
                    // is not waited for.
                    const TCPResponse response = buffer[0] != 0x00
                                                     ? TCPResponse{ParseResult::Failure}
                                                     : parseTCPResponse(buffer);
                    if (response.result == ParseResult::Wait) return;
                    if (response.result == ParseResult::Success && response.status == 0x00) {
                        entry->headParsed = true;
                        remainder.assign(buffer.begin() + static_cast<ptrdiff_t>(response.consumed),
                                         buffer.end());
                        const size_t before = buffer.size();
                        buffer.clear();
                        buffer.shrink_to_fit();
                        streams_.accountForBufferShrink(before, buffer);
                        outcome = Outcome::Ready;
                    } else {
                        outcome = Outcome::Fail;
                    }
                }
            }
            if (outcome == Outcome::Fail) streams_.remove(id);
        }
    }
    switch (outcome) {
        case Outcome::Ignore:
            break;
        case Outcome::AuthSuccess:
            quicSocket_->removeRawStreamDelegateForStreamID(quicStreamID);
            break;
        case Outcome::AuthFailure:
            forceDisconnect();
            break;
        case Outcome::Deliver:
            stream->receiveData(std::move(data));
            break;
        case Outcome::Ready:
            if (auto d = stream->delegate()) d->didBecomeReadyToForwardWith(stream.get());
            if (!remainder.empty()) stream->receiveData(std::move(remainder));
            break;
        case Outcome::Fail:
            closeQUICStream(quicStreamID);
            stream->receiveClose(true);
            if (auto pool = poolDelegateNow()) pool->pooledConnection(this, stream.get());
            break;
    }
}

void QVHysteria2PooledConnection::didCloseStreamID(int64_t quicStreamID,
                                                   const std::optional<QVError>& error,
                                                   QVQUICRawSocket*) {
    std::shared_ptr<QVMuxStream> stream;
    {
        std::lock_guard lock(queue_);
        uint16_t id = 0;
        if (streams_.findByQUICStreamID(quicStreamID, &id)) stream = streams_.remove(id)->stream;
    }
    if (!stream) return;
    quicSocket_->removeRawStreamDelegateForStreamID(quicStreamID);
    stream->receiveClose(error.has_value());
    if (auto pool = poolDelegateNow()) pool->pooledConnection(this, stream.get());
}

void QVHysteria2PooledConnection::didWriteData(const std::vector<uint8_t>*, int64_t,
                                               QVQUICRawSocket*) {
    // Acknowledged ranges, many per write: completions are reported by tag.
}

// ---- Connection -----------------------------------------------------------

void QVHysteria2PooledConnection::didConnectWith(QVTCPSocketProtocol*) {
    didConnectRawSocket(nullptr);
}

void QVHysteria2PooledConnection::didConnectRawSocket(QVQUICRawSocket*) {
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        poolStatus_ = StatusAuthenticating;
    }
    _sendHTTP3Auth();
}

void QVHysteria2PooledConnection::_sendHTTP3Auth() {
    const AuthStreams streams = openAuthStreams(*quicSocket_);
    const auto frame = authRequestFrame(auth_, downMbps());
    if (streams.request < 0 || !frame) {
        forceDisconnect();
        return;
    }
    quicSocket_->setRawStreamDelegate(weak_from_this(), streams.request);
    {
        std::lock_guard lock(queue_);
        authStreamID_ = streams.request;
    }
    quicSocket_->writeData(*frame, streams.request, -1);
    quicSocket_->closeStreamWithFIN(streams.request);
}

void QVHysteria2PooledConnection::didDisconnectWith(QVTCPSocketProtocol*,
                                                    const std::optional<QVError>&) {
    forceDisconnect();
}

void QVHysteria2PooledConnection::didDisconnectRawSocket(QVQUICRawSocket*,
                                                         const std::optional<QVError>&) {
    forceDisconnect();
}

void QVHysteria2PooledConnection::forceDisconnect() {
    std::vector<std::shared_ptr<QVMuxStream>> streams;
    std::vector<int64_t> quicStreamIDs;
    bool owns = false;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        forceClosed_ = true;
        poolStatus_ = StatusClosed;
        for (auto& entry : streams_.takeAll()) {
            streams.push_back(entry.stream);
            if (entry.quicStreamID >= 0) quicStreamIDs.push_back(entry.quicStreamID);
        }
        owns = ownsQUICSocket_;
    }
    for (auto& s : streams) s->receiveClose(true);
    if (owns) {
        quicSocket_->forceDisconnect();
    } else {
        for (int64_t q : quicStreamIDs) closeQUICStream(q);
    }
    if (auto pool = poolDelegateNow()) pool->pooledConnectionDidClose(this);
}

void QVHysteria2PooledConnection::restorePreviousQUICSocketDelegate() {
    std::shared_ptr<QVTCPSocketDelegate> previous;
    {
        std::lock_guard lock(queue_);
        if (!ownsQUICSocket_ || forceClosed_) return;
        previous = previousQUICDelegate_.lock();
        previousQUICDelegate_.reset();
        ownsQUICSocket_ = false;
    }
    if (quicSocket_->delegate().get() == static_cast<QVTCPSocketDelegate*>(this))
        quicSocket_->setDelegate(previous);
}
