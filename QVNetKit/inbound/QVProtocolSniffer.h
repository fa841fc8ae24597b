#pragma once
// Learns the host name a client meant from its first bytes, for connections
// seen only by address: the server name of a TLS ClientHello, or the Host of
// an HTTP/1 request; and tells QUIC datagrams apart. Stateless.
//
// A TCP sniff has three outcomes: nothing (not a recognised protocol, or no
// usable host), `needMore` (a plausible start, incomplete), or a protocol
// with usually a host name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct QVProtocolSniffResult {
    bool needMore = false;
    std::string protocol;  // "tls", "http"; empty with needMore
    std::optional<std::string> hostname;
};

class QVProtocolSniffer {
public:
    static std::optional<QVProtocolSniffResult> sniffData(std::span<const uint8_t> data);
    static bool isQUICData(std::span<const uint8_t> data, uint16_t port = 0);

private:
    static std::optional<QVProtocolSniffResult> _sniffTLS(std::span<const uint8_t> data);
    static std::optional<QVProtocolSniffResult> _sniffHTTP(std::span<const uint8_t> data);
    static bool _isQUICLongHeader(std::span<const uint8_t> data);
    static bool _isQUICShortHeader(std::span<const uint8_t> data);
};
