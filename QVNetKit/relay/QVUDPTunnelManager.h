#pragma once
// The engine's UDP relay: one process-wide instance routes every datagram
// that the TUN stack, the local SOCKS5 UDP server or an engine-internal
// endpoint hands it, on its own. Each datagram gets a session, a policy (the
// outbound mode, a flow memo kept up to 60 s, or the rules), an address only
// when its path needs one, and its own record; it then leaves through the
// policy's UDP adapter. Replies come back through the adapter delegate and go
// to the TUN manager, the SOCKS5 UDP server or the internal endpoint that
// owns the client address.
//
// Early QUIC datagrams to an address the resolver cannot name are held until
// their ClientHello shows the server name (bounded in datagrams, bytes, flows
// and time), then routed under that name.
//
// The relay keeps no per-flow connection: adapters keep their flows. Records
// in flight live on the serial queue "QVQM.UDPTunnel.Record.Queue", bounded by
// soft, hard and absolute limits that halve for 30 s after memory pressure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVUDPInternalEndpoint.h"

class QVAdapterFactory;
class QVConnectSession;
class QVRule;
struct QVUDPQUICFlowName;
struct QVUDPQUICHeldBatch;
struct QVUDPTunnelRecord;

// A record of the relay was created, changed state or ended. Object: a
// std::shared_ptr<const QVUDPTunnelRecord> snapshot.
inline constexpr const char* QVUDPTunnelRecordUpdateNotification = "qvUDPTunnelRecordUpdate";
// Trimming evicted records. Object: the relay (const QVUDPTunnelManager*);
// user information: nlohmann::json {"evicted": n, "remaining": n}.
inline constexpr const char* QVUDPTunnelRecordsTrimmedNotification =
    "QVUDPTunnelRecordsTrimmedNotification";

// The sources under which the SOCKS5 UDP server presents its clients.
inline constexpr const char* QVUDPSocks5SourceIPv4 = "198.18.0.6";
inline constexpr const char* QVUDPSocks5SourceIPv6 = "fd12:1:1:1:898::1:1:e";

// Receives replies for TUN flows (the TUN manager) or SOCKS5 flows (the
// SOCKS5 UDP server). Called on the adapter's thread.
class QVUDPTunnelManagerDelegate {
public:
    virtual ~QVUDPTunnelManagerDelegate() = default;
    // A reply from `fromHost`:`fromPort` (the remote) for the client
    // `toHost`:`toPort` (the source the datagrams were written with).
    virtual void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost,
                                int64_t fromPort, const std::string& toHost, int64_t toPort) = 0;
};

class QVUDPTunnelManager : public QVUDPAdapterDelegate,
                           public QVLogProtocol,
                           public std::enable_shared_from_this<QVUDPTunnelManager> {
public:
    // (source host, source port, destination host, destination port) of a
    // refused datagram; the TUN manager answers its client with an ICMP
    // port-unreachable.
    using RejectHandler = std::function<void(const std::string& srcHost, int64_t srcPort,
                                             const std::string& dstHost, int64_t dstPort)>;

    // The relay, made on first use, living as long as the process: the
    // default delegate of every UDP adapter, owner of the shared table of
    // internal ports.
    static const std::shared_ptr<QVUDPTunnelManager>& sharedInstance();
    // A relay of its own (tests) with its own table of internal ports,
    // watching the heartbeat and memory pressure.
    static std::shared_ptr<QVUDPTunnelManager> create();
    ~QVUDPTunnelManager() override;
    QVUDPTunnelManager(const QVUDPTunnelManager&) = delete;
    QVUDPTunnelManager& operator=(const QVUDPTunnelManager&) = delete;

    // ---- Datagrams in ----------------------------------------------------
    // A datagram to an address literal (TUN, SOCKS5, internal endpoints).
    void writeData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                   const std::string& toHost, int64_t toPort);
    // A datagram to a destination known by name. The TUN stack passes the
    // fake address the client used as `clientDestination`; the SOCKS5 UDP
    // server passes none.
    void writeDataToDomain(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                           const std::string& toDomain, int64_t toPort,
                           const std::string& clientDestination = std::string());

    // ---- Receivers of replies ----------------------------------------------
    std::shared_ptr<QVUDPTunnelManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVUDPTunnelManagerDelegate> delegate);
    std::shared_ptr<QVUDPTunnelManagerDelegate> socks5Delegate() const;
    void setSocks5Delegate(std::weak_ptr<QVUDPTunnelManagerDelegate> delegate);
    RejectHandler udpRejectHandler() const;
    void setUdpRejectHandler(RejectHandler handler);

    // ---- Switches set from above -------------------------------------------
    // Whether a QUIC datagram to an unnamed address waits for its server name:
    // the TUN stack's protocol sniffing, which the TUN manager hands down
    // whenever it is set. Process-wide, like the switch; off until set.
    static bool quicSniffingEnabled();
    static void setQUICSniffingEnabled(bool enabled);

    // ---- Internal endpoints ------------------------------------------------
    // A free internal port (1 ... 65535, handed out in turn) now owned by
    // `endpoint`; 0 when there is no endpoint or no free port.
    int64_t registerInternalEndpoint(const std::shared_ptr<QVUDPInternalEndpoint>& endpoint);
    // Frees `port` when it is empty or held by `endpoint`.
    void unregisterInternalEndpointPort(int64_t port, const QVUDPInternalEndpoint* endpoint);
    uint64_t internalEndpointCountForTesting() const;

    // ---- Records -------------------------------------------------------------
    // The JSON texts of the records in flight. Waits for the record queue:
    // never call it from there.
    std::vector<std::string> currentUDPTunnelRecordJSONs();

    // ---- QVUDPAdapterDelegate ------------------------------------------------
    void didSendUDPTag(int64_t tag) override;
    void didNotSendUDPTag(int64_t tag) override;
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter* by) override;

    // ---- Heartbeat and memory pressure ---------------------------------------
    // What the heartbeat runs: memo and QUIC sweeps, the record time-out.
    void _activeCheck();
    // What a memory-pressure event runs.
    void _handleMemoryPressure();

    // ---- Inspection ------------------------------------------------------------
    uint64_t flowMemoHitCountForTesting() const { return flowMemoHits_.load(); }
    uint64_t flowMemoCountForTesting() const;
    // Drops every memo and every QUIC flow name (with what it holds).
    void resetFlowMemosForTesting();
    uint64_t quicHoldingFlowCountForTesting() const;
    uint64_t quicFlowNameCountForTesting() const;
    uint64_t recordCountForTesting();
    // Waits until the record queue has run everything queued before.
    void drainRecordQueueForTesting();
    // Engine seconds the relay reads from now on; negative: the engine clock.
    void setTimeForTesting(double seconds);
    // The flow-memo key of a session: "src|sport|host|port|protocol".
    static std::string _flowMemoKeyForSession(const QVConnectSession& session);

    static int64_t logSectionOfClass() { return QVLogSectionUDP; }
    int64_t logSection() const override { return logSectionOfClass(); }

    // Limits (normal; halved under memory pressure).
    static constexpr uint64_t kRecordSoftLimit = 2048;
    static constexpr uint64_t kRecordHardLimit = 3072;
    static constexpr uint64_t kRecordAbsoluteLimit = 4096;
    static constexpr double kRecordTimeout = 120.0;
    static constexpr double kMemoryPressureWindow = 30.0;
    static constexpr double kFlowMemoLifetime = 60.0;
    static constexpr size_t kFlowMemoCapacity = 2048;
    static constexpr size_t kFlowMemoEviction = 512;
    static constexpr size_t kQUICHeldDatagrams = 8;
    static constexpr uint64_t kQUICHeldBytes = 16384;
    static constexpr uint64_t kQUICHoldingFlows = 64;
    static constexpr double kQUICHoldingTime = 1.0;
    static constexpr size_t kQUICFlowNames = 2048;
    static constexpr size_t kQUICFlowEviction = 512;
    static constexpr double kQUICFlowIdleTime = 300.0;

private:
    struct Datagram;
    using DatagramPtr = std::shared_ptr<Datagram>;
    using SessionPtr = std::shared_ptr<QVConnectSession>;
    using FactoryPtr = std::shared_ptr<QVAdapterFactory>;
    using RecordPtr = std::shared_ptr<QVUDPTunnelRecord>;

    struct FlowMemo {
        std::shared_ptr<QVRule> rule;
        std::string ipAddress;
        uint64_t generation = 0;
        double lastUsed = 0;
    };

    using QUICFlowName = QVUDPQUICFlowName;
    using QUICHeldBatch = QVUDPQUICHeldBatch;

    explicit QVUDPTunnelManager(QVUDPInternalEndpoints* endpoints);
    void start();
    double now() const;

    // ---- Routing ---------------------------------------------------------------
    SessionPtr _sessionForDatagram(const std::string& fromHost, int64_t fromPort,
                                   const std::string& toHost, int64_t toPort,
                                   const std::string& reverseName, bool quic,
                                   const std::string& serverName);
    void _forwardDatagram(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                          const std::string& toHost, int64_t toPort, const std::string& reverseName,
                          bool quic, const std::string& serverName);
    void _writeData(std::vector<uint8_t> data, SessionPtr session);
    void _resolveSession(DatagramPtr datagram, FactoryPtr factory);
    void _writeDataToSession(DatagramPtr datagram, FactoryPtr factory);
    void _handOff(DatagramPtr datagram, FactoryPtr factory,
                  std::shared_ptr<QVBaseUDPAdapter> adapter);
    bool _shouldBlockQUICForFactory(const FactoryPtr& factory, const QVConnectSession& session);
    void _notifyUDPRejected(const QVConnectSession& session);
    void _notifyUDPRejected(const QVConnectSession& session, const FactoryPtr& factory);
    void _sendUDPRejectICMPForSession(const QVConnectSession& session);
    // Ends a record refused before admission: status 2, row, push.
    void _refuse(const RecordPtr& record, bool push);

    // ---- Flow memo ---------------------------------------------------------------
    std::optional<FlowMemo> _flowMemoForSession(const QVConnectSession& session);
    void _storeFlowMemoForSession(const QVConnectSession& session,
                                  const std::shared_ptr<QVRule>& rule);
    void _evictFlowMemosLocked(double now);
    void _sweepFlowMemosIfDue();
    void _dropAllFlowMemos();

    // ---- QUIC holding ----------------------------------------------------------------
    void _holdQUICDatagram(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                           const std::string& toHost, int64_t toPort);
    std::optional<std::vector<std::vector<uint8_t>>> _stopHoldingLocked(QUICFlowName& flow);
    std::optional<QUICHeldBatch> _detachHoldLocked(QUICFlowName& flow);
    void _forwardHeldBatch(QUICHeldBatch batch);
    std::vector<QUICHeldBatch> _evictQUICFlowsLocked(double now);
    void _sweepQUICFlows();
    void _releaseQUICFlowBuffers();

    // ---- Records (on recordQueue_) ----------------------------------------------
    RecordPtr _newRecord();
    bool _admitRecord(const RecordPtr& record);
    void _trimRecordsIfNeededForNewRecord();
    uint64_t _recordSoftLimit();
    uint64_t _recordHardLimit();
    uint64_t _recordAbsoluteLimit();
    bool _isUnderMemoryPressure();
    void _updateMemoryPressureState();
    void _timeOutRecords();
    void _writeRow(const QVUDPTunnelRecord& record, bool complete, bool success);
    void _markRow(int64_t id, bool complete, bool success);
    void _pushAndWriteUDPTunnelRecord(const RecordPtr& record);
    void _postUDPTunnelRecordUpdateNotification(const RecordPtr& record);
    void _finishSendReport(int64_t tag, bool sent);

    std::atomic<int64_t> number_{1};
    qv::dispatch::QueuePtr recordQueue_;
    std::map<int64_t, RecordPtr> records_;  // recordQueue_ only
    std::shared_ptr<qv::dispatch::MemoryPressureSource> memoryPressureSource_;
    double memoryPressureUntil_ = 0;  // recordQueue_ only
    qv::NotificationCenter::Token notificationObserver_ = 0;

    mutable std::mutex flowMemoLock_;
    std::unordered_map<std::string, FlowMemo> flowMemos_;
    std::atomic<uint64_t> flowMemoSweepTick_{0};
    std::atomic<uint64_t> flowMemoHits_{0};

    mutable std::recursive_mutex quicLock_;
    std::unordered_map<std::string, std::unique_ptr<QUICFlowName>> quicServerNames_;
    uint64_t quicHoldingFlowCount_ = 0;

    // The shared table, or one of this relay's own.
    std::unique_ptr<QVUDPInternalEndpoints> ownEndpoints_;
    QVUDPInternalEndpoints* internalEndpoints_;

    mutable std::mutex delegateLock_;
    std::weak_ptr<QVUDPTunnelManagerDelegate> delegate_;
    std::weak_ptr<QVUDPTunnelManagerDelegate> socks5Delegate_;
    RejectHandler udpRejectHandler_;
    std::atomic<double> testTime_{-1};
};
