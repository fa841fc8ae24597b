// The HTTP/3 client against real HTTP/3 servers on loopback (caddy and
// gtlsserver, with the test CA's certificate): downloads checked by SHA-256,
// many requests on one connection, request bodies, and every bound refused
// with its own error while the connection goes on. Refusals that happen
// before anything is queued are checked without a server.

#include "QVHTTP3Client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <thread>

#include "QUICTestPeers.h"
#include "QUICTestServer.h"
#include "QVLogTestSupport.h"
#include "QVQPACKEncoder.h"
#include "QVSSLUtils.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Headers = QVHTTP3Client::Headers;

std::string sha256(std::span<const uint8_t> data) {
    uint8_t out[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[out[i] >> 4];
        s += digits[out[i] & 15];
    }
    return s;
}

struct Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
    std::string hex() {
        uint8_t out[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, out, &n);
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < n; ++i) {
            s += digits[out[i] >> 4];
            s += digits[out[i] & 15];
        }
        return s;
    }
};

std::string content(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    sockettest::ByteStream(seed).fill(reinterpret_cast<uint8_t*>(out.data()), size);
    return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Response {
    int64_t status = -1;
    std::optional<Headers> headers;
    std::optional<Bytes> body;
    std::optional<QVError> error;
    std::thread::id thread;
};

// A completion that can be waited for, and that notes how often it ran.
struct Waiter {
    std::promise<Response> promise;
    std::future<Response> future = promise.get_future();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    QVHTTP3Client::Completion completion() {
        return [this, calls = calls](int64_t status, std::optional<Headers> headers,
                                     std::optional<Bytes> body, std::optional<QVError> error) {
            if (calls->fetch_add(1) == 0)
                promise.set_value(Response{status, std::move(headers), std::move(body),
                                           std::move(error), std::this_thread::get_id()});
        };
    }
    // Bounded: a response that never comes fails the test instead of hanging it.
    Response get(std::chrono::seconds limit = 30s) {
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return {};
        }
        return future.get();
    }
};

struct ConnectResult {
    bool success = false;
    std::optional<QVError> error;
};

ConnectResult connectClient(const std::shared_ptr<QVHTTP3Client>& client) {
    auto promise = std::make_shared<std::promise<ConnectResult>>();
    auto future = promise->get_future();
    client->connectWithCompletion([promise](bool success, std::optional<QVError> error) {
        promise->set_value({success, std::move(error)});
    });
    if (future.wait_for(30s) != std::future_status::ready) return {false, std::nullopt};
    return future.get();
}

// Holds the client's queue until released, so that admitted work piles up.
class QueueBlock {
public:
    explicit QueueBlock(const qv::dispatch::QueuePtr& queue) {
        queue->async([gate = gate_] { gate->wait(); });
    }
    ~QueueBlock() { release(); }
    void release() {
        if (!released_) gate_->signal();
        released_ = true;
    }

private:
    std::shared_ptr<qv::dispatch::Semaphore> gate_ = std::make_shared<qv::dispatch::Semaphore>(0);
    bool released_ = false;
};

void expectError(const std::optional<QVError>& error, int64_t code, const std::string& message) {
    ASSERT_TRUE(error) << "expected " << code;
    EXPECT_EQ(error->domain, "QVHTTP3Client");
    EXPECT_EQ(error->code, code) << error->message;
    EXPECT_EQ(error->message, message);
}

// ---- Wire helpers -------------------------------------------------------------

TEST(QVHTTP3ClientTest, WritesTheFixedSettingsAndStreamPreambles) {
    EXPECT_EQ(QVHTTP3Client::encodeSettingsFrame(), (Bytes{0x04, 0x04, 0x01, 0x00, 0x07, 0x00}));
    const auto preambles = QVHTTP3Client::unidirectionalStreamPreambles();
    ASSERT_EQ(preambles.size(), 3u);
    EXPECT_EQ(preambles[0], (Bytes{0x00, 0x04, 0x04, 0x01, 0x00, 0x07, 0x00}));
    EXPECT_EQ(preambles[1], (Bytes{0x02}));
    EXPECT_EQ(preambles[2], (Bytes{0x03}));
}

TEST(QVHTTP3ClientTest, VarintsTakeTheShortestFormAndReadBack) {
    const std::vector<std::pair<uint64_t, size_t>> cases = {
        {0, 1},     {63, 1},         {64, 2},         {16383, 2},
        {16384, 4}, {1073741823, 4}, {1073741824, 8}, {(uint64_t{1} << 62) - 1, 8}};
    for (const auto& [value, length] : cases) {
        const Bytes encoded = QVHTTP3Client::encodeVarint(value);
        EXPECT_EQ(encoded.size(), length) << value;
        Bytes shifted = {0xAA};
        shifted.insert(shifted.end(), encoded.begin(), encoded.end());
        uint64_t consumed = 0;
        EXPECT_EQ(QVHTTP3Client::decodeVarint(shifted, 1, &consumed), value);
        EXPECT_EQ(consumed, length);
        if (length > 1) {
            shifted.pop_back();
            EXPECT_EQ(QVHTTP3Client::decodeVarint(shifted, 1, &consumed), 0u);
            EXPECT_EQ(consumed, 0u);
        }
    }
    uint64_t consumed = 7;
    EXPECT_EQ(QVHTTP3Client::decodeVarint(Bytes{0x25}, 1, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
}

// ---- Refusals and admission without a server ---------------------------------------

TEST(QVHTTP3ClientTest, RefusesBadRequestsOnTheCallersThread) {
    auto client = QVHTTP3Client::create("127.0.0.1", 9, "", true);
    const Headers big = {{"x-big", std::string(65536, 'a')}};
    struct Case {
        const char* name;
        std::string method, path;
        Headers headers;
        std::optional<Bytes> body;
        int64_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no method", "", "/", {}, std::nullopt, -18, "Invalid HTTP/3 request metadata"},
        {"no path", "GET", "", {}, std::nullopt, -18, "Invalid HTTP/3 request metadata"},
        {"body 1048577",
         "POST",
         "/",
         {},
         Bytes(1048577, 1),
         -19,
         "HTTP/3 request body exceeded its limit"},
        {"headers over 64 KiB", "GET", "/", big, std::nullopt, -20,
         "HTTP/3 request headers exceeded their limit"},
        {"many headers over 64 KiB", "GET", "/",
         [] {
             Headers h;
             for (int i = 0; i < 700; ++i) h["x-h" + std::to_string(i)] = std::string(90, 'v');
             return h;
         }(),
         std::nullopt, -20, "HTTP/3 request headers exceeded their limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waiter waiter;
        client->sendRequestWithMethod(c.method, c.path, c.headers, c.body, waiter.completion());
        ASSERT_EQ(waiter.future.wait_for(0s), std::future_status::ready) << "not refused at once";
        const Response r = waiter.get();
        EXPECT_EQ(r.thread, std::this_thread::get_id());
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.headers);
        EXPECT_FALSE(r.body);
        expectError(r.error, c.code, c.message);
    }
    EXPECT_EQ(client->admittedRequestCount(), 0u);

    auto hostless = QVHTTP3Client::create("", 9, "", true);
    Waiter waiter;
    hostless->sendRequestWithMethod("GET", "/", {}, std::nullopt, waiter.completion());
    expectError(waiter.get().error, -18, "Invalid HTTP/3 request metadata");

    // A body of exactly 1 MiB is admitted; without a connection it then
    // fails on the queue.
    Waiter admitted;
    client->sendRequestWithMethod("POST", "/", {}, Bytes(1048576, 1), admitted.completion());
    const Response r = admitted.get();
    EXPECT_NE(r.thread, std::this_thread::get_id());
    expectError(r.error, -2, "Not connected");
    EXPECT_EQ(client->admittedRequestCount(), 0u);
    EXPECT_EQ(client->admittedRequestBytes(), 0u);
}

TEST(QVHTTP3ClientTest, AdmitsAtMost64RequestsAndTheirBytes) {
    auto client = QVHTTP3Client::create("127.0.0.1", 9, "", true);
    {
        QueueBlock block(client->queue());
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (int i = 0; i < 64; ++i) {
            waiters.push_back(std::make_unique<Waiter>());
            client->sendRequestWithMethod("GET", "/", {}, std::nullopt,
                                          waiters.back()->completion());
        }
        EXPECT_EQ(client->admittedRequestCount(), 64u);
        Waiter refused;
        client->sendRequestWithMethod("GET", "/", {}, std::nullopt, refused.completion());
        expectError(refused.get().error, -23, "Too many concurrent HTTP/3 requests");
        block.release();
        for (auto& w : waiters) expectError(w->get().error, -2, "Not connected");
        for (auto& w : waiters) EXPECT_EQ(*w->calls, 1);
    }
    EXPECT_EQ(client->admittedRequestCount(), 0u);
    Waiter next;
    client->sendRequestWithMethod("GET", "/", {}, std::nullopt, next.completion());
    expectError(next.get().error, -2, "Not connected");

    // 31 bodies of 1 MiB with their headers fit in 32 MiB; a 32nd does not.
    {
        QueueBlock block(client->queue());
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (int i = 0; i < 31; ++i) {
            waiters.push_back(std::make_unique<Waiter>());
            client->sendRequestWithMethod("POST", "/", {}, Bytes(1048576, 2),
                                          waiters.back()->completion());
        }
        EXPECT_EQ(client->admittedRequestCount(), 31u);
        Waiter refused;
        client->sendRequestWithMethod("POST", "/", {}, Bytes(1048576, 2), refused.completion());
        expectError(refused.get().error, -24, "HTTP/3 admitted request bytes exceeded their limit");
        block.release();
        for (auto& w : waiters) expectError(w->get().error, -2, "Not connected");
    }
    EXPECT_EQ(client->admittedRequestCount(), 0u);
    EXPECT_EQ(client->admittedRequestBytes(), 0u);
}

TEST(QVHTTP3ClientTest, BoundsConnectWaitersAndCancelsThemOnDisconnect) {
    // A port that takes datagrams and never answers: the connection attempt
    // stays under way until it is cancelled.
    quictest::UDPRelay blackHole(0);
    auto client = QVHTTP3Client::create("127.0.0.1", blackHole.port(), "localhost", false);
    std::mutex mutex;
    std::vector<ConnectResult> results;
    auto record = [&](bool success, std::optional<QVError> error) {
        std::lock_guard lock(mutex);
        results.push_back({success, std::move(error)});
    };
    {
        QueueBlock block(client->queue());
        for (int i = 0; i < 256; ++i) client->connectWithCompletion(record);
        EXPECT_EQ(client->admittedConnectWaiterCount(), 256u);
        std::optional<QVError> refused;
        std::thread::id thread;
        client->connectWithCompletion([&](bool success, std::optional<QVError> error) {
            EXPECT_FALSE(success);
            refused = std::move(error);
            thread = std::this_thread::get_id();
        });
        expectError(refused, -22, "Too many pending HTTP/3 connection waiters");
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
    ASSERT_TRUE(sockettest::waitUntil(
        [&] { return blackHole.received(quictest::UDPRelay::toServer) > 0; }));
    EXPECT_EQ(client->pendingConnectCompletions().size(), 256u);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(results.empty());
    }
    client->disconnect();
    ASSERT_TRUE(sockettest::waitUntil([&] {
        std::lock_guard lock(mutex);
        return results.size() == 256;
    }));
    for (const auto& r : results) {
        EXPECT_FALSE(r.success);
        expectError(r.error, -5, "Cancelled");
    }
    EXPECT_EQ(client->admittedConnectWaiterCount(), 0u);
    EXPECT_FALSE(client->socket());
}

TEST(QVHTTP3ClientTest, ASilentServerTimesTheConnectOut) {
    // With one address there is no candidate race: the client's own 5 s
    // deadline ends the attempt.
    quictest::UDPRelay blackHole(0);
    auto client = QVHTTP3Client::create("127.0.0.1", blackHole.port(), "localhost", false);
    const ConnectResult failed = connectClient(client);
    EXPECT_FALSE(failed.success);
    expectError(failed.error, -15, "HTTP/3 connection timed out");
    EXPECT_FALSE(client->socket());
    EXPECT_FALSE(client->connectDeadlineTimer());
    EXPECT_EQ(client->admittedConnectWaiterCount(), 0u);
}

TEST(QVHTTP3ClientTest, PassesTheConnectionsOwnErrorOn) {
    if (!sockettest::sharedPKI().ok || !quictest::GtlsServer::available())
        GTEST_SKIP() << "gtlsserver not installed";
    QVSSLUtils::reloadTrustStore();
    quictest::GtlsServer server(sockettest::sharedPKI());
    ASSERT_TRUE(server.ready()) << server.log();
    // A name the server's certificate does not carry.
    auto client = QVHTTP3Client::create("127.0.0.1", server.port(), "other.example", false);
    const ConnectResult failed = connectClient(client);
    EXPECT_FALSE(failed.success);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain, "QVQUIC") << failed.error->message;
    EXPECT_FALSE(client->socket());
    EXPECT_EQ(client->admittedConnectWaiterCount(), 0u);

    // The same server under the certificate's name is reached.
    auto verified = QVHTTP3Client::create("127.0.0.1", server.port(), "localhost", false);
    EXPECT_TRUE(connectClient(verified).success);
}

// ---- Against real servers ----------------------------------------------------------

enum class Peer { caddy, gtlsserver };

std::string peerName(const testing::TestParamInfo<Peer>& info) {
    return info.param == Peer::caddy ? "caddy" : "gtlsserver";
}

// One server of either kind, with files put into its document root.
class Server {
public:
    explicit Server(Peer peer, std::optional<quictest::Caddy::ReverseProxy> proxy = {}) {
        const auto& pki = sockettest::sharedPKI();
        QVSSLUtils::reloadTrustStore();
        if (peer == Peer::caddy)
            caddy_ = std::make_unique<quictest::Caddy>(pki, proxy);
        else
            gtls_ = std::make_unique<quictest::GtlsServer>(pki);
    }
    static bool available(Peer peer) {
        return sockettest::sharedPKI().ok &&
               (peer == Peer::caddy ? quictest::Caddy::available()
                                    : quictest::GtlsServer::available());
    }
    bool ready() const { return caddy_ ? caddy_->ready() : gtls_->ready(); }
    uint16_t port() const { return caddy_ ? caddy_->port() : gtls_->port(); }
    void put(const std::string& name, const std::string& data) const {
        if (caddy_)
            caddy_->put(name, data);
        else
            gtls_->put(name, data);
    }
    std::string log() const { return caddy_ ? caddy_->log() : gtls_->log(); }

private:
    std::unique_ptr<quictest::Caddy> caddy_;
    std::unique_ptr<quictest::GtlsServer> gtls_;
};

class QVHTTP3ClientPeerTest : public testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        if (!Server::available(GetParam())) GTEST_SKIP() << "server not installed";
        server_ = std::make_unique<Server>(GetParam());
        ASSERT_TRUE(server_->ready()) << server_->log();
        // Verified against the test CA under the certificate's name.
        client_ = QVHTTP3Client::create("127.0.0.1", server_->port(), "localhost", false);
        const ConnectResult connected = connectClient(client_);
        ASSERT_TRUE(connected.success) << (connected.error ? connected.error->message : "");
    }

    Response get(const std::string& path, uint64_t limit = 1048576) {
        Waiter waiter;
        client_->sendRequestWithMethod("GET", path, {{"Accept", "*/*"}}, std::nullopt, limit,
                                       waiter.completion());
        return waiter.get();
    }

    std::unique_ptr<Server> server_;
    std::shared_ptr<QVHTTP3Client> client_;
};

TEST_P(QVHTTP3ClientPeerTest, GetsOneMebibyteBuffered) {
    const std::string data = content(1048576, 11);
    server_->put("one.bin", data);
    const Response r = get("/one.bin");
    EXPECT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(r.body->size(), data.size());
    EXPECT_EQ(sha256(*r.body), sha256(bytesOf(data)));
    ASSERT_TRUE(r.headers);
    EXPECT_EQ(r.headers->at(":status"), "200");
    EXPECT_EQ(client_->bufferedResponseBytes(), 0u);
    EXPECT_EQ(client_->admittedRequestCount(), 0u);
    EXPECT_TRUE(client_->requests().empty());

    // A missing file: a complete response, not a failure.
    const Response missing = get("/missing.bin");
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.status, 404);
}

TEST_P(QVHTTP3ClientPeerTest, RefusesAResponseBodyOverItsLimitAndGoesOn) {
    server_->put("513.bin", content(513, 3));
    server_->put("512.bin", content(512, 4));
    server_->put("two.bin", content(2 * 1048576, 5));
    const auto socket = client_->socket();

    const Response over = get("/513.bin", 512);
    EXPECT_EQ(over.status, 0);
    expectError(over.error, -11, "HTTP/3 response body exceeded its limit");
    // The limit is at most 1 MiB whatever the caller asks.
    const Response big = get("/two.bin", 8 * 1048576);
    expectError(big.error, -11, "HTTP/3 response body exceeded its limit");

    const Response fits = get("/512.bin", 512);
    EXPECT_FALSE(fits.error);
    EXPECT_EQ(fits.status, 200);
    ASSERT_TRUE(fits.body);
    EXPECT_EQ(fits.body->size(), 512u);
    EXPECT_EQ(client_->socket(), socket) << "one connection throughout";
    EXPECT_EQ(client_->bufferedResponseBytes(), 0u);
}

TEST_P(QVHTTP3ClientPeerTest, Runs100StreamingRequestsAtOnceOnOneConnection) {
    constexpr int kCount = 100;
    std::vector<std::string> files;
    for (int i = 0; i < kCount; ++i) {
        files.push_back(content(10000 + i * 97, 100 + i));
        server_->put("f" + std::to_string(i), files.back());
    }
    struct Got {
        int64_t status = 0;
        Bytes body;
        bool closed = false;
        std::optional<QVError> error;
    };
    std::mutex mutex;
    std::vector<Got> got(kCount);
    const auto socket = client_->socket();
    for (int i = 0; i < kCount; ++i) {
        const int64_t id = client_->openStreamWithMethod(
            "GET", "/f" + std::to_string(i), {}, false,
            [&, i](int64_t status, Headers) {
                std::lock_guard lock(mutex);
                got[i].status = status;
            },
            [&, i](Bytes bytes) {
                std::lock_guard lock(mutex);
                got[i].body.insert(got[i].body.end(), bytes.begin(), bytes.end());
            },
            [&, i](std::optional<QVError> error) {
                std::lock_guard lock(mutex);
                got[i].closed = true;
                got[i].error = std::move(error);
            });
        ASSERT_GE(id, 0) << i;
    }
    ASSERT_TRUE(sockettest::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return std::all_of(got.begin(), got.end(), [](const Got& g) { return g.closed; });
        },
        60s));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_FALSE(got[i].error) << i << " " << got[i].error->message;
        EXPECT_EQ(got[i].status, 200) << i;
        EXPECT_EQ(sha256(got[i].body), sha256(bytesOf(files[i]))) << i;
    }
    EXPECT_EQ(client_->socket(), socket);
    EXPECT_TRUE(client_->requests().empty());
}

TEST_P(QVHTTP3ClientPeerTest, Runs64BufferedRequestsAtOnce) {
    std::vector<std::string> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back(content(30000 + i, 300 + i));
        server_->put("b" + std::to_string(i), files.back());
    }
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 64; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        client_->sendRequestWithMethod("GET", "/b" + std::to_string(i), {}, std::nullopt,
                                       waiters.back()->completion());
    }
    for (int i = 0; i < 64; ++i) {
        const Response r = waiters[i]->get(60s);
        EXPECT_FALSE(r.error) << i << " " << r.error->message;
        EXPECT_EQ(r.status, 200);
        ASSERT_TRUE(r.body) << i;
        EXPECT_EQ(sha256(*r.body), sha256(bytesOf(files[i]))) << i;
    }
    EXPECT_EQ(client_->admittedRequestCount(), 0u);
    EXPECT_EQ(client_->bufferedResponseBytes(), 0u);
}

// Response frames made by hand reach the client on a request stream that the
// server leaves unanswered (the request body never ends), so every bound of
// the reading side meets a real connection and a real stream reset.
// gtlsserver only: it answers a request once its body is in, where caddy
// answers a POST to a file at once.
class QVHTTP3ClientGtlsTest : public QVHTTP3ClientPeerTest {};

TEST_P(QVHTTP3ClientGtlsTest, JudgesHandMadeResponseFrames) {
    auto frame = [](uint64_t type, const Bytes& payload) {
        Bytes out = QVHTTP3Client::encodeVarint(type);
        const Bytes length = QVHTTP3Client::encodeVarint(payload.size());
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    auto headers = [&](const std::string& status) {
        return frame(0x01, *QVQPACKEncoder().encodeHeaders({{":status", status}, {"x-a", "b"}}));
    };
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes lengthOnly = QVHTTP3Client::encodeVarint(0x01);
    for (uint8_t b : QVHTTP3Client::encodeVarint(65537)) lengthOnly.push_back(b);
    Bytes hugeData = QVHTTP3Client::encodeVarint(0x00);
    for (uint8_t b : QVHTTP3Client::encodeVarint(1114145)) hugeData.push_back(b);
    struct Case {
        const char* name;
        Bytes input;
        bool fin;
        int64_t status;  // delivered to onHead; -1: no head
        std::string body;
        std::optional<int64_t> code;
    };
    const std::vector<Case> cases = {
        {"200", concat({headers("200"), frame(0x00, bytesOf("hi"))}), true, 200, "hi", {}},
        {"a skipped type",
         concat({frame(0x21, Bytes(100, 7)), headers("204"), frame(0x21, {}),
                 frame(0x00, bytesOf("x"))}),
         true,
         204,
         "x",
         {}},
        {"99", headers("99"), true, 0, "", -17},
        {"1000", headers("1000"), true, 0, "", -17},
        {"a letter after the digits", headers("200a"), true, 0, "", -17},
        {"no headers", frame(0x00, bytesOf("x")), true, -1, "x", -17},
        {"cut off", concat({headers("200"), {0x00, 0x05, 'a'}}), true, 200, "", -14},
        {"headers announced over 64 KiB", lengthOnly, false, -1, "", -10},
        {"DATA over the frame bound", concat({headers("200"), hugeData}), false, 200, "", -11},
        {"undecodable headers", frame(0x01, {0x05, 0x00}), false, -1, "", -13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        int64_t status = -1;
        std::string body;
        int closes = 0;
        std::optional<QVError> closeError;
        const int64_t id = client_->openStreamWithMethod(
            "POST", "/never", {}, true,
            [&](int64_t s, Headers h) {
                std::lock_guard lock(mutex);
                status = s;
                EXPECT_EQ(h.at("x-a"), "b");
            },
            [&](Bytes b) {
                std::lock_guard lock(mutex);
                body.append(b.begin(), b.end());
            },
            [&](std::optional<QVError> e) {
                std::lock_guard lock(mutex);
                ++closes;
                closeError = std::move(e);
            });
        ASSERT_GE(id, 0);
        auto socket = client_->socket();
        client_->didReceiveStreamData(c.input, id, socket.get());
        if (c.fin) client_->didReceiveStreamFINForStreamID(id, socket.get());
        std::lock_guard lock(mutex);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body, c.body);
        if (c.code) {
            ASSERT_TRUE(closeError);
            EXPECT_EQ(closeError->code, *c.code) << closeError->message;
        } else {
            EXPECT_FALSE(closeError);
        }
        EXPECT_FALSE(client_->requests().count(id));
    }

    // cancelStream ends an open request with no error, once; on a stream
    // without a request it does nothing.
    int closes = 0;
    std::optional<QVError> closeError = QVError{};
    const int64_t id = client_->openStreamWithMethod("POST", "/never", {}, true, nullptr, nullptr,
                                                     [&](std::optional<QVError> e) {
                                                         ++closes;
                                                         closeError = std::move(e);
                                                     });
    ASSERT_GE(id, 0);
    client_->cancelStream(id);
    client_->cancelStream(id);
    client_->cancelStream(id + 4000);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(closeError);

    // Data from another connection than the current one is ignored.
    const int64_t other = client_->openStreamWithMethod(
        "POST", "/never", {}, true, nullptr, nullptr, [&](std::optional<QVError>) { ++closes; });
    client_->didReceiveStreamData(headers("200"), other, nullptr);
    client_->didReceiveStreamFINForStreamID(other, nullptr);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(client_->requests().count(other));
    client_->cancelStream(other);

    // The connection served all of that and still serves.
    server_->put("after", "after");
    const Response after = get("/after");
    EXPECT_FALSE(after.error);
    EXPECT_EQ(after.status, 200);
}

// gtlsserver answers a POST with the file at its path once the body is in
// (caddy's POSTs are checked through an echoing upstream below).
TEST_P(QVHTTP3ClientGtlsTest, PostsBodies) {
    const std::string data = content(4096, 21);
    server_->put("posted", data);
    for (const auto& body : {Bytes(1048576, 9), Bytes{}, Bytes{1}}) {
        SCOPED_TRACE(body.size());
        Waiter waiter;
        client_->sendRequestWithMethod("POST", "/posted", {{"Content-Type", "x/y"}}, body,
                                       waiter.completion());
        const Response r = waiter.get();
        EXPECT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(r.status, 200);
        ASSERT_TRUE(r.body);
        EXPECT_EQ(sha256(*r.body), sha256(bytesOf(data)));
    }
    // A streaming POST: the body in pieces, then its end.
    std::promise<std::optional<QVError>> closed;
    Bytes received;
    const int64_t id = client_->openStreamWithMethod(
        "POST", "/posted", {}, true, nullptr,
        [&](Bytes b) { received.insert(received.end(), b.begin(), b.end()); },
        [&](std::optional<QVError> e) { closed.set_value(std::move(e)); });
    ASSERT_GE(id, 0);
    for (int i = 0; i < 10; ++i) client_->writeBody(Bytes(30000, static_cast<uint8_t>(i)), id);
    client_->writeBody({}, id);  // nothing to send
    client_->finishBodyOnStream(id);
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(sha256(received), sha256(bytesOf(data)));
}

TEST_P(QVHTTP3ClientPeerTest, DisconnectEndsOpenRequestsAndWaitsForTheNextConnect) {
    // A streaming request that the server leaves open, and a buffered one.
    std::promise<std::optional<QVError>> closed;
    const int64_t id = client_->openStreamWithMethod(
        "POST", "/open", {}, true, nullptr, nullptr,
        [&](std::optional<QVError> e) { closed.set_value(std::move(e)); });
    ASSERT_GE(id, 0);
    client_->disconnect();
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    expectError(future.get(), -5, "Cancelled");
    EXPECT_FALSE(client_->socket());
    Waiter refused;
    client_->sendRequestWithMethod("GET", "/", {}, std::nullopt, refused.completion());
    expectError(refused.get().error, -2, "Not connected");
    EXPECT_EQ(client_->openStreamWithMethod("GET", "/", {}, false, nullptr, nullptr, nullptr), -1);

    // Nothing reconnects by itself; the next connect makes a new connection.
    const ConnectResult again = connectClient(client_);
    ASSERT_TRUE(again.success);
    server_->put("again", "again");
    const Response r = get("/again");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.status, 200);
    // Connected already: answered at once.
    EXPECT_TRUE(connectClient(client_).success);
    EXPECT_EQ(client_->admittedConnectWaiterCount(), 0u);
}

// gtlsserver allows 100 request streams at once and keeps these open: their
// bodies never end.
TEST_P(QVHTTP3ClientGtlsTest, ARequestWithoutAStreamFails) {
    std::vector<int64_t> open;
    std::atomic<int> closes{0};
    for (int i = 0; i < 100; ++i) {
        open.push_back(client_->openStreamWithMethod("POST", "/held", {}, true, nullptr, nullptr,
                                                     [&](std::optional<QVError>) { ++closes; }));
        ASSERT_GE(open.back(), 0) << i;
    }
    EXPECT_EQ(client_->openStreamWithMethod("GET", "/", {}, false, nullptr, nullptr,
                                            [&](std::optional<QVError>) { ++closes; }),
              -1);
    Waiter refused;
    client_->sendRequestWithMethod("GET", "/", {}, std::nullopt, refused.completion());
    const Response r = refused.get();
    EXPECT_EQ(r.status, 0);
    expectError(r.error, -3, "Failed to open stream");
    EXPECT_EQ(client_->admittedRequestCount(), 0u);
    EXPECT_EQ(closes, 0);
    for (int64_t id : open) client_->cancelStream(id);
    EXPECT_EQ(closes, 100);
}

INSTANTIATE_TEST_SUITE_P(Peers, QVHTTP3ClientPeerTest,
                         testing::Values(Peer::caddy, Peer::gtlsserver), peerName);
INSTANTIATE_TEST_SUITE_P(Peers, QVHTTP3ClientGtlsTest, testing::Values(Peer::gtlsserver), peerName);

// ---- caddy in front of an upstream of the test's own ------------------------

// An HTTP/1.1 upstream that reads one request and answers with what
// `answer` makes of its head and body (nothing: it keeps the connection
// open, unanswered, until the test ends).
class Upstream {
public:
    using Answer =
        std::function<std::optional<std::string>(const std::string& head, const std::string& body)>;
    explicit Upstream(Answer answer)
        : server_([answer = std::move(answer), this](int fd) {
              std::string head;
              char c;
              while (head.size() < 262144 && head.find("\r\n\r\n") == std::string::npos &&
                     ::recv(fd, &c, 1, 0) == 1)
                  head += c;
              size_t length = 0;
              std::string lower = head;
              std::transform(lower.begin(), lower.end(), lower.begin(),
                             [](unsigned char ch) { return std::tolower(ch); });
              const auto at = lower.find("content-length:");
              if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
              std::string body(length, '\0');
              size_t got = 0;
              while (got < length) {
                  const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
                  if (n <= 0) break;
                  got += static_cast<size_t>(n);
              }
              {
                  std::lock_guard lock(mutex_);
                  heads_.push_back(head);
              }
              const auto out = answer(head, body);
              if (!out) {
                  char sink;
                  while (::recv(fd, &sink, 1, 0) == 1) {
                  }
                  return;
              }
              size_t sent = 0;
              while (sent < out->size()) {
                  const ssize_t n =
                      ::send(fd, out->data() + sent, out->size() - sent, MSG_NOSIGNAL);
                  if (n <= 0) break;
                  sent += static_cast<size_t>(n);
              }
          }) {}
    uint16_t port() const { return server_.port(); }
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> heads_;
    sockettest::TCPServer server_;
};

std::string httpAnswer(const std::string& body, const std::string& extraHeaders = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

class QVHTTP3ClientCaddyProxyTest : public testing::Test {
protected:
    void start(Upstream::Answer answer) {
        if (!Server::available(Peer::caddy)) GTEST_SKIP() << "caddy not installed";
        upstream_ = std::make_unique<Upstream>(std::move(answer));
        server_ = std::make_unique<Server>(
            Peer::caddy,
            quictest::Caddy::ReverseProxy{"/up", "127.0.0.1:" + std::to_string(upstream_->port())});
        ASSERT_TRUE(server_->ready()) << server_->log();
        client_ = QVHTTP3Client::create("127.0.0.1", server_->port(), "localhost", false);
        const ConnectResult connected = connectClient(client_);
        ASSERT_TRUE(connected.success) << (connected.error ? connected.error->message : "");
    }

    std::unique_ptr<Upstream> upstream_;
    std::unique_ptr<Server> server_;
    std::shared_ptr<QVHTTP3Client> client_;
};

TEST_F(QVHTTP3ClientCaddyProxyTest, PostsBodiesThatComeBackAsTheyWent) {
    start([](const std::string&, const std::string& body) { return httpAnswer(body); });
    if (IsSkipped()) return;
    for (const auto& body : {bytesOf(content(1048576, 31)), Bytes{}, Bytes{'a'}}) {
        SCOPED_TRACE(body.size());
        Waiter waiter;
        client_->sendRequestWithMethod("POST", "/up", {{"X-Case", "Mixed"}}, body,
                                       waiter.completion());
        const Response r = waiter.get();
        EXPECT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.value_or(Bytes{}), body);
        const std::string head = upstream_->heads().back();
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_NE(lower.find("content-length: " + std::to_string(body.size())), std::string::npos)
            << head;
        EXPECT_NE(lower.find("x-case: mixed"), std::string::npos) << head;
    }
    // A GET carries no body and no content-length.
    Waiter get;
    client_->sendRequestWithMethod("GET", "/up", {}, std::nullopt, get.completion());
    const Response r = get.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body);
    std::string lower = upstream_->heads().back();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(lower.find("content-length: 0"), std::string::npos) << lower;

    // Streaming, in pieces.
    const Bytes sent = bytesOf(content(200000, 32));
    std::promise<std::optional<QVError>> closed;
    Bytes received;
    int64_t headStatus = 0;
    const int64_t id = client_->openStreamWithMethod(
        "POST", "/up", {{"content-length", std::to_string(sent.size())}}, true,
        [&](int64_t s, Headers) { headStatus = s; },
        [&](Bytes b) { received.insert(received.end(), b.begin(), b.end()); },
        [&](std::optional<QVError> e) { closed.set_value(std::move(e)); });
    ASSERT_GE(id, 0);
    for (size_t at = 0; at < sent.size(); at += 50000)
        client_->writeBody(std::span(sent).subspan(at, 50000), id);
    client_->finishBodyOnStream(id);
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(headStatus, 200);
    EXPECT_EQ(received, sent);
}

TEST_F(QVHTTP3ClientCaddyProxyTest, RefusesResponseHeadersOverTheirLimit) {
    start([](const std::string& head, const std::string&) {
        const bool big = head.find("GET /up?big") == 0;
        return httpAnswer("ok", "X-Big: " + std::string(big ? 70000 : 60000, 'h') + "\r\n");
    });
    if (IsSkipped()) return;
    Waiter big;
    client_->sendRequestWithMethod("GET", "/up?big", {}, std::nullopt, big.completion());
    const Response r = big.get();
    EXPECT_EQ(r.status, 0);
    expectError(r.error, -10, "HTTP/3 response headers exceeded their limit");

    Waiter fits;
    client_->sendRequestWithMethod("GET", "/up?fits", {}, std::nullopt, fits.completion());
    const Response ok = fits.get();
    EXPECT_FALSE(ok.error) << ok.error->message;
    EXPECT_EQ(ok.status, 200);
    ASSERT_TRUE(ok.headers);
    EXPECT_EQ(ok.headers->at("x-big").size(), 60000u);
}

TEST_F(QVHTTP3ClientCaddyProxyTest, AStalledResponseTimesOutAndTheConnectionGoesOn) {
    start([](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.find("GET /up?stall") == 0) return std::nullopt;
        return httpAnswer("fine");
    });
    if (IsSkipped()) return;
    const auto socket = client_->socket();
    Waiter stalled;
    client_->sendRequestWithMethod("GET", "/up?stall", {}, std::nullopt, stalled.completion());
    const Response r = stalled.get(60s);
    EXPECT_EQ(r.status, 0);
    expectError(r.error, -16, "HTTP/3 request timed out");
    EXPECT_TRUE(client_->requests().empty());

    Waiter next;
    client_->sendRequestWithMethod("GET", "/up?next", {}, std::nullopt, next.completion());
    const Response ok = next.get();
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(client_->socket(), socket);
}

// Response bytes made by hand reach buffered requests that the upstream
// never answers, so the response budgets meet real request streams.
TEST_F(QVHTTP3ClientCaddyProxyTest, BoundsBufferedResponseBytesPerRequestAndOverAll) {
    start([](const std::string&, const std::string&) -> std::optional<std::string> {
        return std::nullopt;
    });
    if (IsSkipped()) return;
    const auto socket = client_->socket();
    // Sends one stalled request; answers its stream once the client made it.
    auto stalled = [&](uint64_t limit, Waiter& waiter) {
        const auto before = client_->requests();
        client_->sendRequestWithMethod("GET", "/up", {}, std::nullopt, limit, waiter.completion());
        int64_t id = -1;
        EXPECT_TRUE(sockettest::waitUntil([&] {
            for (const auto& [streamID, context] : client_->requests())
                if (!before.count(streamID)) id = streamID;
            return id >= 0;
        }));
        return id;
    };
    auto unknownFrame = [](size_t payload) {
        Bytes out = QVHTTP3Client::encodeVarint(0x21);
        for (uint8_t b : QVHTTP3Client::encodeVarint(payload)) out.push_back(b);
        out.resize(out.size() + payload, 0x5A);
        return out;
    };

    // Per request: the body limit plus 128 KiB of stream bytes.
    {
        Waiter waiter;
        const int64_t id = stalled(512, waiter);
        ASSERT_GE(id, 0);
        const Bytes fits = unknownFrame(131584 - 5);  // 5 bytes of frame header
        ASSERT_EQ(fits.size(), 131584u);
        client_->didReceiveStreamData(fits, id, socket.get());
        EXPECT_EQ(client_->bufferedResponseBytes(), 131584u);
        client_->didReceiveStreamData(Bytes{0x21}, id, socket.get());
        const Response r = waiter.get();
        EXPECT_EQ(r.status, 0);
        expectError(r.error, -26, "HTTP/3 response exceeded its per-request limit");
        EXPECT_EQ(client_->bufferedResponseBytes(), 0u);
    }
    // Unparsed bytes of one request: at most 1,114,144.
    {
        Waiter waiter;
        const int64_t id = stalled(1048576, waiter);
        ASSERT_GE(id, 0);
        client_->didReceiveStreamData(Bytes(1114145, 0x40), id, socket.get());
        expectError(waiter.get().error, -8, "HTTP/3 response frame buffer exceeded its limit");
    }
    // Over all buffered requests: 32 MiB. Each of these holds an unfinished
    // DATA frame of 1,100,000 bytes; the 31st does not fit.
    {
        Bytes partial = QVHTTP3Client::encodeVarint(0x00);
        for (uint8_t b : QVHTTP3Client::encodeVarint(1048576)) partial.push_back(b);
        partial.resize(1100000, 0x11);
        std::vector<std::unique_ptr<Waiter>> waiters;
        std::vector<int64_t> ids;
        for (int i = 0; i < 31; ++i) {
            waiters.push_back(std::make_unique<Waiter>());
            ids.push_back(stalled(1048576, *waiters.back()));
            ASSERT_GE(ids.back(), 0);
        }
        for (int i = 0; i < 30; ++i) client_->didReceiveStreamData(partial, ids[i], socket.get());
        EXPECT_EQ(client_->bufferedResponseBytes(), 30u * 1100000);
        client_->didReceiveStreamData(partial, ids[30], socket.get());
        expectError(waiters[30]->get().error, -25,
                    "HTTP/3 aggregate response buffers exceeded their limit");
        // Once one gives its bytes back, the same bytes fit.
        client_->cancelStream(ids[0]);
        const Response cancelled = waiters[0]->get();
        EXPECT_EQ(cancelled.status, 0);
        EXPECT_FALSE(cancelled.error);
        Waiter last;
        const int64_t id = stalled(1048576, last);
        client_->didReceiveStreamData(partial, id, socket.get());
        EXPECT_EQ(client_->bufferedResponseBytes(), 30u * 1100000);
        client_->disconnect();
        for (int i = 1; i < 30; ++i) expectError(waiters[i]->get().error, -5, "Cancelled");
        expectError(last.get().error, -5, "Cancelled");
    }
    EXPECT_EQ(client_->bufferedResponseBytes(), 0u);
    EXPECT_EQ(client_->admittedRequestCount(), 0u);
    EXPECT_EQ(client_->admittedRequestBytes(), 0u);
}

// ---- Our own QUIC server: echoes and stalls ------------------------------------

// A server that echoes each request stream back shows what the client sends:
// the echo is read as a response whose HEADERS are the request's own (so it
// has no ":status") and whose DATA are the request body.
class QVHTTP3ClientEchoTest : public testing::Test {
protected:
    void SetUp() override {
        if (!sockettest::sharedPKI().ok) GTEST_SKIP() << "no test PKI";
        QVSSLUtils::reloadTrustStore();
        quictest::QUICTestServer::Options options;
        options.alpn = {"h3"};
        server_ = std::make_unique<quictest::QUICTestServer>(sockettest::sharedPKI(), options);
        ASSERT_TRUE(server_->ready());
        client_ = QVHTTP3Client::create("127.0.0.1", server_->port(), "localhost", false);
        const ConnectResult connected = connectClient(client_);
        ASSERT_TRUE(connected.success) << (connected.error ? connected.error->message : "");
        EXPECT_EQ(server_->negotiatedALPN(), "h3");
    }

    std::unique_ptr<quictest::QUICTestServer> server_;
    std::shared_ptr<QVHTTP3Client> client_;
};

TEST_F(QVHTTP3ClientEchoTest, SendsItsHeaderListAndBodyAsFrames) {
    struct Case {
        const char* name;
        std::string method;
        std::optional<Bytes> body;
        std::optional<std::string> contentLength;
    };
    const std::vector<Case> cases = {
        {"no body", "GET", std::nullopt, std::nullopt},
        {"an empty body", "POST", Bytes{}, "0"},
        {"a body", "POST", bytesOf("abc"), "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waiter waiter;
        client_->sendRequestWithMethod(c.method, "/p?q=1", {{"X-Mixed-Case", "V"}}, c.body,
                                       waiter.completion());
        const Response r = waiter.get();
        // What arrived so far comes with the failure.
        EXPECT_EQ(r.status, 0);
        expectError(r.error, -17, "HTTP/3 response is missing a valid :status header");
        ASSERT_TRUE(r.headers);
        Headers expected = {{":method", c.method},
                            {":scheme", "https"},
                            {":authority", "127.0.0.1"},
                            {":path", "/p?q=1"},
                            {"x-mixed-case", "V"}};
        if (c.contentLength) expected["content-length"] = *c.contentLength;
        EXPECT_EQ(*r.headers, expected);
        if (c.body && !c.body->empty())
            EXPECT_EQ(r.body, c.body);
        else
            EXPECT_FALSE(r.body);
    }

    // Streaming: no content-length, one DATA frame per write, in order.
    std::mutex mutex;
    std::vector<std::string> pieces;
    Headers head;
    int64_t status = -1;
    std::promise<std::optional<QVError>> closed;
    const int64_t id = client_->openStreamWithMethod(
        "PUT", "/s", {{"A", "b"}}, true,
        [&](int64_t s, Headers h) {
            std::lock_guard lock(mutex);
            status = s;
            head = std::move(h);
        },
        [&](Bytes b) {
            std::lock_guard lock(mutex);
            pieces.emplace_back(b.begin(), b.end());
        },
        [&](std::optional<QVError> e) { closed.set_value(std::move(e)); });
    ASSERT_GE(id, 0);
    client_->writeBody(bytesOf("one"), id);
    client_->writeBody(bytesOf(""), id);
    client_->writeBody(bytesOf("two"), id);
    client_->writeBody(bytesOf("elsewhere"), id + 4);  // no request there: nothing sent
    client_->finishBodyOnStream(id);
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    expectError(future.get(), -17, "HTTP/3 response is missing a valid :status header");
    std::lock_guard lock(mutex);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(head, (Headers{{":method", "PUT"},
                             {":scheme", "https"},
                             {":authority", "127.0.0.1"},
                             {":path", "/s"},
                             {"a", "b"}}));
    EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two"}));
}

TEST_F(QVHTTP3ClientEchoTest, AStalledServerTimesABufferedRequestOutButNotAStreamingOne) {
    server_->setStall(true);
    std::atomic<int> streamingCloses{0};
    const int64_t streaming =
        client_->openStreamWithMethod("GET", "/s", {}, false, nullptr, nullptr,
                                      [&](std::optional<QVError>) { ++streamingCloses; });
    ASSERT_GE(streaming, 0);
    Waiter buffered;
    client_->sendRequestWithMethod("GET", "/b", {}, std::nullopt, buffered.completion());
    const Response r = buffered.get(60s);
    EXPECT_EQ(r.status, 0);
    expectError(r.error, -16, "HTTP/3 request timed out");
    // The streaming request, opened first, is still open.
    EXPECT_TRUE(client_->requests().count(streaming));
    EXPECT_EQ(streamingCloses, 0);
    client_->cancelStream(streaming);
    EXPECT_EQ(streamingCloses, 1);
    EXPECT_EQ(client_->admittedRequestCount(), 0u);
}

TEST_F(QVHTTP3ClientEchoTest, GoingAwayCallsNoOne) {
    server_->setStall(true);
    std::atomic<int> calls{0};
    client_->openStreamWithMethod("GET", "/s", {}, false, nullptr, nullptr,
                                  [&](std::optional<QVError>) { ++calls; });
    Waiter buffered;
    client_->sendRequestWithMethod("GET", "/b", {}, std::nullopt, buffered.completion());
    ASSERT_TRUE(sockettest::waitUntil([&] { return client_->requests().size() == 2; }));
    client_.reset();
    EXPECT_EQ(buffered.future.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(calls, 0);
}

TEST_F(QVHTTP3ClientEchoTest, RefusesAHeaderBlockThatEncodesOver64KiB) {
    // Under 65,536 header bytes counted, over 65,536 once encoded: every
    // field line costs a byte or two of prefixes beyond its name and value,
    // so many short fields grow.
    Headers buffered;
    const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; buffered.size() < 21000; ++i)
        buffered[{digits[i % 36], digits[i / 36 % 36], digits[i / 1296 % 36]}] = "";
    Waiter waiter;
    client_->sendRequestWithMethod("GET", "/", buffered, std::nullopt, waiter.completion());
    const Response r = waiter.get();
    EXPECT_EQ(r.status, 0);
    expectError(r.error, -6, "Failed to encode bounded request headers");
    EXPECT_EQ(client_->admittedRequestCount(), 0u);

    // A streaming request counts nothing before encoding.
    std::optional<QVError> closeError;
    int closes = 0;
    EXPECT_EQ(client_->openStreamWithMethod("GET", "/", {{"x", std::string(70000, '\x7f')}}, false,
                                            nullptr, nullptr,
                                            [&](std::optional<QVError> e) {
                                                ++closes;
                                                closeError = std::move(e);
                                            }),
              -1);
    EXPECT_EQ(closes, 1);
    expectError(closeError, -6, "Failed to encode bounded request headers");
    EXPECT_TRUE(client_->requests().empty());
}

TEST_F(QVHTTP3ClientEchoTest, TheServerClosingEndsOpenRequestsAndIsLogged) {
    qv::test::LogCapture log;
    server_->closeAfterStreams(1);
    std::promise<std::optional<QVError>> closed;
    const int64_t open = client_->openStreamWithMethod(
        "POST", "/open", {}, true, nullptr, nullptr,
        [&](std::optional<QVError> e) { closed.set_value(std::move(e)); });
    ASSERT_GE(open, 0);
    Waiter done;
    client_->sendRequestWithMethod("GET", "/done", {}, std::nullopt, done.completion());
    // The echo has no status.
    expectError(done.get().error, -17, "HTTP/3 response is missing a valid :status header");
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto error = future.get();
    ASSERT_TRUE(error);
    // The connection's own error, or -4 when it ended without one.
    if (error->domain == "QVHTTP3Client") expectError(error, -4, "Connection closed");
    EXPECT_FALSE(client_->socket());
    const std::string where = "127.0.0.1:" + std::to_string(server_->port());
    EXPECT_TRUE(log.contains("[HTTP3] Disconnected from " + where));

    // The next connect makes a new connection, and says so.
    ASSERT_TRUE(connectClient(client_).success);
    EXPECT_TRUE(log.contains("[HTTP3] Connected to " + where));
    EXPECT_EQ(server_->handshakes(), 2);
}

// 256 MiB in one streaming response, checked by SHA-256 as it arrives. Only
// caddy: gtlsserver sends a file as one DATA frame, which a streaming
// request refuses beyond 1,114,144 bytes.
TEST(QVHTTP3ClientLargeTest, Streams256MiBFromCaddy) {
    if (!Server::available(Peer::caddy)) GTEST_SKIP() << "caddy not installed";
    Server server(Peer::caddy);
    ASSERT_TRUE(server.ready()) << server.log();
    constexpr size_t kSize = 256u << 20;
    Digest expected;
    {
        std::string data = content(kSize, 256);
        expected.update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        server.put("big.bin", data);
    }
    const std::string expectedHex = expected.hex();
    auto client = QVHTTP3Client::create("127.0.0.1", server.port(), "localhost", false);
    ASSERT_TRUE(connectClient(client).success);
    Digest got;
    uint64_t received = 0;
    int64_t status = 0;
    std::promise<std::optional<QVError>> closed;
    const int64_t id = client->openStreamWithMethod(
        "GET", "/big.bin", {}, false, [&](int64_t s, Headers) { status = s; },
        [&](Bytes b) {
            got.update(b);
            received += b.size();
        },
        [&](std::optional<QVError> e) { closed.set_value(std::move(e)); });
    ASSERT_GE(id, 0);
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(300s), std::future_status::ready);
    const auto error = future.get();
    EXPECT_FALSE(error) << error->domain << " " << error->code << " " << error->message << " after "
                        << received << " bytes\n"
                        << server.log();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(got.hex(), expectedHex);
}

}  // namespace
