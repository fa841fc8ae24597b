// Packets of any content as an ICMP socket hands them over: raw IPv4 (with
// the IP header), datagram IPv4, and IPv6 of either kind. The first byte
// picks the kind, the next two the pinger's identifier. A packet is only
// taken for an echo reply of the right family, with a sound IPv4 checksum
// and, on a raw socket, the pinger's identifier.
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVICMPPinger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    const int family = data[0] & 1 ? AF_INET6 : AF_INET;
    const bool raw = data[0] & 2;
    const uint16_t identifier = uint16_t(data[1] << 8 | data[2]);
    // A copy of the exact size, so that a read past it is caught.
    const std::vector<uint8_t> packet(data + 3, data + size);
    const auto sequence =
        QVICMPPinger::echoReplySequence(packet.data(), packet.size(), family, raw, identifier);
    if (!sequence) return 0;
    size_t at = 0;
    if (family == AF_INET && raw) at = size_t(packet[0] & 0x0F) * 4;
    if (packet.size() < at + 8) std::abort();
    const uint8_t* icmp = packet.data() + at;
    if (icmp[0] != (family == AF_INET ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY) || icmp[1] != 0)
        std::abort();
    if (*sequence != uint16_t(icmp[6] << 8 | icmp[7])) std::abort();
    if (raw && uint16_t(icmp[4] << 8 | icmp[5]) != identifier) std::abort();
    return 0;
}
