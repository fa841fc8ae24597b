// ShadowsocksR protocol members, four families: auth_sha1 (v1, v2, v4),
// auth_aes128 (md5, sha1), auth_chain (a-f) and auth_akarin (rand, spec_a).
// Each frames, authenticates and pads the plaintext before the stream cipher
// and checks and unframes what the cipher decrypts; all but auth_sha1 also
// seal datagrams.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ssr_members.h"

namespace qv::detail {
namespace {

using Bytes = std::vector<uint8_t>;

enum Family { kSha1, kAes128, kChain, kAkarin };

struct auth_state;
// (state, length, random state, hash, overhead, sending side) -> padding.
using padding_rule = int (*)(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16],
                             int overhead, bool sending);

struct auth_state {
    Family family = kSha1;
    int variant = 0;  // auth_sha1: 1, 2, 4; auth_aes128: 0 md5, 1 sha1; chain: 'a'..'f'; akarin: 0
                      // rand, 1 spec_a
    bool has_sent_header = false;
    Bytes recv_buf;
    uint32_t recv_id = 1;
    uint32_t pack_id = 1;
    std::string salt;
    bool user_ready = false;
    Bytes user_key;
    uint8_t uid[4] = {};
    int32_t last_data_len = 0;
    uint8_t last_client_hash[16] = {};
    uint8_t last_server_hash[16] = {};
    uint64_t random_client[2] = {};
    uint64_t random_server[2] = {};
    bool sub_ready = false;
    enc_env sub_env;
    enc_ctx sub_e, sub_d;
    padding_rule rule = nullptr;
    std::vector<int32_t> L1, L2;
    uint32_t client_mss = 2000, server_mss = 2000;
    uint16_t mss_marker = 0;

    ~auth_state() {
        if (sub_ready) {
            enc_ctx_release(&sub_env, &sub_e);
            enc_ctx_release(&sub_env, &sub_d);
            enc_env_release(&sub_env);
        }
    }
};

auth_state* state(ssr_instance* self) { return static_cast<auth_state*>(self->l_data); }
ssr_auth_global* global(ssr_instance* self) {
    return static_cast<ssr_auth_global*>(self->settings.global);
}

void put_rand(Bytes* out, size_t n) {
    size_t at = out->size();
    out->resize(at + n);
    if (n) random_fill(out->data() + at, n);
}

uint32_t random32() {
    uint32_t v = 0;
    random_fill(&v, sizeof v);
    return v;
}

void push_le32(Bytes* out, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    out->insert(out->end(), b, b + 4);
}

// MAC key: the send IV followed by the stream key.
void mac_key(ssr_instance* self, Bytes* key) {
    const ssr_settings& s = self->settings;
    key->assign(s.iv, s.iv + s.iv_len);
    key->insert(key->end(), s.key, s.key + s.key_len);
    if (key->size() > 255) key->resize(key->size() % 256);
}

void hmac(ssr_instance* self, bool sha1, const Bytes& key, const uint8_t* data, size_t n,
          uint8_t out[20]) {
    (void)self;
    if (sha1)
        hmac_sha1_digest(out, data, n, key.data(), key.size());
    else
        hmac_md5_digest(out, data, n, key.data(), key.size());
}

// The user id and key, from "uid:key" or random id and the stream key.
void ensure_user(ssr_instance* self) {
    auto* st = state(self);
    if (st->user_ready) return;
    st->user_ready = true;
    const char* param = self->settings.param;
    const char* colon = param ? std::strchr(param, ':') : nullptr;
    if (param && *param && colon) {
        std::string id(param, std::min<size_t>(static_cast<size_t>(colon - param), 15));
        put_le32(st->uid, static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10)));
        std::string text(colon + 1);
        if (text.size() > 127) text.resize(127);
        const auto* t = reinterpret_cast<const uint8_t*>(text.data());
        if (st->family == kAes128) {
            st->user_key.resize(st->variant == 1 ? 20 : 16);
            if (st->variant == 1)
                sha1_digest(st->user_key.data(), t, text.size());
            else
                md5_digest(st->user_key.data(), t, text.size());
        } else {
            st->user_key.assign(t, t + text.size());
        }
    } else {
        random_fill(st->uid, 4);
        st->user_key.assign(self->settings.key, self->settings.key + self->settings.key_len);
    }
}

// AES-128 over the 16-byte block with the key MD5(base64(user key) || salt).
void encrypt_block(ssr_instance* self, const uint8_t in[16], uint8_t out[16]) {
    auto* st = state(self);
    std::string x((st->user_key.size() + 2) / 3 * 4, '\0');
    if (!st->user_key.empty())
        base64_encode_raw(st->user_key.data(), st->user_key.size(), x.data());
    x += st->salt;
    uint8_t key[16];
    md5_key_chain(reinterpret_cast<const uint8_t*>(x.data()), x.size(), key, 16);
    aes128_cbc_encrypt_block(in, out, key);
}

// Appends the receive buffer; false when it would pass its limit.
bool append_recv(auth_state* st, const uint8_t* data, int len) {
    if (st->recv_buf.size() + static_cast<size_t>(len) > static_cast<size_t>(kSSRReceiveBufferSize))
        return false;
    st->recv_buf.insert(st->recv_buf.end(), data, data + len);
    return true;
}

int fail_open(auth_state* st) {
    st->recv_buf.clear();
    return -1;
}

// The framing every family's sending side shares: on the first call an auth
// packet takes up to `head` bytes, the rest goes in data packets of at most
// `unit` bytes. auth(p, n) and data(p, n, full) append to the output and
// return false on failure; `full` marks a whole unit with more to follow.
template <class Auth, class Data>
bool frame_stream(auth_state* st, const uint8_t* p, size_t n, size_t head, size_t unit, Auth auth,
                  Data data) {
    if (!st->has_sent_header) {
        head = std::min(n, head);
        if (!auth(p, head)) return false;
        st->has_sent_header = true;
        p += head;
        n -= head;
    }
    while (n > unit) {
        if (!data(p, unit, true)) return false;
        p += unit;
        n -= unit;
    }
    return n == 0 || data(p, n, false);
}

// ---- auth_sha1 family -------------------------------------------------------------

// The v2/v4 padding field for `data_len` bytes (p = 0 for full-size packets).
void sha1_padding_field(Bytes* out, size_t data_len, bool full) {
    size_t p = 0;
    if (!full && data_len <= 1300) p = data_len <= 400 ? (random32() & 0x3FF) : (random32() & 0x7F);
    if (p > 126) {
        out->push_back(0xFF);
        out->push_back(static_cast<uint8_t>((p + 1) >> 8));
        out->push_back(static_cast<uint8_t>(p + 1));
        put_rand(out, p - 2);
    } else {
        out->push_back(static_cast<uint8_t>(p + 1));
        put_rand(out, p);
    }
}

void sha1_auth_packet(ssr_instance* self, const uint8_t* data, size_t n, Bytes* out) {
    auto* st = state(self);
    const ssr_settings& s = self->settings;
    auto* g = global(self);
    uint32_t conn = ssr_next_connection_id(g);
    Bytes p;
    size_t len_at = 0;
    if (st->variant == 1) {
        uint8_t crc[4];
        ssr_crc32_to(s.key, s.key_len, crc);
        p.insert(p.end(), crc, crc + 4);
        len_at = p.size();
        p.resize(p.size() + 2);
        size_t r = (random32() & 0x7F) + 1;
        p.push_back(static_cast<uint8_t>(r));
        put_rand(&p, r - 1);
        push_le32(&p, static_cast<uint32_t>(ssr_now()));
        p.insert(p.end(), g->local_client_id, g->local_client_id + 4);
        push_le32(&p, conn);
    } else if (st->variant == 2) {
        Bytes salted(st->salt.begin(), st->salt.end());
        salted.insert(salted.end(), s.key, s.key + s.key_len);
        uint8_t crc[4];
        ssr_crc32_to(salted.data(), salted.size(), crc);
        p.insert(p.end(), crc, crc + 4);
        len_at = p.size();
        p.resize(p.size() + 2);
        sha1_padding_field(&p, n, false);
        p.insert(p.end(), g->local_client_id, g->local_client_id + 8);
        push_le32(&p, conn);
    } else {
        len_at = 0;
        p.resize(6);  // length, then the CRC once the length is known
        sha1_padding_field(&p, n, false);
        push_le32(&p, static_cast<uint32_t>(ssr_now()));
        p.insert(p.end(), g->local_client_id, g->local_client_id + 4);
        push_le32(&p, conn);
    }
    p.insert(p.end(), data, data + n);
    size_t total = p.size() + 10;
    put_be16(p.data() + len_at, static_cast<uint32_t>(total));
    if (st->variant == 4) {
        Bytes c(p.begin(), p.begin() + 2);
        c.insert(c.end(), st->salt.begin(), st->salt.end());
        c.insert(c.end(), s.key, s.key + s.key_len);
        ssr_crc32_to(c.data(), c.size(), p.data() + 2);
    }
    Bytes key;
    mac_key(self, &key);
    uint8_t mac[20];
    hmac(self, true, key, p.data(), p.size(), mac);
    p.insert(p.end(), mac, mac + 10);
    out->insert(out->end(), p.begin(), p.end());
}

void sha1_data_packet(ssr_instance* self, const uint8_t* data, size_t n, bool full, Bytes* out) {
    auto* st = state(self);
    Bytes p(2);
    if (st->variant == 1) {
        size_t r = (random32() & 0xF) + 1;
        p.push_back(static_cast<uint8_t>(r));
        put_rand(&p, r - 1);
    } else {
        if (st->variant == 4) p.resize(4);
        sha1_padding_field(&p, n, full);
    }
    p.insert(p.end(), data, data + n);
    p.resize(p.size() + 4);
    put_be16(p.data(), static_cast<uint32_t>(p.size()));
    if (st->variant == 4) put_le16(p.data() + 2, ssr_crc32(p.data(), 2) & 0xFFFF);
    ssr_adler32_fill_trailer(p.data(), p.size());
    out->insert(out->end(), p.begin(), p.end());
}

int sha1_seal(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len <= 0) return len;
    Bytes out;
    const uint8_t* p = *data;
    // The first packet carries the whole address header.
    size_t head =
        st->has_sent_header ? 0 : static_cast<size_t>(ssr_address_header_size(p, len, 30));
    frame_stream(
        st, p, static_cast<size_t>(len), head, 2000,
        [&](const uint8_t* q, size_t n) {
            sha1_auth_packet(self, q, n, &out);
            return true;
        },
        [&](const uint8_t* q, size_t n, bool full) {
            sha1_data_packet(self, q, n, full, &out);
            return true;
        });
    return ssr_output(data, capacity, out.data(), out.size());
}

int sha1_open(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len < 0) return -1;
    if (!append_recv(st, *data, len)) return -1;
    Bytes out;
    size_t min = st->variant == 4 ? 5 : 3;
    while (st->recv_buf.size() >= min) {
        const uint8_t* b = st->recv_buf.data();
        if (st->variant == 4 && (ssr_crc32(b, 2) & 0xFFFF) != get_le16(b + 2)) return fail_open(st);
        size_t length = get_be16(b);
        if (b[0] >= 32 || length <= 6) return fail_open(st);
        if (length > st->recv_buf.size()) break;
        if (!ssr_adler32_check_trailer(b, length)) return fail_open(st);
        size_t start;
        if (st->variant == 1) {
            start = 2 + b[2];
        } else {
            size_t f = st->variant == 4 ? 4 : 2;
            if (f >= length) return fail_open(st);
            start = f + (b[f] == 0xFF ? (f + 2 < length ? get_be16(b + f + 1) : length) : b[f]);
        }
        if (start > length - 4) return fail_open(st);
        out.insert(out.end(), b + start, b + length - 4);
        st->recv_buf.erase(st->recv_buf.begin(), st->recv_buf.begin() + static_cast<long>(length));
    }
    return ssr_output(data, capacity, out.data(), out.size());
}

// ---- auth_aes128 family -------------------------------------------------------------

bool aes_sha1(const auth_state* st) { return st->variant == 1; }

void aes128_key_with_id(const auth_state* st, uint32_t id, Bytes* k) {
    *k = st->user_key;
    uint8_t b[4];
    put_le32(b, id);
    k->insert(k->end(), b, b + 4);
    if (k->size() > 255) k->resize(k->size() % 256);
}

void aes128_auth_packet(ssr_instance* self, const uint8_t* data, size_t n, Bytes* out) {
    auto* st = state(self);
    auto* g = global(self);
    bool sha1 = aes_sha1(st);
    Bytes key;
    mac_key(self, &key);
    uint32_t conn = ssr_next_connection_id(g);
    size_t p = n <= 400 ? (random32() & 0x3FF) : (random32() & 0x1FF);
    size_t total = 31 + p + n + 4;
    Bytes pkt;
    put_rand(&pkt, 1);
    uint8_t mac[20];
    hmac(self, sha1, key, pkt.data(), 1, mac);
    pkt.insert(pkt.end(), mac, mac + 6);
    pkt.insert(pkt.end(), st->uid, st->uid + 4);
    uint8_t block[16], enc[16];
    put_le32(block, static_cast<uint32_t>(ssr_now()));
    std::memcpy(block + 4, g->local_client_id, 4);
    put_le32(block + 8, conn);
    put_le16(block + 12, static_cast<uint32_t>(total));
    put_le16(block + 14, static_cast<uint32_t>(p));
    encrypt_block(self, block, enc);
    pkt.insert(pkt.end(), enc, enc + 16);
    hmac(self, sha1, key, pkt.data() + 7, 20, mac);
    pkt.insert(pkt.end(), mac, mac + 4);
    put_rand(&pkt, p);
    pkt.insert(pkt.end(), data, data + n);
    hmac(self, sha1, st->user_key, pkt.data(), pkt.size(), mac);
    pkt.insert(pkt.end(), mac, mac + 4);
    out->insert(out->end(), pkt.begin(), pkt.end());
}

void aes128_data_packet(ssr_instance* self, const uint8_t* data, size_t n, int call_len,
                        Bytes* out) {
    auto* st = state(self);
    bool sha1 = aes_sha1(st);
    size_t p;
    if (n > 1300 || st->last_data_len > 1300 ||
        call_len >=
            static_cast<int>(self->settings.buffer_size ? self->settings.buffer_size : 16383))
        p = 0;
    else if (n > 1100)
        p = random32() & 127;
    else if (n > 900)
        p = random32() & 255;
    else if (n > 400)
        p = random32() & 511;
    else
        p = random32() & 1023;
    size_t r = p + 1;
    Bytes k;
    aes128_key_with_id(st, st->pack_id, &k);
    Bytes pkt(4);
    size_t total = 4 + r + n + 4;
    put_le16(pkt.data(), static_cast<uint32_t>(total));
    uint8_t mac[20];
    hmac(self, sha1, k, pkt.data(), 2, mac);
    std::memcpy(pkt.data() + 2, mac, 2);
    size_t field = pkt.size();
    put_rand(&pkt, r);
    if (p > 126) {
        pkt[field] = 0xFF;
        put_le16(pkt.data() + field + 1, static_cast<uint32_t>(r));
    } else {
        pkt[field] = static_cast<uint8_t>(r);
    }
    pkt.insert(pkt.end(), data, data + n);
    hmac(self, sha1, k, pkt.data(), pkt.size(), mac);
    pkt.insert(pkt.end(), mac, mac + 4);
    ++st->pack_id;
    out->insert(out->end(), pkt.begin(), pkt.end());
}

int aes128_seal(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len <= 0) return len;
    ensure_user(self);
    Bytes out;
    frame_stream(
        st, *data, static_cast<size_t>(len), 1200, 2000,
        [&](const uint8_t* q, size_t n) {
            aes128_auth_packet(self, q, n, &out);
            return true;
        },
        [&](const uint8_t* q, size_t n, bool) {
            aes128_data_packet(self, q, n, len, &out);
            return true;
        });
    st->last_data_len = len;
    return ssr_output(data, capacity, out.data(), out.size());
}

int aes128_open(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len < 0) return -1;
    ensure_user(self);
    if (!append_recv(st, *data, len)) return -1;
    bool sha1 = aes_sha1(st);
    Bytes out;
    while (st->recv_buf.size() >= 5) {
        const uint8_t* b = st->recv_buf.data();
        Bytes k;
        aes128_key_with_id(st, st->recv_id, &k);
        uint8_t mac[20];
        hmac(self, sha1, k, b, 2, mac);
        if (std::memcmp(mac, b + 2, 2) != 0) return fail_open(st);
        size_t length = get_le16(b);
        if (b[1] >= 32 || length <= 7) return fail_open(st);
        if (length > st->recv_buf.size()) break;
        hmac(self, sha1, k, b, length - 4, mac);
        if (std::memcmp(mac, b + length - 4, 4) != 0) return fail_open(st);
        ++st->recv_id;
        size_t r = b[4] == 0xFF ? get_le16(b + 5) : b[4];
        if (4 + r > length - 4) return fail_open(st);
        out.insert(out.end(), b + 4 + r, b + length - 4);
        st->recv_buf.erase(st->recv_buf.begin(), st->recv_buf.begin() + static_cast<long>(length));
    }
    return ssr_output(data, capacity, out.data(), out.size());
}

int aes128_seal_udp(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len < 0) return len;
    ensure_user(self);
    Bytes out(*data, *data + len);
    out.insert(out.end(), st->uid, st->uid + 4);
    uint8_t mac[20];
    hmac(self, aes_sha1(st), st->user_key, out.data(), out.size(), mac);
    out.insert(out.end(), mac, mac + 4);
    return ssr_output(data, capacity, out.data(), out.size());
}

int aes128_open_udp(ssr_instance* self, uint8_t** data, int len, uint64_t*) {
    auto* st = state(self);
    if (len < 5) return 0;
    Bytes key(self->settings.key, self->settings.key + self->settings.key_len);
    uint8_t mac[20];
    hmac(self, aes_sha1(st), key, *data, static_cast<size_t>(len) - 4, mac);
    if (std::memcmp(mac, *data + len - 4, 4) != 0) return 0;
    return len - 4;
}

// ---- auth_chain and auth_akarin ------------------------------------------------------

constexpr uint64_t kChainModulus = 8589934609ull;

int base_tiers(int n, uint64_t random[2]) {
    if (n > 1300) return static_cast<int>(ssr_xorshift_next(random) % 31);
    if (n > 900) return static_cast<int>(ssr_xorshift_next(random) % 127);
    if (n > 400) return static_cast<int>(ssr_xorshift_next(random) % 521);
    return static_cast<int>(ssr_xorshift_next(random) % 1021);
}

int seed_steps(const auth_state* st) { return st->family == kAkarin ? 0 : 4; }

void seed(auth_state* st, uint64_t random[2], const uint8_t hash[16], int n) {
    ssr_xorshift_seed_with_length(random, hash, n, seed_steps(st));
}

int rule_chain_a(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16], int, bool) {
    if (n > 1440) return 0;
    seed(st, random, hash, n);
    return base_tiers(n, random);
}

// The auth_chain_b list steps; -1 when neither list answers.
int list_steps_b(auth_state* st, int c, uint64_t random[2]) {
    const auto& L1 = st->L1;
    const auto& L2 = st->L2;
    size_t i = ssr_lower_bound(L1.data(), L1.size(), c);
    size_t j = (ssr_xorshift_next(random) % L1.size()) + i;
    if (j < L1.size()) return L1[j] - c;
    size_t i2 = ssr_lower_bound(L2.data(), L2.size(), c);
    size_t j2 = (ssr_xorshift_next(random) % L2.size()) + i2;
    if (j2 < L2.size()) return L2[j2] - c;
    if (j2 < i2 + L2.size() - 1) return 0;
    return -1;
}

int rule_chain_b(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16], int overhead,
                 bool) {
    if (n > 1440) return 0;
    seed(st, random, hash, n);
    int r = list_steps_b(st, n + overhead, random);
    return r >= 0 ? r : base_tiers(n, random);
}

int rule_chain_c(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16], int overhead,
                 bool) {
    const auto& L = st->L1;
    int c = n + overhead;
    seed(st, random, hash, n);
    if (c < L.back()) {
        size_t i = ssr_lower_bound(L.data(), L.size(), c);
        return L[(ssr_xorshift_next(random) % (L.size() - i)) + i] - c;
    }
    if (n > 1440) return 0;
    return base_tiers(n, random);
}

int rule_chain_d(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16], int overhead,
                 bool) {
    const auto& L = st->L1;
    int c = n + overhead;
    if (c >= L.back()) return 0;
    seed(st, random, hash, n);
    size_t i = ssr_lower_bound(L.data(), L.size(), c);
    return L[(ssr_xorshift_next(random) % (L.size() - i)) + i] - c;
}

int rule_chain_e(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16], int overhead,
                 bool) {
    const auto& L = st->L1;
    int c = n + overhead;
    seed(st, random, hash, n);
    if (c >= L.back()) return 0;
    return L[ssr_lower_bound(L.data(), L.size(), c)] - c;
}

int rule_akarin_rand(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16],
                     int overhead, bool sending) {
    int m = static_cast<int>(sending ? st->client_mss : st->server_mss);
    int c = n + overhead;
    if (m < c) {
        seed(st, random, hash, n);
        return static_cast<int>(ssr_xorshift_next(random) % 521);
    }
    if (c == m || n >= 1440) return 0;
    seed(st, random, hash, n);
    if (n > 1300) return static_cast<int>(ssr_xorshift_next(random) % 31);
    if (n > 900) return static_cast<int>(ssr_xorshift_next(random) % 127);
    if (n <= 400) return static_cast<int>(ssr_xorshift_next(random) % static_cast<uint64_t>(m - c));
    return static_cast<int>(ssr_xorshift_next(random) % 521);
}

int rule_akarin_spec_a(auth_state* st, int n, uint64_t random[2], const uint8_t hash[16],
                       int overhead, bool) {
    if (n > 1440) return 0;
    seed(st, random, hash, n);
    int r = list_steps_b(st, n + overhead, random);
    if (r >= 0) return r;
    if (n > 1300) return static_cast<int>(ssr_xorshift_next(random) % 31);
    if (n > 900) return static_cast<int>(ssr_xorshift_next(random) % 127);
    if (n <= 400) return static_cast<int>(ssr_xorshift_next(random) % 1021);
    return static_cast<int>(ssr_xorshift_next(random) % 521);
}

int padding(ssr_instance* self, int n, uint64_t random[2], const uint8_t hash[16], bool sending) {
    return state(self)->rule(state(self), n, random, hash, self->settings.overhead, sending);
}

// The data-size lists of auth_chain_b..f and auth_akarin_spec_a.
int32_t draw_size(uint64_t s[2]) {
    int32_t v = static_cast<int32_t>(ssr_xorshift_next(s) % 2340);
    if (v >= 2040) v -= 2040;
    if (v >= 1440) v -= 1440;
    return v;
}

uint64_t chain_f_interval(const char* param) {
    if (!param) return 86400;
    const char* hash = std::strchr(param, '#');
    if (!hash) return 86400;
    std::string text(hash + 1);
    if (size_t end = text.find('#'); end != std::string::npos) text.resize(end);
    if (text.size() < 3) return 86400;
    char* stop = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &stop, 0);
    if (v < 1 || v > (1ull << 63) - 2) return 86400;
    return v;
}

void build_lists(ssr_instance* self) {
    auto* st = state(self);
    const ssr_settings& s = self->settings;
    uint8_t key[16] = {};
    std::memcpy(key, s.key, std::min<size_t>(s.key_len, 16));
    if (st->family == kChain && st->variant == 'f') {
        uint64_t t = ssr_now() / chain_f_interval(s.param);
        for (int i = 0; i < 8; ++i) key[i] ^= static_cast<uint8_t>(t >> (56 - 8 * i));
    }
    uint64_t r[2];
    ssr_xorshift_seed(r, key, 16);
    st->L1.clear();
    st->L2.clear();
    bool two = st->variant == 'b' || (st->family == kAkarin && st->variant == 1);
    if (two) {
        size_t n1 = (ssr_xorshift_next(r) & 7) + 4;
        for (size_t i = 0; i < n1; ++i) st->L1.push_back(draw_size(r));
        size_t n2 = (ssr_xorshift_next(r) & 15) + 8;
        for (size_t i = 0; i < n2; ++i) st->L2.push_back(draw_size(r));
        std::sort(st->L1.begin(), st->L1.end());
        std::sort(st->L2.begin(), st->L2.end());
        return;
    }
    size_t n = (ssr_xorshift_next(r) % 24) + 12;
    for (size_t i = 0; i < n; ++i) st->L1.push_back(draw_size(r));
    std::sort(st->L1.begin(), st->L1.end());
    if (st->variant == 'd' || st->variant == 'e' || st->variant == 'f') {
        bool grew = false;
        while (st->L1.size() < 64 && st->L1.back() < 1300) {
            int32_t v = draw_size(r);
            st->L1.push_back(v);
            grew = true;
            if (v >= 1300) break;
        }
        if (grew) std::sort(st->L1.begin(), st->L1.end());
    }
}

// The sub-cipher: "rc4" (auth_chain) or "chacha20" (auth_akarin) keyed by
// base64(user key) || base64(hash).
void sub_password(const auth_state* st, const uint8_t hash[16], std::string* out) {
    std::string a((st->user_key.size() + 2) / 3 * 4, '\0');
    if (!st->user_key.empty())
        base64_encode_raw(st->user_key.data(), st->user_key.size(), a.data());
    std::string b(24, '\0');
    base64_encode_raw(hash, 16, b.data());
    *out = a + b;
}

void make_sub_cipher(ssr_instance* self) {
    auto* st = state(self);
    std::string pass;
    sub_password(st, st->last_client_hash, &pass);
    const char* method = st->family == kAkarin ? "chacha20" : "rc4";
    enc_env_init(&st->sub_env, pass.c_str(), method);
    if (st->family == kAkarin) {
        enc_ctx_setup(&st->sub_env, &st->sub_e, 1, st->last_client_hash);
        enc_ctx_setup(&st->sub_env, &st->sub_d, 0, st->last_server_hash);
    } else {
        enc_ctx_setup(&st->sub_env, &st->sub_e, 1, nullptr);
        enc_ctx_setup(&st->sub_env, &st->sub_d, 0, nullptr);
    }
    st->sub_ready = true;
}

bool sub_crypt(auth_state* st, bool enc, const uint8_t* in, size_t n, uint8_t* out) {
    size_t outlen = 0;
    int rc = enc ? stream_encrypt_bytes(&st->sub_env, &st->sub_e, in, n, out, &outlen)
                 : stream_decrypt_bytes(&st->sub_env, &st->sub_d, in, n, out, &outlen);
    return rc == 0 && outlen == n;
}

bool chain_data_packet(ssr_instance* self, const uint8_t* data, size_t n, Bytes* out) {
    auto* st = state(self);
    uint8_t* lch = st->last_client_hash;
    Bytes pkt;
    size_t data_len_for_rule = n;
    if (st->family == kAkarin && st->mss_marker) {
        pkt = {static_cast<uint8_t>(0x00 ^ lch[14]), static_cast<uint8_t>(0xFF ^ lch[15]),
               static_cast<uint8_t>((n & 0xFF) ^ lch[12]),
               static_cast<uint8_t>((n >> 8) ^ lch[13])};
        st->client_mss = st->server_mss;
        data_len_for_rule = n + 2;
        st->mss_marker = 0;
    } else {
        pkt = {static_cast<uint8_t>((n & 0xFF) ^ lch[14]),
               static_cast<uint8_t>((n >> 8) ^ lch[15])};
    }
    size_t r = static_cast<size_t>(
        padding(self, static_cast<int>(data_len_for_rule), st->random_client, lch, true));
    if (n > 0) {
        size_t s = 0;
        if (st->family == kChain && r > 0)
            s = static_cast<size_t>((ssr_xorshift_next(st->random_client) % kChainModulus) % r);
        put_rand(&pkt, s);
        size_t at = pkt.size();
        pkt.resize(at + n);
        if (!sub_crypt(st, true, data, n, pkt.data() + at)) return false;
        put_rand(&pkt, r - s);
    } else {
        put_rand(&pkt, r);
    }
    Bytes k = st->user_key;
    uint8_t id[4];
    put_le32(id, st->pack_id);
    k.insert(k.end(), id, id + 4);
    hmac_md5_digest(lch, pkt.data(), pkt.size(), k.data(), k.size());
    pkt.insert(pkt.end(), lch, lch + 2);
    ++st->pack_id;
    out->insert(out->end(), pkt.begin(), pkt.end());
    return true;
}

void chain_auth_header(ssr_instance* self, Bytes* out) {
    auto* st = state(self);
    auto* g = global(self);
    Bytes key;
    mac_key(self, &key);
    Bytes h;
    put_rand(&h, 4);
    hmac_md5_digest(st->last_client_hash, h.data(), 4, key.data(), key.size());
    h.insert(h.end(), st->last_client_hash, st->last_client_hash + 8);
    for (int i = 0; i < 4; ++i) h.push_back(st->uid[i] ^ st->last_client_hash[8 + i]);
    uint32_t conn = ssr_next_connection_id(g);
    uint8_t block[16], enc[16];
    put_le32(block, static_cast<uint32_t>(ssr_now()));
    std::memcpy(block + 4, g->local_client_id, 4);
    put_le32(block + 8, conn);
    put_le16(block + 12, self->settings.overhead);
    put_le16(block + 14, st->family == kAkarin ? 1024 : 0);
    if (st->family == kAkarin) st->client_mss = st->server_mss = 1024;
    encrypt_block(self, block, enc);
    h.insert(h.end(), enc, enc + 16);
    hmac_md5_digest(st->last_server_hash, h.data() + 12, 20, st->user_key.data(),
                    st->user_key.size());
    h.insert(h.end(), st->last_server_hash, st->last_server_hash + 4);
    out->insert(out->end(), h.begin(), h.end());
    make_sub_cipher(self);
}

int chain_seal(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len <= 0) return len;
    ensure_user(self);
    Bytes out;
    int limit = static_cast<int>(self->settings.tcp_mss) - self->settings.overhead;
    size_t unit = limit > 0 ? static_cast<size_t>(limit) : 1;
    bool framed = frame_stream(
        st, *data, static_cast<size_t>(len), 1200, unit,
        [&](const uint8_t* q, size_t n) {
            chain_auth_header(self, &out);
            return chain_data_packet(self, q, n, &out);
        },
        [&](const uint8_t* q, size_t n, bool) { return chain_data_packet(self, q, n, &out); });
    if (!framed) return -1;
    st->last_data_len = len;
    return ssr_output(data, capacity, out.data(), out.size());
}

int chain_open(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len < 0) return -1;
    ensure_user(self);
    if (!st->sub_ready) return fail_open(st);  // nothing can come before our header
    if (!append_recv(st, *data, len)) return -1;
    Bytes out;
    uint8_t* lsh = st->last_server_hash;
    while (st->recv_buf.size() > 4) {
        const uint8_t* b = st->recv_buf.data();
        size_t n = (b[0] ^ lsh[14]) + 256u * (b[1] ^ lsh[15]);
        uint64_t probe[2] = {st->random_server[0], st->random_server[1]};
        size_t r = static_cast<size_t>(padding(self, static_cast<int>(n), probe, lsh, false));
        if (n + r >= 4096) return fail_open(st);
        if (n + r + 4 > st->recv_buf.size()) break;
        std::memcpy(st->random_server, probe, sizeof probe);
        Bytes k = st->user_key;
        uint8_t id[4];
        put_le32(id, st->recv_id);
        k.insert(k.end(), id, id + 4);
        uint8_t mac[16];
        hmac_md5_digest(mac, b, n + r + 2, k.data(), k.size());
        if (std::memcmp(mac, b + n + r + 2, 2) != 0) return fail_open(st);
        size_t start = 2;
        if (st->family == kChain && n > 0 && r > 0)
            start +=
                static_cast<size_t>((ssr_xorshift_next(st->random_server) % kChainModulus) % r);
        Bytes plain(n);
        if (n && !sub_crypt(st, false, b + start, n, plain.data())) return fail_open(st);
        size_t skip = 0;
        if (st->recv_id == 1) {
            if (n < 2) return fail_open(st);
            uint32_t mss = get_le16(plain.data());
            self->settings.tcp_mss = static_cast<uint16_t>(mss);
            if (st->family == kAkarin) {
                st->server_mss = mss;
                st->mss_marker = 0xFF00;
            }
            skip = 2;
        }
        out.insert(out.end(), plain.begin() + static_cast<long>(skip), plain.end());
        std::memcpy(lsh, mac, 16);
        ++st->recv_id;
        st->recv_buf.erase(st->recv_buf.begin(),
                           st->recv_buf.begin() + static_cast<long>(n + r + 4));
    }
    return ssr_output(data, capacity, out.data(), out.size());
}

void udp_sub_cipher(auth_state* st, ssr_instance* self, const uint8_t h[16], bool enc,
                    const uint8_t* in, size_t n, uint8_t* out) {
    std::string pass;
    sub_password(st, h, &pass);
    enc_env env;
    enc_env_init(&env, pass.c_str(), st->family == kAkarin ? "chacha20" : "rc4");
    enc_ctx ctx;
    enc_ctx_setup(&env, &ctx, enc ? 1 : 0, st->family == kAkarin ? self->settings.key : nullptr);
    size_t outlen = 0;
    if (enc)
        stream_encrypt_bytes(&env, &ctx, in, n, out, &outlen);
    else
        stream_decrypt_bytes(&env, &ctx, in, n, out, &outlen);
    enc_ctx_release(&env, &ctx);
    enc_env_release(&env);
}

int chain_seal_udp(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity) {
    auto* st = state(self);
    if (len < 0) return len;
    ensure_user(self);
    const ssr_settings& s = self->settings;
    uint8_t a[3];
    random_fill(a, 3);
    uint8_t h[16];
    hmac_md5_digest(h, a, 3, s.key, s.key_len);
    ssr_xorshift_seed(st->random_client, h, 16);
    size_t r = ssr_xorshift_next(st->random_client) % 127;
    size_t n = static_cast<size_t>(len);
    Bytes out(n);
    udp_sub_cipher(st, self, h, true, *data, n, out.data());
    put_rand(&out, r);
    out.insert(out.end(), a, a + 3);
    for (int i = 0; i < 4; ++i) out.push_back(st->uid[i] ^ h[i]);
    uint8_t mac[16];
    hmac_md5_digest(mac, out.data(), out.size(), st->user_key.data(), st->user_key.size());
    out.push_back(mac[0]);
    return ssr_output(data, capacity, out.data(), out.size());
}

int chain_open_udp(ssr_instance* self, uint8_t** data, int len, uint64_t*) {
    auto* st = state(self);
    if (len <= 8) return 0;
    ensure_user(self);
    const ssr_settings& s = self->settings;
    size_t n = static_cast<size_t>(len);
    uint8_t mac[16];
    hmac_md5_digest(mac, *data, n - 1, st->user_key.data(), st->user_key.size());
    if (mac[0] != (*data)[n - 1]) return 0;
    uint8_t h[16];
    hmac_md5_digest(h, *data + n - 8, 7, s.key, s.key_len);
    ssr_xorshift_seed(st->random_server, h, 16);
    size_t r = ssr_xorshift_next(st->random_server) % 127;
    if (n < r + 8) return 0;
    size_t plain = n - r - 8;
    Bytes out(plain);
    udp_sub_cipher(st, self, h, false, *data, plain, out.data());
    if (plain) std::memcpy(*data, out.data(), plain);
    return static_cast<int>(plain);
}

// ---- tables -------------------------------------------------------------------

// The salt text and padding rule of each member.
const char* salt_for(Family family, int variant) {
    switch (family) {
        case kSha1:
            return variant == 1 ? "" : variant == 2 ? "auth_sha1_v2" : "auth_sha1_v4";
        case kAes128:
            return variant == 1 ? "auth_aes128_sha1" : "auth_aes128_md5";
        case kChain: {
            static const char* const names[] = {"auth_chain_a", "auth_chain_b", "auth_chain_c",
                                                "auth_chain_d", "auth_chain_e", "auth_chain_f"};
            return names[variant - 'a'];
        }
        default:
            return variant == 1 ? "auth_akarin_spec_a" : "auth_akarin_rand";
    }
}

padding_rule rule_for(Family family, int variant) {
    if (family == kAkarin) return variant == 1 ? rule_akarin_spec_a : rule_akarin_rand;
    if (family != kChain) return nullptr;
    switch (variant) {
        case 'a':
            return rule_chain_a;
        case 'b':
            return rule_chain_b;
        case 'c':
            return rule_chain_c;
        case 'd':
            return rule_chain_d;
        default:
            return rule_chain_e;  // e and f share the rule; f differs in its lists
    }
}

template <Family F, int V>
ssr_instance* new_member() {
    auto* inst = new ssr_instance;
    auto* st = new auth_state;
    st->family = F;
    st->variant = V;
    st->salt = salt_for(F, V);
    st->rule = rule_for(F, V);
    st->recv_buf.reserve(kSSRReceiveBufferSize);
    inst->l_data = st;
    return inst;
}

void free_auth_instance(ssr_instance* self) {
    delete state(self);
    delete self;
}

void set_settings_with_lists(ssr_instance* self, const ssr_settings* s) {
    self->settings = *s;
    build_lists(self);
}

// Bytes a member adds per packet: none for auth_sha1, 9 for auth_aes128, 4
// for auth_chain and auth_akarin.
int member_overhead(ssr_instance* self) {
    Family f = state(self)->family;
    return f == kSha1 ? 0 : f == kAes128 ? 9 : 4;
}

void fill_common(ssr_plugin* p, ssr_instance* (*make)()) {
    p->new_instance = make;
    p->free_instance = free_auth_instance;
    p->set_settings = ssr_copy_settings_in;
    p->overhead = member_overhead;
}

}  // namespace

void ssr_fill_auth_sha1(ssr_plugin* p, int version) {
    p->new_shared_state = ssr_new_auth_global_8;
    p->free_shared_state = ssr_free_auth_global;
    fill_common(p, version == 1   ? new_member<kSha1, 1>
                   : version == 2 ? new_member<kSha1, 2>
                                  : new_member<kSha1, 4>);
    p->protocol_seal = sha1_seal;
    p->protocol_open = sha1_open;
}

void ssr_fill_auth_aes128(ssr_plugin* p, bool sha1) {
    p->new_shared_state = ssr_new_auth_global_8;
    p->free_shared_state = ssr_free_auth_global;
    fill_common(p, sha1 ? new_member<kAes128, 1> : new_member<kAes128, 0>);
    p->protocol_seal = aes128_seal;
    p->protocol_open = aes128_open;
    p->protocol_seal_udp = aes128_seal_udp;
    p->protocol_open_udp = aes128_open_udp;
}

void ssr_fill_auth_chain(ssr_plugin* p, char variant) {
    static ssr_instance* (*const makers[])() = {new_member<kChain, 'a'>, new_member<kChain, 'b'>,
                                                new_member<kChain, 'c'>, new_member<kChain, 'd'>,
                                                new_member<kChain, 'e'>, new_member<kChain, 'f'>};
    p->new_shared_state = ssr_new_auth_global_4;
    p->free_shared_state = ssr_free_auth_global;
    fill_common(p, makers[variant - 'a']);
    if (variant != 'a') p->set_settings = set_settings_with_lists;
    p->protocol_seal = chain_seal;
    p->protocol_open = chain_open;
    p->protocol_seal_udp = chain_seal_udp;
    p->protocol_open_udp = chain_open_udp;
}

void ssr_fill_auth_akarin(ssr_plugin* p, bool spec_a) {
    p->new_shared_state = ssr_new_auth_global_4;
    p->free_shared_state = ssr_free_auth_global;
    fill_common(p, spec_a ? new_member<kAkarin, 1> : new_member<kAkarin, 0>);
    if (spec_a) p->set_settings = set_settings_with_lists;
    p->protocol_seal = chain_seal;
    p->protocol_open = chain_open;
    p->protocol_seal_udp = chain_seal_udp;
    p->protocol_open_udp = chain_open_udp;
}

}  // namespace qv::detail
