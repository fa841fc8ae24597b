// The QUIC test peers checked against each other: caddy and gtlsserver must
// really serve HTTP/3 on loopback (gtlsclient fetches from them), caddy must
// stay off the network, and the relay must pass, rewrite and drop datagrams.

#include "QUICTestPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "SocketTestPeers.h"

namespace {

using quictest::UDPRelay;
using sockettest::bytes;
using sockettest::text;

// Bytes of every value, zeros included, longer than one QUIC packet.
std::string binaryContent(size_t size) {
    std::string content(size, '\0');
    sockettest::ByteStream(7).fill(reinterpret_cast<uint8_t*>(content.data()), size);
    return content;
}

std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(QUICTestPeers, CaddyServesFilesOverHTTP3AndStaysOffTheNetwork) {
    if (!quictest::Caddy::available() || !quictest::GtlsClient::available())
        GTEST_SKIP() << "caddy or gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    quictest::Caddy caddy(pki);
    ASSERT_TRUE(caddy.ready()) << caddy.log();
    const std::string content = binaryContent(100 * 1024);
    caddy.put("blob.bin", content);
    caddy.put("a.txt", "hello over h3\n");

    quictest::GtlsClient client("127.0.0.1", caddy.port(), {"/a.txt", "/blob.bin"});
    EXPECT_EQ(client.status(), 0) << client.output();
    EXPECT_NE(client.output().find("Negotiated ALPN is h3"), std::string::npos);
    EXPECT_EQ(client.download("a.txt"), "hello over h3\n");
    EXPECT_EQ(client.download("blob.bin"), content);

    const std::string log = lowercase(caddy.log());
    EXPECT_NE(log.find("enabling http/3 listener"), std::string::npos) << log;
    EXPECT_NE(log.find("admin endpoint disabled"), std::string::npos) << log;
    for (const char* contact : {"acme", "ocsp", "telemetry", "obtain", "dial tcp"})
        EXPECT_EQ(log.find(contact), std::string::npos) << contact << " in\n" << log;
}

TEST(QUICTestPeers, CaddyReverseProxiesOnePathToALoopbackUpstream) {
    if (!quictest::Caddy::available() || !quictest::GtlsClient::available())
        GTEST_SKIP() << "caddy or gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    std::atomic<int> requests{0};
    // A one-answer HTTP/1.1 upstream: reads the request head, answers.
    sockettest::TCPServer upstream([&](int fd) {
        std::string head;
        char c;
        while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos &&
               ::recv(fd, &c, 1, 0) == 1)
            head += c;
        if (head.rfind("GET /dns-query", 0) == 0) ++requests;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nupstream";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    quictest::Caddy caddy(pki, quictest::Caddy::ReverseProxy{
                                   "/dns-query", "127.0.0.1:" + std::to_string(upstream.port())});
    ASSERT_TRUE(caddy.ready()) << caddy.log();
    caddy.put("index.txt", "local");

    quictest::GtlsClient client("127.0.0.1", caddy.port(), {"/dns-query", "/index.txt"});
    EXPECT_EQ(client.status(), 0) << client.output();
    EXPECT_EQ(client.download("dns-query"), "upstream");
    EXPECT_EQ(client.download("index.txt"), "local");
    EXPECT_EQ(requests.load(), 1);
}

TEST(QUICTestPeers, CaddyReverseProxiesToAnHTTPSUpstreamTrustingTheTestCA) {
    if (!quictest::Caddy::available() || !quictest::GtlsClient::available() ||
        !sockettest::opensslAvailable())
        GTEST_SKIP() << "caddy, gtlsclient or openssl not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    sockettest::TempDir dir;
    const uint16_t upstreamPort = sockettest::freePort();
    // s_server -www answers any GET with a status page of its own.
    sockettest::Process upstream(
        {"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(upstreamPort),
         "-cert", pki.serverCert, "-key", pki.serverKey},
        dir.file("s_server.log"));
    ASSERT_TRUE(sockettest::waitUntil([&] { return sockettest::canConnect(upstreamPort); }));
    quictest::Caddy caddy(pki, quictest::Caddy::ReverseProxy{
                                   "/status", "127.0.0.1:" + std::to_string(upstreamPort), true});
    ASSERT_TRUE(caddy.ready()) << caddy.log();
    quictest::GtlsClient client("127.0.0.1", caddy.port(), {"/status"});
    EXPECT_EQ(client.status(), 0) << client.output();
    const auto page = client.download("status");
    ASSERT_TRUE(page) << client.output() << caddy.log();
    EXPECT_NE(page->find("s_server"), std::string::npos) << *page;
}

TEST(QUICTestPeers, GtlsServerServesFilesOnEitherLoopback) {
    if (!quictest::GtlsServer::available() || !quictest::GtlsClient::available())
        GTEST_SKIP() << "gtlsserver or gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    const std::string content = binaryContent(64 * 1024);
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        quictest::GtlsServer server(pki, {.ipv6 = ipv6});
        ASSERT_TRUE(server.ready()) << server.log();
        server.put("blob.bin", content);
        quictest::GtlsClient client(server.host(), server.port(), {"/blob.bin"});
        EXPECT_EQ(client.status(), 0) << client.output();
        EXPECT_EQ(client.download("blob.bin"), content);
    }
}

TEST(QUICTestPeers, GtlsServerThatLosesEverythingItSendsIsNeverReached) {
    if (!quictest::GtlsServer::available() || !quictest::GtlsClient::available())
        GTEST_SKIP() << "gtlsserver or gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    quictest::GtlsServer server(pki, {.txLoss = 1.0});
    ASSERT_TRUE(server.ready()) << server.log();
    server.put("a.txt", "never");
    quictest::GtlsClient client(server.host(), server.port(), {"/a.txt"},
                                {"--handshake-timeout=1s"});
    // gtlsclient exits with 0 even then; its log tells.
    EXPECT_NE(client.output().find("ERR_HANDSHAKE_TIMEOUT"), std::string::npos) << client.output();
    EXPECT_FALSE(client.download("a.txt"));
}

TEST(QUICTestPeers, RelayPassesRewritesAndDropsEachDirection) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        sockettest::UDPEcho echo(ipv6);
        UDPRelay relay(echo.port(), {}, {}, ipv6);
        sockettest::LoopbackUDPClient client(ipv6);

        client.send(relay.port(), bytes("plain"));
        auto back = client.receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(text(*back), "plain");

        relay.setTransform(UDPRelay::toServer, [](std::vector<uint8_t> d) {
            for (auto& b : d) b = static_cast<uint8_t>(std::toupper(b));
            return std::optional(d);
        });
        relay.setTransform(UDPRelay::toClient, [](std::vector<uint8_t> d) {
            d.push_back('!');
            return std::optional(d);
        });
        client.send(relay.port(), bytes("shout"));
        back = client.receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(text(*back), "SHOUT!");

        // Datagrams are handled in order: the dropped one is gone for good
        // once the next one has made the round trip.
        relay.setTransform(UDPRelay::toServer, UDPRelay::dropAll());
        client.send(relay.port(), bytes("lost"));
        ASSERT_TRUE(sockettest::waitUntil([&] { return relay.received(UDPRelay::toServer) == 3; }));
        relay.setTransform(UDPRelay::toServer, {});
        client.send(relay.port(), bytes("again"));
        back = client.receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(text(*back), "again!");
        EXPECT_EQ(echo.received(), 3);
        EXPECT_EQ(relay.dropped(UDPRelay::toServer), 1u);
        EXPECT_EQ(relay.forwarded(UDPRelay::toClient), 3u);
    }
}

TEST(QUICTestPeers, RelayWithoutTargetIsABlackHole) {
    UDPRelay hole(0);
    sockettest::LoopbackUDPClient client;
    for (int i = 0; i < 3; ++i) client.send(hole.port(), bytes("anyone?"));
    ASSERT_TRUE(sockettest::waitUntil([&] { return hole.received(UDPRelay::toServer) == 3; }));
    EXPECT_EQ(hole.forwarded(UDPRelay::toServer), 0u);
    EXPECT_EQ(hole.received(UDPRelay::toClient), 0u);
}

TEST(QUICTestPeers, RelayDropsAShareOfDatagrams) {
    sockettest::UDPEcho echo;
    UDPRelay relay(echo.port(), UDPRelay::dropShare(25));
    sockettest::LoopbackUDPClient client;
    for (int i = 0; i < 200; ++i) client.send(relay.port(), bytes("datagram"));
    ASSERT_TRUE(sockettest::waitUntil([&] { return relay.received(UDPRelay::toServer) == 200; }));
    const uint64_t dropped = relay.dropped(UDPRelay::toServer);
    EXPECT_GT(dropped, 20u);
    EXPECT_LT(dropped, 80u);
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return uint64_t(echo.received()) == relay.forwarded(UDPRelay::toServer); }));
}

// QUIC recovers what a lossy path loses, both ways.
TEST(QUICTestPeers, QUICCrossesALossyRelay) {
    if (!quictest::GtlsServer::available() || !quictest::GtlsClient::available())
        GTEST_SKIP() << "gtlsserver or gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    quictest::GtlsServer server(pki);
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string content = binaryContent(256 * 1024);
    server.put("blob.bin", content);
    UDPRelay lossy(server.port(), UDPRelay::dropShare(10, 3), UDPRelay::dropShare(10, 4));
    quictest::GtlsClient client("127.0.0.1", lossy.port(), {"/blob.bin"}, {"-q"});
    EXPECT_EQ(client.status(), 0) << client.output();
    EXPECT_EQ(client.download("blob.bin"), content);
    EXPECT_GT(lossy.dropped(UDPRelay::toClient), 0u);
}

// Two relays that mask and unmask every datagram in each direction: QUIC
// still works end to end, and the bytes between them are not QUIC's.
TEST(QUICTestPeers, QUICCrossesAMaskingRelayPair) {
    if (!quictest::GtlsServer::available() || !quictest::GtlsClient::available())
        GTEST_SKIP() << "gtlsserver or gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    quictest::GtlsServer server(pki);
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string content = binaryContent(32 * 1024);
    server.put("blob.bin", content);

    auto mask = [](std::vector<uint8_t> d) {
        for (auto& b : d) b ^= 0x5a;
        return std::optional(d);
    };
    // The client's first datagram is an Initial packet of QUIC v1: as it
    // crosses between the relays its version field is masked.
    std::mutex mutex;
    std::vector<uint8_t> first;
    auto keepFirstThenUnmask = [&](std::vector<uint8_t> d) {
        std::lock_guard lock(mutex);
        if (first.empty()) first = d;
        return mask(std::move(d));
    };
    UDPRelay inner(server.port(), keepFirstThenUnmask, mask);
    UDPRelay outer(inner.port(), mask, mask);
    quictest::GtlsClient client("127.0.0.1", outer.port(), {"/blob.bin"});
    EXPECT_EQ(client.status(), 0) << client.output();
    EXPECT_EQ(client.download("blob.bin"), content);
    std::lock_guard lock(mutex);
    ASSERT_GE(first.size(), 1200u);
    const std::vector<uint8_t> version(first.begin() + 1, first.begin() + 5);
    EXPECT_EQ(version, (std::vector<uint8_t>{0x5a, 0x5a, 0x5a, 0x5b}));
}

}  // namespace
