// IPv6 fragments entering through the TUN manager: only whole datagrams go
// on, and a datagram that never completes is answered into the TUN device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "QVIPv6ExtensionHeaders.h"
#include "QVIPv6FragmentReassembler.h"
#include "QVLogTestSupport.h"
#include "QVTUNManager.h"
#include "TunNamespaceFixture.h"

namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

constexpr auto kPatience = 20s;

template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One fragment of a UDP datagram from fd00:5e::1 to 2001:db8::7 whose
// fragmentable part (UDP header and payload) is `length` bytes.
Packet udpFragment(uint32_t id, size_t length, size_t offset, size_t size, bool more) {
    Packet p(40, 0);
    p[0] = 0x60;
    p[6] = 44;
    p[7] = 64;
    p[8] = 0xfd, p[10] = 0x00, p[11] = 0x5e, p[23] = 1;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 7;
    const uint16_t field = uint16_t(((offset / 8) << 3) | (more ? 1 : 0));
    p.insert(p.end(), {17, 0, uint8_t(field >> 8), uint8_t(field), uint8_t(id >> 24),
                       uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)});
    for (size_t i = offset; i < offset + size; ++i) {
        // The UDP header: ports 5000 → 9, length, no checksum check here.
        uint8_t b = uint8_t(i * 13);
        if (i == 0) b = 0x13;
        if (i == 1) b = 0x88;
        if (i == 2) b = 0;
        if (i == 3) b = 9;
        if (i == 4) b = uint8_t(length >> 8);
        if (i == 5) b = uint8_t(length);
        p.push_back(b);
    }
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
    return p;
}

class CapturingDelegate : public QVTUNManagerDelegate {
public:
    void sendDataToTUN(const Packet& packet, int family) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(packet, family);
    }
    void sendDatasToTUN(const std::vector<Packet>& packets,
                        const std::vector<int>& families) override {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < packets.size(); ++i) sent.emplace_back(packets[i], families[i]);
    }
    std::mutex mutex;
    std::vector<std::pair<Packet, int>> sent;
};

class TUNFragmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager().stop();
        manager().setIPv6Enabled(true);
        manager().start();
    }
    void TearDown() override {
        manager().setDelegate({});
        manager().ipv6FragmentReassemblerForTesting().setClockForTesting(nullptr);
        manager().ipv6FragmentReassemblerForTesting().removeAllFragments();
    }
    static QVTUNManager& manager() { return QVTUNManager::sharedInstance(); }
    // The reassembler's clock while a test drives it; a member, so it
    // outlives the test body for a sweep that reads it before TearDown.
    std::atomic<double> now_{5000};
};

}  // namespace

TEST_F(TUNFragmentTest, OnlyWholeDatagramsReachTheUDPPath) {
    qv::test::LogCapture log;
    const size_t length = 1200;
    const Packet first = udpFragment(77, length, 0, 1000, true);
    const Packet last = udpFragment(77, length, 1000, 200, false);
    const std::string line = "Unknown UDP packet: " + std::to_string(40 + length) + " bytes";
    // Single entry: one fragment alone goes nowhere.
    manager().receiveDataFromTUN(last);
    QVTUNManager::udpQueueForTesting()->sync([] {});
    EXPECT_EQ(log.count("Unknown UDP packet"), 0u);
    manager().receiveDataFromTUN(first);
    EXPECT_TRUE(eventually([&] { return log.count(line) == 1; })) << line;

    // Batch entry, second datagram, fragments in one batch.
    manager().receiveDatasFromTUN({udpFragment(78, length, 0, 1000, true),
                                   udpFragment(78, length, 1000, 200, false)});
    EXPECT_TRUE(eventually([&] { return log.count(line) == 2; })) << line;
    QVTUNManager::udpQueueForTesting()->sync([] {});
    EXPECT_EQ(log.count("Unknown UDP packet"), 2u) << "no fragment went on by itself";
    EXPECT_EQ(manager().ipv6FragmentReassemblerForTesting().entryCount(), 0u);

    // stop forgets what is held.
    manager().receiveDataFromTUN(udpFragment(79, length, 0, 1000, true));
    EXPECT_EQ(manager().ipv6FragmentReassemblerForTesting().entryCount(), 1u);
    manager().stop();
    EXPECT_EQ(manager().ipv6FragmentReassemblerForTesting().entryCount(), 0u);
}

TEST_F(TUNFragmentTest, ExpiredDatagramIsAnsweredIntoTheDevice) {
    auto delegate = std::make_shared<CapturingDelegate>();
    manager().setDelegate(delegate);
    auto& reassembler = manager().ipv6FragmentReassemblerForTesting();
    reassembler.setClockForTesting([this] { return now_.load(); });

    const Packet first = udpFragment(90, 3000, 0, 1448, true);
    manager().receiveDataFromTUN(first);
    ASSERT_EQ(reassembler.entryCount(), 1u);
    now_ = 5000 + 30;
    // The next fragment anywhere (or the sweep) finds the expired datagram.
    manager().receiveDataFromTUN(udpFragment(91, 3000, 1448, 1448, true));

    const auto expected = icmpv6_reassembly_time_exceeded(first);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(delegate->mutex);
        return !delegate->sent.empty();
    }));
    std::lock_guard lock(delegate->mutex);
    ASSERT_EQ(delegate->sent.size(), 1u);
    EXPECT_EQ(delegate->sent[0].first, *expected);
    EXPECT_EQ(delegate->sent[0].second, QVTUNManager::kFamilyIPv6);
}

// The kernel in the namespace fragments a 3000-byte UDP datagram for the
// device's 1500-byte MTU; the manager sees it whole.
TEST_F(TUNFragmentTest, KernelFragmentedDatagramArrivesWhole) {
    tuntest::TunNamespaceFixture fixture;
    const std::string why = fixture.start(manager());
    if (!why.empty()) GTEST_SKIP() << why;
    qv::test::LogCapture log;
    const int fd = fixture.socketInNamespace(AF_INET6, SOCK_DGRAM);
    ASSERT_GE(fd, 0) << strerror(errno);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(4242);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &to.sin6_addr), 1);
    const std::vector<uint8_t> payload(3000, 0x5A);
    const uint64_t readBefore = fixture.packetsRead();
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              ssize_t(payload.size()))
        << strerror(errno);
    // The UDP path names the datagram it takes in, with its whole length.
    const std::string line = "destination=2001:db8::7:4242 length=3000";
    EXPECT_TRUE(eventually([&] { return log.contains(line); })) << line;
    EXPECT_GE(fixture.packetsRead() - readBefore, 3u) << "the kernel sent it in fragments";
    ::close(fd);
    fixture.stop();
}
