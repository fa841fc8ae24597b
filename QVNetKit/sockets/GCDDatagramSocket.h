#pragma once
// GCDDatagramSocket: the engine's asynchronous UDP socket. It binds one
// descriptor per address family (0.0.0.0 and ::), receives continuously once
// asked, and sends datagrams to a host name or address with a timeout and a
// tag, one at a time in call order (names are resolved off the socket queue).
// Every callback is posted to the delegate queue.
//
// Two interface pins, one per family (0 = none), bind each descriptor to an
// interface right after it is created and before it is bound to a port; pins
// set after the descriptors exist take no effect.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

class GCDDatagramSocket;

// Every callback is optional and runs on the delegate queue.
class GCDDatagramSocketDelegate {
public:
    virtual ~GCDDatagramSocketDelegate() = default;
    virtual void udpSocketDidSendDataWithTag(GCDDatagramSocket* /*sock*/, int64_t /*tag*/) {}
    virtual void udpSocketDidNotSendDataWithTag(GCDDatagramSocket* /*sock*/, int64_t /*tag*/,
                                                const std::optional<QVError>& /*error*/) {}
    // `address` is the sender's socket address.
    virtual void udpSocketDidReceiveData(GCDDatagramSocket* /*sock*/, std::vector<uint8_t> /*data*/,
                                         std::vector<uint8_t> /*address*/) {}
    virtual void udpSocketDidClose(GCDDatagramSocket* /*sock*/,
                                   const std::optional<QVError>& /*error*/) {}
};

inline constexpr const char* GCDDatagramSocketErrorDomain = "GCDDatagramSocketErrorDomain";

class GCDDatagramSocket : public std::enable_shared_from_this<GCDDatagramSocket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    static std::shared_ptr<GCDDatagramSocket> create(
        std::weak_ptr<GCDDatagramSocketDelegate> delegate, QueuePtr delegateQueue);
    ~GCDDatagramSocket();
    GCDDatagramSocket(const GCDDatagramSocket&) = delete;
    GCDDatagramSocket& operator=(const GCDDatagramSocket&) = delete;

    void setDelegate(std::weak_ptr<GCDDatagramSocketDelegate> delegate);

    void setBoundInterfaceIndex4(uint32_t index);
    void setBoundInterfaceIndex6(uint32_t index);
    uint32_t boundInterfaceIndex4() const;
    uint32_t boundInterfaceIndex6() const;

    // Binds to `port` (0 = any, the same for both families when it is free
    // for both) on all interfaces, creating the descriptors.
    bool bindToPort(uint16_t port, QVError* error = nullptr);
    // Binds to `port` on 127.0.0.1 and ::1 only: for services meant for this
    // machine alone, which nobody on the network may reach.
    bool bindToLoopbackPort(uint16_t port, QVError* error = nullptr);
    // Binds to `port` on the addresses a stream socket's `acceptOnInterface`
    // listens on for `interface` (an address, an interface name,
    // "localhost"; none for every address): a family the interface has no
    // address in is left out, so a listener's datagram side is reachable
    // exactly where its stream side is.
    bool bindToInterface(const std::optional<std::string>& interface, uint16_t port,
                         QVError* error = nullptr);
    // Starts delivering every datagram that arrives.
    bool beginReceiving(QVError* error = nullptr);
    bool enableReusePort(bool flag, QVError* error = nullptr);

    // One datagram to host:port; a negative timeout means none.
    void sendData(std::vector<uint8_t> data, const std::string& host, uint16_t port, double timeout,
                  int64_t tag);

    // Closes now; queued sends are dropped without a report.
    void close();
    // Closes once the queued sends are done.
    void closeAfterSending();
    // YES before the descriptors exist and after a close.
    bool isClosed() const;
    std::optional<std::string> localHost() const;
    uint16_t localPort() const;

    static bool getHost(std::string* host, uint16_t* port, std::span<const uint8_t> address);

    struct Impl;

private:
    GCDDatagramSocket();
    std::unique_ptr<Impl> impl_;
};
