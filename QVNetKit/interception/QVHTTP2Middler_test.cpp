#include "QVHTTP2Middler.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "QVHTTPHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::vector<std::pair<std::string, std::string>>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The bytes of a generated body: each one a function of its position, so a
// receiver checks them without keeping them.
uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ull) >> 56); }

// What a peer sends on a stream.
struct Outgoing {
    Bytes bytes;
    uint64_t generated = 0;  // pattern bytes sent instead of `bytes`
    uint64_t offset = 0;
    Fields trailers;
};

// What a peer received on a stream.
struct Received {
    Fields head;
    std::vector<Fields> interim;
    Fields trailers;
    bool inTrailers = false;
    Bytes body;
    uint64_t bodyLength = 0;
    uint64_t patternMismatches = 0;
    int headersFrames = 0;
    int dataFrames = 0;
    bool headersEndedStream = false;
    bool ended = false;
    bool closed = false;
    uint32_t error = 0;

    std::string field(const std::string& name) const {
        for (const auto& [n, v] : head)
            if (n == name) return v;
        return "";
    }
    int count(const std::string& name) const {
        return static_cast<int>(std::count_if(head.begin(), head.end(),
                                              [&](const auto& f) { return f.first == name; }));
    }
};

// One HTTP/2 endpoint in memory: the client in front of the middler or the
// origin behind it.
class Peer {
public:
    enum class Role { Client, Server };

    struct Options {
        // Windows open only as the test consumes (a slow reader).
        bool manualWindow = false;
        // Received bodies are only checked against the pattern, not kept.
        bool checkPattern = false;
        size_t maxSendHeaderBlock = 0;
    };

    Peer(Role role, Options options) : role_(role), options_(options) {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
        nghttp2_option* option;
        nghttp2_option_new(&option);
        if (options.manualWindow) nghttp2_option_set_no_auto_window_update(option, 1);
        if (options.maxSendHeaderBlock)
            nghttp2_option_set_max_send_header_block_length(option, options.maxSendHeaderBlock);
        if (role == Role::Client)
            nghttp2_session_client_new2(&session, cb, this, option);
        else
            nghttp2_session_server_new2(&session, cb, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Peer() { nghttp2_session_del(session); }
    Peer(const Peer&) = delete;

    nghttp2_session* session = nullptr;
    std::map<int32_t, Received> got;
    std::map<int32_t, Outgoing> sending;
    // The last stream of a GOAWAY received, -1 before one.
    int32_t goawayLastStream = -1;
    // Server: a request stream's head, and its end.
    std::function<void(Peer&, int32_t)> onRequestHead;
    std::function<void(Peer&, int32_t)> onRequestEnd;

    Bytes take() {
        Bytes out;
        for (;;) {
            const uint8_t* p;
            const ssize_t n = nghttp2_session_mem_send(session, &p);
            if (n <= 0) break;
            out.insert(out.end(), p, p + n);
        }
        return out;
    }
    ssize_t give(const uint8_t* data, size_t size) {
        return nghttp2_session_mem_recv(session, data, size);
    }

    // Opens windows for up to `budget` received bytes; whether any opened.
    bool consume(size_t budget) {
        bool any = false;
        for (auto it = unconsumed_.begin(); it != unconsumed_.end() && budget > 0;) {
            const size_t n = std::min(budget, it->second);
            nghttp2_session_consume(session, it->first, n);
            budget -= n;
            it->second -= n;
            any = true;
            it = it->second == 0 ? unconsumed_.erase(it) : std::next(it);
        }
        return any;
    }

    int32_t request(const Fields& head, std::optional<Outgoing> body = std::nullopt) {
        auto list = fieldList(head);
        nghttp2_data_provider provider{};
        provider.read_callback = readBody;
        const int32_t id = nghttp2_submit_request(session, nullptr, list.data(), list.size(),
                                                  body ? &provider : nullptr, nullptr);
        if (id > 0 && body) sending[id] = std::move(*body);
        return id;
    }
    int respond(int32_t id, const Fields& head, std::optional<Outgoing> body = std::nullopt) {
        auto list = fieldList(head);
        nghttp2_data_provider provider{};
        provider.read_callback = readBody;
        if (body) sending[id] = std::move(*body);
        return nghttp2_submit_response(session, id, list.data(), list.size(),
                                       body ? &provider : nullptr);
    }
    void interim(int32_t id, const Fields& head) {
        auto list = fieldList(head);
        nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, list.data(), list.size(),
                               nullptr);
    }
    void reset(int32_t id, uint32_t code) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, code);
    }
    // A request head whose body the test sends later.
    int32_t openRequest(const Fields& head) {
        auto list = fieldList(head);
        return nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, -1, nullptr, list.data(),
                                      list.size(), nullptr);
    }

private:
    static std::vector<nghttp2_nv> fieldList(const Fields& fields) {
        std::vector<nghttp2_nv> list;
        for (const auto& [n, v] : fields)
            list.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                            v.size(), NGHTTP2_NV_FLAG_NONE});
        return list;
    }

    static Peer& of(void* p) { return *static_cast<Peer*>(p); }

    static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* userData) {
        Peer& peer = of(userData);
        auto it = peer.sending.find(id);
        if (it == peer.sending.end()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        Outgoing& out = it->second;
        const uint64_t total = out.generated ? out.generated : out.bytes.size();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, total - out.offset));
        for (size_t i = 0; i < n; ++i)
            buffer[i] = out.generated ? patternByte(out.offset + i)
                                      : out.bytes[static_cast<size_t>(out.offset + i)];
        out.offset += n;
        if (out.offset == total) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (!out.trailers.empty()) {
                auto list = fieldList(out.trailers);
                if (nghttp2_submit_trailer(session, id, list.data(), list.size()) == 0)
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        }
        return static_cast<ssize_t>(n);
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
        Received& r = of(userData).got[frame->hd.stream_id];
        // A block after a 1xx head is the next head; after the final head,
        // trailers.
        if (!r.head.empty() && r.head.front().first == ":status" &&
            r.head.front().second.starts_with("1")) {
            r.interim.push_back(std::move(r.head));
            r.head.clear();
        }
        r.inTrailers = !r.head.empty();
        return 0;
    }
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                        void* userData) {
        Received& r = of(userData).got[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), nameLength);
        std::string v(reinterpret_cast<const char*>(value), valueLength);
        (r.inTrailers ? r.trailers : r.head).emplace_back(std::move(n), std::move(v));
        return 0;
    }
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
        Peer& peer = of(userData);
        if (frame->hd.type == NGHTTP2_GOAWAY) peer.goawayLastStream = frame->goaway.last_stream_id;
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Received& r = peer.got[frame->hd.stream_id];
        const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (frame->hd.type == NGHTTP2_HEADERS) {
            ++r.headersFrames;
            if (end && r.dataFrames == 0 && r.headersFrames == 1) r.headersEndedStream = true;
            if (peer.role_ == Role::Server && r.headersFrames == 1 && peer.onRequestHead)
                peer.onRequestHead(peer, frame->hd.stream_id);
        } else {
            ++r.dataFrames;
        }
        if (end) {
            r.ended = true;
            if (peer.role_ == Role::Server && peer.onRequestEnd)
                peer.onRequestEnd(peer, frame->hd.stream_id);
        }
        return 0;
    }
    static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                      void* userData) {
        Peer& peer = of(userData);
        Received& r = peer.got[id];
        if (peer.options_.checkPattern) {
            for (size_t i = 0; i < length; ++i)
                if (data[i] != patternByte(r.bodyLength + i)) ++r.patternMismatches;
        } else {
            r.body.insert(r.body.end(), data, data + length);
        }
        r.bodyLength += length;
        if (peer.options_.manualWindow) peer.unconsumed_[id] += length;
        return 0;
    }
    static int onClose(nghttp2_session*, int32_t id, uint32_t error, void* userData) {
        Received& r = of(userData).got[id];
        r.closed = true;
        r.error = error;
        return 0;
    }

    Role role_;
    Options options_;
    std::map<int32_t, size_t> unconsumed_;
};

struct Decision {
    int32_t streamID;
    std::string head;
    size_t bodySize;
    bool complete;
};

// The middler between a client peer and an origin peer, and its delegate.
class Harness : public QVHTTP2MiddlerDelegate, public std::enable_shared_from_this<Harness> {
public:
    static std::shared_ptr<Harness> make(Peer::Options clientOptions = {},
                                         Peer::Options originOptions = {}) {
        auto h = std::make_shared<Harness>(clientOptions, originOptions);
        h->middler->setDelegate(h);
        return h;
    }
    Harness(Peer::Options clientOptions, Peer::Options originOptions)
        : middler(QVHTTP2Middler::create()),
          client(Peer::Role::Client, clientOptions),
          origin(Peer::Role::Server, originOptions) {}

    std::shared_ptr<QVHTTP2Middler> middler;
    Peer client;
    Peer origin;
    Bytes toClient, toOrigin, fromClient;
    // Per round: client bytes fed to the middler, bytes handed to each peer
    // and windows each peer opens.
    size_t clientFeedRate = SIZE_MAX;
    size_t clientRate = SIZE_MAX, originRate = SIZE_MAX;
    size_t clientConsumeRate = SIZE_MAX, originConsumeRate = SIZE_MAX;
    size_t maxBuffered = 0;
    int feedFailures = 0;
    int lastError = 0;
    std::vector<Decision> requests, responses;
    std::function<QVHTTP2RequestProcessingResult(Bytes&, QVHTTPHeader&, int32_t, bool)> onRequest;
    std::function<QVHTTP2ResponseProcessingResult(Bytes&, QVHTTPHeader&, int32_t, bool)> onResponse;

    void h2MiddlerWantsSendToLocal(QVHTTP2Middler&, Bytes data) override {
        toClient.insert(toClient.end(), data.begin(), data.end());
    }
    void h2MiddlerWantsSendToRemote(QVHTTP2Middler&, Bytes data) override {
        toOrigin.insert(toOrigin.end(), data.begin(), data.end());
    }
    QVHTTP2RequestProcessingResult h2MiddlerProcessRequest(QVHTTP2Middler&, Bytes body,
                                                           QVHTTPHeader& head, int32_t streamID,
                                                           bool complete) override {
        requests.push_back({streamID, head.toString(), body.size(), complete});
        if (onRequest) return onRequest(body, head, streamID, complete);
        return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
    }
    QVHTTP2ResponseProcessingResult h2MiddlerProcessResponse(QVHTTP2Middler&, Bytes body,
                                                             QVHTTPHeader& head, int32_t streamID,
                                                             bool complete) override {
        responses.push_back({streamID, head.toString(), body.size(), complete});
        if (onResponse) return onResponse(body, head, streamID, complete);
        return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
    }

    // One round of carrying bytes; whether anything moved.
    bool round() {
        bool moved = false;
        auto feed = [&](bool fromClient, const Bytes& bytes) {
            if (bytes.empty()) return;
            moved = true;
            int error = -1;
            const bool ok = fromClient ? middler->feedClientData(bytes, &error)
                                       : middler->feedServerData(bytes, &error);
            if (!ok) {
                ++feedFailures;
                lastError = error;
            }
        };
        const Bytes sent = client.take();
        fromClient.insert(fromClient.end(), sent.begin(), sent.end());
        const size_t n = std::min(fromClient.size(), clientFeedRate);
        feed(true, Bytes(fromClient.begin(), fromClient.begin() + static_cast<ptrdiff_t>(n)));
        fromClient.erase(fromClient.begin(), fromClient.begin() + static_cast<ptrdiff_t>(n));
        feed(false, origin.take());
        auto deliver = [&](Bytes& queue, Peer& peer, size_t rate) {
            if (queue.empty()) return;
            const size_t n = std::min(queue.size(), rate);
            peer.give(queue.data(), n);
            queue.erase(queue.begin(), queue.begin() + static_cast<ptrdiff_t>(n));
            moved = true;
        };
        deliver(toClient, client, clientRate);
        deliver(toOrigin, origin, originRate);
        if (client.consume(clientConsumeRate)) moved = true;
        if (origin.consume(originConsumeRate)) moved = true;
        maxBuffered = std::max(maxBuffered, middler->bufferedBytes());
        return moved;
    }
    // Until nothing moves (bounded).
    void pump(int limit = 200000) {
        for (int i = 0; i < limit && round(); ++i) {
        }
    }
};

Fields get(const std::string& path, Fields extra = {}) {
    Fields f{
        {":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}
Fields post(const std::string& path, Fields extra = {}) {
    Fields f{
        {":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}
Outgoing body(const std::string& text, Fields trailers = {}) {
    Outgoing o;
    o.bytes = bytesOf(text);
    o.trailers = std::move(trailers);
    return o;
}
Outgoing generated(uint64_t length, Fields trailers = {}) {
    Outgoing o;
    o.generated = length;
    o.trailers = std::move(trailers);
    return o;
}

// The origin answers every request at its end with `status` and `text`.
void answerAll(Peer& origin, const std::string& text = "origin-body", Fields extra = {},
               Fields trailers = {}) {
    origin.onRequestEnd = [=](Peer& peer, int32_t id) {
        Fields head{{":status", "200"}, {"content-length", std::to_string(text.size())}};
        head.insert(head.end(), extra.begin(), extra.end());
        peer.respond(id, head, body(text, trailers));
    };
}

TEST(QVHTTP2Middler, OutputMadeBeforeTheDelegateIsHandedOverClientSideFirst) {
    struct Recorder : QVHTTP2MiddlerDelegate {
        std::vector<std::pair<char, Bytes>> calls;
        void h2MiddlerWantsSendToLocal(QVHTTP2Middler&, Bytes d) override {
            calls.emplace_back('L', std::move(d));
        }
        void h2MiddlerWantsSendToRemote(QVHTTP2Middler&, Bytes d) override {
            calls.emplace_back('R', std::move(d));
        }
        QVHTTP2RequestProcessingResult h2MiddlerProcessRequest(QVHTTP2Middler&, Bytes,
                                                               QVHTTPHeader&, int32_t,
                                                               bool) override {
            return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
        }
        QVHTTP2ResponseProcessingResult h2MiddlerProcessResponse(QVHTTP2Middler&, Bytes,
                                                                 QVHTTPHeader&, int32_t,
                                                                 bool) override {
            return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
        }
    };
    auto middler = QVHTTP2Middler::create();
    ASSERT_NE(middler, nullptr);
    EXPECT_TRUE(middler->wantRead());
    auto recorder = std::make_shared<Recorder>();
    middler->setDelegate(recorder);
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_EQ(recorder->calls[0].first, 'L');
    // A SETTINGS frame for the client.
    ASSERT_GE(recorder->calls[0].second.size(), 9u);
    EXPECT_EQ(recorder->calls[0].second[3], NGHTTP2_SETTINGS);
    EXPECT_EQ(recorder->calls[1].first, 'R');
    EXPECT_EQ(textOf(recorder->calls[1].second).rfind(NGHTTP2_CLIENT_MAGIC, 0), 0u);
    // Handed over once.
    middler->setDelegate(recorder);
    EXPECT_EQ(recorder->calls.size(), 2u);
}

TEST(QVHTTP2Middler, AGetIsOneHeadersFrameAndItsResponseComesBackDecidedPerStream) {
    auto h = Harness::make();
    answerAll(h->origin, "hello",
              {{"x-origin", "1"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}});
    const int32_t id = h->client.request(
        get("/a?q=1", {{"cookie", "a=1"}, {"user-agent", "t"}, {"cookie", "b=2"}}));
    h->pump();
    // The origin saw one HEADERS frame that ended the stream.
    ASSERT_EQ(h->origin.got.size(), 1u);
    const Received& atOrigin = h->origin.got.begin()->second;
    EXPECT_TRUE(atOrigin.headersEndedStream);
    EXPECT_EQ(atOrigin.dataFrames, 0);
    EXPECT_EQ(atOrigin.field(":method"), "GET");
    EXPECT_EQ(atOrigin.field(":path"), "/a?q=1");
    EXPECT_EQ(atOrigin.field(":scheme"), "https");
    EXPECT_EQ(atOrigin.field(":authority"), "example.com");
    EXPECT_EQ(atOrigin.field("cookie"), "a=1; b=2");
    EXPECT_EQ(atOrigin.count("host"), 0);

    const Received& atClient = h->client.got[id];
    EXPECT_TRUE(atClient.ended);
    EXPECT_EQ(atClient.error, 0u);
    EXPECT_EQ(atClient.field(":status"), "200");
    EXPECT_EQ(atClient.field("x-origin"), "1");
    EXPECT_EQ(atClient.count("set-cookie"), 2);
    EXPECT_EQ(textOf(atClient.body), "hello");

    // Both decisions name the client's stream.
    ASSERT_EQ(h->requests.size(), 1u);
    EXPECT_EQ(h->requests[0].streamID, id);
    EXPECT_TRUE(h->requests[0].complete);
    EXPECT_EQ(h->requests[0].head.rfind("GET /a?q=1 HTTP/2\r\nHost: example.com\r\n", 0), 0u);
    ASSERT_EQ(h->responses.size(), 1u);
    EXPECT_EQ(h->responses[0].streamID, id);
    EXPECT_EQ(h->responses[0].bodySize, 5u);
    EXPECT_EQ(h->responses[0].head.rfind("HTTP/2 200", 0), 0u);
    EXPECT_EQ(h->feedFailures, 0);
    EXPECT_EQ(h->middler->bufferedBytes(), 0u);
}

TEST(QVHTTP2Middler, TheDelegatesDecisionsShapeEachStream) {
    using Req = QVHTTP2RequestProcessingResult;
    using Res = QVHTTP2ResponseProcessingResult;
    struct Case {
        const char* name;
        std::function<Req(Bytes&, QVHTTPHeader&)> request;
        std::function<Res(Bytes&, QVHTTPHeader&)> response;
        // What the origin receives: nothing, or this body and length field.
        bool originSeesStream;
        std::string originBody, originLength;
        // What the client gets: status, body, length field, trailers,
        // reset code.
        std::string status, clientBody, clientLength;
        bool clientTrailers;
        uint32_t clientError;
    };
    auto forward = [](Bytes&, QVHTTPHeader&) { return Req::forwardWithBody(std::nullopt); };
    auto pass = [](Bytes&, QVHTTPHeader&) { return Res::forwardWithBody(std::nullopt); };
    const Case cases[] = {
        {"unchanged", forward, pass, true, "abc", "3", "200", "origin-body", "11", true, 0},
        {"request body replaced",
         [](Bytes&, QVHTTPHeader& head) {
             head.addHeader("chunked", "Transfer-Encoding");
             return Req::forwardWithBody(bytesOf("longer body"));
         },
         pass, true, "longer body", "11", "200", "origin-body", "11", true, 0},
        {"synthetic response",
         [](Bytes&, QVHTTPHeader&) {
             auto answer = QVHTTPHeader::initWithHeaderString(
                 "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nX-Mock: 1\r\n\r\n", true);
             return Req::syntheticResponseWithHeader(answer, bytesOf("denied"));
         },
         pass, false, "", "", "403", "denied", "6", false, 0},
        {"request reset", [](Bytes&, QVHTTPHeader&) { return Req::resetStream(); }, pass, false, "",
         "", "", "", "", false, NGHTTP2_CANCEL},
        {"response body replaced", forward,
         [](Bytes&, QVHTTPHeader&) { return Res::forwardWithBody(bytesOf("new")); }, true, "abc",
         "3", "200", "new", "3", true, 0},
        {"response reset", forward, [](Bytes&, QVHTTPHeader&) { return Res::resetStream(); }, true,
         "abc", "3", "", "", "", false, NGHTTP2_CANCEL},
        {"trailers discarded", forward,
         [](Bytes&, QVHTTPHeader&) {
             auto r = Res::forwardWithBody(std::nullopt);
             r.discardsTrailers = true;
             return r;
         },
         true, "abc", "3", "200", "origin-body", "11", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = Harness::make();
        answerAll(h->origin, "origin-body", {}, {{"x-checksum", "42"}});
        h->onRequest = [&](Bytes& b, QVHTTPHeader& head, int32_t, bool) {
            return c.request(b, head);
        };
        h->onResponse = [&](Bytes& b, QVHTTPHeader& head, int32_t, bool) {
            return c.response(b, head);
        };
        const int32_t id = h->client.request(post("/x", {{"content-length", "3"}}), body("abc"));
        h->pump();
        EXPECT_EQ(h->feedFailures, 0);
        if (c.originSeesStream) {
            ASSERT_EQ(h->origin.got.size(), 1u);
            const Received& o = h->origin.got.begin()->second;
            EXPECT_EQ(textOf(o.body), c.originBody);
            EXPECT_EQ(o.field("content-length"), c.originLength);
            EXPECT_EQ(o.count("transfer-encoding"), 0);
        } else {
            EXPECT_TRUE(h->origin.got.empty());
        }
        const Received& r = h->client.got[id];
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.error, c.clientError);
        EXPECT_EQ(r.field(":status"), c.status);
        EXPECT_EQ(textOf(r.body), c.clientBody);
        EXPECT_EQ(r.field("content-length"), c.clientLength);
        EXPECT_EQ(r.count("connection"), 0);
        EXPECT_EQ(r.trailers.empty(), !c.clientTrailers);
        if (c.clientTrailers) {
            EXPECT_EQ(r.trailers, (Fields{{"x-checksum", "42"}}));
        }
        EXPECT_EQ(h->middler->bufferedBytes(), 0u);
    }
}

TEST(QVHTTP2Middler, TrailersAndInterimResponsesPass) {
    auto h = Harness::make();
    h->origin.onRequestEnd = [](Peer& peer, int32_t id) {
        peer.interim(id, {{":status", "103"}, {"link", "</s.css>; rel=preload"}});
        peer.respond(id, {{":status", "200"}}, body("out", {{"grpc-status", "0"}}));
    };
    const int32_t id = h->client.request(post("/t", {{"te", "trailers"}}),
                                         body("in", {{"x-request-trailer", "yes"}}));
    h->pump();
    ASSERT_EQ(h->origin.got.size(), 1u);
    const Received& o = h->origin.got.begin()->second;
    EXPECT_EQ(textOf(o.body), "in");
    EXPECT_EQ(o.field("te"), "trailers");
    EXPECT_EQ(o.trailers, (Fields{{"x-request-trailer", "yes"}}));
    EXPECT_TRUE(o.ended);

    const Received& r = h->client.got[id];
    ASSERT_EQ(r.interim.size(), 1u);
    EXPECT_EQ(r.interim[0], (Fields{{":status", "103"}, {"link", "</s.css>; rel=preload"}}));
    EXPECT_EQ(r.field(":status"), "200");
    EXPECT_EQ(textOf(r.body), "out");
    EXPECT_EQ(r.trailers, (Fields{{"grpc-status", "0"}}));
    EXPECT_EQ(r.error, 0u);
    // The interim response was not the delegate's to decide.
    EXPECT_EQ(h->responses.size(), 1u);
}

// 64 MiB each way between peers that read slowly: past the hold limit the
// body streams at the pace of the reader's window, and the middler keeps no
// more than the held start and one stream window.
TEST(QVHTTP2Middler, LongBodiesStreamPastTheHoldLimitWithBoundedBuffers) {
    constexpr uint64_t kLength = 64ull << 20;
    constexpr size_t kBound = QVHTTP2Middler::kBodyHoldLimit + (1u << 20) + (64u << 10);
    Peer::Options slow{true, true, 0};
    auto h = Harness::make(slow, slow);
    h->clientRate = h->originRate = 256 << 10;
    h->clientConsumeRate = h->originConsumeRate = 512 << 10;
    h->origin.onRequestEnd = [](Peer& peer, int32_t id) {
        peer.respond(id, {{":status", "200"}, {"content-length", std::to_string(kLength)}},
                     generated(kLength, {{"x-end", "down"}}));
    };
    const int32_t id = h->client.request(post("/up", {{"content-length", std::to_string(kLength)}}),
                                         generated(kLength, {{"x-end", "up"}}));
    h->pump(1000000);
    EXPECT_EQ(h->feedFailures, 0);
    ASSERT_EQ(h->origin.got.size(), 1u);
    const Received& o = h->origin.got.begin()->second;
    EXPECT_EQ(o.bodyLength, kLength);
    EXPECT_EQ(o.patternMismatches, 0u);
    EXPECT_EQ(o.trailers, (Fields{{"x-end", "up"}}));
    const Received& r = h->client.got[id];
    EXPECT_EQ(r.bodyLength, kLength);
    EXPECT_EQ(r.patternMismatches, 0u);
    EXPECT_EQ(r.trailers, (Fields{{"x-end", "down"}}));
    EXPECT_EQ(r.error, 0u);
    EXPECT_LE(h->maxBuffered, kBound);
    EXPECT_GT(h->maxBuffered, QVHTTP2Middler::kBodyHoldLimit);
    // Both were decided on their start, held up to the limit.
    ASSERT_EQ(h->requests.size(), 1u);
    EXPECT_FALSE(h->requests[0].complete);
    EXPECT_GT(h->requests[0].bodySize, QVHTTP2Middler::kBodyHoldLimit);
    ASSERT_EQ(h->responses.size(), 1u);
    EXPECT_FALSE(h->responses[0].complete);
    EXPECT_EQ(h->middler->bufferedBytes(), 0u);
}

TEST(QVHTTP2Middler, ABodyGivenForAnUnfinishedStreamReplacesAllOfIt) {
    constexpr uint64_t kLength = 6ull << 20;
    auto h = Harness::make({false, true, 0}, {});
    h->onRequest = [](Bytes&, QVHTTPHeader&, int32_t, bool complete) {
        EXPECT_FALSE(complete);
        return QVHTTP2RequestProcessingResult::forwardWithBody(bytesOf("short"));
    };
    answerAll(h->origin, "ok");
    const int32_t id = h->client.request(
        post("/big", {{"content-length", std::to_string(kLength)}}), generated(kLength));
    h->pump();
    ASSERT_EQ(h->origin.got.size(), 1u);
    const Received& o = h->origin.got.begin()->second;
    EXPECT_EQ(textOf(o.body), "short");
    EXPECT_EQ(o.field("content-length"), "5");
    EXPECT_EQ(h->client.got[id].field(":status"), "200");
    EXPECT_EQ(h->client.got[id].error, 0u);
    EXPECT_EQ(h->feedFailures, 0);
    EXPECT_EQ(h->middler->bufferedBytes(), 0u);
}

TEST(QVHTTP2Middler, EventStreamsPassBeforeTheyEnd) {
    auto h = Harness::make();
    int32_t originStream = 0;
    h->origin.onRequestEnd = [&](Peer& peer, int32_t id) {
        originStream = id;
        // An event stream that does not end.
        peer.respond(id, {{":status", "200"}, {"content-type", "text/event-stream"}},
                     generated(1ull << 40));
    };
    const int32_t id = h->client.request(get("/events"));
    h->originRate = 64 << 10;
    for (int i = 0; i < 200; ++i) h->round();
    EXPECT_GT(h->client.got[id].bodyLength, 0u);
    EXPECT_FALSE(h->client.got[id].ended);
    ASSERT_EQ(h->responses.size(), 1u);
    EXPECT_FALSE(h->responses[0].complete);
    EXPECT_EQ(h->responses[0].bodySize, 0u);
}

// Resets pass to the other side with their code, and bytes that were on
// their way when a stream ended give their window back: after more than a
// connection window of them, new streams still move.
TEST(QVHTTP2Middler, ResetsPassBothWaysAndGiveTheirWindowsBack) {
    enum class Who { Client, Delegate, Origin };
    struct Case {
        const char* name;
        Who who;
    };
    for (const Case& c : {Case{"client resets its upload", Who::Client},
                          Case{"delegate resets the request", Who::Delegate},
                          Case{"origin resets its response", Who::Origin}}) {
        SCOPED_TRACE(c.name);
        // The receiving peer opens no windows: bodies stall in the middler
        // until their stream ends.
        Peer::Options manual{true, true, 0};
        auto h = Harness::make(manual, manual);
        if (c.who == Who::Origin)
            h->clientConsumeRate = 0;
        else
            h->originConsumeRate = 0;
        if (c.who == Who::Delegate) {
            h->onRequest = [](Bytes&, QVHTTPHeader&, int32_t, bool) {
                return QVHTTP2RequestProcessingResult::resetStream();
            };
            // Most of the body arrives after the reset went out, on a
            // closed stream.
            h->clientFeedRate = 16 << 10;
        }
        std::vector<int32_t> originIDs;
        if (c.who == Who::Origin) {
            h->origin.onRequestEnd = [&](Peer& peer, int32_t id) {
                originIDs.push_back(id);
                peer.respond(id, {{":status", "200"}, {"content-type", "application/grpc"}},
                             generated(1ull << 30));
            };
        } else {
            h->origin.onRequestHead = [&](Peer&, int32_t id) { originIDs.push_back(id); };
        }
        for (int i = 0; i < 20; ++i) {
            const int32_t id = c.who == Who::Origin
                                   ? h->client.request(get("/r" + std::to_string(i)))
                                   : h->client.request(post("/r" + std::to_string(i),
                                                            {{"content-type", "application/grpc"}}),
                                                       generated(1ull << 30));
            for (int k = 0; k < 400 && h->round(); ++k) {
            }
            if (c.who == Who::Client) {
                h->client.reset(id, NGHTTP2_ENHANCE_YOUR_CALM);
            } else if (c.who == Who::Origin) {
                ASSERT_FALSE(originIDs.empty());
                h->origin.reset(originIDs.back(), NGHTTP2_ENHANCE_YOUR_CALM);
            }
            h->pump(2000);
            const Received& r = h->client.got[id];
            EXPECT_TRUE(r.closed);
            if (c.who == Who::Origin) {
                EXPECT_EQ(r.error, uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
                // The first had the client's one connection window.
                if (i == 0) {
                    EXPECT_GT(r.bodyLength, 0u);
                }
            }
            if (c.who == Who::Delegate) {
                EXPECT_EQ(r.error, uint32_t(NGHTTP2_CANCEL));
            }
            if (c.who == Who::Client) {
                ASSERT_FALSE(originIDs.empty());
                EXPECT_TRUE(h->origin.got[originIDs.back()].closed);
                EXPECT_EQ(h->origin.got[originIDs.back()].error,
                          uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
            }
        }
        if (c.who == Who::Delegate) {
            EXPECT_TRUE(originIDs.empty());
        }
        // Streams stalled with a full stream window in the middler.
        if (c.who != Who::Delegate) {
            EXPECT_GE(h->maxBuffered, size_t(900) << 10);
        }
        EXPECT_EQ(h->middler->bufferedBytes(), 0u);
        // A 2 MiB exchange each way still goes through.
        h->onRequest = nullptr;
        h->originConsumeRate = h->clientConsumeRate = SIZE_MAX;
        h->origin.onRequestHead = nullptr;
        h->origin.onRequestEnd = [](Peer& peer, int32_t id) {
            peer.respond(id, {{":status", "200"}}, generated(2 << 20));
        };
        const int32_t last = h->client.request(post("/last"), generated(2 << 20));
        h->pump();
        const Received& r = h->client.got[last];
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.bodyLength, 2u << 20);
        EXPECT_EQ(r.patternMismatches, 0u);
        EXPECT_EQ(h->feedFailures, 0);
    }
}

TEST(QVHTTP2Middler, AfterTheOriginsGoawayLaterStreamsAreRefusedAndEarlierOnesComplete) {
    auto h = Harness::make();
    std::vector<int32_t> seen;
    h->origin.onRequestEnd = [&](Peer&, int32_t id) { seen.push_back(id); };
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(h->client.request(get("/g" + std::to_string(i))));
    h->pump();
    ASSERT_EQ(seen.size(), 3u);
    // Only the first is processed.
    nghttp2_submit_goaway(h->origin.session, NGHTTP2_FLAG_NONE, seen[0], NGHTTP2_NO_ERROR, nullptr,
                          0);
    h->origin.respond(seen[0], {{":status", "200"}}, body("first"));
    h->pump();
    EXPECT_EQ(textOf(h->client.got[ids[0]].body), "first");
    EXPECT_EQ(h->client.got[ids[0]].error, 0u);
    // The client hears which of its streams the origin will still answer.
    EXPECT_EQ(h->client.goawayLastStream, ids[0]);
    for (int i : {1, 2}) {
        EXPECT_TRUE(h->client.got[ids[i]].closed);
        EXPECT_EQ(h->client.got[ids[i]].error, uint32_t(NGHTTP2_REFUSED_STREAM));
    }
    // A new request is refused without reaching the origin.
    const int32_t later = h->client.request(get("/later"));
    h->pump();
    EXPECT_EQ(h->client.got[later].error, uint32_t(NGHTTP2_REFUSED_STREAM));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(h->middler->bufferedBytes(), 0u);
}

// A client that waits for "100" before sending its body gets it from the
// middler, which holds the body before the origin sees the request; the
// origin is not asked to expect anything.
TEST(QVHTTP2Middler, AClientExpectingContinueIsAnsweredAndTheOriginGetsTheWholeBody) {
    auto h = Harness::make();
    h->origin.onRequestEnd = [](Peer& peer, int32_t id) {
        peer.respond(id, {{":status", "200"}}, body("ok"));
    };
    const int32_t id = h->client.openRequest(post("/up", {{"expect", "100-Continue"}}));
    ASSERT_GT(id, 0);
    h->pump();
    EXPECT_EQ(h->client.got[id].head, (Fields{{":status", "100"}}));
    EXPECT_TRUE(h->origin.got.empty());

    static const char kBody[] = "the body";
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                                uint32_t* flags, nghttp2_data_source*, void*) -> ssize_t {
        const size_t n = std::min(length, sizeof kBody - 1);
        std::memcpy(buffer, kBody, n);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    };
    ASSERT_EQ(nghttp2_submit_data(h->client.session, NGHTTP2_FLAG_END_STREAM, id, &provider), 0);
    h->pump();
    ASSERT_EQ(h->origin.got.size(), 1u);
    const Received& o = h->origin.got.begin()->second;
    EXPECT_EQ(textOf(o.body), "the body");
    EXPECT_EQ(o.count("expect"), 0);
    ASSERT_EQ(h->client.got[id].interim.size(), 1u);
    EXPECT_EQ(h->client.got[id].field(":status"), "200");
    EXPECT_EQ(textOf(h->client.got[id].body), "ok");
}

TEST(QVHTTP2Middler, AClientWithMoreThanAHundredStreamsWaitsForFreeOnes) {
    auto h = Harness::make();
    // Let the client learn the middler's SETTINGS first.
    h->pump();
    std::vector<int32_t> pending;
    size_t mostAtOnce = 0;
    h->origin.onRequestEnd = [&](Peer&, int32_t id) {
        pending.push_back(id);
        mostAtOnce = std::max(mostAtOnce, pending.size());
    };
    std::vector<int32_t> ids;
    for (int i = 0; i < 150; ++i) ids.push_back(h->client.request(get("/c" + std::to_string(i))));
    for (int rounds = 0; rounds < 20; ++rounds) {
        h->pump();
        // The origin answers what it has, all at once.
        for (int32_t id : std::exchange(pending, {}))
            h->origin.respond(id, {{":status", "200"}}, body("c"));
    }
    EXPECT_EQ(mostAtOnce, 100u);
    for (int32_t id : ids) {
        EXPECT_EQ(textOf(h->client.got[id].body), "c") << id;
        EXPECT_EQ(h->client.got[id].error, 0u);
    }
    EXPECT_EQ(h->feedFailures, 0);
}

TEST(QVHTTP2Middler, AnOversizeHeaderBlockResetsOnlyItsStream) {
    Peer::Options bigHeaders{false, false, 1 << 20};
    auto h = Harness::make(bigHeaders, bigHeaders);
    const std::string big(40000, 'v');
    answerAll(h->origin, "fine");
    // Two fields of 40 kB are past the 64 KiB list bound together.
    const int32_t tooBig = h->client.request(get("/big", {{"x-a", big}, {"x-b", big}}));
    const int32_t fine = h->client.request(get("/fine", {{"x-a", big}}));
    h->pump();
    EXPECT_TRUE(h->client.got[tooBig].closed);
    EXPECT_NE(h->client.got[tooBig].error, 0u);
    EXPECT_EQ(textOf(h->client.got[fine].body), "fine");
    EXPECT_EQ(h->origin.got.size(), 1u);

    // A response head past the bound resets the client's stream.
    h->origin.onRequestEnd = [&](Peer& peer, int32_t id) {
        peer.respond(id, {{":status", "200"}, {"x-a", big}, {"x-b", big}}, body("x"));
    };
    const int32_t answeredTooBig = h->client.request(get("/answer"));
    h->pump();
    EXPECT_TRUE(h->client.got[answeredTooBig].closed);
    EXPECT_NE(h->client.got[answeredTooBig].error, 0u);
    EXPECT_TRUE(h->client.got[answeredTooBig].body.empty());
    EXPECT_EQ(h->feedFailures, 0);
}

Bytes frame(uint8_t type, uint8_t flags, int32_t stream, const Bytes& payload) {
    Bytes f{static_cast<uint8_t>(payload.size() >> 16),
            static_cast<uint8_t>(payload.size() >> 8),
            static_cast<uint8_t>(payload.size()),
            type,
            flags,
            static_cast<uint8_t>(stream >> 24),
            static_cast<uint8_t>(stream >> 16),
            static_cast<uint8_t>(stream >> 8),
            static_cast<uint8_t>(stream)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(QVHTTP2Middler, AFloodOfContinuationFramesIsCut) {
    auto h = Harness::make();
    Bytes bytes = bytesOf(NGHTTP2_CLIENT_MAGIC);
    const Bytes settings = frame(NGHTTP2_SETTINGS, 0, 0, {});
    bytes.insert(bytes.end(), settings.begin(), settings.end());
    // HEADERS without END_HEADERS (":method GET", ":scheme https", ":path /"),
    // then CONTINUATION frames that never end the block.
    const Bytes headers = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, {0x82, 0x87, 0x84});
    bytes.insert(bytes.end(), headers.begin(), headers.end());
    const Bytes continuation =
        frame(NGHTTP2_CONTINUATION, 0, 1, {0x00, 0x03, 'x', '-', 'a', 0x01, '1'});
    int fedFrames = 0;
    bool refused = !h->middler->feedClientData(bytes);
    while (!refused && fedFrames < 100000) {
        ++fedFrames;
        int error = 0;
        refused = !h->middler->feedClientData(continuation, &error);
        if (refused) {
            EXPECT_EQ(error, 2);
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(fedFrames, 16);
    EXPECT_TRUE(h->requests.empty());
    EXPECT_EQ(h->middler->bufferedBytes(), 0u);
}

TEST(QVHTTP2Middler, ARequestWhoseHeadCannotBeReadIsResetAsMalformed) {
    auto h = Harness::make();
    answerAll(h->origin);
    // An authority without a host.
    const int32_t id = h->client.request(
        {{":method", "GET"}, {":scheme", "https"}, {":authority", ":80"}, {":path", "/nohost"}});
    const int32_t fine = h->client.request(get("/fine"));
    h->pump();
    EXPECT_EQ(h->client.got[id].error, uint32_t(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_EQ(textOf(h->client.got[fine].body), "origin-body");
    EXPECT_EQ(h->origin.got.size(), 1u);
}

TEST(QVHTTP2Middler, ClosingEndsEveryFeedAndWish) {
    auto h = Harness::make();
    answerAll(h->origin);
    h->client.request(get("/"));
    h->pump();
    EXPECT_TRUE(h->middler->wantRead());
    h->middler->close();
    h->middler->close();
    int error = 7;
    EXPECT_FALSE(h->middler->feedClientData(bytesOf(NGHTTP2_CLIENT_MAGIC), &error));
    EXPECT_FALSE(h->middler->feedServerData(bytesOf("x"), &error));
    EXPECT_EQ(error, 7);
    EXPECT_FALSE(h->middler->wantRead());
    EXPECT_FALSE(h->middler->wantWrite());
    EXPECT_EQ(h->middler->bufferedBytes(), 0u);
}

TEST(QVHTTP2Middler, BytesASessionRefusesFailTheFeed) {
    auto h = Harness::make();
    int error = 0;
    EXPECT_FALSE(h->middler->feedClientData(bytesOf("GET / HTTP/1.1\r\n\r\n"), &error));
    EXPECT_EQ(error, 2);
}

}  // namespace
