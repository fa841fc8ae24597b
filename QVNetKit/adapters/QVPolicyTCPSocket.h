#pragma once
// QVPolicyTCPSocket: a stream socket that does not dial the server itself but
// asks another policy for an outbound connection. Connecting obtains an
// adapter socket from the policy's factory for the requested destination and
// relays through it, turning the adapter's relay-leg callbacks into
// stream-socket callbacks: one queued write in flight towards the hop at a
// time, and the hop read only while the owner has a read outstanding.
//
// Every hop through a policy socket is one chain level deeper; a socket
// nested deeper than 16 levels, or whose policy chain loops, refuses to dial,
// which bounds chains the configuration can express (A through B through A).
// A refused chain, a policy without a usable adapter and a REJECT policy end
// the socket with an error; nothing falls back to a direct connection.
//
// Towards a multiplexed hop a caller's write goes out in pieces of at most
// 65532 bytes, reported once after its last piece; the hop's traffic is
// counted under the hop's name both ways.
//
// The socket never speaks TLS itself: QVChainedTCPSocket puts a TLS layer
// above it when asked, and is what `transportSocketWithFactory` hands out.
// All the policy socket's work runs on its own serial queue
// "QV.PolicyTCPSocket", where every owner callback is delivered.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVSocketProtocol.h"
#include "QVTCPSocketProtocol.h"

class QVAdapterFactory;
class QVAdapterSocket;

inline constexpr const char* QVPolicyTCPSocketErrorDomain = "QVPolicyTCPSocketErrorDomain";

enum : int64_t {
    // Chain refused, TLS asked of the socket, or no usable adapter.
    QVPolicyTCPSocketErrorRefused = 1,
    // The policy answered with its REJECT adapter.
    QVPolicyTCPSocketErrorRejected = 2,
    // Closed before any adapter was adopted.
    QVPolicyTCPSocketErrorClosedBeforeConnect = 3,
};

class QVPolicyTCPSocket : public QVTCPSocketProtocol,
                          public QVSocketDelegate,
                          public std::enable_shared_from_this<QVPolicyTCPSocket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    // Deepest chain level that still dials.
    static constexpr uint64_t kMaximumDepth = 16;
    // Largest piece handed to a multiplexed hop at once.
    static constexpr uint64_t kMultiplexedHopWriteLimit = 65532;

    // A socket dialling through `factory` at chain depth `depth` (0 reads as
    // 1); nullptr for no factory.
    static std::shared_ptr<QVPolicyTCPSocket> create(std::shared_ptr<QVAdapterFactory> factory,
                                                     uint64_t depth = 1);
    // The transport an adapter socket uses to reach its server through its
    // upstream, one chain level below it: a QVChainedTCPSocket over a new
    // policy socket, TLS included when its connect asks for it; nullptr for
    // no factory.
    static std::shared_ptr<QVTCPSocketProtocol> transportSocketWithFactory(
        std::shared_ptr<QVAdapterFactory> factory, uint64_t depth = 1);
    ~QVPolicyTCPSocket() override;

    const std::shared_ptr<QVAdapterFactory>& factory() const { return factory_; }
    uint64_t depth() const { return depth_; }

    // QVTCPSocketProtocol. Only host, port and the TLS flag matter; asking
    // for TLS fails the socket (a TLS layer goes above it).
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    void readData() override;
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    void readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) override;
    bool implementsReadDataToDataMaxLength() const override { return true; }
    void readDataToMaxLength(int64_t maximum) override;
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override;
    // The hop is ready to forward.
    bool isConnected() const override { return connected_.load(); }
    // The adopted adapter's own transport's source.
    std::optional<std::string> sourceIPAddress() const override;
    int64_t sourcePort() const override;
    // The policy's server.
    std::optional<std::string> proxyIPAddress() const override;
    int64_t proxyPort() const override;
    // The destination given to connect.
    std::optional<std::string> destinationIPAddress() const override;
    int64_t destinationPort() const override;
    QueuePtr _queue() const override;
    void set_queue(QueuePtr queue) override;

    // QVSocketDelegate, called by the adopted adapter.
    void didConnectWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

private:
    QVPolicyTCPSocket(std::shared_ptr<QVAdapterFactory> factory, uint64_t depth);

    enum ReadKind { ReadNone = 0, ReadAvailable, ReadLength, ReadMaxLength, ReadDelimiter };

    struct PendingWrite {
        std::vector<uint8_t> data;
        size_t offset = 0;  // bytes already handed to the hop in pieces
        int64_t tag = 0;
        bool tagged = false;
        bool silent = false;  // a piece of a larger write: not reported
    };

    // Runs `work` on the state queue while the socket lives.
    void onStateQueue(std::function<void(QVPolicyTCPSocket&)> work);
    void dialOnQueue(const std::string& host, int64_t port);
    void adoptAdapterOnQueue(std::shared_ptr<QVAdapterSocket> adapter, uint64_t generation,
                             std::shared_ptr<QVAdapterFactory> applied);
    void enqueueWrite(std::span<const uint8_t> data, int64_t tag, bool tagged);
    void pumpWritesOnQueue();
    void completeInFlightWriteOnQueue();
    void requestRead(ReadKind kind, uint64_t length, uint64_t maxLength,
                     std::vector<uint8_t> delimiter);
    void deliverReadIfSatisfiedOnQueue();
    void finishIfHopClosedOnQueue();
    void reportCloseOnQueue();
    void failOnQueue(int64_t code, const std::string& description);
    void closeOnQueue(bool force);
    void detachAdapter(const std::shared_ptr<QVAdapterSocket>& adapter);
    std::shared_ptr<QVAdapterSocket> addressAdapter() const;

    const std::shared_ptr<QVAdapterFactory> factory_;
    const uint64_t depth_;
    const QueuePtr stateQueue_;

    // Touched only on the state queue.
    std::shared_ptr<QVAdapterSocket> adapter_;
    std::vector<uint8_t> inbound_;
    size_t inboundOffset_ = 0;  // bytes at the front of inbound_ already delivered
    ReadKind readKind_ = ReadNone;
    uint64_t readLength_ = 0;
    uint64_t readMaxLength_ = 0;
    std::vector<uint8_t> readDelimiter_;
    bool adapterReadPending_ = false;
    std::deque<PendingWrite> queuedWrites_;
    std::optional<PendingWrite> inFlightWrite_;
    uint64_t writeSerial_ = 0;
    bool hopReportsWrites_ = false;
    uint64_t hopWriteLimit_ = UINT64_MAX;
    bool hopClosed_ = false;
    std::optional<QVError> hopCloseError_;
    bool connectRequested_ = false;
    bool closed_ = false;
    uint64_t generation_ = 0;

    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;  // guards the fields below
    std::string host_;
    int64_t port_ = 0;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    QueuePtr queue_;
    std::shared_ptr<QVAdapterSocket> addressAdapter_;
};
