#include "QVQUICPooledConnectionCore.h"

#include "QVQUICSocket.h"

void QVQUICPooledConnectionCore::adoptQUICSocket(
    const std::shared_ptr<QVQUICPooledConnectionCore>& connection,
    std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount) {
    connection->quicSocket_ = std::move(quicSocket);
    connection->endpointKey_ = std::move(endpointKey);
    connection->maxStreamCount_ = maxStreamCount;
    connection->previousQUICDelegate_ = connection->quicSocket_->delegate();
    connection->quicSocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(connection));
}

// ---- Pool face ------------------------------------------------------------

std::shared_ptr<QVMuxStream> QVQUICPooledConnectionCore::openStream() {
    std::lock_guard lock(queue_);
    if (streams_.size() >= maxStreamCount_ || forceClosed_ || poolStatus_ != statusReady_)
        return nullptr;
    const uint16_t id = streams_.nextAvailableStreamID();
    if (id == 0) return nullptr;
    auto stream = QVMuxStream::initWithStreamID(id, weak_from_this());
    streams_.insert(id, stream);
    return stream;
}

uint64_t QVQUICPooledConnectionCore::activeStreamCount() const {
    std::lock_guard lock(queue_);
    return streams_.size();
}

bool QVQUICPooledConnectionCore::canAcceptMoreStreams() const {
    std::lock_guard lock(queue_);
    return streams_.size() < maxStreamCount_ && !forceClosed_ && poolStatus_ == statusReady_;
}

std::shared_ptr<QVPooledConnectionDelegate> QVQUICPooledConnectionCore::poolDelegate() const {
    return poolDelegateNow();
}

std::shared_ptr<QVPooledConnectionDelegate> QVQUICPooledConnectionCore::poolDelegateNow() const {
    std::lock_guard lock(queue_);
    return poolDelegate_.lock();
}

void QVQUICPooledConnectionCore::setPoolDelegate(
    std::weak_ptr<QVPooledConnectionDelegate> delegate) {
    std::lock_guard lock(queue_);
    poolDelegate_ = std::move(delegate);
}

uint64_t QVQUICPooledConnectionCore::networkGenerationAtDial() const {
    return quicSocket_->networkGenerationAtDial();
}

bool QVQUICPooledConnectionCore::isClosed() const {
    std::lock_guard lock(queue_);
    return forceClosed_ || poolStatus_ == statusClosed_;
}

uint64_t QVQUICPooledConnectionCore::poolStatus() const {
    std::lock_guard lock(queue_);
    return poolStatus_;
}

uint64_t QVQUICPooledConnectionCore::bufferedReceiveBytes() const {
    std::lock_guard lock(queue_);
    return streams_.bufferedReceiveBytes();
}

// ---- Streams --------------------------------------------------------------

void QVQUICPooledConnectionCore::closeQUICStream(int64_t quicStreamID) {
    quicSocket_->removeRawStreamDelegateForStreamID(quicStreamID);
    quicSocket_->closeStreamID(quicStreamID);
}

bool QVQUICPooledConnectionCore::tagWrite(uint16_t streamID, int64_t* quicStreamID, int64_t* tag) {
    std::lock_guard lock(queue_);
    if (forceClosed_ || poolStatus_ != statusReady_) return false;
    auto* entry = streams_.find(streamID);
    if (!entry || entry->quicStreamID < 0) return false;
    *quicStreamID = entry->quicStreamID;
    *tag = streams_.tagWrite(streamID);
    return true;
}

void QVQUICPooledConnectionCore::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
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

void QVQUICPooledConnectionCore::closeStream(uint16_t streamID, bool /*reset*/) {
    std::optional<QVQUICPooledStreamTable::Entry> entry;
    {
        std::lock_guard lock(queue_);
        entry = streams_.remove(streamID);
    }
    if (!entry) return;
    // Always a reset: a FIN would let the proxy keep the target connection
    // half open for a client that has gone.
    if (entry->quicStreamID >= 0) closeQUICStream(entry->quicStreamID);
    if (auto pool = poolDelegateNow()) pool->pooledConnection(this, entry->stream.get());
}

uint32_t QVQUICPooledConnectionCore::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidWriteDataStreamID;
}

void QVQUICPooledConnectionCore::didCloseStreamID(int64_t quicStreamID,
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

void QVQUICPooledConnectionCore::didWriteData(const std::vector<uint8_t>*, int64_t,
                                              QVQUICRawSocket*) {
    // Acknowledged ranges, many per write: completions are reported by tag.
}

// ---- Connection -----------------------------------------------------------

void QVQUICPooledConnectionCore::didDisconnectWith(QVTCPSocketProtocol*,
                                                   const std::optional<QVError>&) {
    forceDisconnect();
}

void QVQUICPooledConnectionCore::didDisconnectRawSocket(QVQUICRawSocket*,
                                                        const std::optional<QVError>&) {
    forceDisconnect();
}

void QVQUICPooledConnectionCore::forceDisconnect() {
    std::vector<QVQUICPooledStreamTable::Entry> entries;
    bool owns = false;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        forceClosed_ = true;
        poolStatus_ = statusClosed_;
        entries = streams_.takeAll();
        owns = ownsQUICSocket_;
    }
    for (auto& e : entries) e.stream->receiveClose(true);
    if (owns) {
        quicSocket_->forceDisconnect();
    } else {
        for (auto& e : entries)
            if (e.quicStreamID >= 0) closeQUICStream(e.quicStreamID);
    }
    if (auto pool = poolDelegateNow()) pool->pooledConnectionDidClose(this);
}

void QVQUICPooledConnectionCore::restorePreviousQUICSocketDelegate() {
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
