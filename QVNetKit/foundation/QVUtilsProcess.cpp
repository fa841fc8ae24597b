// The process behind a local TCP port, from /proc: the kernel's TCP tables
// give the socket inodes bound to the port, each process's descriptor links
// ("socket:[inode]") name the owner, and the desktop's application entries
// say whether the owner is an application.

#include "QVUtilsProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    // Walking every process's descriptors costs milliseconds on a busy
    // machine, and a client opens many connections in a row: the processes
    // found last are asked first.
    static std::mutex recentLock;
    static std::vector<int64_t> recent;  // most recent first
    constexpr size_t kRecentProcesses = 8;
    auto found = [&](int64_t pid) {
        {
            std::lock_guard guard(recentLock);
            std::erase(recent, pid);
            recent.insert(recent.begin(), pid);
            if (recent.size() > kRecentProcesses) recent.pop_back();
        }
        ProcessInfo info;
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
        candidates = recent;
    }
    for (int64_t pid : candidates)
        if (ownsAnyOf(pid, inodes)) return found(pid);
    for (int64_t pid : processIdentifiers()) {
        if (std::find(candidates.begin(), candidates.end(), pid) != candidates.end()) continue;
        if (ownsAnyOf(pid, inodes)) return found(pid);
    }
    return std::nullopt;
}

std::optional<std::string> QVUtils::getPathofPid(int64_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return std::nullopt;
    return std::string(path, static_cast<size_t>(n));
}

QVUtils::ProcessInfo QVUtils::localApplicationOfPort(int64_t port) {
    auto found = getBSDProcessOfPort(port);
    if (!found) return {};
    ProcessInfo info = *found;
    const int64_t pid = *info.processIdentifier;

    if (auto app = QVRunningApplication::applicationWithProcessIdentifier(pid)) {
        QVLOG(logSection(), QVLogLevelTrace, "[YES] %s %s %s %i",
              bounded(app->localizedName).c_str(), bounded(app->bundleIdentifier).c_str(),
              bounded(app->bundleURLString()).c_str(), static_cast<int>(pid));
        info.processName = app->localizedName;
        info.bundleIdentifier = app->bundleIdentifier;
        info.processPath = app->bundlePath;
        QVLOG(logSection(), QVLogLevelTrace, "[Application Found][APP] %s",
              bounded(info.description()).c_str());
        if (app->icon) info.processIcon = app->icon;
        return info;
    }

    info.processPath = getPathofPid(pid).value_or("");
    if (!info.processPath->empty()) {
        size_t slash = info.processPath->rfind('/');
        info.processName =
            slash == std::string::npos ? *info.processPath : info.processPath->substr(slash + 1);
    }
    QVLOG(logSection(), QVLogLevelTrace, "[Processs Found][APP] %s",
          bounded(info.description()).c_str());
    return info;
}
