#include "QVNWUDPListener.h"

#include <nlohmann/json.hpp>

#include "GCDStreamSocket.h"
#include "NWConnection.h"
#include "QVEngineFacts.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"
#include "SocketHelpers.h"

using qv::detail::NWListener;
using qv::detail::NWListenerState;

namespace {
std::string entryKey(const std::string& host, int64_t port) {
    return host + ":" + std::to_string(port);
}
}  // namespace

std::shared_ptr<QVNWUDPListener> QVNWUDPListener::create(
    std::weak_ptr<QVNWUDPListenerDelegate> delegate, QueuePtr delegateQueue) {
    std::shared_ptr<QVNWUDPListener> l(new QVNWUDPListener());
    l->delegate_ = std::move(delegate);
    l->delegateQueue_ = delegateQueue ? std::move(delegateQueue) : QVQueueManager::queue();
    std::weak_ptr<QVNWUDPListener> weak = l;
    l->notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification& n) {
            auto self = weak.lock();
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!self || !object || !object->contains("time") || !(*object)["time"].is_number())
                return;
            self->_connectionsCheck((*object)["time"].get<double>());
        });
    return l;
}

QVNWUDPListener::~QVNWUDPListener() {
    qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    close();
}

namespace {

// The one address text the listener binds for an interface description;
// none when it names no local address (never a name for the resolver).
std::optional<std::string> listenerHost(const std::optional<std::string>& interface) {
    if (!interface) return "::";
    std::optional<std::vector<uint8_t>> address4, address6;
    qv::detail::interfaceAddresses(interface, 0, &address4, &address6);
    if (address4) return GCDStreamSocket::hostFromAddress(*address4);
    if (address6) return GCDStreamSocket::hostFromAddress(*address6);
    return std::nullopt;
}

}  // namespace

bool QVNWUDPListener::bindToPort(int64_t port, const std::optional<std::string>& interface) {
    const std::optional<std::string> bound = listenerHost(interface);
    Listener previous;
    {
        std::lock_guard lock(stateLock_);
        previous = std::move(listener_);
        listener_.reset();
    }
    if (previous) previous->cancel();
    if (port < 0 || port > 65535 || !bound) {
        std::lock_guard lock(stateLock_);
        closed_ = true;
        lastState_ = static_cast<int32_t>(NWListenerState::Failed);
        return false;
    }
    qv::detail::NWParameters parameters;
    parameters.datagram = true;
    parameters.prohibitOtherInterface = QVEngineFacts::current().tunActive();
    Listener listener = NWListener::create(
        qv::detail::NWEndpoint{"", *bound, static_cast<uint16_t>(port)}, std::move(parameters));
    {
        std::lock_guard lock(stateLock_);
        listener_ = listener;
        closed_ = false;
        lastState_ = 0;
        localEndpointHost_ = *bound;
    }
    std::weak_ptr<QVNWUDPListener> weak = weak_from_this();
    std::weak_ptr<NWListener> weakListener = listener;
    listener->setQueue(delegateQueue_);
    listener->setStateChangedHandler(
        [weak, weakListener](NWListenerState state, const std::optional<QVError>& error) {
            auto self = weak.lock();
            auto current = weakListener.lock();
            if (self && current) self->stateChanged(current, state, error);
        });
    listener->setNewConnectionHandler(
        [weak, weakListener](std::shared_ptr<qv::detail::NWConnection> connection) {
            auto self = weak.lock();
            auto current = weakListener.lock();
            if (self && current) self->accepted(current, std::move(connection));
        });
    listener->start();
    return true;
}

void QVNWUDPListener::stateChanged(const Listener& listener, NWListenerState state,
                                   const std::optional<QVError>& error) {
    {
        std::lock_guard lock(stateLock_);
        if (listener != listener_) return;
        lastState_ = static_cast<int32_t>(state);
    }
    const int64_t code = error ? error->code : 0;
    switch (state) {
        case NWListenerState::Ready:
            if (auto d = delegate()) d->udpListener(this, listener->port());
            break;
        case NWListenerState::Failed: {
            {
                std::lock_guard lock(stateLock_);
                if (listener_ == listener) listener_.reset();
            }
            listener->cancel();
            if (auto d = delegate()) d->udpListenerDidClose(this, code);
            break;
        }
        case NWListenerState::Cancelled:
            if (auto d = delegate()) d->udpListenerDidClose(this, code);
            break;
        default:
            break;
    }
}

void QVNWUDPListener::accepted(const Listener& listener,
                               std::shared_ptr<qv::detail::NWConnection> connection) {
    const qv::detail::NWEndpoint remote = connection->endpoint();
    const std::string key = entryKey(remote.address, remote.port);
    auto socket = QVNWUDPSocket::create(weak_from_this(), delegateQueue_);
    std::shared_ptr<QVNWUDPSocket> replaced;
    {
        std::lock_guard lock(stateLock_);
        if (listener != listener_) {
            connection->cancel();
            return;
        }
        Entry& entry = connections_[key];
        replaced = std::exchange(entry.socket, socket);
        entry.lastActive = QVTimerManager::sharedInstance().time();
    }
    socket->startWithConnection(std::move(connection));
    if (replaced && replaced != socket) {
        replaced->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
        replaced->disconnect();
    }
}

void QVNWUDPListener::sendData(std::span<const uint8_t> data, const std::string& host,
                               int64_t port) {
    std::shared_ptr<QVNWUDPSocket> socket;
    {
        std::lock_guard lock(stateLock_);
        auto found = connections_.find(entryKey(host, port));
        if (found == connections_.end() || !found->second.socket) return;
        found->second.lastActive = QVTimerManager::sharedInstance().time();
        socket = found->second.socket;
    }
    socket->writeData(data, -1.0, -1);
}

void QVNWUDPListener::close() {
    std::unordered_map<std::string, Entry> taken;
    Listener listener;
    {
        std::lock_guard lock(stateLock_);
        taken.swap(connections_);
        listener = std::move(listener_);
        listener_.reset();
        closed_ = true;
        lastState_ = static_cast<int32_t>(NWListenerState::Cancelled);
    }
    for (auto& [key, entry] : taken) {
        if (!entry.socket) continue;
        entry.socket->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
        entry.socket->disconnect();
    }
    if (listener) listener->cancel();
}

void QVNWUDPListener::_connectionsCheck(double now) {
    std::vector<std::shared_ptr<QVNWUDPSocket>> expired;
    {
        std::lock_guard lock(stateLock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second.lastActive + kEntryLifetime < now) {
                expired.push_back(std::move(it->second.socket));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& socket : expired) {
        if (!socket) continue;
        socket->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
        socket->disconnect();
    }
}

// A reply that could not go out means the per-client connection is broken:
// it goes, and the client's next datagram brings a new one. A reply that went
// out keeps the connection, so every reply of a burst reaches the client.
void QVNWUDPListener::qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t,
                                                        const std::optional<QVError>&) {
    removeEntryOf(socket);
    socket->disconnect();
}

void QVNWUDPListener::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                 std::vector<uint8_t> data, const std::string&,
                                                 int64_t) {
    std::shared_ptr<QVNWUDPSocket> current;
    {
        std::lock_guard lock(stateLock_);
        auto found = connections_.find(entryKey(socket->connectedHost(), socket->connectedPort()));
        if (found != connections_.end() && found->second.socket.get() == socket)
            current = found->second.socket;
    }
    if (!current) return;
    if (auto d = delegate()) d->udpListener(this, std::move(data), current);
}

void QVNWUDPListener::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                           const std::optional<QVError>&) {
    removeEntryOf(socket);
}

void QVNWUDPListener::removeEntryOf(QVUDPSocketProtocol* socket) {
    std::shared_ptr<QVNWUDPSocket> removed;  // released after the lock
    std::lock_guard lock(stateLock_);
    auto found = connections_.find(entryKey(socket->connectedHost(), socket->connectedPort()));
    if (found != connections_.end() && found->second.socket.get() == socket) {
        removed = std::move(found->second.socket);
        connections_.erase(found);
    }
}

std::optional<std::string> QVNWUDPListener::host() const {
    std::lock_guard lock(stateLock_);
    return localEndpointHost_;
}

int64_t QVNWUDPListener::port() const {
    std::lock_guard lock(stateLock_);
    if (!listener_) return -1;
    const uint16_t bound = listener_->port();
    return bound == 0 ? -1 : bound;
}

bool QVNWUDPListener::isClosed() const {
    std::lock_guard lock(stateLock_);
    return closed_ || !listener_ || lastState_ == static_cast<int32_t>(NWListenerState::Failed) ||
           lastState_ == static_cast<int32_t>(NWListenerState::Cancelled);
}

size_t QVNWUDPListener::connectionCount() const {
    std::lock_guard lock(stateLock_);
    return connections_.size();
}

std::shared_ptr<QVNWUDPListenerDelegate> QVNWUDPListener::delegate() const {
    std::lock_guard lock(stateLock_);
    return delegate_.lock();
}

void QVNWUDPListener::setDelegate(std::weak_ptr<QVNWUDPListenerDelegate> delegate) {
    std::lock_guard lock(stateLock_);
    delegate_ = std::move(delegate);
}
