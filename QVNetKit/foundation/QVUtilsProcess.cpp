// The process behind a local TCP port, from /proc: the kernel's TCP tables
// give the socket inodes bound to the port, each process's descriptor links
// ("socket:[inode]") name the owner, and the desktop's application entries
// say whether the owner is an application.

#include "QVUtilsProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "QVImage.h"
#include "QVLogManager.h"
#include "QVRunningApplication.h"

namespace {

using InodeSet = std::unordered_set<uint64_t>;

// Inodes of the IPv4 and IPv6 TCP sockets whose local port is `port`, in
// any state.
InodeSet tcpSocketInodes(int64_t port) {
    InodeSet inodes;
    if (port < 0 || port > 65535) return inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            uint64_t inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode))
                continue;
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            char* end = nullptr;
            long localPort = std::strtol(local.c_str() + colon + 1, &end, 16);
            // Sockets waiting out TIME_WAIT have no inode and no owner.
            if (end && *end == '\0' && localPort == port && inode != 0) inodes.insert(inode);
        }
    }
    return inodes;
}

bool ownsAnyOf(int64_t pid, const InodeSet& inodes) {
    if (pid <= 0 || inodes.empty()) return false;
    std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(dirPath.c_str());
    if (!dir) return false;
    bool found = false;
    while (!found) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string_view link(target, static_cast<size_t>(n));
        constexpr std::string_view kPrefix = "socket:[";
        if (link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') continue;
        char* end = nullptr;
        uint64_t inode = std::strtoull(target + kPrefix.size(), &end, 10);
        found = end == target + n - 1 && inodes.count(inode);
    }
    closedir(dir);
    return found;
}

// Process identifiers in ascending order: the order of the process table.
std::vector<int64_t> processIdentifiers() {
    std::vector<int64_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long long pid = std::strtoll(entry->d_name, &end, 10);
        if (end && *end == '\0' && entry->d_name[0] != '\0' && pid > 0) pids.push_back(pid);
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// ---- Socket diagnostics --------------------------------------------------

struct SocketOwner {
    uint64_t inode = 0;
    uint32_t uid = 0;
};

// An address in the kernel's diag layout: IPv4 in the first word, IPv6 in
// all four. Loopback names and IPv4-mapped IPv6 read as IPv4, which is how
// the kernel hashes a dual-stack socket talking to an IPv4 peer.
bool diagAddress(std::string text, int* family, uint32_t out[4]) {
    if (text == "localhost") text = "127.0.0.1";
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::memset(out, 0, 16);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        *family = AF_INET;
        std::memcpy(out, &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        *family = AF_INET;
        std::memcpy(out, v6.s6_addr + 12, 4);
        return true;
    }
    *family = AF_INET6;
    std::memcpy(out, &v6, 16);
    return true;
}

// One exact-tuple request: the kernel looks the socket up in its hash
// instead of formatting every socket it holds, so the cost does not grow
// with the machine's connections.
std::optional<SocketOwner> diagLookup(int family, int protocol, const uint32_t src[4],
                                      uint16_t srcPort, const uint32_t dst[4], uint16_t dstPort) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    // The kernel answers at once; the bound only guards a stuck channel.
    timeval timeout{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = static_cast<uint8_t>(protocol);
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(srcPort);
    message.request.id.idiag_dport = htons(dstPort);
    std::memcpy(message.request.id.idiag_src, src, 16);
    std::memcpy(message.request.id.idiag_dst, dst, 16);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<SocketOwner> owner;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        int remaining = n > 0 ? static_cast<int>(n) : 0;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error: no such socket
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
            const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (answer->idiag_inode != 0) owner = SocketOwner{answer->idiag_inode, answer->idiag_uid};
            break;
        }
    }
    ::close(fd);
    return owner;
}

// Whether /proc/<pid> belongs to `uid`: a process can only hold a socket
// its uid created, or one passed to it, which the recent list covers.
bool processOfUid(int64_t pid, uint32_t uid) {
    struct stat st {};
    std::string path = "/proc/" + std::to_string(pid);
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == uid;
}

std::atomic<uint64_t> connectionLookups{0};

// Processes that owned sockets lately, most recent first: walking every
// process's descriptors costs milliseconds on a busy machine, and a client
// opens many connections in a row.
std::mutex recentLock;
std::vector<int64_t> recentOwners;
constexpr size_t kRecentOwners = 8;

void rememberOwner(int64_t pid) {
    std::lock_guard guard(recentLock);
    std::erase(recentOwners, pid);
    recentOwners.insert(recentOwners.begin(), pid);
    if (recentOwners.size() > kRecentOwners) recentOwners.pop_back();
}

// The kernel's short command name, when it reads as UTF-8 text.
std::optional<std::string> shortCommandName(int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    if (!std::getline(in, comm)) return std::nullopt;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(comm.data()), comm.size());
    auto clean = QVUtils::cleanUTF8(bytes);
    if (!std::equal(clean.begin(), clean.end(), bytes.begin(), bytes.end())) return std::nullopt;
    return comm;
}

// The process holding one of `inodes`, the recent owners asked first. With
// `uid`, the full walk passes over processes of other users (the socket's
// creator is known; one passed to another user's process is still found
// among the recent owners).
std::optional<QVUtils::ProcessInfo> socketOwner(const InodeSet& inodes,
                                                std::optional<uint32_t> uid) {
    auto found = [](int64_t pid) {
        rememberOwner(pid);
        QVUtils::ProcessInfo info;
        info.processIdentifier = pid;
        if (auto comm = shortCommandName(pid)) {
            info.processName = *comm;
            info.bundleIdentifier = *comm;
        }
        return info;
    };
    std::vector<int64_t> candidates;
    {
        std::lock_guard guard(recentLock);
        candidates = recentOwners;
    }
    for (int64_t pid : candidates)
        if (ownsAnyOf(pid, inodes)) return found(pid);
    for (int64_t pid : processIdentifiers()) {
        if (std::find(candidates.begin(), candidates.end(), pid) != candidates.end()) continue;
        if (uid && !processOfUid(pid, *uid)) continue;
        if (ownsAnyOf(pid, inodes)) return found(pid);
    }
    return std::nullopt;
}

std::string bounded(const std::string& text) { return QVLogManager::boundedString(text, 0); }

void appendText(std::string& out, const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    out += out.size() > 1 ? "; " : "";
    out += key;
    out += " = \"";
    out += *value;
    out += '"';
}

}  // namespace

std::string QVUtils::ProcessInfo::description() const {
    std::string out = "{";
    if (processIdentifier) out += "process_identifier = " + std::to_string(*processIdentifier);
    appendText(out, "process_name", processName);
    appendText(out, "process_path", processPath);
    appendText(out, "bundle_identifier", bundleIdentifier);
    if (processIcon) {
        out += out.size() > 1 ? "; " : "";
        out += "process_icon = <QVImage " + std::to_string(processIcon->width()) + "x" +
               std::to_string(processIcon->height()) + ">";
    }
    return out + "}";
}

bool QVUtils::processWithPID(int64_t pid, int64_t port) {
    if (pid <= 0) return false;
    return ownsAnyOf(pid, tcpSocketInodes(port));
}

std::optional<QVUtils::ProcessInfo> QVUtils::getBSDProcessOfPort(int64_t port) {
    // The port's sockets are read once for the whole walk; a process can
    // only own the port through one of them.
    InodeSet inodes = tcpSocketInodes(port);
    if (inodes.empty()) return std::nullopt;
    return socketOwner(inodes, std::nullopt);
}

std::optional<std::string> QVUtils::getPathofPid(int64_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return std::nullopt;
    return std::string(path, static_cast<size_t>(n));
}

namespace {

// The application entry or executable path of a process found by socket.
QVUtils::ProcessInfo completedInfo(QVUtils::ProcessInfo info);

}  // namespace

QVUtils::ProcessInfo QVUtils::localApplicationOfPort(int64_t port) {
    auto found = getBSDProcessOfPort(port);
    if (!found) return {};
    return completedInfo(*found);
}

std::optional<QVUtils::ProcessInfo> QVConnectionProcess::process(const std::string& clientIP,
                                                                 int64_t clientPort,
                                                                 const std::string& serverIP,
                                                                 int64_t serverPort, bool udp) {
    connectionLookups.fetch_add(1, std::memory_order_relaxed);
    if (clientPort <= 0 || clientPort > 65535 || serverPort <= 0 || serverPort > 65535)
        return std::nullopt;
    int clientFamily = 0, serverFamily = 0;
    uint32_t src[4], dst[4];
    if (!diagAddress(clientIP, &clientFamily, src) || !diagAddress(serverIP, &serverFamily, dst) ||
        clientFamily != serverFamily) {
        return std::nullopt;
    }
    auto owner = diagLookup(clientFamily, udp ? IPPROTO_UDP : IPPROTO_TCP, src,
                            static_cast<uint16_t>(clientPort), dst,
                            static_cast<uint16_t>(serverPort));
    if (!owner) return std::nullopt;
    return socketOwner(InodeSet{owner->inode}, owner->uid);
}

QVUtils::ProcessInfo QVConnectionProcess::localApplication(const std::string& clientIP,
                                                           int64_t clientPort,
                                                           const std::string& serverIP,
                                                           int64_t serverPort, bool udp) {
    auto found = process(clientIP, clientPort, serverIP, serverPort, udp);
    if (!found) return {};
    return completedInfo(*found);
}

uint64_t QVConnectionProcess::lookupCount() {
    return connectionLookups.load(std::memory_order_relaxed);
}

namespace {

QVUtils::ProcessInfo completedInfo(QVUtils::ProcessInfo info) {
    const int64_t pid = *info.processIdentifier;

    if (auto app = QVRunningApplication::applicationWithProcessIdentifier(pid)) {
        QVLOG(QVUtils::logSection(), QVLogLevelTrace, "[YES] %s %s %s %i",
              bounded(app->localizedName).c_str(), bounded(app->bundleIdentifier).c_str(),
              bounded(app->bundleURLString()).c_str(), static_cast<int>(pid));
        info.processName = app->localizedName;
        info.bundleIdentifier = app->bundleIdentifier;
        info.processPath = app->bundlePath;
        QVLOG(QVUtils::logSection(), QVLogLevelTrace, "[Application Found][APP] %s",
              bounded(info.description()).c_str());
        if (app->icon) info.processIcon = app->icon;
        return info;
    }

    info.processPath = QVUtils::getPathofPid(pid).value_or("");
    if (!info.processPath->empty()) {
        size_t slash = info.processPath->rfind('/');
        info.processName =
            slash == std::string::npos ? *info.processPath : info.processPath->substr(slash + 1);
    }
    QVLOG(QVUtils::logSection(), QVLogLevelTrace, "[Processs Found][APP] %s",
          bounded(info.description()).c_str());
    return info;
}

}  // namespace
