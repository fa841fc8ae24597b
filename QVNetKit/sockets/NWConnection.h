#pragma once
// The connection and listener objects the network-framework socket family
// is written against: our own small layer in the place of the platform's
// framework, over non-blocking descriptors and the socket layer's event
// loops. It gives what that family needs of it and nothing more:
//
// - a TCP or UDP connection to a host and port (the name resolved by the
//   layer), optionally with TLS (server name, a verification block that may
//   accept any peer, else the system trust store), TCP Fast Open, and kept
//   off the engine's own tunnel interface while TUN mode is active (pinned
//   to the physical egress, as a platform path that excludes the tunnel's
//   interface type would be);
// - state reports in the platform's numbering, carrying POSIX, DNS and TLS
//   errors; a refused or reset connect is reported as waiting with its
//   error, the way the platform reports a path it keeps retrying, any other
//   failure as failed (nothing here re-evaluates a path, so nothing waits);
// - ordered sends with a completion once the bytes are with the system;
//   receives with a minimum and a maximum length that mark the end of the
//   stream (a datagram connection receives one datagram each);
// - the remote endpoint and the local endpoint of the current path;
// - a TCP or UDP listener on a local address and port whose accepted
//   connections are objects of the same kind (a UDP listener offers one per
//   remote address), refusing those that arrive through the engine's tunnel
//   while TUN mode is active.
//
// Every handler and completion runs on the queue given with `setQueue`,
// always posted there, never inside the call that caused it. Operations may
// be called from anywhere; off that queue they are carried onto it.
// Internal to the socket layer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

namespace qv::detail {

struct NWEndpoint {
    std::string hostname;  // a host endpoint's name (a literal address counts as a name)
    std::string address;   // an address endpoint's address text
    uint16_t port = 0;
};

enum class NWConnectionState : int32_t {
    Invalid = 0,
    Waiting = 1,
    Preparing = 2,
    Ready = 3,
    Failed = 4,
    Cancelled = 5,
};

enum class NWListenerState : int32_t {
    Invalid = 0,
    Waiting = 1,
    Ready = 2,
    Failed = 3,
    Cancelled = 4,
};

struct NWParameters {
    bool datagram = false;
    bool tls = false;
    std::string tlsServerName;
    // Judges the server's chain (DER, leaf first) on the connection's queue;
    // unset: the system trust store for the server name.
    std::function<bool(const std::vector<std::vector<uint8_t>>&)> tlsVerifyBlock;
    bool fastOpen = false;
    // Never through a configured proxy: this layer knows no proxy settings.
    bool preferNoProxy = true;
    // Keep off the interface of the engine's own tunnel.
    bool prohibitOtherInterface = false;
};

struct NWReceiveResult {
    std::vector<uint8_t> content;
    bool isComplete = false;  // a datagram, or the end of the stream
    bool isFinal = false;     // nothing follows: the peer ended its stream
    std::optional<QVError> error;
};

class NWConnection : public std::enable_shared_from_this<NWConnection> {
public:
    using QueuePtr = dispatch::QueuePtr;
    using StateHandler =
        std::function<void(NWConnectionState state, const std::optional<QVError>& error)>;
    using SendCompletion = std::function<void(const std::optional<QVError>& error)>;
    using ReceiveCompletion = std::function<void(NWReceiveResult result)>;

    static std::shared_ptr<NWConnection> create(NWEndpoint remote, NWParameters parameters);
    ~NWConnection();
    NWConnection(const NWConnection&) = delete;
    NWConnection& operator=(const NWConnection&) = delete;

    void setQueue(QueuePtr queue);
    void setStateChangedHandler(StateHandler handler);
    void start();
    // Closes at once; the cancelled state follows (once). Pending sends and
    // receives are dropped without their completions.
    void cancel();

    void send(std::shared_ptr<const std::vector<uint8_t>> content, SendCompletion completion);
    void receive(uint32_t minimum, uint32_t maximum, ReceiveCompletion completion);

    // The endpoint given at creation, or the peer of an accepted connection.
    NWEndpoint endpoint() const;
    // The local address and port the connection uses now.
    std::optional<NWEndpoint> currentPathLocalEndpoint() const;
    bool isDatagram() const;

    struct Impl;
    friend class NWListener;

private:
    NWConnection();
    std::shared_ptr<Impl> impl_;
};

class NWListener : public std::enable_shared_from_this<NWListener> {
public:
    using QueuePtr = dispatch::QueuePtr;
    using StateHandler =
        std::function<void(NWListenerState state, const std::optional<QVError>& error)>;
    using ConnectionHandler = std::function<void(std::shared_ptr<NWConnection> connection)>;

    // A TCP listener on `local` (an address text, "::" for every address of
    // both families, and a port, 0 for one the system chooses); with
    // `parameters.datagram` a UDP listener on it, which offers one datagram
    // connection per remote address that sends (its first datagram waiting
    // for the first receive) and keeps giving that connection its sender's
    // datagrams until it is cancelled; replies go out from the listener's
    // port. While `prohibitOtherInterface` and TUN mode are on, a remote
    // address whose first datagram came through the engine's tunnel gets no
    // connection.
    static std::shared_ptr<NWListener> create(NWEndpoint local, NWParameters parameters);
    ~NWListener();
    NWListener(const NWListener&) = delete;
    NWListener& operator=(const NWListener&) = delete;

    void setQueue(QueuePtr queue);
    void setStateChangedHandler(StateHandler handler);
    void setNewConnectionHandler(ConnectionHandler handler);
    void start();
    void cancel();
    // The bound port; 0 before it is bound. Any thread.
    uint16_t port() const;

    struct Impl;

private:
    NWListener();
    std::shared_ptr<Impl> impl_;
};

}  // namespace qv::detail
