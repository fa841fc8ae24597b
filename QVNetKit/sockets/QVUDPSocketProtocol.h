#pragma once
// The one datagram-socket interface of the engine and its callback interface.
//
// A datagram socket is made with a delegate and a serial delegate queue; every
// callback arrives on that queue. `connectToHost` prepares the socket for one
// destination; writes go there and datagrams from any sender are delivered
// with the sender's address. `disconnect` clears the delegate first, so no
// callback follows it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

class QVUDPSocketProtocol;

// Every callback is optional.
class QVUDPSocketDelegate {
public:
    virtual ~QVUDPSocketDelegate() = default;

    // The datagram with that tag was handed to the system.
    virtual void qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol* /*socket*/, int64_t /*tag*/) {}
    // The datagram was not sent (refused, timed out, or the socket closed).
    virtual void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* /*socket*/, int64_t /*tag*/,
                                                   const std::optional<QVError>& /*error*/) {}
    // One datagram arrived from that address.
    virtual void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* /*socket*/,
                                            std::vector<uint8_t> /*data*/,
                                            const std::string& /*fromHost*/, int64_t /*port*/) {}
    // The socket closed by itself (never after `disconnect`).
    virtual void qv_udpSocketDidClose(QVUDPSocketProtocol* /*socket*/,
                                      const std::optional<QVError>& /*error*/) {}
};

class QVUDPSocketProtocol {
public:
    virtual ~QVUDPSocketProtocol() = default;

    // YES when the socket is ready to send to that destination and to receive
    // replies. Owners call it once and make a new socket for another one.
    virtual bool connectToHost(const std::string& host, int64_t port) = 0;
    // One datagram to the connected destination; timeout in seconds, negative
    // for none. The outcome comes back with the tag.
    virtual void writeData(std::span<const uint8_t> data, double timeout, int64_t tag) = 0;
    virtual void disconnect() = 0;

    virtual std::shared_ptr<QVUDPSocketDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) = 0;

    virtual bool isClosed() const = 0;
    virtual std::optional<std::string> localHost() const = 0;
    virtual int64_t localPort() const = 0;
    virtual std::string connectedHost() const = 0;
    virtual int64_t connectedPort() const = 0;

    // The source of the relayed flow that owns this socket; stored by the
    // owner, never used by the socket.
    virtual std::string fromHost() const = 0;
    virtual void setFromHost(std::string host) = 0;
    virtual int64_t fromPort() const = 0;
    virtual void setFromPort(int64_t port) = 0;
};
