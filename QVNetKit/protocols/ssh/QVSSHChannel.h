#pragma once
// QVSSHChannel: one channel of an SSH session. It owns the library's channel
// handle, moves bytes between the handle and its delegate during the
// session's channel passes, keeps writes until the remote window takes them,
// and closes the handle. QVSSHDirectChannel opens a direct-tcpip channel to a
// target host and port.
//
// Everything that touches the library runs on the session queue; `writeData`
// and `doCloseWithError` may be called from any queue and post to it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QVError.h"

typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

class QVSSHChannel;
class QVSSHSession;

// Every operation is optional; all run on the session queue.
class QVSSHChannelDelegate {
public:
    virtual ~QVSSHChannelDelegate() = default;
    virtual void channelDidReadStdoutData(QVSSHChannel*, std::vector<uint8_t> /*data*/) {}
    virtual void channelDidReadStderrData(QVSSHChannel*, std::vector<uint8_t> /*data*/) {}
    // Once for every `writeData` whose bytes the library has taken.
    virtual void channelDidWriteData(QVSSHChannel*) {}
    virtual void channelDidClose(QVSSHChannel*, const std::optional<QVError>& /*error*/) {}
    virtual void channelDidOpen(QVSSHChannel*) {}
    // Whether the channel may read more now. While false, data waits in the
    // library within the channel's window; the delegate asks the session
    // for a channel pass once it takes data again.
    virtual bool channelCanAcceptData(QVSSHChannel*) { return true; }
};

enum : int64_t {
    QVSSHChannelStageCreated = 0,
    QVSSHChannelStageScheduled = 1,  // waiting to open
    QVSSHChannelStageOpen = 2,
    QVSSHChannelStageClosed = 3,
};

class QVSSHChannel : public std::enable_shared_from_this<QVSSHChannel> {
public:
    // Bytes asked of the library per read, and the most one channel reads in
    // one pass before the other channels get their turn.
    static constexpr size_t kReadChunk = 32768;
    static constexpr size_t kReadLimitPerPass = 64 * 4096;

    QVSSHChannel(std::weak_ptr<QVSSHSession> session, std::weak_ptr<QVSSHChannelDelegate> delegate);
    virtual ~QVSSHChannel();
    QVSSHChannel(const QVSSHChannel&) = delete;
    QVSSHChannel& operator=(const QVSSHChannel&) = delete;

    std::shared_ptr<QVSSHSession> session() const { return session_.lock(); }
    std::shared_ptr<QVSSHChannelDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVSSHChannelDelegate> delegate);
    int64_t exitStatus() const { return -1; }
    // Session queue only.
    LIBSSH2_CHANNEL* rawChannel() const { return raw_; }
    void setRawChannel(LIBSSH2_CHANNEL* raw) { raw_ = raw; }
    int64_t stage() const { return stage_.load(); }
    void setStage(int64_t stage) { stage_ = stage; }
    bool isOpen() const { return stage() == QVSSHChannelStageOpen; }

    // Opens the library channel (session queue): on success the handle is
    // kept, the stage becomes open and the delegate hears `channelDidOpen`.
    virtual void doOpen() = 0;
    // Keeps `raw` when given; answers true.
    bool doInitiateWithRawChannel(LIBSSH2_CHANNEL* raw);

    void close() { doCloseWithError(std::nullopt); }
    // Closes once: reports the error to the session, hands the handle back
    // for closing and tells the delegate.
    void doCloseWithError(std::optional<QVError> error);
    // Queues the bytes (empty data is ignored) while the channel is open.
    void writeData(std::vector<uint8_t> data);

    // Channel pass steps (session queue). Each answers whether another pass
    // is wanted: the read stopped at its per-pass limit / something was written.
    bool doRead();
    bool doWrite();

    // Hands data to the delegate; answers its length.
    size_t _didReceiveData(std::vector<uint8_t> data, bool isSTDError);

protected:
    // The close step itself, on the session queue.
    void closeOnSessionQueue(std::optional<QVError> error);

private:
    const std::weak_ptr<QVSSHSession> session_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<QVSSHChannelDelegate> delegate_;
    std::atomic<int64_t> stage_{QVSSHChannelStageCreated};

    // Session queue only.
    LIBSSH2_CHANNEL* raw_ = nullptr;
    std::vector<uint8_t> pendingWriteData_;
    size_t pendingOffset_ = 0;
    std::deque<size_t> pendingWrites_;  // bytes of each queued write not yet taken
};

class QVSSHDirectChannel : public QVSSHChannel {
public:
    QVSSHDirectChannel(std::weak_ptr<QVSSHSession> session, std::string targetHost,
                       uint16_t targetPort, std::weak_ptr<QVSSHChannelDelegate> delegate);

    const std::string& targetHost() const { return targetHost_; }
    uint16_t targetPort() const { return targetPort_; }

    // Requests the channel with originator 127.0.0.1 port 22. A request that
    // would block is continued by later passes (the library carries one open
    // request at a time; the session lets channels take turns). When the
    // channel was closed while its request was under way, the request is
    // still completed and its handle handed back, so the next request starts
    // clean.
    void doOpen() override;

private:
    const std::string targetHost_;
    const uint16_t targetPort_;
};
