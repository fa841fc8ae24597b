// The TUN flow's inbound leg: the session it reports for each kind of
// destination, its latch, the interception decision, and relays through
// the tunnel registry to a real loopback origin, with a stand-in for the
// TUN stack's flow socket on the client's side.

#include "QVTCPProxySocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "InterceptionTestSupport.h"
#include "ListenerPeersFixture.h"
#include "QVConnectSession.h"
#include "QVDNSManager.h"
#include "QVDNSObject.h"
#include "QVFakeDNSManager.h"
#include "QVLogTestSupport.h"
#include "QVProxySocketRecord.h"
#include "QVSSLManager.h"
#include "QVTCPLock.h"
#include "QVTimerManager.h"
#include "RelayTestFixture.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the TUN stack's socket of one flow: the test plays the
// application (what it sends, when it ends its side), and the socket keeps
// what reaches the application and how the leg ended the flow. Callbacks
// come on a serial queue of the socket's own, one read at a time.
class FlowSocket : public QVTCPSocketProtocol, public std::enable_shared_from_this<FlowSocket> {
public:
    struct Addresses {
        std::string source = "198.18.0.1";
        int64_t sourcePort = 50000;
        std::string destination;
        int64_t destinationPort = 0;
    };

    static std::shared_ptr<FlowSocket> create(Addresses addresses, bool halfCloseSupported = true) {
        return std::shared_ptr<FlowSocket>(
            new FlowSocket(std::move(addresses), halfCloseSupported));
    }

    // ---- The application's side -----------------------------------------
    void send(const std::string& bytes) {
        std::lock_guard guard(lock_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        serveLocked();
    }
    void endSending() {
        std::lock_guard guard(lock_);
        clientEnded_ = true;
        serveLocked();
    }

    // ---- What the test reads --------------------------------------------
    enum class End { None, Graceful, Forced, Reset };
    size_t receivedSize() const {
        std::lock_guard guard(lock_);
        return received_.size();
    }
    std::string received() const {
        std::lock_guard guard(lock_);
        return received_;
    }
    End end() const {
        std::lock_guard guard(lock_);
        return end_;
    }
    bool writeShut() const {
        std::lock_guard guard(lock_);
        return writeShut_;
    }
    bool halfCloseOn() const {
        std::lock_guard guard(lock_);
        return halfClose_;
    }
    bool reportedEnd() const {
        std::lock_guard guard(lock_);
        return reportedEnd_;
    }
    // Waits for `done` (read under the socket's lock) at most `limit`.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, done);
    }
    // For `waitFor` predicates, which run under the lock.
    size_t receivedSizeLocked() const { return received_.size(); }
    bool reportedEndLocked() const { return reportedEnd_; }
    End endLocked() const { return end_; }

    // ---- QVTCPSocketProtocol --------------------------------------------
    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {}
    void disconnect() override { closeBy(End::Graceful); }
    void forceDisconnect() override { closeBy(End::Forced); }
    void abortWithReset() override { closeBy(End::Reset); }
    bool enableHalfClose() override {
        std::lock_guard guard(lock_);
        halfClose_ = halfCloseSupported_;
        return halfClose_;
    }
    void shutdownWrite() override {
        std::lock_guard guard(lock_);
        if (!halfClose_) {
            closeByLocked(End::Graceful);
            return;
        }
        writeShut_ = true;
        changed_.notify_all();
        if (clientEndReported_) reportEndLocked();
    }
    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::span<const uint8_t> data, int64_t tag) override {
        {
            std::lock_guard guard(lock_);
            if (end_ != End::None || writeShut_ || endQueued_) return;
            received_.append(reinterpret_cast<const char*>(data.data()), data.size());
            changed_.notify_all();
        }
        queue_->async([weak = weak_from_this(), tag] {
            auto self = weak.lock();
            if (!self || self->reportedEnd()) return;
            if (auto owner = self->delegate()) {
                owner->didWrite(nullptr, self.get());
                owner->didWriteTag(tag, self.get());
            }
        });
    }
    void readData() override {
        std::lock_guard guard(lock_);
        readAsked_ = true;
        serveLocked();
    }
    void readDataToLength(int64_t) override { readData(); }
    void readDataToData(std::span<const uint8_t>) override { readData(); }
    void readDataToMaxLength(int64_t) override { readData(); }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override {
        std::lock_guard guard(lock_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override {
        std::lock_guard guard(lock_);
        delegate_ = std::move(delegate);
    }
    bool isConnected() const override { return !reportedEnd(); }
    std::optional<std::string> sourceIPAddress() const override { return addresses_.source; }
    int64_t sourcePort() const override { return addresses_.sourcePort; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override {
        return addresses_.destination;
    }
    int64_t destinationPort() const override { return addresses_.destinationPort; }
    qv::dispatch::QueuePtr _queue() const override { return queue_; }
    void set_queue(qv::dispatch::QueuePtr) override {}

private:
    FlowSocket(Addresses addresses, bool halfCloseSupported)
        : addresses_(std::move(addresses)),
          halfCloseSupported_(halfCloseSupported),
          queue_(qv::dispatch::Queue::create("test.flow")) {}

    // Answers an outstanding read with what the application sent, or its
    // end once everything sent was read.
    void serveLocked() {
        if (!readAsked_ || end_ != End::None) return;
        if (!pending_.empty()) {
            const size_t n = std::min<size_t>(pending_.size(), 65536);
            std::vector<uint8_t> piece(pending_.begin(), pending_.begin() + ptrdiff_t(n));
            pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(n));
            readAsked_ = false;
            queue_->async([weak = weak_from_this(), piece = std::move(piece)]() mutable {
                auto self = weak.lock();
                if (!self || self->reportedEnd()) return;
                if (auto owner = self->delegate()) owner->didRead(std::move(piece), self.get());
            });
            return;
        }
        if (!clientEnded_ || clientEndReported_) return;
        readAsked_ = false;
        clientEndReported_ = true;
        if (!halfClose_) {
            // The application's end is the end of a flow without half-close.
            reportEndLocked();
            return;
        }
        queue_->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->reportedEnd()) return;
            if (auto owner = self->delegate()) owner->didCloseReadStreamWith(self.get());
        });
        if (writeShut_) reportEndLocked();
    }

    void closeBy(End how) {
        std::lock_guard guard(lock_);
        closeByLocked(how);
    }
    void closeByLocked(End how) {
        if (end_ == End::None) end_ = how;
        changed_.notify_all();
        reportEndLocked();
    }

    void reportEndLocked() {
        if (endQueued_) return;
        endQueued_ = true;
        queue_->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<QVTCPSocketDelegate> owner;
            {
                std::lock_guard guard(self->lock_);
                self->reportedEnd_ = true;
                owner = self->delegate_.lock();
                self->changed_.notify_all();
            }
            if (owner) owner->didDisconnectWith(self.get(), std::nullopt);
        });
    }

    const Addresses addresses_;
    const bool halfCloseSupported_;
    const qv::dispatch::QueuePtr queue_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    std::deque<uint8_t> pending_;
    bool readAsked_ = false;
    bool clientEnded_ = false;
    bool clientEndReported_ = false;
    bool halfClose_ = false;
    bool writeShut_ = false;
    bool endQueued_ = false;
    bool reportedEnd_ = false;
    End end_ = End::None;
    std::string received_;
};

// Stands in for the tunnel: notes what the leg reports.
class Recorder : public QVSocketDelegate {
public:
    void didConnectWith(QVSocketProtocol*) override {}
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {}
    void didRead(std::vector<uint8_t> data, QVSocketProtocol*) override {
        std::lock_guard guard(lock_);
        reads.emplace_back(data.begin(), data.end());
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override { ++writes; }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override { ++ready; }
    void didReceive(std::shared_ptr<QVConnectSession> session, QVSocketProtocol*) override {
        std::lock_guard guard(lock_);
        sessions.push_back(std::move(session));
    }
    void recordDataLength(int64_t, bool) override {}

    std::mutex lock_;
    std::vector<std::string> reads;
    std::vector<std::shared_ptr<QVConnectSession>> sessions;
    std::atomic<int> writes{0};
    std::atomic<int> ready{0};
};

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The fake address the fake-address map hands out for `name`, as a DNS
// answer to the TUN stack's query would.
std::string fakeAddressFor(const std::string& name) {
    std::vector<uint8_t> query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    qv_dns_encode_name(name, QVDNSNameEncoding::Plain, query);
    query.insert(query.end(), {0, 1, 0, 1});
    auto reply = QVFakeDNSManager::sharedInstance().fakeDNSRecordForDNSRequest(query);
    if (!reply) return {};
    auto parsed = QVDNSObject::initWithData(*reply);
    if (!parsed || parsed->answers.size() != 1) return {};
    return parsed->answers[0].data.value_or("");
}

// Has the resolver's cache remember that `name` resolved to `address`.
bool rememberName(const std::string& name, const std::string& address) {
    auto& dns = QVDNSManager::sharedInstance();
    dns._cacheRecordWithDomain(name, {address}, 600, "test", false);
    return sockettest::waitUntil([&] { return dns.domainForIP(address) == name; }, 10s);
}

class TCPProxySocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        QVFakeDNSManager::sharedInstance().cleanAll();
        QVSSLManager::sharedInstance().cleanAll();
        QVSSLManager::sharedInstance().setEnable(false);
    }
    void TearDown() override {
        QVFakeDNSManager::sharedInstance().cleanAll();
        QVSSLManager::sharedInstance().cleanAll();
        QVSSLManager::sharedInstance().setCertificateStore(nullptr);
        QVSSLManager::sharedInstance().setEnable(false);
        QVDNSManager::sharedInstance().purgeRecords();
    }

    // A leg over a flow to `destination`:`port`, reporting to `recorder_`.
    std::shared_ptr<QVTCPProxySocket> legTo(const std::string& destination, int64_t port,
                                            std::optional<QVProtocolSniffResult> sniff = {},
                                            std::shared_ptr<QVTCPLock> lock = nullptr) {
        flow_ = FlowSocket::create({.destination = destination, .destinationPort = port});
        auto leg = QVTCPProxySocket::create(flow_, std::move(lock));
        if (sniff) leg->setSniffResult(*sniff);
        leg->setDelegate(recorder_);
        return leg;
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<FlowSocket> flow_;
};

TEST_F(TCPProxySocketTest, TheSessionNamesWhatTheDestinationStandsFor) {
    const std::string fake = fakeAddressFor("Known.Fake.test");
    ASSERT_FALSE(fake.empty());
    ASSERT_TRUE(QVNetworkUtils::isTUNIP(fake)) << fake;
    ASSERT_TRUE(rememberName("remembered.test", "203.0.113.7"));
    ASSERT_TRUE(rememberName("tun-dns.test", "fd12:1:1:1::2"));

    struct Case {
        const char* name;
        std::string destination;
        int64_t port;
        std::optional<QVProtocolSniffResult> sniff;
        // Expected:
        std::string host;
        bool oriIsIP;
        std::string ipAddress;  // empty: none, and not from the destination
        std::string detectedProtocol;
        std::string dnsRecordType;
        std::string path;
    };
    const QVProtocolSniffResult tlsName{false, "tls", "Sniffed.Example.test"};
    const QVProtocolSniffResult addressOnly{false, "http", "203.0.113.50"};
    const QVProtocolSniffResult noHost{false, "http", std::nullopt};
    const std::vector<Case> cases = {
        {"fake address the map knows",
         fake,
         443,
         {},
         "known.fake.test",
         false,
         "",
         "",
         "A",
         "known.fake.test:443"},
        {"real address the resolver remembers",
         "203.0.113.7",
         80,
         {},
         "remembered.test",
         false,
         "203.0.113.7",
         "",
         "A",
         "remembered.test:80"},
        {"real address with no name",
         "203.0.113.8",
         8080,
         {},
         "203.0.113.8",
         true,
         "203.0.113.8",
         "",
         "A",
         "203.0.113.8:8080"},
        {"the TUN resolver over TCP",
         "198.18.0.2",
         53,
         {},
         "198.18.0.2",
         true,
         "198.18.0.2",
         "",
         "A",
         "198.18.0.2:53"},
        {"the IPv6 TUN resolver the resolver remembers",
         "fd12:1:1:1::2",
         53,
         {},
         "tun-dns.test",
         false,
         "",
         "",
         "AAAA",
         "tun-dns.test:53"},
        {"sniffed TLS name, real address", "203.0.113.9", 443, tlsName, "sniffed.example.test",
         false, "203.0.113.9", "tls", "A", "sniffed.example.test:443"},
        {"sniffed name, fake address the map does not know", "198.18.9.9", 443, tlsName,
         "sniffed.example.test", false, "", "tls", "A", "sniffed.example.test:443"},
        {"sniffed address counts as no name", "203.0.113.10", 80, addressOnly, "203.0.113.10", true,
         "203.0.113.10", "http", "A", "203.0.113.10:80"},
        {"a sniff without a host", "203.0.113.11", 80, noHost, "203.0.113.11", true, "203.0.113.11",
         "", "A", "203.0.113.11:80"},
        {"real IPv6 address, path without brackets",
         "2001:db8::5",
         443,
         {},
         "2001:db8::5",
         true,
         "2001:db8::5",
         "",
         "AAAA",
         "2001:db8::5:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_ = std::make_shared<Recorder>();
        auto leg = legTo(c.destination, c.port, c.sniff);
        leg->openSocket();
        ASSERT_EQ(recorder_->sessions.size(), 1u);
        const auto& s = *recorder_->sessions[0];
        EXPECT_EQ(s.host(), c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.oriIsIP, c.oriIsIP);
        EXPECT_EQ(s.ipAddress, c.ipAddress);
        EXPECT_EQ(s.ipAddressFromDestination, !c.ipAddress.empty());
        EXPECT_EQ(s.detectedProtocol, c.detectedProtocol);
        EXPECT_EQ(s.dnsRecordType, c.dnsRecordType);
        EXPECT_EQ(s.requestedHost, c.destination);
        EXPECT_EQ(s.transport, 1u);
        EXPECT_EQ(s.inboundType, "TUN");
        EXPECT_TRUE(s.fromTUN);
        EXPECT_EQ(s.src_ip, "198.18.0.1");
        EXPECT_EQ(s.src_port, 50000);
        EXPECT_EQ(leg->session(), recorder_->sessions[0]);
        auto record = leg->record();
        EXPECT_EQ(record->type(), uint64_t(QVProxySocketRecord::TypeTCP));
        EXPECT_EQ(record->serverHost(), "TUN");
        EXPECT_EQ(record->serverPort(), 0);
        EXPECT_EQ(record->path(), c.path);
        EXPECT_EQ(record->host(), c.host);
        EXPECT_EQ(record->port(), c.port);
        EXPECT_EQ(leg->proxySocketKind(), QVProxySocketKind::TUN);
        EXPECT_FALSE(leg->isDisconnected());
        EXPECT_EQ(flow_->end(), FlowSocket::End::None);
    }
}

TEST_F(TCPProxySocketTest, AFakeAddressTheMapDoesNotKnowClosesTheLegWithNoRequest) {
    for (const std::string destination : {"198.18.200.77", "fd12:1:1:1:898:1:2:3"}) {
        SCOPED_TRACE(destination);
        ASSERT_TRUE(QVNetworkUtils::isTUNIP(destination));
        qv::test::LogCapture log;
        recorder_ = std::make_shared<Recorder>();
        auto lock = std::make_shared<QVTCPLock>();
        auto leg = legTo(destination, 443, {}, lock);
        leg->openSocket();
        EXPECT_TRUE(recorder_->sessions.empty());
        EXPECT_FALSE(leg->session());
        EXPECT_EQ(flow_->end(), FlowSocket::End::Forced);
        EXPECT_EQ(lock->result(), QVTCPLock::kForceDisconnected);
        EXPECT_TRUE(log.contains("TUN TCP disconnect due to wrong ip"));
    }
}

TEST_F(TCPProxySocketTest, TheLatchLearnsHowTheLegEnded) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<QVTCPProxySocket>&)> act;
        int8_t result;
    };
    const std::vector<Case> cases = {
        {"ready, then closed",
         [](auto& leg) {
             leg->respondTo();
             leg->disconnect();
         },
         QVTCPLock::kReady},
        {"graceful close, then forced",
         [](auto& leg) {
             leg->disconnect();
             leg->forceDisconnect();
         },
         QVTCPLock::kDisconnected},
        {"forced close", [](auto& leg) { leg->forceDisconnect(); }, QVTCPLock::kForceDisconnected},
        {"reset", [](auto& leg) { leg->abortWithReset(); }, QVTCPLock::kForceDisconnected},
        {"gone without a close", [](auto&) {}, QVTCPLock::kForceDisconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = std::make_shared<QVTCPLock>();
        {
            auto leg = legTo("203.0.113.1", 443, {}, lock);
            EXPECT_EQ(leg->lock(), lock);
            leg->openSocket();
            c.act(leg);
        }
        EXPECT_EQ(lock->result(), c.result);
        EXPECT_TRUE(lock->waitWithTimeout(0));
    }
    // A leg made without a latch argument has one of its own; one given none
    // has none.
    EXPECT_TRUE(QVTCPProxySocket::create(FlowSocket::create({}))->lock());
    EXPECT_FALSE(QVTCPProxySocket::create(FlowSocket::create({}), nullptr)->lock());
}

TEST_F(TCPProxySocketTest, ReadyWritesNothingToTheClientAndLogsTheTimeToReady) {
    qv::test::LogCapture log;
    auto leg = legTo("203.0.113.1", 443);
    leg->openSocket();
    leg->respondTo();
    EXPECT_EQ(recorder_->ready.load(), 1);
    EXPECT_GE(leg->t_adapter_ready(), leg->t_start());
    EXPECT_GT(leg->t_adapter_ready(), 0);
    EXPECT_TRUE(log.contains("[TIME] "));
    leg->disconnect();
    EXPECT_TRUE(log.contains("[DIS] ready=1 time="));
    EXPECT_TRUE(flow_->waitFor([&] { return flow_->reportedEndLocked(); }));
    EXPECT_EQ(flow_->received(), "");
    EXPECT_EQ(flow_->end(), FlowSocket::End::Graceful);
}

TEST_F(TCPProxySocketTest, TheInterceptionDecisionIsTakenOnTheFirstTLSReadWhileItIsOn) {
    const std::string tls("\x16\x03\x01\x00\x05hello", 10);
    const std::string plain = "GET / HTTP/1.1\r\n\r\n";
    auto& ssl = QVSSLManager::sharedInstance();
    // Interception decides for a host only with an authority to issue leaves.
    ssl.setCertificateStore(std::make_shared<QVIssuingStoreForTests>());
    ssl.setMitMHosts({"*.intercept.test"});
    const QVProtocolSniffResult chosen{false, "tls", "www.intercept.test"};
    const QVProtocolSniffResult notChosen{false, "tls", "www.plain.test"};

    struct Case {
        const char* name;
        std::optional<QVProtocolSniffResult> sniff;
        std::string destination;
        // Each read: the bytes, whether interception is on for it, and
        // whether the decision has been taken after it.
        std::vector<std::tuple<std::string, bool, bool>> reads;
        size_t intercepting;  // how many times the host was chosen
        bool glueMade = false;
    };
    const std::vector<Case> cases = {
        {"plain first, then TLS: decided once",
         chosen,
         "203.0.113.1",
         {{plain, true, false}, {tls, true, true}, {tls, true, true}},
         1,
         true},
        {"off at the first TLS read: looked at again",
         chosen,
         "203.0.113.1",
         {{tls, false, false}, {tls, true, true}, {tls, true, true}},
         1,
         true},
        {"a host not chosen is decided once too",
         notChosen,
         "203.0.113.1",
         {{tls, true, true}, {tls, true, true}},
         0},
        {"no name to intercept: never decided",
         std::nullopt,
         "203.0.113.1",
         {{tls, true, false}, {tls, true, false}},
         0},
        {"the name of a fake address", std::nullopt, "", {{tls, true, true}}, 1, true},
        {"an empty read", chosen, "203.0.113.1", {{"", true, false}}, 0},
        // Chosen, but no TLS server name can carry it: the glue cannot be
        // made and the flow stays in plain relay.
        {"a glue that cannot be made",
         QVProtocolSniffResult{false, "tls", std::string(300, 'a') + ".intercept.test"},
         "203.0.113.1",
         {{tls, true, true}, {tls, true, true}},
         1},
    };
    qv::test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = log.count("TUN MITM intercepting destination=");
        recorder_ = std::make_shared<Recorder>();
        const std::string destination =
            c.destination.empty() ? fakeAddressFor("www.intercept.test") : c.destination;
        auto leg = legTo(destination, 443, c.sniff);
        leg->openSocket();
        ASSERT_EQ(recorder_->sessions.size(), 1u);
        std::vector<std::string> relayed;
        for (const auto& [data, on, decided] : c.reads) {
            ssl.setEnable(on);
            leg->didRead(bytes(data), flow_.get());
            EXPECT_EQ(leg->mitmChecked(), decided);
            // From the read that chose interception on, the glue has the
            // client's bytes and the tunnel sees none of them.
            if (!leg->tunTLSMiddler()) relayed.push_back(data);
        }
        EXPECT_EQ(bool(leg->tunTLSMiddler()), c.glueMade);
        EXPECT_EQ(recorder_->reads, relayed);
        EXPECT_EQ(log.count("TUN MITM intercepting destination=") - before, c.intercepting);
        leg->disconnect();
    }
}

// The leg hears only the glue it holds: once dropped (the flow closed), a
// glue's late calls change nothing, and the dropped glue forwards nothing.
TEST_F(TCPProxySocketTest, CallsFromADroppedGlueAreIgnored) {
    auto& ssl = QVSSLManager::sharedInstance();
    ssl.setCertificateStore(std::make_shared<QVIssuingStoreForTests>());
    ssl.setMitMHosts({"*.intercept.test"});
    ssl.setEnable(true);
    auto leg = legTo("203.0.113.1", 443, QVProtocolSniffResult{false, "tls", "www.intercept.test"});
    leg->openSocket();
    leg->didRead(bytes(std::string("\x16\x03\x01\x00\x05hello", 10)), flow_.get());
    auto glue = leg->tunTLSMiddler();
    ASSERT_TRUE(glue);
    EXPECT_EQ(glue->delegate().get(), leg.get());
    // The glue's own request while it is current reaches the tunnel.
    const int writesBefore = recorder_->writes;
    leg->tunTLSMiddlerRequestForwardRead(glue.get());
    EXPECT_EQ(recorder_->writes, writesBefore + 1);

    leg->disconnect();
    EXPECT_FALSE(leg->tunTLSMiddler());
    EXPECT_FALSE(glue->delegate());
    EXPECT_FALSE(glue->tlsMiddler());
    leg->tunTLSMiddlerRequestForwardRead(glue.get());
    leg->tunTLSMiddler(glue.get(), bytes("late"));
    leg->tunTLSMiddlerDidFail(glue.get());
    EXPECT_EQ(recorder_->writes, writesBefore + 1);
    EXPECT_TRUE(recorder_->reads.empty());
}

// TLS has no half-close: the origin's end reaches an intercepted flow as the
// end of the flow, at once when nothing is on its way to the client (here
// the client's handshake has not even begun).
TEST_F(TCPProxySocketTest, TheOriginsEndClosesAnInterceptedFlowInsteadOfHalfClosingIt) {
    auto& ssl = QVSSLManager::sharedInstance();
    ssl.setCertificateStore(std::make_shared<QVIssuingStoreForTests>());
    ssl.setMitMHosts({"*.intercept.test"});
    ssl.setEnable(true);
    auto leg = legTo("203.0.113.1", 443, QVProtocolSniffResult{false, "tls", "www.intercept.test"});
    leg->openSocket();
    leg->enableHalfClose();
    leg->didRead(bytes(std::string("\x16\x03\x01\x00\x05hello", 10)), flow_.get());
    ASSERT_TRUE(leg->tunTLSMiddler());
    leg->shutdownWrite();
    EXPECT_TRUE(flow_->waitFor([&] { return flow_->endLocked() != FlowSocket::End::None; }));
    EXPECT_EQ(flow_->end(), FlowSocket::End::Graceful);
    EXPECT_FALSE(flow_->writeShut());
    EXPECT_FALSE(leg->tunTLSMiddler());
}

TEST_F(TCPProxySocketTest, RelayedBytesAndWritesPassThroughWithoutAMiddler) {
    auto leg = legTo("203.0.113.1", 443);
    leg->openSocket();
    EXPECT_TRUE(leg->respondsTo(QVSocketCapabilityRemoteDidDisconnectBeforeTunnelClose));
    EXPECT_FALSE(leg->remoteDidDisconnectBeforeTunnelClose());
    leg->write(bytes("answer"));
    EXPECT_TRUE(flow_->waitFor([&] { return flow_->receivedSizeLocked() == 6; }));
    EXPECT_TRUE(sockettest::waitUntil([&] { return recorder_->writes.load() == 1; }, 10s));
    EXPECT_TRUE(leg->record()->hasReceive());
    EXPECT_EQ(flow_->received(), "answer");
}

// ---- Through the tunnel registry to a real origin ------------------------------------

class TCPProxySocketRelayTest : public relaytest::RelayTest {
protected:
    void SetUp() override {
        relaytest::RelayTest::SetUp();
        useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    }

    // A leg over a flow to 127.0.0.1:`port`, handed to the registry.
    std::shared_ptr<FlowSocket> open(uint16_t port, bool halfClose = true) {
        auto flow =
            FlowSocket::create({.destination = "127.0.0.1", .destinationPort = port}, halfClose);
        auto leg = QVTCPProxySocket::create(flow, nullptr);
        manager_->openTunnelWith(leg);
        return flow;
    }
};

// The application ends its side after its request; the origin answers only
// then. With half-close the whole answer still reaches the application and
// the flow then ends in order; a flow socket without it ends the connection
// at the application's end, as it did before.
TEST_F(TCPProxySocketRelayTest, TheClientsEndStillGetsTheWholeAnswer) {
    const std::string request = listenertest::pattern(10000, 1);
    const std::string answer = listenertest::pattern(300000, 2);
    for (bool halfClose : {true, false}) {
        SCOPED_TRACE(halfClose ? "half-close" : "no half-close");
        std::mutex lock;
        std::optional<std::string> originRead;
        sockettest::TCPServer origin([&](int fd) {
            timeval limit{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string read;
            char chunk[16384];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) read.append(chunk, size_t(n));
            {
                std::lock_guard guard(lock);
                originRead = n == 0 ? std::optional(read) : std::nullopt;
            }
            if (n == 0) relaytest::sendAll(fd, answer);
        });
        auto flow = open(origin.port(), halfClose);
        flow->send(request);
        flow->endSending();
        ASSERT_TRUE(flow->waitFor([&] { return flow->reportedEndLocked(); }));
        EXPECT_EQ(flow->halfCloseOn(), halfClose);
        if (halfClose) {
            // In order: the writes asked for went out before the end.
            const auto end = flow->end();
            EXPECT_TRUE(end == FlowSocket::End::None || end == FlowSocket::End::Graceful)
                << int(end);
            EXPECT_EQ(flow->received().size(), answer.size());
            EXPECT_TRUE(flow->received() == answer);
            std::lock_guard guard(lock);
            ASSERT_TRUE(originRead);
            EXPECT_TRUE(*originRead == request);
        } else {
            EXPECT_EQ(flow->received(), "");
        }
        auto record = finalRecord(halfClose ? 1 : 2);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->rx(), halfClose ? int64_t(answer.size()) : 0);
    }
}

TEST_F(TCPProxySocketRelayTest, AnOriginThatFailsMidTransferResetsTheClient) {
    std::atomic<bool> abortNow{false};
    const std::string block = listenertest::pattern(65536, 3);
    sockettest::TCPServer origin([&](int fd) {
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        char first[16];
        if (::recv(fd, first, sizeof first, 0) <= 0) return;
        while (!abortNow && relaytest::sendAll(fd, block)) {
        }
        // A close with lingering off: the connection ends with a reset, as
        // a peer that dies with unread input leaves it.
        linger off{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    });
    auto flow = open(origin.port());
    flow->send("hello");
    ASSERT_TRUE(flow->waitFor([&] { return flow->receivedSizeLocked() >= 256 * 1024; }));
    abortNow = true;
    ASSERT_TRUE(flow->waitFor([&] { return flow->reportedEndLocked(); }));
    EXPECT_EQ(flow->end(), FlowSocket::End::Reset);
}

// A flow that stays idle past the relay's time-out is cut, and the
// application must see it cut.
TEST_F(TCPProxySocketRelayTest, AnIdleFlowIsResetAtTheTimeOut) {
    sockettest::TCPServer origin([](int fd) { sockettest::TCPServer::sink(fd, nullptr); });
    auto flow = open(origin.port());
    flow->send("hello");
    auto tunnel = onlyTunnel();
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(sockettest::waitUntil(
        [&] { return tunnel->record()->status() == QVTunnelStatusForwarding; }, 10s));
    tunnel->activeCheck(QVTimerManager::sharedInstance().time() + QVTunnel::kForwardingIdleTimeout +
                        1);
    ASSERT_TRUE(flow->waitFor([&] { return flow->reportedEndLocked(); }));
    EXPECT_EQ(flow->end(), FlowSocket::End::Reset);
    auto record = finalRecord(1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonTimeout);
}

}  // namespace
