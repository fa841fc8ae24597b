// The HTTP/2 middler between a client and an origin that send anything:
// after valid prefaces, a mix of raw bytes on either side and real requests,
// responses, resets and GOAWAYs (with fields of the fuzzer's choice) made by
// two nghttp2 peers, under every kind of delegate decision. Nothing crashes,
// the buffered bytes stay within the hold and window bounds, and a closed
// middler takes nothing more.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "QVHTTP2Middler.h"
#include "QVHTTPHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::vector<std::pair<std::string, std::string>>;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    Bytes bytes(size_t length) {
        length = std::min(length, size_ - std::min(at_, size_));
        Bytes out(data_ + at_, data_ + at_ + length);
        at_ += length;
        return out;
    }
    std::string text(size_t length) {
        Bytes b = bytes(length);
        return std::string(b.begin(), b.end());
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

const char* const kNames[] = {"content-length", "content-type", "cookie",     "te",
                              "connection",     "host",         "trailer",    "x-a",
                              ":status",        ":path",        ":authority", "grpc-status"};

std::vector<nghttp2_nv> fieldList(const Fields& fields) {
    std::vector<nghttp2_nv> list;
    for (const auto& [n, v] : fields)
        list.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE});
    return list;
}

Fields readFields(Reader& in) {
    Fields fields;
    const int count = in.byte() % 8;
    for (int i = 0; i < count; ++i) {
        const uint8_t kind = in.byte();
        std::string name = kind < 0x80 ? kNames[kind % 12] : in.text(kind & 0x0f);
        fields.emplace_back(std::move(name), in.text(in.byte()));
    }
    return fields;
}

// A peer whose bodies are whatever the input gave it.
class Peer {
public:
    explicit Peer(bool server) {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(
            cb, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
                auto& peer = *static_cast<Peer*>(self);
                if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
                    peer.unanswered.push_back(frame->hd.stream_id);
                return 0;
            });
        if (server)
            nghttp2_session_server_new(&session, cb, this);
        else
            nghttp2_session_client_new(&session, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Peer() { nghttp2_session_del(session); }

    Bytes take() {
        Bytes out;
        for (int i = 0; i < 1024; ++i) {
            const uint8_t* p;
            const ssize_t n = nghttp2_session_mem_send(session, &p);
            if (n <= 0) break;
            out.insert(out.end(), p, p + n);
        }
        return out;
    }

    struct Body {
        Bytes bytes;
        Fields trailers;
    };
    nghttp2_data_provider provider(Bytes bytes, Fields trailers) {
        bodies.push_back(std::make_unique<Body>(Body{std::move(bytes), std::move(trailers)}));
        nghttp2_data_provider p{};
        p.source.ptr = bodies.back().get();
        p.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buffer, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            auto& body = *static_cast<Body*>(source->ptr);
            const size_t n = std::min(length, body.bytes.size());
            std::copy(body.bytes.begin(), body.bytes.begin() + static_cast<ptrdiff_t>(n), buffer);
            body.bytes.erase(body.bytes.begin(), body.bytes.begin() + static_cast<ptrdiff_t>(n));
            if (body.bytes.empty()) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                auto list = fieldList(body.trailers);
                if (!body.trailers.empty() &&
                    nghttp2_submit_trailer(s, id, list.data(), list.size()) == 0)
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
            return static_cast<ssize_t>(n);
        };
        return p;
    }

    nghttp2_session* session = nullptr;
    std::deque<int32_t> unanswered;
    std::vector<int32_t> opened;
    std::vector<std::unique_ptr<Body>> bodies;
};

struct Sink : QVHTTP2MiddlerDelegate {
    Bytes toClient, toOrigin;
    uint8_t requestMode = 0, responseMode = 0;

    void h2MiddlerWantsSendToLocal(QVHTTP2Middler&, Bytes d) override {
        toClient.insert(toClient.end(), d.begin(), d.end());
    }
    void h2MiddlerWantsSendToRemote(QVHTTP2Middler&, Bytes d) override {
        toOrigin.insert(toOrigin.end(), d.begin(), d.end());
    }
    QVHTTP2RequestProcessingResult h2MiddlerProcessRequest(QVHTTP2Middler&, Bytes body,
                                                           QVHTTPHeader& head, int32_t,
                                                           bool) override {
        switch (requestMode % 5) {
            case 1:
                body.push_back('!');
                head.addHeader("chunked", "Transfer-Encoding");
                return QVHTTP2RequestProcessingResult::forwardWithBody(std::move(body));
            case 2:
                return QVHTTP2RequestProcessingResult::syntheticResponseWithHeader(
                    QVHTTPHeader::initWithHeaderString("HTTP/1.1 204 No\r\nA: b\r\n\r\n", true),
                    Bytes{'x'});
            case 3:
                return QVHTTP2RequestProcessingResult::resetStream();
            case 4:
                head.addHeader("1", "X-Edited");
                [[fallthrough]];
            default:
                return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
        }
    }
    QVHTTP2ResponseProcessingResult h2MiddlerProcessResponse(QVHTTP2Middler&, Bytes body,
                                                             QVHTTPHeader&, int32_t,
                                                             bool) override {
        switch (responseMode % 4) {
            case 1:
                body.resize(body.size() / 2);
                return QVHTTP2ResponseProcessingResult::forwardWithBody(std::move(body));
            case 2:
                return QVHTTP2ResponseProcessingResult::resetStream();
            case 3: {
                auto r = QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
                r.discardsTrailers = true;
                return r;
            }
            default:
                return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
        }
    }
};

// The hold, and a connection window of each direction not yet consumed.
constexpr size_t kBufferBound = QVHTTP2Middler::kConnectionHoldLimit + (2u << 24) + (1u << 20);

void pump(QVHTTP2Middler& middler, Sink& sink, Peer& client, Peer& origin) {
    for (int round = 0; round < 64; ++round) {
        bool moved = false;
        if (Bytes b = client.take(); !b.empty()) {
            moved = true;
            middler.feedClientData(b);
        }
        if (Bytes b = origin.take(); !b.empty()) {
            moved = true;
            middler.feedServerData(b);
        }
        if (!sink.toClient.empty()) {
            moved = true;
            Bytes b = std::exchange(sink.toClient, {});
            nghttp2_session_mem_recv(client.session, b.data(), b.size());
        }
        if (!sink.toOrigin.empty()) {
            moved = true;
            Bytes b = std::exchange(sink.toOrigin, {});
            nghttp2_session_mem_recv(origin.session, b.data(), b.size());
        }
        if (middler.bufferedBytes() > kBufferBound) abort();
        if (!moved) break;
    }
}

void request(Reader& in, uint8_t op, Peer& client) {
    Fields head{{":method", (op & 0x80) ? "POST" : "GET"},
                {":scheme", "https"},
                {":authority", "example.com"},
                {":path", "/" + in.text(in.byte() % 16)}};
    Fields extra = readFields(in);
    head.insert(head.end(), extra.begin(), extra.end());
    Bytes body = in.bytes(size_t(in.byte()) << 4);
    Fields trailers = (op & 0x40) ? readFields(in) : Fields();
    const auto list = fieldList(head);
    const bool withBody = !body.empty() || !trailers.empty();
    auto provider = client.provider(std::move(body), std::move(trailers));
    const int32_t id = nghttp2_submit_request(client.session, nullptr, list.data(), list.size(),
                                              withBody ? &provider : nullptr, nullptr);
    if (id > 0) client.opened.push_back(id);
}

void respond(Reader& in, uint8_t op, Peer& origin) {
    if (origin.unanswered.empty()) return;
    const int32_t id = origin.unanswered.front();
    origin.unanswered.pop_front();
    static const char* const statuses[] = {"200", "204", "304", "404", "500", "200"};
    const bool interim = op & 0x20;
    Fields head{{":status", interim ? "103" : statuses[in.byte() % 6]}};
    Fields extra = readFields(in);
    head.insert(head.end(), extra.begin(), extra.end());
    const auto list = fieldList(head);
    if (interim) {
        // The final answer comes later.
        origin.unanswered.push_back(id);
        nghttp2_submit_headers(origin.session, NGHTTP2_FLAG_NONE, id, nullptr, list.data(),
                               list.size(), nullptr);
        return;
    }
    Bytes body = in.bytes(size_t(in.byte()) << 4);
    Fields trailers = (op & 0x40) ? readFields(in) : Fields();
    auto provider = origin.provider(std::move(body), std::move(trailers));
    nghttp2_submit_response(origin.session, id, list.data(), list.size(), &provider);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    auto middler = QVHTTP2Middler::create();
    if (!middler) abort();
    auto sink = std::make_shared<Sink>();
    middler->setDelegate(sink);
    Peer client(false), origin(true);
    pump(*middler, *sink, client, origin);

    int steps = 0;
    while (!in.empty() && ++steps < 256) {
        const uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
                middler->feedClientData(in.bytes(in.byte()));
                break;
            case 1:
                middler->feedServerData(in.bytes(in.byte()));
                break;
            case 2:
                request(in, op, client);
                break;
            case 3:
                respond(in, op, origin);
                break;
            case 4:
                if (!client.opened.empty())
                    nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE,
                                              client.opened[in.byte() % client.opened.size()],
                                              in.byte() % 14);
                break;
            case 5:
                if (op & 0x80)
                    nghttp2_submit_goaway(origin.session, NGHTTP2_FLAG_NONE, in.byte(),
                                          in.byte() % 14, nullptr, 0);
                else if (!origin.unanswered.empty())
                    nghttp2_submit_rst_stream(origin.session, NGHTTP2_FLAG_NONE,
                                              origin.unanswered.front(), in.byte() % 14);
                break;
            case 6:
                pump(*middler, *sink, client, origin);
                break;
            case 7:
                sink->requestMode = in.byte();
                sink->responseMode = in.byte();
                break;
        }
        if (middler->bufferedBytes() > kBufferBound) abort();
    }
    pump(*middler, *sink, client, origin);

    middler->close();
    if (middler->feedClientData(Bytes{0}) || middler->feedServerData(Bytes{0})) abort();
    if (middler->wantRead() || middler->wantWrite() || middler->bufferedBytes() != 0) abort();
    return 0;
}
