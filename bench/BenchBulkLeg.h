#pragma once
// One bulk echo through the engine, written and read at once: `total` bytes
// written in chunks with a few writes outstanding, and as many read back
// from an echo server. BulkLeg drives an adapter socket (a policy's leg),
// BulkStream a plain stream socket (a transport layer over TCP). Both answer
// the seconds from the start of the connection to the last byte echoed.
// With a window, no more than that many bytes are written ahead of the echo,
// for transports that report a write done before it left (the writer would
// otherwise only be held back by the transport's buffer limit).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVAdapterSocket.h"
#include "QVTCPSocketProtocol.h"

namespace benchbulk {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;
constexpr int kInFlight = 8;

// What both pumps count, and the wait for the end.
class EchoTally {
public:
    explicit EchoTally(uint64_t total, uint64_t window = 0)
        : total_(total), window_(window), chunk_(kChunk, 0x5a) {}

    // The next chunk to write; empty once everything was written, or while
    // the window is full (the write is parked until `resumable`).
    std::vector<uint8_t> nextChunk() {
        size_t length = 0;
        {
            std::lock_guard lock(mutex_);
            if (window_ && written_ < total_ && written_ - received_ >= window_) {
                ++parked_;
                return {};
            }
            length = size_t(std::min<uint64_t>(kChunk, total_ - written_));
            written_ += length;
        }
        return std::vector<uint8_t>(chunk_.begin(), chunk_.begin() + ptrdiff_t(length));
    }
    // Counts bytes read back; whether more are to come.
    bool received(size_t length) {
        {
            std::lock_guard lock(mutex_);
            received_ += length;
            if (received_ < total_) return true;
            finished_ = true;
        }
        done_.notify_all();
        return false;
    }
    // How many parked writes may go on now that the echo caught up.
    int resumable() {
        std::lock_guard lock(mutex_);
        if (!parked_ || written_ - received_ >= window_) return 0;
        return std::exchange(parked_, 0);
    }
    void closed() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        done_.notify_all();
    }
    // Seconds since `start` when the echo completed within two minutes,
    // else -1.
    double wait(Clock::time_point start) {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(120), [this] { return finished_ || closed_; });
        return finished_ ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
    }

private:
    const uint64_t total_;
    const uint64_t window_;
    const std::vector<uint8_t> chunk_;
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t written_ = 0, received_ = 0;
    int parked_ = 0;
    bool finished_ = false, closed_ = false;
};

class BulkLeg : public QVSocketDelegate, public std::enable_shared_from_this<BulkLeg> {
public:
    explicit BulkLeg(uint64_t total, uint64_t window = 0) : tally_(total, window) {}

    double run(const std::shared_ptr<QVAdapterSocket>& adapter, uint16_t echoPort) {
        adapter->initInternalSocket();
        adapter->setDelegate(weak_from_this());
        const auto start = Clock::now();
        adapter->openSocketWith(adaptertest::sessionTo("127.0.0.1", echoPort));
        const double seconds = tally_.wait(start);
        adapter->forceDisconnect();
        return seconds;
    }

    void didConnectWith(QVSocketProtocol* socket) override { socket->startAdapter(); }
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override {
        for (int i = 0; i < kInFlight; ++i) writeNext(socket);
        socket->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol* socket) override {
        writeNext(socket);
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* socket) override {
        if (!tally_.received(data.size())) return;
        for (int i = tally_.resumable(); i > 0; --i) writeNext(socket);
        socket->readData();
    }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {
        tally_.closed();
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

private:
    void writeNext(QVSocketProtocol* socket) {
        auto chunk = tally_.nextChunk();
        if (!chunk.empty()) socket->write(std::move(chunk));
    }

    EchoTally tally_;
};

class BulkStream : public QVTCPSocketDelegate, public std::enable_shared_from_this<BulkStream> {
public:
    explicit BulkStream(uint64_t total, uint64_t window = 0) : tally_(total, window) {}

    // `socket` is connected to the echo by the caller once it has this
    // pump as its delegate.
    template <class Connect>
    double run(const std::shared_ptr<QVTCPSocketProtocol>& socket, Connect connect) {
        socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
        const auto start = Clock::now();
        connect();
        const double seconds = tally_.wait(start);
        socket->forceDisconnect();
        return seconds;
    }

    void didConnectWith(QVTCPSocketProtocol* socket) override {
        for (int i = 0; i < kInFlight; ++i) writeNext(socket);
        socket->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol* socket) override {
        writeNext(socket);
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) override {
        if (!tally_.received(data.size())) return;
        for (int i = tally_.resumable(); i > 0; --i) writeNext(socket);
        socket->readData();
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        tally_.closed();
    }

private:
    void writeNext(QVTCPSocketProtocol* socket) {
        auto chunk = tally_.nextChunk();
        if (!chunk.empty()) socket->write(chunk);
    }

    EchoTally tally_;
};

}  // namespace benchbulk
