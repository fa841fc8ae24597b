// The UDP upstream client against scripted servers on loopback, with a
// pinned clock for its answer window and health records.

#include "QVDNSUDPServer.h"

#include <gtest/gtest.h>

#include <set>

#include "DNSTestPeers.h"
#include "QVDNSClock.h"

namespace {

struct Received : QVDNDServerDelegate {
    std::mutex mutex;
    std::vector<std::pair<std::string, int64_t>> from;
    std::vector<QVDNSBytes> data;
    void service(QVDNDServerProtocol*, std::vector<uint8_t> bytes, const std::string& host,
                 int64_t port) override {
        std::lock_guard lock(mutex);
        from.emplace_back(host, port);
        data.push_back(std::move(bytes));
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return from.size();
    }
};

// A server that answers nothing and tells the test where each query came
// from.
class Listening {
public:
    Listening() : fd_(dnstest::boundLoopbackUDP(&port_)) {}
    ~Listening() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // The next query and its source, waiting at most 5 s.
    std::optional<std::pair<QVDNSBytes, sockaddr_in>> next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        QVDNSBytes buffer(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return std::nullopt;
        buffer.resize(size_t(n));
        return std::pair{buffer, from};
    }
    void send(const QVDNSBytes& message, const sockaddr_in& to, int fd = -1) {
        ::sendto(fd < 0 ? fd_ : fd, message.data(), message.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    uint16_t port_ = 0;
    int fd_;
};

class UDPClient : public ::testing::Test {
protected:
    void SetUp() override { qv_dns_set_time_for_testing(100); }
    void TearDown() override { qv_dns_set_time_for_testing(-1); }

    std::shared_ptr<Received> delegate = std::make_shared<Received>();
    std::shared_ptr<QVDNSUDPServer> client = QVDNSUDPServer::initWithDelegate(delegate);
    dnstest::ScriptedUpstream answering{
        [](const QVDNSBytes& q) { return dnstest::reply(q, 0, {"192.0.2.1"}); }};
    dnstest::ScriptedUpstream silent{[](const QVDNSBytes&) { return std::nullopt; }};
    const QVDNSBytes query = dnstest::query("a.example.test", 1, 7);
};

}  // namespace

TEST_F(UDPClient, EachQueryHasItsOwnSocketUntilAnswered) {
    client->sendData(query, "127.0.0.1", answering.port(), "ignored.peer");
    client->sendData(query, "127.0.0.1", answering.port(), "");
    client->sendData(query, "127.0.0.1", silent.port(), "");
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 2; }));
    EXPECT_EQ(delegate->from[0], (std::pair<std::string, int64_t>{"127.0.0.1", answering.port()}));
    EXPECT_EQ(client->senderCount(), 2u);
    // The answered sockets are gone; the silent server's query still waits.
    EXPECT_TRUE(dnstest::waitUntil([&] { return client->openSocketCount() == 1; }));
    auto state = client->senderStateForHost("127.0.0.1", answering.port());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->totalSuccesses, 2);
    EXPECT_EQ(state->openSockets, 0u);
    EXPECT_EQ(client->senderStateForHost("127.0.0.1", silent.port())->openSockets, 1u);

    client->networkChanged();
    EXPECT_EQ(client->openSocketCount(), 0u);
    EXPECT_EQ(client->senderCount(), 0u);
    client->sendData(query, "127.0.0.1", answering.port(), "");
    EXPECT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 3; }));
}

TEST_F(UDPClient, SourcePortsDifferFromQueryToQuery) {
    Listening server;
    std::set<uint16_t> ports;
    constexpr int kQueries = 20;
    for (int i = 0; i < kQueries; ++i) {
        client->sendData(dnstest::query("p.example.test", 1, uint16_t(i + 1)), "127.0.0.1",
                         server.port(), "");
        auto received = server.next();
        ASSERT_TRUE(received);
        ports.insert(ntohs(received->second.sin_port));
    }
    // Ports the system draws at random: a repeat or two may happen.
    EXPECT_GE(ports.size(), size_t(kQueries - 2));
    EXPECT_EQ(client->openSocketCount(), size_t(kQueries));
}

TEST_F(UDPClient, OnlyTheEchoOfAQueryFromItsServerIsTaken) {
    Listening server;
    uint16_t otherPort = 0;
    const int other = dnstest::boundLoopbackUDP(&otherPort);
    const auto sent = dnstest::query("Echo.Example.Test", 1, 0x2222);
    client->sendData(sent, "127.0.0.1", server.port(), "");
    auto received = server.next();
    ASSERT_TRUE(received);
    const auto& [bytes, from] = *received;
    EXPECT_EQ(bytes, sent);  // the client sends the message as given
    const auto genuine = dnstest::reply(bytes, 0, {"192.0.2.1"});
    auto forged = [&](auto change) {
        auto r = genuine;
        change(r);
        return r;
    };
    server.send(forged([](QVDNSBytes& r) { r[0] ^= 0x80; }), from);         // another ID
    server.send(forged([](QVDNSBytes& r) { r[13] ^= 0x20; }), from);        // "eCHO"
    server.send(forged([](QVDNSBytes& r) { r[12 + 19 + 1] = 28; }), from);  // AAAA
    server.send(forged([](QVDNSBytes& r) { r[2] &= 0x7F; }), from);         // not a response
    server.send(forged([](QVDNSBytes& r) { r.resize(11); }), from);         // no header
    server.send(genuine, from, other);                                      // from another port
    server.send(genuine, from);
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 1; }));
    EXPECT_EQ(delegate->data[0], genuine);
    EXPECT_EQ(client->ignoredReplyCount(), 6u);
    // Answered: the socket is closed, and a late copy finds nobody.
    EXPECT_TRUE(dnstest::waitUntil([&] { return client->openSocketCount() == 0; }));
    ::close(other);
}

TEST_F(UDPClient, QueriesStopWaitingAfterTheAnswerWindow) {
    const int64_t port = silent.port();
    client->sendData(query, "127.0.0.1", port, "");  // sent at 100
    ASSERT_TRUE(dnstest::waitUntil([&] { return client->openSocketCount() == 1; }));
    qv_dns_set_time_for_testing(102);
    client->sendData(query, "127.0.0.1", port, "");  // sent at 102
    ASSERT_TRUE(dnstest::waitUntil([&] { return client->openSocketCount() == 2; }));
    client->expiredCheckWithTime(104.9);
    EXPECT_EQ(client->openSocketCount(), 2u);
    client->expiredCheckWithTime(105.1);
    EXPECT_EQ(client->openSocketCount(), 1u);
    client->expiredCheckWithTime(107.1);
    EXPECT_EQ(client->openSocketCount(), 0u);
    // The server is remembered until it has not been asked for 3 minutes.
    client->expiredCheckWithTime(102 + 179);
    EXPECT_EQ(client->senderCount(), 1u);
    client->expiredCheckWithTime(102 + 181);
    EXPECT_EQ(client->senderCount(), 0u);
}

TEST_F(UDPClient, SocketsAreBoundedAndThenShared) {
    constexpr size_t kExtra = 10;
    for (size_t i = 0; i < QVDNSUDPServer::maxSockets + kExtra; ++i)
        client->sendData(dnstest::query("b.example.test", 1, uint16_t(i + 1)), "127.0.0.1",
                         silent.port(), "");
    // Every query is sent, the last ones on sockets that already carry one.
    ASSERT_TRUE(dnstest::waitUntil(
        [&] { return silent.queries() == int(QVDNSUDPServer::maxSockets + kExtra); }));
    EXPECT_EQ(client->openSocketCount(), QVDNSUDPServer::maxSockets);
    // A message without one question is not sent at all.
    client->sendData(QVDNSBytes{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "127.0.0.1", answering.port(),
                     "");
    // A server that answers is not starved by the dead one's sockets: its
    // query gets a socket of its own, closed with the answer.
    client->sendData(query, "127.0.0.1", answering.port(), "");
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 1; }));
    EXPECT_EQ(answering.queries(), 1);
    EXPECT_TRUE(dnstest::waitUntil(
        [&] { return client->openSocketCount() == QVDNSUDPServer::maxSockets; }));
    client->networkChanged();
    EXPECT_EQ(client->openSocketCount(), 0u);
}

TEST_F(UDPClient, TimeoutsAreCountedPerServer) {
    const int64_t port = silent.port();
    client->sendData(query, "127.0.0.1", port, "");
    ASSERT_TRUE(client->senderStateForHost("127.0.0.1", port));
    for (int i = 0; i < 3; ++i) client->reportTimeoutForHost("127.0.0.1", port);
    client->reportTimeoutForHost("127.0.0.1", 0);  // ignored
    client->reportTimeoutForHost("", port);        // ignored
    auto state = client->senderStateForHost("127.0.0.1", port);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->consecutiveTimeouts, 3);
    EXPECT_EQ(state->totalTimeouts, 3);
    client->sendData(query, "127.0.0.1", answering.port(), "");
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 1; }));
    EXPECT_EQ(client->senderStateForHost("127.0.0.1", answering.port())->consecutiveSuccesses, 1);
}
