#include "QVSSHSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "QVNetworkUtils.h"
#include "QVEngineFacts.h"
#include "QVQueueManager.h"
#include "QVSSHChannel.h"
#include "QVSSHHostKey.h"
#include "QVSSHKeyPair.h"
#include "QVSocketEventLoop.h"
#include "QVTCPSocketProtocol.h"

// The library's own packet reader: it reads and processes every packet the
// socket holds (window adjustments, channel data and closes, key
// re-exchange, global requests). The public interface only reaches it
// through a channel; the session must also take packets in while it carries
// no channel. The static build of the library exports it.
extern "C" int _libssh2_transport_read(LIBSSH2_SESSION* session);

namespace {

using Clock = std::chrono::steady_clock;
using qv::detail::FDWatcher;

constexpr size_t kTransportReadAhead = 256 * 1024;

void initLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        libssh2_init(0);
        std::atexit([] { libssh2_exit(); });
    });
}

LIBSSH2_SEND_FUNC(sendCallback) {
    (void)socket;
    (void)flags;
    return static_cast<QVSSHSession*>(*abstract)->librarySend(buffer, length);
}

LIBSSH2_RECV_FUNC(receiveCallback) {
    (void)socket;
    (void)flags;
    return static_cast<QVSSHSession*>(*abstract)->libraryReceive(buffer, length);
}

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// A secret held by an authentication step, wiped when the step goes.
std::shared_ptr<std::string> secretText(std::string text) {
    return std::shared_ptr<std::string>(new std::string(std::move(text)), [](std::string* secret) {
        OPENSSL_cleanse(secret->data(), secret->size());
        delete secret;
    });
}

std::vector<std::string> splitMethods(const char* list) {
    std::vector<std::string> methods;
    std::string current;
    auto flush = [&] {
        const auto first = current.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const auto last = current.find_last_not_of(" \t\r\n");
            methods.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    for (const char* p = list; *p; ++p) {
        if (*p == ',')
            flush();
        else
            current.push_back(*p);
    }
    flush();
    return methods;
}

bool isLoopback(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
}

// Pins a connection to one interface: the device binding when allowed, else
// the unicast-interface option that steers the route.
void bindToInterfaceIndex(int fd, int family, uint32_t index) {
    int value = static_cast<int>(index);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return;
    if (family == AF_INET) {
        uint32_t networkOrder = htonl(index);
        setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &networkOrder, sizeof networkOrder);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value);
    }
}

// Loopback stays unbound; a scoped IPv6 address uses its own scope; anything
// else leaves through the physical egress while the engine's TUN device
// carries the default route (as every raw socket of the engine does).
void bindForAddress(int fd, const sockaddr_storage& storage) {
    if (isLoopback(storage)) return;
    if (storage.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (a6->sin6_scope_id != 0) {
            bindToInterfaceIndex(fd, AF_INET6, a6->sin6_scope_id);
            return;
        }
    }
    if (!QVEngineFacts::current().tunActive()) return;
    uint32_t index4 = 0, index6 = 0;
    QVEngineFacts::current().physicalEgressIndexes(&index4, &index6);
    uint32_t index =
        storage.ss_family == AF_INET ? (index4 ? index4 : index6) : (index6 ? index6 : index4);
    if (index != 0) bindToInterfaceIndex(fd, storage.ss_family, index);
}

}  // namespace

std::chrono::nanoseconds ssh_connect_address_wait(std::chrono::nanoseconds remaining,
                                                  size_t addressesLeft) {
    if (remaining <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
    const auto share = remaining / static_cast<int64_t>(std::max<size_t>(addressesLeft, 1));
    return std::min(std::max<std::chrono::nanoseconds>(share, std::chrono::milliseconds(100)),
                    remaining);
}

// ---- Transport link ------------------------------------------------------------

// Receives the stream socket's callbacks and moves them onto the session
// queue; holds the session weakly.
struct QVSSHSession::TransportLink : public QVTCPSocketDelegate {
    std::weak_ptr<QVSSHSession> session;
    uint64_t connection = 0;

    template <class Work>
    void post(Work work) {
        auto s = session.lock();
        if (!s) return;
        std::weak_ptr<QVSSHSession> weak = s;
        const uint64_t serial = connection;
        s->queue_->async([weak, serial, work = std::move(work)]() mutable {
            auto self = weak.lock();
            if (self && self->connection_ == serial) work(*self);
        });
    }

    void didConnectWith(QVTCPSocketProtocol*) override {
        post([](QVSSHSession& s) { s.transportDidConnect(); });
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        post([data = std::move(data)](QVSSHSession& s) mutable {
            s.transportDidRead(std::move(data));
        });
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        post([](QVSSHSession& s) { s.transportDidWrite(); });
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) override {
        post([error](QVSSHSession& s) { s.transportDidDisconnect(error); });
    }
};

// ---- Construction -----------------------------------------------------------------

std::shared_ptr<QVSSHSession> QVSSHSession::initWithHost(
    std::string host, uint16_t port, std::string user, QVSSHSessionOptions options,
    std::weak_ptr<QVSSHSessionDelegate> delegate, QueuePtr sessionQueue) {
    initLibraryOnce();
    if (!sessionQueue)
        sessionQueue = QVQueueManager::createQueueWithLabel("com.qvnetkit.ssh.session_queue");
    std::shared_ptr<QVSSHSession> session(new QVSSHSession(
        std::move(host), port, std::move(user), std::move(options), std::move(sessionQueue)));
    session->setDelegate(std::move(delegate));
    return session;
}

QVSSHSession::QVSSHSession(std::string host, uint16_t port, std::string user,
                           QVSSHSessionOptions options, QueuePtr queue)
    : host_(std::move(host)),
      port_(port),
      username_(std::move(user)),
      options_(std::move(options)),
      queue_(std::move(queue)) {}

QVSSHSession::~QVSSHSession() {
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    shuttingDown_ = true;
    if (raw_) {
        for (auto* raw : closingChannels_) libssh2_channel_free(raw);
        libssh2_session_free(raw_);
        raw_ = nullptr;
    }
    closeConnectionResources();
}

std::string QVSSHSession::description() const {
    return username_ + "@" + host_ + ":" + std::to_string(port_);
}

std::shared_ptr<QVSSHSessionDelegate> QVSSHSession::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void QVSSHSession::setDelegate(std::weak_ptr<QVSSHSessionDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

bool QVSSHSession::isDisconnected() const {
    const int64_t s = stage();
    return s == QVSSHSessionStageCreated || s == QVSSHSessionStageDisconnected;
}

bool QVSSHSession::isConnecting() const {
    const int64_t s = stage();
    return s >= QVSSHSessionStageConnecting && s <= QVSSHSessionStageAuthenticating;
}

bool QVSSHSession::isConnected() const { return stage() == QVSSHSessionStageAuthenticated; }

// ---- Queue ----------------------------------------------------------------------

bool QVSSHSession::isOnSessionQueue() const { return queue_->isCurrent(); }

void QVSSHSession::dispatchSyncOnSessionQueue(const Block& block) {
    if (isOnSessionQueue())
        block();
    else
        queue_->sync(block);
}

void QVSSHSession::dispatchAsyncOnSessionQueue(Block block) {
    if (isOnSessionQueue())
        block();
    else
        queue_->async(std::move(block));
}

QVError QVSSHSession::coreError(int64_t code, std::string message) const {
    return {QVSSHCoreErrorDomain, code, std::move(message)};
}

std::optional<QVError> QVSSHSession::lastLibraryError() const {
    if (!raw_) return std::nullopt;
    char* message = nullptr;
    int length = 0;
    const int code = libssh2_session_last_error(raw_, &message, &length, 0);
    if (code == 0) return std::nullopt;
    return QVError{QVSSHLibsshErrorDomain, code,
                   message ? std::string(message, static_cast<size_t>(length)) : std::string()};
}

std::optional<QVError> QVSSHSession::libsshError() {
    std::optional<QVError> error;
    dispatchSyncOnSessionQueue([&] { error = lastLibraryError(); });
    return error;
}

void QVSSHSession::disconnectWithLibraryError() { doDisconnectWithError(lastLibraryError()); }

void QVSSHSession::disconnectIfNeeded() {
    dispatchSyncOnSessionQueue([] {});
}

// ---- Connecting -------------------------------------------------------------------

bool QVSSHSession::claimConnect(double seconds) {
    int64_t current = stage_.load();
    while (current == QVSSHSessionStageCreated || current == QVSSHSessionStageDisconnected) {
        if (stage_.compare_exchange_weak(current, QVSSHSessionStageConnecting)) {
            timeout_ = seconds > 0 ? seconds : 120;
            return true;
        }
    }
    return false;
}

void QVSSHSession::connectWithTimeout(double seconds) {
    connectWithTimeout(seconds, FileDescriptorBlock());
}

void QVSSHSession::connectWithTimeout(double seconds, FileDescriptorBlock provider) {
    if (!claimConnect(seconds)) return;
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    queue_->async([weak, provider = std::move(provider)] {
        auto self = weak.lock();
        if (!self || self->stage() != QVSSHSessionStageConnecting) return;
        ++self->connection_;
        self->startConnectWatchdog();
        if (!provider) {
            self->resolveAndConnect();
            return;
        }
        QVError error;
        const int fd = provider(&error);
        if (fd < 0) {
            self->doDisconnectWithError(
                error.domain.empty()
                    ? self->coreError(QVSSHErrorConnectionFailed, "Failed to create socket")
                    : error);
            return;
        }
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            ::close(fd);
            self->doDisconnectWithError(
                self->coreError(QVSSHErrorConnectionFailed, "Failed to create socket"));
            return;
        }
        self->startLibrarySession(fd);
    });
}

void QVSSHSession::connectWithTimeout(double seconds,
                                      std::shared_ptr<QVTCPSocketProtocol> transport) {
    if (!transport) {
        connectWithTimeout(seconds, FileDescriptorBlock([](QVError*) { return -1; }));
        return;
    }
    if (!claimConnect(seconds)) return;
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    queue_->async([weak, transport = std::move(transport)]() mutable {
        auto self = weak.lock();
        if (!self || self->stage() != QVSSHSessionStageConnecting) return;
        ++self->connection_;
        self->startConnectWatchdog();
        self->startTransport(std::move(transport));
    });
}

void QVSSHSession::startConnectWatchdog() {
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    const uint64_t serial = connection_;
    const auto limit = std::chrono::duration<double>(timeout());
    queue_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(limit), [weak, serial] {
        auto self = weak.lock();
        if (!self || self->connection_ != serial || !self->isConnecting()) return;
        self->doDisconnectWithError(
            self->coreError(QVSSHErrorTimeout,
                            formatText("Timeout, server %s not responding", self->host_.c_str())));
    });
}

void QVSSHSession::resolveAndConnect() {
    const std::string host = QVNetworkUtils::formatURLHost(host_);
    // Literal addresses need no lookup.
    Address literal;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&literal.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port_);
        literal.length = sizeof(sockaddr_in);
        connectAddresses({literal});
        return;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal.storage);
    uint32_t scope = 0;
    if (QVNetworkUtils::parseIPv6Host(host, v6->sin6_addr.s6_addr, &scope)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port_);
        v6->sin6_scope_id = scope;
        literal.length = sizeof(sockaddr_in6);
        connectAddresses({literal});
        return;
    }
    // A name: the system resolver, as blocking work on the pool.
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    const uint64_t serial = connection_;
    const uint16_t port = port_;
    qv::dispatch::Queue::global()->async([weak, serial, host, port] {
        std::vector<Address> addresses;
        std::string failure;
        {
            qv::dispatch::BlockingScope blocking;
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            addrinfo* list = nullptr;
            const int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
            if (code != 0) {
                failure = gai_strerror(code);
            } else {
                for (addrinfo* it = list; it; it = it->ai_next) {
                    if ((it->ai_family != AF_INET && it->ai_family != AF_INET6) ||
                        it->ai_addrlen > sizeof(sockaddr_storage))
                        continue;
                    Address a;
                    std::memcpy(&a.storage, it->ai_addr, it->ai_addrlen);
                    a.length = static_cast<socklen_t>(it->ai_addrlen);
                    addresses.push_back(a);
                }
                freeaddrinfo(list);
                if (addresses.empty()) failure = gai_strerror(EAI_NONAME);
            }
        }
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, serial, addresses = std::move(addresses), failure] {
            auto self = weak.lock();
            if (!self || self->connection_ != serial || !self->isConnecting()) return;
            if (addresses.empty()) {
                self->doDisconnectWithError(self->coreError(QVSSHErrorConnectionFailed,
                                                            "Failed to resolve host: " + failure));
                return;
            }
            self->connectAddresses(addresses);
        });
    });
}

void QVSSHSession::connectAddresses(std::vector<Address> addresses) {
    addresses_ = std::move(addresses);
    addressIndex_ = 0;
    lastConnectError_ = 0;
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(timeout()));
    tryNextAddress();
}

void QVSSHSession::tryNextAddress() {
    while (addressIndex_ < addresses_.size()) {
        const auto now = Clock::now();
        if (addressIndex_ > 0 && now >= deadline_) break;
        const Address address = addresses_[addressIndex_++];
        const int family = address.storage.ss_family;
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            lastConnectError_ = errno;
            continue;
        }
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            lastConnectError_ = errno;
            ::close(fd);
            continue;
        }
        bindForAddress(fd, address.storage);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
            0) {
            startLibrarySession(fd);
            return;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            lastConnectError_ = errno;
            ::close(fd);
            continue;
        }
        const auto wait =
            ssh_connect_address_wait(deadline_ - now, addresses_.size() - (addressIndex_ - 1));
        connectingFD_ = fd;
        const uint64_t attempt = ++attempt_;
        std::weak_ptr<QVSSHSession> weak = weak_from_this();
        const uint64_t serial = connection_;
        watcher_ = std::make_unique<FDWatcher>(fd, queue_, [weak, serial](unsigned events) {
            auto self = weak.lock();
            if (self && self->connection_ == serial) self->onSocketEvents(events);
        });
        watcher_->arm(FDWatcher::Write);
        queue_->after(wait, [weak, serial, attempt] {
            auto self = weak.lock();
            if (!self || self->connection_ != serial || self->attempt_ != attempt ||
                self->connectingFD_ < 0)
                return;
            self->addressAttemptEnded(ETIMEDOUT);
        });
        return;
    }
    QVError error;
    if (lastConnectError_ == ETIMEDOUT)
        error = coreError(QVSSHErrorTimeout,
                          formatText("Timeout, server %s not responding", host_.c_str()));
    else if (lastConnectError_ != 0)
        error = coreError(QVSSHErrorConnectionFailed, std::strerror(lastConnectError_));
    else
        error = coreError(QVSSHErrorConnectionFailed, "Failed to connect");
    doDisconnectWithError(error);
}

void QVSSHSession::addressAttemptEnded(int error) {
    ++attempt_;
    if (watcher_) {
        watcher_->close();
        watcher_.reset();
    }
    if (connectingFD_ >= 0) ::close(connectingFD_);
    connectingFD_ = -1;
    lastConnectError_ = error;
    tryNextAddress();
}

void QVSSHSession::onConnectWritable() {
    watcher_->willTry(FDWatcher::Write);
    pollfd p{connectingFD_, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        watcher_->arm(FDWatcher::Write);  // not ready yet
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(connectingFD_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        addressAttemptEnded(error);
        return;
    }
    const int fd = connectingFD_;
    connectingFD_ = -1;
    ++attempt_;
    startLibrarySession(fd);
}

void QVSSHSession::startTransport(std::shared_ptr<QVTCPSocketProtocol> transport) {
    transport_ = std::move(transport);
    link_ = std::make_shared<TransportLink>();
    link_->session = weak_from_this();
    link_->connection = connection_;
    transport_->setDelegate(link_);
    transport_->connectTo(host_, port_, false, "", false, false);
}

void QVSSHSession::transportDidConnect() {
    if (stage() != QVSSHSessionStageConnecting || raw_) return;
    // The library wants a descriptor number even though every byte goes
    // through our callbacks; it only looks at its flags.
    const int placeholder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (placeholder < 0) {
        doDisconnectWithError(coreError(QVSSHErrorConnectionFailed, "Failed to create socket"));
        return;
    }
    startLibrarySession(placeholder);
}

void QVSSHSession::startLibrarySession(int fd) {
    raw_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!raw_) {
        ::close(fd);
        doDisconnectWithError(
            coreError(QVSSHErrorSessionCreationFailed, "Failed to create SSH session"));
        return;
    }
    fd_ = fd;
    libssh2_session_callback_set(raw_, LIBSSH2_CALLBACK_SEND,
                                 reinterpret_cast<void*>(sendCallback));
    libssh2_session_callback_set(raw_, LIBSSH2_CALLBACK_RECV,
                                 reinterpret_cast<void*>(receiveCallback));
    libssh2_session_set_blocking(raw_, 0);
    if (!options_.keyExchangeAlgorithms.empty())
        libssh2_session_method_pref(raw_, LIBSSH2_METHOD_KEX,
                                    options_.keyExchangeAlgorithms.c_str());
    if (!options_.hostKeyAlgorithms.empty())
        libssh2_session_method_pref(raw_, LIBSSH2_METHOD_HOSTKEY,
                                    options_.hostKeyAlgorithms.c_str());
    if (!options_.encryptionCiphers.empty()) {
        libssh2_session_method_pref(raw_, LIBSSH2_METHOD_CRYPT_CS,
                                    options_.encryptionCiphers.c_str());
        libssh2_session_method_pref(raw_, LIBSSH2_METHOD_CRYPT_SC,
                                    options_.encryptionCiphers.c_str());
    }
    if (!transport_ && !watcher_) {
        std::weak_ptr<QVSSHSession> weak = weak_from_this();
        const uint64_t serial = connection_;
        watcher_ = std::make_unique<FDWatcher>(fd, queue_, [weak, serial](unsigned events) {
            auto self = weak.lock();
            if (self && self->connection_ == serial) self->onSocketEvents(events);
        });
    }
    continueHandshake();
}

void QVSSHSession::continueHandshake() {
    const int rc = libssh2_session_handshake(raw_, fd_.load());
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        armWatcher();
        return;
    }
    if (rc != 0) {
        disconnectWithLibraryError();
        return;
    }
    handshakeDone_ = true;
    doConnect();
}

// ---- After the handshake ------------------------------------------------------

void QVSSHSession::doConnect() {
    const uint64_t serial = connection_;
    auto stillCurrent = [&] {
        return connection_ == serial && stage() == QVSSHSessionStageConnecting;
    };
    auto owner = delegate();
    const char* banner = libssh2_session_banner_get(raw_);
    const std::string serverBanner = banner ? banner : "";
    if (owner) {
        owner->sessionDidReceiveServerBanner(this, serverBanner, "", 2);
        if (!stillCurrent()) return;
        owner->sessionDidNegotiateWithHMAC(this, std::nullopt, std::nullopt, std::nullopt);
        if (!stillCurrent()) return;
    }
    QVError error;
    auto hostKey = QVSSHHostKey::initWithRawSession(raw_, &error);
    if (!hostKey) {
        doDisconnectWithError(error);
        return;
    }
    const bool trusted = owner && owner->sessionShouldTrustHostKey(this, hostKey);
    if (!stillCurrent()) return;
    if (!trusted) {
        doDisconnectWithError(
            coreError(QVSSHErrorHostKeyVerificationFailed, "Server host key verification failed"));
        return;
    }
    stage_ = QVSSHSessionStageHostKeyTrusted;
    preAuthenticate();
}

void QVSSHSession::preAuthenticate() {
    if (libssh2_userauth_authenticated(raw_)) {
        didAuthenticate();
        return;
    }
    const char* list =
        libssh2_userauth_list(raw_, username_.c_str(), static_cast<unsigned int>(username_.size()));
    if (!list && libssh2_session_last_errno(raw_) == LIBSSH2_ERROR_EAGAIN) {
        armWatcher();
        return;
    }
    if (!list && libssh2_userauth_authenticated(raw_)) {
        // The server let the user in without authentication.
        didAuthenticate();
        return;
    }
    std::vector<std::string> methods;
    if (list) methods = splitMethods(list);
    if (methods.empty()) methods = {"password", "publickey", "keyboard-interactive"};

    const uint64_t serial = connection_;
    auto owner = delegate();
    const char* banner = libssh2_session_banner_get(raw_);
    if (owner && banner && *banner) {
        owner->sessionDidReceiveIssueBanner(this, banner);
        if (connection_ != serial || stage() != QVSSHSessionStageHostKeyTrusted) return;
    }
    const bool handled =
        owner && owner->sessionAuthenticateWithAllowedMethods(this, methods, false);
    if (handled || connection_ != serial || stage() != QVSSHSessionStageHostKeyTrusted) return;
    libssh2_session_set_last_error(raw_, LIBSSH2_ERROR_AUTHENTICATION_FAILED,
                                   "No authentication method was chosen");
    disconnectWithLibraryError();
}

void QVSSHSession::startAuthentication(std::function<int()> step) {
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    dispatchAsyncOnSessionQueue([weak, step = std::move(step)]() mutable {
        auto self = weak.lock();
        if (!self || !self->raw_) return;
        const int64_t s = self->stage();
        if (s != QVSSHSessionStageHostKeyTrusted && s != QVSSHSessionStageAuthenticating) return;
        self->stage_ = QVSSHSessionStageAuthenticating;
        self->authBlock_ = std::move(step);
        self->runAuthenticationStep();
    });
}

void QVSSHSession::runAuthenticationStep() {
    if (!authBlock_) return;
    const int rc = authBlock_();
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        armWatcher();
        return;
    }
    authBlock_ = nullptr;
    if (rc == 0)
        didAuthenticate();
    else
        disconnectWithLibraryError();
}

void QVSSHSession::authenticateWithAskPassword(const AskPassword& askPassword) {
    auto password = secretText(askPassword ? askPassword() : std::string());
    startAuthentication([this, password] {
        return libssh2_userauth_password_ex(
            raw_, username_.c_str(), static_cast<unsigned int>(username_.size()), password->c_str(),
            static_cast<unsigned int>(password->size()), nullptr);
    });
}

void QVSSHSession::authenticateWithKeyPair(std::shared_ptr<QVSSHKeyPair> keyPair) {
    // The library reads the key text up to a terminating zero, whatever
    // length it is given; the copy is wiped when the step goes.
    std::shared_ptr<std::string> pem;
    if (keyPair && !keyPair->privateKeyPEM().empty()) {
        const auto& bytes = keyPair->privateKeyPEM();
        pem = secretText(std::string(bytes.begin(), bytes.end()));
    }
    startAuthentication([this, pem] {
        if (!pem) {
            libssh2_session_set_last_error(raw_, QVSSHErrorPrivateKeyInvalid,
                                           "Private key is empty or invalid");
            return static_cast<int>(QVSSHErrorPrivateKeyInvalid);
        }
        return libssh2_userauth_publickey_frommemory(raw_, username_.c_str(), username_.size(),
                                                     nullptr, 0, pem->c_str(), pem->size(),
                                                     nullptr);
    });
}

// Keyboard-interactive prompts reach the responder of the session being
// authenticated through the library session's abstract pointer, so sessions
// can answer prompts at the same time.
struct QVSSHSessionInteractive {
    static LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(respond) {
        auto* session = static_cast<QVSSHSession*>(*abstract);
        if (!session || !session->interactiveResponder_) return;
        auto text = [](const char* bytes, int length) -> std::optional<std::string> {
            if (!bytes || length < 0) return std::nullopt;
            return std::string(bytes, static_cast<size_t>(length));
        };
        std::vector<std::pair<std::string, bool>> list;
        for (int i = 0; i < num_prompts; ++i) {
            std::string prompt =
                prompts[i].text ? std::string(prompts[i].text, prompts[i].length) : std::string();
            list.emplace_back(std::move(prompt), prompts[i].echo != 0);
        }
        auto answers = session->interactiveResponder_(0, text(name, name_len),
                                                      text(instruction, instruction_len), list);
        for (int i = 0; i < num_prompts && static_cast<size_t>(i) < answers.size(); ++i) {
            const std::string& answer = answers[static_cast<size_t>(i)];
            char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
            if (!copy) continue;
            std::memcpy(copy, answer.data(), answer.size());
            copy[answer.size()] = '\0';
            responses[i].text = copy;
            responses[i].length = static_cast<unsigned int>(answer.size());
        }
    }
};

void QVSSHSession::authenticateWithAskInteractiveInfo(InteractiveResponder responder) {
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    dispatchAsyncOnSessionQueue([weak, responder = std::move(responder)]() mutable {
        if (auto self = weak.lock()) self->interactiveResponder_ = std::move(responder);
    });
    startAuthentication([this] {
        const int rc = libssh2_userauth_keyboard_interactive_ex(
            raw_, username_.c_str(), static_cast<unsigned int>(username_.size()),
            &QVSSHSessionInteractive::respond);
        if (rc != LIBSSH2_ERROR_EAGAIN) interactiveResponder_ = nullptr;
        return rc;
    });
}

void QVSSHSession::didAuthenticate() {
    stage_ = QVSSHSessionStageAuthenticated;
    setupHeartbeatTimer();
    const uint64_t serial = connection_;
    auto waiting = channels_;
    for (auto& channel : waiting) {
        if (channel->stage() == QVSSHChannelStageScheduled) channel->doOpen();
        if (connection_ != serial) return;
    }
    if (auto owner = delegate()) owner->sessionDidAuthenticateUser(this, std::nullopt);
    if (connection_ != serial) return;
    armWatcher();
    scheduleChannelPass();
}

// ---- Serving --------------------------------------------------------------------

// Each direction's report is handled on its own; a hang-up is a read, which
// finds the end of the stream or the error.
void QVSSHSession::onSocketEvents(unsigned events) {
    const uint64_t serial = connection_;
    if (events & FDWatcher::WriteEvent) onSocketEvent(FDWatcher::Write);
    if (connection_ != serial) return;
    if (events & (FDWatcher::ReadEvent | FDWatcher::Hangup)) onSocketEvent(FDWatcher::Read);
}

void QVSSHSession::onSocketEvent(int direction) {
    if (connectingFD_ >= 0) {
        onConnectWritable();
        return;
    }
    if (direction == FDWatcher::Write) {
        flushOutbound();
        return;
    }
    readArmed_ = false;
    onReadable();
}

void QVSSHSession::onReadable() {
    if (!raw_) return;
    const uint64_t serial = connection_;
    heartbeatCounter_ = options_.serverAliveCountMax;
    switch (stage()) {
        case QVSSHSessionStageConnecting:
            if (!handshakeDone_) continueHandshake();
            break;
        case QVSSHSessionStageHostKeyTrusted:
            preAuthenticate();
            break;
        case QVSSHSessionStageAuthenticating:
            runAuthenticationStep();
            break;
        case QVSSHSessionStageAuthenticated: {
            inPass_ = true;
            if (drainTransport()) processAuthenticatedChannels();
            inPass_ = false;
            break;
        }
        default:
            break;
    }
    if (connection_ == serial && stage() == QVSSHSessionStageAuthenticated) armWatcher();
}

void QVSSHSession::armWatcher() {
    if (transport_) {
        requestTransportRead();
        return;
    }
    if (watcher_ && !readArmed_) {
        readArmed_ = true;
        watcher_->arm(FDWatcher::Read);
    }
}

bool QVSSHSession::drainTransport() {
    if (!raw_) return false;
    int rc;
    do {
        rc = _libssh2_transport_read(raw_);
    } while (rc > 0);
    if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) return true;
    if (rc == LIBSSH2_ERROR_SOCKET_RECV || rc == LIBSSH2_ERROR_SOCKET_DISCONNECT)
        doDisconnectWithError(connectionClosedError());
    else
        doDisconnectWithError(
            coreError(QVSSHErrorConnectionFailed,
                      formatText("Connection to %s failed (libssh2 %d)", host_.c_str(), rc)));
    return false;
}

void QVSSHSession::scheduleChannelPass() {
    if (channelPassScheduled_) return;
    channelPassScheduled_ = true;
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->channelPassScheduled_ = false;
        self->processAuthenticatedChannels();
    });
}

void QVSSHSession::processAuthenticatedChannels() {
    if (stage() != QVSSHSessionStageAuthenticated || !raw_) return;
    const uint64_t serial = connection_;
    retryClosingChannels();
    // Every library call below may take in packets for any channel, also for
    // one this pass has served already; bytes arriving during the pass ask
    // for another one, since no readiness event will announce them.
    const uint64_t receivedBefore = bytesReceived_;
    const bool nested = inPass_;
    inPass_ = true;
    bool again = false;
    auto snapshot = channels_;
    for (auto& channel : snapshot) {
        switch (channel->stage()) {
            case QVSSHChannelStageClosed:
                std::erase(channels_, channel);
                break;
            case QVSSHChannelStageOpen:
                if (channel->doRead()) again = true;
                if (channel->isOpen() && channel->doWrite()) again = true;
                break;
            case QVSSHChannelStageScheduled:
                channel->doOpen();
                if (channel->isOpen()) again = true;
                break;
            default:
                break;
        }
        if (connection_ != serial) {
            inPass_ = nested;
            return;
        }
    }
    // A request whose channel was closed meanwhile still has to finish. Its
    // user may have let the channel go, leaving this the last reference,
    // which the request's end releases while the channel is still working.
    if (auto closing = opening_; closing && closing->stage() == QVSSHChannelStageClosed)
        closing->doOpen();
    inPass_ = nested;
    if (bytesReceived_ != receivedBefore) again = true;
    if (again && connection_ == serial) scheduleChannelPass();
}

bool QVSSHSession::beginOpening(QVSSHChannel* channel) {
    if (!opening_) {
        opening_ = channel->shared_from_this();
        return true;
    }
    return opening_.get() == channel;
}

void QVSSHSession::endOpening(const QVSSHChannel* channel) {
    if (opening_.get() != channel) return;
    opening_.reset();
    // The next channel waiting to open may go now.
    scheduleChannelPass();
}

void QVSSHSession::retireRawChannel(LIBSSH2_CHANNEL* channel) {
    if (!raw_) return;
    libssh2_channel_send_eof(channel);
    if (libssh2_channel_free(channel) == LIBSSH2_ERROR_EAGAIN) closingChannels_.push_back(channel);
}

void QVSSHSession::retryClosingChannels() {
    std::erase_if(closingChannels_, [](LIBSSH2_CHANNEL* channel) {
        return libssh2_channel_free(channel) != LIBSSH2_ERROR_EAGAIN;
    });
}

void QVSSHSession::scheduleChannelForOpening(std::shared_ptr<QVSSHChannel> channel) {
    if (!channel) return;
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    auto step = [weak, channel] {
        auto self = weak.lock();
        if (!self || self->isDisconnected()) {
            channel->doCloseWithError(self ? self->lastDisconnectError_ : std::nullopt);
            return;
        }
        self->channels_.push_back(channel);
        channel->setStage(QVSSHChannelStageScheduled);
        if (self->isConnected()) {
            channel->doOpen();
            if (channel->isOpen()) self->scheduleChannelPass();
        }
    };
    queue_->async(std::move(step));
}

std::shared_ptr<QVSSHDirectChannel> QVSSHSession::openDirectChannelWithTargetHost(
    const std::string& host, uint16_t port, std::weak_ptr<QVSSHChannelDelegate> delegate) {
    auto channel =
        std::make_shared<QVSSHDirectChannel>(weak_from_this(), host, port, std::move(delegate));
    scheduleChannelForOpening(channel);
    return channel;
}

void QVSSHSession::channelHasRaisedError(QVSSHChannel* channel, const QVError& error) {
    if (auto owner = delegate()) owner->sessionChannelHasRaisedError(this, channel, error);
}

void QVSSHSession::requestListeningOnAddress(const std::string&, uint16_t port,
                                             const ListenCompletion& completion) {
    if (completion)
        completion(false, port,
                   coreError(QVSSHErrorReverseForwardingUnsupported,
                             "Reverse port forwarding not supported"));
}

// ---- Socket callbacks -----------------------------------------------------------

ssize_t QVSSHSession::libraryReceive(void* buffer, size_t length) {
    if (shuttingDown_) return -ECONNRESET;
    if (transport_) {
        const size_t available = inbound_.size() - inboundOffset_;
        if (available == 0) {
            if (transportClosed_) {
                noteConnectionLost();
                return 0;
            }
            requestTransportRead();
            return -EAGAIN;
        }
        const size_t n = std::min(available, length);
        std::memcpy(buffer, inbound_.data() + inboundOffset_, n);
        inboundOffset_ += n;
        noteBytesReceived(n);
        if (inboundOffset_ == inbound_.size()) {
            inbound_.clear();
            inboundOffset_ = 0;
        }
        if (inbound_.size() - inboundOffset_ < kTransportReadAhead) requestTransportRead();
        return static_cast<ssize_t>(n);
    }
    if (watcher_) watcher_->willTry(FDWatcher::Read);
    const ssize_t n = ::recv(fd_.load(), buffer, length, 0);
    if (n > 0) {
        noteBytesReceived(static_cast<size_t>(n));
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -EAGAIN;
    const int error = n == 0 ? 0 : errno;
    noteConnectionLost();
    return n == 0 ? 0 : -error;
}

ssize_t QVSSHSession::librarySend(const void* buffer, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (transport_) {
        if (transportClosed_) return static_cast<ssize_t>(length);
        transport_->write(std::span<const uint8_t>(bytes, length), 0);
        transportWrites_.push_back(length);
        transportBacklog_ += length;
        return static_cast<ssize_t>(length);
    }
    size_t sent = 0;
    if (outboundOffset_ == outbound_.size()) {
        if (watcher_) watcher_->willTry(FDWatcher::Write);
        const ssize_t n = ::send(fd_.load(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            noteConnectionLost();
            return static_cast<ssize_t>(length);
        }
        sent = n > 0 ? static_cast<size_t>(n) : 0;
        if (sent == length) return static_cast<ssize_t>(length);
    }
    // The kernel is full: the rest waits here, in order, and the library
    // goes on as if it had been sent.
    if (shuttingDown_) return static_cast<ssize_t>(length);
    const bool wasEmpty = outboundOffset_ == outbound_.size();
    outbound_.insert(outbound_.end(), bytes + sent, bytes + length);
    if (wasEmpty) {
        lastOutboundProgress_ = Clock::now();
        if (watcher_) watcher_->arm(FDWatcher::Write);
        noteOutboundBacklog();
    }
    return static_cast<ssize_t>(length);
}

QVError QVSSHSession::connectionClosedError() const {
    return coreError(QVSSHErrorConnectionFailed,
                     formatText("Server %s closed the connection", host_.c_str()));
}

// The connection is gone: a failure of the session, reported to every
// channel alike once the library call that noticed it has returned.
void QVSSHSession::noteConnectionLost() {
    if (connectionLost_ || shuttingDown_) return;
    connectionLost_ = true;
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    const uint64_t serial = connection_;
    queue_->async([weak, serial] {
        auto self = weak.lock();
        if (self && self->connection_ == serial)
            self->doDisconnectWithError(self->connectionClosedError());
    });
}

// Packets taken in by a library call outside a channel pass (a channel
// write, open or close) may be meant for any channel; no readiness event will
// announce them.
void QVSSHSession::noteBytesReceived(size_t count) {
    bytesReceived_ += count;
    if (!inPass_ && stage() == QVSSHSessionStageAuthenticated) scheduleChannelPass();
}

bool QVSSHSession::outboundCongested() const {
    if (transport_) return transportBacklog_ > kOutboundBacklogLimit;
    return outbound_.size() - outboundOffset_ > kOutboundBacklogLimit;
}

void QVSSHSession::flushOutbound() {
    const bool wasCongested = outboundCongested();
    while (outboundOffset_ < outbound_.size()) {
        if (watcher_) watcher_->willTry(FDWatcher::Write);
        const ssize_t n = ::send(fd_.load(), outbound_.data() + outboundOffset_,
                                 outbound_.size() - outboundOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outboundOffset_ += static_cast<size_t>(n);
            lastOutboundProgress_ = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        doDisconnectWithError(connectionClosedError());
        return;
    }
    if (outboundOffset_ == outbound_.size()) {
        outbound_.clear();
        outboundOffset_ = 0;
    } else {
        if (outboundOffset_ >= (1 << 20)) {
            outbound_.erase(outbound_.begin(),
                            outbound_.begin() + static_cast<ptrdiff_t>(outboundOffset_));
            outboundOffset_ = 0;
        }
        watcher_->arm(FDWatcher::Write);
    }
    if (wasCongested && !outboundCongested()) scheduleChannelPass();
}

// A server that stops taking bytes for a whole time limit is gone.
void QVSSHSession::noteOutboundBacklog() {
    if (stallCheckPending_) return;
    stallCheckPending_ = true;
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    const uint64_t serial = connection_;
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout()));
    queue_->after(limit, [weak, serial] {
        auto self = weak.lock();
        if (!self) return;
        self->stallCheckPending_ = false;
        if (self->connection_ != serial || self->outboundOffset_ == self->outbound_.size()) return;
        const auto idle = Clock::now() - self->lastOutboundProgress_;
        if (idle >= std::chrono::duration<double>(self->timeout())) {
            self->doDisconnectWithError(self->coreError(
                QVSSHErrorTimeout,
                formatText("Timeout, server %s not responding", self->host_.c_str())));
            return;
        }
        self->noteOutboundBacklog();
    });
}

// ---- Stream-socket mode ------------------------------------------------------

void QVSSHSession::requestTransportRead() {
    if (!transport_ || transportReadPending_ || transportClosed_) return;
    if (inbound_.size() - inboundOffset_ >= kTransportReadAhead) return;
    transportReadPending_ = true;
    transport_->readData();
}

void QVSSHSession::transportDidRead(std::vector<uint8_t> data) {
    transportReadPending_ = false;
    if (inboundOffset_ == inbound_.size()) {
        inbound_ = std::move(data);
        inboundOffset_ = 0;
    } else {
        inbound_.insert(inbound_.end(), data.begin(), data.end());
    }
    onReadable();
    if (stage() >= QVSSHSessionStageConnecting && stage() <= QVSSHSessionStageAuthenticated)
        requestTransportRead();
}

void QVSSHSession::transportDidWrite() {
    if (transportWrites_.empty()) return;
    const bool wasCongested = outboundCongested();
    transportBacklog_ -= transportWrites_.front();
    transportWrites_.pop_front();
    if (wasCongested && !outboundCongested()) scheduleChannelPass();
}

void QVSSHSession::transportDidDisconnect(const std::optional<QVError>& error) {
    transportClosed_ = true;
    transportReadPending_ = false;
    if (!raw_) {
        doDisconnectWithError(error ? *error
                                    : coreError(QVSSHErrorConnectionFailed, "Failed to connect"));
        return;
    }
    onReadable();
}

// ---- Heartbeat ------------------------------------------------------------------

void QVSSHSession::setupHeartbeatTimer() {
    if (options_.serverAliveCountMax <= 0) return;
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    heartbeatCounter_ = options_.serverAliveCountMax;
    heartbeatTimer_ = qv::dispatch::TimerSource::create(queue_);
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout()));
    heartbeatTimer_->setTimer(interval, interval, std::chrono::milliseconds(100));
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    heartbeatTimer_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->heartbeatTick();
    });
    heartbeatTimer_->resume();
}

void QVSSHSession::heartbeatTick() {
    if (!raw_ || stage() != QVSSHSessionStageAuthenticated) return;
    if (heartbeatCounter_ <= 0) {
        doDisconnectWithError(coreError(
            QVSSHErrorTimeout, formatText("Timeout, server %s not responding", host_.c_str())));
        return;
    }
    int next = 0;
    const int rc = libssh2_keepalive_send(raw_, &next);
    if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) {
        disconnectWithLibraryError();
        return;
    }
    --heartbeatCounter_;
}

// ---- Disconnecting -------------------------------------------------------------

void QVSSHSession::disconnect() {
    std::weak_ptr<QVSSHSession> weak = weak_from_this();
    dispatchAsyncOnSessionQueue([weak] {
        if (auto self = weak.lock()) self->doDisconnectWithError(std::nullopt);
    });
}

void QVSSHSession::doDisconnectWithError(std::optional<QVError> error) {
    if (isDisconnected()) return;
    stage_ = QVSSHSessionStageDisconnected;
    ++connection_;
    if (heartbeatTimer_) {
        heartbeatTimer_->cancel();
        heartbeatTimer_.reset();
    }
    // From here the library's reads fail at once, so closing channels and
    // the session never waits for the server.
    shuttingDown_ = true;
    auto channels = std::move(channels_);
    channels_.clear();
    for (auto& channel : channels) channel->doCloseWithError(error);
    opening_.reset();
    if (raw_) {
        for (auto* raw : closingChannels_) libssh2_channel_free(raw);
        closingChannels_.clear();
        libssh2_session_disconnect_ex(raw_, SSH_DISCONNECT_BY_APPLICATION,
                                      "Client disconnecting normally", "");
        libssh2_session_free(raw_);
        raw_ = nullptr;
    }
    closeConnectionResources();
    shuttingDown_ = false;
    handshakeDone_ = false;
    authBlock_ = nullptr;
    interactiveResponder_ = nullptr;
    lastDisconnectError_ = error;
    if (auto owner = delegate()) owner->sessionDidDisconnectWithError(this, error);
}

void QVSSHSession::closeConnectionResources() {
    if (watcher_) {
        watcher_->close();
        watcher_.reset();
    }
    readArmed_ = false;
    if (connectingFD_ >= 0) ::close(connectingFD_);
    connectingFD_ = -1;
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    if (transport_) {
        transport_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        transport_->forceDisconnect();
        transport_.reset();
    }
    link_.reset();
    addresses_.clear();
    outbound_ = {};
    outboundOffset_ = 0;
    inbound_ = {};
    inboundOffset_ = 0;
    transportReadPending_ = false;
    transportClosed_ = false;
    transportWrites_.clear();
    transportBacklog_ = 0;
    connectionLost_ = false;
}
