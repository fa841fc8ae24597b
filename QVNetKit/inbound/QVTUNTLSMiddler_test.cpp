// The TUN flow's interception glue between its owner, the client socket, a
// TLS middler and the processor: where each event goes, what is held back
// by the windows, what the glue answers when the origin closes, and that a
// closed glue forwards nothing. A stand-in middler records what reaches it;
// the real middler is used where its own answer matters.

#include "QVTUNTLSMiddler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVConnectSession.h"
#include "QVProxySocketRecord.h"
#include "QVTCPSocketProtocol.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const Bytes& data) { return {data.begin(), data.end()}; }

// Records what the glue asks of a TLS middler; runs work for its queue on
// the caller's thread.
class RecordingMiddler : public QVTLSMiddler {
public:
    explicit RecordingMiddler(std::weak_ptr<QVTLSMiddlerDelegate> delegate)
        : delegate_(std::move(delegate)) {}

    std::weak_ptr<QVTLSMiddlerDelegate> delegate_;
    std::mutex lock;
    std::vector<std::string> clientBytes, originBytes, toClient;
    std::vector<std::function<void()>> pendingActions, drainCallbacks;
    int originPasses = 0, clientWritesDone = 0, stops = 0, queueWaits = 0;
    std::atomic<bool> handshakeComplete{true}, closing{false}, outputPending{false};

    const std::string& peerName() const override { return name_; }
    bool skipVerify() const override { return false; }
    bool clientHandshakeComplete() const override { return handshakeComplete; }
    std::optional<std::string> negotiatedProtocol() const override { return std::nullopt; }
    bool isClosing() const override { return closing; }
    void stop() override {
        std::lock_guard guard(lock);
        ++stops;
        closing = true;
    }
    void forceDisconnect() override { closing = true; }
    void socketDidReadDataAction(Bytes data) override {
        std::lock_guard guard(lock);
        clientBytes.push_back(text(data));
    }
    void socketWriteDataAction(Bytes data) override {
        std::lock_guard guard(lock);
        originBytes.push_back(text(data));
    }
    void socketReadDataAction() override {
        std::lock_guard guard(lock);
        ++originPasses;
    }
    void socketDidWriteDataAction() override {}
    void socketDidWriteDataToClientAction() override {
        std::lock_guard guard(lock);
        ++clientWritesDone;
    }
    void sendDataToClient(Bytes data, std::function<void()> completion) override {
        std::lock_guard guard(lock);
        toClient.push_back(text(data));
        if (completion) pendingActions.push_back(std::move(completion));
    }
    void performAfterPendingActions(std::function<void()> callback) override {
        std::lock_guard guard(lock);
        pendingActions.push_back(std::move(callback));
    }
    bool performAfterClientWritesDrain(std::function<void()> callback, double) override {
        if (!outputPending) return false;
        std::lock_guard guard(lock);
        drainCallbacks.push_back(std::move(callback));
        return true;
    }
    void performOnProcessQueue(std::function<void()> work) override { work(); }
    void performOnProcessQueueAndWait(const std::function<void()>& work) override {
        {
            std::lock_guard guard(lock);
            ++queueWaits;
        }
        work();
    }

private:
    std::string name_ = "www.example.test";
};

// The client socket: counts reads asked for and keeps what was written.
class RecordingSocket : public QVTCPSocketProtocol {
public:
    std::atomic<int> reads{0};
    uint64_t window = std::numeric_limits<uint64_t>::max();
    std::mutex lock;
    std::vector<std::pair<std::string, int64_t>> writes;

    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {}
    void disconnect() override {}
    void forceDisconnect() override {}
    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::span<const uint8_t> data, int64_t tag) override {
        std::lock_guard guard(lock);
        writes.emplace_back(std::string(data.begin(), data.end()), tag);
    }
    void readData() override { ++reads; }
    void readDataToLength(int64_t) override { readData(); }
    void readDataToData(std::span<const uint8_t>) override { readData(); }
    void readDataToMaxLength(int64_t) override { readData(); }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate>) override {}
    bool isConnected() const override { return true; }
    std::optional<std::string> sourceIPAddress() const override { return "198.18.0.1"; }
    int64_t sourcePort() const override { return 50000; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return "203.0.113.1"; }
    int64_t destinationPort() const override { return 443; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}
    uint64_t writeWindowBytes() const override { return window; }
    size_t writeCount() {
        std::lock_guard guard(lock);
        return writes.size();
    }
};

// The flow's leg: notes each call and the glue it came from.
class RecordingOwner : public QVTUNTLSMiddlerDelegate {
public:
    void tunTLSMiddlerDidFail(QVTUNTLSMiddler* glue) override {
        std::lock_guard guard(lock);
        failedBy.push_back(glue);
        changed.notify_all();
    }
    void tunTLSMiddlerRequestForwardRead(QVTUNTLSMiddler* glue) override {
        std::lock_guard guard(lock);
        readsFor.push_back(glue);
    }
    void tunTLSMiddler(QVTUNTLSMiddler*, Bytes data) override {
        std::lock_guard guard(lock);
        toOrigin.push_back(text(data));
    }
    void tunTLSMiddler(QVTUNTLSMiddler*, const std::string&, int64_t) override {}

    size_t failures() {
        std::lock_guard guard(lock);
        return failedBy.size();
    }
    size_t forwardReads() {
        std::lock_guard guard(lock);
        return readsFor.size();
    }
    bool waitForFailure(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return !failedBy.empty(); });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<QVTUNTLSMiddler*> failedBy, readsFor;
    std::vector<std::string> toOrigin;
};

class TUNTLSMiddlerTest : public ::testing::Test {
protected:
    // A glue around a recording middler, with the owner and socket above.
    std::shared_ptr<QVTUNTLSMiddler> makeGlue() {
        auto glue = QVTUNTLSMiddler::create(
            [this](std::weak_ptr<QVTLSMiddlerDelegate> delegate) {
                middler_ = std::make_shared<RecordingMiddler>(std::move(delegate));
                return middler_;
            },
            socket_, "www.example.test", session_, record_, 77, true);
        if (glue) glue->setDelegate(owner_);
        return glue;
    }

    std::shared_ptr<RecordingSocket> socket_ = std::make_shared<RecordingSocket>();
    std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
    std::shared_ptr<RecordingMiddler> middler_;
    std::shared_ptr<QVConnectSession> session_ = std::make_shared<QVConnectSession>();
    std::shared_ptr<QVProxySocketRecord> record_ = std::make_shared<QVProxySocketRecord>();
};

TEST_F(TUNTLSMiddlerTest, EachEventReachesItsSideAndEmptyBytesAreNotPassed) {
    auto glue = makeGlue();
    ASSERT_TRUE(glue);
    EXPECT_EQ(glue->peerName(), "www.example.test");

    glue->receiveClientData(bytes("hello"));
    glue->receiveClientData({});
    glue->receiveServerData(bytes("origin"));
    glue->receiveServerData({});
    glue->pumpForwardConnection();
    glue->didWriteToClient();
    EXPECT_EQ(middler_->clientBytes, std::vector<std::string>{"hello"});
    EXPECT_EQ(middler_->originBytes, std::vector<std::string>{"origin"});
    EXPECT_EQ(middler_->originPasses, 1);
    EXPECT_EQ(middler_->clientWritesDone, 1);

    // The middler's needs, through the client socket and the owner.
    glue->socketReadData();
    glue->socketWriteData(bytes("cipher"));
    glue->socketWriteData({});
    glue->delegateReadData();
    glue->delegateWriteData(bytes("to origin"));
    glue->delegateWriteData({});
    EXPECT_EQ(socket_->reads, 1);
    EXPECT_EQ(socket_->writes, (std::vector<std::pair<std::string, int64_t>>{{"cipher", 0}}));
    EXPECT_EQ(owner_->readsFor, std::vector<QVTUNTLSMiddler*>{glue.get()});
    EXPECT_EQ(owner_->toOrigin, std::vector<std::string>{"to origin"});

    // The processor's needs, through the middler and the owner.
    glue->mitmProcessorSendContinueToClient();
    glue->mitmProcessorSendToClient(bytes("mocked"));
    EXPECT_EQ(middler_->toClient,
              (std::vector<std::string>{"HTTP/1.1 100 Continue\r\n\r\n", "mocked"}));
    glue->mitmProcessorDisconnect();
    EXPECT_EQ(owner_->failedBy, std::vector<QVTUNTLSMiddler*>{glue.get()});
    EXPECT_EQ(glue->mitmProcessorSession(), session_);
    EXPECT_EQ(glue->mitmProcessorRecord(), record_);
    EXPECT_EQ(glue->mitmProcessorTunnelId(), 77);
    EXPECT_TRUE(glue->mitmProcessorShouldDump());
    EXPECT_TRUE(glue->decidesHTTP2Streams());
    // Plain text passes the processor; a request head reaches the origin.
    const std::string request = "GET /a HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
    EXPECT_NE(text(glue->decryptedClientData(bytes(request))).find("GET /a HTTP/1.1\r\n"),
              std::string::npos);
    glue->close();
}

TEST_F(TUNTLSMiddlerTest, AfterCloseEveryForwardingOperationDoesNothing) {
    auto glue = makeGlue();
    ASSERT_TRUE(glue);
    glue->close();
    EXPECT_FALSE(glue->tlsMiddler());
    EXPECT_FALSE(glue->mitmProcessor());
    const int stopped = middler_->stops;

    glue->receiveClientData(bytes("late"));
    glue->receiveServerData(bytes("late"));
    glue->pumpForwardConnection();
    glue->didWriteToClient();
    glue->socketReadData();
    glue->socketWriteData(bytes("late"));
    glue->delegateReadData();
    glue->delegateWriteData(bytes("late"));
    glue->mitmProcessorSendToClient(bytes("late"));
    glue->mitmProcessorSendContinueToClient();
    bool ran = false;
    glue->mitmProcessorPerformAfterPendingActions([&] { ran = true; });
    const std::string request = "GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
    EXPECT_TRUE(glue->decryptedClientData(bytes(request)).empty());
    EXPECT_TRUE(glue->decryptedServerData(bytes("HTTP/1.1 200 OK\r\n\r\n")).empty());
    EXPECT_FALSE(glue->upstreamDidClose());

    EXPECT_TRUE(middler_->clientBytes.empty());
    EXPECT_TRUE(middler_->originBytes.empty());
    EXPECT_TRUE(middler_->toClient.empty());
    EXPECT_TRUE(middler_->pendingActions.empty());
    EXPECT_EQ(middler_->originPasses, 0);
    EXPECT_EQ(middler_->clientWritesDone, 0);
    EXPECT_EQ(middler_->stops, stopped);
    EXPECT_EQ(socket_->reads, 0);
    EXPECT_TRUE(socket_->writes.empty());
    EXPECT_TRUE(owner_->readsFor.empty());
    EXPECT_TRUE(owner_->toOrigin.empty());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(glue->mitmProcessorSession());
    EXPECT_FALSE(glue->mitmProcessorRecord());
    // What outlives the close.
    EXPECT_EQ(glue->peerName(), "www.example.test");
    EXPECT_EQ(glue->delegate(), owner_);
}

TEST_F(TUNTLSMiddlerTest, CloseTwiceStopsTheMiddlerAndClosesTheProcessorOnce) {
    auto glue = makeGlue();
    ASSERT_TRUE(glue);
    std::thread other([&] { glue->close(); });
    glue->close();
    other.join();
    glue->close();
    glue.reset();  // destruction closes too
    EXPECT_EQ(middler_->stops, 1);
    // The processor closes on the middler's queue: one wait for it.
    EXPECT_EQ(middler_->queueWaits, 1);
}

TEST_F(TUNTLSMiddlerTest, AScheduledDisconnectReachesTheOwnerOnlyWhileTheGlueExists) {
    auto kept = makeGlue();
    auto dropped = makeGlue();
    ASSERT_TRUE(kept && dropped);
    // The dropped glue's second was due first; the kept one's report
    // comes after it would have.
    dropped->mitmProcessorScheduleDisconnect();
    dropped->close();
    dropped.reset();
    kept->mitmProcessorScheduleDisconnect();
    ASSERT_TRUE(owner_->waitForFailure(30s));
    std::this_thread::sleep_for(1500ms);
    std::lock_guard guard(owner_->lock);
    EXPECT_EQ(owner_->failedBy, std::vector<QVTUNTLSMiddler*>{kept.get()});
}

TEST_F(TUNTLSMiddlerTest, AGlueWhoseMiddlerCannotBeMadeIsNotMade) {
    EXPECT_FALSE(
        QVTUNTLSMiddler::create([](std::weak_ptr<QVTLSMiddlerDelegate>) { return nullptr; },
                                socket_, "www.example.test", session_, record_, 1, false));
    // The real middler refuses a name no TLS server name can carry.
    const std::string tooLong = std::string(300, 'a') + ".example.test";
    EXPECT_FALSE(QVTUNTLSMiddler::create(socket_, tooLong, false, true, nullptr, session_, record_,
                                         1, false));
    auto made = QVTUNTLSMiddler::create(socket_, "www.example.test", false, true, nullptr, session_,
                                        record_, 1, false);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->tlsMiddler());
    EXPECT_TRUE(made->mitmProcessor());
    made->close();
}

TEST_F(TUNTLSMiddlerTest, TheOriginsCloseIsTakenOverOnlyWhileTheClientStillHasOutputComing) {
    struct Case {
        const char* name;
        bool handshakeComplete;
        bool outputPending;
        bool takenOver;
    };
    const Case cases[] = {
        {"before the client's handshake", false, true, false},
        {"output still on its way to the client", true, true, true},
        {"nothing pending: the owner closes", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_ = std::make_shared<RecordingOwner>();
        auto glue = makeGlue();
        ASSERT_TRUE(glue);
        middler_->handshakeComplete = c.handshakeComplete;
        middler_->outputPending = c.outputPending;
        EXPECT_EQ(glue->upstreamDidClose(), c.takenOver);
        EXPECT_EQ(middler_->drainCallbacks.size(), c.takenOver ? 1u : 0u);
        if (!c.takenOver) continue;
        // Once the output is out, the owner hears that the flow is over.
        EXPECT_EQ(owner_->failures(), 0u);
        middler_->drainCallbacks.front()();
        EXPECT_TRUE(owner_->waitForFailure(30s));
        glue->close();
    }

    // The real middler, before any client byte: no handshake, no take-over.
    auto real = QVTUNTLSMiddler::create(socket_, "www.example.test", false, true, nullptr, session_,
                                        record_, 1, false);
    ASSERT_TRUE(real);
    EXPECT_FALSE(real->upstreamDidClose());
    real->close();
}

TEST_F(TUNTLSMiddlerTest, ASlowSideHoldsBackReadsOfTheOther) {
    auto glue = makeGlue();
    ASSERT_TRUE(glue);
    const std::string piece(512 * 1024, 'x');

    // Three pieces for the client, none written yet: past the window, the
    // origin is not read until writes complete.
    for (int i = 0; i < 3; ++i) glue->socketWriteData(bytes(piece));
    glue->delegateReadData();
    EXPECT_EQ(owner_->forwardReads(), 0u);
    glue->didWriteToClient();  // 1 MiB still out: within the window
    EXPECT_EQ(owner_->forwardReads(), 1u);
    glue->didWriteToClient();
    EXPECT_EQ(owner_->forwardReads(), 1u);  // nothing held any more

    // Three pieces for the origin that the tunnel has not taken: the client
    // is not read until the tunnel asks for more.
    for (int i = 0; i < 3; ++i) glue->delegateWriteData(bytes(piece));
    glue->socketReadData();
    EXPECT_EQ(socket_->reads, 0);
    glue->pumpForwardConnection();
    EXPECT_EQ(socket_->reads, 1);
    glue->socketReadData();
    EXPECT_EQ(socket_->reads, 2);
    glue->close();
}

// The relay counts its window by one report per write it made into the flow;
// the middler asks for the next origin read once for several batches taken
// in one pass, and that request answers all of them.
TEST_F(TUNTLSMiddlerTest, OneOriginReadRequestAnswersEveryBatchTaken) {
    auto glue = makeGlue();
    ASSERT_TRUE(glue);
    glue->receiveServerData(bytes("one"));
    glue->receiveServerData(bytes("two"));
    glue->receiveServerData(bytes("three"));
    glue->delegateReadData();
    EXPECT_EQ(owner_->forwardReads(), 3u);
    // A request with nothing taken since still asks once.
    glue->delegateReadData();
    EXPECT_EQ(owner_->forwardReads(), 4u);
    glue->close();
}

// A TUN flow's socket closes when more than its window is queued on it:
// writes past the window wait in the glue, in order, and go as earlier ones
// complete; one write always goes when none is out.
TEST_F(TUNTLSMiddlerTest, ClientWritesStayWithinTheSocketsWindow) {
    socket_->window = 100;
    auto glue = makeGlue();
    ASSERT_TRUE(glue);
    glue->socketWriteData(bytes(std::string(60, 'a')));
    glue->socketWriteData(bytes(std::string(60, 'b')));
    glue->socketWriteData(bytes(std::string(30, 'c')));
    EXPECT_EQ(socket_->writeCount(), 1u);
    glue->didWriteToClient();
    EXPECT_EQ(socket_->writeCount(), 3u);  // b and c fit together
    glue->socketWriteData(bytes(std::string(500, 'd')));
    EXPECT_EQ(socket_->writeCount(), 3u);
    glue->didWriteToClient();
    glue->didWriteToClient();
    EXPECT_EQ(socket_->writeCount(), 4u);  // alone, larger than the window
    std::string order;
    for (const auto& [data, tag] : socket_->writes) order += data.substr(0, 1);
    EXPECT_EQ(order, "abcd");
    // The middler hears of each completion as the socket reports it.
    EXPECT_EQ(middler_->clientWritesDone, 3);
    glue->close();
}

TEST_F(TUNTLSMiddlerTest, AMiddlerEndedByAFatalErrorEndsTheFlow) {
    auto glue = makeGlue();
    ASSERT_TRUE(glue);
    // The middler's wake-up after its forced close.
    middler_->closing = true;
    glue->delegateReadData();
    EXPECT_TRUE(owner_->waitForFailure(30s));
    EXPECT_EQ(owner_->forwardReads(), 0u);
    glue->close();
}

}  // namespace
