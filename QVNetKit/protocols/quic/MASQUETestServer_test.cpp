// The MASQUE wire elements against our own MASQUE proxy on loopback, driven
// through a bare QUIC stream socket: the client preamble, CONNECT to a TCP
// echo with DATA both ways, connect-udp to a UDP echo with HTTP datagrams,
// and the proxy's refusals.

#include "MASQUETestServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "QVMASQUEFraming.h"
#include "QVQUICSocket.h"
#include "SocketTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using masquetest::MASQUETestServer;
using sockettest::waitUntil;

constexpr std::chrono::milliseconds kWait{30000};

class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override { ++connects; }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        ++disconnects;
    }
    std::atomic<int> connects{0}, disconnects{0};
};

// One request stream as the MASQUE client reads it: the response head, then
// DATA payload; HTTP datagrams of the stream beside it.
class Request : public QVQUICRawSocketDelegate {
public:
    uint32_t respondsTo() const override {
        return QVQUICRawSocketCallbackDidReceiveStreamData |
               QVQUICRawSocketCallbackDidReceiveStreamFIN |
               QVQUICRawSocketCallbackDidCloseStreamID | QVQUICRawSocketCallbackDidReceiveDatagram;
    }
    void didConnectRawSocket(QVQUICRawSocket*) override {}
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket*, const std::optional<QVError>&) override {}
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket*) override {
        std::lock_guard lock(mutex_);
        if (head_.result == QVMASQUEHeadResult::Incomplete) {
            buffer_.insert(buffer_.end(), data.begin(), data.end());
            head_ = qv_masque_parse_response_head(buffer_, streamID);
            if (head_.result != QVMASQUEHeadResult::Accepted) return;
            data = std::move(buffer_);
            buffer_.clear();
        }
        recv_.insert(recv_.end(), data.begin(), data.end());
        const Bytes payload = qv_masque_extract_data(recv_, remaining_, isData_);
        for (uint8_t b : payload) sum_ = (sum_ ^ b) * 0x100000001b3ull;
        received_ += payload.size();
        if (keep_) kept_.insert(kept_.end(), payload.begin(), payload.end());
    }
    void didReceiveStreamFINForStreamID(int64_t, QVQUICRawSocket*) override { fin_ = true; }
    void didCloseStreamID(int64_t, const std::optional<QVError>&, QVQUICRawSocket*) override {
        closed_ = true;
    }
    void didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t, QVQUICRawSocket*) override {
        std::lock_guard lock(mutex_);
        datagrams_.push_back(std::move(datagram));
    }

    QVMASQUEResponseHead head() const {
        std::lock_guard lock(mutex_);
        return head_;
    }
    uint64_t received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    uint64_t checksum() const {
        std::lock_guard lock(mutex_);
        return sum_;
    }
    Bytes kept() const {
        std::lock_guard lock(mutex_);
        return kept_;
    }
    std::vector<Bytes> datagrams() const {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }
    std::atomic<bool> fin_{false}, closed_{false};
    bool keep_ = true;

private:
    mutable std::mutex mutex_;
    Bytes buffer_, recv_, kept_;
    QVMASQUEResponseHead head_;
    uint64_t remaining_ = 0;
    bool isData_ = false;
    uint64_t received_ = 0;
    uint64_t sum_ = 0xcbf29ce484222325ull;
    std::vector<Bytes> datagrams_;
};

uint64_t fnv(const Bytes& data) {
    uint64_t sum = 0xcbf29ce484222325ull;
    for (uint8_t b : data) sum = (sum ^ b) * 0x100000001b3ull;
    return sum;
}

class MASQUEWire : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<MASQUETestServer>(sockettest::sharedPKI());
        ASSERT_TRUE(server_->ready());
    }
    void dial() {
        socket_ = QVQUICSocket::create();
        socket_->setDelegate(owner_);
        socket_->setAlpns({"h3"});
        socket_->setAutoOpenDefaultStream(false);
        socket_->connectTo(server_->host(), server_->port(), true, "localhost", true, false);
        ASSERT_TRUE(
            waitUntil([&] { return owner_->connects > 0 || owner_->disconnects > 0; }, kWait));
        ASSERT_EQ(owner_->connects.load(), 1);
        preamble_ = qv_masque_send_client_preamble(*socket_);
    }
    void TearDown() override {
        if (socket_) socket_->forceDisconnect();
        socket_.reset();
        server_.reset();
    }
    std::shared_ptr<Request> request(const QVQPACKEncoder::HeaderList& headers, int64_t* id) {
        auto r = std::make_shared<Request>();
        *id = socket_->openBidirectionalStream();
        EXPECT_GE(*id, 0);
        socket_->setRawStreamDelegate(r, *id);
        EXPECT_TRUE(qv_masque_write_headers_frame(headers, *socket_, *id));
        return r;
    }
    bool answered(const Request& r) {
        return waitUntil(
            [&] { return r.head().result != QVMASQUEHeadResult::Incomplete || r.closed_; }, kWait);
    }

    std::unique_ptr<MASQUETestServer> server_;
    std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
    std::shared_ptr<QVQUICSocket> socket_;
    QVMASQUEPreambleStreams preamble_;
};

TEST_F(MASQUEWire, PreambleReachesTheProxyAsThreeStreams) {
    dial();
    EXPECT_GE(preamble_.controlStreamID, 0);
    EXPECT_GE(preamble_.qpackEncStreamID, 0);
    EXPECT_GE(preamble_.qpackDecStreamID, 0);
    ASSERT_TRUE(waitUntil([&] { return server_->clientUniStreams().size() == 3; }, kWait));
    auto streams = server_->clientUniStreams();
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(streams[0], (Bytes{0x00, 0x04, 0x06, 0x01, 0x00, 0x07, 0x00, 0x33, 0x01}));
    EXPECT_EQ(streams[1], (Bytes{0x02, 0x20}));
    EXPECT_EQ(streams[2], (Bytes{0x03}));
}

TEST_F(MASQUEWire, ConnectCarriesDataBothWaysOnOneConnection) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    dial();
    std::mt19937 rng(9114);
    constexpr int kTransfers = 20;
    std::vector<std::shared_ptr<Request>> requests;
    std::vector<int64_t> ids;
    std::vector<uint64_t> sums;
    for (int i = 0; i < kTransfers; ++i) {
        int64_t id = -1;
        requests.push_back(
            request(qv_masque_connect_headers("127.0.0.1", echo.port(), "secret"), &id));
        ids.push_back(id);
    }
    for (int i = 0; i < kTransfers; ++i) {
        ASSERT_TRUE(answered(*requests[i]));
        ASSERT_EQ(requests[i]->head().result, QVMASQUEHeadResult::Accepted) << i;
        Bytes payload(65536);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
        sums.push_back(fnv(payload));
        // Frames of mixed sizes, the last ending the stream.
        for (size_t at = 0; at < payload.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 9000, payload.size() - at);
            qv_masque_write_data_frame(std::span<const uint8_t>(payload).subspan(at, n), *socket_,
                                       ids[i]);
            at += n;
        }
        socket_->closeStreamWithFIN(ids[i]);
    }
    for (int i = 0; i < kTransfers; ++i) {
        ASSERT_TRUE(waitUntil([&] { return requests[i]->fin_.load(); }, kWait)) << i;
        EXPECT_EQ(requests[i]->received(), 65536u) << i;
        EXPECT_EQ(requests[i]->checksum(), sums[i]) << i;
    }
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_EQ(server_->requestStreams(), kTransfers);
    const auto heads = server_->requests();
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads[0].at(":method"), "CONNECT");
    EXPECT_EQ(heads[0].at(":authority"), "127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(heads[0].at("authorization"), "Bearer secret");
    EXPECT_EQ(heads[0].at("capsule-protocol"), "?1");
    EXPECT_EQ(heads[0].count(":path"), 0u);
}

TEST_F(MASQUEWire, ConnectUDPCarriesHTTPDatagramsWithQuarterStreamIDs) {
    sockettest::UDPEcho echo;
    dial();
    int64_t first = -1, second = -1;
    auto a = request(qv_masque_connect_udp_headers(server_->host(), server_->port(), "127.0.0.1",
                                                   echo.port(), ""),
                     &first);
    auto b = request(qv_masque_connect_udp_headers(server_->host(), server_->port(), "127.0.0.1",
                                                   echo.port(), ""),
                     &second);
    ASSERT_TRUE(answered(*a));
    ASSERT_TRUE(answered(*b));
    ASSERT_EQ(a->head().result, QVMASQUEHeadResult::Accepted);
    ASSERT_EQ(b->head().result, QVMASQUEHeadResult::Accepted);
    EXPECT_EQ(server_->udpSessionsOpened(), 2);

    for (const auto& [id, tag] :
         {std::pair{first, uint8_t{'a'}}, std::pair{second, uint8_t{'b'}}}) {
        for (size_t size : {size_t{1}, size_t{100}, size_t{1100}}) {
            Bytes datagram = qv_masque_varint_encode(static_cast<uint64_t>(id) / 4);
            datagram.push_back(0x00);  // context ID
            datagram.insert(datagram.end(), size, tag);
            socket_->sendDatagram(datagram);
        }
    }
    ASSERT_TRUE(
        waitUntil([&] { return a->datagrams().size() == 3 && b->datagrams().size() == 3; }, kWait))
        << server_->datagramPrefixes().size() << " " << echo.received() << " "
        << a->datagrams().size() << " " << b->datagrams().size();
    for (const auto& [r, tag] : {std::pair{a, uint8_t{'a'}}, std::pair{b, uint8_t{'b'}}}) {
        for (const Bytes& d : r->datagrams()) {
            ASSERT_GE(d.size(), 2u);
            EXPECT_EQ(d[0], 0x00);  // context ID
            EXPECT_TRUE(std::all_of(d.begin() + 1, d.end(), [&](uint8_t x) { return x == tag; }));
        }
    }
    for (const auto& [quarter, context] : server_->datagramPrefixes()) {
        EXPECT_TRUE(quarter == first / 4 || quarter == second / 4) << quarter;
        EXPECT_EQ(context, 0);
    }
    // Ending a session closes its socket on the proxy; the other lives on.
    socket_->closeStreamWithFIN(first);
    ASSERT_TRUE(waitUntil([&] { return server_->udpSessionsClosed() == 1; }, kWait));
    Bytes more = qv_masque_varint_encode(static_cast<uint64_t>(second) / 4);
    more.insert(more.end(), {0x00, 'z'});
    socket_->sendDatagram(more);
    ASSERT_TRUE(waitUntil([&] { return b->datagrams().size() == 4; }, kWait));
    EXPECT_EQ(b->datagrams().back(), (Bytes{0x00, 'z'}));
}

TEST_F(MASQUEWire, RefusalsAreRejectedHeads) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    const uint16_t closedPort = sockettest::freePort();
    struct Case {
        const char* name;
        int status;
        MASQUETestServer::Head head;
        uint16_t port;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {"403", 403, MASQUETestServer::Head::normal, echo.port(), 403},
        {"407", 407, MASQUETestServer::Head::normal, echo.port(), 407},
        {"502 from the proxy", 502, MASQUETestServer::Head::normal, echo.port(), 502},
        {"502 for a closed port", 200, MASQUETestServer::Head::normal, closedPort, 502},
        {"forbidden field", 200, MASQUETestServer::Head::forbiddenField, echo.port(), 200},
        {"malformed varint", 200, MASQUETestServer::Head::malformedVarint, echo.port(), -1},
    };
    dial();
    for (const Case& c : cases) {
        server_->setStatus(c.status);
        server_->setHead(c.head);
        int64_t id = -1;
        auto r = request(qv_masque_connect_headers("127.0.0.1", c.port, ""), &id);
        ASSERT_TRUE(answered(*r)) << c.name;
        EXPECT_EQ(r->head().result, QVMASQUEHeadResult::Rejected) << c.name;
        EXPECT_EQ(r->head().status, c.expected) << c.name;
    }
}

TEST_F(MASQUEWire, ClosedControlStreamEndsTheConnection) {
    server_->closeControlStream(true);
    socket_ = QVQUICSocket::create();
    socket_->setDelegate(owner_);
    socket_->setAlpns({"h3"});
    socket_->setAutoOpenDefaultStream(false);
    socket_->connectTo(server_->host(), server_->port(), true, "localhost", true, false);
    ASSERT_TRUE(waitUntil([&] { return owner_->disconnects > 0; }, kWait));
    EXPECT_FALSE(socket_->isConnected());
    EXPECT_EQ(server_->connections(), 1);
}

}  // namespace
