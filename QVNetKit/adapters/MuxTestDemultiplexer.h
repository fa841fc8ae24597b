#pragma once
// Test-only far end of the mux framings: a loopback TCP server that takes a
// framed byte stream in any of the three framings (smux, the engine's own,
// the XTLS mux), opens one TCP connection to a loopback echo for each stream
// the client opens, and frames what the echo sends back. It counts its TCP
// connections, records every control frame it receives, and lets a test
// send frames of its own or cut the connection. Also here: a checksummed
// transfer over one mux stream.
//
// Its wire reading and writing are written from the wire tables, apart
// from the engine's code, so that a mistake shared by an encoder and its
// decoder shows here.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "QVDataExtensions.h"
#include "QVPooledConnection.h"
#include "SocketTestPeers.h"

namespace muxtest {

enum class Framing { SMUX, Own, XTLS };

// Abstract kinds, as the engine numbers them.
enum Kind : uint8_t { Open = 1, Data = 2, Close = 3, Reset = 4, KeepAlive = 5 };

struct Frame {
    uint8_t kind = 0;
    uint16_t id = 0;
    std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> encodeFrame(Framing framing, uint8_t kind, uint16_t id,
                                        const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> out;
    const size_t n = payload.size();
    switch (framing) {
        case Framing::SMUX: {
            static const uint8_t commands[] = {2, 1, 2, 3, 3, 4};
            out = {kind <= 5 ? commands[kind] : uint8_t(2), uint8_t(id >> 8), uint8_t(id),
                   uint8_t(n >> 8), uint8_t(n)};
            break;
        }
        case Framing::Own:
            out = {uint8_t((n + 3) >> 8), uint8_t(n + 3), kind, uint8_t(id >> 8), uint8_t(id)};
            break;
        case Framing::XTLS: {
            static const uint8_t commands[] = {2, 3, 2, 5, 5, 4};
            out = {uint8_t((n + 2) >> 8), uint8_t(n + 2), uint8_t(id),
                   kind <= 5 ? commands[kind] : uint8_t(2)};
            break;
        }
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One frame from the front of `buffer`, which it then drops; none while
// incomplete.
inline std::optional<Frame> takeFrame(Framing framing, std::vector<uint8_t>& buffer) {
    auto be16 = [&](size_t at) { return size_t(buffer[at]) << 8 | buffer[at + 1]; };
    Frame frame;
    size_t header = 0, length = 0;
    switch (framing) {
        case Framing::SMUX: {
            if (buffer.size() < 5) return std::nullopt;
            header = 5;
            length = be16(3);
            static const uint8_t kinds[] = {Data, Open, Data, Close, KeepAlive};
            frame.kind = buffer[0] <= 4 ? kinds[buffer[0]] : uint8_t(Data);
            frame.id = uint16_t(be16(1));
            break;
        }
        case Framing::Own:
            if (buffer.size() < 5 || be16(0) < 3) return std::nullopt;
            header = 5;
            length = be16(0) - 3;
            frame.kind = buffer[2];
            frame.id = uint16_t(be16(3));
            break;
        case Framing::XTLS: {
            if (buffer.size() < 4 || be16(0) < 2) return std::nullopt;
            header = 4;
            length = be16(0) - 2;
            frame.id = buffer[2];
            static const uint8_t kinds[] = {Data, Data, Data, Open, KeepAlive, Close};
            frame.kind = buffer[3] <= 5 ? kinds[buffer[3]] : uint8_t(Data);
            break;
        }
    }
    if (buffer.size() < header + length) return std::nullopt;
    frame.payload.assign(buffer.begin() + ptrdiff_t(header),
                         buffer.begin() + ptrdiff_t(header + length));
    buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(header + length));
    return frame;
}

inline bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

class Demultiplexer {
public:
    Demultiplexer(Framing framing, uint16_t echoPort)
        : framing_(framing),
          echoPort_(echoPort),
          server_(std::make_unique<sockettest::TCPServer>([this](int fd) { serve(fd); })) {}
    ~Demultiplexer() {
        cut();
        server_.reset();
    }

    uint16_t port() const { return server_->port(); }
    // TCP connections accepted so far.
    int connections() const { return server_->accepted(); }
    // Streams the client opened, over all connections.
    int streamsOpened() const { return opened_.load(); }
    // Control frames received (every kind but data), in order.
    std::vector<Frame> controlFrames() const {
        std::lock_guard lock(mutex_);
        return control_;
    }
    int count(uint8_t kind, std::optional<uint16_t> id = std::nullopt) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& f : control_) n += f.kind == kind && (!id || f.id == *id);
        return n;
    }
    // Sends a frame on the latest connection.
    bool send(uint8_t kind, uint16_t id, const std::vector<uint8_t>& payload = {}) {
        return sendRaw(encodeFrame(framing_, kind, id, payload));
    }
    bool sendRaw(const std::vector<uint8_t>& bytes) {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            if (connections_.empty()) return false;
            connection = connections_.back();
        }
        std::lock_guard lock(connection->writeLock);
        return connection->fd >= 0 && sendAll(connection->fd, bytes);
    }
    // Cuts every client connection.
    void cut() {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }

private:
    struct Connection {
        int fd = -1;  // -1 once closed; changed under both locks
        std::mutex writeLock;
        std::map<uint16_t, int> echoes;  // stream id to echo socket
        std::vector<int> ended;          // echo sockets of closed streams
        std::vector<std::thread> pumps;
    };

    void serve(int fd) {
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
        }
        std::vector<uint8_t> buffer, chunk(65536);
        for (;;) {
            ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
            while (auto frame = takeFrame(framing_, buffer)) handle(*connection, *frame);
        }
        for (auto& [id, echo] : connection->echoes) ::shutdown(echo, SHUT_RDWR);
        for (auto& pump : connection->pumps) pump.join();
        for (auto& [id, echo] : connection->echoes) ::close(echo);
        for (int echo : connection->ended) ::close(echo);
        // The server closes the socket once we return.
        std::lock_guard lock(mutex_);
        std::lock_guard write(connection->writeLock);
        connection->fd = -1;
    }

    void handle(Connection& connection, const Frame& frame) {
        if (frame.kind != Data) {
            std::lock_guard lock(mutex_);
            control_.push_back(Frame{frame.kind, frame.id, {}});
        }
        auto echo = connection.echoes.find(frame.id);
        switch (frame.kind) {
            case Open: {
                if (echo != connection.echoes.end()) return;
                const int fd = sockettest::connectLoopback(echoPort_);
                if (fd < 0) return;
                ++opened_;
                connection.echoes[frame.id] = fd;
                connection.pumps.emplace_back(
                    [this, &connection, fd, id = frame.id] { pump(connection, fd, id); });
                return;
            }
            case Data:
                if (echo != connection.echoes.end()) sendAll(echo->second, frame.payload);
                return;
            case Close:
            case Reset:
                // The id is free again: framings with few ids reuse it.
                if (echo != connection.echoes.end()) {
                    ::shutdown(echo->second, SHUT_RDWR);
                    connection.ended.push_back(echo->second);
                    connection.echoes.erase(echo);
                }
                return;
            default:
                return;
        }
    }

    // The echo's bytes back to the client as data frames of the stream.
    void pump(Connection& connection, int fd, uint16_t id) {
        std::vector<uint8_t> chunk(16384);
        for (;;) {
            ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) return;
            auto frame = encodeFrame(framing_, Data, id,
                                     std::vector<uint8_t>(chunk.begin(), chunk.begin() + n));
            std::lock_guard lock(connection.writeLock);
            if (!sendAll(connection.fd, frame)) return;
        }
    }

    const Framing framing_;
    const uint16_t echoPort_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<Frame> control_;
    std::atomic<int> opened_{0};
    std::unique_ptr<sockettest::TCPServer> server_;
};

// One transfer on a pooled stream, driven as the tunnel drives one: the
// payload goes out in 16 KiB writes, the echo is read back whole, then the
// stream is closed.
class StreamTransfer : public QVSocketDelegate,
                       public std::enable_shared_from_this<StreamTransfer> {
public:
    explicit StreamTransfer(std::vector<uint8_t> payload) : payload_(std::move(payload)) {}

    void start(const std::shared_ptr<QVMuxStream>& stream) {
        stream_ = stream;
        stream->setDelegate(weak_from_this());
        stream->open();
        for (size_t offset = 0; offset < payload_.size(); offset += 16384) {
            const size_t end = std::min(payload_.size(), offset + 16384);
            stream->write(std::vector<uint8_t>(payload_.begin() + ptrdiff_t(offset),
                                               payload_.begin() + ptrdiff_t(end)));
        }
        stream->readData();
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* socket) override {
        bool complete = false;
        {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), data.begin(), data.end());
            complete = received_.size() >= payload_.size();
        }
        if (complete) socket->disconnect();
    }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {
        std::lock_guard lock(mutex_);
        ++closes_;
    }
    void didConnectWith(QVSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override {}
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override {}
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

    bool waitDone() {
        sockettest::waitUntil([this] { return closes() > 0; }, std::chrono::milliseconds(30000));
        std::lock_guard lock(mutex_);
        return sha256(received_) == sha256(payload_);
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    std::string describe() const {
        std::lock_guard lock(mutex_);
        return std::to_string(received_.size()) + " of " + std::to_string(payload_.size()) +
               " bytes echoed, " + (closes_ ? "closed" : "open");
    }
    uint16_t streamID() const { return stream_ ? stream_->streamID() : 0; }

private:
    const std::vector<uint8_t> payload_;
    std::shared_ptr<QVMuxStream> stream_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> received_;
    int closes_ = 0;
};

}  // namespace muxtest
