#pragma once
// QVMultiplexConnection: a mux framing spoken directly over a stream socket.
// Unlike the multiplexed adapter socket it has no session of its own: every
// stream, from id 1 on, is a QVMuxStream. It reports to a pool delegate and
// to its own delegate. Nothing in the engine creates one; the pool answers
// its callbacks but registers only multiplexed adapter sockets.
//
// State lives on a private serial queue, calls out are queued as actions
// and run afterwards on the calling thread, as in the multiplexed adapter
// socket: lifecycle actions (at most 1024 queued) carry the write
// generation and are dropped once the connection is torn down; terminal
// actions always run. Writes to the transport leave in that order from one
// serial queue of their own. At most 1024 frames are decoded per pass; the
// rest of a larger chunk is decoded in further passes started from a parse
// queue, without asking the transport for more meanwhile.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVMuxFramer.h"
#include "QVMuxPendingAction.h"
#include "QVPooledConnection.h"
#include "QVTCPSocketProtocol.h"

class QVConnectSession;

class QVMultiplexConnection : public QVTCPSocketDelegate,
                              public QVPooledConnection,
                              public QVMuxStreamOwner,
                              public std::enable_shared_from_this<QVMultiplexConnection> {
public:
    static constexpr uint64_t kMaxLifecycleActions = QVMuxActionQueue::kMaxLifecycleActions;
    static constexpr size_t kMaxReadBuffer = 262144;
    static constexpr uint64_t kMaxFramesPerPass = 1024;
    static constexpr size_t kMaxDataPiece = 65532;

    // Becomes the socket's delegate and the framer's socket. The session is
    // not used.
    static std::shared_ptr<QVMultiplexConnection> initWithSocket(
        std::shared_ptr<QVTCPSocketProtocol> socket, std::shared_ptr<QVMuxFramer> framer,
        std::shared_ptr<QVConnectSession> session, std::string endpointKey,
        uint64_t maxStreamCount);

    // Connects the transport without TLS of its own (any TLS is the
    // transport's).
    void connectToHost(const std::string& host, int64_t port);

    // ---- QVPooledConnection -----------------------------------------------
    std::string endpointKey() const override { return endpointKey_; }
    std::shared_ptr<QVMuxStream> openStream() override;
    uint64_t activeStreamCount() const override;
    bool canAcceptMoreStreams() const override;
    void forceDisconnect() override;
    std::shared_ptr<QVPooledConnectionDelegate> poolDelegate() const override;
    void setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) override;

    // ---- QVMuxStreamOwner -------------------------------------------------
    using QVMuxStreamOwner::openStream;
    void writeData(std::vector<uint8_t> data, uint16_t streamID) override;
    void closeStream(uint16_t streamID, bool reset) override;

    std::shared_ptr<QVMultiplexConnectionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVMultiplexConnectionDelegate> delegate);
    // Seconds since 1970 of the last open, write, close or received chunk.
    double lastActiveTime() const;
    void setLastActiveTime(double time);

    // ---- Transport callbacks ----------------------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // Tests: returns once every write handed on so far has reached the
    // transport (or been dropped).
    void waitForPendingWrites() const {
        writeQueue_->sync([] {});
    }

private:
    QVMultiplexConnection(std::shared_ptr<QVTCPSocketProtocol> socket,
                          std::shared_ptr<QVMuxFramer> framer, std::string endpointKey,
                          uint64_t maxStreamCount);

    void _syncState(const std::function<void()>& block) const;
    bool _enqueueLifecycleActionLocked(std::function<void()> block);
    void _enqueueTerminalActionLocked(std::function<void()> block);
    void _drainPendingActions();
    bool _isWriteGenerationActive(uint64_t generation) const;
    bool _enqueueFrameLocked(uint8_t type, uint16_t streamID, std::vector<uint8_t> payload);
    bool _enqueueDataLocked(const std::vector<uint8_t>& data, uint16_t streamID);
    void _enqueueStreamClosedLocked(const std::shared_ptr<QVMuxStream>& stream, bool remote,
                                    bool reset);
    uint16_t _nextAvailableStreamIDLocked();
    void _tearDownLocked(bool callTransport);
    void _scheduleParseContinuationLocked();
    void finish(bool failed);
    static double now();

    const std::shared_ptr<QVTCPSocketProtocol> socket_;
    const std::shared_ptr<QVMuxFramer> framer_;
    const std::string endpointKey_;
    const qv::dispatch::QueuePtr stateQueue_;
    const qv::dispatch::QueuePtr parseContinuationQueue_;
    // Every write to the transport, in order: a stream socket takes a write
    // made on its own queue at once but one made elsewhere only later, and
    // drains run on any thread.
    const qv::dispatch::QueuePtr writeQueue_;

    // State queue.
    std::map<uint16_t, std::shared_ptr<QVMuxStream>> streams_;
    std::vector<uint8_t> readBuffer_;
    uint16_t nextStreamID_ = 1;
    uint64_t maxStreamCount_ = 0;
    uint64_t maxStreamID_ = 65535;
    double lastActiveTime_ = 0;
    bool isConnected_ = false;
    bool isDisconnected_ = false;
    QVMuxActionQueue actions_;
    bool parseContinuationScheduled_ = false;
    uint64_t writeGeneration_ = 1;

    mutable std::mutex delegatesLock_;
    std::weak_ptr<QVPooledConnectionDelegate> poolDelegate_;
    std::weak_ptr<QVMultiplexConnectionDelegate> delegate_;
};
