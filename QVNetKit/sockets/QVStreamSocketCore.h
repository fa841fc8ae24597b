#pragma once
// QVStreamSocketCore: what the engine's two stream-socket families (over
// GCDStreamSocket and over the platform connection) do alike above their
// transports. It owns the delegate and the queue, admits writes against the
// shared bounds (at most 4096 writes and 32 MiB not yet written; beyond that
// the socket closes at once) and reports their completions, checks delimiter
// reads (16384 bytes for CR LF CR LF, else at most 16 MiB), queues a close
// behind the writes asked before it and tells the delegate of a connection's
// end. A report that runs delegate code re-checks afterwards that the
// connection and the delegate are still the same before it goes on.
//
// `Socket` derives from it and gives it, all called on the queue (the core is
// its friend):
//   static constexpr const char* kLogName;  // names the family in log lines
//   void connectOnQueue(const std::string& host, int64_t port, bool enableTLS,
//                       const std::string& peerName, bool skipVerify, bool tfo);
//   bool acceptsWrites() const;              // writes are still taken
//   void sendAdmitted(std::shared_ptr<const std::vector<uint8_t>> data,
//                     uint64_t length, int64_t tag);  // counted already
//   void forceDisconnectOnQueue();
//   void disconnectOnQueue();                // close after the writes
//   void readToDelimiterOnQueue(std::vector<uint8_t> delimiter, uint64_t limit);
//   std::shared_ptr<const void> currentConnection() const;

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVTCPSocketProtocol.h"

template <class Socket>
class QVStreamSocketCore : public QVTCPSocketProtocol, public std::enable_shared_from_this<Socket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override {
        runOnQueue(
            [&](Socket& s) { s.connectOnQueue(host, port, enableTLS, peerName, skipVerify, tfo); });
    }

    void disconnect() override {
        // Writes asked from other threads may still wait on the queue; a close
        // asked on the queue itself goes behind them, so none of them is dropped.
        auto queue = _queue();
        if (queue && queue->isCurrent()) {
            queue->async([weak = this->weak_from_this()] {
                if (auto s = weak.lock()) s->disconnectOnQueue();
            });
            return;
        }
        runOnQueue([](Socket& s) { s.disconnectOnQueue(); });
    }

    void forceDisconnect() override {
        runOnQueue([](Socket& s) { s.forceDisconnectOnQueue(); });
    }

    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::span<const uint8_t> data, int64_t tag) override {
        // The caller may reuse its buffer at once: the one copy is made here.
        submitWrite(data.empty()
                        ? nullptr
                        : std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end()),
                    tag);
    }
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) override {
        if (data) submitWrite(data->empty() ? nullptr : std::move(data), tag);
    }

    void readDataToData(std::span<const uint8_t> delimiter) override {
        readDataToData(delimiter, isDoubleCRLF(delimiter) ? kHTTPHeaderLimit : kMaxDelimiterLimit);
    }
    void readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) override {
        if (delimiter.empty()) {
            QVLOG(QVLogSectionNone, QVLogLevelTrace,
                  "%s ignored an empty or invalid read delimiter", Socket::kLogName);
            return;
        }
        if (delimiter.size() > kMaxDelimiterLimit) {
            forceDisconnect();
            return;
        }
        std::vector<uint8_t> copy(delimiter.begin(), delimiter.end());
        uint64_t limit = std::min(maxLength, kMaxDelimiterLimit);
        if (copy.size() > limit) {
            forceDisconnect();
            return;
        }
        runOnQueue([&](Socket& s) { s.readToDelimiterOnQueue(std::move(copy), limit); });
    }
    bool implementsReadDataToDataMaxLength() const override { return true; }

    std::shared_ptr<QVTCPSocketDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    QueuePtr _queue() const override {
        std::lock_guard lock(mutex_);
        return queue_;
    }
    void set_queue(QueuePtr queue) override {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
    }

    std::optional<std::string> destinationIPAddress() const override {
        std::optional<std::string> result;
        runOnQueue([&](Socket& s) {
            if (!s.host_.empty()) result = s.host_;
        });
        return result;
    }
    int64_t destinationPort() const override {
        int64_t result = 0;
        runOnQueue([&](Socket& s) { result = s.port_; });
        return result;
    }

    // Writes admitted and not yet completed (for diagnostics and tests; read
    // on the queue).
    uint64_t writePendingCount() const {
        uint64_t value = 0;
        runOnQueue([&](Socket& s) { value = s.writePendingCount_; });
        return value;
    }
    uint64_t writePendingBytes() const {
        uint64_t value = 0;
        runOnQueue([&](Socket& s) { value = s.writePendingBytes_; });
        return value;
    }

protected:
    static constexpr uint64_t kMaxPendingWrites = 4096;
    static constexpr uint64_t kMaxPendingBytes = 33554432;    // 32 MiB
    static constexpr uint64_t kMaxDelimiterLimit = 16777216;  // 16 MiB
    static constexpr uint64_t kHTTPHeaderLimit = 16384;
    static constexpr uint32_t kMaxAvailableRead = 131072;

    QVStreamSocketCore() = default;

    // Runs `block` on the queue and waits (inline when already there); the
    // block holds the socket weakly.
    void runOnQueue(const std::function<void(Socket&)>& block) const {
        std::weak_ptr<Socket> weak = const_cast<QVStreamSocketCore*>(this)->weak_from_this();
        QVQueueManager::executeOnInstanceQueueSynchronizedly(_queue(), [weak, &block] {
            if (auto s = weak.lock()) block(*s);
        });
    }

    // Runs `block(Socket&)` on the queue without waiting: at once when the
    // caller is there, else queued there behind everything asked before it.
    template <class Block>
    void runOnQueueInOrder(Block block) {
        auto queue = _queue();
        if (queue->isCurrent()) {
            block(self());
            return;
        }
        queue->async([weak = this->weak_from_this(), block = std::move(block)]() mutable {
            if (auto s = weak.lock()) block(*s);
        });
    }

    // A completed write is no longer pending.
    void releaseWrite(uint64_t length) {
        if (writePendingCount_ > 0) writePendingCount_ -= 1;
        writePendingBytes_ -= std::min(writePendingBytes_, length);
    }
    void resetWriteCounts() { writePendingCount_ = writePendingBytes_ = 0; }

    // `didWrite`, then `didWriteTag` unless the delegate's code changed the
    // connection or the delegate.
    void reportWritten(int64_t tag) {
        auto d = delegate();
        if (!d) return;
        ConnectionMark mark = connectionMark();
        d->didWrite(nullptr, this);
        if (connectionMark() == mark && delegate() == d) d->didWriteTag(tag, this);
    }

    // Tells `d` that the connection ended. Unless its code changed the
    // connection or the delegate, the delegate is dropped then: true.
    bool reportDisconnect(const std::shared_ptr<QVTCPSocketDelegate>& d,
                          const std::optional<QVError>& error) {
        ConnectionMark mark = connectionMark();
        d->didDisconnectWith(this, error);
        if (!(connectionMark() == mark) || delegate() != d) return false;
        setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        return true;
    }

    // Queue state.
    std::string host_;
    int64_t port_ = 0;
    uint64_t connectionGeneration_ = 0;
    uint64_t writePendingCount_ = 0;
    uint64_t writePendingBytes_ = 0;
    bool didNotifyDisconnect_ = false;

    mutable std::mutex mutex_;  // guards the fields below (and the family's own)
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    QueuePtr queue_;

private:
    struct ConnectionMark {
        uint64_t generation = 0;
        std::shared_ptr<const void> connection;
        bool operator==(const ConnectionMark&) const = default;
    };

    Socket& self() { return static_cast<Socket&>(*this); }
    ConnectionMark connectionMark() const {
        return {connectionGeneration_, static_cast<const Socket&>(*this).currentConnection()};
    }

    static bool isDoubleCRLF(std::span<const uint8_t> delimiter) {
        const auto& crlfcrlf = QVNetworkUtils::HTTPDataDoubleCRLF();
        return delimiter.size() == crlfcrlf.size() &&
               std::equal(delimiter.begin(), delimiter.end(), crlfcrlf.begin());
    }

    // Never waits for the queue. Null is an empty write.
    void submitWrite(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
        runOnQueueInOrder([data = std::move(data), tag](Socket& s) mutable {
            s.writeOnQueue(std::move(data), tag);
        });
    }

    void writeOnQueue(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
        if (!data) {
            reportWritten(tag);
            return;
        }
        if (!self().acceptsWrites()) return;
        if (writePendingCount_ >= kMaxPendingWrites) {
            self().forceDisconnectOnQueue();
            return;
        }
        uint64_t room =
            writePendingBytes_ >= kMaxPendingBytes ? 0 : kMaxPendingBytes - writePendingBytes_;
        const uint64_t length = data->size();
        if (length > room) {
            self().forceDisconnectOnQueue();
            return;
        }
        writePendingCount_ += 1;
        writePendingBytes_ += length;
        self().sendAdmitted(std::move(data), length, tag);
    }
};
