#include "QVQUICVarint.h"

std::vector<uint8_t> qv_quic_varint_encode(uint64_t value) {
    size_t length;
    uint8_t prefix;
    if (value <= 63) {
        length = 1;
        prefix = 0x00;
    } else if (value <= 16383) {
        length = 2;
        prefix = 0x40;
    } else if (value <= 1073741823) {
        length = 4;
        prefix = 0x80;
    } else if (value <= kQVQUICVarintMax) {
        length = 8;
        prefix = 0xC0;
    } else {
        return {};
    }
    std::vector<uint8_t> out(length);
    for (size_t i = length; i-- > 0; value >>= 8) out[i] = static_cast<uint8_t>(value);
    out[0] |= prefix;
    return out;
}

uint64_t qv_quic_varint_decode(std::span<const uint8_t> data, size_t offset, size_t& consumed) {
    consumed = 0;
    if (offset >= data.size()) return 0;
    const size_t length = size_t{1} << (data[offset] >> 6);
    if (data.size() - offset < length) return 0;
    uint64_t value = data[offset] & 0x3F;
    for (size_t i = 1; i < length; ++i) value = (value << 8) | data[offset + i];
    consumed = length;
    return value;
}
