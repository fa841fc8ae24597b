#include "QVIPv6FragmentReassembler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "QVIPv6ExtensionHeaders.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kUDP = 17;
constexpr uint8_t kTCP = 6;
constexpr uint8_t kFragmentHeader = 44;

// Fixed IPv6 header from 2001:db8::1 to 2001:db8::2 naming `next`; the
// payload length is set by finish().
Bytes fixedHeader(uint8_t next, uint8_t hopLimit = 64) {
    Bytes p(40, 0);
    p[0] = 0x60;
    p[6] = next;
    p[7] = hopLimit;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
    return p;
}

void finish(Bytes& p) {
    const size_t length = p.size() - 40;
    p[4] = uint8_t(length >> 8);
    p[5] = uint8_t(length);
}

// The fragmentable part of a datagram: recognisable, position-dependent bytes.
Bytes datagramData(size_t length, uint8_t seed = 3) {
    Bytes d(length);
    for (size_t i = 0; i < length; ++i) d[i] = uint8_t(i * 7 + seed + (i >> 8));
    return d;
}

struct Frag {
    size_t offset;
    size_t length;
    bool more;
};

struct Datagram {
    uint8_t upper = kUDP;
    uint32_t id = 0x01020304;
    bool hopByHop = false;  // an unfragmentable extension header before the fragment header
    uint8_t hopLimit = 64;
    Bytes data;

    // The unfragmented datagram this stands for.
    Bytes whole() const {
        Bytes p = fixedHeader(hopByHop ? 0 : upper, hopLimit);
        if (hopByHop) p.insert(p.end(), {upper, 0, 1, 4, 0, 0, 0, 0});
        p.insert(p.end(), data.begin(), data.end());
        finish(p);
        return p;
    }

    // One fragment; `bytes` replaces the data slice when given.
    Bytes fragment(const Frag& f, const Bytes* bytes = nullptr) const {
        Bytes p = fixedHeader(hopByHop ? 0 : kFragmentHeader, hopLimit);
        if (hopByHop) p.insert(p.end(), {kFragmentHeader, 0, 1, 4, 0, 0, 0, 0});
        const uint16_t field = uint16_t(((f.offset / 8) << 3) | (f.more ? 1 : 0));
        p.insert(p.end(), {upper, 0, uint8_t(field >> 8), uint8_t(field), uint8_t(id >> 24),
                           uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)});
        if (bytes) {
            p.insert(p.end(), bytes->begin(), bytes->end());
        } else {
            const size_t end = std::min(f.offset + f.length, data.size());
            if (f.offset < end) p.insert(p.end(), data.begin() + f.offset, data.begin() + end);
        }
        finish(p);
        return p;
    }
};

std::optional<Bytes> feed(QVIPv6FragmentReassembler& r, const Bytes& packet,
                          const std::optional<std::string>& space = std::nullopt,
                          bool* wasFragment = nullptr) {
    Bytes storage;
    auto out = r.processPacket(packet, space, storage, wasFragment);
    if (!out) return std::nullopt;
    return Bytes(out->begin(), out->end());
}

// A clock the test moves by hand.
struct ManualClock {
    std::mutex mutex;
    double now = 1000;
    void set(double t) {
        std::lock_guard lock(mutex);
        now = t;
    }
    std::function<double()> function() {
        return [this] {
            std::lock_guard lock(mutex);
            return now;
        };
    }
};

// What scapy, parsing independently, says about an ICMPv6 packet: type,
// code, whether the checksum it recomputes matches, hop limit, payload
// length, and the quoted length. Empty when scapy is missing.
std::string scapyReading(const Bytes& packet) {
    std::string hex;
    char two[3];
    for (uint8_t b : packet) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const std::string script =
        "import sys\n"
        "from scapy.all import IPv6, ICMPv6TimeExceeded, raw\n"
        "p = IPv6(bytes.fromhex(sys.argv[1]))\n"
        "t = p[ICMPv6TimeExceeded]\n"
        "got = t.cksum\n"
        "p2 = IPv6(bytes.fromhex(sys.argv[1]))\n"
        "del p2[ICMPv6TimeExceeded].cksum\n"
        "want = IPv6(raw(p2))[ICMPv6TimeExceeded].cksum\n"
        "print(t.type, t.code, int(got == want), p.hlim, p.plen, p.src, p.dst, "
        "len(raw(t)) - 8)\n";
    // Debian's interpreter, where python3-scapy installs.
    const std::string command = "/usr/bin/python3 -c '" + script + "' " + hex + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

// ---- Packets that need no reassembly ------------------------------------------

TEST(IPv6FragmentReassembler, PassesUnfragmentedPacketsThroughWithoutCopying) {
    QVIPv6FragmentReassembler r;
    Bytes v4(28, 0);
    v4[0] = 0x45;
    Bytes v6 = fixedHeader(kUDP);
    v6.resize(48);
    finish(v6);
    for (const Bytes* p : {&v4, &v6}) {
        Bytes storage;
        bool was = true;
        auto out = r.processPacket(*p, std::nullopt, storage, &was);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data(), p->data()) << "the packet itself, not a copy";
        EXPECT_EQ(out->size(), p->size());
        EXPECT_FALSE(was);
    }
    Bytes storage;
    EXPECT_FALSE(r.processPacket({}, std::nullopt, storage));
    Bytes broken = v6;
    broken[5] = 200;  // length field beyond the buffer
    EXPECT_FALSE(r.processPacket(broken, std::nullopt, storage));
}

TEST(IPv6FragmentReassembler, AtomicFragmentLosesItsFragmentHeader) {
    for (bool hopByHop : {false, true}) {
        SCOPED_TRACE(hopByHop ? "behind a hop-by-hop header" : "after the fixed header");
        QVIPv6FragmentReassembler r;
        Datagram d;
        d.upper = kTCP;
        d.hopByHop = hopByHop;
        d.data = datagramData(60);
        const Bytes atomic = d.fragment({0, 60, false});
        bool was = false;
        auto out = feed(r, atomic, std::nullopt, &was);
        ASSERT_TRUE(out);
        EXPECT_TRUE(was);
        EXPECT_EQ(*out, d.whole());
        EXPECT_EQ(out->size(), atomic.size() - 8);
        EXPECT_EQ(r.entryCount(), 0u) << "nothing is held for an atomic fragment";
    }
}

// ---- Fragment sequences --------------------------------------------------------

TEST(IPv6FragmentReassembler, FragmentSequences) {
    const Bytes sameRangeOtherBytes(16, 0xEE);
    struct Step {
        Frag frag;
        const Bytes* bytes = nullptr;  // replaces the datagram's own slice
    };
    struct Case {
        const char* name;
        size_t length;          // of the fragmentable part
        bool hopByHop;
        std::vector<Step> steps;
        int completesAt;        // index of the step that yields the datagram; -1 never
        size_t entriesLeft;
        uint8_t upper = kUDP;
    };
    const Case cases[] = {
        {"in order", 40, false, {{{0, 16, true}}, {{16, 16, true}}, {{32, 8, false}}}, 2, 0},
        {"reverse order", 40, false, {{{32, 8, false}}, {{16, 16, true}}, {{0, 16, true}}}, 2, 0},
        {"middle last", 40, false, {{{0, 16, true}}, {{32, 8, false}}, {{16, 16, true}}}, 2, 0},
        {"unfragmentable header kept", 40, true, {{{16, 24, false}}, {{0, 16, true}}}, 1, 0},
        {"exact repeats ignored", 40, false,
         {{{0, 16, true}}, {{0, 16, true}}, {{16, 24, false}}}, 2, 0},
        {"overlap drops the datagram whole", 40, false,
         {{{0, 24, true}}, {{16, 16, true}}, {{32, 8, false}}}, -1, 1},
        {"overlap then the missing pieces again still never completes", 40, false,
         {{{0, 24, true}}, {{16, 24, false}}, {{24, 16, false}}}, -1, 1},
        {"same range other bytes is an overlap", 40, false,
         {{{0, 16, true}}, {{0, 16, true}, &sameRangeOtherBytes}, {{16, 24, false}}}, -1, 1},
        {"part inside another", 40, false, {{{0, 32, true}}, {{8, 8, true}}, {{32, 8, false}}},
         -1, 1},
        {"fragment past the known end", 48, false, {{{0, 16, true}}, {{24, 8, false}},
         {{32, 16, false}}}, -1, 0},
        {"non-last fragment reaching the known end", 40, false,
         {{{24, 16, false}}, {{16, 24, true}}}, -1, 0},
        {"second last fragment with another end", 48, false,
         {{{0, 16, true}}, {{40, 8, false}}, {{16, 16, false}}}, -1, 0},
        {"non-last fragment not a multiple of 8", 200, false, {{{0, 100, true}}}, -1, 0},
        {"empty fragment", 40, false, {{{16, 0, true}}}, -1, 0},
        {"fragment ending past 65535", 65544, false, {{{65528, 16, false}}}, -1, 0},
        {"gap keeps waiting", 48, false, {{{0, 16, true}}, {{32, 16, false}}}, -1, 1},
        // The first fragment need not hold the whole TCP header: the whole
        // datagram does, and only the whole datagram is looked at.
        {"first fragment without the upper-layer header", 40, false,
         {{{8, 32, false}}, {{0, 8, true}}}, 1, 0, kTCP},
        // 8191 fragments of 8 bytes plus a last one of 7: the largest payload.
        {"many small fragments up to 65535 bytes", 65535, false, {}, 8191, 0},
        {"reassembled payload over 65535 with its extension header", 65535, true,
         {{{0, 32000, true}}, {{32000, 32000, true}}, {{64000, 1535, false}}}, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVIPv6FragmentReassembler r;
        Datagram d;
        d.upper = c.upper;
        d.hopByHop = c.hopByHop;
        d.data = datagramData(c.length);
        std::vector<Step> steps = c.steps;
        if (steps.empty()) {
            for (size_t o = 0; o + 8 <= 65528; o += 8) steps.push_back({{o, 8, true}});
            steps.push_back({{65528, 7, false}});
        }
        int completed = -1;
        Bytes result;
        for (size_t i = 0; i < steps.size(); ++i) {
            auto out = feed(r, d.fragment(steps[i].frag, steps[i].bytes));
            if (out) {
                EXPECT_EQ(completed, -1) << "completed twice";
                completed = int(i);
                result = *out;
            }
        }
        EXPECT_EQ(completed, c.completesAt);
        if (completed >= 0) {
            EXPECT_EQ(result, d.whole());
            ipv6_fragment_info info;
            ASSERT_TRUE(ipv6_parse_extension_headers(result.data(), result.size(), &info));
            EXPECT_EQ(info.next_header, c.upper);
            EXPECT_FALSE(info.has_fragment_header);
        }
        EXPECT_EQ(r.entryCount(), c.entriesLeft);
        if (c.entriesLeft == 0) {
            EXPECT_EQ(r.bufferedBytes(), 0u);
        }
    }
}

TEST(IPv6FragmentReassembler, FragmentsDisagreeingWithTheirDatagramDropItWhole) {
    QVIPv6FragmentReassembler r;
    Datagram d;
    d.data = datagramData(40);
    ASSERT_FALSE(feed(r, d.fragment({0, 16, true})));
    Datagram otherHop = d;
    otherHop.hopLimit = 3;
    EXPECT_FALSE(feed(r, otherHop.fragment({16, 24, false})));
    EXPECT_EQ(r.entryCount(), 0u) << "the datagram is gone, not just the stray fragment";
    EXPECT_EQ(r.bufferedBytes(), 0u);
}

TEST(IPv6FragmentReassembler, FlowNamespacesNeverCombine) {
    QVIPv6FragmentReassembler r;
    Datagram d;
    d.data = datagramData(40);
    const Bytes first = d.fragment({0, 16, true});
    const Bytes last = d.fragment({16, 24, false});
    EXPECT_FALSE(feed(r, first, std::string("peer-a")));
    EXPECT_FALSE(feed(r, last, std::string("peer-b")));
    EXPECT_FALSE(feed(r, last, std::nullopt));
    // A namespace whose bytes end like the next one's begin stays apart too.
    EXPECT_FALSE(feed(r, last, std::string("peer-a\x20")));
    EXPECT_EQ(r.entryCount(), 4u);
    auto whole = feed(r, last, std::string("peer-a"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, d.whole());
    auto other = feed(r, first, std::string("peer-b"));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, d.whole());
    // Absent and empty are the same namespace.
    EXPECT_TRUE(feed(r, first, std::string()));
}

TEST(IPv6FragmentReassembler, DatagramLimitEvictsTheLeastRecentlyUpdated) {
    ManualClock clock;
    QVIPv6FragmentReassembler r;
    r.setClockForTesting(clock.function());
    std::vector<Datagram> datagrams(QVIPv6FragmentReassembler::kMaxEntries + 1);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        datagrams[i].id = uint32_t(i + 1);
        datagrams[i].data = datagramData(40, uint8_t(i));
    }
    for (size_t i = 0; i < QVIPv6FragmentReassembler::kMaxEntries; ++i) {
        clock.set(1000 + double(i) * 0.01);
        ASSERT_FALSE(feed(r, datagrams[i].fragment({0, 16, true})));
    }
    // The oldest is refreshed by a repeat, so the second oldest is the victim.
    clock.set(1010);
    EXPECT_FALSE(feed(r, datagrams[0].fragment({0, 16, true})));
    clock.set(1011);
    EXPECT_FALSE(feed(r, datagrams.back().fragment({0, 16, true})));
    EXPECT_EQ(r.entryCount(), QVIPv6FragmentReassembler::kMaxEntries);
    EXPECT_EQ(r.bufferedBytes(), 16u * QVIPv6FragmentReassembler::kMaxEntries);
    EXPECT_FALSE(feed(r, datagrams[1].fragment({16, 24, false}))) << "evicted";
    EXPECT_TRUE(feed(r, datagrams[0].fragment({16, 24, false})));
    EXPECT_TRUE(feed(r, datagrams.back().fragment({16, 24, false})));
}

TEST(IPv6FragmentReassembler, ByteLimitEvictsTheLeastRecentlyUpdated) {
    ManualClock clock;
    QVIPv6FragmentReassembler r;
    r.setClockForTesting(clock.function());
    constexpr size_t kPiece = 60000;
    const size_t fit = QVIPv6FragmentReassembler::kMaxBufferedBytes / kPiece;  // 69
    std::vector<Datagram> datagrams(fit + 1);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        datagrams[i].id = uint32_t(100 + i);
        datagrams[i].data = datagramData(kPiece + 8, uint8_t(i));
        clock.set(1000 + double(i) * 0.01);
        ASSERT_FALSE(feed(r, datagrams[i].fragment({0, kPiece, true})));
        EXPECT_LE(r.bufferedBytes(), QVIPv6FragmentReassembler::kMaxBufferedBytes);
    }
    EXPECT_EQ(r.entryCount(), fit);
    EXPECT_FALSE(feed(r, datagrams[0].fragment({kPiece, 8, false}))) << "the oldest went";
    EXPECT_TRUE(feed(r, datagrams[1].fragment({kPiece, 8, false})));
    EXPECT_TRUE(feed(r, datagrams.back().fragment({kPiece, 8, false})));
}

TEST(IPv6FragmentReassembler, CallersOnSeveralThreadsEachGetTheirDatagrams) {
    QVIPv6FragmentReassembler r;
    constexpr int kThreads = 4;
    constexpr uint32_t kEach = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&r, &wrong, t] {
            const std::string space = "peer-" + std::to_string(t);
            for (uint32_t i = 0; i < kEach; ++i) {
                Datagram d;
                d.id = i;  // the same identifications on every thread: only the namespace differs
                d.data = datagramData(64, uint8_t(t * 31 + i));
                if (feed(r, d.fragment({32, 32, false}), space)) ++wrong;
                auto whole = feed(r, d.fragment({0, 32, true}), space);
                if (!whole || *whole != d.whole()) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(r.entryCount(), 0u);
    EXPECT_EQ(r.bufferedBytes(), 0u);
}

// ---- Time-out ------------------------------------------------------------------

TEST(IPv6FragmentReassembler, ExpiryFoundByTheNextFragmentNotifiesWithTheFirstFragment) {
    ManualClock clock;
    std::vector<std::pair<Bytes, std::optional<std::string>>> calls;
    QVIPv6FragmentReassembler r;
    EXPECT_EQ(r.reassemblyTimeout(), 30);
    r.setClockForTesting(clock.function());
    const auto caller = std::this_thread::get_id();
    r.setOnReassemblyTimeout([&](const Bytes& first, const std::optional<std::string>& space) {
        EXPECT_EQ(std::this_thread::get_id(), caller) << "on the thread that found it";
        calls.emplace_back(first, space);
    });

    Datagram withFirst, withoutFirst, trigger;
    withFirst.id = 1, withoutFirst.id = 2, trigger.id = 3;
    withFirst.data = datagramData(1600);
    withoutFirst.data = datagramData(40);
    trigger.data = datagramData(40);
    const Bytes first = withFirst.fragment({0, 1448, true});
    clock.set(1000);
    ASSERT_FALSE(feed(r, first, std::string("node")));
    ASSERT_FALSE(feed(r, withoutFirst.fragment({16, 24, false})));
    clock.set(1029.9);
    ASSERT_FALSE(feed(r, trigger.fragment({16, 24, false})));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(r.entryCount(), 3u);

    clock.set(1030);
    ASSERT_FALSE(feed(r, trigger.fragment({0, 8, true})));
    ASSERT_EQ(calls.size(), 1u) << "no notice for the datagram whose first fragment never came";
    EXPECT_EQ(calls[0].first, first);
    EXPECT_EQ(calls[0].second, std::optional<std::string>("node"));
    EXPECT_EQ(r.entryCount(), 1u);
    EXPECT_EQ(r.bufferedBytes(), 24u + 8u);
    // The late second half of the expired datagram starts afresh, alone.
    EXPECT_FALSE(feed(r, withFirst.fragment({1448, 152, false})));

    // The answer built from the fragment, as an independent parser reads it.
    auto message = icmpv6_reassembly_time_exceeded(calls[0].first);
    ASSERT_TRUE(message);
    ASSERT_GT(first.size(), kICMPv6TimeExceededQuoteLimit);
    EXPECT_EQ(message->size(), 1280u);
    const std::string reading = scapyReading(*message);
    if (reading.empty()) GTEST_SKIP() << "python3-scapy missing (scripts/install-deps.sh)";
    EXPECT_EQ(reading, "3 1 1 64 1240 2001:db8::2 2001:db8::1 1232");
}

TEST(IPv6FragmentReassembler, ExpiryPassNotifiesAtMostSixteen) {
    ManualClock clock;
    size_t calls = 0;
    QVIPv6FragmentReassembler r;
    r.setClockForTesting(clock.function());
    r.setOnReassemblyTimeout([&](const Bytes&, const std::optional<std::string>&) { ++calls; });
    for (uint32_t i = 0; i < 20; ++i) {
        Datagram d;
        d.id = 50 + i;
        d.data = datagramData(40);
        ASSERT_FALSE(feed(r, d.fragment({0, 16, true})));
    }
    clock.set(1031);
    Datagram trigger;
    trigger.data = datagramData(40);
    ASSERT_FALSE(feed(r, trigger.fragment({0, 16, true})));
    EXPECT_EQ(calls, QVIPv6FragmentReassembler::kMaxTimeoutsPerPass);
    EXPECT_EQ(r.entryCount(), 1u) << "all twenty expired, notified or not";
}

TEST(IPv6FragmentReassembler, SweepExpiresOnItsQueueAndStopsWhenEmpty) {
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> firsts;
    QVIPv6FragmentReassembler r;
    r.setClockForTesting(clock.function());
    r.setReassemblyTimeout(0.2);  // sweeps every 0.05 s of real time
    r.setOnReassemblyTimeout([&](const Bytes& first, const std::optional<std::string>&) {
        std::lock_guard lock(mutex);
        firsts.push_back(first);
        changed.notify_all();
    });
    Datagram d;
    d.data = datagramData(40);
    const Bytes first = d.fragment({0, 16, true});
    EXPECT_FALSE(r.sweepScheduledForTesting());
    ASSERT_FALSE(feed(r, first));
    EXPECT_TRUE(r.sweepScheduledForTesting());
    // The clock stands still: sweeps come and go, the datagram stays.
    // Then it moves past the time-out and the next sweep finds it.
    clock.set(1000.5);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !firsts.empty(); }));
        EXPECT_EQ(firsts.size(), 1u);
        EXPECT_EQ(firsts[0], first);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (r.sweepScheduledForTesting() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(r.sweepScheduledForTesting()) << "the sweep ends with the last datagram";
    EXPECT_EQ(r.entryCount(), 0u);
}

TEST(IPv6FragmentReassembler, RemoveAllFragmentsForgetsEverythingQuietly) {
    ManualClock clock;
    size_t calls = 0;
    QVIPv6FragmentReassembler r;
    r.setClockForTesting(clock.function());
    r.setOnReassemblyTimeout([&](const Bytes&, const std::optional<std::string>&) { ++calls; });
    Datagram d;
    d.data = datagramData(40);
    ASSERT_FALSE(feed(r, d.fragment({0, 16, true})));
    r.removeAllFragments();
    EXPECT_EQ(r.entryCount(), 0u);
    EXPECT_EQ(r.bufferedBytes(), 0u);
    EXPECT_FALSE(r.sweepScheduledForTesting());
    clock.set(2000);
    EXPECT_FALSE(feed(r, d.fragment({16, 24, false})));
    EXPECT_EQ(calls, 0u);
}

// ---- The time-exceeded message --------------------------------------------------

TEST(IPv6FragmentReassembler, TimeExceededMessage) {
    Datagram d;
    d.data = datagramData(3000);
    const Bytes large = d.fragment({0, 1448, true});
    const Bytes small = d.fragment({0, 64, true});
    for (const Bytes* p : {&large, &small}) {
        auto message = icmpv6_reassembly_time_exceeded(*p);
        ASSERT_TRUE(message);
        const size_t quoted = std::min<size_t>(p->size(), kICMPv6TimeExceededQuoteLimit);
        ASSERT_EQ(message->size(), 48 + quoted);
        EXPECT_LE(message->size(), 1280u);
        EXPECT_TRUE(std::equal(p->begin(), p->begin() + quoted, message->begin() + 48));
        const std::string reading = scapyReading(*message);
        if (reading.empty()) GTEST_SKIP() << "python3-scapy missing (scripts/install-deps.sh)";
        EXPECT_EQ(reading, "3 1 1 64 " + std::to_string(8 + quoted) +
                               " 2001:db8::2 2001:db8::1 " + std::to_string(quoted));
    }

    Bytes unspecified = small;
    std::fill(unspecified.begin() + 8, unspecified.begin() + 24, 0);
    Bytes fromMulticast = small;
    fromMulticast[8] = 0xFF;
    Bytes toMulticast = small;
    toMulticast[24] = 0xFF;
    Bytes v4 = small;
    v4[0] = 0x45;
    for (const Bytes* p : {&unspecified, &fromMulticast, &toMulticast, &v4}) {
        EXPECT_FALSE(icmpv6_reassembly_time_exceeded(*p));
    }
    EXPECT_FALSE(icmpv6_reassembly_time_exceeded(Bytes(39, 0x60)));
}
