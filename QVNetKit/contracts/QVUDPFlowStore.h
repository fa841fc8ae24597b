#pragma once
// Per-owner tables of UDP flows. An outbound UDP adapter that carries the
// datagrams of many local flows over connections of its own remembers, per
// flow, which of its state belongs to it, forgets flows that fall idle and
// never grows past its capacity:
//
// - QVUDPFlowKey: the identity of one flow (source and destination host and
//   port, and an optional context), hosts in canonical form so that textual
//   variants of one address give one key;
// - QVUDPFlowSession: the record of one live flow: its key, the owner's
//   per-flow state, its timestamps and its budget lease;
// - QVUDPFlowStore: the sessions of one owner by key, with eviction of the
//   least recently active flow at capacity, idle expiry driven by the owner's
//   clock, a flush and a removal callback.
//
// The store owns no timer: owners pass the engine time (seconds since start)
// into every call and sweep idle flows from the heartbeat. Sessions made with
// a local port are also found by that port (the SOCKS5 UDP relay server's
// reverse index) until the next flush.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QVUDPBudgetLease;
class QVUDPResourceBudget;

class QVUDPFlowKey {
public:
    QVUDPFlowKey() = default;
    // Both hosts pass through `canonicalHost`; an empty context is none.
    static QVUDPFlowKey keyWithSourceHost(std::string_view sourceHost, int64_t sourcePort,
                                          std::string_view destinationHost, int64_t destinationPort,
                                          std::optional<std::string_view> context = std::nullopt);
    // Trimmed, brackets dropped, IPv4 and IPv6 literals normalised (an
    // IPv4-mapped IPv6 address as IPv4, an IPv6 zone kept), names lower-cased.
    static std::string canonicalHost(std::string_view host);

    const std::string& sourceHost() const { return sourceHost_; }
    int64_t sourcePort() const { return sourcePort_; }
    const std::string& destinationHost() const { return destinationHost_; }
    int64_t destinationPort() const { return destinationPort_; }
    const std::optional<std::string>& context() const { return context_; }

    QVUDPFlowKey reversedKey() const;
    std::string description() const;
    size_t hash() const;
    friend bool operator==(const QVUDPFlowKey&, const QVUDPFlowKey&) = default;

private:
    std::string sourceHost_;
    int64_t sourcePort_ = 0;
    std::string destinationHost_;
    int64_t destinationPort_ = 0;
    std::optional<std::string> context_;
};

struct QVUDPFlowKeyHash {
    size_t operator()(const QVUDPFlowKey& key) const { return key.hash(); }
};

// Why the store removed a session.
enum : uint64_t {
    QVUDPFlowRemovalReasonClosed = 0,   // the owner's explicit removal
    QVUDPFlowRemovalReasonIdle = 1,     // idle expiry
    QVUDPFlowRemovalReasonEvicted = 2,  // capacity eviction
    QVUDPFlowRemovalReasonFlushed = 3,  // removeAllFlows
};

class QVUDPFlowSession {
public:
    QVUDPFlowSession(QVUDPFlowKey key, uint64_t associationID, int64_t localPort, uint64_t epoch,
                     double now, std::shared_ptr<QVUDPBudgetLease> lease);

    const QVUDPFlowKey& key() const { return key_; }
    uint64_t associationID() const { return associationID_; }
    int64_t localPort() const { return localPort_; }
    uint64_t epoch() const { return epoch_; }
    double createdAt() const { return createdAt_; }
    double lastActive() const;
    uint64_t removalReason() const;

    // The owner's per-flow state; read and written atomically. Each owner
    // knows the one type it stores.
    std::shared_ptr<void> protocolState() const;
    void setProtocolState(std::shared_ptr<void> state);
    template <class T>
    std::shared_ptr<T> protocolStateAs() const {
        return std::static_pointer_cast<T>(protocolState());
    }

private:
    friend class QVUDPFlowStore;

    const QVUDPFlowKey key_;
    const uint64_t associationID_;
    const int64_t localPort_;
    const uint64_t epoch_;
    const double createdAt_;
    mutable std::mutex mutex_;  // guards the fields below
    double lastActive_;
    uint64_t removalReason_ = QVUDPFlowRemovalReasonClosed;
    std::shared_ptr<void> protocolState_;
    std::shared_ptr<QVUDPBudgetLease> lease_;
};

class QVUDPFlowStore {
public:
    using SessionPtr = std::shared_ptr<QVUDPFlowSession>;
    using RemovalAction = std::function<void(const SessionPtr& session, uint64_t reason)>;

    // "udp.flow" for an empty label; without a budget sessions carry no lease.
    QVUDPFlowStore(std::string label, std::shared_ptr<QVUDPResourceBudget> budget);
    QVUDPFlowStore(const QVUDPFlowStore&) = delete;
    QVUDPFlowStore& operator=(const QVUDPFlowStore&) = delete;

    // Set right after construction.
    void setIdleTimeout(double seconds);        // 0 or less: no idle expiry
    void setMaximumSessions(uint64_t maximum);  // 0: unlimited
    double idleTimeout() const;
    uint64_t maximumSessions() const;
    // Told once for every removed session, after it left the store, on the
    // removing thread; the session's state is cleared and its lease
    // invalidated afterwards.
    void setOnRemoval(RemovalAction action);

    // The live session of the key, touched, or a new one (evicting the least
    // recently active session at capacity); null when the budget refuses. A
    // new session with a local port above 0 is indexed under that port,
    // replacing an earlier session's entry.
    SessionPtr sessionForKey(const QVUDPFlowKey& key, int64_t localPort, double now);
    SessionPtr existingSessionForKey(const QVUDPFlowKey& key) const;
    // The session indexed under the port when it was made since the last
    // flush; null otherwise (and for ports below 1).
    SessionPtr sessionForLocalPort(int64_t localPort) const;
    // Only while the session is still the store's session for its key.
    void touchSession(const SessionPtr& session, double now);
    void removeSession(const SessionPtr& session, uint64_t reason);
    // Sessions idle for strictly longer than the idle time-out.
    std::vector<SessionPtr> removeIdleFlowsAsOf(double now);
    std::vector<SessionPtr> removeAllFlows();

    // Subscribes the store's idle sweep to the engine heartbeat, for owners
    // that sweep on every beat; the owner removes the observer it answers.
    static uint64_t sweepOnHeartbeat(std::weak_ptr<QVUDPFlowStore> store);

    uint64_t count() const;
    uint64_t epoch() const;
    uint64_t evictions() const;
    uint64_t expirations() const;
    // "flows", "reverseIndex", "epoch", "evictions", "expirations",
    // "nextAssociationID", read in one step.
    std::map<std::string, uint64_t> snapshot() const;
    const std::string& label() const { return label_; }

private:
    void removeLocked(const SessionPtr& session, uint64_t reason);
    void finalise(const std::vector<SessionPtr>& removed);

    const std::string label_;
    const std::shared_ptr<QVUDPResourceBudget> budget_;
    mutable std::mutex mutex_;  // guards everything below
    std::unordered_map<QVUDPFlowKey, SessionPtr, QVUDPFlowKeyHash> byKey_;
    std::unordered_map<int64_t, SessionPtr> byLocalPort_;
    uint64_t nextAssociationID_ = 1;
    uint64_t epoch_ = 1;
    uint64_t evictions_ = 0;
    uint64_t expirations_ = 0;
    uint64_t maximumSessions_ = 0;
    double idleTimeout_ = 0;
    RemovalAction onRemoval_;
};
