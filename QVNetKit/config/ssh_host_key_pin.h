#pragma once
// Host-key pins of an SSH policy ("server-fingerprint" entries) and the key
// type names shared by pins and host keys.
//
// A pin names a host key in one of the forms SSH tools print:
//   SHA256:<base64 digest>             (trailing "=" optional, prefix in any case)
//   <type> <base64 public key> [comment]
//   <type><base64 public key>           (type glued to the key, cut at "AAAA")
// Each form gives the SHA-256 digest of the key blob; a server is trusted when
// the digest of the key it presents equals a pin's digest.
//
// Kept free of the SSH library so the profile reader can check pins.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using QVSSHHostKeyDigest = std::array<uint8_t, 32>;

// The digest a host key must have for `pin`; nullopt with `reason` (when not
// null) set to why the pin names no key.
std::optional<QVSSHHostKeyDigest> ssh_host_key_pin_digest(std::string_view pin,
                                                          std::string* reason = nullptr);

// Standard base64 with the trailing "=" optional: nullopt for an empty text,
// a length that leaves 1 after dividing by 4, or any character outside the
// alphabet.
std::optional<std::vector<uint8_t>> ssh_pin_base64_decode(std::string_view text);

// The key-type index of a name ("ssh-rsa", "rsa", "ecdsa", ...), -1 for any
// other text. Indexes: 0 ssh-rsa, 1 ssh-dss, 2 to 4 ecdsa-sha2-nistp256/384/521,
// 5 ssh-ed25519.
int64_t ssh_host_key_type_for_name(std::string_view name);

// The canonical name of a key-type index; "unknown" outside 0 to 5.
std::string ssh_host_key_name_for_type(int64_t keyType);
