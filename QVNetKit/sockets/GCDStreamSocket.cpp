// GCDStreamSocket: model, queues, lifecycle, connecting and accepting.
// Reads and writes live in GCDStreamSocketIO.cpp, TLS in GCDStreamSocketTLS.cpp.

#include "GCDStreamSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "GCDStreamSocketImpl.h"
#include "QVLogManager.h"
#include "SocketHelpers.h"

using namespace qv::detail;
using qv::dispatch::Queue;
using qv::dispatch::TimerSource;

namespace qv::detail {

QVError gcdBadConfigError(const std::string& message) {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketBadConfigError, message};
}
QVError gcdBadParamError(const std::string& message) {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketBadParamError, message};
}
QVError gcdConnectTimeoutError() {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketConnectTimeoutError,
            "Attempt to connect to host timed out"};
}
QVError gcdReadTimeoutError() {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketReadTimeoutError,
            "Read operation timed out"};
}
QVError gcdWriteTimeoutError() {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketWriteTimeoutError,
            "Write operation timed out"};
}
QVError gcdReadMaxedOutError() {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketReadMaxedOutError,
            "Read operation reached set maximum length"};
}
QVError gcdConnectionClosedError() {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketClosedError, "Socket closed by remote peer"};
}
QVError gcdOtherError(const std::string& message) {
    return {GCDStreamSocketErrorDomain, GCDStreamSocketOtherError, message};
}
QVError gcdErrnoError(int code, const std::string& reason) {
    std::string text = std::strerror(code);
    if (!reason.empty()) text += " (" + reason + ")";
    return {QVPOSIXErrorDomain, code, text};
}
QVError gcdGaiError(int code) { return {kCFStreamErrorDomainNetDB, code, gai_strerror(code)}; }
QVError gcdSSLError(int32_t status, const std::string& detail) { return tlsError(status, detail); }

}  // namespace qv::detail

namespace {

// Sockets finish their work on pool threads, which may still be running
// while the process exits. OpenSSL's exit-time cleanup would tear its locks
// down under them, so it is switched off before any thread exists.
[[maybe_unused]] const int kOpenSSLWithoutExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

namespace {

const char* kInterfaceUnknown =
    "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.";

SockAddr toBytes(const void* address, size_t length) {
    auto p = static_cast<const uint8_t*>(address);
    return SockAddr(p, p + length);
}

void setPort(SockAddr& address, uint16_t port) {
    if (address.size() >= sizeof(sockaddr_in) &&
        reinterpret_cast<sockaddr*>(address.data())->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(address.data())->sin_port = htons(port);
    else if (address.size() >= sizeof(sockaddr_in6) &&
             reinterpret_cast<sockaddr*>(address.data())->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address.data())->sin6_port = htons(port);
}

SockAddr makeIPv4(in_addr_t hostOrderAddress, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    return toBytes(&a, sizeof a);
}

SockAddr makeIPv6(const in6_addr& address, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = address;
    return toBytes(&a, sizeof a);
}

bool parsePort(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Turns an interface description into local addresses of both families.
void getInterfaceAddresses(const std::optional<std::string>& description, uint16_t port,
                           std::optional<SockAddr>* address4, std::optional<SockAddr>* address6) {
    address4->reset();
    address6->reset();
    std::optional<std::string> interface;
    if (description) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            size_t colon = description->find(':', start);
            parts.push_back(description->substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (parts.size() == 2 && !parts[0].empty()) {
            interface = parts[0];
            uint16_t p = 0;
            if (port == 0) port = parsePort(parts[1], &p) ? p : 0;
        } else if (parts.size() >= 3 && description->find('[') != std::string::npos &&
                   description->find(']') != std::string::npos) {
            uint16_t p = 0;
            if (parsePort(parts.back(), &p)) port = p;
            std::string joined;
            for (size_t i = 0; i + 1 < parts.size(); ++i) joined += (i ? ":" : "") + parts[i];
            interface = joined;
        } else {
            interface = description;
        }
    }
    if (!interface) {
        *address4 = makeIPv4(INADDR_ANY, port);
        *address6 = makeIPv6(in6addr_any, port);
        return;
    }
    if (*interface == "localhost" || *interface == "loopback") {
        *address4 = makeIPv4(INADDR_LOOPBACK, port);
        *address6 = makeIPv6(in6addr_loopback, port);
        return;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ifa_addr->sa_family == AF_INET && !*address4) {
            auto* a = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            if (*interface == it->ifa_name || *interface == text) {
                sockaddr_in copy = *a;
                copy.sin_port = htons(port);
                *address4 = toBytes(&copy, sizeof copy);
            }
        } else if (it->ifa_addr->sa_family == AF_INET6 && !*address6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            if (*interface == it->ifa_name || *interface == text) {
                sockaddr_in6 copy = *a;
                copy.sin6_port = htons(port);
                *address6 = toBytes(&copy, sizeof copy);
            }
        }
    }
    freeifaddrs(list);
}

std::optional<SockAddr> unixAddress(const std::string& path) {
    sockaddr_un a{};
    if (path.empty() || path.size() >= sizeof(a.sun_path)) return std::nullopt;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return toBytes(&a, offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

std::optional<std::string> hostOf(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    if (storage.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (!inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

uint16_t portOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

bool peerAddress(int fd, sockaddr_storage* storage) {
    socklen_t len = sizeof *storage;
    return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(storage), &len) == 0;
}

bool ownAddress(int fd, sockaddr_storage* storage) {
    socklen_t len = sizeof *storage;
    return fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(storage), &len) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Impl helpers

void GCDStreamSocket::Impl::post(std::function<void(Impl&)> block) {
    socketQueue->async([weak = self, block = std::move(block)] {
        if (auto s = weak.lock()) block(*s->impl_);
    });
}

void GCDStreamSocket::Impl::notify(Callback callback) {
    auto queue = delegateQueue;
    auto d = delegate.lock();
    if (!queue || !d) return;
    // While the socket is being destroyed the callback gets no socket.
    std::shared_ptr<GCDStreamSocket> s = (flags & kStateDeallocating) ? nullptr : self.lock();
    if (!s || queue != socketQueue) {
        queue->async([d = std::move(d), s = std::move(s), callback = std::move(callback)] {
            callback(*d, s.get());
        });
        return;
    }
    // The delegate shares the socket queue: callbacks wait in a list that one
    // posted block delivers in order, so a delegate that asks for the next
    // read or write from its callback gets the result in the same block,
    // without a turn of the queue per callback.
    deliveries.push_back({std::move(d), std::move(callback)});
    if (deliveryPosted) return;
    deliveryPosted = true;
    queue->async([s = std::move(s)] { s->impl_->deliver(); });
}

void GCDStreamSocket::Impl::deliver() {
    // Bounded, so one busy socket cannot hold the queue.
    for (int i = 0; i < 64 && deliveryOffset < deliveries.size(); ++i) {
        Delivery next = std::move(deliveries[deliveryOffset++]);
        next.callback(*next.delegate, owner);
    }
    if (deliveryOffset < deliveries.size()) {
        deliveries.erase(deliveries.begin(),
                         deliveries.begin() + static_cast<ptrdiff_t>(deliveryOffset));
        deliveryOffset = 0;
        auto s = self.lock();
        socketQueue->async([s = std::move(s)] { s->impl_->deliver(); });
        return;
    }
    deliveries.clear();
    deliveryOffset = 0;
    deliveryPosted = false;
}

std::unique_ptr<qv::detail::FDWatcher> GCDStreamSocket::Impl::makeWatcher(int fd, int family) {
    auto weak = self;
    return std::make_unique<FDWatcher>(fd, socketQueue, [weak, family](unsigned events) {
        if (auto s = weak.lock()) s->impl_->onWatcherEvent(family, events);
    });
}

int GCDStreamSocket::Impl::connectedFD() const {
    if (socket4FD >= 0) return socket4FD;
    if (socket6FD >= 0) return socket6FD;
    return socketUN;
}

qv::detail::FDWatcher* GCDStreamSocket::Impl::watcher() const {
    if (socket4FD >= 0) return watcher4.get();
    if (socket6FD >= 0) return watcher6.get();
    return watcherUN.get();
}

void GCDStreamSocket::Impl::closeWithError(const std::optional<QVError>& error) {
    endConnectTimeout();
    endCurrentRead();
    endCurrentWrite();
    readQueue.clear();
    writeQueue.clear();
    preBuffer.reset();
    sslClose();
    sslErrCode = 0;
    lastSSLHandshakeError = 0;

    // A local close of a connection with unread input would make the kernel
    // reset it, and a reset makes the peer drop what it has not read yet
    // (our last writes included). Take the queued input first so the peer
    // sees an orderly end of stream.
    if (!error && (flags & kStateConnected) && !listening) {
        int fd = connectedFD();
        uint8_t sink[16384];
        for (int i = 0; fd >= 0 && i < 64; ++i) {
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
        }
    }

    // A child process being started holds copies of every descriptor until
    // it runs its program; closing ours alone would leave the port listening
    // in that copy, and a listener restarted on the same port would fail to
    // bind. Shutting a listening socket down stops it in every copy.
    if (listening) {
        for (int fd : {socket4FD, socket6FD})
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    // With sources, the descriptors close as the sources go away; a
    // Unix-domain socket file is removed only when no source existed.
    bool hadSources = listening || sourcesActive;
    for (auto* w : {&watcher4, &watcher6, &watcherUN}) {
        if (*w) {
            (*w)->close();
            w->reset();
        }
    }
    if (socket4FD >= 0) ::close(socket4FD);
    if (socket6FD >= 0) ::close(socket6FD);
    if (socketUN >= 0) {
        ::close(socketUN);
        if (!hadSources && !socketUrl.empty()) {
            ::unlink(socketUrl.c_str());
            socketUrl.clear();
        }
    }
    socket4FD = socket6FD = socketUN = -1;

    bool wasStarted = flags & kStateStarted;
    bool deallocating = flags & kStateDeallocating;
    peerHungUp = false;
    flags = deallocating ? static_cast<uint32_t>(kStateDeallocating) : 0u;
    sslWriteCachedLength = 0;
    listening = connecting4 = connecting6 = sourcesActive = false;
    attemptAddress4.reset();
    attemptAddress6.reset();
    tfoDeferred = false;

    if (wasStarted) {
        notify([error](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
            d.socketDidDisconnect(s, error);
        });
    }
}

void GCDStreamSocket::Impl::maybeClose() {
    bool shouldClose = false;
    if (flags & kStateCloseAfterReads) {
        if (readQueue.empty() && !currentRead) {
            if (flags & kStateCloseAfterWrites) {
                shouldClose = writeQueue.empty() && !currentWrite;
            } else {
                shouldClose = true;
            }
        }
    } else if (flags & kStateCloseAfterWrites) {
        shouldClose = writeQueue.empty() && !currentWrite;
    }
    if (shouldClose) closeWithError(std::nullopt);
}

void GCDStreamSocket::Impl::endConnectTimeout() {
    if (connectTimer) {
        connectTimer->cancel();
        connectTimer.reset();
    }
    ++stateIndex;
    connectInterface4.reset();
    connectInterface6.reset();
}

void GCDStreamSocket::Impl::startConnectTimeout(double timeout) {
    if (timeout < 0) return;
    connectTimer = TimerSource::create(socketQueue);
    auto weak = self;
    connectTimer->setEventHandler([weak] {
        auto s = weak.lock();
        if (!s) return;
        auto& d = *s->impl_;
        d.endConnectTimeout();
        d.closeWithError(gcdConnectTimeoutError());
    });
    connectTimer->setTimer(
        std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(timeout)),
        qv::dispatch::Duration::zero(), std::chrono::milliseconds(0));
    connectTimer->resume();
}

bool GCDStreamSocket::Impl::delegateReady(const char* verb, QVError* error) const {
    if (!delegate.lock()) {
        *error = gcdBadConfigError(std::string("Attempting to ") + verb +
                                   " without a delegate. Set a delegate first.");
        return false;
    }
    if (!delegateQueue) {
        *error = gcdBadConfigError(std::string("Attempting to ") + verb +
                                   " without a delegate queue. Set a delegate queue first.");
        return false;
    }
    return true;
}

bool GCDStreamSocket::Impl::notStarted(const char* verb, QVError* error) const {
    if (!(flags & kStateStarted)) return true;
    *error = gcdBadConfigError(std::string("Attempting to ") + verb +
                               " while connected or accepting connections. Disconnect first.");
    return false;
}

bool GCDStreamSocket::Impl::familyEnabled(QVError* error) const {
    if (!(config & kConfigIPv4Disabled) || !(config & kConfigIPv6Disabled)) return true;
    *error = gcdBadConfigError(
        "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
    return false;
}

bool GCDStreamSocket::Impl::checkedInterfaceAddresses(const std::optional<std::string>& interface,
                                                      uint16_t port, std::optional<SockAddr>* a4,
                                                      std::optional<SockAddr>* a6,
                                                      QVError* error) const {
    getInterfaceAddresses(interface, port, a4, a6);
    if (!*a4 && !*a6) {
        *error = gcdBadParamError(kInterfaceUnknown);
        return false;
    }
    if ((config & kConfigIPv4Disabled) && !*a6) {
        *error = gcdBadParamError(
            "IPv4 has been disabled and specified interface doesn't support IPv6.");
        return false;
    }
    if ((config & kConfigIPv6Disabled) && !*a4) {
        *error = gcdBadParamError(
            "IPv6 has been disabled and specified interface doesn't support IPv4.");
        return false;
    }
    return true;
}

bool GCDStreamSocket::Impl::preConnectChecks(const std::optional<std::string>& interface,
                                             QVError* error) {
    if (!delegateReady("connect", error) || !notStarted("connect", error) || !familyEnabled(error))
        return false;
    if (interface) {
        std::optional<SockAddr> a4, a6;
        if (!checkedInterfaceAddresses(interface, 0, &a4, &a6, error)) return false;
        connectInterface4 = a4;
        connectInterface6 = a6;
    }
    readQueue.clear();
    writeQueue.clear();
    return true;
}

void GCDStreamSocket::Impl::lookupDidFail(int32_t index, const QVError& error) {
    if (index != stateIndex) return;
    endConnectTimeout();
    closeWithError(error);
}

void GCDStreamSocket::Impl::lookupDidSucceed(int32_t index, std::optional<SockAddr> address4,
                                             std::optional<SockAddr> address6) {
    if (index != stateIndex) return;
    bool v4Disabled = config & kConfigIPv4Disabled;
    bool v6Disabled = config & kConfigIPv6Disabled;
    if (v4Disabled && !address6) {
        closeWithError(
            gcdOtherError("IPv4 has been disabled and DNS lookup found no IPv6 address."));
        return;
    }
    if (v6Disabled && !address4) {
        closeWithError(
            gcdOtherError("IPv6 has been disabled and DNS lookup found no IPv4 address."));
        return;
    }
    if (v4Disabled) address4.reset();
    if (v6Disabled) address6.reset();
    QVError error;
    if (!connectWithAddresses(std::move(address4), std::move(address6), &error))
        closeWithError(error);
}

int GCDStreamSocket::Impl::createSocket(int family, const std::optional<SockAddr>& connectInterface,
                                        QVError* error) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = gcdErrnoError(errno, "Error in socket() function");
        return -1;
    }
    // Outbound connections carry proxy protocols that write small frames back
    // to back (a mux stream's open frame, then its data); held back until
    // the one before is acknowledged, each would wait out a delayed ACK.
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (connectInterface) {
        std::string host;
        uint16_t port = 0;
        GCDStreamSocket::getHost(&host, &port, nullptr, *connectInterface);
        if (port > 0) {
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(connectInterface->data()),
                   static_cast<socklen_t>(connectInterface->size())) != 0) {
            *error = gcdErrnoError(errno, "Error in bind() function");
            ::close(fd);
            return -1;
        }
    }
    // Writes use MSG_NOSIGNAL, the Linux form of SO_NOSIGPIPE.
    uint32_t pin = family == AF_INET6 ? boundInterfaceIndex6.load() : boundInterfaceIndex4.load();
    if (pin != 0) bindToInterface(fd, family, pin);
    return fd;
}

bool GCDStreamSocket::Impl::connectWithAddresses(std::optional<SockAddr> address4,
                                                 std::optional<SockAddr> address6, QVError* error) {
    QVError lastError = gcdOtherError("No address to connect to");
    if (address4) {
        int fd = createSocket(AF_INET, connectInterface4, &lastError);
        if (fd >= 0) {
            socket4FD = fd;
            watcher4 = makeWatcher(fd, AF_INET);
        }
    }
    if (address6) {
        int fd = createSocket(AF_INET6, connectInterface6, &lastError);
        if (fd >= 0) {
            socket6FD = fd;
            watcher6 = makeWatcher(fd, AF_INET6);
        }
    }
    if (socket4FD < 0 && socket6FD < 0) {
        *error = lastError;
        return false;
    }
    bool preferIPv6 = config & kConfigPreferIPv6;
    bool firstIsIPv6 = (preferIPv6 && socket6FD >= 0) || socket4FD < 0;
    int firstFamily = firstIsIPv6 ? AF_INET6 : AF_INET;
    SockAddr first = firstIsIPv6 ? *address6 : *address4;
    int32_t index = stateIndex;
    bool hasAlternate = firstIsIPv6 ? socket4FD >= 0 : socket6FD >= 0;
    std::optional<SockAddr> alternate;
    if (hasAlternate) alternate = firstIsIPv6 ? address4 : address6;

    connectSocket(firstFamily, std::move(first), index);
    if (alternate) {
        int altFamily = firstIsIPv6 ? AF_INET : AF_INET6;
        auto weak = self;
        auto delay = std::chrono::duration_cast<qv::dispatch::Duration>(
            std::chrono::duration<double>(alternateAddressDelay.load()));
        socketQueue->after(delay, [weak, altFamily, address = *alternate, index] {
            auto s = weak.lock();
            if (!s) return;
            auto& d = *s->impl_;
            // A close or a finished connect ended this attempt's generation.
            if (index != d.stateIndex || !(d.flags & kStateStarted)) return;
            d.connectSocket(altFamily, address, index);
        });
    }
    return true;
}

void GCDStreamSocket::Impl::connectSocket(int family, SockAddr address, int32_t index) {
    int& fd = family == AF_INET ? socket4FD : socket6FD;
    auto& watcher = family == AF_INET ? watcher4 : watcher6;
    if (fd < 0) return;
    if (flags & kStateConnected) {
        if (watcher) watcher->close();
        watcher.reset();
        ::close(fd);
        fd = -1;
        return;
    }
    setNonBlocking(fd);
    if (TFOEnabled.load()) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
    }
    (family == AF_INET ? attemptAddress4 : attemptAddress6) = address;
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(address.data()),
                           static_cast<socklen_t>(address.size()));
    if (result == 0) {
        // With a Fast Open cookie the kernel defers the SYN until data is sent.
        tfoDeferred = TFOEnabled.load();
        connectAttemptFinished(family, index, 0);
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        (family == AF_INET ? connecting4 : connecting6) = true;
        watcher->arm(FDWatcher::Write);
    } else {
        connectAttemptFinished(family, index, errno);
    }
}

void GCDStreamSocket::Impl::connectAttemptFinished(int family, int32_t index, int err) {
    int& fd = family == AF_INET ? socket4FD : (family == AF_INET6 ? socket6FD : socketUN);
    auto& watcher = family == AF_INET ? watcher4 : (family == AF_INET6 ? watcher6 : watcherUN);
    if (family == AF_INET) connecting4 = false;
    if (family == AF_INET6) connecting6 = false;
    auto closeThis = [&] {
        if (watcher) watcher->close();
        watcher.reset();
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    if (flags & kStateConnected) {
        closeThis();
        return;
    }
    if (err != 0) {
        closeThis();
        if (socket4FD < 0 && socket6FD < 0)
            didNotConnect(index, gcdErrnoError(err, "Error in connect() function"));
        return;
    }
    if (family == AF_INET && socket6FD >= 0) {
        if (watcher6) watcher6->close();
        watcher6.reset();
        ::close(socket6FD);
        socket6FD = -1;
        connecting6 = false;
    } else if (family == AF_INET6 && socket4FD >= 0) {
        if (watcher4) watcher4->close();
        watcher4.reset();
        ::close(socket4FD);
        socket4FD = -1;
        connecting4 = false;
    }
    didConnect(index);
}

void GCDStreamSocket::Impl::didNotConnect(int32_t index, const QVError& error) {
    if (index != stateIndex) return;
    closeWithError(error);
}

void GCDStreamSocket::Impl::didConnect(int32_t index) {
    if (index != stateIndex) return;
    flags |= kStateConnected;
    endConnectTimeout();

    int fd = connectedFD();
    sockaddr_storage peer{};
    bool havePeer = socketUN < 0 && peerAddress(fd, &peer);
    if (!havePeer && socketUN < 0) {
        // A deferred Fast Open connect has no readable peer yet.
        const auto& attempt = socket4FD >= 0 ? attemptAddress4 : attemptAddress6;
        if (attempt && attempt->size() <= sizeof peer) {
            std::memcpy(&peer, attempt->data(), attempt->size());
            havePeer = true;
        }
    }
    if (havePeer) {
        auto host = hostOf(peer);
        uint16_t port = portOf(peer);
        if (host)
            notify([host = *host, port](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
                d.socketDidConnectToHost(s, host, port);
            });
    } else if (socketUN >= 0 && connectInterfaceUN) {
        auto* a = reinterpret_cast<const sockaddr_un*>(connectInterfaceUN->data());
        std::string path(a->sun_path);
        notify([path](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
            d.socketDidConnectToUrl(s, path);
        });
    }
    if (!setNonBlocking(fd)) {
        closeWithError(gcdOtherError("Error enabling non-blocking IO on socket (fcntl)"));
        return;
    }
    setupReadAndWriteSources();
    maybeDequeueRead();
    maybeDequeueWrite();
}

void GCDStreamSocket::Impl::onWatcherEvent(int family, unsigned events) {
    FDWatcher* reporting = family == AF_INET    ? watcher4.get()
                           : family == AF_INET6 ? watcher6.get()
                                                : watcherUN.get();
    if (!reporting) return;
    if (listening) {
        if (events & FDWatcher::ReadEvent) doAccept(family);
        return;
    }
    bool connecting = family == AF_INET ? connecting4 : (family == AF_INET6 ? connecting6 : false);
    if (family == AF_UNIX && !(flags & kStateConnected) && (flags & kStateStarted) &&
        socketUN >= 0 && !sourcesActive)
        connecting = true;
    if (connecting) {
        if (!(events & (FDWatcher::WriteEvent | FDWatcher::Hangup))) return;
        int fd = family == AF_INET ? socket4FD : (family == AF_INET6 ? socket6FD : socketUN);
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        sockaddr_storage peer{};
        if (err == 0 && !peerAddress(fd, &peer)) {
            if (errno != ENOTCONN) {
                err = errno;
            } else {
                // Not connected yet: wait for the next readiness.
                reporting->arm(FDWatcher::Write);
                return;
            }
        }
        connectAttemptFinished(family, stateIndex, err);
        // A peer that closed right after accepting hung up in the same report.
        if ((events & FDWatcher::Hangup) && sourcesActive && reporting == watcher())
            readSourceEvent(true);
        return;
    }
    if (!sourcesActive || reporting != watcher()) return;
    if (events & (FDWatcher::ReadEvent | FDWatcher::Hangup))
        readSourceEvent(events & FDWatcher::Hangup);
    if ((events & FDWatcher::WriteEvent) && sourcesActive && reporting == watcher())
        writeSourceEvent();
}

void GCDStreamSocket::Impl::doAccept(int family) {
    int listenFD = family == AF_INET ? socket4FD : (family == AF_INET6 ? socket6FD : socketUN);
    FDWatcher* w = family == AF_INET    ? watcher4.get()
                   : family == AF_INET6 ? watcher6.get()
                                        : watcherUN.get();
    // Bounded so one busy listener cannot hold its queue forever; what is
    // left is taken in the next turn.
    for (int i = 0; i < 64 && listening; ++i) {
        sockaddr_storage address{};
        socklen_t len = sizeof address;
        if (w) w->willTry(FDWatcher::Read);
        int child = ::accept4(listenFD, reinterpret_cast<sockaddr*>(&address), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (child < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Drained (or out of descriptors): wait for the next connection.
            if (w && listening) w->arm(FDWatcher::Read);
            return;
        }
        auto queue = delegateQueue;
        if (!queue) {
            ::close(child);
            continue;
        }
        auto d = delegate.lock();
        auto listener = self.lock();
        SockAddr addressBytes = toBytes(&address, len);
        auto delegateWeak = delegate;
        queue->async([d, listener, delegateWeak, queue, child, family, addressBytes] {
            qv::dispatch::QueuePtr childQueue;
            if (d)
                childQueue =
                    d->newSocketQueueForConnectionFromAddress(addressBytes, listener.get());
            auto accepted = GCDStreamSocket::create(delegateWeak, queue, childQueue);
            auto& c = *accepted->impl_;
            if (family == AF_INET)
                c.socket4FD = child;
            else if (family == AF_INET6)
                c.socket6FD = child;
            else
                c.socketUN = child;
            c.flags = kStateStarted | kStateConnected;
            c.post([](Impl& impl) { impl.setupReadAndWriteSources(); });
            if (d) d->socketDidAcceptNewSocket(listener.get(), accepted);
        });
    }
    if (listening) post([family](Impl& d) { d.doAccept(family); });
}

// ---------------------------------------------------------------------------
// GCDStreamSocket

GCDStreamSocket::GCDStreamSocket() : impl_(std::make_unique<Impl>(this)) {}

std::shared_ptr<GCDStreamSocket> GCDStreamSocket::create(
    std::weak_ptr<GCDStreamSocketDelegate> delegate, QueuePtr delegateQueue, QueuePtr socketQueue) {
    std::shared_ptr<GCDStreamSocket> socket(new GCDStreamSocket());
    auto& d = *socket->impl_;
    d.self = socket;
    d.delegate = std::move(delegate);
    d.delegateQueue = std::move(delegateQueue);
    d.socketQueue = socketQueue ? std::move(socketQueue) : Queue::create("GCDStreamSocket");
    return socket;
}

GCDStreamSocket::~GCDStreamSocket() {
    Impl* d = impl_.get();
    d->runSync([d] {
        d->flags |= kStateDeallocating;
        d->closeWithError(std::nullopt);
    });
    d->delegate.reset();
    d->delegateQueue.reset();
}

std::shared_ptr<GCDStreamSocketDelegate> GCDStreamSocket::delegate() const {
    std::shared_ptr<GCDStreamSocketDelegate> result;
    impl_->runSync([&] { result = impl_->delegate.lock(); });
    return result;
}

void GCDStreamSocket::setDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate) {
    if (impl_->onSocketQueue()) {
        impl_->delegate = std::move(delegate);
        return;
    }
    impl_->post([delegate](Impl& d) { d.delegate = delegate; });
}

void GCDStreamSocket::synchronouslySetDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate) {
    impl_->runSync([&] { impl_->delegate = delegate; });
}

qv::dispatch::QueuePtr GCDStreamSocket::delegateQueue() const {
    QueuePtr result;
    impl_->runSync([&] { result = impl_->delegateQueue; });
    return result;
}

void GCDStreamSocket::setDelegateQueue(QueuePtr queue) {
    if (impl_->onSocketQueue()) {
        impl_->delegateQueue = std::move(queue);
        return;
    }
    impl_->post([queue](Impl& d) { d.delegateQueue = queue; });
}

void GCDStreamSocket::synchronouslySetDelegateQueue(QueuePtr queue) {
    impl_->runSync([&] { impl_->delegateQueue = queue; });
}

void GCDStreamSocket::getDelegate(std::shared_ptr<GCDStreamSocketDelegate>* delegate,
                                  QueuePtr* queue) const {
    impl_->runSync([&] {
        if (delegate) *delegate = impl_->delegate.lock();
        if (queue) *queue = impl_->delegateQueue;
    });
}

void GCDStreamSocket::setDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate, QueuePtr queue) {
    if (impl_->onSocketQueue()) {
        impl_->delegate = std::move(delegate);
        impl_->delegateQueue = std::move(queue);
        return;
    }
    impl_->post([delegate, queue](Impl& d) {
        d.delegate = delegate;
        d.delegateQueue = queue;
    });
}

void GCDStreamSocket::synchronouslySetDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate,
                                               QueuePtr queue) {
    impl_->runSync([&] {
        impl_->delegate = delegate;
        impl_->delegateQueue = queue;
    });
}

namespace {
template <typename T, typename F>
T readOnQueue(const GCDStreamSocket::Impl& d, F f) {
    T result{};
    d.runSync([&] { result = f(); });
    return result;
}
}  // namespace

bool GCDStreamSocket::isIPv4Enabled() const {
    return readOnQueue<bool>(*impl_, [&] { return !(impl_->config & kConfigIPv4Disabled); });
}
void GCDStreamSocket::setIPv4Enabled(bool flag) {
    impl_->post([flag](Impl& d) {
        d.config = flag ? d.config & ~kConfigIPv4Disabled : d.config | kConfigIPv4Disabled;
    });
}
bool GCDStreamSocket::isIPv6Enabled() const {
    return readOnQueue<bool>(*impl_, [&] { return !(impl_->config & kConfigIPv6Disabled); });
}
void GCDStreamSocket::setIPv6Enabled(bool flag) {
    impl_->post([flag](Impl& d) {
        d.config = flag ? d.config & ~kConfigIPv6Disabled : d.config | kConfigIPv6Disabled;
    });
}
bool GCDStreamSocket::isIPv4PreferredOverIPv6() const {
    return readOnQueue<bool>(*impl_, [&] { return !(impl_->config & kConfigPreferIPv6); });
}
void GCDStreamSocket::setIPv4PreferredOverIPv6(bool flag) {
    impl_->post([flag](Impl& d) {
        d.config = flag ? d.config & ~kConfigPreferIPv6 : d.config | kConfigPreferIPv6;
    });
}
double GCDStreamSocket::alternateAddressDelay() const {
    return impl_->alternateAddressDelay.load();
}
void GCDStreamSocket::setAlternateAddressDelay(double seconds) {
    impl_->alternateAddressDelay.store(seconds);
}
bool GCDStreamSocket::autoDisconnectOnClosedReadStream() const {
    return readOnQueue<bool>(*impl_, [&] { return !(impl_->config & kConfigHalfDuplex); });
}
void GCDStreamSocket::setAutoDisconnectOnClosedReadStream(bool flag) {
    if (impl_->onSocketQueue()) {
        impl_->config =
            flag ? impl_->config & ~kConfigHalfDuplex : impl_->config | kConfigHalfDuplex;
        return;
    }
    impl_->post([flag](Impl& d) {
        d.config = flag ? d.config & ~kConfigHalfDuplex : d.config | kConfigHalfDuplex;
    });
}
std::any GCDStreamSocket::userData() const {
    return readOnQueue<std::any>(*impl_, [&] { return impl_->userData; });
}
void GCDStreamSocket::setUserData(std::any data) {
    impl_->post([data](Impl& d) { d.userData = data; });
}
bool GCDStreamSocket::isTFOEnabled() const { return impl_->TFOEnabled.load(); }
void GCDStreamSocket::setTFOEnabled(bool flag) { impl_->TFOEnabled.store(flag); }
uint32_t GCDStreamSocket::boundInterfaceIndex4() const {
    return impl_->boundInterfaceIndex4.load();
}
void GCDStreamSocket::setBoundInterfaceIndex4(uint32_t index) {
    impl_->boundInterfaceIndex4.store(index);
}
uint32_t GCDStreamSocket::boundInterfaceIndex6() const {
    return impl_->boundInterfaceIndex6.load();
}
void GCDStreamSocket::setBoundInterfaceIndex6(uint32_t index) {
    impl_->boundInterfaceIndex6.store(index);
}
uint32_t GCDStreamSocket::boundInterfaceIndex() const {
    uint32_t v4 = impl_->boundInterfaceIndex4.load();
    return v4 != 0 ? v4 : impl_->boundInterfaceIndex6.load();
}
void GCDStreamSocket::setBoundInterfaceIndex(uint32_t index) {
    impl_->boundInterfaceIndex4.store(index);
    impl_->boundInterfaceIndex6.store(index);
}

// --- accepting

namespace {

int createListenSocket(int family, const SockAddr& address, QVError* error) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = gcdErrnoError(errno, "Error in socket() function");
        return -1;
    }
    auto fail = [&](const char* reason) {
        *error = gcdErrnoError(errno, reason);
        ::close(fd);
        return -1;
    };
    if (!setNonBlocking(fd)) return fail("Error enabling non-blocking IO on socket (fcntl)");
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("Error enabling address reuse (setsockopt)");
    // Linux shares one port between the two families unless told not to; the
    // IPv4 listener owns the IPv4 side.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (family != AF_UNIX) {
        int queueLength = 256;  // TCP Fast Open for clients that offer it
        setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &queueLength, sizeof queueLength);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(address.data()),
               static_cast<socklen_t>(address.size())) != 0)
        return fail("Error in bind() function");
    if (::listen(fd, 1024) != 0) return fail("Error in listen() function");
    return fd;
}

}  // namespace

bool GCDStreamSocket::acceptOnPort(uint16_t port, QVError* error) {
    return acceptOnInterface(std::nullopt, port, error);
}

bool GCDStreamSocket::acceptOnInterface(const std::optional<std::string>& interface, uint16_t port,
                                        QVError* error) {
    bool ok = false;
    QVError err;
    impl_->runSync([&] {
        auto& d = *impl_;
        if (!d.delegateReady("accept", &err) || !d.familyEnabled(&err) ||
            !d.notStarted("accept", &err))
            return;
        d.readQueue.clear();
        d.writeQueue.clear();
        std::optional<SockAddr> a4, a6;
        if (!d.checkedInterfaceAddresses(interface, port, &a4, &a6, &err)) return;
        bool v4Disabled = d.config & kConfigIPv4Disabled;
        bool v6Disabled = d.config & kConfigIPv6Disabled;
        bool enable4 = !v4Disabled && a4;
        bool enable6 = !v6Disabled && a6;
        // With an ephemeral port the IPv6 side takes the port the kernel gave
        // the IPv4 side, which another process may already hold on IPv6: pick
        // a fresh pair a few times before reporting the port as taken.
        const int attempts = enable4 && enable6 && port == 0 ? 8 : 1;
        for (int attempt = 1;; ++attempt) {
            if (enable4) {
                d.socket4FD = createListenSocket(AF_INET, *a4, &err);
                if (d.socket4FD < 0) return;
            }
            if (!enable6) break;
            if (enable4 && port == 0) {
                sockaddr_storage bound{};
                if (ownAddress(d.socket4FD, &bound)) setPort(*a6, portOf(bound));
            }
            d.socket6FD = createListenSocket(AF_INET6, *a6, &err);
            if (d.socket6FD >= 0) break;
            if (d.socket4FD >= 0) ::close(d.socket4FD);
            d.socket4FD = -1;
            if (err.code != EADDRINUSE || attempt == attempts) return;
        }
        auto watcherFor = [&](int fd, int family) {
            auto w = d.makeWatcher(fd, family);
            w->arm(FDWatcher::Read);
            return w;
        };
        d.listening = true;
        if (d.socket4FD >= 0) d.watcher4 = watcherFor(d.socket4FD, AF_INET);
        if (d.socket6FD >= 0) d.watcher6 = watcherFor(d.socket6FD, AF_INET6);
        d.flags |= kStateStarted;
        ok = true;
    });
    if (!ok && error) *error = err;
    return ok;
}

bool GCDStreamSocket::acceptOnUrl(const std::string& path, QVError* error) {
    bool ok = false;
    QVError err;
    impl_->runSync([&] {
        auto& d = *impl_;
        if (!d.delegateReady("accept", &err) || !d.notStarted("accept", &err)) return;
        d.readQueue.clear();
        d.writeQueue.clear();
        struct stat st {};
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
            err = gcdOtherError("Could not remove previous unix domain socket at given url.");
            return;
        }
        auto address = unixAddress(path);
        if (!address) {
            err = gcdBadParamError(
                "Invalid unix domain url. Specify a valid file url that does not exist (e.g. "
                "\"file:///tmp/socket\")");
            return;
        }
        d.socketUN = createListenSocket(AF_UNIX, *address, &err);
        if (d.socketUN < 0) return;
        d.socketUrl = path;
        d.listening = true;
        d.watcherUN = d.makeWatcher(d.socketUN, AF_UNIX);
        d.watcherUN->arm(FDWatcher::Read);
        d.flags |= kStateStarted;
        ok = true;
    });
    if (!ok && error) *error = err;
    return ok;
}

// --- connecting

bool GCDStreamSocket::connectToHost(const std::string& host, uint16_t port, QVError* error) {
    return connectToHost(host, port, std::nullopt, -1, error);
}

bool GCDStreamSocket::connectToHost(const std::string& host, uint16_t port, double timeout,
                                    QVError* error) {
    return connectToHost(host, port, std::nullopt, timeout, error);
}

bool GCDStreamSocket::connectToHost(const std::string& host, uint16_t port,
                                    const std::optional<std::string>& viaInterface, double timeout,
                                    QVError* error) {
    bool ok = false;
    QVError err;
    impl_->runSync([&] {
        auto& d = *impl_;
        if (host.empty()) {
            err = gcdBadParamError(
                "Invalid host parameter (nil or \"\"). Should be a domain name or IP address "
                "string.");
            return;
        }
        if (!d.preConnectChecks(viaInterface, &err)) return;
        d.flags |= kStateStarted;
        int32_t index = d.stateIndex;
        auto weak = d.self;
        Queue::global()->async([weak, host, port, index] {
            QVError lookupError;
            std::vector<Bytes> addresses;
            {
                qv::dispatch::BlockingScope blocking;
                addresses = GCDStreamSocket::lookupHost(host, port, &lookupError);
            }
            auto s = weak.lock();
            if (!s) return;
            if (addresses.empty()) {
                s->impl_->post(
                    [index, lookupError](Impl& impl) { impl.lookupDidFail(index, lookupError); });
                return;
            }
            std::optional<SockAddr> a4, a6;
            for (auto& a : addresses) {
                if (!a4 && isIPv4Address(a)) a4 = a;
                if (!a6 && isIPv6Address(a)) a6 = a;
            }
            s->impl_->post([index, a4, a6](Impl& impl) { impl.lookupDidSucceed(index, a4, a6); });
        });
        d.startConnectTimeout(timeout);
        ok = true;
    });
    if (!ok && error) *error = err;
    return ok;
}

bool GCDStreamSocket::connectToUrl(const std::string& path, double timeout, QVError* error) {
    bool ok = false;
    QVError err;
    bool reportError = true;
    impl_->runSync([&] {
        auto& d = *impl_;
        if (path.empty()) {
            err = gcdBadParamError("Invalid unix domain socket url.");
            return;
        }
        if (!d.delegateReady("connect", &err) || !d.notStarted("connect", &err)) return;
        auto address = unixAddress(path);
        if (!address) {
            err = gcdBadParamError(kInterfaceUnknown);
            return;
        }
        d.connectInterfaceUN = address;
        d.readQueue.clear();
        d.writeQueue.clear();
        d.flags |= kStateStarted;

        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // The delegate hears the error; the caller gets a bare failure.
            d.closeWithError(gcdErrnoError(errno, "Error in socket() function"));
            reportError = false;
            return;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setNonBlocking(fd);
        d.socketUN = fd;
        d.watcherUN = d.makeWatcher(fd, AF_UNIX);
        int32_t index = d.stateIndex;
        int result = ::connect(fd, reinterpret_cast<const sockaddr*>(address->data()),
                               static_cast<socklen_t>(address->size()));
        if (result == 0) {
            d.post([index](Impl& impl) { impl.didConnect(index); });
        } else if (errno == EINPROGRESS || errno == EAGAIN) {
            d.watcherUN->arm(FDWatcher::Write);
        } else {
            QVError connectError = gcdErrnoError(errno, "Error in connect() function");
            QVLOG(QVLogSectionNone, QVLogLevelVerbose, "connect: %s", connectError.message.c_str());
            d.post([index, connectError](Impl& impl) { impl.didNotConnect(index, connectError); });
        }
        d.startConnectTimeout(timeout);
        ok = true;
    });
    if (!ok && error && reportError) *error = err;
    return ok;
}

// --- state

bool GCDStreamSocket::isDisconnected() const {
    return readOnQueue<bool>(*impl_, [&] { return !(impl_->flags & kStateStarted); });
}
bool GCDStreamSocket::isConnected() const {
    return readOnQueue<bool>(*impl_, [&] { return (impl_->flags & kStateConnected) != 0; });
}
bool GCDStreamSocket::isSecure() const {
    return readOnQueue<bool>(*impl_, [&] { return (impl_->flags & kStateSecure) != 0; });
}
bool GCDStreamSocket::isIPv4() const {
    return readOnQueue<bool>(*impl_, [&] { return impl_->socket4FD >= 0; });
}
bool GCDStreamSocket::isIPv6() const {
    return readOnQueue<bool>(*impl_, [&] { return impl_->socket6FD >= 0; });
}

namespace {

// The peer's (or our own) address of the connected IP socket.
std::optional<sockaddr_storage> ipEndpoint(const GCDStreamSocket::Impl& impl, bool peer) {
    sockaddr_storage a{};
    int fd = impl.socket4FD >= 0 ? impl.socket4FD : impl.socket6FD;
    if (!(peer ? peerAddress(fd, &a) : ownAddress(fd, &a))) return std::nullopt;
    return a;
}

std::optional<std::string> ipHost(const GCDStreamSocket::Impl& impl, bool peer) {
    auto a = ipEndpoint(impl, peer);
    return a ? hostOf(*a) : std::nullopt;
}

uint16_t ipPort(const GCDStreamSocket::Impl& impl, bool peer) {
    auto a = ipEndpoint(impl, peer);
    return a ? portOf(*a) : 0;
}

// The raw address, looked up on the IPv6 socket first.
GCDStreamSocket::Bytes ipAddressBytes(const GCDStreamSocket::Impl& impl, bool peer) {
    sockaddr_storage a{};
    int fd = impl.socket6FD >= 0 ? impl.socket6FD : impl.socket4FD;
    socklen_t len = sizeof a;
    if (fd < 0) return {};
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return {};
    return toBytes(&a, len);
}

}  // namespace

std::optional<std::string> GCDStreamSocket::connectedHost() const {
    return readOnQueue<std::optional<std::string>>(*impl_, [&] { return ipHost(*impl_, true); });
}

uint16_t GCDStreamSocket::connectedPort() const {
    return readOnQueue<uint16_t>(*impl_, [&] { return ipPort(*impl_, true); });
}

std::optional<std::string> GCDStreamSocket::localHost() const {
    return readOnQueue<std::optional<std::string>>(*impl_, [&] { return ipHost(*impl_, false); });
}

uint16_t GCDStreamSocket::localPort() const {
    return readOnQueue<uint16_t>(*impl_, [&] { return ipPort(*impl_, false); });
}

std::optional<std::string> GCDStreamSocket::connectedUrl() const {
    return readOnQueue<std::optional<std::string>>(*impl_, [&]() -> std::optional<std::string> {
        sockaddr_storage a{};
        if (!peerAddress(impl_->socketUN, &a) || a.ss_family != AF_UNIX) return std::nullopt;
        return std::string(reinterpret_cast<const sockaddr_un*>(&a)->sun_path);
    });
}

GCDStreamSocket::Bytes GCDStreamSocket::connectedAddress() const {
    return readOnQueue<Bytes>(*impl_, [&] { return ipAddressBytes(*impl_, true); });
}

GCDStreamSocket::Bytes GCDStreamSocket::localAddress() const {
    return readOnQueue<Bytes>(*impl_, [&] { return ipAddressBytes(*impl_, false); });
}

// --- closing

void GCDStreamSocket::disconnect() {
    impl_->runSync([&] {
        if (impl_->flags & kStateStarted) impl_->closeWithError(std::nullopt);
    });
}

void GCDStreamSocket::Impl::resetOnClose() {
    if (!(flags & kStateConnected) || listening) return;
    const int fd = connectedFD();
    if (fd < 0) return;
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void GCDStreamSocket::Impl::disconnectWithoutWaiting(std::shared_ptr<GCDStreamSocket> socket,
                                                     bool reset) {
    if (!socket) return;
    Impl& d = *socket->impl_;
    if (d.onSocketQueue()) {
        if (!(d.flags & kStateStarted)) return;
        if (reset) d.resetOnClose();
        d.closeWithError(std::nullopt);
        return;
    }
    auto queue = d.socketQueue;
    queue->async([socket = std::move(socket), reset]() mutable {
        Impl& impl = *socket->impl_;
        if (impl.flags & kStateStarted) {
            if (reset) impl.resetOnClose();
            impl.closeWithError(std::nullopt);
        }
        // The last owner may be this block: the socket then goes here, on
        // its own queue, without waiting for it.
        socket.reset();
    });
}

namespace {
void disconnectAfter(GCDStreamSocket::Impl& impl, uint32_t closeFlags) {
    impl.post([closeFlags](GCDStreamSocket::Impl& d) {
        if (!(d.flags & kStateStarted)) return;
        d.flags |= kStateNoNewIO | closeFlags;
        d.maybeClose();
    });
}
}  // namespace

void GCDStreamSocket::closeWriteStreamAfterWriting() {
    // Posted even on the socket queue: writes asked before it there are
    // queued by then, and it goes behind them.
    impl_->post([](Impl& d) {
        if (!(d.flags & kStateStarted) || (d.flags & kStateNoNewIO)) return;
        if (d.flags & (kStateCloseWriteAfterWrites | kStateWriteClosed)) return;
        d.flags |= kStateCloseWriteAfterWrites;
        d.maybeDequeueWrite();
    });
}

void GCDStreamSocket::disconnectAfterReading() { disconnectAfter(*impl_, kStateCloseAfterReads); }
void GCDStreamSocket::disconnectAfterWriting() { disconnectAfter(*impl_, kStateCloseAfterWrites); }
void GCDStreamSocket::disconnectAfterReadingAndWriting() {
    disconnectAfter(*impl_, kStateCloseAfterReads | kStateCloseAfterWrites);
}

void GCDStreamSocket::performBlock(const std::function<void()>& block) { impl_->runSync(block); }

int GCDStreamSocket::socketFD() const {
    if (!impl_->onSocketQueue()) return -1;
    return impl_->socket4FD >= 0 ? impl_->socket4FD : impl_->socket6FD;
}
int GCDStreamSocket::socket4FD() const { return impl_->onSocketQueue() ? impl_->socket4FD : -1; }
int GCDStreamSocket::socket6FD() const { return impl_->onSocketQueue() ? impl_->socket6FD : -1; }

const GCDStreamSocket::Bytes& GCDStreamSocket::CRLFData() {
    static const Bytes data{'\r', '\n'};
    return data;
}
const GCDStreamSocket::Bytes& GCDStreamSocket::CRData() {
    static const Bytes data{'\r'};
    return data;
}
const GCDStreamSocket::Bytes& GCDStreamSocket::LFData() {
    static const Bytes data{'\n'};
    return data;
}
const GCDStreamSocket::Bytes& GCDStreamSocket::ZeroData() {
    static const Bytes data{0};
    return data;
}

// --- addresses

void qv::detail::interfaceAddresses(const std::optional<std::string>& interface, uint16_t port,
                                    std::optional<std::vector<uint8_t>>* address4,
                                    std::optional<std::vector<uint8_t>>* address6) {
    getInterfaceAddresses(interface, port, address4, address6);
}

std::vector<GCDStreamSocket::Bytes> GCDStreamSocket::lookupHost(const std::string& host,
                                                                uint16_t port, QVError* error) {
    if (host == "localhost" || host == "loopback") {
        return {makeIPv4(INADDR_LOOPBACK, port), makeIPv6(in6addr_loopback, port)};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (code != 0) {
        if (error) *error = gcdGaiError(code);
        return {};
    }
    std::vector<Bytes> result;
    for (addrinfo* it = list; it; it = it->ai_next) {
        if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
            result.push_back(toBytes(it->ai_addr, sizeof(sockaddr_in)));
        } else if (it->ai_family == AF_INET6 && it->ai_addrlen >= sizeof(sockaddr_in6)) {
            Bytes a = toBytes(it->ai_addr, sizeof(sockaddr_in6));
            if (reinterpret_cast<sockaddr_in6*>(a.data())->sin6_port == 0) setPort(a, port);
            result.push_back(std::move(a));
        }
    }
    freeaddrinfo(list);
    if (result.empty() && error) *error = gcdGaiError(EAI_FAIL);
    return result;
}

bool GCDStreamSocket::getHost(std::string* host, uint16_t* port, int* family,
                              std::span<const uint8_t> address) {
    sockaddr_storage storage{};
    if (isIPv4Address(address)) {
        std::memcpy(&storage, address.data(), sizeof(sockaddr_in));
    } else if (isIPv6Address(address)) {
        std::memcpy(&storage, address.data(), sizeof(sockaddr_in6));
    } else {
        return false;
    }
    if (host) *host = hostOf(storage).value_or("");
    if (port) *port = portOf(storage);
    if (family) *family = storage.ss_family;
    return true;
}

std::string GCDStreamSocket::hostFromAddress(std::span<const uint8_t> address) {
    std::string host;
    return getHost(&host, nullptr, nullptr, address) ? host : std::string();
}

uint16_t GCDStreamSocket::portFromAddress(std::span<const uint8_t> address) {
    uint16_t port = 0;
    return getHost(nullptr, &port, nullptr, address) ? port : 0;
}

bool GCDStreamSocket::isIPv4Address(std::span<const uint8_t> address) {
    if (address.size() < sizeof(sockaddr_in)) return false;
    sa_family_t family;
    std::memcpy(&family, address.data() + offsetof(sockaddr, sa_family), sizeof family);
    return family == AF_INET;
}

bool GCDStreamSocket::isIPv6Address(std::span<const uint8_t> address) {
    if (address.size() < sizeof(sockaddr_in6)) return false;
    sa_family_t family;
    std::memcpy(&family, address.data() + offsetof(sockaddr, sa_family), sizeof family);
    return family == AF_INET6;
}
