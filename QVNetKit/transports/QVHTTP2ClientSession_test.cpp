#include "QVHTTP2ClientSession.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "H2TestPeer.h"
#include "QVQueueManager.h"
#include "SocketTestPeers.h"

using h2test::MemoryServer;

namespace {

struct Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    void update(const std::vector<uint8_t>& b) { update(b.data(), b.size()); }
    std::string hex() {
        uint8_t out[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, out, &n);
        static const char* d = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < n; ++i) {
            s += d[out[i] >> 4];
            s += d[out[i] & 15];
        }
        return s;
    }
};

struct Event {
    Event(std::string k, int32_t s = 0, int64_t st = 0)
        : kind(std::move(k)), stream(s), status(st) {}
    std::string kind;  // ready, headers, close, sessionClose
    int32_t stream = 0;
    int64_t status = 0;
    std::optional<QVError> error;
    std::map<std::string, std::string> headers;
    size_t bytes = 0;
};

class Recorder : public QVHTTP2ClientSessionDelegate {
public:
    std::vector<Event> events;
    std::map<int32_t, std::vector<uint8_t>> bodies;
    bool keepPayload = true;

    void h2SessionDidBecomeReady(QVHTTP2ClientSession*) override { events.emplace_back("ready"); }
    void h2Session(QVHTTP2ClientSession*, int32_t stream,
                   const std::map<std::string, std::string>& headers, int64_t status) override {
        Event e{"headers", stream, status};
        e.headers = headers;
        events.push_back(e);
    }
    void h2Session(QVHTTP2ClientSession*, int32_t stream, std::vector<uint8_t> payload) override {
        if (keepPayload) {
            auto& b = bodies[stream];
            b.insert(b.end(), payload.begin(), payload.end());
        } else {
            sha.update(payload);
        }
        received += payload.size();
    }
    void h2Session(QVHTTP2ClientSession*, int32_t stream,
                   const std::optional<QVError>& error) override {
        Event e{"close", stream};
        e.error = error;
        events.push_back(e);
    }
    void h2SessionDidClose(QVHTTP2ClientSession*, const std::optional<QVError>& error) override {
        Event e{"sessionClose"};
        e.error = error;
        events.push_back(e);
    }

    std::vector<Event> of(const std::string& kind, int32_t stream = 0) const {
        std::vector<Event> out;
        for (auto& e : events)
            if (e.kind == kind && (stream == 0 || e.stream == stream)) out.push_back(e);
        return out;
    }

    Digest sha;
    uint64_t received = 0;
};

struct Fixture {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<QVHTTP2ClientSession> client = std::make_shared<QVHTTP2ClientSession>();
    MemoryServer server;

    Fixture() { start(); }
    explicit Fixture(QVHTTP2ClientSessionOptions options)
        : client(QVHTTP2ClientSession::initWithExecutionQueue(
              QVQueueManager::createQueueWithLabel("QVNE.H2.Client"), options)) {
        start();
    }
    void start() {
        client->setDelegate(recorder);
        QVError error;
        EXPECT_TRUE(client->startWithSocket(nullptr, &error)) << error.message;
        server.sendSettings();
        server.pump(*client);
    }
    int32_t open(bool hasBody = false, const std::string& path = "/") {
        QVError error;
        auto spec = QVHTTP2RequestSpec::specWithMethod(hasBody ? "POST" : "GET", "https", path,
                                                       "example.test", {{"x-a", "1"}}, hasBody);
        int32_t id = client->openStreamWithSpec(spec, &error);
        EXPECT_GT(id, 0) << error.message;
        server.pump(*client);
        return id;
    }
};

}  // namespace

TEST(QVHTTP2ClientSession, AnnouncesItsSettingsInThePreface) {
    auto client = std::make_shared<QVHTTP2ClientSession>();
    QVError error;
    ASSERT_TRUE(client->startWithSocket(nullptr, &error));
    auto preface = client->drainSendBuffer();
    ASSERT_TRUE(preface);
    const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    ASSERT_GE(preface->size(), magic.size() + 9);
    EXPECT_EQ(std::string(preface->begin(), preface->begin() + 24), magic);
    // The first frame is SETTINGS with exactly these entries, in this order,
    // and a connection-level WINDOW_UPDATE to 16 MiB follows it.
    const uint8_t* f = preface->data() + 24;
    size_t length = (size_t(f[0]) << 16) | (size_t(f[1]) << 8) | f[2];
    EXPECT_EQ(f[3], 0x4);
    EXPECT_EQ(f[4], 0x0);
    ASSERT_EQ(length, 24u);
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {
        {0x3, 256}, {0x2, 0}, {0x4, 1048576}, {0x6, 65536}};
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t* e = f + 9 + i * 6;
        EXPECT_EQ((e[0] << 8) | e[1], expected[i].first);
        EXPECT_EQ((uint32_t(e[2]) << 24) | (uint32_t(e[3]) << 16) | (uint32_t(e[4]) << 8) | e[5],
                  expected[i].second);
    }
    ASSERT_EQ(preface->size(), 24u + 9 + 24 + 9 + 4);
    const uint8_t* w = f + 9 + 24;
    const uint8_t windowUpdate[9] = {0, 0, 4, 0x8, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(w, w + 9, windowUpdate));
    EXPECT_EQ((uint32_t(w[9]) << 24) | (uint32_t(w[10]) << 16) | (uint32_t(w[11]) << 8) | w[12],
              uint32_t(QVHTTP2ClientSession::kConnectionWindowBytes) - 65535u);
    EXPECT_FALSE(client->drainSendBuffer());
    // Started once only.
    EXPECT_FALSE(client->startWithSocket(nullptr, &error));
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.message, "Session is closed or already started");
}

// The server may send a whole stream window (1 MiB) before it hears from the
// client again: the connection's window does not stop it at 64 KiB.
TEST(QVHTTP2ClientSession, AServerMaySendAWholeStreamWindowAhead) {
    Fixture fx;
    int32_t id = fx.open(false);
    fx.server.respond(id, {{":status", "200"}}, false);
    const std::vector<uint8_t> body(2u << 20, 0x5a);
    fx.server.data(id, body, true);
    // Only the server's output moves; the client's window updates stay unsent.
    for (int i = 0; i < 1000; ++i) {
        auto down = fx.server.output();
        if (down.empty()) break;
        fx.client->receiveBytes(down);
    }
    EXPECT_EQ(fx.recorder->bodies[id].size(), 1048576u);
    // Once they go out the rest follows.
    fx.server.pump(*fx.client);
    EXPECT_EQ(fx.recorder->bodies[id], body);
    EXPECT_EQ(fx.recorder->of("close", id).size(), 1u);
}

TEST(QVHTTP2ClientSession, BecomesReadyOnTheServersSettingsAndSendsTheRequestAsGiven) {
    Fixture fx;
    EXPECT_TRUE(fx.client->isReady());
    ASSERT_EQ(fx.recorder->of("ready").size(), 1u);
    ASSERT_EQ(fx.server.clientSettings.size(), 1u);
    int32_t id = fx.open(false, "/p?q");
    auto& req = fx.server.requests[id];
    h2test::Fields expected = {{":method", "GET"},
                               {":scheme", "https"},
                               {":path", "/p?q"},
                               {":authority", "example.test"},
                               {"x-a", "1"}};
    EXPECT_EQ(req.headers, expected);
    EXPECT_TRUE(req.ended);
}

TEST(QVHTTP2ClientSession, ResponseStatusRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<h2test::Fields, bool>> blocks;  // fields, END_STREAM
        std::vector<int64_t> reportedStatuses;
        std::optional<QVError> closeError;
    };
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    const std::vector<Case> cases = {
        {"200 ends", {{{{":status", "200"}}, true}}, {200}, std::nullopt},
        {"100 then 200",
         {{{{":status", "100"}}, false}, {{{":status", "200"}}, true}},
         {200},
         std::nullopt},
        // The library refuses END_STREAM on an informational response itself
        // and resets the stream as a protocol error.
        {"103 ends", {{{{":status", "103"}}, true}}, {}, QVError{d, 1, "HTTP/2 stream closed: 1"}},
        {"404", {{{{":status", "404"}}, false}}, {404}, QVError{d, 404, "HTTP/2 status 404"}},
        {"trailers",
         {{{{":status", "200"}}, false}, {{{"grpc-status", "0"}}, true}},
         {200, -1},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        int32_t id = fx.open();
        for (auto& [fields, end] : c.blocks) fx.server.respond(id, fields, end);
        fx.server.pump(*fx.client);
        std::vector<int64_t> statuses;
        for (auto& e : fx.recorder->of("headers", id)) statuses.push_back(e.status);
        EXPECT_EQ(statuses, c.reportedStatuses);
        auto closes = fx.recorder->of("close", id);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].error, c.closeError);
        EXPECT_EQ(fx.client->activeStreamCount(), 0u);
        EXPECT_FALSE(fx.client->isClosed());
    }
}

TEST(QVHTTP2ClientSession, ResetsEndTheStreamWithTheirErrors) {
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    for (uint32_t code : {0u, 8u}) {
        Fixture fx;
        int32_t id = fx.open();
        fx.server.respond(id, {{":status", "200"}}, false);
        fx.server.pump(*fx.client);
        fx.server.reset(id, code);
        fx.server.pump(*fx.client);
        auto closes = fx.recorder->of("close", id);
        ASSERT_EQ(closes.size(), 1u);
        if (code == 0)
            EXPECT_EQ(closes[0].error, std::nullopt);
        else
            EXPECT_EQ(closes[0].error, (QVError{d, 8, "HTTP/2 stream closed: 8"}));
    }
}

TEST(QVHTTP2ClientSession, GoawayAndResetReachEveryOpenStreamOnce) {
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    Fixture fx;
    std::vector<int32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(fx.open());
    ASSERT_EQ(ids, (std::vector<int32_t>{1, 3, 5, 7}));
    fx.server.reset(3, NGHTTP2_CANCEL);
    fx.server.goaway(3, NGHTTP2_NO_ERROR);
    fx.server.pump(*fx.client);
    ASSERT_EQ(fx.recorder->of("close", 3).size(), 1u);
    EXPECT_EQ(fx.recorder->of("close", 3)[0].error, (QVError{d, 8, "HTTP/2 stream closed: 8"}));
    for (int32_t id : {5, 7}) {
        auto closes = fx.recorder->of("close", id);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].error, (QVError{d, 0, "Stream abandoned by GOAWAY"}));
    }
    EXPECT_TRUE(fx.recorder->of("close", 1).empty());
    EXPECT_FALSE(fx.client->isClosed());
    EXPECT_EQ(fx.client->activeStreamCount(), 1u);
}

TEST(QVHTTP2ClientSession, GoawayWithAnErrorEndsEveryStreamAndTheSession) {
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    Fixture fx;
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(fx.open());
    fx.server.goaway(5, NGHTTP2_PROTOCOL_ERROR);
    fx.server.pump(*fx.client);
    const QVError goaway{d, 1, "GOAWAY received: 1"};
    for (int32_t id : ids) {
        auto closes = fx.recorder->of("close", id);
        ASSERT_EQ(closes.size(), 1u) << id;
        EXPECT_EQ(closes[0].error, goaway);
    }
    auto sessionCloses = fx.recorder->of("sessionClose");
    ASSERT_EQ(sessionCloses.size(), 1u);
    EXPECT_EQ(sessionCloses[0].error, goaway);
    // The session's own close comes last.
    EXPECT_EQ(fx.recorder->events.back().kind, "sessionClose");
    EXPECT_TRUE(fx.client->isClosed());
    QVError error;
    EXPECT_EQ(fx.client->openStreamWithSpec({}, &error), -1);
    EXPECT_EQ(error.message, "Session is closed");
}

TEST(QVHTTP2ClientSession, GoawayThatAbandonsTheLastStreamClosesTheSessionAndIdleOnesStay) {
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    {
        Fixture fx;
        fx.server.goaway(0, NGHTTP2_NO_ERROR);
        fx.server.pump(*fx.client);
        EXPECT_FALSE(fx.client->isClosed());
    }
    Fixture fx;
    fx.open();
    fx.open();
    fx.server.goaway(1, NGHTTP2_NO_ERROR);
    fx.server.pump(*fx.client);
    EXPECT_FALSE(fx.client->isClosed());
    fx.server.respond(1, {{":status", "200"}}, true);
    fx.server.goaway(1, NGHTTP2_NO_ERROR);
    fx.server.pump(*fx.client);
    // Stream 1 finished on its own; nothing was abandoned by the second GOAWAY.
    EXPECT_FALSE(fx.client->isClosed());

    Fixture only;
    only.open();
    only.open();
    only.server.respond(1, {{":status", "200"}}, true);
    only.server.goaway(1, NGHTTP2_NO_ERROR);
    only.server.pump(*only.client);
    ASSERT_EQ(only.recorder->of("sessionClose").size(), 1u);
    EXPECT_EQ(only.recorder->of("sessionClose")[0].error, (QVError{d, 0, "GOAWAY received: 0"}));
}

TEST(QVHTTP2ClientSession, HeaderBlockLimits) {
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    // ":status: 200" costs 42; padding fields make up the rest exactly.
    auto fields = [](uint64_t total, char fill) {
        h2test::Fields f = {{":status", "200"}};
        uint64_t left = total - 42;
        int i = 0;
        while (left > 0) {
            std::string name = "x-p" + std::to_string(i++);
            uint64_t value = std::min<uint64_t>(left - name.size() - 32, 15000);
            f.emplace_back(name, std::string(value, fill));
            left -= name.size() + value + 32;
        }
        return f;
    };
    for (uint64_t total : {65536ull, 65537ull}) {
        SCOPED_TRACE(total);
        Fixture fx;
        int32_t id = fx.open();
        fx.server.respond(id, fields(total, 'a'), true);
        fx.server.pump(*fx.client);
        ASSERT_EQ(fx.recorder->of("close", id).size(), 1u);
        if (total == 65536) {
            ASSERT_EQ(fx.recorder->of("headers", id).size(), 1u);
            EXPECT_EQ(fx.recorder->of("close", id)[0].error, std::nullopt);
            EXPECT_FALSE(fx.client->isClosed());
        } else {
            const QVError limit{d, -1103, "HTTP/2 response headers exceeded their limit"};
            EXPECT_TRUE(fx.recorder->of("headers", id).empty());
            EXPECT_EQ(fx.recorder->of("close", id)[0].error, limit);
            EXPECT_EQ(fx.recorder->of("sessionClose")[0].error, limit);
        }
    }
    // A compressed block above the bound, which no server library will send:
    // literal fields (never indexed, no Huffman) split into a HEADERS frame
    // and CONTINUATION frames of 16,384 bytes each.
    Fixture fx;
    int32_t id = fx.open();
    std::vector<uint8_t> block;
    auto integer = [&](uint64_t v) {
        if (v < 127) {
            block.push_back(uint8_t(v));
            return;
        }
        block.push_back(127);
        v -= 127;
        while (v >= 128) {
            block.push_back(uint8_t(v % 128 + 128));
            v /= 128;
        }
        block.push_back(uint8_t(v));
    };
    for (int i = 0; i < 5; ++i) {
        std::string name = "x-c" + std::to_string(i);
        block.push_back(0x10);
        integer(name.size());
        block.insert(block.end(), name.begin(), name.end());
        integer(15000);
        block.insert(block.end(), 15000, '{');
    }
    std::vector<uint8_t> wire;
    for (size_t off = 0; off < block.size(); off += 16384) {
        size_t n = std::min<size_t>(16384, block.size() - off);
        bool first = off == 0, last = off + n == block.size();
        uint8_t hd[9] = {uint8_t(n >> 16),
                         uint8_t(n >> 8),
                         uint8_t(n),
                         uint8_t(first ? 0x1 : 0x9),
                         uint8_t(last ? 0x4 : 0),
                         0,
                         0,
                         0,
                         uint8_t(id)};
        wire.insert(wire.end(), hd, hd + 9);
        wire.insert(wire.end(), block.begin() + long(off), block.begin() + long(off + n));
    }
    fx.client->receiveBytes(wire);
    ASSERT_EQ(fx.recorder->of("close", id).size(), 1u);
    const QVError limit{d, -1103, "HTTP/2 compressed header block exceeded its limit"};
    EXPECT_EQ(fx.recorder->of("close", id)[0].error, limit);
    EXPECT_EQ(fx.recorder->of("sessionClose")[0].error, limit);
}

TEST(QVHTTP2ClientSession, OwnerOptionsJudgeStatusesAndBoundEachStreamsHeaders) {
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    const QVError limit{d, -1103, "HTTP/2 response headers exceeded their limit"};
    // ":status: 503" costs 42, "x-pad" 37 plus its value.
    auto padded = [](const char* status, uint64_t total) {
        return h2test::Fields{{":status", status}, {"x-pad", std::string(total - 42 - 37, 'p')}};
    };
    struct Block {
        h2test::Fields fields;
        bool end;
    };
    const struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::vector<uint8_t> body;  // sent after the blocks, ending the stream
        std::vector<int64_t> reportedStatuses;
        std::optional<QVError> closeError;
    } cases[] = {
        {"503 with a body completes", {{{{":status", "503"}}, false}}, {'b', 'y'}, {503}, {}},
        {"404 ending on its headers", {{{{":status", "404"}}, true}}, {}, {404}, {}},
        {"200 as before", {{{{":status", "200"}}, false}}, {'o', 'k'}, {200}, {}},
        {"headers of exactly the bound", {{padded("200", 1024), true}}, {}, {200}, {}},
        {"one byte past the bound", {{padded("200", 1025), true}}, {}, {}, limit},
        // The bound covers every block of the stream, not each alone.
        {"an informational block counts",
         {{padded("100", 600), false}, {padded("200", 600), true}},
         {},
         {},
         limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx(QVHTTP2ClientSessionOptions{true, 1024});
        int32_t id = fx.open();
        for (const auto& block : c.blocks) fx.server.respond(id, block.fields, block.end);
        if (!c.body.empty()) fx.server.data(id, c.body, true);
        fx.server.pump(*fx.client);
        std::vector<int64_t> statuses;
        for (auto& e : fx.recorder->of("headers", id)) statuses.push_back(e.status);
        EXPECT_EQ(statuses, c.reportedStatuses);
        auto closes = fx.recorder->of("close", id);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].error, c.closeError);
        if (c.closeError) {
            // A stream past the bound fails alone: the server hears of it and
            // the session serves the next stream.
            EXPECT_EQ(fx.server.requests[id].resetCode, uint32_t(NGHTTP2_INTERNAL_ERROR));
        } else {
            EXPECT_EQ(fx.recorder->bodies[id], c.body);
        }
        EXPECT_FALSE(fx.client->isClosed());
        int32_t next = fx.open();
        fx.server.respond(next, {{":status", "200"}}, true);
        fx.server.pump(*fx.client);
        ASSERT_EQ(fx.recorder->of("close", next).size(), 1u);
        EXPECT_EQ(fx.recorder->of("close", next)[0].error, std::nullopt);
    }
}

TEST(QVHTTP2ClientSession, ResettingAStreamStopsItAtTheServerEvenAfterTheWholeRequest) {
    Fixture fx;
    int32_t id = fx.open(true);
    QVError error;
    const uint8_t body[] = {1, 2, 3};
    ASSERT_TRUE(fx.client->writeData(body, id, &error));
    fx.client->finishStream(id);
    fx.server.pump(*fx.client);
    ASSERT_TRUE(fx.server.requests[id].ended);
    fx.client->resetStream(id);
    fx.server.pump(*fx.client);
    EXPECT_EQ(fx.server.requests[id].resetCode, uint32_t(NGHTTP2_CANCEL));
    // The owner gave up on it: no close callback, now or when the library
    // closes it, and nothing more arrives for it.
    fx.server.respond(id, {{":status", "200"}}, true);
    fx.server.pump(*fx.client);
    EXPECT_TRUE(fx.recorder->of("close").empty());
    EXPECT_TRUE(fx.recorder->of("headers").empty());
    EXPECT_EQ(fx.client->activeStreamCount(), 0u);
}

TEST(QVHTTP2ClientSession, AGoawayIsKnownEvenWhenItEndsNothing) {
    Fixture fx;
    EXPECT_FALSE(fx.client->goawayReceived());
    fx.server.goaway(0, NGHTTP2_NO_ERROR);
    fx.server.pump(*fx.client);
    EXPECT_TRUE(fx.client->goawayReceived());
    EXPECT_FALSE(fx.client->isClosed());
}

TEST(QVHTTP2ClientSession, OutboundBufferingStopsAtItsLimits) {
    const std::string d = QVHTTP2ClientSession::kErrorDomain;
    QVError error;
    {
        Fixture fx;
        int32_t id = fx.open(true);
        std::vector<uint8_t> max(QVHTTP2ClientSession::kMaximumStreamBufferedBytes + 1, 7);
        EXPECT_FALSE(fx.client->writeData(max, id, &error));
        EXPECT_EQ(error, (QVError{d, -1103, "Invalid or oversized HTTP/2 outbound data"}));
        max.pop_back();
        EXPECT_TRUE(fx.client->writeData(max, id, &error)) << error.message;
        // The peer's window took 65,535 bytes; the rest waits.
        EXPECT_EQ(fx.client->outboundBufferedBytesForStream(id), max.size() - 65535);
        const uint8_t one = 1;
        // What is waiting plus what fits in the taken window is the bound.
        std::vector<uint8_t> fill(65535, 1);
        EXPECT_TRUE(fx.client->writeData(fill, id, &error)) << error.message;
        EXPECT_FALSE(fx.client->writeData({&one, 1}, id, &error));
        EXPECT_EQ(error, (QVError{d, -1103, "HTTP/2 outbound buffer exceeded its limit"}));
        EXPECT_FALSE(fx.client->isClosed());
    }
    {
        Fixture fx;
        int32_t id = fx.open(true);
        std::vector<uint8_t> window(65535, 2);
        ASSERT_TRUE(fx.client->writeData(window, id, &error));
        const uint8_t one = 1;
        for (int i = 0; i < 4096; ++i) ASSERT_TRUE(fx.client->writeData({&one, 1}, id, &error));
        EXPECT_FALSE(fx.client->writeData({&one, 1}, id, &error));
        EXPECT_EQ(error, (QVError{d, -1103, "HTTP/2 outbound buffer exceeded its limit"}));
        EXPECT_FALSE(fx.client->writeData({&one, 1}, 99, &error));
        EXPECT_EQ(error, (QVError{d, -3, "Not ready"}));
    }
}

TEST(QVHTTP2ClientSession, ClosingAStreamResetsOrEndsItAndReportsNothing) {
    Fixture fx;
    int32_t get = fx.open();
    int32_t post = fx.open(true);
    int32_t sent = fx.open(true);
    QVError error;
    const uint8_t small[] = {1, 2, 3};
    ASSERT_TRUE(fx.client->writeData(small, sent, &error));
    fx.server.pump(*fx.client);
    // More than the window takes stays unsent.
    std::vector<uint8_t> big(200000, 3);
    ASSERT_TRUE(fx.client->writeData(big, post, &error));
    fx.client->closeStream(get);
    fx.client->closeStream(post);
    fx.client->closeStream(sent);
    fx.server.pump(*fx.client);
    EXPECT_EQ(fx.server.requests[get].resetCode, uint32_t(NGHTTP2_CANCEL));
    EXPECT_EQ(fx.server.requests[post].resetCode, uint32_t(NGHTTP2_CANCEL));
    EXPECT_EQ(fx.server.requests[sent].resetCode, UINT32_MAX);
    EXPECT_TRUE(fx.server.requests[sent].ended);
    EXPECT_EQ(fx.server.requests[sent].body, std::vector<uint8_t>(small, small + 3));
    EXPECT_TRUE(fx.recorder->of("close").empty());
    EXPECT_EQ(fx.client->activeStreamCount(), 1u);  // `sent` waits for the library's close
}

TEST(QVHTTP2ClientSession, ForceCloseDropsUndrainedBytesAndTellsEveryStream) {
    Fixture fx;
    int32_t a = fx.open();
    int32_t b = fx.open(true);
    const uint8_t x[] = {9};
    QVError error;
    ASSERT_TRUE(fx.client->writeData(x, b, &error));
    fx.client->forceClose();
    EXPECT_FALSE(fx.client->drainSendBuffer());
    for (int32_t id : {a, b}) {
        auto closes = fx.recorder->of("close", id);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].error, std::nullopt);
    }
    ASSERT_EQ(fx.recorder->of("sessionClose").size(), 1u);
    fx.client->forceClose();
    EXPECT_EQ(fx.recorder->of("sessionClose").size(), 1u);
    EXPECT_FALSE(fx.client->writeData(x, b, &error));
    EXPECT_EQ(error.code, -3);
}

TEST(QVHTTP2ClientSession, LargeUploadCrossesFlowControlIntact) {
    Fixture fx;
    int32_t id = fx.open(true);
    fx.server.respond(id, {{":status", "200"}}, false);
    std::mt19937 rng(7);
    const size_t total = 64u << 20, chunk = 1u << 20;
    std::vector<uint8_t> all(total);
    for (auto& b : all) b = static_cast<uint8_t>(rng());
    QVError error;
    for (size_t off = 0; off < total; off += chunk) {
        ASSERT_TRUE(fx.client->writeData({all.data() + off, chunk}, id, &error)) << error.message;
        // Back-pressure is the caller's: pump until the stream drained.
        for (int i = 0; i < 10000 && fx.client->outboundBufferedBytesForStream(id) > 0; ++i)
            fx.server.pump(*fx.client, 4);
    }
    fx.client->finishStream(id);
    fx.server.pump(*fx.client);
    EXPECT_TRUE(fx.server.requests[id].ended);
    EXPECT_TRUE(fx.server.requests[id].body == all);
}

TEST(QVHTTP2ClientSession, BodyArrivesWholeAndABrokenConnectionEndsTheSession) {
    Fixture fx;
    int32_t id = fx.open();
    fx.server.respond(id, {{":status", "200"}}, false);
    std::vector<uint8_t> body(200000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 31);
    fx.server.data(id, body, true);
    fx.server.pump(*fx.client);
    EXPECT_EQ(fx.recorder->bodies[id], body);
    ASSERT_EQ(fx.recorder->of("close", id).size(), 1u);
    EXPECT_EQ(fx.recorder->of("close", id)[0].error, std::nullopt);

    Fixture bad;
    bad.open();
    std::vector<uint8_t> frame(9, 0);
    frame[3] = 0x4;  // SETTINGS with a length that is no multiple of 6
    frame[2] = 5;
    frame.insert(frame.end(), 5, 0);
    bad.client->receiveBytes(frame);
    ASSERT_EQ(bad.recorder->of("sessionClose").size(), 1u);
    EXPECT_EQ(bad.recorder->of("sessionClose")[0].error->domain, "QVHTTP2Client");
}

// A real server: nghttpd serving a large file over cleartext HTTP/2 (the
// prior-knowledge preface), read through a blocking loopback socket.
TEST(QVHTTP2ClientSession, LargeDownloadFromNghttpdArrivesIntact) {
    if (!sockettest::programAvailable("nghttpd")) GTEST_SKIP() << "nghttpd missing";
    sockettest::TempDir dir;
    const size_t total = 256u << 20;
    std::string path = dir.file("big.bin");
    Digest want;
    {
        std::ofstream out(path, std::ios::binary);
        std::mt19937 rng(11);
        std::vector<uint8_t> block(1u << 20);
        for (size_t off = 0; off < total; off += block.size()) {
            for (auto& b : block) b = static_cast<uint8_t>(rng());
            want.update(block);
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
        }
    }
    uint16_t port = sockettest::freePort();
    sockettest::Process nghttpd(
        {"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir.path(), std::to_string(port)},
        dir.file("nghttpd.log"));
    ASSERT_TRUE(nghttpd.started());
    ASSERT_TRUE(sockettest::waitUntil([&] { return sockettest::canConnect(port); }));
    int fd = sockettest::connectLoopback(port);
    ASSERT_GE(fd, 0);

    auto recorder = std::make_shared<Recorder>();
    recorder->keepPayload = false;
    auto client = std::make_shared<QVHTTP2ClientSession>();
    client->setDelegate(recorder);
    QVError error;
    ASSERT_TRUE(client->startWithSocket(nullptr, &error));
    auto spec = QVHTTP2RequestSpec::specWithMethod("GET", "http", "/big.bin",
                                                   "127.0.0.1:" + std::to_string(port), {}, false);
    int32_t id = client->openStreamWithSpec(spec, &error);
    ASSERT_EQ(id, 1);
    auto flush = [&] {
        while (auto out = client->drainSendBuffer()) {
            size_t off = 0;
            while (off < out->size()) {
                ssize_t n = ::send(fd, out->data() + off, out->size() - off, MSG_NOSIGNAL);
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
        }
    };
    flush();
    std::vector<uint8_t> buf(1u << 18);
    // Bounded by progress: every turn either reads bytes or ends.
    for (int turns = 0; turns < 1000000 && recorder->of("close", id).empty(); ++turns) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        client->receiveBytes({buf.data(), static_cast<size_t>(n)});
        flush();
    }
    ::close(fd);
    auto closes = recorder->of("close", id);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].error, std::nullopt);
    EXPECT_EQ(recorder->of("headers", id)[0].status, 200);
    EXPECT_EQ(recorder->received, total);
    EXPECT_EQ(want.hex(), recorder->sha.hex());
}
