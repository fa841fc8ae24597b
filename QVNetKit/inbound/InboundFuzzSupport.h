#pragma once
// Fuzz-only: drives one inbound leg without a network. A memory socket hands
// the client's bytes to the leg as its read requests ask (exact lengths, up
// to a delimiter within the raw socket's bound, or a piece of any size), and
// completes writes in order; a stand-in tunnel answers the leg when it
// reports a request and feeds it the upstream's bytes one chunk per
// completed write. Everything runs on the calling thread, one event at a time.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "QVConnectSession.h"
#include "QVProxySocket.h"
#include "QVTCPSocketProtocol.h"

namespace inboundfuzz {

class MemorySocket : public QVTCPSocketProtocol {
public:
    explicit MemorySocket(std::span<const uint8_t> client, size_t piece)
        : client_(client.begin(), client.end()), piece_(std::max<size_t>(piece, 1)) {}

    // Runs queued events until nothing moves.
    void pump(size_t limit = 100000) {
        while (limit-- > 0 && !closed_) {
            auto owner = delegate_.lock();
            if (!owner) return;
            if (writesDone_ > 0) {
                --writesDone_;
                owner->didWrite(nullptr, this);
                owner->didWriteTag(0, this);
                continue;
            }
            if (closing_) {
                closed_ = true;
                owner->didDisconnectWith(this, std::nullopt);
                return;
            }
            if (!read_ || offset_ >= client_.size()) return;
            auto request = *read_;
            read_.reset();
            std::vector<uint8_t> out = take(request);
            if (out.empty()) {
                closing_ = true;
                continue;
            }
            owner->didRead(std::move(out), this);
        }
    }
    bool closed() const { return closed_ || closing_; }
    size_t written() const { return written_; }

    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {}
    void disconnect() override { closing_ = true; }
    void forceDisconnect() override { closing_ = true; }
    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::span<const uint8_t> data, int64_t) override {
        if (closing_) return;
        written_ += data.size();
        ++writesDone_;
    }
    void readData() override { read_ = Read{Read::Any, 0, {}}; }
    void readDataToLength(int64_t length) override {
        read_ = Read{Read::Length, static_cast<size_t>(std::max<int64_t>(length, 0)), {}};
    }
    void readDataToData(std::span<const uint8_t> delimiter) override {
        read_ = Read{Read::Delimiter, 16384, {delimiter.begin(), delimiter.end()}};
    }
    void readDataToMaxLength(int64_t maximum) override {
        read_ = Read{Read::Any, static_cast<size_t>(std::max<int64_t>(maximum, 1)), {}};
    }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    bool isConnected() const override { return !closed(); }
    // Not a loopback client: no process lookup per input.
    std::optional<std::string> sourceIPAddress() const override { return "192.0.2.1"; }
    int64_t sourcePort() const override { return 1; }
    std::optional<std::string> proxyIPAddress() const override { return "127.0.0.1"; }
    int64_t proxyPort() const override { return 6152; }
    std::optional<std::string> destinationIPAddress() const override { return std::nullopt; }
    int64_t destinationPort() const override { return -1; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}

private:
    struct Read {
        enum Kind { Any, Length, Delimiter } kind;
        size_t limit;
        std::vector<uint8_t> delimiter;
    };

    std::vector<uint8_t> take(const Read& request) {
        const size_t left = client_.size() - offset_;
        size_t length = 0;
        switch (request.kind) {
            case Read::Any:
                length = std::min({left, piece_, request.limit ? request.limit : left});
                break;
            case Read::Length:
                // A stream that ends early ends the connection.
                if (request.limit > left || request.limit == 0) return {};
                length = request.limit;
                break;
            case Read::Delimiter: {
                auto from = client_.begin() + static_cast<std::ptrdiff_t>(offset_);
                auto found = std::search(from, client_.end(), request.delimiter.begin(),
                                         request.delimiter.end());
                if (found == client_.end()) return {};
                length = static_cast<size_t>(found - from) + request.delimiter.size();
                if (length > request.limit) return {};
                break;
            }
        }
        std::vector<uint8_t> out(client_.begin() + static_cast<std::ptrdiff_t>(offset_),
                                 client_.begin() + static_cast<std::ptrdiff_t>(offset_ + length));
        offset_ += length;
        return out;
    }

    std::vector<uint8_t> client_;
    size_t piece_;
    size_t offset_ = 0;
    std::optional<Read> read_;
    size_t writesDone_ = 0;
    size_t written_ = 0;
    bool closing_ = false;
    bool closed_ = false;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
};

// Plays the tunnel: answers a reported request at once and writes the
// upstream's bytes to the leg, one chunk per completed write.
class StandInTunnel : public QVSocketDelegate {
public:
    StandInTunnel(std::span<const uint8_t> upstream, size_t piece)
        : upstream_(upstream.begin(), upstream.end()), piece_(std::max<size_t>(piece, 1)) {}

    void attach(const std::shared_ptr<QVProxySocket>& leg) { leg_ = leg; }
    // A request for this port is refused as a loop, as the relay refuses a
    // DIRECT route to the program's own listener.
    void setOwnPort(int64_t port) { ownPort_ = port; }

    void didConnectWith(QVSocketProtocol*) override {}
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {}
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override {
        forwarded_ += data.size();
        from->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override { sendUpstream(); }
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override {
        socket->readData();
        sendUpstream();
    }
    void didReceive(std::shared_ptr<QVConnectSession> session, QVSocketProtocol* from) override {
        if (session && session->port == ownPort_) {
            from->refuseLoop();
            from->disconnect();
            return;
        }
        from->respondTo();
    }
    void recordDataLength(int64_t, bool) override {}

private:
    void sendUpstream() {
        auto leg = leg_.lock();
        if (!leg || offset_ >= upstream_.size()) return;
        const size_t length = std::min(piece_, upstream_.size() - offset_);
        const auto from = upstream_.begin() + static_cast<std::ptrdiff_t>(offset_);
        offset_ += length;
        leg->write(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(length)));
    }

    std::vector<uint8_t> upstream_;
    size_t piece_;
    size_t offset_ = 0;
    size_t forwarded_ = 0;
    int64_t ownPort_ = -1;
    std::weak_ptr<QVProxySocket> leg_;
};

// The fuzz input: one flag byte, the client's length (two bytes), the
// client's bytes, then the upstream's bytes.
struct Input {
    bool credentials = false;
    size_t piece = 1;
    std::span<const uint8_t> client, upstream;

    static Input split(const uint8_t* data, size_t size) {
        Input input;
        if (size < 3) return input;
        input.credentials = data[0] & 1;
        input.piece = size_t(1) << ((data[0] >> 1) & 15);
        const size_t length = std::min<size_t>((size_t(data[1]) << 8 | data[2]), size - 3);
        input.client = {data + 3, length};
        input.upstream = {data + 3 + length, size - 3 - length};
        return input;
    }
};

// One fuzz input through a fresh leg of type `Leg` (its `create` factory),
// on a listener with the credentials "user" / "pass" when the flags ask.
template <class Leg>
void drive(const uint8_t* data, size_t size, int64_t listenerPort) {
    const auto input = Input::split(data, size);
    std::shared_ptr<QVAuthArray> auths;
    if (input.credentials) {
        auths = std::make_shared<QVAuthArray>();
        auths->addAuth(QVAuth("user", "pass"));
    }
    auto socket = std::make_shared<MemorySocket>(input.client, input.piece);
    auto tunnel = std::make_shared<StandInTunnel>(input.upstream, input.piece);
    auto leg = Leg::create(socket, "127.0.0.1", listenerPort, auths);
    tunnel->attach(leg);
    tunnel->setOwnPort(listenerPort);
    leg->setDelegate(tunnel);
    leg->openSocket();
    socket->pump();
}

}  // namespace inboundfuzz
