#pragma once
// What the tunnel's source files share: clocks, log helpers and the test
// hooks. Internal to the relay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QVLogManager.h"
#include "QVTunnel.h"

namespace qv::detail {

// The engine clock: seconds since engine start.
double tunnelEngineTime();
// The monotonic clock that stops while the machine sleeps, in nanoseconds.
uint64_t tunnelUptimeNs();

// The adapter-select time-out in force (35 s unless a test shortened it).
double tunnelAdapterSelectTimeout();
// Looks `host` up through the test resolver when one is set, else through
// the resolver.
void tunnelLookup(const std::string& host, uint64_t recordType, int64_t role,
                  QVDNSLookupCompletion complete);

// Whether "QV_SIGNPOST" asked for points-of-interest marks (read once).
bool tunnelSignpostsEnabled();

// Hosts in warnings are cut to 253 characters, fake addresses to 64.
inline std::string boundedHost(std::string_view host) {
    return QVLogManager::boundedString(host, 253);
}

}  // namespace qv::detail
