#pragma once
// The contract between a shareable upstream connection (a multiplexed
// adapter socket, a QUIC-family pooled connection, a multiplex connection)
// and the connection pool that shares it among proxied connections.
//
// A stream is opened on the wire by its owner before the tunnel gets it;
// the tunnel then drives it like any outbound leg. The owner keeps its
// streams strongly and each stream refers back weakly, so a stream that
// outlives its connection simply goes quiet.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVSocketProtocol.h"

class QVPooledConnection;
class QVMuxStream;

// The connection that owns streams; told what its streams do locally.
class QVMuxStreamOwner {
public:
    virtual ~QVMuxStreamOwner() = default;
    // Send `data` on the stream.
    virtual void writeData(std::vector<uint8_t> data, uint16_t streamID) = 0;
    // The stream was closed locally; `reset` asks for an abortive close.
    virtual void closeStream(uint16_t streamID, bool reset) = 0;
    // A tunnel opens a stream that the owner creates lazily. Owners whose
    // streams are opened on the wire when created leave it alone.
    virtual void openStream(QVMuxStream& /*stream*/) {}
};

// One logical stream of a shared connection, used by a tunnel exactly like
// an outbound adapter leg. It starts connected (status 2) and ends once
// (status 4); after that no write, read delivery or open reaches anybody.
// Its lock covers only the cancelled flag, the delegate and the status, and
// every call out is made after it is released, so the owner and the
// delegate may call back in.
class QVMuxStream : public QVSocketProtocol {
public:
    static std::shared_ptr<QVMuxStream> initWithStreamID(
        uint16_t streamID, std::weak_ptr<QVMuxStreamOwner> connection);
    explicit QVMuxStream(uint16_t streamID = 0, std::weak_ptr<QVMuxStreamOwner> connection = {});

    // ---- QVSocketProtocol -------------------------------------------------
    std::string name() const override;
    void setName(std::string name) override;
    std::shared_ptr<QVTCPSocketProtocol> socket() const override;
    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) override;
    std::shared_ptr<QVSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVSocketDelegate> delegate) override;
    uint64_t status() const override;
    // 4 also ends the stream, silently.
    void setStatus(uint64_t status) override;
    // Exactly when the status is 4.
    bool isDisconnected() const override;
    // Stored; changes neither the status nor `isDisconnected`.
    void setIsDisconnected(bool disconnected);
    std::shared_ptr<QVConnectSession> session() const override;
    void setSession(std::shared_ptr<QVConnectSession> session) override;
    // The owner pushes received bytes; nothing to ask for.
    void readData() override {}
    // Counted to the delegate as sent, then handed to the owner; dropped
    // silently once the owner is gone. Answered by `didWrite` only where the
    // owner reports it (`reportWritten`).
    void write(std::vector<uint8_t> data) override;
    // Close (disconnect) or reset (forceDisconnect) on the wire.
    void disconnect() override;
    void forceDisconnect() override;
    bool isMuxStream() const override { return true; }

    // ---- The stream's own -----------------------------------------------
    void open();
    // From the owner: bytes of the peer.
    void receiveData(std::vector<uint8_t> data);
    // From the owner: the peer or the connection ended the stream; only the
    // delegate is told.
    void receiveClose(bool reset);
    // From the owner: the bytes of the oldest write not yet reported have
    // gone out; the delegate is told `didWrite`.
    void reportWritten();
    uint16_t streamID() const { return streamID_; }
    std::shared_ptr<QVMuxStreamOwner> connection() const { return connection_.lock(); }

private:
    void _closeLocally(bool local, bool reset);

    mutable std::mutex stateLock_;  // cancelled_, delegate_, status_
    bool cancelled_ = false;
    std::weak_ptr<QVSocketDelegate> delegate_;
    uint64_t status_ = 2;
    bool isDisconnectedFlag_ = false;
    const uint16_t streamID_;

    mutable std::mutex fieldsLock_;  // name_, session_, socket_
    std::string name_;
    std::shared_ptr<QVConnectSession> session_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    const std::weak_ptr<QVMuxStreamOwner> connection_;
};

// Told by a pooled connection when it closes and when one of its streams
// ends.
class QVPooledConnectionDelegate {
public:
    virtual ~QVPooledConnectionDelegate() = default;
    virtual void pooledConnectionDidClose(QVPooledConnection* connection) = 0;
    virtual void pooledConnection(QVPooledConnection* connection, QVMuxStream* streamDidClose) = 0;
};

// The same reports from a multiplex connection, which reports as the pooled
// connection it is.
class QVMultiplexConnectionDelegate {
public:
    virtual ~QVMultiplexConnectionDelegate() = default;
    virtual void multiplexConnectionDidClose(QVPooledConnection* connection) = 0;
    virtual void multiplexConnection(QVPooledConnection* connection,
                                     QVMuxStream* streamDidClose) = 0;
};

class QVPooledConnection {
public:
    virtual ~QVPooledConnection() = default;

    // The pool key given at creation.
    virtual std::string endpointKey() const = 0;
    // A new stream, or null when the connection is not ready or full.
    virtual std::shared_ptr<QVMuxStream> openStream() = 0;
    virtual uint64_t activeStreamCount() const = 0;
    virtual bool canAcceptMoreStreams() const = 0;
    virtual void forceDisconnect() = 0;
    // Weak: the pool outlives nothing it does not own.
    virtual std::shared_ptr<QVPooledConnectionDelegate> poolDelegate() const = 0;
    virtual void setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) = 0;
    // The pool's network generation when the connection started dialling;
    // 0 when not recorded.
    virtual uint64_t networkGenerationAtDial() const { return 0; }
};
