// Arbitrary bytes as an ICMP packet from the TUN device: the parse, the
// message it would re-send and the local echo reply. Nothing is sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "QVICMPManager.h"
#include "QVICMPPacket.h"
#include "QVICMPSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packet(data, size);
    if (auto parsed = QVICMPPacket::initWithData(packet)) {
        const auto message = parsed->ICMPData();
        // What is re-sent always carries a checksum that holds.
        if (message.size() != 8 + parsed->icmpData.size() || qv::icmp::checksum(message) != 0)
            std::abort();
        if (parsed->length != size) std::abort();
        const bool tun = QVICMPManager::isTUNIPData(parsed->getDestIPdata(), parsed->IPv6);
        const auto address =
            QVICMPManager::sockaddrFromIPData(parsed->getDestIPdata(), parsed->IPv6);
        if (!address || (tun && parsed->destination.empty())) std::abort();
        if (!parsed->destination.empty() &&
            !QVICMPManager::sockaddrFromIPString(parsed->destination, parsed->IPv6))
            std::abort();
    }
    if (auto reply = QVICMPManager::echoReplyForRequestData(packet)) {
        // Same length; a reply to a whole packet parses again as an echo reply.
        if (reply->size() != size) std::abort();
        if (QVICMPPacket::initWithData(packet)) {
            auto again = QVICMPPacket::initWithData(*reply);
            if (!again || again->type != (again->IPv6 ? 129 : 0)) std::abort();
        }
    }
    return 0;
}
