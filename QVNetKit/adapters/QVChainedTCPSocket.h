#pragma once
// QVChainedTCPSocket: the transport of an adapter whose server is reached
// through another policy (an underlying proxy). It owns a QVPolicyTCPSocket
// that dials through that policy and, when its connect asks for TLS, puts the
// transport builder's TLS layer on top of it, so TLS (server name, certificate) runs
// end to end with the far server through the hop; the policy socket itself
// never speaks TLS. The chain-depth limit of the policy socket applies.
//
// Calls go to the active socket (the TLS layer when there is one, else the
// policy socket) and its callbacks come back with this socket as their
// sender, on whatever queue the active socket uses. It acts on its first
// connect only and reports the close once.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "QVLayeredSocket.h"

class QVAdapterFactory;
class QVPolicyTCPSocket;

class QVChainedTCPSocket : public QVLayeredSocket,
                           public std::enable_shared_from_this<QVChainedTCPSocket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    // Over a new policy socket for `factory` at chain depth `depth`; nullptr
    // for no factory.
    static std::shared_ptr<QVChainedTCPSocket> create(std::shared_ptr<QVAdapterFactory> factory,
                                                      uint64_t depth = 1);
    ~QVChainedTCPSocket() override;

    const std::shared_ptr<QVPolicyTCPSocket>& policySocket() const { return policySocket_; }

    // QVTCPSocketProtocol; the layer base passes the rest to the active
    // socket, the layer below once connect has chosen it. With enableTLS the
    // TLS layer runs its handshake (server name `peerName`, or the host) once
    // the hop is ready.
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    // Shared buffers go down as they are.
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) override;
    using QVLayeredSocket::readDataToData;
    using QVLayeredSocket::write;
    void readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) override;
    bool implementsReadDataToDataMaxLength() const override { return true; }
    // The destination given to connect until the active socket knows one.
    std::optional<std::string> destinationIPAddress() const override;
    int64_t destinationPort() const override;

    // Callbacks of the active socket.
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didReceiveFirstData(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

private:
    QVChainedTCPSocket() = default;
    // The active socket, or null before connect.
    std::shared_ptr<QVTCPSocketProtocol> active() const { return socket(); }
    // The delegate when `from` is the active socket and the socket is open.
    std::shared_ptr<QVTCPSocketDelegate> ownerFor(QVTCPSocketProtocol* from) const;

    std::shared_ptr<QVPolicyTCPSocket> policySocket_;
    std::atomic<bool> closed_{false};

    mutable std::mutex mutex_;  // guards the fields below
    bool connectRequested_ = false;
    std::shared_ptr<QVTCPSocketProtocol> tlsSocket_;  // the TLS layer, when there is one
    std::string host_;
    int64_t port_ = 0;
};
