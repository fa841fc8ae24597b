#include "QVPhysicalEgress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVLogManager.h"
#include "QVSystemNetwork.h"
#include "qv_netlink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kResolutionLifetime = std::chrono::milliseconds(3000);
// A resolution that found nothing counts as this old, so the next index
// query 0.5 s later resolves again.
constexpr auto kEmptyResolutionAge = std::chrono::milliseconds(2500);
constexpr auto kFirstUpdateWait = std::chrono::seconds(2);

// Names of links that never carry the physical egress, whatever they report.
constexpr std::string_view kVirtualPrefixes[] = {"utun", "ipsec",  "ppp",    "gif",  "stf", "awdl",
                                                 "llw",  "bridge", "vmenet", "feth", "ap"};

struct EgressState {
    std::mutex mutex;
    std::condition_variable firstUpdateSignal;
    bool capture = false;
    std::shared_ptr<QVNetworkPathMonitor> monitor;
    bool firstUpdate = false;
    std::vector<std::string> pathNames;  // as the egress path monitor last reported them
    std::string name4, name6;
    uint32_t index4 = 0, index6 = 0;
    std::optional<Clock::time_point> resolvedAt;
    bool overridden = false;
    uint32_t override4 = 0, override6 = 0;
    QVPhysicalEgress::Resolver resolver;
};

EgressState& state() {
    static auto* s = new EgressState();
    return *s;
}

bool hasVirtualPrefix(std::string_view name) {
    return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                       [&](std::string_view p) { return name.substr(0, p.size()) == p; });
}

std::string descriptionLocked(const EgressState& s) {
    char text[160];
    snprintf(text, sizeof text, "v4=%s(idx %u) v6=%s(idx %u)",
             s.name4.empty() ? "-" : s.name4.c_str(), s.index4,
             s.name6.empty() ? "-" : s.name6.c_str(), s.index6);
    return text;
}

// The physical links of the path: those that carry a default route, best
// metric first, each once. Virtual links ("other") are left out.
std::vector<std::string> pathInterfaceNames() {
    std::vector<std::string> names;
    auto routes = qv_netlink_routes(AF_UNSPEC);
    auto links = qv_netlink_links();
    if (!routes || !links) return names;
    std::vector<QVNetlinkRoute> defaults;
    for (const auto& r : *routes)
        if (r.isDefault() && r.oif != 0) defaults.push_back(r);
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    for (const auto& r : defaults) {
        for (const auto& l : *links) {
            if (l.index != r.oif || !QVSystemNetwork::isPhysicalInterface(l.name, l.flags))
                continue;
            if (std::find(names.begin(), names.end(), l.name) == names.end())
                names.push_back(l.name);
        }
    }
    return names;
}

struct Candidate {
    std::string name;
    uint32_t index = 0;
    bool v4 = false, v6 = false, ula = false;
};

std::vector<Candidate> candidatesLocked(const EgressState& s) {
    std::vector<Candidate> seen;  // in first-appearance order
    auto list = QVSystemNetwork::interfaceAddresses();
    if (!list) return {};
    for (const auto& e : *list) {
        if (!e.live()) continue;
        const bool v4 = e.qualifies(false);
        const bool v6 = e.isIPv6 && e.globalIPv6 && !e.uniqueLocal;
        const bool ula = e.isIPv6 && e.uniqueLocal;
        if (!v4 && !v6 && !ula) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](auto& c) { return c.name == e.name; });
        if (it == seen.end()) it = seen.insert(seen.end(), Candidate{e.name});
        it->v4 = it->v4 || v4;
        it->v6 = it->v6 || v6;
        it->ula = it->ula || ula;
    }
    std::vector<Candidate> ordered;
    auto take = [&](const std::string& name) {
        auto it = std::find_if(seen.begin(), seen.end(), [&](auto& c) { return c.name == name; });
        if (it == seen.end() || it->name.empty()) return;
        ordered.push_back(*it);
        it->name.clear();  // listed once
    };
    for (const auto& name : s.pathNames)
        if (!hasVirtualPrefix(name)) take(name);
    for (const auto& c : std::vector<Candidate>(seen))
        if (!c.name.empty() && QVSystemNetwork::isPhysicalInterface(c.name, IFF_UP | IFF_RUNNING))
            take(c.name);
    for (auto& c : ordered) c.index = if_nametoindex(c.name.c_str());
    std::erase_if(ordered, [](const Candidate& c) { return c.index == 0; });
    return ordered;
}

std::string nameOf(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    return index != 0 && if_indextoname(index, name) ? std::string(name) : std::string();
}

// Answers whether either index changed.
bool resolveLocked(EgressState& s) {
    const uint32_t before4 = s.index4, before6 = s.index6;
    s.name4.clear();
    s.name6.clear();
    s.index4 = s.index6 = 0;
    if (s.resolver) {
        auto [i4, i6] = s.resolver();
        s.index4 = i4;
        s.index6 = i6;
        s.name4 = nameOf(i4);
        s.name6 = nameOf(i6);
    } else {
        const auto candidates = candidatesLocked(s);
        auto pick = [](std::string& name, uint32_t& index, const Candidate& c) {
            name = c.name;
            index = c.index;
        };
        for (const auto& c : candidates) {
            if (s.index4 == 0 && c.v4 &&
                QVSystemNetwork::probeRouteThroughInterface(c.index, false))
                pick(s.name4, s.index4, c);
            if (s.index6 == 0 && c.v6 && QVSystemNetwork::probeRouteThroughInterface(c.index, true))
                pick(s.name6, s.index6, c);
            if (s.index4 != 0 && s.index6 != 0) break;
        }
        if (s.index6 == 0) {
            for (const auto& c : candidates) {
                if (c.ula && QVSystemNetwork::probeRouteThroughInterface(c.index, true)) {
                    pick(s.name6, s.index6, c);
                    break;
                }
            }
        }
        if (s.index4 == 0 && s.index6 == 0) {
            // No probe passed: name the first candidates without probing.
            for (const auto& c : candidates)
                if (s.index4 == 0 && c.v4) pick(s.name4, s.index4, c);
            for (const auto& c : candidates)
                if (s.index6 == 0 && (c.v6 || c.ula)) pick(s.name6, s.index6, c);
        }
    }
    const auto now = Clock::now();
    s.resolvedAt = s.index4 == 0 && s.index6 == 0 ? now - kEmptyResolutionAge : now;
    return s.index4 != before4 || s.index6 != before6;
}

void postChanged() {
    qv::NotificationCenter::defaultCenter().post(QVPhysicalEgressChangedNotification);
}

bool egressSource(uint32_t* ipv4, uint32_t* ipv6) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.overridden) {
        *ipv4 = s.override4;
        *ipv6 = s.override6;
        return true;
    }
    *ipv4 = s.index4;
    *ipv6 = s.index6;
    return s.capture;
}

void egressPathUpdate() {
    auto names = pathInterfaceNames();
    auto& s = state();
    bool changed = false;
    std::string description;
    {
        std::lock_guard lock(s.mutex);
        s.pathNames = std::move(names);
        const bool first = !s.firstUpdate;
        s.firstUpdate = true;
        // A test resolver stands for the system; path events do not apply to it.
        if (!s.overridden && !s.resolver && (s.capture || s.resolvedAt))
            changed = resolveLocked(s) && s.capture;
        if (changed) description = descriptionLocked(s);
        if (first) s.firstUpdateSignal.notify_all();
    }
    if (!changed) return;
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "[QVSystemNetwork] physical egress changed (path update): %s", description.c_str());
    postChanged();
}

// Caller holds the egress lock.
void startMonitorLocked(EgressState& s) {
    if (s.monitor) return;
    QVSystemNetwork::setPhysicalEgressSource(&egressSource);
    s.monitor = QVNetworkPathMonitor::create(
        qv::dispatch::Queue::create("com.Quavex.QVNetKit.physicalEgress"), egressPathUpdate);
    if (s.monitor) s.monitor->start();
}

}  // namespace

void QVPhysicalEgress::capturePhysicalInterface() {
    auto& s = state();
    {
        std::unique_lock lock(s.mutex);
        s.capture = true;
        startMonitorLocked(s);
        if (s.monitor && !s.firstUpdate)
            s.firstUpdateSignal.wait_for(lock, kFirstUpdateWait, [&] { return s.firstUpdate; });
    }
    bool changed;
    std::string description;
    {
        std::lock_guard lock(s.mutex);
        changed = !s.overridden && resolveLocked(s);
        description = descriptionLocked(s);
    }
    QVLOG(QVLogSectionNone, QVLogLevelWarning, "[QVSystemNetwork] capturePhysicalInterface: %s",
          description.c_str());
    if (changed) postChanged();
}

void QVPhysicalEgress::clearPhysicalInterface() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.capture = false;
        s.name4.clear();
        s.name6.clear();
        s.index4 = s.index6 = 0;
        s.resolvedAt.reset();
    }
    QVLOG(QVLogSectionNone, QVLogLevelInfo, "[QVSystemNetwork] clearPhysicalInterface");
}

void QVPhysicalEgress::refreshPhysicalEgress() {
    auto& s = state();
    bool changed = false;
    std::string description;
    {
        std::lock_guard lock(s.mutex);
        if (s.overridden) return;
        startMonitorLocked(s);
        // Resolved even with capture off, for a socket that found no egress
        // yet; only a captured egress announces its changes.
        changed = resolveLocked(s) && s.capture;
        if (changed) description = descriptionLocked(s);
    }
    if (!changed) return;
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "[QVSystemNetwork] physical egress changed (refresh): %s", description.c_str());
    postChanged();
}

bool QVPhysicalEgress::physicalEgressActive() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.overridden || s.capture;
}

void QVPhysicalEgress::physicalEgressIndexes(uint32_t* ipv4, uint32_t* ipv6) {
    auto& s = state();
    bool changed = false;
    std::string description;
    {
        std::lock_guard lock(s.mutex);
        if (s.overridden) {
            if (ipv4) *ipv4 = s.override4;
            if (ipv6) *ipv6 = s.override6;
            return;
        }
        startMonitorLocked(s);
        if (!s.resolvedAt || Clock::now() - *s.resolvedAt >= kResolutionLifetime)
            changed = resolveLocked(s) && s.capture;
        if (changed) description = descriptionLocked(s);
        if (ipv4) *ipv4 = s.index4;
        if (ipv6) *ipv6 = s.index6;
    }
    if (!changed) return;
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "[QVSystemNetwork] physical egress changed (TTL re-resolve): %s", description.c_str());
    postChanged();
}

uint32_t QVPhysicalEgress::physicalInterfaceIndexForIPv6(bool ipv6) {
    uint32_t index4 = 0, index6 = 0;
    physicalEgressIndexes(&index4, &index6);
    return ipv6 ? index6 : index4;
}

uint32_t QVPhysicalEgress::physicalInterfaceIndex() {
    uint32_t index4 = 0, index6 = 0;
    physicalEgressIndexes(&index4, &index6);
    return index4 != 0 ? index4 : index6;
}

std::optional<std::string> QVPhysicalEgress::physicalInterfaceNameForIPv6(bool ipv6) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const std::string& name = ipv6 ? s.name6 : s.name4;
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> QVPhysicalEgress::physicalInterfaceName() {
    if (auto name = physicalInterfaceNameForIPv6(false)) return name;
    return physicalInterfaceNameForIPv6(true);
}

std::string QVPhysicalEgress::egressDescription() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return descriptionLocked(s);
}

void QVPhysicalEgress::overridePhysicalEgressForTesting(uint32_t v4Index, uint32_t v6Index) {
    QVSystemNetwork::setPhysicalEgressSource(&egressSource);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.overridden = true;
    s.override4 = v4Index;
    s.override6 = v6Index;
}

void QVPhysicalEgress::clearPhysicalEgressOverrideForTesting() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.overridden = false;
}

bool QVPhysicalEgress::egressAddressUsableForTesting(std::string_view address, bool isIPv6) {
    const std::string text(address);
    if (isIPv6) {
        in6_addr a{};
        if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
        return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) &&
               !IN6_IS_ADDR_MULTICAST(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) &&
               (a.s6_addr[0] & 0xfe) != 0xfc;
    }
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) & 0xffff0000u) != 0xa9fe0000u;
}

void QVPhysicalEgress::setResolverForTesting(Resolver resolver) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.resolver = std::move(resolver);
    s.resolvedAt.reset();
    s.index4 = s.index6 = 0;
    s.name4.clear();
    s.name6.clear();
}
