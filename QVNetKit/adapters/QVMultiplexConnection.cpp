#include "QVMultiplexConnection.h"

#include <algorithm>
#include <chrono>

#include "QVLogManager.h"
#include "QVQueueManager.h"

namespace {

// Identifies the state queue of the connection that runs a block.
const char kStateQueueKey = 0;

}  // namespace

std::shared_ptr<QVMultiplexConnection> QVMultiplexConnection::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, std::shared_ptr<QVMuxFramer> framer,
    std::shared_ptr<QVConnectSession>, std::string endpointKey, uint64_t maxStreamCount) {
    if (!socket || !framer) return nullptr;
    std::shared_ptr<QVMultiplexConnection> connection(new QVMultiplexConnection(
        std::move(socket), std::move(framer), std::move(endpointKey), maxStreamCount));
    connection->socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(connection));
    connection->framer_->setSocket(connection->socket_);
    return connection;
}

QVMultiplexConnection::QVMultiplexConnection(std::shared_ptr<QVTCPSocketProtocol> socket,
                                             std::shared_ptr<QVMuxFramer> framer,
                                             std::string endpointKey, uint64_t maxStreamCount)
    : socket_(std::move(socket)),
      framer_(std::move(framer)),
      endpointKey_(std::move(endpointKey)),
      stateQueue_(QVQueueManager::createQueueWithLabel("QVNetKit.multiplex.connection.state")),
      parseContinuationQueue_(
          QVQueueManager::createQueueWithLabel("QVNetKit.multiplex.connection.parse")),
      writeQueue_(QVQueueManager::createQueueWithLabel("QVNetKit.multiplex.connection.write")) {
    maxStreamID_ = std::min<uint64_t>(framer_->maxStreamID(), 65535);
    maxStreamCount_ = std::min(maxStreamCount, maxStreamID_);
    lastActiveTime_ = now();
    stateQueue_->setSpecific(&kStateQueueKey, this);
}

double QVMultiplexConnection::now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- Action queue --------------------------------------------------------------

void QVMultiplexConnection::_syncState(const std::function<void()>& block) const {
    if (qv::dispatch::Queue::currentSpecific(&kStateQueueKey) == this) {
        block();
        return;
    }
    stateQueue_->sync(block);
}

bool QVMultiplexConnection::_enqueueLifecycleActionLocked(std::function<void()> block) {
    if (actions_.enqueueLifecycle(std::move(block), writeGeneration_)) return true;
    QVLOG(QVLogSectionAdapterFactory, QVLogLevelWarning,
          "Multiplex lifecycle action queue exceeded limit: %lu actions",
          static_cast<unsigned long>(actions_.lifecycleCount()));
    return false;
}

void QVMultiplexConnection::_enqueueTerminalActionLocked(std::function<void()> block) {
    actions_.enqueueTerminal(std::move(block), writeGeneration_);
}

void QVMultiplexConnection::_drainPendingActions() {
    actions_.drain([this](const std::function<void()>& block) { _syncState(block); },
                   [this](uint64_t generation) {
                       return !isDisconnected_ && generation == writeGeneration_;
                   });
}

bool QVMultiplexConnection::_isWriteGenerationActive(uint64_t generation) const {
    bool active = false;
    _syncState([&] { active = !isDisconnected_ && generation == writeGeneration_; });
    return active;
}

void QVMultiplexConnection::finish(bool failed) {
    if (failed)
        forceDisconnect();
    else
        _drainPendingActions();
}

// ---- Frames ----------------------------------------------------------------------

bool QVMultiplexConnection::_enqueueFrameLocked(uint8_t type, uint16_t streamID,
                                                std::vector<uint8_t> payload) {
    // A frame without bytes travels without a payload.
    std::optional<std::vector<uint8_t>> body;
    if (!payload.empty() || type == QVMuxFrameTypeData) body = std::move(payload);
    auto wire = framer_->encodeFrame(framer_->makeFrame(type, streamID, std::move(body)));
    if (!wire) return false;
    const uint64_t generation = writeGeneration_;
    std::weak_ptr<QVMultiplexConnection> weak = weak_from_this();
    return _enqueueLifecycleActionLocked([weak, generation, bytes = std::move(*wire)] {
        auto connection = weak.lock();
        if (!connection || !connection->_isWriteGenerationActive(generation)) return;
        connection->writeQueue_->async([weak, generation, bytes] {
            auto c = weak.lock();
            if (!c || !c->_isWriteGenerationActive(generation)) return;
            c->socket_->write(std::span<const uint8_t>(bytes));
        });
    });
}

bool QVMultiplexConnection::_enqueueDataLocked(const std::vector<uint8_t>& data,
                                               uint16_t streamID) {
    if (data.empty()) return _enqueueFrameLocked(QVMuxFrameTypeData, streamID, {});
    for (size_t offset = 0; offset < data.size(); offset += kMaxDataPiece) {
        const size_t end = std::min(data.size(), offset + kMaxDataPiece);
        if (!_enqueueFrameLocked(QVMuxFrameTypeData, streamID,
                                 std::vector<uint8_t>(data.begin() + ptrdiff_t(offset),
                                                      data.begin() + ptrdiff_t(end))))
            return false;
    }
    return true;
}

void QVMultiplexConnection::_enqueueStreamClosedLocked(const std::shared_ptr<QVMuxStream>& stream,
                                                       bool remote, bool reset) {
    if (remote) _enqueueTerminalActionLocked([stream, reset] { stream->receiveClose(reset); });
    std::weak_ptr<QVMultiplexConnection> weak = weak_from_this();
    _enqueueTerminalActionLocked([weak, stream] {
        auto connection = weak.lock();
        if (!connection) return;
        if (auto delegate = connection->delegate())
            delegate->multiplexConnection(connection.get(), stream.get());
        if (auto pool = connection->poolDelegate())
            pool->pooledConnection(connection.get(), stream.get());
    });
}

uint16_t QVMultiplexConnection::_nextAvailableStreamIDLocked() {
    if (maxStreamID_ == 0) return 0;
    uint64_t candidate = nextStreamID_;
    if (candidate == 0 || candidate > maxStreamID_) candidate = 1;
    for (uint64_t tried = 0; tried < maxStreamID_; ++tried) {
        const uint64_t next = candidate >= maxStreamID_ ? 1 : candidate + 1;
        nextStreamID_ = uint16_t(next);
        if (!streams_.contains(uint16_t(candidate))) return uint16_t(candidate);
        candidate = next;
    }
    return 0;
}

// ---- Operations ------------------------------------------------------------------

void QVMultiplexConnection::connectToHost(const std::string& host, int64_t port) {
    bool disconnected = false;
    _syncState([&] { disconnected = isDisconnected_; });
    if (!disconnected) socket_->connectTo(host, port, false, "", false, false);
}

std::shared_ptr<QVMuxStream> QVMultiplexConnection::openStream() {
    std::shared_ptr<QVMuxStream> stream;
    bool failed = false;
    _syncState([&] {
        if (!isConnected_ || isDisconnected_ || streams_.size() >= maxStreamCount_) return;
        const uint16_t id = _nextAvailableStreamIDLocked();
        if (id == 0) return;
        stream =
            QVMuxStream::initWithStreamID(id, std::weak_ptr<QVMuxStreamOwner>(shared_from_this()));
        streams_[id] = stream;
        lastActiveTime_ = now();
        if (!_enqueueFrameLocked(QVMuxFrameTypeOpen, id, {})) {
            streams_.erase(id);
            stream = nullptr;
            failed = true;
        }
    });
    finish(failed);
    return stream;
}

uint64_t QVMultiplexConnection::activeStreamCount() const {
    uint64_t count = 0;
    _syncState([&] { count = streams_.size(); });
    return count;
}

bool QVMultiplexConnection::canAcceptMoreStreams() const {
    bool can = false;
    _syncState([&] { can = streams_.size() < maxStreamCount_ && !isDisconnected_; });
    return can;
}

std::shared_ptr<QVPooledConnectionDelegate> QVMultiplexConnection::poolDelegate() const {
    std::lock_guard lock(delegatesLock_);
    return poolDelegate_.lock();
}

void QVMultiplexConnection::setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) {
    std::lock_guard lock(delegatesLock_);
    poolDelegate_ = std::move(delegate);
}

std::shared_ptr<QVMultiplexConnectionDelegate> QVMultiplexConnection::delegate() const {
    std::lock_guard lock(delegatesLock_);
    return delegate_.lock();
}

void QVMultiplexConnection::setDelegate(std::weak_ptr<QVMultiplexConnectionDelegate> delegate) {
    std::lock_guard lock(delegatesLock_);
    delegate_ = std::move(delegate);
}

double QVMultiplexConnection::lastActiveTime() const {
    double time = 0;
    _syncState([&] { time = lastActiveTime_; });
    return time;
}

void QVMultiplexConnection::setLastActiveTime(double time) {
    _syncState([&] { lastActiveTime_ = time; });
}

void QVMultiplexConnection::writeData(std::vector<uint8_t> data, uint16_t streamID) {
    bool failed = false;
    _syncState([&] {
        if (!isConnected_ || isDisconnected_ || !streams_.contains(streamID)) return;
        lastActiveTime_ = now();
        failed = !_enqueueDataLocked(data, streamID);
    });
    finish(failed);
}

void QVMultiplexConnection::closeStream(uint16_t streamID, bool reset) {
    bool failed = false;
    _syncState([&] {
        auto entry = streams_.find(streamID);
        if (entry == streams_.end()) return;
        auto stream = entry->second;
        streams_.erase(entry);
        lastActiveTime_ = now();
        failed =
            !_enqueueFrameLocked(reset ? QVMuxFrameTypeReset : QVMuxFrameTypeClose, streamID, {});
        _enqueueStreamClosedLocked(stream, false, reset);
    });
    finish(failed);
}

// ---- Teardown --------------------------------------------------------------------

void QVMultiplexConnection::_tearDownLocked(bool callTransport) {
    isDisconnected_ = true;
    isConnected_ = false;
    writeGeneration_ = writeGeneration_ == UINT64_MAX ? 1 : writeGeneration_ + 1;
    auto streams = std::exchange(streams_, {});
    readBuffer_.clear();
    readBuffer_.shrink_to_fit();
    for (auto& entry : streams)
        _enqueueTerminalActionLocked([stream = entry.second] { stream->receiveClose(true); });
    std::weak_ptr<QVMultiplexConnection> weak = weak_from_this();
    if (callTransport)
        _enqueueTerminalActionLocked([weak] {
            if (auto connection = weak.lock()) connection->socket_->forceDisconnect();
        });
    _enqueueTerminalActionLocked([weak] {
        auto connection = weak.lock();
        if (!connection) return;
        if (auto delegate = connection->delegate())
            delegate->multiplexConnectionDidClose(connection.get());
        if (auto pool = connection->poolDelegate())
            pool->pooledConnectionDidClose(connection.get());
    });
}

void QVMultiplexConnection::forceDisconnect() {
    bool teardown = false;
    _syncState([&] {
        if (isDisconnected_) return;
        _tearDownLocked(true);
        teardown = true;
    });
    if (teardown) _drainPendingActions();
}

void QVMultiplexConnection::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) {
    bool teardown = false;
    _syncState([&] {
        if (isDisconnected_) return;
        _tearDownLocked(false);
        teardown = true;
    });
    if (teardown) _drainPendingActions();
}

// ---- Receiving -------------------------------------------------------------------

void QVMultiplexConnection::didConnectWith(QVTCPSocketProtocol*) {
    bool failed = false;
    _syncState([&] {
        if (isDisconnected_) return;
        isConnected_ = true;
        std::weak_ptr<QVMultiplexConnection> weak = weak_from_this();
        failed = !_enqueueLifecycleActionLocked([weak] {
            if (auto connection = weak.lock()) connection->socket_->readData();
        });
    });
    finish(failed);
}

void QVMultiplexConnection::_scheduleParseContinuationLocked() {
    if (parseContinuationScheduled_ || readBuffer_.empty()) return;
    parseContinuationScheduled_ = true;
    std::weak_ptr<QVMultiplexConnection> weak = weak_from_this();
    parseContinuationQueue_->async([weak] {
        auto connection = weak.lock();
        if (!connection) return;
        bool resume = false;
        connection->_syncState([&] {
            connection->parseContinuationScheduled_ = false;
            resume = !connection->isDisconnected_ && !connection->readBuffer_.empty();
        });
        if (resume) connection->didRead({}, connection->socket_.get());
    });
}

void QVMultiplexConnection::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    bool failed = false;
    bool another = false;
    _syncState([&] {
        if (isDisconnected_) return;
        lastActiveTime_ = now();
        readBuffer_.insert(readBuffer_.end(), data.begin(), data.end());
        if (readBuffer_.size() > kMaxReadBuffer) {
            failed = true;
            return;
        }
        std::weak_ptr<QVMultiplexConnection> weak = weak_from_this();
        size_t offset = 0;
        uint64_t frames = 0;
        while (offset < readBuffer_.size() && frames < kMaxFramesPerPass) {
            const std::span<const uint8_t> rest(readBuffer_.data() + offset,
                                                readBuffer_.size() - offset);
            QVMuxFrame frame;
            size_t consumed = 0;
            if (!framer_->decodeFrameFromBuffer(rest, frame, consumed)) break;
            if (consumed == 0 || consumed > rest.size()) {
                failed = true;
                return;
            }
            offset += consumed;
            ++frames;
            switch (frame.type) {
                case QVMuxFrameTypeData: {
                    auto entry = streams_.find(frame.streamID);
                    if (entry == streams_.end()) break;
                    auto bytes = frame.payload ? std::move(*frame.payload) : std::vector<uint8_t>();
                    failed = !_enqueueLifecycleActionLocked(
                        [stream = entry->second, bytes = std::move(bytes)]() mutable {
                            stream->receiveData(std::move(bytes));
                        });
                    break;
                }
                case QVMuxFrameTypeClose:
                case QVMuxFrameTypeReset: {
                    auto entry = streams_.find(frame.streamID);
                    if (entry == streams_.end()) break;
                    auto stream = entry->second;
                    streams_.erase(entry);
                    _enqueueStreamClosedLocked(stream, true, frame.type == QVMuxFrameTypeReset);
                    break;
                }
                case QVMuxFrameTypeKeepAlive:
                    failed = !_enqueueFrameLocked(QVMuxFrameTypeKeepAlive, 0, {});
                    break;
                default:
                    break;
            }
            if (failed) return;
        }
        readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + ptrdiff_t(offset));
        if (frames == kMaxFramesPerPass && !readBuffer_.empty()) {
            another = true;
            return;
        }
        failed = !_enqueueLifecycleActionLocked([weak] {
            if (auto connection = weak.lock()) connection->socket_->readData();
        });
    });
    finish(failed);
    // The next pass starts once this one's work has been drained here, so
    // that its actions do not meet this pass's in the bounded queue.
    if (another && !failed) _syncState([&] { _scheduleParseContinuationLocked(); });
}
