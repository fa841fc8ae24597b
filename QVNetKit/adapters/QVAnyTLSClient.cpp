#include "QVAnyTLSClient.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "QVAdapterFactory.h"
#include "QVAnyTLSPaddingScheme.h"
#include "QVPolicyTCPSocket.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTimerManager.h"
#include "adapter_chain.h"

namespace {

constexpr uint64_t kHostLogLimit = 253;

bool isValidPair(int64_t stop, const std::vector<std::string>& scheme) {
    return QVAnyTLSPaddingScheme::isValidPair(stop, scheme);
}

// The stream a new session connects through; the session connects it with
// TLS on and its peer name. A raw socket runs the socket layer's TLS itself;
// through an upstream, the chained socket has the transport builder put its
// TLS layer over the policy socket (which cannot run TLS).
QVAnyTLSSession::TransportProvider transportProviderFor(
    std::shared_ptr<QVAdapterFactory> upstream) {
    if (!upstream) {
        return
            [] { return QVRawSocketManager::sharedInstance().getRawTCPSocketWithoutNETCP(true); };
    }
    return [upstream = std::move(upstream)] {
        return QVPolicyTCPSocket::transportSocketWithFactory(upstream, 1);
    };
}

}  // namespace

std::shared_ptr<QVAnyTLSClient> QVAnyTLSClient::initWithPassword(
    const std::string& password, const std::string& peerName, bool skipVerify,
    int64_t paddingStopCount, const std::vector<std::string>& paddingScheme) {
    std::shared_ptr<QVAnyTLSClient> client(new QVAnyTLSClient());
    client->password_ = password;
    client->peerName_ = peerName;
    client->skipVerify_ = skipVerify;
    if (isValidPair(paddingStopCount, paddingScheme)) {
        client->paddingStopCount_ = paddingStopCount;
        client->paddingScheme_ = paddingScheme;
    } else {
        const auto& fallback = QVAnyTLSPaddingScheme::defaultScheme();
        client->paddingStopCount_ = fallback.paddingStopCount;
        client->paddingScheme_ = fallback.paddingScheme;
    }
    client->sessionQueue_ = QVQueueManager::createQueueWithLabel("QV.AnyTLS.WriteQueue");
    std::weak_ptr<QVAnyTLSClient> weak = client;
    client->notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification& n) {
            auto self = weak.lock();
            if (!self) return;
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!object || !object->contains("time") || !(*object)["time"].is_number()) return;
            const double time = (*object)["time"].get<double>();
            QVQueueManager::executeOnInstanceQueueAsynchronizedly(
                self->sessionQueue_, [weak, time] {
                    if (auto client = weak.lock()) client->_activeCheck(time);
                });
        });
    return client;
}

QVAnyTLSClient::~QVAnyTLSClient() {
    if (notificationObserver_)
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
}

// ---- Reading --------------------------------------------------------------

int64_t QVAnyTLSClient::paddingStopCount() const {
    int64_t stop = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_,
                                                         [&] { stop = paddingStopCount_; });
    return stop;
}

std::vector<std::string> QVAnyTLSClient::paddingScheme() const {
    std::vector<std::string> scheme;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_,
                                                         [&] { scheme = paddingScheme_; });
    return scheme;
}

std::vector<std::shared_ptr<QVAnyTLSSession>> QVAnyTLSClient::sessions() const {
    std::vector<std::shared_ptr<QVAnyTLSSession>> list;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_, [&] { list = sessions_; });
    return list;
}

// ---- Handing out ----------------------------------------------------------

std::shared_ptr<QVAnyTLSSession> QVAnyTLSClient::getSessionWithHost(const std::string& host,
                                                                    int64_t port) {
    return getSessionWithHost(host, port, nullptr);
}

std::shared_ptr<QVAnyTLSSession> QVAnyTLSClient::getSessionWithHost(
    const std::string& host, int64_t port, std::shared_ptr<QVAdapterFactory> upstream) {
    const std::string routeKey =
        upstream ? adapter_chain_route_signature(upstream).value_or(std::string()) : std::string();
    std::shared_ptr<QVAnyTLSSession> session;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_, [&] {
        for (const auto& pooled : sessions_) {
            if (pooled->isConnected() && !pooled->streaming() && pooled->routeKey() == routeKey) {
                session = pooled;
                QVLOG_SOURCE(*this, QVLogLevelTrace, "Session %ld reused", long(session->id_()));
                return;
            }
        }
        session = QVAnyTLSSession::initHost(host, port, password_, peerName_, skipVerify_,
                                            paddingStopCount_, paddingScheme_, weak_from_this(),
                                            sessionId_);
        session->setUnderlyingProxyFactory(upstream);
        session->setRouteKey(routeKey);
        session->setTransportProvider(transportProviderFor(upstream));
        sessions_.push_back(session);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Session %ld created", long(session->id_()));
        ++sessionId_;
    });
    return session;
}

// ---- Closing --------------------------------------------------------------

void QVAnyTLSClient::_activeCheck(double time) {
    if (!std::isfinite(time) || int64_t(std::floor(time)) % kIdleCheckInterval != 0) return;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_, [&] {
        const auto list = sessions_;
        for (const auto& session : list) {
            if (session->streaming() || !(time - session->lastActiveTime() > kIdleTimeout))
                continue;
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Session %ld close due to timeout.",
                         long(session->id_()));
            session->setInternalDelegate({});
            session->disconnect();
            std::erase(sessions_, session);
        }
    });
}

void QVAnyTLSClient::disconnectAll() {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_, [&] {
        for (const auto& session : sessions_) {
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Session %ld close due to close all.",
                         long(session->id_()));
            session->setInternalDelegate({});
            session->disconnect();
        }
        sessions_.clear();
    });
}

void QVAnyTLSClient::sessionShouldDisconnect(QVAnyTLSSession* session) {
    if (!session) return;
    const long id = long(session->id_());
    if (session->streaming()) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Session %ld keep with other streaming.", id);
        session->setDelegate({});
        return;
    }
    uint64_t pooled = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_,
                                                         [&] { pooled = sessions_.size(); });
    if (pooled >= kIdleSessionLimit) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Session %ld close due to out of memory limit.", id);
        session->disconnect();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Session %ld keep in memory.", id);
    session->setDelegate({});
}

void QVAnyTLSClient::sessionDidDisconnect(QVAnyTLSSession* session) {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_, [&] {
        std::erase_if(sessions_, [session](const auto& pooled) { return pooled.get() == session; });
    });
}

void QVAnyTLSClient::sessionRequireUpdatePaddingStop(
    QVAnyTLSSession* session, int64_t paddingStop, const std::vector<std::string>& paddingScheme) {
    if (!isValidPair(paddingStop, paddingScheme)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Ignoring invalid AnyTLS padding update stop=%ld count=%lu server=%s:%ld",
                     long(paddingStop), (unsigned long)paddingScheme.size(),
                     QVLogManager::boundedString(session ? session->serverHost() : std::string(),
                                                 kHostLogLimit)
                         .c_str(),
                     long(session ? session->serverPort() : 0));
        return;
    }
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_, [&] {
        paddingStopCount_ = paddingStop;
        paddingScheme_ = paddingScheme;
    });
}
