#pragma once
// The TUIC v5 command layouts the TCP adapter and the UDP adapter share:
// the address form, the Authenticate, Connect, Packet and Dissociate
// commands a client writes, and the reader for the Packet commands a
// server sends back. All integers are big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::tuic {

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kCommandAuthenticate = 0x00;
inline constexpr uint8_t kCommandConnect = 0x01;
inline constexpr uint8_t kCommandPacket = 0x02;
inline constexpr uint8_t kCommandDissociate = 0x03;

inline constexpr uint8_t kAddressDomain = 0x00;
inline constexpr uint8_t kAddressIPv4 = 0x01;
inline constexpr uint8_t kAddressIPv6 = 0x02;
inline constexpr uint8_t kAddressNone = 0xFF;

inline constexpr size_t kUUIDLength = 16;
inline constexpr size_t kTokenLength = 32;
// version, type, association id, packet id, fragment total, fragment id, size
inline constexpr size_t kPacketHeaderLength = 10;
// The longest Packet command: header, a 255-byte name with its type, length
// and port, and a full 16-bit payload.
inline constexpr size_t kMaximumPacketLength = kPacketHeaderLength + 1 + 1 + 255 + 2 + 65535;

// The 16 bytes of a UUID in its text form (8-4-4-4-12 hex digits, any
// case), in RFC 4122 byte order; none for any other text.
std::optional<std::vector<uint8_t>> parseUUID(std::string_view text);

// The address of `host` and `port` (with `includeAddress` false: the type
// byte 0xFF alone). None for a name longer than 255 bytes, which the
// one-byte length cannot carry, or a port outside 0 to 65535.
std::optional<std::vector<uint8_t>> addressData(const std::string& host, int64_t port,
                                                bool includeAddress);

// 05 00, the UUID bytes, the token. None unless they are 16 and 32 bytes.
std::optional<std::vector<uint8_t>> authenticateCommand(std::span<const uint8_t> uuid,
                                                        std::span<const uint8_t> token);
// 05 01 and the destination's address.
std::optional<std::vector<uint8_t>> connectCommand(const std::string& host, int64_t port);
// One unfragmented Packet command; none for a payload past 65535 bytes or
// an address that cannot be written.
std::optional<std::vector<uint8_t>> packetCommand(uint16_t associationID, uint16_t packetID,
                                                  const std::string& host, int64_t port,
                                                  std::span<const uint8_t> payload);
std::vector<uint8_t> dissociateCommand(uint16_t associationID);

struct DecodedAddress {
    std::string host;
    uint16_t port = 0;
    size_t length = 0;  // bytes used, port included
};
// The address at the start of `data`; none when it is cut short or of an
// unknown type (0xFF included: a Packet always names its peer).
std::optional<DecodedAddress> decodeAddress(std::span<const uint8_t> data);

struct ServerPacket {
    uint16_t associationID = 0;
    std::string host;
    uint16_t port = 0;
    std::vector<uint8_t> payload;
};

enum class PacketParse {
    packet,      // one complete packet was read
    incomplete,  // a valid start, more bytes needed
    invalid,     // not a Packet command, fragmented, or a bad address
};

// Reads the server's Packet command at the start of `data`. On `packet`,
// `consumed` is its length.
PacketParse parseServerPacket(std::span<const uint8_t> data, ServerPacket& packet,
                              size_t& consumed);

// The server's Packet commands on one stream, read as its bytes arrive: a
// command split across deliveries is kept (at most one command's worth of
// bytes) until it is complete. Bytes that are no Packet command, or a
// fragmented one, end the reading of the stream: what follows cannot be
// framed again.
class PacketStreamReader {
public:
    // The packets completed by `bytes`, in order.
    std::vector<ServerPacket> append(std::span<const uint8_t> bytes);
    bool failed() const { return failed_; }
    size_t buffered() const { return buffer_.size(); }

private:
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
};

}  // namespace qv::tuic
