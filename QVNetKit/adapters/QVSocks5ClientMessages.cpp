#include "QVSocks5ClientMessages.h"

#include "QVNetworkUtils.h"

std::vector<uint8_t> QVSocks5Greeting(bool offerUsernamePassword) {
    if (offerUsernamePassword) return {0x05, 0x02, 0x00, 0x02};
    return {0x05, 0x01, 0x00};
}

std::vector<uint8_t> QVSocks5ConnectRequest(const std::string& host, int64_t port) {
    if (port <= 0 || port > 65535) return {};
    const auto address = QVNetworkUtils::SOCKS5PacketHeaderHost(host, uint16_t(port));
    if (address.empty()) return {};
    std::vector<uint8_t> request{0x05, 0x01, 0x00};
    request.insert(request.end(), address.begin(), address.end());
    return request;
}

QVSocks5ReplyScan QVSocks5ScanConnectReply(std::span<const uint8_t> collected) {
    constexpr size_t kHead = 4, kShortest = 10;
    if (collected.size() < kHead) return {};
    if (collected[0] != 0x05 || collected[2] != 0x00) return {QVSocks5ReplyScan::BadHeader};
    if (collected.size() < kShortest) return {};
    size_t length = 0;
    switch (collected[3]) {
        case 0x01:
            length = 10;
            break;
        case 0x04:
            length = 22;
            break;
        case 0x03:
            length = size_t(collected[4]) + 7;
            break;
        default:
            return {QVSocks5ReplyScan::UnknownAddressType};
    }
    if (collected.size() < length) return {};
    return {QVSocks5ReplyScan::Complete, length};
}
