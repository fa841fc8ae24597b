#include "QVNWTCPSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "GCDStreamSocket.h"
#include "NWConnection.h"
#include "QVEngineFacts.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"

using qv::detail::NWConnection;
using qv::detail::NWConnectionState;

namespace {

constexpr auto kGracefulCloseTimeout = std::chrono::seconds(15);

}  // namespace

std::shared_ptr<QVNWTCPSocket> QVNWTCPSocket::create() {
    std::shared_ptr<QVNWTCPSocket> s(new QVNWTCPSocket());
    prepare(*s);
    return s;
}

void QVNWTCPSocket::prepare(QVNWTCPSocket& socket) {
    socket.queue_ = QVQueueManager::getNewSerialQueue();
}

QVNWTCPSocket::Connection QVNWTCPSocket::makeConnection(const std::string& host, uint16_t port,
                                                        qv::detail::NWParameters parameters) {
    return NWConnection::create(qv::detail::NWEndpoint{host, "", port}, std::move(parameters));
}

QVNWTCPSocket::~QVNWTCPSocket() {
    // The owner is gone: no report, only the connection's end.
    {
        std::lock_guard lock(mutex_);
        delegate_.reset();
    }
    if (connection_ && !cancelIssued_ &&
        lastState_ != static_cast<int32_t>(NWConnectionState::Cancelled))
        connection_->cancel();
}

bool QVNWTCPSocket::isCurrent(const Connection& connection, uint64_t generation) const {
    return connection && connection == connection_ && generation == connectionGeneration_;
}

// --- connect and start

void QVNWTCPSocket::connectOnQueue(const std::string& host, int64_t port, bool enableTLS,
                                   const std::string& peerName, bool skipVerify, bool tfo) {
    // The previous connection goes silently; the flags and counters start
    // again with the new one.
    if (connection_ && !cancelIssued_ &&
        lastState_ != static_cast<int32_t>(NWConnectionState::Cancelled))
        connection_->cancel();
    connection_.reset();
    accepted_ = false;
    host_ = host;
    port_ = port;

    qv::detail::NWParameters parameters;
    parameters.tls = enableTLS;
    if (enableTLS) {
        parameters.tlsServerName = peerName;
        if (skipVerify)
            parameters.tlsVerifyBlock = [](const std::vector<std::vector<uint8_t>>&) {
                return true;
            };
    }
    parameters.fastOpen = tfo;
    parameters.preferNoProxy = true;
    parameters.prohibitOtherInterface = QVEngineFacts::current().tunActive();
    if (port < 1 || port > 65535) {
        // No endpoint can carry it: the connect fails as a refused one does,
        // later, on the queue (never inside this call).
        startOnQueue(nullptr);
        std::weak_ptr<QVNWTCPSocket> weak = weak_from_this();
        uint64_t generation = connectionGeneration_;
        QVError error{GCDStreamSocketErrorDomain, GCDStreamSocketBadParamError,
                      "Invalid port " + std::to_string(port)};
        _queue()->async([weak, generation, error] {
            auto s = weak.lock();
            if (!s || s->connectionGeneration_ != generation || s->connection_) return;
            s->cancelled_ = true;
            s->notifyDisconnect(nullptr, generation, error);
        });
        return;
    }
    startOnQueue(makeConnection(host, static_cast<uint16_t>(port), std::move(parameters)));
}

void QVNWTCPSocket::startWithAcceptedConnection(Connection connection) {
    runOnQueue([&](QVNWTCPSocket& s) {
        if (!connection) return;
        qv::detail::NWEndpoint peer = connection->endpoint();
        std::string text = !peer.address.empty() ? peer.address : peer.hostname;
        s.acceptedSourceAddress_ =
            text.empty() ? std::nullopt : QVNetworkUtils::normalizedLocalIPAddress(text);
        s.acceptedSourcePort_ = peer.port;
        s.accepted_ = true;
        s.startOnQueue(connection);
    });
}

void QVNWTCPSocket::startWithConnection(Connection connection) {
    runOnQueue([&](QVNWTCPSocket& s) { s.startOnQueue(connection); });
}

void QVNWTCPSocket::startOnQueue(Connection connection) {
    connectionGeneration_ = connectionGeneration_ == UINT64_MAX ? 1 : connectionGeneration_ + 1;
    if (connection_ && connection_ != connection && !cancelIssued_ &&
        lastState_ != static_cast<int32_t>(NWConnectionState::Cancelled))
        connection_->cancel();
    connection_ = connection;
    lastState_ = 0;
    everReady_ = false;
    closeAfterWriting_ = cancelled_ = didNotifyDisconnect_ = cancelIssued_ = false;
    gracefulCloseTimerScheduled_ = false;
    resetWriteCounts();
    prefix_.clear();
    prefixOffset_ = 0;
    if (!connection) return;
    const uint64_t generation = connectionGeneration_;
    std::weak_ptr<QVNWTCPSocket> weak = weak_from_this();
    std::weak_ptr<NWConnection> weakConnection = connection;
    connection->setQueue(_queue());
    connection->setStateChangedHandler(
        [weak, weakConnection, generation](NWConnectionState state,
                                           const std::optional<QVError>& error) {
            auto s = weak.lock();
            auto c = weakConnection.lock();
            if (s && c) s->stateChanged(c, generation, state, error);
        });
    connection->start();
}

// --- connection states

void QVNWTCPSocket::stateChanged(const Connection& connection, uint64_t generation,
                                 NWConnectionState state, const std::optional<QVError>& error) {
    if (!isCurrent(connection, generation)) return;
    lastState_ = static_cast<int32_t>(state);
    bool refusedOrReset = error && error->domain == QVPOSIXErrorDomain &&
                          (error->code == ECONNREFUSED || error->code == ECONNRESET);
    if (state == NWConnectionState::Failed ||
        (state == NWConnectionState::Waiting && refusedOrReset)) {
        failWithError(connection, generation, error);
    } else if (state == NWConnectionState::Cancelled) {
        closeAfterWriting_ = false;
        cancelled_ = cancelIssued_ = true;
        notifyDisconnect(connection, generation);
        if (isCurrent(connection, generation)) {
            resetWriteCounts();
            prefix_.clear();
            prefixOffset_ = 0;
            connection_.reset();
        }
    } else if (state == NWConnectionState::Ready) {
        everReady_ = true;
        QVEngineFacts::current().noteOutboundConnectSuccess();
        qv::detail::NWEndpoint remote = connection->endpoint();
        if (!remote.hostname.empty()) host_ = remote.hostname;
        port_ = remote.port;
        if (auto d = delegate()) d->didConnectWith(this);
    }
    checkStatus(connection, generation);
}

void QVNWTCPSocket::failWithError(const Connection& connection, uint64_t generation,
                                  const std::optional<QVError>& error) {
    if (!everReady_) {
        std::optional<QVError> posix;
        if (error && error->domain == QVPOSIXErrorDomain) posix = error;
        QVEngineFacts::current().noteOutboundConnectFailure(
            posix, host_.empty() ? std::nullopt : std::optional<std::string>(host_));
    }
    closeAfterWriting_ = false;
    cancelled_ = true;
    if (!cancelIssued_) {
        cancelIssued_ = true;
        connection->cancel();
    }
    notifyDisconnect(connection, generation, error);
    if (isCurrent(connection, generation)) {
        resetWriteCounts();
        connection_.reset();
    }
}

// --- closing

void QVNWTCPSocket::notifyDisconnect(const Connection& connection, uint64_t generation,
                                     const std::optional<QVError>& error) {
    if (connection != connection_ || generation != connectionGeneration_ || didNotifyDisconnect_)
        return;
    didNotifyDisconnect_ = true;
    auto d = delegate();
    if (!d) return;
    reportDisconnect(d, error);
}

void QVNWTCPSocket::disconnectOnQueue() {
    auto connection = connection_;
    uint64_t generation = connectionGeneration_;
    if (cancelled_) {
        checkStatus(connection, generation);
        return;
    }
    cancelled_ = true;
    if (!connection || lastState_ == static_cast<int32_t>(NWConnectionState::Cancelled)) {
        notifyDisconnect(connection, generation);
        return;
    }
    closeAfterWriting_ = true;
    checkStatus(connection, generation);
    scheduleGracefulCloseTimeout(connection, generation);
}

void QVNWTCPSocket::forceDisconnectOnQueue() {
    closeAfterWriting_ = false;
    cancelled_ = true;
    auto connection = connection_;
    if (connection && lastState_ != static_cast<int32_t>(NWConnectionState::Cancelled) &&
        !cancelIssued_)
        cancelConnection(connection, connectionGeneration_);
    else
        notifyDisconnect(connection, connectionGeneration_);
}

void QVNWTCPSocket::checkStatus(const Connection& connection, uint64_t generation) {
    if (isCurrent(connection, generation) && closeAfterWriting_ && writePendingCount_ == 0)
        cancelConnection(connection, generation);
}

void QVNWTCPSocket::cancelConnection(const Connection& connection, uint64_t generation) {
    if (!isCurrent(connection, generation) || cancelIssued_ ||
        lastState_ == static_cast<int32_t>(NWConnectionState::Cancelled))
        return;
    cancelIssued_ = true;
    closeAfterWriting_ = false;
    connection->cancel();
}

void QVNWTCPSocket::scheduleGracefulCloseTimeout(const Connection& connection,
                                                 uint64_t generation) {
    if (!isCurrent(connection, generation) || !closeAfterWriting_ || writePendingCount_ == 0 ||
        gracefulCloseTimerScheduled_)
        return;
    gracefulCloseTimerScheduled_ = true;
    std::weak_ptr<QVNWTCPSocket> weak = weak_from_this();
    std::weak_ptr<NWConnection> weakConnection = connection;
    _queue()->after(kGracefulCloseTimeout, [weak, weakConnection, generation] {
        auto s = weak.lock();
        auto c = weakConnection.lock();
        if (!s || !c || !s->isCurrent(c, generation)) return;
        s->gracefulCloseTimerScheduled_ = false;
        // The outstanding sends are abandoned.
        if (s->closeAfterWriting_ && s->writePendingCount_ > 0) s->cancelConnection(c, generation);
    });
}

// --- writes

void QVNWTCPSocket::sendAdmitted(std::shared_ptr<const std::vector<uint8_t>> data, uint64_t length,
                                 int64_t tag) {
    auto connection = connection_;
    const uint64_t generation = connectionGeneration_;
    std::weak_ptr<QVNWTCPSocket> weak = weak_from_this();
    std::weak_ptr<NWConnection> weakConnection = connection;
    connection->send(std::move(data), [weak, weakConnection, generation, length,
                                       tag](const std::optional<QVError>& error) {
        // Posted to the queue by the connection: runs after what was queued.
        auto s = weak.lock();
        auto c = weakConnection.lock();
        if (!s || !c || !s->isCurrent(c, generation)) return;
        s->releaseWrite(length);
        if (error) {
            s->disconnectOnQueue();
            return;
        }
        s->checkStatus(c, generation);
        if (!s->isCurrent(c, generation)) return;
        s->reportWritten(tag);
    });
}

// --- reads

void QVNWTCPSocket::receive(uint32_t minimum, uint32_t maximum,
                            std::function<void(QVNWTCPSocket&, std::vector<uint8_t>)> then) {
    auto connection = connection_;
    if (!connection || cancelled_) return;  // never completes
    const uint64_t generation = connectionGeneration_;
    std::weak_ptr<QVNWTCPSocket> weak = weak_from_this();
    std::weak_ptr<NWConnection> weakConnection = connection;
    connection->receive(
        minimum, maximum,
        [weak, weakConnection, generation,
         then = std::move(then)](qv::detail::NWReceiveResult result) {
            auto s = weak.lock();
            auto c = weakConnection.lock();
            if (!s || !c || !s->isCurrent(c, generation)) return;
            bool empty = result.content.empty();
            if (!result.error && !empty) then(*s, std::move(result.content));
            if (s->isCurrent(c, generation) && (result.error || result.isComplete || empty))
                s->disconnectOnQueue();
        });
}

void QVNWTCPSocket::deliver(std::vector<uint8_t> data) {
    if (auto d = delegate()) d->didRead(std::move(data), this);
}

std::vector<uint8_t> QVNWTCPSocket::takeBuffered(size_t n) {
    std::vector<uint8_t> out;
    if (prefixOffset_ == 0 && n == prefix_.size()) {
        out = std::move(prefix_);
        prefix_.clear();
        return out;
    }
    auto begin = prefix_.begin() + static_cast<ptrdiff_t>(prefixOffset_);
    out.assign(begin, begin + static_cast<ptrdiff_t>(n));
    prefixOffset_ += n;
    if (prefixOffset_ == prefix_.size()) {
        prefix_.clear();
        prefixOffset_ = 0;
    }
    return out;
}

void QVNWTCPSocket::readData() {
    runOnQueue([](QVNWTCPSocket& s) { s.readDataOnQueue(); });
}

void QVNWTCPSocket::readDataOnQueue() {
    if (buffered() > 0) {
        deliver(takeBuffered(buffered()));
        return;
    }
    receive(1, kMaxAvailableRead,
            [](QVNWTCPSocket& s, std::vector<uint8_t> data) { s.deliver(std::move(data)); });
}

void QVNWTCPSocket::readDataToLength(int64_t length) {
    runOnQueue([length](QVNWTCPSocket& s) { s.readToLengthOnQueue(length); });
}

void QVNWTCPSocket::readToLengthOnQueue(int64_t length) {
    if (length < 0) return;
    const size_t n = static_cast<size_t>(length);
    if (buffered() >= n) {
        deliver(takeBuffered(n));
        return;
    }
    uint64_t missing = n - buffered();
    if (missing > UINT32_MAX) {
        // No receive can carry it; the request cannot be answered.
        forceDisconnectOnQueue();
        return;
    }
    receive(static_cast<uint32_t>(missing), static_cast<uint32_t>(missing),
            [](QVNWTCPSocket& s, std::vector<uint8_t> data) {
                if (s.buffered() == 0) {
                    s.deliver(std::move(data));
                    return;
                }
                std::vector<uint8_t> block = s.takeBuffered(s.buffered());
                block.insert(block.end(), data.begin(), data.end());
                s.deliver(std::move(block));
            });
}

void QVNWTCPSocket::readDataToMaxLength(int64_t maximum) {
    runOnQueue([maximum](QVNWTCPSocket& s) { s.readToMaxLengthOnQueue(maximum); });
}

void QVNWTCPSocket::readToMaxLengthOnQueue(int64_t maximum) {
    if (cancelled_) return;
    // Without a positive maximum this is a plain read of what is available,
    // as on the dispatch-based socket.
    uint64_t n = maximum > 0 ? static_cast<uint64_t>(maximum) : kMaxAvailableRead;
    if (buffered() > 0) {
        deliver(takeBuffered(std::min<uint64_t>(n, buffered())));
        return;
    }
    receive(1, static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)),
            [](QVNWTCPSocket& s, std::vector<uint8_t> data) { s.deliver(std::move(data)); });
}

void QVNWTCPSocket::readToDelimiterOnQueue(std::vector<uint8_t> delimiter, uint64_t limit,
                                           uint64_t searchOffset) {
    if (cancelled_) return;
    const size_t have = buffered();
    const size_t window = static_cast<size_t>(std::min<uint64_t>(have, limit));
    const uint8_t* base = prefix_.data() + prefixOffset_;
    if (searchOffset < window) {
        const uint8_t* found =
            std::search(base + searchOffset, base + window, delimiter.begin(), delimiter.end());
        if (found != base + window) {
            deliver(takeBuffered(static_cast<size_t>(found - base) + delimiter.size()));
            return;
        }
    }
    if (have >= limit) {
        failDelimiterRead("delimiter was not found before the buffer limit");
        return;
    }
    // A delimiter split across two arrivals is still found.
    uint64_t next = delimiter.size() > 1
                        ? (have > delimiter.size() - 1 ? have - (delimiter.size() - 1) : 0)
                        : have;
    receive(1, kMaxAvailableRead,
            [delimiter = std::move(delimiter), limit, next](QVNWTCPSocket& s,
                                                            std::vector<uint8_t> data) mutable {
                if (s.cancelled_) return;
                uint64_t held = s.buffered();
                uint64_t room = limit + kMaxAvailableRead;
                room = held >= room ? 0 : room - held;
                if (data.size() > room) {
                    s.failDelimiterRead("delimiter read exceeded its physical buffer limit");
                    return;
                }
                if (s.buffered() == 0) {
                    s.prefix_ = std::move(data);
                    s.prefixOffset_ = 0;
                } else {
                    s.prefix_.insert(s.prefix_.end(), data.begin(), data.end());
                }
                s.readToDelimiterOnQueue(std::move(delimiter), limit, next);
            });
}

void QVNWTCPSocket::failDelimiterRead(const char* reason) {
    QVLOG(QVLogSectionNone, QVLogLevelWarning, "NW TCP %s", reason);
    prefix_.clear();
    prefixOffset_ = 0;
    forceDisconnectOnQueue();
}

// --- state and addresses

bool QVNWTCPSocket::isConnected() const {
    bool connected = false;
    runOnQueue([&](QVNWTCPSocket& s) {
        connected = s.connection_ && s.lastState_ == static_cast<int32_t>(NWConnectionState::Ready);
    });
    return connected;
}

std::optional<std::string> QVNWTCPSocket::sourceIPAddress() const {
    std::optional<std::string> result;
    runOnQueue([&](QVNWTCPSocket& s) {
        if (s.accepted_) {
            result = s.acceptedSourceAddress_;
        } else if (s.connection_) {
            auto local = s.connection_->currentPathLocalEndpoint();
            if (local && !local->address.empty()) result = local->address;
        }
    });
    return result;
}

int64_t QVNWTCPSocket::sourcePort() const {
    int64_t result = -1;
    runOnQueue([&](QVNWTCPSocket& s) {
        if (s.accepted_) {
            result = s.acceptedSourcePort_;
        } else if (s.connection_) {
            auto local = s.connection_->currentPathLocalEndpoint();
            if (local && !local->address.empty()) result = local->port;
        }
    });
    return result;
}

std::optional<std::string> QVNWTCPSocket::proxyIPAddress() const {
    std::optional<std::string> result;
    runOnQueue([&](QVNWTCPSocket& s) {
        auto local = s.connection_ ? s.connection_->currentPathLocalEndpoint() : std::nullopt;
        if (local && !local->address.empty()) result = local->address;
    });
    return result;
}

int64_t QVNWTCPSocket::proxyPort() const {
    int64_t result = -1;
    runOnQueue([&](QVNWTCPSocket& s) {
        auto local = s.connection_ ? s.connection_->currentPathLocalEndpoint() : std::nullopt;
        if (local && !local->address.empty()) result = local->port;
    });
    return result;
}
