#pragma once
// The QUIC connection of a MASQUE policy shared by its TCP connections: each
// proxied connection is one HTTP/3 CONNECT request stream on it, handed out
// by the connection pool as a QVMuxStream. It is never dialled by itself:
// it adopts the connection of a MASQUE adapter socket whose own CONNECT has
// just been answered (the seed), which keeps its own request stream there.
//
// Threads: every field below the lock is guarded by it, and every call out
// (to the QUIC socket, the streams, their delegates and the pool) is made
// after it is released, so none of them can re-enter while it is held.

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

class QVMASQUEPooledConnection : public QVPooledConnection,
                                 public QVMuxStreamOwner,
                                 public QVQUICRawSocketDelegate,
                                 public QVTCPSocketDelegate,
                                 public std::enable_shared_from_this<QVMASQUEPooledConnection> {
public:
    enum : uint64_t { StatusIdle = 0, StatusReady = 2, StatusClosed = 3 };
    static constexpr uint64_t kReceiveBufferBudget = 33554432;

    static std::shared_ptr<QVMASQUEPooledConnection> initWithQUICSocket(
        std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
        std::string token, uint64_t mode, std::string host, int64_t port);
    ~QVMASQUEPooledConnection() override = default;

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
    uint64_t bufferedReceiveBytes() const;
    std::shared_ptr<QVQUICSocket> quicSocket() const { return quicSocket_; }
    void restorePreviousQUICSocketDelegate();
    static int64_t logSection();

    // ---- QVMuxStreamOwner ---------------------------------------------------
    void openStream(QVMuxStream& stream) override;
    void writeData(std::vector<uint8_t> data, uint16_t streamID) override;
    void closeStream(uint16_t streamID, bool reset) override;

    // ---- QVTCPSocketDelegate (the QUIC socket) --------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;

    // ---- QVQUICRawSocketDelegate (the request streams) ------------------------
    uint32_t respondsTo() const override;
    void didConnectRawSocket(QVQUICRawSocket*) override {}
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
    QVMASQUEPooledConnection() = default;
    void failStream(QVMuxStream& stream);
    void _closeStreamByQUICID(int64_t quicStreamID);
    std::shared_ptr<QVPooledConnectionDelegate> poolDelegateNow() const;

    std::shared_ptr<QVQUICSocket> quicSocket_;
    std::string endpointKey_;
    std::string token_;
    uint64_t mode_ = 1;
    std::string host_;
    int64_t port_ = 0;
    uint64_t maxStreamCount_ = 0;

    mutable std::mutex queue_;  // every field below
    QVQUICPooledStreamTable streams_{kReceiveBufferBudget};
    bool forceClosed_ = false;
    bool ownsQUICSocket_ = true;
    std::weak_ptr<QVTCPSocketDelegate> previousQUICDelegate_;
    uint64_t poolStatus_ = StatusIdle;
    bool controlStreamReady_ = false;
    int64_t controlStreamID_ = -1;
    int64_t qpackEncStreamID_ = -1;
    int64_t qpackDecStreamID_ = -1;
    std::weak_ptr<QVPooledConnectionDelegate> poolDelegate_;
};
