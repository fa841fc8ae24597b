#pragma once
// One authenticated Hysteria2 QUIC connection whose bidirectional streams
// carry many proxied TCP connections at once. The connection pool keeps it
// under an endpoint key and hands its streams out as QVMuxStream objects.
// It is normally made from the connection a Hysteria2 adapter socket has
// just authenticated (its seed); it can also dial and authenticate one of
// its own.
//
// Threads: every field is guarded by one lock, and every call out (to the
// QUIC socket, the streams, their delegates and the pool) is made after it
// is released.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVPooledConnection.h"
#include "QVQUICPooledStreamTable.h"
#include "QVQUICRawSocket.h"
#include "QVTCPSocketProtocol.h"

class QVQUICSocket;

class QVHysteria2PooledConnection
    : public QVPooledConnection,
      public QVMuxStreamOwner,
      public QVQUICRawSocketDelegate,
      public QVTCPSocketDelegate,
      public std::enable_shared_from_this<QVHysteria2PooledConnection> {
public:
    enum : uint64_t {
        StatusIdle = 0,
        StatusDialling,
        StatusAuthenticating,
        StatusReady,
        StatusClosed
    };
    static constexpr uint64_t kReceiveBufferBudget = 33554432;

    // The seed form: over a connection someone else dialled.
    static std::shared_ptr<QVHysteria2PooledConnection> initWithQUICSocket(
        std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
        std::string auth);
    // The self-dialling form; `connect` dials.
    static std::shared_ptr<QVHysteria2PooledConnection> initWithHost(
        std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
        std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, std::string endpointKey,
        uint64_t maxStreamCount);
    ~QVHysteria2PooledConnection() override = default;

    void connect();

    // ---- QVPooledConnection -------------------------------------------------
    std::string endpointKey() const override { return endpointKey_; }
    std::shared_ptr<QVMuxStream> openStream() override;
    uint64_t activeStreamCount() const override;
    bool canAcceptMoreStreams() const override;
    void forceDisconnect() override;
    std::shared_ptr<QVPooledConnectionDelegate> poolDelegate() const override;
    void setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) override;
    uint64_t networkGenerationAtDial() const override;

    bool isClosed() const;
    uint64_t poolStatus() const;
    void restorePreviousQUICSocketDelegate();
    std::shared_ptr<QVQUICSocket> quicSocket() const { return quicSocket_; }
    uint64_t downMbps() const;
    void setDownMbps(uint64_t mbps);
    uint64_t bufferedReceiveBytes() const;

    // ---- QVMuxStreamOwner ---------------------------------------------------
    void openStream(QVMuxStream& stream) override;
    void writeData(std::vector<uint8_t> data, uint16_t streamID) override;
    void closeStream(uint16_t streamID, bool reset) override;
    void sendTCPRequestForStream(const std::shared_ptr<QVMuxStream>& stream,
                                 const std::string& host, int64_t port);

    // ---- QVTCPSocketDelegate (the QUIC socket) --------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;

    // ---- QVQUICRawSocketDelegate (registered streams) -------------------------
    uint32_t respondsTo() const override;
    void didConnectRawSocket(QVQUICRawSocket* sock) override;
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket* sock,
                                const std::optional<QVError>& error) override;
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override;
    void didWriteData(const std::vector<uint8_t>* data, int64_t streamID,
                      QVQUICRawSocket* sock) override;

private:
    QVHysteria2PooledConnection() = default;
    void _sendHTTP3Auth();
    void closeLocally(const std::shared_ptr<QVMuxStream>& stream);
    void closeQUICStream(int64_t quicStreamID);
    std::shared_ptr<QVPooledConnectionDelegate> poolDelegateNow() const;

    std::shared_ptr<QVQUICSocket> quicSocket_;
    std::string endpointKey_;
    std::string auth_;
    std::string peerName_;
    std::string host_;
    int64_t port_ = 0;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::vector<uint8_t> obfsKey_;
    uint64_t maxStreamCount_ = 0;

    mutable std::mutex queue_;  // every field below
    // A stream's head is its TCP response.
    QVQUICPooledStreamTable streams_{kReceiveBufferBudget};
    bool forceClosed_ = false;
    bool ownsQUICSocket_ = true;
    std::weak_ptr<QVTCPSocketDelegate> previousQUICDelegate_;
    uint64_t poolStatus_ = StatusIdle;
    std::vector<uint8_t> authBuffer_;
    int64_t authStreamID_ = -1;
    std::weak_ptr<QVPooledConnectionDelegate> poolDelegate_;
    uint64_t downMbps_ = 0;
};
