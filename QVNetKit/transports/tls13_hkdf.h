#pragma once
// HKDF over HMAC (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446
// section 7.1), shared by the engine's TLS 1.3 client and the QUIC Initial
// reader.

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

std::vector<uint8_t> tls13_hmac(const EVP_MD* md, std::span<const uint8_t> key,
                                std::span<const uint8_t> data);
// HKDF-Extract: HMAC(salt, input keying material).
std::vector<uint8_t> tls13_hkdf_extract(const EVP_MD* md, std::span<const uint8_t> salt,
                                        std::span<const uint8_t> ikm);
std::vector<uint8_t> tls13_hkdf_expand(const EVP_MD* md, std::span<const uint8_t> prk,
                                       std::span<const uint8_t> info, size_t length);
// HKDF-Expand-Label with "tls13 " + `label`; empty when the label or the
// context is longer than 255 bytes.
std::vector<uint8_t> tls13_hkdf_expand_label(const EVP_MD* md, std::span<const uint8_t> secret,
                                             std::string_view label,
                                             std::span<const uint8_t> context, size_t length);
