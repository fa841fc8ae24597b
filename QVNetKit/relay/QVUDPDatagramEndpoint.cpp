#include "QVUDPDatagramEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QVLogManager.h"
#include "QVSocketEventLoop.h"
#include "SocketHelpers.h"

using qv::detail::FDWatcher;

namespace {

constexpr uint64_t kDefaultBurst = 16;
constexpr uint64_t kReadBufferBytes = 65536;

uint64_t familyNumber(uint64_t family) { return family == 6 ? 6 : 4; }

QVUDPDatagramSendResult resultForErrno(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ENOBUFS:
            return QVUDPDatagramSendResultWouldBlock;
        case EPIPE:
        case ENETDOWN:
        case ENETUNREACH:
        case ECONNREFUSED:
        case EHOSTUNREACH:
            return QVUDPDatagramSendResultUnreachable;
        default:
            return QVUDPDatagramSendResultFailed;
    }
}

// The numeric family of a literal host (6 first, then 4), 0 for anything else.
uint64_t literalFamily(const std::string& host, sockaddr_storage* address, int64_t port) {
    std::memset(address, 0, sizeof *address);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(port));
        return 6;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(address);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(port));
        return 4;
    }
    return 0;
}

// The source of a received datagram; false for an address kind we skip.
bool sourceOf(const sockaddr_storage& from, std::string* host, int64_t* port, uint64_t* family) {
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return false;
        *port = ntohs(a.sin_port);
        *family = 4;
    } else if (from.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        *port = ntohs(a.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            if (!inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, text, sizeof text)) return false;
            *family = 4;
        } else {
            if (!inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text)) return false;
            *family = 6;
        }
    } else {
        return false;
    }
    *host = text;
    return !host->empty();
}

}  // namespace

// ---- Values ------------------------------------------------------------------

std::map<std::string, int64_t> QVUDPDatagramEndpointBinding::snapshot() const {
    return {{"generation", int64_t(generation)},    {"stateIPv4", int64_t(stateIPv4)},
            {"stateIPv6", int64_t(stateIPv6)},      {"localPortIPv4", localPortIPv4},
            {"localPortIPv6", localPortIPv6},       {"failureErrnoIPv4", failureErrnoIPv4},
            {"failureErrnoIPv6", failureErrnoIPv6}, {"pinIPv4", pinnedInterfaceIndexIPv4},
            {"pinIPv6", pinnedInterfaceIndexIPv6},  {"usable", isUsable() ? 1 : 0}};
}

std::string QVUDPDatagramEndpointBinding::description() const {
    return "<QVUDPDatagramEndpointBinding gen=" + std::to_string(generation) +
           " v4=" + std::to_string(stateIPv4) + "/" + std::to_string(localPortIPv4) +
           " v6=" + std::to_string(stateIPv6) + "/" + std::to_string(localPortIPv6) + ">";
}

QVUDPDatagram QVUDPDatagram::datagramWithData(std::vector<uint8_t> data, std::string host,
                                              int64_t port, uint64_t family,
                                              uint64_t bindingGeneration) {
    return QVUDPDatagram{std::move(data), std::move(host), port, familyNumber(family),
                         bindingGeneration};
}

std::string QVUDPDatagram::description() const {
    return "<QVUDPDatagram v" + std::to_string(family) + " " + std::to_string(data.size()) +
           " bytes gen=" + std::to_string(bindingGeneration) + ">";
}

// ---- The POSIX endpoint --------------------------------------------------------

std::shared_ptr<QVPOSIXUDPDatagramEndpoint> QVPOSIXUDPDatagramEndpoint::create() {
    return std::make_shared<QVPOSIXUDPDatagramEndpoint>();
}

QVPOSIXUDPDatagramEndpoint::~QVPOSIXUDPDatagramEndpoint() {
    std::lock_guard lock(lock_);
    _closeFamily(v4_);
    _closeFamily(v6_);
}

QVUDPDatagramEndpointBinding QVPOSIXUDPDatagramEndpoint::startWithConfiguration(
    const QVUDPDatagramEndpointConfiguration& configuration) {
    QVUDPDatagramEndpointBinding previous, current;
    uint64_t generation = 0;
    qv::dispatch::QueuePtr queue;
    std::string label;
    {
        std::lock_guard lock(lock_);
        previous = binding_;
        invalidated_ = false;
        configuration_ = configuration;
        if (!configuration_.ownerQueue) {
            if (!ownQueue_) ownQueue_ = qv::dispatch::Queue::create("udp.endpoint.owner");
            configuration_.ownerQueue = ownQueue_;
        }
        queue_ = configuration_.ownerQueue;
        _closeFamily(v4_);
        _closeFamily(v6_);
        generation = ++generation_;

        uint16_t port = configuration_.requestedPort;
        if (configuration_.enableIPv4) {
            _bindFamily(v4_, 4, port);
            if (v4_.state == QVUDPDatagramFamilyStateBound && configuration_.matchIPv6PortToIPv4)
                port = v4_.localPort;
        }
        if (configuration_.enableIPv6) {
            _bindFamily(v6_, 6, port);
            // The shared port is only a wish when the caller asked for none.
            if (v6_.state == QVUDPDatagramFamilyStateFailed && port != 0 &&
                configuration_.matchIPv6PortToIPv4 && configuration_.requestedPort == 0)
                _bindFamily(v6_, 6, 0);
        }
        binding_ = _bindingLocked();
        current = binding_;
        queue = queue_;
        label = configuration_.label;
    }
    QVLOG(QVLogSectionUDP, QVLogLevelTrace, "UDP endpoint %s bound gen=%lu v4=%u/%lu v6=%u/%lu",
          label.c_str(), static_cast<unsigned long>(generation), unsigned(current.localPortIPv4),
          static_cast<unsigned long>(current.stateIPv4), unsigned(current.localPortIPv6),
          static_cast<unsigned long>(current.stateIPv6));
    std::weak_ptr<QVPOSIXUDPDatagramEndpoint> weak = weak_from_this();
    queue->async([weak, current, previous, generation] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate())
            d->udpDatagramEndpointDidChangeBinding(self.get(), current, previous);
        self->_startReadingFamily(4, generation);
        self->_startReadingFamily(6, generation);
    });
    return current;
}

QVUDPDatagramEndpointBinding QVPOSIXUDPDatagramEndpoint::_bindingLocked() const {
    QVUDPDatagramEndpointBinding b;
    b.localPortIPv4 = v4_.localPort;
    b.localPortIPv6 = v6_.localPort;
    b.failureErrnoIPv4 = v4_.failureErrno;
    b.failureErrnoIPv6 = v6_.failureErrno;
    b.pinnedInterfaceIndexIPv4 = v4_.pinIndex;
    b.pinnedInterfaceIndexIPv6 = v6_.pinIndex;
    b.generation = generation_;
    b.stateIPv4 = v4_.state;
    b.stateIPv6 = v6_.state;
    return b;
}

void QVPOSIXUDPDatagramEndpoint::_bindFamily(QVPOSIXUDPFamilySocket& record, uint64_t family,
                                             uint16_t port) {
    const bool v6 = family == 6;
    const int af = v6 ? AF_INET6 : AF_INET;
    record.pinIndex =
        v6 ? configuration_.boundInterfaceIndexIPv6 : configuration_.boundInterfaceIndexIPv4;
    record.failureErrno = 0;
    record.localPort = 0;
    if (configuration_.requiresInterfacePin && record.pinIndex == 0) {
        record.state = QVUDPDatagramFamilyStatePinUnavailable;
        return;
    }
    const int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        record.failureErrno = errno;
        record.state = QVUDPDatagramFamilyStateFailed;
        return;
    }
    if (v6) {
        // Never IPv4 traffic on the IPv6 socket: that family has its own.
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (record.pinIndex != 0) {
        if (int error = qv::detail::pinToInterface(fd, af, record.pinIndex)) {
            record.failureErrno = error;
            QVLOG(QVLogSectionUDP, QVLogLevelWarning, "UDP endpoint %s v%d BOUND_IF(%u) failed: %s",
                  configuration_.label.c_str(), v6 ? 6 : 4, record.pinIndex, std::strerror(error));
            ::close(fd);
            record.state = QVUDPDatagramFamilyStatePinUnavailable;
            return;
        }
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(port);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(port);
        length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        record.failureErrno = errno;
        ::close(fd);
        record.state = QVUDPDatagramFamilyStateFailed;
        return;
    }
    record.localPort = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    record.fd = fd;
    record.state = QVUDPDatagramFamilyStateBound;
}

void QVPOSIXUDPDatagramEndpoint::_closeFamily(QVPOSIXUDPFamilySocket& record) {
    if (record.readSource) {
        // The watcher belongs to its queue: it stops there, and only then is
        // the descriptor closed, so no event reaches a reused descriptor.
        auto watcher = std::move(record.readSource);
        auto queue = std::move(record.readQueue);
        const int fd = record.fd;
        queue->async([watcher, fd] {
            watcher->close();
            if (fd >= 0) ::close(fd);
        });
    } else if (record.fd >= 0) {
        ::close(record.fd);
    }
    record.readSource.reset();
    record.readQueue.reset();
    record.fd = -1;
    record.localPort = 0;
    record.state = QVUDPDatagramFamilyStateClosed;
}

void QVPOSIXUDPDatagramEndpoint::_startReadingFamily(uint64_t family, uint64_t generation) {
    int fd = -1;
    std::shared_ptr<FDWatcher> watcher;
    {
        std::lock_guard lock(lock_);
        auto& record = familyRecord(family);
        if (invalidated_ || generation != generation_ || record.fd < 0 || record.readSource) return;
        fd = record.fd;
        std::weak_ptr<QVPOSIXUDPDatagramEndpoint> weak = weak_from_this();
        watcher = std::make_shared<FDWatcher>(fd, queue_, [weak, fd, family, generation](unsigned) {
            if (auto self = weak.lock()) self->_drainFd(fd, family, generation);
        });
        record.readSource = watcher;
        record.readQueue = queue_;
    }
    // Whatever arrived before the watcher existed is read now.
    _drainFd(fd, family, generation);
}

bool QVPOSIXUDPDatagramEndpoint::_isCurrentLocked(int fd, uint64_t family,
                                                  uint64_t generation) const {
    const auto& record = family == 6 ? v6_ : v4_;
    return !invalidated_ && generation == generation_ && record.fd == fd && record.readSource;
}

void QVPOSIXUDPDatagramEndpoint::_drainFd(int fd, uint64_t family, uint64_t generation) {
    std::shared_ptr<FDWatcher> watcher;
    uint64_t burst = 0, limit = 0;
    {
        std::lock_guard lock(lock_);
        if (!_isCurrentLocked(fd, family, generation)) return;
        watcher = familyRecord(family).readSource;
        burst = configuration_.receiveBurst ? configuration_.receiveBurst : kDefaultBurst;
        limit = configuration_.maximumDatagramBytes ? configuration_.maximumDatagramBytes
                                                    : kReadBufferBytes;
    }
    // Every drain of every endpoint runs on some queue's turn: one buffer per
    // thread serves them all.
    thread_local std::vector<uint8_t> buffer(kReadBufferBytes);
    for (uint64_t i = 0; i < burst; ++i) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        watcher->willTry(FDWatcher::Read);
        // MSG_TRUNC answers the datagram's real length, so an oversize one is
        // recognised even when it filled the buffer.
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Drained (or an error an earlier send left): wait for more.
            watcher->arm(FDWatcher::Read);
            return;
        }
        if (n == 0) break;
        if (uint64_t(n) > limit || uint64_t(n) > buffer.size()) {
            std::lock_guard lock(lock_);
            ++oversizeDrops_;
            continue;
        }
        std::string host;
        int64_t port = 0;
        uint64_t sourceFamily = 4;
        if (!sourceOf(from, &host, &port, &sourceFamily)) continue;
        std::shared_ptr<QVUDPDatagramEndpointDelegate> owner;
        {
            std::lock_guard lock(lock_);
            if (!_isCurrentLocked(fd, family, generation)) return;
            ++receivedDatagrams_;
            receivedBytes_ += uint64_t(n);
            owner = delegate_.lock();
        }
        if (owner)
            owner->udpDatagramEndpointDidReceiveDatagram(
                this,
                QVUDPDatagram::datagramWithData({buffer.begin(), buffer.begin() + n},
                                                std::move(host), port, sourceFamily, generation));
    }
    // The burst is used up (or an empty datagram ended it) while more may
    // wait: the readiness was consumed, so the next turn is asked for here.
    std::weak_ptr<QVPOSIXUDPDatagramEndpoint> weak = weak_from_this();
    qv::dispatch::QueuePtr queue;
    {
        std::lock_guard lock(lock_);
        if (!_isCurrentLocked(fd, family, generation)) return;
        queue = queue_;
    }
    queue->async([weak, fd, family, generation] {
        if (auto self = weak.lock()) self->_drainFd(fd, family, generation);
    });
}

QVUDPDatagramSendResult QVPOSIXUDPDatagramEndpoint::sendData(std::span<const uint8_t> data,
                                                             const std::string& host,
                                                             int64_t port) {
    if (data.empty() || host.empty() || port < 1 || port > 65535)
        return QVUDPDatagramSendResultInvalid;
    sockaddr_storage address{};
    const uint64_t family = literalFamily(host, &address, port);
    if (family == 0) return QVUDPDatagramSendResultInvalid;
    int error = 0;
    {
        std::lock_guard lock(lock_);
        if (invalidated_) return QVUDPDatagramSendResultUnavailable;
        const auto& record = familyRecord(family);
        if (record.fd < 0) {
            ++sendRefused_;
            return QVUDPDatagramSendResultUnavailable;
        }
        const socklen_t length = family == 6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const ssize_t n = ::sendto(record.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&address), length);
        if (n >= 0 && size_t(n) == data.size()) {
            ++sendAccepted_;
            return QVUDPDatagramSendResultSent;
        }
        error = n < 0 ? errno : 0;
        ++sendRefused_;
    }
    QVLOG(QVLogSectionUDP, QVLogLevelVerbose, "UDP endpoint send to port %ld failed: %s (%d)",
          long(port), error ? std::strerror(error) : "partial send", error);
    return error ? resultForErrno(error) : QVUDPDatagramSendResultFailed;
}

void QVPOSIXUDPDatagramEndpoint::invalidate() {
    std::lock_guard lock(lock_);
    if (invalidated_) return;
    invalidated_ = true;
    _closeFamily(v4_);
    _closeFamily(v6_);
    binding_ = QVUDPDatagramEndpointBinding{};
    binding_.generation = generation_;
}

std::map<std::string, uint64_t> QVPOSIXUDPDatagramEndpoint::diagnosticsSnapshot() const {
    std::lock_guard lock(lock_);
    return {{"generation", generation_},
            {"receivedDatagrams", receivedDatagrams_},
            {"receivedBytes", receivedBytes_},
            {"oversizeDrops", oversizeDrops_},
            {"sendAccepted", sendAccepted_},
            {"sendRefused", sendRefused_},
            {"openSockets", uint64_t(v4_.fd >= 0) + uint64_t(v6_.fd >= 0)}};
}

std::shared_ptr<QVUDPDatagramEndpointDelegate> QVPOSIXUDPDatagramEndpoint::delegate() const {
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

void QVPOSIXUDPDatagramEndpoint::setDelegate(
    std::weak_ptr<QVUDPDatagramEndpointDelegate> delegate) {
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

QVUDPDatagramEndpointBinding QVPOSIXUDPDatagramEndpoint::binding() const {
    std::lock_guard lock(lock_);
    return binding_;
}

int QVPOSIXUDPDatagramEndpoint::debugFileDescriptorForFamily(uint64_t family) const {
    std::lock_guard lock(lock_);
    return family == 6 ? v6_.fd : v4_.fd;
}

// ---- The scripted endpoint -------------------------------------------------------

QVUDPDatagramEndpointBinding QVFakeUDPDatagramEndpoint::startWithConfiguration(
    const QVUDPDatagramEndpointConfiguration& configuration) {
    QVUDPDatagramEndpointBinding current, previous;
    std::shared_ptr<QVUDPDatagramEndpointDelegate> owner;
    {
        std::lock_guard lock(lock_);
        previous = binding_;
        invalidated_ = false;
        ++startCount_;
        lastConfiguration_ = configuration;
        QVUDPDatagramEndpointBinding b;
        b.generation = ++generation_;
        b.stateIPv4 = configuration.enableIPv4 ? nextStateIPv4 : QVUDPDatagramFamilyStateClosed;
        b.stateIPv6 = configuration.enableIPv6 ? nextStateIPv6 : QVUDPDatagramFamilyStateClosed;
        b.localPortIPv4 = nextStateIPv4 == QVUDPDatagramFamilyStateBound ? nextLocalPortIPv4 : 0;
        b.localPortIPv6 = nextStateIPv6 == QVUDPDatagramFamilyStateBound ? nextLocalPortIPv6 : 0;
        b.failureErrnoIPv4 = nextFailureErrnoIPv4;
        b.failureErrnoIPv6 = nextFailureErrnoIPv6;
        b.pinnedInterfaceIndexIPv4 = configuration.boundInterfaceIndexIPv4;
        b.pinnedInterfaceIndexIPv6 = configuration.boundInterfaceIndexIPv6;
        binding_ = b;
        current = b;
        owner = delegate_.lock();
    }
    if (owner) owner->udpDatagramEndpointDidChangeBinding(this, current, previous);
    return current;
}

QVUDPDatagramSendResult QVFakeUDPDatagramEndpoint::sendData(std::span<const uint8_t> data,
                                                            const std::string& host, int64_t port) {
    sockaddr_storage address{};
    const uint64_t family = literalFamily(host, &address, port);
    if (family == 0) return QVUDPDatagramSendResultInvalid;
    std::lock_guard lock(lock_);
    if (invalidated_ || !binding_.isUsable() || !binding_.isFamilyBound(family))
        return QVUDPDatagramSendResultUnavailable;
    sends_.push_back(
        QVFakeUDPDatagramSend{{data.begin(), data.end()}, host, port, family, binding_.generation});
    return nextSendResult;
}

void QVFakeUDPDatagramEndpoint::invalidate() {
    std::lock_guard lock(lock_);
    if (invalidated_) return;
    invalidated_ = true;
    ++invalidateCount_;
    binding_ = QVUDPDatagramEndpointBinding{};
    binding_.generation = generation_;
}

std::map<std::string, uint64_t> QVFakeUDPDatagramEndpoint::diagnosticsSnapshot() const {
    std::lock_guard lock(lock_);
    return {{"starts", startCount_},
            {"invalidates", invalidateCount_},
            {"sends", sends_.size()},
            {"generation", generation_}};
}

std::shared_ptr<QVUDPDatagramEndpointDelegate> QVFakeUDPDatagramEndpoint::delegate() const {
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

void QVFakeUDPDatagramEndpoint::setDelegate(std::weak_ptr<QVUDPDatagramEndpointDelegate> delegate) {
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

QVUDPDatagramEndpointBinding QVFakeUDPDatagramEndpoint::binding() const {
    std::lock_guard lock(lock_);
    return binding_;
}

void QVFakeUDPDatagramEndpoint::deliverDatagramWithData(std::vector<uint8_t> data,
                                                        const std::string& host, int64_t port,
                                                        uint64_t family, uint64_t generation) {
    if (auto owner = delegate())
        owner->udpDatagramEndpointDidReceiveDatagram(
            this, QVUDPDatagram::datagramWithData(std::move(data), host, port, family, generation));
}

void QVFakeUDPDatagramEndpoint::deliverDatagramWithData(std::vector<uint8_t> data,
                                                        const std::string& host, int64_t port,
                                                        uint64_t family) {
    deliverDatagramWithData(std::move(data), host, port, family, binding().generation);
}

std::vector<QVFakeUDPDatagramSend> QVFakeUDPDatagramEndpoint::sends() const {
    std::lock_guard lock(lock_);
    return sends_;
}

void QVFakeUDPDatagramEndpoint::clearSends() {
    std::lock_guard lock(lock_);
    sends_.clear();
}

uint64_t QVFakeUDPDatagramEndpoint::startCount() const {
    std::lock_guard lock(lock_);
    return startCount_;
}

uint64_t QVFakeUDPDatagramEndpoint::invalidateCount() const {
    std::lock_guard lock(lock_);
    return invalidateCount_;
}

QVUDPDatagramEndpointConfiguration QVFakeUDPDatagramEndpoint::lastConfiguration() const {
    std::lock_guard lock(lock_);
    return lastConfiguration_;
}
