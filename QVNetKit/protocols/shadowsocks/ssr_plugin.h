#pragma once
// ShadowsocksR members: the protocol members (frame, authenticate and pad
// the plaintext around the stream cipher) and the obfuscation members
// (disguise the ciphertext), each a table of operations made by
// `ssr_plugin_for_name`, plus the utilities every member shares (random
// generators, address-header size, CRC-32, Adler-32, HMAC with a two-part
// key).
//
// Transforms work on the caller's heap buffer: `data` is the address of its
// pointer (malloc'ed, as `buffer`'s), `capacity` the address of its size. A
// transform that needs more room reallocates to twice its output length and
// stores the new pointer and size. An operation a member does not provide is
// null; the caller skips it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ss_cipher.h"

// The record the adapter fills once per connection (per adapter for UDP).
struct ssr_settings {
    char server_host[256] = {};  // cut to 255 characters
    uint16_t server_port = 0;
    const char* param = nullptr;  // the member's parameter text, none when empty
    void* global = nullptr;       // the role's shared state (new_shared_state)
    const uint8_t* iv = nullptr;  // the encrypting stream context's IV
    uint16_t iv_len = 0;
    const uint8_t* recv_iv = nullptr;
    uint16_t recv_iv_len = 0;
    const uint8_t* key = nullptr;  // the stream cipher's key
    uint16_t key_len = 0;
    int32_t head_len = 0;      // the target address header's length
    uint16_t tcp_mss = 0;      // segment limit (1452)
    uint16_t overhead = 0;     // protocol + obfuscation overhead
    uint32_t buffer_size = 0;  // 16383
    const enc_env* cipher_env = nullptr;
};

struct ssr_instance {
    ssr_settings settings;
    void* l_data = nullptr;  // the member's private state
};

using ssr_transform = int (*)(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity);

struct ssr_plugin {
    std::string name;
    void* (*new_shared_state)() = nullptr;
    ssr_instance* (*new_instance)() = nullptr;
    int (*overhead)(ssr_instance* self) = nullptr;
    void (*get_settings)(ssr_instance* self, ssr_settings* out) = nullptr;
    void (*set_settings)(ssr_instance* self, const ssr_settings* settings) = nullptr;
    void (*free_instance)(ssr_instance* self) = nullptr;
    ssr_transform protocol_seal = nullptr;
    ssr_transform obfs_wrap = nullptr;
    int (*obfs_unwrap)(ssr_instance* self, uint8_t** data, int len, uint64_t* capacity,
                       int* needsendback) = nullptr;
    ssr_transform protocol_open = nullptr;
    ssr_transform protocol_seal_udp = nullptr;
    ssr_transform protocol_open_udp = nullptr;
    // Releases what new_shared_state made.
    void (*free_shared_state)(void* state) = nullptr;
};

// The member of that exact (lower-case) name; none for no name, "origin",
// "plain" and unknown names. Each call makes a new table.
std::unique_ptr<ssr_plugin> ssr_plugin_for_name(const char* name);

// ---- shared utilities ----------------------------------------------------------

// The receive buffer limit of every reassembling protocol_open.
constexpr int kSSRReceiveBufferSize = 16384;

void ssr_crc32_init();
void ssr_random_seed_once();
// xorshift128+ over the process-wide state (guarded: any queue may draw).
uint64_t ssr_random_next();
uint64_t ssr_xorshift_next(uint64_t state[2]);
void ssr_xorshift_seed(uint64_t state[2], const uint8_t* bytes, size_t n);
void ssr_xorshift_seed_with_length(uint64_t state[2], const uint8_t bytes[16], int length,
                                   int steps);
int32_t ssr_address_header_size(const uint8_t* data, int length, int32_t def);
size_t ssr_lower_bound(const int32_t* list, size_t count, int32_t target);
// HMAC-SHA1 / HMAC-MD5 keyed with part 1 followed by part 2 (together at
// most 80 bytes); `out` holds the whole digest.
void ssr_hmac_sha1_two_part_key(uint8_t out[20], const uint8_t* data, size_t len, const uint8_t* k1,
                                size_t k1_len, const uint8_t* k2, size_t k2_len);
void ssr_hmac_md5_two_part_key(uint8_t out[16], const uint8_t* data, size_t len, const uint8_t* k1,
                               size_t k1_len, const uint8_t* k2, size_t k2_len);
uint32_t ssr_crc32(const uint8_t* data, size_t n);
void ssr_crc32_to(const uint8_t* data, size_t n, uint8_t out[4]);
void ssr_crc32_fill_trailer(uint8_t* packet, size_t n);
uint32_t ssr_adler32(const uint8_t* data, size_t n);
void ssr_adler32_fill_trailer(uint8_t* packet, size_t n);
bool ssr_adler32_check_trailer(const uint8_t* packet, size_t n);

// Writes `out` into the caller's buffer, growing it to 2 * n when needed.
// The new length, or -1 when memory ran out.
int ssr_output(uint8_t** data, uint64_t* capacity, const uint8_t* out, size_t n);

// The members' shared states (client identifier and connection counter).
struct ssr_auth_global {
    uint8_t local_client_id[8] = {};
    uint32_t connection_id = 0;
    size_t client_id_len = 8;  // 8 for auth_sha1/auth_aes128, 4 for auth_chain/akarin
};
// Increments the connection counter; past 0xFF000000 a new identifier and
// counter are drawn. The connection id to use.
uint32_t ssr_next_connection_id(ssr_auth_global* global);
