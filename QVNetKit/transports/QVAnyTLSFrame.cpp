#include "QVAnyTLSFrame.h"

#include <algorithm>

#include "QVDataExtensions.h"
#include "QVUtils.h"

std::optional<std::vector<uint8_t>> QVAnyTLSFrame::build(uint64_t command, int64_t streamId,
                                                         std::span<const uint8_t> payload) {
    if (payload.size() > kMaximumPayloadLength) return std::nullopt;
    std::vector<uint8_t> frame;
    frame.reserve(kHeaderLength + payload.size());
    const auto id = uint32_t(uint64_t(streamId));
    frame.push_back(uint8_t(command));
    frame.push_back(uint8_t(id >> 24));
    frame.push_back(uint8_t(id >> 16));
    frame.push_back(uint8_t(id >> 8));
    frame.push_back(uint8_t(id));
    frame.push_back(uint8_t(payload.size() >> 8));
    frame.push_back(uint8_t(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<uint8_t> QVAnyTLSFrame::waste(int64_t length) {
    std::vector<uint8_t> payload;
    if (length > 0)
        payload = QVUtils::randomDataWithLength(std::min(length, kMaximumWasteLength))
                      .value_or(std::vector<uint8_t>());
    return *build(QVAnyTLSCommandWaste, 0, payload);
}

std::optional<QVAnyTLSFrame::Header> QVAnyTLSFrame::parseHeader(std::span<const uint8_t> bytes) {
    if (bytes.size() != kHeaderLength) return std::nullopt;
    Header header;
    header.command = bytes[0];
    header.streamId = int64_t((uint32_t(bytes[1]) << 24) | (uint32_t(bytes[2]) << 16) |
                              (uint32_t(bytes[3]) << 8) | uint32_t(bytes[4]));
    header.length = (uint64_t(bytes[5]) << 8) | uint64_t(bytes[6]);
    return header;
}

std::vector<uint8_t> QVAnyTLSFrame::authenticationPacket(std::string_view password,
                                                         int64_t paddingLength) {
    auto packet =
        sha256(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    const int64_t n = std::clamp<int64_t>(paddingLength, 0, kMaximumWasteLength);
    packet.push_back(uint8_t(n >> 8));
    packet.push_back(uint8_t(n));
    if (n > 0) {
        auto padding = QVUtils::randomDataWithLength(n).value_or(std::vector<uint8_t>(size_t(n)));
        packet.insert(packet.end(), padding.begin(), padding.end());
    }
    return packet;
}
