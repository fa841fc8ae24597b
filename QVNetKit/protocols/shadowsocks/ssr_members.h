#pragma once
// How the registry fills a table for each member family; private to the
// ShadowsocksR files.

#include <cstring>
#include <string>

#include "ssr_plugin.h"

namespace qv::detail {

void ssr_fill_http_obfs(ssr_plugin* p, bool post);
void ssr_fill_tls12_ticket_auth(ssr_plugin* p);
// version 1, 2 or 4
void ssr_fill_auth_sha1(ssr_plugin* p, int version);
void ssr_fill_auth_aes128(ssr_plugin* p, bool sha1);
// 'a' ... 'f'
void ssr_fill_auth_chain(ssr_plugin* p, char variant);
void ssr_fill_auth_akarin(ssr_plugin* p, bool spec_a);

// The parts every member shares.
void* ssr_new_auth_global_8();
void* ssr_new_auth_global_4();
void ssr_free_auth_global(void* state);
ssr_instance* ssr_new_plain_instance();
void ssr_copy_settings_out(ssr_instance* self, ssr_settings* out);
void ssr_copy_settings_in(ssr_instance* self, const ssr_settings* settings);

inline void put_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t get_le16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
inline uint32_t get_be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Test hook: the process-wide clock of the members (seconds since 1970).
uint64_t ssr_now();
void ssr_set_clock_for_testing(uint64_t (*clock)());

}  // namespace qv::detail
