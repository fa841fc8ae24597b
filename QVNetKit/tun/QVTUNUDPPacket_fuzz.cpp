// Arbitrary bytes as UDP packets read from the TUN device: truncated
// headers, false IPv4 and UDP lengths, IP options, IPv6 extension chains,
// fragments, checksums right and wrong. What parses must lie inside the
// buffer, and the reply built back to its sender must parse to the same
// endpoints and payload (or be refused for its size); the ICMP errors for
// its endpoints have their fixed sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "QVTUNUDPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packet(data, size);
    const auto datagram = QVTUNUDPPacket::parse(packet);
    if (!datagram) return 0;
    const auto* begin = datagram->payload.data();
    if (begin < data || begin + datagram->payload.size() > data + size) std::abort();
    if (datagram->from.host() == std::nullopt || datagram->to.host() == std::nullopt) std::abort();

    const auto reply = QVTUNUDPPacket::build(datagram->payload, datagram->from, datagram->to);
    const bool v4 = datagram->from.kind == QVTUNBAddr::kIPv4;
    if (reply.size() == 1) {
        const auto back = QVTUNUDPPacket::parse(reply[0]);
        if (!back) std::abort();
        if (back->to.host() != datagram->from.host() || back->from.port != datagram->to.port)
            std::abort();
        if (!std::equal(back->payload.begin(), back->payload.end(),
                        datagram->payload.begin(), datagram->payload.end()))
            std::abort();
    } else if (reply.empty() != (v4 && datagram->payload.size() > 1472)) {
        std::abort();
    }
    const auto unreachable = QVTUNUDPPacket::buildICMPError(datagram->from, datagram->to, 0);
    const auto tooBig = QVTUNUDPPacket::buildICMPError(datagram->from, datagram->to, 1280);
    const size_t expected = v4 ? 56 : 96;
    if (unreachable.size() != expected || tooBig.size() != expected) std::abort();
    return 0;
}
