// ICMP through the TUN path end to end: the kernel's ping in the client
// namespace C, whose routes lead into the TUN device, the ICMP handler in
// this process, and a server namespace S behind a veth (TunTopology.h).
// tcpdump watches both ends of the veth. Each test runs itself again in a
// child that owns its network namespace, so the handler's sockets are made
// in C.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DNSRefuseSystemResolver.h"
#include "EngineFactsTestSupport.h"
#include "ICMPTestPackets.h"
#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVICMPManager.h"
#include "QVLogTestSupport.h"
#include "QVTUNManager.h"
#include "TunNamespaceTest.h"

namespace {

using namespace std::chrono_literals;
using tuntopo::kClientIPv4;
using tuntopo::kClientIPv6;
using tuntopo::kServerIPv4;
using tuntopo::kServerIPv6;

constexpr const char* kName = "ping.e2e.veyra.test";

QVTUNManager& tun() { return QVTUNManager::sharedInstance(); }
QVICMPManager& icmp() { return QVICMPManager::sharedInstance(); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A fake address handed out for kName (A or AAAA).
std::string fakeAddress(bool v6) {
    std::vector<uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char* label : {"ping", "e2e", "veyra", "test"}) {
        query.push_back(uint8_t(std::strlen(label)));
        query.insert(query.end(), label, label + std::strlen(label));
    }
    query.insert(query.end(), {0, 0, uint8_t(v6 ? 28 : 1), 0, 1});
    if (!QVFakeDNSManager::sharedInstance().fakeDNSRecordForDNSRequest(query)) return {};
    for (const auto& [address, name] : QVFakeDNSManager::sharedInstance().reverse())
        if (name == kName && (address.find(':') != std::string::npos) == v6) return address;
    return {};
}

class ICMPEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tuntopo::insidePrivateNamespace()) {
            outside_ = true;
            tuntopo::rerunInPrivateNamespace();
            return;
        }
        for (const char* program : {"ping", "tcpdump"}) {
            if (!tuntopo::programAvailable(program)) skip(std::string("no ") + program);
        }
        if (IsSkipped()) return;
        // The handler's datagram ICMP sockets need the group in the range;
        // the namespace starts with "1 0" like the machine. Widened before
        // the handler first opens them.
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
        dnstest::refuseSystemResolver();
        tun().setIPv6Enabled(true);
        tun().start();
        const std::string why = topology_.start(tun(), false);
        if (!why.empty()) return skip(why);
        // The engine's own sockets keep to the veth, the machine's physical
        // link here.
        facts_->setTunActive(true);
        facts_->setEgress(topology_.egressIndex(), topology_.egressIndex());
        started_ = true;
        ASSERT_GE(icmp().socketForTesting(false), 0) << "no datagram ICMP socket";
        ASSERT_GE(icmp().socketForTesting(true), 0) << "no datagram ICMPv6 socket";

        // Both ends of the veth are watched; -l hands each line over at once.
        const std::vector<std::string> dump = {"tcpdump", "-n", "-l", "-v", "-i"};
        auto args = dump;
        args.insert(args.end(), {tuntopo::kVethServer, "icmp or icmp6"});
        serverDump_ = topology_.spawnInServer(args, topology_.file("s.dump"));
        args = dump;
        args.insert(args.end(), {tuntopo::kVethClient, "icmp or icmp6"});
        clientDump_ = std::make_unique<sockettest::Process>(args, topology_.file("c.dump"));
        ASSERT_TRUE(serverDump_ > 0 && clientDump_->started());
        ASSERT_TRUE(sockettest::waitUntil(
            [&] {
                return serverLog().find("listening on") != std::string::npos &&
                       clientLog().find("listening on") != std::string::npos;
            },
            15000ms));
    }

    void TearDown() override {
        if (outside_) return;
        icmp().setICMPAutoReply(true);
        clientDump_.reset();
        if (!hosts_.empty()) QVDNSManager::sharedInstance().removeHosts(hosts_);
        tun().stop();
        topology_.stop();
    }

    void skip(const std::string& why) {
        tuntopo::noteSkipForParent(why);
        GTEST_SKIP() << why;
    }

    // ping in C: exit status and output.
    std::pair<int, std::string> ping(const std::string& target, int size) {
        const std::string out = topology_.file("ping.out");
        const int status = tuntopo::run(
            {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", "-s", std::to_string(size), target},
            out);
        return {status, sockettest::readFile(out)};
    }

    std::string serverLog() { return sockettest::readFile(topology_.file("s.dump")); }
    std::string clientLog() { return sockettest::readFile(topology_.file("c.dump")); }

    // Waits until both logs hold what they must.
    bool waitFor(const std::string& inServer, const std::string& inClient, size_t n) {
        return sockettest::waitUntil(
            [&] { return count(serverLog(), inServer) >= n && count(clientLog(), inClient) >= n; },
            15000ms);
    }

    void addHost(const std::string& line) {
        auto parsed = qv_dns_hosts_from_text(line);
        QVDNSManager::sharedInstance().addHosts(parsed);
        hosts_.insert(hosts_.end(), parsed.begin(), parsed.end());
    }

    tuntopo::TunTopology topology_;
    ScopedEngineFacts facts_;
    pid_t serverDump_ = -1;
    std::unique_ptr<sockettest::Process> clientDump_;
    std::vector<std::shared_ptr<QVHost>> hosts_;
    bool outside_ = false;
    bool started_ = false;
};

#define E2E_INSIDE_ONLY() \
    if (outside_) return

// Local replies on: ping succeeds at once and nothing reaches S. Off: the
// echo requests leave by the veth from the handler's own socket (TTL 49),
// S answers them and the answers come back to C's veth, where nothing reads
// them, so ping itself hears nothing. A fake destination leaves towards its
// name's real address.
TEST_F(ICMPEndToEndTest, EchoLeavesByTheEgressOnlyWithLocalRepliesOff) {
    E2E_INSIDE_ONLY();
    addHost(std::string(kServerIPv4) + " " + kName);
    addHost(std::string(kServerIPv6) + " " + kName);
    const std::string fake4 = fakeAddress(false), fake6 = fakeAddress(true);
    ASSERT_FALSE(fake4.empty());
    ASSERT_FALSE(fake6.empty());

    // Sizes tell the phases apart on the wire: ICMP length = size + 8.
    icmp().setICMPAutoReply(true);
    for (const char* target : {kServerIPv4, kServerIPv6}) {
        const auto [status, output] = ping(target, 91);
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("3 received"), std::string::npos) << output;
    }

    icmp().setICMPAutoReply(false);
    struct Case {
        std::string target;
        int size;
        std::string request;  // as tcpdump prints it in S
        std::string reply;    // as tcpdump prints it in C
    };
    const std::string v4 = std::string(kClientIPv4) + " > " + kServerIPv4 + ": ICMP echo request";
    const std::string v4Reply =
        std::string(kServerIPv4) + " > " + kClientIPv4 + ": ICMP echo reply";
    const std::string v6 = std::string(kClientIPv6) + " > " + kServerIPv6;
    const std::string v6Reply = std::string(kServerIPv6) + " > " + kClientIPv6;
    const Case cases[] = {
        {kServerIPv4, 56, v4 + ", id", v4Reply + ", id"},
        {kServerIPv6, 57, v6 + ": [icmp6 sum ok] ICMP6, echo request",
         v6Reply + ": [icmp6 sum ok] ICMP6, echo reply"},
        {fake4, 77, v4 + ", id", v4Reply + ", id"},
        {fake6, 78, v6 + ": [icmp6 sum ok] ICMP6, echo request",
         v6Reply + ": [icmp6 sum ok] ICMP6, echo reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const bool v6case = c.target.find(':') != std::string::npos;
        const std::string length = v6case ? "payload length: " + std::to_string(c.size + 8)
                                          : "length " + std::to_string(c.size + 8);
        const auto [status, output] = ping(c.target, c.size);
        EXPECT_NE(status, 0) << "no answer reaches ping: " << output;
        EXPECT_NE(output.find("3 packets transmitted, 0 received"), std::string::npos) << output;
        // tcpdump -v prints the IPv4 length on the echo line and the IPv6
        // payload length on the header line before it: match the pair.
        auto lines = [&](const std::string& log, const std::string& what) {
            size_t n = 0;
            std::istringstream in(log);
            std::string previous, line;
            while (std::getline(in, line)) {
                if (line.find(what) != std::string::npos &&
                    (line + previous).find(length) != std::string::npos)
                    ++n;
                previous = line;
            }
            return n;
        };
        EXPECT_TRUE(sockettest::waitUntil(
            [&] {
                return lines(serverLog(), c.request) >= 3 && lines(serverLog(), c.reply) >= 3 &&
                       lines(clientLog(), c.reply) >= 3;
            },
            15000ms))
            << "S saw:\n"
            << serverLog() << "\nC's veth saw:\n"
            << clientLog();
    }
    const std::string s = serverLog();
    // The handler's hop limit, and nothing of the locally answered phase.
    EXPECT_GE(count(s, "ttl 49,"), 6u) << s;
    EXPECT_GE(count(s, "hlim 49,"), 6u) << s;
    EXPECT_EQ(count(s, "length 99"), 0u) << s;
    EXPECT_EQ(count(s, "payload length: 99"), 0u) << s;
    EXPECT_EQ(count(s, "> 198.18."), 0u) << "a fake address never reaches the wire";
    EXPECT_EQ(count(s, "> fd12:"), 0u) << "a fake address never reaches the wire";
}

// The sockets follow the egress at the next re-send; a pin that fails is
// logged and tried again at the next one, and once the egress is usable the
// messages leave by it.
TEST_F(ICMPEndToEndTest, FailedBindingIsLoggedAndTriedAgain) {
    E2E_INSIDE_ONLY();
    icmp().setICMPAutoReply(false);
    qv::test::LogCapture log;
    // No interface has that index. The two messages go to C's loopback,
    // which an unpinned socket reaches without the TUN device.
    facts_->setEgress(9999, 9999);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(icmp().checkAndRevceiveData(icmptest::icmp4(
            8, 0, 1, uint16_t(i), icmptest::pattern(8), icmptest::toV4("127.0.0.1"))));
    icmp().queryQueue()->sync([] {});
    EXPECT_EQ(log.count("ICMP BOUND_IF(v4=9999 v6=9999) failed"), 2u);

    facts_->setEgress(topology_.egressIndex(), topology_.egressIndex());
    const auto [status, output] = ping(kServerIPv4, 66);
    EXPECT_NE(status, 0) << output;
    const std::string request =
        std::string(kClientIPv4) + " > " + kServerIPv4 + ": ICMP echo request";
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return count(serverLog(), request) >= 3 && count(serverLog(), "length 74") >= 3; },
        15000ms))
        << serverLog();
    EXPECT_EQ(log.count("ICMP BOUND_IF("), 2u) << "the pin to the veth took";
}

}  // namespace
