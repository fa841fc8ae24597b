#include "QVPolicyUDPSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"
#include "QVDNSManager.h"
#include "QVDirectAdapterFactory.h"
#include "QVHost.h"
#include "QVUDPInternalEndpoint.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Polls for up to 15 s.
template <class Until>
bool eventually(Until until) {
    for (int i = 0; i < 1500; ++i) {
        if (until()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return until();
}

struct Sent {
    std::vector<uint8_t> data;
    std::string fromHost, toHost;
    int64_t fromPort = 0, toPort = 0, tag = 0;
};

// A policy's UDP adapter that keeps what it is asked to send.
class RecordingAdapter : public QVBaseUDPAdapter {
public:
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    bool addressOnly = false;
    bool requiresIPDestination() const override { return addressOnly; }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(Sent{{data.begin(), data.end()}, fromHost, toHost, fromPort, toPort, tag});
    }

private:
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

// A policy that hands over its adapter when the test says so (or at once).
class ScriptedPolicy : public QVAdapterFactory {
public:
    explicit ScriptedPolicy(std::string policyName, bool answerAtOnce = true)
        : atOnce(answerAtOnce) {
        name = std::move(policyName);
        setName(name);
    }
    void setName(const std::string& n) {
        adapter->setName(n);
        adapter->connected();
    }
    void getUDPAdapterAsync(QVUDPAdapterCompletion completion) override {
        ++asked;
        if (atOnce) return completion(handsOver ? adapter : nullptr);
        std::lock_guard lock(mutex_);
        waiting.push_back(std::move(completion));
    }
    std::shared_ptr<QVAdapterFactory> applyFactory() override {
        return member ? member : QVAdapterFactory::applyFactory();
    }

    std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
    std::shared_ptr<QVAdapterFactory> member;  // set: this policy is a group
    bool atOnce;
    bool handsOver = true;
    std::atomic<int> asked{0};
    std::mutex mutex_;
    std::vector<QVUDPAdapterCompletion> waiting;
};

// The socket's delegate: what reached it, in order.
class Inbox : public QVUDPSocketDelegate {
public:
    void qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol*, int64_t tag) override {
        note([&] { sent.push_back(tag); });
    }
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol*, int64_t tag,
                                           const std::optional<QVError>& error) override {
        note([&] { notSent.emplace_back(tag, error.value_or(QVError{})); });
    }
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol*, std::vector<uint8_t> data,
                                    const std::string& host, int64_t port) override {
        note([&] { received.push_back({std::move(data), host, port}); });
    }
    void qv_udpSocketDidClose(QVUDPSocketProtocol*, const std::optional<QVError>& error) override {
        note([&] { closed = error.value_or(QVError{}); });
    }
    // Waits up to 15 s for the condition, under the lock.
    template <class Until>
    bool waitFor(Until until) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 15s, [&] { return until(); });
    }

    struct Received {
        std::vector<uint8_t> data;
        std::string host;
        int64_t port;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> sent;
    std::vector<std::pair<int64_t, QVError>> notSent;
    std::vector<Received> received;
    std::optional<QVError> closed;

private:
    template <class F>
    void note(F change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
};

struct Fixture {
    std::shared_ptr<ScriptedPolicy> policy;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<QVPolicyUDPSocket> socket;
    explicit Fixture(bool atOnce = true)
        : policy(std::make_shared<ScriptedPolicy>("Upstream", atOnce)),
          socket(QVPolicyUDPSocket::create(policy, inbox, nullptr)) {}
};

TEST(QVPolicyUDPSocketTest, WritesWaitForTheRelayThenLeaveInOrderFromTheInternalPort) {
    Fixture f(false);
    f.socket->writeData(bytes("early"), -1, 1);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->notSent.size() == 1; }));
    EXPECT_EQ(f.inbox->notSent[0].second.code, 4);
    EXPECT_EQ(f.inbox->notSent[0].second.message, "socket is not connected");

    EXPECT_FALSE(f.socket->connectToHost("", 53));
    EXPECT_FALSE(f.socket->connectToHost("192.0.2.1", 0));
    EXPECT_FALSE(f.socket->connectToHost("192.0.2.1", 65536));
    ASSERT_TRUE(f.socket->connectToHost("192.0.2.1", 53));
    const int64_t port = f.socket->localPort();
    EXPECT_GT(port, 0);
    EXPECT_EQ(f.socket->localHost(), "198.18.0.7");
    EXPECT_EQ(QVUDPInternalEndpoints::sharedInstance().endpointForPort(port), f.socket);

    for (int64_t tag = 10; tag < 13; ++tag)
        f.socket->writeData(bytes(std::to_string(tag)), -1, tag);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.policy->mutex_);
        return f.policy->waiting.size() == 1;
    }));
    EXPECT_EQ(f.policy->asked.load(), 1) << "one acquisition for all waiting datagrams";
    f.policy->waiting[0](f.policy->adapter);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->sent.size() == 3; }));
    EXPECT_EQ(f.inbox->sent, (std::vector<int64_t>{10, 11, 12}));
    auto sent = f.policy->adapter->sent();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].data, bytes(std::to_string(10 + i)));
        EXPECT_EQ(sent[i].fromHost, "198.18.0.7");
        EXPECT_EQ(sent[i].fromPort, port);
        EXPECT_EQ(sent[i].toHost, "192.0.2.1");
        EXPECT_EQ(sent[i].toPort, 53);
        EXPECT_EQ(sent[i].tag, -1) << "the adapter reports nothing per datagram";
    }
    EXPECT_EQ(f.socket->relayName(), "Upstream");

    // A reply the relay hands back by port names the connected peer.
    std::vector<uint8_t> reply = bytes("answer");
    EXPECT_TRUE(QVUDPInternalEndpoints::sharedInstance().deliverReply(
        reply, "203.0.113.9", 53, "198.18.0.7", port, f.policy->adapter.get()));
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->received.size() == 1; }));
    EXPECT_EQ(f.inbox->received[0].data, bytes("answer"));
    EXPECT_EQ(f.inbox->received[0].host, "192.0.2.1");
    EXPECT_EQ(f.inbox->received[0].port, 53);

    f.socket->disconnect();
    EXPECT_TRUE(f.socket->isClosed());
    EXPECT_FALSE(QVUDPInternalEndpoints::sharedInstance().endpointForPort(port));
    EXPECT_FALSE(f.socket->connectToHost("192.0.2.1", 53)) << "closed is final";
}

TEST(QVPolicyUDPSocketTest, PendingDatagramsAreBoundedByCountAndBytes) {
    Fixture f(false);
    ASSERT_TRUE(f.socket->connectToHost("192.0.2.1", 53));
    for (int64_t tag = 1; tag <= 65; ++tag) f.socket->writeData(bytes("x"), -1, tag);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->notSent.size() == 1; }));
    EXPECT_EQ(f.inbox->notSent[0].first, 65);
    EXPECT_EQ(f.inbox->notSent[0].second.code, 1);
    EXPECT_EQ(f.inbox->notSent[0].second.message, "relay not ready and the queue is full");

    Fixture g(false);
    ASSERT_TRUE(g.socket->connectToHost("192.0.2.1", 53));
    g.socket->writeData(std::vector<uint8_t>(262144 - 10, 0), -1, 1);
    g.socket->writeData(std::vector<uint8_t>(10, 0), -1, 2);  // exactly at the bound
    g.socket->writeData(std::vector<uint8_t>(1, 0), -1, 3);   // one byte past it
    ASSERT_TRUE(g.inbox->waitFor([&] { return g.inbox->notSent.size() == 1; }));
    EXPECT_EQ(g.inbox->notSent[0].first, 3);
    EXPECT_EQ(g.socket->isClosed(), false) << "a full queue refuses one datagram only";
}

TEST(QVPolicyUDPSocketTest, APolicyWithoutRelayFailsTheSocketAndReportsWhatWaited) {
    Fixture f;
    f.policy->handsOver = false;
    ASSERT_TRUE(f.socket->connectToHost("192.0.2.1", 53));
    const int64_t port = f.socket->localPort();
    f.socket->writeData(bytes("a"), -1, 1);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->closed.has_value(); }));
    ASSERT_EQ(f.inbox->notSent.size(), 1u);
    EXPECT_EQ(f.inbox->notSent[0].first, 1);
    EXPECT_EQ(f.inbox->closed->domain, QVPolicyUDPSocketErrorDomain);
    EXPECT_EQ(f.inbox->closed->code, 1);
    EXPECT_EQ(f.inbox->closed->message, "policy Upstream cannot carry UDP");
    EXPECT_TRUE(f.socket->isClosed());
    EXPECT_FALSE(QVUDPInternalEndpoints::sharedInstance().endpointForPort(port));
    EXPECT_TRUE(f.policy->adapter->sent().empty()) << "never directly";
}

TEST(QVPolicyUDPSocketTest, APolicyThatNeverAnswersFailsAfterTenSeconds) {
    Fixture f(false);
    ASSERT_TRUE(f.socket->connectToHost("192.0.2.1", 53));
    f.socket->writeData(bytes("a"), -1, 1);
    f.socket->writeData(bytes("b"), -1, 2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->closed.has_value(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(f.inbox->closed->message, "policy Upstream did not provide a UDP relay in time");
    EXPECT_EQ(f.inbox->notSent.size(), 2u);
    // The late answer of that acquisition is ignored.
    f.policy->waiting[0](f.policy->adapter);
    f.socket->writeData(bytes("c"), -1, 3);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->notSent.size() == 3; }));
    EXPECT_EQ(f.inbox->notSent[2].second.code, 4);
    EXPECT_TRUE(f.policy->adapter->sent().empty());
}

TEST(QVPolicyUDPSocketTest, ReconnectingElsewhereTakesANewPortAndDropsTheRelay) {
    Fixture f;
    ASSERT_TRUE(f.socket->connectToHost("192.0.2.1", 53));
    const int64_t first = f.socket->localPort();
    f.socket->writeData(bytes("a"), -1, 1);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->sent.size() == 1; }));
    ASSERT_TRUE(f.socket->connectToHost("192.0.2.1", 53));
    EXPECT_EQ(f.socket->localPort(), first) << "the same destination keeps everything";
    f.socket->writeData(bytes("b"), -1, 2);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->sent.size() == 2; }));
    EXPECT_EQ(f.policy->asked.load(), 1);

    ASSERT_TRUE(f.socket->connectToHost("192.0.2.2", 5353));
    const int64_t second = f.socket->localPort();
    EXPECT_NE(second, first);
    EXPECT_FALSE(QVUDPInternalEndpoints::sharedInstance().endpointForPort(first));
    f.socket->writeData(bytes("c"), -1, 3);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->sent.size() == 3; }));
    EXPECT_EQ(f.policy->asked.load(), 2) << "a new destination acquires again";
    auto sent = f.policy->adapter->sent();
    EXPECT_EQ(sent.back().fromPort, second);
    EXPECT_EQ(sent.back().toHost, "192.0.2.2");
    EXPECT_EQ(sent.back().toPort, 5353);
}

TEST(QVPolicyUDPSocketTest, AGroupSwitchOnTheRouteTakesTheNewMemberForTheNextDatagram) {
    auto member = std::make_shared<ScriptedPolicy>("HK");
    auto group = std::make_shared<ScriptedPolicy>("Proxy");
    group->member = member;
    auto inbox = std::make_shared<Inbox>();
    auto socket = QVPolicyUDPSocket::socketThroughPolicy(group, inbox, nullptr, 1);
    ASSERT_TRUE(socket->connectToHost("192.0.2.1", 53));
    socket->writeData(bytes("a"), -1, 1);
    ASSERT_TRUE(inbox->waitFor([&] { return inbox->sent.size() == 1; }));

    auto post = [](const char* group, const char* from) {
        qv::NotificationCenter::defaultCenter().post(
            QVFactoryPrimaryAdapterChange,
            nlohmann::json{{"name", group}, {"type", "select"}, {"from", from}, {"to", "JP"}});
    };
    post("Other", "HK");  // not on this route
    post("Proxy", "SG");  // not the member this route took
    socket->writeData(bytes("b"), -1, 2);
    ASSERT_TRUE(inbox->waitFor([&] { return inbox->sent.size() == 2; }));
    EXPECT_EQ(group->asked.load(), 1);

    post("Proxy", "HK");
    socket->writeData(bytes("c"), -1, 3);
    ASSERT_TRUE(inbox->waitFor([&] { return inbox->sent.size() == 3; }));
    EXPECT_EQ(group->asked.load(), 2) << "the next datagram takes the new route";
    EXPECT_FALSE(socket->isClosed());
    socket->disconnect();
}

TEST(QVPolicyUDPSocketTest, AnAddressOnlyRelayGetsTheLiteralAndDatagramsGoThroughDirectToAnEcho) {
    for (bool ipv6 : {false, true}) {
        sockettest::UDPEcho echo(ipv6);
        const std::string host = ipv6 ? "::1" : "127.0.0.1";
        auto inbox = std::make_shared<Inbox>();
        auto socket = QVPolicyUDPSocket::socketThroughPolicy(
            QVDirectAdapterFactory::sharedInstance(), inbox, nullptr, 0);
        ASSERT_TRUE(std::dynamic_pointer_cast<QVPolicyUDPSocket>(socket));
        ASSERT_TRUE(socket->connectToHost(host, echo.port()));
        for (int i = 0; i < 20; ++i) socket->writeData(bytes("ping " + std::to_string(i)), -1, i);
        ASSERT_TRUE(inbox->waitFor([&] { return inbox->received.size() == 20; }))
            << (ipv6 ? "IPv6" : "IPv4");
        std::set<std::string> texts;
        for (const auto& r : inbox->received) {
            EXPECT_EQ(r.host, host);
            EXPECT_EQ(r.port, echo.port());
            texts.insert(std::string(r.data.begin(), r.data.end()));
        }
        EXPECT_EQ(texts.size(), 20u);
        EXPECT_EQ(inbox->sent.size(), 20u);
        socket->disconnect();
    }

    Fixture f;
    f.policy->adapter->addressOnly = true;
    ASSERT_TRUE(f.socket->connectToHost("2001:db8::5", 443));
    f.socket->writeData(bytes("q"), -1, 1);
    ASSERT_TRUE(f.inbox->waitFor([&] { return f.inbox->sent.size() == 1; }));
    EXPECT_EQ(f.policy->adapter->sent()[0].toHost, "2001:db8::5");

    // A name is resolved for such a relay (here by a host line, never by the
    // system), and replies still name the connected host.
    auto& dns = QVDNSManager::sharedInstance();
    dns.setReadSystemHosts(false);
    auto line = QVLine::createWithString<QVHost>("relay.veyra.test = 192.0.2.77");
    ASSERT_TRUE(line);
    dns.addHosts({line});
    Fixture g;
    g.policy->adapter->addressOnly = true;
    ASSERT_TRUE(g.socket->connectToHost("relay.veyra.test", 443));
    g.socket->writeData(bytes("r"), -1, 1);
    ASSERT_TRUE(g.inbox->waitFor([&] { return g.inbox->sent.size() == 1; }));
    dns.removeHosts({line});
    EXPECT_EQ(g.policy->adapter->sent()[0].toHost, "192.0.2.77");
    std::vector<uint8_t> reply = bytes("back");
    QVUDPInternalEndpoints::sharedInstance().deliverReply(reply, "192.0.2.77", 443, "198.18.0.7",
                                                          g.socket->localPort(), nullptr);
    ASSERT_TRUE(g.inbox->waitFor([&] { return g.inbox->received.size() == 1; }));
    EXPECT_EQ(g.inbox->received[0].host, "relay.veyra.test");
}

TEST(QVUDPInternalEndpointsTest, PortsGoInTurnSkipLiveEndpointsAndStayWithTheirHolder) {
    QVUDPInternalEndpoints table;
    struct Endpoint : QVUDPInternalEndpoint {
        void internalEndpointDidReceiveData(std::vector<uint8_t> data, const std::string&, int64_t,
                                            QVBaseUDPAdapter*) override {
            got.push_back(std::move(data));
        }
        std::vector<std::vector<uint8_t>> got;
    };
    auto a = std::make_shared<Endpoint>();
    auto b = std::make_shared<Endpoint>();
    EXPECT_EQ(table.registerInternalEndpoint(nullptr), 0);
    EXPECT_EQ(table.registerInternalEndpoint(a), 1);
    EXPECT_EQ(table.registerInternalEndpoint(b), 2);
    {
        auto gone = std::make_shared<Endpoint>();
        EXPECT_EQ(table.registerInternalEndpoint(gone), 3);
    }
    EXPECT_EQ(table.internalEndpointCountForTesting(), 2u);
    table.unregisterInternalEndpointPort(2, a.get());  // held by b: stays
    EXPECT_EQ(table.endpointForPort(2), b);
    table.unregisterInternalEndpointPort(2, b.get());
    EXPECT_FALSE(table.endpointForPort(2));

    // Around the end the candidate wraps to 1, which a still holds.
    std::vector<std::shared_ptr<Endpoint>> held;
    int64_t last = 0;
    for (int i = 0; i < 65532; ++i) {
        held.push_back(std::make_shared<Endpoint>());
        last = table.registerInternalEndpoint(held.back());
    }
    EXPECT_EQ(last, 65535);
    auto wrapped = std::make_shared<Endpoint>();
    EXPECT_EQ(table.registerInternalEndpoint(wrapped), 2) << "1 is a's, 2 was given back";
    auto none = std::make_shared<Endpoint>();
    EXPECT_EQ(table.registerInternalEndpoint(none), 3) << "3's endpoint went away";
    auto full = std::make_shared<Endpoint>();
    EXPECT_EQ(table.registerInternalEndpoint(full), 0) << "every port is taken";

    std::vector<uint8_t> reply{1, 2, 3};
    EXPECT_FALSE(table.deliverReply(reply, "192.0.2.1", 53, "198.18.0.6", 1, nullptr));
    EXPECT_TRUE(table.deliverReply(reply, "192.0.2.1", 53, "198.18.0.7", 1, nullptr));
    ASSERT_EQ(a->got.size(), 1u);
    std::vector<uint8_t> empty;
    EXPECT_TRUE(table.deliverReply(empty, "192.0.2.1", 53, "198.18.0.7", 1, nullptr));
    EXPECT_EQ(a->got.size(), 1u) << "an empty reply is dropped";
}

}  // namespace
