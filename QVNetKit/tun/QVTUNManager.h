#pragma once
// The TUN stack's switches as the engine's start and reload set them (IPv6,
// protocol sniffing and its time-out). The stack that reads them and the
// TUN device itself are not built yet, so `actived` answers false.
// Thread-safe.

#include <atomic>

class QVTUNManager {
public:
    static QVTUNManager& sharedInstance();

    bool IPv6Enabled() const { return IPv6Enabled_.load(); }
    void setIPv6Enabled(bool enabled) { IPv6Enabled_ = enabled; }
    bool sniffingEnabled() const { return sniffingEnabled_.load(); }
    // Also hands the switch to the UDP relay, which holds QUIC datagrams to
    // unnamed addresses for their server name while it is on.
    void setSniffingEnabled(bool enabled);
    double sniffingTimeout() const { return sniffingTimeout_.load(); }
    void setSniffingTimeout(double seconds) { sniffingTimeout_ = seconds; }
    // Whether the TUN interface is up.
    bool actived() const { return false; }

private:
    QVTUNManager() = default;
    std::atomic<bool> IPv6Enabled_{true};
    std::atomic<bool> sniffingEnabled_{false};
    std::atomic<double> sniffingTimeout_{0.1};
};
