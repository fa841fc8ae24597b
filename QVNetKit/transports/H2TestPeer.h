#pragma once
// Test-only HTTP/2 server side on nghttp2's own server session, exchanging
// bytes with a client session in memory: what the client sends is fed to the
// server and the other way round, with no socket and no timing. Tests use
// it to script responses, resets and GOAWAY frames the real servers will not
// produce on demand.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QVHTTP2ClientSession.h"

namespace h2test {

using Fields = std::vector<std::pair<std::string, std::string>>;

class MemoryServer {
public:
    // What one request carried.
    struct Request {
        Fields headers;
        std::vector<uint8_t> body;
        bool ended = false;
        uint32_t resetCode = UINT32_MAX;
    };

    MemoryServer() {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
        nghttp2_session_server_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
    }
    ~MemoryServer() { nghttp2_session_del(session_); }
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;

    nghttp2_session* session() const { return session_; }
    std::map<int32_t, Request> requests;
    // Every SETTINGS frame from the client that was not an acknowledgement.
    std::vector<std::vector<nghttp2_settings_entry>> clientSettings;
    bool failed = false;

    void sendSettings(std::vector<nghttp2_settings_entry> entries = {}) {
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
    }
    // Response headers (":status" and more) on `stream`.
    void respond(int32_t stream, const Fields& fields, bool endStream) {
        auto nva = nv(fields);
        nghttp2_submit_headers(session_, endStream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                               stream, nullptr, nva.data(), nva.size(), nullptr);
    }
    // The first call's `endStream` decides whether the body ends the stream
    // (the library reads it from the submission); later calls add bytes.
    void data(int32_t stream, std::vector<uint8_t> bytes, bool endStream) {
        outbound_[stream].push_back({std::move(bytes), endStream});
        nghttp2_data_provider provider{};
        provider.read_callback = readData;
        if (!providing_[stream]) {
            providing_[stream] = true;
            nghttp2_submit_data(session_, endStream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                                stream, &provider);
        } else {
            nghttp2_session_resume_data(session_, stream);
        }
    }
    void reset(int32_t stream, uint32_t code) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
    }
    void goaway(int32_t lastStream, uint32_t code) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStream, code, nullptr, 0);
    }

    // The server's pending output.
    std::vector<uint8_t> output() {
        std::vector<uint8_t> out;
        for (;;) {
            const uint8_t* p = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &p);
            if (n <= 0) break;
            out.insert(out.end(), p, p + n);
        }
        return out;
    }
    void input(const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) return;
        ssize_t n = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
        if (n != static_cast<ssize_t>(bytes.size())) failed = true;
    }

    // Moves bytes both ways until neither side has any left (bounded).
    void pump(QVHTTP2ClientSession& client, int rounds = 100000) {
        for (int i = 0; i < rounds; ++i) {
            auto up = client.drainSendBuffer();
            if (up) input(*up);
            auto down = output();
            if (!down.empty()) client.receiveBytes(down);
            if (!up && down.empty()) {
                if (auto again = client.drainSendBuffer()) {
                    input(*again);
                    continue;
                }
                return;
            }
        }
    }

private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        bool end;
    };

    static std::vector<nghttp2_nv> nv(const Fields& fields) {
        std::vector<nghttp2_nv> out;
        for (auto& [n, v] : fields)
            out.push_back(
                {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        return out;
    }
    static MemoryServer* self(void* u) { return static_cast<MemoryServer*>(u); }
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
        self(u)->requests[f->hd.stream_id];
        return 0;
    }
    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                        const uint8_t* v, size_t vl, uint8_t, void* u) {
        self(u)->requests[f->hd.stream_id].headers.emplace_back(std::string((const char*)n, nl),
                                                                std::string((const char*)v, vl));
        return 0;
    }
    static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
        auto& b = self(u)->requests[id].body;
        b.insert(b.end(), d, d + n);
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
        if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK))
            self(u)->clientSettings.emplace_back(f->settings.iv, f->settings.iv + f->settings.niv);
        if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
            (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
            self(u)->requests[f->hd.stream_id].ended = true;
        if (f->hd.type == NGHTTP2_RST_STREAM)
            self(u)->requests[f->hd.stream_id].resetCode = f->rst_stream.error_code;
        return 0;
    }
    static ssize_t readData(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source*, void* u) {
        auto& q = self(u)->outbound_[id];
        if (q.empty()) return NGHTTP2_ERR_DEFERRED;
        auto& c = q.front();
        size_t n = std::min(len, c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n), buf);
        c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.bytes.empty()) {
            bool end = c.end;
            q.erase(q.begin());
            if (end) *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::vector<Chunk>> outbound_;
    std::map<int32_t, bool> providing_;
};

}  // namespace h2test
