#include "QVTUNUDPPacket.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "QVIPv6ExtensionHeaders.h"
#include "QVLogManager.h"

namespace {

constexpr uint8_t kProtocolICMP = 1;
constexpr uint8_t kProtocolUDP = 17;
constexpr uint8_t kProtocolFragment = 44;
constexpr uint8_t kProtocolICMPv6 = 58;
constexpr uint8_t kHopLimit = 64;

std::atomic<uint32_t> gFragmentIdentification{0};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void put16(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}

void put32(uint8_t* p, uint32_t value) {
    put16(p, value >> 16);
    put16(p + 2, value);
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// The complemented checksum of `data` (its checksum field already zero)
// after the pseudo-header sum `pseudo`.
uint16_t checksum(std::span<const uint8_t> data, uint32_t pseudo = 0) {
    return uint16_t(~fold(QVTUNUDPPacket::sum(data, pseudo)));
}

uint32_t pseudoHeaderV4(const uint8_t* source, const uint8_t* destination, uint8_t protocol,
                        uint32_t length) {
    uint32_t sum = QVTUNUDPPacket::sum({source, 4});
    sum = QVTUNUDPPacket::sum({destination, 4}, sum);
    return sum + protocol + length;
}

uint32_t pseudoHeaderV6(const uint8_t* source, const uint8_t* destination, uint8_t nextHeader,
                        uint32_t length) {
    uint32_t sum = QVTUNUDPPacket::sum({source, 16});
    sum = QVTUNUDPPacket::sum({destination, 16}, sum);
    return sum + (length >> 16) + (length & 0xFFFF) + nextHeader;
}

// A stored UDP checksum verifies when it equals the recomputed one; a stored
// 0xFFFF also stands for a recomputed 0 (both are zero in ones' complement).
bool udpChecksumMatches(std::span<const uint8_t> udp, uint32_t pseudo) {
    const uint16_t stored = be16(udp.data() + 6);
    uint32_t sum = QVTUNUDPPacket::sum(udp.first(6), pseudo);
    sum = QVTUNUDPPacket::sum(udp.subspan(8), sum);
    const uint16_t computed = uint16_t(~fold(sum));
    return stored == computed || (stored == 0xFFFF && computed == 0);
}

// The UDP header and payload at `out` with the checksum after `pseudo`.
void writeUDP(uint8_t* out, const QVTUNBAddr& from, const QVTUNBAddr& to,
              std::span<const uint8_t> payload, uint32_t pseudo) {
    std::memcpy(out, &from.port, 2);
    std::memcpy(out + 2, &to.port, 2);
    put16(out + 4, uint32_t(payload.size() + 8));
    put16(out + 6, 0);
    if (!payload.empty()) std::memcpy(out + 8, payload.data(), payload.size());
    uint16_t sum = checksum({out, payload.size() + 8}, pseudo);
    put16(out + 6, sum == 0 ? 0xFFFF : sum);
}

void writeIPv4Header(uint8_t* out, size_t totalLength, uint8_t protocol, const uint8_t* source,
                     const uint8_t* destination) {
    std::memset(out, 0, 20);
    out[0] = 0x45;
    put16(out + 2, uint32_t(totalLength));
    out[8] = kHopLimit;
    out[9] = protocol;
    std::memcpy(out + 12, source, 4);
    std::memcpy(out + 16, destination, 4);
    put16(out + 10, checksum({out, 20}));
}

void writeIPv6Header(uint8_t* out, size_t payloadLength, uint8_t nextHeader,
                     const uint8_t* source, const uint8_t* destination) {
    std::memset(out, 0, 8);
    out[0] = 0x60;
    put16(out + 4, uint32_t(payloadLength));
    out[6] = nextHeader;
    out[7] = kHopLimit;
    std::memcpy(out + 8, source, 16);
    std::memcpy(out + 24, destination, 16);
}

std::optional<QVTUNUDPDatagram> parseIPv4(std::span<const uint8_t> packet) {
    const uint8_t* p = packet.data();
    if (packet.size() < 20 || p[9] != kProtocolUDP) return std::nullopt;
    const size_t headerLength = size_t(p[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength > packet.size()) return std::nullopt;
    const size_t totalLength = be16(p + 2);
    if (totalLength < headerLength || totalLength > packet.size()) return std::nullopt;
    std::vector<uint8_t> header(p, p + headerLength);
    header[10] = header[11] = 0;
    if (checksum(header) != be16(p + 10)) return std::nullopt;
    if ((be16(p + 6) & 0x3FFF) != 0) return std::nullopt;  // MF or an offset
    if (totalLength - headerLength < 8) return std::nullopt;
    const uint8_t* udp = p + headerLength;
    const size_t udpLength = be16(udp + 4);
    if (udpLength < 8 || udpLength > totalLength - headerLength) return std::nullopt;
    if (be16(udp + 6) != 0 &&
        !udpChecksumMatches({udp, udpLength}, pseudoHeaderV4(p + 12, p + 16, kProtocolUDP,
                                                             uint32_t(udpLength))))
        return std::nullopt;
    QVTUNUDPDatagram datagram;
    datagram.from.kind = datagram.to.kind = QVTUNBAddr::kIPv4;
    std::memcpy(datagram.from.address.v4, p + 12, 4);
    std::memcpy(datagram.to.address.v4, p + 16, 4);
    std::memcpy(&datagram.from.port, udp, 2);
    std::memcpy(&datagram.to.port, udp + 2, 2);
    datagram.payload = packet.subspan(headerLength + 8, udpLength - 8);
    return datagram;
}

std::optional<QVTUNUDPDatagram> parseIPv6(std::span<const uint8_t> packet) {
    const uint8_t* p = packet.data();
    ipv6_fragment_info info;
    if (!ipv6_parse_extension_headers(p, packet.size(), &info) || info.is_fragment ||
        info.next_header != kProtocolUDP || packet.size() < 40)
        return std::nullopt;
    const size_t payloadLength = be16(p + 4);
    if (packet.size() - 40 < payloadLength) return std::nullopt;
    const size_t end = 40 + payloadLength;
    const size_t transport = info.payload_offset;
    if (transport > end || end - transport < 8) return std::nullopt;
    const uint8_t* udp = p + transport;
    const size_t udpLength = be16(udp + 4);
    if (udpLength < 8 || udpLength > end - transport) return std::nullopt;
    if (be16(udp + 6) == 0) return std::nullopt;  // mandatory over IPv6
    if (!udpChecksumMatches({udp, udpLength},
                            pseudoHeaderV6(p + 8, p + 24, kProtocolUDP, uint32_t(udpLength))))
        return std::nullopt;
    QVTUNUDPDatagram datagram;
    datagram.from.kind = datagram.to.kind = QVTUNBAddr::kIPv6;
    std::memcpy(datagram.from.address.v6, p + 8, 16);
    std::memcpy(datagram.to.address.v6, p + 24, 16);
    std::memcpy(&datagram.from.port, udp, 2);
    std::memcpy(&datagram.to.port, udp + 2, 2);
    datagram.payload = packet.subspan(transport + 8, udpLength - 8);
    return datagram;
}

}  // namespace

// ---- Endpoints --------------------------------------------------------------------------------

std::optional<std::string> QVTUNBAddr::host() const {
    char text[INET6_ADDRSTRLEN];
    if (kind == kIPv4) return ::inet_ntop(AF_INET, address.v4, text, sizeof text);
    if (kind == kIPv6) return ::inet_ntop(AF_INET6, address.v6, text, sizeof text);
    return std::nullopt;
}

int64_t QVTUNBAddr::hostPort() const {
    if (kind != kIPv4 && kind != kIPv6) return -1;
    return ntohs(port);
}

std::optional<QVTUNBAddr> QVTUNBAddr::make(int32_t kind, const std::string& host, int64_t port) {
    if (port < 0 || port > 65535) return std::nullopt;
    QVTUNBAddr endpoint;
    endpoint.kind = kind;
    endpoint.port = htons(uint16_t(port));
    if (kind == kIPv4 && ::inet_pton(AF_INET, host.c_str(), endpoint.address.v4) == 1)
        return endpoint;
    if (kind == kIPv6 && ::inet_pton(AF_INET6, host.c_str(), endpoint.address.v6) == 1)
        return endpoint;
    return std::nullopt;
}

// ---- Parsing ----------------------------------------------------------------------------------

std::optional<QVTUNUDPDatagram> QVTUNUDPPacket::parse(std::span<const uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
        case 4:
            return parseIPv4(packet);
        case 6:
            return parseIPv6(packet);
        default:
            return std::nullopt;
    }
}

uint32_t QVTUNUDPPacket::sum(std::span<const uint8_t> data, uint32_t initial) {
    uint64_t total = initial;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2) total += uint32_t(data[i] << 8 | data[i + 1]);
    if (i < data.size()) total += uint32_t(data[i] << 8);
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    return uint32_t(total);
}

uint32_t QVTUNUDPPacket::nextFragmentIdentification() { return ++gFragmentIdentification; }

// ---- Building ---------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> QVTUNUDPPacket::build(std::span<const uint8_t> payload,
                                                        const QVTUNBAddr& to,
                                                        const QVTUNBAddr& from) {
    std::vector<std::vector<uint8_t>> packets;
    if (to.kind != from.kind) return packets;
    if (to.kind == QVTUNBAddr::kIPv4) {
        if (payload.size() > kMaxIPv4Payload) {
            QVLOG(QVLogSectionTUNServer, QVLogLevelFatal, "UDP: packet is too large (%d)",
                  int(payload.size()));
            return packets;
        }
        std::vector<uint8_t> packet(payload.size() + 28);
        writeIPv4Header(packet.data(), packet.size(), kProtocolUDP, from.address.v4,
                        to.address.v4);
        writeUDP(packet.data() + 20, from, to, payload,
                 pseudoHeaderV4(from.address.v4, to.address.v4, kProtocolUDP,
                                uint32_t(payload.size() + 8)));
        packets.push_back(std::move(packet));
        return packets;
    }
    if (to.kind != QVTUNBAddr::kIPv6) return packets;
    const uint32_t pseudo = pseudoHeaderV6(from.address.v6, to.address.v6, kProtocolUDP,
                                           uint32_t(payload.size() + 8));
    if (payload.size() <= kMaxIPv6Payload) {
        std::vector<uint8_t> packet(payload.size() + 48);
        writeIPv6Header(packet.data(), payload.size() + 8, kProtocolUDP, from.address.v6,
                        to.address.v6);
        writeUDP(packet.data() + 40, from, to, payload, pseudo);
        packets.push_back(std::move(packet));
        return packets;
    }
    if (payload.size() > kMaxIPv6FragmentedPayload) return packets;
    // The whole datagram first (its checksum covers all of it), then cut.
    std::vector<uint8_t> datagram(payload.size() + 8);
    writeUDP(datagram.data(), from, to, payload, pseudo);
    const uint32_t identification = nextFragmentIdentification();
    for (size_t offset = 0; offset < datagram.size(); offset += kIPv6FragmentPiece) {
        const size_t piece = std::min(kIPv6FragmentPiece, datagram.size() - offset);
        const bool more = offset + piece < datagram.size();
        std::vector<uint8_t> packet(40 + 8 + piece);
        writeIPv6Header(packet.data(), piece + 8, kProtocolFragment, from.address.v6,
                        to.address.v6);
        uint8_t* fragment = packet.data() + 40;
        fragment[0] = kProtocolUDP;
        fragment[1] = 0;
        put16(fragment + 2, uint32_t(offset / 8) << 3 | (more ? 1 : 0));
        put32(fragment + 4, identification);
        std::memcpy(fragment + 8, datagram.data() + offset, piece);
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<uint8_t> QVTUNUDPPacket::buildICMPError(const QVTUNBAddr& client,
                                                    const QVTUNBAddr& destination, int64_t mtu) {
    std::vector<uint8_t> packet;
    if (client.kind != destination.kind) return packet;
    if (client.kind == QVTUNBAddr::kIPv4) {
        packet.resize(56);
        writeIPv4Header(packet.data(), 56, kProtocolICMP, destination.address.v4,
                        client.address.v4);
        uint8_t* icmp = packet.data() + 20;
        icmp[0] = 3;
        icmp[1] = mtu > 0 ? 4 : 3;
        if (mtu > 0) put16(icmp + 6, uint32_t(mtu & 0xFFFF));
        writeIPv4Header(icmp + 8, 28, kProtocolUDP, client.address.v4, destination.address.v4);
        uint8_t* udp = icmp + 28;
        std::memcpy(udp, &client.port, 2);
        std::memcpy(udp + 2, &destination.port, 2);
        put16(udp + 4, 8);
        put16(icmp + 2, checksum({icmp, 36}));
        return packet;
    }
    if (client.kind != QVTUNBAddr::kIPv6) return packet;
    packet.resize(96);
    writeIPv6Header(packet.data(), 56, kProtocolICMPv6, destination.address.v6,
                    client.address.v6);
    uint8_t* icmp = packet.data() + 40;
    icmp[0] = mtu > 0 ? 2 : 1;
    icmp[1] = mtu > 0 ? 0 : 4;
    if (mtu > 0) put32(icmp + 4, uint32_t(mtu));
    writeIPv6Header(icmp + 8, 8, kProtocolUDP, client.address.v6, destination.address.v6);
    uint8_t* udp = icmp + 48;
    std::memcpy(udp, &client.port, 2);
    std::memcpy(udp + 2, &destination.port, 2);
    put16(udp + 4, 8);
    put16(icmp + 2, checksum({icmp, 56}, pseudoHeaderV6(destination.address.v6,
                                                        client.address.v6, kProtocolICMPv6, 56)));
    return packet;
}
