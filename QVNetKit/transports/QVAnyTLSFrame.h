#pragma once
// The AnyTLS wire units: the frame (command, stream id, payload length, all
// big-endian, then the payload) and the authentication packet that opens a
// connection before any frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

enum QVAnyTLSCommand : uint8_t {
    QVAnyTLSCommandWaste = 0,
    QVAnyTLSCommandSYN = 1,
    QVAnyTLSCommandPSH = 2,
    QVAnyTLSCommandFIN = 3,
    QVAnyTLSCommandSettings = 4,
    QVAnyTLSCommandAlert = 5,
    QVAnyTLSCommandUpdatePaddingScheme = 6,
    QVAnyTLSCommandSYNACK = 7,
    QVAnyTLSCommandHeartRequest = 8,
    QVAnyTLSCommandHeartResponse = 9,
};

struct QVAnyTLSFrame {
    static constexpr size_t kHeaderLength = 7;
    // The two length bytes bound every payload.
    static constexpr size_t kMaximumPayloadLength = 65535;
    // Random data is available for 1 to 16,384 bytes at a time.
    static constexpr int64_t kMaximumWasteLength = 16384;

    struct Header {
        uint64_t command = 0;
        int64_t streamId = 0;
        uint64_t length = 0;
    };

    // nullopt for a payload of 65,536 bytes or more. The stream id is
    // written as its low 32 bits.
    static std::optional<std::vector<uint8_t>> build(uint64_t command, int64_t streamId,
                                                     std::span<const uint8_t> payload);
    // A WASTE frame on stream 0 with `length` random bytes; an empty payload
    // for 0 or less. Lengths above 16,384 are cut to it.
    static std::vector<uint8_t> waste(int64_t length);
    // nullopt unless exactly 7 bytes are given.
    static std::optional<Header> parseHeader(std::span<const uint8_t> bytes);

    // SHA-256 of the password, the padding length (2 bytes) and that many
    // random bytes. The length is cut to 16,384.
    static std::vector<uint8_t> authenticationPacket(std::string_view password,
                                                     int64_t paddingLength);
};
