#include "QVHTTPProxySocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "InboundTestFixture.h"
#include "QVTunnelRecord.h"

namespace inboundtest {
namespace {

using relaytest::closedByPeer;
using relaytest::FakeResolver;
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

// Sends `request` from its own thread (the listener may answer before the
// client has finished sending), then reads until the listener ends the
// connection. `ended` is 0 for an orderly end of stream, else the errno of
// the read that failed (ECONNRESET when unread bytes turned the close into a
// reset and took the answer with it).
std::string answerTo(int fd, const std::string& request, int* ended) {
    std::thread sender([fd, &request] { sendAll(fd, request); });
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            out.append(chunk, size_t(n));
            continue;
        }
        *ended = n == 0 ? 0 : errno;
        break;
    }
    // Unblocks a sender the listener stopped reading from.
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    return out;
}

// Hostile or broken request heads are answered with their status before the
// close, so the client reads why instead of a reset or a long silence.
TEST_F(HTTPProxyTest, AHostileHeadIsAnsweredWithItsStatusBeforeTheClose) {
    FakeResolver resolver;
    resolver.install();
    QVHTTPProxySocket::setRequestHeadTimeoutForTesting(std::chrono::milliseconds(500));
    auto server = listen<QVGCDHTTPProxyServer>();
    const std::string mib(1 << 20, 'a');
    std::string manyFields = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
    for (int i = 0; i < 10000; ++i) manyFields += "X" + std::to_string(i) + ": 1\r\n";
    manyFields += "\r\n";
    std::string fewShortFields = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
    for (int i = 0; i < 1000; ++i) fewShortFields += "a:\r\n";
    fewShortFields += "\r\n";
    struct Case {
        std::string name, request, status;
    } cases[] = {
        {"1 MiB head", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX: " + mib +
                           "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"10000 fields", manyFields, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"1000 short fields", fewShortFields, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"1 MiB URL", "GET http://127.0.0.1:1/" + mib + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
        {"CONNECT without host", "CONNECT :443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"CONNECT to port 0", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"CONNECT to empty brackets", "CONNECT []:443 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"bare LF", "GET http://127.0.0.1:1/ HTTP/1.1\nHost: 127.0.0.1:1\n\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"TLS record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
         "HTTP/1.1 400 Bad Request\r\n"},
        {"binary after a method", std::string("GET \x01\x02\x03", 7),
         "HTTP/1.1 400 Bad Request\r\n"},
        {"a greeting of another protocol", "SSH-2.0-OpenSSH_9.2\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"HTTP/9.9", "GET http://127.0.0.1:1/ HTTP/9.9\r\nHost: 127.0.0.1:1\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"HTTP/2.0", "GET http://127.0.0.1:1/ HTTP/2.0\r\nHost: 127.0.0.1:1\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"head never finished", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n",
         "HTTP/1.1 408 Request Timeout\r\n"},
    };
    for (const auto& c : cases) {
        int fd = connectLoopback(static_cast<uint16_t>(server->port()));
        ASSERT_GE(fd, 0);
        int ended = -1;
        const std::string reply = answerTo(fd, c.request, &ended);
        ::close(fd);
        EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << c.name;
        EXPECT_EQ(ended, 0) << c.name << ": " << std::strerror(ended);
    }
    // Nothing was looked up for a CONNECT that names no host.
    for (const auto& question : resolver.questions()) ADD_FAILURE() << question.host;
    QVHTTPProxySocket::setRequestHeadTimeoutForTesting(std::chrono::milliseconds(0));
}

// A head that arrives in pieces, with its body and a pipelined request in
// the same arrival as its end, still goes through whole.
TEST_F(HTTPProxyTest, AHeadInPiecesWithItsBodyBehindItGoesThroughWhole) {
    // The origin answers once the whole body is in: an origin that answers
    // before the body would let the listener end the exchange early. The
    // last chunk is told by the end of the chunk before it: a bare
    // "0\r\n\r\n" is also the head's end whenever its Via token ends in 0.
    static constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
    struct {
        std::string text() {
            std::lock_guard lock(mutex);
            return received;
        }
        std::mutex mutex;
        std::string received;
    } upstream;
    sockettest::TCPServer origin([&upstream](int fd) {
        char buffer[4096];
        timeval limit{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            std::lock_guard lock(upstream.mutex);
            upstream.received.append(buffer, size_t(n));
            if (upstream.received.find(kLastChunk) != std::string::npos) break;
        }
        httptest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto server = listen<QVGCDHTTPProxyServer>();
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST http://" + host + "/p HTTP/1.1\r\nHo"));
    ASSERT_TRUE(sendAll(fd, "st: " + host + "\r\nTransfer-Encoding: chunked\r"));
    ASSERT_TRUE(sendAll(fd, "\n\r\n5\r\nhello\r\n0\r\n\r\nGET /second HTTP/1.1\r\n\r\n"));
    const std::string reply = receive(fd, 1 << 16);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
    ASSERT_TRUE(sockettest::waitUntil(
        [&] { return upstream.text().find(kLastChunk) != std::string::npos; }))
        << upstream.text();
    const std::string sent = upstream.text();
    EXPECT_NE(sent.find("\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("/second"), std::string::npos) << sent;
}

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

// The request head `upstream` received first, up to its blank line.
std::string firstHead(const std::string& received) {
    return received.substr(0, received.find("\r\n\r\n") + 2);
}

// The value of the first `name:` line of `head`, or "" when none.
std::string fieldValue(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

// A status line, the head and the body of a loop refusal, read to the close.
void expectLoopDetected(int fd, const std::string& context) {
    const std::string reply = receive(fd, 1 << 16);
    EXPECT_EQ(reply.rfind("HTTP/1.1 508 Loop Detected\r\n", 0), 0u) << context << ": " << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << context;
    EXPECT_NE(reply.find("loop"), std::string::npos) << context << ": the body says why";
}

TEST_F(HTTPProxyTest, PlainForwardingNamesThisHopInVia) {
    RecordingUpstream first("HTTP/1.1 204 No Content\r\n\r\n");
    RecordingUpstream second("HTTP/1.1 204 No Content\r\n\r\n");
    auto server = listen<QVGCDHTTPProxyServer>();
    struct Case {
        RecordingUpstream* upstream;
        std::string via;
    } cases[] = {{&first, ""}, {&second, "Via: 1.0 first-hop, 1.1 second-hop (a comment)\r\n"}};
    for (const auto& c : cases) {
        const std::string host = "127.0.0.1:" + std::to_string(c.upstream->server.port());
        int fd = connectLoopback(static_cast<uint16_t>(server->port()));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(
            fd, "GET http://" + host + "/v HTTP/1.1\r\nHost: " + host + "\r\n" + c.via + "\r\n"));
        EXPECT_EQ(receive(fd, 12), "HTTP/1.1 204");
        ::close(fd);
    }
    ASSERT_TRUE(sockettest::waitUntil([&] { return !second.text().empty(); }));
    ASSERT_TRUE(sockettest::waitUntil([&] { return !first.text().empty(); }));
    const std::string own = fieldValue(firstHead(first.text()), "Via");
    ASSERT_EQ(own.rfind("1.1 veyra-", 0), 0u) << first.text();
    EXPECT_GT(own.size(), std::string("1.1 veyra-").size());
    // Appended to what earlier hops wrote, in one field.
    EXPECT_EQ(fieldValue(firstHead(second.text()), "Via"),
              "1.0 first-hop, 1.1 second-hop (a comment), " + own);

    // A CONNECT tunnel is opaque: nothing is added to what it carries.
    RecordingUpstream opaque("HTTP/1.1 204 No Content\r\n\r\n");
    const std::string target = "127.0.0.1:" + std::to_string(opaque.server.port());
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    std::string answer;
    for (char c; answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1;)
        answer.push_back(c);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ASSERT_TRUE(sendAll(fd, "GET /inner HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    ASSERT_TRUE(sockettest::waitUntil([&] { return !opaque.text().empty(); }));
    ::close(fd);
    EXPECT_EQ(opaque.text().find("Via"), std::string::npos) << opaque.text();
}

TEST_F(HTTPProxyTest, ARequestThatAlreadyPassedThisInstanceIsRefusedAsALoop) {
    RecordingUpstream learn("HTTP/1.1 204 No Content\r\n\r\n");
    auto server = listen<QVGCDHTTPProxyServer>();
    const std::string learnHost = "127.0.0.1:" + std::to_string(learn.server.port());
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        sendAll(fd, "GET http://" + learnHost + "/ HTTP/1.1\r\nHost: " + learnHost + "\r\n\r\n"));
    EXPECT_EQ(receive(fd, 12), "HTTP/1.1 204");
    ::close(fd);
    ASSERT_TRUE(sockettest::waitUntil([&] { return !learn.text().empty(); }));
    const std::string own = fieldValue(firstHead(learn.text()), "Via");
    ASSERT_FALSE(own.empty());
    const std::string pseudonym = own.substr(own.find(' ') + 1);

    RecordingUpstream never("HTTP/1.1 204 No Content\r\n\r\n");
    const std::string host = "127.0.0.1:" + std::to_string(never.server.port());
    const std::vector<std::string> vias = {
        "Via: " + own + "\r\n",
        "Via: 1.0 other, HTTP/1.1 " + pseudonym + " (comment)\r\n",
        "Via: 1.1 other\r\nVia: 1.0 " + pseudonym + "\r\n",
    };
    for (const auto& via : vias) {
        for (const std::string method : {"GET", "CONNECT"}) {
            int client = connectLoopback(static_cast<uint16_t>(server->port()));
            ASSERT_GE(client, 0);
            const std::string target = method == "CONNECT" ? host : "http://" + host + "/";
            ASSERT_TRUE(sendAll(client, method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                            "\r\n" + via + "\r\n"));
            expectLoopDetected(client, method + " " + via);
            ::close(client);
        }
    }
    // Another instance's name is no loop.
    int other = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendAll(other, "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                   "\r\nVia: 1.1 veyra-0\r\n\r\n"));
    EXPECT_EQ(receive(other, 12), "HTTP/1.1 204");
    ::close(other);
    EXPECT_EQ(never.server.accepted(), 1);
}

// Passes every connection on to `port` on loopback, bytes unchanged both ways:
// an address of the listener that the listener cannot know as its own.
struct Forwarder {
    explicit Forwarder(uint16_t port)
        : server([port](int client) {
              int upstream = sockettest::connectLoopback(port);
              if (upstream < 0) return;
              pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
              char buffer[16384];
              for (;;) {
                  if (::poll(fds, 2, 100) < 0) break;
                  bool ended = false;
                  for (int i = 0; i < 2 && !ended; ++i) {
                      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                      ended = n <= 0 || !relaytest::sendAll(fds[1 - i].fd, std::string(buffer, n));
                  }
                  if (ended) break;
              }
              ::close(upstream);
          }) {}
    sockettest::TCPServer server;
};

TEST_F(HTTPProxyTest, ALoopThroughAnotherAddressStopsAtTheSecondPass) {
    auto server = listen<QVGCDHTTPProxyServer>();
    Forwarder forwarder(static_cast<uint16_t>(server->port()));
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    const std::string host = "127.0.0.1:" + std::to_string(forwarder.server.port());
    ASSERT_TRUE(
        sendAll(fd, "GET http://" + host + "/around HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // The second pass refuses; the first forwards that answer back.
    expectLoopDetected(fd, "through the forwarder");
    ::close(fd);
    EXPECT_EQ(forwarder.server.accepted(), 1);
    auto second = finalRecord(2);
    ASSERT_TRUE(second);
    ASSERT_TRUE(finalRecord(1));
    manager_->waitForQueuesForTesting();
    EXPECT_EQ(manager_->count(), 0u) << "a third pass was made";
}

TEST_F(HTTPProxyTest, AbsoluteFormRequestsReachTheOriginWithHostFromTheTarget) {
    nginx_->put("host.txt", "host");
    auto server = listen<QVGCDHTTPProxyServer>();
    const std::string authority = "127.0.0.1:" + std::to_string(nginx_->port());
    struct Case {
        std::string request;
        std::string logged;
    } cases[] = {
        // A client's own Host field loses to the target's authority.
        {"GET http://" + authority + "/host.txt?1 HTTP/1.1\r\nHost: wrong.invalid\r\n\r\n",
         "/host.txt?1|127.0.0.1|" + authority},
        // User information is no part of Host.
        {"GET http://user:pw@" + authority + "/host.txt?2 HTTP/1.1\r\nHost: " + authority +
             "\r\n\r\n",
         "/host.txt?2|127.0.0.1|" + authority},
        // No Host field at all.
        {"GET http://" + authority + "/host.txt?3 HTTP/1.0\r\n\r\n",
         "/host.txt?3|127.0.0.1|" + authority},
    };
    for (const auto& c : cases) {
        int fd = connectLoopback(static_cast<uint16_t>(server->port()));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request));
        const std::string reply = receive(fd, 1 << 16);
        ::close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << c.request << reply;
        ASSERT_TRUE(sockettest::waitUntil([&] {
            return nginx_->accessLog().find(c.logged) != std::string::npos;
        })) << "wanted "
            << c.logged << " in\n"
            << nginx_->accessLog();
    }
}

}  // namespace
}  // namespace inboundtest
