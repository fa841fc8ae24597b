#pragma once
// The engine's side of the user-space TCP/IP stack (lwIP): the one-time core
// start with the process's 250 ms stack timer, the stack interface "ho" that
// stands for the TUN device (no IPv4 address of its own, 0.0.0.0/255.254.0.0
// with gateway 198.18.0.1, MTU 1500, accepting TCP to any destination), the
// IPv4 and IPv6 catch-all listeners that accept a connection to any address
// and port, the accept callbacks with the connection limit, and the teardown.
//
// Every function here runs on the lwIP queue (QVTUNManager::lwipQueue());
// lwIP keeps one set of global state for every user in the process.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace QVTUNStack {

// lwip_init and the stack timer, once per process. Lwip queue only; use
// QVTUNManager::ensureLwipCoreInitialized from elsewhere.
void ensureCoreInitialized();
bool coreInitialized();

// Adds the TUN interface and its listeners (IPv6 ones only when `ipv6`).
void startLwip(bool ipv6);
// Aborts the TUN interface's connections, closes the listeners and removes
// the interface. Does nothing when the interface is not initialised.
void teardown();
bool interfaceInitialized();
bool ipv6ListenerPresent();
bool ipv4ListenerPresent();

// Offers one packet to the interface's input; dropped silently without a
// stack buffer or an initialised interface.
void inputPacket(const uint8_t* data, size_t length);

struct ConnectionCounts {
    int64_t active = 0;
    int64_t timeWait = 0;
    int64_t listen = 0;
};
// Over the whole stack (every interface); zero before the core starts.
ConnectionCounts connectionCounts();
// Adds the per-connection limit keys of QVTUNManager::debugResourceStats.
void addConnectionLimitStats(std::map<std::string, int64_t>& stats);

}  // namespace QVTUNStack
