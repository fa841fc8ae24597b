// DNS over QUIC through a SOCKS5 policy: the QUIC connection's datagrams go
// over danted's UDP relay to our DoQ test server on loopback, which forwards
// each stream's query to dnsmasq.

#include "DNSUpstreamFixture.h"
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
    upstreamtest::DantePeer dante(false);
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
}
