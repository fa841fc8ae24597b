#include "QVNWUDPSocket.h"

#include <chrono>

#include "NWConnection.h"
#include "QVEngineFacts.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"

using qv::detail::NWConnection;
using qv::detail::NWConnectionState;

namespace {
// Receives take datagrams up to this size.
constexpr uint32_t kMaxDatagram = 16777216;
using Clock = std::chrono::steady_clock;
}  // namespace

struct QVNWUDPSocket::PendingWrite {
    std::shared_ptr<const std::vector<uint8_t>> data;
    std::optional<Clock::time_point> deadline;
    int64_t tag = 0;
};

std::shared_ptr<QVNWUDPSocket> QVNWUDPSocket::create(std::weak_ptr<QVUDPSocketDelegate> delegate,
                                                     QueuePtr delegateQueue) {
    std::shared_ptr<QVNWUDPSocket> s(new QVNWUDPSocket());
    prepare(*s, std::move(delegate), std::move(delegateQueue));
    return s;
}

void QVNWUDPSocket::prepare(QVNWUDPSocket& s, std::weak_ptr<QVUDPSocketDelegate> delegate,
                            QueuePtr delegateQueue) {
    s.delegate_ = std::move(delegate);
    s.delegateQueue_ = delegateQueue ? std::move(delegateQueue) : QVQueueManager::queue();
    s.writeQueue_ = QVQueueManager::createQueueWithLabel("QVNetKit.NW.UDP.Write");
}

QVNWUDPSocket::Connection QVNWUDPSocket::makeConnection(const std::string& host, uint16_t port,
                                                        qv::detail::NWParameters parameters) {
    return NWConnection::create(qv::detail::NWEndpoint{host, "", port}, std::move(parameters));
}

QVNWUDPSocket::~QVNWUDPSocket() { disconnect(); }

QVNWUDPSocket::Connection QVNWUDPSocket::currentConnection() const {
    std::lock_guard lock(stateLock_);
    return connection_;
}

std::shared_ptr<QVUDPSocketDelegate> QVNWUDPSocket::delegate() const {
    std::lock_guard lock(fieldsMutex_);
    return delegate_.lock();
}

void QVNWUDPSocket::setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) {
    std::lock_guard lock(fieldsMutex_);
    delegate_ = std::move(delegate);
}

bool QVNWUDPSocket::isClosed() const {
    std::lock_guard lock(stateLock_);
    return !connection_ || lastState_ == static_cast<int32_t>(NWConnectionState::Failed) ||
           lastState_ == static_cast<int32_t>(NWConnectionState::Cancelled);
}

std::string QVNWUDPSocket::connectedHost() const {
    std::lock_guard lock(fieldsMutex_);
    return host_;
}

int64_t QVNWUDPSocket::connectedPort() const {
    std::lock_guard lock(fieldsMutex_);
    return port_;
}

std::string QVNWUDPSocket::fromHost() const {
    std::lock_guard lock(fieldsMutex_);
    return fromHost_;
}

void QVNWUDPSocket::setFromHost(std::string host) {
    std::lock_guard lock(fieldsMutex_);
    fromHost_ = std::move(host);
}

int64_t QVNWUDPSocket::fromPort() const {
    std::lock_guard lock(fieldsMutex_);
    return fromPort_;
}

void QVNWUDPSocket::setFromPort(int64_t port) {
    std::lock_guard lock(fieldsMutex_);
    fromPort_ = port;
}

// --- connecting

bool QVNWUDPSocket::connectToHost(const std::string& host, int64_t port) {
    disconnect();
    {
        std::lock_guard lock(stateLock_);
        didNotifyDisconnect_ = false;
        lastState_ = 0;
    }
    {
        std::lock_guard lock(fieldsMutex_);
        host_ = host;
        port_ = port;
    }
    // No endpoint carries such a port: the socket stays closed rather than
    // queueing datagrams that could never leave.
    if (port < 1 || port > 65535) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "[UDP] invalid destination port %s:%ld",
              QVLogManager::boundedString(host, 253).c_str(), static_cast<long>(port));
        return false;
    }
    qv::detail::NWParameters parameters;
    parameters.datagram = true;
    parameters.prohibitOtherInterface = QVEngineFacts::current().tunActive();
    Connection connection =
        makeConnection(host, static_cast<uint16_t>(port), std::move(parameters));
    if (!connection) return false;
    startWithConnection(std::move(connection));
    return true;
}

void QVNWUDPSocket::startWithConnection(Connection connection) {
    if (!connection) return;
    {
        std::lock_guard lock(stateLock_);
        connection_ = connection;
    }
    std::weak_ptr<QVNWUDPSocket> weak = weak_from_this();
    std::weak_ptr<NWConnection> weakConnection = connection;
    connection->setQueue(delegateQueue_);
    connection->setStateChangedHandler(
        [weak, weakConnection](NWConnectionState state, const std::optional<QVError>&) {
            auto s = weak.lock();
            auto c = weakConnection.lock();
            if (s && c) s->stateChanged(c, state);
        });
    connection->start();
    receiveLoop(connection);
}

void QVNWUDPSocket::stateChanged(const Connection& connection, NWConnectionState state) {
    {
        std::lock_guard lock(stateLock_);
        if (connection != connection_) return;
        lastState_ = static_cast<int32_t>(state);
    }
    switch (state) {
        case NWConnectionState::Ready: {
            qv::detail::NWEndpoint remote = connection->endpoint();
            {
                std::lock_guard lock(fieldsMutex_);
                host_ = remote.hostname.empty() ? remote.address : remote.hostname;
                port_ = remote.port;
            }
            tryWriteData();
            break;
        }
        case NWConnectionState::Cancelled:
            notifyClose();
            break;
        case NWConnectionState::Failed:
            notifyClose();
            disconnect();
            break;
        default:
            break;
    }
}

void QVNWUDPSocket::notifyClose() {
    {
        std::lock_guard lock(stateLock_);
        if (didNotifyDisconnect_) return;
        didNotifyDisconnect_ = true;
    }
    if (auto d = delegate()) d->qv_udpSocketDidClose(this, std::nullopt);
    setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
}

void QVNWUDPSocket::receiveLoop(const Connection& connection) {
    std::weak_ptr<QVNWUDPSocket> weak = weak_from_this();
    std::weak_ptr<NWConnection> weakConnection = connection;
    connection->receive(1, kMaxDatagram, [weak, weakConnection](qv::detail::NWReceiveResult r) {
        auto s = weak.lock();
        auto c = weakConnection.lock();
        if (!s || !c || c != s->currentConnection()) return;
        if (!r.error && !r.content.empty()) {
            if (auto d = s->delegate()) {
                std::string host;
                int64_t port;
                {
                    std::lock_guard lock(s->fieldsMutex_);
                    host = s->host_;
                    port = s->port_;
                }
                d->qv_udpSocketDidReceiveData(s.get(), std::move(r.content), host, port);
            }
        }
        if (r.isComplete && r.isFinal) s->disconnect();
        // An error ends the loop; the socket stays open and says nothing.
        if (!r.error) s->receiveLoop(c);
    });
}

// --- sending

void QVNWUDPSocket::writeData(std::span<const uint8_t> data, double timeout, int64_t tag) {
    if (data.empty()) return;
    auto entry = std::make_shared<PendingWrite>();
    entry->data = std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
    if (timeout != -1)
        entry->deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(timeout, -1e9)));
    entry->tag = tag;
    pendingWrites_.addObject(std::move(entry));
    tryWriteData();
}

void QVNWUDPSocket::setWriting(bool writing) {
    std::lock_guard lock(stateLock_);
    writing_ = writing;
}

void QVNWUDPSocket::tryWriteData() {
    if (pendingWrites_.count() == 0) return;
    {
        std::lock_guard lock(stateLock_);
        if (lastState_ != static_cast<int32_t>(NWConnectionState::Ready) || writing_) return;
        writing_ = true;
    }
    std::weak_ptr<QVNWUDPSocket> weak = weak_from_this();
    writeQueue_->async([weak] {
        auto s = weak.lock();
        if (!s) return;
        auto first = s->pendingWrites_.firstObject();
        if (!first) {
            s->setWriting(false);
            return;
        }
        PendingWritePtr entry = *first;
        if (entry->deadline && *entry->deadline <= Clock::now()) {
            s->finishWrite(entry, false);
            return;
        }
        auto connection = s->currentConnection();
        if (!connection) {
            s->setWriting(false);  // the datagram stays queued
            return;
        }
        connection->send(entry->data, [weak, entry](const std::optional<QVError>& error) {
            if (auto socket = weak.lock()) socket->finishWrite(entry, !error);
        });
    });
}

void QVNWUDPSocket::finishWrite(const PendingWritePtr& entry, bool sent) {
    // Dropped by `disconnect` meanwhile: nothing is reported for it.
    if (pendingWrites_.indexOfObject(entry) == ThreadSafeArray<PendingWritePtr>::NotFound) return;
    // This entry only: an equal datagram queued behind it stays queued.
    pendingWrites_.removeObject(entry);
    setWriting(false);
    std::weak_ptr<QVNWUDPSocket> weak = weak_from_this();
    int64_t tag = entry->tag;
    delegateQueue_->async([weak, tag, sent] {
        auto s = weak.lock();
        auto d = s ? s->delegate() : nullptr;
        if (!d) return;
        if (sent)
            d->qv_udpSocketDidSendDataWithTag(s.get(), tag);
        else
            d->qv_udpSocketDidNotSendDataWithTag(s.get(), tag, std::nullopt);
    });
    if (pendingWrites_.count() > 0) tryWriteData();
}

// --- closing

QVNWUDPSocket::Connection QVNWUDPSocket::takeConnection() {
    std::lock_guard lock(stateLock_);
    Connection taken = std::move(connection_);
    connection_.reset();
    lastState_ = static_cast<int32_t>(NWConnectionState::Cancelled);
    writing_ = false;
    return taken;
}

void QVNWUDPSocket::disconnect() {
    Connection taken = takeConnection();
    if (!taken) return;
    // It is no longer current: its cancelled state reports nothing.
    pendingWrites_.removeAllObjects();
    taken->cancel();
}
