#include "NWConnection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "GCDStreamSocket.h"
#include "QVEngineFacts.h"
#include "QVSocketEventLoop.h"
#include "SocketHelpers.h"
#include "TLSSession.h"

namespace qv::detail {

namespace {

using dispatch::BlockingScope;
using dispatch::Queue;

// What one receive reads from the descriptor at most (a datagram fits).
constexpr size_t kScratchSize = 256 * 1024;
// One send gathers at most this much, as the dispatch-based socket does.
constexpr size_t kMaxGather = 1 << 20;
constexpr int kMaxIOVecs = 64;
// Plaintext encrypted ahead of what the descriptor has taken.
constexpr size_t kTLSEncryptAhead = 256 * 1024;
// Ciphertext read per step while TLS wants more.
constexpr size_t kTLSReadChunk = 64 * 1024;

uint8_t* scratch() {
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kScratchSize]);
    return buffer.get();
}

QVError posixError(int code) { return QVError{QVPOSIXErrorDomain, code, std::strerror(code)}; }

// An IPv4 peer of a listener on both families reads as IPv4, as the
// platform reports it.
std::optional<NWEndpoint> endpointOf(sockaddr_storage storage) {
    if (storage.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            sockaddr_in a4{};
            a4.sin_family = AF_INET;
            a4.sin_port = a6->sin6_port;
            std::memcpy(&a4.sin_addr, &a6->sin6_addr.s6_addr[12], 4);
            storage = {};
            std::memcpy(&storage, &a4, sizeof a4);
        }
    }
    std::string host;
    uint16_t port = 0;
    auto bytes = reinterpret_cast<const uint8_t*>(&storage);
    if (!GCDStreamSocket::getHost(&host, &port, nullptr,
                                  std::span<const uint8_t>(bytes, sizeof storage)))
        return std::nullopt;
    return NWEndpoint{"", host, port};
}

std::optional<NWEndpoint> localEndpointOf(int fd) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
        return std::nullopt;
    return endpointOf(storage);
}

int socketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

bool interfaceHasNoLinkLayer(const std::string& name);

// Whether a connection reached this host through an interface without a
// link layer (a TUN device such as the engine's own, the kind the platform
// calls "other"): its local address belongs to such an interface.
bool arrivedThroughTunnel(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    if (auto endpoint = endpointOf(local)) {
        if (auto literal = literalAddress(endpoint->address, 0))
            std::memcpy(&local, literal->data(), std::min(literal->size(), sizeof local));
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::string name;
    for (ifaddrs* it = list; it && name.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != local.ss_family) continue;
        if (local.ss_family == AF_INET) {
            auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            auto* b = reinterpret_cast<const sockaddr_in*>(&local);
            if (a->sin_addr.s_addr == b->sin_addr.s_addr) name = it->ifa_name;
        } else if (local.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            auto* b = reinterpret_cast<const sockaddr_in6*>(&local);
            if (std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0)
                name = it->ifa_name;
        }
    }
    freeifaddrs(list);
    return interfaceHasNoLinkLayer(name);
}

// An interface without a link layer (a TUN device such as the engine's own,
// the kind the platform calls "other").
bool interfaceHasNoLinkLayer(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool none = probe >= 0 && ioctl(probe, SIOCGIFHWADDR, &request) == 0 &&
                request.ifr_hwaddr.sa_family == ARPHRD_NONE;
    if (probe >= 0) ::close(probe);
    return none;
}

// Most datagrams a peer connection of a datagram listener holds before its
// owner receives them; later ones are dropped, as a full socket buffer would.
constexpr size_t kMaxInboxDatagrams = 512;

}  // namespace

// The descriptor of a datagram listener, shared with the peer connections it
// made: they send through it, so it stays open while any of them lives.
struct DatagramPort {
    explicit DatagramPort(int descriptor) : fd(descriptor) {}
    ~DatagramPort() {
        if (fd >= 0) ::close(fd);
    }
    DatagramPort(const DatagramPort&) = delete;
    DatagramPort& operator=(const DatagramPort&) = delete;
    const int fd;
};

// ---------------------------------------------------------------------------
// Connection

struct NWConnection::Impl : std::enable_shared_from_this<NWConnection::Impl> {
    struct Send {
        std::shared_ptr<const std::vector<uint8_t>> content;
        size_t offset = 0;
        SendCompletion completion;
    };
    struct Receive {
        uint32_t minimum = 1;
        uint32_t maximum = 1;
        ReceiveCompletion completion;
        std::vector<uint8_t> collected;
    };

    NWEndpoint remote;
    NWParameters parameters;
    bool accepted = false;
    QueuePtr queue;
    StateHandler stateHandler;

    // Queue state.
    bool started = false;
    bool cancelReported = false;
    NWConnectionState state = NWConnectionState::Invalid;
    int fd = -1;
    std::unique_ptr<FDWatcher> watcher;
    std::vector<std::vector<uint8_t>> addresses;
    size_t nextAddress = 0;
    bool connecting = false;
    bool tfoDeferred = false;
    bool ended = false;  // the peer ended its stream
    std::unique_ptr<TLSSession> tls;
    bool handshaking = false;
    // Lists, not deques: an empty deque still holds a block, and most
    // connections sit idle with nothing queued.
    std::list<Send> sends;
    // TLS: completions of writes whose ciphertext is not yet all written.
    std::vector<SendCompletion> sealed;
    std::list<Receive> receives;

    // A peer of a datagram listener: no descriptor of its own; datagrams go
    // out through the listener's and arrive in the inbox.
    std::shared_ptr<DatagramPort> port;
    sockaddr_storage peerAddress{};
    socklen_t peerLength = 0;
    std::mutex inboxMutex;
    std::list<std::vector<uint8_t>> inbox;
    std::atomic<bool> over{false};  // cancelled or failed: the listener makes a new peer

    bool onQueue() const { return queue && queue->isCurrent(); }

    // Runs on the queue, later, while the connection lives.
    void post(std::function<void(Impl&)> block) {
        if (!queue) return;
        queue->async([weak = weak_from_this(), block = std::move(block)] {
            if (auto self = weak.lock()) block(*self);
        });
    }

    void report(NWConnectionState next, std::optional<QVError> error = std::nullopt) {
        if (cancelReported) return;
        if (next == NWConnectionState::Cancelled) cancelReported = true;
        state = next;
        post([next, error](Impl& self) {
            if (self.stateHandler) self.stateHandler(next, error);
        });
    }

    void closeDescriptor() {
        if (watcher) watcher->close();
        watcher.reset();
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (port) over = true;
        port.reset();
        connecting = false;
        handshaking = false;
        sends.clear();
        sealed.clear();
        receives.clear();
    }

    void fail(const QVError& error, bool waiting = false) {
        if (state == NWConnectionState::Failed || state == NWConnectionState::Cancelled) return;
        closeDescriptor();
        report(waiting ? NWConnectionState::Waiting : NWConnectionState::Failed, error);
        if (waiting) state = NWConnectionState::Failed;
    }

    void cancelOnQueue() {
        if (cancelReported) return;
        if (tls && fd >= 0 && state == NWConnectionState::Ready) {
            // close_notify, as far as the descriptor takes it now.
            tls->shutdown();
            if (tls->outputPending() > 0)
                (void)::send(fd, tls->outputData(), tls->outputPending(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        closeDescriptor();
        report(NWConnectionState::Cancelled);
    }

    // --- connecting

    void startOnQueue() {
        if (started || cancelReported) return;
        started = true;
        if (port) {
            becameReady();
            return;
        }
        if (accepted) {
            watcher = makeWatcher();
            watcher->watch();
            becameReady();
            return;
        }
        report(NWConnectionState::Preparing);
        if (auto literal = literalAddress(remote.hostname, remote.port)) {
            addressesResolved({std::move(*literal)}, std::nullopt);
            return;
        }
        Queue::global()->async(
            [weak = weak_from_this(), host = remote.hostname, port = remote.port] {
                QVError error;
                std::vector<std::vector<uint8_t>> found;
                {
                    BlockingScope blocking;
                    found = GCDStreamSocket::lookupHost(host, port, &error);
                }
                auto self = weak.lock();
                if (!self) return;
                std::optional<QVError> failure;
                if (found.empty()) failure = error;
                self->post([found = std::move(found), failure](Impl& impl) mutable {
                    impl.addressesResolved(std::move(found), failure);
                });
            });
    }

    void addressesResolved(std::vector<std::vector<uint8_t>> found,
                           const std::optional<QVError>& error) {
        if (state != NWConnectionState::Preparing) return;
        if (found.empty()) {
            fail(error.value_or(posixError(EHOSTUNREACH)));
            return;
        }
        addresses = std::move(found);
        nextAddress = 0;
        connectNext(0);
    }

    std::unique_ptr<FDWatcher> makeWatcher() {
        return std::make_unique<FDWatcher>(fd, queue, [weak = weak_from_this()](unsigned events) {
            if (auto self = weak.lock()) self->onEvents(events);
        });
    }

    // Tries the next resolved address; `lastError` is what ended the one before.
    void connectNext(int lastError) {
        if (nextAddress >= addresses.size()) {
            int err = lastError ? lastError : EHOSTUNREACH;
            // A refused or reset connect is a path the platform keeps trying.
            fail(posixError(err), err == ECONNREFUSED || err == ECONNRESET);
            return;
        }
        const std::vector<uint8_t>& address = addresses[nextAddress++];
        int family = GCDStreamSocket::isIPv6Address(address) ? AF_INET6 : AF_INET;
        uint32_t pin4 = 0, pin6 = 0;
        if (parameters.prohibitOtherInterface && QVEngineFacts::current().tunActive() &&
            !physicalEgressPins(&pin4, &pin6)) {
            fail(QVError{QVPOSIXErrorDomain, ENETDOWN,
                         "No physical egress interface while TUN is active"});
            return;
        }
        int type = parameters.datagram ? SOCK_DGRAM : SOCK_STREAM;
        fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            fail(posixError(errno));
            return;
        }
        bindToInterface(fd, family, family == AF_INET6 ? pin6 : pin4);
        if (!parameters.datagram) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (parameters.fastOpen)
                setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
        }
        watcher = makeWatcher();
        int result = ::connect(fd, reinterpret_cast<const sockaddr*>(address.data()),
                               static_cast<socklen_t>(address.size()));
        if (result == 0) {
            // With a Fast Open cookie the kernel sends the SYN with the first bytes.
            tfoDeferred = parameters.fastOpen && !parameters.datagram;
            connected();
        } else if (errno == EINPROGRESS) {
            connecting = true;
            watcher->arm(FDWatcher::Write);
        } else {
            int err = errno;
            closeDescriptor();
            connectNext(err);
        }
    }

    void finishConnect() {
        connecting = false;
        int err = socketError(fd);
        if (err != 0) {
            closeDescriptor();
            connectNext(err);
            return;
        }
        connected();
    }

    void connected() {
        // A deferred Fast Open connect is not started yet and would read as
        // hung up: it is watched from its first send or receive on.
        if (!tfoDeferred) watcher->watch();
        if (!parameters.tls || parameters.datagram) {
            becameReady();
            return;
        }
        tls = TLSSession::create(TLSSession::Side::Client);
        std::string name =
            parameters.tlsServerName.empty() ? remote.hostname : parameters.tlsServerName;
        if (!tls || !tls->setPeerName(name)) {
            fail(tlsError(GCDStreamSocketSSLProtocol, "TLS could not be set up"));
            return;
        }
        tls->setVerify(parameters.tlsVerifyBlock ? TLSSession::Verify::Manual
                                                 : TLSSession::Verify::System);
        std::string key = name + "|" + remote.hostname + ":" + std::to_string(remote.port);
        tls->setResumptionKey(std::vector<uint8_t>(key.begin(), key.end()));
        handshaking = true;
        tfoDeferred = false;  // the ClientHello goes first
        handshakeStep();
    }

    // Work asked for before the connection was ready starts now, after the
    // ready report.
    void becameReady() {
        report(NWConnectionState::Ready);
        flushSends();
        if (fd >= 0) serveReceives();
    }

    void handshakeStep() {
        for (;;) {
            TLSSession::Status status = tls->handshake();
            if (!flushCiphertext()) return;
            switch (status) {
                case TLSSession::Status::Done:
                    handshaking = false;
                    becameReady();
                    return;
                case TLSSession::Status::WantInput:
                    if (!readCiphertext()) return;
                    break;
                case TLSSession::Status::Trust:
                    tls->setTrustDecision(parameters.tlsVerifyBlock(tls->trustChain()));
                    break;
                case TLSSession::Status::Closed:
                case TLSSession::Status::Failed:
                    fail(tls->error());
                    return;
            }
        }
    }

    // Feeds ciphertext from the descriptor to the session: true when some
    // came (or the stream ended), false when waiting or failed.
    bool readCiphertext() {
        if (tls->inputEnded()) return false;
        watcher->willTry(FDWatcher::Read);
        ssize_t n = ::recv(fd, tls->inputSpace(kTLSReadChunk), kTLSReadChunk, 0);
        if (n > 0) {
            tls->commitInput(static_cast<size_t>(n));
            if (static_cast<size_t>(n) == kTLSReadChunk) watcher->readFoundBytes();
            return true;
        }
        if (n == 0) {
            tls->feedEndOfStream();
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            watcher->arm(FDWatcher::Read);
            return false;
        }
        fail(posixError(errno));
        return false;
    }

    // Writes the session's ciphertext: true once all of it is written.
    bool flushCiphertext() {
        while (tls->outputPending() > 0) {
            watcher->willTry(FDWatcher::Write);
            ssize_t n = ::send(fd, tls->outputData(), tls->outputPending(), MSG_NOSIGNAL);
            if (n > 0) {
                tls->outputConsumed(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watcher->arm(FDWatcher::Write);
                return false;
            }
            fail(posixError(n < 0 ? errno : EPIPE));
            return false;
        }
        return true;
    }

    // --- events

    void onEvents(unsigned events) {
        if (fd < 0) return;
        if (connecting) {
            if (events & (FDWatcher::WriteEvent | FDWatcher::Hangup)) finishConnect();
            return;
        }
        if (handshaking) {
            handshakeStep();
            return;
        }
        if ((events & FDWatcher::Hangup) && !parameters.datagram) {
            int err = socketError(fd);
            if (err != 0) {
                fail(posixError(err));
                return;
            }
        }
        if (events & (FDWatcher::ReadEvent | FDWatcher::Hangup)) serveReceives();
        if (fd >= 0 && (events & FDWatcher::WriteEvent)) flushSends();
    }

    bool open() const { return fd >= 0 || port; }
    bool ready() const { return state == NWConnectionState::Ready && open() && !handshaking; }

    // --- sending

    void completeSends(std::vector<SendCompletion> done) {
        if (done.empty()) return;
        post([done = std::move(done)](Impl&) {
            for (const auto& completion : done)
                if (completion) completion(std::nullopt);
        });
    }

    void flushSends() {
        if (!ready() || sends.empty()) return;
        tfoDeferred = false;  // the first bytes carry the SYN
        if (parameters.datagram)
            flushDatagrams();
        else if (tls)
            flushTLSSends();
        else
            flushStreamSends();
    }

    void flushStreamSends() {
        std::vector<SendCompletion> done;
        while (!sends.empty()) {
            iovec iov[kMaxIOVecs];
            int count = 0;
            size_t total = 0;
            for (auto it = sends.begin(); it != sends.end() && count < kMaxIOVecs; ++it) {
                size_t length = std::min(it->content->size() - it->offset, kMaxGather - total);
                iov[count].iov_base = const_cast<uint8_t*>(it->content->data() + it->offset);
                iov[count].iov_len = length;
                ++count;
                total += length;
                if (total >= kMaxGather) break;
            }
            msghdr message{};
            message.msg_iov = iov;
            message.msg_iovlen = static_cast<size_t>(count);
            watcher->willTry(FDWatcher::Write);
            ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    watcher->arm(FDWatcher::Write);
                    break;
                }
                completeSends(std::move(done));
                fail(posixError(errno));
                return;
            }
            if (n == 0) {
                watcher->arm(FDWatcher::Write);
                break;
            }
            for (size_t left = static_cast<size_t>(n); left > 0;) {
                Send& front = sends.front();
                size_t take = std::min(left, front.content->size() - front.offset);
                front.offset += take;
                left -= take;
                if (front.offset < front.content->size()) break;
                done.push_back(std::move(front.completion));
                sends.pop_front();
            }
        }
        completeSends(std::move(done));
    }

    void flushTLSSends() {
        for (;;) {
            if (!flushCiphertext()) return;
            completeSends(std::move(sealed));
            sealed.clear();
            if (sends.empty()) return;
            size_t encrypted = 0;
            while (!sends.empty() && encrypted < kTLSEncryptAhead) {
                Send& front = sends.front();
                if (!tls->write(std::span<const uint8_t>(*front.content))) {
                    fail(tls->error());
                    return;
                }
                encrypted += front.content->size();
                sealed.push_back(std::move(front.completion));
                sends.pop_front();
            }
        }
    }

    void flushDatagrams() {
        if (port) {
            flushPeerDatagrams();
            return;
        }
        while (!sends.empty()) {
            Send& front = sends.front();
            watcher->willTry(FDWatcher::Write);
            ssize_t n = ::send(fd, front.content->data(), front.content->size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watcher->arm(FDWatcher::Write);
                return;
            }
            std::optional<QVError> error;
            if (n < 0) error = posixError(errno);
            post([completion = std::move(front.completion), error](Impl&) {
                if (completion) completion(error);
            });
            sends.pop_front();
        }
    }

    // Through the listener's descriptor, which other peers share: a full
    // send buffer is waited out with a short pause, not with the descriptor's
    // readiness, which belongs to the listener.
    void flushPeerDatagrams() {
        while (!sends.empty() && port) {
            Send& front = sends.front();
            ssize_t n = ::sendto(port->fd, front.content->data(), front.content->size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*>(&peerAddress), peerLength);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
                if (queue)
                    queue->after(std::chrono::milliseconds(1), [weak = weak_from_this()] {
                        if (auto self = weak.lock()) self->flushSends();
                    });
                return;
            }
            std::optional<QVError> error;
            if (n < 0) error = posixError(errno);
            post([completion = std::move(front.completion), error](Impl&) {
                if (completion) completion(error);
            });
            sends.pop_front();
        }
    }

    // The listener queued a datagram for this peer (any thread); false when
    // the peer is over and the datagram was not taken.
    bool offer(const uint8_t* data, size_t length) {
        if (over) return false;
        {
            std::lock_guard lock(inboxMutex);
            if (inbox.size() >= kMaxInboxDatagrams) return true;
            inbox.emplace_back(data, data + length);
        }
        post([](Impl& self) { self.serveReceives(); });
        return true;
    }

    // --- receiving

    void deliver(Receive receive, NWReceiveResult result) {
        post([completion = std::move(receive.completion),
              result = std::move(result)](Impl&) mutable { completion(std::move(result)); });
    }

    void serveReceives() {
        if (!ready() || receives.empty()) return;
        if (tfoDeferred && sends.empty()) {
            // A read that comes first would wait forever for a SYN that the
            // first write sends: an empty send starts the handshake.
            tfoDeferred = false;
            (void)::send(fd, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        while (!receives.empty() && open()) {
            Receive& front = receives.front();
            if (ended) {
                Receive done = std::move(front);
                receives.pop_front();
                NWReceiveResult result{std::move(done.collected), true, true, std::nullopt};
                deliver(std::move(done), std::move(result));
                continue;
            }
            if (parameters.datagram) {
                if (!receiveDatagram()) return;
                continue;
            }
            size_t want = std::min<size_t>(front.maximum - front.collected.size(), kScratchSize);
            uint8_t* buffer = scratch();
            size_t n = 0;
            if (tls) {
                TLSSession::Status status;
                n = tls->read(buffer, want, &status);
                // Reading may have produced a reply (a key update); what the
                // descriptor does not take now goes with the next send.
                if (tls->outputPending() > 0) flushCiphertext();
                if (fd < 0) return;
                if (n == 0) {
                    if (status == TLSSession::Status::WantInput) {
                        if (!readCiphertext()) return;
                        continue;
                    }
                    if (status == TLSSession::Status::Closed) {
                        ended = true;
                        continue;
                    }
                    fail(tls->error());
                    return;
                }
            } else {
                watcher->willTry(FDWatcher::Read);
                ssize_t got = ::recv(fd, buffer, want, 0);
                if (got == 0) {
                    ended = true;
                    continue;
                }
                if (got < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        watcher->arm(FDWatcher::Read);
                        return;
                    }
                    fail(posixError(errno));
                    return;
                }
                n = static_cast<size_t>(got);
                if (n == want) watcher->readFoundBytes();
            }
            front.collected.insert(front.collected.end(), buffer, buffer + n);
            if (front.collected.size() >= front.minimum) {
                Receive done = std::move(front);
                receives.pop_front();
                NWReceiveResult result{std::move(done.collected), false, false, std::nullopt};
                deliver(std::move(done), std::move(result));
            }
        }
    }

    // One datagram for the first receive: false while waiting for one.
    bool receiveDatagram() {
        if (port) {
            std::vector<uint8_t> next;
            {
                std::lock_guard lock(inboxMutex);
                if (inbox.empty()) return false;
                next = std::move(inbox.front());
                inbox.pop_front();
            }
            Receive done = std::move(receives.front());
            receives.pop_front();
            if (next.size() > done.maximum) next.resize(done.maximum);
            deliver(std::move(done), NWReceiveResult{std::move(next), true, false, std::nullopt});
            return true;
        }
        watcher->willTry(FDWatcher::Read);
        uint8_t* buffer = scratch();
        ssize_t got = ::recv(fd, buffer, kScratchSize, 0);
        if (got < 0 && errno == EINTR) return true;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watcher->arm(FDWatcher::Read);
            return false;
        }
        Receive done = std::move(receives.front());
        receives.pop_front();
        NWReceiveResult result;
        if (got < 0) {
            result.error = posixError(errno);
        } else {
            size_t n = std::min<size_t>(static_cast<size_t>(got), done.maximum);
            result.content.assign(buffer, buffer + n);
            result.isComplete = true;
        }
        deliver(std::move(done), std::move(result));
        return true;
    }
};

namespace {

// Runs `work` on the state's queue: at once when there is none or the caller
// is on it, else later there, holding the state alive until then.
template <class State, class Work>
void onQueueOrNow(std::shared_ptr<State> state, Work work) {
    if (!state->queue || state->queue->isCurrent()) {
        work(*state);
        return;
    }
    auto queue = state->queue;
    queue->async([state = std::move(state), work = std::move(work)] { work(*state); });
}

}  // namespace

NWConnection::NWConnection() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<NWConnection> NWConnection::create(NWEndpoint remote, NWParameters parameters) {
    std::shared_ptr<NWConnection> c(new NWConnection());
    c->impl_->remote = std::move(remote);
    c->impl_->parameters = std::move(parameters);
    return c;
}

NWConnection::~NWConnection() {
    // The descriptor is closed on the queue, never under a block running there.
    onQueueOrNow(std::move(impl_), [](Impl& impl) { impl.closeDescriptor(); });
}

void NWConnection::setQueue(QueuePtr queue) { impl_->queue = std::move(queue); }

void NWConnection::setStateChangedHandler(StateHandler handler) {
    impl_->stateHandler = std::move(handler);
}

void NWConnection::start() {
    if (impl_->onQueue()) {
        impl_->startOnQueue();
        return;
    }
    impl_->post([](Impl& impl) { impl.startOnQueue(); });
}

void NWConnection::cancel() {
    onQueueOrNow(impl_, [](Impl& impl) { impl.cancelOnQueue(); });
}

void NWConnection::send(std::shared_ptr<const std::vector<uint8_t>> content,
                        SendCompletion completion) {
    if (!impl_->onQueue()) {
        impl_->post([self = shared_from_this(), content = std::move(content),
                     completion = std::move(completion)](Impl&) mutable {
            self->send(std::move(content), std::move(completion));
        });
        return;
    }
    Impl& d = *impl_;
    if (d.cancelReported || d.state == NWConnectionState::Failed) return;
    if (!content || content->empty()) {
        d.post([completion = std::move(completion)](Impl&) {
            if (completion) completion(std::nullopt);
        });
        return;
    }
    d.sends.push_back(Impl::Send{std::move(content), 0, std::move(completion)});
    if (d.sends.size() == 1 || d.parameters.datagram) d.flushSends();
}

void NWConnection::receive(uint32_t minimum, uint32_t maximum, ReceiveCompletion completion) {
    if (!impl_->onQueue()) {
        impl_->post([self = shared_from_this(), minimum, maximum,
                     completion = std::move(completion)](Impl&) mutable {
            self->receive(minimum, maximum, std::move(completion));
        });
        return;
    }
    Impl& d = *impl_;
    if (d.cancelReported || d.state == NWConnectionState::Failed || maximum == 0) return;
    Impl::Receive r;
    r.minimum = std::max<uint32_t>(1, std::min(minimum, maximum));
    r.maximum = maximum;
    r.completion = std::move(completion);
    d.receives.push_back(std::move(r));
    if (d.receives.size() == 1) d.serveReceives();
}

NWEndpoint NWConnection::endpoint() const { return impl_->remote; }

std::optional<NWEndpoint> NWConnection::currentPathLocalEndpoint() const {
    if (auto port = impl_->port) return localEndpointOf(port->fd);
    return localEndpointOf(impl_->fd);
}

bool NWConnection::isDatagram() const { return impl_->parameters.datagram; }

// ---------------------------------------------------------------------------
// Listener

struct NWListener::Impl : std::enable_shared_from_this<NWListener::Impl> {
    NWEndpoint local;
    NWParameters parameters;
    QueuePtr queue;
    StateHandler stateHandler;
    ConnectionHandler connectionHandler;
    std::atomic<uint16_t> port{0};

    bool started = false;
    bool cancelReported = false;
    int fd = -1;
    std::unique_ptr<FDWatcher> watcher;
    // Datagram listeners: the descriptor as shared with the peers, and the
    // live peer of each remote address (raw socket address bytes).
    std::shared_ptr<DatagramPort> datagramPort;
    std::unordered_map<std::string, std::weak_ptr<NWConnection::Impl>> peers;
    size_t prunedPeers = 0;

    void post(std::function<void(Impl&)> block) {
        if (!queue) return;
        queue->async([weak = weak_from_this(), block = std::move(block)] {
            if (auto self = weak.lock()) block(*self);
        });
    }

    void report(NWListenerState state, std::optional<QVError> error = std::nullopt) {
        if (cancelReported) return;
        if (state == NWListenerState::Cancelled) cancelReported = true;
        post([state, error](Impl& self) {
            if (self.stateHandler) self.stateHandler(state, error);
        });
    }

    void closeDescriptor() {
        if (watcher) watcher->close();
        watcher.reset();
        // A datagram descriptor closes with its last peer.
        if (fd >= 0 && !datagramPort) ::close(fd);
        fd = -1;
        datagramPort.reset();
        peers.clear();
    }

    void failWith(int err) {
        closeDescriptor();
        report(NWListenerState::Failed, posixError(err));
    }

    void startOnQueue() {
        if (started || cancelReported) return;
        started = true;
        std::optional<std::vector<uint8_t>> address = literalAddress(local.address, local.port);
        if (!address) {
            QVError error;
            auto found = GCDStreamSocket::lookupHost(local.address, local.port, &error);
            if (found.empty()) {
                closeDescriptor();
                report(NWListenerState::Failed, error);
                return;
            }
            address = std::move(found.front());
        }
        int family = GCDStreamSocket::isIPv6Address(*address) ? AF_INET6 : AF_INET;
        const bool datagram = parameters.datagram;
        fd = ::socket(family, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      0);
        if (fd < 0) {
            failWith(errno);
            return;
        }
        if (datagram) datagramPort = std::make_shared<DatagramPort>(fd);
        int one = 1, zero = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // "::" takes both families, as the platform's listener does.
        if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (datagram && parameters.prohibitOtherInterface) {
            // The arrival interface of each datagram, to refuse the tunnel's.
            setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            if (family == AF_INET6)
                setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(address->data()),
                   static_cast<socklen_t>(address->size())) != 0 ||
            (!datagram && ::listen(fd, SOMAXCONN) != 0)) {
            failWith(errno);
            return;
        }
        if (auto bound = localEndpointOf(fd)) port = bound->port;
        watcher = std::make_unique<FDWatcher>(fd, queue, [weak = weak_from_this()](unsigned) {
            auto self = weak.lock();
            if (!self) return;
            if (self->datagramPort)
                self->receiveAll();
            else
                self->acceptAll();
        });
        watcher->arm(FDWatcher::Read);
        report(NWListenerState::Ready);
    }

    void acceptAll() {
        while (fd >= 0) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            watcher->willTry(FDWatcher::Read);
            int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Drained (or out of descriptors): wait for the next one.
                watcher->arm(FDWatcher::Read);
                return;
            }
            if (parameters.prohibitOtherInterface && QVEngineFacts::current().tunActive() &&
                arrivedThroughTunnel(client)) {
                ::close(client);
                continue;
            }
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::shared_ptr<NWConnection> connection(new NWConnection());
            connection->impl_->accepted = true;
            connection->impl_->fd = client;
            connection->impl_->remote = endpointOf(peer).value_or(NWEndpoint{});
            if (connectionHandler) connectionHandler(std::move(connection));
            // Nobody took it: the connection closes with its last reference.
        }
    }

    // Every datagram waiting on the descriptor goes to the live peer of its
    // sender; the first from a sender without one makes a new peer
    // connection, offered to the handler with the datagram in its inbox.
    void receiveAll() {
        uint8_t* buffer = scratch();
        alignas(cmsghdr) char control[256];
        while (fd >= 0) {
            sockaddr_storage peer{};
            iovec iov{buffer, kScratchSize};
            msghdr message{};
            message.msg_name = &peer;
            message.msg_namelen = sizeof peer;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            watcher->willTry(FDWatcher::Read);
            ssize_t n = ::recvmsg(fd, &message, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Drained, or an error queued by an earlier send (an ICMP
                // unreachable): wait for the next datagram.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    watcher->arm(FDWatcher::Read);
                    return;
                }
                continue;
            }
            std::string key(reinterpret_cast<const char*>(&peer), message.msg_namelen);
            auto found = peers.find(key);
            if (found != peers.end()) {
                auto live = found->second.lock();
                if (live && live->offer(buffer, static_cast<size_t>(n))) continue;
            }
            if (parameters.prohibitOtherInterface && QVEngineFacts::current().tunActive() &&
                cameThroughTunnel(message))
                continue;
            std::shared_ptr<NWConnection> connection(new NWConnection());
            auto& impl = *connection->impl_;
            impl.parameters.datagram = true;
            impl.accepted = true;
            impl.port = datagramPort;
            std::memcpy(&impl.peerAddress, &peer, sizeof peer);
            impl.peerLength = message.msg_namelen;
            impl.remote = endpointOf(peer).value_or(NWEndpoint{});
            impl.inbox.emplace_back(buffer, buffer + n);
            peers[key] = connection->impl_;
            prunePeers();
            if (connectionHandler) connectionHandler(std::move(connection));
        }
    }

    static bool cameThroughTunnel(msghdr& message) {
        unsigned index = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                index = static_cast<unsigned>(info.ipi_ifindex);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                index = info.ipi6_ifindex;
            }
        }
        char name[IF_NAMESIZE] = {};
        return index != 0 && if_indextoname(index, name) && interfaceHasNoLinkLayer(name);
    }

    // Peers that ended leave their entries behind: sweep them whenever the
    // table has doubled since the last sweep.
    void prunePeers() {
        if (peers.size() < 64 || peers.size() < 2 * prunedPeers) return;
        std::erase_if(peers, [](const auto& entry) {
            auto live = entry.second.lock();
            return !live || live->over;
        });
        prunedPeers = peers.size();
    }
};

NWListener::NWListener() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<NWListener> NWListener::create(NWEndpoint local, NWParameters parameters) {
    std::shared_ptr<NWListener> l(new NWListener());
    l->impl_->local = std::move(local);
    l->impl_->parameters = std::move(parameters);
    return l;
}

NWListener::~NWListener() {
    onQueueOrNow(std::move(impl_), [](Impl& impl) { impl.closeDescriptor(); });
}

void NWListener::setQueue(QueuePtr queue) { impl_->queue = std::move(queue); }

void NWListener::setStateChangedHandler(StateHandler handler) {
    impl_->stateHandler = std::move(handler);
}

void NWListener::setNewConnectionHandler(ConnectionHandler handler) {
    impl_->connectionHandler = std::move(handler);
}

void NWListener::start() {
    impl_->post([](Impl& impl) { impl.startOnQueue(); });
}

void NWListener::cancel() {
    onQueueOrNow(impl_, [](Impl& impl) {
        impl.closeDescriptor();
        impl.report(NWListenerState::Cancelled);
    });
}

uint16_t NWListener::port() const { return impl_->port.load(); }

}  // namespace qv::detail
