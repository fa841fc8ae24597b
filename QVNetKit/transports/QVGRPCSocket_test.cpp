#include "QVGRPCSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "GRPCTestPeers.h"
#include "QVGCDTCPSocket.h"
#include "QVTransportStack.h"
#include "SocketTestPeers.h"

using namespace std::chrono_literals;

namespace {

class Recorder : public QVTCPSocketDelegate {
public:
    std::mutex mutex;
    std::condition_variable changed;
    int connects = 0;
    int disconnects = 0;
    std::optional<QVError> error;
    std::vector<uint8_t> received;
    std::vector<int64_t> tags;
    std::weak_ptr<QVTCPSocketProtocol> socket;
    size_t reads = 0;

    void didConnectWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        ++connects;
        changed.notify_all();
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        {
            std::lock_guard lock(mutex);
            received.insert(received.end(), data.begin(), data.end());
            ++reads;
            changed.notify_all();
        }
        if (auto s = socket.lock()) s->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        tags.push_back(tag);
        changed.notify_all();
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        ++disconnects;
        error = e;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
};

struct Call {
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<QVGRPCSocket> socket;

    Call(const std::string& service, bool multi, const std::string& host, uint16_t port,
         const std::string& peerName = "localhost", bool skipVerify = false) {
        QVTransportSettings settings;
        settings.serverHost = host;
        settings.serverPort = port;
        settings.serverName = peerName;
        settings.skipVerify = skipVerify;
        settings.grpc = true;
        settings.grpcServiceName = service;
        settings.grpcMultiMode = multi;
        const QVTransportStack stack = QVTransportStack::build(QVGCDTCPSocket::create(), settings);
        socket = std::dynamic_pointer_cast<QVGRPCSocket>(stack.top);
        socket->setDelegate(rec);
        rec->socket = socket;
        stack.connect(settings);
    }
    ~Call() { socket->forceDisconnect(); }
    bool connected() {
        return rec->waitFor([&] { return rec->connects > 0 || rec->disconnects > 0; }) &&
               rec->connects == 1;
    }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

class GRPCSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!grpctest::pythonModuleAvailable("grpc") || !grpctest::pythonModuleAvailable("h2"))
            return;
        ASSERT_TRUE(sockettest::sharedPKI().ok);
        echo_ = std::make_unique<sockettest::TCPServer>(sockettest::TCPServer::echo);
        bridge_ = grpctest::grpcBridge(echo_->port());
        h2_ = grpctest::h2ResetServer();
    }
    static void TearDownTestSuite() {
        bridge_.reset();
        h2_.reset();
        echo_.reset();
    }
    void SetUp() override {
        if (!bridge_) GTEST_SKIP() << "python3-grpcio or python3-h2 missing";
        ASSERT_TRUE(bridge_->ready()) << bridge_->log();
        ASSERT_TRUE(h2_->ready()) << h2_->log();
    }
    static inline std::unique_ptr<sockettest::TCPServer> echo_;
    static inline std::unique_ptr<grpctest::ScriptPeer> bridge_, h2_;
};

}  // namespace

TEST_F(GRPCSocketTest, EchoesThroughAGRPCCallInBothModes) {
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "TunMulti" : "Tun");
        Call call("SERVICE", multi, "127.0.0.1", bridge_->port());
        // A second connect changes nothing.
        call.socket->connectTo("127.0.0.1", bridge_->port(), true, "localhost", false, false);
        ASSERT_TRUE(call.connected()) << (call.rec->error ? call.rec->error->message : "");
        EXPECT_EQ(call.socket->callPath(), multi ? "/SERVICE/TunMulti" : "/SERVICE/Tun");
        EXPECT_EQ(call.socket->callAuthority(), "localhost:" + std::to_string(bridge_->port()));
        EXPECT_TRUE(call.socket->isConnected());
        const auto payload = pattern(1u << 20, multi ? 2 : 1);
        call.socket->readData();
        for (size_t off = 0, tag = 0; off < payload.size(); off += 16384, ++tag)
            call.socket->write(std::span(payload).subspan(off, 16384), int64_t(tag));
        ASSERT_TRUE(call.rec->waitFor([&] { return call.rec->received.size() >= payload.size(); }))
            << call.rec->received.size();
        EXPECT_TRUE(call.rec->received == payload);
        std::vector<int64_t> tags(64);
        for (size_t i = 0; i < tags.size(); ++i) tags[i] = int64_t(i);
        EXPECT_EQ(call.rec->tags, tags);

        call.socket->disconnect();
        ASSERT_TRUE(call.rec->waitFor([&] { return call.rec->disconnects > 0; }));
        EXPECT_EQ(call.rec->error, std::nullopt);
        // Dropped without a report.
        const uint8_t late[] = {1, 2, 3};
        call.socket->write(late, 99);
        call.socket->readData();
        EXPECT_EQ(call.socket->state(), QVGRPCSocket::Closed);
        EXPECT_EQ(call.rec->connects, 1);
        EXPECT_EQ(call.rec->disconnects, 1);
        EXPECT_EQ(call.rec->tags.size(), 64u);
    }
}

TEST_F(GRPCSocketTest, AnIPv6HostIsTheServerNameInBrackets) {
    Call call("SERVICE", false, "::1", bridge_->port(), "", true);
    ASSERT_TRUE(call.connected()) << (call.rec->error ? call.rec->error->message : "");
    EXPECT_EQ(call.socket->callAuthority(), "[::1]:" + std::to_string(bridge_->port()));
    const uint8_t hello[] = {'h', 'i'};
    call.socket->readData();
    call.socket->write(hello, 0);
    ASSERT_TRUE(call.rec->waitFor([&] { return call.rec->received.size() >= 2; }));
    EXPECT_EQ(call.rec->received, std::vector<uint8_t>(hello, hello + 2));
}

TEST_F(GRPCSocketTest, FailuresEndTheCallWithTheirErrors) {
    struct Case {
        const char* name;
        bool grpcPeer;
        std::string service;
        QVError error;
    };
    const std::vector<Case> cases = {
        {"grpc-status", true, "FAIL", QVError{"QVGRPCSocket", 14, "gRPC status 14: bridge down"}},
        {"reset", false, "SERVICE", QVError{"QVHTTP2Client", 8, "HTTP/2 stream closed: 8"}},
        {"status", false, "status", QVError{"QVHTTP2Client", 503, "HTTP/2 status 503"}},
    };
    for (const auto& c : cases) {
        for (bool multi : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (multi ? " multi" : " single"));
            Call call(c.service, multi, "127.0.0.1", (c.grpcPeer ? bridge_ : h2_)->port());
            // Reads are the owner's: the end is seen once it asks for data.
            ASSERT_TRUE(call.connected());
            call.socket->readData();
            ASSERT_TRUE(call.rec->waitFor([&] { return call.rec->disconnects > 0; }));
            EXPECT_EQ(call.rec->error, c.error);
            EXPECT_EQ(call.rec->disconnects, 1);
        }
    }
}

TEST_F(GRPCSocketTest, AWriteAboveTheMessageBoundFailsTheCall) {
    Call call("SERVICE", false, "127.0.0.1", bridge_->port());
    ASSERT_TRUE(call.connected());
    std::vector<uint8_t> big(QVGRPCSocket::kMaximumWriteBytes + 1, 1);
    call.socket->write(big, 1);
    ASSERT_TRUE(call.rec->waitFor([&] { return call.rec->disconnects > 0; }));
    EXPECT_EQ(call.rec->error,
              (QVError{"QVGRPCSocket", -1103, "gRPC outbound buffer exceeded its limit"}));
    EXPECT_TRUE(call.rec->tags.empty());
}

namespace {

uint64_t fnv1a(uint64_t hash, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}
constexpr uint64_t kFNVOffset = 14695981039346656037ull;

// Writes `total` bytes, never more than `inFlight` writes unreported, and
// never reads. Samples the socket's unsent bytes at every report.
class PacedWriter : public QVTCPSocketDelegate {
public:
    static constexpr size_t kChunk = 256 * 1024;
    static constexpr int kInFlight = 2;

    explicit PacedWriter(uint64_t total) : total_(total) {
        for (uint32_t i = 0; i < 7; ++i) chunks_.push_back(pattern(kChunk, 100 + i));
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false, disconnected = false;
    std::optional<QVError> error;
    uint64_t maxUnsent = 0;
    uint64_t checksum = kFNVOffset;
    std::vector<int64_t> tags;
    std::weak_ptr<QVGRPCSocket> socket;

    void didConnectWith(QVTCPSocketProtocol*) override {
        {
            std::lock_guard lock(mutex);
            connected = true;
        }
        for (int i = 0; i < kInFlight; ++i) writeNext();
    }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        if (auto s = socket.lock()) {
            const uint64_t unsent = s->unsentBytes();
            std::lock_guard lock(mutex);
            maxUnsent = std::max(maxUnsent, unsent);
        }
        writeNext();
    }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        tags.push_back(tag);
        changed.notify_all();
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        disconnected = true;
        error = e;
        changed.notify_all();
    }

private:
    void writeNext() {
        auto s = socket.lock();
        if (!s || written_ >= total_) return;
        const auto& chunk = chunks_[next_ % chunks_.size()];
        const size_t n = size_t(std::min<uint64_t>(chunk.size(), total_ - written_));
        const auto bytes = std::span(chunk).first(n);
        {
            std::lock_guard lock(mutex);
            checksum = fnv1a(checksum, bytes);
        }
        written_ += n;
        s->write(bytes, int64_t(next_++));
    }

    const uint64_t total_;
    uint64_t written_ = 0;
    uint64_t next_ = 0;
    std::vector<std::vector<uint8_t>> chunks_;
};

}  // namespace

TEST_F(GRPCSocketTest, AWriterPacedByReportsIsSlowedBySlowServerNotFailed) {
    // Reads in pauses: every 4 MiB it stops reading for a while, so the
    // bridge, its windows and the socket buffers fill up behind it. (The
    // sizes are kept small: every byte also crosses a Python bridge, which a
    // loaded machine slows down most.)
    struct Sunk {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t bytes = 0;
        uint64_t checksum = kFNVOffset;
    };
    auto sunk = std::make_shared<Sunk>();
    sockettest::TCPServer slow([sunk](int fd) {
        std::vector<uint8_t> buffer(1 << 16);
        uint64_t sincePause = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            {
                std::lock_guard lock(sunk->mutex);
                sunk->checksum = fnv1a(sunk->checksum, std::span(buffer).first(size_t(n)));
                sunk->bytes += uint64_t(n);
                sunk->changed.notify_all();
            }
            if ((sincePause += uint64_t(n)) >= (uint64_t{4} << 20)) {
                sincePause = 0;
                std::this_thread::sleep_for(200ms);
            }
        }
    });
    auto slowBridge = grpctest::grpcBridge(slow.port());
    ASSERT_TRUE(slowBridge->ready()) << slowBridge->log();
    // Multi mode packs the same writes; a shorter run shows it paced too.
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "TunMulti" : "Tun");
        const uint64_t kTotal = multi ? uint64_t{16} << 20 : uint64_t{32} << 20;
        {
            std::lock_guard lock(sunk->mutex);
            sunk->bytes = 0;
            sunk->checksum = kFNVOffset;
        }
        auto writer = std::make_shared<PacedWriter>(kTotal);
        QVTransportSettings settings;
        settings.serverHost = "127.0.0.1";
        settings.serverPort = slowBridge->port();
        settings.serverName = "localhost";
        settings.grpc = true;
        settings.grpcServiceName = "SERVICE";
        settings.grpcMultiMode = multi;
        const QVTransportStack stack = QVTransportStack::build(QVGCDTCPSocket::create(), settings);
        auto socket = std::dynamic_pointer_cast<QVGRPCSocket>(stack.top);
        ASSERT_TRUE(socket);
        writer->socket = socket;
        socket->setDelegate(writer);
        stack.connect(settings);

        const size_t writes = kTotal / PacedWriter::kChunk;
        const auto done = [&] {
            std::scoped_lock both(sunk->mutex, writer->mutex);
            return (sunk->bytes >= kTotal && writer->tags.size() >= writes) || writer->disconnected;
        };
        // Fails on a stall, with where it stalled, well before the test
        // runner's own limit would end the process without a word.
        const auto progress = [&] {
            std::scoped_lock both(sunk->mutex, writer->mutex);
            return sunk->bytes + writer->tags.size();
        };
        auto lastProgress = std::chrono::steady_clock::now();
        for (uint64_t seen = progress(); !done();) {
            {
                std::unique_lock lock(writer->mutex);
                writer->changed.wait_for(lock, 100ms);
            }
            if (const uint64_t now = progress(); now != seen) {
                seen = now;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress > 20s) {
                break;
            }
        }
        const uint64_t unsent = socket->unsentBytes();
        std::scoped_lock lock(sunk->mutex, writer->mutex);
        ASSERT_EQ(sunk->bytes, kTotal)
            << (writer->error ? writer->error->message : "no error") << "; "
            << writer->tags.size() << " of " << writes << " writes reported, " << unsent
            << " bytes unsent in the call, no progress for 20 s";
        EXPECT_FALSE(writer->disconnected);
        EXPECT_EQ(sunk->checksum, writer->checksum);
        // A report leaves at most the low-water mark unsent, and the writer
        // adds at most its writes in flight (with their message framing).
        EXPECT_LE(writer->maxUnsent, QVGRPCSocket::kWriteConfirmLowWaterBytes +
                                         PacedWriter::kInFlight * (PacedWriter::kChunk + 64));
        std::vector<int64_t> tags(writes);
        for (size_t i = 0; i < tags.size(); ++i) tags[i] = int64_t(i);
        EXPECT_EQ(writer->tags, tags);
        socket->forceDisconnect();
    }
}
