#include "GCDDatagramSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "GCDStreamSocketImpl.h"
#include "QVSocketEventLoop.h"
#include "SocketHelpers.h"

using qv::detail::FDWatcher;
using qv::dispatch::Queue;

namespace {

constexpr size_t kMaxDatagram = 65536;

struct SendPacket {
    std::vector<uint8_t> data;
    std::string host;
    uint16_t port = 0;
    double timeout = -1;
    int64_t tag = 0;
    std::optional<std::vector<uint8_t>> address;  // resolved destination
    bool resolving = false;
    uint64_t serial = 0;
};

QVError datagramError(const std::string& message) {
    return {GCDDatagramSocketErrorDomain, 1, message};
}

}  // namespace

struct GCDDatagramSocket::Impl {
    std::weak_ptr<GCDDatagramSocket> self;
    std::weak_ptr<GCDDatagramSocketDelegate> delegate;
    QueuePtr delegateQueue;
    QueuePtr socketQueue = Queue::create("GCDDatagramSocket");
    std::atomic<uint32_t> index4{0};
    std::atomic<uint32_t> index6{0};

    // Socket-queue state.
    int fd4 = -1;
    int fd6 = -1;
    std::unique_ptr<FDWatcher> watcher4;
    std::unique_ptr<FDWatcher> watcher6;
    bool created = false;
    bool closed = false;
    bool receiving = false;
    bool closeAfterSends = false;
    std::deque<std::shared_ptr<SendPacket>> sendQueue;
    std::shared_ptr<SendPacket> currentSend;
    std::shared_ptr<qv::dispatch::TimerSource> sendTimer;
    uint64_t nextSerial = 0;

    void runSync(const std::function<void()>& block) {
        if (socketQueue->isCurrent())
            block();
        else
            socketQueue->sync(block);
    }
    void post(std::function<void(Impl&)> block) {
        socketQueue->async([weak = self, block = std::move(block)] {
            if (auto s = weak.lock()) block(*s->impl_);
        });
    }
    void notify(std::function<void(GCDDatagramSocketDelegate&, GCDDatagramSocket*)> callback) {
        auto d = delegate.lock();
        auto q = delegateQueue;
        if (!d || !q) return;
        auto s = self.lock();
        q->async([d, s, callback = std::move(callback)] { callback(*d, s.get()); });
    }

    bool createSockets(QVError* error) {
        if (created) return true;
        if (closed) {
            *error = datagramError("Socket is closed");
            return false;
        }
        for (int family : {AF_INET, AF_INET6}) {
            int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) continue;
            qv::detail::bindToInterface(fd, family,
                                        family == AF_INET ? index4.load() : index6.load());
            if (family == AF_INET6) {
                int one = 1;
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            }
            (family == AF_INET ? fd4 : fd6) = fd;
        }
        if (fd4 < 0 && fd6 < 0) {
            *error = qv::detail::gcdErrnoError(errno, "Error in socket() function");
            return false;
        }
        auto weak = self;
        auto watcherFor = [&](int fd, int family) {
            return std::make_unique<FDWatcher>(fd, socketQueue, [weak, family](unsigned events) {
                if (auto s = weak.lock()) s->impl_->onEvent(family, events);
            });
        };
        if (fd4 >= 0) watcher4 = watcherFor(fd4, AF_INET);
        if (fd6 >= 0) watcher6 = watcherFor(fd6, AF_INET6);
        created = true;
        return true;
    }

    void onEvent(int family, unsigned events) {
        if (closed) return;
        if ((events & FDWatcher::ReadEvent) && receiving) receiveAll(family);
        if ((events & FDWatcher::WriteEvent) && !closed) trySend();
    }

    // Receives until the descriptor is drained, then waits for more.
    void receiveAll(int family) {
        int fd = family == AF_INET ? fd4 : fd6;
        FDWatcher* w = family == AF_INET ? watcher4.get() : watcher6.get();
        // Bounded per turn so one busy socket cannot hold its queue; the
        // rest is taken in the next turn.
        // Each datagram lands in the thread's scratch buffer and leaves in
        // one of its own size: no zeroed 64 KiB block per datagram.
        thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kMaxDatagram]);
        for (int i = 0; i < 64; ++i) {
            if (fd < 0 || closed || !receiving) return;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            if (w) w->willTry(FDWatcher::Read);
            ssize_t n = ::recvfrom(fd, scratch.get(), kMaxDatagram, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Drained, or an error queued by an earlier send (dropped
                // with it): wait for the next datagram.
                if (errno != EAGAIN && errno != EWOULDBLOCK) continue;
                if (w) w->arm(FDWatcher::Read);
                return;
            }
            std::vector<uint8_t> buffer(scratch.get(), scratch.get() + n);
            auto p = reinterpret_cast<const uint8_t*>(&from);
            std::vector<uint8_t> address(p, p + fromLength);
            auto data = std::make_shared<std::vector<uint8_t>>(std::move(buffer));
            auto addr = std::make_shared<std::vector<uint8_t>>(std::move(address));
            notify([data, addr](GCDDatagramSocketDelegate& d, GCDDatagramSocket* s) {
                d.udpSocketDidReceiveData(s, std::move(*data), std::move(*addr));
            });
        }
        post([family](Impl& d) { d.receiveAll(family); });
    }

    void maybeDequeueSend() {
        if (currentSend || closed) return;
        if (sendQueue.empty()) {
            if (closeAfterSends) closeWithError(std::nullopt);
            return;
        }
        currentSend = sendQueue.front();
        sendQueue.pop_front();
        startSendTimer();
        if (!currentSend->address) {
            currentSend->address = qv::detail::literalAddress(currentSend->host, currentSend->port);
        }
        if (!currentSend->address) {
            resolveCurrent();
            return;
        }
        trySend();
    }

    void resolveCurrent() {
        auto packet = currentSend;
        packet->resolving = true;
        auto weak = self;
        Queue::global()->async([weak, packet] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* list = nullptr;
            int code;
            {
                qv::dispatch::BlockingScope blocking;
                code = getaddrinfo(packet->host.c_str(), std::to_string(packet->port).c_str(),
                                   &hints, &list);
            }
            std::optional<std::vector<uint8_t>> address;
            if (code == 0) {
                for (addrinfo* it = list; it && !address; it = it->ai_next) {
                    auto p = reinterpret_cast<const uint8_t*>(it->ai_addr);
                    if (it->ai_family == AF_INET || it->ai_family == AF_INET6)
                        address = std::vector<uint8_t>(p, p + it->ai_addrlen);
                }
                freeaddrinfo(list);
            }
            auto s = weak.lock();
            if (!s) return;
            s->impl_->post([packet, address, code](Impl& d) {
                if (d.currentSend != packet) return;
                packet->resolving = false;
                if (!address) {
                    d.failCurrent(code != 0 ? qv::detail::gcdGaiError(code)
                                            : qv::detail::gcdGaiError(EAI_FAIL));
                    return;
                }
                packet->address = address;
                d.trySend();
            });
        });
    }

    void trySend() {
        if (!currentSend || currentSend->resolving || closed) return;
        const auto& address = *currentSend->address;
        int family = reinterpret_cast<const sockaddr*>(address.data())->sa_family;
        int fd = family == AF_INET ? fd4 : fd6;
        if (fd < 0) {
            failCurrent(datagramError(family == AF_INET ? "IPv4 is not available on this socket"
                                                        : "IPv6 is not available on this socket"));
            return;
        }
        FDWatcher* w = family == AF_INET ? watcher4.get() : watcher6.get();
        if (w) w->willTry(FDWatcher::Write);
        ssize_t n =
            ::sendto(fd, currentSend->data.data(), currentSend->data.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(address.data()),
                     static_cast<socklen_t>(address.size()));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (w) w->arm(FDWatcher::Write);
            return;
        }
        if (n < 0) {
            failCurrent(qv::detail::gcdErrnoError(errno, "Error in send() function"));
            return;
        }
        int64_t tag = currentSend->tag;
        endCurrentSend();
        notify([tag](GCDDatagramSocketDelegate& d, GCDDatagramSocket* s) {
            d.udpSocketDidSendDataWithTag(s, tag);
        });
        maybeDequeueSend();
    }

    void failCurrent(const QVError& error) {
        if (!currentSend) return;
        int64_t tag = currentSend->tag;
        endCurrentSend();
        notify([tag, error](GCDDatagramSocketDelegate& d, GCDDatagramSocket* s) {
            d.udpSocketDidNotSendDataWithTag(s, tag, error);
        });
        maybeDequeueSend();
    }

    void startSendTimer() {
        if (!currentSend || currentSend->timeout < 0) return;
        sendTimer = qv::dispatch::TimerSource::create(socketQueue);
        auto weak = self;
        uint64_t serial = currentSend->serial;
        sendTimer->setEventHandler([weak, serial] {
            auto s = weak.lock();
            if (!s) return;
            auto& d = *s->impl_;
            if (d.currentSend && d.currentSend->serial == serial)
                d.failCurrent(datagramError("Send operation timed out"));
        });
        sendTimer->setTimer(std::chrono::duration_cast<qv::dispatch::Duration>(
                                std::chrono::duration<double>(currentSend->timeout)),
                            qv::dispatch::Duration::zero(), std::chrono::milliseconds(0));
        sendTimer->resume();
    }

    void endCurrentSend() {
        if (sendTimer) {
            sendTimer->cancel();
            sendTimer.reset();
        }
        currentSend.reset();
    }

    void closeWithError(const std::optional<QVError>& error) {
        if (closed) return;
        bool wasCreated = created;
        closed = true;
        receiving = false;
        endCurrentSend();
        sendQueue.clear();
        for (auto* w : {&watcher4, &watcher6}) {
            if (*w) (*w)->close();
            w->reset();
        }
        if (fd4 >= 0) ::close(fd4);
        if (fd6 >= 0) ::close(fd6);
        fd4 = fd6 = -1;
        if (wasCreated)
            notify([error](GCDDatagramSocketDelegate& d, GCDDatagramSocket* s) {
                d.udpSocketDidClose(s, error);
            });
    }
};

GCDDatagramSocket::GCDDatagramSocket() : impl_(std::make_unique<Impl>()) {}

std::shared_ptr<GCDDatagramSocket> GCDDatagramSocket::create(
    std::weak_ptr<GCDDatagramSocketDelegate> delegate, QueuePtr delegateQueue) {
    std::shared_ptr<GCDDatagramSocket> s(new GCDDatagramSocket());
    s->impl_->self = s;
    s->impl_->delegate = std::move(delegate);
    s->impl_->delegateQueue = std::move(delegateQueue);
    return s;
}

GCDDatagramSocket::~GCDDatagramSocket() {
    Impl* d = impl_.get();
    d->runSync([d] {
        d->delegate.reset();
        d->closeWithError(std::nullopt);
    });
}

void GCDDatagramSocket::setDelegate(std::weak_ptr<GCDDatagramSocketDelegate> delegate) {
    impl_->runSync([&] { impl_->delegate = delegate; });
}

void GCDDatagramSocket::setBoundInterfaceIndex4(uint32_t index) { impl_->index4 = index; }
void GCDDatagramSocket::setBoundInterfaceIndex6(uint32_t index) { impl_->index6 = index; }
uint32_t GCDDatagramSocket::boundInterfaceIndex4() const { return impl_->index4; }
uint32_t GCDDatagramSocket::boundInterfaceIndex6() const { return impl_->index6; }

namespace {
// Binds each family to its address; a family without one is not used, and
// its descriptor goes.
bool bindDatagramSockets(GCDDatagramSocket::Impl& d, std::optional<sockaddr_in> a4,
                         std::optional<sockaddr_in6> a6, QVError* err) {
    if (!d.createSockets(err)) return false;
    auto drop = [](int& fd, std::unique_ptr<FDWatcher>& watcher) {
        if (watcher) watcher->close();
        watcher.reset();
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    if (!a4) drop(d.fd4, d.watcher4);
    if (!a6) drop(d.fd6, d.watcher6);
    if (d.fd4 < 0 && d.fd6 < 0) {
        *err = datagramError("No address of a family this machine offers");
        return false;
    }
    const uint16_t port = a4 ? ntohs(a4->sin_port) : ntohs(a6->sin6_port);
    if (d.fd4 >= 0) {
        if (::bind(d.fd4, reinterpret_cast<sockaddr*>(&*a4), sizeof *a4) != 0) {
            *err = qv::detail::gcdErrnoError(errno, "Error in bind() function");
            return false;
        }
    }
    if (d.fd6 >= 0) {
        sockaddr_in6 a = *a6;
        // A port the system chose for IPv4 serves IPv6 too, so that one
        // number reaches the socket from both families; only when IPv6
        // has it taken does each family keep a port of its own.
        sockaddr_in chosen{};
        socklen_t chosenLength = sizeof chosen;
        if (port == 0 && d.fd4 >= 0 &&
            getsockname(d.fd4, reinterpret_cast<sockaddr*>(&chosen), &chosenLength) == 0) {
            a.sin6_port = chosen.sin_port;
            if (::bind(d.fd6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            a.sin6_port = 0;
        }
        if (::bind(d.fd6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            *err = qv::detail::gcdErrnoError(errno, "Error in bind() function");
            return false;
        }
    }
    return true;
}

sockaddr_in ipv4(in_addr_t hostOrderAddress, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    return a;
}

sockaddr_in6 ipv6(const in6_addr& address, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = address;
    return a;
}

template <class Address>
std::optional<Address> fromBytes(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes || bytes->size() < sizeof(Address)) return std::nullopt;
    Address a;
    std::memcpy(&a, bytes->data(), sizeof a);
    return a;
}
}  // namespace

bool GCDDatagramSocket::bindToPort(uint16_t port, QVError* error) {
    bool ok = false;
    QVError err;
    impl_->runSync([&] {
        ok = bindDatagramSockets(*impl_, ipv4(INADDR_ANY, port), ipv6(in6addr_any, port), &err);
    });
    if (!ok && error) *error = err;
    return ok;
}

bool GCDDatagramSocket::bindToLoopbackPort(uint16_t port, QVError* error) {
    bool ok = false;
    QVError err;
    impl_->runSync([&] {
        ok = bindDatagramSockets(*impl_, ipv4(INADDR_LOOPBACK, port), ipv6(in6addr_loopback, port),
                                 &err);
    });
    if (!ok && error) *error = err;
    return ok;
}

bool GCDDatagramSocket::bindToInterface(const std::optional<std::string>& interface, uint16_t port,
                                        QVError* error) {
    std::optional<std::vector<uint8_t>> bytes4, bytes6;
    qv::detail::interfaceAddresses(interface, port, &bytes4, &bytes6);
    auto a4 = fromBytes<sockaddr_in>(bytes4);
    auto a6 = fromBytes<sockaddr_in6>(bytes6);
    if (!a4 && !a6) {
        if (error) *error = datagramError("Unknown interface: " + interface.value_or(""));
        return false;
    }
    bool ok = false;
    QVError err;
    impl_->runSync([&] { ok = bindDatagramSockets(*impl_, a4, a6, &err); });
    if (!ok && error) *error = err;
    return ok;
}

bool GCDDatagramSocket::beginReceiving(QVError* error) {
    bool ok = false;
    impl_->runSync([&] {
        auto& d = *impl_;
        if (!d.created || d.closed) {
            if (error) *error = datagramError("Must bind a socket before you can receive");
            return;
        }
        d.receiving = true;
        if (d.watcher4) d.watcher4->arm(FDWatcher::Read);
        if (d.watcher6) d.watcher6->arm(FDWatcher::Read);
        ok = true;
    });
    return ok;
}

bool GCDDatagramSocket::enableReusePort(bool flag, QVError* error) {
    bool ok = false;
    impl_->runSync([&] {
        auto& d = *impl_;
        QVError err;
        if (!d.createSockets(&err)) {
            if (error) *error = err;
            return;
        }
        int value = flag ? 1 : 0;
        for (int fd : {d.fd4, d.fd6}) {
            if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) != 0) {
                if (error)
                    *error = qv::detail::gcdErrnoError(errno, "Error in setsockopt() function");
                return;
            }
        }
        ok = true;
    });
    return ok;
}

void GCDDatagramSocket::sendData(std::vector<uint8_t> data, const std::string& host, uint16_t port,
                                 double timeout, int64_t tag) {
    auto packet = std::make_shared<SendPacket>();
    packet->data = std::move(data);
    packet->host = host;
    packet->port = port;
    packet->timeout = timeout;
    packet->tag = tag;
    impl_->post([packet](Impl& d) {
        if (d.closed || d.closeAfterSends) return;
        if (!d.created) {
            int64_t tag = packet->tag;
            d.notify([tag](GCDDatagramSocketDelegate& dd, GCDDatagramSocket* s) {
                dd.udpSocketDidNotSendDataWithTag(s, tag, datagramError("Socket is not bound"));
            });
            return;
        }
        packet->serial = ++d.nextSerial;
        d.sendQueue.push_back(packet);
        d.maybeDequeueSend();
    });
}

void GCDDatagramSocket::close() {
    impl_->runSync([&] { impl_->closeWithError(std::nullopt); });
}

void GCDDatagramSocket::closeAfterSending() {
    impl_->post([](Impl& d) {
        d.closeAfterSends = true;
        d.maybeDequeueSend();
    });
}

bool GCDDatagramSocket::isClosed() const {
    bool result = true;
    impl_->runSync([&] { result = !impl_->created || impl_->closed; });
    return result;
}

std::optional<std::string> GCDDatagramSocket::localHost() const {
    std::optional<std::string> result;
    impl_->runSync([&] {
        int fd = impl_->fd4 >= 0 ? impl_->fd4 : impl_->fd6;
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        std::string host;
        auto p = reinterpret_cast<const uint8_t*>(&a);
        if (getHost(&host, nullptr, std::span<const uint8_t>(p, len))) result = host;
    });
    return result;
}

uint16_t GCDDatagramSocket::localPort() const {
    uint16_t result = 0;
    impl_->runSync([&] {
        int fd = impl_->fd4 >= 0 ? impl_->fd4 : impl_->fd6;
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        auto p = reinterpret_cast<const uint8_t*>(&a);
        getHost(nullptr, &result, std::span<const uint8_t>(p, len));
    });
    return result;
}

bool GCDDatagramSocket::getHost(std::string* host, uint16_t* port,
                                std::span<const uint8_t> address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.size() >= sizeof(sockaddr_in) &&
        reinterpret_cast<const sockaddr*>(address.data())->sa_family == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, address.data(), sizeof a);
        if (host) *host = inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? text : "";
        if (port) *port = ntohs(a.sin_port);
        return true;
    }
    if (address.size() >= sizeof(sockaddr_in6) &&
        reinterpret_cast<const sockaddr*>(address.data())->sa_family == AF_INET6) {
        sockaddr_in6 a;
        std::memcpy(&a, address.data(), sizeof a);
        if (host) *host = inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) ? text : "";
        if (port) *port = ntohs(a.sin6_port);
        return true;
    }
    return false;
}
