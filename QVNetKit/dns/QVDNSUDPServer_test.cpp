// The UDP upstream client against scripted servers on loopback, with a
// pinned clock for its health rules.

#include "QVDNSUDPServer.h"

#include <gtest/gtest.h>

#include "DNSTestPeers.h"
#include "QVDNSClock.h"

namespace {

struct Received : QVDNDServerDelegate {
    std::mutex mutex;
    std::vector<std::pair<std::string, int64_t>> from;
    void service(QVDNDServerProtocol*, std::vector<uint8_t>, const std::string& host,
                 int64_t port) override {
        std::lock_guard lock(mutex);
        from.emplace_back(host, port);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return from.size();
    }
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

TEST_F(UDPClient, OneSocketPerServerAndEveryReplyDelivered) {
    client->sendData(query, "127.0.0.1", answering.port(), "ignored.peer");
    client->sendData(query, "127.0.0.1", answering.port(), "");
    client->sendData(query, "127.0.0.1", silent.port(), "");
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 2; }));
    EXPECT_EQ(delegate->from[0], (std::pair<std::string, int64_t>{"127.0.0.1", answering.port()}));
    EXPECT_EQ(client->senderCount(), 2u);
    auto state = client->senderStateForHost("127.0.0.1", answering.port());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->totalSuccesses, 2);

    client->networkChanged();
    EXPECT_EQ(client->senderCount(), 0u);
    client->sendData(query, "127.0.0.1", answering.port(), "");
    EXPECT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 3; }));
    EXPECT_EQ(client->senderCount(), 1u);  // a new socket after the change
}

TEST_F(UDPClient, TimeoutsRebuildOnlyGrownSockets) {
    const int64_t port = silent.port();
    client->sendData(query, "127.0.0.1", port, "");
    ASSERT_TRUE(client->senderStateForHost("127.0.0.1", port));
    for (int i = 0; i < 3; ++i) client->reportTimeoutForHost("127.0.0.1", port);
    client->reportTimeoutForHost("127.0.0.1", 0);  // ignored
    client->reportTimeoutForHost("", port);        // ignored
    auto young = client->senderStateForHost("127.0.0.1", port);
    ASSERT_TRUE(young);  // three time-outs within 5 s of its birth keep it
    EXPECT_EQ(young->consecutiveTimeouts, 3);
    qv_dns_set_time_for_testing(105.5);
    client->reportTimeoutForHost("127.0.0.1", port);
    EXPECT_FALSE(client->senderStateForHost("127.0.0.1", port));  // rebuilt on the next send
}

TEST_F(UDPClient, HalfDeadAndIdleSocketsAreClosed) {
    const int64_t port = silent.port();
    client->sendData(query, "127.0.0.1", port, "");  // born at 100
    ASSERT_TRUE(client->senderStateForHost("127.0.0.1", port));
    qv_dns_set_time_for_testing(101);
    client->sendData(query, "127.0.0.1", port, "");  // a second query, never answered
    ASSERT_TRUE(client->senderStateForHost("127.0.0.1", port));
    client->expiredCheckWithTime(107.9);
    ASSERT_TRUE(client->senderStateForHost("127.0.0.1", port));
    client->expiredCheckWithTime(108.1);  // unanswered since its birth at 100
    EXPECT_FALSE(client->senderStateForHost("127.0.0.1", port));

    // A server that answered keeps its socket until it has been idle 3 minutes.
    client->sendData(query, "127.0.0.1", answering.port(), "");
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 1; }));
    client->expiredCheckWithTime(200);
    EXPECT_TRUE(client->senderStateForHost("127.0.0.1", answering.port()));
    client->expiredCheckWithTime(101 + 181);
    EXPECT_FALSE(client->senderStateForHost("127.0.0.1", answering.port()));
}
