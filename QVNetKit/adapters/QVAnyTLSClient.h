#pragma once
// The pool of AnyTLS sessions to one policy's server. It hands an idle,
// connected session to the next connection or makes a new one, closes
// sessions that stay idle, keeps at most a few idle ones, and adopts the
// padding schemes servers push for the sessions it makes later.
//
// A session is handed out only while it is connected and carries no stream,
// and only to connections that take the same route to the server (the same
// upstream chain): a session still connecting has exactly one waiting user.
// The pool gives each new session its way to the server: the socket layer's
// own TLS socket when there is no upstream, else a socket that dials through
// the upstream with the transport builder's TLS layer over it.
//
// `sessionQueue` owns the list, the numbering and the padding fields.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVAnyTLSSession.h"
#include "QVLogManager.h"

class QVAdapterFactory;

class QVAnyTLSClient : public QVAnyTLSSessionInternalDelegate,
                       public QVLogProtocol,
                       public std::enable_shared_from_this<QVAnyTLSClient> {
public:
    // A session whose last stream closes while the pool holds this many
    // sessions or more is closed instead of kept.
    static constexpr uint64_t kIdleSessionLimit = 6;
    // Idle sessions are looked at when the engine time's whole seconds are a
    // multiple of the interval, and closed when idle for longer than the
    // time-out.
    static constexpr int64_t kIdleCheckInterval = 30;
    static constexpr double kIdleTimeout = 60;

    // An invalid padding pair (a stop count of -1 stands for a policy that
    // names none) selects the default scheme.
    static std::shared_ptr<QVAnyTLSClient> initWithPassword(
        const std::string& password, const std::string& peerName, bool skipVerify,
        int64_t paddingStopCount, const std::vector<std::string>& paddingScheme);
    ~QVAnyTLSClient() override;

    // A pooled or new session for the server, dialled through `upstream`
    // (directly when null). The caller starts one that is not connected.
    std::shared_ptr<QVAnyTLSSession> getSessionWithHost(const std::string& host, int64_t port,
                                                        std::shared_ptr<QVAdapterFactory> upstream);
    std::shared_ptr<QVAnyTLSSession> getSessionWithHost(const std::string& host, int64_t port);
    void disconnectAll();
    // The idle check for engine time `time`, run on `sessionQueue` (the
    // heartbeat forwards each tick here).
    void _activeCheck(double time);

    // ---- QVAnyTLSSessionInternalDelegate ----------------------------------
    void sessionShouldDisconnect(QVAnyTLSSession* session) override;
    void sessionDidDisconnect(QVAnyTLSSession* session) override;
    void sessionRequireUpdatePaddingStop(QVAnyTLSSession* session, int64_t paddingStop,
                                         const std::vector<std::string>& paddingScheme) override;

    // ---- Reading ----------------------------------------------------------
    const std::string& password() const { return password_; }
    const std::string& peerName() const { return peerName_; }
    bool skipVerify() const { return skipVerify_; }
    // The scheme new sessions get.
    int64_t paddingStopCount() const;
    std::vector<std::string> paddingScheme() const;
    // The pool, oldest first.
    std::vector<std::shared_ptr<QVAnyTLSSession>> sessions() const;

    static int64_t logSectionOfClass() { return QVLogSectionAnyTLS; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVAnyTLSClient() = default;

    std::string password_;
    std::string peerName_;
    bool skipVerify_ = false;
    qv::dispatch::QueuePtr sessionQueue_;
    qv::NotificationCenter::Token notificationObserver_{};

    // Touched only on sessionQueue_.
    int64_t paddingStopCount_ = 0;
    std::vector<std::string> paddingScheme_;
    int64_t sessionId_ = 1;
    std::vector<std::shared_ptr<QVAnyTLSSession>> sessions_;
};
