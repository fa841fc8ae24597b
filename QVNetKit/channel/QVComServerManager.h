#pragma once
// The process-wide owner of the remote control channel's listeners: the
// local Unix-domain socket at the run's communication path, which the engine
// always opens, and the optional remote TCP listener (external access) with
// its own host, port and password. Each accepted connection becomes a
// QVComServerSession; the manager keeps the live ones until they report
// their close.
//
// Accepts and every socket callback of the sessions run on the listener
// queue "QVVY.Communication.Server"; commands of all sessions run on
// "QVVY.Communication.Server.Process". The lifecycle operations are called
// one at a time, by the engine's lifecycle.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Dispatch.h"
#include "QVLogManager.h"

class GCDStreamSocket;
class QVComServerSession;

// Every local session requires it; a remote listener off the loopback may
// not use it.
inline constexpr const char* QV_COM_DEFAULT_PASSWORD = "5a7f0e93b1c8d2461f9e0b37a6d8c514";

class QVComServerManager : public QVLogProtocol {
public:
    static QVComServerManager& sharedInstance();

    // Empty, 127.x.y.z (a full dotted quad), ::1 (brackets allowed) and
    // localhost in any case.
    static bool isLoopbackHost(std::string_view host);
    // Whether a remote listener may start; otherwise `reason` says why.
    static bool canStartRemoteWithAddress(const std::string& host, int64_t port,
                                          const std::string& password, std::string* reason);

    // Starts the local listener, or keeps the one already at `path` with its
    // sessions.
    void startLocalWithSocketPath(const std::string& path);
    // (Re)starts the remote listener.
    void startWithAddress(const std::string& host, int64_t port, const std::string& password);
    // Stops the remote listener, then starts it from the external-access
    // URL ("http://user:password@host:port") when one is given.
    void reloadExternalAccess(const std::optional<std::string>& url,
                              const std::optional<std::string>& socketPath);
    // Closes the remote listener only; the local one and every session stay.
    void stop();
    // Closes every session and both listeners.
    void terminate();
    bool remoteEnabled() const;

    // The remote listener's actual port (for a configured port the system
    // chose), 0 without one.
    uint16_t remoteListenPort() const;
    const std::string& localUrlString() const { return localUrlString_; }
    std::vector<std::shared_ptr<QVComServerSession>> sessions() const;

    int64_t logSection() const override { return QVLogSectionCOM; }

    struct Listener;

private:
    QVComServerManager();
    void acceptNewSocket(GCDStreamSocket* listener, std::shared_ptr<GCDStreamSocket> socket);
    void sessionDidClose(QVComServerSession* session);
    std::shared_ptr<GCDStreamSocket> takeLocked(std::shared_ptr<GCDStreamSocket>& field);

    qv::dispatch::QueuePtr queue_;
    qv::dispatch::QueuePtr processQueue_;
    std::shared_ptr<Listener> listener_;

    // Guards the listener fields and the remote password: the lifecycle
    // changes them while accepts read them on the listener queue.
    mutable std::mutex listenersLock_;
    std::shared_ptr<GCDStreamSocket> listenSocket_;
    std::shared_ptr<GCDStreamSocket> localSocket_;
    std::string localUrlString_;
    std::string host_;
    int64_t port_ = 0;
    std::string password_;

    mutable std::mutex monitor_;
    std::vector<std::shared_ptr<QVComServerSession>> sessions_;
};
