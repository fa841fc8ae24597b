#pragma once
// Test support: a TUN device in a network namespace of its own, joined to
// QVTUNManager as the machine's side would be. Packets the kernel routes
// into the device are read on the fixture's thread and handed to
// receiveDatasFromTUN; packets the manager sends out are written back into
// the device. A test makes its client sockets inside the namespace
// (runInNamespace / socketInNamespace), where the default routes of both
// families lead into the TUN device, so any destination address reaches the
// engine's stack.
//
// The device is "utun-veyra": a name the physical-egress resolver takes for
// a virtual link, should it ever see it. Nothing leaves the namespace.
//
// Needs root, network namespaces and /dev/net/tun; start() answers why not
// when one is missing, and the test skips.

#include <functional>
#include <string>

#include "TunDevicePump.h"

namespace tuntest {

class TunNamespaceFixture {
public:
    static constexpr const char* kDeviceName = "utun-veyra";
    // The machine's side of the tunnel (the device's own addresses).
    static constexpr const char* kDeviceIPv4 = "198.18.0.1";
    static constexpr const char* kDeviceIPv6 = "fd00:5e::1";

    TunNamespaceFixture() = default;
    ~TunNamespaceFixture();
    TunNamespaceFixture(const TunNamespaceFixture&) = delete;
    TunNamespaceFixture& operator=(const TunNamespaceFixture&) = delete;

    // Makes the namespace and the device and joins them to `manager` (made
    // its delegate). Empty on success, else why the fixture cannot run here.
    std::string start(QVTUNManager& manager);
    // Stops the reader, closes the device and the namespace. Also run by the
    // destructor.
    void stop();

    // Runs `body` on a thread inside the namespace and waits for it; false
    // (body not run) when there is no namespace to enter.
    bool runInNamespace(const std::function<void()>& body);
    // A socket made inside the namespace (-1 with errno on failure; ENOENT
    // without a namespace).
    int socketInNamespace(int domain, int type, int protocol = 0);

    // Packets read from the device so far.
    uint64_t packetsRead() const { return pump_.packetsRead(); }

private:
    int namespaceFd_ = -1;
    int tunFd_ = -1;
    TunDevicePump pump_;
};

}  // namespace tuntest
