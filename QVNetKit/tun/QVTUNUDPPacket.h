#pragma once
// UDP datagrams as they cross the TUN device, without the user-space TCP/IP
// stack: the strict parse of a datagram from the machine (IPv4 and IPv6,
// every length bounded by the buffer, checksums verified), the complete
// packets of a reply (large IPv6 replies fragmented), and the two ICMP errors
// UDP needs (port unreachable, packet too big). Pure functions over bytes;
// the only shared state is the atomic IPv6 fragment identification counter,
// so they may run on several queues at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One endpoint: address and port in network byte order.
struct QVTUNBAddr {
    static constexpr int32_t kIPv4 = 1;
    static constexpr int32_t kIPv6 = 2;
    int32_t kind = 0;  // any other value is not an endpoint
    union {
        uint8_t v4[4];
        uint8_t v6[16];
    } address{};
    uint16_t port = 0;

    // Dotted IPv4 or compressed IPv6 text; none for another kind.
    std::optional<std::string> host() const;
    // The port in host order; -1 for another kind.
    int64_t hostPort() const;
    // An endpoint of `kind` from address text; none when the text is not an
    // address of that family or the port is outside 0...65535.
    static std::optional<QVTUNBAddr> make(int32_t kind, const std::string& host, int64_t port);
};

struct QVTUNUDPDatagram {
    QVTUNBAddr from;  // the application
    QVTUNBAddr to;    // where it sent the datagram
    std::span<const uint8_t> payload;  // inside the parsed buffer
};

class QVTUNUDPPacket {
public:
    QVTUNUDPPacket() = delete;

    static constexpr size_t kMaxIPv4Payload = 1472;
    static constexpr size_t kMaxIPv6Payload = 1452;
    static constexpr size_t kIPv6FragmentPiece = 1448;
    static constexpr size_t kMaxIPv6FragmentedPayload = 65527;

    // The datagram in `packet`, or none when any length, checksum or
    // protocol test fails (IPv4 fragments and IPv6 fragments are refused;
    // an IPv4 zero UDP checksum is accepted, an IPv6 one is not).
    static std::optional<QVTUNUDPDatagram> parse(std::span<const uint8_t> packet);

    // The packets that carry `payload` from `from` to `to` (the family
    // follows `to`): one packet, or the fragments of one IPv6 datagram in
    // order. Empty when the payload is too large for the family or the
    // endpoints are not of one family.
    static std::vector<std::vector<uint8_t>> build(std::span<const uint8_t> payload,
                                                   const QVTUNBAddr& to, const QVTUNBAddr& from);

    // ICMP destination-unreachable / ICMPv6 error sent from `destination` to
    // `client`, quoting a UDP header client -> destination. `mtu` > 0 makes
    // it "fragmentation needed" (IPv4) or "packet too big" (IPv6) carrying
    // the MTU; 0 makes it "port unreachable". Empty on mixed families.
    static std::vector<uint8_t> buildICMPError(const QVTUNBAddr& client,
                                               const QVTUNBAddr& destination, int64_t mtu);

    // The internet checksum (RFC 1071) of `data` added to `initial`, not
    // complemented, folded to 16 bits.
    static uint32_t sum(std::span<const uint8_t> data, uint32_t initial = 0);

    // The next IPv6 fragment identification (the first is 1).
    static uint32_t nextFragmentIdentification();
};
