#pragma once
// The base of every inbound leg: one accepted client socket, its status, its
// inbound record and its session. The tunnel drives the leg through
// QVSocketProtocol; the leg is its socket's delegate and passes reads,
// writes and the close on. Subclasses parse their protocol (HTTP proxy,
// SOCKS5, TUN flow), build the session and answer the client.
//
// Threads: socket callbacks arrive on the socket's queue, the tunnel calls
// from its own queues, and the close operations may come from anywhere. The
// state lock guards the status, the close flags and the process-lookup flag;
// the socket is only called after the lock is released.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QVAuth.h"
#include "QVLogManager.h"
#include "QVSocketProtocol.h"
#include "QVTCPSocketProtocol.h"

// What wants the local process behind a loopback client, given to the
// listeners by whoever owns the rules and the records. Finding the process
// costs a kernel query and a walk of process descriptors, so it runs only
// for these.
struct QVProcessLookupNeeds {
    // Whether some rule reads the process now; asked per connection, as
    // rules reload and rule sets are published at any time. The lookup then
    // runs before the session is handed on. Unset: no rule does.
    std::function<bool()> rulesReadProcess;
    // Whether the records show the process: it is then looked up off the
    // connection's path and written into the record when found.
    bool recordsShowProcess = false;
};

class QVProxySocket : public QVSocketProtocol,
                      public QVTCPSocketDelegate,
                      public QVLogProtocol,
                      public std::enable_shared_from_this<QVProxySocket> {
public:
    ~QVProxySocket() override;
    QVProxySocket(const QVProxySocket&) = delete;
    QVProxySocket& operator=(const QVProxySocket&) = delete;

    // ---- QVSocketProtocol ----------------------------------------------
    std::string name() const override;
    void setName(std::string name) override;
    std::shared_ptr<QVTCPSocketProtocol> socket() const override { return socket_; }
    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) override;
    std::shared_ptr<QVSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVSocketDelegate> delegate) override;
    uint64_t status() const override;
    void setStatus(uint64_t status) override;
    bool isDisconnected() const override { return status() == 4; }
    std::shared_ptr<QVConnectSession> session() const override;
    void setSession(std::shared_ptr<QVConnectSession> session) override;

    void readData() override;
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;
    void abortWithReset() override;
    // On the client socket; the client's end then reaches the tunnel as
    // `didReadEndOfStream`, after every byte the leg passed on.
    void enableHalfClose() override;
    void shutdownWrite() override;

    bool respondsTo(QVSocketCapability capability) const override;
    void openSocket() override {}
    void respondTo() override {}
    std::shared_ptr<QVProxySocketRecord> record() const override { return record_; }
    QVProxySocketKind proxySocketKind() const override { return QVProxySocketKind::Other; }
    void setTunnel_id(int64_t tunnelId) override { tunnelId_ = tunnelId; }
    int64_t tunnel_id() const { return tunnelId_.load(); }

    // ---- QVTCPSocketDelegate (base versions pass nothing on) -------------
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    // Status 4; the tunnel is told with the same error.
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;

    // Cancelled by a close, or ended by the socket.
    bool isCancelled() const;
    // Looks up the local process behind a loopback client, once, as
    // `needs` asks. Without needs (a leg made outside a listener) the lookup
    // runs at once, as a rule may read it.
    void resolveLocalProcessInfoIfNeeded();
    void setProcessLookupNeeds(std::shared_ptr<const QVProcessLookupNeeds> needs) {
        std::atomic_store(&processLookupNeeds_, std::move(needs));
    }
    const std::shared_ptr<QVAuthArray>& authArray() const { return authArray_; }

    std::string logId() const override;

    // Kept for as long as the leg lives: the listener's admission place.
    void holdUntilGone(std::shared_ptr<void> hold) { hold_ = std::move(hold); }

protected:
    QVProxySocket(std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& serverHost,
                  int64_t serverPort, std::shared_ptr<QVAuthArray> authArray);
    // The last step of every subclass's creation: from now on socket
    // callbacks reach the leg.
    void _activateSocketDelegateAfterInitialization();
    // The socket's write with a tag, bypassing a subclass's `write`.
    void writeToSocket(std::vector<uint8_t> data, int64_t tag = 0);

    const std::shared_ptr<QVProxySocketRecord> record_;

private:
    mutable std::mutex stateLock_;
    bool cancelled_ = false;
    bool forceDisconnectIssued_ = false;
    uint64_t status_ = 2;
    bool processInfoResolved_ = false;
    std::string localSourceIP_;
    int64_t localSourcePort_ = 0;
    std::weak_ptr<QVSocketDelegate> delegate_;
    // The end of the connection when no owner was there to hear it; given
    // to the next owner set.
    std::optional<std::optional<QVError>> missedDisconnect_;
    std::string name_;
    std::shared_ptr<QVConnectSession> session_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    std::atomic<int64_t> tunnelId_{0};
    std::atomic<bool> halfClose_{false};
    std::shared_ptr<QVAuthArray> authArray_;
    std::shared_ptr<const QVProcessLookupNeeds> processLookupNeeds_;
    std::shared_ptr<void> hold_;
};
