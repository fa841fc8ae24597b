#pragma once
// Fuzz-target support: a stream socket whose peer is a byte script. Every
// read its owner asks for is answered from the script, in one of two ways:
// `Exact` gives what was asked for (as a real socket does: a length read
// gets exactly that many bytes, a delimiter read runs through the
// delimiter), `Pieces` gives pieces whose sizes the script itself names
// (one byte before each piece), so that owners also meet reads that come
// back shorter or longer than asked. Writes complete at once, inside the
// write.
//
// Owners may answer on their own queues: `run` reports the connection and
// serves the owner's read requests from the calling thread until the script
// is spent, the owner closes the socket, or no request came for `idle`.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVTCPSocketProtocol.h"

class ScriptedStreamSocket : public QVTCPSocketProtocol {
public:
    enum Mode { Exact, Pieces };

    ScriptedStreamSocket(std::span<const uint8_t> script, Mode mode)
        : script_(script.begin(), script.end()), mode_(mode) {}

    // Serves read requests until the script is spent, the socket is closed,
    // or the owner asked for nothing for `idle`. Answers the bytes written.
    void run(std::chrono::milliseconds idle = std::chrono::milliseconds(1000)) {
        for (;;) {
            Request request;
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait_for(lock, idle,
                                       [&] { return closed_ || request_ || connecting_; }))
                    return;
                if (closed_) return;
                if (std::exchange(connecting_, false)) {
                    auto owner = delegate_.lock();
                    lock.unlock();
                    if (owner) owner->didConnectWith(this);
                    continue;
                }
                request = *std::exchange(request_, std::nullopt);
            }
            bool tooLong = false;
            auto piece = take(request, &tooLong);
            auto owner = delegate();
            if (tooLong) {
                close();
                if (owner)
                    owner->didDisconnectWith(this, QVError{"GCDAsyncSocketErrorDomain", 6,
                                                           "Read maximum length exceeded"});
                return;
            }
            if (!piece || !owner) return;  // spent: the peer says nothing more
            owner->didRead(std::move(*piece), this);
        }
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::vector<uint8_t> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

    // ---- QVTCPSocketProtocol ------------------------------------------
    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {
        std::lock_guard lock(mutex_);
        connecting_ = true;
        changed_.notify_all();
    }
    void disconnect() override { close(); }
    void forceDisconnect() override { close(); }
    void write(std::span<const uint8_t> data) override { write(data, -1); }
    void write(std::span<const uint8_t> data, int64_t tag) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            written_.insert(written_.end(), data.begin(), data.end());
        }
        if (auto owner = delegate()) {
            owner->didWrite(nullptr, this);
            owner->didWriteTag(tag, this);
        }
    }
    void readData() override { ask({Request::Any, 0, {}}); }
    void readDataToLength(int64_t length) override {
        ask({Request::Length, uint64_t(std::max<int64_t>(length, 0)), {}});
    }
    void readDataToData(std::span<const uint8_t> delimiter) override {
        ask({Request::Delimiter, 0, {delimiter.begin(), delimiter.end()}});
    }
    // A delimiter read bounded by `maxLength`: a longer one ends the
    // connection, as it does on a real socket.
    bool implementsReadDataToDataMaxLength() const override { return true; }
    void readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) override {
        ask({Request::Delimiter, maxLength, {delimiter.begin(), delimiter.end()}});
    }
    void readDataToMaxLength(int64_t maximum) override {
        ask({Request::Maximum, uint64_t(std::max<int64_t>(maximum, 1)), {}});
    }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    bool isConnected() const override { return !closed(); }
    std::optional<std::string> sourceIPAddress() const override { return "127.0.0.1"; }
    int64_t sourcePort() const override { return 40000; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return "127.0.0.1"; }
    int64_t destinationPort() const override { return 853; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}

private:
    struct Request {
        enum Kind { Any, Length, Delimiter, Maximum } kind = Any;
        uint64_t count = 0;  // a delimiter read's bound: 0 for none
        std::vector<uint8_t> delimiter;
    };

    void ask(Request request) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        request_ = std::move(request);
        changed_.notify_all();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // The answer to one read; none once the script is spent.
    std::optional<std::vector<uint8_t>> take(const Request& request, bool* tooLong) {
        std::lock_guard lock(mutex_);
        const size_t left = script_.size() - at_;
        if (left == 0) return std::nullopt;
        size_t n = 0;
        if (mode_ == Pieces) {
            n = script_[at_++] % 64;
            n = std::min(n, left - 1);
        } else {
            switch (request.kind) {
                case Request::Any:
                    n = std::min<size_t>(left, 4096);
                    break;
                case Request::Length:
                    if (request.count > left) return std::nullopt;  // the peer stops short
                    n = size_t(request.count);
                    break;
                case Request::Maximum:
                    n = std::min<size_t>(left, request.count);
                    break;
                case Request::Delimiter: {
                    const auto begin = script_.begin() + ptrdiff_t(at_);
                    const auto found = std::search(begin, script_.end(), request.delimiter.begin(),
                                                   request.delimiter.end());
                    const size_t through = size_t(found - begin) + request.delimiter.size();
                    if (request.count &&
                        (found == script_.end() ? left : through) > request.count) {
                        *tooLong = true;
                        return std::nullopt;
                    }
                    if (found == script_.end()) return std::nullopt;
                    n = through;
                    break;
                }
            }
        }
        std::vector<uint8_t> piece(script_.begin() + ptrdiff_t(at_),
                                   script_.begin() + ptrdiff_t(at_ + n));
        at_ += n;
        return piece;
    }

    const std::vector<uint8_t> script_;
    const Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    std::optional<Request> request_;
    size_t at_ = 0;
    bool closed_ = false;
    bool connecting_ = false;
    std::vector<uint8_t> written_;
};
