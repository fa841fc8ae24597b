// The XTLS layer against a server that completes a real TLS handshake (an
// OpenSSL server in memory) and then sends what the input says: its
// application data (the VLESS response header first, then the carried
// connection's bytes, which may hold TLS records that switch reads to
// direct), in records of the size the input picks, followed by raw bytes as
// a server sends them once it went direct. The owner keeps a read open.
// Nothing crashes or reads out of bounds, and the layer never stalls with
// bytes left and a read open.
//
// Input: flags (bit 0: TLS 1.2 server, bit 1: owner reads by exact length),
// record size, then the server's plaintext and, after "\n@@@\n", the raw
// tail.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "QVLogManager.h"
#include "QVXTLSSocket.h"
#include "TLSServerFuzzSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

SSL_CTX* serverContext() {
    static SSL_CTX* ctx = tlsfuzz::newServerContext(0, false);
    return ctx;
}

// The socket below the layer: the server in memory. Client records go into
// the server as they are written; the layer's reads are served from what
// the server wrote, then from the raw tail.
class ServerTransport : public QVTCPSocketProtocol {
public:
    ServerTransport(bool tls12, size_t recordSize, std::string_view plaintext,
                    std::string_view rawTail)
        : recordSize_(recordSize),
          plaintext_(plaintext.begin(), plaintext.end()),
          rawTail_(rawTail.begin(), rawTail.end()) {
        if (tls12) SSL_set_max_proto_version(server_.ssl(), TLS1_2_VERSION);
    }

    // Waits until the layer has a read open that what is left cannot
    // answer (the server stopped, perhaps inside a record), or the
    // connection closed, or nothing moved for a while.
    void waitForEnd() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(2), [&] {
            return closed_ || (pendingRead_ && (spent() || pendingLength_ > wire_.size() - taken_));
        });
    }

    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {
        if (auto layer = delegate()) layer->didConnectWith(this);
    }
    void disconnect() override { forceDisconnect(); }
    void forceDisconnect() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    void write(std::span<const uint8_t> data) override { write(data, -1); }
    void write(std::span<const uint8_t> data, int64_t tag) override {
        std::shared_ptr<QVTCPSocketDelegate> layer;
        {
            std::lock_guard lock(mutex_);
            // Once the client goes direct its bytes are no records; the
            // server reads no application data, so they only pile up.
            server_.feed(data);
            step();
            layer = delegate_.lock();
        }
        if (layer) layer->didWriteTag(tag, this);
        serve();
    }
    void readData() override { ask(0); }
    void readDataToLength(int64_t length) override { ask(size_t(std::max<int64_t>(length, 1))); }
    void readDataToData(std::span<const uint8_t>) override { ask(0); }
    void readDataToMaxLength(int64_t) override { ask(0); }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> d) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(d);
    }
    bool isConnected() const override { return true; }
    std::optional<std::string> sourceIPAddress() const override { return std::nullopt; }
    int64_t sourcePort() const override { return -1; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return "127.0.0.1"; }
    int64_t destinationPort() const override { return 443; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}

private:
    // Under the lock: runs the server and moves what it wrote to `wire_`.
    void step() {
        SSL* ssl = server_.ssl();
        ERR_clear_error();
        if (!SSL_is_init_finished(ssl)) SSL_do_handshake(ssl);
        if (SSL_is_init_finished(ssl) && !sentPlaintext_) {
            sentPlaintext_ = true;
            for (size_t at = 0; at < plaintext_.size(); at += recordSize_) {
                const size_t n = std::min(recordSize_, plaintext_.size() - at);
                SSL_write(ssl, plaintext_.data() + at, int(n));
            }
        }
        ERR_clear_error();
        const Bytes written = server_.drain();
        wire_.insert(wire_.end(), written.begin(), written.end());
        if (sentPlaintext_ && !tailQueued_) {
            tailQueued_ = true;
            wire_.insert(wire_.end(), rawTail_.begin(), rawTail_.end());
        }
    }
    bool spent() const { return taken_ >= wire_.size(); }

    void ask(size_t length) {
        {
            std::lock_guard lock(mutex_);
            pendingRead_ = true;
            pendingLength_ = length;
        }
        serve();
    }

    // Answers the open read when the bytes are there.
    void serve() {
        std::shared_ptr<QVTCPSocketDelegate> layer;
        Bytes piece;
        {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
            if (!pendingRead_ || closed_ || spent()) return;
            const size_t left = wire_.size() - taken_;
            size_t n = pendingLength_ ? pendingLength_ : std::min<size_t>(left, 4096);
            if (n > left) return;  // waits for more
            piece.assign(wire_.begin() + ptrdiff_t(taken_), wire_.begin() + ptrdiff_t(taken_ + n));
            taken_ += n;
            pendingRead_ = false;
            layer = delegate_.lock();
        }
        if (layer) layer->didRead(std::move(piece), this);
    }

    const size_t recordSize_;
    const Bytes plaintext_, rawTail_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    tlsfuzz::MemoryServer server_{serverContext()};
    Bytes wire_;
    size_t taken_ = 0;
    bool sentPlaintext_ = false, tailQueued_ = false;
    bool pendingRead_ = false;
    size_t pendingLength_ = 0;
    bool closed_ = false;
};

// The layer's owner: writes a VLESS request once connected and keeps one
// read open.
class Owner : public QVTCPSocketDelegate {
public:
    explicit Owner(bool exactReads) : exactReads_(exactReads) {}
    std::weak_ptr<QVXTLSSocket> layer;

    void didConnectWith(QVTCPSocketProtocol*) override {
        auto l = layer.lock();
        if (!l) return;
        // A VLESS request header (version, id, no addons, TCP, port, IPv4)
        // and a TLS ClientHello-like first record of the carried connection.
        Bytes request = {0};
        request.insert(request.end(), 16, 0x5d);
        request.insert(request.end(), {0, 1, 0x01, 0xbb, 1, 127, 0, 0, 1});
        request.insert(request.end(), {22, 3, 1, 0, 4, 1, 0, 0, 0});
        l->write(request, 1);
        readMore(*l);
    }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {
        if (auto l = layer.lock()) readMore(*l);
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {}

private:
    void readMore(QVXTLSSocket& l) {
        if (exactReads_)
            l.readDataToLength(7);
        else
            l.readData();
    }
    const bool exactReads_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 64 * 1024) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t cut = input.find("\n@@@\n");
    const std::string_view plaintext = input.substr(0, cut);
    const std::string_view tail =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 5);
    auto transport =
        std::make_shared<ServerTransport>(data[0] & 1, size_t(data[1]) * 64 + 1, plaintext, tail);
    auto layer = QVXTLSSocket::initWithSocket(transport, QVXTLSSocket::kAdapterTypeVLESS);
    auto owner = std::make_shared<Owner>(data[0] & 2);
    owner->layer = layer;
    layer->setDelegate(owner);
    layer->connectTo("127.0.0.1", 443, true, "server.example", true, false);
    transport->waitForEnd();
    layer->forceDisconnect();
    return 0;
}
