// AnyTLS UDP: the flow socket on its own against a recording session, and
// the adapter on a real session to the AnyTLS test server, whose
// UDP-over-TCP streams forward to a UDP echo or to dnsmasq (asked by dig).

#include "QVAnyTLSUDPAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "AnyTLSAdapterTestSupport.h"
#include "AnyTLSTestServer.h"
#include "DNSTestPeers.h"
#include "NotificationCenter.h"
#include "QVAnyTLSAdapterFactory.h"
#include "QVPolicyTransferOptions.h"
#include "QVTimerManager.h"
#include "QVUDPResourceBudget.h"
#include "UpstreamTestPeers.h"

namespace {

using anytlstest::AnyTLSTestServer;
using anytlstest::Bytes;
using anytlstest::PlainTransport;
using sockettest::waitUntil;
using std::chrono::milliseconds;
using upstreamtest::UDPReceiver;

constexpr milliseconds kLong(15000);

// ---- The socket against a recording session ----------------------------------

class RecordingSession : public QVAnyTLSStreamInternalDelegate {
public:
    struct Step {
        std::string what;
        Bytes data;
    };
    void streamNeedOpenStream(QVAnyTLSStream*) override { add("SYN", {}); }
    void streamNeedConnectTo(QVAnyTLSStream*, const std::string& host, int64_t port) override {
        add("connect " + host + ":" + std::to_string(port), {});
    }
    void streamNeedWriteData(QVAnyTLSStream*, std::span<const uint8_t> data) override {
        add("PSH", Bytes(data.begin(), data.end()));
    }
    void streamNeedClose(QVAnyTLSStream* stream) override {
        add("FIN", {});
        stream->internalClosedWithReason(std::nullopt);
    }
    std::vector<Step> steps() {
        std::lock_guard lock(mutex);
        return steps_;
    }

private:
    void add(std::string what, Bytes data) {
        std::lock_guard lock(mutex);
        steps_.push_back({std::move(what), std::move(data)});
    }
    std::mutex mutex;
    std::vector<Step> steps_;
};

class RecordingOwner : public QVAnyTLSUDPSocketDelegate {
public:
    void udpSocketDidReadData(QVAnyTLSUDPSocket*, std::vector<uint8_t> data) override {
        std::lock_guard lock(mutex);
        reads.push_back(std::move(data));
    }
    void udpSocketDidWriteTag(QVAnyTLSUDPSocket*, int64_t tag) override {
        std::lock_guard lock(mutex);
        written.push_back(tag);
    }
    void udpSocketDidFailTags(QVAnyTLSUDPSocket*, const std::vector<int64_t>& tags) override {
        std::lock_guard lock(mutex);
        failed.insert(failed.end(), tags.begin(), tags.end());
    }
    void udpSocketConnected(QVAnyTLSUDPSocket*) override { ++connects; }
    void udpSocketDisconnect(QVAnyTLSUDPSocket*) override { ++disconnects; }

    std::mutex mutex;
    std::vector<Bytes> reads;
    std::vector<int64_t> written, failed;
    std::atomic<int> connects{0}, disconnects{0};
};

struct SocketFixture {
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
    std::shared_ptr<QVAnyTLSStream> stream = QVAnyTLSStream::initWithStreamId(3, session);
    std::shared_ptr<QVAnyTLSUDPSocket> socket =
        QVAnyTLSUDPSocket::initWithStream(stream, "198.18.0.6", 40000, "198.51.100.7", 53, owner);
    // Every receive and close queued so far has reached the socket.
    void settle() { (void)stream->snapshot(); }
};

TEST(AnyTLSUDPSocket, OpensTheMagicDestinationAndSendsTheRequestFirst) {
    SocketFixture f;
    ASSERT_TRUE(f.socket->writeData(Bytes{'h', 'i'}, 7));
    auto steps = f.session->steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].what, "SYN");
    EXPECT_EQ(steps[1].what, "connect sp.v2.udp-over-tcp.arpa:0");
    EXPECT_EQ(steps[2].what, "PSH");
    EXPECT_EQ(steps[2].data, Bytes({0x01, 0x01, 198, 51, 100, 7, 0x00, 0x35}));
    EXPECT_EQ(steps[3].data, Bytes({0x00, 0x02, 'h', 'i'}));
    EXPECT_TRUE(f.stream->isUDP());
    // The request's confirmation reports nothing; the datagram's reports 7.
    f.stream->internalDidWrite();
    f.stream->internalDidWrite();
    f.stream->internalDidWrite();  // one too many: nothing left to report
    std::lock_guard lock(f.owner->mutex);
    EXPECT_EQ(f.owner->written, std::vector<int64_t>({7}));
}

TEST(AnyTLSUDPSocket, ConfirmationsReportTagsInWriteOrderAcrossCompaction) {
    SocketFixture f;
    std::vector<int64_t> tags;
    for (int64_t i = 0; i < 300; ++i) {
        // -1 marks a datagram nobody waits for: confirmed, never reported.
        const int64_t tag = i % 7 == 3 ? -1 : 1000 + i;
        tags.push_back(tag);
        ASSERT_TRUE(f.socket->writeData(Bytes{uint8_t(i)}, tag));
    }
    f.stream->internalDidWrite();  // the request
    std::vector<int64_t> expected;
    for (size_t i = 0; i < 200; ++i) {
        f.stream->internalDidWrite();
        if (tags[i] != -1) expected.push_back(tags[i]);
    }
    {
        std::lock_guard lock(f.owner->mutex);
        EXPECT_EQ(f.owner->written, expected);
    }
    // The rest goes back in order, and the socket takes no more writes.
    auto rest = f.socket->takePendingWriteTags();
    EXPECT_EQ(rest, std::vector<int64_t>(tags.begin() + 200, tags.end()));
    EXPECT_TRUE(f.socket->retired());
    EXPECT_FALSE(f.socket->writeData(Bytes{1}, 5));
    EXPECT_TRUE(f.socket->takePendingWriteTags().empty());
}

TEST(AnyTLSUDPSocket, FramesUpToTheLengthFieldAndRefusesLonger) {
    SocketFixture f;
    EXPECT_TRUE(f.socket->writeData(Bytes(65535, 0xAB), 1));
    EXPECT_FALSE(f.socket->writeData(Bytes(65536, 0xAB), 2));
    EXPECT_TRUE(f.socket->writeData(Bytes(), 3));
    auto steps = f.session->steps();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[3].data.size(), 65537u);
    EXPECT_EQ(steps[3].data[0], 0xFF);
    EXPECT_EQ(steps[3].data[1], 0xFF);
    EXPECT_EQ(steps[4].data, Bytes({0x00, 0x00}));
}

TEST(AnyTLSUDPSocket, ReassemblesDatagramsAcrossAndWithinPayloads) {
    SocketFixture f;
    // One datagram split over two payloads, then three in one payload (one
    // empty), then one split inside its length field.
    for (const Bytes& payload :
         {Bytes{0x00, 0x05, 'a', 'b'},
          Bytes{'c', 'd', 'e', 0x00, 0x01, 'x', 0x00, 0x00, 0x00, 0x02, 'y', 'z', 0x00},
          Bytes{0x03, 'q', 'r', 's'}})
        f.stream->internalReadData(payload);
    f.settle();
    std::lock_guard lock(f.owner->mutex);
    EXPECT_EQ(
        f.owner->reads,
        std::vector<Bytes>({{'a', 'b', 'c', 'd', 'e'}, {'x'}, {}, {'y', 'z'}, {'q', 'r', 's'}}));
}

TEST(AnyTLSUDPSocket, AClosedStreamFailsTheUnconfirmedTagsThenReportsTheClose) {
    SocketFixture f;
    for (int64_t tag : {11, 12, 13}) ASSERT_TRUE(f.socket->writeData(Bytes{1}, tag));
    f.stream->internalDidWrite();
    f.stream->internalDidWrite();  // 11
    f.stream->internalClosedWithReason(std::string("gone"));
    f.settle();
    EXPECT_EQ(f.owner->disconnects, 1);
    std::lock_guard lock(f.owner->mutex);
    EXPECT_EQ(f.owner->written, std::vector<int64_t>({11}));
    EXPECT_EQ(f.owner->failed, std::vector<int64_t>({12, 13}));
    EXPECT_TRUE(f.socket->retired());
}

// ---- The adapter on a real session ----------------------------------------------

class FactoryRecorder : public QVUDPAdapterFactoryDelegate {
public:
    void didDisconnect(QVBaseUDPAdapter*) override { ++disconnects; }
    void didConnect(QVBaseUDPAdapter*) override { ++connects; }
    std::atomic<int> connects{0}, disconnects{0};
};

// A UDP socket on loopback that nobody reads: a destination that never
// answers.
struct SilentPeer {
    SilentPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

struct AdapterFixture {
    AnyTLSTestServer server{"udp-password"};
    std::shared_ptr<QVAnyTLSSession> session = QVAnyTLSSession::initHost(
        "127.0.0.1", server.port(), "udp-password", "anytls.test", true, 0, {}, {}, 1);
    std::shared_ptr<FactoryRecorder> factory = std::make_shared<FactoryRecorder>();
    std::shared_ptr<UDPReceiver> receiver = std::make_shared<UDPReceiver>();
    std::shared_ptr<QVAnyTLSUDPAdapter> adapter;

    AdapterFixture() {
        session->setTransportProvider([] { return PlainTransport::make(); });
        adapter = QVAnyTLSUDPAdapter::initWithSession(session, factory);
        adapter->setDelegate(receiver);
    }
    ~AdapterFixture() {
        adapter->disconnect();
        session->disconnect();
    }
    bool ready() {
        return waitUntil([&] { return adapter->isReady(); }, kLong) &&
               server.waitFor([&] { return !server.settings.empty(); });
    }
    // The stream ids of the UDP-over-TCP streams, in opening order.
    std::vector<uint32_t> udpStreams() {
        std::lock_guard lock(server.mutex_);
        std::vector<uint32_t> ids;
        for (const auto& [id, destination] : server.destinations)
            if (destination == anytlstest::udpOverTCPDestination()) ids.push_back(id);
        return ids;
    }
    int finsOf(uint32_t id) {
        std::lock_guard lock(server.mutex_);
        auto it = server.fins.find(id);
        return it == server.fins.end() ? 0 : it->second;
    }
    static void heartbeat(double time) {
        qv::NotificationCenter::defaultCenter().post(QVTimerNotification,
                                                     nlohmann::json{{"time", time}});
    }
};

TEST(AnyTLSUDPAdapter, AFlowIsOneStreamOfSYNDestinationRequestAndDatagrams) {
    sockettest::UDPEcho echo;
    AdapterFixture f;
    // Written before the session is up: the base holds it until then.
    f.adapter->writeUDPData(Bytes{'h', 'i'}, "198.18.0.6", 40000, "127.0.0.1", echo.port(), 7);
    ASSERT_TRUE(f.ready());
    ASSERT_TRUE(waitUntil([&] { return !f.receiver->replies().empty(); }, kLong));
    auto reply = f.receiver->replies()[0];
    EXPECT_EQ(reply.data, Bytes({'h', 'i'}));
    // From the flow's destination, to its source.
    EXPECT_EQ(reply.fromHost, "127.0.0.1");
    EXPECT_EQ(reply.fromPort, echo.port());
    EXPECT_EQ(reply.toHost, "198.18.0.6");
    EXPECT_EQ(reply.toPort, 40000);
    EXPECT_TRUE(waitUntil([&] { return f.receiver->sent().count(7) == 1; }, kLong));
    EXPECT_TRUE(f.receiver->notSent().empty());
    EXPECT_GE(f.factory->connects, 1);  // the server's SYNACK

    auto ids = f.udpStreams();
    ASSERT_EQ(ids.size(), 1u);
    std::vector<std::pair<uint8_t, Bytes>> onStream;
    {
        std::lock_guard lock(f.server.mutex_);
        for (const auto& frame : f.server.frames)
            if (frame.streamId == ids[0]) onStream.emplace_back(frame.command, frame.payload);
    }
    const uint16_t port = echo.port();
    ASSERT_GE(onStream.size(), 4u);
    EXPECT_EQ(onStream[0], std::make_pair(uint8_t(QVAnyTLSCommandSYN), Bytes()));
    EXPECT_EQ(onStream[1],
              std::make_pair(uint8_t(QVAnyTLSCommandPSH), anytlstest::udpOverTCPDestination()));
    EXPECT_EQ(onStream[2],
              std::make_pair(uint8_t(QVAnyTLSCommandPSH),
                             Bytes({0x01, 0x01, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)})));
    EXPECT_EQ(onStream[3],
              std::make_pair(uint8_t(QVAnyTLSCommandPSH), Bytes({0x00, 0x02, 'h', 'i'})));

    // The pair's next datagram rides the same stream.
    f.adapter->writeUDPData(Bytes{'y', 'o'}, "198.18.0.6", 40000, "127.0.0.1", echo.port(), 8);
    EXPECT_TRUE(waitUntil([&] { return f.receiver->replies().size() == 2; }, kLong));
    EXPECT_EQ(f.udpStreams().size(), 1u);
    EXPECT_EQ(f.adapter->flowStore()->count(), 1u);
}

TEST(AnyTLSUDPAdapter, RepliesSplitOrJoinedByTheServerArriveWholeAndInOrder) {
    SilentPeer silent;
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    f.adapter->writeUDPData(Bytes{1}, "198.18.0.6", 40001, "127.0.0.1", silent.port, 1);
    ASSERT_TRUE(waitUntil([&] { return f.udpStreams().size() == 1; }, kLong));
    const uint32_t id = f.udpStreams()[0];
    Bytes big(70000 - 2);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
    big.resize(65535);
    Bytes record{0xFF, 0xFF};
    record.insert(record.end(), big.begin(), big.end());
    // The longest datagram over two PSH frames, then two datagrams in one.
    f.server.sendFrame(QVAnyTLSCommandPSH, id, Bytes(record.begin(), record.begin() + 40000));
    f.server.sendFrame(QVAnyTLSCommandPSH, id, Bytes(record.begin() + 40000, record.end()));
    f.server.sendFrame(QVAnyTLSCommandPSH, id, Bytes{0x00, 0x01, 'x', 0x00, 0x02, 'y', 'z'});
    ASSERT_TRUE(waitUntil([&] { return f.receiver->replies().size() == 3; }, kLong));
    auto replies = f.receiver->replies();
    EXPECT_EQ(replies[0].data, big);
    EXPECT_EQ(replies[1].data, Bytes({'x'}));
    EXPECT_EQ(replies[2].data, Bytes({'y', 'z'}));
    for (const auto& r : replies) {
        EXPECT_EQ(r.fromPort, silent.port);
        EXPECT_EQ(r.toPort, 40001);
    }
}

// Keeps only the digest of each reply, taken as it arrives.
class DigestReceiver : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t tag) override {
        std::lock_guard lock(mutex_);
        sent_.insert(tag);
    }
    void didNotSendUDPTag(int64_t tag) override {
        std::lock_guard lock(mutex_);
        notSent_.insert(tag);
    }
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter*) override {
        auto digest = sha256(data);
        std::lock_guard lock(mutex_);
        if (fromHost == expectedFromHost && fromPort == expectedFromPort &&
            toHost == expectedToHost && toPort == expectedToPort)
            digests_.insert(std::move(digest));
        else
            ++misaddressed_;
    }
    bool has(const Bytes& digest) const {
        std::lock_guard lock(mutex_);
        return digests_.count(digest) > 0;
    }
    size_t sent() const {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }
    size_t notSent() const {
        std::lock_guard lock(mutex_);
        return notSent_.size();
    }
    int misaddressed() const {
        std::lock_guard lock(mutex_);
        return misaddressed_;
    }

    std::string expectedFromHost, expectedToHost;
    int64_t expectedFromPort = 0, expectedToPort = 0;

private:
    mutable std::mutex mutex_;
    std::set<Bytes> digests_;
    std::set<int64_t> sent_, notSent_;
    int misaddressed_ = 0;
};

TEST(AnyTLSUDPAdapter, TenThousandDatagramsOfVariedSizesComeBackIntact) {
    sockettest::UDPEcho echo;
    AdapterFixture f;
    auto receiver = std::make_shared<DigestReceiver>();
    receiver->expectedFromHost = "127.0.0.1";
    receiver->expectedFromPort = echo.port();
    receiver->expectedToHost = "198.18.0.6";
    receiver->expectedToPort = 41000;
    f.adapter->setDelegate(receiver);
    ASSERT_TRUE(f.ready());
    constexpr int kCount = 10000;
    constexpr int kWindow = 50;
    // Mostly small, every 50th large, the largest a UDP packet on IPv4 holds.
    auto sizeOf = [](int i) -> size_t {
        if (i == 0) return 65507;
        if (i % 50 == 25) return 16384 + size_t(i) * 4099 % (65507 - 16384);
        return 1 + size_t(i) * 7919 % 1472;
    };
    int resent = 0;
    for (int first = 0; first < kCount; first += kWindow) {
        const int last = std::min(kCount, first + kWindow);
        std::vector<Bytes> payloads, digests;
        for (int i = first; i < last; ++i) {
            payloads.push_back(upstreamtest::randomBytes(sizeOf(i), uint32_t(i + 1)));
            digests.push_back(sha256(payloads.back()));
        }
        auto windowDone = [&] {
            for (const auto& digest : digests)
                if (!receiver->has(digest)) return false;
            return true;
        };
        for (int i = first; i < last; ++i)
            f.adapter->writeUDPData(payloads[size_t(i - first)], "198.18.0.6", 41000, "127.0.0.1",
                                    echo.port(), i);
        // Loopback UDP may drop under a burst: a missing one is sent again.
        for (int attempt = 0; attempt < 3 && !waitUntil(windowDone, milliseconds(1000)); ++attempt)
            for (int i = first; i < last; ++i)
                if (!receiver->has(digests[size_t(i - first)])) {
                    ++resent;
                    f.adapter->writeUDPData(payloads[size_t(i - first)], "198.18.0.6", 41000,
                                            "127.0.0.1", echo.port(), kCount + resent);
                }
        ASSERT_TRUE(windowDone()) << "window at " << first;
    }
    EXPECT_TRUE(waitUntil([&] { return receiver->sent() == size_t(kCount + resent); }, kLong));
    EXPECT_EQ(receiver->notSent(), 0u);
    EXPECT_EQ(receiver->misaddressed(), 0);
    EXPECT_EQ(f.udpStreams().size(), 1u);
    RecordProperty("resent", resent);
}

TEST(AnyTLSUDPAdapter, DigAsksDnsmasqThroughTheAdapter) {
    if (!sockettest::programAvailable("dig") || !sockettest::programAvailable("dnsmasq"))
        GTEST_SKIP() << "no dig or dnsmasq";
    dnstest::Dnsmasq dnsmasq({"host-record=udp.anytls.test,127.0.0.41", "local=/anytls.test/"});
    ASSERT_TRUE(dnsmasq.ready());
    AdapterFixture f;
    ASSERT_TRUE(f.ready());

    // dig talks to a loopback socket of the test; what it sends goes
    // through the adapter, and the replies go back to dig.
    SilentPeer front;
    class Front : public QVUDPAdapterDelegate {
    public:
        explicit Front(int fd) : fd_(fd) {}
        void didSendUDPTag(int64_t) override {}
        void didNotSendUDPTag(int64_t) override {}
        void didReceiveData(std::vector<uint8_t> data, const std::string&, int64_t,
                            const std::string&, int64_t toPort, QVBaseUDPAdapter*) override {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(uint16_t(toPort));
            ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }

    private:
        const int fd_;
    };
    auto relay = std::make_shared<Front>(front.fd);
    f.adapter->setDelegate(relay);
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        Bytes buffer(65536);
        int64_t tag = 1;
        while (!stop) {
            pollfd p{front.fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(front.fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            f.adapter->writeUDPData(Bytes(buffer.begin(), buffer.begin() + n), "127.0.0.1",
                                    ntohs(from.sin_port), "127.0.0.1", dnsmasq.port(), tag++);
        }
    });
    sockettest::TempDir dir;
    const std::string answer =
        upstreamtest::commandOutput({"dig", "@127.0.0.1", "-p", std::to_string(front.port),
                                     "+short", "+tries=3", "+time=5", "udp.anytls.test", "A"},
                                    dir);
    stop = true;
    pump.join();
    EXPECT_EQ(answer, "127.0.0.41");
    EXPECT_GE(dnsmasq.queriesFor("udp.anytls.test"), 1);
}

TEST(AnyTLSUDPAdapter, ALostSessionFailsUnconfirmedDatagramsAndTellsTheFactory) {
    SilentPeer silent;
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    // With the server not reading, the connection's buffers fill and the
    // later datagrams stay unconfirmed.
    f.server.setReading(false);
    constexpr int kCount = 400;
    for (int i = 0; i < kCount; ++i)
        f.adapter->writeUDPData(upstreamtest::randomBytes(60000, uint32_t(i)), "198.18.0.6", 42000,
                                "127.0.0.1", silent.port, 100 + i);
    f.server.closeConnection();
    f.server.setReading(true);
    ASSERT_TRUE(waitUntil([&] { return f.factory->disconnects > 0; }, kLong));
    EXPECT_FALSE(f.adapter->isReady());
    EXPECT_TRUE(upstreamtest::logged("[AnyTLS-UDP]sessionDidDisconnect server=127.0.0.1:" +
                                     std::to_string(f.server.port())));
    // Every datagram is answered once: sent, or failed with its flow.
    ASSERT_TRUE(waitUntil(
        [&] { return f.receiver->sent().size() + f.receiver->notSent().size() == size_t(kCount); },
        kLong));
    auto sent = f.receiver->sent();
    auto notSent = f.receiver->notSent();
    EXPECT_FALSE(notSent.empty());
    for (int64_t tag : sent) EXPECT_EQ(notSent.count(tag), 0u);
    EXPECT_TRUE(waitUntil([&] { return f.adapter->flowStore()->count() == 0; }, kLong));
    EXPECT_EQ(f.factory->disconnects, 1);
    // Meanwhile a datagram waits in the base, within its limits.
    f.adapter->writeUDPData(Bytes{1}, "198.18.0.6", 42000, "127.0.0.1", silent.port, 9999);
    EXPECT_EQ(f.receiver->notSent().count(9999), 0u);
    f.adapter->disconnect();
    EXPECT_EQ(f.receiver->notSent().count(9999), 1u);
}

TEST(AnyTLSUDPAdapter, AnIdleFlowIsRemovedOnTheHeartbeatAndItsStreamFinished) {
    SilentPeer silent;
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    f.adapter->writeUDPData(Bytes{1}, "198.18.0.6", 43000, "127.0.0.1", silent.port, 1);
    ASSERT_TRUE(waitUntil([&] { return f.receiver->sent().count(1) == 1; }, kLong));
    const uint32_t id = f.udpStreams().at(0);
    const double now = QVTimerManager::sharedInstance().time();
    f.heartbeat(now + 30);
    EXPECT_EQ(f.adapter->flowStore()->count(), 1u);
    f.heartbeat(now + 61);
    EXPECT_EQ(f.adapter->flowStore()->count(), 0u);
    EXPECT_TRUE(waitUntil([&] { return f.finsOf(id) == 1; }, kLong));
    // The pair's next datagram opens a new stream.
    f.adapter->writeUDPData(Bytes{2}, "198.18.0.6", 43000, "127.0.0.1", silent.port, 2);
    EXPECT_TRUE(waitUntil([&] { return f.udpStreams().size() == 2; }, kLong));
    EXPECT_TRUE(f.receiver->notSent().empty());
}

TEST(AnyTLSUDPAdapter, ASessionLostWithoutItsDelegateIsFoundByTheNextFlow) {
    SilentPeer silent;
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    // The pool clears the session's delegate when a stream of it closes,
    // and may close the session afterwards: the adapter hears nothing.
    f.session->setDelegate({});
    f.session->disconnect();
    f.adapter->writeUDPData(Bytes{1}, "198.18.0.6", 45000, "127.0.0.1", silent.port, 1);
    EXPECT_EQ(f.receiver->notSent(), std::set<int64_t>({1}));
    EXPECT_EQ(f.factory->disconnects, 1);
    EXPECT_FALSE(f.adapter->isReady());
    EXPECT_EQ(f.adapter->flowStore()->count(), 0u);
    // Told once, however it is learnt.
    f.adapter->sessionDidDisconnect(f.session.get());
    EXPECT_EQ(f.factory->disconnects, 1);
}

TEST(AnyTLSUDPAdapter, AnIdleFlowReportsItsUnconfirmedDatagramsOnce) {
    SilentPeer silent;
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    f.server.setReading(false);
    constexpr int kCount = 400;
    for (int i = 0; i < kCount; ++i)
        f.adapter->writeUDPData(upstreamtest::randomBytes(60000, uint32_t(i)), "198.18.0.6", 46000,
                                "127.0.0.1", silent.port, 100 + i);
    f.heartbeat(QVTimerManager::sharedInstance().time() + 61);
    EXPECT_EQ(f.adapter->flowStore()->count(), 0u);
    EXPECT_FALSE(f.receiver->notSent().empty());
    f.server.setReading(true);
    // The stream ends with FIN behind its datagrams; each is answered once.
    ASSERT_TRUE(waitUntil([&] { return !f.udpStreams().empty(); }, kLong));
    const uint32_t id = f.udpStreams()[0];
    ASSERT_TRUE(waitUntil([&] { return f.finsOf(id) == 1; }, kLong));
    auto sent = f.receiver->sent();
    auto notSent = f.receiver->notSent();
    EXPECT_EQ(sent.size() + notSent.size(), size_t(kCount));
    for (int64_t tag : sent) EXPECT_EQ(notSent.count(tag), 0u);
    EXPECT_EQ(f.factory->disconnects, 0);
}

TEST(AnyTLSUDPAdapter, The257thFlowEvictsTheLeastRecentAndFinishesItsStream) {
    SilentPeer silent;
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    for (int i = 0; i < 256; ++i)
        f.adapter->writeUDPData(Bytes{uint8_t(i)}, "198.18.0.6", 10000 + i, "127.0.0.1",
                                silent.port, i);
    ASSERT_TRUE(waitUntil([&] { return f.udpStreams().size() == 256; }, kLong));
    EXPECT_EQ(f.adapter->flowStore()->count(), 256u);
    const uint32_t firstStream = f.udpStreams()[0];
    const auto firstKey = f.adapter->flowKey("198.18.0.6", 10000, "127.0.0.1", silent.port);
    ASSERT_TRUE(f.adapter->socketForKey(firstKey));
    f.adapter->writeUDPData(Bytes{1}, "198.18.0.6", 20000, "127.0.0.1", silent.port, 999);
    EXPECT_EQ(f.adapter->flowStore()->count(), 256u);
    EXPECT_FALSE(f.adapter->socketForKey(firstKey));
    EXPECT_TRUE(waitUntil([&] { return f.finsOf(firstStream) == 1; }, kLong));
    EXPECT_TRUE(waitUntil([&] { return f.udpStreams().size() == 257; }, kLong));
}

TEST(AnyTLSUDPAdapter, AFlowTheSharedBudgetRefusesDropsItsDatagram) {
    SilentPeer silent;
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    const auto& budget = QVUDPResourceBudget::sharedBudget();
    struct Restore {
        const std::shared_ptr<QVUDPResourceBudget>& budget;
        ~Restore() {
            budget->enforcing = false;
            budget->maximumSessions = 0;
        }
    } restore{budget};
    budget->maximumSessions = budget->currentSessions() + 1;
    budget->enforcing = true;
    f.adapter->writeUDPData(Bytes{1}, "198.18.0.6", 49000, "127.0.0.1", silent.port, 1);
    f.adapter->writeUDPData(Bytes{2}, "198.18.0.6", 49001, "127.0.0.1", silent.port, 2);
    // The first flow's next datagram still goes: it holds its lease.
    f.adapter->writeUDPData(Bytes{3}, "198.18.0.6", 49000, "127.0.0.1", silent.port, 3);
    EXPECT_EQ(f.receiver->notSent(), std::set<int64_t>({2}));
    EXPECT_TRUE(upstreamtest::logged("[AnyTLS-UDP]flow budget exhausted, dropping datagram"));
    EXPECT_EQ(f.adapter->flowStore()->count(), 1u);
    EXPECT_TRUE(waitUntil([&] { return f.receiver->sent().size() == 2; }, kLong));
}

// The policy's factory hands out this adapter on a session of its pool,
// inside TLS, and replaces it on a fresh session when the session is lost.
TEST(AnyTLSUDPAdapter, ThroughTheFactoryOverTLSAndRebuiltAfterALostSession) {
    sockettest::UDPEcho echo;
    AnyTLSTestServer server(anytlsadaptertest::kPassword, anytlsadaptertest::tlsOptions());
    ASSERT_TRUE(server.tlsReady());
    QVPolicyTransferOptions options;
    options.sni = "localhost";
    options.awaitsGlobalUnderlyingProxy = true;  // no latency probe
    auto factory = QVAnyTLSAdapterFactory::initWithHost("127.0.0.1", server.port(),
                                                        anytlsadaptertest::kPassword, options);
    factory->name = "AnyTLS-UDP-Test";
    ASSERT_TRUE(factory->udpAvailable());

    auto first = factory->getUDPAdapter();
    ASSERT_TRUE(std::dynamic_pointer_cast<QVAnyTLSUDPAdapter>(first));
    EXPECT_EQ(first->name(), "AnyTLS-UDP-Test");
    auto receiver = std::make_shared<UDPReceiver>();
    first->setDelegate(receiver);
    EXPECT_EQ(upstreamtest::exchangeDatagrams(first, receiver, "198.18.0.6", 47000, "127.0.0.1",
                                              echo.port(), 20, 1200),
              20);
    EXPECT_EQ(factory->udpFailCount(), 0);

    server.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return factory->udpSocket() != first; }, kLong));
    EXPECT_TRUE(first->isTerminated());
    EXPECT_EQ(factory->udpFailCount(), 1);
    auto second = factory->getUDPAdapter();
    ASSERT_TRUE(second);
    auto secondReceiver = std::make_shared<UDPReceiver>();
    second->setDelegate(secondReceiver);
    EXPECT_EQ(upstreamtest::exchangeDatagrams(second, secondReceiver, "198.18.0.6", 47001,
                                              "127.0.0.1", echo.port(), 20, 1200),
              20);
    // A stream of the new adapter was answered: the failures start over.
    EXPECT_EQ(factory->udpFailCount(), 0);
    EXPECT_TRUE(factory->udpAvailable());
    second->disconnect();
}

TEST(AnyTLSUDPAdapter, DatagramsNoStreamCanCarryAreRefused) {
    AdapterFixture f;
    ASSERT_TRUE(f.ready());
    f.adapter->writeUDPData(Bytes(65536), "198.18.0.6", 44000, "127.0.0.1", 53, 1);
    f.adapter->writeUDPData(Bytes{1}, "198.18.0.6", 44000, std::string(256, 'a'), 53, 2);
    EXPECT_EQ(f.receiver->notSent(), std::set<int64_t>({1, 2}));
    EXPECT_EQ(f.adapter->flowStore()->count(), 0u);
    EXPECT_TRUE(f.udpStreams().empty());
}

}  // namespace
