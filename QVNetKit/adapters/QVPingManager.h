#pragma once
// The engine's latency probes, each reported once to a callback:
// - an ICMP echo ping of a host (code 0 reply with the round-trip time in
//   seconds, 1 time-out after 1 s, 2 the request could not be sent, 3 the
//   echo client failed or an unexpected reply came);
// - a TCP connect ping of a host and port through a raw outbound socket, no
//   policy involved (code 0 connected with the connect time in seconds,
//   1 time-out after 2 s, 2 the socket failed or closed before connecting).
// Any code but 0 carries the latency 0. The adapter factories measure their
// servers with the TCP ping; the control service's diagnostics use both.
//
// Starts and the lists of probes in flight are serialised on
// "QV.Ping.PingQueue". Each TCP ping funnels its three possible outcomes
// (connect, disconnect, time-out) through its own serial queue
// "QV.TCPPing.ResponseQueue", where the first one decides and the callback
// runs; ICMP results are delivered on the echo client's queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVTCPSocketProtocol.h"

using QVPingCompletion = std::function<void(int64_t code, double latency)>;

class QVTCPPing : public QVTCPSocketDelegate, public std::enable_shared_from_this<QVTCPPing> {
public:
    QVTCPPing();
    ~QVTCPPing() override;

    // Starts the single measurement; the callback may be empty. The ping
    // keeps itself alive until its result.
    void ping(const std::string& host, int64_t port, QVPingCompletion complete);
    void ping(const std::string& host, int64_t port);

    double timeout() const;
    void setTimeout(double seconds);
    QVPingCompletion callbackBlock() const;
    void setCallbackBlock(QVPingCompletion callback);

    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // The single result path, on the response queue: the first result takes
    // the callback, stops the timer and closes the socket.
    void _callbackWith(int64_t code, double latency);

private:
    // Hands a result to the response queue.
    void report(int64_t code, double latency);

    mutable std::mutex mutex_;  // the properties below
    double timeout_ = 2.0;
    QVPingCompletion callbackBlock_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    std::shared_ptr<qv::dispatch::TimerSource> timeoutTimer_;
    double startMark_ = 0;  // seconds since 1970
    const qv::dispatch::QueuePtr responseQueue_;
};

class QVPingManager {
public:
    static QVPingManager& sharedInstance();

    // ICMP echo ping; names are resolved by the engine's resolver first.
    void ping(const std::string& host, QVPingCompletion complete);
    // TCP connect ping; the callback runs on the ping's response queue.
    void TCPPing(const std::string& host, int64_t port, QVPingCompletion complete);

    // Probes still in flight (for tests).
    size_t pendingCount() const;

    struct EchoEntry;

private:
    QVPingManager();
    void startEcho(const std::string& address, QVPingCompletion complete);
    void removeEcho(const EchoEntry* entry);
    void removeTCP(const QVTCPPing* ping);

    const qv::dispatch::QueuePtr pingQueue_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<EchoEntry>> pingers_;
    std::vector<std::shared_ptr<QVTCPPing>> tcpPingers_;
};
