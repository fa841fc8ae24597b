#include "QVDNSLocalListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kErrorDomain = "QVDNSLocalListenerErrorDomain";

QVError errnoError(int code, const char* what) {
    return QVError{kErrorDomain, code, std::string(what) + ": " + std::strerror(code)};
}

int openBound(int family, uint16_t port, int* errorCode) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errorCode = errno;
        return -1;
    }
    // A thread blocked in a receive looks at the closing flag this often
    // even if the shutdown's wake-up were missed.
    timeval wait{0, 250000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        *errorCode = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

}  // namespace

std::shared_ptr<QVDNSLocalListener> QVDNSLocalListener::bindLoopback(uint16_t port,
                                                                     QVError* error) {
    std::shared_ptr<QVDNSLocalListener> listener(new QVDNSLocalListener());
    int code = 0;
    listener->fd4_ = openBound(AF_INET, port, &code);
    if (listener->fd4_ < 0) {
        if (error) *error = errnoError(code, "Error in bind() function");
        return nullptr;
    }
    // A port the system chose for IPv4 serves IPv6 too when it is free there.
    const uint16_t chosen = boundPort(listener->fd4_);
    listener->fd6_ = openBound(AF_INET6, port == 0 ? chosen : port, &code);
    if (listener->fd6_ < 0 && port == 0 && code == EADDRINUSE)
        listener->fd6_ = openBound(AF_INET6, 0, &code);
    // A machine without ::1 (or without IPv6) serves IPv4 alone; a port
    // taken on ::1 is a port that cannot be ours.
    if (listener->fd6_ < 0 && code != EAFNOSUPPORT && code != EADDRNOTAVAIL) {
        if (error) *error = errnoError(code, "Error in bind() function");
        ::close(listener->fd4_);
        listener->fd4_ = -1;
        return nullptr;
    }
    listener->port_ = chosen;
    listener->receiver_ = std::make_unique<QVBatchedDatagramReceiver>(
        std::vector<int>{listener->fd4_, listener->fd6_});
    return listener;
}

QVDNSLocalListener::~QVDNSLocalListener() { close(); }

void QVDNSLocalListener::start(std::weak_ptr<QVDNSLocalListenerOwner> owner) {
    receiver_->start([this, owner](int fd) { return makeBatchHandler(fd, owner); },
                     [owner](int code) {
                         const QVError error = errnoError(code, "Error in recvmmsg() function");
                         if (auto strong = owner.lock()) strong->localListenerFailed(error);
                         return false;
                     });
}

QVBatchedDatagramReceiver::BatchHandler QVDNSLocalListener::makeBatchHandler(
    int fd, std::weak_ptr<QVDNSLocalListenerOwner> weakOwner) {
    // Answers are written into slots the receiving thread keeps for its life.
    // Left uninitialised on purpose: zeroing would touch every page.
    std::shared_ptr<uint8_t[]> out(new uint8_t[kBatch * kMaxAnswer]);
    return [this, fd, out, weakOwner](std::span<const QVReceivedDatagram> batch) {
        auto owner = weakOwner.lock();
        if (!owner) return;
        iovec outVectors[kBatch];
        mmsghdr answers[kBatch];
        unsigned count = 0;
        for (const auto& datagram : batch) {
            uint8_t* slot = out.get() + count * kMaxAnswer;
            const size_t length = owner->answerOnReceivingThread(datagram.data, {slot, kMaxAnswer});
            if (length == 0) {
                const auto* address = reinterpret_cast<const uint8_t*>(datagram.from);
                owner->localDatagramReceived({datagram.data.begin(), datagram.data.end()},
                                             {address, address + datagram.fromLength});
                continue;
            }
            outVectors[count] = {slot, length};
            std::memset(&answers[count], 0, sizeof answers[count]);
            answers[count].msg_hdr.msg_iov = &outVectors[count];
            answers[count].msg_hdr.msg_iovlen = 1;
            answers[count].msg_hdr.msg_name = const_cast<sockaddr*>(datagram.from);
            answers[count].msg_hdr.msg_namelen = datagram.fromLength;
            ++count;
        }
        // Counted before they leave, so a client that has its answer finds
        // it counted.
        answered_.fetch_add(count, std::memory_order_relaxed);
        // The batch's answers leave together; one the kernel refuses is
        // skipped, the rest still go.
        unsigned sent = 0;
        while (sent < count) {
            const int k = ::sendmmsg(fd, answers + sent, count - sent, MSG_NOSIGNAL);
            if (k > 0) {
                sent += unsigned(k);
            } else if (k < 0 && errno == EINTR) {
                continue;
            } else {
                ++sent;
            }
        }
    };
}

bool QVDNSLocalListener::send(std::span<const uint8_t> data, const std::string& host, uint16_t port,
                              QVError* error) {
    sockaddr_storage to{};
    socklen_t length = 0;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (!QVDatagramAddressOfLiteral(bare, port, &to, &length)) {
        if (error) *error = QVError{kErrorDomain, EINVAL, "Not an address: " + host};
        return false;
    }
    std::lock_guard lock(lifecycle_);
    const int fd = to.ss_family == AF_INET ? fd4_ : fd6_;
    if (receiver_->isStopped() || fd < 0) {
        if (error) *error = QVError{kErrorDomain, EBADF, "The local DNS socket is closed"};
        return false;
    }
    if (QVSendDatagram(fd, data, to, length, 100)) return true;
    if (error) *error = errnoError(errno, "Error in sendto() function");
    return false;
}

void QVDNSLocalListener::close() {
    // None when binding failed.
    if (!receiver_ || !receiver_->stop()) return;
    std::lock_guard lock(lifecycle_);
    receiver_->closeDescriptors();
    fd4_ = fd6_ = -1;
}
