#include "SocketHelpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "QVEngineFacts.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace qv::detail {

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void bindToInterface(int fd, int family, uint32_t index) { pinToInterface(fd, family, index); }

int pinToInterface(int fd, int family, uint32_t index) {
    if (index == 0) return 0;
    // The device option takes an index no interface has; such a pin would
    // hold nothing.
    char name[IF_NAMESIZE];
    if (!if_indextoname(index, name)) return errno ? errno : ENXIO;
    int value = static_cast<int>(index);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return 0;
    int result = 0;
    if (family == AF_INET) {
        uint32_t networkOrder = htonl(index);
        result = setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &networkOrder, sizeof networkOrder);
    } else {
        result = setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value);
    }
    return result == 0 ? 0 : errno;
}

std::optional<std::vector<uint8_t>> literalAddress(const std::string& host, uint16_t port) {
    sockaddr_in a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        auto p = reinterpret_cast<const uint8_t*>(&a4);
        return std::vector<uint8_t>(p, p + sizeof a4);
    }
    std::string v6 = host;
    if (v6.size() > 2 && v6.front() == '[' && v6.back() == ']') v6 = v6.substr(1, v6.size() - 2);
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET6, v6.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        auto p = reinterpret_cast<const uint8_t*>(&a6);
        return std::vector<uint8_t>(p, p + sizeof a6);
    }
    return std::nullopt;
}

bool physicalEgressPins(uint32_t* pin4, uint32_t* pin6) {
    uint32_t index4 = 0, index6 = 0;
    QVEngineFacts::current().physicalEgressIndexes(&index4, &index6);
    if (index4 == 0 && index6 == 0) {
        QVEngineFacts::current().refreshPhysicalEgress();
        QVEngineFacts::current().physicalEgressIndexes(&index4, &index6);
    }
    *pin4 = index4 != 0 ? index4 : index6;
    *pin6 = index6 != 0 ? index6 : index4;
    return *pin4 != 0;
}

}  // namespace qv::detail
