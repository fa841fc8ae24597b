#pragma once
// Reading a QUIC client Initial packet (versions 1 and 2): removing its
// header and payload protection with the keys every observer can derive from
// the destination connection id, walking its frames for CRYPTO data, and
// taking the server name out of the ClientHello that data carries. Shared by
// the stateless sniffer entry and the per-flow assembler; no state here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::quic {

// CRYPTO data past this stream offset is not read.
inline constexpr uint64_t kMaxCryptoOffset = 16384;
inline constexpr size_t kMaxConnectionIDLength = 20;
inline constexpr size_t kMinInitialDatagram = 64;

struct UnprotectedInitial {
    std::vector<uint8_t> payload;  // the frames
    std::vector<uint8_t> sourceConnectionID;
    uint64_t packetNumber = 0;
};

// The first packet of `datagram` unprotected, when it is a client Initial of
// version 1 or 2 whose tag checks out.
std::optional<UnprotectedInitial> unprotectInitial(std::span<const uint8_t> datagram);

// The CRYPTO stream of the Initial space as received so far: bytes by
// offset and which offsets arrived.
struct CryptoStream {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> filled;  // one flag per offset of `bytes`

    void clear() {
        bytes = {};
        filled = {};
    }
};

// Walks the frames of an Initial payload into `stream`; true when at least
// one non-empty CRYPTO frame was taken.
bool walkFrames(std::span<const uint8_t> payload, CryptoStream& stream);

struct HelloExtraction {
    std::optional<std::string> serverName;
    bool needMore = false;
};

// The server name of the ClientHello at the front of `stream`, or whether
// more data could still complete it.
HelloExtraction extractServerName(const CryptoStream& stream);

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;

// A protected client Initial with one CRYPTO frame (test support): version 1
// unless told, with the long-header type bits of that version's Initial
// unless `typeBits` gives others.
std::optional<std::vector<uint8_t>> buildClientInitial(
    std::span<const uint8_t> dcid, std::span<const uint8_t> scid, uint32_t packetNumber,
    uint64_t cryptoOffset, std::span<const uint8_t> fragment, size_t paddedTo,
    uint32_t version = kVersion1, std::optional<uint8_t> typeBits = std::nullopt);

}  // namespace qv::quic
