#include "QVHysteria2Wire.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "QVNetworkUtils.h"
#include "QVQPACKEncoder.h"
#include "QVQUICVarint.h"

namespace qv::hysteria2 {
namespace {

// The QPACK string literal of "true" (Huffman flag, length 3, code), which
// some servers answer with instead of status 233.
constexpr uint8_t kTrueLiteral[] = {0x83, 0x4D, 0x96, 0x97};

bool containsTrueLiteral(std::span<const uint8_t> data) {
    return std::search(data.begin(), data.end(), std::begin(kTrueLiteral),
                       std::end(kTrueLiteral)) != data.end();
}

// Leading decimal digits, as a text's integer value is read; nullopt when
// there are none or they run past `limit`.
std::optional<uint64_t> leadingDecimal(std::string_view text, uint64_t limit) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    uint64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > limit) return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    return value;
}

void append(Bytes& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

Bytes controlStreamBytes() { return {0x00, 0x04, 0x04, 0x01, 0x00, 0x07, 0x00}; }
Bytes qpackEncoderStreamBytes() { return {0x02, 0x20}; }
Bytes qpackDecoderStreamBytes() { return {0x03}; }

std::string receiveRateText(uint64_t downMbps) {
    constexpr uint64_t kBytesPerMbit = 125000;
    if (downMbps > std::numeric_limits<uint64_t>::max() / kBytesPerMbit)
        return std::to_string(std::numeric_limits<uint64_t>::max());
    return std::to_string(downMbps * kBytesPerMbit);
}

std::string freshPaddingText() {
    uint8_t random[16];
    // glibc's arc4random_buf reads the kernel's generator and cannot fail.
    arc4random_buf(random, sizeof random);
    std::string text;
    text.reserve(32);
    for (uint8_t byte : random) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::optional<Bytes> authRequestFrame(const std::string& auth, uint64_t downMbps) {
    const QVQPACKEncoder::HeaderList headers = {
        {":authority", "hysteria"},
        {":method", "POST"},
        {":path", "/auth"},
        {":scheme", "https"},
        {"content-length", "0"},
        {"user-agent", "QVNetKit-Hysteria2/0.1"},
        {"hysteria-auth", auth},
        {"hysteria-cc-rx", receiveRateText(downMbps)},
        {"hysteria-padding", freshPaddingText()},
    };
    QVQPACKEncoder encoder;
    auto section = encoder.encodeHeaders(headers);
    if (!section) return std::nullopt;
    Bytes frame{0x01};
    append(frame, qv_quic_varint_encode(section->size()));
    append(frame, *section);
    return frame;
}

ParseResult parseAuthResponse(Bytes& buffer) {
    const bool hasTrue = containsTrueLiteral(buffer);
    size_t offset = 0;
    bool sawHeaders = false;
    std::optional<int64_t> status;
    while (offset < buffer.size()) {
        size_t typeLength = 0;
        const uint64_t type = qv_quic_varint_decode(buffer, offset, typeLength);
        if (typeLength == 0) break;
        size_t lengthLength = 0;
        const uint64_t length = qv_quic_varint_decode(buffer, offset + typeLength, lengthLength);
        if (lengthLength == 0) break;
        if (length > kAuthFramePayloadLimit) return ParseResult::Failure;
        const size_t payloadStart = offset + typeLength + lengthLength;
        if (buffer.size() - payloadStart < length) break;
        if (type == 0x01) {
            sawHeaders = true;
            const std::span<const uint8_t> payload(buffer.data() + payloadStart, length);
            QVQPACKEncoder decoder;
            if (auto fields = decoder.decodeHeaders(payload, 0)) {
                status.reset();
                if (auto it = fields->find(":status"); it != fields->end()) {
                    if (auto value = leadingDecimal(it->second, 999999))
                        status = *value;
                    else
                        status = 0;
                }
            } else if (hasTrue) {
                status = 233;
            } else {
                return ParseResult::Failure;
            }
        }
        offset = payloadStart + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(offset));
    if (!sawHeaders) return ParseResult::Wait;
    if (status && *status == 233) return ParseResult::Success;
    return hasTrue ? ParseResult::Success : ParseResult::Failure;
}

Bytes tcpRequest(std::string_view host, int64_t port) {
    const std::string address = QVNetworkUtils::ipFormat(host) + ":" + std::to_string(port);
    Bytes out{0x44, 0x01};
    append(out, qv_quic_varint_encode(address.size()));
    out.insert(out.end(), address.begin(), address.end());
    out.push_back(0x00);
    return out;
}

TCPResponse parseTCPResponse(std::span<const uint8_t> data) {
    TCPResponse response;
    if (data.empty()) return response;
    response.status = data[0];
    size_t offset = 1;
    for (int field = 0; field < 2; ++field) {
        size_t consumed = 0;
        const uint64_t length = qv_quic_varint_decode(data, offset, consumed);
        if (consumed == 0) return response;
        if (length > kTCPFieldLimit) {
            response.result = ParseResult::Failure;
            response.error = field == 0 ? TCPResponse::Error::MessageTooLarge
                                        : TCPResponse::Error::PaddingTooLarge;
            response.length = length;
            return response;
        }
        offset += consumed;
        if (data.size() - offset < length) return response;
        offset += length;
    }
    response.result = ParseResult::Success;
    response.consumed = offset;
    return response;
}

size_t udpHeaderLength(std::string_view address) {
    return 8 + qv_quic_varint_encode(address.size()).size() + address.size();
}

Bytes encodeUDPMessage(uint32_t sessionID, uint16_t packetID, uint8_t fragmentID,
                       uint8_t fragmentCount, std::string_view address,
                       std::span<const uint8_t> payload) {
    Bytes out;
    out.reserve(udpHeaderLength(address) + payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(sessionID >> shift));
    out.push_back(uint8_t(packetID >> 8));
    out.push_back(uint8_t(packetID));
    out.push_back(fragmentID);
    out.push_back(fragmentCount);
    append(out, qv_quic_varint_encode(address.size()));
    out.insert(out.end(), address.begin(), address.end());
    append(out, payload);
    return out;
}

std::optional<std::vector<Bytes>> udpMessagesForPayload(std::span<const uint8_t> payload,
                                                        uint32_t sessionID, uint16_t packetID,
                                                        std::string_view address,
                                                        uint64_t maxDatagramLength) {
    const uint64_t h = udpHeaderLength(address);
    const uint64_t n = payload.size();
    const uint64_t m = maxDatagramLength;
    if (m == 0 || n + h <= m)
        return std::vector<Bytes>{encodeUDPMessage(sessionID, packetID, 0, 1, address, payload)};
    if (m <= h) return std::nullopt;
    const uint64_t c = m - h;
    const uint64_t k = (n + c - 1) / c;
    if (k > 255) return std::nullopt;
    std::vector<Bytes> messages;
    messages.reserve(k);
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t begin = i * c;
        const uint64_t end = std::min(begin + c, n);
        messages.push_back(encodeUDPMessage(sessionID, packetID, uint8_t(i), uint8_t(k), address,
                                            payload.subspan(begin, end - begin)));
    }
    return messages;
}

std::optional<UDPMessage> parseUDPMessage(std::span<const uint8_t> data) {
    if (data.size() < 8) return std::nullopt;
    size_t consumed = 0;
    const uint64_t addressLength = qv_quic_varint_decode(data, 8, consumed);
    if (consumed == 0) return std::nullopt;
    const size_t addressStart = 8 + consumed;
    if (data.size() - addressStart < addressLength) return std::nullopt;
    UDPMessage message;
    message.sessionID = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 |
                        uint32_t(data[3]);
    message.packetID = uint16_t(data[4] << 8 | data[5]);
    message.fragmentID = data[6];
    message.fragmentCount = data[7];
    const size_t payloadStart = addressStart + addressLength;
    if (message.fragmentCount < 1 || message.fragmentID >= message.fragmentCount ||
        payloadStart >= data.size())
        return std::nullopt;
    message.address.assign(reinterpret_cast<const char*>(data.data() + addressStart),
                           addressLength);
    message.payload.assign(data.begin() + static_cast<ptrdiff_t>(payloadStart), data.end());
    return message;
}

HostPort splitAddress(std::string_view address) {
    HostPort out;
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        out.host = QVNetworkUtils::formatURLHost(address);
        return out;
    }
    out.host = QVNetworkUtils::formatURLHost(address.substr(0, colon));
    out.port = static_cast<int64_t>(leadingDecimal(address.substr(colon + 1), 65535).value_or(0));
    return out;
}

}  // namespace qv::hysteria2
