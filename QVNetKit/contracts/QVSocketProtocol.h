#pragma once
// The two legs of a relayed TCP connection and their callbacks.
//
// The inbound leg faces the local client (HTTP proxy, SOCKS5 or a TUN flow),
// the outbound leg faces the remote side through a policy (an adapter socket
// or one stream of a pooled connection). Both implement QVSocketProtocol and
// report to one QVSocketDelegate, normally the connection's tunnel; the
// tunnel reports its own end through QVTunnelDelegate.
//
// What every leg promises its delegate:
// - Callbacks may come on any thread (the leg's socket queue); the receiver
//   moves to its own queue.
// - One read at a time: each `readData` gives at most one `didRead`, with
//   non-empty data; a leg never reads again on its own.
// - Each `write` gives one `didWrite` once handed to the peer, in order.
// - `didDisconnectWith` comes once per leg; afterwards the status is 4 and
//   `isDisconnected` holds.
// - `disconnect` and `forceDisconnect` may be called repeatedly and from any
//   thread; a repeated call, or any call after the end, does nothing, but a
//   `forceDisconnect` after a `disconnect` still drops what is queued.
// - An outbound leg reports `recordDataLength(n, true)` before each payload
//   write and `recordDataLength(n, false)` for each payload read before
//   delivering it; `didConnectWith` once its transport is connected, and
//   `didBecomeReadyToForwardWith` only after its handshake (`startAdapter`).
// - An inbound leg reports `didReceive` once, and `didBecomeReadyToForwardWith`
//   after the answer written by `respondTo` has gone out.
// - The delegate is weak; once cleared, the leg sends nothing more.
// - Half-close, once the owner turned it on with `enableHalfClose` and while
//   the leg answers QVSocketCapabilityHalfClose: the end of the peer's
//   stream comes as one `didReadEndOfStream`, after the last `didRead`, and
//   the leg stays writable; `shutdownWrite` ends the leg's sending direction
//   after the writes issued before it (every protocol layer ends its own
//   framing, then the stream below it). The leg ends (`didDisconnectWith`)
//   once both directions have. A leg without it ends at the peer's end of
//   stream, as before.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVError.h"

class QVConnectSession;
class QVProxySocketRecord;
class QVTCPSocketProtocol;
class QVTunnel;
class QVSocketDelegate;

// Optional operations a leg may offer; the relay asks `respondsTo` before it
// uses one.
enum QVSocketCapability : uint64_t {
    // Outbound legs: start the proxy handshake once the transport is connected.
    QVSocketCapabilityStartAdapter = 1 << 0,
    // Inbound legs: answer the client once the outbound leg is ready.
    QVSocketCapabilityRespondTo = 1 << 1,
    // HTTP and TUN inbound legs: told that the remote closed first.
    QVSocketCapabilityRemoteDidDisconnectBeforeTunnelClose = 1 << 2,
    // Outbound legs: the connection-pool key of a multiplexing adapter.
    QVSocketCapabilityPoolEndpointKey = 1 << 3,
    // Outbound legs: whether the leg shares its transport (never force-closed).
    QVSocketCapabilityIsMultiplexed = 1 << 4,
    // Outbound legs: initInternalSocket, openSocketWith, setFromHTTP,
    // setEgressInterfaceName, setAllowOtherInterface.
    QVSocketCapabilityAdapterPreparation = 1 << 5,
    // Inbound legs: start reading the client's request.
    QVSocketCapabilityOpenSocket = 1 << 6,
    // Inbound legs: the inbound side's record.
    QVSocketCapabilityRecord = 1 << 7,
    // Half-close is on and the whole stack under the leg carries it:
    // `shutdownWrite` ends only the sending direction.
    QVSocketCapabilityHalfClose = 1 << 8,
};

// Why a connection's upstream could not be reached, in terms every client
// protocol can carry: an HTTP client reads the policy, server and reason,
// a SOCKS5 client only a reply code. No field ever holds a secret of the
// policy (password, UUID, key).
struct QVUpstreamFailure {
    enum class Kind : uint8_t {
        General,
        NetworkUnreachable,
        HostUnreachable,
        Refused,
        TimedOut,
        TLS,             // the TLS handshake with the server failed
        Authentication,  // the server refused the policy's credentials
    };
    Kind kind = Kind::General;
    // The reply code an upstream SOCKS5 server gave, passed on unchanged;
    // 0 when the failure has none.
    uint8_t socks5Reply = 0;
    std::string policy;  // the policy's name
    std::string server;  // the server's "address:port" (the destination for DIRECT)
    std::string reason;  // a short readable text
};

// What the relay tells inbound legs apart by. Outbound legs are told apart by
// their classes (QVAdapterSocket and its kinds).
enum class QVProxySocketKind : uint8_t {
    None,    // not an inbound leg
    Other,   // an inbound leg of no kind below
    HTTP,    // the HTTP proxy leg: outbound legs learn they serve HTTP
    SOCKS5,  // the SOCKS5 leg
    TUN,     // the leg of a TCP flow of the TUN stack
};

class QVSocketProtocol {
public:
    virtual ~QVSocketProtocol() = default;

    // ---- Properties ----------------------------------------------------
    // Display name; for an outbound leg the policy name shown in records.
    virtual std::string name() const = 0;
    virtual void setName(std::string name) = 0;
    // The stream socket underneath the leg.
    virtual std::shared_ptr<QVTCPSocketProtocol> socket() const = 0;
    virtual void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) = 0;
    virtual std::shared_ptr<QVSocketDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<QVSocketDelegate> delegate) = 0;
    // 0 idle, 1 connecting, 2 connected, 3 disconnecting, 4 disconnected.
    virtual uint64_t status() const = 0;
    virtual void setStatus(uint64_t status) = 0;
    virtual bool isDisconnected() const = 0;
    virtual std::shared_ptr<QVConnectSession> session() const = 0;
    virtual void setSession(std::shared_ptr<QVConnectSession> session) = 0;

    // ---- Operations ----------------------------------------------------
    virtual void readData() = 0;
    virtual void write(std::vector<uint8_t> data) = 0;
    virtual void disconnect() = 0;
    virtual void forceDisconnect() = 0;

    // ---- Half-close ----------------------------------------------------
    // Asked by the owner before the leg opens (outbound) or reads its
    // client (inbound): the peer's end of stream is to come as
    // `didReadEndOfStream` where the leg's stack carries it. Whether it
    // does, `respondsTo(QVSocketCapabilityHalfClose)` tells once the stack
    // is built.
    virtual void enableHalfClose() {}
    // Ends the sending direction after the writes issued before.
    virtual void shutdownWrite() {}
    // Inbound legs: the connection ends with a reset, so the client sees a
    // transfer cut by a failure upstream as cut, never as complete. A leg
    // that cannot reset force-closes.
    virtual void abortWithReset() { forceDisconnect(); }
    // The most bytes of writes not yet reported complete that the leg takes
    // (its socket's bound); the relay keeps its window within it.
    virtual uint64_t writeWindowBytes() const;

    // ---- Optional operations (see QVSocketCapability) ------------------
    virtual bool respondsTo(QVSocketCapability /*capability*/) const { return false; }
    virtual void startAdapter() {}
    virtual void respondTo() {}
    // True when the leg finishes the response itself and closes on its own.
    virtual bool remoteDidDisconnectBeforeTunnelClose() { return false; }
    virtual std::string poolEndpointKey() const { return {}; }
    virtual bool isMultiplexed() const { return false; }
    virtual void initInternalSocket() {}
    virtual void openSocketWith(std::shared_ptr<QVConnectSession> /*session*/) {}
    virtual void setFromHTTP(bool /*fromHTTP*/) {}
    virtual void setEgressInterfaceName(std::string /*name*/) {}
    virtual void setAllowOtherInterface(bool /*allow*/) {}
    virtual void openSocket() {}
    virtual std::shared_ptr<QVProxySocketRecord> record() const { return nullptr; }
    // Inbound legs: tell the client its request was refused because it names
    // the program's own listener; the relay closes the connection gracefully
    // right after, so the answer goes out first. A leg with no way to say so
    // does nothing.
    virtual void refuseLoop() {}
    // Inbound legs: tell the client that its connection could not be made,
    // as long as nothing has been sent to it since its request; answers
    // whether it did. The leg then closes on its own once the answer is
    // out. A leg that has already answered (a success reply, response
    // bytes) or cannot say so does nothing and answers false.
    virtual bool answerUpstreamFailure(const QVUpstreamFailure& /*failure*/) { return false; }

    // ---- Kind queries --------------------------------------------------
    // Inbound legs answer their kind; the upload direction starts at them.
    virtual QVProxySocketKind proxySocketKind() const { return QVProxySocketKind::None; }
    // One stream of a pooled multiplexed connection: handed over connected
    // and ready.
    virtual bool isMuxStream() const { return false; }
    // Inbound legs: the id the tunnel registry gave the connection.
    virtual void setTunnel_id(int64_t /*tunnelId*/) {}
};

class QVSocketDelegate {
public:
    virtual ~QVSocketDelegate() = default;

    // Outbound legs: the transport is connected; the handshake has not run.
    virtual void didConnectWith(QVSocketProtocol* socket) = 0;
    // The leg has ended (status 4); the error, when present, tells why.
    virtual void didDisconnectWith(QVSocketProtocol* socket,
                                   const std::optional<QVError>& error) = 0;
    // Bytes from the leg's peer.
    virtual void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) = 0;
    // The last write issued on the leg has completed; `data` may be null.
    virtual void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) = 0;
    // Outbound: payload may flow. Inbound: the client has been answered.
    virtual void didBecomeReadyToForwardWith(QVSocketProtocol* socket) = 0;
    // Inbound legs: the client's request names its destination.
    virtual void didReceive(std::shared_ptr<QVConnectSession> session, QVSocketProtocol* from) = 0;
    // Outbound legs: payload bytes about to be sent (true) or just received.
    virtual void recordDataLength(int64_t length, bool isSend) = 0;
    // Half-close: the leg's peer has ended its stream (see `enableHalfClose`).
    virtual void didReadEndOfStream(QVSocketProtocol* /*from*/) {}

    // Optional callbacks.
    // The SOCKS5 inbound leg answered a UDP association.
    virtual void didForwardUDPFrom(QVSocketProtocol* /*socket*/) {}
    // Outbound legs that carry UDP over a stream: one decoded datagram.
    virtual void didReadDatagram(std::vector<uint8_t> /*data*/, QVSocketProtocol* /*from*/) {}
};

class QVTunnelDelegate {
public:
    virtual ~QVTunnelDelegate() = default;
    // Sent exactly once per tunnel, from its finalisation, on whichever queue
    // finalises it.
    virtual void tunnelDidClose(const std::shared_ptr<QVTunnel>& tunnel) = 0;
};
