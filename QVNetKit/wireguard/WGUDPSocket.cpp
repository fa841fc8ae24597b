#include "WGUDPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::unique_ptr<WGUDPSocket> WGUDPSocket::initWithPort(uint16_t port) {
    std::unique_ptr<WGUDPSocket> s(new WGUDPSocket());

    s->fd4_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd4_ < 0) return nullptr;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(port);
    if (bind(s->fd4_, reinterpret_cast<const sockaddr*>(&any4), sizeof any4) != 0) return nullptr;

    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    if (getsockname(s->fd4_, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return nullptr;
    const uint16_t boundPort = ntohs(bound.sin_port);

    s->fd6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd6_ < 0) return nullptr;
    const int on = 1;
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(boundPort);
    if (setsockopt(s->fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        bind(s->fd6_, reinterpret_cast<const sockaddr*>(&any6), sizeof any6) != 0) {
        // The port is taken on IPv6 (or IPv6 is off): carry on with IPv4.
        closeFd(s->fd6_);
    }

    if (!setNonBlocking(s->fd4_)) return nullptr;
    if (s->fd6_ >= 0 && !setNonBlocking(s->fd6_)) return nullptr;
    s->port_ = boundPort;
    return s;
}

WGUDPSocket::~WGUDPSocket() { close(); }

void WGUDPSocket::setFd4(int fd) {
    if (fd != fd4_) closeFd(fd4_);
    fd4_ = fd;
}

void WGUDPSocket::setFd6(int fd) {
    if (fd != fd6_) closeFd(fd6_);
    fd6_ = fd;
}

void WGUDPSocket::close() {
    closeFd(fd4_);
    closeFd(fd6_);
}

bool WGUDPSocket::parseEndpoint(std::string_view text, std::string* host, uint16_t* port) {
    std::string_view hostPart;
    std::string_view portPart;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || text.size() < close + 3) return false;
        // Only a colon may stand between the bracket and the port.
        if (text[close + 1] != ':') return false;
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
    }
    if (portPart.empty()) return false;
    uint32_t value = 0;
    for (char c : portPart) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    if (host) host->assign(hostPart);
    if (port) *port = static_cast<uint16_t>(value);
    return true;
}

std::string WGUDPSocket::formatEndpoint4(const sockaddr_in& address) {
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    char out[INET_ADDRSTRLEN + 8];
    std::snprintf(out, sizeof out, "%s:%u", host, static_cast<unsigned>(ntohs(address.sin_port)));
    return out;
}

std::string WGUDPSocket::formatEndpoint6(const sockaddr_in6& address) {
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address.sin6_addr, host, sizeof host);
    char out[INET6_ADDRSTRLEN + 10];
    std::snprintf(out, sizeof out, "[%s]:%u", host,
                  static_cast<unsigned>(ntohs(address.sin6_port)));
    return out;
}

bool WGUDPSocket::sendData(const uint8_t* data, size_t dataLen, std::string_view endpoint) {
    std::string host;
    uint16_t port = 0;
    if (!parseEndpoint(endpoint, &host, &port)) return false;
    sockaddr_in to4{};
    sockaddr_in6 to6{};
    if (inet_pton(AF_INET, host.c_str(), &to4.sin_addr) == 1) {
        if (fd4_ < 0) return false;
        to4.sin_family = AF_INET;
        to4.sin_port = htons(port);
        return sendto(fd4_, data, dataLen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to4),
                      sizeof to4) >= 0;
    }
    if (inet_pton(AF_INET6, host.c_str(), &to6.sin6_addr) == 1) {
        if (fd6_ < 0) return false;
        to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(port);
        return sendto(fd6_, data, dataLen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to6),
                      sizeof to6) >= 0;
    }
    return false;
}

int64_t WGUDPSocket::receiveIntoBuffer(uint8_t* buffer, size_t bufferLen, std::string* endpoint) {
    if (fd4_ >= 0) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fd4_, buffer, bufferLen, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n >= 0) {
            if (endpoint) *endpoint = formatEndpoint4(from);
            return n;
        }
    }
    if (fd6_ >= 0) {
        sockaddr_in6 from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fd6_, buffer, bufferLen, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n >= 0) {
            if (endpoint) *endpoint = formatEndpoint6(from);
            return n;
        }
    }
    return -1;
}
