#include "QVIPv6FragmentReassembler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <map>
#include <mutex>

#include "Dispatch.h"
#include "QVIPv6ExtensionHeaders.h"
#include "QVQueueManager.h"

namespace {

constexpr size_t kFixedHeader = 40;
constexpr uint64_t kUnknownTotal = uint64_t(INT64_MAX);
constexpr double kMinimumSweepInterval = 0.05;

using Key = std::vector<uint8_t>;

struct Entry {
    uint8_t nextHeader = 0;
    std::vector<uint8_t> prefix;
    uint64_t previousNextHeaderOffset = 0;
    std::map<size_t, std::vector<uint8_t>> parts;
    uint64_t totalFragmentLength = kUnknownTotal;
    uint64_t bufferedBytes = 0;
    double lastUpdated = 0;
    std::optional<std::vector<uint8_t>> firstFragmentPacket;
    std::optional<std::string> flowNamespace;
};

struct Timeout {
    std::vector<uint8_t> firstFragmentPacket;
    std::optional<std::string> flowNamespace;
};

void appendBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void setPayloadLength(std::vector<uint8_t>& packet) {
    const size_t length = packet.size() - kFixedHeader;
    packet[4] = uint8_t(length >> 8);
    packet[5] = uint8_t(length);
}

// The length prefix keeps one namespace's bytes from running into the
// addresses, so no two (namespace, addresses) pairs share a key.
Key datagramKey(std::span<const uint8_t> packet, const std::optional<std::string>& flowNamespace,
                const ipv6_fragment_info& info) {
    const std::string& space = flowNamespace ? *flowNamespace : std::string();
    const size_t spaceLength = std::min<size_t>(space.size(), 0xFFFFFFFFu);
    Key key;
    key.reserve(4 + spaceLength + 32 + 4 + 1);
    appendBigEndian32(key, uint32_t(spaceLength));
    key.insert(key.end(), space.begin(), space.begin() + spaceLength);
    key.insert(key.end(), packet.begin() + 8, packet.begin() + 40);
    appendBigEndian32(key, info.identification);
    key.push_back(info.next_header);
    return key;
}

// An atomic fragment (offset 0, no more fragments) is a whole datagram that
// only carries a fragment header; the header is cut out.
bool removeAtomicFragmentHeader(std::span<const uint8_t> packet, const ipv6_fragment_info& info,
                                std::vector<uint8_t>& out) {
    const size_t f = info.fragment_header_offset;
    const size_t a = info.fragment_payload_offset;
    const size_t p = info.previous_next_header_offset;
    const size_t n = info.packet_length;
    if (n > packet.size() || n < f + 8 || p >= f || a < f) return false;
    if (f + (n - a) - kFixedHeader > QVIPv6FragmentReassembler::kMaxPayload) return false;
    out.assign(packet.begin(), packet.begin() + f);
    out.insert(out.end(), packet.begin() + a, packet.begin() + n);
    out[p] = packet[f];
    setPayloadLength(out);
    return true;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct QVIPv6FragmentReassembler::Core : std::enable_shared_from_this<Core> {
    mutable std::mutex mutex;
    double timeout = kDefaultReassemblyTimeout;
    TimeoutCallback onTimeout;
    std::map<Key, Entry> entries;
    uint64_t bufferedBytes = 0;
    qv::dispatch::QueuePtr expiryQueue;
    std::shared_ptr<qv::dispatch::TimerSource> sweepTimer;
    std::function<double()> clock;

    double now() const {
        std::function<double()> c;
        {
            std::lock_guard lock(mutex);
            c = clock;
        }
        return c ? c() : monotonicSeconds();
    }

    void removeLocked(std::map<Key, Entry>::iterator it) {
        bufferedBytes -= std::min(bufferedBytes, it->second.bufferedBytes);
        entries.erase(it);
    }

    void expireLocked(double at, std::vector<Timeout>* timedOut) {
        for (auto it = entries.begin(); it != entries.end();) {
            const Entry& entry = it->second;
            if (at - entry.lastUpdated < timeout) {
                ++it;
                continue;
            }
            if (timedOut && entry.firstFragmentPacket &&
                timedOut->size() < kMaxTimeoutsPerPass) {
                timedOut->push_back({*entry.firstFragmentPacket, entry.flowNamespace});
            }
            auto gone = it++;
            removeLocked(gone);
        }
    }

    // Oldest first; the datagram just added goes only when it alone is left
    // over the limits.
    void trimLocked(const Key& keep) {
        while (entries.size() > kMaxEntries || bufferedBytes > kMaxBufferedBytes) {
            auto victim = entries.end();
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (it->first == keep) continue;
                if (victim == entries.end() || it->second.lastUpdated < victim->second.lastUpdated) {
                    victim = it;
                }
            }
            if (victim == entries.end()) {
                auto kept = entries.find(keep);
                if (kept != entries.end()) removeLocked(kept);
                return;
            }
            removeLocked(victim);
        }
    }

    void ensureSweepScheduledLocked() {
        if (sweepTimer || entries.empty()) return;
        const double interval = std::max(kMinimumSweepInterval, timeout * 0.25);
        const auto period = std::chrono::duration_cast<qv::dispatch::Duration>(
            std::chrono::duration<double>(interval));
        sweepTimer = qv::dispatch::TimerSource::create(expiryQueue);
        std::weak_ptr<Core> weak = weak_from_this();
        sweepTimer->setEventHandler([weak] {
            if (auto core = weak.lock()) core->sweep();
        });
        sweepTimer->setTimer(period, period, period / 10);
        sweepTimer->resume();
    }

    void cancelSweepLocked() {
        if (!sweepTimer) return;
        sweepTimer->cancel();
        sweepTimer.reset();
    }

    void sweep() {
        const double at = now();
        std::vector<Timeout> timedOut;
        {
            std::lock_guard lock(mutex);
            expireLocked(at, &timedOut);
            if (entries.empty()) cancelSweepLocked();
        }
        fire(timedOut);
    }

    void fire(const std::vector<Timeout>& timedOut) {
        if (timedOut.empty()) return;
        TimeoutCallback callback;
        {
            std::lock_guard lock(mutex);
            callback = onTimeout;
        }
        if (!callback) return;
        for (const auto& t : timedOut) callback(t.firstFragmentPacket, t.flowNamespace);
    }

    // False: nothing to hand on (buffered, repeated or dropped). True: `out`
    // holds the whole datagram.
    bool accept(std::span<const uint8_t> packet, std::span<const uint8_t> part,
                std::vector<uint8_t> prefix, const Key& key, const ipv6_fragment_info& info,
                const std::optional<std::string>& flowNamespace, double at,
                std::vector<Timeout>& timedOut, std::vector<uint8_t>& out) {
        std::lock_guard lock(mutex);
        expireLocked(at, &timedOut);

        auto it = entries.find(key);
        if (it != entries.end()) {
            const Entry& e = it->second;
            if (e.prefix != prefix || e.previousNextHeaderOffset != info.previous_next_header_offset ||
                e.nextHeader != info.next_header) {
                removeLocked(it);
                return false;
            }
        } else {
            Entry fresh;
            fresh.nextHeader = info.next_header;
            fresh.prefix = std::move(prefix);
            fresh.previousNextHeaderOffset = info.previous_next_header_offset;
            fresh.flowNamespace = flowNamespace;
            fresh.lastUpdated = at;
            it = entries.emplace(key, std::move(fresh)).first;
        }
        Entry& entry = it->second;

        const size_t start = info.fragment_offset;
        const size_t end = start + part.size();
        if (entry.totalFragmentLength != kUnknownTotal &&
            (end > entry.totalFragmentLength ||
             (info.more_fragments && end == entry.totalFragmentLength))) {
            removeLocked(it);
            return false;
        }

        // Stored parts never overlap one another, so only the part starting
        // at or before this one and the part after it can touch it.
        auto after = entry.parts.upper_bound(start);
        if (after != entry.parts.begin()) {
            const auto& [s, bytes] = *std::prev(after);
            const size_t e = s + bytes.size();
            if (s == start && e == end && std::equal(bytes.begin(), bytes.end(), part.begin())) {
                entry.lastUpdated = at;
                return false;
            }
            if (start < e) {
                removeLocked(it);
                return false;
            }
        }
        if (after != entry.parts.end() && after->first < end) {
            removeLocked(it);
            return false;
        }

        entry.parts.emplace(start, std::vector<uint8_t>(part.begin(), part.end()));
        if (start == 0) entry.firstFragmentPacket.emplace(packet.begin(), packet.end());
        entry.bufferedBytes += part.size();
        bufferedBytes += part.size();
        entry.lastUpdated = at;

        if (!info.more_fragments) {
            const bool ahead = !entry.parts.empty() &&
                               entry.parts.rbegin()->first + entry.parts.rbegin()->second.size() > end;
            if ((entry.totalFragmentLength != kUnknownTotal && entry.totalFragmentLength != end) ||
                ahead) {
                removeLocked(it);
                return false;
            }
            entry.totalFragmentLength = end;
        }

        ensureSweepScheduledLocked();
        trimLocked(key);

        it = entries.find(key);
        if (it == entries.end()) return false;
        Entry& kept = it->second;
        if (kept.totalFragmentLength == kUnknownTotal || !kept.parts.count(0)) return false;

        uint64_t sum = 0;
        for (const auto& [s, bytes] : kept.parts) {
            if (s != sum) return false;
            sum += bytes.size();
        }
        if (sum != kept.totalFragmentLength) return false;

        if (kept.prefix.size() < kFixedHeader ||
            kept.previousNextHeaderOffset >= kept.prefix.size() ||
            kept.prefix.size() + kept.totalFragmentLength - kFixedHeader > kMaxPayload) {
            removeLocked(it);
            return false;
        }
        out.clear();
        out.reserve(kept.prefix.size() + kept.totalFragmentLength);
        out = kept.prefix;
        out[kept.previousNextHeaderOffset] = kept.nextHeader;
        for (const auto& [s, bytes] : kept.parts) out.insert(out.end(), bytes.begin(), bytes.end());
        setPayloadLength(out);
        removeLocked(it);
        return true;
    }
};

QVIPv6FragmentReassembler::QVIPv6FragmentReassembler() : core_(std::make_shared<Core>()) {
    core_->expiryQueue = QVQueueManager::createQueueWithLabel("QVNE.ipv6.reassembly.expiry");
}

QVIPv6FragmentReassembler::~QVIPv6FragmentReassembler() {
    std::lock_guard lock(core_->mutex);
    core_->cancelSweepLocked();
}

std::optional<std::span<const uint8_t>> QVIPv6FragmentReassembler::processPacket(
    std::span<const uint8_t> packet, const std::optional<std::string>& flowNamespace,
    std::vector<uint8_t>& storage, bool* wasFragment) {
    if (wasFragment) *wasFragment = false;
    if (packet.empty()) return std::nullopt;
    if ((packet[0] >> 4) != 6) return packet;

    ipv6_fragment_info info;
    if (!ipv6_parse_extension_headers(packet.data(), packet.size(), &info)) return std::nullopt;
    if (!info.has_fragment_header) return packet;

    if (wasFragment) *wasFragment = true;
    if (!info.is_fragment) {
        if (!removeAtomicFragmentHeader(packet, info, storage)) return std::nullopt;
        return std::span<const uint8_t>(storage);
    }

    const size_t length = info.packet_length - info.fragment_payload_offset;
    if (length == 0 || (info.more_fragments && length % 8 != 0) ||
        info.fragment_offset + length > kMaxFragmentEnd) {
        return std::nullopt;
    }

    const Key key = datagramKey(packet, flowNamespace, info);
    std::vector<uint8_t> prefix(packet.begin(), packet.begin() + info.fragment_header_offset);
    prefix[4] = 0;
    prefix[5] = 0;
    const auto part = packet.subspan(info.fragment_payload_offset, length);
    const double now = core_->now();
    std::vector<Timeout> timedOut;
    const bool whole = core_->accept(packet, part, std::move(prefix), key, info, flowNamespace,
                                     now, timedOut, storage);
    core_->fire(timedOut);
    if (!whole) return std::nullopt;
    return std::span<const uint8_t>(storage);
}

void QVIPv6FragmentReassembler::removeAllFragments() {
    std::lock_guard lock(core_->mutex);
    core_->entries.clear();
    core_->bufferedBytes = 0;
    core_->cancelSweepLocked();
}

void QVIPv6FragmentReassembler::setOnReassemblyTimeout(TimeoutCallback callback) {
    std::lock_guard lock(core_->mutex);
    core_->onTimeout = std::move(callback);
}

double QVIPv6FragmentReassembler::reassemblyTimeout() const {
    std::lock_guard lock(core_->mutex);
    return core_->timeout;
}

void QVIPv6FragmentReassembler::setReassemblyTimeout(double seconds) {
    std::lock_guard lock(core_->mutex);
    core_->timeout = seconds;
}

uint64_t QVIPv6FragmentReassembler::bufferedBytes() const {
    std::lock_guard lock(core_->mutex);
    return core_->bufferedBytes;
}

size_t QVIPv6FragmentReassembler::entryCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
}

void QVIPv6FragmentReassembler::setClockForTesting(std::function<double()> uptimeSeconds) {
    std::lock_guard lock(core_->mutex);
    core_->clock = std::move(uptimeSeconds);
}

bool QVIPv6FragmentReassembler::sweepScheduledForTesting() const {
    std::lock_guard lock(core_->mutex);
    return core_->sweepTimer != nullptr;
}
