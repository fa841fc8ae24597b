#include "QVSystemNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

constexpr auto kProbeLifetime = std::chrono::seconds(3);

struct FamilyState {
    std::mutex mutex;
    bool overridden = false;
    bool overrideIPv4 = true;
    bool overrideIPv6 = true;
    bool probed = false;
    std::chrono::steady_clock::time_point probedAt;
    bool ipv4 = true;
    bool ipv6 = true;
};

FamilyState& familyState() {
    static FamilyState state;
    return state;
}

// Linux names its links freely (eth0, enp3s0, wlan0, wlp2s0, wwan0 ...), so
// physical links are told apart by excluding the virtual kinds instead.
constexpr std::string_view kVirtualPrefixes[] = {"tun",    "tap",   "utun", "veth",
                                                 "docker", "virbr", "br-"};

bool sysfsEntryExists(std::string_view name, const char* entry) {
    const std::string path = "/sys/class/net/" + std::string(name) + "/" + entry;
    return access(path.c_str(), F_OK) == 0;
}

bool usableIPv4(const sockaddr* sa) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const uint32_t host = ntohl(in->sin_addr.s_addr);
    return (host & 0xffff0000u) != 0xa9fe0000u;  // 169.254.0.0/16
}

bool usableIPv6(const sockaddr* sa) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) &&
           !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_MULTICAST(&a);
}

void probeLocked(FamilyState& s) {
    s.probed = true;
    s.probedAt = std::chrono::steady_clock::now();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        s.ipv4 = s.ipv6 = true;
        return;
    }
    bool ipv4 = false;
    bool ipv6 = false;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_name) continue;
        if (!QVSystemNetwork::isPhysicalInterface(ifa->ifa_name, ifa->ifa_flags)) continue;
        if (ifa->ifa_addr->sa_family == AF_INET && usableIPv4(ifa->ifa_addr)) ipv4 = true;
        if (ifa->ifa_addr->sa_family == AF_INET6 && usableIPv6(ifa->ifa_addr)) ipv6 = true;
    }
    freeifaddrs(list);
    // Nothing found says nothing about the network: let every family be tried.
    if (!ipv4 && !ipv6) ipv4 = ipv6 = true;
    s.ipv4 = ipv4;
    s.ipv6 = ipv6;
}

bool familyAvailable(bool wantIPv6) {
    auto& s = familyState();
    std::lock_guard lock(s.mutex);
    if (s.overridden) return wantIPv6 ? s.overrideIPv6 : s.overrideIPv4;
    if (!s.probed || std::chrono::steady_clock::now() - s.probedAt >= kProbeLifetime)
        probeLocked(s);
    return wantIPv6 ? s.ipv6 : s.ipv4;
}

}  // namespace

bool QVSystemNetwork::IPv4Available() { return familyAvailable(false); }

bool QVSystemNetwork::IPv6Available() { return familyAvailable(true); }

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

namespace {

std::mutex dnsServersMutex;
std::optional<std::vector<std::string>> dnsServersOverride;

// resolv.conf holds a handful of lines; anything bigger is not one.
constexpr std::streamsize kResolvConfLimit = 64 * 1024;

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
    std::vector<std::string> servers;
    std::istringstream lines(text);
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

std::vector<std::string> QVSystemNetwork::localIPs() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text,
                      sizeof text);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr,
                      text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}
