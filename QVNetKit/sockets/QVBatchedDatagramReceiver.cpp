#include "QVBatchedDatagramReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

QVBatchedDatagramReceiver::QVBatchedDatagramReceiver(std::vector<int> descriptors) {
    for (int fd : descriptors)
        if (fd >= 0) descriptors_.push_back(fd);
}

QVBatchedDatagramReceiver::~QVBatchedDatagramReceiver() { closeDescriptors(); }

void QVBatchedDatagramReceiver::start(HandlerFactory makeHandler, FailureHandler onFailure) {
    std::lock_guard lock(lifecycle_);
    if (stopped_ || !threads_.empty()) return;
    makeHandler_ = std::move(makeHandler);
    onFailure_ = std::move(onFailure);
    for (int fd : descriptors_) threads_.emplace_back([this, fd] { receiveLoop(fd); });
}

void QVBatchedDatagramReceiver::receiveLoop(int fd) {
    const BatchHandler handle = makeHandler_(fd);
    // Slots of the largest datagram; only the pages a datagram touches are
    // ever backed by memory.
    // Left uninitialised on purpose: zeroing would touch every page.
    std::unique_ptr<uint8_t[]> in(new uint8_t[kBatch * kMaxDatagram]);
    sockaddr_storage from[kBatch];
    iovec vectors[kBatch];
    mmsghdr received[kBatch];
    QVReceivedDatagram batch[kBatch];
    for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {in.get() + i * kMaxDatagram, kMaxDatagram};
        std::memset(&received[i], 0, sizeof received[i]);
        received[i].msg_hdr.msg_iov = &vectors[i];
        received[i].msg_hdr.msg_iovlen = 1;
        received[i].msg_hdr.msg_name = &from[i];
    }
    while (!stopped_.load(std::memory_order_relaxed)) {
        for (auto& m : received) {
            m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            m.msg_hdr.msg_flags = 0;
        }
        const int n = ::recvmmsg(fd, received, kBatch, MSG_WAITFORONE, nullptr);
        if (stopped_.load(std::memory_order_relaxed)) break;
        if (n < 0) {
            // Time-outs and interruptions, and an error an earlier send left
            // on the socket (taken with the receive): none ends the thread.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
            if (!onFailure_ || onFailure_(errno)) continue;
            return;
        }
        size_t count = 0;
        for (int i = 0; i < n; ++i) {
            // A datagram cut to fit its slot is not passed on.
            if (received[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            batch[count++] = {
                {static_cast<const uint8_t*>(vectors[i].iov_base), received[i].msg_len},
                reinterpret_cast<const sockaddr*>(&from[i]),
                received[i].msg_hdr.msg_namelen};
        }
        if (count > 0) handle({batch, count});
    }
}

bool QVBatchedDatagramReceiver::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(lifecycle_);
        if (stopped_.exchange(true)) return false;
        // Wakes a thread blocked in its receive.
        for (int fd : descriptors_) ::shutdown(fd, SHUT_RDWR);
        threads = std::move(threads_);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    return true;
}

void QVBatchedDatagramReceiver::closeDescriptors() {
    stop();
    std::lock_guard lock(lifecycle_);
    for (int fd : descriptors_) ::close(fd);
    descriptors_.clear();
}

bool QVDatagramAddressOfLiteral(const std::string& host, uint16_t port, sockaddr_storage* to,
                                socklen_t* length) {
    *to = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(to);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

bool QVSendDatagram(int fd, std::span<const uint8_t> data, const sockaddr_storage& to,
                    socklen_t length, int waitMillis) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), length) >= 0)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, waitMillis);
    }
    return false;
}
