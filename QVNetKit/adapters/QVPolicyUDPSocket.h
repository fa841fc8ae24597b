#pragma once
// A datagram socket whose datagrams leave through a policy's UDP adapter
// instead of the physical network. Engine components that send UDP
// themselves (the per-flow sockets of the SOCKS5 and ShadowsocksR UDP
// adapters, QUIC clients, the Shadowsocks 2022 server socket) use it when
// their policy rides an upstream.
//
// The socket takes the policy's shared UDP adapter (its relay), registers as
// an internal endpoint for a port under "198.18.0.7" (QVUDPInternalEndpoint),
// sends every datagram through the adapter with that source and receives the
// replies the relay hands back by port. Datagrams written before the relay is
// there wait, at most 64 of them and 256 KiB; a relay that is not handed over
// within 10 s, a policy that carries no UDP, a looping or too deep chain, or
// an address-only relay whose host cannot be resolved fail the socket. It
// never falls back to a direct socket: without a relay nothing is sent.
//
// `routeChange` 1 follows a switch of a policy group on the socket's route by
// taking the new member's relay for the next datagram; otherwise the route
// stays, or the socket closes when the engine interrupts existing
// connections on switches.
//
// All state lives on the socket's own serial queue "QV.PolicyUDPSocket";
// callbacks are posted to the delegate queue and reach only the delegate
// that is still set when they run.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVUDPInternalEndpoint.h"
#include "QVUDPSocketProtocol.h"

class QVAdapterFactory;
class QVBaseUDPAdapter;

inline constexpr const char* QVPolicyUDPSocketErrorDomain = "QVPolicyUDPSocketErrorDomain";

class QVPolicyUDPSocket : public QVUDPSocketProtocol,
                          public QVUDPInternalEndpoint,
                          public std::enable_shared_from_this<QVPolicyUDPSocket> {
public:
    static constexpr uint64_t kMaximumPendingDatagrams = 64;
    static constexpr uint64_t kMaximumPendingBytes = 262144;
    static constexpr double kRelayHandOverTimeout = 10;

    // Without `factory`, a raw datagram socket delivering to `delegate` on
    // `delegateQueue`; with one, a socket sending through that policy.
    static std::shared_ptr<QVUDPSocketProtocol> socketThroughPolicy(
        std::shared_ptr<QVAdapterFactory> factory, std::weak_ptr<QVUDPSocketDelegate> delegate,
        qv::dispatch::QueuePtr delegateQueue, int64_t routeChange);
    // Null without a factory. Callbacks run on `delegateQueue`, or on the
    // socket's own queue without one.
    static std::shared_ptr<QVPolicyUDPSocket> create(std::shared_ptr<QVAdapterFactory> factory,
                                                     std::weak_ptr<QVUDPSocketDelegate> delegate,
                                                     qv::dispatch::QueuePtr delegateQueue);
    ~QVPolicyUDPSocket() override;

    // QVUDPSocketProtocol
    bool connectToHost(const std::string& host, int64_t port) override;
    // The time-out is not used: the datagram waits for the relay instead.
    void writeData(std::span<const uint8_t> data, double timeout, int64_t tag) override;
    void disconnect() override;
    std::shared_ptr<QVUDPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) override;
    bool isClosed() const override;
    // "198.18.0.7" and the internal port (0 while none is held).
    std::optional<std::string> localHost() const override;
    int64_t localPort() const override;
    std::string connectedHost() const override;
    int64_t connectedPort() const override;
    std::string fromHost() const override;
    void setFromHost(std::string host) override;
    int64_t fromPort() const override;
    void setFromPort(int64_t port) override;

    // QVUDPInternalEndpoint
    void internalEndpointDidReceiveData(std::vector<uint8_t> data, const std::string& fromHost,
                                        int64_t fromPort, QVBaseUDPAdapter* adapter) override;

    const std::shared_ptr<QVAdapterFactory>& factory() const { return factory_; }
    int64_t routeChange() const;
    void setRouteChange(int64_t routeChange);
    // The name of the relay in use.
    std::string relayName() const;

private:
    struct Passkey {};
    struct PendingDatagram {
        std::vector<uint8_t> data;
        int64_t tag = 0;
    };

public:
    QVPolicyUDPSocket(Passkey, std::shared_ptr<QVAdapterFactory> factory,
                      std::weak_ptr<QVUDPSocketDelegate> delegate, qv::dispatch::QueuePtr queue,
                      qv::dispatch::QueuePtr delegateQueue);

private:
    void start();
    void _syncOnQueue(const std::function<void()>& work) const;
    void _writeOnQueue(std::vector<uint8_t> data, int64_t tag);
    void _sendOnQueue(std::vector<uint8_t> data, int64_t tag);
    void _acquireRelayOnQueue();
    void _adoptRelayOnQueue(std::shared_ptr<QVBaseUDPAdapter> adapter, uint64_t generation,
                            std::map<std::string, std::string> choices);
    void _flushOnQueue();
    void _dropRelayOnQueue();
    void _groupOnQueue(const std::string& group, const std::string& previous);
    QVError _errorWithCode(int64_t code, std::string description) const;
    void _reportNotSentOnQueue(int64_t tag, const QVError& error);
    void _failOnQueueWithCode(int64_t code, std::string description);
    void _closeOnQueue();
    std::string factoryName() const;
    template <class Call>
    void _deliver(Call call);

    const std::shared_ptr<QVAdapterFactory> factory_;
    const qv::dispatch::QueuePtr queue_;
    const qv::dispatch::QueuePtr delegateQueue_;
    uint64_t switchObserver_ = 0;

    mutable std::mutex lock_;  // guards the fields read from any thread
    std::weak_ptr<QVUDPSocketDelegate> delegate_;
    std::string fromHost_;
    int64_t fromPort_ = 0;
    int64_t routeChange_ = 0;
    std::string relayName_;

    // Everything below lives on `queue_`.
    std::string host_;
    int64_t port_ = 0;
    std::string sendHost_;
    int64_t sourcePort_ = 0;
    std::shared_ptr<QVBaseUDPAdapter> adapter_;
    bool acquiring_ = false;
    bool connected_ = false;
    bool closed_ = false;
    uint64_t generation_ = 0;
    std::deque<PendingDatagram> pending_;
    uint64_t pendingBytes_ = 0;
    std::map<std::string, std::string> routeChoices_;
};
