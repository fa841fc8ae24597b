#pragma once
// One relayed TCP connection, from the moment a listener or the TUN stack
// accepts it until its record has been written.
//
// The registry (QVTunnelManager) makes one tunnel per accepted inbound leg,
// becomes its delegate, gives its record an id and calls `openTunnel`. From
// then on the tunnel drives itself: the inbound leg parses the request
// (`didReceive`), the tunnel maps a fake address back to its name, applies
// the outbound mode and the rules, resolves the destination when the route
// needs an address, opens outbound legs (one per raced address) and selects
// the first that connects, answers the client once that leg is ready, pumps
// bytes both ways within a bounded window per direction, and on
// either side's end closes, finalises, and tells the registry.
//
// Threads: every leg callback, the routing steps, the race and `close` run
// on the tunnel's serial relay queue ("QVQM.TunnelQueue"); legs are torn
// down off that queue, on the concurrent cleanup queue
// ("QVQM.TunnelCleanupQueue"), in request order per leg. The tunnel lock (a
// recursive mutex) guards the flags, the status moves, the candidate and
// tracked lists and the record fields several threads write; nothing calls
// into a leg, a factory, the resolver or the registry while holding it. Lock
// order: a leg's cleanup run lock, then the tunnel lock, then the record-push
// queue's lock.
//
// Half-close: both legs are asked for it when they are made. The end of one
// side's stream, read once that side's last chunk has been written on, ends
// the sending direction of the other leg; the side that has not ended keeps
// sending until its own end, and the legs close once both directions have
// ended. A half-closed connection gets the shorter idle limit. Where a leg's
// stack cannot carry it, the end of a stream ends the connection, as it did
// before.
//
// The record's status is the connection's state (QVTunnelStatus): 0 new,
// 1 opening, 2 resolving, 3 forwarding, 4 closing, 5 finalised, 6 a SOCKS5
// UDP association.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVDNSManager.h"
#include "QVLogManager.h"
#include "QVSocketProtocol.h"

class QVAdapterFactory;
class QVAdapterSocket;
class QVConnectSession;
class QVMuxStream;
class QVOwnEndpoints;
class QVTunnelRecord;
class QVTunnelCleanupReservation;
struct QVTunnelSocketCleanupState;

// Domain of the errors the relay itself makes; the code is a close reason.
inline constexpr const char* QVTunnelInternalErrorDomain = "QVTunnelInternalErrorDomain";

class QVTunnel : public QVSocketDelegate,
                 public QVLogProtocol,
                 public std::enable_shared_from_this<QVTunnel> {
public:
    using LegPtr = std::shared_ptr<QVSocketProtocol>;
    using SessionPtr = std::shared_ptr<QVConnectSession>;
    using FactoryPtr = std::shared_ptr<QVAdapterFactory>;

    // An empty tunnel in status 0.
    static std::shared_ptr<QVTunnel> create();
    // A tunnel for an accepted inbound leg: the tunnel becomes the leg's
    // delegate and tracks it. When the process-wide cleanup admission is
    // exhausted the leg is left alone and `_cleanupAdmissionFailed` answers
    // true; the registry then refuses the connection.
    static std::shared_ptr<QVTunnel> createWithSocket(LegPtr inbound);
    ~QVTunnel() override;
    QVTunnel(const QVTunnel&) = delete;
    QVTunnel& operator=(const QVTunnel&) = delete;

    // ---- Lifecycle ------------------------------------------------------
    // Status 1, then the inbound leg starts reading its client's request.
    void openTunnel();
    bool _cleanupAdmissionFailed() const { return cleanupAdmissionFailed_; }
    // The program's own listening endpoints, which a DIRECT leg never dials;
    // set before `openTunnel`, none for a connection that did not come
    // through a listener.
    void setOwnEndpoints(std::shared_ptr<const QVOwnEndpoints> endpoints) {
        ownEndpoints_ = std::move(endpoints);
    }
    // Heartbeat step (seconds since engine start): speeds, the idle limit
    // and the periodic record push.
    void activeCheck(double now);
    // A policy group switched from member `from`: with
    // "interrupt existing connections" on, a tunnel routed through it closes.
    void policySwitchCheck(const std::string& group, const std::string& from);
    // The idle limit in seconds: 1800 while forwarding with both directions
    // open, else 120.
    double activeTimeout() const;
    // Whether the client's (upload) or the remote's (download) stream has
    // ended while the connection goes on.
    bool uploadEnded() const { return ulEnded_.load(); }
    bool downloadEnded() const { return dlEnded_.load(); }
    // Bytes the relay holds in one direction: read from one leg, handed to
    // the other leg's write and not yet reported written. Never above
    // kRelayWindowBytes while reads come in chunks of at most
    // kRelayReadChunkBytes.
    uint64_t uploadBufferedBytes() const { return ul_.held.load(std::memory_order_relaxed); }
    uint64_t downloadBufferedBytes() const { return dl_.held.load(std::memory_order_relaxed); }
    uint64_t bufferedBytes() const { return uploadBufferedBytes() + downloadBufferedBytes(); }
    // Graceful close on the relay queue; keeps the close reason.
    void close();
    // Immediate close from any thread; sets the reason when it is the first
    // close.
    void forceClose(uint64_t reason);
    // The registry's stale-close sweep: finalises a tunnel that has been
    // closing for at least `limit` seconds; answers whether it did.
    bool forceFinalizeIfClosingLongerThan(double limit, double now);

    // ---- Records --------------------------------------------------------
    // Pushes a copy of the record to observers (unless finalised).
    void pushTunnelRecord();
    // The final record with the registry's end id, also pushed.
    std::shared_ptr<QVTunnelRecord> _finalRecordWithEndIdAndPush(int64_t endId);

    // ---- Properties -----------------------------------------------------
    std::shared_ptr<QVTunnelDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVTunnelDelegate> delegate);
    // The connection's record, changed in place while the tunnel lives.
    const std::shared_ptr<QVTunnelRecord>& record() const { return record_; }
    // The record's status, readable without taking any lock.
    uint64_t status() const { return status_.load(std::memory_order_acquire); }
    bool isCancelled() const { return isCancelled_.load(std::memory_order_acquire); }
    bool closeFinalized() const { return closeFinalized_.load(std::memory_order_acquire); }
    bool allowOptimisticDNS() const { return allowOptimisticDNS_.load(); }
    void setAllowOptimisticDNS(bool allow) { allowOptimisticDNS_ = allow; }
    double lastActiveTime() const { return lastActiveTime_.load(); }
    void setLastActiveTime(double time) { lastActiveTime_ = time; }
    // The session of the selected route; none until one is known.
    SessionPtr session() const;
    const LegPtr& proxySocket() const { return proxySocket_; }
    // The selected outbound leg, or none.
    LegPtr adapterSocket() const;
    int64_t readySignal() const;
    bool stopForwarding() const;
    bool proxyReady() const;
    bool hasForwardedClientData() const;
    std::string selectedPolicyFactoryName() const;
    std::map<std::string, std::string> routeGroupChoices() const;
    int64_t recordSentCount() const;
    std::vector<SessionPtr> sessions() const;
    // Candidate outbound legs: opened and not selected, in opening order.
    std::vector<LegPtr> adapterSockets() const;
    size_t _trackedSocketCount() const;
    std::vector<LegPtr> _trackedSocketsSnapshot() const;
    uint64_t engineGeneration() const { return engineGeneration_.load(); }
    void setEngineGeneration(uint64_t generation) { engineGeneration_ = generation; }

    std::string logId() const override;
    int64_t logSection() const override { return logSectionOfClass(); }
    static int64_t logSectionOfClass() { return QVLogSectionTunnel; }

    // ---- QVSocketDelegate -----------------------------------------------
    void didConnectWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(SessionPtr session, QVSocketProtocol* from) override;
    void recordDataLength(int64_t length, bool isSend) override;
    void didForwardUDPFrom(QVSocketProtocol* socket) override;
    void didReadEndOfStream(QVSocketProtocol* socket) override;

    // ---- Steps, exposed for the registry and tests ---------------------
    // Queues resolution of `session` on the relay queue; `factory` none
    // means the full rule match follows resolution.
    void _resolveSession(SessionPtr session, FactoryPtr factory);
    // Opens one outbound leg for the session (relay queue).
    void _openAdapterForSession(SessionPtr session, FactoryPtr factory);
    // Makes a connected backup the selected leg; answers whether one was.
    bool _promoteBackupAdapterIfPossible();
    void _cleanupBackupAdapters();
    void _scheduleAdapterSelectTimeoutIfNeeded();
    void _cancelAdapterSelectTimeout();
    // Finalisation, safe from any queue and more than once.
    void _finalizeCloseFromAnyQueue();
    // The inbound leg is down and the selected leg absent or down.
    bool _isClose() const;

    // ---- Constants ------------------------------------------------------
    static constexpr double kPendingIdleTimeout = 120.0;
    static constexpr double kForwardingIdleTimeout = 1800.0;
    static constexpr double kHalfClosedIdleTimeout = 120.0;
    static constexpr double kAdapterSelectTimeout = 35.0;
    static constexpr double kCloseCheckDelay = 1.0;
    static constexpr double kPolicySwitchForceCloseDelay = 3.0;
    static constexpr size_t kMaxRacedAddresses = 5;
    static constexpr int64_t kRecordPushTicks = 10;
    static constexpr int64_t kLegWaitSummaryBytes = 1048576;
    // The relay window: per direction, the bytes read and not yet written
    // that the relay may hold, and the writes it may have outstanding. The
    // next read is posted while the previous chunks are written only while
    // a whole read (the stream socket's largest) still fits.
    static constexpr uint64_t kRelayWindowBytes = 512 * 1024;
    static constexpr uint64_t kRelayReadChunkBytes = 128 * 1024;
    static constexpr size_t kRelayMaxWritesInFlight = 8;

    // ---- Test hooks -----------------------------------------------------
    // The adapter-select time-out in seconds; 0 or less restores 35 s.
    static void setAdapterSelectTimeoutForTesting(double seconds);
    // Name lookups of the tunnel; none restores the resolver.
    using Resolver = std::function<void(const std::string& host, uint64_t recordType, int64_t role,
                                        QVDNSLookupCompletion complete)>;
    static void setResolverForTesting(Resolver resolver);

    // A leg's teardown requests; public for the tunnel's own helpers.
    struct CleanupRun;

private:
    QVTunnel();
    friend struct QVTunnelAccess;

    // ---- Lifecycle and heartbeat (QVTunnel.cpp) ------------------------
    bool isOpenLocked() const;  // neither cancelled nor finalised
    bool isClosingOrFinalLocked() const;
    // Writes the record's status and its lock-free copy.
    void setStatusLocked(uint64_t status);
    void pushRecordLocked();
    void logSignpostEnd();
    // Stops following the heartbeat and group switches.
    void leaveHub();

    // ---- Routing (QVTunnelRouting.cpp) ---------------------------------
    void routeSession(const SessionPtr& session);
    void resolveSessionOnQueue(const SessionPtr& session, const FactoryPtr& factory);
    void resolverAnswered(const SessionPtr& session, const FactoryPtr& factory, double issued,
                          bool success, bool fromCache, std::vector<std::string> addresses,
                          QVDNSUsedAddressReporter reporter);
    void applyRule(const std::shared_ptr<class QVRule>& rule, const SessionPtr& session,
                   double now);
    void _applyRuleExplanation(const std::shared_ptr<class QVRule>& rule, const std::string& source,
                               const SessionPtr& session);

    // ---- Outbound legs (QVTunnelAdapters.cpp) ---------------------------
    void openFactoryLeg(const SessionPtr& session, const FactoryPtr& serving,
                        std::unique_ptr<QVTunnelCleanupReservation> reservation);
    void publishFactoryLeg(const LegPtr& leg, const SessionPtr& session, const FactoryPtr& serving);
    // A stream of a pooled connection as the outbound leg: it comes open and
    // connected, so it is selected at once.
    void openPooledStream(const std::shared_ptr<QVMuxStream>& stream, const SessionPtr& session,
                          const FactoryPtr& serving,
                          std::unique_ptr<QVTunnelCleanupReservation> reservation);
    // A multiplexing leg that has become ready offers its connection to the
    // pool; the pool learns when this connection's own session ends.
    void offerLegToPool(const LegPtr& leg);
    void releasePooledSeed();
    void dropFailedSession(const LegPtr& leg, const SessionPtr& session, uint64_t code,
                           const char* reason);
    // A DIRECT leg whose address is one of the program's own listeners.
    void refuseOwnListener(const LegPtr& leg, const SessionPtr& session);
    void raceStep(const LegPtr& leg);
    void adapterSelectTimeoutFired(const std::shared_ptr<qv::dispatch::TimerSource>& timer);
    // What selecting a leg writes, gathered before taking the lock.
    struct LegFacts {
        std::string name;
        SessionPtr session;
        std::string ruleInfo;
        std::string address;
        bool reject = false;
    };
    static LegFacts legFacts(const LegPtr& leg);
    // Selects `leg` (under the lock): record fields, `adapterSocket`.
    void selectLegLocked(const LegPtr& leg, const LegFacts& facts, double now, bool promotion);

    // ---- Forwarding (QVTunnelForwarding.cpp) ----------------------------
    void readyStep(const LegPtr& leg);
    void readStep(std::vector<uint8_t>& data, QVSocketProtocol* from, bool upload);
    void writeStep(bool toClient);
    // Posts the direction's next read when none is out, its end has not
    // come and the window has room for one more chunk.
    void postReadIfRoom(bool upload, uint64_t now);
    // The window of one direction: the relay's, or less where the leg it
    // writes to takes less.
    uint64_t relayWindow(bool upload);
    void startRelaying();
    void endOfStreamStep(const LegPtr& leg);
    // Ends the other leg's sending direction once the direction's last
    // write is out (or ends the connection where that leg cannot).
    void finishUpload();
    void finishDownload();

    // ---- Close and finalisation (QVTunnelClose.cpp) -------------------
    void closeOnQueue();
    void forceCloseOnQueue();
    void disconnectStep(const LegPtr& leg, const std::optional<QVError>& error);
    void closeOutcome(const LegPtr& leg, bool local, bool inbound,
                      const std::optional<QVError>& error, const std::string& selectedName);
    std::string selectedNameOf() const;
    // The upstream failed before the connection carried anything: logs it
    // with the policy, its server and the reason, tells the client where
    // nothing has been sent to it yet, and closes. `leg`, the outbound leg
    // that failed, may be none.
    void failUpstream(const LegPtr& leg, const std::optional<QVError>& error, uint64_t reason);
    QVUpstreamFailure upstreamFailureOf(const LegPtr& leg,
                                        const std::optional<QVError>& error) const;
    void logUpstreamFailure(const QVUpstreamFailure& failure, int64_t level);
    // Gives the client `failure` and closes behind the answer; false (and
    // nothing done) when the inbound leg can no longer answer.
    bool answerClientFailure(const QVUpstreamFailure& failure, uint64_t reason);
    // One notify line for the finished connection.
    void logFinished(int64_t rx, int64_t tx, double duration);
    void _checkStatus();
    void _scheduleCloseCheck();
    void finalize(const char* origin);

    // ---- Leg tracking and teardown (QVTunnelCleanup.cpp) ---------------
    bool _trackSocket(const LegPtr& leg);
    bool _trackSocket(const LegPtr& leg, std::unique_ptr<QVTunnelCleanupReservation> reservation);
    void _untrackSocket(QVSocketProtocol* leg);
    void _untrackSocketLocked(QVSocketProtocol* leg);
    std::shared_ptr<QVTunnelSocketCleanupState> _cleanupStateForSocketLocked(const LegPtr& leg);
    std::vector<LegPtr> _trackedSocketsSnapshotLocked() const;
    // The tracked leg behind a callback's pointer, or none.
    LegPtr trackedLegFor(QVSocketProtocol* leg) const;
    bool _retireSocketIfLifecycleEnded(const LegPtr& leg);
    void _disconnectSocketsAsync(const std::vector<LegPtr>& legs, const char* reason);
    void _forceDisconnectSocketsAsync(const std::vector<LegPtr>& legs, const char* reason);
    void _discardSocketAsync(const LegPtr& leg, const char* reason);
    void _enqueueSocketCleanup(const LegPtr& leg, bool force, bool discard, const char* reason);
    void finishCleanupRun(const std::shared_ptr<QVTunnelSocketCleanupState>& state,
                          QVSocketProtocol* leg);
    qv::dispatch::QueuePtr cleanupQueue();

    // ---- Helpers ---------------------------------------------------------
    // Runs `step` on the relay queue, holding the tunnel.
    template <class Step>
    void async(Step&& step) {
        tunnelQueue_->async([self = shared_from_this(), step = std::forward<Step>(step)]() mutable {
            step(*self);
        });
    }
    static bool isOutboundLeg(const QVSocketProtocol* leg);
    static bool resolvesToDirect(const FactoryPtr& factory);
    std::string hostForLog() const;
    int64_t recordId() const;

    // ---- Fields ----------------------------------------------------------
    mutable std::recursive_mutex lock_;  // the tunnel lock

    // Fixed at construction.
    const std::shared_ptr<QVTunnelRecord> record_;
    qv::dispatch::QueuePtr tunnelQueue_;
    LegPtr proxySocket_;
    bool cleanupAdmissionFailed_ = false;
    std::shared_ptr<const QVOwnEndpoints> ownEndpoints_;
    // Heartbeat and group-switch subscription, 0 for none.
    std::atomic<uint64_t> hubSlot_{0};

    // Under the lock.
    std::vector<LegPtr> adapterSockets_;
    std::vector<LegPtr> trackedSockets_;
    struct CleanupEntry {
        const QVSocketProtocol* key;  // identity; valid while `leg` has not expired
        std::weak_ptr<QVSocketProtocol> leg;
        std::shared_ptr<QVTunnelSocketCleanupState> state;
    };
    std::vector<CleanupEntry> socketCleanupStates_;
    qv::dispatch::QueuePtr cleanupQueue_;  // made on first teardown
    QVDNSUsedAddressReporter resultBlock_;
    std::shared_ptr<qv::dispatch::TimerSource> adapterSelectTimeoutBlock_;  // the armed timer
    std::shared_ptr<QVTunnelRecord> finalRecordSnapshot_;
    LegPtr adapterSocket_;
    std::string adapterSocketName_;  // its name, for the traffic totals
    std::weak_ptr<QVTunnelDelegate> delegate_;
    SessionPtr session_;
    int64_t readySignal_ = 0;
    std::string selectedPolicyFactoryName_;
    std::map<std::string, std::string> routeGroupChoices_;
    int64_t recordSentCount_ = 0;
    std::vector<SessionPtr> sessions_;
    bool stopForwarding_ = false;
    bool proxyReady_ = false;
    bool hasForwardedClientData_ = false;
    bool receiveMarked_ = false;  // the inbound record's `hasReceive` is set
    // The multiplexing adapter this tunnel dialled and offered to the pool.
    std::shared_ptr<QVAdapterSocket> pooledSeed_;

    // Read without the lock, written under it.
    std::atomic<uint64_t> status_{0};
    std::atomic<bool> isCancelled_{false};
    std::atomic<bool> closeFinalized_{false};
    std::atomic<bool> allowOptimisticDNS_{false};
    std::atomic<double> lastActiveTime_{0};
    std::atomic<uint64_t> engineGeneration_{0};
    // The selected leg's identity, for the byte-path classification.
    std::atomic<const QVSocketProtocol*> adapterSocketIdentity_{nullptr};

    // Written on the relay queue: when each direction's outstanding read or
    // write was issued (0: none), the waits they added up, and completed
    // reads. Atomic only because a forced finalisation may read them
    // elsewhere.
    using Counter = std::atomic<uint64_t>;
    Counter dlReadIssuedNs_{0}, dlWriteIssuedNs_{0}, ulReadIssuedNs_{0}, ulWriteIssuedNs_{0};
    Counter dlWaitRemoteNs_{0}, dlWaitAppNs_{0}, ulWaitAppNs_{0}, ulWaitRemoteNs_{0};
    Counter dlReadCount_{0}, dlReadBytes_{0}, ulReadCount_{0}, ulReadBytes_{0};
    // The relay window of each direction: the sizes of the writes handed to
    // the other leg, oldest first, and their sum (read by tests and the
    // heartbeat, written on the relay queue).
    struct RelayDirection {
        std::atomic<uint64_t> held{0};
        std::array<uint32_t, kRelayMaxWritesInFlight> sizes{};
        uint8_t head = 0, count = 0;
    };
    RelayDirection ul_, dl_;
    // Half-close, on the relay queue (read by the heartbeat): a side's end of
    // stream has come, and the other leg has been told to end its sending.
    std::atomic<bool> ulEnded_{false}, dlEnded_{false};
    bool ulShut_ = false, dlShut_ = false;
};
