#include "simple_obfs.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

const char* const kSimpleObfsDefaultHost = "www.bing.com";

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr size_t kTLSMaxRecord = 16384;

// Moves the data right by `n` bytes and puts `head` in front.
bool prepend(buffer* buf, size_t capacity, const uint8_t* head, size_t n) {
    if (buffer_reserve(buf, buf->len + n, capacity) < 0) return false;
    if (buf->len) std::memmove(buf->data + n, buf->data, buf->len);
    std::memcpy(buf->data, head, n);
    buf->len += n;
    return true;
}

void drop_front(buffer* buf, size_t n) {
    if (n >= buf->len) {
        buf->len = 0;
        return;
    }
    std::memmove(buf->data, buf->data + n, buf->len - n);
    buf->len -= n;
}

// Offset just past the first CR LF CR LF, or 0.
size_t header_end(const buffer* buf) {
    std::string_view text(reinterpret_cast<const char*>(buf->data), buf->len);
    size_t at = text.find(kHeaderEnd);
    return at == std::string_view::npos ? 0 : at + kHeaderEnd.size();
}

uint32_t random_below(uint32_t n) {
    uint32_t v = 0;
    random_fill(&v, sizeof v);
    return v % n;
}

void put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// ---- http ----------------------------------------------------------------

int http_wrap_request(buffer* buf, size_t capacity, ss_obfs_state* st, const obfs_para* para) {
    if (st == nullptr || st->obfs_stage != 0) return 0;
    st->obfs_stage = 1;
    // Two process-wide version numbers, drawn once.
    static std::atomic<int> major{0}, minor{0};
    if (major.load() == 0) major.store(static_cast<int>(random_below(51)));
    if (minor.load() == 0) minor.store(static_cast<int>(random_below(2)));

    uint8_t nonce[16];
    random_fill(nonce, sizeof nonce);
    char key[25];
    base64_encode_bounded(key, sizeof key, nonce, sizeof nonce);
    std::string host = para->host;
    if (para->port != 80) host += ":" + std::to_string(para->port);
    char head[2048];
    int n = std::snprintf(head, sizeof head,
                          "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.%d.%d\r\n"
                          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                          "Content-Length: %lu\r\n\r\n",
                          para->method, para->uri, host.c_str(), major.load(), minor.load(), key,
                          static_cast<unsigned long>(buf->len));
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) return 0;
    if (!prepend(buf, capacity, reinterpret_cast<const uint8_t*>(head), static_cast<size_t>(n)))
        return 0;
    return static_cast<int>(buf->len);
}

int http_unwrap_response(buffer* buf, size_t, ss_obfs_state* st) {
    if (st == nullptr || st->deobfs_stage != 0) return 0;
    if (buf->len <= 3) return -1;
    size_t end = header_end(buf);
    if (end == 0) return -1;
    drop_front(buf, end);
    st->deobfs_stage = 1;
    return 0;
}

// ---- tls -----------------------------------------------------------------

const uint8_t kTLSCipherSuites[] = {
    0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0, 0x2B,
    0xC0, 0x2F, 0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27,
    0x00, 0x67, 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33,
    0x00, 0x9D, 0x00, 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF};
const uint8_t kTLSTail[] = {
    // EC point formats
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02,
    // supported groups
    0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    // signature algorithms
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02,
    0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01,
    0x02, 0x02, 0x02, 0x03,
    // encrypt-then-MAC, extended master secret
    0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};

// Application-data records over the bytes from `from` on. A record carries
// at most 16384 bytes (the peer refuses longer ones), so a piece that grew
// past that under the cipher's framing becomes several records.
int tls_wrap_records(buffer* buf, size_t capacity, size_t from) {
    size_t n = buf->len - from;
    size_t records = n == 0 ? 1 : (n + kTLSMaxRecord - 1) / kTLSMaxRecord;
    if (buffer_reserve(buf, buf->len + 5 * records, capacity) < 0) return 0;
    // Back to front, so every record's data moves only once.
    size_t src_end = buf->len, dst_end = buf->len + 5 * records;
    for (size_t r = records; r-- > 0;) {
        size_t start = from + r * kTLSMaxRecord;
        size_t len = src_end - start;
        std::memmove(buf->data + dst_end - len, buf->data + start, len);
        uint8_t* h = buf->data + dst_end - len - 5;
        h[0] = 0x17, h[1] = 0x03, h[2] = 0x03;
        put16(h + 3, len);
        src_end = start;
        dst_end -= len + 5;
    }
    buf->len += 5 * records;
    return static_cast<int>(buf->len);
}

int tls_wrap_request(buffer* buf, size_t capacity, ss_obfs_state* st, const obfs_para* para) {
    if (st == nullptr || st->obfs_stage < 0) return 0;
    if (st->obfs_stage == 0) {
        const std::string& host = para->host;
        size_t h = std::min<size_t>(host.size(), 255);
        // The whole ClientHello must fit one 16384-byte record read by the
        // server: what does not fit in its ticket follows at once as
        // application data.
        size_t n = std::min<size_t>(buf->len, kTLSMaxRecord - 217 - h);
        size_t extra = buf->len - n;
        uint8_t head[512];
        uint8_t* p = head;
        *p++ = 0x16, *p++ = 0x03, *p++ = 0x01;
        put16(p, n + h + 212), p += 2;
        *p++ = 0x01, *p++ = 0x00;
        put16(p, n + h + 208), p += 2;
        *p++ = 0x03, *p++ = 0x03;
        uint32_t now = htonl(static_cast<uint32_t>(std::time(nullptr)));
        std::memcpy(p, &now, 4), p += 4;
        random_fill(p, 28), p += 28;
        *p++ = 32;
        random_fill(p, 32), p += 32;
        put16(p, sizeof kTLSCipherSuites), p += 2;
        std::memcpy(p, kTLSCipherSuites, sizeof kTLSCipherSuites), p += sizeof kTLSCipherSuites;
        *p++ = 0x01, *p++ = 0x00;
        put16(p, n + h + 79), p += 2;
        *p++ = 0x00, *p++ = 0x23;
        put16(p, n), p += 2;
        size_t before = static_cast<size_t>(p - head);
        uint8_t after[300 + 255];
        uint8_t* q = after;
        *q++ = 0x00, *q++ = 0x00;
        put16(q, h + 5), q += 2;
        put16(q, h + 3), q += 2;
        *q++ = 0x00;
        put16(q, h), q += 2;
        std::memcpy(q, host.data(), h), q += h;
        std::memcpy(q, kTLSTail, sizeof kTLSTail), q += sizeof kTLSTail;
        size_t tail = static_cast<size_t>(q - after);
        size_t hello = before + n + tail;
        if (buffer_reserve(buf, hello + extra, capacity) < 0) return 0;
        if (extra) std::memmove(buf->data + hello, buf->data + n, extra);
        if (n) std::memmove(buf->data + before, buf->data, n);
        std::memcpy(buf->data, head, before);
        std::memcpy(buf->data + before + n, after, tail);
        buf->len = hello + extra;
        st->obfs_stage = 1;
        if (extra) return tls_wrap_records(buf, capacity, hello);
        return static_cast<int>(buf->len);
    }
    return tls_wrap_records(buf, capacity, 0);
}

// Strips record headers from `buf`, keeping record data; a header or record
// split across pieces continues in the next piece.
int tls_parse_records(buffer* buf, ss_obfs_state* st) {
    size_t r = 0, w = 0;
    while (r < buf->len) {
        if (st->frame_remaining > 0) {
            size_t take = std::min<size_t>(st->frame_remaining, buf->len - r);
            if (w != r) std::memmove(buf->data + w, buf->data + r, take);
            w += take;
            r += take;
            st->frame_remaining -= static_cast<uint32_t>(take);
            continue;
        }
        uint8_t b = buf->data[r++];
        static const uint8_t kRecord[3] = {0x17, 0x03, 0x03};
        if (st->frame_idx < 3) {
            if (b != kRecord[st->frame_idx]) return -2;
            ++st->frame_idx;
        } else {
            st->frame_len_bytes[st->frame_idx - 3] = b;
            if (++st->frame_idx == 5) {
                uint32_t len = (uint32_t{st->frame_len_bytes[0]} << 8) | st->frame_len_bytes[1];
                if (len > 16384) return -2;
                st->frame_remaining = len;
                st->frame_idx = 0;
            }
        }
    }
    buf->len = w;
    return 0;
}

int tls_unwrap_response(buffer* buf, size_t, ss_obfs_state* st) {
    if (st == nullptr || st->deobfs_stage < 0) return 0;
    if (st->deobfs_stage == 0) {
        if (buf->len <= 96) return -1;
        if (buf->data[0] != 0x16) return -2;
        if (buf->len <= 107) return -1;
        uint32_t first = (uint32_t{buf->data[105]} << 8) | buf->data[106];
        drop_front(buf, 107);
        st->deobfs_stage = 1;
        if (buf->len > first) {
            // The first record ends inside this piece; records follow.
            size_t rest = buf->len - first;
            buffer tail;
            if (buffer_alloc(&tail, rest) != 0) return -2;
            std::memcpy(tail.data, buf->data + first, rest);
            tail.len = rest;
            int rc = tls_parse_records(&tail, st);
            if (rc != 0) return rc;
            std::memcpy(buf->data + first, tail.data, tail.len);
            buf->len = first + tail.len;
        } else {
            st->frame_remaining = first - static_cast<uint32_t>(buf->len);
        }
        return 0;
    }
    return tls_parse_records(buf, st);
}

void disable(ss_obfs_state* st) {
    st->obfs_stage = -1;
    st->deobfs_stage = -1;
}

int is_enabled(ss_obfs_state* st) { return st->obfs_stage >= 0 && st->deobfs_stage >= 0; }

int http_wrap(buffer* b, size_t c, ss_obfs_state* s) {
    return s && s->para ? http_wrap_request(b, c, s, s->para) : 0;
}
int tls_wrap(buffer* b, size_t c, ss_obfs_state* s) {
    return s && s->para ? tls_wrap_request(b, c, s, s->para) : 0;
}

}  // namespace

bool simple_obfs_para_for_name(const char* name, const std::string& host, obfs_para* out) {
    if (!name) return false;
    std::string_view n(name);
    if (n == "http") {
        *out = obfs_para{"http",  host,      "/",       "GET",   80,
                         true,    http_wrap, nullptr,   nullptr, http_unwrap_response,
                         nullptr, disable,   is_enabled};
        return true;
    }
    if (n == "tls") {
        *out = obfs_para{"tls",   host,     nullptr,   nullptr, 443,
                         false,   tls_wrap, nullptr,   nullptr, tls_unwrap_response,
                         nullptr, disable,  is_enabled};
        return true;
    }
    return false;
}
