#pragma once
// QVSSHAdapterFactory: the SSH policy. Every connection through it becomes a
// direct-tcpip channel of one shared SSH session per server route. The
// factory prepares and connects that session (directly, or riding a stream
// socket through its upstream policy), decides host-key trust against the
// configured pins (or, without pins, against the key it saw first: see
// ssh_known_hosts.h) and picks the authentication, answers waiting requests once
// the session is authenticated, and closes the session after an idle period.
// Carries no UDP.
//
// Session bookkeeping (the current session, retired sessions, live adapter
// sockets, waiting requests) belongs to the factory's serial queue
// "QV.SSH.SessionQueue.<server>".

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVSSHAdapterSocket.h"
#include "QVSSHSession.h"
#include "ssh_host_key_pin.h"
#include "ssh_known_hosts.h"

class QVPolicyTransferOptions;

class QVSSHAdapterFactory : public QVAdapterFactory,
                            public QVSSHSessionDelegate,
                            public QVSSHAdapterSocketDelegate {
public:
    // Seconds without channels after which the session is closed, when the
    // options give no idle time-out.
    static constexpr int64_t kDefaultIdleTimeout = 180;
    // Seconds the session may take to connect and authenticate.
    static constexpr double kConnectTimeout = 30;

    static std::shared_ptr<QVSSHAdapterFactory> initWithHost(
        std::string host, int64_t port, std::string username, std::string password,
        const QVPolicyTransferOptions& transferOptions);
    ~QVSSHAdapterFactory() override;

    // The known-hosts file that factories made from now on remember first
    // host keys in (the engine sets it from its folder layout when a run
    // starts); nullopt: each factory remembers them in memory only.
    static void setKnownHostsPath(std::optional<std::string> path);
    static std::optional<std::string> knownHostsPath();

    bool udpAvailable() override { return false; }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override { return nullptr; }
    // A socket at once; its channel opens once the session is authenticated.
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    // The completion waits for the authenticated session (a fail socket when
    // the session cannot be established).
    void getAdapterSocketAsync(QVAdapterSocketCompletion completion) override;
    // The idle check, run on every heartbeat with the engine time.
    void activeCheck(double time);

    // QVSSHSessionDelegate.
    void sessionDidNegotiateWithHMAC(QVSSHSession*, const std::optional<std::string>& hmac,
                                     const std::optional<std::string>& cipher,
                                     const std::optional<std::string>& kex) override;
    void sessionDidDisconnectWithError(QVSSHSession* session,
                                       const std::optional<QVError>& error) override;
    void sessionDidReceiveIssueBanner(QVSSHSession*, const std::string& banner) override;
    void sessionDidReceiveServerBanner(QVSSHSession*, const std::string& serverBanner,
                                       const std::string& clientBanner,
                                       int protocolVersion) override;
    bool sessionShouldTrustHostKey(QVSSHSession*,
                                   const std::shared_ptr<QVSSHHostKey>& hostKey) override;
    bool sessionAuthenticateWithAllowedMethods(QVSSHSession* session,
                                               const std::vector<std::string>& methods,
                                               bool partialSuccess) override;
    void sessionDidAuthenticateUser(QVSSHSession*, const std::optional<std::string>&) override;

    // QVSSHAdapterSocketDelegate.
    void SSHAdapterSocketDidDisconnect(QVSSHAdapterSocket* socket) override;

    // Snapshots, taken on the factory's queue.
    std::shared_ptr<QVSSHSession> session();
    std::vector<std::shared_ptr<QVSSHAdapterSocket>> channels();
    size_t adapterBlocksCount();
    size_t retiredSessionsCount();

    const std::string& username() const { return username_; }
    int64_t timeout() const { return timeout_; }
    bool pinsHostKey() const { return pinsHostKey_; }
    const std::set<QVSSHHostKeyDigest>& pinnedHostKeyDigests() const { return pinnedDigests_; }
    // Where a policy without pins remembers host keys; null with pins.
    const std::shared_ptr<QVSSHKnownHosts>& knownHosts() const { return knownHosts_; }
    // Engine time of the last channel activity.
    double lastChannel() const { return lastChannel_.load(); }

    static int64_t logSectionOfClass() { return QVLogSectionSSH; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVSSHAdapterFactory() = default;

    std::shared_ptr<QVSSHAdapterFactory> sharedSelf();
    // Factory queue only.
    void startSessionOnQueue();
    void prepareSessionOnQueue();
    bool sessionCarriesChannels(const std::shared_ptr<QVSSHSession>& session) const;
    void connectSessionOnQueue();
    void returnBlocksOnQueue();
    std::shared_ptr<QVSSHAdapterSocket> makeSocketOnQueue();
    // Trust on first use for a policy without pins.
    bool trustsKeySeenFirst(const QVSSHHostKey& hostKey);

    std::string username_;
    std::string password_;
    std::string privateKey_;
    int64_t timeout_ = kDefaultIdleTimeout;
    bool pinsHostKey_ = false;
    std::set<QVSSHHostKeyDigest> pinnedDigests_;
    std::shared_ptr<QVSSHKnownHosts> knownHosts_;
    std::atomic<double> lastChannel_{0};
    qv::dispatch::QueuePtr sessionQueue_;
    qv::NotificationCenter::Token notificationObserver_ = 0;

    // Factory queue only.
    std::shared_ptr<QVSSHSession> session_;
    std::string sessionRoute_;
    std::vector<std::shared_ptr<QVSSHSession>> retiredSessions_;
    std::vector<std::shared_ptr<QVSSHAdapterSocket>> channels_;
    std::vector<QVAdapterSocketCompletion> adapterBlocks_;
};
