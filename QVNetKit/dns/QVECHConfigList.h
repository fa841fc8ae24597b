#pragma once
// Encrypted Client Hello configurations as a domain publishes them in the
// "ech" parameter of its HTTPS record: an ECHConfigList (a two-byte length,
// then ECHConfig entries of version, length and contents). The resolver
// checks a list before it caches it for the TLS client, so a malformed list
// is refused once instead of failing every handshake that would use it.
//
// A list is refused when its framing does not hold (lengths that run past
// their bounds or leave bytes over) or when it holds no configuration a
// client can use. Entries a client must ignore are skipped, as clients do:
// other versions, unknown key encapsulations, mandatory extensions, public
// names that are not host names. Pure functions of the bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// One usable configuration (version 0xfe0d).
struct QVECHConfig {
    uint8_t configID = 0;
    uint16_t kemID = 0;
    std::vector<uint8_t> publicKey;
    std::vector<std::pair<uint16_t, uint16_t>> cipherSuites;  // KDF, AEAD
    uint8_t maximumNameLength = 0;
    std::string publicName;
    std::vector<uint8_t> extensions;  // as on the wire
};

inline constexpr uint16_t QVECHConfigVersion = 0xfe0d;

// The usable configurations of the list, in order; none (with the reason in
// `error`) when the list is refused.
std::optional<std::vector<QVECHConfig>> qv_ech_parse_config_list(std::span<const uint8_t> list,
                                                                 std::string* error = nullptr);
// The same for the base64 text of an "ech" parameter.
std::optional<std::vector<QVECHConfig>> qv_ech_parse_config_list_base64(
    std::string_view base64, std::string* error = nullptr);
