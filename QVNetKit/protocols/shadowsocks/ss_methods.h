#pragma once
// The names a Shadowsocks-family policy may use, as the adapters check them
// (lower-cased): classic stream and AEAD methods, ShadowsocksR protocol and
// obfuscation members, and the queue labels of the adapters.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "ss_aead.h"
#include "ss_cipher.h"

inline constexpr const char* kShadowsocksTCPQueueLabel = "QVAP.SSR.TCP.Process";
inline constexpr const char* kShadowsocksUDPQueueLabel = "QVAP.SSR.UDP.Process";

inline std::string ss_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// "none" … "chacha20-ietf"; the substitution table of the cipher layer is
// not one of them.
inline bool ss_is_stream_method(const std::string& lower) {
    const int index = ss_stream_method_index(lower.c_str());
    return index >= 0 && index != SS_METHOD_TABLE;
}

inline bool ss_is_aead_method(const std::string& lower) {
    return ss_aead_method_index(lower.c_str()) >= 0;
}

inline bool ss_is_protocol_member(const std::string& lower) {
    static constexpr std::string_view kMembers[] = {
        "origin",           "auth_sha1",         "auth_sha1_v2", "auth_sha1_v4",
        "auth_aes128_md5",  "auth_aes128_sha1",  "auth_chain_a", "auth_chain_b",
        "auth_chain_c",     "auth_chain_d",      "auth_chain_e", "auth_chain_f",
        "auth_akarin_rand", "auth_akarin_spec_a"};
    return std::find(std::begin(kMembers), std::end(kMembers), lower) != std::end(kMembers);
}

inline bool ss_is_obfs_member(const std::string& lower) {
    return lower == "plain" || lower == "http_simple" || lower == "http_post" ||
           lower == "tls1.2_ticket_auth";
}
