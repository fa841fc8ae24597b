#include "QVQUICSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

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
    socket_->readDataToLength(0);
    socket_->readDataToLength(-5);
    socket_->readDataToLength(QVQUICSocket::kReadBufferLimit + 1);
    socket_->readDataToMaxLength(0);
    socket_->readDataToMaxLength(QVQUICSocket::kReadBufferLimit + 1);
    socket_->readDataToData(Bytes{});
    settle();
    EXPECT_FALSE(socket_->isReading());
    EXPECT_EQ(socket_->readType(), 0);

    socket_->readDataToLength(QVQUICSocket::kReadBufferLimit);
    settle();
    EXPECT_TRUE(socket_->isReading());
    EXPECT_EQ(socket_->readType(), 1);
    EXPECT_EQ(socket_->readLength(), QVQUICSocket::kReadBufferLimit);
}

TEST_F(QVQUICSocketDriven, BufferFullToTheLimitStaysAndOneMoreByteEndsTheConnection) {
    Bytes big(QVQUICSocket::kReadBufferLimit - 3, 0x61);
    streamData(0, big);
    streamData(4, bytes("abc"));
    settle();
    EXPECT_EQ(socket_->readBuffer().size(), size_t(QVQUICSocket::kReadBufferLimit));
    EXPECT_EQ(owner_->events(), std::vector<std::string>{});

    streamData(0, bytes("x"));
    // Bytes after the refused chunk would follow a gap: none may be read.
    streamData(0, bytes("late"));
    socket_->readData();
    ASSERT_TRUE(waitUntil([&] { return owner_->count("disconnect -10") == 1; }, kWait));
    EXPECT_EQ(owner_->events(), std::vector<std::string>{"disconnect -10"});
    EXPECT_EQ(owner_->disconnectError()->domain, "QVQUIC");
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
