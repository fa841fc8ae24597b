#include "QVICMPPinger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "QVICMPSocket.h"
#include "QVQueueManager.h"
#include "QVSocketEventLoop.h"

using qv::detail::FDWatcher;

namespace {

constexpr size_t kPayloadLength = 32;
constexpr size_t kHeaderLength = 8;  // type, code, checksum, identifier, sequence

QVError pingError(int64_t code, std::string message) {
    return QVError{QVICMPPingerErrorDomain, code, std::move(message)};
}

uint16_t checksum(const uint8_t* data, size_t length) { return qv::icmp::checksum({data, length}); }

}  // namespace

std::shared_ptr<QVICMPPinger> QVICMPPinger::create(std::string host) {
    return std::shared_ptr<QVICMPPinger>(new QVICMPPinger(std::move(host)));
}

QVICMPPinger::QVICMPPinger(std::string host)
    : host_(std::move(host)), queue_(QVQueueManager::createQueueWithLabel("QV.ICMPPinger")) {
    std::random_device random;
    identifier_ = uint16_t(random());
}

QVICMPPinger::~QVICMPPinger() {
    if (periodTimer_) periodTimer_->cancel();
    watcher_.reset();  // detached from the event loop before the descriptor closes
    if (fd_ >= 0) ::close(fd_);
}

void QVICMPPinger::setDelegate(std::weak_ptr<QVICMPPingerDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVICMPPingerDelegate> QVICMPPinger::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void QVICMPPinger::setup() {
    auto self = shared_from_this();
    queue_->async([self] {
        auto& s = *self;
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        if (::inet_pton(AF_INET, s.host_.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            s.family_ = AF_INET;
            s.sockaddr_.assign(reinterpret_cast<uint8_t*>(&v4),
                               reinterpret_cast<uint8_t*>(&v4 + 1));
        } else if (::inet_pton(AF_INET6, s.host_.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            s.family_ = AF_INET6;
            s.sockaddr_.assign(reinterpret_cast<uint8_t*>(&v6),
                               reinterpret_cast<uint8_t*>(&v6 + 1));
        } else {
            s.fail(pingError(1, "ICMP ping target is not an IP address"));
            return;
        }
        // Unprivileged ICMP sockets need the group in net.ipv4.ping_group_range.
        s.fd_ = qv::icmp::openSocket(s.family_, false);
        if (s.fd_ < 0) {
            s.fd_ = qv::icmp::openSocket(s.family_, true);
            s.raw_ = s.fd_ >= 0;
        }
        if (s.fd_ < 0) {
            s.fail(pingError(2, std::string("ICMP socket unavailable: ") + std::strerror(errno)));
            return;
        }
        std::weak_ptr<QVICMPPinger> weak = self;
        s.watcher_ = std::make_unique<FDWatcher>(s.fd_, s.queue_, [weak](unsigned) {
            if (auto pinger = weak.lock()) pinger->readReplies();
        });
        if (auto d = s.delegate()) d->pingDidStart(&s);
    });
}

void QVICMPPinger::fail(QVError error) {
    stop();
    if (auto d = delegate()) d->pingDidFailWithError(this, error);
}

void QVICMPPinger::startPinging() {
    auto self = shared_from_this();
    queue_->async([self] {
        if (self->stopped_ || self->fd_ < 0) return;
        self->readReplies();  // waits for the first reply
        self->sendPing();
        std::weak_ptr<QVICMPPinger> weak = self;
        self->periodTimer_ = qv::dispatch::TimerSource::create(self->queue_);
        const auto period = std::chrono::nanoseconds(int64_t(self->pingPeriod * 1e9));
        self->periodTimer_->setTimer(period, period, std::chrono::milliseconds(100));
        self->periodTimer_->setEventHandler([weak] {
            if (auto pinger = weak.lock()) pinger->sendPing();
        });
        self->periodTimer_->resume();
    });
}

void QVICMPPinger::stop() {
    auto self = shared_from_this();
    auto body = [self] {
        self->stopped_ = true;
        if (self->periodTimer_) self->periodTimer_->cancel();
        self->periodTimer_.reset();
        if (self->watcher_) self->watcher_->close();
        self->outstanding_.clear();
    };
    if (queue_->isCurrent()) {
        body();
    } else {
        queue_->async(body);
    }
}

void QVICMPPinger::sendPing() {
    if (stopped_) return;
    const uint16_t sequence = nextSequence_++;
    uint8_t packet[kHeaderLength + kPayloadLength] = {};
    packet[0] = family_ == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    packet[4] = uint8_t(identifier_ >> 8);
    packet[5] = uint8_t(identifier_);
    packet[6] = uint8_t(sequence >> 8);
    packet[7] = uint8_t(sequence);
    std::memcpy(packet + kHeaderLength, "Veyra latency probe payload 0123", kPayloadLength);
    // ICMPv6 checksums cover a pseudo header: the kernel computes them.
    if (family_ == AF_INET) {
        const uint16_t sum = checksum(packet, sizeof packet);
        packet[2] = uint8_t(sum >> 8);
        packet[3] = uint8_t(sum);
    }
    QVICMPPingSummary summary;
    summary.sequence = sequence;
    const auto sent = std::chrono::steady_clock::now();
    const ssize_t n =
        ::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(sockaddr_.data()),
                 socklen_t(sockaddr_.size()));
    auto d = delegate();
    if (n != ssize_t(sizeof packet)) {
        if (d) d->pingDidFailToSendPing(this, summary, pingError(3, std::strerror(errno)));
        return;
    }
    outstanding_[sequence] = sent;
    if (d) d->pingDidSendPing(this, summary);
    std::weak_ptr<QVICMPPinger> weak = weak_from_this();
    queue_->after(std::chrono::nanoseconds(int64_t(timeout * 1e9)), [weak, sequence] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->outstanding_.erase(sequence)) return;
        QVICMPPingSummary expired;
        expired.sequence = sequence;
        if (auto delegate = self->delegate()) delegate->pingDidTimeout(self.get(), expired);
    });
}

void QVICMPPinger::readReplies() {
    if (stopped_) return;
    uint8_t buffer[2048];
    watcher_->willTry(FDWatcher::Read);
    // A raw socket sees all of the machine's ICMP: read a bounded batch, then
    // let other work of the queue run before the next one.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            watcher_->arm(FDWatcher::Read);
            return;
        }
        handlePacket(buffer, size_t(n));
        if (stopped_) return;
    }
    std::weak_ptr<QVICMPPinger> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->readReplies();
    });
}

std::optional<uint16_t> QVICMPPinger::echoReplySequence(const uint8_t* data, size_t length,
                                                        int family, bool raw, uint16_t identifier) {
    // Raw IPv4 sockets deliver the IP header too.
    if (family == AF_INET && raw) {
        if (length < sizeof(iphdr)) return std::nullopt;
        const size_t headerLength = size_t(data[0] & 0x0F) * 4;
        if (headerLength < sizeof(iphdr) || headerLength > length) return std::nullopt;
        data += headerLength;
        length -= headerLength;
    }
    if (length < kHeaderLength) return std::nullopt;
    const uint8_t replyType = family == AF_INET ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
    if (data[0] != replyType || data[1] != 0) return std::nullopt;
    // A raw socket sees every echo reply of the machine; a datagram socket
    // only its own, with the identifier the kernel chose.
    const uint16_t replyIdentifier = uint16_t(data[4] << 8 | data[5]);
    if (raw && replyIdentifier != identifier) return std::nullopt;
    if (family == AF_INET && checksum(data, length) != 0) return std::nullopt;
    return uint16_t(data[6] << 8 | data[7]);
}

void QVICMPPinger::handlePacket(const uint8_t* data, size_t length) {
    const auto sequence = echoReplySequence(data, length, family_, raw_, identifier_);
    if (!sequence) return;
    QVICMPPingSummary summary;
    summary.sequence = *sequence;
    auto it = outstanding_.find(summary.sequence);
    auto d = delegate();
    if (it == outstanding_.end()) {
        if (d) d->pingDidReceiveUnexpectedReply(this, summary);
        return;
    }
    summary.roundTripTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second).count();
    outstanding_.erase(it);
    if (d) d->pingDidReceiveReply(this, summary);
}
