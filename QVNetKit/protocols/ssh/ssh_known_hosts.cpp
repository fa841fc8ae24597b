#include "ssh_known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QVUtils.h"

namespace {

// One lock for every file-backed table of the process: two policies for the
// same server must not both add it, nor one lose the other's line.
std::mutex gFileMutex;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isPrintableToken(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
    });
}

bool isKeyTypeName(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '@' || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

// "host:port" as `ssh_known_hosts_server` writes it.
bool isServerName(std::string_view text) {
    if (text.size() < 3 || text.size() > 270 || !isPrintableToken(text)) return false;
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.front() == '0' ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (std::atoi(std::string(port).c_str()) > 65535) return false;
    const std::string_view host = text.substr(0, colon);
    if (host.front() == '[') return host.size() > 2 && host.back() == ']';
    return host.find(':') == std::string_view::npos;
}

std::string lineError(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

std::string fileError(const std::string& path, const std::string& what) {
    return "known-hosts file " + path + " " + what;
}

}  // namespace

std::optional<std::string> ssh_known_hosts_server(std::string_view host, int64_t port) {
    if (host.empty() || host.size() > 255 || !isPrintableToken(host)) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    return name + ":" + std::to_string(port);
}

std::string ssh_known_hosts_fingerprint(const QVSSHHostKeyDigest& digest) {
    std::string text = QVUtils::base64EncodeData(digest);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

std::optional<std::vector<QVSSHKnownHost>> ssh_known_hosts_parse(std::string_view text,
                                                                 std::string* reason) {
    auto fail = [&](std::string why) -> std::optional<std::vector<QVSSHKnownHost>> {
        if (reason) *reason = std::move(why);
        return std::nullopt;
    };
    if (text.size() > kSSHKnownHostsMaxBytes)
        return fail("is larger than " + std::to_string(kSSHKnownHostsMaxBytes / 1024) + " KiB");
    std::vector<QVSSHKnownHost> entries;
    size_t lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;

        std::vector<std::string_view> fields;
        for (size_t at = 0; at < line.size() && fields.size() <= 3;) {
            while (at < line.size() && isBlank(line[at])) ++at;
            size_t stop = at;
            while (stop < line.size() && !isBlank(line[stop])) ++stop;
            if (stop > at) fields.push_back(line.substr(at, stop - at));
            at = stop;
        }
        if (fields.size() != 3)
            return fail(
                lineError(lineNumber, "is not \"<host>:<port> <key type> SHA256:<digest>\""));
        if (!isServerName(fields[0]))
            return fail(lineError(lineNumber, "does not start with a host and port"));
        if (!isKeyTypeName(fields[1])) return fail(lineError(lineNumber, "names no key type"));
        if (fields[2].substr(0, 7) != "SHA256:")
            return fail(lineError(lineNumber, "holds no SHA256 fingerprint"));
        auto digest = ssh_host_key_pin_digest(fields[2]);
        if (!digest) return fail(lineError(lineNumber, "holds no SHA256 fingerprint"));
        const std::string server(fields[0]);
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const QVSSHKnownHost& e) { return e.server == server; }))
            return fail(lineError(lineNumber, "names a server an earlier line names"));
        if (entries.size() == kSSHKnownHostsMaxEntries)
            return fail("holds more than " + std::to_string(kSSHKnownHostsMaxEntries) + " servers");
        entries.push_back({server, std::string(fields[1]), *digest});
    }
    return entries;
}

std::string ssh_known_hosts_format(const std::vector<QVSSHKnownHost>& entries) {
    std::string text;
    for (const auto& entry : entries)
        text += entry.server + " " + entry.keyType + " " +
                ssh_known_hosts_fingerprint(entry.digest) + "\n";
    return text;
}

QVSSHKnownHosts::QVSSHKnownHosts(std::optional<std::string> path) : path_(std::move(path)) {}

QVSSHKnownHosts::Result QVSSHKnownHosts::checkIn(std::vector<QVSSHKnownHost>& entries,
                                                 const std::string& server,
                                                 std::string_view keyType,
                                                 const QVSSHHostKeyDigest& digest,
                                                 bool* added) const {
    *added = false;
    Result result;
    auto known = std::find_if(entries.begin(), entries.end(),
                              [&](const QVSSHKnownHost& e) { return e.server == server; });
    if (known != entries.end()) {
        if (known->digest == digest) {
            result.verdict = Verdict::Known;
        } else {
            result.verdict = Verdict::Changed;
            result.known = *known;
        }
        return result;
    }
    if (entries.size() >= kSSHKnownHostsMaxEntries) {
        result.reason = "the known-hosts table is full (" +
                        std::to_string(kSSHKnownHostsMaxEntries) + " servers)";
        return result;
    }
    // A key type the file could not read back is stored by a neutral name;
    // the digest alone decides.
    entries.push_back(
        {server, isKeyTypeName(keyType) ? std::string(keyType) : std::string("unknown"), digest});
    *added = true;
    result.verdict = Verdict::Pinned;
    return result;
}

QVSSHKnownHosts::Result QVSSHKnownHosts::check(std::string_view host, int64_t port,
                                               std::string_view keyType,
                                               const QVSSHHostKeyDigest& digest) {
    const auto server = ssh_known_hosts_server(host, port);
    if (!server) return Result{Verdict::Failed, std::nullopt, "the server's name cannot be kept"};
    bool added = false;
    if (!path_) {
        std::lock_guard lock(memoryMutex_);
        return checkIn(memory_, *server, keyType, digest, &added);
    }
    std::lock_guard lock(gFileMutex);
    Result result;
    auto entries = readFile(&result.reason);
    if (!entries) return result;
    result = checkIn(*entries, *server, keyType, digest, &added);
    if (added && !writeFile(*entries, &result.reason)) result.verdict = Verdict::Failed;
    return result;
}

std::optional<std::vector<QVSSHKnownHost>> QVSSHKnownHosts::readFile(std::string* reason) const {
    // Without O_NONBLOCK a pipe in the file's place blocks the open until
    // someone writes to it; a regular file ignores the flag.
    const int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::vector<QVSSHKnownHost>();
        *reason = fileError(*path_, std::string("cannot be read: ") + std::strerror(errno));
        return std::nullopt;
    }
    struct stat status {};
    std::string text;
    bool ok = ::fstat(fd, &status) == 0;
    if (ok && !S_ISREG(status.st_mode)) {
        *reason = fileError(*path_, "is not a regular file");
        ::close(fd);
        return std::nullopt;
    }
    // One byte more than the bound tells a file that is too long, even one
    // that grew since its size was read.
    if (ok) {
        text.resize(kSSHKnownHostsMaxBytes + 1);
        size_t have = 0;
        while (have < text.size()) {
            const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            have += static_cast<size_t>(n);
        }
        text.resize(have);
    }
    const int error = errno;
    ::close(fd);
    if (!ok) {
        *reason = fileError(*path_, std::string("cannot be read: ") + std::strerror(error));
        return std::nullopt;
    }
    std::string why;
    auto entries = ssh_known_hosts_parse(text, &why);
    if (!entries) *reason = fileError(*path_, why);
    return entries;
}

bool QVSSHKnownHosts::writeFile(const std::vector<QVSSHKnownHost>& entries,
                                std::string* reason) const {
    const std::string text = ssh_known_hosts_format(entries);
    if (text.size() > kSSHKnownHostsMaxBytes) {
        *reason = fileError(*path_,
                            "is full (" + std::to_string(kSSHKnownHostsMaxBytes / 1024) + " KiB)");
        return false;
    }
    std::string temporary = *path_ + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *reason = fileError(*path_, std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    int error = 0;
    auto step = [&](bool done) {
        if (!done && error == 0) error = errno ? errno : EIO;
        return done;
    };
    bool ok = step(::fchmod(fd, 0600) == 0);
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = step(n > 0);
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && step(::fsync(fd) == 0);
    ok = step(::close(fd) == 0) && ok;
    ok = ok && step(::rename(temporary.c_str(), path_->c_str()) == 0);
    if (!ok) {
        ::unlink(temporary.c_str());
        *reason = fileError(*path_, std::string("cannot be written: ") + std::strerror(error));
    }
    return ok;
}
