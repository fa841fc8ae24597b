#include "QVTUNManager.h"

#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "QVICMPManager.h"
#include "QVIPv6ExtensionHeaders.h"
#include "QVIPv6FragmentReassembler.h"
#include "QVLogManager.h"
#include "QVPCBTCPSocket.h"
#include "QVQueueManager.h"
#include "QVTUNManagerUDP.h"
#include "QVTUNStack.h"
#include "QVTunnelManager.h"
#include "QVUDPTunnelManager.h"
#include "QVUtils.h"

namespace {

constexpr uint8_t kProtocolICMP = 1;
constexpr uint8_t kProtocolTCP = 6;
constexpr uint8_t kProtocolUDP = 17;
constexpr uint8_t kProtocolICMPv6 = 58;
constexpr size_t kShortPacket = 19;
constexpr size_t kOversizedPacket = 65536;
constexpr int64_t kWarningSpacingSeconds = 5;

// Key and value of the lwIP queue's tag: the address is what counts.
const char kLwipQueueTag = 0;

std::atomic<int64_t> gBacklogICMP{0};
std::atomic<int64_t> gBacklogUDP{0};
std::atomic<int64_t> gBacklogTCP{0};
std::atomic<int64_t> gDroppedPackets{0};
std::atomic<int64_t> gLastWarningSecond{0};

std::mutex gClockMutex;
std::function<int64_t()> gClock;

int64_t nowSeconds() {
    {
        std::lock_guard lock(gClockMutex);
        if (gClock) return gClock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Installed by the engine before main; kept function-local so that the
// installation cannot run ahead of its storage.
struct EgressPinning {
    std::mutex mutex;
    std::function<void()> capture;
    std::function<void()> clear;
};
EgressPinning& egressPinning() {
    static EgressPinning pinning;
    return pinning;
}

// Stack output of one lwIP-queue turn; touched only on the lwIP queue.
struct OutboundBatch {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> families;
};
std::optional<OutboundBatch> gOutbound;
size_t gOutboundBytes = 0;

// What the transport protocol of a packet is, as far as its routing goes.
uint8_t routingProtocol(std::span<const uint8_t> packet) {
    if ((packet[0] >> 4) != 6) return packet[9];
    ipv6_fragment_info info;
    // A chain the walk cannot follow still reaches the stack, which answers
    // or drops it by its own rules.
    if (!ipv6_parse_extension_headers(packet.data(), packet.size(), &info)) return kProtocolTCP;
    return info.next_header;
}

void logShort(size_t length) {
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[TUN]Dropping short packet: %lu bytes",
          static_cast<unsigned long>(length));
}

void logOversized(size_t length) {
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[TUN]Dropping oversized packet: %lu bytes",
          static_cast<unsigned long>(length));
}

unsigned long liveStackSocketCount() {
    return static_cast<unsigned long>(QVPCBTCPSocket::activeSocketCount());
}

}  // namespace

QVTUNManager& QVTUNManager::sharedInstance() {
    static QVTUNManager* instance = new QVTUNManager();
    return *instance;
}

QVTUNManager::QVTUNManager()
    : ipv6FragmentReassembler_(std::make_unique<QVIPv6FragmentReassembler>()) {
    // The sender of a datagram that never completed learns so, as a host's
    // own stack would tell it. The manager outlives its reassembler's
    // callbacks: it owns the reassembler and is never destroyed.
    ipv6FragmentReassembler_->setOnReassemblyTimeout(
        [this](const std::vector<uint8_t>& firstFragment, const std::optional<std::string>&) {
            if (auto message = icmpv6_reassembly_time_exceeded(firstFragment)) {
                sendDataToTUN(*message, kFamilyIPv6);
            }
        });
    lwipQueue();
    udpQueue_ = QVQueueManager::createQueueWithLabel("QVNE.TUN.udp.queue");
    icmpQueue_ = QVQueueManager::createQueueWithLabel("QVNE.TUN.icmp.queue");
}

QVTUNManager::~QVTUNManager() = default;

QVIPv6FragmentReassembler& QVTUNManager::ipv6FragmentReassemblerForTesting() {
    return *ipv6FragmentReassembler_;
}

// ---- The lwIP queue ------------------------------------------------------------

qv::dispatch::QueuePtr QVTUNManager::lwipQueue() {
    // Never destroyed: the stack's timer runs on it until the process ends.
    static const auto& queue = *new qv::dispatch::QueuePtr([] {
        auto q = QVQueueManager::createQueueWithLabel("QVNE.lwIP.queue");
        q->setSpecific(&kLwipQueueTag, const_cast<char*>(&kLwipQueueTag));
        return q;
    }());
    return queue;
}

bool QVTUNManager::isOnLwipQueue() {
    return qv::dispatch::Queue::currentSpecific(&kLwipQueueTag) == &kLwipQueueTag;
}

void QVTUNManager::performOnLwipQueueAsync(std::function<void()> block) {
    if (!block) return;
    lwipQueue()->async(std::move(block));
}

void QVTUNManager::performOnLwipQueueSync(std::function<void()> block) {
    if (!block) return;
    if (isOnLwipQueue()) {
        block();
        return;
    }
    lwipQueue()->sync(block);
}

void QVTUNManager::ensureLwipCoreInitialized() {
    performOnLwipQueueSync([] { QVTUNStack::ensureCoreInitialized(); });
}

// ---- Switches ----------------------------------------------------------------------

void QVTUNManager::setSniffingEnabled(bool enabled) {
    sniffingEnabled_ = enabled;
    QVUDPTunnelManager::setQUICSniffingEnabled(enabled);
}

// ---- Life ----------------------------------------------------------------------------

void QVTUNManager::setPhysicalEgressPinning(std::function<void()> capture,
                                            std::function<void()> clear) {
    auto& pinning = egressPinning();
    std::lock_guard lock(pinning.mutex);
    pinning.capture = std::move(capture);
    pinning.clear = std::move(clear);
}

void QVTUNManager::start() {
    performOnLwipQueueSync([this] {
        if (lwipStarted_) return;
        QVTUNStack::startLwip(IPv6Enabled());
        // Started even when the stack reported a failure: the failure is
        // logged, and stop must still undo what did come up.
        lwipStarted_ = true;
    });
    std::function<void()> capture;
    {
        auto& pinning = egressPinning();
        std::lock_guard lock(pinning.mutex);
        capture = pinning.capture;
    }
    if (capture) capture();
    QVTUNUDP::start();
}

void QVTUNManager::stop() {
    lwipStarted_ = false;
    QVTUNUDP::stop();
    std::function<void()> clear;
    {
        auto& pinning = egressPinning();
        std::lock_guard lock(pinning.mutex);
        clear = pinning.clear;
    }
    if (clear) clear();
    performOnLwipQueueAsync([] { QVTUNStack::teardown(); });
    ipv6FragmentReassembler_->removeAllFragments();
}

void QVTUNManager::setDelegate(std::weak_ptr<QVTUNManagerDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// ---- Packets from the machine --------------------------------------------------------

void QVTUNManager::noteDropped(const char* name, int64_t backlog, int64_t count) {
    const int64_t total = gDroppedPackets.fetch_add(count) + count;
    const int64_t now = nowSeconds();
    int64_t last = gLastWarningSecond.load();
    if (now - last < kWarningSpacingSeconds) return;
    // Only the thread whose swap wins writes the line: one per 5 s at most.
    if (!gLastWarningSecond.compare_exchange_strong(last, now)) return;
    QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
          "[TUN] inbound backlog limit reached, dropping %s packets (backlog=%ld droppedTotal=%ld)",
          name, static_cast<long>(backlog), static_cast<long>(total));
}

void QVTUNManager::queueICMP(std::vector<uint8_t> packet) {
    const int64_t previous = gBacklogICMP.fetch_add(1);
    if (previous >= kICMPBacklogLimit) {
        gBacklogICMP.fetch_sub(1);
        noteDropped("ICMP", previous + 1, 1);
        return;
    }
    icmpQueue_->async([packet = std::move(packet)] {
        gBacklogICMP.fetch_sub(1);
        if (QVICMPManager::sharedInstance().checkAndRevceiveData(packet)) return;
        QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "Unknown ICMP packet: %ld bytes",
              static_cast<long>(packet.size()));
    });
}

void QVTUNManager::queueUDP(std::vector<uint8_t> packet) {
    const int64_t previous = gBacklogUDP.fetch_add(1);
    if (previous >= kUDPBacklogLimit) {
        gBacklogUDP.fetch_sub(1);
        noteDropped("UDP", previous + 1, 1);
        return;
    }
    udpQueue_->async([packet = std::move(packet)] {
        gBacklogUDP.fetch_sub(1);
        if (!QVTUNUDP::receivePacket(packet))
            QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "Unknown UDP packet: %ld bytes",
                  static_cast<long>(packet.size()));
    });
}

void QVTUNManager::receiveDataFromTUN(std::span<const uint8_t> packet) {
    if (packet.empty() || !lwipStarted_) return;
    if (packet.size() <= kShortPacket) {
        logShort(packet.size());
        return;
    }
    // A fragment waits for the rest of its datagram (or is refused): only
    // whole datagrams go on.
    std::vector<uint8_t> reassembled;
    if ((packet[0] >> 4) == 6) {
        const auto whole = ipv6FragmentReassembler_->processPacket(packet, std::nullopt, reassembled);
        if (!whole) return;
        packet = *whole;
    }
    const uint8_t protocol = routingProtocol(packet);
    if (protocol == kProtocolICMP || protocol == kProtocolICMPv6) {
        queueICMP({packet.begin(), packet.end()});
        return;
    }
    if (protocol == kProtocolUDP) {
        queueUDP({packet.begin(), packet.end()});
        return;
    }
    if (packet.size() >= kOversizedPacket) {
        logOversized(packet.size());
        return;
    }
    const int64_t previous = gBacklogTCP.fetch_add(1);
    if (previous >= kTCPBacklogLimit) {
        gBacklogTCP.fetch_sub(1);
        noteDropped("TCP", previous + 1, 1);
        return;
    }
    std::vector<std::vector<uint8_t>> one;
    one.emplace_back(packet.begin(), packet.end());
    performOnLwipQueueAsync([this, one = std::move(one)]() mutable {
        gBacklogTCP.fetch_sub(1);
        feedPacketsToStack(std::move(one));
    });
}

void QVTUNManager::receiveDatasFromTUN(const std::vector<std::vector<uint8_t>>& packets) {
    if (packets.empty() || !lwipStarted_) return;
    std::vector<std::vector<uint8_t>> batch;
    for (const auto& original : packets) {
        if (original.empty()) continue;
        if (original.size() <= kShortPacket) {
            logShort(original.size());
            continue;
        }
        std::span<const uint8_t> packet = original;
        std::vector<uint8_t> reassembled;
        if ((packet[0] >> 4) == 6) {
            const auto whole =
                ipv6FragmentReassembler_->processPacket(packet, std::nullopt, reassembled);
            if (!whole) continue;
            packet = *whole;
        }
        const uint8_t protocol = routingProtocol(packet);
        if (protocol == kProtocolICMP || protocol == kProtocolICMPv6 || protocol == kProtocolUDP) {
            receiveDataFromTUN(packet);
            continue;
        }
        if (packet.size() >= kOversizedPacket) {
            logOversized(packet.size());
            continue;
        }
        if (batch.empty()) batch.reserve(packets.size());
        batch.emplace_back(packet.begin(), packet.end());
    }
    if (batch.empty()) return;
    const auto n = static_cast<int64_t>(batch.size());
    const int64_t previous = gBacklogTCP.fetch_add(n);
    if (previous + n > kTCPBacklogLimit) {
        gBacklogTCP.fetch_sub(n);
        noteDropped("TCP", previous + n, n);
        return;
    }
    performOnLwipQueueAsync([this, n, batch = std::move(batch)]() mutable {
        gBacklogTCP.fetch_sub(n);
        feedPacketsToStack(std::move(batch));
    });
}

void QVTUNManager::feedPacketsToStack(std::vector<std::vector<uint8_t>> packets) {
    for (const auto& packet : packets) QVTUNStack::inputPacket(packet.data(), packet.size());
}

// ---- Packets to the machine ----------------------------------------------------------

void QVTUNManager::sendDataToTUN(const std::vector<uint8_t>& packet, int family) {
    std::shared_ptr<QVTUNManagerDelegate> delegate;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->sendDataToTUN(packet, family);
}

void QVTUNManager::sendDatasToTUN(const std::vector<std::vector<uint8_t>>& packets,
                                  const std::vector<int>& families) {
    std::shared_ptr<QVTUNManagerDelegate> delegate;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->sendDatasToTUN(packets, families);
}

void QVTUNManager::sendPacketFromStack(std::vector<uint8_t> packet, int family) {
    if (!isOnLwipQueue()) {
        sharedInstance().sendDataToTUN(packet, family);
        return;
    }
    const bool created = !gOutbound;
    if (created) gOutbound.emplace();
    gOutboundBytes += packet.size();
    gOutbound->packets.push_back(std::move(packet));
    gOutbound->families.push_back(family);
    if (gOutboundBytes >= kOutboundFlushBytes) {
        flushOutboundBatch();
        return;
    }
    // Everything the stack writes until this queued flush runs goes to the
    // delegate in one call: the delegate's path is entered once per burst.
    if (created) performOnLwipQueueAsync([] { flushOutboundBatch(); });
}

void QVTUNManager::flushOutboundBatch() {
    if (!gOutbound) return;
    OutboundBatch batch = std::move(*gOutbound);
    gOutbound.reset();
    gOutboundBytes = 0;
    if (!batch.packets.empty()) sharedInstance().sendDatasToTUN(batch.packets, batch.families);
}

// ---- Accepted connections --------------------------------------------------------------

bool QVTUNManager::tryIncrementActivePCBCount() {
    if (activePCBCount_ >= kActivePCBLimit) return false;
    ++activePCBCount_;
    return true;
}

void QVTUNManager::decrementActivePCBCount() {
    if (activePCBCount_ > 0) --activePCBCount_;
}

// ---- Diagnostics -------------------------------------------------------------------------

QVTUNManager::Counters QVTUNManager::counters() {
    return {gBacklogICMP.load(), gBacklogUDP.load(), gBacklogTCP.load(), gDroppedPackets.load()};
}

// The tunnel count is read off the lwIP queue: the tunnel manager's queue
// may itself wait for the lwIP queue while it closes TUN connections.
std::map<std::string, int64_t> QVTUNManager::debugResourceStats() {
    std::map<std::string, int64_t> stats;
    performOnLwipQueueSync([&] {
        const auto counts = QVTUNStack::connectionCounts();
        stats["pcbActive"] = counts.active;
        stats["pcbTimeWait"] = counts.timeWait;
        stats["pcbListen"] = counts.listen;
        stats["tcpSockets"] = static_cast<int64_t>(liveStackSocketCount());
        stats["pendingSniff"] = static_cast<int64_t>(pendingSniffCount());
        const auto c = counters();
        stats["backlogTCP"] = c.backlogTCP;
        stats["backlogUDP"] = c.backlogUDP;
        stats["backlogICMP"] = c.backlogICMP;
        stats["droppedPackets"] = c.droppedPackets;
        QVTUNStack::addConnectionLimitStats(stats);
    });
    stats["tunnels"] = static_cast<int64_t>(QVTunnelManager::sharedInstance().count());
    return stats;
}

void QVTUNManager::periodicReport() {
    QVTUNStack::ConnectionCounts counts;
    unsigned long sockets = 0;
    unsigned long pending = 0;
    performOnLwipQueueSync([&] {
        counts = QVTUNStack::connectionCounts();
        sockets = liveStackSocketCount();
        pending = static_cast<unsigned long>(pendingSniffCount());
    });
    const auto tunnels = static_cast<unsigned long>(QVTunnelManager::sharedInstance().count());
    const auto c = counters();
    auto& lm = QVLogManager::sharedInstance();
    if (lm.checkLogSection(QVLogSectionTUNServer, QVLogLevelTrace)) {
        lm.QVLogFrom(QVLogSectionTUNServer, QVLogLevelTrace,
                     "[FOOTPRINT] physMB=%.1f cpu=%.0f%% tunnels=%lu pcbActive=%ld sockets=%lu",
                     QVUtils::memoryUasge(), QVUtils::cpuUsage(), tunnels,
                     static_cast<long>(counts.active), sockets);
    }
    if (counts.active || counts.timeWait || sockets || pending || c.backlogTCP || c.backlogUDP ||
        c.droppedPackets) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
              "[TUN-STATS] pcbActive=%ld pcbTimeWait=%ld pcbListen=%ld sockets=%lu "
              "pendingSniff=%lu tunnels=%lu backlogTCP=%ld backlogUDP=%ld dropped=%ld",
              static_cast<long>(counts.active), static_cast<long>(counts.timeWait),
              static_cast<long>(counts.listen), sockets, pending, tunnels,
              static_cast<long>(c.backlogTCP), static_cast<long>(c.backlogUDP),
              static_cast<long>(c.droppedPackets));
    }
}

// ---- Test seams -----------------------------------------------------------------------------

void QVTUNManager::setClockForTesting(std::function<int64_t()> seconds) {
    std::lock_guard lock(gClockMutex);
    gClock = std::move(seconds);
}

qv::dispatch::QueuePtr QVTUNManager::udpQueueForTesting() { return sharedInstance().udpQueue_; }

qv::dispatch::QueuePtr QVTUNManager::icmpQueueForTesting() { return sharedInstance().icmpQueue_; }
