#include "QVDirectUDPAdapter.h"

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTimerManager.h"

namespace {
constexpr uint64_t kHostLogLimit = 253;
constexpr uint64_t kErrorLogLimit = 160;
constexpr double kWriteTimeout = 60;

std::string cut(const std::string& host) {
    return QVLogManager::boundedString(host, kHostLogLimit);
}
}  // namespace

QVDirectUDPAdapter::QVDirectUDPAdapter(Passkey, std::function<double()> clock)
    : clock_(std::move(clock)),
      queue_(QVQueueManager::getNewSerialQueue()),
      sessionLRU_(LRUArray<std::string>::create(kRecentFlowCapacity)) {}

const std::shared_ptr<QVDirectUDPAdapter>& QVDirectUDPAdapter::sharedInstance() {
    // Never destroyed: relays may still hold it while the process exits.
    static const auto* const instance = [] {
        auto adapter = create();
        adapter->setName("DIRECT");
        return new std::shared_ptr<QVDirectUDPAdapter>(std::move(adapter));
    }();
    return *instance;
}

std::shared_ptr<QVDirectUDPAdapter> QVDirectUDPAdapter::create(std::function<double()> clock) {
    auto adapter = std::make_shared<QVDirectUDPAdapter>(Passkey{}, std::move(clock));
    adapter->start();
    return adapter;
}

void QVDirectUDPAdapter::start() {
    // Ready from the start: the base never queues for it.
    setIsReady(true);
    std::weak_ptr<QVDirectUDPAdapter> weak =
        std::static_pointer_cast<QVDirectUDPAdapter>(shared_from_this());
    notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification&) {
            if (auto self = weak.lock()) self->_activeCheck();
        });
    // A flow that drops out of the recency list would be out of the sweep's
    // reach: its socket closes now instead of lingering unswept.
    sessionLRU_->setOnInternalEviction([weak](const std::string& key) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, key] {
            if (auto self = weak.lock()) self->_recentFlowDropped(key);
        });
    });
}

QVDirectUDPAdapter::~QVDirectUDPAdapter() {
    qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    for (auto& [key, socket] : sessions_)
        if (socket) socket->disconnect();
}

double QVDirectUDPAdapter::now() const {
    return clock_ ? clock_() : QVTimerManager::sharedInstance().time();
}

std::string QVDirectUDPAdapter::flowKey(const std::string& fromHost, int64_t fromPort,
                                        const std::string& toHost, int64_t toPort) {
    return fromHost + ":" + std::to_string(fromPort) + "-" + toHost + ":" + std::to_string(toPort);
}

void QVDirectUDPAdapter::_writeUDPDataOwned(std::vector<uint8_t> data, const std::string& fromHost,
                                            int64_t fromPort, const std::string& toHost,
                                            int64_t toPort, int64_t tag) {
    std::weak_ptr<QVDirectUDPAdapter> weak =
        std::static_pointer_cast<QVDirectUDPAdapter>(shared_from_this());
    queue_->async([weak, bytes = std::move(data), fromHost, fromPort, toHost, toPort, tag] {
        auto self = weak.lock();
        if (!self) return;
        if (auto socket = self->_getSocket(fromHost, fromPort, toHost, toPort)) {
            socket->writeData(bytes, kWriteTimeout, tag);
            return;
        }
        QVLOG_SOURCE(*self, QVLogLevelInfo,
                     "UDP(%ld) socket open failed source=%s:%ld destination=%s:%ld; packet ignored",
                     long(tag), cut(fromHost).c_str(), long(fromPort), cut(toHost).c_str(),
                     long(toPort));
        QVLOG_SOURCE(*self, QVLogLevelTuning,
                     "UDP(%ld) socket open failed source=%s:%ld destination=%s:%ld", long(tag),
                     fromHost.c_str(), long(fromPort), toHost.c_str(), long(toPort));
        self->reportNotSent(tag);
    });
}

void QVDirectUDPAdapter::_touch(const std::string& key) {
    times_[key] = now();
    sessionLRU_->addObject(key);
}

std::shared_ptr<QVUDPSocketProtocol> QVDirectUDPAdapter::_getSocket(const std::string& fromHost,
                                                                    int64_t fromPort,
                                                                    const std::string& toHost,
                                                                    int64_t toPort) {
    const std::string key = flowKey(fromHost, fromPort, toHost, toPort);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
        if (it->second && !it->second->isClosed()) {
            _touch(key);
            return it->second;
        }
        _removeSessionForKey(key);
    }
    auto socket = QVRawSocketManager::sharedInstance().getRawUDPSocketDelegate(
        std::static_pointer_cast<QVDirectUDPAdapter>(shared_from_this()), queue_);
    if (!socket) return nullptr;
    socket->setFromHost(fromHost);
    socket->setFromPort(fromPort);
    if (!socket->connectToHost(toHost, toPort)) {
        socket->disconnect();
        return nullptr;
    }
    QVLOG_SOURCE(*this, QVLogLevelTuning, "UDP socket opened source=%s:%ld destination=%s:%ld",
                 fromHost.c_str(), long(fromPort), toHost.c_str(), long(toPort));
    sessions_[key] = socket;
    _touch(key);
    return socket;
}

void QVDirectUDPAdapter::_removeSessionForKey(const std::string& key) {
    sessions_.erase(key);
    times_.erase(key);
    sessionLRU_->removeObject(key);
}

void QVDirectUDPAdapter::_removeSessionForKey(const std::string& key,
                                              const QVUDPSocketProtocol* ifCurrent) {
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second.get() != ifCurrent) return;
    _removeSessionForKey(key);
}

void QVDirectUDPAdapter::_recentFlowDropped(const std::string& key) {
    auto it = sessions_.find(key);
    // Used again since it dropped out: it is back in the list.
    if (it == sessions_.end() || sessionLRU_->containsObject(key)) return;
    auto socket = it->second;
    sessions_.erase(it);
    times_.erase(key);
    if (socket) socket->disconnect();
}

void QVDirectUDPAdapter::_activeCheck() {
    std::weak_ptr<QVDirectUDPAdapter> weak =
        std::static_pointer_cast<QVDirectUDPAdapter>(shared_from_this());
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        const double current = self->now();
        for (const auto& key : self->sessionLRU_->allObjects()) {
            auto socketIt = self->sessions_.find(key);
            auto timeIt = self->times_.find(key);
            auto socket = socketIt == self->sessions_.end() ? nullptr : socketIt->second;
            const bool idle =
                timeIt == self->times_.end() || current - timeIt->second > kIdleTimeout;
            if (socket && !socket->isClosed() && !idle) continue;
            if (socket) {
                QVLOG_SOURCE(*self, QVLogLevelTuning,
                             "UDP socket timed out source=%s:%ld destination=%s:%ld",
                             socket->fromHost().c_str(), long(socket->fromPort()),
                             socket->connectedHost().c_str(), long(socket->connectedPort()));
                socket->disconnect();
            }
            self->_removeSessionForKey(key);
        }
    });
}

uint64_t QVDirectUDPAdapter::sessionCount() const {
    uint64_t count = 0;
    queue_->sync([&] { count = sessions_.size(); });
    return count;
}

std::shared_ptr<QVUDPSocketProtocol> QVDirectUDPAdapter::socketForKey(
    const std::string& key) const {
    std::shared_ptr<QVUDPSocketProtocol> socket;
    queue_->sync([&] {
        if (auto it = sessions_.find(key); it != sessions_.end()) socket = it->second;
    });
    return socket;
}

void QVDirectUDPAdapter::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                    std::vector<uint8_t> data,
                                                    const std::string& fromHost, int64_t port) {
    const std::string source = socket->fromHost();
    const int64_t sourcePort = socket->fromPort();
    if (data.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose,
                     "UDP socket received empty data source=%s:%ld destination=%s:%ld",
                     cut(fromHost).c_str(), long(port), cut(source).c_str(), long(sourcePort));
        QVLOG_SOURCE(*this, QVLogLevelTuning,
                     "UDP socket received empty data source=%s:%ld destination=%s:%ld",
                     fromHost.c_str(), long(port), source.c_str(), long(sourcePort));
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTuning,
                 "UDP socket received data source=%s:%ld destination=%s:%ld", fromHost.c_str(),
                 long(port), source.c_str(), long(sourcePort));
    // Replies keep the flow alive only when the relay named the destination
    // by the address that answers; a flow named otherwise lives by its sends.
    const std::string key = flowKey(source, sourcePort, fromHost, port);
    if (queue_->isCurrent()) {
        if (sessions_.count(key)) _touch(key);
    } else {
        std::weak_ptr<QVDirectUDPAdapter> weak =
            std::static_pointer_cast<QVDirectUDPAdapter>(shared_from_this());
        queue_->async([weak, key] {
            auto self = weak.lock();
            if (self && self->sessions_.count(key)) self->_touch(key);
        });
    }
    reportReceived(std::move(data), fromHost, port, source, sourcePort);
}

void QVDirectUDPAdapter::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                              const std::optional<QVError>& error) {
    // One flow's socket closing never stops the shared adapter: the base's
    // reaction (leaving the ready state) is not wanted here.
    const std::string source = socket->fromHost();
    const int64_t sourcePort = socket->fromPort();
    const std::string destination = socket->connectedHost();
    const int64_t destinationPort = socket->connectedPort();
    QVLOG_SOURCE(*this, QVLogLevelVerbose,
                 "UDP socket closed source=%s:%ld destination=%s:%ld error=%s", cut(source).c_str(),
                 long(sourcePort), cut(destination).c_str(), long(destinationPort),
                 QVLogManager::errorSummary(error, kErrorLogLimit).c_str());
    QVLOG_SOURCE(*this, QVLogLevelTuning, "UDP socket closed source=%s:%ld destination=%s:%ld",
                 source.c_str(), long(sourcePort), destination.c_str(), long(destinationPort));
    std::weak_ptr<QVDirectUDPAdapter> weak =
        std::static_pointer_cast<QVDirectUDPAdapter>(shared_from_this());
    queue_->async([weak, key = flowKey(source, sourcePort, destination, destinationPort), socket] {
        if (auto self = weak.lock()) self->_removeSessionForKey(key, socket);
    });
}
