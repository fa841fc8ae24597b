#pragma once
// Datagram sockets each read by a thread of its own that takes datagrams in
// batches (recvmmsg) and hands every batch to a handler on that thread, so a
// datagram reaches its consumer without a queue in between.
//
// The receiver owns the descriptors it is given: `stop` shuts them down to
// wake the threads and returns once no thread runs a handler any more (a
// thread that stops the receiver from its own handler is let go instead of
// joined); the descriptors are closed by `closeDescriptors` or, at the
// latest, by the destructor.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

// One datagram of a batch, valid during the handler's call.
struct QVReceivedDatagram {
    std::span<const uint8_t> data;
    const sockaddr* from = nullptr;
    socklen_t fromLength = 0;
};

// The receivers' replies go out on the same descriptors, through these.
// The socket address of an IP literal (IPv4 or IPv6, without brackets) and
// `port`; false for anything else.
bool QVDatagramAddressOfLiteral(const std::string& host, uint16_t port, sockaddr_storage* to,
                                socklen_t* length);
// Sends one datagram without blocking; when the socket has no room, waits up
// to `waitMillis` for it and tries once more. False with errno set when it
// was not sent.
bool QVSendDatagram(int fd, std::span<const uint8_t> data, const sockaddr_storage& to,
                    socklen_t length, int waitMillis);

class QVBatchedDatagramReceiver {
public:
    static constexpr size_t kBatch = 32;
    static constexpr size_t kMaxDatagram = 65536;

    // What one thread does with each batch it takes from `fd`; never called
    // with an empty batch.
    using BatchHandler = std::function<void(std::span<const QVReceivedDatagram> batch)>;
    // Called once on each thread before its first receive, so that a
    // handler can keep buffers of its own for the thread's life.
    using HandlerFactory = std::function<BatchHandler(int fd)>;
    // An error of the socket that an earlier send does not explain and a
    // retry does not cure; true keeps the thread receiving, false ends it.
    using FailureHandler = std::function<bool(int errorCode)>;

    // Takes the bound descriptors (-1 entries are skipped).
    explicit QVBatchedDatagramReceiver(std::vector<int> descriptors);
    ~QVBatchedDatagramReceiver();
    QVBatchedDatagramReceiver(const QVBatchedDatagramReceiver&) = delete;
    QVBatchedDatagramReceiver& operator=(const QVBatchedDatagramReceiver&) = delete;

    // Starts one thread per descriptor; nothing once started or stopped.
    // Without a failure handler every error keeps the thread receiving.
    void start(HandlerFactory makeHandler, FailureHandler onFailure = {});
    // Ends the threads; false when it had already been called.
    bool stop();
    bool isStopped() const { return stopped_.load(); }
    // Closes the descriptors; only once stopped.
    void closeDescriptors();

private:
    void receiveLoop(int fd);

    std::vector<int> descriptors_;
    std::atomic<bool> stopped_{false};
    std::mutex lifecycle_;  // start, stop and closing
    std::vector<std::thread> threads_;
    HandlerFactory makeHandler_;
    FailureHandler onFailure_;
};
