#pragma once
// QVMuxedAdapterSocket: lets many proxied TCP connections of one policy share
// one outbound connection. It wraps an ordinary adapter of the policy (the
// inner adapter, which runs the policy's own handshake) and, once that is
// ready, speaks a mux framing over the inner adapter's byte stream. The
// tunnel that caused the dial uses this socket itself as its leg, carried on
// stream 1; once the pool has registered it, later tunnels of the endpoint
// get further streams (ids 2 and up) from `openStream`. Before the inner
// adapter is ready, bytes pass unframed both ways.
//
// Every decision is taken in a block run synchronously on a private serial
// state queue; every call out (to the inner adapter, the delegate, the
// streams, the pool) is queued there as an action and run afterwards, in
// order, on the calling thread. A drain started while another runs leaves
// its work to the running loop, so callbacks that call back in neither
// deadlock nor reorder. Lifecycle actions (at most 1024 queued) carry the
// generation current when queued and are dropped once the connection is
// torn down; terminal actions always run. Writes to the inner adapter
// leave in that order from one serial queue of their own.
//
// Any failure (a full action queue, an unencodable frame, more than 262144
// undecoded bytes, more than 1024 frames in one received chunk, a framer
// that consumes nothing or too much) tears the whole shared connection
// down: every stream is reset, the pool forgets it, the inner adapter is
// force-closed and the own delegate is told once, without an error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVAdapterSocket.h"
#include "QVMuxFramer.h"
#include "QVMuxPendingAction.h"
#include "QVPooledConnection.h"

class QVMuxedAdapterSocket : public QVAdapterSocket,
                             public QVSocketDelegate,
                             public QVPooledConnection,
                             public QVMuxStreamOwner {
public:
    static constexpr uint64_t kMaxLifecycleActions = QVMuxActionQueue::kMaxLifecycleActions;
    static constexpr size_t kMaxReadBuffer = 262144;
    static constexpr uint64_t kMaxFramesPerRead = 1024;
    static constexpr size_t kMaxDataPiece = 65532;

    // With the engine's own framing.
    static std::shared_ptr<QVMuxedAdapterSocket> initWithInnerAdapter(
        std::shared_ptr<QVAdapterSocket> innerAdapter, std::string endpointKey,
        uint64_t maxStreamCount);
    static std::shared_ptr<QVMuxedAdapterSocket> initWithInnerAdapter(
        std::shared_ptr<QVAdapterSocket> innerAdapter, std::string endpointKey,
        uint64_t maxStreamCount, std::shared_ptr<QVMuxFramer> framer);

    const std::shared_ptr<QVAdapterSocket>& innerAdapter() const { return innerAdapter_; }
    const std::shared_ptr<QVMuxFramer>& muxFramer() const { return muxFramer_; }
    // Tests: returns once every write handed on so far has reached the inner
    // adapter (or been dropped).
    void waitForPendingWrites() const {
        writeQueue_->sync([] {});
    }

    // ---- QVAdapterSocket --------------------------------------------------
    void initInternalSocket() override;
    bool supportsUnderlyingProxy() const override;
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    void readData() override;
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;
    bool isDisconnected() const override;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory) override;
    void setChainDepth(uint64_t depth) override;
    // The relay only disconnects a leg that shares its transport.
    bool isMultiplexed() const override { return true; }
    std::string poolEndpointKey() const override { return endpointKey(); }

    // Transport callbacks of the base; the inner adapter owns the transport,
    // so none reaches this socket.
    using QVAdapterSocket::didConnectWith;
    using QVAdapterSocket::didDisconnectWith;
    using QVAdapterSocket::didRead;
    using QVAdapterSocket::didWrite;

    // ---- From the inner adapter (QVSocketDelegate) ------------------------
    void didConnectWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession> session, QVSocketProtocol* from) override;
    void recordDataLength(int64_t length, bool isSend) override;

    // ---- QVPooledConnection -----------------------------------------------
    // The factory's endpoint key until `openSocketWith`, then that key
    // narrowed to the session's destination (`muxStreamKey`): later streams
    // reach the host the policy's handshake named.
    std::string endpointKey() const override;
    std::shared_ptr<QVMuxStream> openStream() override;
    uint64_t activeStreamCount() const override;
    bool canAcceptMoreStreams() const override;
    std::shared_ptr<QVPooledConnectionDelegate> poolDelegate() const override;
    void setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) override;
    uint64_t networkGenerationAtDial() const override;

    // ---- QVMuxStreamOwner -------------------------------------------------
    using QVMuxStreamOwner::openStream;
    void writeData(std::vector<uint8_t> data, uint16_t streamID) override;
    void closeStream(uint16_t streamID, bool reset) override;

private:
    QVMuxedAdapterSocket(std::shared_ptr<QVAdapterSocket> innerAdapter, std::string endpointKey,
                         uint64_t maxStreamCount, std::shared_ptr<QVMuxFramer> framer);
    std::shared_ptr<QVMuxedAdapterSocket> self();
    std::weak_ptr<QVMuxedAdapterSocket> weakSelf();

    void _syncState(const std::function<void()>& block) const;
    bool _enqueueLifecycleActionLocked(std::function<void()> block);
    void _enqueueTerminalActionLocked(std::function<void()> block);
    void _drainPendingActions();
    bool _isLifecycleGenerationActive(uint64_t generation) const;
    bool _enqueueFrameLocked(uint8_t type, uint16_t streamID,
                             std::optional<std::vector<uint8_t>> payload);
    void _writeInner(uint64_t generation, std::vector<uint8_t> bytes);
    bool _enqueueDataLocked(const std::vector<uint8_t>& data, uint16_t streamID);
    uint16_t _nextAvailableStreamIDLocked();
    void _readInnerIfIdle();
    bool _receiveLocked(std::vector<uint8_t> data);
    bool _handleFrameLocked(QVMuxFrame& frame);
    void _tearDownLocked(bool callInner, const std::optional<QVError>& error);
    // Delegate calls, made from actions.
    void tellDelegate(const std::function<void(QVSocketDelegate&)>& call);
    // After a state block: tear down on failure, else run what it queued.
    void finish(bool failed);

    const std::shared_ptr<QVAdapterSocket> innerAdapter_;
    const std::shared_ptr<QVMuxFramer> muxFramer_;
    const qv::dispatch::QueuePtr stateQueue_;
    // Every write to the inner adapter, in order (see `_writeInner`).
    const qv::dispatch::QueuePtr writeQueue_;

    // State queue.
    std::map<uint16_t, std::shared_ptr<QVMuxStream>> streams_;
    std::vector<uint8_t> readBuffer_;
    uint16_t nextStreamID_ = 2;
    uint64_t maxStreamCount_ = 0;
    uint64_t maxStreamID_ = 65535;
    bool muxActive_ = false;
    bool isDisconnected_ = false;
    bool adapterDisconnectNotified_ = false;
    bool forceClosed_ = false;
    QVMuxActionQueue actions_;
    uint64_t lifecycleGeneration_ = 1;
    uint64_t networkGenerationAtDial_ = 0;
    bool innerReadPending_ = false;
    bool primaryWantsRead_ = false;

    mutable std::mutex poolDelegateLock_;
    std::weak_ptr<QVPooledConnectionDelegate> poolDelegate_;
    mutable std::mutex endpointKeyLock_;
    std::string endpointKey_;
};
