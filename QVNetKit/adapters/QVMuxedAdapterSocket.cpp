#include "QVMuxedAdapterSocket.h"

#include <algorithm>

#include "QVConnectionPoolManager.h"
#include "QVQueueManager.h"

namespace {

// Identifies the state queue of the socket that runs a block.
const char kStateQueueKey = 0;

}  // namespace

std::shared_ptr<QVMuxedAdapterSocket> QVMuxedAdapterSocket::initWithInnerAdapter(
    std::shared_ptr<QVAdapterSocket> innerAdapter, std::string endpointKey,
    uint64_t maxStreamCount) {
    return initWithInnerAdapter(std::move(innerAdapter), std::move(endpointKey), maxStreamCount,
                                std::make_shared<QVVeyraMuxFramer>());
}

std::shared_ptr<QVMuxedAdapterSocket> QVMuxedAdapterSocket::initWithInnerAdapter(
    std::shared_ptr<QVAdapterSocket> innerAdapter, std::string endpointKey, uint64_t maxStreamCount,
    std::shared_ptr<QVMuxFramer> framer) {
    if (!innerAdapter || !framer) return nullptr;
    return std::shared_ptr<QVMuxedAdapterSocket>(new QVMuxedAdapterSocket(
        std::move(innerAdapter), std::move(endpointKey), maxStreamCount, std::move(framer)));
}

QVMuxedAdapterSocket::QVMuxedAdapterSocket(std::shared_ptr<QVAdapterSocket> innerAdapter,
                                           std::string endpointKey, uint64_t maxStreamCount,
                                           std::shared_ptr<QVMuxFramer> framer)
    : innerAdapter_(std::move(innerAdapter)),
      muxFramer_(std::move(framer)),
      stateQueue_(QVQueueManager::createQueueWithLabel("QVNetKit.muxed.adapter.state")),
      writeQueue_(QVQueueManager::createQueueWithLabel("QVNetKit.muxed.adapter.write")) {
    maxStreamID_ = std::min<uint64_t>(muxFramer_->maxStreamID(), 65535);
    maxStreamCount_ = std::min(maxStreamCount, maxStreamID_);
    stateQueue_->setSpecific(&kStateQueueKey, this);
    endpointKey_ = std::move(endpointKey);
    setName(innerAdapter_->name());
    setSocket(innerAdapter_->socket());
    setSession(innerAdapter_->session());
}

std::shared_ptr<QVMuxedAdapterSocket> QVMuxedAdapterSocket::self() {
    return std::static_pointer_cast<QVMuxedAdapterSocket>(shared_from_this());
}

std::weak_ptr<QVMuxedAdapterSocket> QVMuxedAdapterSocket::weakSelf() { return self(); }

// ---- Action queue --------------------------------------------------------------

void QVMuxedAdapterSocket::_syncState(const std::function<void()>& block) const {
    if (qv::dispatch::Queue::currentSpecific(&kStateQueueKey) == this) {
        block();
        return;
    }
    stateQueue_->sync(block);
}

bool QVMuxedAdapterSocket::_enqueueLifecycleActionLocked(std::function<void()> block) {
    if (actions_.enqueueLifecycle(std::move(block), lifecycleGeneration_)) return true;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Mux lifecycle action queue exceeded limit: %lu actions",
                 static_cast<unsigned long>(actions_.lifecycleCount()));
    return false;
}

void QVMuxedAdapterSocket::_enqueueTerminalActionLocked(std::function<void()> block) {
    actions_.enqueueTerminal(std::move(block), lifecycleGeneration_);
}

void QVMuxedAdapterSocket::_drainPendingActions() {
    // The shared connection is read again once what its last read brought
    // has been handed on, so a fast peer cannot outrun the drain and fill
    // the lifecycle queue.
    const bool drained =
        actions_.drain([this](const std::function<void()>& block) { _syncState(block); },
                       [this](uint64_t generation) {
                           return !forceClosed_ && generation == lifecycleGeneration_;
                       });
    if (drained) _readInnerIfIdle();
}

bool QVMuxedAdapterSocket::_isLifecycleGenerationActive(uint64_t generation) const {
    bool active = false;
    _syncState([&] { active = !forceClosed_ && generation == lifecycleGeneration_; });
    return active;
}

void QVMuxedAdapterSocket::finish(bool failed) {
    if (failed)
        forceDisconnect();
    else
        _drainPendingActions();
}

void QVMuxedAdapterSocket::tellDelegate(const std::function<void(QVSocketDelegate&)>& call) {
    if (auto owner = delegate()) call(*owner);
}

// ---- Frames ----------------------------------------------------------------------

bool QVMuxedAdapterSocket::_enqueueFrameLocked(uint8_t type, uint16_t streamID,
                                               std::optional<std::vector<uint8_t>> payload) {
    auto wire = muxFramer_->encodeFrame(muxFramer_->makeFrame(type, streamID, std::move(payload)));
    if (!wire) return false;
    const uint64_t generation = lifecycleGeneration_;
    auto weak = weakSelf();
    return _enqueueLifecycleActionLocked([weak, generation, bytes = std::move(*wire)] {
        auto socket = weak.lock();
        if (!socket || !socket->_isLifecycleGenerationActive(generation)) return;
        socket->_writeInner(generation, bytes);
    });
}

// Drains run on whichever thread queued their work, the transport's own
// queue among them, and a stream socket takes a write made on its own queue
// at once but one made elsewhere only later: written straight from the
// drains, frames could pass each other on the wire. So every write to the
// inner adapter leaves from one serial queue, in the order the drains ran
// them, and is still dropped once the connection is torn down.
void QVMuxedAdapterSocket::_writeInner(uint64_t generation, std::vector<uint8_t> bytes) {
    auto weak = weakSelf();
    writeQueue_->async([weak, generation, bytes = std::move(bytes)] {
        auto socket = weak.lock();
        if (!socket || !socket->_isLifecycleGenerationActive(generation)) return;
        socket->innerAdapter_->write(bytes);
    });
}

bool QVMuxedAdapterSocket::_enqueueDataLocked(const std::vector<uint8_t>& data, uint16_t streamID) {
    if (data.empty())
        return _enqueueFrameLocked(QVMuxFrameTypeData, streamID, std::vector<uint8_t>());
    for (size_t offset = 0; offset < data.size(); offset += kMaxDataPiece) {
        const size_t end = std::min(data.size(), offset + kMaxDataPiece);
        if (!_enqueueFrameLocked(QVMuxFrameTypeData, streamID,
                                 std::vector<uint8_t>(data.begin() + ptrdiff_t(offset),
                                                      data.begin() + ptrdiff_t(end))))
            return false;
    }
    return true;
}

uint16_t QVMuxedAdapterSocket::_nextAvailableStreamIDLocked() {
    if (maxStreamID_ < 2) return 0;
    uint64_t candidate = nextStreamID_;
    if (candidate < 2 || candidate > maxStreamID_) candidate = 2;
    for (uint64_t tried = 0; tried < maxStreamID_ - 1; ++tried) {
        const uint64_t next = candidate >= maxStreamID_ ? 2 : candidate + 1;
        nextStreamID_ = uint16_t(next);
        if (!streams_.contains(uint16_t(candidate))) return uint16_t(candidate);
        candidate = next;
    }
    return 0;
}

// ---- Adapter operations -----------------------------------------------------------

void QVMuxedAdapterSocket::initInternalSocket() {
    innerAdapter_->initInternalSocket();
    setSocket(innerAdapter_->socket());
}

bool QVMuxedAdapterSocket::supportsUnderlyingProxy() const {
    return innerAdapter_->supportsUnderlyingProxy();
}

std::string QVMuxedAdapterSocket::endpointKey() const {
    std::lock_guard lock(endpointKeyLock_);
    return endpointKey_;
}

void QVMuxedAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    if (session) {
        std::lock_guard lock(endpointKeyLock_);
        endpointKey_ = QVConnectionPoolManager::muxStreamKey(endpointKey_, session.get());
    }
    setSession(session);
    setStatus(QVAdapterSocketStatusConnecting);
    const uint64_t generation = QVConnectionPoolManager::sharedInstance().networkGeneration();
    _syncState([&] { networkGenerationAtDial_ = generation; });
    innerAdapter_->setDelegate(std::weak_ptr<QVSocketDelegate>(self()));
    innerAdapter_->setSession(session);
    innerAdapter_->openSocketWith(std::move(session));
}

void QVMuxedAdapterSocket::startAdapter() {
    innerAdapter_->setChoosed(choosed());
    innerAdapter_->startAdapter();
}

void QVMuxedAdapterSocket::setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory) {
    QVAdapterSocket::setUnderlyingProxyFactory(factory);
    innerAdapter_->setUnderlyingProxyFactory(std::move(factory));
}

void QVMuxedAdapterSocket::setChainDepth(uint64_t depth) {
    QVAdapterSocket::setChainDepth(depth);
    innerAdapter_->setChainDepth(depth);
}

bool QVMuxedAdapterSocket::isDisconnected() const {
    bool disconnected = false;
    _syncState([&] { disconnected = forceClosed_ || isDisconnected_; });
    return disconnected;
}

void QVMuxedAdapterSocket::readData() {
    enum { Nothing, Mux, Direct } step = Nothing;
    _syncState([&] {
        if (forceClosed_) return;
        if (muxActive_) {
            primaryWantsRead_ = true;
            step = Mux;
        } else {
            innerReadPending_ = true;
            step = Direct;
        }
    });
    if (step == Mux) _readInnerIfIdle();
    if (step == Direct) innerAdapter_->readData();
}

void QVMuxedAdapterSocket::_readInnerIfIdle() {
    bool start = false;
    _syncState([&] {
        if (!muxActive_ || forceClosed_ || innerReadPending_) return;
        // What the last read brought is delivered first: reading on while
        // another thread's drain lags would pile up actions until the queue
        // limit tears the connection down. That drain reads on when done.
        if (actions_.busy()) return;
        const bool others = streams_.size() > (streams_.contains(1) ? 1u : 0u);
        if (!others && !primaryWantsRead_) return;
        innerReadPending_ = true;
        start = true;
    });
    if (start) innerAdapter_->readData();
}

void QVMuxedAdapterSocket::write(std::vector<uint8_t> data) {
    bool failed = false;
    bool viaStream = false;
    _syncState([&] {
        if (forceClosed_ || (!muxActive_ && isDisconnected_)) return;
        if (muxActive_) {
            viaStream = true;
            return;
        }
        auto weak = weakSelf();
        const uint64_t generation = lifecycleGeneration_;
        failed = !_enqueueLifecycleActionLocked([weak, generation, bytes = std::move(data)] {
            if (auto socket = weak.lock()) socket->_writeInner(generation, bytes);
        });
    });
    if (viaStream) {
        writeData(std::move(data), 1);
        return;
    }
    finish(failed);
}

void QVMuxedAdapterSocket::writeData(std::vector<uint8_t> data, uint16_t streamID) {
    bool failed = false;
    _syncState([&] {
        auto stream = streams_.find(streamID);
        if (forceClosed_ || !muxActive_ || stream == streams_.end()) return;
        failed = !_enqueueDataLocked(data, streamID);
        if (failed || streamID == 1) return;
        // The stream's tunnel paces its upload by these reports, so one
        // stream cannot fill the action queue that every stream shares.
        std::weak_ptr<QVMuxStream> written = stream->second;
        failed = !_enqueueLifecycleActionLocked([written] {
            if (auto s = written.lock()) s->reportWritten();
        });
    });
    finish(failed);
}

// ---- Streams ------------------------------------------------------------------------

std::shared_ptr<QVMuxStream> QVMuxedAdapterSocket::openStream() {
    std::shared_ptr<QVMuxStream> stream;
    bool failed = false;
    _syncState([&] {
        if (forceClosed_ || !muxActive_ || streams_.size() >= maxStreamCount_) return;
        const uint16_t id = _nextAvailableStreamIDLocked();
        if (id == 0) return;
        stream = QVMuxStream::initWithStreamID(id, std::weak_ptr<QVMuxStreamOwner>(self()));
        streams_[id] = stream;
        if (!_enqueueFrameLocked(QVMuxFrameTypeOpen, id, std::nullopt)) {
            streams_.erase(id);
            stream = nullptr;
            failed = true;
        }
    });
    finish(failed);
    if (!failed) _readInnerIfIdle();
    return stream;
}

uint64_t QVMuxedAdapterSocket::activeStreamCount() const {
    uint64_t count = 0;
    _syncState([&] { count = streams_.size(); });
    return count;
}

bool QVMuxedAdapterSocket::canAcceptMoreStreams() const {
    bool can = false;
    _syncState([&] {
        can =
            streams_.size() < maxStreamCount_ && !forceClosed_ && (muxActive_ || !isDisconnected_);
    });
    return can;
}

std::shared_ptr<QVPooledConnectionDelegate> QVMuxedAdapterSocket::poolDelegate() const {
    std::lock_guard lock(poolDelegateLock_);
    return poolDelegate_.lock();
}

void QVMuxedAdapterSocket::setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) {
    std::lock_guard lock(poolDelegateLock_);
    poolDelegate_ = std::move(delegate);
}

uint64_t QVMuxedAdapterSocket::networkGenerationAtDial() const {
    uint64_t generation = 0;
    _syncState([&] { generation = networkGenerationAtDial_; });
    return generation;
}

void QVMuxedAdapterSocket::closeStream(uint16_t streamID, bool reset) {
    bool failed = false;
    _syncState([&] {
        auto entry = streams_.find(streamID);
        if (entry == streams_.end()) return;
        auto stream = entry->second;
        streams_.erase(entry);
        if (streamID == 1) isDisconnected_ = true;
        failed = !_enqueueFrameLocked(reset ? QVMuxFrameTypeReset : QVMuxFrameTypeClose, streamID,
                                      std::nullopt);
        auto weak = weakSelf();
        _enqueueTerminalActionLocked([weak, stream] {
            auto socket = weak.lock();
            if (!socket) return;
            if (auto pool = socket->poolDelegate())
                pool->pooledConnection(socket.get(), stream.get());
        });
    });
    finish(failed);
}

// ---- Closing ------------------------------------------------------------------------

void QVMuxedAdapterSocket::disconnect() {
    bool failed = false;
    _syncState([&] {
        if (forceClosed_ || isDisconnected_) return;
        isDisconnected_ = true;
        auto weak = weakSelf();
        if (!muxActive_) {
            setStatus(QVAdapterSocketStatusDisconnecting);
            _enqueueTerminalActionLocked([weak] {
                if (auto socket = weak.lock()) socket->innerAdapter_->disconnect();
            });
            return;
        }
        auto entry = streams_.find(1);
        if (entry == streams_.end()) return;
        auto stream = entry->second;
        streams_.erase(entry);
        adapterDisconnectNotified_ = true;
        setStatus(QVAdapterSocketStatusDisconnecting);
        failed = !_enqueueFrameLocked(QVMuxFrameTypeClose, 1, std::nullopt);
        _enqueueTerminalActionLocked([weak, stream] {
            auto socket = weak.lock();
            if (!socket) return;
            if (auto pool = socket->poolDelegate())
                pool->pooledConnection(socket.get(), stream.get());
        });
        _enqueueTerminalActionLocked([weak] {
            auto socket = weak.lock();
            if (!socket) return;
            socket->setStatus(QVAdapterSocketStatusDisconnected);
            socket->tellDelegate(
                [&](QVSocketDelegate& d) { d.didDisconnectWith(socket.get(), std::nullopt); });
        });
    });
    finish(failed);
}

void QVMuxedAdapterSocket::_tearDownLocked(bool callInner, const std::optional<QVError>& error) {
    forceClosed_ = true;
    muxActive_ = false;
    isDisconnected_ = true;
    if (status() != QVAdapterSocketStatusDisconnected)
        setStatus(QVAdapterSocketStatusDisconnecting);
    lifecycleGeneration_ = lifecycleGeneration_ == UINT64_MAX ? 1 : lifecycleGeneration_ + 1;
    const bool tell = !adapterDisconnectNotified_;
    adapterDisconnectNotified_ = true;
    auto streams = std::exchange(streams_, {});
    readBuffer_.clear();
    readBuffer_.shrink_to_fit();
    auto weak = weakSelf();
    for (auto& entry : streams)
        _enqueueTerminalActionLocked([stream = entry.second] { stream->receiveClose(true); });
    _enqueueTerminalActionLocked([weak] {
        auto socket = weak.lock();
        if (!socket) return;
        if (auto pool = socket->poolDelegate()) pool->pooledConnectionDidClose(socket.get());
    });
    if (callInner)
        _enqueueTerminalActionLocked([weak] {
            if (auto socket = weak.lock()) socket->innerAdapter_->forceDisconnect();
        });
    if (tell)
        _enqueueTerminalActionLocked([weak, error] {
            auto socket = weak.lock();
            if (!socket) return;
            socket->setStatus(QVAdapterSocketStatusDisconnected);
            socket->tellDelegate(
                [&](QVSocketDelegate& d) { d.didDisconnectWith(socket.get(), error); });
        });
}

void QVMuxedAdapterSocket::forceDisconnect() {
    bool teardown = false;
    _syncState([&] {
        if (forceClosed_) return;
        _tearDownLocked(true, std::nullopt);
        teardown = true;
    });
    if (teardown) _drainPendingActions();
}

// ---- From the inner adapter -------------------------------------------------------

void QVMuxedAdapterSocket::didConnectWith(QVSocketProtocol*) {
    bool failed = false;
    _syncState([&] {
        if (forceClosed_ || isDisconnected_) return;
        auto weak = weakSelf();
        failed = !_enqueueLifecycleActionLocked([weak] {
            auto socket = weak.lock();
            if (!socket) return;
            socket->setStatus(QVAdapterSocketStatusConnected);
            socket->tellDelegate([&](QVSocketDelegate& d) { d.didConnectWith(socket.get()); });
        });
    });
    finish(failed);
}

void QVMuxedAdapterSocket::didBecomeReadyToForwardWith(QVSocketProtocol*) {
    bool failed = false;
    bool activated = false;
    _syncState([&] {
        if (forceClosed_ || isDisconnected_ || muxActive_) return;
        muxActive_ = true;
        streams_[1] = QVMuxStream::initWithStreamID(1, std::weak_ptr<QVMuxStreamOwner>(self()));
        if (nextStreamID_ < 2 || nextStreamID_ > maxStreamID_) nextStreamID_ = 2;
        if (!_enqueueFrameLocked(QVMuxFrameTypeOpen, 1, std::nullopt)) {
            streams_.erase(1);
            muxActive_ = false;
            failed = true;
            return;
        }
        auto weak = weakSelf();
        failed = !_enqueueLifecycleActionLocked([weak] {
            auto socket = weak.lock();
            if (!socket) return;
            socket->tellDelegate(
                [&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(socket.get()); });
        });
        activated = !failed;
    });
    finish(failed);
    if (activated) _readInnerIfIdle();
}

void QVMuxedAdapterSocket::didRead(std::vector<uint8_t> data, QVSocketProtocol*) {
    bool failed = false;
    const bool empty = data.empty();
    // The chunk is taken in the same block that lets the next read start:
    // that read's bytes, on whatever thread they arrive, queue behind these.
    _syncState([&] {
        innerReadPending_ = false;
        if (!empty) failed = !_receiveLocked(std::move(data));
    });
    if (empty) {
        _readInnerIfIdle();
        return;
    }
    if (failed) {
        forceDisconnect();
        return;
    }
    _drainPendingActions();
    _readInnerIfIdle();
}

bool QVMuxedAdapterSocket::_receiveLocked(std::vector<uint8_t> data) {
    if (forceClosed_) return true;
    if (!muxActive_) {
        if (isDisconnected_) return true;
        auto weak = weakSelf();
        return _enqueueLifecycleActionLocked([weak, bytes = std::move(data)]() mutable {
            auto socket = weak.lock();
            if (!socket) return;
            socket->tellDelegate([&](QVSocketDelegate& d) { d.didRead(bytes, socket.get()); });
        });
    }
    readBuffer_.insert(readBuffer_.end(), data.begin(), data.end());
    if (readBuffer_.size() > kMaxReadBuffer) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Mux read buffer exceeded limit: %lu bytes",
                     static_cast<unsigned long>(readBuffer_.size()));
        return false;
    }
    size_t offset = 0;
    uint64_t frames = 0;
    while (offset < readBuffer_.size()) {
        if (frames == kMaxFramesPerRead) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Mux input exceeded the per-read frame budget: %lu frames",
                         static_cast<unsigned long>(kMaxFramesPerRead));
            return false;
        }
        const std::span<const uint8_t> rest(readBuffer_.data() + offset,
                                            readBuffer_.size() - offset);
        QVMuxFrame frame;
        size_t consumed = 0;
        if (!muxFramer_->decodeFrameFromBuffer(rest, frame, consumed)) break;
        if (consumed == 0 || consumed > rest.size()) return false;
        offset += consumed;
        ++frames;
        if (!_handleFrameLocked(frame)) return false;
    }
    readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + ptrdiff_t(offset));
    return true;
}

bool QVMuxedAdapterSocket::_handleFrameLocked(QVMuxFrame& frame) {
    auto weak = weakSelf();
    switch (frame.type) {
        case QVMuxFrameTypeData: {
            auto entry = streams_.find(frame.streamID);
            if (entry == streams_.end()) return true;
            std::vector<uint8_t> payload =
                frame.payload ? std::move(*frame.payload) : std::vector<uint8_t>();
            if (frame.streamID == 1) {
                if (!payload.empty()) primaryWantsRead_ = false;
                return _enqueueLifecycleActionLocked([weak, bytes = std::move(payload)]() mutable {
                    auto socket = weak.lock();
                    if (!socket) return;
                    socket->tellDelegate(
                        [&](QVSocketDelegate& d) { d.didRead(std::move(bytes), socket.get()); });
                });
            }
            return _enqueueLifecycleActionLocked(
                [stream = entry->second, bytes = std::move(payload)]() mutable {
                    stream->receiveData(std::move(bytes));
                });
        }
        case QVMuxFrameTypeClose:
        case QVMuxFrameTypeReset: {
            auto entry = streams_.find(frame.streamID);
            if (entry == streams_.end()) return true;
            auto stream = entry->second;
            streams_.erase(entry);
            const bool reset = frame.type == QVMuxFrameTypeReset;
            _enqueueTerminalActionLocked([stream, reset] { stream->receiveClose(reset); });
            _enqueueTerminalActionLocked([weak, stream] {
                auto socket = weak.lock();
                if (!socket) return;
                if (auto pool = socket->poolDelegate())
                    pool->pooledConnection(socket.get(), stream.get());
            });
            if (frame.streamID == 1 && !isDisconnected_) {
                isDisconnected_ = true;
                adapterDisconnectNotified_ = true;
                setStatus(QVAdapterSocketStatusDisconnecting);
                _enqueueTerminalActionLocked([weak] {
                    auto socket = weak.lock();
                    if (!socket) return;
                    socket->setStatus(QVAdapterSocketStatusDisconnected);
                    socket->tellDelegate([&](QVSocketDelegate& d) {
                        d.didDisconnectWith(socket.get(), std::nullopt);
                    });
                });
            }
            return true;
        }
        case QVMuxFrameTypeKeepAlive:
            return _enqueueFrameLocked(QVMuxFrameTypeKeepAlive, 0, std::nullopt);
        default:
            // A peer's open frame opens nothing; unknown kinds are ignored.
            return true;
    }
}

void QVMuxedAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVSocketProtocol*) {
    bool failed = false;
    std::optional<std::vector<uint8_t>> copy;
    if (data) copy = *data;
    _syncState([&] {
        if (forceClosed_) return;
        auto weak = weakSelf();
        failed = !_enqueueLifecycleActionLocked([weak, copy = std::move(copy)] {
            auto socket = weak.lock();
            if (!socket) return;
            socket->tellDelegate(
                [&](QVSocketDelegate& d) { d.didWrite(copy ? &*copy : nullptr, socket.get()); });
        });
    });
    finish(failed);
}

void QVMuxedAdapterSocket::didReceive(std::shared_ptr<QVConnectSession> session,
                                      QVSocketProtocol*) {
    bool failed = false;
    _syncState([&] {
        if (forceClosed_) return;
        auto weak = weakSelf();
        failed = !_enqueueLifecycleActionLocked([weak, session] {
            auto socket = weak.lock();
            if (!socket) return;
            socket->tellDelegate([&](QVSocketDelegate& d) { d.didReceive(session, socket.get()); });
        });
    });
    finish(failed);
}

void QVMuxedAdapterSocket::recordDataLength(int64_t length, bool isSend) {
    bool failed = false;
    _syncState([&] {
        if (forceClosed_) return;
        auto weak = weakSelf();
        failed = !_enqueueLifecycleActionLocked([weak, length, isSend] {
            auto socket = weak.lock();
            if (!socket) return;
            socket->tellDelegate([&](QVSocketDelegate& d) { d.recordDataLength(length, isSend); });
        });
    });
    finish(failed);
}

void QVMuxedAdapterSocket::didDisconnectWith(QVSocketProtocol*,
                                             const std::optional<QVError>& error) {
    bool teardown = false;
    _syncState([&] {
        if (forceClosed_) return;
        _tearDownLocked(false, error);
        teardown = true;
    });
    if (teardown) _drainPendingActions();
}
