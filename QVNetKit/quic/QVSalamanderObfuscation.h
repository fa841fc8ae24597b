#pragma once
// Salamander: QUIC packets of Hysteria2 connections disguised as random UDP
// payloads. A datagram is an 8-byte random salt followed by the packet XORed
// with M, the 32-byte BLAKE2b digest of the key followed by the salt (byte i
// of the packet with M[i mod 32]). Stateless; safe on any thread at once.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class QVSalamanderObfuscation {
public:
    static constexpr size_t kSaltLength = 8;
    static constexpr size_t kDigestLength = 32;

    // The 32-byte BLAKE2b digest of `data`, keyed when a non-empty key is
    // given. A key longer than BLAKE2b's 64 bytes is refused: no bytes.
    static std::vector<uint8_t> blake2b256WithKey(std::optional<std::span<const uint8_t>> key,
                                                  std::span<const uint8_t> data);

    // The packet behind a fresh salt. No packet gives nullopt; an empty
    // packet, or a missing or empty key, gives the packet unchanged.
    static std::optional<std::vector<uint8_t>> obfuscatePayload(
        std::optional<std::span<const uint8_t>> packet,
        std::optional<std::span<const uint8_t>> key);

    // The packet inside a datagram, 8 bytes shorter. No datagram gives
    // nullopt; a datagram of 8 bytes or less, or a missing or empty key,
    // gives the datagram unchanged.
    static std::optional<std::vector<uint8_t>> deobfuscatePayload(
        std::optional<std::span<const uint8_t>> datagram,
        std::optional<std::span<const uint8_t>> key);
};
