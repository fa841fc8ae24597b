#include "QVICMPSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "SocketHelpers.h"

namespace qv::icmp {

uint32_t partialSum(std::span<const uint8_t> data, uint32_t partial) {
    uint64_t sum = partial;
    const size_t length = data.size();
    for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (length % 2) sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum);
}

uint16_t checksum(std::span<const uint8_t> data, uint32_t partial) {
    return uint16_t(~partialSum(data, partial));
}

int openSocket(int family, bool raw) {
    const int protocol = family == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
    return ::socket(family, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int pinToInterface(int fd, int family, uint32_t index) {
    return qv::detail::pinToInterface(fd, family, index);
}

}  // namespace qv::icmp
