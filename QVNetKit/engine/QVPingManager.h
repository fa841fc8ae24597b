#pragma once
// The engine's latency probes. So far the TCP connect ping that the adapter
// factories measure their servers with; the ICMP echo ping joins with the
// control service's diagnostics.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Dispatch.h"

// Result codes of a TCP ping: 0 connected (latency in seconds), 1 time-out,
// 2 the socket failed or closed before connecting. Latency 0 unless 0.
using QVPingCompletion = std::function<void(int64_t code, double latency)>;

class QVTCPPing;

class QVPingManager {
public:
    static QVPingManager& sharedInstance();

    // Opens a raw TCP connection to host:port with a 2 s time-out and calls
    // `complete` once, on the ping's response queue; the probe is closed then.
    void TCPPing(const std::string& host, int64_t port, QVPingCompletion complete);

    // Probes still running (for tests).
    size_t pendingCount() const;

private:
    QVPingManager();
    void finished(const QVTCPPing* ping);

    qv::dispatch::QueuePtr pingQueue_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<QVTCPPing>> tcpPingers_;
};
