#include "ss_address.h"

#include "QVNetworkUtils.h"

SSAddressRead ss_read_address(std::span<const uint8_t> data, size_t& offset, std::string& host,
                              int64_t& port) {
    if (offset >= data.size()) return SSAddressRead::Truncated;
    const uint8_t type = data[offset];
    size_t at = offset + 1, length = 0;
    switch (type) {
        case 1:
            length = 4;
            break;
        case 4:
            length = 16;
            break;
        case 3:
            if (at >= data.size()) return SSAddressRead::Truncated;
            length = data[at++];
            break;
        default:
            return SSAddressRead::UnknownType;
    }
    if (data.size() - at < length + 2) return SSAddressRead::Truncated;
    const auto address = data.subspan(at, length);
    if (type == 1)
        host = QVNetworkUtils::formatIPv4Data(address).value_or(std::string());
    else if (type == 4)
        host = QVNetworkUtils::formatIPv6Data(address).value_or(std::string());
    else
        host.assign(address.begin(), address.end());
    at += length;
    port = (int64_t(data[at]) << 8) | data[at + 1];
    offset = at + 2;
    return SSAddressRead::Ok;
}
