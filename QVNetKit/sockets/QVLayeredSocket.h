#pragma once
// QVLayeredSocket: the base of every stream socket that runs on top of
// another one (a TLS client, WebSocket, Mux.Cool, XTLS, REALITY, a hop
// through another policy). It holds the socket below and, by default, passes
// each call straight down to it and each of its callbacks straight up, with
// the layer as the sender; a layer overrides only what it changes.
//
// What a layer gets without writing it:
// - connect (the arguments unchanged), both closes, the two span writes,
//   the four reads, `isConnected` and the six addresses go to the socket
//   below; without one they do nothing, or read false, nullopt and -1.
// - The owner (delegate) and the owner's queue are kept here, not handed
//   down: the layer itself is the delegate of the socket below, and the
//   owner's queue is only stored for whoever asks.
// - didConnectWith, didRead, didWrite, didWriteTag and didDisconnectWith of
//   the socket below reach the owner with the layer as the sender, on the
//   thread they came on.
//
// What stays as the stream-socket interface has it, so that nothing a layer
// changes is ever passed by:
// - A shared write is handed to `write(span, tag)`: a layer that rewrites
//   the bytes overrides the span writes and its shared writes follow. A
//   layer that passes buffers through unchanged may take them itself.
// - Half-close is off and `shutdownWrite` is a graceful `disconnect`,
//   `abortWithReset` a `forceDisconnect`, of this layer: a layer with a
//   framing of its own has to end it before the stream below ends, so each
//   layer turns half-close on itself. The peer's end of stream and the first
//   bytes of an accepted connection are not passed up for the same reason.
// - A delimiter read with a bound reads as the layer's own delimiter read.
//
// The socket below, the owner and the owner's queue may be read and set from
// any thread; no lock is held while a call goes down or a callback goes up.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVTCPSocketProtocol.h"

class QVLayeredSocket : public QVTCPSocketProtocol, public QVTCPSocketDelegate {
public:
    ~QVLayeredSocket() override = default;

    // ---- QVTCPSocketProtocol, passed down ---------------------------------
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    using QVTCPSocketProtocol::write;  // the shared write: see above
    void readData() override;
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    using QVTCPSocketProtocol::readDataToData;  // the bounded one: see above
    void readDataToMaxLength(int64_t maximum) override;
    bool isConnected() const override;
    std::optional<std::string> sourceIPAddress() const override;
    int64_t sourcePort() const override;
    std::optional<std::string> proxyIPAddress() const override;
    int64_t proxyPort() const override;
    std::optional<std::string> destinationIPAddress() const override;
    int64_t destinationPort() const override;

    // ---- QVTCPSocketProtocol, kept by the layer ---------------------------
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override;
    qv::dispatch::QueuePtr _queue() const override;
    void set_queue(qv::dispatch::QueuePtr queue) override;

    // ---- Callbacks of the socket below, passed up -------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // The socket below; null until there is one.
    std::shared_ptr<QVTCPSocketProtocol> socket() const;

protected:
    QVLayeredSocket() = default;
    explicit QVLayeredSocket(std::shared_ptr<QVTCPSocketProtocol> below)
        : below_(std::move(below)) {}

    // Replaces the socket below. Making the layer its delegate is the
    // layer's own business: layers take their place at different moments.
    void setSocketBelow(std::shared_ptr<QVTCPSocketProtocol> below);

private:
    mutable std::mutex mutex_;  // guards the fields below; never held across a call
    std::shared_ptr<QVTCPSocketProtocol> below_;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    qv::dispatch::QueuePtr queue_;
};
