// DNS over QUIC and HTTP/3 through a SOCKS5 policy: the QUIC connections go
// over danted's UDP relay, to our DoQ test server on loopback (which forwards
// each stream's query to dnsmasq) or to caddy serving HTTP/3 in front of
// dnsdist's DNS over HTTPS in front of dnsmasq.

#include <string>

#include "DNSUpstreamFixture.h"
#include "QUICTestPeers.h"
#include "QUICTestServer.h"
#include "QVDNSQUICServer.h"
#include "QVSSLUtils.h"
#include "QVSocks5AdapterFactory.h"
#include "UpstreamTestPeers.h"

using namespace dnstest;

TEST_F(Upstreams, DoQThroughASocksPolicyReachesDnsmasq) {
    Dnsmasq dnsmasq(kUpstreamNames);
    ASSERT_TRUE(dnsmasq.ready());
    quictest::QUICTestServer server(
        sockettest::sharedPKI(),
        {.alpn = {"doq"}, .mode = quictest::QUICTestServer::Mode::doq, .dnsPort = dnsmasq.port()});
    ASSERT_TRUE(server.ready());
    QVSSLUtils::reloadTrustStore();
    upstreamtest::DantePeer dante(false, true);
    ASSERT_TRUE(dante.ready()) << dante.log();
    auto socks = QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port());
    socks->name = "UDP SOCKS";
    ASSERT_TRUE(registry->registerFactory("UDP SOCKS", socks));

    m.setDoQService({"127.0.0.1:" + std::to_string(server.port()) + ":localhost#proxy=UDP SOCKS"});
    auto found = lookup("tls.veyra.test");
    EXPECT_TRUE(found.success) << dante.log();
    EXPECT_EQ(found.addresses, List{"127.0.0.31"});
    EXPECT_EQ(server.handshakes(), 1);
    auto quic = std::dynamic_pointer_cast<QVDNSQUICServer>(m.quicServer());
    ASSERT_TRUE(quic);
    EXPECT_EQ(quic->counts().connections, 1u);
    EXPECT_TRUE(drained());
    // It went through the policy's UDP relay, not around it.
    EXPECT_NE(dante.log().find("udp/udpassociate"), std::string::npos) << dante.log();
}

TEST_F(Upstreams, DoH3ThroughASocksPolicyReachesDnsmasq) {
    if (!quictest::Caddy::available()) GTEST_SKIP() << "caddy not installed";
    EncryptedPeers peers;
    ASSERT_TRUE(peers.ready());
    QVSSLUtils::reloadTrustStore();
    quictest::Caddy caddy(
        sockettest::sharedPKI(),
        quictest::Caddy::ReverseProxy{
            "/dns-query", "127.0.0.1:" + std::to_string(peers.dnsdist.dohPort()), true});
    ASSERT_TRUE(caddy.ready());
    upstreamtest::DantePeer dante(false, true);
    ASSERT_TRUE(dante.ready()) << dante.log();
    auto socks = QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port());
    socks->name = "UDP SOCKS";
    ASSERT_TRUE(registry->registerFactory("UDP SOCKS", socks));

    m.setDoH3Service(
        {"https://127.0.0.1:" + std::to_string(caddy.port()) + "/dns-query#proxy=UDP SOCKS"});
    auto found = lookup("tls.veyra.test");
    EXPECT_TRUE(found.success) << dante.log();
    EXPECT_EQ(found.addresses, List{"127.0.0.31"});
    EXPECT_EQ(m.pendingCounts().h3Clients, 1u);
    EXPECT_TRUE(drained());
    // It went through the policy's UDP relay, not around it.
    EXPECT_NE(dante.log().find("udp/udpassociate"), std::string::npos) << dante.log();
}
