#include "QVPhysicalEgress.h"

#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

#include "NotificationCenter.h"
#include "QVLogManager.h"

namespace {

struct EgressState {
    std::mutex mutex;
    bool valid = false;
    std::chrono::steady_clock::time_point resolvedAt;
    uint32_t index4 = 0;
    uint32_t index6 = 0;
    QVPhysicalEgress::Resolver resolver;
};

EgressState& state() {
    static EgressState* s = new EgressState();
    return *s;
}

// A TUN/TAP device exposes tun_flags in sysfs; such devices are never the
// physical egress.
bool isTunnelDevice(const std::string& name) {
    return access(("/sys/class/net/" + name + "/tun_flags").c_str(), F_OK) == 0;
}

uint32_t indexOf(const std::string& name) {
    if (name.empty() || name == "lo" || isTunnelDevice(name)) return 0;
    return if_nametoindex(name.c_str());
}

// Default route with the lowest metric from /proc/net/route.
uint32_t defaultRouteIndex4() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    uint32_t best = 0;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        if (dest != "00000000" || mask != "00000000") continue;
        unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
        uint32_t idx = indexOf(iface);
        if (idx != 0 && m < bestMetric) {
            best = idx;
            bestMetric = m;
        }
    }
    return best;
}

// Default route (::/0) with the lowest metric from /proc/net/ipv6_route.
uint32_t defaultRouteIndex6() {
    std::ifstream in("/proc/net/ipv6_route");
    std::string line;
    uint32_t best = 0;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dest, destLen, src, srcLen, next, metric, refcnt, use, flags, iface;
        if (!(fields >> dest >> destLen >> src >> srcLen >> next >> metric >> refcnt >> use >>
              flags >> iface))
            continue;
        if (destLen != "00" || dest != std::string(32, '0')) continue;
        unsigned long m = std::strtoul(metric.c_str(), nullptr, 16);
        uint32_t idx = indexOf(iface);
        if (idx != 0 && m < bestMetric) {
            best = idx;
            bestMetric = m;
        }
    }
    return best;
}

// Caller holds the state mutex. Answers whether a known egress changed.
bool resolveLocked(EgressState& s) {
    std::pair<uint32_t, uint32_t> found =
        s.resolver ? s.resolver() : std::make_pair(defaultRouteIndex4(), defaultRouteIndex6());
    bool changed = s.valid && (found.first != s.index4 || found.second != s.index6);
    s.index4 = found.first;
    s.index6 = found.second;
    s.valid = true;
    s.resolvedAt = std::chrono::steady_clock::now();
    if (changed)
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "Physical egress changed: idx4=%u idx6=%u",
              s.index4, s.index6);
    return changed;
}

// Observers run synchronously and may query again, so post without the lock.
void postChanged(bool changed) {
    if (changed) qv::NotificationCenter::defaultCenter().post(QVPhysicalEgressChangedNotification);
}

}  // namespace

void QVPhysicalEgress::physicalEgressIndexes(uint32_t* ipv4, uint32_t* ipv6) {
    auto& s = state();
    bool changed = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.valid || std::chrono::steady_clock::now() - s.resolvedAt > std::chrono::seconds(3))
            changed = resolveLocked(s);
        if (ipv4) *ipv4 = s.index4;
        if (ipv6) *ipv6 = s.index6;
    }
    postChanged(changed);
}

void QVPhysicalEgress::refreshPhysicalEgress() {
    auto& s = state();
    bool changed = false;
    {
        std::lock_guard lock(s.mutex);
        changed = resolveLocked(s);
    }
    postChanged(changed);
}

void QVPhysicalEgress::setResolverForTesting(Resolver resolver) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.resolver = std::move(resolver);
    s.valid = false;
    s.index4 = s.index6 = 0;
}
