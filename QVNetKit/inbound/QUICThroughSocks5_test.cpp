// A real QUIC client's Initials through a real SOCKS5 UDP client (ngtcp2's
// gtlsclient into a v2ray dokodemo-door inbound whose socks outbound is the
// engine's SOCKS5 listener): the UDP relay reads the server name from them
// and routes them by a rule on that name, where the address alone would be
// refused.

#include <gtest/gtest.h>

#include "QVProtocolSniffer.h"
#include "QVProxyServer.h"
#include "QVUDPProxyServer.h"
#include "QVUDPTunnelManager.h"
#include "UDPRelayTestFixture.h"
#include "V2RayTestPeers.h"

namespace {

using namespace std::chrono_literals;

class NoStop : public QVProxyServerDelegate {
public:
    void proxyServerDidStop(QVProxyServer*) override {}
};

class QUICThroughSocks5Test : public relaytest::RelayTest {
protected:
    void SetUp() override {
        relaytest::RelayTest::SetUp();
        for (const char* program : {"v2ray", "gtlsclient"}) {
            if (!v2raytest::programAvailable(program))
                GTEST_SKIP() << program << " is not installed";
        }
        sink_ = std::make_shared<udprelaytest::UDPPolicy>();
        sink_->name = "Sink";
        sink_->adapter->setName("Sink");
        sink_->adapter->connected();
        registry_->registerFactory("Sink", sink_);
        useRules({"DOMAIN,localhost,Sink", "FINAL,REJECT"});
        QVUDPTunnelManager::sharedInstance()->resetFlowMemosForTesting();
        QVUDPTunnelManager::setQUICSniffingEnabled(true);
        server_ =
            std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0, std::make_shared<NoStop>());
        server_->setTunnelManagerForTesting(manager_);
        server_->start();
        ASSERT_GT(server_->port(), 0);
    }
    void TearDown() override {
        if (server_) server_->stop();
        QVUDPTunnelManager::setQUICSniffingEnabled(false);
        relaytest::RelayTest::TearDown();
    }

    std::shared_ptr<udprelaytest::UDPPolicy> sink_;
    std::shared_ptr<QVGCDSocks5ProxyServer> server_;
};

TEST_F(QUICThroughSocks5Test, InitialsAreRoutedByTheirServerName) {
    // Nothing listens at the destination: the Sink policy keeps what it is given.
    const uint16_t destination = sockettest::freePort();
    v2raytest::V2RayClient v2ray(uint16_t(server_->port()), {{"127.0.0.1", destination}});
    ASSERT_TRUE(v2ray.started());
    const std::string port = std::to_string(v2ray.port(0));
    // Each run repeats its Initials for three seconds; v2ray may still be
    // starting during the first.
    ASSERT_TRUE(sockettest::waitUntil(
        [&] {
            sockettest::runProgram({"gtlsclient", "-q", "--handshake-timeout=3s", "--timeout=3s",
                                    "localhost", port, "https://localhost:" + port + "/"});
            return !sink_->adapter->writes().empty();
        },
        40s))
        << v2ray.log();
    const auto writes = sink_->adapter->writes();
    EXPECT_EQ(QVProtocolSniffer::serverNameFromQUICInitial(writes.front().data), "localhost");
    EXPECT_EQ(writes.front().fromHost, QVUDPSocks5SourceIPv4);
    EXPECT_EQ(writes.front().toHost, "127.0.0.1");
    EXPECT_EQ(writes.front().toPort, destination);
}

}  // namespace
