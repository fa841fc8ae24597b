#pragma once
// The TLS 1.3 wire numbers and the big-endian writers and readers that the
// engine's ClientHello builder, its handshake engine and the sockets that
// frame records share.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tls13 {

// Record content types.
enum : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};

// Named groups of key shares.
enum : uint16_t {
    kGroupP256 = 0x0017,
    kGroupP384 = 0x0018,
    kGroupP521 = 0x0019,
    kGroupX25519 = 0x001D,
    kGroupX25519MLKEM768 = 0x11EC,
};

// TLS 1.3's largest protected record body: 2^14 plus 256.
constexpr size_t kMaxProtectedRecordBody = 16640;

inline void put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void put24(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void putBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
// Callers check the bounds.
inline uint16_t get16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline size_t get24(std::span<const uint8_t> b, size_t at) {
    return (size_t(b[at]) << 16) | (size_t(b[at + 1]) << 8) | b[at + 2];
}

}  // namespace tls13
