// v2ray as a real SOCKS5 UDP client: dokodemo-door UDP inbounds in front of
// a socks outbound pointed at the engine's SOCKS5 listener carry dig queries
// to a loopback dnsmasq and datagrams to a loopback UDP echo, over IPv4 and
// IPv6 destinations, through the UDP relay's DIRECT path and back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "DNSTestPeers.h"
#include "QVProxyServer.h"
#include "QVUDPFlowStore.h"
#include "QVUDPProxyServer.h"
#include "RelayTestFixture.h"
#include "V2RayTestPeers.h"

namespace {

using namespace std::chrono_literals;
using sockettest::waitUntil;
using v2raytest::programAvailable;
using v2raytest::V2RayClient;

class StopCounter : public QVProxyServerDelegate {
public:
    void proxyServerDidStop(QVProxyServer*) override {}
};

uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

class Socks5UDPV2RayTest : public relaytest::RelayTest {
protected:
    void SetUp() override {
        relaytest::RelayTest::SetUp();
        for (const char* program : {"v2ray", "dnsmasq", "dig"})
            if (!programAvailable(program)) GTEST_SKIP() << program << " is not installed";
        useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "IP-CIDR6,::1/128,DIRECT", "FINAL,REJECT"});
        server_ = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0,
                                                           std::make_shared<StopCounter>());
        server_->setTunnelManagerForTesting(manager_);
        server_->start();
        ASSERT_GT(server_->port(), 0);
        ASSERT_TRUE(server_->udpServer()->isRunning());
    }
    void TearDown() override {
        if (server_) server_->stop();
        relaytest::RelayTest::TearDown();
    }

    // dig's short answer through the inbound on `port`, retried while v2ray
    // starts.
    std::string dig(uint16_t port, const std::string& name) {
        const std::string out = dir_.file("dig.out");
        std::string answer;
        waitUntil(
            [&] {
                sockettest::runProgram({"dig", "@127.0.0.1", "-p", std::to_string(port), name, "A",
                                        "+short", "+tries=1", "+time=2"},
                                       out);
                answer = sockettest::readFile(out);
                return answer.find("127.0.0.77") != std::string::npos;
            },
            30s);
        return answer;
    }

    // Sends `count` datagrams of mixed sizes through the inbound on `port`,
    // at most `window` unanswered at a time; answers how many came back intact
    // and counts the corrupt ones.
    size_t echo(uint16_t port, size_t count, unsigned seed, size_t* corrupt) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::mt19937 random(seed);
        // Sizes from 12 bytes (sequence and checksum) to 1400, edges included.
        auto size = [&](size_t i) -> size_t {
            if (i % 97 == 0) return 12;
            if (i % 89 == 0) return 1400;
            return 12 + random() % (1400 - 12 + 1);
        };
        constexpr size_t kWindow = 16;
        std::set<uint32_t> outstanding;
        size_t sent = 0, intact = 0;
        std::vector<uint8_t> buffer(65536);
        *corrupt = 0;
        while (sent < count || !outstanding.empty()) {
            while (sent < count && outstanding.size() < kWindow) {
                std::vector<uint8_t> datagram(size(sent));
                const uint32_t seq = static_cast<uint32_t>(sent);
                std::memcpy(datagram.data(), &seq, 4);
                for (size_t k = 4; k + 8 < datagram.size(); ++k)
                    datagram[k] = static_cast<uint8_t>(random());
                const uint64_t sum = fnv1a(datagram.data(), datagram.size() - 8);
                std::memcpy(datagram.data() + datagram.size() - 8, &sum, 8);
                if (::send(fd, datagram.data(), datagram.size(), 0) < 0) break;
                outstanding.insert(seq);
                ++sent;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                outstanding.clear();  // lost: counted by what never came back
                continue;
            }
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 12) {
                ++*corrupt;
                continue;
            }
            uint32_t seq;
            uint64_t sum;
            std::memcpy(&seq, buffer.data(), 4);
            std::memcpy(&sum, buffer.data() + n - 8, 8);
            if (sum != fnv1a(buffer.data(), static_cast<size_t>(n) - 8) ||
                !outstanding.count(seq)) {
                ++*corrupt;
                continue;
            }
            outstanding.erase(seq);
            ++intact;
        }
        ::close(fd);
        return intact;
    }

    sockettest::TempDir dir_;
    std::shared_ptr<QVGCDSocks5ProxyServer> server_;
};

TEST_F(Socks5UDPV2RayTest, DigAndTenThousandEchoedDatagramsOverBothFamilies) {
    dnstest::Dnsmasq dnsmasq({"listen-address=::1", "host-record=test.veyra.example,127.0.0.77"});
    ASSERT_TRUE(dnsmasq.ready());
    sockettest::UDPEcho echo4(false), echo6(true);
    V2RayClient v2ray(static_cast<uint16_t>(server_->port()), {{"127.0.0.1", dnsmasq.port()},
                                                               {"::1", dnsmasq.port()},
                                                               {"127.0.0.1", echo4.port()},
                                                               {"::1", echo6.port()}});
    ASSERT_TRUE(v2ray.started());

    EXPECT_NE(dig(v2ray.port(0), "test.veyra.example").find("127.0.0.77"), std::string::npos)
        << v2ray.log();
    EXPECT_NE(dig(v2ray.port(1), "test.veyra.example").find("127.0.0.77"), std::string::npos)
        << v2ray.log();
    EXPECT_GE(dnsmasq.queriesFor("test.veyra.example"), 2);

    // Half of the ten thousand to each family's echo.
    for (size_t family = 0; family < 2; ++family) {
        size_t corrupt = 0;
        const size_t intact = echo(v2ray.port(2 + family), 5000, 7 + family, &corrupt);
        EXPECT_EQ(corrupt, 0u) << (family ? "IPv6" : "IPv4");
        EXPECT_EQ(intact, 5000u) << (family ? "IPv6" : "IPv4") << "\n" << v2ray.log();
    }
    EXPECT_GE(echo4.received(), 5000);
    EXPECT_GE(echo6.received(), 5000);
    // Flows of the relay server: one per client endpoint and destination.
    EXPECT_GE(server_->udpServer()->flowStore()->count(), 2u);
}

}  // namespace
