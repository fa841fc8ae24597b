#pragma once
// The ICMP socket code shared by the latency pinger and the TUN stack's ICMP
// re-sender: the Internet checksum, opening an ICMP or ICMPv6 socket, and
// pinning one to an interface.
//
// An unprivileged datagram ICMP socket needs the process's group inside
// net.ipv4.ping_group_range (which also governs ICMPv6); the kernel then
// picks the echo identifier and fills the checksum of what is sent, and
// refuses every message but an echo request.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::icmp {

// RFC 1071 over `data`, continuing from `partial` (the folded-in sum of
// earlier pieces, e.g. a pseudo-header from partialSum): the value to store,
// already complemented. A message whose stored checksum is right sums to 0.
uint16_t checksum(std::span<const uint8_t> data, uint32_t partial = 0);
// The uncomplemented running sum of `data`, to be handed to checksum. Every
// piece but the last must have an even length.
uint32_t partialSum(std::span<const uint8_t> data, uint32_t partial = 0);

// A non-blocking, close-on-exec ICMP (AF_INET) or ICMPv6 (AF_INET6) socket:
// a datagram one, or a raw one (CAP_NET_RAW); -1 with errno on failure.
int openSocket(int family, bool raw);

// Pins `fd` of `family` to the interface `index`; 0 when a pin took, else
// the error number of the last form tried.
int pinToInterface(int fd, int family, uint32_t index);

}  // namespace qv::icmp
