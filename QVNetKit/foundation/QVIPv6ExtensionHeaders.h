#pragma once
// The walk over an IPv6 packet's extension headers that finds its
// upper-layer protocol and where that header starts, and describes the
// fragment header when there is one, plus the ICMPv6 message that tells a
// sender its fragmented datagram was never completed. Plain functions, so
// that every reader of raw IPv6 packets (the TUN device, the WireGuard and
// Tailscale peers) shares one walker.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct ipv6_fragment_info {
    // Upper-layer protocol; for a true fragment, the fragment header's Next
    // Header.
    uint8_t next_header = 0;
    // Offset of the upper-layer header; for a true fragment, of its data.
    size_t payload_offset = 0;
    // Payload length field + 40, or the buffer length when the field is 0.
    size_t packet_length = 0;
    bool has_fragment_header = false;
    // Offset or more-fragments flag non-zero (not an atomic fragment).
    bool is_fragment = false;
    size_t fragment_offset = 0;  // in bytes
    bool more_fragments = false;
    uint32_t identification = 0;
    size_t fragment_header_offset = 0;
    size_t fragment_payload_offset = 0;
    // The Next Header byte that names the fragment header (6 when the fixed
    // header does).
    size_t previous_next_header_offset = 0;
};

// At most this many extension headers are walked; one more fails the walk.
inline constexpr int kIPv6MaxExtensionHeaders = 15;

// False for a packet that is absent, shorter than 40 bytes, not version 6,
// longer by its own length field than the buffer, or whose extension chain
// is malformed or too long. `info` (may be null) is filled only on success.
bool ipv6_parse_extension_headers(const uint8_t* packet, size_t length, ipv6_fragment_info* info);

// The quote is cut so the message stays within the IPv6 minimum MTU (1280).
inline constexpr size_t kICMPv6TimeExceededQuoteLimit = 1232;

// ICMPv6 Time Exceeded, code 1 (fragment reassembly time exceeded), from the
// first fragment's destination back to its source, quoting the start of that
// fragment. None for a packet that is not IPv6, or that no answer may go to:
// from the unspecified address, or from or to a multicast address.
std::optional<std::vector<uint8_t>> icmpv6_reassembly_time_exceeded(
    std::span<const uint8_t> firstFragment);
