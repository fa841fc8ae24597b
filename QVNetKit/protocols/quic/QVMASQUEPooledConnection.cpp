#include "QVMASQUEPooledConnection.h"

#include "QVConnectSession.h"
#include "QVLogManager.h"
#include "QVMASQUEFraming.h"
#include "QVQUICSocket.h"

std::shared_ptr<QVMASQUEPooledConnection> QVMASQUEPooledConnection::initWithQUICSocket(
    std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
    std::string token, uint64_t mode, std::string host, int64_t port) {
    std::shared_ptr<QVMASQUEPooledConnection> c(new QVMASQUEPooledConnection());
    c->quicSocket_ = std::move(quicSocket);
    c->endpointKey_ = std::move(endpointKey);
    c->token_ = std::move(token);
    c->mode_ = mode;
    c->host_ = std::move(host);
    c->port_ = port;
    c->maxStreamCount_ = maxStreamCount;
    c->previousQUICDelegate_ = c->quicSocket_->delegate();
    // A connected socket comes from a seed that has sent the client
    // preamble already; HTTP/3 allows it once per connection.
    const bool connected = c->quicSocket_->isConnected();
    c->poolStatus_ = connected ? StatusReady : StatusIdle;
    c->controlStreamReady_ = connected;
    c->quicSocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(c));
    return c;
}

int64_t QVMASQUEPooledConnection::logSection() { return QVLogSectionQUIC; }

// ---- Pool face ------------------------------------------------------------

std::shared_ptr<QVMuxStream> QVMASQUEPooledConnection::openStream() {
    std::lock_guard lock(queue_);
    if (streams_.size() >= maxStreamCount_ || forceClosed_ || poolStatus_ != StatusReady)
        return nullptr;
    const uint16_t id = streams_.nextAvailableStreamID();
    if (id == 0) return nullptr;
    auto stream = QVMuxStream::initWithStreamID(id, weak_from_this());
    streams_.insert(id, stream);
    return stream;
}

uint64_t QVMASQUEPooledConnection::activeStreamCount() const {
    std::lock_guard lock(queue_);
    return streams_.size();
}

bool QVMASQUEPooledConnection::canAcceptMoreStreams() const {
    std::lock_guard lock(queue_);
    return streams_.size() < maxStreamCount_ && !forceClosed_ && poolStatus_ == StatusReady;
}

std::shared_ptr<QVPooledConnectionDelegate> QVMASQUEPooledConnection::poolDelegate() const {
    return poolDelegateNow();
}

std::shared_ptr<QVPooledConnectionDelegate> QVMASQUEPooledConnection::poolDelegateNow() const {
    std::lock_guard lock(queue_);
    return poolDelegate_.lock();
}

void QVMASQUEPooledConnection::setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) {
    std::lock_guard lock(queue_);
    poolDelegate_ = std::move(delegate);
}

uint64_t QVMASQUEPooledConnection::networkGenerationAtDial() const {
    return quicSocket_->networkGenerationAtDial();
}

bool QVMASQUEPooledConnection::isClosed() const {
    std::lock_guard lock(queue_);
    return forceClosed_ || poolStatus_ == StatusClosed;
}

uint64_t QVMASQUEPooledConnection::poolStatus() const {
    std::lock_guard lock(queue_);
    return poolStatus_;
}

uint64_t QVMASQUEPooledConnection::bufferedReceiveBytes() const {
    std::lock_guard lock(queue_);
    return streams_.bufferedReceiveBytes();
}

// ---- Streams --------------------------------------------------------------

void QVMASQUEPooledConnection::failStream(QVMuxStream& stream) {
    closeStream(stream.streamID(), true);
    stream.receiveClose(true);
}

void QVMASQUEPooledConnection::openStream(QVMuxStream& stream) {
    auto session = stream.session();
    const std::string host =
        !session ? std::string() : (session->host().empty() ? session->ipAddress : session->host());
    const int64_t port = session ? session->port : 0;
    bool open = !host.empty() && port >= 1;
    if (open) {
        std::lock_guard lock(queue_);
        open = !forceClosed_ && poolStatus_ == StatusReady && streams_.find(stream.streamID());
    }
    const int64_t quicID = open ? quicSocket_->openBidirectionalStream() : -1;
    if (quicID < 0) {
        failStream(stream);
        return;
    }
    quicSocket_->setRawStreamDelegate(weak_from_this(), quicID);
    bool recorded = false;
    {
        std::lock_guard lock(queue_);
        auto* entry = streams_.find(stream.streamID());
        if (!forceClosed_ && entry && entry->stream.get() == &stream) {
            entry->quicStreamID = quicID;
            recorded = true;
        }
    }
    if (!recorded) {
        // The stream went away while its QUIC stream was being opened.
        quicSocket_->removeRawStreamDelegateForStreamID(quicID);
        quicSocket_->closeStreamID(quicID);
        return;
    }
    if (!qv_masque_write_headers_frame(qv_masque_connect_headers(host, port, token_), *quicSocket_,
                                       quicID))
        _closeStreamByQUICID(quicID);
}

void QVMASQUEPooledConnection::writeData(std::vector<uint8_t> data, uint16_t streamID) {
    int64_t quicID = -1;
    int64_t tag = -1;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_ || poolStatus_ != StatusReady) return;
        auto* entry = streams_.find(streamID);
        if (!entry || entry->quicStreamID < 0) return;
        quicID = entry->quicStreamID;
        tag = streams_.tagWrite(streamID);
    }
    qv_masque_write_data_frame(data, *quicSocket_, quicID, tag);
}

void QVMASQUEPooledConnection::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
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

void QVMASQUEPooledConnection::closeStream(uint16_t streamID, bool) {
    std::optional<QVQUICPooledStreamTable::Entry> entry;
    {
        std::lock_guard lock(queue_);
        entry = streams_.remove(streamID);
    }
    if (!entry) return;
    // Always a reset: a FIN would let the proxy keep the target connection
    // half open for a client that has gone.
    if (entry->quicStreamID >= 0) {
        quicSocket_->removeRawStreamDelegateForStreamID(entry->quicStreamID);
        quicSocket_->closeStreamID(entry->quicStreamID);
    }
    if (auto pool = poolDelegateNow()) pool->pooledConnection(this, entry->stream.get());
}

void QVMASQUEPooledConnection::_closeStreamByQUICID(int64_t quicStreamID) {
    std::optional<QVQUICPooledStreamTable::Entry> entry;
    {
        std::lock_guard lock(queue_);
        uint16_t id = 0;
        if (streams_.findByQUICStreamID(quicStreamID, &id)) entry = streams_.remove(id);
    }
    if (!entry) return;
    quicSocket_->removeRawStreamDelegateForStreamID(quicStreamID);
    quicSocket_->closeStreamID(quicStreamID);
    entry->stream->receiveClose(true);
    if (auto pool = poolDelegateNow()) pool->pooledConnection(this, entry->stream.get());
}

uint32_t QVMASQUEPooledConnection::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidWriteDataStreamID;
}

void QVMASQUEPooledConnection::didReceiveStreamData(std::vector<uint8_t> data, int64_t quicStreamID,
                                                    QVQUICRawSocket*) {
    std::shared_ptr<QVMuxStream> stream;
    std::vector<uint8_t> payload;
    bool close = false, becameReady = false;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        auto* entry = streams_.findByQUICStreamID(quicStreamID);
        if (!entry) return;
        stream = entry->stream;
        auto& buffer = entry->buffer;
        if (!entry->headParsed) {
            if (!streams_.appendReceiveData(*entry, data, kQVMASQUEResponseHeadLimit)) {
                close = true;
            } else {
                size_t before = buffer.size();
                const auto head = qv_masque_parse_response_head(buffer, quicStreamID);
                streams_.accountForBufferShrink(before, buffer);
                if (head.result == QVMASQUEHeadResult::Incomplete) {
                    close = buffer.size() > kQVMASQUEResponseHeadLimit;
                } else if (head.result == QVMASQUEHeadResult::Rejected) {
                    close = true;
                } else {
                    entry->headParsed = true;
                    entry->frameRemaining = 0;
                    entry->frameIsData = false;
                    before = buffer.size();
                    payload =
                        qv_masque_extract_data(buffer, entry->frameRemaining, entry->frameIsData);
                    streams_.accountForBufferShrink(before, buffer);
                    becameReady = true;
                }
            }
        } else if (!streams_.appendReceiveData(*entry, data, streams_.receiveBufferBudget())) {
            close = true;
        } else {
            const size_t before = buffer.size();
            payload = qv_masque_extract_data(buffer, entry->frameRemaining, entry->frameIsData);
            streams_.accountForBufferShrink(before, buffer);
        }
    }
    if (close) {
        _closeStreamByQUICID(quicStreamID);
        return;
    }
    if (becameReady) {
        if (auto d = stream->delegate()) d->didBecomeReadyToForwardWith(stream.get());
    }
    if (!payload.empty()) stream->receiveData(std::move(payload));
}

void QVMASQUEPooledConnection::didCloseStreamID(int64_t quicStreamID,
                                                const std::optional<QVError>& error,
                                                QVQUICRawSocket*) {
    std::optional<QVQUICPooledStreamTable::Entry> entry;
    {
        std::lock_guard lock(queue_);
        uint16_t id = 0;
        if (streams_.findByQUICStreamID(quicStreamID, &id)) entry = streams_.remove(id);
    }
    if (!entry) return;
    quicSocket_->removeRawStreamDelegateForStreamID(quicStreamID);
    entry->stream->receiveClose(error.has_value());
    if (auto pool = poolDelegateNow()) pool->pooledConnection(this, entry->stream.get());
}

void QVMASQUEPooledConnection::didWriteData(const std::vector<uint8_t>*, int64_t,
                                            QVQUICRawSocket*) {
    // Acknowledged ranges, many per write: completions are reported by tag.
}

// ---- Connection -----------------------------------------------------------

void QVMASQUEPooledConnection::didConnectWith(QVTCPSocketProtocol*) {
    bool sendPreamble;
    {
        std::lock_guard lock(queue_);
        sendPreamble = !controlStreamReady_;
    }
    if (sendPreamble) {
        const auto streams = qv_masque_send_client_preamble(*quicSocket_);
        std::lock_guard lock(queue_);
        controlStreamID_ = streams.controlStreamID;
        qpackEncStreamID_ = streams.qpackEncStreamID;
        qpackDecStreamID_ = streams.qpackDecStreamID;
        controlStreamReady_ = true;
    }
    std::lock_guard lock(queue_);
    if (poolStatus_ < StatusReady) poolStatus_ = StatusReady;
}

void QVMASQUEPooledConnection::didDisconnectWith(QVTCPSocketProtocol*,
                                                 const std::optional<QVError>&) {
    forceDisconnect();
}

void QVMASQUEPooledConnection::didDisconnectRawSocket(QVQUICRawSocket*,
                                                      const std::optional<QVError>&) {
    forceDisconnect();
}

void QVMASQUEPooledConnection::forceDisconnect() {
    std::vector<QVQUICPooledStreamTable::Entry> entries;
    bool owns = false;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        forceClosed_ = true;
        poolStatus_ = StatusClosed;
        entries = streams_.takeAll();
        owns = ownsQUICSocket_;
    }
    for (auto& e : entries) e.stream->receiveClose(true);
    if (owns) {
        quicSocket_->forceDisconnect();
    } else {
        for (auto& e : entries) {
            if (e.quicStreamID < 0) continue;
            quicSocket_->removeRawStreamDelegateForStreamID(e.quicStreamID);
            quicSocket_->closeStreamID(e.quicStreamID);
        }
    }
    if (auto pool = poolDelegateNow()) pool->pooledConnectionDidClose(this);
}

void QVMASQUEPooledConnection::restorePreviousQUICSocketDelegate() {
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
