#pragma once
// The HTTP/3 wire elements the MASQUE policy speaks itself, straight over a
// QUIC stream socket: variable-length integers, the client preamble of the
// unidirectional streams, HEADERS and DATA frames, the CONNECT and
// connect-udp header lists, the reading of a CONNECT response head and the
// extraction of DATA payload from a request stream.
//
// Every element is a pure function of its arguments; callers own the
// buffers, the per-stream state, the stream IDs and the connection. Nothing
// here logs, and nothing here bounds a buffer: the callers cap what they
// hold before a head is accepted (kQVMASQUEResponseHeadLimit).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVQPACKEncoder.h"

class QVQUICSocket;

// What a request stream may hold before its response head is accepted.
inline constexpr size_t kQVMASQUEResponseHeadLimit = 65536;

inline constexpr uint64_t kQVMASQUEFrameData = 0x00;
inline constexpr uint64_t kQVMASQUEFrameHeaders = 0x01;
inline constexpr uint64_t kQVMASQUEFrameSettings = 0x04;

inline constexpr const char* kQVMASQUEUserAgent = "QVNetKit-MASQUE/0.1";

// ---- Variable-length integers ---------------------------------------------
// The QUIC codec under the names MASQUE uses: the shortest form on encode;
// on decode `consumed` is 0 (and the value 0) when the offset is at or past
// the end or the integer is cut off, else 1, 2, 4 or 8.
std::vector<uint8_t> qv_masque_varint_encode(uint64_t value);
uint64_t qv_masque_varint_decode(std::span<const uint8_t> data, size_t offset, size_t& consumed);

// ---- Client preamble ------------------------------------------------------
// The three unidirectional streams every connection opens once: control
// (SETTINGS: QPACK table capacity 0, blocked streams 0, H3_DATAGRAM 1), QPACK
// encoder (Set Dynamic Table Capacity 0) and QPACK decoder.
std::span<const uint8_t> qv_masque_control_stream_bytes();
std::span<const uint8_t> qv_masque_qpack_encoder_stream_bytes();
std::span<const uint8_t> qv_masque_qpack_decoder_stream_bytes();

struct QVMASQUEPreambleStreams {
    int64_t controlStreamID = -1;
    int64_t qpackEncStreamID = -1;
    int64_t qpackDecStreamID = -1;
};

// Opens and writes the three streams (tag -1); a stream that cannot be
// opened keeps -1 and the next one is still tried.
QVMASQUEPreambleStreams qv_masque_send_client_preamble(QVQUICSocket& socket);

// ---- Frames ---------------------------------------------------------------
// One HEADERS frame with the list's field section; nullopt when the list
// cannot be encoded.
std::optional<std::vector<uint8_t>> qv_masque_headers_frame(
    const QVQPACKEncoder::HeaderList& headers);
std::vector<uint8_t> qv_masque_data_frame(std::span<const uint8_t> payload);

// Each writes one frame as one write on the stream (HEADERS with tag -1,
// DATA with the tag given). The HEADERS write reports false, writing
// nothing, when the list cannot be encoded.
bool qv_masque_write_headers_frame(const QVQPACKEncoder::HeaderList& headers, QVQUICSocket& socket,
                                   int64_t streamID);
void qv_masque_write_data_frame(std::span<const uint8_t> payload, QVQUICSocket& socket,
                                int64_t streamID, int64_t tag = -1);

// ---- Header lists ---------------------------------------------------------
// CONNECT (RFC 9114, section 4.4) to host:port, for TCP streams.
QVQPACKEncoder::HeaderList qv_masque_connect_headers(const std::string& host, int64_t port,
                                                     const std::string& token);
// Extended CONNECT with the connect-udp protocol (RFC 9298) to the target,
// for UDP sessions. An empty server host puts the target host in the
// authority.
QVQPACKEncoder::HeaderList qv_masque_connect_udp_headers(const std::string& serverHost,
                                                         int64_t serverPort,
                                                         const std::string& targetHost,
                                                         int64_t targetPort,
                                                         const std::string& token);
// The target as one path segment of the connect-udp URI template: an IPv6
// literal without brackets, and every byte outside the URI's unreserved set
// percent-encoded (so "2001:db8::1" reads "2001%3Adb8%3A%3A1").
std::string qv_masque_udp_path_segment(const std::string& targetHost);

// ---- Response head --------------------------------------------------------
enum class QVMASQUEHeadResult { Incomplete, Accepted, Rejected };

struct QVMASQUEResponseHead {
    QVMASQUEHeadResult result = QVMASQUEHeadResult::Incomplete;
    // ":status", or -1 when absent or no head was read.
    int64_t status = -1;
    // Bytes removed from the front of the buffer.
    size_t removed = 0;
    // The head carried a field HTTP/3 forbids in a response.
    bool malformed = false;
};

// Reads frames from the front of `buffer`, skipping every frame before the
// first HEADERS frame. A decoded head with a 2xx ":status" is accepted; any
// other status, a missing one, a field section that does not decode, or one
// with a field a response may not carry (a connection-specific field, an
// upper-case name, a request pseudo-header) is rejected. The skipped frames and the head are
// removed (but not when the section does not decode); whatever follows the head stays for the
// caller. While the next frame is not yet whole the result is Incomplete; the whole frames skipped
// before it are removed already.
QVMASQUEResponseHead qv_masque_parse_response_head(std::vector<uint8_t>& buffer, int64_t streamID);

// ---- DATA extraction ------------------------------------------------------
// Consumes whole and partial frames from the front of `buffer` and returns
// the payload of the DATA frames among them, in order; other frames are
// consumed unread. A cut-off frame header stays in the buffer. The state
// (`frameRemaining`, `frameIsData`) carries a frame across calls.
std::vector<uint8_t> qv_masque_extract_data(std::vector<uint8_t>& buffer, uint64_t& frameRemaining,
                                            bool& frameIsData);
