#pragma once
// The receiving side of the local DNS server: one datagram socket on
// 127.0.0.1 and one on ::1 (the same port when the system picks it), each
// read by a thread of its own that takes datagrams in batches (recvmmsg).
// A question the owner can answer at once is answered on that thread into a
// buffer the thread keeps, and the answers of one batch leave together
// (sendmmsg): a cached name costs no allocation, no queue and no wake-up of
// another thread. Every other datagram is handed to the owner as it came.
//
// The owner's callbacks run on the receiving threads; `close` returns once
// neither thread runs one any more.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "QVBatchedDatagramReceiver.h"
#include "QVError.h"

class QVDNSLocalListenerOwner {
public:
    virtual ~QVDNSLocalListenerOwner() = default;
    // The length of the answer written into `out`, 0 to hand the question on.
    virtual size_t answerOnReceivingThread(std::span<const uint8_t> query,
                                           std::span<uint8_t> out) = 0;
    // A datagram not answered on the receiving thread, with the sender's
    // socket address.
    virtual void localDatagramReceived(std::vector<uint8_t> data, std::vector<uint8_t> address) = 0;
    // A receiving thread ended on an error of its socket (not on close).
    virtual void localListenerFailed(const QVError& error) = 0;
};

class QVDNSLocalListener : public std::enable_shared_from_this<QVDNSLocalListener> {
public:
    static constexpr size_t kBatch = QVBatchedDatagramReceiver::kBatch;
    static constexpr size_t kMaxQuery = QVBatchedDatagramReceiver::kMaxDatagram;
    static constexpr size_t kMaxAnswer = 4096;

    // Binds `port` (0: any) on the loopback addresses; none with `error` set
    // when that fails.
    static std::shared_ptr<QVDNSLocalListener> bindLoopback(uint16_t port, QVError* error);
    ~QVDNSLocalListener();
    QVDNSLocalListener(const QVDNSLocalListener&) = delete;
    QVDNSLocalListener& operator=(const QVDNSLocalListener&) = delete;

    // Starts the receiving threads; the owner is held weakly.
    void start(std::weak_ptr<QVDNSLocalListenerOwner> owner);
    // One answer to host:port from any thread. A socket buffer that stays
    // full for a moment drops it: the client asks again.
    bool send(std::span<const uint8_t> data, const std::string& host, uint16_t port,
              QVError* error = nullptr);
    // Stops the threads and closes the sockets; harmless twice.
    void close();
    bool isClosed() const { return receiver_->isStopped(); }
    uint16_t localPort() const { return port_; }
    // Answers given on the receiving threads, for tests and diagnostics.
    uint64_t answeredOnReceivingThread() const { return answered_.load(); }

private:
    QVDNSLocalListener() = default;
    QVBatchedDatagramReceiver::BatchHandler makeBatchHandler(
        int fd, std::weak_ptr<QVDNSLocalListenerOwner> owner);

    int fd4_ = -1;
    int fd6_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint64_t> answered_{0};
    std::mutex lifecycle_;  // sends and the closing of the descriptors
    std::unique_ptr<QVBatchedDatagramReceiver> receiver_;
};
