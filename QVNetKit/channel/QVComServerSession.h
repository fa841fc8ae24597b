#pragma once
// One connection of the remote control channel, on the local Unix-domain
// socket or the remote TCP listener. It greets the client, asks for the
// password, and then runs the client's commands one at a time, in arrival
// order: the next command starts only once the previous answer is written.
//
// Socket callbacks and the handshake run on the listener queue; commands
// run on the process queue that every session shares. Every piece of work
// that outlives a call holds the session weakly, so a closed session drops
// late results. The manager learns of the close exactly once.

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "GCDStreamSocket.h"
#include "QVLogManager.h"

class QVComPacket;
class QVTunnelRecord;
struct QVUDPTunnelRecord;
class QVComServerSession;

class QVComServerSessionDelegate {
public:
    virtual ~QVComServerSessionDelegate() = default;
    virtual void sessionDidClose(QVComServerSession* session) = 0;
};

class QVComServerSession : public GCDStreamSocketDelegate,
                           public QVLogProtocol,
                           public std::enable_shared_from_this<QVComServerSession> {
public:
    using Bytes = std::vector<uint8_t>;

    // Write tags: each completion decides what the session does next.
    enum : int64_t {
        kTagPasswordRequest = 898,  // greeting and code 2: arm the handshake read
        kTagAuthenticated = 888,    // arm the first command read
        kTagResponse = 999,         // start the next waiting command
        kTagPush = 899,
        kTagClose = 1000,  // close once written
    };
    enum : uint64_t { kStateGreeted = 1, kStateWaitingPassword = 3, kStateAuthenticated = 4 };

    static constexpr double kHandshakeTimeout = 5;
    static constexpr double kCommandTimeout = 60;
    static constexpr double kWriteTimeout = 20;
    // A frame arriving while this many wait replaces them all.
    static constexpr size_t kMaxWaitingFrames = 6;

    // A session on the local socket: it requires the compiled default password.
    static std::shared_ptr<QVComServerSession> initWithLocalSocket(
        std::shared_ptr<GCDStreamSocket> socket, qv::dispatch::QueuePtr processQueue);
    // A session on the remote listener, requiring `password`.
    static std::shared_ptr<QVComServerSession> initWithSocket(
        std::shared_ptr<GCDStreamSocket> socket, const std::string& password,
        qv::dispatch::QueuePtr processQueue);
    ~QVComServerSession() override;

    // A session that closed before its delegate was set reports to the new
    // delegate at once.
    void setDelegate(std::weak_ptr<QVComServerSessionDelegate> delegate);
    void stop();

    uint64_t state() const;
    bool isLocal() const { return url_.has_value(); }
    const std::optional<std::string>& host() const { return host_; }
    int64_t port() const { return port_; }
    bool autoPushTunnel() const { return autoPushTunnel_; }
    bool autoPushDNS() const { return autoPushDNS_; }
    bool autoPushUDP() const { return autoPushUDP_; }

    // Frame handling and sending, reachable for the command set and tests.
    void processCommunicationData(const Bytes& frame);
    void processCommunicationList(std::optional<Bytes> frame);
    void sendResponse(const QVComPacket& packet);
    void _sendRawMessage(const std::optional<Bytes>& data, int64_t tag);
    void closeCurrentSocket();

    // Pushes: encoded, queued and written one at a time with tag 899, each
    // after the transport confirmed the one before. True when the push is
    // finished with (admitted, or dropped because pushing is over); false
    // when the queue is full and the caller keeps the work.
    bool sendPush(const QVComPacket& packet, bool terminal = false);
    bool _enqueuePushWriteData(const std::optional<Bytes>& data, bool terminal);
    void _completePendingPushWrite();
    void _closePushWriteAdmission();
    size_t pendingPushWriteCount() const;
    uint64_t pendingPushWriteBytes() const;

    static constexpr size_t kMaxPendingPushFrames = 2080;
    static constexpr uint64_t kMaxPendingPushBytes = 16777216;
    static constexpr double kPushWriteStallTimeout = 20.0;
    // Tests cut a stalled client sooner; a value of 0 or less restores 20 s.
    static void setPushWriteStallTimeoutForTesting(double seconds);
    static double _pushWriteStallTimeout();

    // Frames waiting behind the running command (listener queue only).
    size_t waitingFrameCount() const { return receivePackets_.size(); }

    // Paged and fetched answers (commands 7, 8, 9, 19, 20, 21). All but the
    // live list send their own answer once their read completes.
    static constexpr uint64_t kListBudget = 3000000;
    static constexpr uint64_t kCapturedBytesLimit = 2097152;
    nlohmann::json currentTunnels();
    void recordTunnels(const QVComPacket& request);
    void recordProcess(const QVComPacket& request);
    void iconOfProcess(const QVComPacket& request);
    void getRequestDataWithPacket(const QVComPacket& request);
    void getResponseDataWithPacket(const QVComPacket& request);

    // An integer argument: a number that is not a boolean, or a text, whose
    // decimal form is a whole signed 64-bit integer (12, "12" and 12.0; not
    // 12.5, true or "").
    static std::optional<int64_t> integerArgument(const nlohmann::json& d, const char* key);

    // Live pushes (messages 51 to 55): engine notifications coalesce per
    // connection in a bounded backlog per kind, and one drain at a time on
    // the process queue sends them through the push write queue.
    static constexpr size_t kPushBacklogLimit = 1024;
    static constexpr double kRecordPushInterval = 0.3;
    static constexpr double kDNSPushInterval = 0.5;
    void registerNotification();
    void _unregisterPushNotifications();
    void _enqueueTunnelPushRecord(const std::any& object);
    void _enqueueUDPPushRecord(const std::any& object);
    void _enqueueDNSPush();
    void _handleUpstreamTerminalLoss();
    void pushAllTunnelFromNotification();
    // A full resynchronisation of tunnels (or UDP flows) is owed.
    void _requestResync(bool udp);
    // The DNS view of command 13 and message 52.
    nlohmann::json dnsInfo();
    uint64_t droppedTunnelPushRecords() const;
    uint64_t pushDrainScheduleCount() const;
    bool pushDrainScheduled() const;
    const qv::dispatch::QueuePtr& processQueue() const { return processQueue_; }

    // The handshake's success payload and the answer of command 1.
    nlohmann::json runningInformation() const;

    int64_t logSection() const override { return QVLogSectionCOM; }

    // GCDStreamSocketDelegate
    void socketDidReadData(GCDStreamSocket* sock, std::vector<uint8_t> data, int64_t tag) override;
    void socketDidWriteDataWithTag(GCDStreamSocket* sock, int64_t tag) override;
    double socketShouldTimeoutReadWithTag(GCDStreamSocket* sock, int64_t tag, double elapsed,
                                          uint64_t bytesDone) override;
    void socketDidDisconnect(GCDStreamSocket* sock, const std::optional<QVError>& error) override;

private:
    QVComServerSession() = default;
    void start(std::shared_ptr<GCDStreamSocket> socket);
    void greet();
    void readNextPacketWithTimeout(double timeout);
    void checkPassword(const QVComPacket& request, QVComPacket& answer);
    void runCommand(const QVComPacket& request, QVComPacket& answer);
    void _notifySessionClosedOnce();
    // The JSON size a list of texts grows by, measured one text at a time.
    enum class BudgetStep { Added, LimitHit, EncodingFailed };
    struct ListBudget {
        uint64_t used = 2;  // the brackets
        int64_t count = 0;
        BudgetStep add(const std::string& text, bool reserveCopy);
    };
    static std::optional<uint64_t> listEntryCost(const std::string& text);
    // Builds an answer carrying the request's id and command on the process
    // queue and sends it, unless the session is gone by then.
    void answerLater(const QVComPacket& request, std::function<void(QVComPacket&)> build);
    void capturedBytesWithPacket(const QVComPacket& request, bool received);

    struct PushBacklog;
    struct PushState;
    bool _hasPendingPushNotificationsLocked() const;
    bool _reservePushDrainIfNeededLocked();
    void _dispatchPushDrain();
    void _drainPendingPushNotifications();
    bool pushTunnelRecord(const std::shared_ptr<QVTunnelRecord>& record);
    bool pushDNSRecordFromNotification();
    bool pushUDPTunnelRecord(const std::shared_ptr<const QVUDPTunnelRecord>& record);
    bool _advanceTunnelResyncSnapshot();
    bool _advanceUDPResyncSnapshot();
    static uint64_t _snapshotPageBudget() { return kListBudget; }
    std::vector<std::string> _snapshotPageFrom(const std::vector<std::string>& items,
                                               uint64_t& cursor, bool& hasMore);
    void _startPendingPushWrite();
    void _armPushWriteWatchdogAfter(double seconds);
    void _checkPushWriteWatchdog();
    static double _monotonicNow();
    std::shared_ptr<GCDStreamSocket> currentSocket() const;
    std::string peerText() const;

    // Guards the socket, the close flags and the delegate.
    mutable std::mutex monitor_;
    std::shared_ptr<GCDStreamSocket> currentSocket_;
    std::weak_ptr<QVComServerSessionDelegate> delegate_;
    bool sessionClosed_ = false;
    bool didNotifySessionClose_ = false;

    std::optional<std::string> url_;
    std::optional<std::string> host_;
    int64_t port_ = 0;
    std::string password_;
    qv::dispatch::QueuePtr processQueue_;
    std::atomic<uint64_t> state_{kStateGreeted};

    // Touched only on the listener queue (reads and write completions).
    std::deque<Bytes> receivePackets_;
    bool currentProcessing_ = false;

    std::atomic<bool> autoPushTunnel_{false};
    std::atomic<bool> autoPushDNS_{false};
    std::atomic<bool> autoPushUDP_{false};
    // The push admission lock: the push queue and the closed-push log time.
    mutable std::mutex pushLock_;
    double lastClosedPushLogTime_ = 0;
    struct PendingPushFrame {
        Bytes data;
        bool terminal = false;
    };
    std::deque<PendingPushFrame> pendingPushWrites_;
    uint64_t pendingPushWriteBytes_ = 0;
    bool pushWriteInFlight_ = false;
    bool pushWritesClosed_ = false;
    double pushWriteInFlightSince_ = 0;
    bool pushWriteWatchdogArmed_ = false;
    // Guarded by pushLock_, except the snapshot captures (drain only).
    std::shared_ptr<PushState> push_;
};
