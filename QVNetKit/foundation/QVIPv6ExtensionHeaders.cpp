#include "QVIPv6ExtensionHeaders.h"

#include <algorithm>

namespace {

constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kFixedHeader = 40;
constexpr uint8_t kICMPv6 = 58;
constexpr uint8_t kTimeExceeded = 3;
constexpr uint8_t kReassemblyTimeExceeded = 1;
constexpr uint8_t kHopLimit = 64;

// RFC 4443 section 2.3: the one's-complement sum over the IPv6 pseudo-header
// (addresses, upper-layer length, next header) and the message.
uint16_t icmpv6Checksum(const uint8_t* source, const uint8_t* destination,
                        std::span<const uint8_t> message) {
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* bytes, size_t length) {
        for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t(bytes[i]) << 8) | bytes[i + 1];
        if (length & 1) sum += uint32_t(bytes[length - 1]) << 8;
    };
    add(source, 16);
    add(destination, 16);
    const uint32_t length = uint32_t(message.size());
    sum += length >> 16;
    sum += length & 0xFFFF;
    sum += kICMPv6;
    add(message.data(), message.size());
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

}  // namespace

bool ipv6_parse_extension_headers(const uint8_t* packet, size_t length, ipv6_fragment_info* info) {
    if (!packet || length < kFixedHeader || (packet[0] >> 4) != 6) return false;
    const size_t payloadLength = (size_t(packet[4]) << 8) | packet[5];
    // A zero length field is a jumbogram's; the buffer then says how long it is.
    const size_t packetLength = payloadLength == 0 ? length : payloadLength + kFixedHeader;
    if (packetLength > length) return false;

    ipv6_fragment_info found;
    found.packet_length = packetLength;
    uint8_t next = packet[6];
    size_t offset = kFixedHeader;
    size_t namingOffset = 6;

    for (int walked = 0;; ++walked) {
        const bool extension = next == kHopByHop || next == kRouting ||
                               next == kDestinationOptions || next == kAuthentication ||
                               next == kFragment;
        if (extension && walked == kIPv6MaxExtensionHeaders) return false;
        switch (next) {
            case kHopByHop:
            case kRouting:
            case kDestinationOptions:
            case kAuthentication: {
                if (offset + 2 > packetLength) return false;
                const size_t headerLength = next == kAuthentication
                                                ? (size_t(packet[offset + 1]) + 2) * 4
                                                : (size_t(packet[offset + 1]) + 1) * 8;
                if (headerLength > packetLength - offset) return false;
                next = packet[offset];
                namingOffset = offset;
                offset += headerLength;
                break;
            }
            case kFragment: {
                if (found.has_fragment_header || offset + 8 > packetLength) return false;
                if (packet[offset + 1] != 0) return false;
                const uint16_t field = uint16_t((packet[offset + 2] << 8) | packet[offset + 3]);
                if (field & 0x0006) return false;
                const uint8_t fragmentNext = packet[offset];
                const size_t fragmentOffset = size_t(field >> 3) * 8;
                const bool more = field & 0x0001;
                const uint32_t identification =
                    (uint32_t(packet[offset + 4]) << 24) | (uint32_t(packet[offset + 5]) << 16) |
                    (uint32_t(packet[offset + 6]) << 8) | uint32_t(packet[offset + 7]);
                found.has_fragment_header = true;
                found.identification = identification;
                found.fragment_header_offset = offset;
                found.fragment_payload_offset = offset + 8;
                found.previous_next_header_offset = namingOffset;
                if (fragmentOffset != 0 || more) {
                    // The data of a true fragment is not a header chain.
                    found.next_header = fragmentNext;
                    found.payload_offset = offset + 8;
                    found.is_fragment = true;
                    found.fragment_offset = fragmentOffset;
                    found.more_fragments = more;
                    if (info) *info = found;
                    return true;
                }
                next = fragmentNext;
                namingOffset = offset;
                offset += 8;
                break;
            }
            default:
                if (offset > packetLength) return false;
                found.next_header = next;
                found.payload_offset = offset;
                if (info) *info = found;
                return true;
        }
    }
}

std::optional<std::vector<uint8_t>> icmpv6_reassembly_time_exceeded(
    std::span<const uint8_t> firstFragment) {
    if (firstFragment.size() < kFixedHeader || (firstFragment[0] >> 4) != 6) return std::nullopt;
    const uint8_t* source = firstFragment.data() + 8;
    const uint8_t* destination = firstFragment.data() + 24;
    bool unspecified = true;
    for (size_t i = 0; i < 16; ++i) unspecified = unspecified && source[i] == 0;
    if (unspecified || source[0] == 0xFF || destination[0] == 0xFF) return std::nullopt;

    const size_t quoted = std::min(firstFragment.size(), kICMPv6TimeExceededQuoteLimit);
    const size_t payloadLength = quoted + 8;
    std::vector<uint8_t> out(kFixedHeader + payloadLength, 0);
    out[0] = 0x60;
    out[4] = uint8_t(payloadLength >> 8);
    out[5] = uint8_t(payloadLength);
    out[6] = kICMPv6;
    out[7] = kHopLimit;
    std::copy(destination, destination + 16, out.begin() + 8);
    std::copy(source, source + 16, out.begin() + 24);
    uint8_t* message = out.data() + kFixedHeader;
    message[0] = kTimeExceeded;
    message[1] = kReassemblyTimeExceeded;
    std::copy(firstFragment.begin(), firstFragment.begin() + quoted, message + 8);
    const uint16_t checksum =
        icmpv6Checksum(out.data() + 8, out.data() + 24, {message, payloadLength});
    message[2] = uint8_t(checksum >> 8);
    message[3] = uint8_t(checksum);
    return out;
}
