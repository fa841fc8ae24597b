#pragma once
// QVSSHAdapterSocket: the outbound leg of one connection through an SSH
// policy. It has no transport of its own: it asks the policy's shared SSH
// session for a direct-tcpip channel to the connection's destination and
// turns the channel's callbacks into the relay-leg callbacks.
//
// Received bytes wait in one buffer, touched only on the socket's read queue;
// each read request of the owner takes everything received since the last
// one. While that buffer is above its bound the channel stops reading, so
// the SSH window holds the server back. A channel that ends after data the
// owner has not read yet reports its end only after that data.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "Dispatch.h"
#include "QVAdapterSocket.h"
#include "QVSSHChannel.h"

class QVSSHAdapterSocket;
class QVSSHSession;

class QVSSHAdapterSocketDelegate {
public:
    virtual ~QVSSHAdapterSocketDelegate() = default;
    virtual void SSHAdapterSocketDidDisconnect(QVSSHAdapterSocket* socket) = 0;
};

class QVSSHAdapterSocket : public QVAdapterSocket, public QVSSHChannelDelegate {
public:
    // Received bytes kept for the owner before the channel pauses.
    static constexpr size_t kStoreLimit = 1 << 20;

    static std::shared_ptr<QVSSHAdapterSocket> initWithSession(
        const std::shared_ptr<QVSSHSession>& session,
        std::weak_ptr<QVSSHAdapterSocketDelegate> factoryDelegate);

    bool supportsUnderlyingProxy() const override { return false; }
    void initInternalSocket() override {}
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void readData() override;
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override { disconnect(); }

    // Channel callbacks (session queue).
    void channelDidOpen(QVSSHChannel* channel) override;
    void channelDidReadStdoutData(QVSSHChannel* channel, std::vector<uint8_t> data) override;
    void channelDidWriteData(QVSSHChannel* channel) override;
    void channelDidClose(QVSSHChannel* channel, const std::optional<QVError>& error) override;
    bool channelCanAcceptData(QVSSHChannel* channel) override;

    std::shared_ptr<QVSSHSession> sshSession() const { return sshSession_.lock(); }
    std::shared_ptr<QVSSHAdapterSocketDelegate> factoryDelegate() const {
        return factoryDelegate_.lock();
    }
    std::shared_ptr<QVSSHDirectChannel> channel() const;
    // Bytes received and not yet delivered.
    size_t storedBytes() const { return storedBytes_.load(); }

    int64_t logSection() const override { return QVLogSectionSSH; }

private:
    QVSSHAdapterSocket(const std::shared_ptr<QVSSHSession>& session,
                       std::weak_ptr<QVSSHAdapterSocketDelegate> factoryDelegate);

    // Read queue only.
    void internalReadData();
    void reportClose(std::optional<QVError> error);
    std::string upstreamText() const;
    std::string destinationText() const;

    const qv::dispatch::QueuePtr readQueue_;
    const std::weak_ptr<QVSSHSession> sshSession_;
    const std::weak_ptr<QVSSHAdapterSocketDelegate> factoryDelegate_;
    const std::string upstreamHost_;
    const uint16_t upstreamPort_;
    std::atomic<size_t> storedBytes_{0};

    mutable std::mutex channelMutex_;
    std::shared_ptr<QVSSHDirectChannel> channel_;

    // Read queue only.
    bool isReading_ = false;
    std::vector<uint8_t> storeData_;
    bool channelClosed_ = false;
    bool ownerClosed_ = false;
    std::optional<QVError> closeError_;
    bool closeReported_ = false;
};
