#include "QVQUICSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "QUICTestServer.h"
#include "QVLogTestSupport.h"
#include "SocketTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sockettest::bytes;
using sockettest::waitUntil;

constexpr std::chrono::milliseconds kWait{20000};

// A UDP port on 127.0.0.1 that takes datagrams and never answers, so a
// connection to it stays in its handshake for as long as a test needs.
class SilentUDPPort {
public:
    SilentUDPPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentUDPPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Records what the stream-socket owner hears, in order.
class OwnerRecorder : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override { note("connect"); }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(data));
        events_.push_back("read");
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override { note("write"); }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        note("tag " + std::to_string(tag));
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) override {
        std::lock_guard lock(mutex_);
        disconnectError_ = error;
        events_.push_back(error ? "disconnect " + std::to_string(error->code) : "disconnect");
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Bytes> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    size_t count(const std::string& event) const {
        const auto all = events();
        return static_cast<size_t>(std::count(all.begin(), all.end(), event));
    }
    size_t disconnects() const {
        const auto all = events();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const std::string& e) {
            return e.rfind("disconnect", 0) == 0;
        }));
    }
    std::optional<QVError> disconnectError() const {
        std::lock_guard lock(mutex_);
        return disconnectError_;
    }

private:
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<Bytes> reads_;
    std::optional<QVError> disconnectError_;
};

// A stream delegate taking the callbacks named in its mask.
class StreamRecorder : public QVQUICRawSocketDelegate {
public:
    explicit StreamRecorder(uint32_t mask) : mask_(mask) {}
    uint32_t respondsTo() const override { return mask_; }

    void didConnectRawSocket(QVQUICRawSocket*) override { note("connect"); }
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override { note("read"); }
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override { note("write"); }
    void didDisconnectRawSocket(QVQUICRawSocket*, const std::optional<QVError>&) override {
        note("disconnect");
    }
    void didWriteData(const std::vector<uint8_t>*, int64_t streamID, QVQUICRawSocket*) override {
        note("write " + std::to_string(streamID));
    }
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket*) override {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), data.begin(), data.end());
        events_.push_back("data " + std::to_string(streamID));
    }
    void didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket*) override {
        note("fin " + std::to_string(streamID));
    }
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override {
        std::lock_guard lock(mutex_);
        closeError_ = error;
        closeSocket_ = sock;
        events_.push_back("close " + std::to_string(streamID));
    }
    void didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t dgramID,
                            QVQUICRawSocket*) override {
        std::lock_guard lock(mutex_);
        datagrams_.push_back(std::move(datagram));
        events_.push_back("datagram " + std::to_string(dgramID));
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    Bytes received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<Bytes> datagrams() const {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }
    std::optional<QVError> closeError() const {
        std::lock_guard lock(mutex_);
        return closeError_;
    }
    QVQUICRawSocket* closeSocket() const {
        std::lock_guard lock(mutex_);
        return closeSocket_;
    }

private:
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    const uint32_t mask_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    Bytes received_;
    std::vector<Bytes> datagrams_;
    std::optional<QVError> closeError_;
    QVQUICRawSocket* closeSocket_ = nullptr;
};

constexpr uint32_t kAllStreamCallbacks =
    QVQUICRawSocketCallbackDidWriteDataStreamID | QVQUICRawSocketCallbackDidReceiveStreamData |
    QVQUICRawSocketCallbackDidReceiveStreamFIN | QVQUICRawSocketCallbackDidCloseStreamID |
    QVQUICRawSocketCallbackDidReceiveDatagram;

// The socket dialled at a port that never answers: the connection stays in
// its handshake, and the test plays the connection's side by calling the
// socket's connection callbacks with that connection, as it would.
class QVQUICSocketDriven : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = QVQUICSocket::create();
        socket_->setDelegate(owner_);
        socket_->connectTo("127.0.0.1", silent_.port(), true, "", true, false);
        raw_ = socket_->rawSocket();
        ASSERT_TRUE(raw_);
    }
    void TearDown() override {
        if (socket_) socket_->forceDisconnect();
    }

    void streamData(int64_t streamID, const Bytes& data) {
        socket_->didReceiveStreamData(data, streamID, raw_.get());
    }
    // Everything queued before it has been handled once this returns.
    void settle() {
        socket_->_queue()->sync([] {});
    }

    SilentUDPPort silent_;
    std::shared_ptr<OwnerRecorder> owner_ = std::make_shared<OwnerRecorder>();
    std::shared_ptr<QVQUICSocket> socket_;
    std::shared_ptr<QVQUICRawSocket> raw_;
};

TEST_F(QVQUICSocketDriven, DialRecordsItsParametersAndHandsThemToTheConnection) {
    EXPECT_EQ(socket_->host(), "127.0.0.1");
    EXPECT_EQ(socket_->port(), silent_.port());
    EXPECT_EQ(socket_->peerName(), "127.0.0.1");
    EXPECT_TRUE(socket_->enableTLS());
    EXPECT_TRUE(socket_->skipVerify());
    EXPECT_EQ(raw_->peerName(), "127.0.0.1");
    EXPECT_FALSE(raw_->autoOpenDefaultStream());
    EXPECT_EQ(socket_->destinationIPAddress(), "127.0.0.1");
    EXPECT_EQ(socket_->destinationPort(), silent_.port());
    EXPECT_EQ(socket_->sourceIPAddress(), "127.0.0.1");
    EXPECT_EQ(socket_->sourcePort(), silent_.port());
    EXPECT_EQ(socket_->proxyPort(), silent_.port());
    EXPECT_FALSE(socket_->isConnected());
    EXPECT_FALSE(socket_->isHandshakeCompleted());

    // Obfuscation needs a key; the rest is handed over as set.
    socket_->setAlpns({"hq-interop", "h3"});
    socket_->setAutoOpenDefaultStream(true);
    socket_->setEnableObfuscation(true);
    socket_->setKeepAliveInterval(2.5);
    socket_->setCertFingerprint("AB:CD");
    socket_->connectTo("127.0.0.1", silent_.port(), false, "quic.test", false, true);
    auto second = socket_->rawSocket();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->peerName(), "quic.test");
    EXPECT_EQ(second->alpns(), (std::vector<std::string>{"hq-interop", "h3"}));
    EXPECT_TRUE(second->autoOpenDefaultStream());
    EXPECT_FALSE(second->enableObfuscation());
    EXPECT_EQ(second->keepAliveInterval(), 2.5);
    EXPECT_EQ(second->certFingerprint(), "AB:CD");
    EXPECT_FALSE(second->skipVerify());

    socket_->setObfsKey(bytes("salamander key"));
    socket_->connectTo("127.0.0.1", silent_.port(), true, "", false, false);
    EXPECT_TRUE(socket_->rawSocket()->enableObfuscation());
    EXPECT_EQ(socket_->rawSocket()->obfsKey(), bytes("salamander key"));
}

TEST_F(QVQUICSocketDriven, ReadRequestsAreServedFromUnclaimedStreams) {
    streamData(0, bytes("0123456789"));
    socket_->readDataToMaxLength(4);
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 1; }, kWait));
    EXPECT_EQ(owner_->reads()[0], bytes("0123"));
    EXPECT_EQ(socket_->readBuffer(), bytes("456789"));
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 2; }, kWait));
    EXPECT_EQ(owner_->reads()[1], bytes("456789"));

    // A terminator not yet buffered holds the read until it arrives; bytes of
    // a stream nobody claimed join the same byte stream.
    socket_->readDataToData(bytes("\r\n"));
    streamData(0, bytes("line"));
    settle();
    EXPECT_EQ(owner_->reads().size(), 2u);
    EXPECT_TRUE(socket_->isReading());
    EXPECT_EQ(socket_->readType(), 2);
    streamData(8, bytes(" one\r\nline two"));
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 3; }, kWait));
    EXPECT_EQ(owner_->reads()[2], bytes("line one\r\n"));
    EXPECT_FALSE(socket_->isReading());
    EXPECT_EQ(socket_->readType(), 0);
    EXPECT_FALSE(socket_->readTerminator());

    socket_->readDataToLength(9);
    streamData(0, bytes("!?"));
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 4; }, kWait));
    EXPECT_EQ(owner_->reads()[3], bytes("line two!"));
    EXPECT_EQ(socket_->readBuffer(), bytes("?"));

    // The connection's own default-stream read result joins the buffer too.
    socket_->didReadData(bytes("!"), raw_.get());
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 5; }, kWait));
    EXPECT_EQ(owner_->reads()[4], bytes("?!"));
}

TEST_F(QVQUICSocketDriven, InvalidReadRequestsChangeNothing) {
    qv::test::LogCapture log;
    socket_->readDataToLength(0);
    socket_->readDataToLength(-5);
    socket_->readDataToLength(QVQUICSocket::kReadBufferLimit + 1);
    socket_->readDataToMaxLength(0);
    socket_->readDataToMaxLength(QVQUICSocket::kReadBufferLimit + 1);
    socket_->readDataToData(Bytes{});
    settle();
    EXPECT_FALSE(socket_->isReading());
    EXPECT_EQ(socket_->readType(), 0);
    EXPECT_TRUE(log.contains("Ignoring invalid QUIC socket read length: 0"));
    EXPECT_TRUE(log.contains("Ignoring invalid QUIC socket read length: -5"));
    EXPECT_TRUE(log.contains("Ignoring invalid QUIC socket read length: 16777217"));
    EXPECT_TRUE(log.contains("Ignoring invalid QUIC socket maximum read length: 0"));
    EXPECT_TRUE(log.contains("Ignoring invalid QUIC socket maximum read length: 16777217"));
    EXPECT_TRUE(log.contains("Ignoring invalid QUIC socket read terminator"));

    socket_->readDataToLength(QVQUICSocket::kReadBufferLimit);
    settle();
    EXPECT_TRUE(socket_->isReading());
    EXPECT_EQ(socket_->readType(), 1);
    EXPECT_EQ(socket_->readLength(), QVQUICSocket::kReadBufferLimit);
}

TEST_F(QVQUICSocketDriven, BufferFullToTheLimitStaysAndOneMoreByteEndsTheConnection) {
    auto stream = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    socket_->setRawStreamDelegate(stream, 8);
    Bytes big(QVQUICSocket::kReadBufferLimit - 3, 0x61);
    streamData(0, big);
    streamData(4, bytes("abc"));
    settle();
    EXPECT_EQ(socket_->readBuffer().size(), size_t(QVQUICSocket::kReadBufferLimit));
    EXPECT_EQ(owner_->events(), std::vector<std::string>{});

    qv::test::LogCapture log;
    streamData(0, bytes("x"));
    // Bytes after the refused chunk would follow a gap: none may be read.
    streamData(0, bytes("late"));
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->count("disconnect -10") == 1; }, kWait));
    EXPECT_EQ(owner_->events(), std::vector<std::string>{"disconnect -10"});
    EXPECT_EQ(owner_->disconnectError()->domain, "QVQUIC");
    EXPECT_TRUE(log.contains("QUIC socket read buffer exceeded its limit"));
    // The end is a failure for the streams too, and they hear it first.
    EXPECT_EQ(stream->events(), std::vector<std::string>{"close 8"});
    EXPECT_EQ(stream->closeError(), owner_->disconnectError());
    EXPECT_FALSE(socket_->rawSocket());
    EXPECT_TRUE(socket_->readBuffer().empty());
}

TEST_F(QVQUICSocketDriven, ClaimedStreamsGoToTheirDelegates) {
    auto claimed = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    auto mute = std::make_shared<StreamRecorder>(0);
    socket_->setRawStreamDelegate(claimed, 4);
    socket_->setRawStreamDelegate(mute, 8);
    socket_->setRawStreamDelegate(claimed, -1);
    EXPECT_EQ(socket_->streamDelegates().size(), 2u);

    streamData(4, bytes("for the stream"));
    streamData(8, bytes("unclaimed "));  // its delegate does not take data
    socket_->didReceiveStreamFINForStreamID(4, raw_.get());
    socket_->didReceiveStreamFINForStreamID(8, raw_.get());
    socket_->didReceiveStreamFINForStreamID(0, raw_.get());
    socket_->didWriteData(nullptr, 4, raw_.get());
    socket_->didWriteData(nullptr, 8, raw_.get());
    socket_->didWriteData(nullptr, 0, raw_.get());
    socket_->didWriteData(nullptr, raw_.get());
    socket_->didWriteTag(7, raw_.get());
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 1; }, kWait));
    settle();

    EXPECT_EQ(claimed->received(), bytes("for the stream"));
    EXPECT_EQ(claimed->events(), (std::vector<std::string>{"data 4", "fin 4", "write 4"}));
    // A delegate without the stream form of the write report gets the other.
    EXPECT_EQ(mute->events(), std::vector<std::string>{"write"});
    EXPECT_EQ(owner_->reads()[0], bytes("unclaimed "));
    EXPECT_EQ(owner_->events(), (std::vector<std::string>{"write", "write", "tag 7", "read"}));

    // Removing the delegate returns the stream's bytes to the byte stream.
    socket_->removeRawStreamDelegateForStreamID(4);
    streamData(4, bytes("back"));
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 2; }, kWait));
    EXPECT_EQ(owner_->reads()[1], bytes("back"));

    // A delegate that has gone away reads as absent.
    socket_->setRawStreamDelegate(claimed, 12);
    claimed.reset();
    streamData(12, bytes("orphan"));
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 3; }, kWait));
    EXPECT_EQ(owner_->reads()[2], bytes("orphan"));
}

TEST_F(QVQUICSocketDriven, HTTPDatagramsReachTheStreamTheyName) {
    auto stream1024 = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    auto stream0 = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    auto deaf = std::make_shared<StreamRecorder>(QVQUICRawSocketCallbackDidReceiveStreamData);
    socket_->setRawStreamDelegate(stream1024, 1024);
    socket_->setRawStreamDelegate(stream0, 0);
    socket_->setRawStreamDelegate(deaf, 4);

    const std::vector<Bytes> sent = {
        {0x41, 0x00},                    // quarter stream ID 256: stream 1024, empty payload
        {0x40},                          // truncated
        {0xE0, 0, 0, 0, 0, 0, 0, 1, 9},  // beyond 2^61
        {0x02, 0x55},                    // stream 8: nobody there
        {0x01, 0x66},                    // stream 4: its delegate takes no datagrams
        {},                              // empty
        {0x00, 'h', 'i'},                // stream 0
        {0x80, 0x00, 0x01, 0x00, 'x'},   // four-byte form of 256
    };
    for (const auto& datagram : sent) socket_->didReceiveDatagram(datagram, 77, raw_.get());
    settle();

    EXPECT_EQ(stream1024->events(), (std::vector<std::string>{"datagram 1024", "datagram 1024"}));
    EXPECT_EQ(stream1024->datagrams(), (std::vector<Bytes>{{}, bytes("x")}));
    EXPECT_EQ(stream0->datagrams(), std::vector<Bytes>{bytes("hi")});
    EXPECT_EQ(deaf->events(), std::vector<std::string>{});
    EXPECT_EQ(owner_->events(), std::vector<std::string>{});
}

TEST_F(QVQUICSocketDriven, EveryStreamDelegateHearsOfTheEndOnceBeforeTheOwner) {
    auto four = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    auto eight = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    auto silentClose =
        std::make_shared<StreamRecorder>(QVQUICRawSocketCallbackDidReceiveStreamData);
    socket_->setRawStreamDelegate(four, 4);
    socket_->setRawStreamDelegate(eight, 8);
    socket_->setRawStreamDelegate(silentClose, 12);
    streamData(0, bytes("buffered"));

    const QVError reset{"QVQUIC", 0x10c, "Stream closed with an application error"};
    socket_->didCloseStreamID(4, reset, raw_.get());
    settle();
    EXPECT_EQ(four->events(), std::vector<std::string>{"close 4"});
    EXPECT_EQ(four->closeError(), reset);
    EXPECT_EQ(four->closeSocket(), raw_.get());
    EXPECT_EQ(socket_->streamDelegates().size(), 2u);

    // The owner is told last, so it can still see the stream delegates' work.
    std::vector<std::string> order;
    std::mutex orderMutex;
    struct OrderingOwner : OwnerRecorder {
        StreamRecorder* eight = nullptr;
        std::vector<std::string>* order = nullptr;
        std::mutex* mutex = nullptr;
        void didDisconnectWith(QVTCPSocketProtocol* s, const std::optional<QVError>& e) override {
            std::lock_guard lock(*mutex);
            order->push_back(eight->events().empty() ? "owner first" : "streams first");
            OwnerRecorder::didDisconnectWith(s, e);
        }
    };
    auto ordering = std::make_shared<OrderingOwner>();
    ordering->eight = eight.get();
    ordering->order = &order;
    ordering->mutex = &orderMutex;
    socket_->setDelegate(ordering);

    const QVError idle{"QVQUIC", -238, "QUIC packet error: ERR_IDLE_CLOSE"};
    socket_->didDisconnectRawSocket(raw_.get(), idle);
    ASSERT_TRUE(waitUntil([&] { return ordering->count("disconnect -238") == 1; }, kWait));
    {
        std::lock_guard lock(orderMutex);
        EXPECT_EQ(order, std::vector<std::string>{"streams first"});
    }
    EXPECT_EQ(four->events(), std::vector<std::string>{"close 4"});
    EXPECT_EQ(eight->events(), std::vector<std::string>{"close 8"});
    EXPECT_EQ(eight->closeError(), idle);
    EXPECT_EQ(eight->closeSocket(), raw_.get());
    EXPECT_EQ(silentClose->events(), std::vector<std::string>{});
    EXPECT_TRUE(socket_->streamDelegates().empty());
    EXPECT_FALSE(socket_->rawSocket());
    EXPECT_TRUE(socket_->readBuffer().empty());
    EXPECT_EQ(raw_->delegate(), nullptr);

    // The ended connection is heard no more; the socket answers as undialled.
    socket_->didDisconnectRawSocket(raw_.get(), idle);
    streamData(0, bytes("late"));
    socket_->readData();
    settle();
    EXPECT_EQ(ordering->events(), std::vector<std::string>{"disconnect -238"});
    EXPECT_EQ(socket_->openBidirectionalStream(), -1);
    EXPECT_EQ(socket_->openUnidirectionalStream(), -1);
    EXPECT_EQ(socket_->sendDatagram(bytes("x")), 0u);
    EXPECT_FALSE(socket_->exportKeyingMaterialWithLabel(bytes("l"), {}, 16));
    EXPECT_FALSE(socket_->sourceIPAddress());
    EXPECT_EQ(socket_->sourcePort(), 0);
    EXPECT_FALSE(socket_->isConnected());
    socket_->write(bytes("dropped"), 3);
    socket_->closeStreamID(4);
    socket_->closeStreamWithFIN(4);
    settle();
    EXPECT_EQ(ordering->events().size(), 1u);
}

TEST_F(QVQUICSocketDriven, RedialReplacesTheConnectionSilently) {
    auto stream = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    socket_->setRawStreamDelegate(stream, 4);
    streamData(0, bytes("old bytes"));
    socket_->readDataToLength(100);
    settle();
    const uint64_t generationBefore = socket_->networkGenerationAtDial();

    QVQUICSocket::setNetworkGenerationSource([] { return uint64_t{42}; });
    socket_->connectTo("127.0.0.1", silent_.port(), true, "", true, false);
    QVQUICSocket::setNetworkGenerationSource(nullptr);
    auto fresh = socket_->rawSocket();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, raw_);
    EXPECT_EQ(generationBefore, 0u);
    EXPECT_EQ(socket_->networkGenerationAtDial(), 42u);
    EXPECT_EQ(raw_->delegate(), nullptr);
    EXPECT_TRUE(socket_->readBuffer().empty());
    EXPECT_FALSE(socket_->isReading());
    EXPECT_TRUE(socket_->streamDelegates().empty());

    // Whatever the old connection still reports is dropped.
    streamData(0, bytes("stale"));
    socket_->didConnectRawSocket(raw_.get());
    socket_->didCloseStreamID(4, std::nullopt, raw_.get());
    socket_->didDisconnectRawSocket(raw_.get(), std::nullopt);
    socket_->didDisconnectRawSocket(nullptr, std::nullopt);
    socket_->didReceiveStreamData(bytes("new"), 0, fresh.get());
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 1; }, kWait));
    EXPECT_EQ(owner_->reads()[0], bytes("new"));
    EXPECT_EQ(owner_->events(), std::vector<std::string>{"read"});
    EXPECT_EQ(stream->events(), std::vector<std::string>{});
    EXPECT_EQ(socket_->rawSocket(), fresh);
}

TEST_F(QVQUICSocketDriven, RequestedCloseReachesTheOwnerWithoutAnError) {
    auto stream = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    socket_->setRawStreamDelegate(stream, 4);
    socket_->disconnect();
    ASSERT_TRUE(waitUntil([&] { return owner_->count("disconnect") == 1; }, kWait));
    EXPECT_EQ(stream->events(), std::vector<std::string>{"close 4"});
    EXPECT_FALSE(stream->closeError());
    EXPECT_FALSE(socket_->rawSocket());
}

TEST(QVQUICSocket, UndialledSocketForwardsNothing) {
    auto socket = QVQUICSocket::create();
    EXPECT_FALSE(socket->rawSocket());
    EXPECT_EQ(socket->networkGenerationAtDial(), 0u);
    EXPECT_FALSE(socket->autoOpenDefaultStream());
    EXPECT_FALSE(socket->enableObfuscation());
    EXPECT_FALSE(socket->isReading());
    EXPECT_EQ(socket->readType(), 0);
    EXPECT_FALSE(socket->isConnected());
    EXPECT_FALSE(socket->isHandshakeCompleted());
    EXPECT_EQ(socket->openBidirectionalStream(), -1);
    EXPECT_EQ(socket->sendDatagram(bytes("d")), 0u);
    EXPECT_FALSE(socket->sourceIPAddress());
    EXPECT_EQ(socket->sourcePort(), 0);
    socket->write(bytes("nowhere"));
    socket->disconnect();
    socket->forceDisconnect();

    // A replaced queue is where the socket works from then on.
    auto queue = qv::dispatch::Queue::create("QVQUICSocket.test");
    socket->set_queue(queue);
    EXPECT_EQ(socket->_queue(), queue);
    bool onQueue = false;
    queue->sync([&] { onQueue = (socket->isConnected(), queue->isCurrent()); });
    EXPECT_TRUE(onQueue);
}

}  // namespace

// ---- Against a QUIC server of our own ------------------------------------------

namespace {

using quictest::QUICTestServer;

// Deterministic bytes for a stream position, so any slip shows.
uint8_t patternByte(uint64_t position) {
    uint64_t x = position * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 29) ^ (x >> 47));
}

Bytes pattern(uint64_t from, size_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = patternByte(from + i);
    return data;
}

// FNV-1a over a stream, fed piecewise.
struct Checksum {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(std::span<const uint8_t> data) {
        for (uint8_t b : data) value = (value ^ b) * 0x100000001b3ull;
    }
};

QUICTestServer::Options echoOptions(bool datagrams = false) {
    QUICTestServer::Options options;
    options.alpn = {"echo"};
    options.datagrams = datagrams;
    return options;
}

class QVQUICSocketServer : public ::testing::Test {
protected:
    void start(QUICTestServer::Options options, bool autoOpenDefaultStream = true) {
        server_ = std::make_unique<QUICTestServer>(sockettest::sharedPKI(), std::move(options));
        ASSERT_TRUE(server_->ready());
        socket_ = QVQUICSocket::create();
        socket_->setDelegate(owner_);
        socket_->setAlpns({"echo"});
        socket_->setAutoOpenDefaultStream(autoOpenDefaultStream);
        socket_->connectTo(server_->host(), server_->port(), true, "localhost", true, false);
        ASSERT_TRUE(waitUntil([&] { return owner_->count("connect") == 1; }, kWait))
            << ::testing::PrintToString(owner_->events());
        ASSERT_TRUE(socket_->isConnected());
        ASSERT_TRUE(socket_->isHandshakeCompleted());
    }
    void TearDown() override {
        if (socket_) socket_->forceDisconnect();
        socket_.reset();
        server_.reset();
    }
    int64_t openStream(const std::shared_ptr<StreamRecorder>& delegate) {
        const int64_t id = socket_->openBidirectionalStream();
        EXPECT_GE(id, 0);
        socket_->setRawStreamDelegate(delegate, id);
        return id;
    }

    std::unique_ptr<QUICTestServer> server_;
    std::shared_ptr<OwnerRecorder> owner_ = std::make_shared<OwnerRecorder>();
    std::shared_ptr<QVQUICSocket> socket_;
};

TEST_F(QVQUICSocketServer, DefaultStreamEchoesExactReadsInOrder) {
    start(echoOptions());
    for (int i = 0; i < 100; ++i) {
        const Bytes block = pattern(uint64_t(i) * 65536, 65536);
        socket_->write(block, i);
        socket_->readDataToLength(65536);
        ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == size_t(i) + 1; }, kWait))
            << "block " << i;
        ASSERT_EQ(owner_->reads().back(), block) << "block " << i;
    }
    // Every tag came back once, in the order of the writes.
    std::vector<std::string> tags;
    for (const auto& event : owner_->events())
        if (event.rfind("tag ", 0) == 0) tags.push_back(event);
    ASSERT_EQ(tags.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(tags[size_t(i)], "tag " + std::to_string(i));
    EXPECT_EQ(owner_->count("disconnect"), 0u);
}

// Keeps a window of written-but-not-echoed bytes on the default stream and
// checks the echo against the checksum of what was written.
class EchoPump : public OwnerRecorder {
public:
    EchoPump(uint64_t total, uint64_t window) : total_(total), window_(window) {}
    void start(const std::shared_ptr<QVQUICSocket>& socket) {
        socket_ = socket;
        socket->_queue()->async([this] {
            topUp();
            if (auto s = socket_.lock()) s->readData();
        });
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        received_.add(data);
        echoed_ += data.size();
        if (echoed_ > total_) {
            failed_ = true;
            return;
        }
        topUp();
        if (echoed_ < total_) {
            if (auto s = socket_.lock()) s->readData();
        } else {
            done_ = true;
        }
    }
    bool done() const { return done_; }
    bool failed() const { return failed_; }
    uint64_t echoed() const { return echoed_; }
    bool matches() const { return sent_.value == received_.value; }

private:
    void topUp() {
        auto socket = socket_.lock();
        while (socket && written_ < total_ && written_ - echoed_ < window_) {
            const size_t length = size_t(std::min<uint64_t>(65536, total_ - written_));
            const Bytes block = pattern(written_, length);
            sent_.add(block);
            socket->write(block, -1);
            written_ += length;
        }
    }
    const uint64_t total_, window_;
    std::weak_ptr<QVQUICSocket> socket_;
    uint64_t written_ = 0;
    std::atomic<uint64_t> echoed_{0};
    Checksum sent_, received_;
    std::atomic<bool> done_{false}, failed_{false};
};

TEST_F(QVQUICSocketServer, SixtyFourMebibytesOnOneStreamComeBackIntact) {
    constexpr uint64_t kTotal = 64ull << 20;
    auto pump = std::make_shared<EchoPump>(kTotal, 4ull << 20);
    owner_ = pump;
    start(echoOptions());
    pump->start(socket_);
    ASSERT_TRUE(
        waitUntil([&] { return pump->done() || pump->failed() || owner_->count("disconnect") > 0; },
                  std::chrono::milliseconds(50000)))
        << pump->echoed() << " bytes echoed";
    ASSERT_TRUE(pump->done()) << pump->echoed() << " bytes echoed; "
                              << ::testing::PrintToString(owner_->events().size());
    EXPECT_TRUE(pump->matches());
    EXPECT_EQ(owner_->count("disconnect"), 0u);
}

TEST_F(QVQUICSocketServer, HalfClosedStreamKeepsReceiving) {
    start(echoOptions());
    auto stream = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    const int64_t id = openStream(stream);
    // More than the server's stream window: most of the echo can only come
    // after the FIN has left.
    const Bytes payload = pattern(7, 1 << 20);
    socket_->writeData(payload, id, 11);
    socket_->closeStreamWithFIN(id);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto events = stream->events();
            return std::find(events.begin(), events.end(), "close " + std::to_string(id)) !=
                   events.end();
        },
        kWait));
    EXPECT_EQ(stream->received(), payload);
    // The peer's FIN comes after the last byte and before the stream's end
    // (acknowledgements of our bytes may come at any point).
    auto events = stream->events();
    std::erase_if(events, [](const std::string& e) { return e.rfind("write", 0) == 0; });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], "fin " + std::to_string(id));
    EXPECT_EQ(events.back(), "close " + std::to_string(id));
    EXPECT_EQ(std::count(events.begin(), events.end(), "close " + std::to_string(id)), 1);
    EXPECT_FALSE(stream->closeError());
    // Nothing of the stream reached the byte stream; the connection lives on.
    EXPECT_TRUE(owner_->reads().empty());
    EXPECT_TRUE(socket_->isConnected());
    EXPECT_EQ(owner_->count("tag 11"), 1u);
    EXPECT_TRUE(socket_->streamDelegates().empty());
}

TEST_F(QVQUICSocketServer, StreamsWithTheirOwnDelegatesRunAtOnce) {
    start(echoOptions());
    constexpr int kStreams = 8;
    std::vector<std::shared_ptr<StreamRecorder>> delegates;
    std::vector<int64_t> ids;
    std::vector<Bytes> payloads;
    for (int i = 0; i < kStreams; ++i) {
        delegates.push_back(std::make_shared<StreamRecorder>(kAllStreamCallbacks));
        ids.push_back(openStream(delegates.back()));
        payloads.push_back(pattern(uint64_t(i) << 32, 100000 + size_t(i) * 7919));
    }
    // Interleaved writes, so each stream's bytes must be kept apart.
    for (size_t offset = 0; offset < 200000; offset += 10000) {
        for (int i = 0; i < kStreams; ++i) {
            const auto& p = payloads[size_t(i)];
            if (offset >= p.size()) continue;
            const size_t length = std::min<size_t>(10000, p.size() - offset);
            socket_->writeData(std::span<const uint8_t>(p).subspan(offset, length), ids[size_t(i)],
                               -1);
        }
    }
    for (int64_t id : ids) socket_->closeStreamWithFIN(id);
    for (int i = 0; i < kStreams; ++i) {
        const std::string closed = "close " + std::to_string(ids[size_t(i)]);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto events = delegates[size_t(i)]->events();
                return std::find(events.begin(), events.end(), closed) != events.end();
            },
            kWait))
            << "stream " << ids[size_t(i)];
        EXPECT_EQ(delegates[size_t(i)]->received(), payloads[size_t(i)]);
    }
    // The default stream still echoes on its own.
    socket_->write(bytes("still here"), 1);
    socket_->readDataToLength(10);
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 1; }, kWait));
    EXPECT_EQ(owner_->reads()[0], bytes("still here"));
}

TEST_F(QVQUICSocketServer, HTTPDatagramsReturnToTheStreamTheyName) {
    start(echoOptions(true));
    auto first = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    auto second = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    const int64_t a = openStream(first);
    const int64_t b = openStream(second);
    ASSERT_EQ(a % 4, 0);
    ASSERT_EQ(b % 4, 0);
    auto httpDatagram = [](int64_t streamID, const std::string& payload) {
        Bytes d;
        const uint64_t quarter = uint64_t(streamID) / 4;
        if (quarter < 64) {
            d.push_back(uint8_t(quarter));
        } else {
            d.push_back(uint8_t(0x40 | (quarter >> 8)));
            d.push_back(uint8_t(quarter));
        }
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    };
    // Datagrams may be lost; each is tried until one echo of it is back.
    for (int round = 0; round < 5; ++round) {
        const std::string suffix = std::to_string(round);
        EXPECT_NE(socket_->sendDatagram(httpDatagram(a, "to a " + suffix)), 0u);
        EXPECT_NE(socket_->sendDatagram(httpDatagram(b, "to b " + suffix)), 0u);
        EXPECT_NE(socket_->sendDatagram(httpDatagram(b + 400, "nobody")), 0u);
    }
    ASSERT_TRUE(waitUntil(
        [&] { return !first->datagrams().empty() && !second->datagrams().empty(); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return server_->datagramsEchoed() >= 15; }, kWait));
    socket_->_queue()->sync([] {});
    for (const auto& d : first->datagrams()) EXPECT_EQ(sockettest::text(d).substr(0, 5), "to a ");
    for (const auto& d : second->datagrams()) EXPECT_EQ(sockettest::text(d).substr(0, 5), "to b ");
    for (const auto& event : first->events()) EXPECT_EQ(event, "datagram " + std::to_string(a));
    for (const auto& event : second->events()) EXPECT_EQ(event, "datagram " + std::to_string(b));
    EXPECT_TRUE(owner_->reads().empty());
}

TEST_F(QVQUICSocketServer, ServerResetAndCloseReachEachDelegateOnce) {
    start(echoOptions());
    // A reset stream: its delegate hears it once, with the peer's code.
    auto reset = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    server_->resetNextStream();
    const int64_t resetID = openStream(reset);
    socket_->writeData(bytes("reset me"), resetID, -1);
    const std::string resetClosed = "close " + std::to_string(resetID);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto events = reset->events();
            return std::find(events.begin(), events.end(), resetClosed) != events.end();
        },
        kWait));
    ASSERT_TRUE(reset->closeError());
    EXPECT_EQ(reset->closeError()->domain, "QVQUIC");
    EXPECT_EQ(reset->closeError()->code, int64_t(QUICTestServer::kResetCode));

    // The server closes the connection once one more stream is done; a
    // stream still open then hears of the end once, before the owner.
    server_->closeAfterStreams(1);
    auto open = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    auto finishing = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    const int64_t openID = openStream(open);
    socket_->writeData(bytes("kept open"), openID, -1);
    const int64_t finishingID = openStream(finishing);
    socket_->writeData(bytes("done"), finishingID, -1);
    socket_->closeStreamWithFIN(finishingID);
    ASSERT_TRUE(waitUntil([&] { return owner_->disconnects() > 0; }, kWait))
        << ::testing::PrintToString(owner_->events());
    socket_->_queue()->sync([] {});

    auto closes = [](const std::shared_ptr<StreamRecorder>& d, int64_t id) {
        const auto events = d->events();
        return std::count(events.begin(), events.end(), "close " + std::to_string(id));
    };
    EXPECT_EQ(closes(reset, resetID), 1);
    EXPECT_EQ(closes(open, openID), 1);
    // Done before the end or ended by it: heard once either way.
    EXPECT_EQ(closes(finishing, finishingID), 1);
    EXPECT_EQ(owner_->disconnects(), 1u);
    EXPECT_EQ(open->closeError(), owner_->disconnectError());
    EXPECT_FALSE(socket_->rawSocket());
    EXPECT_TRUE(socket_->streamDelegates().empty());
}

TEST_F(QVQUICSocketServer, RedialDuringALiveConnectionIsSilent) {
    start(echoOptions());
    auto stream = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    openStream(stream);
    auto first = socket_->rawSocket();
    socket_->connectTo(server_->host(), server_->port(), true, "localhost", true, false);
    ASSERT_TRUE(waitUntil([&] { return owner_->count("connect") == 2; }, kWait));
    EXPECT_NE(socket_->rawSocket(), first);
    EXPECT_EQ(stream->events(), std::vector<std::string>{});
    socket_->write(bytes("second"), 2);
    socket_->readDataToLength(6);
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 1; }, kWait));
    EXPECT_EQ(owner_->reads()[0], bytes("second"));
    EXPECT_EQ(server_->handshakes(), 2);

    // A requested close ends with no error, once.
    socket_->disconnect();
    ASSERT_TRUE(waitUntil([&] { return owner_->count("disconnect") == 1; }, kWait));
    socket_->_queue()->sync([] {});
    EXPECT_EQ(owner_->events().back(), "disconnect");
    EXPECT_FALSE(socket_->isConnected());
}

TEST_F(QVQUICSocketServer, KeyingMaterialMatchesTheServers) {
    auto options = echoOptions();
    options.exportKeyingMaterial = QUICTestServer::Export{"EXPORTER-veyra-test", "context", 32};
    start(options);
    const auto material =
        socket_->exportKeyingMaterialWithLabel(bytes("EXPORTER-veyra-test"), bytes("context"), 32);
    ASSERT_TRUE(material);
    EXPECT_EQ(*material, server_->exportedKeyingMaterial());
}

}  // namespace

namespace {

TEST_F(QVQUICSocketServer, ReleasingALiveSocketLeavesNothingBehind) {
    start(echoOptions());
    auto stream = std::make_shared<StreamRecorder>(kAllStreamCallbacks);
    const int64_t id = openStream(stream);
    socket_->writeData(pattern(0, 200000), id, 5);
    socket_->write(pattern(1, 200000), 6);
    socket_->readData();
    std::weak_ptr<QVQUICSocket> weak = socket_;
    std::weak_ptr<QVQUICRawSocket> raw = socket_->rawSocket();
    socket_.reset();
    // Callbacks already queued may still hold the socket for a moment;
    // nothing keeps it, or its connection, for longer.
    ASSERT_TRUE(waitUntil([&] { return weak.expired() && raw.expired(); }, kWait));

    // A fresh socket still finds the server and the process in order.
    owner_ = std::make_shared<OwnerRecorder>();
    start(echoOptions());
    socket_->write(bytes("again"), 1);
    socket_->readDataToLength(5);
    ASSERT_TRUE(waitUntil([&] { return owner_->reads().size() == 1; }, kWait));
    EXPECT_EQ(owner_->reads()[0], bytes("again"));
}

}  // namespace
