#pragma once
// Test-only: an AnyTLS server of our own, since no packaged one exists. It
// speaks the protocol from its definition over plain TCP (the session only
// needs a stream): it checks the password hash of the authentication packet
// and the settings frame, opens streams on SYN (answering SYNACK), takes the
// first PSH of a stream as its destination and echoes every later PSH, and
// answers FIN with FIN and HEART_REQUEST with HEART_RESPONSE. A stream to the
// UDP-over-TCP version 2 magic destination speaks that protocol's connect
// mode instead: its request names an IPv4 or IPv6 destination, and the
// datagrams go there from a UDP socket of its own, the replies coming back
// framed (a record longer than one PSH split over two). Tests can push any
// frame or raw bytes, and stop the server reading.
//
// With `tls` it serves inside TLS with the shared test PKI's certificate for
// "localhost" (the session dials with TLS on): a pump thread per connection
// runs OpenSSL on the client's socket and hands the plain bytes to the same
// server over a socket pair. Several connections are served at once; each is
// recorded on its own in `connectionLog` and answered on its own socket.
//
// Also here: PlainTransport, the stream the session dials through in tests
// (TLS off, every write recorded with its size and tag).

#include <fcntl.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QVAnyTLSFrame.h"
#include "QVLayeredSocket.h"
#include "QVRawSocketManager.h"
#include "SocketTestPeers.h"

namespace anytlstest {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t command = 0;
    uint32_t streamId = 0;
    Bytes payload;
};

inline Bytes frameBytes(uint8_t command, uint32_t streamId, const Bytes& payload) {
    Bytes out{command,
              uint8_t(streamId >> 24),
              uint8_t(streamId >> 16),
              uint8_t(streamId >> 8),
              uint8_t(streamId),
              uint8_t(payload.size() >> 8),
              uint8_t(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The destination PSH of a UDP-over-TCP version 2 stream.
inline Bytes udpOverTCPDestination() {
    const std::string magic = "sp.v2.udp-over-tcp.arpa";
    Bytes out{0x03, uint8_t(magic.size())};
    out.insert(out.end(), magic.begin(), magic.end());
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

// One UDP-over-TCP stream of the server: reads the request, then forwards
// each whole record from its own UDP socket; `send` frames the replies back.
class UDPOverTCPRelay {
public:
    using Send = std::function<void(const Bytes& record)>;

    explicit UDPOverTCPRelay(Send send) : send_(std::move(send)) {}
    ~UDPOverTCPRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    // False once the stream said something this relay cannot read.
    bool feed(const Bytes& data) {
        in_.insert(in_.end(), data.begin(), data.end());
        for (;;) {
            if (fd_ < 0) {
                if (in_.size() < 2) return true;
                if (in_[0] != 0x01 || (in_[1] != 0x01 && in_[1] != 0x04)) return false;
                const bool v6 = in_[1] == 0x04;
                const size_t length = 2 + (v6 ? 16 : 4) + 2;
                if (in_.size() < length) return true;
                if (!open(v6, &in_[2])) return false;
                in_.erase(in_.begin(), in_.begin() + ptrdiff_t(length));
                continue;
            }
            if (in_.size() < 2) return true;
            const size_t length = size_t(in_[0]) << 8 | in_[1];
            if (in_.size() < 2 + length) return true;
            ::send(fd_, in_.data() + 2, length, 0);
            in_.erase(in_.begin(), in_.begin() + ptrdiff_t(2 + length));
        }
    }


private:
    bool open(bool v6, const uint8_t* address) {
        sockaddr_storage to{};
        socklen_t length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            std::memcpy(&a->sin6_addr, address, 16);
            a->sin6_port = htons(uint16_t(address[16] << 8 | address[17]));
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            std::memcpy(&a->sin_addr, address, 4);
            a->sin_port = htons(uint16_t(address[4] << 8 | address[5]));
            length = sizeof *a;
        }
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), length) != 0) return false;
        // Room for a burst of replies while the stream is written.
        int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        thread_ = std::thread([this] {
            Bytes datagram(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
                if (n < 0) continue;
                Bytes record{uint8_t(n >> 8), uint8_t(n)};
                record.insert(record.end(), datagram.begin(), datagram.begin() + n);
                send_(record);
            }
        });
        return true;
    }

    const Send send_;
    Bytes in_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AnyTLSTestServer {
public:
    struct Options {
        bool answerSYNACK = true;
        std::string synackError;  // non-empty: every SYN is refused with it
        bool echo = true;
        bool finBack = true;
        bool tls = false;
        // Off for bulk runs: data frames are then left out of the logs.
        bool recordData = true;
    };

    // What one connection carried, in accept order.
    struct ConnectionRecord {
        int64_t authPaddingLength = -1;
        std::string settings;
        std::vector<Frame> frames;  // every frame after authentication
        bool open = true;
    };

    explicit AnyTLSTestServer(std::string password)
        : AnyTLSTestServer(std::move(password), Options()) {}
    AnyTLSTestServer(std::string password, Options options)
        : password_(std::move(password)),
          options_(std::move(options)),
          tlsContext_(options_.tls ? makeTLSContext() : nullptr),
          server_([this](int fd) { options_.tls ? serveTLS(fd) : serve(fd); }) {}

    ~AnyTLSTestServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
    }

    uint16_t port() const { return server_.port(); }
    bool tlsReady() const { return !options_.tls || tlsContext_; }

    // ---- What the server saw (guarded) ----------------------------------
    std::mutex mutex_;
    std::condition_variable changed_;
    bool authenticated = false;
    bool refused = false;
    int64_t authPaddingLength = -1;
    std::string settings;
    std::vector<Frame> frames;               // every frame after authentication
    std::map<uint32_t, Bytes> destinations;  // first PSH of each stream
    std::map<uint32_t, Bytes> received;      // later PSH payloads of each stream
    std::map<uint32_t, int> fins;            // FIN frames per stream
    int heartResponses = 0;
    int connections = 0;
    std::vector<ConnectionRecord> connectionLog;

    // ---- Control --------------------------------------------------------
    // Sends raw bytes on the current connection.
    bool sendRaw(const Bytes& data) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = fd_;
        }
        return sendOn(fd, data);
    }
    bool sendOn(int fd, const Bytes& data) {
        if (fd < 0) return false;
        std::lock_guard send(sendMutex_);
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    bool sendFrame(uint8_t command, uint32_t streamId, const Bytes& payload = {}) {
        return sendRaw(frameBytes(command, streamId, payload));
    }
    // The same on connection `index` of `connectionLog`.
    bool sendRawTo(size_t index, const Bytes& data) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = index < connectionFds_.size() ? connectionFds_[index] : -1;
        }
        return sendOn(fd, data);
    }
    bool sendFrameTo(size_t index, uint8_t command, uint32_t streamId, const Bytes& payload = {}) {
        return sendRawTo(index, frameBytes(command, streamId, payload));
    }
    // Reading stops (frames already read still get their answers) until
    // resumed; the client's writes then pile up in the kernel.
    void setReading(bool reading) {
        std::lock_guard lock(mutex_);
        reading_ = reading;
        changed_.notify_all();
    }
    void closeConnection() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(); });
    }

private:
    static bool readExactly(int fd, uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, p + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }

    void serve(int fd) {
        size_t index;
        {
            std::lock_guard lock(mutex_);
            fd_ = fd;
            ++connections;
            index = connectionLog.size();
            connectionLog.emplace_back();
            connectionFds_.push_back(fd);
            changed_.notify_all();
        }
        uint8_t hash[32], expected[32], len[2];
        SHA256(reinterpret_cast<const uint8_t*>(password_.data()), password_.size(), expected);
        if (!readExactly(fd, hash, 32) || std::memcmp(hash, expected, 32) != 0) {
            std::lock_guard lock(mutex_);
            refused = true;
            fd_ = -1;
            connectionLog[index].open = false;
            connectionFds_[index] = -1;
            changed_.notify_all();
            return;  // the connection closes
        }
        if (!readExactly(fd, len, 2)) return;
        Bytes padding(size_t(len[0]) << 8 | len[1]);
        if (!readExactly(fd, padding.data(), padding.size())) return;
        {
            std::lock_guard lock(mutex_);
            authenticated = true;
            authPaddingLength = int64_t(padding.size());
            connectionLog[index].authPaddingLength = authPaddingLength;
            changed_.notify_all();
        }
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return reading_ || stopping_; });
                if (stopping_) break;
            }
            uint8_t header[7];
            if (!readExactly(fd, header, 7)) break;
            Frame frame;
            frame.command = header[0];
            frame.streamId = uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 |
                             uint32_t(header[3]) << 8 | header[4];
            frame.payload.resize(size_t(header[5]) << 8 | header[6]);
            if (!readExactly(fd, frame.payload.data(), frame.payload.size())) break;
            handle(frame, fd, index);
        }
        std::lock_guard lock(mutex_);
        if (fd_ == fd) fd_ = -1;
        connectionLog[index].open = false;
        connectionFds_[index] = -1;
        changed_.notify_all();
    }

    // A record in as few PSH frames as their length field allows, on
    // connection `index` while it is open.
    void sendRecord(size_t index, uint32_t streamId, const Bytes& record) {
        for (size_t at = 0; at < record.size(); at += 65535) {
            const size_t n = std::min<size_t>(65535, record.size() - at);
            sendFrameTo(index, QVAnyTLSCommandPSH, streamId,
                        Bytes(record.begin() + ptrdiff_t(at), record.begin() + ptrdiff_t(at + n)));
        }
    }

    void handle(const Frame& frame, int fd, size_t index) {
        bool echo = false, synack = false, finBack = false, heart = false;
        std::shared_ptr<UDPOverTCPRelay> uotRelay;
        {
            std::lock_guard lock(mutex_);
            if (options_.recordData || frame.command != QVAnyTLSCommandPSH) {
                frames.push_back(frame);
                connectionLog[index].frames.push_back(frame);
            }
            switch (frame.command) {
                case QVAnyTLSCommandSettings:
                    settings.assign(frame.payload.begin(), frame.payload.end());
                    connectionLog[index].settings = settings;
                    break;
                case QVAnyTLSCommandSYN:
                    synack = options_.answerSYNACK;
                    break;
                case QVAnyTLSCommandPSH:
                    if (addressed_.insert({index, frame.streamId}).second) {
                        destinations[frame.streamId] = frame.payload;
                        if (frame.payload == udpOverTCPDestination())
                            relays_[{index, frame.streamId}] = std::make_shared<UDPOverTCPRelay>(
                                [this, index, id = frame.streamId](const Bytes& record) {
                                    sendRecord(index, id, record);
                                });
                    } else if (auto it = relays_.find({index, frame.streamId});
                               it != relays_.end()) {
                        auto& r = received[frame.streamId];
                        r.insert(r.end(), frame.payload.begin(), frame.payload.end());
                        uotRelay = it->second;
                    } else {
                        auto& r = received[frame.streamId];
                        r.insert(r.end(), frame.payload.begin(), frame.payload.end());
                        echo = options_.echo;
                    }
                    break;
                case QVAnyTLSCommandFIN:
                    finBack = fins[frame.streamId]++ == 0 && options_.finBack;
                    break;
                case QVAnyTLSCommandHeartRequest:
                    heart = true;
                    break;
                case QVAnyTLSCommandHeartResponse:
                    ++heartResponses;
                    break;
                default:
                    break;
            }
            changed_.notify_all();
        }
        if (uotRelay && !uotRelay->feed(frame.payload))
            sendOn(fd, frameBytes(QVAnyTLSCommandFIN, frame.streamId, {}));
        if (synack)
            sendOn(fd, frameBytes(QVAnyTLSCommandSYNACK, frame.streamId,
                                  bytesOf(options_.synackError)));
        if (echo) sendOn(fd, frameBytes(QVAnyTLSCommandPSH, frame.streamId, frame.payload));
        if (finBack) sendOn(fd, frameBytes(QVAnyTLSCommandFIN, frame.streamId, {}));
        if (heart) sendOn(fd, frameBytes(QVAnyTLSCommandHeartResponse, 0, {}));
    }

    static std::shared_ptr<SSL_CTX> makeTLSContext() {
        const auto& pki = sockettest::sharedPKI();
        std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        if (!pki.ok || !ctx ||
            SSL_CTX_use_certificate_chain_file(ctx.get(), pki.serverChain.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1)
            return nullptr;
        SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return ctx;
    }

    // The server behind TLS: `serve` runs on the plain end of a socket pair
    // while this thread moves bytes between the client's TLS and the pair.
    void serveTLS(int net) {
        if (!tlsContext_) return;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        std::thread inner([this, fd = pair[1]] {
            serve(fd);
            ::shutdown(fd, SHUT_RDWR);
        });
        pumpTLS(net, pair[0]);
        ::shutdown(pair[0], SHUT_RDWR);
        inner.join();
        ::close(pair[0]);
        ::close(pair[1]);
    }

    void pumpTLS(int net, int plain) {
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a client gone
        // mid-write must give this thread EPIPE, not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tlsContext_.get()), SSL_free);
        if (!ssl) return;
        timeval limit{10, 0};
        setsockopt(net, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL_set_fd(ssl.get(), net);
        if (SSL_accept(ssl.get()) != 1) return;
        ::fcntl(net, F_SETFL, ::fcntl(net, F_GETFL) | O_NONBLOCK);
        ::fcntl(plain, F_SETFL, ::fcntl(plain, F_GETFL) | O_NONBLOCK);
        constexpr size_t kHeld = 1 << 20;  // decrypted bytes held for the pair at most
        Bytes toPlain, toNet, buffer(65536);
        size_t toPlainOff = 0, toNetOff = 0;
        bool netDone = false, plainDone = false;
        for (;;) {
            bool progress = false, netRead = false, netWrite = false, plainRead = false,
                 plainWrite = false;
            if (!netDone && toPlain.size() - toPlainOff < kHeld) {
                const int n = SSL_read(ssl.get(), buffer.data(), int(buffer.size()));
                if (n > 0) {
                    toPlain.insert(toPlain.end(), buffer.begin(), buffer.begin() + n);
                    progress = true;
                } else {
                    const int e = SSL_get_error(ssl.get(), n);
                    if (e == SSL_ERROR_WANT_READ)
                        netRead = true;
                    else if (e == SSL_ERROR_WANT_WRITE)
                        netWrite = true;
                    else
                        netDone = true;
                }
            }
            if (toPlainOff < toPlain.size()) {
                const ssize_t w = ::send(plain, toPlain.data() + toPlainOff,
                                         toPlain.size() - toPlainOff, MSG_NOSIGNAL);
                if (w > 0) {
                    toPlainOff += size_t(w);
                    progress = true;
                    if (toPlainOff == toPlain.size()) toPlain.clear(), toPlainOff = 0;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    plainWrite = true;
                } else {
                    return;
                }
            }
            if (!plainDone && toNetOff == toNet.size()) {
                const ssize_t r = ::recv(plain, buffer.data(), buffer.size(), 0);
                if (r > 0) {
                    toNet.assign(buffer.begin(), buffer.begin() + r);
                    toNetOff = 0;
                    progress = true;
                } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    plainRead = true;
                } else {
                    plainDone = true;
                }
            }
            if (toNetOff < toNet.size()) {
                // A retried write repeats the same length.
                const int len = int(std::min<size_t>(toNet.size() - toNetOff, 16384));
                const int w = SSL_write(ssl.get(), toNet.data() + toNetOff, len);
                if (w > 0) {
                    toNetOff += size_t(w);
                    progress = true;
                } else {
                    const int e = SSL_get_error(ssl.get(), w);
                    if (e == SSL_ERROR_WANT_WRITE)
                        netWrite = true;
                    else if (e == SSL_ERROR_WANT_READ)
                        netRead = true;
                    else
                        return;
                }
            }
            if (progress) continue;
            if (netDone && toPlainOff == toPlain.size()) return;
            if (plainDone && toNetOff == toNet.size()) return;
            pollfd p[2] = {
                {net, short((netRead ? POLLIN : 0) | (netWrite ? POLLOUT : 0)), 0},
                {plain, short((plainRead ? POLLIN : 0) | (plainWrite ? POLLOUT : 0)), 0}};
            ::poll(p, 2, 100);
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
    }

    const std::string password_;
    const Options options_;
    const std::shared_ptr<SSL_CTX> tlsContext_;
    std::mutex sendMutex_;
    int fd_ = -1;
    std::vector<int> connectionFds_;                   // by connection index; -1 once closed
    std::set<std::pair<size_t, uint32_t>> addressed_;  // streams whose destination came
    bool reading_ = true;
    bool stopping_ = false;
    // After the fields their threads send with, before the server's threads.
    std::map<std::pair<size_t, uint32_t>, std::shared_ptr<UDPOverTCPRelay>> relays_;
    sockettest::TCPServer server_;  // last: its threads use the fields above
};

// The session's transport in tests: a raw socket dialled without TLS, every
// write recorded as it is handed down.
class PlainTransport : public QVLayeredSocket {
public:
    struct Write {
        size_t size;
        int64_t tag;
        Bytes data;
    };

    static std::shared_ptr<PlainTransport> make() {
        std::shared_ptr<PlainTransport> t(new PlainTransport());
        auto raw = QVRawSocketManager::sharedInstance().getRawTCPSocket();
        t->setSocketBelow(raw);
        raw->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(t));
        return t;
    }

    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override {
        {
            std::lock_guard lock(writesMutex);
            askedTLS = enableTLS;
        }
        QVLayeredSocket::connectTo(host, port, false, peerName, skipVerify, tfo);
    }
    void write(std::span<const uint8_t> data, int64_t tag) override {
        {
            std::lock_guard lock(writesMutex);
            writes.push_back({data.size(), tag, Bytes(data.begin(), data.end())});
        }
        QVLayeredSocket::write(data, tag);
    }
    void write(std::span<const uint8_t> data) override { write(data, -1); }
    using QVLayeredSocket::write;

    std::vector<Write> recordedWrites() {
        std::lock_guard lock(writesMutex);
        return writes;
    }

    std::mutex writesMutex;
    std::vector<Write> writes;
    bool askedTLS = false;

private:
    PlainTransport() = default;
};

}  // namespace anytlstest
