#pragma once
// One ICMP or ICMPv6 packet from the machine, parsed: a whole IPv4 datagram
// whose protocol is ICMP, or an IPv6 datagram whose fixed header names
// ICMPv6 directly (a packet with extension headers is not taken). The IP
// length field must match the bytes exactly, so the parse is bounded by what
// was received and a truncated or padded packet is refused.
//
// Multi-byte values are kept as they stand on the wire (network order read
// into host integers).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QVICMPPacket {
public:
    // None when `packet` is not an ICMP packet of this kind.
    static std::optional<QVICMPPacket> initWithData(std::span<const uint8_t> packet);

    // The ICMP message to re-send: a fresh 8-byte header (the type; the code
    // for destination-unreachable and time-exceeded, else 0; the identifier
    // and sequence as they arrived) and the rest of the message, with the
    // RFC 1071 checksum over the message alone. For ICMPv6 that sum lacks the
    // pseudo-header: the kernel's ICMPv6 socket fills in the real one.
    std::vector<uint8_t> ICMPData() const;
    const std::vector<uint8_t>& getDestIPdata() const { return destIPData; }
    // The text of 4 (IPv4 packet) or 16 (IPv6 packet) address bytes; none
    // for any other length.
    std::optional<std::string> ipStringFromData(std::span<const uint8_t> address) const;

    std::vector<uint8_t> data;  // the whole packet as received
    bool IPv6 = false;
    uint16_t ipId = 0;  // IPv4 identification; 0 for IPv6
    std::string source;
    std::string destination;
    int64_t type = 0;
    uint16_t icmpId = 0;
    uint16_t icmpSeq = 0;
    int64_t ttl = 0;  // 0 for IPv6
    // The code when the type is 3 (destination unreachable), else -1.
    int64_t uncreachableType = -1;
    // The code when the type is 11 (time exceeded), else -1.
    int64_t timeoutType = -1;
    std::vector<uint8_t> icmpData;  // after the 8-byte ICMP header
    uint64_t length = 0;            // IPv4 total length; IPv6 payload length + 40
    uint16_t ipCheckSum = 0;        // 0 for IPv6
    std::vector<uint8_t> srcIPData;
    std::vector<uint8_t> destIPData;
    int64_t code = 0;
    uint16_t icmpCheckSum = 0;
};
