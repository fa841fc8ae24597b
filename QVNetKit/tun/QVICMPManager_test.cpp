#include "QVICMPManager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "DNSRefuseSystemResolver.h"
#include "ICMPTestPackets.h"
#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVLogTestSupport.h"
#include "QVTUNManager.h"
#include "SocketTestPeers.h"
#include "TunNamespaceFixture.h"

namespace {

using namespace icmptest;
using namespace std::chrono_literals;

QVICMPManager& icmp() { return QVICMPManager::sharedInstance(); }
QVTUNManager& tun() { return QVTUNManager::sharedInstance(); }

// scapy, from Debian's python3-scapy, reads each packet on its own: the
// fields as it sees them and whether rebuilding it with every checksum
// computed afresh gives the same bytes.
constexpr const char* kScapyReader = R"PY(
import sys
from scapy.all import IP, IPv6, ICMP, raw
for text in sys.argv[1:]:
    data = bytes.fromhex(text)
    if data[0] >> 4 == 4:
        p = IP(data)
        m = p[ICMP]
        q = IP(data)
        del q.chksum
        del q[ICMP].chksum
        fields = ["4", p.src, p.dst, p.ttl, m.type, m.code, m.id, m.seq, bytes(m.payload).hex()]
    else:
        p = IPv6(data)
        m = p.payload
        q = IPv6(data)
        del q.payload.cksum
        fields = ["6", p.src, p.dst, p.hlim, m.type, m.code, m.id, m.seq, bytes(m.data).hex()]
    fields.append("checksums-ok" if raw(q) == data else "checksums-wrong")
    print("|".join(str(f) for f in fields))
)PY";

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// scapy's reading of each packet, one line each; empty when scapy is missing.
std::vector<std::string> scapyRead(const std::vector<Bytes>& packets) {
    if (sockettest::runProgram({"/usr/bin/python3", "-c", "import scapy.all"}) != 0) return {};
    sockettest::TempDir dir;
    std::vector<std::string> args{"/usr/bin/python3", "-c", kScapyReader};
    for (const auto& p : packets) args.push_back(hex(p));
    const std::string out = dir.file("out");
    EXPECT_EQ(sockettest::runProgram(args, out), 0) << sockettest::readFile(out);
    std::vector<std::string> lines;
    std::istringstream in(sockettest::readFile(out));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find('|') != std::string::npos) lines.push_back(line);
    return lines;
}

TEST(QVICMPManager, EchoRepliesAreBuiltForEchoRequestsOnly) {
    struct Case {
        const char* name;
        Bytes request;
        std::string scapy;  // the reply as scapy reads it; empty: no reply
    };
    const Bytes data = pattern(56);
    const std::string dataHex = hex(data);
    const Case cases[] = {
        {"IPv4 to 8.8.8.8", icmp4(8, 0, 0x1F2E, 3, data),
         "4|8.8.8.8|10.9.0.2|64|0|0|7982|3|" + dataHex + "|checksums-ok"},
        {"IPv4 with options", icmp4(8, 0, 1, 2, pattern(9), withOptions({1, 1, 1, 0})),
         "4|8.8.8.8|10.9.0.2|64|0|0|1|2|" + hex(pattern(9)) + "|checksums-ok"},
        {"IPv4 with a stray code keeps it", icmp4(8, 5, 1, 2, {}),
         "4|8.8.8.8|10.9.0.2|64|0|5|1|2||checksums-ok"},
        {"IPv4 with a bad checksum", spoiledChecksumFor(icmp4(8, 0, 4, 5, data), 20),
         "4|8.8.8.8|10.9.0.2|64|0|0|4|5|" + dataHex + "|checksums-ok"},
        {"IPv6 to a fake address", icmp6(128, 0, 0xBEEF, 1, data, toV6("fd12:1:1:1::5")),
         "6|fd12:1:1:1::5|fd00:5e::1|64|129|0|48879|1|" + dataHex + "|checksums-ok"},
        {"IPv6 with an odd payload", icmp6(128, 0, 2, 3, pattern(7)),
         "6|2001:db8::7|fd00:5e::1|64|129|0|2|3|" + hex(pattern(7)) + "|checksums-ok"},
        {"IPv4 echo reply", icmp4(0, 0, 1, 1, data), ""},
        {"IPv4 timestamp request", icmp4(13, 0, 1, 1, pattern(12)), ""},
        {"IPv4 UDP", withByte(icmp4(8, 0, 1, 1, data), 9, 17), ""},
        {"IPv6 echo reply", icmp6(129, 0, 1, 1, data), ""},
        {"IPv6 below 48 bytes", truncatedBy(icmp6(128, 0, 1, 1, {}), 1), ""},
        {"IPv6 not naming ICMPv6", withByte(icmp6(128, 0, 1, 1, data), 6, 0), ""},
        {"below 28 bytes", truncatedBy(icmp4(8, 0, 1, 1, {}), 1), ""},
    };
    std::vector<Bytes> replies;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = QVICMPManager::echoReplyForRequestData(c.request);
        ASSERT_EQ(reply.has_value(), !c.scapy.empty());
        if (!reply) continue;
        ASSERT_EQ(reply->size(), c.request.size());
        // Everything but addresses, hop limit, type and checksums stays.
        const bool v6 = (c.request[0] >> 4) == 6;
        const size_t icmpAt = v6 ? 40 : size_t(c.request[0] & 15) * 4;
        EXPECT_TRUE(std::equal(reply->begin() + ptrdiff_t(icmpAt) + 4, reply->end(),
                               c.request.begin() + ptrdiff_t(icmpAt) + 4));
        if (!v6) {
            EXPECT_EQ((*reply)[4] << 8 | (*reply)[5], 0x1234) << "identification kept";
        }
        replies.push_back(*reply);
        expected.push_back(c.scapy);
    }
    const auto read = scapyRead(replies);
    if (read.empty()) GTEST_SKIP() << "no python3-scapy to read the replies with";
    EXPECT_EQ(read, expected);
}

// ---- Intake ------------------------------------------------------------------------

class Recorder final : public QVTUNManagerDelegate {
public:
    void sendDataToTUN(const Bytes& packet, int family) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(packet, family);
    }
    void sendDatasToTUN(const std::vector<Bytes>& packets,
                        const std::vector<int>& families) override {
        for (size_t i = 0; i < packets.size(); ++i) sendDataToTUN(packets[i], families[i]);
    }
    std::vector<std::pair<Bytes, int>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
    std::mutex mutex;
    std::vector<std::pair<Bytes, int>> sent;
};

struct Resent {
    Bytes message;
    Bytes sockaddr;
    bool IPv6;
};

class ICMPIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dnstest::refuseSystemResolver();
        tun().setDelegate(recorder_);
        icmp().setPingSupport(true);
        icmp().setICMPAutoReply(true);
        icmp().setSenderForTesting([this](const Bytes& m, const Bytes& a, bool v6) {
            std::lock_guard lock(mutex_);
            resent_.push_back({m, a, v6});
        });
    }
    void TearDown() override {
        icmp().setSenderForTesting(nullptr);
        icmp().setICMPAutoReply(true);
        icmp().setPingSupport(true);
        tun().setDelegate({});
        if (!hosts_.empty()) QVDNSManager::sharedInstance().removeHosts(hosts_);
        QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);
        QVDNSManager::_setSystemLookupForTesting(nullptr);
    }
    // Waits until the query queue ran what was queued (and the resolver's
    // completions queued behind it, bounded).
    std::vector<Resent> resent(size_t atLeast = 0) {
        icmp().queryQueue()->sync([] {});
        sockettest::waitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                return resent_.size() >= atLeast;
            },
            atLeast ? 10000ms : 0ms);
        std::lock_guard lock(mutex_);
        return std::exchange(resent_, {});
    }
    void addHost(const std::string& line) {
        auto parsed = qv_dns_hosts_from_text(line);
        QVDNSManager::sharedInstance().addHosts(parsed);
        hosts_.insert(hosts_.end(), parsed.begin(), parsed.end());
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::mutex mutex_;
    std::vector<Resent> resent_;
    std::vector<std::shared_ptr<QVHost>> hosts_;
};

Bytes sockaddrOf(const std::string& text) {
    const bool v6 = text.find(':') != std::string::npos;
    return *QVICMPManager::sockaddrFromIPString(text, v6);
}

// A fake address handed out for `name` (A or AAAA).
std::string fakeAddressFor(const std::string& name, bool v6) {
    Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        query.push_back(uint8_t(dot - start));
        query.insert(query.end(), name.begin() + ptrdiff_t(start), name.begin() + ptrdiff_t(dot));
        start = dot + 1;
    }
    query.insert(query.end(), {0, 0, uint8_t(v6 ? 28 : 1), 0, 1});
    EXPECT_TRUE(QVFakeDNSManager::sharedInstance().fakeDNSRecordForDNSRequest(query));
    for (const auto& [address, n] : QVFakeDNSManager::sharedInstance().reverse())
        if (n == name && (address.find(':') != std::string::npos) == v6) return address;
    return {};
}

TEST_F(ICMPIntakeTest, EchoRequestsOfBothFamiliesAreAnsweredIntoTheTUN) {
    const Bytes v4 = icmp4(8, 0, 9, 1, pattern(56), toV4("203.0.113.7"));
    const Bytes v6 = icmp6(128, 0, 9, 1, pattern(56), toV6("2001:db8::7"));
    ASSERT_TRUE(icmp().checkAndRevceiveData(v4));
    ASSERT_TRUE(icmp().checkAndRevceiveData(v6));
    const auto sent = recorder_->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(*QVICMPManager::echoReplyForRequestData(v4), 2));
    EXPECT_EQ(sent[1], std::make_pair(*QVICMPManager::echoReplyForRequestData(v6), 30));
    EXPECT_TRUE(resent().empty()) << "a local reply sends nothing to the network";
}

TEST_F(ICMPIntakeTest, WithLocalRepliesOffEchoRequestsAreResentAsTheyCame) {
    icmp().setICMPAutoReply(false);
    const Bytes v4 = icmp4(8, 0, 0x0A0B, 7, pattern(20), toV4("192.0.2.44"));
    const Bytes v6 = icmp6(128, 0, 0x0C0D, 8, pattern(21), toV6("2001:db8::44"));
    ASSERT_TRUE(icmp().checkAndRevceiveData(v4));
    ASSERT_TRUE(icmp().checkAndRevceiveData(v6));
    EXPECT_TRUE(recorder_->take().empty());
    const auto out = resent(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message, QVICMPPacket::initWithData(v4)->ICMPData());
    EXPECT_EQ(out[0].sockaddr, sockaddrOf("192.0.2.44"));
    EXPECT_FALSE(out[0].IPv6);
    EXPECT_EQ(out[1].message, QVICMPPacket::initWithData(v6)->ICMPData());
    EXPECT_EQ(out[1].sockaddr, sockaddrOf("2001:db8::44"));
    EXPECT_TRUE(out[1].IPv6);
}

// Anything but an echo request goes to the network even with local replies
// on; ICMPv6 is taken whether or not the stack has IPv6 on.
TEST_F(ICMPIntakeTest, OtherMessagesAreResentNeverAnswered) {
    tun().setIPv6Enabled(false);
    const Bytes timestamp = icmp4(13, 0, 1, 2, pattern(12), toV4("192.0.2.13"));
    const Bytes unreachable = icmp6(1, 4, 0, 0, pattern(48), toV6("2001:db8::13"));
    EXPECT_TRUE(icmp().checkAndRevceiveData(timestamp));
    EXPECT_TRUE(icmp().checkAndRevceiveData(unreachable));
    EXPECT_TRUE(icmp().checkAndRevceiveData(icmp6(128, 0, 1, 1, {})));
    tun().setIPv6Enabled(true);
    const auto sent = recorder_->take();
    ASSERT_EQ(sent.size(), 1u) << "only the ICMPv6 echo request is answered";
    EXPECT_EQ(sent[0].second, 30);
    const auto out = resent(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message[0], 13);
    EXPECT_EQ(out[0].sockaddr, sockaddrOf("192.0.2.13"));
    EXPECT_EQ(out[1].message[0], 1);
    EXPECT_EQ(out[1].sockaddr, sockaddrOf("2001:db8::13"));
}

TEST_F(ICMPIntakeTest, RefusedWhenNotUnderstoodOrSwitchedOff) {
    EXPECT_FALSE(icmp().checkAndRevceiveData(truncatedBy(icmp4(8, 0, 1, 1, pattern(8)), 1)));
    EXPECT_FALSE(icmp().checkAndRevceiveData(withByte(icmp6(128, 0, 1, 1, pattern(8)), 6, 0)));
    icmp().setPingSupport(false);
    EXPECT_FALSE(icmp().checkAndRevceiveData(icmp4(8, 0, 1, 1, pattern(8))));
    EXPECT_FALSE(icmp().checkAndRevceiveData(icmp4(13, 0, 1, 1, pattern(12))));
    EXPECT_TRUE(recorder_->take().empty());
    EXPECT_TRUE(resent().empty());
}

TEST_F(ICMPIntakeTest, FakeDestinationGoesToItsNamesRealAddress) {
    icmp().setICMPAutoReply(false);
    addHost("192.0.2.77 icmp-real.veyra.test");
    addHost("2001:db8::77 icmp-real.veyra.test");
    const std::string fake4 = fakeAddressFor("icmp-real.veyra.test", false);
    const std::string fake6 = fakeAddressFor("icmp-real.veyra.test", true);
    ASSERT_FALSE(fake4.empty());
    ASSERT_FALSE(fake6.empty());
    const Bytes v4 = icmp4(8, 0, 1, 1, pattern(8), toV4(fake4));
    ASSERT_TRUE(icmp().checkAndRevceiveData(v4));
    auto out = resent(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sockaddr, sockaddrOf("192.0.2.77"));
    EXPECT_EQ(out[0].message, QVICMPPacket::initWithData(v4)->ICMPData());
    ASSERT_TRUE(icmp().checkAndRevceiveData(icmp6(128, 0, 1, 1, pattern(8), toV6(fake6))));
    out = resent(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sockaddr, sockaddrOf("2001:db8::77"));
    EXPECT_TRUE(out[0].IPv6);
}

TEST_F(ICMPIntakeTest, FakeDestinationWithoutANameIsDropped) {
    icmp().setICMPAutoReply(false);
    qv::test::LogCapture log;
    // Far beyond what the fake pool hands out in a test run.
    ASSERT_TRUE(icmp().checkAndRevceiveData(icmp4(8, 0, 1, 1, pattern(8), toV4("198.19.250.1"))));
    ASSERT_TRUE(icmp().checkAndRevceiveData(icmp6(128, 0, 1, 1, pattern(8), toV6("fd3f::1"))));
    EXPECT_TRUE(resent().empty());
    EXPECT_TRUE(log.contains("Unregistered host received dst=198.19.250.1"));
    EXPECT_TRUE(log.contains("Unregistered host received dst=fd3f::1"));
    EXPECT_TRUE(log.contains("Unregister host received: fd3f::1"));
}

// ---- Addresses --------------------------------------------------------------------------

TEST(QVICMPManager, TUNNetworksAreTheFakeRanges) {
    struct Case {
        const char* address;
        bool tun;
    };
    const Case cases[] = {
        {"198.18.0.11", true}, {"198.19.255.255", true}, {"198.17.255.255", false},
        {"198.20.0.0", false}, {"8.8.8.8", false},       {"fd12:1:1:1::5", true},
        {"fd00::1", true},     {"fd3f:ffff::1", true},   {"fd40::1", false},
        {"fc00::1", false},    {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const Bytes a = address(c.address);
        EXPECT_EQ(QVICMPManager::isTUNIPData(a, a.size() == 16), c.tun);
    }
    EXPECT_FALSE(QVICMPManager::isTUNIPData(Bytes{198}, false));
    EXPECT_FALSE(QVICMPManager::isTUNIPData(Bytes(15, 0xFD), true));
}

TEST(QVICMPManager, SocketAddressesFromBytesAndText) {
    auto v4 = QVICMPManager::sockaddrFromIPString("192.0.2.1", false);
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), sizeof(sockaddr_in));
    const auto* sin = reinterpret_cast<const sockaddr_in*>(v4->data());
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_port, 0);
    EXPECT_EQ(*v4, *QVICMPManager::sockaddrFromIPData(address("192.0.2.1"), false));

    auto v6 = QVICMPManager::sockaddrFromIPString("[fe80::1%1]", true);
    ASSERT_TRUE(v6);
    ASSERT_EQ(v6->size(), sizeof(sockaddr_in6));
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(v6->data());
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    EXPECT_EQ(sin6->sin6_scope_id, 1u);
    EXPECT_EQ(Bytes(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16), address("fe80::1"));

    EXPECT_FALSE(QVICMPManager::sockaddrFromIPString("not an address", false));
    EXPECT_FALSE(QVICMPManager::sockaddrFromIPString("2001:db8::1", false));
    EXPECT_FALSE(QVICMPManager::sockaddrFromIPString("192.0.2.1", true));
    EXPECT_FALSE(QVICMPManager::sockaddrFromIPData(Bytes(3, 1), false));
    EXPECT_FALSE(QVICMPManager::sockaddrFromIPData(Bytes(15, 1), true));
}

// ---- Through the TUN device -------------------------------------------------------------

// The kernel's ping in a namespace whose routes lead into the TUN device:
// every address answers, at once, in both families.
class ICMPNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        tun().stop();
        tun().setIPv6Enabled(true);
        tun().start();
        const std::string why = fixture_.start(tun());
        if (!why.empty()) GTEST_SKIP() << why;
        if (sockettest::runProgram({"ping", "-V"}) != 0) GTEST_SKIP() << "no ping (iputils-ping)";
        fixture_.runInNamespace(
            [] { std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n"; });
        icmp().setICMPAutoReply(true);
        // The namespace's own ICMP (router solicitations, listener reports)
        // may be re-sent; an echo request never is.
        icmp().setSenderForTesting([this](const Bytes& m, const Bytes&, bool) {
            if (m[0] == 8 || m[0] == 128) ++echoesResent_;
        });
    }
    void TearDown() override { fixture_.stop(); }

    // ping run inside the namespace: exit status and output.
    std::pair<int, std::string> ping(std::vector<std::string> args) {
        args.insert(args.begin(), "ping");
        const std::string out = dir_.file("ping.out");
        int status = -1;
        fixture_.runInNamespace([&] { status = sockettest::runProgram(args, out); });
        return {status, sockettest::readFile(out)};
    }

    tuntest::TunNamespaceFixture fixture_;
    sockettest::TempDir dir_;
    std::atomic<int> echoesResent_{0};
};

TEST_F(ICMPNamespaceTest, PingGetsLocalRepliesForAnyAddress) {
    for (const char* target : {"203.0.113.7", "2001:db8::7"}) {
        SCOPED_TRACE(target);
        const auto [status, output] = ping({"-n", "-c", "3", "-i", "0.2", "-W", "5", target});
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("3 packets transmitted, 3 received, 0% packet loss"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find(std::string("from ") + target + ": icmp_seq=3 ttl=64"),
                  std::string::npos)
            << output;
    }
    icmp().queryQueue()->sync([] {});
    EXPECT_EQ(echoesResent_.load(), 0);
}

}  // namespace
