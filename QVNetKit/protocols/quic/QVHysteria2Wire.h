#pragma once
// Hysteria2's exchanges as bytes, shared by the pooled connection, the
// adapter socket and the UDP adapter: the HTTP/3 authentication request and
// the reading of its response, the TCP request and response that open every
// proxied stream, and the UDP messages carried in QUIC datagrams.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::hysteria2 {

using Bytes = std::vector<uint8_t>;

// Outcome of reading a response that may still be arriving.
enum class ParseResult : int { Wait = 0, Success = 1, Failure = 2 };

// Bounds on what the server may make us hold.
inline constexpr size_t kAuthBufferLimit = 65536;
inline constexpr uint64_t kAuthFramePayloadLimit = 65536;
inline constexpr uint64_t kTCPFieldLimit = 16777216;
inline constexpr size_t kStreamBufferLimit = 16777216;

// The unidirectional streams opened before the request: the control stream
// with SETTINGS (QPACK table capacity 0, blocked streams 0), the QPACK
// encoder stream (table capacity 0) and the QPACK decoder stream.
Bytes controlStreamBytes();
Bytes qpackEncoderStreamBytes();
Bytes qpackDecoderStreamBytes();

// The "hysteria-cc-rx" value: downMbps x 125,000 bytes per second, in
// decimal; the largest representable rate when the product overflows.
std::string receiveRateText(uint64_t downMbps);

// 16 fresh random bytes as 32 lower-case hexadecimal digits.
std::string freshPaddingText();

// One HEADERS frame carrying the POST /auth field section; nullopt when the
// field section cannot be encoded.
std::optional<Bytes> authRequestFrame(const std::string& auth, uint64_t downMbps);

// Reads the authentication response collected in `buffer` as HTTP/3 frames
// and removes the complete frames it read. Status 233 succeeds; a response
// that carries the QPACK literal of "true" (83 4D 96 97) succeeds whatever
// its status; a frame longer than 64 KiB fails at once.
ParseResult parseAuthResponse(Bytes& buffer);

// 0x401, the length-prefixed "host:port" (IPv6 literals in brackets), and a
// zero padding length.
Bytes tcpRequest(std::string_view host, int64_t port);

// What the start of a stream holds as a TCP response so far.
struct TCPResponse {
    enum class Error { None, MessageTooLarge, PaddingTooLarge };
    ParseResult result = ParseResult::Wait;
    Error error = Error::None;
    // The status byte, valid once the buffer is non-empty.
    uint8_t status = 0;
    // The offending length with MessageTooLarge and PaddingTooLarge.
    uint64_t length = 0;
    // On Success: the length of the whole response; payload follows it.
    size_t consumed = 0;
};

// Success once status, message and padding are all there (whatever the
// status; callers decide on it); Failure when a length is above 16 MiB.
TCPResponse parseTCPResponse(std::span<const uint8_t> data);

// One Hysteria2 UDP message, the content of one QUIC datagram.
struct UDPMessage {
    uint32_t sessionID = 0;
    uint16_t packetID = 0;
    uint8_t fragmentID = 0;
    uint8_t fragmentCount = 0;
    std::string address;
    Bytes payload;
};

// The header length of a message to `address`: 8 bytes, the address-length
// integer and the address.
size_t udpHeaderLength(std::string_view address);

// Builds the message bytes.
Bytes encodeUDPMessage(uint32_t sessionID, uint16_t packetID, uint8_t fragmentID,
                       uint8_t fragmentCount, std::string_view address,
                       std::span<const uint8_t> payload);

// Splits one datagram into messages of at most `maxDatagramLength` bytes
// (0: no limit, one message). nullopt when the limit leaves no room for
// payload or the datagram would need more than 255 fragments.
std::optional<std::vector<Bytes>> udpMessagesForPayload(std::span<const uint8_t> payload,
                                                        uint32_t sessionID, uint16_t packetID,
                                                        std::string_view address,
                                                        uint64_t maxDatagramLength);

// Reads one received message; nullopt when it is shorter than its header,
// its address-length integer is cut off, its fragment count is 0, its
// fragment ID is not below the count, or it has no payload.
std::optional<UDPMessage> parseUDPMessage(std::span<const uint8_t> data);

// "host:port" split at the last colon, brackets removed from the host; the
// port is the leading decimal digits after the colon (0 without them, or
// without a colon, or when they exceed 65,535).
struct HostPort {
    std::string host;
    int64_t port = 0;
};
HostPort splitAddress(std::string_view address);

}  // namespace qv::hysteria2

namespace qv::hysteria2 {

// The first part of the authentication exchange on a QUIC connection (a
// QVQUICSocket or a QVQUICRawSocket): the control stream with its SETTINGS
// and the two QPACK streams (skipped when they cannot be opened), then a
// new bidirectional request stream, returned without data (-1 when it could
// not be opened). The caller registers for the request stream and then
// writes `authRequestFrame` on it.
struct AuthStreams {
    int64_t control = -1;
    int64_t request = -1;
};
template <class QUICSocket>
AuthStreams openAuthStreams(QUICSocket& socket) {
    AuthStreams streams;
    streams.control = socket.openUnidirectionalStream();
    socket.writeData(controlStreamBytes(), streams.control, -1);
    const int64_t encoder = socket.openUnidirectionalStream();
    if (encoder >= 0) socket.writeData(qpackEncoderStreamBytes(), encoder, -1);
    const int64_t decoder = socket.openUnidirectionalStream();
    if (decoder >= 0) socket.writeData(qpackDecoderStreamBytes(), decoder, -1);
    streams.request = socket.openBidirectionalStream();
    return streams;
}

}  // namespace qv::hysteria2
