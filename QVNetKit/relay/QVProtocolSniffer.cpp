#include "QVProtocolSniffer.h"

#include <array>
#include <string_view>

#include "QVQUICInitial.h"
#include "QVSSLData.h"

namespace {

QVProtocolSniffResult needMore() {
    QVProtocolSniffResult result;
    result.needMore = true;
    return result;
}

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<QVProtocolSniffResult> QVProtocolSniffer::sniffData(std::span<const uint8_t> data) {
    if (data.empty()) return std::nullopt;
    if (data[0] == 22) return _sniffTLS(data);
    if (data[0] >= 'A' && data[0] <= 'Z') return _sniffHTTP(data);
    return std::nullopt;
}

std::optional<QVProtocolSniffResult> QVProtocolSniffer::_sniffTLS(std::span<const uint8_t> data) {
    if (data.size() < 5) return needMore();
    auto record = QVSSLData::initWithData(data, 1);
    if (!record) return std::nullopt;
    if (record->needMore) return needMore();
    if (record->contentType != 22 || record->handshakeType != 1) return std::nullopt;
    QVProtocolSniffResult result;
    result.protocol = "tls";
    if (record->extension && !record->extension->hostnames.empty()) {
        result.hostname = record->extension->hostnames.front();
    }
    return result;
}

std::optional<QVProtocolSniffResult> QVProtocolSniffer::_sniffHTTP(std::span<const uint8_t> data) {
    for (uint8_t byte : data) {
        if (byte > 0x7f) return std::nullopt;  // not ASCII
    }
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    static constexpr std::array<std::string_view, 9> kMethods{
        "GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "OPTIONS ", "CONNECT ", "TRACE ", "PATCH "};
    bool method = false;
    for (auto m : kMethods) method = method || text.starts_with(m);
    if (!method) return std::nullopt;
    size_t at = text.find("\r\nHost: ");
    size_t skip = 8;
    if (at == std::string_view::npos) {
        at = text.find("\nHost: ");
        skip = 7;
    }
    if (at == std::string_view::npos) {
        const bool headComplete = text.find("\r\n\r\n") != std::string_view::npos ||
                                  text.find("\n\n") != std::string_view::npos;
        if (headComplete) return std::nullopt;
        return needMore();
    }
    const size_t start = at + skip;
    if (start >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(start);
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) end = rest.find('\n');
    std::string_view value = trim(rest.substr(0, end));
    if (value.empty()) return std::nullopt;
    std::string_view host;
    if (value.front() == '[') {
        const size_t close = value.find(']');
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        host = value.substr(1, close - 1);
    } else {
        host = value.substr(0, value.find(':'));
    }
    if (host.empty()) return std::nullopt;
    QVProtocolSniffResult result;
    result.protocol = "http";
    result.hostname = std::string(host);
    return result;
}

bool QVProtocolSniffer::isQUICData(std::span<const uint8_t> data, uint16_t port) {
    return _isQUICLongHeader(data) || (port == 443 && _isQUICShortHeader(data));
}

bool QVProtocolSniffer::_isQUICLongHeader(std::span<const uint8_t> data) {
    if (data.size() < 5 || data[0] < 0xC0) return false;
    const uint32_t version =
        uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
    return version == 0 || version == 1 || version == 0x6b3343cf || data[1] == 0xff ||
           data[1] == 0x51;
}

bool QVProtocolSniffer::_isQUICShortHeader(std::span<const uint8_t> data) {
    return data.size() >= 21 && (data[0] & 0xC0) == 0x40;
}

std::optional<std::string> QVProtocolSniffer::serverNameFromQUICInitial(
    std::span<const uint8_t> datagram) {
    const auto initial = qv::quic::unprotectInitial(datagram);
    if (!initial) return std::nullopt;
    qv::quic::CryptoStream stream;
    if (!qv::quic::walkFrames(initial->payload, stream)) return std::nullopt;
    return qv::quic::extractServerName(stream).serverName;
}

std::optional<std::vector<uint8_t>> QVProtocolSniffer::clientInitialForTesting(
    std::span<const uint8_t> dcid, std::span<const uint8_t> scid, uint32_t packetNumber,
    uint64_t cryptoOffset, std::span<const uint8_t> fragment, size_t paddedTo) {
    return qv::quic::buildClientInitial(dcid, scid, packetNumber, cryptoOffset, fragment, paddedTo);
}
