#include "QVQUICRawSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "QUICTestPeers.h"
#include "QUICTestServer.h"
#include "QVAdapterFactoryProtocol.h"
#include "QVQUICRawSocketStreams.h"
#include "QVSSLUtils.h"
#include "QVSalamanderObfuscation.h"
#include "QVSystemNetwork.h"
#include "SocketTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::vector<uint8_t> sockaddrV4(const char* text, uint16_t port = 0) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &sin.sin_addr);
    auto* p = reinterpret_cast<const uint8_t*>(&sin);
    return Bytes(p, p + sizeof sin);
}

std::vector<uint8_t> sockaddrV6(const char* text, uint16_t port = 0) {
    sockaddr_in6 sin{};
    sin.sin6_family = AF_INET6;
    sin.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &sin.sin6_addr);
    auto* p = reinterpret_cast<const uint8_t*>(&sin);
    return Bytes(p, p + sizeof sin);
}

// Every callback of the socket as one ordered record.
struct Event {
    Event(std::string k, int64_t i = 0, Bytes d = {}, std::optional<QVError> e = std::nullopt,
          bool null = false)
        : kind(std::move(k)), id(i), data(std::move(d)), error(std::move(e)), dataIsNull(null) {}
    std::string kind;
    int64_t id = 0;
    Bytes data;
    std::optional<QVError> error;
    bool dataIsNull = false;
};

class Recorder : public QVQUICRawSocketDelegate {
public:
    explicit Recorder(uint32_t mask = 0) : mask_(mask) {}
    uint32_t respondsTo() const override { return mask_; }

    void didConnectRawSocket(QVQUICRawSocket*) override { push({"connect"}); }
    void didReadData(std::vector<uint8_t> data, QVQUICRawSocket*) override {
        push({"read", 0, std::move(data)});
    }
    void didWriteData(const std::vector<uint8_t>* data, QVQUICRawSocket*) override {
        push({"write", 0, {}, std::nullopt, data == nullptr});
    }
    void didDisconnectRawSocket(QVQUICRawSocket*, const std::optional<QVError>& error) override {
        push({"disconnect", 0, {}, error});
    }
    void didWriteTag(int64_t tag, QVQUICRawSocket*) override { push({"tag", tag}); }
    void didWriteData(const std::vector<uint8_t>* data, int64_t streamID,
                      QVQUICRawSocket*) override {
        push({"ack", streamID, {}, std::nullopt, data == nullptr});
    }
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket*) override {
        std::lock_guard lock(mutex_);
        auto& stream = streams_[streamID];
        stream.insert(stream.end(), data.begin(), data.end());
        cv_.notify_all();
    }
    void didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket*) override {
        push({"fin", streamID});
    }
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket*) override {
        push({"close", streamID, {}, error});
    }
    void didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t id, QVQUICRawSocket*) override {
        push({"dgram", static_cast<int64_t>(id), std::move(datagram)});
    }
    void didAckDatagram(uint64_t id, QVQUICRawSocket*) override {
        push({"dgramAck", static_cast<int64_t>(id)});
    }
    void didLoseDatagram(uint64_t id, QVQUICRawSocket*) override {
        push({"dgramLost", static_cast<int64_t>(id)});
    }

    // The first event of that kind, waiting for it up to `seconds`.
    std::optional<Event> waitFor(const std::string& kind, int seconds = 20) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (auto& e : events_)
                if (e.kind == kind) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Whether `n` events of that kind came within `seconds`.
    bool waitForCount(const std::string& kind, size_t n, int seconds = 30) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                     [&](auto& e) { return e.kind == kind; })) >= n;
        });
    }
    bool waitForFIN(int64_t streamID, int seconds = 30) {
        return waitFor("fin", seconds).has_value() && count("fin", streamID) > 0;
    }
    size_t count(const std::string& kind, std::optional<int64_t> id = std::nullopt) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (auto& e : events_)
            if (e.kind == kind && (!id || e.id == *id)) ++n;
        return n;
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return {events_.begin(), events_.end()};
    }
    Bytes stream(int64_t id) {
        std::lock_guard lock(mutex_);
        return streams_[id];
    }

private:
    void push(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    uint32_t mask_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::map<int64_t, Bytes> streams_;
};

// Lets every queued block of both queues run.
void drain(const std::shared_ptr<QVQUICRawSocket>& sock) {
    for (int i = 0; i < 3; ++i) {
        sock->queue()->sync([] {});
        sock->delegateQueue()->sync([] {});
    }
}

// ---- Write bookkeeping ----------------------------------------------------

TEST(QVQUICQueuedWriteBudget, LimitsBytesAndWritesPerStreamAndConnection) {
    QVQUICQueuedWriteBudget budget(8388608, 33554432);
    EXPECT_TRUE(budget.reserveLength(8388608, 4));
    EXPECT_FALSE(budget.reserveLength(1, 4));  // above the stream's limit
    EXPECT_TRUE(budget.reserveLength(8388608, 8));
    EXPECT_TRUE(budget.reserveLength(8388608, 12));
    EXPECT_TRUE(budget.reserveLength(8388608, 16));
    EXPECT_FALSE(budget.reserveLength(1, 20));  // connection full
    EXPECT_EQ(budget.totalQueuedBytes(), 33554432u);
    EXPECT_TRUE(budget.consumeLength(8388608, 4));
    EXPECT_EQ(budget.queuedBytesForStreamID(4), 0u);
    EXPECT_FALSE(budget.consumeLength(1, 4));  // already released
    EXPECT_TRUE(budget.releaseWriteCount(1, 4));
    EXPECT_FALSE(budget.releaseWriteCount(1, 4));
    EXPECT_TRUE(budget.releaseWriteCount(0, 4));
    EXPECT_EQ(budget.removeStreamID(8), 8388608u);
    EXPECT_EQ(budget.totalQueuedBytes(), 2u * 8388608u);
    EXPECT_EQ(budget.totalQueuedWriteCount(), 2u);
    budget.removeAllExceptStreamID(12);
    EXPECT_EQ(budget.totalQueuedBytes(), 8388608u);
    EXPECT_EQ(budget.totalQueuedWriteCount(), 1u);
    EXPECT_EQ(budget.queuedBytesForStreamID(16), 0u);
}

TEST(QVQUICQueuedWriteBudget, The4097thOutstandingWriteIsRefused) {
    QVQUICQueuedWriteBudget budget(8388608, 33554432);
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(budget.reserveLength(0, INT64_MIN));
    EXPECT_FALSE(budget.reserveLength(0, INT64_MIN));
    EXPECT_FALSE(budget.reserveLength(1, 4));  // the connection's count is full too
    EXPECT_TRUE(budget.claimOverflowNotification());
    EXPECT_FALSE(budget.claimOverflowNotification());
    budget.removeAllBytes();
    EXPECT_TRUE(budget.claimOverflowNotification());
    EXPECT_TRUE(budget.reserveLength(1, 4));
}

TEST(QVQUICQueuedWrite, HoldsChunksOf16KiBAndConsumesThem) {
    Bytes data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    QVQUICQueuedWrite write(data, 5);
    ASSERT_EQ(write.chunks().size(), 3u);
    EXPECT_EQ(write.chunks()[0]->size(), 16384u);
    EXPECT_EQ(write.chunks()[1]->size(), 16384u);
    EXPECT_EQ(write.chunks()[2]->size(), 7232u);
    EXPECT_EQ(write.remainingLength(), 40000u);
    write.consumeLength(20000);  // beyond the current chunk's rest: ignored
    EXPECT_EQ(write.remainingLength(), 40000u);
    write.consumeLength(16000);
    write.consumeLength(384);
    EXPECT_EQ(write.remainingLength(), 40000u - 16384u);
    EXPECT_EQ((*write.currentChunk())[0], data[16384]);
    write.consumeLength(16384);
    write.consumeLength(7232);
    EXPECT_FALSE(write.hasRemainingData());
    EXPECT_EQ(write.remainingLength(), 0u);
    EXPECT_TRUE(write.chunks().empty());
}

TEST(QVQUICPendingStreamDataStore, MergesOneChunkAndReleasesWholeSegments) {
    QVQUICPendingStreamDataStore store;
    auto chunk = std::make_shared<const Bytes>(16384, 1);
    auto other = std::make_shared<const Bytes>(100, 2);
    EXPECT_FALSE(store.addStorage(nullptr, 0, 0, 0, 1));
    EXPECT_FALSE(store.addStorage(chunk, 0, 0, 0, 0));
    EXPECT_FALSE(store.addStorage(chunk, 16000, 0, 0, 385));
    EXPECT_TRUE(store.addStorage(chunk, 0, 0, 0, 1000));
    EXPECT_TRUE(store.addStorage(chunk, 1000, 0, 1000, 1000));  // continues: merged
    EXPECT_EQ(store.segmentCountForStreamID(0), 1u);
    EXPECT_TRUE(store.addStorage(other, 0, 0, 2000, 100));
    EXPECT_EQ(store.segmentCountForStreamID(0), 2u);
    EXPECT_EQ(store.retainedLengthForStreamID(0), 2100u);
    EXPECT_EQ(store.acknowledgeStreamID(0, 0, 1999), 0u);  // the first segment is not whole
    EXPECT_EQ(store.acknowledgeStreamID(0, 0, 2000), 2000u);
    EXPECT_EQ(store.acknowledgeStreamID(0, 2000, 0), 0u);
    EXPECT_EQ(store.acknowledgeStreamID(0, 0, UINT64_MAX), 100u);
    EXPECT_EQ(store.totalSegmentCount(), 0u);
}

TEST(QVQUICPendingStreamDataStore, RefusesThe4097thSegmentOfAStream) {
    QVQUICPendingStreamDataStore store;
    std::vector<QVQUICChunk> chunks;
    for (int i = 0; i < 4097; ++i) chunks.push_back(std::make_shared<const Bytes>(1, 0));
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(store.addStorage(chunks[i], 0, 4, i, 1));
    EXPECT_FALSE(store.addStorage(chunks[4096], 0, 4, 4096, 1));
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(store.addStorage(chunks[i], 0, 8, i, 1));
    EXPECT_FALSE(store.addStorage(chunks[0], 0, 12, 0, 1));  // 8,192 in all
    store.removeStreamID(4);
    EXPECT_EQ(store.totalSegmentCount(), 4096u);
    EXPECT_TRUE(store.addStorage(chunks[0], 0, 12, 0, 1));
}

// ---- Candidates, ALPN and the pin --------------------------------------------

class FamilyOverride {
public:
    FamilyOverride(bool v4, bool v6) { QVSystemNetwork::overrideAddressFamiliesForTesting(v4, v6); }
    ~FamilyOverride() { QVSystemNetwork::clearAddressFamilyOverrideForTesting(); }
};

TEST(QVQUICRawSocketCandidates, TrialOrderFollowsTheAvailableFamilies) {
    std::vector<QVQUICResolvedCandidate> list{{sockaddrV6("2001:db8::a"), "2001:db8::a"},
                                              {sockaddrV4("192.0.2.11"), "192.0.2.11"},
                                              {sockaddrV6("2001:db8::c"), "2001:db8::c"}};
    auto order = [&](bool v4, bool v6) {
        FamilyOverride override(v4, v6);
        std::string out;
        for (auto& c : QVQUICRawSocket::_interleaveCandidatesByFamily(list))
            out += c.numericHost() + " ";
        return out;
    };
    EXPECT_EQ(order(true, true), "2001:db8::a 192.0.2.11 2001:db8::c ");
    EXPECT_EQ(order(false, false), "2001:db8::a 192.0.2.11 2001:db8::c ");
    EXPECT_EQ(order(true, false), "192.0.2.11 2001:db8::a 2001:db8::c ");
    EXPECT_EQ(order(false, true), "2001:db8::a 2001:db8::c 192.0.2.11 ");
    std::vector<QVQUICResolvedCandidate> mixed{{sockaddrV4("192.0.2.1"), "192.0.2.1"},
                                               {sockaddrV4("192.0.2.2"), "192.0.2.2"},
                                               {sockaddrV4("192.0.2.3"), "192.0.2.3"},
                                               {sockaddrV6("2001:db8::1"), "2001:db8::1"}};
    FamilyOverride both(true, true);
    std::string out;
    for (auto& c : QVQUICRawSocket::_interleaveCandidatesByFamily(mixed))
        out += c.numericHost() + " ";
    EXPECT_EQ(out, "192.0.2.1 2001:db8::1 192.0.2.2 192.0.2.3 ");
}

// Replaces the platform resolver for one test and records what was asked.
class LookupSeam {
public:
    explicit LookupSeam(std::map<std::string, std::vector<Bytes>> names)
        : names_(std::move(names)) {
        QVQUICRawSocket::setAddressLookupForTesting(
            [this](const std::string& host, const std::string& service, bool numericOnly,
                   std::vector<Bytes>& out) {
                std::lock_guard lock(mutex_);
                asked_.push_back((numericOnly ? "numeric " : "name ") + host + " " + service);
                if (numericOnly) {
                    Bytes record = host.find(':') != std::string::npos ? sockaddrV6(host.c_str())
                                                                       : sockaddrV4(host.c_str());
                    in6_addr a6;
                    in_addr a4;
                    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 ||
                        inet_pton(AF_INET, host.c_str(), &a4) == 1) {
                        out.push_back(record);
                        return 0;
                    }
                    return EAI_NONAME;
                }
                auto it = names_.find(host);
                if (it == names_.end()) return EAI_NONAME;
                out = it->second;
                return 0;
            });
    }
    ~LookupSeam() { QVQUICRawSocket::setAddressLookupForTesting(nullptr); }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::map<std::string, std::vector<Bytes>> names_;
    std::mutex mutex_;
    std::vector<std::string> asked_;
};

TEST(QVQUICRawSocketCandidates, ResolutionDropsDuplicatesAndKeepsLiteralsOffTheResolver) {
    LookupSeam seam({{"twice.test", {sockaddrV4("127.0.0.1"), sockaddrV4("127.0.0.1")}}});
    auto recorder = std::make_shared<Recorder>();
    // Port 9 on loopback: the attempt starts, nothing answers; only the
    // candidates are looked at.
    auto sock = QVQUICRawSocket::create("twice.test", 9, "", true);
    sock->setDelegate(recorder);
    sock->connect();
    drain(sock);
    auto candidates = sock->resolvedCandidates();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].numericHost(), "127.0.0.1");
    EXPECT_EQ(candidates[0].socketAddress().size(), 16u);
    sock->forceDisconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));

    auto literal = QVQUICRawSocket::create("[2001:db8::1]", 443, "", true);
    literal->connect();
    drain(literal);
    auto asked = seam.asked();
    EXPECT_EQ(asked.back(), "numeric 2001:db8::1 443");
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [](auto& a) {
                                return a.rfind("name ", 0) == 0 &&
                                       a.find("2001") != std::string::npos;
                            }),
              0);
    ASSERT_EQ(literal->resolvedCandidates().size(), 1u);
    EXPECT_EQ(literal->resolvedCandidates()[0].socketAddress().size(), 28u);
    literal->forceDisconnect();
    drain(literal);
}

TEST(QVQUICRawSocketCandidates, ResolutionFailuresReportError2) {
    LookupSeam seam({{"empty.test", {}}, {"unix.test", {Bytes(110, 0)}}});
    struct Case {
        std::string host;
        std::string message;
    };
    for (const Case& c :
         {Case{"nowhere.test", std::string("DNS resolution failed: ") + gai_strerror(EAI_NONAME)},
          Case{"empty.test", "DNS resolution returned no usable UDP address"},
          Case{"unix.test", "DNS resolution returned no usable UDP address"}}) {
        auto recorder = std::make_shared<Recorder>();
        auto sock = QVQUICRawSocket::create(c.host, 443, "");
        sock->setDelegate(recorder);
        sock->connect();
        auto e = recorder->waitFor("disconnect");
        ASSERT_TRUE(e && e->error) << c.host;
        EXPECT_EQ(e->error->domain, "QVQUIC");
        EXPECT_EQ(e->error->code, -2);
        EXPECT_EQ(e->error->message, c.message);
        EXPECT_TRUE(sock->isClosed());
    }
}

TEST(QVQUICRawSocketTLS, ALPNWireList) {
    using W = Bytes;
    EXPECT_EQ(QVQUICRawSocket::alpnWireList({"h3", "doq"}), (W{2, 'h', '3', 3, 'd', 'o', 'q'}));
    EXPECT_EQ(QVQUICRawSocket::alpnWireList({""}), (W{2, 'h', '3'}));
    EXPECT_EQ(QVQUICRawSocket::alpnWireList({std::string(256, 'a')}), (W{2, 'h', '3'}));
    W longest = QVQUICRawSocket::alpnWireList({std::string(255, 'a')});
    EXPECT_EQ(longest.size(), 256u);
    EXPECT_EQ(longest[0], 255);
}

TEST(QVQUICRawSocketTLS, PinIsSHA256OfTheLeafInAnyCaseWithSeparators) {
    Bytes der = bytesOf("not really a certificate, but bytes");
    Bytes digest = QVSSLUtils::SHA256(der);
    std::string upper;
    char buf[4];
    for (size_t i = 0; i < digest.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", digest[i]);
        upper += (i ? ":" : "") + std::string(buf);
    }
    EXPECT_TRUE(QVQUICRawSocket::fingerprintMatches(upper, der));
    EXPECT_TRUE(QVQUICRawSocket::fingerprintMatches(" \t" + upper + "\n", der));
    EXPECT_FALSE(QVQUICRawSocket::fingerprintMatches(":: \t\n", der));
    EXPECT_FALSE(QVQUICRawSocket::fingerprintMatches(upper.substr(3), der));
    EXPECT_FALSE(QVQUICRawSocket::fingerprintMatches(upper, {}));
}

// ---- Lifecycle without a server -----------------------------------------------

TEST(QVQUICRawSocketLifecycle, DisconnectBeforeConnectReportsOnceAndConnectAfterIsRefused) {
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("127.0.0.1", 9, "");
    sock->setDelegate(recorder);
    sock->disconnect();
    auto e = recorder->waitFor("disconnect");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->error);
    sock->disconnect();
    sock->forceDisconnect();
    drain(sock);
    EXPECT_EQ(recorder->count("disconnect"), 1u);
    EXPECT_TRUE(sock->isClosed());

    auto again = std::make_shared<Recorder>();
    sock->setDelegate(again);
    sock->connect();
    auto refused = again->waitFor("disconnect");
    ASSERT_TRUE(refused && refused->error);
    EXPECT_EQ(refused->error->code, -8);
    EXPECT_EQ(refused->error->message, "QUIC socket cannot be reused after disconnect");
}

TEST(QVQUICRawSocketLifecycle, EmptyHostFailsWithError1AndAFailedConnectStartsOver) {
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("", 443, "");
    sock->setDelegate(recorder);
    sock->connect();
    auto e = recorder->waitFor("disconnect");
    ASSERT_TRUE(e && e->error);
    EXPECT_EQ(e->error->code, -1);
    EXPECT_EQ(e->error->message, "Host is empty");
    sock->connect();  // starts over, and fails the same way again
    drain(sock);
    EXPECT_EQ(recorder->count("disconnect"), 2u);
    sock->disconnect();  // after a failed connect: teardown, no second notification
    drain(sock);
    EXPECT_EQ(recorder->count("disconnect"), 2u);
}

TEST(QVQUICRawSocketLifecycle, ZeroLengthWriteReportsTheTagWithoutAPacket) {
    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidWriteTag);
    auto sock = QVQUICRawSocket::create("127.0.0.1", 9, "");
    sock->setDelegate(recorder);
    sock->write({}, 7);
    sock->write({}, -1);
    drain(sock);
    auto events = recorder->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, "write");
    EXPECT_TRUE(events[0].dataIsNull);
    EXPECT_EQ(events[1].kind, "tag");
    EXPECT_EQ(events[1].id, 7);
    EXPECT_EQ(events[2].kind, "write");
    EXPECT_EQ(events[3].kind, "tag");
    EXPECT_EQ(events[3].id, -1);
}

// A policy route as the adapters make it: here a datagram socket that
// refuses every destination, or forwards to a real one.
class RefusingUDPSocket : public QVUDPSocketProtocol {
public:
    bool connectToHost(const std::string& host, int64_t port) override {
        askedHost = host;
        askedPort = port;
        return false;
    }
    void writeData(std::span<const uint8_t>, double, int64_t) override {}
    void disconnect() override {}
    std::shared_ptr<QVUDPSocketDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<QVUDPSocketDelegate>) override {}
    bool isClosed() const override { return false; }
    std::optional<std::string> localHost() const override { return std::nullopt; }
    int64_t localPort() const override { return 0; }
    std::string connectedHost() const override { return askedHost; }
    int64_t connectedPort() const override { return askedPort; }
    std::string fromHost() const override { return ""; }
    void setFromHost(std::string) override {}
    int64_t fromPort() const override { return 0; }
    void setFromPort(int64_t) override {}
    std::string askedHost;
    int64_t askedPort = 0;
};

class RouteFactory : public QVAdapterFactoryProtocol {
public:
    const std::string& policyName() const override { return name_; }
    std::shared_ptr<QVAdapterFactoryProtocol> appliedPolicyFactory() override { return nullptr; }
    bool isDirectPolicy() const override { return false; }
    bool isRejectPolicy() const override { return false; }
    bool relaysUDP() override { return true; }
    std::shared_ptr<QVTCPSocketProtocol> newPolicyTCPSocket() override { return nullptr; }
    std::shared_ptr<QVUDPSocketProtocol> newPolicyUDPSocket(std::weak_ptr<QVUDPSocketDelegate>,
                                                            qv::dispatch::QueuePtr,
                                                            int64_t) override {
        auto s = std::make_shared<RefusingUDPSocket>();
        made.push_back(s);
        return s;
    }
    std::vector<std::shared_ptr<RefusingUDPSocket>> made;

private:
    std::string name_ = "route";
};

TEST(QVQUICRawSocketLifecycle, PolicyRouteHasOneCandidateAndARefusedPathReportsError6) {
    LookupSeam seam({});
    auto factory = std::make_shared<RouteFactory>();
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("quic.example.test", 8443, "");
    sock->setDelegate(recorder);
    sock->setUnderlyingProxyFactory(factory);
    sock->connect();
    auto e = recorder->waitFor("disconnect");
    ASSERT_TRUE(e && e->error);
    EXPECT_EQ(e->error->code, -6);
    EXPECT_EQ(e->error->message, "Failed to open UDP path to quic.example.test:8443");
    EXPECT_TRUE(seam.asked().empty());  // the policy resolves the name
    auto candidates = sock->resolvedCandidates();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].numericHost(), "quic.example.test");
    sockaddr_in sin{};
    std::memcpy(&sin, candidates[0].socketAddress().data(), sizeof sin);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    EXPECT_EQ(std::string(text), "192.0.2.1");
    EXPECT_EQ(ntohs(sin.sin_port), 8443);
    ASSERT_EQ(factory->made.size(), 1u);
    EXPECT_EQ(factory->made[0]->askedHost, "quic.example.test");
    auto settings = sock->settingsSnapshotForTesting();
    EXPECT_EQ(settings.maxTxUDPPayloadSize, 1280u);
    EXPECT_TRUE(settings.noTxUDPPayloadSizeShaping);
    EXPECT_TRUE(settings.noPMTUD);
}

TEST(QVQUICRawSocketLifecycle, KeepAliveAndDirectPathSettings) {
    struct Case {
        double interval;
        uint64_t ns;
    };
    for (const Case& c : {Case{0, 0}, Case{15.5, 15500000000ull}}) {
        auto sock = QVQUICRawSocket::create("127.0.0.1", 9, "", true);
        sock->setKeepAliveInterval(c.interval);
        sock->connect();
        drain(sock);
        auto settings = sock->settingsSnapshotForTesting();
        EXPECT_EQ(settings.keepAliveTimeoutNs, c.ns);
        EXPECT_EQ(settings.maxTxUDPPayloadSize, 0u);  // the library's default
        EXPECT_FALSE(settings.noPMTUD);
        sock->forceDisconnect();
        drain(sock);
    }
}

TEST(QVQUICRawSocketLifecycle, ExportIsRefusedBeforeConfirmation) {
    auto sock = QVQUICRawSocket::create("127.0.0.1", 9, "", true);
    Bytes label = bytesOf("EXPORTER-test");
    EXPECT_FALSE(sock->exportKeyingMaterialWithLabel(label, {}, 32));
    EXPECT_FALSE(sock->exportKeyingMaterialWithLabel({}, {}, 32));
    EXPECT_FALSE(sock->exportKeyingMaterialWithLabel(label, {}, 0));
    EXPECT_FALSE(sock->isHandshakeCompleted());
    EXPECT_EQ(sock->maxDatagramPayloadLength(), 0u);
    EXPECT_EQ(sock->sendDatagram(bytesOf("x")), 0u);
    EXPECT_EQ(sock->openBidirectionalStream(), -1);
}

// ---- Against real QUIC servers -------------------------------------------------

// The test CA trusted while it lives.
class TrustTestCA {
public:
    TrustTestCA() {
        sockettest::sharedPKI();
        QVSSLUtils::reloadTrustStore();
    }
};

std::string leafPin(const std::string& path) {
    std::string pem = sockettest::readFile(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    Bytes digest = QVSSLUtils::SHA256(std::span<const uint8_t>(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
    X509_free(cert);
    std::string hex;
    char buf[4];
    for (size_t i = 0; i < digest.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", digest[i]);
        hex += (i ? ":" : "") + std::string(buf);
    }
    return hex;
}

TEST(QVQUICRawSocketLive, HandshakeConnectsOnlyAfterConfirmationAndDisconnectsOnce) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("127.0.0.1", server.port(), "localhost");
    sock->setDelegate(recorder);
    sock->connect();
    auto connected = recorder->waitFor("connect");
    ASSERT_TRUE(connected) << server.log();
    EXPECT_TRUE(sock->isConnected());
    EXPECT_TRUE(sock->isReady());
    EXPECT_TRUE(sock->isHandshakeCompleted());
    EXPECT_EQ(sock->streamID(), 0);  // the default stream, opened before confirmation
    EXPECT_EQ(recorder->count("disconnect"), 0u);
    auto exported = sock->exportKeyingMaterialWithLabel(bytesOf("EXPORTER-Veyra"), {}, 32);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->size(), 32u);
    auto withContext =
        sock->exportKeyingMaterialWithLabel(bytesOf("EXPORTER-Veyra"), bytesOf("ctx"), 32);
    ASSERT_TRUE(withContext);
    EXPECT_NE(*exported, *withContext);
    EXPECT_EQ(*exported, *sock->exportKeyingMaterialWithLabel(bytesOf("EXPORTER-Veyra"), {}, 32));
    // gtlsserver offers no datagrams: its max_datagram_frame_size is 0.
    EXPECT_EQ(sock->maxDatagramPayloadLength(), 0u);
    sock->disconnect();
    auto closed = recorder->waitFor("disconnect");
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->error);
    drain(sock);
    EXPECT_EQ(recorder->count("disconnect"), 1u);
    EXPECT_FALSE(sock->isConnected());
}

TEST(QVQUICRawSocketLive, CertificateCheckTable) {
    TrustTestCA trust;
    const auto& pki = sockettest::sharedPKI();
    const std::string right = leafPin(pki.serverCert);
    // A second CA of the same making, never trusted by this process.
    sockettest::TestPKI otherPKI;
    ASSERT_TRUE(otherPKI.ok);
    const std::string selfPin = leafPin(otherPKI.serverCert);
    std::string wrong = right;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        bool selfSigned;
        std::string peerName;
        bool skipVerify;
        std::string pin;
        bool connects;
    };
    const std::vector<Case> cases{
        {"trusted chain for its name", false, "localhost", false, "", true},
        {"trusted chain for an address literal", false, "127.0.0.1", false, "", true},
        {"right pin and trusted chain", false, "localhost", false, right, true},
        {"right pin, no chain check", false, "wrong.example", true, right, true},
        {"wrong pin, no chain check", false, "localhost", true, wrong, false},
        {"wrong pin and trusted chain", false, "localhost", false, wrong, false},
        {"separators only as pin", false, "localhost", true, ":: ", false},
        {"wrong name", false, "wrong.example", false, "", false},
        {"untrusted CA", true, "localhost", false, "", false},
        {"untrusted CA, no check at all", true, "localhost", true, "", true},
        {"untrusted CA pinned, no chain check", true, "localhost", true, selfPin, true},
        {"untrusted CA pinned with the chain check", true, "localhost", false, selfPin, false},
    };
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer trusted(pki);
    quictest::GtlsServer untrusted(otherPKI);
    ASSERT_TRUE(trusted.ready() && untrusted.ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto recorder = std::make_shared<Recorder>();
        auto sock =
            QVQUICRawSocket::create("127.0.0.1", c.selfSigned ? untrusted.port() : trusted.port(),
                                    c.peerName, c.skipVerify);
        sock->setCertFingerprint(c.pin);
        sock->setDelegate(recorder);
        sock->connect();
        if (c.connects) {
            EXPECT_TRUE(recorder->waitFor("connect"));
            sock->forceDisconnect();
            auto e = recorder->waitFor("disconnect");
            ASSERT_TRUE(e);
            EXPECT_FALSE(e->error);
        } else {
            auto e = recorder->waitFor("disconnect");
            ASSERT_TRUE(e && e->error);
            EXPECT_EQ(e->error->domain, "QVQUIC");
            EXPECT_EQ(e->error->code, -213);
            EXPECT_EQ(e->error->message, "QUIC packet error: ERR_CRYPTO");
            EXPECT_EQ(recorder->count("connect"), 0u);
        }
    }
}

// ---- An HTTP/3 GET written by hand -------------------------------------------

void appendVarint(Bytes& out, uint64_t v) {
    if (v < 64) {
        out.push_back(static_cast<uint8_t>(v));
    } else if (v < 16384) {
        out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
        out.push_back(static_cast<uint8_t>(v));
    } else {
        out.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
        out.push_back(static_cast<uint8_t>(v >> 16));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
}

// An HPACK-style prefixed integer (RFC 7541, 5.1) under `first`'s high bits.
void appendPrefixed(Bytes& out, uint8_t first, int prefixBits, uint64_t value) {
    const uint64_t max = (1u << prefixBits) - 1;
    if (value < max) {
        out.push_back(static_cast<uint8_t>(first | value));
        return;
    }
    out.push_back(static_cast<uint8_t>(first | max));
    value -= max;
    while (value >= 128) {
        out.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// A HEADERS frame whose field section is literal field lines with literal
// names, no Huffman coding and no dynamic table.
Bytes headersFrame(const std::vector<std::pair<std::string, std::string>>& fields) {
    Bytes section{0x00, 0x00};
    for (const auto& [name, value] : fields) {
        appendPrefixed(section, 0x20, 3, name.size());
        section.insert(section.end(), name.begin(), name.end());
        appendPrefixed(section, 0x00, 7, value.size());
        section.insert(section.end(), value.begin(), value.end());
    }
    Bytes frame{0x01};
    appendVarint(frame, section.size());
    frame.insert(frame.end(), section.begin(), section.end());
    return frame;
}

std::optional<uint64_t> readVarint(const Bytes& in, size_t& at) {
    if (at >= in.size()) return std::nullopt;
    size_t n = size_t{1} << (in[at] >> 6);
    if (at + n > in.size()) return std::nullopt;
    uint64_t v = in[at] & 0x3F;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | in[at + i];
    at += n;
    return v;
}

// The SHA-256 of the DATA frames of a response, and whether a HEADERS frame
// came first; none when the frames do not parse.
std::optional<std::pair<bool, Bytes>> bodyDigest(const Bytes& stream) {
    Bytes data;
    bool sawHeaders = false;
    size_t at = 0;
    while (at < stream.size()) {
        auto type = readVarint(stream, at);
        auto length = readVarint(stream, at);
        if (!type || !length || at + *length > stream.size()) return std::nullopt;
        if (*type == 0x01 && !sawHeaders) sawHeaders = true;
        if (*type == 0x00)
            data.insert(data.end(), stream.begin() + at, stream.begin() + at + *length);
        at += *length;
    }
    Bytes digest(32);
    SHA256(data.data(), data.size(), digest.data());
    return std::make_pair(sawHeaders, digest);
}

// Serves a 1 MiB file, fetches it over the default stream and compares the
// body's SHA-256 with the file's.
template <typename Server>
void getOneMiB(const Server& server, const std::string& host = "127.0.0.1") {
    Bytes body(1 << 20);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    server.put("big.bin", std::string(body.begin(), body.end()));
    Bytes expected(32);
    SHA256(body.data(), body.size(), expected.data());

    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidReceiveStreamData |
                                               QVQUICRawSocketCallbackDidReceiveStreamFIN);
    auto sock = QVQUICRawSocket::create(host, server.port(), "localhost");
    sock->setDelegate(recorder);
    // Written before the handshake: held until the default stream exists.
    std::string authority = "localhost:" + std::to_string(server.port());
    sock->writeData(headersFrame({{":method", "GET"},
                                  {":scheme", "https"},
                                  {":authority", authority},
                                  {":path", "/big.bin"}}));
    sock->connect();
    ASSERT_TRUE(recorder->waitFor("connect")) << server.log();
    // The stream ends with the response, and so does the connection: keep
    // the id.
    const int64_t request = sock->streamID();
    ASSERT_EQ(request, 0);
    int64_t control = sock->openUnidirectionalStream();
    ASSERT_GE(control, 0);
    sock->writeData(Bytes{0x00, 0x04, 0x00}, control, -1);  // control stream, empty SETTINGS
    sock->closeStreamWithFIN(request);
    ASSERT_TRUE(recorder->waitForFIN(request, 45))
        << server.log() << " received " << recorder->stream(request).size();
    auto digest = bodyDigest(recorder->stream(request));
    ASSERT_TRUE(digest);
    EXPECT_TRUE(digest->first);
    EXPECT_EQ(digest->second, expected);
    EXPECT_EQ(recorder->count("read"), 0u);  // stream data never reaches didReadData
    sock->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
}

TEST(QVQUICRawSocketLive, OneMiBOverHTTP3FromGTLSServer) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    getOneMiB(server);
}

TEST(QVQUICRawSocketLive, OneMiBOverHTTP3FromGTLSServerOverIPv6) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI(), {.ipv6 = true});
    if (!server.ready()) GTEST_SKIP() << "no IPv6 loopback";
    getOneMiB(server, "::1");
}

TEST(QVQUICRawSocketLive, OneMiBOverHTTP3WithLossBothWays) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI(), {.txLoss = 0.05, .rxLoss = 0.05});
    ASSERT_TRUE(server.ready()) << server.log();
    getOneMiB(server);
}

TEST(QVQUICRawSocketLive, OneMiBOverHTTP3FromCaddy) {
    TrustTestCA trust;
    if (!quictest::Caddy::available()) GTEST_SKIP() << "caddy unavailable";
    quictest::Caddy server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    getOneMiB(server);
}

// Salamander on the path: a relay takes the obfuscation off towards the
// server and puts it on towards the client, so only obfuscated datagrams
// reach and leave the socket.
TEST(QVQUICRawSocketLive, SalamanderObfuscatesEveryDatagram) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    const Bytes key = bytesOf("salamander password");
    std::atomic<int> unreadable{0};
    quictest::UDPRelay relay(
        server.port(),
        [&](Bytes datagram) -> std::optional<Bytes> {
            // A plain QUIC long header packet starts with 0b11......; the
            // obfuscated first flight must not be readable as one with
            // version 1 after it.
            if (datagram.size() > 5 && (datagram[0] & 0xC0) == 0xC0 && datagram[1] == 0 &&
                datagram[2] == 0 && datagram[3] == 0 && datagram[4] == 1)
                ++unreadable;
            return QVSalamanderObfuscation::deobfuscatePayload(std::span<const uint8_t>(datagram),
                                                               std::span<const uint8_t>(key));
        },
        [&](Bytes datagram) {
            return QVSalamanderObfuscation::obfuscatePayload(std::span<const uint8_t>(datagram),
                                                             std::span<const uint8_t>(key));
        });
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("127.0.0.1", relay.port(), "localhost");
    sock->setObfsKey(key);
    sock->setEnableObfuscation(true);
    sock->setDelegate(recorder);
    sock->connect();
    ASSERT_TRUE(recorder->waitFor("connect")) << server.log();
    EXPECT_EQ(unreadable.load(), 0);
    sock->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
}

// A bound UDP port on a loopback address that never answers.
class BlackHole {
public:
    explicit BlackHole(uint16_t port, const char* address = "127.0.0.2") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, address, &sin.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
        socklen_t length = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
        port_ = ntohs(sin.sin_port);
    }
    uint16_t port() const { return port_; }
    ~BlackHole() { ::close(fd_); }
    bool bound() const { return bound_; }
    // Datagrams that reached it so far.
    int pending() const {
        int n = 0;
        char buf[2048];
        while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
        return n;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

TEST(QVQUICRawSocketLive, ACandidateThatNeverAnswersIsLeftForTheNext) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    BlackHole hole(server.port());
    ASSERT_TRUE(hole.bound());
    LookupSeam seam({{"race.test", {sockaddrV4("127.0.0.2"), sockaddrV4("127.0.0.1")}}});
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("race.test", server.port(), "localhost");
    sock->setDelegate(recorder);
    sock->connect();
    ASSERT_TRUE(recorder->waitFor("connect")) << server.log();
    EXPECT_EQ(sock->candidateIndex(), 1u);
    EXPECT_GT(hole.pending(), 0);  // the first candidate was tried
    EXPECT_EQ(recorder->count("disconnect"), 0u);
    sock->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
}

TEST(QVQUICRawSocketLive, TheLastCandidateHasNoTimeLimitOfItsOwn) {
    // Two silent candidates: the first is left after 2.5 s; the last keeps
    // trying until forced down, and the connect reports nothing until then.
    BlackHole first(0);
    ASSERT_TRUE(first.bound());
    BlackHole last(first.port(), "127.0.0.3");
    ASSERT_TRUE(last.bound());
    LookupSeam seam({{"silent.test", {sockaddrV4("127.0.0.2"), sockaddrV4("127.0.0.3")}}});
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("silent.test", first.port(), "localhost");
    sock->setDelegate(recorder);
    sock->connect();
    for (int i = 0; i < 200 && sock->candidateIndex() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sock->candidateIndex(), 1u);
    EXPECT_GT(first.pending(), 0);
    for (int i = 0; i < 200 && last.pending() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder->count("connect"), 0u);
    EXPECT_EQ(recorder->count("disconnect"), 0u);
    sock->forceDisconnect();
    auto e = recorder->waitFor("disconnect");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->error);
}

TEST(QVQUICRawSocketLive, SecondConnectWhileConnectedStartsOverSilently) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    auto recorder = std::make_shared<Recorder>();
    auto sock = QVQUICRawSocket::create("127.0.0.1", server.port(), "localhost");
    sock->setDelegate(recorder);
    sock->connect();
    ASSERT_TRUE(recorder->waitFor("connect"));
    sock->connect();
    for (int i = 0; i < 200 && recorder->count("connect") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder->count("connect"), 2u);
    EXPECT_EQ(recorder->count("disconnect"), 0u);  // the first connection ended silently
    sock->forceDisconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    drain(sock);
    EXPECT_EQ(recorder->count("disconnect"), 1u);
}

TEST(QVQUICRawSocketLifecycle, WriteBudgetOverflowClosesOnceWithError9) {
    struct Case {
        const char* what;
        std::function<void(QVQUICRawSocket&)> overflow;
        std::string message;
    };
    const std::vector<Case> cases{
        {"more than 8 MiB on the default stream",
         [](QVQUICRawSocket& sock) {
             Bytes big(8388608, 1);
             sock.writeData(big);
             sock.writeData(Bytes{1});
             sock.writeData(Bytes{2});  // refused again, no second close
         },
         "QUIC default-stream writes exceeded the pending-data limit"},
        {"the 4,097th outstanding write",
         [](QVQUICRawSocket& sock) {
             for (int i = 0; i < 4096; ++i) sock.writeData(Bytes{static_cast<uint8_t>(i)});
             sock.writeData(Bytes{1});
             sock.write({}, 3);
         },
         "QUIC default-stream writes exceeded the pending-data limit"},
        {"a zero-length write past the write count",
         [](QVQUICRawSocket& sock) {
             for (int i = 0; i < 4096; ++i) sock.writeData(Bytes{static_cast<uint8_t>(i)});
             sock.write({}, 3);
         },
         "QUIC writes exceeded the pending-write count limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidWriteTag);
        auto sock = QVQUICRawSocket::create("127.0.0.1", 9, "");
        sock->setDelegate(recorder);
        c.overflow(*sock);
        auto e = recorder->waitFor("disconnect");
        ASSERT_TRUE(e && e->error);
        EXPECT_EQ(e->error->domain, "QVQUIC");
        EXPECT_EQ(e->error->code, -9);
        EXPECT_EQ(e->error->message, c.message);
        drain(sock);
        EXPECT_EQ(recorder->count("disconnect"), 1u);
        EXPECT_EQ(recorder->count("tag"), 0u);
        EXPECT_TRUE(sock->isClosed());
    }
}

// A small GET on the default stream, read with one request of each kind
// made before the response arrives; the FIN then hands over the rest.
TEST(QVQUICRawSocketLive, DefaultStreamReadKinds) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string body = "0123456789 the body, then its end";
    server.put("small.txt", body);
    struct Case {
        const char* what;
        std::function<void(QVQUICRawSocket&)> request;
        std::function<bool(const Bytes&)> firstChunk;
    };
    const std::vector<Case> cases{
        {"exact length", [](QVQUICRawSocket& s) { s.readDataToLength(1); },
         [](const Bytes& b) { return b == Bytes{0x01}; }},
        {"at most a length", [](QVQUICRawSocket& s) { s.readDataToMaxLength(4); },
         [](const Bytes& b) { return !b.empty() && b.size() <= 4 && b[0] == 0x01; }},
        {"up to a terminator", [](QVQUICRawSocket& s) { s.readDataToData(bytesOf("0123")); },
         [](const Bytes& b) {
             return b.size() > 4 && b[0] == 0x01 && std::string(b.end() - 4, b.end()) == "0123";
         }},
        {"whatever is there", [](QVQUICRawSocket& s) { s.readData(); },
         [](const Bytes& b) { return !b.empty() && b[0] == 0x01; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto recorder = std::make_shared<Recorder>();
        auto sock = QVQUICRawSocket::create("127.0.0.1", server.port(), "localhost");
        sock->setDelegate(recorder);
        sock->readDataToLength(0);         // ignored
        sock->readDataToLength(16777217);  // ignored
        sock->readDataToData({});          // ignored
        sock->connect();
        ASSERT_TRUE(recorder->waitFor("connect"));
        c.request(*sock);
        std::string authority = "localhost:" + std::to_string(server.port());
        int64_t control = sock->openUnidirectionalStream();
        ASSERT_GE(control, 0);
        sock->writeData(Bytes{0x00, 0x04, 0x00}, control, -1);
        sock->writeData(headersFrame({{":method", "GET"},
                                      {":scheme", "https"},
                                      {":authority", authority},
                                      {":path", "/small.txt"}}));
        sock->closeStreamWithFIN(0);
        // The default stream's end closes the connection after its data.
        auto closed = recorder->waitFor("disconnect");
        ASSERT_TRUE(closed);
        EXPECT_FALSE(closed->error);
        Bytes all;
        std::vector<Bytes> chunks;
        for (auto& e : recorder->events())
            if (e.kind == "read") chunks.push_back(e.data);
        // The one request, then the rest at FIN (nothing left when the
        // first took everything).
        ASSERT_GE(chunks.size(), 1u);
        ASSERT_LE(chunks.size(), 2u);
        EXPECT_TRUE(c.firstChunk(chunks[0]));
        for (auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
        ASSERT_GE(all.size(), body.size());
        EXPECT_EQ(std::string(all.end() - static_cast<std::ptrdiff_t>(body.size()), all.end()),
                  body);
        auto digest = bodyDigest(all);
        ASSERT_TRUE(digest);
        EXPECT_TRUE(digest->first);
    }
}

// A GET on a further bidirectional stream: tags when handed over, acks per
// stream, the response as stream data, and the stream's end.
TEST(QVQUICRawSocketLive, FurtherStreamCarriesARequest) {
    TrustTestCA trust;
    if (!quictest::GtlsServer::available()) GTEST_SKIP() << "gtlsserver unavailable";
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    Bytes body(300000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i % 251);
    server.put("mid.bin", std::string(body.begin(), body.end()));
    auto recorder = std::make_shared<Recorder>(
        QVQUICRawSocketCallbackDidWriteTag | QVQUICRawSocketCallbackDidWriteDataStreamID |
        QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidReceiveStreamFIN |
        QVQUICRawSocketCallbackDidCloseStreamID);
    auto sock = QVQUICRawSocket::create("127.0.0.1", server.port(), "localhost");
    sock->setAutoOpenDefaultStream(false);
    sock->setDelegate(recorder);
    sock->connect();
    ASSERT_TRUE(recorder->waitFor("connect"));
    EXPECT_EQ(sock->streamID(), -1);
    int64_t control = sock->openUnidirectionalStream();
    int64_t request = sock->openBidirectionalStream();
    ASSERT_GE(control, 0);
    ASSERT_EQ(request, 0);
    sock->writeData(Bytes{0x00, 0x04, 0x00}, control, 4);
    std::string authority = "localhost:" + std::to_string(server.port());
    sock->writeData(headersFrame({{":method", "GET"},
                                  {":scheme", "https"},
                                  {":authority", authority},
                                  {":path", "/mid.bin"}}),
                    request, 5);
    sock->closeStreamWithFIN(request);
    ASSERT_TRUE(recorder->waitForFIN(request, 30)) << server.log();
    auto digest = bodyDigest(recorder->stream(request));
    ASSERT_TRUE(digest);
    Bytes expected(32);
    SHA256(body.data(), body.size(), expected.data());
    EXPECT_EQ(digest->second, expected);
    auto close = recorder->waitFor("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->id, request);
    EXPECT_FALSE(close->error);
    EXPECT_EQ(recorder->count("tag", 4), 1u);
    EXPECT_EQ(recorder->count("tag", 5), 1u);
    EXPECT_GE(recorder->count("ack", request), 1u);
    EXPECT_EQ(recorder->count("write"), 0u);  // the stream form is preferred
    EXPECT_TRUE(sock->isConnected());         // only the default stream's end closes
    sock->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
}

// ---- Against our own QUIC test server -------------------------------------------

std::shared_ptr<QVQUICRawSocket> echoSocket(const quictest::QUICTestServer& server,
                                            const std::shared_ptr<Recorder>& recorder) {
    auto sock = QVQUICRawSocket::create(server.host(), server.port(), "localhost", false, {"echo"});
    sock->setDelegate(recorder);
    sock->connect();
    return sock;
}

TEST(QVQUICRawSocketEcho, KeyingMaterialMatchesTheServersExport) {
    TrustTestCA trust;
    struct Case {
        std::string label, context;
        size_t length;
    };
    for (const Case& c : {Case{"EXPORTER-Veyra", "", 32}, Case{"EXPORTER-Veyra", "ctx", 48}}) {
        SCOPED_TRACE(c.context);
        quictest::QUICTestServer server(sockettest::sharedPKI(),
                                        {.exportKeyingMaterial = quictest::QUICTestServer::Export{
                                             c.label, c.context, c.length}});
        ASSERT_TRUE(server.ready());
        auto recorder = std::make_shared<Recorder>();
        auto sock = echoSocket(server, recorder);
        ASSERT_TRUE(recorder->waitFor("connect"));
        EXPECT_EQ(server.negotiatedALPN(), "echo");
        auto exported = sock->exportKeyingMaterialWithLabel(bytesOf(c.label), bytesOf(c.context),
                                                            static_cast<int64_t>(c.length));
        ASSERT_TRUE(exported);
        EXPECT_EQ(*exported, server.exportedKeyingMaterial());
        sock->disconnect();
        ASSERT_TRUE(recorder->waitFor("disconnect"));
        EXPECT_FALSE(sock->exportKeyingMaterialWithLabel(bytesOf(c.label), {}, 32));
    }
}

TEST(QVQUICRawSocketEcho, DatagramsAreNumberedEchoedAndAcknowledged) {
    TrustTestCA trust;
    quictest::QUICTestServer server(sockettest::sharedPKI(), {.datagrams = true});
    ASSERT_TRUE(server.ready());
    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidReceiveDatagram |
                                               QVQUICRawSocketCallbackDidAckDatagram |
                                               QVQUICRawSocketCallbackDidLoseDatagram);
    auto sock = echoSocket(server, recorder);
    ASSERT_TRUE(recorder->waitFor("connect"));
    uint64_t room = sock->maxDatagramPayloadLength();
    EXPECT_GT(room, 1000u);
    EXPECT_LE(room, 1280u - 24u - 8u);
    EXPECT_EQ(sock->sendDatagram({}), 0u);  // nothing to send, no id used
    EXPECT_EQ(sock->sendDatagram(bytesOf("first")), 1u);
    EXPECT_EQ(sock->sendDatagram(bytesOf("second")), 2u);
    Bytes tooBig(1300, 7);                      // cannot fit a 1,280-byte packet
    EXPECT_EQ(sock->sendDatagram(tooBig), 0u);  // not accepted: its id 3 is used up
    Bytes full(room, 9);
    EXPECT_EQ(sock->sendDatagram(full), 4u);
    for (int i = 0; i < 400 && (recorder->count("dgram") < 3 || recorder->count("dgramAck") < 3);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::multiset<std::string> echoed;
    for (auto& e : recorder->events())
        if (e.kind == "dgram") {
            EXPECT_EQ(e.id, 0);
            echoed.insert(std::string(e.data.begin(), e.data.end()));
        }
    EXPECT_EQ(echoed.count("first"), 1u);
    EXPECT_EQ(echoed.count("second"), 1u);
    EXPECT_EQ(echoed.count(std::string(full.begin(), full.end())), 1u)
        << "room " << room << " echoed " << echoed.size();
    EXPECT_EQ(recorder->count("dgramAck", 1) + recorder->count("dgramLost", 1), 1u);
    EXPECT_EQ(recorder->count("dgramAck", 4) + recorder->count("dgramLost", 4), 1u);
    EXPECT_EQ(recorder->count("dgramAck", 3), 0u);
    sock->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
}

TEST(QVQUICRawSocketEcho, DefaultStreamEchoesWritesInOrderWithTags) {
    TrustTestCA trust;
    quictest::QUICTestServer server(sockettest::sharedPKI(), {});
    ASSERT_TRUE(server.ready());
    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidWriteTag);
    auto sock = QVQUICRawSocket::create(server.host(), server.port(), "localhost", false, {"echo"});
    sock->setDelegate(recorder);
    // Written during the handshake, sent in order right after it.
    Bytes sent;
    for (int i = 0; i < 5; ++i) {
        Bytes part(40000, static_cast<uint8_t>('a' + i));
        sock->write(part, 10 + i);
        sent.insert(sent.end(), part.begin(), part.end());
    }
    sock->connect();
    ASSERT_TRUE(recorder->waitFor("connect"));
    sock->readDataToLength(static_cast<int64_t>(sent.size()));
    auto read = recorder->waitFor("read", 30);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data, sent);
    std::vector<int64_t> tags;
    for (auto& e : recorder->events())
        if (e.kind == "tag") tags.push_back(e.id);
    EXPECT_EQ(tags, (std::vector<int64_t>{10, 11, 12, 13, 14}));
    EXPECT_GE(recorder->count("write"), 1u);  // acknowledged ranges, no stream form
    // The FIN is mirrored: the default stream ends, and the connection with
    // it, without an error.
    sock->closeStreamWithFIN(sock->streamID());
    auto closed = recorder->waitFor("disconnect");
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->error);
}

TEST(QVQUICRawSocketEcho, ResetStreamsReportTheApplicationError) {
    TrustTestCA trust;
    quictest::QUICTestServer server(sockettest::sharedPKI(), {});
    ASSERT_TRUE(server.ready());
    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidCloseStreamID |
                                               QVQUICRawSocketCallbackDidReceiveStreamData);
    auto sock = echoSocket(server, recorder);
    ASSERT_TRUE(recorder->waitFor("connect"));
    server.resetNextStream(7);
    int64_t stream = sock->openBidirectionalStream();
    ASSERT_GT(stream, 0);
    sock->writeData(bytesOf("doomed"), stream, -1);
    auto close = recorder->waitFor("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->id, stream);
    ASSERT_TRUE(close->error);
    EXPECT_EQ(close->error->domain, "QVQUIC");
    EXPECT_EQ(close->error->code, 7);
    EXPECT_EQ(close->error->message, "Stream closed with an application error");
    EXPECT_TRUE(sock->isConnected());
    // The default stream reset ends the connection with that error.
    server.resetNextStream(9);
    sock->writeData(bytesOf("doomed too"));
    auto closed = recorder->waitFor("disconnect");
    ASSERT_TRUE(closed && closed->error);
    EXPECT_EQ(closed->error->code, 9);
    EXPECT_EQ(closed->error->message, "Stream closed with an application error");
}

// The owner learns the server's application close code; a transport close
// keeps the library's draining code.
TEST(QVQUICRawSocketEcho, ServerCloseEndsTheConnectionWithoutAReply) {
    TrustTestCA trust;
    struct Case {
        uint64_t code;
        bool transport;
        int64_t reported;
    };
    for (const Case& c :
         {Case{5, false, 5}, Case{0x100, false, 0x100}, Case{0, false, 0}, Case{0xa, true, -224}}) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << (c.transport ? " transport" : ""));
        quictest::QUICTestServer server(sockettest::sharedPKI(), {});
        ASSERT_TRUE(server.ready());
        server.closeAfterStreams(1, c.code, c.transport);
        auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidReceiveStreamData |
                                                   QVQUICRawSocketCallbackDidReceiveStreamFIN);
        auto sock = echoSocket(server, recorder);
        ASSERT_TRUE(recorder->waitFor("connect"));
        int64_t stream = sock->openBidirectionalStream();
        sock->writeData(bytesOf("last words"), stream, -1);
        sock->closeStreamWithFIN(stream);
        auto closed = recorder->waitFor("disconnect");
        ASSERT_TRUE(closed && closed->error);
        EXPECT_EQ(closed->error->domain, "QVQUIC");
        EXPECT_EQ(closed->error->code, c.reported);
        EXPECT_EQ(closed->error->message, "QUIC packet error: ERR_DRAINING");
        EXPECT_FALSE(sock->isConnected());
        drain(sock);
        EXPECT_EQ(recorder->count("disconnect"), 1u);
    }
}

TEST(QVQUICRawSocketEcho, DisconnectSendsAConnectionCloseTheServerSees) {
    TrustTestCA trust;
    quictest::QUICTestServer server(sockettest::sharedPKI(), {});
    ASSERT_TRUE(server.ready());
    auto recorder = std::make_shared<Recorder>();
    auto sock = echoSocket(server, recorder);
    ASSERT_TRUE(recorder->waitFor("connect"));
    EXPECT_EQ(server.connectionsClosed(), 0);
    sock->disconnect();
    auto e = recorder->waitFor("disconnect");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->error);
    for (int i = 0; i < 500 && server.connectionsClosed() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.connectionsClosed(), 1);
    drain(sock);
    EXPECT_EQ(recorder->count("disconnect"), 1u);
}

// An owner may drop the socket as soon as it has asked for the close.
TEST(QVQUICRawSocketEcho, ACloseAskedForJustBeforeTheSocketIsReleasedStillReachesTheServer) {
    TrustTestCA trust;
    quictest::QUICTestServer server(sockettest::sharedPKI(), {});
    ASSERT_TRUE(server.ready());
    auto recorder = std::make_shared<Recorder>();
    auto sock = echoSocket(server, recorder);
    ASSERT_TRUE(recorder->waitFor("connect"));
    sock->disconnect();
    sock.reset();
    for (int i = 0; i < 500 && server.connectionsClosed() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.connectionsClosed(), 1);
}

TEST(QVQUICRawSocketLifecycle, DisconnectDuringAnAttemptReportsOnceWithoutError) {
    BlackHole hole(0);
    ASSERT_TRUE(hole.bound());
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forceDisconnect" : "disconnect");
        auto recorder = std::make_shared<Recorder>();
        auto sock = QVQUICRawSocket::create("127.0.0.2", hole.port(), "localhost");
        sock->setDelegate(recorder);
        sock->connect();
        for (int i = 0; i < 200 && hole.pending() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(sock->candidateIndex(), 0u);
        force ? sock->forceDisconnect() : sock->disconnect();
        auto e = recorder->waitFor("disconnect");
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->error);
        sock->disconnect();
        drain(sock);
        EXPECT_EQ(recorder->count("disconnect"), 1u);
        EXPECT_EQ(recorder->count("connect"), 0u);
        EXPECT_TRUE(sock->isClosed());
    }
}

// The client allows the server 100 unidirectional streams at a time: each
// one that ends makes room for another.
TEST(QVQUICRawSocketEcho, ServerOpenedStreamsBeyondTheInitialAllowanceArrive) {
    TrustTestCA trust;
    quictest::QUICTestServer server(sockettest::sharedPKI(), {});
    ASSERT_TRUE(server.ready());
    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidReceiveStreamData |
                                               QVQUICRawSocketCallbackDidReceiveStreamFIN);
    auto sock = echoSocket(server, recorder);
    ASSERT_TRUE(recorder->waitFor("connect"));
    constexpr int kStreams = 250;
    server.openUniStreams(kStreams);
    EXPECT_TRUE(recorder->waitForCount("fin", kStreams))
        << recorder->count("fin") << " of " << kStreams << " streams ended, "
        << server.uniStreamsOpened() << " opened";
    std::set<int64_t> ids;
    std::set<std::string> texts;
    for (auto& e : recorder->events())
        if (e.kind == "fin") {
            EXPECT_EQ(e.id & 0x3, 0x3) << e.id;  // server-initiated, unidirectional
            ids.insert(e.id);
            Bytes text = recorder->stream(e.id);
            texts.insert(std::string(text.begin(), text.end()));
        }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kStreams));
    for (int n : {0, 99, 100, kStreams - 1})
        EXPECT_EQ(texts.count("uni " + std::to_string(n)), 1u) << n;
    EXPECT_TRUE(sock->isConnected());
    sock->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
}

// Datagrams are congestion controlled: a burst that outruns the
// acknowledgements is partly refused (each refusal still uses up its id),
// and once acknowledgements have freed the window the refused ones go out.
TEST(QVQUICRawSocketEcho, ABurstOfDatagramsIsRefusedOnlyWhileTheCongestionWindowIsFull) {
    TrustTestCA trust;
    quictest::QUICTestServer server(sockettest::sharedPKI(), {.datagrams = true});
    ASSERT_TRUE(server.ready());
    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidAckDatagram |
                                               QVQUICRawSocketCallbackDidLoseDatagram);
    auto sock = echoSocket(server, recorder);
    ASSERT_TRUE(recorder->waitFor("connect"));
    constexpr int kBurst = 1000;
    std::vector<int> refused;
    for (int i = 0; i < kBurst; ++i) {
        uint64_t id = sock->sendDatagram(Bytes(32, static_cast<uint8_t>(i)));
        if (id == 0)
            refused.push_back(i);
        else
            EXPECT_EQ(id, static_cast<uint64_t>(i) + 1);
    }
    const size_t accepted = kBurst - refused.size();
    EXPECT_GT(accepted, 0u);
    // Every datagram that went out is acknowledged or declared lost.
    auto accounted = [&] { return recorder->count("dgramAck") + recorder->count("dgramLost"); };
    for (int i = 0; i < 3000 && accounted() < accepted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(accounted(), accepted);
    // Sent one at a time, waiting for the window where needed, the refused
    // ones all go out: nothing else bounds what may be sent.
    size_t late = 0;
    for (int i : refused) {
        uint64_t id = 0;
        for (int attempt = 0; attempt < 3000 && id == 0; ++attempt) {
            id = sock->sendDatagram(Bytes(32, static_cast<uint8_t>(i)));
            if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (id != 0) ++late;
    }
    EXPECT_EQ(late, refused.size());
    EXPECT_TRUE(sock->isConnected());
    sock->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
}

}  // namespace
