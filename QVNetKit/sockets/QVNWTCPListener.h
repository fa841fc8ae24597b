#pragma once
// QVNWTCPListener: accepts inbound TCP connections on a local address and
// port through the network-framework family's listener and hands each to its
// delegate as a started QVNWTCPSocket (source: the client; proxy: the local
// address the client reached). The local HTTP and SOCKS5 servers of that
// family listen through it.
//
// It remembers the sockets it accepted, weakly, so that stopping the listener
// (`disconnect`, or a failure of the listener) closes them too, without a
// report to their users. Whoever receives an accepted socket must hold it, or
// it closes at once. `acceptOnInterface` answers whether a listener was
// started, not whether it is bound: a port already in use shows up afterwards
// as one `listenerDidDisconnnect`. A new `acceptOnInterface` replaces the
// current listener silently. While TUN mode is active connections that reach
// the host through the engine's own tunnel are refused.
//
// Delegate callbacks run on the queue given at construction; every accepted
// socket runs on a serial queue of its own.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVNWTCPSocket.h"

namespace qv::detail {
class NWListener;
enum class NWListenerState : int32_t;
}  // namespace qv::detail

class QVNWTCPListener;

// All three are required; they arrive on the listener's delegate queue.
class QVNWTCPListenerDelegate {
public:
    virtual ~QVNWTCPListenerDelegate() = default;
    // The listener became ready; for port 0 the port the system chose.
    virtual void listener(QVNWTCPListener* listener, int64_t onPort) = 0;
    // A connection was accepted and its socket started (without a delegate).
    virtual void listener(QVNWTCPListener* listener,
                          std::shared_ptr<QVNWTCPSocket> didAcceptNewSocket) = 0;
    // The current listener failed or was cancelled.
    virtual void listenerDidDisconnnect(QVNWTCPListener* listener) = 0;
};

class QVNWTCPListener : public std::enable_shared_from_this<QVNWTCPListener> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;
    using Listener = std::shared_ptr<qv::detail::NWListener>;

    static std::shared_ptr<QVNWTCPListener> create(std::weak_ptr<QVNWTCPListenerDelegate> delegate,
                                                   QueuePtr delegateQueue);
    ~QVNWTCPListener();

    // Every local address ("::"), a port the system chooses.
    bool acceptOnRandomPort();
    // Every local address ("::").
    bool acceptOnPort(int64_t port);
    bool acceptOnInterface(const std::string& address, int64_t port);

    // The address asked for by the last `acceptOnInterface`, not the one bound.
    std::optional<std::string> host() const;
    // The bound port of the current listener; -1 without one.
    int64_t port() const;

    // Stops listening and closes the accepted sockets.
    void disconnect();
    // Closes every accepted socket still alive, without telling its user.
    void drainConnections();
    Listener _currentListener() const;

    std::shared_ptr<QVNWTCPListenerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVNWTCPListenerDelegate> delegate);

private:
    QVNWTCPListener() = default;
    void stateChanged(const Listener& listener, qv::detail::NWListenerState state);
    void accepted(std::shared_ptr<qv::detail::NWConnection> connection);

    QueuePtr delegateQueue_;
    std::atomic<int32_t> lastState_{0};

    mutable std::mutex stateLock_;  // guards the fields below
    std::optional<std::string> localAddress_;
    Listener listener_;
    std::vector<std::weak_ptr<QVNWTCPSocket>> connections_;
    std::weak_ptr<QVNWTCPListenerDelegate> delegate_;
};
