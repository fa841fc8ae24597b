#pragma once
// QVSSHSession: one SSH client connection to one server, carrying many TCP
// connections as direct-tcpip channels.
//
// The SSH protocol (transport, key exchange, ciphers, authentication and
// channel messages) is libssh2's; this class owns the connection, the
// scheduling, the stages, the time limits and the errors. It opens the TCP
// connection itself, takes a connected descriptor from its owner, or rides an
// engine stream socket (the way to a server behind another policy); runs the
// handshake; asks its delegate whether to trust the host key and which
// authentication to start; and then serves the transport and every channel
// from readiness events.
//
// Nothing here blocks a thread: the library runs non-blocking throughout, its
// socket callbacks are ours. Sends never report "would block" to the library
// (what the kernel does not take waits in the session's backlog, and channel
// writes pause while the backlog is above its bound), so a packet is never
// left half-sent inside the library while another channel wants to write.
// Name resolution runs on the pool as blocking work; the stage-by-stage time
// limit replaces the library's blocking time-out.
//
// Everything runs on the session's serial queue. Public operations post to it
// (or run inline when the caller is already on it); stage questions read an
// atomic and never wait. Delegate callbacks arrive on the session queue, so
// the delegate may call back into the session from them.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVLogManager.h"
#include "QVSSHErrors.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

class QVSSHChannel;
class QVSSHChannelDelegate;
class QVSSHDirectChannel;
class QVSSHHostKey;
class QVSSHKeyPair;
class QVSSHSession;
class QVTCPSocketProtocol;
namespace qv::detail {
class FDWatcher;
}

// Session options; empty texts and 0 mean "not set".
struct QVSSHSessionOptions {
    std::string keyExchangeAlgorithms;  // comma-separated, preference order
    std::string hostKeyAlgorithms;
    std::string encryptionCiphers;  // both directions
    // Heartbeat ticks allowed without incoming data; the heartbeat runs only
    // above 0.
    int64_t serverAliveCountMax = 0;
};

enum : int64_t {
    QVSSHSessionStageCreated = 1,
    QVSSHSessionStageConnecting = 2,      // TCP connection and handshake
    QVSSHSessionStageHostKeyTrusted = 3,  // fetching the authentication methods
    QVSSHSessionStageAuthenticating = 4,
    QVSSHSessionStageAuthenticated = 5,
    QVSSHSessionStageDisconnected = 6,
};

// Every operation is optional; all run on the session queue.
class QVSSHSessionDelegate {
public:
    virtual ~QVSSHSessionDelegate() = default;

    // After the handshake: the server's identification text (empty when
    // none), an empty client text and 2.
    virtual void sessionDidReceiveServerBanner(QVSSHSession*, const std::string& /*serverBanner*/,
                                               const std::string& /*clientBanner*/,
                                               int /*protocolVersion*/) {}
    // After the handshake; the three values are not available.
    virtual void sessionDidNegotiateWithHMAC(QVSSHSession*, const std::optional<std::string>&,
                                             const std::optional<std::string>& /*cipher*/,
                                             const std::optional<std::string>& /*kex*/) {}
    // The trust decision; a delegate that does not answer trusts nothing.
    virtual bool sessionShouldTrustHostKey(QVSSHSession*, const std::shared_ptr<QVSSHHostKey>&) {
        return false;
    }
    virtual void sessionDidReceiveIssueBanner(QVSSHSession*, const std::string& /*banner*/) {}
    // Starts one authentication operation (or disconnects) and answers true;
    // false means the delegate does not choose, and the attempt fails.
    virtual bool sessionAuthenticateWithAllowedMethods(QVSSHSession*,
                                                       const std::vector<std::string>& /*methods*/,
                                                       bool /*partialSuccess*/) {
        return false;
    }
    virtual void sessionDidAuthenticateUser(QVSSHSession*, const std::optional<std::string>&) {}
    virtual void sessionDidDisconnectWithError(QVSSHSession*, const std::optional<QVError>&) {}
    virtual void sessionChannelHasRaisedError(QVSSHSession*, QVSSHChannel*, const QVError&) {}
};

// The time one server address may take to connect: the remaining time
// shared among the addresses not yet tried (this one included), at least
// 0.1 s and at most what remains (nothing once the time is up).
std::chrono::nanoseconds ssh_connect_address_wait(std::chrono::nanoseconds remaining,
                                                  size_t addressesLeft);

class QVSSHSession : public QVLogProtocol, public std::enable_shared_from_this<QVSSHSession> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;
    using Block = qv::dispatch::Block;
    // Answers a connected descriptor (the session owns it from then on), or
    // -1 and an error.
    using FileDescriptorBlock = std::function<int(QVError* error)>;
    using AskPassword = std::function<std::string()>;
    // (0, name, instruction, prompts as (text, echo)) -> one answer per prompt.
    using InteractiveResponder = std::function<std::vector<std::string>(
        int64_t, const std::optional<std::string>& name,
        const std::optional<std::string>& instruction,
        const std::vector<std::pair<std::string, bool>>& prompts)>;
    using ListenCompletion =
        std::function<void(bool success, uint16_t port, const std::optional<QVError>& error)>;

    // Bytes the session keeps for the socket before channel writes pause.
    static constexpr size_t kOutboundBacklogLimit = 1 << 20;

    // `sessionQueue` null: a new serial queue "com.qvnetkit.ssh.session_queue".
    static std::shared_ptr<QVSSHSession> initWithHost(std::string host, uint16_t port,
                                                      std::string user, QVSSHSessionOptions options,
                                                      std::weak_ptr<QVSSHSessionDelegate> delegate,
                                                      QueuePtr sessionQueue = nullptr);
    ~QVSSHSession() override;
    QVSSHSession(const QVSSHSession&) = delete;
    QVSSHSession& operator=(const QVSSHSession&) = delete;

    // "user@host:port".
    std::string description() const;
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    const std::string& username() const { return username_; }
    const QVSSHSessionOptions& options() const { return options_; }
    // The connected descriptor, -1 when none (a placeholder the library
    // holds while the session rides a stream socket).
    int fd() const { return fd_.load(); }
    int64_t stage() const { return stage_.load(); }
    // Seconds: the connection time limit, also the heartbeat interval.
    double timeout() const { return timeout_.load(); }
    const QueuePtr& sessionQueue() const { return queue_; }
    // The library session; only for use on the session queue.
    LIBSSH2_SESSION* rawSession() const { return raw_; }
    std::shared_ptr<QVSSHSessionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVSSHSessionDelegate> delegate);

    bool isDisconnected() const;  // stages 1 and 6
    bool isConnecting() const;    // stages 2 to 4
    bool isConnected() const;     // stage 5

    // Run `block` on the session queue: inline when already there, else
    // waiting for it / posted to it.
    void dispatchSyncOnSessionQueue(const Block& block);
    void dispatchAsyncOnSessionQueue(Block block);
    bool isOnSessionQueue() const;

    // Connects with a TCP connection of its own (the time limit is `seconds`
    // when above 0, else 120). Ignored unless the session is disconnected.
    void connectWithTimeout(double seconds);
    // The same over the descriptor `provider` answers, asked on the session
    // queue.
    void connectWithTimeout(double seconds, FileDescriptorBlock provider);
    // The same over an engine stream socket, which the session asks to
    // connect to the server's host and port (a hop through another policy).
    void connectWithTimeout(double seconds, std::shared_ptr<QVTCPSocketProtocol> transport);
    void disconnect();
    // Waits for the session queue once; closes nothing.
    void disconnectIfNeeded();
    // The library's last error (domain "QVSSH.libssh"); none without a
    // library session or when its last error number is 0.
    std::optional<QVError> libsshError();

    // Authentication operations, started by the delegate from
    // `sessionAuthenticateWithAllowedMethods`. The password is asked at once.
    void authenticateWithAskPassword(const AskPassword& askPassword);
    void authenticateWithKeyPair(std::shared_ptr<QVSSHKeyPair> keyPair);
    void authenticateWithAskInteractiveInfo(InteractiveResponder responder);

    // A direct-tcpip channel to host:port, scheduled and returned before it
    // is open (a name travels unresolved to the server).
    std::shared_ptr<QVSSHDirectChannel> openDirectChannelWithTargetHost(
        const std::string& host, uint16_t port, std::weak_ptr<QVSSHChannelDelegate> delegate);
    void scheduleChannelForOpening(std::shared_ptr<QVSSHChannel> channel);
    // Queues one channel pass unless one is queued already.
    void scheduleChannelPass();
    // A channel closed with an error: passed on to the delegate.
    void channelHasRaisedError(QVSSHChannel* channel, const QVError& error);
    // Remote listening is not supported: completes at once with false.
    void requestListeningOnAddress(const std::string& address, uint16_t port,
                                   const ListenCompletion& completion);

    // ---- For channels, on the session queue only --------------------------
    // Channel writes wait while the socket backlog is above its bound.
    bool outboundCongested() const;
    // The connection failed under a library call; the session closes every
    // channel with its own error right after, so channels leave it to that.
    bool connectionLost() const { return connectionLost_; }
    // The library opens one channel at a time: true when `channel` may start
    // or continue its open request now.
    bool beginOpening(QVSSHChannel* channel);
    // The open request of `channel` ended (opened or failed).
    void endOpening(const QVSSHChannel* channel);
    // Sends end of data and close for a channel handle and frees it, now or
    // once the library lets it go.
    void retireRawChannel(LIBSSH2_CHANNEL* channel);

    int64_t logSection() const override { return QVLogSectionSSH; }
    std::string logId() const override { return description(); }

    // ---- Library socket callbacks (internal) ------------------------------
    ssize_t libraryReceive(void* buffer, size_t length);
    ssize_t librarySend(const void* buffer, size_t length);

    struct TransportLink;

private:
    QVSSHSession(std::string host, uint16_t port, std::string user, QVSSHSessionOptions options,
                 QueuePtr queue);

    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };

    // Connecting.
    bool claimConnect(double seconds);
    void startConnectWatchdog();
    void resolveAndConnect();
    void connectAddresses(std::vector<Address> addresses);
    void tryNextAddress();
    void addressAttemptEnded(int error);
    void onConnectWritable();
    void startLibrarySession(int fd);
    void startTransport(std::shared_ptr<QVTCPSocketProtocol> transport);
    void continueHandshake();

    // Steps after the handshake.
    void doConnect();
    void preAuthenticate();
    void startAuthentication(std::function<int()> step);
    void runAuthenticationStep();
    void didAuthenticate();

    // Serving.
    void onSocketEvents(unsigned events);
    void onSocketEvent(int direction);
    void onReadable();
    bool drainTransport();
    void processAuthenticatedChannels();
    void retryClosingChannels();
    void flushOutbound();
    void armWatcher();
    void noteOutboundBacklog();
    void setupHeartbeatTimer();
    void heartbeatTick();

    // Transport mode.
    void transportDidConnect();
    void transportDidRead(std::vector<uint8_t> data);
    void transportDidWrite();
    void transportDidDisconnect(const std::optional<QVError>& error);
    void requestTransportRead();

    void doDisconnectWithError(std::optional<QVError> error);
    void closeConnectionResources();
    QVError coreError(int64_t code, std::string message) const;
    QVError connectionClosedError() const;
    void noteConnectionLost();
    void noteBytesReceived(size_t count);
    std::optional<QVError> lastLibraryError() const;
    void disconnectWithLibraryError();

    const std::string host_;
    const uint16_t port_;
    const std::string username_;
    const QVSSHSessionOptions options_;
    const QueuePtr queue_;

    mutable std::mutex delegateMutex_;
    std::weak_ptr<QVSSHSessionDelegate> delegate_;

    std::atomic<int64_t> stage_{QVSSHSessionStageCreated};
    std::atomic<int> fd_{-1};
    std::atomic<double> timeout_{0};

    // ---- Session queue only ----------------------------------------------
    LIBSSH2_SESSION* raw_ = nullptr;
    uint64_t connection_ = 0;  // increases with every connect; stale events check it
    std::unique_ptr<qv::detail::FDWatcher> watcher_;
    bool readArmed_ = false;
    bool handshakeDone_ = false;

    // Own TCP connection.
    std::vector<Address> addresses_;
    size_t addressIndex_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    int connectingFD_ = -1;
    uint64_t attempt_ = 0;
    int lastConnectError_ = 0;

    // Bytes for the descriptor that the kernel has not taken yet.
    std::vector<uint8_t> outbound_;
    size_t outboundOffset_ = 0;
    std::chrono::steady_clock::time_point lastOutboundProgress_;
    bool stallCheckPending_ = false;
    bool connectionLost_ = false;
    uint64_t bytesReceived_ = 0;  // from the socket or the stream, ever
    bool inPass_ = false;         // serving the transport and the channels now
    bool shuttingDown_ = false;

    // Stream-socket mode.
    std::shared_ptr<QVTCPSocketProtocol> transport_;
    std::shared_ptr<TransportLink> link_;
    std::vector<uint8_t> inbound_;
    size_t inboundOffset_ = 0;
    bool transportReadPending_ = false;
    bool transportClosed_ = false;
    std::deque<size_t> transportWrites_;  // sizes of the writes in flight
    size_t transportBacklog_ = 0;

    std::optional<QVError> lastDisconnectError_;
    std::function<int()> authBlock_;
    InteractiveResponder interactiveResponder_;

    std::vector<std::shared_ptr<QVSSHChannel>> channels_;
    std::vector<LIBSSH2_CHANNEL*> closingChannels_;
    std::shared_ptr<QVSSHChannel> opening_;  // the channel whose open request runs
    bool channelPassScheduled_ = false;

    std::shared_ptr<qv::dispatch::TimerSource> heartbeatTimer_;
    int64_t heartbeatCounter_ = 0;

    friend struct QVSSHSessionInteractive;
};
