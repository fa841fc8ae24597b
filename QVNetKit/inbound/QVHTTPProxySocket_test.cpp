#include "QVHTTPProxySocket.h"

#include <gtest/gtest.h>

#include "InboundTestFixture.h"
#include "QVTunnelRecord.h"

namespace inboundtest {
namespace {

using relaytest::closedByPeer;
using relaytest::connectLoopback;
using relaytest::receive;
using relaytest::sendAll;

const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"QVNetKit\"\r\nContent-Length: 29\r\n"
    "Connection: close\r\nKeep-Alive: max=1\r\n\r\n";
const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n";

using HTTPProxyTest = InboundTest;

TEST_F(HTTPProxyTest, CurlFetchesThroughPlainForwardingAndConnectIntact) {
    auto server = listen<QVGCDHTTPProxyServer>();
    ASSERT_GT(server->port(), 0);
    const std::string body = randomBody(8 << 20, 18);
    nginx_->put("big.bin", body);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server->port());
    const std::string saved = dir_.file("body.bin");

    ASSERT_EQ(curl({"-x", proxy, "-o", saved,
                    "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/big.bin"}),
              0);
    EXPECT_TRUE(sockettest::readFile(saved) == body) << "plain forwarding changed the body";

    ASSERT_EQ(curl({"-x", proxy, "--cacert", pki_->caCert, "-o", saved,
                    "https://127.0.0.1:" + std::to_string(nginx_->tlsPort()) + "/big.bin"}),
              0);
    EXPECT_TRUE(sockettest::readFile(saved) == body) << "CONNECT changed the body";

    // A HEAD answer has no body; the client must not wait for one.
    std::string head;
    ASSERT_EQ(
        curl({"-x", proxy, "-I", "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/big.bin"},
             &head),
        0);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
    EXPECT_NE(head.find("Connection: close"), std::string::npos);

    auto first = finalRecord(1);
    ASSERT_TRUE(first && first->proxyRecord());
    EXPECT_EQ(first->proxyRecord()->type(), QVProxySocketRecord::TypeHTTP);
    auto second = finalRecord(2);
    ASSERT_TRUE(second && second->proxyRecord());
    EXPECT_EQ(second->proxyRecord()->type(), QVProxySocketRecord::TypeHTTPS);
}

TEST_F(HTTPProxyTest, CredentialsAreCheckedBeforeTheRequestReachesTheTunnel) {
    auto server = listen<QVGCDHTTPProxyServer>(credentials());
    nginx_->put("small.txt", "hello");
    const std::string target = "127.0.0.1:" + std::to_string(nginx_->port());
    struct Case {
        std::string method, authorization, reply;
    } cases[] = {
        {"GET", "", k407 + "Proxy Authentication Required"},
        {"CONNECT", "", k407 + "Proxy Authentication Required"},
        // The head stays as it is, body bytes are left off.
        {"HEAD", "", k407},
        // user:wrong
        {"GET", "Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n",
         k407 + "Proxy Authentication Required"},
        // USER:pa:ss, letter case matters
        {"GET", "Proxy-Authorization: Basic VVNFUjpwYTpzcw==\r\n",
         k407 + "Proxy Authentication Required"},
    };
    for (const auto& c : cases) {
        int fd = connectLoopback(static_cast<uint16_t>(server->port()));
        ASSERT_GE(fd, 0);
        const std::string uri = c.method == "CONNECT" ? target : "http://" + target + "/small.txt";
        ASSERT_TRUE(sendAll(fd, c.method + " " + uri + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                                    c.authorization + "\r\n"));
        EXPECT_EQ(receive(fd, 4096), c.reply) << c.method << " " << c.authorization;
        ::close(fd);
    }
    // The refused requests never named a destination to their tunnels.
    for (int64_t id = 1; id <= int64_t(std::size(cases)); ++id) {
        auto record = finalRecord(id);
        ASSERT_TRUE(record && record->proxyRecord());
        EXPECT_EQ(record->proxyRecord()->host(), "");
    }

    std::string out;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server->port());
    ASSERT_EQ(curl({"-x", proxy, "-U", "user:pa:ss", "http://" + target + "/small.txt"}, &out), 0);
    EXPECT_EQ(out, "hello");
    ASSERT_EQ(curl({"-x", proxy, "-U", "user:pa:ss", "--cacert", pki_->caCert,
                    "https://127.0.0.1:" + std::to_string(nginx_->tlsPort()) + "/small.txt"},
                   &out),
              0);
    EXPECT_EQ(out, "hello");
}

TEST_F(HTTPProxyTest, AMalformedHeadIsAnsweredWithBadRequest) {
    auto server = listen<QVGCDHTTPProxyServer>();
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"));
    EXPECT_EQ(receive(fd, 4096), k400);
    ::close(fd);
}

// The upstream answers the first request with two keep-alive responses and
// records everything it receives.
struct RecordingUpstream {
    RecordingUpstream(std::string answer)
        : server([this, answer](int fd) {
              std::string first = httptest::readRequest(fd);
              {
                  std::lock_guard lock(mutex);
                  received += first;
              }
              httptest::sendAll(fd, answer);
              char buffer[4096];
              timeval limit{3, 0};
              setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
              for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                  std::lock_guard lock(mutex);
                  received.append(buffer, size_t(n));
              }
          }) {}
    std::string text() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::mutex mutex;
    std::string received;
    sockettest::TCPServer server;
};

TEST_F(HTTPProxyTest, OneRequestPerConnectionTheFirstResponseOnlyAndMarkedClose) {
    RecordingUpstream upstream(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld");
    auto server = listen<QVGCDHTTPProxyServer>();
    const std::string host = "127.0.0.1:" + std::to_string(upstream.server.port());
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    // Two pipelined requests; the second is read and dropped.
    ASSERT_TRUE(sendAll(fd, "GET http://" + host + "/a?b=1 HTTP/1.1\r\nHost: " + host +
                                "\r\nProxy-Connection: keep-alive\r\n\r\n" + "GET http://" + host +
                                "/second HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    const std::string reply = receive(fd, 1 << 16);
    EXPECT_TRUE(closedByPeer(fd) || reply.size() > 0);
    ::close(fd);

    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_EQ(reply.substr(0, interim.size()), interim);
    const std::string final = reply.substr(interim.size());
    EXPECT_EQ(final.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(final.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(final.find("Keep-Alive: max=1\r\n"), std::string::npos);
    EXPECT_EQ(final.find("keep-alive"), std::string::npos);
    EXPECT_EQ(final.substr(final.size() - 9), "\r\n\r\nhello") << final;

    ASSERT_TRUE(sockettest::waitUntil([&] { return !upstream.text().empty(); }));
    const std::string sent = upstream.text();
    EXPECT_EQ(sent.rfind("GET /a?b=1 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_EQ(sent.find("Proxy-Connection"), std::string::npos);
    EXPECT_EQ(sent.find("/second"), std::string::npos);
}

TEST_F(HTTPProxyTest, ARequestBodyIsForwardedWhole) {
    const std::string body = randomBody(300000, 7);
    RecordingUpstream upstream("HTTP/1.1 204 No Content\r\n\r\n");
    auto server = listen<QVGCDHTTPProxyServer>();
    const std::string file = dir_.file("upload.bin");
    std::ofstream(file, std::ios::binary) << body;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(upstream.server.port()) + "/upload";
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server->port());
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}}) {
        std::vector<std::string> args{"-x", proxy, "--data-binary", "@" + file, url};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(curl(args), 0);
    }
    ASSERT_TRUE(sockettest::waitUntil([&] {
        const std::string sent = upstream.text();
        return sent.find(body) != std::string::npos;
    })) << "the Content-Length body did not arrive whole";
}

}  // namespace
}  // namespace inboundtest
