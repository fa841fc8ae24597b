#include "QVQUICSocketDatagram.h"

namespace qv::detail {

std::optional<QUICSocketHTTPDatagram> parseQUICSocketHTTPDatagram(
    std::span<const uint8_t> datagram) {
    if (datagram.empty()) return std::nullopt;
    const size_t length = size_t{1} << (datagram[0] >> 6);
    if (datagram.size() < length) return std::nullopt;
    // Bit 5 of an 8-byte integer's first byte is 2^61: four times such a
    // value leaves the signed 64-bit range.
    if (length == 8 && (datagram[0] & 0x20) != 0) return std::nullopt;
    uint64_t value = datagram[0] & 0x3F;
    for (size_t i = 1; i < length; ++i) value = (value << 8) | datagram[i];
    return QUICSocketHTTPDatagram{static_cast<int64_t>(value * 4), datagram.subspan(length)};
}

}  // namespace qv::detail
