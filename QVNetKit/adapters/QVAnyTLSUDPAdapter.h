#pragma once
// UDP of an AnyTLS policy: every UDP flow gets an AnyTLS stream of the
// policy's session, opened to the UDP-over-TCP version 2 magic destination
// and speaking that protocol's connect mode on it (the destination once, then
// length-prefixed datagrams both ways; the wire forms are those of
// QVUDPOverTCPAdapter). Flows live in a flow store charged to the shared UDP
// budget: 256 at most, 60 s idle, swept on the engine heartbeat.
//
// A datagram counts as sent when the session has handed its frame to the
// connection; a flow that ends (its stream closed, idle expiry, eviction, the
// adapter's disconnect) reports every datagram not yet handed down as not
// sent. The adapter is ready while its session is connected; the factory
// hears when the session is lost and when a stream was answered. The pool
// may take the session's delegate from the adapter (a TCP leg reusing it, a
// stream closed on it), so a session found lost when a flow needs a stream
// counts as lost too, and the factory hears of it once either way.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "QVAnyTLSSession.h"
#include "QVAnyTLSStream.h"
#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVUDPFlowStore.h"

class QVAnyTLSUDPSocket;

class QVAnyTLSUDPSocketDelegate {
public:
    virtual ~QVAnyTLSUDPSocketDelegate() = default;
    virtual void udpSocketDidReadData(QVAnyTLSUDPSocket* socket, std::vector<uint8_t> data) = 0;
    virtual void udpSocketDidWriteTag(QVAnyTLSUDPSocket* socket, int64_t tag) = 0;
    virtual void udpSocketDidFailTags(QVAnyTLSUDPSocket* socket,
                                      const std::vector<int64_t>& tags) = 0;
    virtual void udpSocketConnected(QVAnyTLSUDPSocket* socket) = 0;
    virtual void udpSocketDisconnect(QVAnyTLSUDPSocket* socket) = 0;
};

// One flow's stream endpoint.
class QVAnyTLSUDPSocket : public QVAnyTLSStreamDelegate,
                          public std::enable_shared_from_this<QVAnyTLSUDPSocket> {
public:
    // Confirmed tags are dropped from the front of the list once this many
    // have piled up and they make at least half of it.
    static constexpr uint64_t kPendingTagCompactionHead = 64;

    // Opens the stream to the magic destination and writes the request for
    // toHost:toPort; the caller checked that the request can be written.
    static std::shared_ptr<QVAnyTLSUDPSocket> initWithStream(
        std::shared_ptr<QVAnyTLSStream> stream, const std::string& fromHost, int64_t fromPort,
        const std::string& toHost, int64_t toPort,
        std::weak_ptr<QVAnyTLSUDPSocketDelegate> delegate);

    // False when the socket is retired or the datagram cannot be framed.
    bool writeData(std::span<const uint8_t> data, int64_t tag);
    // Retires the socket and hands over the tags not yet confirmed, in order.
    std::vector<int64_t> takePendingWriteTags();
    // Closes the stream (FIN).
    void disconnnect();

    const std::string& fromHost() const { return fromHost_; }
    int64_t fromPort() const { return fromPort_; }
    const std::string& toHost() const { return toHost_; }
    int64_t toPort() const { return toPort_; }
    const std::shared_ptr<QVAnyTLSStream>& stream() const { return stream_; }
    bool retired() const;
    std::shared_ptr<QVAnyTLSUDPSocketDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVAnyTLSUDPSocketDelegate> delegate);

    // ---- QVAnyTLSStreamDelegate ------------------------------------------
    void didConnectWith(QVAnyTLSStream* stream) override;
    void didRead(std::vector<uint8_t> data, QVAnyTLSStream* from) override;
    void didWriteBy(QVAnyTLSStream* stream) override;
    void didDisconnectWith(QVAnyTLSStream* stream, const std::optional<QVError>& error) override;

    QVAnyTLSUDPSocket(std::shared_ptr<QVAnyTLSStream> stream, std::string fromHost,
                      int64_t fromPort, std::string toHost, int64_t toPort);

private:
    int64_t _takeNextPendingTag();

    const std::shared_ptr<QVAnyTLSStream> stream_;
    const std::string fromHost_;
    const int64_t fromPort_;
    const std::string toHost_;
    const int64_t toPort_;

    // Touched only on the stream's read queue.
    std::vector<uint8_t> data_;

    mutable std::recursive_mutex lock_;  // the socket's monitor: the fields below
    std::vector<int64_t> pendingWriteTags_;
    uint64_t pendingWriteHead_ = 0;
    bool retired_ = false;
    std::weak_ptr<QVAnyTLSUDPSocketDelegate> delegate_;
};

class QVAnyTLSUDPAdapter : public QVBaseUDPAdapter,
                           public QVAnyTLSSessionDelegate,
                           public QVAnyTLSUDPSocketDelegate,
                           public QVLogProtocol {
public:
    static constexpr const char* kFlowStoreLabel = "anytls.udp";
    static constexpr const char* kFlowKeyContext = "anytls-udp";
    static constexpr double kFlowIdleTimeout = 60;
    static constexpr uint64_t kMaximumFlows = 256;

    static std::shared_ptr<QVAnyTLSUDPAdapter> initWithSession(
        const std::shared_ptr<QVAnyTLSSession>& session,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate);
    QVAnyTLSUDPAdapter() = default;
    ~QVAnyTLSUDPAdapter() override;

    void disconnect() override;

    std::shared_ptr<QVAnyTLSSession> session() const;
    const std::shared_ptr<QVUDPFlowStore>& flowStore() const { return flowStore_; }
    QVUDPFlowKey flowKey(const std::string& fromHost, int64_t fromPort, const std::string& toHost,
                         int64_t toPort) const;
    // The live flow's socket, for tests and diagnostics.
    std::shared_ptr<QVAnyTLSUDPSocket> socketForKey(const QVUDPFlowKey& key) const;

    // ---- QVAnyTLSSessionDelegate -----------------------------------------
    void sessionDidConnect(QVAnyTLSSession* session) override;
    void sessionDidDisconnect(QVAnyTLSSession* session) override;

    // ---- QVAnyTLSUDPSocketDelegate ---------------------------------------
    void udpSocketDidReadData(QVAnyTLSUDPSocket* socket, std::vector<uint8_t> data) override;
    void udpSocketDidWriteTag(QVAnyTLSUDPSocket* socket, int64_t tag) override;
    void udpSocketDidFailTags(QVAnyTLSUDPSocket* socket, const std::vector<int64_t>& tags) override;
    void udpSocketConnected(QVAnyTLSUDPSocket* socket) override;
    void udpSocketDisconnect(QVAnyTLSUDPSocket* socket) override;

    static int64_t logSectionOfClass() { return QVLogSectionAnyTLS; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    // Not ready from now on; the factory is told once.
    void _sessionLost();

    std::weak_ptr<QVAnyTLSSession> session_;
    std::string serverHost_;  // the session's, for the log line
    int64_t serverPort_ = 0;
    std::atomic<bool> sessionLost_{false};
    std::shared_ptr<QVUDPFlowStore> flowStore_;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    uint64_t flowTimerObserver_ = 0;
    // The adapter's monitor: one key gets one socket. Recursive: an evicted
    // flow's removal runs inside the lookup that evicted it.
    std::recursive_mutex lock_;
};
