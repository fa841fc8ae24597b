// DNS over QUIC and DNS over HTTP/3 against real peers on loopback: our own
// QUIC test server forwarding DoQ streams to dnsmasq, and caddy serving
// HTTP/3 in front of dnsdist's DNS over HTTPS in front of dnsmasq. Answers
// come through the resolver; a reset stream and a closed connection are
// retried; a failing HTTP/3 service fails its attempt at once.

#include <gtest/gtest.h>

#include "DNSUpstreamFixture.h"
#include "QUICTestPeers.h"
#include "QUICTestServer.h"
#include "QVDNSQUICServer.h"
#include "QVSSLUtils.h"

using namespace dnstest;
using quictest::QUICTestServer;

namespace {

// dnsmasq with the upstream tests' names behind our DoQ server.
struct DoQPeers {
    DoQPeers()
        : dnsmasq(kUpstreamNames),
          server(sockettest::sharedPKI(),
                 {.alpn = {"doq"}, .mode = QUICTestServer::Mode::doq, .dnsPort = dnsmasq.port()}) {
        QVSSLUtils::reloadTrustStore();
    }
    bool ready() const { return sockettest::sharedPKI().ok && dnsmasq.ready() && server.ready(); }
    std::string entry(const std::string& peerName) const {
        return "127.0.0.1:" + std::to_string(server.port()) + ":" + peerName;
    }

    Dnsmasq dnsmasq;
    QUICTestServer server;
};

struct Replies : QVDNDServerDelegate {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> messages;
    void service(QVDNDServerProtocol*, std::vector<uint8_t> data, const std::string&,
                 int64_t) override {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(data));
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

QVDNSBytes question(const std::string& name, uint16_t id) {
    auto message = QVDNSObject::initWithDomain(name, false);
    message->setId_num(id);
    return message->toData();
}

}  // namespace

TEST_F(Upstreams, DoQAnswersThroughTheResolverOnOneConnection) {
    DoQPeers peers;
    ASSERT_TRUE(peers.ready());
    m.setDoQService({peers.entry("localhost")});
    const int before = peers.dnsmasq.queriesFor("tls.veyra.test");
    auto found = lookup("tls.veyra.test");
    EXPECT_TRUE(found.success);
    EXPECT_EQ(found.addresses, List{"127.0.0.31"});
    EXPECT_EQ(peers.dnsmasq.queriesFor("tls.veyra.test") - before, 1);
    EXPECT_EQ(peers.server.negotiatedALPN(), "doq");
    // The next questions ride the same connection, a stream each.
    auto second = lookup("a.many.veyra.test");
    EXPECT_EQ(second.addresses, List{"127.0.0.32"});
    auto third = lookup("b.many.veyra.test");
    EXPECT_EQ(third.addresses, List{"127.0.0.32"});
    EXPECT_EQ(peers.server.handshakes(), 1);
    EXPECT_EQ(peers.server.streamsOpened(), 3);
    EXPECT_TRUE(drained());
}

TEST_F(Upstreams, DoQRefusesAServerNameItCannotVerify) {
    DoQPeers peers;
    ASSERT_TRUE(peers.ready());
    m.setDoQService({peers.entry("wrong.veyra.test")});
    auto found = lookup("tls.veyra.test");
    EXPECT_FALSE(found.success);
    EXPECT_EQ(peers.server.streamsOpened(), 0);
    EXPECT_TRUE(drained());
}

TEST_F(Upstreams, DoQRetriesAResetStreamAndAClosedConnection) {
    DoQPeers peers;
    ASSERT_TRUE(peers.ready());
    auto replies = std::make_shared<Replies>();
    auto client = QVDNSQUICServer::initWithDelegate(replies);
    const auto port = int64_t(peers.server.port());

    // The server resets the query's first stream: it goes again on another.
    peers.server.resetNextStream();
    client->sendData(question("tls.veyra.test", 0x7001), "127.0.0.1", port, "localhost");
    ASSERT_TRUE(waitUntil([&] { return replies->count() == 1; }));
    auto answer = QVDNSObject::initWithData(replies->messages[0]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id_num(), 0x7001);  // the resolver's ID, back from 0 on the wire
    EXPECT_EQ(answerTexts(*answer), List{"127.0.0.31"});
    EXPECT_EQ(peers.server.streamsOpened(), 2);
    EXPECT_EQ(peers.server.handshakes(), 1);

    // The server closes the connection once one more stream is done (its
    // answer acknowledged, at the latest with the next query's packet): the
    // next query is answered on a new connection, sent again when it was
    // lost with the old one.
    peers.server.closeAfterStreams(1);
    client->sendData(question("a.many.veyra.test", 0x7002), "127.0.0.1", port, "localhost");
    ASSERT_TRUE(waitUntil([&] { return replies->count() == 2; }));
    client->sendData(question("b.many.veyra.test", 0x7003), "127.0.0.1", port, "localhost");
    ASSERT_TRUE(waitUntil([&] { return replies->count() == 3; }));
    EXPECT_GE(peers.server.connectionsClosed(), 1);
    auto last = QVDNSObject::initWithData(replies->messages[2]);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id_num(), 0x7003);
    EXPECT_GE(peers.server.handshakes(), 2);
    EXPECT_TRUE(waitUntil([&] { return client->counts().unfinishedRequests == 0; }));
    client->networkChanged();
    client->counts();
}

TEST_F(Upstreams, DoH3AnswersThroughCaddyAndFailsOnAMissingPath) {
    if (!quictest::Caddy::available()) GTEST_SKIP() << "caddy not installed";
    EncryptedPeers peers;
    ASSERT_TRUE(peers.ready());
    QVSSLUtils::reloadTrustStore();
    quictest::Caddy caddy(
        sockettest::sharedPKI(),
        quictest::Caddy::ReverseProxy{
            "/dns-query", "127.0.0.1:" + std::to_string(peers.dnsdist.dohPort()), true});
    ASSERT_TRUE(caddy.ready());
    const std::string base = "127.0.0.1:" + std::to_string(caddy.port());

    m.setDoH3Service({"https://" + base + "/dns-query"});
    const int before = peers.dnsmasq.queriesFor("tls.veyra.test");
    auto found = lookup("tls.veyra.test");
    EXPECT_TRUE(found.success);
    EXPECT_EQ(found.addresses, List{"127.0.0.31"});
    EXPECT_EQ(peers.dnsmasq.queriesFor("tls.veyra.test") - before, 1);
    // A second question shares the service's HTTP/3 client.
    EXPECT_EQ(lookup("d.many.veyra.test").addresses, List{"127.0.0.32"});
    EXPECT_EQ(m.pendingCounts().h3Clients, 1u);
    // Without a scheme and path: "https://" and "/dns-query" are filled in.
    m.cleanAll();
    m.setDoH3Service({base});
    EXPECT_EQ(lookup("a.many.veyra.test").addresses, List{"127.0.0.32"});
    // A DoH entry with "#h3" is asked over HTTP/3.
    m.cleanAll();
    m.setDoHService({"https://" + base + "/dns-query#h3"});
    EXPECT_EQ(lookup("b.many.veyra.test").addresses, List{"127.0.0.32"});

    // caddy's file server answers 404 there: the attempt fails at once,
    // long before its 3 s time-out.
    m.cleanAll();
    m.setDoH3Service({"https://" + base + "/nothing-here"});
    auto reply = raw(dnstest::query("c.many.veyra.test", 1, 0x3131));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 2);
    EXPECT_TRUE(drained());
    // The failed request let its client go: the next attempt makes its own.
    EXPECT_EQ(m.pendingCounts().h3Clients, 0u);
}

TEST_F(Upstreams, DoQQueriesTheResolverGaveUpOnAreCancelledInTheClient) {
    DoQPeers peers;
    ASSERT_TRUE(peers.ready());
    peers.server.setStall(true);
    m.setDoQService({peers.entry("localhost")});
    auto found = lookup("tls.veyra.test");
    EXPECT_FALSE(found.success);
    EXPECT_TRUE(drained());
    auto quic = std::dynamic_pointer_cast<QVDNSQUICServer>(m.quicServer());
    ASSERT_TRUE(quic);
    EXPECT_TRUE(waitUntil([&] { return quic->counts().unfinishedRequests == 0; }));
    // The connection stays for the next question.
    peers.server.setStall(false);
    EXPECT_EQ(lookup("tls.veyra.test").addresses, List{"127.0.0.31"});
    EXPECT_EQ(peers.server.handshakes(), 1);
}
