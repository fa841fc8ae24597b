#pragma once
// QVTLSConnection: a TLS client endpoint with a callback interface of its
// own, for owners that are not stream sockets. Two modes:
// - descriptor mode: the connection reads and writes a connected socket
//   descriptor itself (made non-blocking; the owner keeps it and closes it
//   after `stop`);
// - carried mode (descriptor -1): the owner moves the ciphertext between the
//   connection and the network: it sends what `didReadDataForServer` hands
//   out and calls `readDataForServer` again once that was sent, and passes
//   what arrives from the network to `writeDataForServer` (an empty buffer
//   says the network stream ended), reading more after
//   `didWriteDataForServer`.
//
// The engine's TLS session does the TLS work: TLS 1.2 at least, ECDHE
// suites with AES-GCM or ChaCha20, the server checked against the system
// trust store for the peer name unless `skipVerify`. Everything is driven by
// readiness and by the owner's calls; nothing waits on a descriptor or a
// timer. Plaintext writes are taken as long as less than 256 KiB of
// ciphertext waits for the network and each is reported once the TLS
// session has encrypted it; the network is read only while the handshake or
// a read request needs it.
//
// The work runs on a serial queue of the connection's own; every callback
// comes on the owner's delegate queue. `didDisconnectTLSConnection` comes
// once, after any bytes read before the end; nothing comes after `stop`.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"

namespace qv::detail {
class FDWatcher;
class TLSSession;
}  // namespace qv::detail

class QVTLSConnection;

class QVTLSConnectionDelegate {
public:
    virtual ~QVTLSConnectionDelegate() = default;
    // The handshake completed and the server was accepted.
    virtual void didConnectTLSConnection(QVTLSConnection* connection) = 0;
    // The connection failed or ended.
    virtual void didDisconnectTLSConnection(QVTLSConnection* connection) = 0;
    // One plaintext write was taken whole by the TLS session.
    virtual void didWriteTLSData(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag,
                                 QVTLSConnection* from) = 0;
    // The plaintext of one read request.
    virtual void didReadTLSData(std::vector<uint8_t> data, QVTLSConnection* from) = 0;
    // Carried mode: the ciphertext passed in was taken; read more.
    virtual void didWriteDataForServer(QVTLSConnection* from) = 0;
    // Carried mode: ciphertext to send to the network.
    virtual void didReadDataForServer(std::shared_ptr<const std::vector<uint8_t>> data,
                                      QVTLSConnection* from) = 0;
};

class QVTLSConnection : public std::enable_shared_from_this<QVTLSConnection> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    // Null when the TLS session cannot be made.
    static std::shared_ptr<QVTLSConnection> initWithFD(int fd, const std::string& peerName,
                                                       bool skipVerify,
                                                       std::weak_ptr<QVTLSConnectionDelegate> d,
                                                       QueuePtr delegateQueue);
    static std::shared_ptr<QVTLSConnection> initWithPeerName(
        const std::string& peerName, bool skipVerify, std::weak_ptr<QVTLSConnectionDelegate> d,
        QueuePtr delegateQueue);
    ~QVTLSConnection();
    QVTLSConnection(const QVTLSConnection&) = delete;
    QVTLSConnection& operator=(const QVTLSConnection&) = delete;

    void startTLS();

    // Plaintext; ignored until the connection is up. One read request at a
    // time. A delimiter is looked for within 16 MiB.
    void write(std::span<const uint8_t> data, int64_t tag);
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag);
    void readData();
    void readDataToLength(int64_t length);
    void readDataToData(std::span<const uint8_t> delimiter);
    void readDataToMaxLength(int64_t maximum);

    // Carried mode.
    void writeDataForServer(std::vector<uint8_t> data);
    void readDataForServer();

    // Sends close_notify when it can and releases the TLS session; no
    // callback follows.
    void stop();
    bool isConnected() const { return connected_.load(); }
    bool carriesCiphertext() const { return fd_ < 0; }
    std::shared_ptr<QVTLSConnectionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVTLSConnectionDelegate> delegate);

    static constexpr int64_t kMaxDelimitedRead = 16 << 20;

private:
    struct Request {
        enum Kind { Any, Length, Delimiter, Max } kind;
        size_t size = 0;  // Length, Max
        std::vector<uint8_t> delimiter;
    };

    QVTLSConnection(int fd, QueuePtr delegateQueue);
    bool setUp(const std::string& peerName, bool skipVerify);
    void onQueue(qv::dispatch::Block block);
    void deliver(std::function<void(QVTLSConnectionDelegate&, QVTLSConnection*)> call);
    void request(Request request);
    void pump();
    bool handshakeStep();
    void pumpWrites();
    void serveRead();
    bool takeFromBuffer(std::vector<uint8_t>* out);
    bool receive();
    void flushOutput();
    void end();

    const int fd_;
    const QueuePtr delegateQueue_;
    const QueuePtr processQueue_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> closing_{false};
    mutable std::mutex delegateMutex_;
    std::weak_ptr<QVTLSConnectionDelegate> delegate_;

    // Queue state.
    std::unique_ptr<qv::detail::TLSSession> session_;
    std::unique_ptr<qv::detail::FDWatcher> watcher_;
    std::string peerName_;
    bool skipVerify_ = false;
    bool started_ = false;
    bool ended_ = false;
    std::optional<Request> request_;
    std::vector<uint8_t> buffer_;  // plaintext held beyond a delivered request
    size_t searched_ = 0;          // delimiter search resumes here
    std::deque<std::pair<std::shared_ptr<const std::vector<uint8_t>>, int64_t>> writes_;
    bool serverReadWanted_ = false;
    bool serverWriteUnanswered_ = false;
};
