#include "QVUDPFlowStore.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVLogManager.h"
#include "QVTimerManager.h"
#include "QVUDPResourceBudget.h"

// ---- QVUDPFlowKey ---------------------------------------------------------

QVUDPFlowKey QVUDPFlowKey::keyWithSourceHost(std::string_view sourceHost, int64_t sourcePort,
                                             std::string_view destinationHost,
                                             int64_t destinationPort,
                                             std::optional<std::string_view> context) {
    QVUDPFlowKey key;
    key.sourceHost_ = canonicalHost(sourceHost);
    key.sourcePort_ = sourcePort;
    key.destinationHost_ = canonicalHost(destinationHost);
    key.destinationPort_ = destinationPort;
    if (context && !context->empty()) key.context_ = std::string(*context);
    return key;
}

std::string QVUDPFlowKey::canonicalHost(std::string_view host) {
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    if (host.empty()) return {};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const size_t percent = host.find('%');
    const std::string address(host.substr(0, percent));
    const std::string_view zone =
        percent == std::string_view::npos ? std::string_view() : host.substr(percent);
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, text, sizeof text))
        return text;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            std::memcpy(&v4, v6.s6_addr + 12, 4);
            if (inet_ntop(AF_INET, &v4, text, sizeof text)) return text;
        }
        if (inet_ntop(AF_INET6, &v6, text, sizeof text))
            return std::string(text) + std::string(zone);
    }
    std::string lowered(host);
    for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

QVUDPFlowKey QVUDPFlowKey::reversedKey() const {
    QVUDPFlowKey key = *this;
    std::swap(key.sourceHost_, key.destinationHost_);
    std::swap(key.sourcePort_, key.destinationPort_);
    return key;
}

std::string QVUDPFlowKey::description() const {
    std::string out = "<QVUDPFlowKey " + sourceHost_ + ":" + std::to_string(sourcePort_) + " -> " +
                      destinationHost_ + ":" + std::to_string(destinationPort_);
    if (context_) out += " ctx=" + *context_;
    return out + ">";
}

size_t QVUDPFlowKey::hash() const {
    const std::hash<std::string> text;
    uint64_t h = text(sourceHost_);
    h = h * 31 + uint64_t(sourcePort_);
    h = h * 31 + text(destinationHost_);
    h = h * 31 + uint64_t(destinationPort_);
    h = h * 31 + (context_ ? text(*context_) : 0);
    return size_t(h);
}

// ---- QVUDPFlowSession -----------------------------------------------------

QVUDPFlowSession::QVUDPFlowSession(QVUDPFlowKey key, uint64_t associationID, int64_t localPort,
                                   uint64_t epoch, double now,
                                   std::shared_ptr<QVUDPBudgetLease> lease)
    : key_(std::move(key)),
      associationID_(associationID),
      localPort_(localPort),
      epoch_(epoch),
      createdAt_(now),
      lastActive_(now),
      lease_(std::move(lease)) {}

double QVUDPFlowSession::lastActive() const {
    std::lock_guard lock(mutex_);
    return lastActive_;
}

uint64_t QVUDPFlowSession::removalReason() const {
    std::lock_guard lock(mutex_);
    return removalReason_;
}

std::shared_ptr<void> QVUDPFlowSession::protocolState() const {
    std::lock_guard lock(mutex_);
    return protocolState_;
}

void QVUDPFlowSession::setProtocolState(std::shared_ptr<void> state) {
    std::lock_guard lock(mutex_);
    protocolState_ = std::move(state);
}

// ---- QVUDPFlowStore -------------------------------------------------------

QVUDPFlowStore::QVUDPFlowStore(std::string label, std::shared_ptr<QVUDPResourceBudget> budget)
    : label_(label.empty() ? std::string("udp.flow") : std::move(label)),
      budget_(std::move(budget)) {}

void QVUDPFlowStore::setIdleTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    idleTimeout_ = seconds;
}

void QVUDPFlowStore::setMaximumSessions(uint64_t maximum) {
    std::lock_guard lock(mutex_);
    maximumSessions_ = maximum;
}

double QVUDPFlowStore::idleTimeout() const {
    std::lock_guard lock(mutex_);
    return idleTimeout_;
}

uint64_t QVUDPFlowStore::maximumSessions() const {
    std::lock_guard lock(mutex_);
    return maximumSessions_;
}

void QVUDPFlowStore::setOnRemoval(RemovalAction action) {
    std::lock_guard lock(mutex_);
    onRemoval_ = std::move(action);
}

QVUDPFlowStore::SessionPtr QVUDPFlowStore::sessionForKey(const QVUDPFlowKey& key, int64_t localPort,
                                                         double now) {
    SessionPtr evicted;
    SessionPtr created;
    {
        std::lock_guard lock(mutex_);
        auto it = byKey_.find(key);
        if (it != byKey_.end()) {
            std::lock_guard sessionLock(it->second->mutex_);
            it->second->lastActive_ = now;
            return it->second;
        }
        std::shared_ptr<QVUDPBudgetLease> lease;
        if (budget_) {
            lease = budget_->reserveSession();
            if (!lease) {
                QVLOG(QVLogSectionUDP, QVLogLevelWarning,
                      "UDP flow store %s refused a new flow: budget exhausted", label_.c_str());
                return nullptr;
            }
        }
        if (maximumSessions_ > 0 && byKey_.size() >= maximumSessions_) {
            auto oldest = std::min_element(byKey_.begin(), byKey_.end(), [](auto& a, auto& b) {
                return a.second->lastActive() < b.second->lastActive();
            });
            evicted = oldest->second;
            removeLocked(evicted, QVUDPFlowRemovalReasonEvicted);
            ++evictions_;
        }
        created = std::make_shared<QVUDPFlowSession>(key, nextAssociationID_++, localPort, epoch_,
                                                     now, std::move(lease));
        byKey_.emplace(key, created);
        if (localPort > 0) byLocalPort_[localPort] = created;
    }
    if (evicted) finalise({evicted});
    return created;
}

QVUDPFlowStore::SessionPtr QVUDPFlowStore::existingSessionForKey(const QVUDPFlowKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second;
}

QVUDPFlowStore::SessionPtr QVUDPFlowStore::sessionForLocalPort(int64_t localPort) const {
    if (localPort < 1) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = byLocalPort_.find(localPort);
    if (it == byLocalPort_.end() || it->second->epoch() != epoch_) return nullptr;
    return it->second;
}

void QVUDPFlowStore::touchSession(const SessionPtr& session, double now) {
    if (!session) return;
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(session->key());
    if (it == byKey_.end() || it->second != session) return;
    std::lock_guard sessionLock(session->mutex_);
    session->lastActive_ = now;
}

void QVUDPFlowStore::removeSession(const SessionPtr& session, uint64_t reason) {
    if (!session) return;
    {
        std::lock_guard lock(mutex_);
        auto it = byKey_.find(session->key());
        if (it == byKey_.end() || it->second != session) return;
        removeLocked(session, reason);
    }
    finalise({session});
}

std::vector<QVUDPFlowStore::SessionPtr> QVUDPFlowStore::removeIdleFlowsAsOf(double now) {
    std::vector<SessionPtr> removed;
    {
        std::lock_guard lock(mutex_);
        if (idleTimeout_ <= 0) return removed;
        for (const auto& [key, session] : byKey_)
            if (now - session->lastActive() > idleTimeout_) removed.push_back(session);
        for (const auto& session : removed) removeLocked(session, QVUDPFlowRemovalReasonIdle);
        expirations_ += removed.size();
    }
    finalise(removed);
    return removed;
}

std::vector<QVUDPFlowStore::SessionPtr> QVUDPFlowStore::removeAllFlows() {
    std::vector<SessionPtr> removed;
    {
        std::lock_guard lock(mutex_);
        removed.reserve(byKey_.size());
        for (const auto& [key, session] : byKey_) removed.push_back(session);
        for (const auto& session : removed) removeLocked(session, QVUDPFlowRemovalReasonFlushed);
        ++epoch_;
    }
    finalise(removed);
    return removed;
}

void QVUDPFlowStore::removeLocked(const SessionPtr& session, uint64_t reason) {
    byKey_.erase(session->key());
    if (session->localPort() > 0) {
        auto it = byLocalPort_.find(session->localPort());
        if (it != byLocalPort_.end() && it->second == session) byLocalPort_.erase(it);
    }
    std::lock_guard sessionLock(session->mutex_);
    session->removalReason_ = reason;
}

void QVUDPFlowStore::finalise(const std::vector<SessionPtr>& removed) {
    RemovalAction action;
    {
        std::lock_guard lock(mutex_);
        action = onRemoval_;
    }
    for (const auto& session : removed) {
        if (action) action(session, session->removalReason());
        std::shared_ptr<QVUDPBudgetLease> lease;
        {
            std::lock_guard sessionLock(session->mutex_);
            session->protocolState_.reset();
            lease = std::move(session->lease_);
        }
        if (lease) lease->invalidate();
    }
}

uint64_t QVUDPFlowStore::sweepOnHeartbeat(std::weak_ptr<QVUDPFlowStore> store) {
    return qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [store](const qv::Notification& n) {
            auto self = store.lock();
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!self || !object || !object->contains("time") || !(*object)["time"].is_number())
                return;
            self->removeIdleFlowsAsOf((*object)["time"].get<double>());
        });
}

uint64_t QVUDPFlowStore::count() const {
    std::lock_guard lock(mutex_);
    return byKey_.size();
}

uint64_t QVUDPFlowStore::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

uint64_t QVUDPFlowStore::evictions() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

uint64_t QVUDPFlowStore::expirations() const {
    std::lock_guard lock(mutex_);
    return expirations_;
}

std::map<std::string, uint64_t> QVUDPFlowStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return {{"flows", byKey_.size()},
            {"reverseIndex", byLocalPort_.size()},
            {"epoch", epoch_},
            {"evictions", evictions_},
            {"expirations", expirations_},
            {"nextAssociationID", nextAssociationID_}};
}
