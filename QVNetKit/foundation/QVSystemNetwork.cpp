#include "QVSystemNetwork.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVNetworkManagerWiFi.h"
#include "QVNetworkUtils.h"
#include "qv_netlink.h"

namespace {

constexpr auto kProbeLifetime = std::chrono::seconds(3);

// ---- Interface address list ------------------------------------------------------------------

std::optional<std::vector<QVSystemNetworkAddress>> readAddressList() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<QVSystemNetworkAddress> out;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_name) continue;
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        QVSystemNetworkAddress e;
        e.name = ifa->ifa_name;
        e.flags = ifa->ifa_flags;
        e.isIPv6 = family == AF_INET6;
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET) {
            const in_addr a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
            inet_ntop(AF_INET, &a, text, sizeof text);
            e.usableIPv4 = (ntohl(a.s_addr) & 0xffff0000u) != 0xa9fe0000u;
        } else {
            const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            inet_ntop(AF_INET6, &a, text, sizeof text);
            e.globalIPv6 = !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) &&
                           !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_MULTICAST(&a);
            e.uniqueLocal = (a.s6_addr[0] & 0xfe) == 0xfc;
        }
        e.text = text;
        out.push_back(std::move(e));
    }
    freeifaddrs(list);
    return out;
}

bool sysfsEntryExists(std::string_view name, const char* entry) {
    const std::string path = "/sys/class/net/" + std::string(name) + "/" + entry;
    return access(path.c_str(), F_OK) == 0;
}

// ---- Address families ----------------------------------------------------------------------

struct FamilyState {
    std::mutex mutex;
    bool overridden = false;
    bool overrideIPv4 = true;
    bool overrideIPv6 = true;
    bool probed = false;
    std::chrono::steady_clock::time_point probedAt;
    bool ipv4 = true;
    bool ipv6 = true;
    bool physical4 = true;
    bool physical6 = true;
    QVSystemNetworkType type = QVSystemNetworkTypeNone;
};

FamilyState& familyState() {
    static auto* state = new FamilyState();
    return *state;
}

void probeLocked(FamilyState& s) {
    s.probed = true;
    s.probedAt = std::chrono::steady_clock::now();
    auto list = readAddressList();
    if (!list) {
        s.ipv4 = s.ipv6 = s.physical4 = s.physical6 = true;
        s.type = QVSystemNetworkTypeNone;
        return;
    }
    bool ipv4 = false;
    bool ipv6 = false;
    QVSystemNetworkType best = QVSystemNetworkTypeNone;
    for (const auto& e : *list) {
        if (!e.live() || !QVSystemNetwork::isPhysicalInterface(e.name, e.flags)) continue;
        const bool v4 = e.qualifies(false);
        const bool v6 = e.qualifies(true);
        if (!v4 && !v6) continue;
        ipv4 = ipv4 || v4;
        ipv6 = ipv6 || v6;
        const QVSystemNetworkType type = QVSystemNetwork::interfaceTypeForName(e.name);
        if (QVSystemNetwork::interfaceRank(type) > QVSystemNetwork::interfaceRank(best))
            best = type;
    }
    s.physical4 = ipv4;
    s.physical6 = ipv6;
    s.type = best;
    // Nothing found says nothing about the network: let every family be tried.
    s.ipv4 = ipv4 || !ipv6;
    s.ipv6 = ipv6 || !ipv4;
}

void refreshLocked(FamilyState& s) {
    if (!s.probed || std::chrono::steady_clock::now() - s.probedAt >= kProbeLifetime)
        probeLocked(s);
}

std::atomic<QVSystemNetwork::EgressSource> gEgressSource{nullptr};

bool familyAvailable(bool wantIPv6) {
    auto& s = familyState();
    {
        std::lock_guard lock(s.mutex);
        if (s.overridden) return wantIPv6 ? s.overrideIPv6 : s.overrideIPv4;
    }
    // The egress lock is taken without the family lock held.
    if (auto source = gEgressSource.load()) {
        uint32_t index4 = 0, index6 = 0;
        if (source(&index4, &index6) && (index4 != 0 || index6 != 0))
            return (wantIPv6 ? index6 : index4) != 0;
    }
    std::lock_guard lock(s.mutex);
    if (s.overridden) return wantIPv6 ? s.overrideIPv6 : s.overrideIPv4;
    refreshLocked(s);
    return wantIPv6 ? s.ipv6 : s.ipv4;
}

// ---- Network-type monitor ----------------------------------------------------------------------

const char kMonitorControlKey = 0;

struct MonitorState {
    std::mutex mutex;
    std::shared_ptr<QVNetworkPathMonitor> monitor;
    std::shared_ptr<int> token;  // identity of the current start
    std::shared_ptr<std::function<void(QVSystemNetworkType)>> callback;
    QVSystemNetworkType type = QVSystemNetworkTypeNone;
    qv::dispatch::QueuePtr control = [] {
        auto q = qv::dispatch::Queue::create("QV.SystemNetwork.MonitorControl");
        q->setSpecific(&kMonitorControlKey, const_cast<char*>(&kMonitorControlKey));
        return q;
    }();
    qv::dispatch::QueuePtr callbackQueue =
        qv::dispatch::Queue::create("QV.SystemNetwork.MonitorCallback");
};

MonitorState& monitorState() {
    static auto* state = new MonitorState();
    return *state;
}

void onControlQueue(const qv::dispatch::Block& block) {
    auto& m = monitorState();
    if (qv::dispatch::Queue::currentSpecific(&kMonitorControlKey))
        block();
    else
        m.control->sync(block);
}

void typeUpdate(const std::weak_ptr<int>& weakToken, QVSystemNetworkType type) {
    auto& m = monitorState();
    m.control->async([weakToken, type] {
        auto& m = monitorState();
        std::shared_ptr<std::function<void(QVSystemNetworkType)>> callback;
        QVSystemNetworkType previous;
        {
            std::lock_guard lock(m.mutex);
            auto token = weakToken.lock();
            if (!token || token != m.token) return;
            previous = m.type;
            m.type = type;
            callback = std::move(m.callback);
            m.callback.reset();
        }
        if (!callback && previous == type) return;
        m.callbackQueue->async([weakToken, callback, previous, type] {
            if (callback && *callback) (*callback)(type);
            auto& m = monitorState();
            bool current;
            {
                std::lock_guard lock(m.mutex);
                auto token = weakToken.lock();
                current = token && token == m.token;
            }
            if (current && previous != type)
                qv::NotificationCenter::defaultCenter().post(
                    QVSystemNetworkTypeChangedNotification, std::any(),
                    std::any(nlohmann::json{{"status", type}}));
        });
    });
}

// ---- Wi-Fi -------------------------------------------------------------------------------------

std::mutex gWiFiSourceMutex;
QVSystemNetwork::WiFiSource gWiFiSource;

std::string upperCased(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// ---- Small helpers ------------------------------------------------------------------------------

std::optional<std::string> interfaceName(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || !if_indextoname(index, name)) return std::nullopt;
    return std::string(name);
}

int64_t interfaceMTU(const std::string& name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int64_t mtu = ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 0;
    close(fd);
    return mtu;
}

}  // namespace

bool QVSystemNetwork::bindSocketToInterface(int fd, uint32_t index) {
    const int value = int(index);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return true;
    auto name = interfaceName(index);
    return name &&
           setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(), socklen_t(name->size())) == 0;
}

// ---- Result classes
// ------------------------------------------------------------------------------

bool QVSystemNetworkInterface::isLinkLocal() const { return QVNetworkUtils::isLinkLocalIP(ip_); }

QVSystemNetworkProxy QVSystemNetworkProxy::initWithDictionary(const nlohmann::json& d) {
    QVSystemNetworkProxy p;
    if (!d.is_object()) return p;
    auto flag = [&](const char* key) {
        auto it = d.find(key);
        if (it == d.end()) return false;
        if (it->is_boolean()) return it->get<bool>();
        if (it->is_number()) return it->get<double>() != 0;
        return false;
    };
    auto integer = [&](const char* key) -> int64_t {
        auto it = d.find(key);
        return it != d.end() && it->is_number() ? it->get<int64_t>() : 0;
    };
    auto text = [&](const char* key) {
        auto it = d.find(key);
        return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    p.HTTPEnable = flag("HTTPEnable");
    p.HTTPProxy = text("HTTPProxy");
    p.HTTPPort = integer("HTTPPort");
    p.HTTPSEnable = flag("HTTPSEnable");
    p.HTTPSProxy = text("HTTPSProxy");
    p.HTTPSPort = integer("HTTPSPort");
    p.SOCKSEnable = flag("SOCKSEnable");
    p.SOCKSProxy = text("SOCKSProxy");
    p.SOCKSPort = integer("SOCKSPort");
    p.excludeSimpleHostnames = flag("ExcludeSimpleHostnames");
    p.proxyAutoConfigEnable = flag("ProxyAutoConfigEnable");
    p.proxyAutoConfigURLString = text("ProxyAutoConfigURLString");
    if (auto it = d.find("ExceptionsList"); it != d.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_string()) p.exceptionsList.push_back(e.get<std::string>());
    return p;
}

std::optional<std::vector<QVSystemNetworkAddress>> QVSystemNetwork::interfaceAddresses() {
    return readAddressList();
}

bool QVSystemNetworkAddress::live() const {
    return (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

// ---- Network-type monitor
// ------------------------------------------------------------------------

void QVSystemNetwork::monitorNetwork() { monitorNetworkBlock(nullptr); }

void QVSystemNetwork::monitorNetworkBlock(std::function<void(QVSystemNetworkType)> block) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    auto monitor = QVNetworkPathMonitor::create(
        qv::dispatch::Queue::global(), [weakToken] { typeUpdate(weakToken, currentPathType()); });
    auto callback = std::make_shared<std::function<void(QVSystemNetworkType)>>(std::move(block));
    onControlQueue([&] {
        auto& m = monitorState();
        std::shared_ptr<QVNetworkPathMonitor> previous;
        {
            std::lock_guard lock(m.mutex);
            previous = std::move(m.monitor);
            m.monitor = monitor;
            m.token = token;
            m.callback = callback;
        }
        if (monitor) monitor->start();
        if (previous) previous->cancel();
    });
}

void QVSystemNetwork::monitorNetworkStop() {
    onControlQueue([] {
        auto& m = monitorState();
        std::shared_ptr<QVNetworkPathMonitor> monitor;
        {
            std::lock_guard lock(m.mutex);
            monitor = std::move(m.monitor);
            m.monitor.reset();
            m.token.reset();
            m.callback.reset();
            m.type = QVSystemNetworkTypeNone;
        }
        if (monitor) monitor->cancel();
    });
}

QVSystemNetworkType QVSystemNetwork::networkType() {
    auto& m = monitorState();
    std::lock_guard lock(m.mutex);
    return m.type;
}

QVSystemNetworkType QVSystemNetwork::currentPathType() {
    auto routes = qv_netlink_routes(AF_UNSPEC);
    auto links = qv_netlink_links();
    if (!routes || !links) return QVSystemNetworkTypeNone;
    // The links that carry a default route, best metric first.
    std::vector<QVNetlinkRoute> defaults;
    for (const auto& r : *routes)
        if (r.isDefault() && r.oif != 0) defaults.push_back(r);
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    bool wifi = false, cellular = false, wired = false, loopback = false;
    bool satisfied = false;
    for (const auto& r : defaults) {
        auto link = std::find_if(links->begin(), links->end(),
                                 [&](const QVNetlinkLink& l) { return l.index == r.oif; });
        if (link == links->end() || !(link->flags & IFF_UP) || !(link->flags & IFF_RUNNING))
            continue;
        satisfied = true;
        if (link->flags & IFF_LOOPBACK) {
            loopback = true;
            continue;
        }
        if (!isPhysicalInterface(link->name, link->flags)) return QVSystemNetworkTypeNone;
        switch (interfaceTypeForName(link->name)) {
            case QVSystemNetworkTypeWiFi:
                wifi = true;
                break;
            case QVSystemNetworkTypeCellular:
                cellular = true;
                break;
            default:
                wired = true;
        }
    }
    if (!satisfied) return QVSystemNetworkTypeNone;
    if (wifi) return QVSystemNetworkTypeWiFi;
    if (cellular) return QVSystemNetworkTypeCellular;
    if (wired) return QVSystemNetworkTypeWired;
    return loopback ? QVSystemNetworkTypeLoopback : QVSystemNetworkTypeNone;
}

// ---- Address families
// ------------------------------------------------------------------------------

bool QVSystemNetwork::IPv4Available() { return familyAvailable(false); }

bool QVSystemNetwork::IPv6Available() { return familyAvailable(true); }

bool QVSystemNetwork::hasPhysicalNetwork() {
    auto& s = familyState();
    std::lock_guard lock(s.mutex);
    if (s.overridden) return s.overrideIPv4 || s.overrideIPv6;
    refreshLocked(s);
    return s.physical4 || s.physical6;
}

QVSystemNetworkType QVSystemNetwork::physicalNetworkType() {
    auto& s = familyState();
    std::lock_guard lock(s.mutex);
    refreshLocked(s);
    return s.type;
}

void QVSystemNetwork::invalidatePhysicalNetworkCache() {
    auto& s = familyState();
    std::lock_guard lock(s.mutex);
    s.probed = false;
}

void QVSystemNetwork::overrideAddressFamiliesForTesting(bool ipv4Available, bool ipv6Available) {
    auto& s = familyState();
    std::lock_guard lock(s.mutex);
    s.overridden = true;
    s.overrideIPv4 = ipv4Available;
    s.overrideIPv6 = ipv6Available;
}

void QVSystemNetwork::clearAddressFamilyOverrideForTesting() {
    auto& s = familyState();
    std::lock_guard lock(s.mutex);
    s.overridden = false;
    s.probed = false;
}

void QVSystemNetwork::setPhysicalEgressSource(EgressSource source) { gEgressSource = source; }

// ---- Router, source address, physical link
// ---------------------------------------------------------

std::optional<std::string> QVSystemNetwork::physicalDefaultGatewayIPv4() {
    auto routes = qv_netlink_routes(AF_INET);
    if (!routes) return std::nullopt;
    std::optional<std::string> chosen;
    int chosenRank = 0;
    for (const auto& r : *routes) {
        if (!r.isDefault() || r.gateway.empty() || r.destination != "0.0.0.0") continue;
        auto name = interfaceName(r.oif);
        if (!name || !isPhysicalInterface(*name, IFF_UP | IFF_RUNNING)) continue;
        const int rank = interfaceRank(interfaceTypeForName(*name));
        if (!chosen || rank > chosenRank) {
            chosen = r.gateway;
            chosenRank = rank;
        }
    }
    return chosen;
}

uint32_t QVSystemNetwork::physicalLinkInterfaceIndexForIPv6(bool ipv6) {
    auto list = readAddressList();
    if (!list) return 0;
    uint32_t chosen = 0;
    int chosenRank = 0;
    for (const auto& e : *list) {
        if (!e.live() || !e.qualifies(ipv6) || !isPhysicalInterface(e.name, e.flags)) continue;
        const int rank = interfaceRank(interfaceTypeForName(e.name));
        if (chosen != 0 && rank <= chosenRank) continue;
        if (const uint32_t index = if_nametoindex(e.name.c_str())) {
            chosen = index;
            chosenRank = rank;
        }
    }
    return chosen;
}

bool QVSystemNetwork::probeRouteThroughInterface(uint32_t index, bool ipv6,
                                                 std::string* sourceAddress) {
    if (index == 0) return false;
    // Linux routes a socket bound to a link even without a route (the
    // destination is taken as on-link), so a route out through the link must
    // exist in the table first.
    auto routes = qv_netlink_routes(ipv6 ? AF_INET6 : AF_INET);
    if (!routes || std::none_of(routes->begin(), routes->end(), [&](const QVNetlinkRoute& r) {
            return r.isDefault() && r.oif == index;
        }))
        return false;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage target{};
    socklen_t length;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&target);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(53);
        inet_pton(AF_INET6, "2001:4860:4860::8888", &a->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&target);
        a->sin_family = AF_INET;
        a->sin_port = htons(53);
        inet_pton(AF_INET, "8.8.8.8", &a->sin_addr);
        length = sizeof(sockaddr_in);
    }
    bool ok = bindSocketToInterface(fd, index) &&
              connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0;
    if (ok && sourceAddress) {
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        char text[INET6_ADDRSTRLEN] = {};
        const void* address =
            ipv6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                 : &reinterpret_cast<sockaddr_in*>(&local)->sin_addr;
        ok = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
             inet_ntop(ipv6 ? AF_INET6 : AF_INET, address, text, sizeof text);
        if (ok) *sourceAddress = text;
    }
    close(fd);
    return ok;
}

std::optional<std::string> QVSystemNetwork::physicalSourceAddressForIPv6(bool ipv6) {
    std::string address;
    if (!probeRouteThroughInterface(physicalLinkInterfaceIndexForIPv6(ipv6), ipv6, &address) ||
        address == "0.0.0.0" || address == "::")
        return std::nullopt;
    return address;
}

// ---- Interfaces and local addresses ------------------------------------------------------------

std::vector<QVSystemNetworkInterface> QVSystemNetwork::networkInterfaces() {
    std::vector<QVSystemNetworkInterface> out;
    auto list = readAddressList();
    if (!list) return out;
    for (const auto& e : *list) {
        if (!e.live()) continue;
        out.emplace_back(e.name, e.text, interfaceMTU(e.name), e.isIPv6, (e.flags & IFF_UP) != 0);
    }
    return out;
}

std::string QVSystemNetwork::networkInterfacesLog() {
    std::string out;
    for (const auto& i : networkInterfaces()) {
        out += i.interface() + "/" + (i.isIPv6() ? "IPv6" : "IPv4") + ":" +
               QVNetworkUtils::ipFormat(i.ip()) + " (" + std::to_string(i.mtu()) + ")\n";
    }
    return out;
}

std::vector<std::string> QVSystemNetwork::localIPs() {
    std::vector<std::string> names;
    if (auto list = readAddressList()) {
        for (const auto& e : *list)
            if (isPhysicalInterface(e.name, IFF_UP | IFF_RUNNING) &&
                std::find(names.begin(), names.end(), e.name) == names.end())
                names.push_back(e.name);
    }
    return localIPsWithInterface(names);
}

std::vector<std::string> QVSystemNetwork::localAllIPs() { return localIPs(); }

std::vector<std::string> QVSystemNetwork::localIPsWithInterface(
    const std::vector<std::string>& names) {
    std::vector<std::string> v4;  // newest first: each is inserted at the front
    std::vector<std::string> v6;
    auto list = readAddressList();
    if (!list) return {};
    for (const auto& e : *list) {
        if (!(e.flags & IFF_UP) || (e.flags & IFF_LOOPBACK)) continue;
        if (std::find(names.begin(), names.end(), e.name) == names.end()) continue;
        if (QVNetworkUtils::isLinkLocalIP(e.text)) continue;
        (e.isIPv6 ? v6 : v4).push_back(QVNetworkUtils::ipFormat(e.text));
    }
    std::vector<std::string> out(v4.rbegin(), v4.rend());
    out.insert(out.end(), v6.begin(), v6.end());
    return out;
}

// ---- Wi-Fi
// -------------------------------------------------------------------------------------------

namespace {

// The test source's answer, or nullopt with `set` false when none is set.
std::optional<QVNetworkManagerWiFiState> testWiFiState(bool& set) {
    std::lock_guard lock(gWiFiSourceMutex);
    set = bool(gWiFiSource);
    return set ? gWiFiSource() : std::nullopt;
}

}  // namespace

std::string QVSystemNetwork::wiFiInterfaceName() {
    bool testing = false;
    if (auto state = testWiFiState(testing); testing) return state ? state->interface : "";
    static const std::string name = [] {
        if (auto state = qv_network_manager_wifi(); state && !state->interface.empty())
            return state->interface;
        std::string found;
        if (DIR* dir = opendir("/sys/class/net")) {
            while (dirent* entry = readdir(dir)) {
                const std::string n = entry->d_name;
                if (n == "." || n == "..") continue;
                if (sysfsEntryExists(n, "wireless") || sysfsEntryExists(n, "phy80211")) {
                    found = n;
                    break;
                }
            }
            closedir(dir);
        }
        return found;
    }();
    return name;
}

bool QVSystemNetwork::isWiFiConnected() {
    bool testing = false;
    if (auto state = testWiFiState(testing); testing) return state && state->associated;
    if (auto state = qv_network_manager_wifi()) return state->associated;
    // Without NetworkManager: the Wi-Fi link is up and has a carrier.
    const std::string name = wiFiInterfaceName();
    if (name.empty()) return false;
    auto links = qv_netlink_links();
    if (!links) return false;
    for (const auto& l : *links)
        if (l.name == name) return (l.flags & IFF_UP) && (l.flags & IFF_RUNNING);
    return false;
}

void QVSystemNetwork::fetchWiFiInfomation(
    const std::function<void(std::string, std::string)>& block) {
    if (!block) return;
    bool testing = false;
    auto state = testWiFiState(testing);
    if (!testing) state = qv_network_manager_wifi();
    if (!state && (testing || wiFiInterfaceName().empty())) return;
    // Without NetworkManager a Wi-Fi link whose network nobody can name.
    if (!state) state.emplace();
    block(state->SSID, upperCased(state->BSSID));
}

void QVSystemNetwork::setWiFiSourceForTesting(WiFiSource source) {
    std::lock_guard lock(gWiFiSourceMutex);
    gWiFiSource = std::move(source);
}

// ---- System settings
// -----------------------------------------------------------------------------

namespace {

std::mutex dnsServersMutex;
std::optional<std::vector<std::string>> dnsServersOverride;

// resolv.conf holds a handful of lines; anything bigger is not one.
constexpr std::streamsize kResolvConfLimit = 64 * 1024;

// "http://host:port/" (scheme and path optional) → host and port; the port
// is 0 when missing or not a number.
std::pair<std::string, int64_t> proxyHostPort(std::string value) {
    if (auto scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
    if (auto at = value.rfind('@'); at != std::string::npos) value.erase(0, at + 1);
    value = value.substr(0, value.find('/'));
    std::string host = value;
    int64_t port = 0;
    const auto colon = value.rfind(':');
    const auto bracket = value.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = value.substr(0, colon);
        const std::string digits = value.substr(colon + 1);
        if (!digits.empty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            port = std::stoll(digits);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return {host, port};
}

const char* environmentValue(const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if (!v || !*v) v = std::getenv(upper);
    return v && *v ? v : nullptr;
}

}  // namespace

std::vector<std::string> QVSystemNetwork::DNSServers() {
    {
        std::lock_guard lock(dnsServersMutex);
        if (dnsServersOverride) return *dnsServersOverride;
    }
    std::ifstream file("/etc/resolv.conf");
    if (!file) return {};
    std::string text(kResolvConfLimit, '\0');
    file.read(text.data(), kResolvConfLimit);
    text.resize(size_t(file.gcount()));
    return DNSServersFromResolvConf(text);
}

std::vector<std::string> QVSystemNetwork::DNSServersFromResolvConf(std::string_view text) {
    std::vector<std::string> servers;
    std::istringstream lines(std::string(text.substr(0, size_t(kResolvConfLimit))));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        if (!(words >> keyword >> address) || keyword != "nameserver") continue;
        unsigned char buffer[16];
        const std::string bare = address.substr(0, address.find('%'));
        if (inet_pton(AF_INET, bare.c_str(), buffer) == 1 ||
            inet_pton(AF_INET6, bare.c_str(), buffer) == 1)
            servers.push_back(address);
    }
    return servers;
}

void QVSystemNetwork::overrideDNSServersForTesting(
    std::optional<std::vector<std::string>> servers) {
    std::lock_guard lock(dnsServersMutex);
    dnsServersOverride = std::move(servers);
}

std::optional<QVSystemNetworkProxy> QVSystemNetwork::globalProxy() {
    nlohmann::json d = nlohmann::json::object();
    bool any = false;
    auto set = [&](const char* value, const char* enable, const char* proxy, const char* port) {
        if (!value) return;
        auto [host, number] = proxyHostPort(value);
        if (host.empty()) return;
        d[enable] = 1;
        d[proxy] = host;
        d[port] = number;
        any = true;
    };
    set(environmentValue("http_proxy", "HTTP_PROXY"), "HTTPEnable", "HTTPProxy", "HTTPPort");
    set(environmentValue("https_proxy", "HTTPS_PROXY"), "HTTPSEnable", "HTTPSProxy", "HTTPSPort");
    const char* all = environmentValue("all_proxy", "ALL_PROXY");
    if (all && std::string_view(all).rfind("socks", 0) == 0)
        set(all, "SOCKSEnable", "SOCKSProxy", "SOCKSPort");
    if (!any) return std::nullopt;
    if (const char* noProxy = environmentValue("no_proxy", "NO_PROXY")) {
        std::istringstream list(noProxy);
        std::string item;
        while (std::getline(list, item, ','))
            if (!item.empty()) d["ExceptionsList"].push_back(item);
    }
    return QVSystemNetworkProxy::initWithDictionary(d);
}

std::optional<std::map<std::string, QVSystemNetworkProxy>> QVSystemNetwork::scoped() {
    return std::nullopt;
}

bool QVSystemNetwork::isNetworkReachable() {
    auto routes = qv_netlink_routes(AF_UNSPEC);
    if (!routes) return false;
    return std::any_of(routes->begin(), routes->end(),
                       [](const QVNetlinkRoute& r) { return r.isDefault(); });
}

// ---- Classification -----------------------------------------------------------------------------

namespace {

// Linux names its links freely (eth0, enp3s0, wlan0, wwan0 ...), so physical
// links are told apart by excluding the virtual kinds instead.
constexpr std::string_view kVirtualPrefixes[] = {"tun",    "tap",   "utun", "veth",
                                                 "docker", "virbr", "br-"};

}  // namespace

bool QVSystemNetwork::isPhysicalInterface(std::string_view name, unsigned int flags) {
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0)
        return false;
    // Only names the kernel could have given are looked up in sysfs.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return false;
    for (std::string_view prefix : kVirtualPrefixes) {
        if (name.substr(0, prefix.size()) == prefix) return false;
    }
    // TUN/TAP devices and bridges whatever their names.
    return !sysfsEntryExists(name, "tun_flags") && !sysfsEntryExists(name, "bridge");
}

QVSystemNetworkType QVSystemNetwork::interfaceTypeForName(std::string_view name) {
    if (name.rfind("pdp_ip", 0) == 0 || name.rfind("ww", 0) == 0)
        return QVSystemNetworkTypeCellular;
    if (!name.empty() && name == wiFiInterfaceName()) return QVSystemNetworkTypeWiFi;
    return QVSystemNetworkTypeWired;
}

int QVSystemNetwork::interfaceRank(QVSystemNetworkType type) {
    switch (type) {
        case QVSystemNetworkTypeWired:
            return 3;
        case QVSystemNetworkTypeWiFi:
            return 2;
        case QVSystemNetworkTypeCellular:
            return 1;
        default:
            return 0;
    }
}
