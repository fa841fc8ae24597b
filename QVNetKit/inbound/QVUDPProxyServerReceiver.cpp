#include "QVUDPProxyServerReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SocketHelpers.h"

namespace {

constexpr const char* kErrorDomain = "QVUDPProxyServerReceiverErrorDomain";

QVError errnoError(int code, const char* what) {
    return QVError{kErrorDomain, code, std::string(what) + ": " + std::strerror(code)};
}

int openBound(const std::vector<uint8_t>& address, int* errorCode) {
    const auto* a = reinterpret_cast<const sockaddr*>(address.data());
    int fd = ::socket(a->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errorCode = errno;
        return -1;
    }
    // A thread blocked in a receive looks at the closing flag this often
    // even if the shutdown's wake-up were missed.
    timeval wait{0, 250000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int one = 1;
    if (a->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Bursts of a whole window of datagrams wait here, not in drops.
    int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(fd, a, socklen_t(address.size())) != 0) {
        *errorCode = errno;
        ::close(fd);
        return -1;
    }
    // Set once bound, as the port's other users see it: a port already
    // taken stays refused.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

void setPort(std::vector<uint8_t>& address, uint16_t port) {
    auto* a = reinterpret_cast<sockaddr*>(address.data());
    if (a->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(a)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(a)->sin6_port = htons(port);
}

}  // namespace

std::shared_ptr<QVUDPProxyServerReceiver> QVUDPProxyServerReceiver::bind(
    const std::optional<std::string>& interface, uint16_t port, QVError* error) {
    std::optional<std::vector<uint8_t>> a4, a6;
    qv::detail::interfaceAddresses(interface, port, &a4, &a6);
    if (a4 && a4->size() < sizeof(sockaddr_in)) a4.reset();
    if (a6 && a6->size() < sizeof(sockaddr_in6)) a6.reset();
    if (!a4 && !a6) {
        if (error)
            *error = QVError{kErrorDomain, 1, "Unknown interface: " + interface.value_or("")};
        return nullptr;
    }
    std::shared_ptr<QVUDPProxyServerReceiver> receiver(new QVUDPProxyServerReceiver());
    int code = 0;
    if (a4) {
        receiver->fd4_ = openBound(*a4, &code);
        if (receiver->fd4_ < 0) {
            if (error) *error = errnoError(code, "Error in bind() function");
            return nullptr;
        }
    }
    if (a6) {
        // A port the system chose for IPv4 serves IPv6 too, so that one
        // number reaches the relay from both families; only when IPv6 has it
        // taken does each family keep a port of its own.
        if (port == 0 && receiver->fd4_ >= 0) {
            setPort(*a6, boundPort(receiver->fd4_));
            receiver->fd6_ = openBound(*a6, &code);
            if (receiver->fd6_ < 0) setPort(*a6, 0);
        }
        if (receiver->fd6_ < 0) receiver->fd6_ = openBound(*a6, &code);
        if (receiver->fd6_ < 0) {
            if (error) *error = errnoError(code, "Error in bind() function");
            if (receiver->fd4_ >= 0) ::close(receiver->fd4_);
            receiver->fd4_ = -1;
            return nullptr;
        }
    }
    receiver->port_ = boundPort(receiver->fd4_ >= 0 ? receiver->fd4_ : receiver->fd6_);
    receiver->receiver_ = std::make_unique<QVBatchedDatagramReceiver>(
        std::vector<int>{receiver->fd4_, receiver->fd6_});
    return receiver;
}

QVUDPProxyServerReceiver::~QVUDPProxyServerReceiver() { close(); }

void QVUDPProxyServerReceiver::start(std::weak_ptr<QVUDPProxyServerReceiverOwner> owner) {
    // Time-outs, interruptions, and errors an earlier send left on the
    // socket: none of them ends the relay port, so no failure handler.
    receiver_->start([owner](int) {
        return [owner](std::span<const QVReceivedDatagram> batch) {
            if (auto strong = owner.lock()) strong->relayDatagramsReceived(batch);
        };
    });
}

bool QVUDPProxyServerReceiver::send(std::span<const uint8_t> data, const std::string& host,
                                    uint16_t port) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!QVDatagramAddressOfLiteral(host, port, &to, &length)) return false;
    const int fd = to.ss_family == AF_INET ? fd4_ : fd6_;
    if (receiver_->isStopped() || fd < 0) return false;
    // The descriptors stay open until every receiving thread has ended and
    // the owner let go of the receiver; a send racing `close` fails cleanly.
    return QVSendDatagram(fd, data, to, length, 50);
}

std::optional<std::string> QVUDPProxyServerReceiver::localHost() const {
    const int fd = fd4_ >= 0 ? fd4_ : fd6_;
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    return std::string(text);
}

void QVUDPProxyServerReceiver::close() {
    // None when binding failed.
    if (receiver_) receiver_->stop();
}
