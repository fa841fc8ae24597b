#pragma once
// Learns the host name a client meant from its first bytes, for connections
// seen only by address: the server name of a TLS ClientHello, or the Host of
// an HTTP/1 request; tells QUIC datagrams apart and reads the server name
// of a QUIC client Initial. Stateless.
//
// A TCP sniff has three outcomes: nothing (not a recognised protocol, or no
// usable host), `needMore` (a plausible start, incomplete), or a protocol
// with usually a host name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct QVProtocolSniffResult {
    bool needMore = false;
    std::string protocol;  // "tls", "http"; empty with needMore
    std::optional<std::string> hostname;
};

class QVProtocolSniffer {
public:
    static std::optional<QVProtocolSniffResult> sniffData(std::span<const uint8_t> data);
    static bool isQUICData(std::span<const uint8_t> data, uint16_t port = 0);
    // The server name of the ClientHello in one client Initial datagram
    // (QUIC versions 1 and 2), when that one packet carries it whole.
    static std::optional<std::string> serverNameFromQUICInitial(std::span<const uint8_t> datagram);
    // A protected version 1 client Initial carrying one CRYPTO frame with
    // `fragment` at `cryptoOffset`, padded to `paddedTo` bytes; for tests.
    static std::optional<std::vector<uint8_t>> clientInitialForTesting(
        std::span<const uint8_t> dcid, std::span<const uint8_t> scid, uint32_t packetNumber,
        uint64_t cryptoOffset, std::span<const uint8_t> fragment, size_t paddedTo);

private:
    static std::optional<QVProtocolSniffResult> _sniffTLS(std::span<const uint8_t> data);
    static std::optional<QVProtocolSniffResult> _sniffHTTP(std::span<const uint8_t> data);
    static bool _isQUICLongHeader(std::span<const uint8_t> data);
    static bool _isQUICShortHeader(std::span<const uint8_t> data);
};
