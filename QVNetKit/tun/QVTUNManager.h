#pragma once
// The process-wide junction between the machine's captured IP traffic and the
// engine in enhanced mode. Whoever reads the TUN device hands every packet to
// receiveDataFromTUN / receiveDatasFromTUN; every packet the engine delivers
// to the machine leaves through the delegate.
//
// A packet is one whole IP datagram starting with its IPv4 or IPv6 header (no
// link-layer header, no family prefix). Outbound packets carry their family
// beside them: 2 for IPv4, 30 for IPv6.
//
// Routing: TCP (and any protocol the stack may answer) goes into the
// user-space TCP/IP stack (lwIP) on the serial queue "QVNE.lwIP.queue"; UDP
// is handled on "QVNE.TUN.udp.queue" and ICMP on "QVNE.TUN.icmp.queue". Each
// queue has a bounded backlog (ICMP 256, UDP 1024, TCP 2048 packets); beyond
// it the newest packets are refused and counted.
//
// lwIP is not thread-safe and is shared by every user-space TCP/IP user of the
// process, so the lwIP-queue operations below are the only way into it.
//
// Threads: the entry points and the switches may be used from any thread;
// activePCBCount, the outbound batch and all stack state live on the lwIP
// queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"

struct tcp_pcb;
class QVIPv6FragmentReassembler;
class QVTCPLock;
class QVTUNSniffTable;

// The sniff table is defined beside the sniffing code, the only place where
// its type is complete; its deleter is defined there too, so that the manager
// (constructed elsewhere) can own one through a plain unique_ptr.
template <>
struct std::default_delete<QVTUNSniffTable> {
    void operator()(QVTUNSniffTable* table) const;
};

// Receives every packet that leaves the stack for the machine.
class QVTUNManagerDelegate {
public:
    virtual ~QVTUNManagerDelegate() = default;
    virtual void sendDataToTUN(const std::vector<uint8_t>& packet, int family) = 0;
    // `packets` and `families` have the same length and order.
    virtual void sendDatasToTUN(const std::vector<std::vector<uint8_t>>& packets,
                                const std::vector<int>& families) = 0;
};

class QVTUNManager {
public:
    static constexpr int kFamilyIPv4 = 2;
    static constexpr int kFamilyIPv6 = 30;
    static constexpr int64_t kICMPBacklogLimit = 256;
    static constexpr int64_t kUDPBacklogLimit = 1024;
    static constexpr int64_t kTCPBacklogLimit = 2048;
    // Stack output is flushed early once a queue turn has gathered this much.
    static constexpr size_t kOutboundFlushBytes = 512 * 1024;
    static constexpr uint64_t kActivePCBLimit = 8192;

    static QVTUNManager& sharedInstance();

    // ---- The lwIP queue ------------------------------------------------------
    static qv::dispatch::QueuePtr lwipQueue();
    static bool isOnLwipQueue();
    // An empty block is ignored.
    static void performOnLwipQueueAsync(std::function<void()> block);
    // Runs inline when already on the lwIP queue, otherwise waits for it.
    static void performOnLwipQueueSync(std::function<void()> block);
    // lwIP's core and the process's one 250 ms stack timer, once per process.
    static void ensureLwipCoreInitialized();

    // ---- Switches (set by the engine at start and reload) --------------------
    bool IPv6Enabled() const { return IPv6Enabled_.load(); }
    void setIPv6Enabled(bool enabled) { IPv6Enabled_ = enabled; }
    bool sniffingEnabled() const { return sniffingEnabled_.load(); }
    // Also hands the switch to the UDP relay, which holds QUIC datagrams to
    // unnamed addresses for their server name while it is on.
    void setSniffingEnabled(bool enabled);
    double sniffingTimeout() const { return sniffingTimeout_.load(); }
    void setSniffingTimeout(double seconds) { sniffingTimeout_ = seconds; }
    bool useLock() const { return useLock_.load(); }
    void setUseLock(bool useLock) { useLock_ = useLock; }

    // ---- Life ------------------------------------------------------------------
    // Brings the stack's TUN interface up (once), pins the physical egress.
    void start();
    // New packets are ignored at once; the stack is torn down on the lwIP
    // queue afterwards (stop does not wait for it).
    void stop();
    // Whether start ran (and stop did not since).
    bool actived() const { return lwipStarted_.load(); }

    // The engine's physical-egress pinning, which start and stop use so that
    // the engine's own outbound sockets keep to the physical network while the
    // TUN device holds the default route. Installed by the engine (it lives
    // above this layer); empty functions mean nothing to pin.
    static void setPhysicalEgressPinning(std::function<void()> capture,
                                         std::function<void()> clear);

    void setDelegate(std::weak_ptr<QVTUNManagerDelegate> delegate);

    // ---- Packets from the machine -----------------------------------------------
    void receiveDataFromTUN(std::span<const uint8_t> packet);
    void receiveDatasFromTUN(const std::vector<std::vector<uint8_t>>& packets);

    // ---- Packets to the machine ---------------------------------------------------
    // Forwarded to the delegate as they are; discarded without one.
    void sendDataToTUN(const std::vector<uint8_t>& packet, int family);
    void sendDatasToTUN(const std::vector<std::vector<uint8_t>>& packets,
                        const std::vector<int>& families);
    // The stack's output path: on the lwIP queue the packet joins the batch
    // of this queue turn (flushed at the end of the turn, or at once at 512
    // KiB); elsewhere it is sent at once.
    static void sendPacketFromStack(std::vector<uint8_t> packet, int family);

    // ---- Accepted connections (lwIP queue) ------------------------------------------
    // Implemented with the connection sniffing, in QVTUNManagerTCP.cpp.
    void createTCPSocket(struct tcp_pcb* pcb, std::shared_ptr<QVTCPLock> lock);
    size_t pendingSniffCount();

    uint64_t activePCBCount() const { return activePCBCount_; }
    // True when the connection may be counted (below the limit), and counts it.
    bool tryIncrementActivePCBCount();
    // Never below zero.
    void decrementActivePCBCount();

    // ---- Diagnostics --------------------------------------------------------------
    struct Counters {
        int64_t backlogICMP = 0;
        int64_t backlogUDP = 0;
        int64_t backlogTCP = 0;
        int64_t droppedPackets = 0;
    };
    // Read without any queue: the atomics as they are now.
    static Counters counters();
    // The stack's figures and the counters, gathered on the lwIP queue (keys
    // in QVTUNManager.cpp). Not from the lwIP queue.
    std::map<std::string, int64_t> debugResourceStats();
    // The footprint line and, when anything is live, the stats line. Run for
    // the stack timer every 120th tick (30 s), off the lwIP queue.
    void periodicReport();

    // ---- Test seams ------------------------------------------------------------
    // The whole-second clock of the backlog warning (nullptr: the wall clock).
    static void setClockForTesting(std::function<int64_t()> seconds);
    static qv::dispatch::QueuePtr udpQueueForTesting();
    static qv::dispatch::QueuePtr icmpQueueForTesting();
    // lwIP queue only: stands for that many live accepted connections.
    void setActivePCBCountForTesting(uint64_t count) { activePCBCount_ = count; }
    // The reassembler of the IPv6 entry (its clock drives expiry in tests).
    QVIPv6FragmentReassembler& ipv6FragmentReassemblerForTesting();

private:
    QVTUNManager();
    ~QVTUNManager();

    void feedPacketsToStack(std::vector<std::vector<uint8_t>> packets);
    static void flushOutboundBatch();
    static void noteDropped(const char* name, int64_t backlog, int64_t count);
    void queueICMP(std::vector<uint8_t> packet);
    void queueUDP(std::vector<uint8_t> packet);

    std::atomic<bool> lwipStarted_{false};
    std::atomic<bool> IPv6Enabled_{false};
    std::atomic<bool> useLock_{false};
    std::atomic<bool> sniffingEnabled_{false};
    std::atomic<double> sniffingTimeout_{0.1};
    uint64_t activePCBCount_ = 0;  // lwIP queue
    std::mutex delegateMutex_;
    std::weak_ptr<QVTUNManagerDelegate> delegate_;
    qv::dispatch::QueuePtr udpQueue_;
    qv::dispatch::QueuePtr icmpQueue_;
    // Owned and used by the connection sniffing (QVTUNManagerTCP.cpp), on the
    // lwIP queue.
    std::unique_ptr<QVTUNSniffTable> sniff_;
    // Incoming IPv6 fragments wait here until their datagram is whole.
    std::unique_ptr<QVIPv6FragmentReassembler> ipv6FragmentReassembler_;
};
