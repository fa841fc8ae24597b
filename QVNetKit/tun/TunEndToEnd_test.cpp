// The TUN path end to end: real clients in a namespace whose routes lead into
// the TUN device, the engine's stack, tunnel manager, rules and policies in
// this process, and real servers in a second namespace behind a veth (see
// TunTopology.h). Each test runs itself again in a child that owns its
// network namespace, so that every socket the engine makes is made there.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineFactsTestSupport.h"
#include "QVLogTestSupport.h"
#include "QVPCBTCPSocket.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTCPProxySocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "QVTUNTCPDictionary.h"
#include "RelayTestFixture.h"
#include "TunEndToEndFixture.h"
#include "TunNamespaceTest.h"

namespace {

using namespace std::chrono_literals;
using tunfixture::kSocks;
using tunfixture::tun;
using tunfixture::TunE2ETest;
using tuntopo::kServerIPv4;
using tuntopo::kServerIPv6;
using tuntopo::kServerName;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `size` bytes of the stream seeded with `seed` to `path`.
void writeStream(const std::string& path, size_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    sockettest::ByteStream stream(seed);
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t done = 0; done < size; done += chunk.size()) {
        const size_t n = std::min(chunk.size(), size - done);
        stream.fill(chunk.data(), n);
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
    }
}

// FNV-1a of a whole file; nothing when it cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> fileChecksum(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    relaytest::StreamChecksum sum;
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), std::streamsize(chunk.size()));
        sum.add(reinterpret_cast<const uint8_t*>(chunk.data()), size_t(in.gcount()));
    }
    return std::pair{sum.hash(), sum.bytes()};
}

std::string urlHost(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

bool sendAll(int fd, const std::string& data) { return relaytest::sendAll(fd, data); }

std::string readToEnd(int fd, size_t limit = 64 << 20) {
    std::string out;
    char chunk[65536];
    while (out.size() <= limit) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.append(chunk, size_t(n));
    }
    return out;
}

// What the tunnels still listed wait in: "tunnel status/leg status" and how
// many.
std::string describeTunnels(QVTunnelManager& manager) {
    std::map<std::string, int> kinds;
    for (const auto& tunnel : manager.tunnels()) {
        const auto& leg = tunnel->proxySocket();
        ++kinds[std::to_string(tunnel->status()) + "/" +
                (leg ? std::to_string(leg->status()) : std::string("none"))];
    }
    std::string out;
    for (const auto& [kind, count] : kinds) out += " " + kind + " x" + std::to_string(count);
    return out;
}

void abortConnection(int fd) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// ---- Transfers -------------------------------------------------------------

struct FetchCase {
    const char* name;
    bool ipv6;
    bool socks;
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class TunE2EFetchTest : public TunE2ETest, public ::testing::WithParamInterface<FetchCase> {};

// curl fetches 100 small files over connections of their own, ten at a time,
// and one large file; each arrives whole. The records name the policy, and
// what nginx saw came from the veth (or from danted), never from the TUN
// device.
TEST_P(TunE2EFetchTest, SmallAndLargeFilesArriveWhole) {
    E2E_INSIDE_ONLY();
    const auto& c = GetParam();
    if (c.socks) useRules({std::string("FINAL,") + kSocks});
    const std::string host = urlHost(c.ipv6 ? kServerIPv6 : kServerIPv4);
    constexpr int kSmall = 100;
    constexpr size_t kSmallSize = 64 * 1024;
    constexpr size_t kLargeSize = size_t(256) << 20;
    std::vector<std::optional<std::pair<uint64_t, uint64_t>>> expected;
    for (int i = 0; i < kSmall; ++i) {
        const std::string path = topology_.www() + "/f" + std::to_string(i) + ".bin";
        writeStream(path, kSmallSize, 1000 + uint64_t(i));
        expected.push_back(fileChecksum(path));
    }
    writeStream(topology_.www() + "/large.bin", kLargeSize, 77);
    const auto largeExpected = fileChecksum(topology_.www() + "/large.bin");

    std::ofstream config(topology_.file("curl.conf"));
    for (int i = 0; i < kSmall; ++i) {
        config << "url = \"http://" << host << "/f" << i << ".bin\"\n"
               << "output = \"" << topology_.file("got" + std::to_string(i)) << "\"\n";
    }
    config.close();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(curl({"-f", "-Z", "--parallel-max", "10", "-H", "Connection: close", "-K",
                    topology_.file("curl.conf")},
                   topology_.file("curl-small.out")),
              0)
        << sockettest::readFile(topology_.file("curl-small.out"));
    const double smallSeconds = secondsSince(start);
    for (int i = 0; i < kSmall; ++i) {
        EXPECT_EQ(fileChecksum(topology_.file("got" + std::to_string(i))), expected[size_t(i)])
            << "file " << i;
    }

    start = std::chrono::steady_clock::now();
    ASSERT_EQ(curl({"-f", "-o", topology_.file("large.got"), "http://" + host + "/large.bin"},
                   topology_.file("curl-large.out")),
              0)
        << sockettest::readFile(topology_.file("curl-large.out"));
    const double largeSeconds = secondsSince(start);
    EXPECT_EQ(fileChecksum(topology_.file("large.got")), largeExpected);
    std::printf("[ e2e ] %s: 100 x 64 KiB in %.2f s; 256 MiB in %.2f s (%.0f Mbit/s)\n", c.name,
                smallSeconds, largeSeconds, double(kLargeSize) * 8 / largeSeconds / 1e6);

    const auto records = waitForFinals(kSmall + 1);
    ASSERT_GE(records.size(), size_t(kSmall + 1));
    for (const auto& record : records)
        EXPECT_EQ(record->policyName(), c.socks ? kSocks : "DIRECT") << record->host();
    // nginx saw the engine's veth address (DIRECT) or danted's.
    const std::string access = topology_.nginxAccessLog();
    const std::string from = c.socks ? (c.ipv6 ? kServerIPv6 : kServerIPv4)
                                     : (c.ipv6 ? tuntopo::kClientIPv6 : tuntopo::kClientIPv4);
    size_t lines = 0;
    std::istringstream in(access);
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_EQ(line.rfind(from + "|", 0), 0u) << line;
    EXPECT_EQ(lines, size_t(kSmall + 1));
}

INSTANTIATE_TEST_SUITE_P(Paths, TunE2EFetchTest,
                         ::testing::Values(FetchCase{"IPv4 DIRECT", false, false},
                                           FetchCase{"IPv6 DIRECT", true, false},
                                           FetchCase{"IPv4 SOCKS5", false, true},
                                           FetchCase{"IPv6 SOCKS5", true, true}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// ---- Sniffing --------------------------------------------------------------

// curl asks for nginx by address; the stack finds the name in the TLS
// ClientHello (SNI) or the HTTP Host header, the record carries it, and the
// DOMAIN rule sends the connection to the SOCKS5 policy. Without a name the
// connection keeps its address and goes to FINAL.
TEST_F(TunE2ETest, SniffedNameIsRoutedByADomainRule) {
    E2E_INSIDE_ONLY();
    tun().setSniffingEnabled(true);
    tun().setSniffingTimeout(5);
    useRules({std::string("DOMAIN,") + kServerName + "," + kSocks, "FINAL,DIRECT"});
    const std::string name = kServerName;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string host;
        std::string policy;
    };
    const std::vector<Case> cases = {
        {"TLS IPv4",
         {"--cacert", topology_.caCert(), "--resolve", name + ":443:" + kServerIPv4,
          "https://" + name + "/index.html"},
         name,
         kSocks},
        {"TLS IPv6",
         {"--cacert", topology_.caCert(), "--resolve",
          name + ":443:[" + std::string(kServerIPv6) + "]", "https://" + name + "/index.html"},
         name,
         kSocks},
        {"HTTP IPv4",
         {"-H", "Host: " + name, std::string("http://") + kServerIPv4 + "/index.html"},
         name,
         kSocks},
        {"HTTP IPv6",
         {"-H", "Host: " + name, "http://[" + std::string(kServerIPv6) + "]/index.html"},
         name,
         kSocks},
        {"HTTP by address",
         {std::string("http://") + kServerIPv4 + "/index.html"},
         kServerIPv4,
         "DIRECT"},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = topology_.file("sniff.out");
        ASSERT_EQ(curl(c.args, out), 0) << sockettest::readFile(out);
        EXPECT_EQ(sockettest::readFile(out), "e2e\n");
        const auto records = waitForFinals(++seen);
        ASSERT_EQ(records.size(), seen);
        EXPECT_EQ(records.back()->host(), c.host);
        EXPECT_EQ(records.back()->policyName(), c.policy);
    }
    // danted carried the four named connections and only those.
    const std::string dante = topology_.danteLog();
    size_t relayed = 0;
    for (size_t at = dante.find("tcp/connect"); at != std::string::npos;
         at = dante.find("tcp/connect", at + 1))
        ++relayed;
    EXPECT_EQ(relayed, 4u) << dante;
}

// A client that sends nothing (the server speaks first) is held for the
// sniffing time-out and then relayed by its address.
TEST_F(TunE2ETest, SilentClientIsRelayedByAddressAfterTheTimeOut) {
    E2E_INSIDE_ONLY();
    tun().setSniffingEnabled(true);
    tun().setSniffingTimeout(0.3);
    size_t seen = 0;
    for (const char* address : {kServerIPv4, kServerIPv6}) {
        SCOPED_TRACE(address);
        qv::test::LogCapture log;
        const int fd = tuntopo::connectTo(address, tuntopo::kGreeterPort);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(relaytest::receive(fd, 6), "HELLO\n");
        ASSERT_TRUE(sendAll(fd, "ping"));
        EXPECT_EQ(relaytest::receive(fd, 4), "ping");
        ::close(fd);
        EXPECT_TRUE(log.contains(std::string("TUN traffic sniff timed out destination=") + address +
                                 ":" + std::to_string(tuntopo::kGreeterPort)));
        const auto records = waitForFinals(++seen);
        ASSERT_EQ(records.size(), seen);
        EXPECT_EQ(records.back()->host(), address);
        EXPECT_EQ(records.back()->policyName(), "DIRECT");
    }
}

// A first flight that might still turn out to be an HTTP request but has
// not said its host within 8192 bytes is let through at that size, not held
// until the (here very long) time-out.
TEST_F(TunE2ETest, FirstFlightOverTheSniffLimitIsNotHeld) {
    E2E_INSIDE_ONLY();
    tun().setSniffingEnabled(true);
    tun().setSniffingTimeout(600);
    for (const char* address : {kServerIPv4, kServerIPv6}) {
        SCOPED_TRACE(address);
        qv::test::LogCapture log;
        const int fd = tuntopo::connectTo(address, tuntopo::kEchoPort);
        ASSERT_GE(fd, 0);
        const std::string flight = "GET /a HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a');
        ASSERT_TRUE(sendAll(fd, flight));
        EXPECT_EQ(relaytest::receive(fd, flight.size()), flight);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(readToEnd(fd), "END " + std::to_string(flight.size()));
        ::close(fd);
        EXPECT_TRUE(log.contains("[SNIFF] max buffered"));
    }
}

// ---- Half-close --------------------------------------------------------------

// The client ends its sending side after its upload; the server answers only
// after that end, and the whole answer still arrives, through DIRECT and
// through danted, over both families.
TEST_F(TunE2ETest, UploadThenHalfCloseStillGetsTheWholeAnswer) {
    E2E_INSIDE_ONLY();
    struct Case {
        const char* address;
        bool socks;
    };
    for (const Case c : {Case{kServerIPv4, false}, Case{kServerIPv6, false},
                         Case{kServerIPv4, true}, Case{kServerIPv6, true}}) {
        SCOPED_TRACE(std::string(c.address) + (c.socks ? " SOCKS5" : " DIRECT"));
        useRules({std::string("FINAL,") + (c.socks ? kSocks : "DIRECT")});
        const int fd = tuntopo::connectTo(c.address, tuntopo::kAnswerPort);
        ASSERT_GE(fd, 0);
        constexpr size_t kUpload = 100000;
        ASSERT_TRUE(sendAll(fd, std::string(kUpload, 'u')));
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        const std::string answer = readToEnd(fd);
        ::close(fd);
        std::string expected(tuntopo::kAnswerSize, '\0');
        sockettest::ByteStream(kUpload).fill(reinterpret_cast<uint8_t*>(expected.data()),
                                             expected.size());
        EXPECT_EQ(answer.size(), expected.size());
        EXPECT_TRUE(answer == expected);
    }
}

// ---- Limits and leaks -------------------------------------------------------

// With 8191 connections counted, one more is taken and relayed; the one after
// it is refused with its log line and leaves the count alone; once the
// relayed one ends, its count is given back and a new one is taken.
TEST_F(TunE2ETest, ConnectionAfterTheLimitIsRefusedAndTheCountComesBack) {
    E2E_INSIDE_ONLY();
    const uint64_t limit = QVTUNManager::kActivePCBLimit;
    QVTUNManager::performOnLwipQueueSync([&] { tun().setActivePCBCountForTesting(limit - 1); });
    auto count = [] {
        uint64_t value = 0;
        QVTUNManager::performOnLwipQueueSync([&] { value = tun().activePCBCount(); });
        return value;
    };
    const int last = tuntopo::connectTo(kServerIPv4, tuntopo::kEchoPort);
    ASSERT_GE(last, 0);
    ASSERT_TRUE(sendAll(last, "last"));
    EXPECT_EQ(relaytest::receive(last, 4), "last");
    EXPECT_EQ(count(), limit);

    {
        qv::test::LogCapture log;
        const int refused = tuntopo::connectTo(kServerIPv4, tuntopo::kEchoPort);
        if (refused >= 0) {
            // The handshake may complete before the stack's reset comes.
            sendAll(refused, "x");
            char byte;
            EXPECT_LE(::recv(refused, &byte, 1, 0), 0);
            ::close(refused);
        }
        EXPECT_TRUE(sockettest::waitUntil(
            [&] { return log.contains("PCB count limit reached, rejecting new connection"); }));
        EXPECT_EQ(count(), limit);
    }

    ::close(last);
    EXPECT_TRUE(sockettest::waitUntil([&] { return count() == limit - 1; }, 10000ms));
    const int again = tuntopo::connectTo(kServerIPv6, tuntopo::kEchoPort);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(sendAll(again, "again"));
    EXPECT_EQ(relaytest::receive(again, 5), "again");
    ::close(again);
    EXPECT_TRUE(sockettest::waitUntil([&] { return count() == limit - 1; }, 10000ms));
}

// Each way a client may end a connection early, alone: whatever moment of
// the tunnel's set-up the end meets, the tunnel ends and the connection's
// count is given back.
TEST_F(TunE2ETest, ClientsThatEndEarlyLeaveNoTunnelBehind) {
    E2E_INSIDE_ONLY();
    auto pcbCount = [] {
        uint64_t value = 0;
        QVTUNManager::performOnLwipQueueSync([&] { value = tun().activePCBCount(); });
        return value;
    };
    struct Case {
        const char* what;
        bool sendFirst;
        bool reset;
    };
    for (const Case c :
         {Case{"reset at once", false, true}, Case{"reset after a request", true, true},
          Case{"closed without a byte", false, false}}) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 100; ++i) {
            const int fd =
                tuntopo::connectTo(i % 2 ? kServerIPv6 : kServerIPv4, tuntopo::kEchoPort);
            ASSERT_GE(fd, 0);
            if (c.sendFirst) sendAll(fd, "ping");
            if (c.reset)
                abortConnection(fd);
            else
                ::close(fd);
        }
        const bool ended = sockettest::waitUntil(
            [&] {
                return QVPCBTCPSocket::activeSocketCount() == 0 && pcbCount() == 0 &&
                       manager_->tunnels().empty();
            },
            20000ms);
        EXPECT_TRUE(ended) << "sockets " << QVPCBTCPSocket::activeSocketCount() << ", counted "
                           << pcbCount() << ", tunnels (status/leg status)"
                           << describeTunnels(*manager_);
        if (!ended) {
            // The next case starts from nothing.
            manager_->closeAllTunnelAndDrainWithTimeout(5.0);
            QVTUNManager::performOnLwipQueueSync([] { tun().setActivePCBCountForTesting(0); });
        }
    }
}

// 10,000 short connections of both families, a quarter of them reset by the
// client before or after sending and a quarter closed without a byte, leave
// nothing behind: no stream socket, no key, no counted connection, no
// tunnel. RSS is printed (a bench figure, not asserted).
TEST_F(TunE2ETest, TenThousandShortConnectionsLeaveNothingBehind) {
    E2E_INSIDE_ONLY();
    constexpr int kConnections = 10000;
    constexpr int kThreads = 16;
    const long rssBefore = tuntopo::residentKiB();
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = t; i < kConnections; i += kThreads) {
                const char* address = i % 2 ? kServerIPv6 : kServerIPv4;
                const int fd = tuntopo::connectTo(address, tuntopo::kEchoPort);
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                switch ((i / 2) % 4) {
                    case 0:  // a whole exchange
                        if (!sendAll(fd, "ping") || relaytest::receive(fd, 4) != "ping") ++failures;
                        ::close(fd);
                        break;
                    case 1:  // reset at once
                        abortConnection(fd);
                        break;
                    case 2:  // reset after sending
                        sendAll(fd, "ping");
                        abortConnection(fd);
                        break;
                    default:  // closed without a byte
                        ::close(fd);
                        break;
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    const double seconds = secondsSince(start);
    EXPECT_EQ(failures.load(), 0);

    auto pcbCount = [] {
        uint64_t value = 0;
        QVTUNManager::performOnLwipQueueSync([&] { value = tun().activePCBCount(); });
        return value;
    };
    const bool empty = sockettest::waitUntil(
        [&] {
            return QVPCBTCPSocket::activeSocketCount() == 0 &&
                   QVTUNTCPDictionary::sharedInstance().count() == 0 && pcbCount() == 0 &&
                   manager_->tunnels().empty();
        },
        60000ms);
    EXPECT_TRUE(empty) << "sockets " << QVPCBTCPSocket::activeSocketCount() << ", keys "
                       << QVTUNTCPDictionary::sharedInstance().count() << ", counted " << pcbCount()
                       << ", tunnels (status/leg status)" << describeTunnels(*manager_);
    std::printf("[ e2e ] %d connections in %.1f s; RSS %ld KiB before, %ld KiB after\n",
                kConnections, seconds, rssBefore, tuntopo::residentKiB());
}

}  // namespace
