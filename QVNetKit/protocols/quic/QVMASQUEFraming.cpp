#include "QVMASQUEFraming.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "QVNetworkUtils.h"
#include "QVQUICSocket.h"
#include "QVQUICVarint.h"

namespace {

constexpr std::array<uint8_t, 9> kControlStream = {0x00, 0x04, 0x06, 0x01, 0x00,
                                                   0x07, 0x00, 0x33, 0x01};
constexpr std::array<uint8_t, 2> kQPACKEncoderStream = {0x02, 0x20};
constexpr std::array<uint8_t, 1> kQPACKDecoderStream = {0x03};

std::vector<uint8_t> frame(uint64_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out = qv_masque_varint_encode(type);
    const std::vector<uint8_t> length = qv_masque_varint_encode(payload.size());
    out.reserve(out.size() + length.size() + payload.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void appendAuthorizationAndAgent(QVQPACKEncoder::HeaderList& headers, const std::string& token) {
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
    headers.emplace_back("user-agent", kQVMASQUEUserAgent);
}

// A ":status" of exactly three digits; anything else counts as absent, so
// that a garbled status can never pass for a 2xx.
int64_t statusValue(const QVQPACKEncoder::HeaderMap& fields) {
    const auto it = fields.find(":status");
    if (it == fields.end() || it->second.size() != 3) return -1;
    int64_t value = 0;
    for (const char c : it->second) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A response head that HTTP/3 calls malformed (RFC 9114, section 4.2 and
// 4.3.2): a connection-specific field, "te" other than "trailers", a name
// with upper-case letters, or a pseudo-header other than ":status". Such a
// head is refused like a non-2xx one rather than trusted for a tunnel.
bool malformedHead(const QVQPACKEncoder::HeaderMap& fields) {
    static constexpr std::string_view kConnectionSpecific[] = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
    for (const auto& [name, value] : fields) {
        if (std::find(std::begin(kConnectionSpecific), std::end(kConnectionSpecific), name) !=
            std::end(kConnectionSpecific))
            return true;
        if (name == "te" && value != "trailers") return true;
        if (!name.empty() && name.front() == ':' && name != ":status") return true;
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return true;
    }
    return false;
}

bool unreserved(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::vector<uint8_t> qv_masque_varint_encode(uint64_t value) {
    return qv_quic_varint_encode(value);
}

uint64_t qv_masque_varint_decode(std::span<const uint8_t> data, size_t offset, size_t& consumed) {
    return qv_quic_varint_decode(data, offset, consumed);
}

std::span<const uint8_t> qv_masque_control_stream_bytes() { return kControlStream; }
std::span<const uint8_t> qv_masque_qpack_encoder_stream_bytes() { return kQPACKEncoderStream; }
std::span<const uint8_t> qv_masque_qpack_decoder_stream_bytes() { return kQPACKDecoderStream; }

QVMASQUEPreambleStreams qv_masque_send_client_preamble(QVQUICSocket& socket) {
    QVMASQUEPreambleStreams streams;
    const auto open = [&socket](std::span<const uint8_t> bytes) {
        const int64_t id = socket.openUnidirectionalStream();
        if (id >= 0) socket.writeData(bytes, id, -1);
        return id >= 0 ? id : -1;
    };
    streams.controlStreamID = open(kControlStream);
    streams.qpackEncStreamID = open(kQPACKEncoderStream);
    streams.qpackDecStreamID = open(kQPACKDecoderStream);
    return streams;
}

std::optional<std::vector<uint8_t>> qv_masque_headers_frame(
    const QVQPACKEncoder::HeaderList& headers) {
    QVQPACKEncoder encoder;
    const auto block = encoder.encodeHeaders(headers);
    if (!block) return std::nullopt;
    return frame(kQVMASQUEFrameHeaders, *block);
}

std::vector<uint8_t> qv_masque_data_frame(std::span<const uint8_t> payload) {
    return frame(kQVMASQUEFrameData, payload);
}

bool qv_masque_write_headers_frame(const QVQPACKEncoder::HeaderList& headers, QVQUICSocket& socket,
                                   int64_t streamID) {
    const auto bytes = qv_masque_headers_frame(headers);
    if (!bytes) return false;
    socket.writeData(*bytes, streamID, -1);
    return true;
}

void qv_masque_write_data_frame(std::span<const uint8_t> payload, QVQUICSocket& socket,
                                int64_t streamID, int64_t tag) {
    socket.writeData(qv_masque_data_frame(payload), streamID, tag);
}

QVQPACKEncoder::HeaderList qv_masque_connect_headers(const std::string& host, int64_t port,
                                                     const std::string& token) {
    QVQPACKEncoder::HeaderList headers;
    headers.emplace_back(":method", "CONNECT");
    headers.emplace_back(":authority", QVNetworkUtils::ipFormat(host) + ":" + std::to_string(port));
    headers.emplace_back("capsule-protocol", "?1");
    appendAuthorizationAndAgent(headers, token);
    return headers;
}

std::string qv_masque_udp_path_segment(const std::string& targetHost) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string host =
        QVNetworkUtils::isIPv6(targetHost) ? QVNetworkUtils::formatURLHost(targetHost) : targetHost;
    std::string out;
    out.reserve(host.size());
    for (const char ch : host) {
        const auto c = static_cast<uint8_t>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

QVQPACKEncoder::HeaderList qv_masque_connect_udp_headers(const std::string& serverHost,
                                                         int64_t serverPort,
                                                         const std::string& targetHost,
                                                         int64_t targetPort,
                                                         const std::string& token) {
    const std::string& authorityHost = serverHost.empty() ? targetHost : serverHost;
    QVQPACKEncoder::HeaderList headers;
    headers.emplace_back(":method", "CONNECT");
    headers.emplace_back(":protocol", "connect-udp");
    headers.emplace_back(":scheme", "https");
    headers.emplace_back(
        ":authority", QVNetworkUtils::ipFormat(authorityHost) + ":" + std::to_string(serverPort));
    headers.emplace_back(":path", "/.well-known/masque/udp/" +
                                      qv_masque_udp_path_segment(targetHost) + "/" +
                                      std::to_string(targetPort) + "/");
    headers.emplace_back("capsule-protocol", "?1");
    appendAuthorizationAndAgent(headers, token);
    return headers;
}

QVMASQUEResponseHead qv_masque_parse_response_head(std::vector<uint8_t>& buffer, int64_t streamID) {
    QVMASQUEResponseHead head;
    const std::span<const uint8_t> bytes(buffer);
    size_t position = 0;
    bool found = false;
    while (true) {
        size_t typeLength = 0;
        size_t lengthLength = 0;
        const uint64_t type = qv_masque_varint_decode(bytes, position, typeLength);
        if (typeLength == 0) break;
        const uint64_t length = qv_masque_varint_decode(bytes, position + typeLength, lengthLength);
        if (lengthLength == 0) break;
        const size_t payloadStart = position + typeLength + lengthLength;
        if (bytes.size() - payloadStart < length) break;
        const size_t payloadEnd = payloadStart + static_cast<size_t>(length);
        if (type == kQVMASQUEFrameHeaders) {
            const QVQPACKEncoder decoder;
            const auto fields = decoder.decodeHeaders(
                bytes.subspan(payloadStart, payloadEnd - payloadStart), streamID);
            if (!fields) {
                head.result = QVMASQUEHeadResult::Rejected;
                return head;
            }
            head.status = statusValue(*fields);
            head.malformed = malformedHead(*fields);
            position = payloadEnd;
            found = true;
            break;
        }
        position = payloadEnd;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
    head.removed = position;
    if (found) {
        head.result = head.status >= 200 && head.status <= 299 && !head.malformed
                          ? QVMASQUEHeadResult::Accepted
                          : QVMASQUEHeadResult::Rejected;
    }
    return head;
}

std::vector<uint8_t> qv_masque_extract_data(std::vector<uint8_t>& buffer, uint64_t& frameRemaining,
                                            bool& frameIsData) {
    std::vector<uint8_t> out;
    const std::span<const uint8_t> bytes(buffer);
    size_t position = 0;
    while (true) {
        if (frameRemaining > 0) {
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(frameRemaining, bytes.size() - position));
            if (n == 0) break;
            if (frameIsData)
                out.insert(out.end(), bytes.begin() + position, bytes.begin() + position + n);
            position += n;
            frameRemaining -= n;
            continue;
        }
        size_t typeLength = 0;
        size_t lengthLength = 0;
        const uint64_t type = qv_masque_varint_decode(bytes, position, typeLength);
        if (typeLength == 0) break;
        const uint64_t length = qv_masque_varint_decode(bytes, position + typeLength, lengthLength);
        if (lengthLength == 0) break;
        frameIsData = type == kQVMASQUEFrameData;
        frameRemaining = length;
        position += typeLength + lengthLength;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
    return out;
}
