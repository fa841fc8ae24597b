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

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "QVAdapterFactoryProtocol.h"
#include "QVQUICRawSocketStreams.h"
#include "QVSSLUtils.h"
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

// A free UDP port on loopback.
uint16_t freeUDPPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}

// Whether something holds that UDP port on 127.0.0.1, waiting up to 10 s.
bool waitForUDPListener(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::close(fd);
        if (rc != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ngtcp2's HTTP/3 example server with the test certificate, serving a
// directory; stopped by PID.
class GTLSServer {
public:
    explicit GTLSServer(std::vector<std::string> extra = {}, bool selfSigned = false) {
        const auto& pki = sockettest::sharedPKI();
        if (!pki.ok || !sockettest::programAvailable("gtlsserver")) return;
        port_ = freeUDPPort();
        std::vector<std::string> args{"gtlsserver", "-q", "-d", dir_.path()};
        for (auto& e : extra) args.push_back(e);
        for (auto& a : {std::string("127.0.0.1"), std::to_string(port_),
                        selfSigned ? pki.selfSignedKey : pki.serverKey,
                        selfSigned ? pki.selfSignedCert : pki.serverCert})
            args.push_back(a);
        process_ = std::make_unique<sockettest::Process>(args, dir_.file("server.log"));
        ready_ = process_->started() && waitForUDPListener(port_);
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string log() const { return sockettest::readFile(dir_.file("server.log")); }

private:
    sockettest::TempDir dir_;
    std::unique_ptr<sockettest::Process> process_;
    uint16_t port_ = 0;
    bool ready_ = false;
};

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
    GTLSServer server;
    if (!server.ready()) GTEST_SKIP() << "gtlsserver unavailable";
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
    const std::string selfPin = leafPin(pki.selfSignedCert);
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
    GTLSServer trusted;
    GTLSServer untrusted({}, true);
    if (!trusted.ready() || !untrusted.ready()) GTEST_SKIP() << "gtlsserver unavailable";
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
void getOneMiB(const GTLSServer& server) {
    Bytes body(1 << 20);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::ofstream(server.file("big.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    Bytes expected(32);
    SHA256(body.data(), body.size(), expected.data());

    auto recorder = std::make_shared<Recorder>(QVQUICRawSocketCallbackDidReceiveStreamData |
                                               QVQUICRawSocketCallbackDidReceiveStreamFIN);
    auto sock = QVQUICRawSocket::create("127.0.0.1", server.port(), "localhost");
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
    GTLSServer server;
    if (!server.ready()) GTEST_SKIP() << "gtlsserver unavailable";
    getOneMiB(server);
}

TEST(QVQUICRawSocketLive, OneMiBOverHTTP3WithLossBothWays) {
    TrustTestCA trust;
    GTLSServer server({"--tx-loss=0.05", "--rx-loss=0.05"});
    if (!server.ready()) GTEST_SKIP() << "gtlsserver unavailable";
    getOneMiB(server);
}

}  // namespace
