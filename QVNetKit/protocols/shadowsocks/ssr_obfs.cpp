// ShadowsocksR obfuscation members: http_simple and http_post (an HTTP
// request carrying the head of the first piece, the first response header
// stripped) and tls1.2_ticket_auth (a TLS 1.2 session-ticket handshake
// authenticated with HMAC-SHA1, then application-data records).

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ssr_members.h"

namespace qv::detail {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kUserAgents[12] = {
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/40.0",
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/44.0",
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/41.0.2228.0 "
    "Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/535.11 (KHTML, like Gecko) Ubuntu/11.10 "
    "Chromium/27.0.1453.93 Chrome/27.0.1453.93 Safari/537.36",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:35.0) Gecko/20100101 Firefox/35.0",
    "Mozilla/5.0 (compatible; WOW64; MSIE 10.0; Windows NT 6.2)",
    "Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US) AppleWebKit/533.20.25 (KHTML, like Gecko) "
    "Version/5.0.4 Safari/533.20.27",
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.3; Trident/7.0; .NET4.0E; .NET4.0C)",
    "Mozilla/5.0 (Windows NT 6.3; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Linux; Android 4.4; Nexus 5 Build/BuildID) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Version/4.0 Chrome/30.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (iPad; CPU OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) "
    "Version/5.1 Mobile/9A334 Safari/7534.48.3",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like "
    "Gecko) Version/5.1 Mobile/9A334 Safari/7534.48.3",
};

std::atomic<int> g_user_agent{-1};

// ---- http_simple / http_post ---------------------------------------------------

struct http_state {
    bool header_done = false;
    bool response_seen = false;
};

ssr_instance* http_new_instance() {
    int expected = -1;
    g_user_agent.compare_exchange_strong(expected, static_cast<int>(ssr_random_next() % 12));
    auto* inst = new ssr_instance;
    inst->l_data = new http_state;
    return inst;
}

void http_free_instance(ssr_instance* self) {
    delete static_cast<http_state*>(self->l_data);
    delete self;
}

void* placeholder_state() { return new uint8_t[1]{0}; }
void free_placeholder_state(void* p) { delete[] static_cast<uint8_t*>(p); }

// Backslash escapes of the custom header text.
std::string unescape_headers(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\\') {
            if (i + 1 >= in.size()) break;  // a trailing lone backslash is dropped
            char next = in[i + 1];
            if (next == 'n') {
                out += "\r\n";
                ++i;
            } else if (next == '\\') {
                out += '\\';
                ++i;
            } else {
                out += c;
            }
        } else if (c == '\n' && (out.empty() || out.back() != '\r')) {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

int http_wrap(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity, bool post) {
    auto* st = static_cast<http_state*>(self->l_data);
    if (st->header_done || len < 0) return len;
    const ssr_settings& s = self->settings;
    size_t n = static_cast<size_t>(len);
    size_t h = std::min<size_t>(n, static_cast<size_t>(s.head_len) + (ssr_random_next() & 0x3F));

    std::string path;
    static const char* kHex = "0123456789abcdef";
    for (size_t i = 0; i < h; ++i) {
        path += '%';
        path += kHex[(*data)[i] >> 4];
        path += kHex[(*data)[i] & 15];
    }

    std::string hostText = (s.param && *s.param) ? s.param : s.server_host;
    if (hostText.size() > 1024) hostText.resize(1024);
    std::string custom;
    bool hasCustom = false;
    if (size_t hash = hostText.find('#'); hash != std::string::npos) {
        custom = unescape_headers(std::string_view(hostText).substr(hash + 1));
        hasCustom = true;
        hostText.resize(hash);
    }
    std::vector<std::string> hosts;
    size_t start = 0;
    for (;;) {
        size_t comma = hostText.find(',', start);
        hosts.push_back(
            hostText.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string host = hosts[ssr_random_next() % hosts.size()];
    if (s.server_port != 80) host += ":" + std::to_string(s.server_port);
    if (host.size() > 127) host.resize(127);

    const char* verb = post ? "POST" : "GET";
    std::string request;
    if (hasCustom) {
        request = std::string(verb) + " /" + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + custom +
                  "\r\n\r\n";
    } else {
        request =
            std::string(verb) + " /" + path + " HTTP/1.1\r\nHost: " + host +
            "\r\nUser-Agent: " + kUserAgents[g_user_agent.load() < 0 ? 0 : g_user_agent.load()] +
            "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
            "\r\nAccept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
        if (post) {
            static const char* kAlphabet =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            uint8_t r[32];
            random_fill(r, sizeof r);
            std::string boundary;
            for (uint8_t b : r) boundary += kAlphabet[b % 62];
            request += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
        }
        request += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    if (post && request.size() > 2047) request.resize(2047);

    Bytes out(request.begin(), request.end());
    out.insert(out.end(), *data + h, *data + n);
    st->header_done = true;
    return ssr_output(data, capacity, out.data(), out.size());
}

int http_simple_wrap(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    return http_wrap(self, data, len, capacity, false);
}
int http_post_wrap(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    return http_wrap(self, data, len, capacity, true);
}

int http_unwrap(ssr_instance* self, uint8_t** data, int len, uint64_t*, int* needsendback) {
    if (needsendback) *needsendback = 0;
    auto* st = static_cast<http_state*>(self->l_data);
    if (st->response_seen || len <= 0) return len;
    std::string_view text(reinterpret_cast<const char*>(*data), static_cast<size_t>(len));
    size_t at = text.find("\r\n\r\n");
    if (at == std::string_view::npos) return 0;  // the piece is dropped
    size_t cut = at + 4;
    st->response_seen = true;
    std::memmove(*data, *data + cut, static_cast<size_t>(len) - cut);
    return len - static_cast<int>(cut);
}

// ---- tls1.2_ticket_auth --------------------------------------------------------

struct tls_state {
    int handshake_status = 0;  // 0 nothing sent, 1 ClientHello sent, 8 established
    Bytes send_buffer;
    Bytes recv_buffer;
};

void* tls_new_shared_state() {
    auto* id = new uint8_t[32];
    random_fill(id, 32);
    return id;
}
void tls_free_shared_state(void* p) { delete[] static_cast<uint8_t*>(p); }

ssr_instance* tls_new_instance() {
    auto* inst = new ssr_instance;
    inst->l_data = new tls_state;
    return inst;
}

void tls_free_instance(ssr_instance* self) {
    delete static_cast<tls_state*>(self->l_data);
    delete self;
}

int tls_overhead(ssr_instance*) { return 5; }

const uint8_t* client_id(const ssr_instance* self) {
    return static_cast<const uint8_t*>(self->settings.global);
}

// HMAC-SHA1 keyed with the stream key followed by the client identifier.
void tls_hmac(const ssr_instance* self, const uint8_t* data, size_t n, uint8_t out[20]) {
    ssr_hmac_sha1_two_part_key(out, data, n, self->settings.key, self->settings.key_len,
                               client_id(self), 32);
}

void append_records(Bytes* out, const uint8_t* data, size_t n) {
    auto record = [out](const uint8_t* p, size_t len) {
        uint8_t h[5] = {0x17, 0x03, 0x03};
        put_be16(h + 3, static_cast<uint32_t>(len));
        out->insert(out->end(), h, h + 5);
        out->insert(out->end(), p, p + len);
    };
    if (n < 1024) {
        record(data, n);
        return;
    }
    while (n > 2048) {
        size_t len = std::min<size_t>((ssr_random_next() & 0xFFF) + 100, n);
        record(data, len);
        data += len;
        n -= len;
    }
    if (n > 0) record(data, n);
}

Bytes client_hello(const ssr_instance* self) {
    const ssr_settings& s = self->settings;
    // Server name: one of the parameter's names, left out when numeric.
    std::string names = (s.param && *s.param) ? s.param : s.server_host;
    std::vector<std::string> list;
    size_t start = 0;
    for (;;) {
        size_t comma = names.find(',', start);
        list.push_back(
            names.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string sni = list[ssr_random_next() % list.size()];
    if (sni.size() > 255) sni.resize(255);
    if (!sni.empty() && sni.back() >= '0' && sni.back() <= '9') sni.clear();
    size_t sn = sni.size();
    size_t t = 64 + 2 * (ssr_random_next() % 164);
    size_t e = sn + t - 64;

    Bytes h;
    auto push = [&h](std::initializer_list<uint8_t> b) { h.insert(h.end(), b); };
    auto push16 = [&h](size_t v) {
        h.push_back(static_cast<uint8_t>(v >> 8));
        h.push_back(static_cast<uint8_t>(v));
    };
    push({0x16, 0x03, 0x01});
    push16(e + 250);
    push({0x01, 0x00});
    push16(e + 246);
    push({0x03, 0x03});
    uint8_t random[32];
    uint64_t now = ssr_now();
    random[0] = static_cast<uint8_t>(now >> 24), random[1] = static_cast<uint8_t>(now >> 16);
    random[2] = static_cast<uint8_t>(now >> 8), random[3] = static_cast<uint8_t>(now);
    random_fill(random + 4, 18);
    uint8_t mac[20];
    tls_hmac(self, random, 22, mac);
    std::memcpy(random + 22, mac, 10);
    h.insert(h.end(), random, random + 32);
    h.push_back(0x20);
    h.insert(h.end(), client_id(self), client_id(self) + 32);
    push({0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8,
          0xCC, 0x14, 0xCC, 0x13, 0xC0, 0x0A, 0xC0, 0x14, 0xC0, 0x09,
          0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
    push({0x01, 0x00});
    push16(e + 145);
    push({0xFF, 0x01, 0x00, 0x01, 0x00});
    push({0x00, 0x00});
    push16(sn + 5);
    push16(sn + 3);
    h.push_back(0x00);
    push16(sn);
    h.insert(h.end(), sni.begin(), sni.end());
    push({0x00, 0x17, 0x00, 0x00});
    push({0x00, 0x23});
    push16(t);
    size_t at = h.size();
    h.resize(at + t);
    random_fill(h.data() + at, t);
    push({0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
          0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    push({0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    push({0x00, 0x12, 0x00, 0x00});
    push({0x75, 0x50, 0x00, 0x00});
    push({0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    push({0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});
    return h;
}

int tls_wrap(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = static_cast<tls_state*>(self->l_data);
    if (len < 0) return len;
    Bytes out;
    if (st->handshake_status == 8) {
        append_records(&out, *data, static_cast<size_t>(len));
        return ssr_output(data, capacity, out.data(), out.size());
    }
    if (len > 0) append_records(&st->send_buffer, *data, static_cast<size_t>(len));
    if (st->handshake_status == 0) {
        out = client_hello(self);
        st->handshake_status = 1;
        return ssr_output(data, capacity, out.data(), out.size());
    }
    if (len > 0) return 0;  // held until the handshake is done
    // The send-back after a good ServerHello: ChangeCipherSpec, Finished,
    // then everything written meanwhile.
    out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    size_t at = out.size();
    out.resize(at + 22);
    random_fill(out.data() + at, 22);
    uint8_t mac[20];
    tls_hmac(self, out.data(), out.size(), mac);
    out.insert(out.end(), mac, mac + 10);
    out.insert(out.end(), st->send_buffer.begin(), st->send_buffer.end());
    st->send_buffer.clear();
    st->handshake_status = 8;
    return ssr_output(data, capacity, out.data(), out.size());
}

int tls_unwrap(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity, int* needsendback) {
    if (needsendback) *needsendback = 0;
    auto* st = static_cast<tls_state*>(self->l_data);
    if (len < 0) return -1;
    if (st->handshake_status != 8) {
        if (len <= 75) return -1;
        uint8_t mac[20];
        tls_hmac(self, *data + 11, 22, mac);
        if (std::memcmp(mac, *data + 33, 10) != 0) return -1;
        if (needsendback) *needsendback = 1;
        return 0;
    }
    if (st->recv_buffer.size() + static_cast<size_t>(len) > 65536) return -1;
    st->recv_buffer.insert(st->recv_buffer.end(), *data, *data + len);
    Bytes out;
    size_t off = 0;
    while (st->recv_buffer.size() - off > 5) {
        const uint8_t* p = st->recv_buffer.data() + off;
        if (p[0] != 0x17) {
            st->recv_buffer.clear();
            return -1;
        }
        size_t rlen = get_be16(p + 3);
        if (st->recv_buffer.size() - off < rlen + 5) break;
        out.insert(out.end(), p + 5, p + 5 + rlen);
        off += rlen + 5;
    }
    st->recv_buffer.erase(st->recv_buffer.begin(),
                          st->recv_buffer.begin() + static_cast<long>(off));
    return ssr_output(data, capacity, out.data(), out.size());
}

}  // namespace

void ssr_fill_http_obfs(ssr_plugin* p, bool post) {
    p->new_shared_state = placeholder_state;
    p->free_shared_state = free_placeholder_state;
    p->new_instance = http_new_instance;
    p->free_instance = http_free_instance;
    p->overhead = [](ssr_instance*) { return 0; };
    p->set_settings = ssr_copy_settings_in;
    p->obfs_wrap = post ? http_post_wrap : http_simple_wrap;
    p->obfs_unwrap = http_unwrap;
}

void ssr_fill_tls12_ticket_auth(ssr_plugin* p) {
    p->new_shared_state = tls_new_shared_state;
    p->free_shared_state = tls_free_shared_state;
    p->new_instance = tls_new_instance;
    p->free_instance = tls_free_instance;
    p->overhead = tls_overhead;
    p->set_settings = ssr_copy_settings_in;
    p->obfs_wrap = tls_wrap;
    p->obfs_unwrap = tls_unwrap;
}

}  // namespace qv::detail
