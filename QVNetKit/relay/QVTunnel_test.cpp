// One relayed connection end to end: a client connects to a test listener,
// its inbound leg names a destination, the tunnel routes it by the rules and
// relays through the chosen policy to a real peer on loopback.

#include "QVTunnel.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "QVDNSObject.h"
#include "QVDirectAdapterSocket.h"
#include "QVFakeDNSManager.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVSelectAdapterFactory.h"
#include "RelayTestFixture.h"

namespace relaytest {
namespace {

using sockettest::TCPServer;

TEST_F(RelayTest, DirectRelayCarries64MiBBothWaysIntact) {
    TCPServer echo(TCPServer::echo);
    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    const uint16_t port = listen(destination("127.0.0.1", echo.port()));
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);

    constexpr size_t kTotal = size_t(64) << 20;
    StreamChecksum sent, received;
    std::thread writer([&] { sendStream(fd, kTotal, 0x9e3779b97f4a7c15ull, sent); });
    receiveStream(fd, kTotal, received);
    writer.join();
    ASSERT_EQ(received.bytes(), kTotal);
    EXPECT_EQ(received.hash(), sent.hash());
    ::close(fd);

    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), QVTunnelStatusClosed);
    EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonServer);  // the client ended it
    EXPECT_EQ(record->tx(), int64_t(kTotal));
    EXPECT_EQ(record->rx(), int64_t(kTotal));
    EXPECT_EQ(record->policyName(), "DIRECT");
    EXPECT_EQ(record->selectedPolicyName(), "DIRECT");
    EXPECT_EQ(record->matchedRuleString(), "IP-CIDR,127.0.0.0/8,DIRECT");
    EXPECT_EQ(record->matchedRuleType(), "IP-CIDR");
    EXPECT_EQ(record->outboundMode(), "RULE MODE");
    EXPECT_EQ(record->dnsSource(), "origin-ip");
    EXPECT_EQ(record->ipAddr(), "127.0.0.1");
    EXPECT_EQ(record->endId_(), 1);
    // Phases in order, each reached.
    EXPECT_GT(record->t_start(), 0.0);
    EXPECT_GE(record->t_server_ready(), record->t_start());
    EXPECT_GE(record->t_rule_found(), record->t_server_ready());
    EXPECT_GE(record->t_proxy_selected(), record->t_rule_found());
    EXPECT_GE(record->t_proxy_ready(), record->t_proxy_selected());
    EXPECT_GE(record->t_close(), record->t_proxy_ready());
    EXPECT_GE(record->t_end(), record->t_close());
    EXPECT_GT(record->t_end(), record->t_start());
    ASSERT_TRUE(record->proxyRecord());
    EXPECT_TRUE(record->proxyRecord()->hasReceive());

    // The stored form gives the same record back.
    auto json = record->toJSON();
    ASSERT_TRUE(json);
    auto decoded = QVTunnelRecord::createWithJSON(*json);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toJSON(), json);
    EXPECT_EQ(decoded->rx(), int64_t(kTotal));
    EXPECT_EQ(decoded->matchedRuleString(), record->matchedRuleString());
    EXPECT_EQ(decoded->t_proxy_ready(), record->t_proxy_ready());
    EXPECT_EQ(manager_->count(), 0u);
}

// A receiver that stops reading stops the sender, and while it does the
// relay holds no more than its window of that direction, though reads run
// ahead of the writes they feed. Once the receiver reads again every byte
// arrives intact and the record counts each exactly once.
TEST_F(RelayTest, ASlowReaderKeepsTheRelaysHeldBytesWithinItsWindow) {
    constexpr size_t kTotal = size_t(32) << 20;
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "the remote stops reading" : "the client stops reading");
        std::atomic<bool> receiverReads{false};
        std::atomic<uint64_t> sentBytes{0};
        StreamChecksum sent, received;
        std::mutex receivedLock;
        // Sends kTotal bytes on `fd`, counting what the kernel took.
        auto sendAllCounted = [&](int fd) {
            sendStream(fd, kTotal, 0x2545f4914f6cdd1dull, sent, 64 * 1024, &sentBytes);
        };
        // Reads until kTotal bytes arrived, once told to.
        auto receiveAll = [&](int fd) {
            while (!receiverReads) std::this_thread::sleep_for(5ms);
            std::vector<uint8_t> buffer(256 * 1024);
            for (;;) {
                {
                    std::lock_guard lock(receivedLock);
                    if (received.bytes() >= kTotal) return;
                }
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                std::lock_guard lock(receivedLock);
                received.add(buffer.data(), size_t(n));
            }
        };
        TCPServer origin([&](int fd) {
            int small = 64 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (upload) {
                receiveAll(fd);
            } else {
                sendAllCounted(fd);
                // Leaves the connection open until the client has it all.
                while (!receiverReads) std::this_thread::sleep_for(5ms);
                char end;
                ::recv(fd, &end, 1, 0);
            }
        });
        useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
        const uint16_t port = listen(destination("127.0.0.1", origin.port()));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int small = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        auto tunnel = onlyTunnel();
        ASSERT_TRUE(tunnel);
        auto held = [&] {
            return upload ? tunnel->uploadBufferedBytes() : tunnel->downloadBufferedBytes();
        };
        // Watches the held bytes for the whole transfer.
        std::atomic<bool> watching{true};
        std::atomic<uint64_t> mostHeld{0};
        std::thread watcher([&] {
            while (watching) {
                const uint64_t now = held();
                if (now > mostHeld) mostHeld = now;
                std::this_thread::yield();
            }
        });
        std::thread sender([&] {
            if (upload) {
                sendAllCounted(fd);
            } else {
                receiveAll(fd);
            }
        });
        // The sender is held back: what the kernel takes from it stops
        // growing. The relay has stopped reading by then, at its window or
        // at its count of writes in flight, whichever comes first (a busy
        // machine's small reads reach the count first).
        auto heldBack = [&] {
            uint64_t before = sentBytes.load();
            for (int round = 0; round < 120; ++round) {
                std::this_thread::sleep_for(500ms);
                const uint64_t now = sentBytes.load();
                if (now == before && now > 0) return true;
                before = now;
            }
            return false;
        };
        EXPECT_TRUE(heldBack());
        EXPECT_LE(held(), QVTunnel::kRelayWindowBytes);
        // Kernel buffers take a few MiB at most: the sender is held back.
        EXPECT_LT(sentBytes.load(), uint64_t(kTotal));
        receiverReads = true;
        sender.join();
        if (upload) {
            // The origin's handler returns once it has everything.
            EXPECT_TRUE(sockettest::waitUntil(
                [&] {
                    std::lock_guard lock(receivedLock);
                    return received.bytes() >= kTotal;
                },
                20s));
        }
        watching = false;
        watcher.join();
        EXPECT_LE(mostHeld.load(), QVTunnel::kRelayWindowBytes);
        {
            std::lock_guard lock(receivedLock);
            EXPECT_EQ(received.bytes(), uint64_t(kTotal));
            EXPECT_EQ(received.hash(), sent.hash());
        }
        ::close(fd);
        auto record = finalRecord(upload ? 1 : 2);
        ASSERT_TRUE(record);
        EXPECT_EQ(upload ? record->tx() : record->rx(), int64_t(kTotal));
        EXPECT_EQ(tunnel->bufferedBytes(), 0u);
    }
}

// One request through the relay: the client sends `text` and reads it back.
void expectEcho(uint16_t port, const std::string& text = "hello through the relay") {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sendAll(fd, text));
    EXPECT_EQ(receive(fd, text.size()), text);
    ::close(fd);
}

TEST_F(RelayTest, RoutesByRuleAndResolvesOnlyWhenTheRouteNeedsAnAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        std::string host;
        std::optional<int64_t> role;  // the resolver role asked, none for no question
        const char* dnsSource;
        const char* matchedRule;
    };
    const std::vector<Case> cases = {
        {"a rule sends the name to DIRECT: resolved for direct use",
         {"DOMAIN,echo.test,DIRECT", "FINAL,REJECT"},
         "echo.test",
         1,
         "udp",
         "DOMAIN,echo.test,DIRECT"},
        {"only the final rule matches: resolved first, matched after",
         {"DOMAIN,other.test,REJECT", "FINAL,DIRECT"},
         "echo.test",
         0,
         "udp",
         "FINAL,DIRECT"},
        {"the client named an address: used as it is",
         {"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"},
         "127.0.0.1",
         std::nullopt,
         "origin-ip",
         "IP-CIDR,127.0.0.0/8,DIRECT"},
    };
    TCPServer echo(TCPServer::echo);
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResolver resolver;
        resolver.answer("echo.test", {"127.0.0.1"});
        resolver.install();
        useRules(c.rules);
        expectEcho(listen(destination(c.host, echo.port())));
        auto record = finalRecord(++id);
        ASSERT_TRUE(record);
        auto questions = resolver.questions();
        if (c.role) {
            ASSERT_EQ(questions.size(), 1u);
            EXPECT_EQ(questions[0].host, "echo.test");
            EXPECT_EQ(questions[0].recordType, 1u);
            EXPECT_EQ(questions[0].role, *c.role);
            // Without racing, the resolver learns the address used at once.
            EXPECT_EQ(resolver.used(), std::vector<std::string>{"127.0.0.1"});
            EXPECT_EQ(record->ips(), std::vector<std::string>{"127.0.0.1"});
        } else {
            EXPECT_TRUE(questions.empty());
        }
        EXPECT_EQ(record->dnsSource(), c.dnsSource);
        EXPECT_EQ(record->matchedRuleString(), c.matchedRule);
        EXPECT_EQ(record->host(), c.host);
        EXPECT_EQ(record->ipAddr(), "127.0.0.1");
        EXPECT_EQ(record->policyName(), "DIRECT");
        EXPECT_GE(record->t_dns_resolved(), record->t_server_ready());
        QVTunnel::setResolverForTesting(nullptr);
    }
}

TEST_F(RelayTest, AProxyRouteLeavesTheNameToTheProxy) {
    FakeResolver resolver;
    resolver.install();
    auto newest = std::make_shared<NewestLeg>();
    registerScriptedPolicy("Proxy", ScriptedAdapterSocket::Start::Ready, newest);
    useRules({"DOMAIN-SUFFIX,example.test,Proxy", "FINAL,DIRECT"});
    int fd = connectLoopback(listen(destination("www.example.test", 443)));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "client hello"));
    ASSERT_TRUE(sockettest::waitUntil(
        [&] { return newest->get() && newest->get()->writes() == 1; }, 10s));
    const auto leg = newest->get();
    ::close(fd);
    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_TRUE(resolver.questions().empty());
    EXPECT_EQ(record->dnsSource(), "skipped");
    EXPECT_EQ(record->policyName(), "Proxy");
    EXPECT_EQ(record->selectedPolicyName(), "Proxy");
    EXPECT_EQ(record->matchedRuleType(), "DOMAIN-SUFFIX");
    EXPECT_EQ(leg->session()->host(), "www.example.test");
    EXPECT_TRUE(leg->session()->ipAddress.empty());
}

TEST_F(RelayTest, AFailedLookupGoesToAFinalRuleMarkedDnsFailed) {
    FakeResolver resolver;  // knows no name
    resolver.install();
    registerScriptedPolicy("Proxy", ScriptedAdapterSocket::Start::Ready);
    // The address rule is why the name is looked up at all.
    useRules({"IP-CIDR,10.0.0.0/8,REJECT", "FINAL,Proxy,dns-failed"});
    int fd = connectLoopback(listen(destination("nowhere.test", 443)));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitForSelectedLeg("Proxy"));
    ::close(fd);
    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(resolver.questions().size(), 1u);
    EXPECT_EQ(record->ruleMatchSource(), "dns-failed");
    EXPECT_EQ(record->policyName(), "Proxy");
    EXPECT_EQ(record->dnsSource(), "unknown");
}

TEST_F(RelayTest, OutboundModesOverrideTheRules) {
    TCPServer echo(TCPServer::echo);
    FakeResolver resolver;
    resolver.answer("echo.test", {"127.0.0.1"});
    resolver.install();
    useRules({"FINAL,REJECT"});

    QVEngineState::shared().setOutboundMode(1);
    expectEcho(listen(destination("echo.test", echo.port())));
    auto direct = finalRecord(1);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->outboundMode(), "DIRECT MODE");
    EXPECT_EQ(direct->ruleMatchSource(), "direct-mode");
    EXPECT_EQ(direct->policyName(), "DIRECT");
    ASSERT_EQ(resolver.questions().size(), 1u);
    EXPECT_EQ(resolver.questions()[0].role, 1);

    // Global mode through a policy that is a proxy: no lookup at all.
    auto global = registerScriptedPolicy("Global", ScriptedAdapterSocket::Start::Ready);
    registry_->setSelection(global);
    QVEngineState::shared().setOutboundMode(2);
    int fd = connectLoopback(listener_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitForSelectedLeg("Global"));
    ::close(fd);
    auto proxied = finalRecord(2);
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->outboundMode(), "PROXY MODE");
    EXPECT_EQ(proxied->ruleMatchSource(), "proxy-mode");
    EXPECT_EQ(proxied->policyName(), "Global");
    EXPECT_EQ(resolver.questions().size(), 1u);
}

// The fake address the TUN stack's map hands out for `name`.
std::string fakeAddressOf(const std::string& name) {
    std::vector<uint8_t> query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    qv_dns_encode_name(name, QVDNSNameEncoding::Plain, query);
    query.insert(query.end(), {0, 1, 0, 1});  // A, IN
    auto reply = QVFakeDNSManager::sharedInstance().fakeDNSRecordForDNSRequest(query);
    auto message = reply ? QVDNSObject::initWithData(*reply) : nullptr;
    return message && message->answers.size() == 1 ? message->answers[0].data.value_or("") : "";
}

TEST_F(RelayTest, FakeAddressesAreMappedBackToTheirNames) {
    TCPServer echo(TCPServer::echo);
    FakeResolver resolver;
    resolver.answer("echo.test", {"127.0.0.1"});
    resolver.install();
    useRules({"DOMAIN,echo.test,DIRECT", "FINAL,REJECT"});
    const std::string fake = fakeAddressOf("echo.test");
    ASSERT_TRUE(QVNetworkUtils::isTUNIP(fake)) << fake;
    expectEcho(listen(destination(fake, echo.port())));
    auto mapped = finalRecord(1);
    ASSERT_TRUE(mapped);
    ASSERT_EQ(resolver.questions().size(), 1u);
    EXPECT_EQ(resolver.questions()[0].host, "echo.test");
    EXPECT_EQ(mapped->matchedRuleString(), "DOMAIN,echo.test,DIRECT");

    // An address of the fake range that maps to nothing closes at once.
    listen(destination("198.19.255.201", echo.port()));
    int fd = connectLoopback(listener_->port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    auto unmapped = finalRecord(2);
    ASSERT_TRUE(unmapped);
    EXPECT_EQ(unmapped->closeReason(), QVTunnelCloseReasonResolveFail);
    EXPECT_TRUE(unmapped->policyName().empty());
}

TEST_F(RelayTest, RejectPoliciesAnswerAsTheirModeSays) {
    struct Case {
        const char* policy;
        QVProxySocketKind kind;
        std::string request;   // sent by the client once connected
        std::string expected;  // what the client reads before the end
        bool held;             // the connection stays open without an answer
    };
    const std::vector<Case> cases = {
        {"REJECT", QVProxySocketKind::TUN, "", "", false},
        {"REJECT", QVProxySocketKind::HTTP, "",
         "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n",
         false},
        {"REJECT-DICT", QVProxySocketKind::TUN, "GET /api HTTP/1.1\r\nHost: ads.test\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
         "2\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n{}",
         false},
        {"REJECT-DROP", QVProxySocketKind::TUN, "anything", "", true},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + (c.kind == QVProxySocketKind::HTTP ? " (HTTP)" : ""));
        useRules({std::string("DOMAIN,ads.test,") + c.policy, "FINAL,DIRECT"});
        FakeResolver resolver;
        resolver.install();
        int fd = connectLoopback(listen(destination("ads.test", 80, c.kind)));
        ASSERT_GE(fd, 0);
        if (!c.request.empty()) {
            ASSERT_TRUE(sendAll(fd, c.request));
        }
        if (c.held) {
            timeval brief{1, 500000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
            char byte;
            EXPECT_LT(::recv(fd, &byte, 1, 0), 0);  // nothing, and still open
            EXPECT_EQ(errno, EAGAIN);
            auto tunnel = onlyTunnel();
            ASSERT_TRUE(tunnel);
            EXPECT_EQ(tunnel->record()->closeReason(), QVTunnelCloseReasonRejectRule);
            EXPECT_EQ(tunnel->record()->policyName(), c.policy);
            // Held until the idle limit ends it.
            tunnel->activeCheck(tunnel->lastActiveTime() + 121);
            EXPECT_TRUE(closedByPeer(fd));
            ::close(fd);
            ASSERT_TRUE(finalRecord(++id));
            continue;
        }
        EXPECT_EQ(receive(fd, c.expected.size() + 1), c.expected);
        ::close(fd);
        auto record = finalRecord(++id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonRejectRule);
        EXPECT_EQ(record->policyName(), c.policy);
        EXPECT_TRUE(resolver.questions().empty());
    }
}

// A loopback listener whose accept queue is full: a connection attempt gets
// no answer at all, as from a host that drops everything.
class Blackhole {
public:
    Blackhole() {
        listenFD_ = sockettest::listenLoopback(&port_, 0);
        filler_ = connectLoopback(port_);
    }
    ~Blackhole() {
        if (filler_ >= 0) ::close(filler_);
        ::close(listenFD_);
    }
    uint16_t port() const { return port_; }

private:
    int listenFD_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

TEST_F(RelayTest, AnOutboundLegThatNeverConnectsIsTimedOutAndTheClientTold) {
    QVTunnel::setAdapterSelectTimeoutForTesting(1.0);
    Blackhole blackhole;
    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    int fd = connectLoopback(listen(destination("127.0.0.1", blackhole.port())));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonAdapterFail);
    EXPECT_NE(record->notice().find("Adapter select timeout."), std::string::npos);
    EXPECT_EQ(record->t_proxy_selected(), -1);
    EXPECT_EQ(record->selectedAdapterName(), "DIRECT");
}

TEST_F(RelayTest, ABackupLegReplacesASelectedLegThatFailsBeforeThePayload) {
    TCPServer echo(TCPServer::echo);
    FakeResolver resolver;
    resolver.answer("race.test", {"127.0.0.1", "127.0.0.1"});
    resolver.install();
    QVEngineState::shared().setOptimisticDNS(true);
    // The first raced leg connects at once and fails its handshake; the
    // second is a real direct connection that connects later.
    int made = 0;
    registerScripted("Race", [&]() -> std::shared_ptr<QVAdapterSocket> {
        if (made++ == 0) {
            return std::make_shared<ScriptedAdapterSocket>("first", true,
                                                           ScriptedAdapterSocket::Start::Fail);
        }
        auto backup = std::make_shared<QVDirectAdapterSocket>();
        backup->setName("backup");
        return backup;
    });
    // The address rule has the name resolved, so there are addresses to race.
    useRules({"IP-CIDR,10.0.0.0/8,REJECT", "FINAL,Race"});
    expectEcho(listen(destination("race.test", echo.port())));
    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(record->policyName(), "backup");
    EXPECT_NE(record->notice().find("Selected adapter disconnected before request payload was "
                                    "forwarded."),
              std::string::npos);
    EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonServer);
    EXPECT_EQ(record->ips(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_TRUE(resolver.used().empty() ||
                resolver.used() == std::vector<std::string>{"127.0.0.1"});
}

TEST_F(RelayTest, IdleTunnelsCloseAtTheirLimits) {
    TCPServer echo(TCPServer::echo);
    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "DOMAIN,stuck.test,Stuck", "FINAL,REJECT"});
    registerScriptedPolicy("Stuck", ScriptedAdapterSocket::Start::Nothing);

    // Forwarding: 1800 s.
    int fd = connectLoopback(listen(destination("127.0.0.1", echo.port())));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "ping"));
    ASSERT_EQ(receive(fd, 4), "ping");
    auto tunnel = onlyTunnel();
    ASSERT_TRUE(tunnel);
    ASSERT_EQ(tunnel->record()->status(), QVTunnelStatusForwarding);
    const double active = tunnel->lastActiveTime();
    tunnel->activeCheck(active + 1799);
    EXPECT_FALSE(tunnel->isCancelled());
    tunnel->activeCheck(active + 1801);
    EXPECT_TRUE(tunnel->isCancelled());
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    auto forwarding = finalRecord(1);
    ASSERT_TRUE(forwarding);
    EXPECT_EQ(forwarding->closeReason(), QVTunnelCloseReasonTimeout);

    // Still connecting: 120 s.
    fd = connectLoopback(listen(destination("stuck.test", 443)));
    ASSERT_GE(fd, 0);
    tunnel = onlyTunnel();
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(sockettest::waitUntil([&] { return tunnel->adapterSocket() != nullptr; }, 10s));
    EXPECT_EQ(tunnel->record()->status(), QVTunnelStatusConnecting);
    const double pendingSince = tunnel->lastActiveTime();
    tunnel->activeCheck(pendingSince + 119);
    EXPECT_FALSE(tunnel->isCancelled());
    // The registry's own pass waits for twice the limit.
    manager_->activeCheck(pendingSince + 239);
    manager_->waitForQueuesForTesting();
    EXPECT_FALSE(tunnel->isCancelled());
    manager_->activeCheck(pendingSince + 241);
    manager_->waitForQueuesForTesting();
    EXPECT_TRUE(tunnel->isCancelled());
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    auto pending = finalRecord(2);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->closeReason(), QVTunnelCloseReasonTimeout);
}

// A leg that cannot carry half-close (this inbound leg, as a TUN flow) gets
// the remote's end as the end of the connection, as before: every byte
// first, then the close, and the tunnel finishes without the client's help.
TEST_F(RelayTest, AnEndOfStreamEndsTheConnectionWhereALegCannotCarryHalfClose) {
    const std::string answer(100000, 'a');
    TCPServer origin([&](int fd) {
        if (!sendAll(fd, answer)) return;
        ::shutdown(fd, SHUT_WR);
        char chunk[4096];
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    });
    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    const int fd = connectLoopback(listen(destination("127.0.0.1", origin.port())));
    ASSERT_GE(fd, 0);
    auto tunnel = onlyTunnel();
    ASSERT_TRUE(tunnel);
    EXPECT_FALSE(tunnel->proxySocket()->respondsTo(QVSocketCapabilityHalfClose));
    EXPECT_EQ(receive(fd, answer.size()), answer);
    EXPECT_TRUE(closedByPeer(fd));
    auto record = finalRecord(1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->rx(), int64_t(answer.size()));
    ::close(fd);
}

TEST_F(RelayTest, AGroupSwitchClosesTheConnectionsItCarried) {
    auto group = QVSelectAdapterFactory::initWithFactories(
        {registerScriptedPolicy("A"), registerScriptedPolicy("B")});
    registry_->registerFactory("Group", group);
    useRules({"DOMAIN,site.test,Group", "FINAL,DIRECT"});
    const uint16_t port = listen(destination("site.test", 443));

    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupting" : "leaving connections alone");
        QVEngineState::shared().setInterruptExistConnections(interrupt);
        group->setSelectedIndex(0);
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        auto tunnel = onlyTunnel();
        ASSERT_TRUE(tunnel);
        ASSERT_TRUE(sockettest::waitUntil(
            [&] { return tunnel->record()->status() == QVTunnelStatusForwarding; }, 10s));
        EXPECT_EQ(tunnel->selectedPolicyFactoryName(), "Group");
        EXPECT_EQ(tunnel->routeGroupChoices().at("Group"), "A");
        group->setSelectedIndex(1);
        if (interrupt) {
            EXPECT_TRUE(closedByPeer(fd));
            auto record = finalRecord(2);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonManual);
            EXPECT_NE(record->notice().find("Closing: policy group Group switched from A"),
                      std::string::npos);
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(tunnel->isCancelled());
            ::close(fd);
            ASSERT_TRUE(finalRecord(1));
        }
        ::close(fd);
    }
}

}  // namespace
}  // namespace relaytest
