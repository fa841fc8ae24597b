#include "QVNWTCPListener.h"

#include "NWConnection.h"
#include "QVEngineFacts.h"

using qv::detail::NWListener;
using qv::detail::NWListenerState;

std::shared_ptr<QVNWTCPListener> QVNWTCPListener::create(
    std::weak_ptr<QVNWTCPListenerDelegate> delegate, QueuePtr delegateQueue) {
    std::shared_ptr<QVNWTCPListener> l(new QVNWTCPListener());
    l->delegate_ = std::move(delegate);
    l->delegateQueue_ = std::move(delegateQueue);
    return l;
}

QVNWTCPListener::~QVNWTCPListener() { disconnect(); }

std::shared_ptr<QVNWTCPListenerDelegate> QVNWTCPListener::delegate() const {
    std::lock_guard lock(stateLock_);
    return delegate_.lock();
}

void QVNWTCPListener::setDelegate(std::weak_ptr<QVNWTCPListenerDelegate> delegate) {
    std::lock_guard lock(stateLock_);
    delegate_ = std::move(delegate);
}

QVNWTCPListener::Listener QVNWTCPListener::_currentListener() const {
    std::lock_guard lock(stateLock_);
    return listener_;
}

bool QVNWTCPListener::acceptOnRandomPort() { return acceptOnInterface("::", 0); }

bool QVNWTCPListener::acceptOnPort(int64_t port) { return acceptOnInterface("::", port); }

bool QVNWTCPListener::acceptOnInterface(const std::string& address, int64_t port) {
    Listener old;
    {
        std::lock_guard lock(stateLock_);
        old = std::move(listener_);
        listener_.reset();
    }
    // No longer current: nothing of it is reported, and what it accepted
    // stays open until the next drain.
    if (old) old->cancel();

    {
        std::lock_guard lock(stateLock_);
        localAddress_ = address.empty() ? std::nullopt : std::optional<std::string>(address);
    }
    if (port < 0 || port > 65535 || !delegateQueue_) {
        lastState_ = static_cast<int32_t>(NWListenerState::Failed);
        return false;
    }
    qv::detail::NWParameters parameters;
    parameters.prohibitOtherInterface = QVEngineFacts::current().tunActive();
    Listener listener = NWListener::create(
        qv::detail::NWEndpoint{"", address, static_cast<uint16_t>(port)}, std::move(parameters));
    std::weak_ptr<QVNWTCPListener> weak = weak_from_this();
    std::weak_ptr<NWListener> weakListener = listener;
    listener->setQueue(delegateQueue_);
    listener->setStateChangedHandler(
        [weak, weakListener](NWListenerState state, const std::optional<QVError>&) {
            auto self = weak.lock();
            auto l = weakListener.lock();
            if (self && l) self->stateChanged(l, state);
        });
    listener->setNewConnectionHandler([weak](std::shared_ptr<qv::detail::NWConnection> c) {
        if (auto self = weak.lock()) self->accepted(std::move(c));
    });
    {
        std::lock_guard lock(stateLock_);
        listener_ = listener;
    }
    listener->start();
    return true;
}

void QVNWTCPListener::stateChanged(const Listener& listener, NWListenerState state) {
    if (listener != _currentListener()) return;
    lastState_ = static_cast<int32_t>(state);
    switch (state) {
        case NWListenerState::Ready:
            if (auto d = delegate()) d->listener(this, static_cast<int64_t>(listener->port()));
            break;
        case NWListenerState::Failed:
            listener->cancel();
            [[fallthrough]];
        case NWListenerState::Cancelled: {
            {
                // After a failure it is no longer current: the cancelled
                // state that follows is ignored, so this is reported once.
                std::lock_guard lock(stateLock_);
                if (listener_ == listener) listener_.reset();
            }
            drainConnections();
            if (auto d = delegate()) d->listenerDidDisconnnect(this);
            break;
        }
        default:
            break;
    }
}

void QVNWTCPListener::accepted(std::shared_ptr<qv::detail::NWConnection> connection) {
    auto socket = QVNWTCPSocket::create();
    socket->startWithAcceptedConnection(std::move(connection));
    {
        std::lock_guard lock(stateLock_);
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(socket);
    }
    if (auto d = delegate()) d->listener(this, socket);
}

std::optional<std::string> QVNWTCPListener::host() const {
    std::lock_guard lock(stateLock_);
    return localAddress_;
}

int64_t QVNWTCPListener::port() const {
    auto listener = _currentListener();
    return listener ? static_cast<int64_t>(listener->port()) : -1;
}

void QVNWTCPListener::drainConnections() {
    std::vector<std::weak_ptr<QVNWTCPSocket>> taken;
    {
        std::lock_guard lock(stateLock_);
        taken.swap(connections_);
    }
    for (auto& weak : taken) {
        if (auto socket = weak.lock()) {
            socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
            socket->forceDisconnect();
        }
    }
}

void QVNWTCPListener::disconnect() {
    if (auto listener = _currentListener();
        listener && lastState_ != static_cast<int32_t>(NWListenerState::Cancelled))
        listener->cancel();
    drainConnections();
}
