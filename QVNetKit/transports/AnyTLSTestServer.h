#pragma once
// Test-only: an AnyTLS server of our own, since no packaged one exists. It
// speaks the protocol from its definition over plain TCP (the session only
// needs a stream): it checks the password hash of the authentication packet
// and the settings frame, opens streams on SYN (answering SYNACK), takes the
// first PSH of a stream as its destination and echoes every later PSH, and
// answers FIN with FIN and HEART_REQUEST with HEART_RESPONSE. Tests can push
// any frame or raw bytes, and stop the server reading.
//
// Also here: PlainTransport, the stream the session dials through in tests
// (TLS off, every write recorded with its size and tag).

#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

class AnyTLSTestServer {
public:
    struct Options {
        bool answerSYNACK = true;
        std::string synackError;  // non-empty: every SYN is refused with it
        bool echo = true;
        bool finBack = true;
    };

    explicit AnyTLSTestServer(std::string password)
        : AnyTLSTestServer(std::move(password), Options()) {}
    AnyTLSTestServer(std::string password, Options options)
        : password_(std::move(password)),
          options_(std::move(options)),
          server_([this](int fd) { serve(fd); }) {}

    ~AnyTLSTestServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
    }

    uint16_t port() const { return server_.port(); }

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

    // ---- Control --------------------------------------------------------
    // Sends raw bytes on the current connection.
    bool sendRaw(const Bytes& data) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = fd_;
        }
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
        {
            std::lock_guard lock(mutex_);
            fd_ = fd;
            ++connections;
            changed_.notify_all();
        }
        uint8_t hash[32], expected[32], len[2];
        SHA256(reinterpret_cast<const uint8_t*>(password_.data()), password_.size(), expected);
        if (!readExactly(fd, hash, 32) || std::memcmp(hash, expected, 32) != 0) {
            std::lock_guard lock(mutex_);
            refused = true;
            fd_ = -1;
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
            handle(frame);
        }
        std::lock_guard lock(mutex_);
        fd_ = -1;
        changed_.notify_all();
    }

    void handle(const Frame& frame) {
        bool echo = false, synack = false, finBack = false, heart = false;
        {
            std::lock_guard lock(mutex_);
            frames.push_back(frame);
            switch (frame.command) {
                case QVAnyTLSCommandSettings:
                    settings.assign(frame.payload.begin(), frame.payload.end());
                    break;
                case QVAnyTLSCommandSYN:
                    synack = options_.answerSYNACK;
                    break;
                case QVAnyTLSCommandPSH:
                    if (!destinations.count(frame.streamId)) {
                        destinations[frame.streamId] = frame.payload;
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
        if (synack) sendFrame(QVAnyTLSCommandSYNACK, frame.streamId, bytesOf(options_.synackError));
        if (echo) sendFrame(QVAnyTLSCommandPSH, frame.streamId, frame.payload);
        if (finBack) sendFrame(QVAnyTLSCommandFIN, frame.streamId);
        if (heart) sendFrame(QVAnyTLSCommandHeartResponse, 0);
    }

    const std::string password_;
    const Options options_;
    std::mutex sendMutex_;
    int fd_ = -1;
    bool reading_ = true;
    bool stopping_ = false;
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
