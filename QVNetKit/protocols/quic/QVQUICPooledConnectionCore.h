#pragma once
// What every pooled QUIC-family connection shares: the QUIC socket it runs
// on (usually taken over from a seed adapter socket, whose delegate it keeps
// to pass the seed's own write completions on), its pooled streams, the pool
// face and the teardown. A protocol adds how a stream is opened on the wire
// and how its replies are read.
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

class QVQUICPooledConnectionCore : public QVPooledConnection,
                                   public QVMuxStreamOwner,
                                   public QVQUICRawSocketDelegate,
                                   public QVTCPSocketDelegate,
                                   public std::enable_shared_from_this<QVQUICPooledConnectionCore> {
public:
    static constexpr uint64_t kReceiveBufferBudget = 33554432;

    ~QVQUICPooledConnectionCore() override = default;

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

    // ---- QVMuxStreamOwner ---------------------------------------------------
    using QVMuxStreamOwner::openStream;
    void closeStream(uint16_t streamID, bool reset) override;

    // ---- QVTCPSocketDelegate (the QUIC socket) --------------------------------
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;

    // ---- QVQUICRawSocketDelegate (the pooled streams' QUIC streams) -----------
    uint32_t respondsTo() const override;
    void didConnectRawSocket(QVQUICRawSocket*) override {}
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket* sock,
                                const std::optional<QVError>& error) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override;
    void didWriteData(const std::vector<uint8_t>* data, int64_t streamID,
                      QVQUICRawSocket* sock) override;

protected:
    // The protocol's own numbers for a usable and for a finished connection.
    QVQUICPooledConnectionCore(uint64_t statusReady, uint64_t statusClosed)
        : statusReady_(statusReady), statusClosed_(statusClosed) {}

    // Becomes the delegate of `quicSocket`, remembering the one it had.
    static void adoptQUICSocket(const std::shared_ptr<QVQUICPooledConnectionCore>& connection,
                                std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey,
                                uint64_t maxStreamCount);
    std::shared_ptr<QVPooledConnectionDelegate> poolDelegateNow() const;
    void closeQUICStream(int64_t quicStreamID);
    // The QUIC stream of an open pooled stream and a tag for one write on
    // it; false while the connection or the stream cannot carry a write.
    bool tagWrite(uint16_t streamID, int64_t* quicStreamID, int64_t* tag);

    std::shared_ptr<QVQUICSocket> quicSocket_;
    std::string endpointKey_;
    uint64_t maxStreamCount_ = 0;
    const uint64_t statusReady_;
    const uint64_t statusClosed_;

    mutable std::mutex queue_;  // every field below, and the protocols' own
    QVQUICPooledStreamTable streams_{kReceiveBufferBudget};
    bool forceClosed_ = false;
    bool ownsQUICSocket_ = true;
    std::weak_ptr<QVTCPSocketDelegate> previousQUICDelegate_;
    uint64_t poolStatus_ = 0;
    std::weak_ptr<QVPooledConnectionDelegate> poolDelegate_;
};
