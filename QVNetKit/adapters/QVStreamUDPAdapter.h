#pragma once
// Base of the UDP adapters that carry each UDP flow inside a stream
// connection of its own (VLESS, VMess, UDP over TCP): one flow per (source,
// destination) pair in a flow store (64 flows, 60 s idle, no budget), one
// adapter socket per flow opened through a virtual operation, the flow's
// first datagrams held until the stream is ready (32 datagrams, 128 KiB),
// every datagram framed through another virtual operation, and the replies
// taken ready-cut from the socket (`didReadDatagram`) or split out of the
// reply stream here. Every reply is attributed to the flow's destination.
//
// A flow ends when its stream closes, its replies cannot be framed (or pile
// up past 70 KiB), it idles out, it is evicted by the 65th flow, or the
// adapter disconnects; its held datagrams are then reported not sent and its
// socket force-closed. The next datagram of the pair opens a new stream.
//
// Subclasses: make them with `make<Subclass>(label, ...)`, which finishes
// the set-up that needs the adapter's own reference.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVSocketProtocol.h"
#include "QVUDPFlowStore.h"

class QVAdapterSocket;
class QVConnectSession;
class QVStreamUDPAdapter;

// One datagram held until its flow's stream is ready.
struct QVStreamUDPPending {
    std::vector<uint8_t> payload;
    int64_t tag = -1;
};

// One flow: its stream and what waits for it. The owner of its socket's
// callbacks.
class QVStreamUDPFlow : public QVSocketDelegate,
                        public std::enable_shared_from_this<QVStreamUDPFlow> {
public:
    QVStreamUDPFlow(std::weak_ptr<QVStreamUDPAdapter> adapter, QVUDPFlowKey key,
                    std::string sourceHost, int64_t sourcePort, std::string destinationHost,
                    int64_t destinationPort);

    const QVUDPFlowKey& key() const { return key_; }
    // As the first datagram of the flow named them.
    const std::string& sourceHost() const { return sourceHost_; }
    int64_t sourcePort() const { return sourcePort_; }
    const std::string& destinationHost() const { return destinationHost_; }
    int64_t destinationPort() const { return destinationPort_; }

    std::shared_ptr<QVAdapterSocket> socket() const;
    void setSocket(std::shared_ptr<QVAdapterSocket> socket);
    bool isClosed() const;
    bool isForwarding() const;
    size_t pendingCount() const;
    uint64_t pendingBytes() const;
    // Once: marks the flow closed, force-closes its stream and answers the
    // datagrams it still held.
    std::vector<QVStreamUDPPending> close();

    // ---- The stream's callbacks ------------------------------------------
    void didConnectWith(QVSocketProtocol* socket) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) override;
    // A ready-cut reply; the socket reads on by itself.
    void didReadDatagram(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    // Reply stream bytes, split here for adapters that split.
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override {}
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

private:
    friend class QVStreamUDPAdapter;

    const std::weak_ptr<QVStreamUDPAdapter> adapter_;
    const QVUDPFlowKey key_;
    const std::string sourceHost_;
    const int64_t sourcePort_;
    const std::string destinationHost_;
    const int64_t destinationPort_;
    mutable std::mutex lock_;  // the flow's monitor: the fields below
    bool forwarding_ = false;
    bool closed_ = false;
    std::vector<QVStreamUDPPending> pending_;
    uint64_t pendingBytes_ = 0;
    std::shared_ptr<QVAdapterSocket> socket_;
    // Touched only from the socket's callbacks.
    std::vector<uint8_t> replyBuffer_;
};

class QVStreamUDPAdapter : public QVBaseUDPAdapter, public QVLogProtocol {
public:
    static constexpr uint64_t kMaximumFlows = 64;
    static constexpr double kFlowIdleTimeout = 60;
    static constexpr size_t kMaximumPendingDatagrams = 32;
    static constexpr uint64_t kMaximumPendingBytes = 131072;
    static constexpr size_t kMaximumReplyBuffer = 71680;

    // A ready adapter of type T, built with `args` and labelled `label`
    // ("stream-udp" when empty).
    template <class T, class... Args>
    static std::shared_ptr<T> make(const std::string& label, Args&&... args) {
        auto adapter = std::make_shared<T>(std::forward<Args>(args)...);
        adapter->initWithLabel(label);
        return adapter;
    }
    ~QVStreamUDPAdapter() override;

    // Ends every flow, then terminates.
    void disconnect() override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol*, const std::optional<QVError>&) override {}

    const std::string& label() const { return label_; }
    uint64_t flowCount() const;
    // The live flow of a pair, for tests and diagnostics.
    std::shared_ptr<QVStreamUDPFlow> flowForKey(const QVUDPFlowKey& key) const;
    QVUDPFlowKey flowKey(const std::string& fromHost, int64_t fromPort, const std::string& toHost,
                         int64_t toPort) const;

    // ---- What subclasses supply ------------------------------------------
    // A new, unopened stream socket for a flow to host:port; none refuses.
    virtual std::shared_ptr<QVAdapterSocket> newStreamSocketForHost(const std::string& host,
                                                                    int64_t port);
    // The bytes written for one datagram; none refuses it (the flow stays).
    virtual std::optional<std::vector<uint8_t>> framedDatagram(std::span<const uint8_t> datagram,
                                                               const std::string& host,
                                                               int64_t port);
    // The session the stream is opened with: the destination, over UDP.
    virtual std::shared_ptr<QVConnectSession> streamSessionForHost(const std::string& host,
                                                                   int64_t port);
    // Bytes written once when the stream is ready, before any datagram.
    virtual std::optional<std::vector<uint8_t>> streamPreambleForHost(const std::string& host,
                                                                      int64_t port);
    // Whether replies arrive as a byte stream to be split here.
    virtual bool splitsReplyStream() const { return false; }
    // The whole replies at the front of `buffer`, removed from it; sets
    // `malformed` when the buffer cannot be framed.
    virtual std::vector<std::vector<uint8_t>> datagramsFromReplyBuffer(std::vector<uint8_t>& buffer,
                                                                       bool& malformed);

    // ---- Reports of the flows ---------------------------------------------
    void flowDidBecomeReady(const std::shared_ptr<QVStreamUDPFlow>& flow);
    void flowDidReceiveDatagram(const std::shared_ptr<QVStreamUDPFlow>& flow,
                                std::vector<uint8_t> datagram);
    void flowDidClose(const std::shared_ptr<QVStreamUDPFlow>& flow,
                      const std::optional<QVError>& error);

    int64_t logSection() const override { return QVLogSectionNone; }

protected:
    QVStreamUDPAdapter() = default;
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    void initWithLabel(const std::string& label);
    // Opens the stream of a new flow; false (session removed) when refused.
    bool openStream(const std::shared_ptr<QVStreamUDPFlow>& flow,
                    const std::shared_ptr<QVUDPFlowSession>& session);
    void _send(std::span<const uint8_t> data, const std::shared_ptr<QVStreamUDPFlow>& flow,
               int64_t tag);
    void _tearDownFlowState(const std::shared_ptr<QVStreamUDPFlow>& flow);
    std::string displayName() const;

    std::string label_;
    std::shared_ptr<QVUDPFlowStore> flows_;
    uint64_t timerObserver_ = 0;
    // Makes finding or creating a pair's flow one step. Recursive: an
    // evicted flow's reports may come back with a datagram.
    std::recursive_mutex creationLock_;
};

// A stream UDP adapter whose streams are UDP-mode legs of its policy's
// factory (VLESS, VMess): the sockets frame datagrams and cut replies
// themselves. Holds the factory weakly; without it no stream is made.
template <class Factory>
class QVFactoryStreamUDPAdapter : public QVStreamUDPAdapter {
public:
    explicit QVFactoryStreamUDPAdapter(std::weak_ptr<Factory> factory)
        : factory_(std::move(factory)) {}

    std::shared_ptr<QVAdapterSocket> newStreamSocketForHost(const std::string&, int64_t) override {
        auto factory = factory_.lock();
        auto stream = factory ? factory->newUDPStreamSocket() : nullptr;
        if (stream) stream->setUdpMode(true);
        return stream;
    }

private:
    const std::weak_ptr<Factory> factory_;
};
