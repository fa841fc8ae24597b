#include "QVPolicyUDPSocket.h"

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"
#include "QVDNSManager.h"
#include "QVEngineState.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTrafficManager.h"
#include "adapter_chain.h"

namespace {
constexpr uint64_t kHostLogLimit = 253;

enum : int64_t {
    kErrorRelay = 1,
    kErrorChain = 2,
    kErrorGroupSwitched = 3,
    kErrorNotConnected = 4,
};
}  // namespace

// ---- Making --------------------------------------------------------------

std::shared_ptr<QVUDPSocketProtocol> QVPolicyUDPSocket::socketThroughPolicy(
    std::shared_ptr<QVAdapterFactory> factory, std::weak_ptr<QVUDPSocketDelegate> delegate,
    qv::dispatch::QueuePtr delegateQueue, int64_t routeChange) {
    if (!factory)
        return QVRawSocketManager::sharedInstance().getRawUDPSocketDelegate(
            std::move(delegate), std::move(delegateQueue));
    auto socket = create(std::move(factory), std::move(delegate), std::move(delegateQueue));
    socket->setRouteChange(routeChange);
    return socket;
}

std::shared_ptr<QVPolicyUDPSocket> QVPolicyUDPSocket::create(
    std::shared_ptr<QVAdapterFactory> factory, std::weak_ptr<QVUDPSocketDelegate> delegate,
    qv::dispatch::QueuePtr delegateQueue) {
    if (!factory) return nullptr;
    auto queue = QVQueueManager::createQueueWithLabel("QV.PolicyUDPSocket");
    if (!delegateQueue) delegateQueue = queue;
    auto socket =
        std::make_shared<QVPolicyUDPSocket>(Passkey{}, std::move(factory), std::move(delegate),
                                            std::move(queue), std::move(delegateQueue));
    socket->start();
    return socket;
}

QVPolicyUDPSocket::QVPolicyUDPSocket(Passkey, std::shared_ptr<QVAdapterFactory> factory,
                                     std::weak_ptr<QVUDPSocketDelegate> delegate,
                                     qv::dispatch::QueuePtr queue,
                                     qv::dispatch::QueuePtr delegateQueue)
    : factory_(std::move(factory)),
      queue_(std::move(queue)),
      delegateQueue_(std::move(delegateQueue)),
      delegate_(std::move(delegate)) {}

void QVPolicyUDPSocket::start() {
    std::weak_ptr<QVPolicyUDPSocket> weak = weak_from_this();
    switchObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVFactoryPrimaryAdapterChange, nullptr, [weak](const qv::Notification& n) {
            auto self = weak.lock();
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!self || !object || !object->is_object()) return;
            auto text = [&](const char* key) {
                auto it = object->find(key);
                return it != object->end() && it->is_string() ? it->get<std::string>()
                                                              : std::string();
            };
            self->queue_->async([weak, group = text("name"), from = text("from")] {
                if (auto self = weak.lock()) self->_groupOnQueue(group, from);
            });
        });
}

QVPolicyUDPSocket::~QVPolicyUDPSocket() {
    qv::NotificationCenter::defaultCenter().removeObserver(switchObserver_);
    if (sourcePort_ > 0)
        QVUDPInternalEndpoints::sharedInstance().unregisterInternalEndpointPort(sourcePort_, this);
}

// ---- Plain accessors -----------------------------------------------------

std::shared_ptr<QVUDPSocketDelegate> QVPolicyUDPSocket::delegate() const {
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

void QVPolicyUDPSocket::setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) {
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

std::string QVPolicyUDPSocket::fromHost() const {
    std::lock_guard lock(lock_);
    return fromHost_;
}

void QVPolicyUDPSocket::setFromHost(std::string host) {
    std::lock_guard lock(lock_);
    fromHost_ = std::move(host);
}

int64_t QVPolicyUDPSocket::fromPort() const {
    std::lock_guard lock(lock_);
    return fromPort_;
}

void QVPolicyUDPSocket::setFromPort(int64_t port) {
    std::lock_guard lock(lock_);
    fromPort_ = port;
}

int64_t QVPolicyUDPSocket::routeChange() const {
    std::lock_guard lock(lock_);
    return routeChange_;
}

void QVPolicyUDPSocket::setRouteChange(int64_t routeChange) {
    std::lock_guard lock(lock_);
    routeChange_ = routeChange;
}

std::string QVPolicyUDPSocket::relayName() const {
    std::lock_guard lock(lock_);
    return relayName_;
}

std::optional<std::string> QVPolicyUDPSocket::localHost() const {
    return std::string(QVUDPInternalEndpointHost);
}

// ---- Reads on the queue ----------------------------------------------------

void QVPolicyUDPSocket::_syncOnQueue(const std::function<void()>& work) const {
    if (queue_->isCurrent())
        work();
    else
        queue_->sync(work);
}

bool QVPolicyUDPSocket::isClosed() const {
    bool closed = false;
    _syncOnQueue([&] { closed = closed_; });
    return closed;
}

int64_t QVPolicyUDPSocket::localPort() const {
    int64_t port = 0;
    _syncOnQueue([&] { port = sourcePort_; });
    return port;
}

std::string QVPolicyUDPSocket::connectedHost() const {
    std::string host;
    _syncOnQueue([&] { host = host_; });
    return host;
}

int64_t QVPolicyUDPSocket::connectedPort() const {
    int64_t port = 0;
    _syncOnQueue([&] { port = port_; });
    return port;
}

std::string QVPolicyUDPSocket::factoryName() const { return factory_ ? factory_->name : ""; }

// ---- Connecting and writing ----------------------------------------------

bool QVPolicyUDPSocket::connectToHost(const std::string& host, int64_t port) {
    if (host.empty() || port < 1 || port > 65535) return false;
    bool accepted = false;
    _syncOnQueue([&] {
        if (closed_) return;
        const bool same = host == host_ && port == port_;
        auto& endpoints = QVUDPInternalEndpoints::sharedInstance();
        if (!same && !host_.empty() && sourcePort_ > 0) {
            endpoints.unregisterInternalEndpointPort(sourcePort_, this);
            sourcePort_ = 0;
        }
        if (sourcePort_ == 0) {
            sourcePort_ = endpoints.registerInternalEndpoint(shared_from_this());
            if (sourcePort_ == 0) {
                QVLOG(QVLogSectionUDP, QVLogLevelWarning,
                      "Policy UDP socket via %s: no internal port left", factoryName().c_str());
                return;
            }
        }
        host_ = host;
        port_ = port;
        if (!same) {
            sendHost_.clear();
            _dropRelayOnQueue();
        }
        connected_ = true;
        accepted = true;
    });
    return accepted;
}

void QVPolicyUDPSocket::writeData(std::span<const uint8_t> data, double, int64_t tag) {
    std::weak_ptr<QVPolicyUDPSocket> weak = weak_from_this();
    queue_->async([weak, bytes = std::vector<uint8_t>(data.begin(), data.end()), tag]() mutable {
        if (auto self = weak.lock()) self->_writeOnQueue(std::move(bytes), tag);
    });
}

void QVPolicyUDPSocket::_writeOnQueue(std::vector<uint8_t> data, int64_t tag) {
    if (!connected_ || closed_)
        return _reportNotSentOnQueue(tag,
                                     _errorWithCode(kErrorNotConnected, "socket is not connected"));
    if (adapter_ && adapter_->isTerminated()) _dropRelayOnQueue();
    if (adapter_ && !sendHost_.empty()) return _sendOnQueue(std::move(data), tag);
    if (pending_.size() < kMaximumPendingDatagrams &&
        pendingBytes_ + data.size() <= kMaximumPendingBytes) {
        pendingBytes_ += data.size();
        pending_.push_back(PendingDatagram{std::move(data), tag});
        if (!adapter_) _acquireRelayOnQueue();
        return;
    }
    _reportNotSentOnQueue(tag,
                          _errorWithCode(kErrorRelay, "relay not ready and the queue is full"));
}

void QVPolicyUDPSocket::_sendOnQueue(std::vector<uint8_t> data, int64_t tag) {
    const auto length = int64_t(data.size());
    // The adapter reports nothing per datagram: handing it over is the send.
    adapter_->writeUDPData(std::move(data), QVUDPInternalEndpointHost, sourcePort_, sendHost_,
                           port_, -1);
    QVTrafficManager::sharedInstance().recordHopTXDataLength(length, adapter_->name());
    _deliver([tag](QVPolicyUDPSocket& self, QVUDPSocketDelegate& d) {
        d.qv_udpSocketDidSendDataWithTag(&self, tag);
    });
}

// ---- The relay -------------------------------------------------------------

void QVPolicyUDPSocket::_acquireRelayOnQueue() {
    if (acquiring_ || closed_) return;
    if (!adapter_chain_is_acyclic(factory_, kAdapterChainWalkLimit)) {
        QVLOG(QVLogSectionUDP, QVLogLevelWarning,
              "Policy UDP socket for %s:%ld via %s: the proxy chain loops back or is too deep; "
              "refusing to send",
              QVLogManager::boundedString(host_, kHostLogLimit).c_str(), long(port_),
              factoryName().c_str());
        return _failOnQueueWithCode(kErrorChain,
                                    "policy proxy chain is cyclic or exceeds the maximum depth");
    }
    acquiring_ = true;
    const uint64_t generation = ++generation_;
    auto choices = adapter_chain_group_selections(factory_);
    std::weak_ptr<QVPolicyUDPSocket> weak = weak_from_this();
    queue_->after(std::chrono::milliseconds(int64_t(kRelayHandOverTimeout * 1000)), [weak,
                                                                                     generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->acquiring_ || self->closed_) return;
        const std::string policy = self->factoryName().empty() ? "its policy" : self->factoryName();
        QVLOG(QVLogSectionUDP, QVLogLevelWarning,
              "Policy UDP socket for %s:%ld: %s did not hand over a UDP relay in "
              "%.0fs; nothing is sent (never directly)",
              self->host_.c_str(), long(self->port_), policy.c_str(), kRelayHandOverTimeout);
        self->_failOnQueueWithCode(kErrorRelay, "policy " + self->factoryName() +
                                                    " did not provide a UDP relay "
                                                    "in time");
    });
    factory_->getUDPAdapterAsync(
        [weak, generation, choices](std::shared_ptr<QVBaseUDPAdapter> adapter) mutable {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, adapter = std::move(adapter), generation,
                                 choices = std::move(choices)]() mutable {
                if (auto self = weak.lock())
                    self->_adoptRelayOnQueue(std::move(adapter), generation, std::move(choices));
            });
        });
}

void QVPolicyUDPSocket::_adoptRelayOnQueue(std::shared_ptr<QVBaseUDPAdapter> adapter,
                                           uint64_t generation,
                                           std::map<std::string, std::string> choices) {
    if (generation != generation_) return;
    acquiring_ = false;
    if (closed_) return;
    if (!adapter || adapter->isTerminated()) {
        const std::string policy = factoryName().empty() ? "its policy" : factoryName();
        QVLOG(QVLogSectionUDP, QVLogLevelWarning,
              "Policy UDP socket for %s:%ld: %s has no UDP relay; nothing is sent (never "
              "directly)",
              QVLogManager::boundedString(host_, kHostLogLimit).c_str(), long(port_),
              policy.c_str());
        return _failOnQueueWithCode(kErrorRelay, "policy " + factoryName() + " cannot carry UDP");
    }
    adapter_ = std::move(adapter);
    routeChoices_ = std::move(choices);
    {
        std::lock_guard lock(lock_);
        relayName_ = adapter_->name();
    }
    if (!adapter_->requiresIPDestination() || QVNetworkUtils::isIP(host_)) {
        sendHost_ = host_;
        return _flushOnQueue();
    }
    std::weak_ptr<QVPolicyUDPSocket> weak = weak_from_this();
    QVDNSManager::sharedInstance().queryIPsForPolicyServerDomain(
        host_,
        [weak, generation, host = host_](bool success, bool, std::vector<std::string> addresses,
                                         QVDNSUsedAddressReporter reporter) {
            std::string address;
            if (success && !addresses.empty()) {
                address = addresses.front();
                if (reporter) reporter(address);
            }
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, generation, host, address] {
                auto self = weak.lock();
                if (!self || self->generation_ != generation || self->closed_ ||
                    self->host_ != host)
                    return;
                if (address.empty())
                    return self->_failOnQueueWithCode(kErrorRelay, "cannot resolve " + host);
                self->sendHost_ = address;
                self->_flushOnQueue();
            });
        });
}

void QVPolicyUDPSocket::_flushOnQueue() {
    auto pending = std::move(pending_);
    pending_.clear();
    pendingBytes_ = 0;
    for (auto& datagram : pending) {
        _sendOnQueue(std::move(datagram.data), datagram.tag);
    }
}

void QVPolicyUDPSocket::_dropRelayOnQueue() {
    adapter_.reset();
    routeChoices_.clear();
    ++generation_;
    acquiring_ = false;
    if (sendHost_ != host_) sendHost_.clear();
    if (!pending_.empty() && connected_ && !closed_) _acquireRelayOnQueue();
}

void QVPolicyUDPSocket::_groupOnQueue(const std::string& group, const std::string& previous) {
    if (closed_ || !adapter_ || group.empty() || previous.empty()) return;
    auto it = routeChoices_.find(group);
    if (it == routeChoices_.end() || it->second != previous) return;
    if (routeChange() == 1) {
        QVLOG(QVLogSectionUDP, QVLogLevelVerbose,
              "Policy UDP socket to %s:%ld: group %s switched from %s; the next datagram takes "
              "the new route",
              host_.c_str(), long(port_), group.c_str(), previous.c_str());
        return _dropRelayOnQueue();
    }
    if (QVEngineState::shared().interruptExistConnections()) {
        QVLOG(QVLogSectionUDP, QVLogLevelVerbose,
              "Policy UDP socket to %s:%ld: group %s switched from %s; closing", host_.c_str(),
              long(port_), group.c_str(), previous.c_str());
        _failOnQueueWithCode(kErrorGroupSwitched,
                             "policy group " + group + " switched from " + previous);
    }
}

// ---- Replies ---------------------------------------------------------------

void QVPolicyUDPSocket::internalEndpointDidReceiveData(std::vector<uint8_t> data,
                                                       const std::string& fromHost,
                                                       int64_t fromPort,
                                                       QVBaseUDPAdapter* adapter) {
    if (adapter)
        QVTrafficManager::sharedInstance().recordHopRXDataLength(int64_t(data.size()),
                                                                 adapter->name());
    std::weak_ptr<QVPolicyUDPSocket> weak = weak_from_this();
    queue_->async([weak, data = std::move(data), fromHost, fromPort]() mutable {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // As for a connected socket: the reply names the connected peer, not
        // the address the relay resolved it to.
        std::string host = self->host_.empty() ? fromHost : self->host_;
        const int64_t port = self->host_.empty() ? fromPort : self->port_;
        self->_deliver([data = std::move(data), host, port](QVPolicyUDPSocket& s,
                                                            QVUDPSocketDelegate& d) mutable {
            d.qv_udpSocketDidReceiveData(&s, std::move(data), host, port);
        });
    });
}

// ---- Failing and closing ---------------------------------------------------

QVError QVPolicyUDPSocket::_errorWithCode(int64_t code, std::string description) const {
    return QVError{QVPolicyUDPSocketErrorDomain, code, std::move(description)};
}

void QVPolicyUDPSocket::_reportNotSentOnQueue(int64_t tag, const QVError& error) {
    _deliver([tag, error](QVPolicyUDPSocket& self, QVUDPSocketDelegate& d) {
        d.qv_udpSocketDidNotSendDataWithTag(&self, tag, error);
    });
}

void QVPolicyUDPSocket::_failOnQueueWithCode(int64_t code, std::string description) {
    if (closed_) return;
    const QVError error = _errorWithCode(code, std::move(description));
    auto pending = std::move(pending_);
    pending_.clear();
    _closeOnQueue();
    for (const auto& datagram : pending) _reportNotSentOnQueue(datagram.tag, error);
    _deliver([error](QVPolicyUDPSocket& self, QVUDPSocketDelegate& d) {
        d.qv_udpSocketDidClose(&self, error);
    });
}

void QVPolicyUDPSocket::_closeOnQueue() {
    if (closed_) return;
    connected_ = false;
    closed_ = true;
    // The adapter belongs to the policy: it is only let go.
    adapter_.reset();
    ++generation_;
    pending_.clear();
    pendingBytes_ = 0;
    if (sourcePort_ > 0) {
        QVUDPInternalEndpoints::sharedInstance().unregisterInternalEndpointPort(sourcePort_, this);
        sourcePort_ = 0;
    }
}

void QVPolicyUDPSocket::disconnect() {
    setDelegate({});
    std::weak_ptr<QVPolicyUDPSocket> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->_closeOnQueue();
    });
}

template <class Call>
void QVPolicyUDPSocket::_deliver(Call call) {
    std::weak_ptr<QVUDPSocketDelegate> target;
    {
        std::lock_guard lock(lock_);
        target = delegate_;
    }
    if (target.expired()) return;
    std::weak_ptr<QVPolicyUDPSocket> weak = weak_from_this();
    delegateQueue_->async([weak, target, call = std::move(call)]() mutable {
        auto self = weak.lock();
        auto d = target.lock();
        if (!self || !d || self->delegate() != d) return;
        call(*self, *d);
    });
}
