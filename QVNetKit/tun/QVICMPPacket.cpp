#include "QVICMPPacket.h"

#include "QVICMPSocket.h"
#include "QVNetworkUtils.h"

namespace {

constexpr size_t kIPv4MinimumHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kICMPHeader = 8;
constexpr uint8_t kProtocolICMP = 1;
constexpr uint8_t kNextHeaderICMPv6 = 58;
constexpr int64_t kTypeUnreachable = 3;
constexpr int64_t kTypeTimeExceeded = 11;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::optional<QVICMPPacket> QVICMPPacket::initWithData(std::span<const uint8_t> packet) {
    if (packet.size() < kIPv4MinimumHeader) return std::nullopt;
    QVICMPPacket p;
    const uint8_t version = packet[0] >> 4;
    size_t icmpOffset = 0;
    if (version == 4) {
        const size_t headerLength = size_t(packet[0] & 0x0F) * 4;
        if (headerLength < kIPv4MinimumHeader) return std::nullopt;
        if (be16(&packet[2]) != packet.size() || packet[9] != kProtocolICMP) return std::nullopt;
        // The options may reach past a short packet; the ICMP header check
        // below then refuses it.
        p.ipId = be16(&packet[4]);
        p.ttl = packet[8];
        p.ipCheckSum = be16(&packet[10]);
        p.srcIPData.assign(packet.begin() + 12, packet.begin() + 16);
        p.destIPData.assign(packet.begin() + 16, packet.begin() + 20);
        p.length = be16(&packet[2]);
        icmpOffset = headerLength;
    } else if (version == 6) {
        if (packet.size() < kIPv6Header) return std::nullopt;
        // A zero payload length (a jumbogram) never matches either.
        if (size_t(be16(&packet[4])) + kIPv6Header != packet.size() ||
            packet[6] != kNextHeaderICMPv6)
            return std::nullopt;
        p.IPv6 = true;
        p.srcIPData.assign(packet.begin() + 8, packet.begin() + 24);
        p.destIPData.assign(packet.begin() + 24, packet.begin() + 40);
        p.length = size_t(be16(&packet[4])) + kIPv6Header;
        icmpOffset = kIPv6Header;
    } else {
        return std::nullopt;
    }
    if (icmpOffset > packet.size() || packet.size() - icmpOffset < kICMPHeader) return std::nullopt;
    const uint8_t* icmp = packet.data() + icmpOffset;
    p.type = icmp[0];
    p.code = icmp[1];
    p.icmpCheckSum = be16(icmp + 2);
    p.icmpId = be16(icmp + 4);
    p.icmpSeq = be16(icmp + 6);
    p.icmpData.assign(icmp + kICMPHeader, packet.data() + packet.size());
    if (p.type == kTypeTimeExceeded) p.timeoutType = p.code;
    if (p.type == kTypeUnreachable) p.uncreachableType = p.code;
    p.source = p.ipStringFromData(p.srcIPData).value_or("");
    p.destination = p.ipStringFromData(p.destIPData).value_or("");
    p.data.assign(packet.begin(), packet.end());
    return p;
}

std::vector<uint8_t> QVICMPPacket::ICMPData() const {
    std::vector<uint8_t> message(kICMPHeader + icmpData.size());
    message[0] = uint8_t(type);
    message[1] = type == kTypeUnreachable || type == kTypeTimeExceeded ? uint8_t(code) : 0;
    message[4] = uint8_t(icmpId >> 8);
    message[5] = uint8_t(icmpId);
    message[6] = uint8_t(icmpSeq >> 8);
    message[7] = uint8_t(icmpSeq);
    std::copy(icmpData.begin(), icmpData.end(), message.begin() + kICMPHeader);
    const uint16_t sum = qv::icmp::checksum(message);
    message[2] = uint8_t(sum >> 8);
    message[3] = uint8_t(sum);
    return message;
}

std::optional<std::string> QVICMPPacket::ipStringFromData(std::span<const uint8_t> address) const {
    if (IPv6) {
        if (address.size() != 16) return std::nullopt;
        return QVNetworkUtils::formatIPv6Data(address);
    }
    if (address.size() != 4) return std::nullopt;
    return QVNetworkUtils::formatIPv4Data(address);
}
