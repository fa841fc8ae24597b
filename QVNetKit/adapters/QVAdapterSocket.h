#pragma once
// Base of every outbound TCP leg of a proxied connection. An adapter factory
// makes one per connection attempt. It owns one transport (any stream
// socket), is that transport's delegate, and presents itself to its owner
// (the tunnel, a policy socket, a probing group) as a relay leg.
//
// The base picks the transport (a raw TCP socket, or a policy socket that
// dials through the next hop of a chain), keeps the status and the
// cancellation flags under one lock, counts bytes both ways and passes the
// egress-interface binding to the transport. A protocol adds its handshake:
// it connects the transport in its own `openSocketWith` after calling the
// base (the base never connects), writes its preamble in `startAdapter` and
// decodes in `didRead`. Apart from connecting, the base behaves as a
// protocol without a handshake: connected means ready, bytes pass unchanged.
//
// Calling order of an owner: the factory makes the socket and the applied
// factory's `prepareAdapterSocket` attaches the upstream; the owner copies
// the egress settings, calls `initInternalSocket` and `setDelegate` (and
// `setFromHTTP`), then `openSocketWith`; on `didConnectWith` it calls
// `startAdapter`; on `didBecomeReadyToForwardWith` it relays with `readData`
// and `write`; it closes with `disconnect` or `forceDisconnect`;
// `didDisconnectWith` comes last. An adapter serves one attempt only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QVLogManager.h"
#include "QVSocketProtocol.h"
#include "QVTCPSocketProtocol.h"

class QVAdapterFactory;
class QVConnectSession;

// The errors a protocol's handshake reports when the server refuses the
// connection; the tunnel tells the client why. Codes 0x100 + n carry the
// reply code n of an upstream SOCKS5 server, codes 0x1000 + n the status n
// of an upstream HTTP proxy.
inline constexpr const char* QVAdapterHandshakeErrorDomain = "QVAdapterHandshakeErrorDomain";
enum : int64_t {
    QVAdapterHandshakeAuthenticationRefused = 1,
    QVAdapterHandshakeProtocolError = 2,
    QVAdapterHandshakeSOCKS5Reply = 0x100,
    QVAdapterHandshakeHTTPStatus = 0x1000,
};

enum : uint64_t {
    QVAdapterSocketStatusIdle = 0,
    QVAdapterSocketStatusConnecting = 1,
    QVAdapterSocketStatusConnected = 2,
    QVAdapterSocketStatusDisconnecting = 3,
    QVAdapterSocketStatusDisconnected = 4,
};

class QVAdapterSocket : public QVSocketProtocol,
                        public QVTCPSocketDelegate,
                        public QVLogProtocol,
                        public std::enable_shared_from_this<QVAdapterSocket> {
public:
    QVAdapterSocket() = default;
    QVAdapterSocket(const QVAdapterSocket&) = delete;
    QVAdapterSocket& operator=(const QVAdapterSocket&) = delete;
    // Detaches itself as its transport's delegate.
    ~QVAdapterSocket() override;

    // ---- QVSocketProtocol properties ------------------------------------
    std::string name() const override;
    void setName(std::string name) override;
    std::shared_ptr<QVTCPSocketProtocol> socket() const override;
    // Stores the transport and applies the egress binding to it.
    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) override;
    std::shared_ptr<QVSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVSocketDelegate> delegate) override;
    uint64_t status() const override;
    void setStatus(uint64_t status) override;
    // In status 3: the transport no longer reports connected; else status 4.
    bool isDisconnected() const override;
    std::shared_ptr<QVConnectSession> session() const override;
    void setSession(std::shared_ptr<QVConnectSession> session) override;

    // ---- Relay leg ------------------------------------------------------
    bool respondsTo(QVSocketCapability capability) const override;
    void readData() override;
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;
    // Reports ready to forward from the engine's shared queue.
    void startAdapter() override;
    void initInternalSocket() override;
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void setFromHTTP(bool fromHTTP) override;
    void setEgressInterfaceName(std::string name) override;
    void setAllowOtherInterface(bool allow) override;
    std::string poolEndpointKey() const override;
    bool isMultiplexed() const override;
    // Half-close: wanted by the owner before `openSocketWith`; turned on
    // where the protocol carries it (`carriesHalfClose`) once the transport
    // stack is built (`applyHalfClose`).
    void enableHalfClose() override;
    // The transport's write shutdown, after the writes issued before.
    void shutdownWrite() override;
    // Turns half-close on in the transport when the owner wants it and the
    // protocol carries it; protocols call it once their stack is built and
    // before it connects.
    void applyHalfClose();

    // ---- Transport callbacks --------------------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    // Counts and reports received bytes; subclasses deliver.
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    // The server's end of stream, passed on as `didReadEndOfStream`.
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;

    // ---- Adapter state --------------------------------------------------
    // The cancelled flag, or `isDisconnected`.
    virtual bool isCancelled() const;
    // Whether an upstream can be attached to this socket.
    virtual bool supportsUnderlyingProxy() const { return true; }
    // Handed to the raw socket manager for unchained transports.
    virtual bool noNETCP() const { return false; }
    // Whether the protocol can end its sending direction alone and pass the
    // server's end of stream on (its framing has an end that the stream's
    // end marks). Off unless a protocol says so.
    virtual bool carriesHalfClose() const { return false; }
    // Set by protocols when their handshake starts.
    bool choosed() const;
    void setChoosed(bool choosed);
    bool fromHTTP() const { return fromHTTP_.load(); }
    std::string egressInterfaceName() const;
    bool allowOtherInterface() const;
    void setPoolEndpointKey(std::string key);
    void setIsMultiplexed(bool multiplexed) { isMultiplexed_ = multiplexed; }

    std::shared_ptr<QVAdapterFactory> underlyingProxyFactory() const;
    virtual void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory);
    uint64_t chainDepth() const { return chainDepth_.load(); }
    virtual void setChainDepth(uint64_t depth) { chainDepth_ = depth; }

    // A new unconnected transport: a policy socket through the upstream one
    // chain level deeper, else a raw TCP socket.
    std::shared_ptr<QVTCPSocketProtocol> newTransportSocket();
    // Null when unchained; else a maker of new policy sockets for the
    // upstream at `chainDepth` + 1, for protocols that open extra transports.
    std::function<std::shared_ptr<QVTCPSocketProtocol>()> upstreamTransportSocketProvider();
    // Null when unchained; else "via:" and the upstream's route signature.
    std::optional<std::string> upstreamRouteKey();

    // Payload bytes handed to the transport and received from it.
    uint64_t writtenBytes() const;
    uint64_t readBytes() const;

    int64_t logSection() const override { return QVLogSectionAdapterFactory; }

protected:
    // What the base `didRead` does: counts the bytes received and reports
    // them to the delegate. Subclasses call it and then deliver.
    void countRead(size_t length);
    // What the base `write` does for a protocol that encodes its payload:
    // counts and reports `payloadLength` payload bytes and hands `wire` to
    // the transport. False (nothing written) when cancelled or without a
    // transport.
    bool writeEncoded(std::vector<uint8_t> wire, size_t payloadLength);
    // Ends the attempt because the server refused it: `error` (in the
    // handshake domain, without secrets) reaches the owner with the
    // disconnect in place of the transport's own.
    void failHandshake(QVError error);
    bool handshakeFailed() const;
    // Tells the delegate, when there is one.
    void withDelegate(const std::function<void(QVSocketDelegate&)>& call);
    // The transport's destination for log lines: address cut to 253
    // characters, and port.
    std::string logDestination() const;

private:
    void applyEgressToRawSocket();

    mutable std::mutex lock_;  // the state lock: status, flags, counters, choosed
    bool cancelled_ = false;
    bool forceDisconnectIssued_ = false;
    uint64_t writeSize_ = 0;
    uint64_t readSize_ = 0;
    uint64_t status_ = QVAdapterSocketStatusIdle;
    bool choosed_ = false;

    std::atomic<bool> halfCloseWanted_{false};
    std::atomic<bool> halfClose_{false};
    std::atomic<bool> fromHTTP_{false};
    std::atomic<bool> isMultiplexed_{false};
    std::atomic<uint64_t> chainDepth_{0};

    mutable std::mutex fieldsLock_;  // the object fields below
    bool allowOtherInterface_ = false;
    std::weak_ptr<QVSocketDelegate> delegate_;
    std::string name_;
    std::shared_ptr<QVConnectSession> session_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    std::string egressInterfaceName_;
    std::string poolEndpointKey_;
    std::shared_ptr<QVAdapterFactory> underlyingProxyFactory_;
    std::optional<QVError> handshakeError_;
};
