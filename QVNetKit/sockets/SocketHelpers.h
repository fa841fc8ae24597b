#pragma once
// Small descriptor and egress helpers shared by the socket families.
// Internal to the socket layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::detail {

// Makes a descriptor non-blocking; false when fcntl refuses.
bool setNonBlocking(int fd);

// Pins a descriptor of `family` to the interface `index` (0: no pin).
// Binding to the device is the strict form; without the privilege for it the
// unicast-interface option still steers the route.
void bindToInterface(int fd, int family, uint32_t index);
// The same, telling the outcome: 0 when one of the two forms took, else the
// error number of the last one tried.
int pinToInterface(int fd, int family, uint32_t index);

// The socket address of a literal IPv4 or IPv6 address (brackets allowed
// around IPv6), without the resolver; nothing for a name.
std::optional<std::vector<uint8_t>> literalAddress(const std::string& host, uint16_t port);

// The local socket addresses a stream listener on `interface` binds (an
// address, an interface name, "localhost"; none for every address), one
// per family at most; neither when the interface has no address.
void interfaceAddresses(const std::optional<std::string>& interface, uint16_t port,
                        std::optional<std::vector<uint8_t>>* address4,
                        std::optional<std::vector<uint8_t>>* address6);

// The pins a raw socket takes while TUN mode is active: the physical egress
// interface of each family, one family standing in for the other when only
// one is known. Asks once more after a refresh when nothing is known; false
// when still nothing is.
bool physicalEgressPins(uint32_t* pin4, uint32_t* pin6);

}  // namespace qv::detail
