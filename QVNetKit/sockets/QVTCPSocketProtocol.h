#pragma once
// The one stream-socket interface of the engine and its callback interface.
//
// Every byte stream the engine opens, accepts or layers (raw TCP, TLS on top
// of another stream, a hop through another policy, a tunnel transport) is used
// through QVTCPSocketProtocol and reports to its owner through
// QVTCPSocketDelegate. A layer is itself a QVTCPSocketProtocol and the delegate
// of the layer below it, so layers stack freely.
//
// Contract in short:
// - The delegate is weak: a socket never keeps its owner alive.
// - Raw sockets keep their state on `_queue()` and deliver every callback on
//   it; layered sockets may work and deliver on a private queue of their own.
//   Callbacks of one socket never run concurrently.
// - Reads are pulled: each read request is answered by exactly one `didRead`
//   unless the connection ends first. Owners keep at most one request
//   outstanding.
// - Writes leave in call order and each completed write is reported once with
//   `didWrite` and then `didWriteTag` carrying the caller's tag. A write never
//   waits for the socket's queue; a shared immutable buffer is kept, not
//   copied.
// - `didDisconnectWith` arrives at most once per connection; nothing follows it.
// - Half-close is optional and off until the owner turns it on with
//   `enableHalfClose`: the peer's end of stream then comes as
//   `didCloseReadStreamWith`, after the last `didRead`, and the socket stays
//   writable; `shutdownWrite` ends the sending direction once the writes
//   asked before it are out. The connection ends (`didDisconnectWith`
//   without an error) once both directions have.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

class QVTCPSocketProtocol;

class QVTCPSocketDelegate {
public:
    virtual ~QVTCPSocketDelegate() = default;

    // The connection is established and, when TLS was asked for, secured.
    virtual void didConnectWith(QVTCPSocketProtocol* socket) = 0;
    // The bytes of one completed read request.
    virtual void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) = 0;
    // One write has completed. `data` may be null; receivers must not rely on it.
    virtual void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) = 0;
    // The connection has ended; a local close gives no error.
    virtual void didDisconnectWith(QVTCPSocketProtocol* socket,
                                   const std::optional<QVError>& error) = 0;

    // Optional callbacks.
    // Right after `didWrite` for the same write, with the caller's tag.
    virtual void didWriteTag(int64_t /*tag*/, QVTCPSocketProtocol* /*by*/) {}
    // First bytes of a connection accepted by the TUN stack, for sniffing.
    virtual void didReceiveFirstData(std::vector<uint8_t> /*data*/, QVTCPSocketProtocol* /*from*/) {
    }
    // The peer closed its sending direction; the connection stays writable.
    virtual void didCloseReadStreamWith(QVTCPSocketProtocol* /*socket*/) {}
};

class QVTCPSocketProtocol {
public:
    virtual ~QVTCPSocketProtocol() = default;

    // Starts a connection to a host name or literal address. The outcome comes
    // as `didConnectWith` (after the TLS handshake when enableTLS is set) or
    // `didDisconnectWith`. An empty peerName means the host is the TLS server
    // name. Calling it again abandons the previous connection silently.
    virtual void connectTo(const std::string& host, int64_t port, bool enableTLS,
                           const std::string& peerName, bool skipVerify, bool tfo) = 0;
    // Graceful close: accepted writes are sent first.
    virtual void disconnect() = 0;
    // Immediate close: unsent writes are dropped.
    virtual void forceDisconnect() = 0;

    // Write with the implementation's default tag.
    virtual void write(std::span<const uint8_t> data) = 0;
    // The bytes are copied once before the call returns, so the caller may
    // reuse its buffer at once.
    virtual void write(std::span<const uint8_t> data, int64_t tag) = 0;
    // An immutable shared buffer needs no copy: implementations that can keep
    // it take it as is. Null writes nothing.
    virtual void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
        if (data) write(std::span<const uint8_t>(*data), tag);
    }

    // Whatever is available (at least one byte, bounded by the implementation).
    virtual void readData() = 0;
    // Exactly `length` bytes.
    virtual void readDataToLength(int64_t length) = 0;
    // Up to and including the first occurrence of `delimiter`, within the
    // implementation's limit (raw sockets: 16384 bytes for CR LF CR LF,
    // 16 MiB for any other delimiter).
    virtual void readDataToData(std::span<const uint8_t> delimiter) = 0;
    // Whatever is available, at most `maximum` bytes.
    virtual void readDataToMaxLength(int64_t maximum) = 0;

    virtual std::shared_ptr<QVTCPSocketDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) = 0;

    virtual bool isConnected() const = 0;

    // "source" = the end that opened the connection, "proxy" = the engine's
    // local end of an accepted connection, "destination" = where the
    // connection goes. Unavailable addresses read nullopt, ports -1.
    virtual std::optional<std::string> sourceIPAddress() const = 0;
    virtual int64_t sourcePort() const = 0;
    virtual std::optional<std::string> proxyIPAddress() const = 0;
    virtual int64_t proxyPort() const = 0;
    virtual std::optional<std::string> destinationIPAddress() const = 0;
    virtual int64_t destinationPort() const = 0;

    virtual qv::dispatch::QueuePtr _queue() const = 0;
    virtual void set_queue(qv::dispatch::QueuePtr queue) = 0;

    // Optional operations. Callers that need a delimiter bound other than the
    // default check `implementsReadDataToDataMaxLength()` first.
    virtual bool implementsReadDataToDataMaxLength() const { return false; }
    virtual void readDataToData(std::span<const uint8_t> delimiter, uint64_t /*maxLength*/) {
        readDataToData(delimiter);
    }
    // YES for sockets whose source address belongs to a tunnel the engine runs.
    virtual bool sourceAddressIsInsideTunnel() const { return false; }

    // Half-close. Turned on before the peer's end can arrive (before
    // connecting, or right after accepting); answers whether this socket, and
    // every layer under it, carries it. A socket that answers false reports
    // the peer's end as the end of the connection, as before.
    virtual bool enableHalfClose() { return false; }
    // Ends the sending direction after the writes already asked for (a TLS
    // layer sends close_notify, then the layer below ends its own). Later
    // writes are dropped. Only for sockets that turned half-close on; any
    // other socket closes gracefully instead.
    virtual void shutdownWrite() { disconnect(); }
    // Ends the connection at once with a reset, not an orderly end: the peer
    // must not take a transfer cut by a failure for a complete one. Pending
    // writes are dropped. A socket that cannot reset closes as
    // `forceDisconnect` does.
    virtual void abortWithReset() { forceDisconnect(); }

    // The most bytes of writes not yet reported complete that this socket
    // takes; a writer that keeps more outstanding is refused (the TUN
    // stack's socket closes the connection). Most sockets set no bound.
    virtual uint64_t writeWindowBytes() const { return std::numeric_limits<uint64_t>::max(); }
};
