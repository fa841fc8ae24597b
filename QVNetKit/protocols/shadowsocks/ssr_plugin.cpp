#include "ssr_plugin.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "ssr_members.h"

using namespace qv::detail;

namespace {

uint32_t g_crc_table[256];
std::once_flag g_crc_once;

std::mutex g_random_mutex;
uint64_t g_random_state[2] = {0x10000000, 0xFFFFFFFF};
bool g_random_seeded = false;

std::atomic<uint64_t (*)()> g_clock{nullptr};

}  // namespace

namespace qv::detail {

uint64_t ssr_now() {
    if (auto c = g_clock.load(std::memory_order_relaxed)) return c();
    return static_cast<uint64_t>(std::time(nullptr));
}

void ssr_set_clock_for_testing(uint64_t (*clock)()) { g_clock.store(clock); }

void* ssr_new_auth_global_8() {
    auto* g = new ssr_auth_global;
    g->client_id_len = 8;
    random_fill(g->local_client_id, 8);
    random_fill(&g->connection_id, 4);
    g->connection_id &= 0x00FFFFFF;
    return g;
}

void* ssr_new_auth_global_4() {
    auto* g = new ssr_auth_global;
    g->client_id_len = 4;
    random_fill(g->local_client_id, 4);
    random_fill(&g->connection_id, 4);
    g->connection_id &= 0x00FFFFFF;
    return g;
}

void ssr_free_auth_global(void* state) { delete static_cast<ssr_auth_global*>(state); }

ssr_instance* ssr_new_plain_instance() { return new ssr_instance; }

void ssr_copy_settings_out(ssr_instance* self, ssr_settings* out) { *out = self->settings; }
void ssr_copy_settings_in(ssr_instance* self, const ssr_settings* settings) {
    self->settings = *settings;
}

}  // namespace qv::detail

uint32_t ssr_next_connection_id(ssr_auth_global* g) {
    ++g->connection_id;
    if (g->connection_id > 0xFF000000u) {
        random_fill(g->local_client_id, g->client_id_len);
        random_fill(&g->connection_id, 4);
        g->connection_id &= 0x00FFFFFF;
    }
    return g->connection_id;
}

std::unique_ptr<ssr_plugin> ssr_plugin_for_name(const char* name) {
    if (!name) return nullptr;
    std::string_view n(name);
    auto p = std::make_unique<ssr_plugin>();
    p->name = name;
    p->get_settings = ssr_copy_settings_out;
    if (n == "http_simple") {
        ssr_fill_http_obfs(p.get(), false);
    } else if (n == "http_post") {
        ssr_fill_http_obfs(p.get(), true);
    } else if (n == "tls1.2_ticket_auth") {
        ssr_fill_tls12_ticket_auth(p.get());
    } else if (n == "auth_sha1") {
        ssr_fill_auth_sha1(p.get(), 1);
    } else if (n == "auth_sha1_v2") {
        ssr_fill_auth_sha1(p.get(), 2);
    } else if (n == "auth_sha1_v4") {
        ssr_fill_auth_sha1(p.get(), 4);
    } else if (n == "auth_aes128_md5") {
        ssr_fill_auth_aes128(p.get(), false);
    } else if (n == "auth_aes128_sha1") {
        ssr_fill_auth_aes128(p.get(), true);
    } else if (n.size() == 12 && n.substr(0, 11) == "auth_chain_" && n[11] >= 'a' && n[11] <= 'f') {
        ssr_fill_auth_chain(p.get(), n[11]);
    } else if (n == "auth_akarin_rand") {
        ssr_fill_auth_akarin(p.get(), false);
    } else if (n == "auth_akarin_spec_a") {
        ssr_fill_auth_akarin(p.get(), true);
    } else {
        return nullptr;
    }
    ssr_crc32_init();
    ssr_random_seed_once();
    return p;
}

// ---- utilities -----------------------------------------------------------------

void ssr_crc32_init() {
    std::call_once(g_crc_once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            g_crc_table[i] = c;
        }
    });
}

namespace {
uint32_t crc32_register(const uint8_t* data, size_t n) {
    ssr_crc32_init();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = g_crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}
}  // namespace

uint32_t ssr_crc32(const uint8_t* data, size_t n) { return ~crc32_register(data, n); }

void ssr_crc32_to(const uint8_t* data, size_t n, uint8_t out[4]) {
    put_le32(out, ssr_crc32(data, n));
}

void ssr_crc32_fill_trailer(uint8_t* packet, size_t n) {
    if (n < 4) return;
    put_le32(packet + n - 4, crc32_register(packet, n - 4));
}

uint32_t ssr_adler32(const uint8_t* data, size_t n) {
    uint32_t a = 1, b = 0;
    while (n > 0) {
        size_t block = n < 5552 ? n : 5552;
        n -= block;
        while (block--) {
            a += *data++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

void ssr_adler32_fill_trailer(uint8_t* packet, size_t n) {
    if (n < 4) return;
    put_le32(packet + n - 4, ssr_adler32(packet, n - 4));
}

bool ssr_adler32_check_trailer(const uint8_t* packet, size_t n) {
    if (n < 4) return false;
    uint8_t expected[4];
    put_le32(expected, ssr_adler32(packet, n - 4));
    return std::memcmp(expected, packet + n - 4, 4) == 0;
}

void ssr_random_seed_once() {
    std::lock_guard lock(g_random_mutex);
    if (g_random_seeded) return;
    g_random_seeded = true;
    uint64_t t = ssr_now();
    g_random_state[0] = (t & 0xFFFFFFFFu) | (uint64_t{1} << 32);
    g_random_state[1] = (t << 32) + 1;
}

uint64_t ssr_xorshift_next(uint64_t s[2]) {
    uint64_t x = s[0], y = s[1];
    s[0] = y;
    x ^= x << 23;
    x ^= x >> 17;
    x ^= y ^ (y >> 26);
    s[1] = x;
    return x + y;
}

uint64_t ssr_random_next() {
    std::lock_guard lock(g_random_mutex);
    return ssr_xorshift_next(g_random_state);
}

void ssr_xorshift_seed(uint64_t state[2], const uint8_t* bytes, size_t n) {
    uint8_t b[16] = {};
    if (bytes) std::memcpy(b, bytes, n < 16 ? n : 16);
    state[0] = state[1] = 0;
    for (int i = 7; i >= 0; --i) state[0] = (state[0] << 8) | b[i];
    for (int i = 15; i >= 8; --i) state[1] = (state[1] << 8) | b[i];
}

void ssr_xorshift_seed_with_length(uint64_t state[2], const uint8_t bytes[16], int length,
                                   int steps) {
    uint8_t b[16];
    std::memcpy(b, bytes, 16);
    put_le16(b, static_cast<uint32_t>(length));
    ssr_xorshift_seed(state, b, 16);
    for (int i = 0; i < steps; ++i) ssr_xorshift_next(state);
}

int32_t ssr_address_header_size(const uint8_t* data, int length, int32_t def) {
    if (!data || length < 2) return def;
    switch (data[0] & 0x07) {
        case 1:
            return 7;
        case 4:
            return 19;
        case 3:
            return data[1] + 4;
        default:
            return def;
    }
}

size_t ssr_lower_bound(const int32_t* list, size_t count, int32_t target) {
    if (count == 0 || list[count - 1] < target) return count;
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (list[mid] < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

namespace {
void hmac_two_part(const EVP_MD* md, uint8_t* out, const uint8_t* data, size_t len,
                   const uint8_t* k1, size_t k1_len, const uint8_t* k2, size_t k2_len) {
    uint8_t key[80];
    size_t a = k1_len > 80 ? 80 : k1_len;
    size_t b = k2_len > 80 - a ? 80 - a : k2_len;
    if (a) std::memcpy(key, k1, a);
    if (b) std::memcpy(key + a, k2, b);
    HMAC(md, key, static_cast<int>(a + b), data, len, out, nullptr);
}
}  // namespace

void ssr_hmac_sha1_two_part_key(uint8_t out[20], const uint8_t* data, size_t len, const uint8_t* k1,
                                size_t k1_len, const uint8_t* k2, size_t k2_len) {
    hmac_two_part(EVP_sha1(), out, data, len, k1, k1_len, k2, k2_len);
}

void ssr_hmac_md5_two_part_key(uint8_t out[16], const uint8_t* data, size_t len, const uint8_t* k1,
                               size_t k1_len, const uint8_t* k2, size_t k2_len) {
    hmac_two_part(EVP_md5(), out, data, len, k1, k1_len, k2, k2_len);
}

int ssr_output(uint8_t** data, uint64_t* capacity, const uint8_t* out, size_t n) {
    if (n > *capacity) {
        auto* grown = static_cast<uint8_t*>(std::realloc(*data, n * 2));
        if (!grown) return -1;
        *data = grown;
        *capacity = n * 2;
    }
    if (n) std::memmove(*data, out, n);
    return static_cast<int>(n);
}
