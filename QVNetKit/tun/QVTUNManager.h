#pragma once
// The TUN manager: owner of the TUN device, its packet stack and its UDP
// path. So far only the switch the UDP relay reads: whether the profile asks
// for sniffing of host names from first bytes ("sniffing-enabled"). The
// device, the stack, the relay's reply delegate and the ICMP reject handler
// join this class with the TUN packet stack. Thread-safe.

#include <atomic>

class QVTUNManager {
public:
    static QVTUNManager& sharedInstance();

    bool sniffingEnabled() const { return sniffingEnabled_.load(); }
    void setSniffingEnabled(bool on) { sniffingEnabled_ = on; }

private:
    QVTUNManager() = default;
    std::atomic<bool> sniffingEnabled_{false};
};
