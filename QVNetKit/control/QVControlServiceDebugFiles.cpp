#include "QVControlServiceDebugFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "QVControlService.h"
#include "QVControlServiceStatus.h"
#include "QVPath.h"
#include "QVStringExtensions.h"
#include "QVUtils.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRootNames[] = {"share", "tmp", "content"};
constexpr const char* kRootLabels[] = {"Share", "Tmp", "Content"};

bool fail(QVError* error, int64_t code, std::string message) {
    if (error) *error = QVControlService::errorWithCode(code, std::move(message));
    return false;
}

// A path without "." components or trailing separators; the root stays "/".
std::string standardised(const std::string& path) {
    std::string out = fs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool isSameOrBelow(const std::string& candidate, const std::string& root) {
    if (candidate == root) return true;
    if (root == "/") return candidate.starts_with("/");
    return candidate.size() > root.size() && candidate.starts_with(root) &&
           candidate[root.size()] == '/';
}

std::vector<std::string_view> components(std::string_view subpath) {
    std::vector<std::string_view> out;
    while (!subpath.empty()) {
        auto slash = subpath.find('/');
        std::string_view part = subpath.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        subpath.remove_prefix(slash + 1);
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && qv::detail::asciiLowercased(a) == qv::detail::asciiLowercased(b);
}

// Names on disk are bytes; the JSON answer needs text, so bytes that are not
// UTF-8 show as U+FFFD rather than spoiling the whole answer.
std::string displayText(std::string_view bytes) {
    if (QVUtils::isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        if (i + length <= bytes.size() && QVUtils::isValidUTF8(bytes.substr(i, length))) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// A line cut at the scanner's limit may end inside a character; dropping
// the unfinished character keeps the rest of the line readable.
void dropUnfinishedCharacter(std::string& line) {
    size_t back = 0;
    while (back < 4 && back < line.size() &&
           (static_cast<unsigned char>(line[line.size() - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back == line.size()) return;
    const auto lead = static_cast<unsigned char>(line[line.size() - 1 - back]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && back + 1 < need) line.resize(line.size() - 1 - back);
}

json timestampOrNull(const struct stat& st) {
    return QVControlServiceDebugFiles::_debugISO8601StringFromDate(st.st_mtim);
}

json partial(json lines, uint64_t returnedBytes, bool hasMore) {
    return {{"lines", std::move(lines)}, {"returned_bytes", returnedBytes}, {"has_more", hasMore}};
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

ssize_t preadFully(int fd, char* buffer, size_t size, off_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, buffer, size, offset);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t readSome(int fd, char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace

// ---- Line decoding and the forward scanner ------------------------------------------

std::string QVDebugStringFromLineData(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    return QVUtils::isValidUTF8(bytes) ? std::string(bytes) : std::string();
}

json QVDebugScanLinesForward(int fd, int64_t skip, int64_t limit, uint64_t maxReturnBytes,
                             uint64_t maxScanBytes) {
    json lines = json::array();
    uint64_t returned = 0, scanned = 0;
    int64_t skipped = 0, taken = 0;
    std::string line;
    bool lineCut = false;
    std::vector<char> chunk(QVControlServiceDebugFiles::kChunkSize);

    // Takes the gathered line; false when the scan must stop (hasMore set).
    bool hasMore = false;
    auto takeLine = [&]() -> bool {
        if (lineCut) dropUnfinishedCharacter(line);
        std::string text = QVDebugStringFromLineData(line);
        const uint64_t cost = text.size() + 1;
        if (returned + cost > maxReturnBytes && taken > 0) {
            hasMore = true;
            return false;
        }
        lines.push_back(std::move(text));
        returned += cost;
        ++taken;
        return true;
    };

    for (;;) {
        ssize_t n = readSome(fd, chunk.data(), chunk.size());
        if (n < 0) return partial(std::move(lines), returned, false);
        if (n == 0) break;
        const char* data = chunk.data();
        size_t at = 0;
        const size_t length = size_t(n);
        while (at < length) {
            const void* found = std::memchr(data + at, '\n', length - at);
            const size_t end = found ? size_t(static_cast<const char*>(found) - data) : length;
            const size_t room = QVControlServiceDebugFiles::kMaximumLineBytes - line.size();
            if (end - at > room) lineCut = true;
            line.append(data + at, std::min(end - at, room));
            if (!found) {
                at = length;
                break;
            }
            at = end + 1;
            if (skipped < skip) {
                ++skipped;
            } else {
                if (!takeLine()) return partial(std::move(lines), returned, true);
                if (taken >= limit) {
                    if (at < length) return partial(std::move(lines), returned, true);
                    char one;
                    return partial(std::move(lines), returned, readSome(fd, &one, 1) > 0);
                }
            }
            line.clear();
            lineCut = false;
        }
        scanned += length;
        if (scanned >= maxScanBytes) return partial(std::move(lines), returned, true);
    }
    if (!line.empty() && skipped >= skip) {
        takeLine();
        return partial(std::move(lines), returned, hasMore);
    }
    return partial(std::move(lines), returned, false);
}

namespace QVControlServiceDebugFiles {

// ---- Roots and paths ---------------------------------------------------------------------

json debugRoots() {
    auto layout = QVControlServiceStatus::globalPath();
    json roots = json::array();
    for (size_t i = 0; i < std::size(kRootNames); ++i) {
        const bool available = layout && layout->debugRootURLForName(kRootNames[i]).has_value();
        roots.push_back(
            {{"name", kRootNames[i]}, {"label", kRootLabels[i]}, {"available", available}});
    }
    return roots;
}

std::optional<std::string> _debugResolvedURLForRoot(const std::string& root,
                                                    const std::optional<std::string>& subpath,
                                                    QVError* error) {
    auto layout = QVControlServiceStatus::globalPath();
    auto folder = layout ? layout->debugRootURLForName(root) : std::nullopt;
    if (!folder || folder->empty()) {
        fail(error, 400, "unknown or unconfigured root");
        return std::nullopt;
    }
    const std::string relative = subpath.value_or(std::string());
    if (relative.starts_with("/") || relative.find('\0') != std::string::npos) {
        fail(error, 400, "invalid path");
        return std::nullopt;
    }
    const std::string rootPath = standardised(folder->string());
    std::string candidate = rootPath;
    for (std::string_view part : components(relative)) {
        if (part == "." || part == "..") {
            fail(error, 400, "path escapes root");
            return std::nullopt;
        }
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(part);
    }
    candidate = standardised(candidate);
    if (!isSameOrBelow(candidate, rootPath)) {
        fail(error, 400, "path escapes root");
        return std::nullopt;
    }
    if (!_debugPathHasNoSymlinksBelowRoot(rootPath, candidate, error)) return std::nullopt;
    return candidate;
}

bool _debugPathHasNoSymlinksBelowRoot(const std::string& rootPath, const std::string& resolvedPath,
                                      QVError* error) {
    if (!isSameOrBelow(resolvedPath, rootPath)) return fail(error, 400, "path escapes root");
    std::vector<std::string> chain;
    std::string path = resolvedPath;
    while (path != rootPath) {
        chain.push_back(path);
        std::string parent = fs::path(path).parent_path().string();
        if (parent == path) break;
        path = std::move(parent);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return fail(error, 400, "path could not be inspected");
        }
        if (S_ISLNK(st.st_mode)) return fail(error, 400, "path contains a symbolic link");
    }
    return true;
}

bool _debugDeniesSensitiveSubpath(const std::optional<std::string>& subpath,
                                  const std::string& resolvedPath) {
    if (subpath) {
        for (std::string_view part : components(*subpath))
            if (equalsIgnoringCase(part, "tailscale")) return true;
    }
    if (resolvedPath.empty()) return false;
    auto layout = QVControlServiceStatus::globalPath();
    if (!layout) return false;
    const std::string resolved = qv::detail::asciiLowercased(resolvedPath);
    if (auto folder = layout->tailscaleCredentialFolderURL()) {
        const std::string credentials = qv::detail::asciiLowercased(standardised(folder->string()));
        if (!credentials.empty() &&
            (resolved == credentials ||
             (resolved.size() > credentials.size() + 1 && resolved.starts_with(credentials + "/"))))
            return true;
    }
    if (auto token = layout->controlTokenPath()) {
        if (!token->empty() && qv::detail::asciiLowercased(*token) == resolved) return true;
    }
    return false;
}

std::optional<std::string> _debugParentSubpath(const std::optional<std::string>& subpath) {
    if (!subpath || subpath->empty()) return std::nullopt;
    std::string_view trimmed = *subpath;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = trimmed.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    return std::string(parent);
}

std::string _debugISO8601StringFromDate(const struct timespec& date) {
    struct tm utc {};
    time_t seconds = date.tv_sec;
    if (!gmtime_r(&seconds, &utc)) return std::string();
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

int _debugOpenRegularFile(const std::string& path, const std::string& confinedTo) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (usable && !confinedTo.empty()) {
        char root[PATH_MAX], opened[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), opened, sizeof opened - 1);
        usable = n > 0 && ::realpath(confinedTo.c_str(), root) &&
                 isSameOrBelow(std::string(opened, size_t(n)), root);
    }
    if (!usable) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- Operations --------------------------------------------------------------------------

std::optional<json> debugListDirectoryWithRoot(const std::string& root,
                                               const std::optional<std::string>& subpath,
                                               QVError* error) {
    auto resolved = _debugResolvedURLForRoot(root, subpath, error);
    if (!resolved) return std::nullopt;
    json answer = {{"root", root},
                   {"path", subpath.value_or(std::string())},
                   {"sensitive", false},
                   {"entries", json::array()},
                   {"parent", nullptr}};
    if (auto parent = _debugParentSubpath(subpath)) answer["parent"] = *parent;
    if (_debugDeniesSensitiveSubpath(subpath, *resolved)) {
        answer["sensitive"] = true;
        return answer;
    }
    struct stat st {};
    if (::lstat(resolved->c_str(), &st) != 0) {
        fail(error, 404, "path not found");
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(error, 400, "path is not a directory");
        return std::nullopt;
    }
    int fd = ::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        fail(error, 500, saved ? std::strerror(saved) : "directory listing failed");
        return std::nullopt;
    }
    struct Entry {
        std::string name;
        bool directory;
        json value;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (struct dirent* item = ::readdir(dir)) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat attributes {};
        const bool known =
            ::fstatat(::dirfd(dir), item->d_name, &attributes, AT_SYMLINK_NOFOLLOW) == 0;
        const bool directory = known && S_ISDIR(attributes.st_mode);
        std::string text = displayText(name);
        // The token file and the credential folder show as what they are,
        // so a browser offers no download that would only be refused.
        const std::string child(name);
        const bool sensitive = _debugDeniesSensitiveSubpath(
            subpath && !subpath->empty() ? *subpath + "/" + child : child, *resolved + "/" + child);
        json value = {{"name", text},
                      {"type", directory ? "dir" : "file"},
                      {"size", known ? uint64_t(attributes.st_size) : uint64_t(0)},
                      {"modified", known ? timestampOrNull(attributes) : json(nullptr)},
                      {"sensitive", sensitive}};
        entries.push_back({std::move(text), directory, std::move(value)});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.directory != b.directory) return a.directory;
        return a.name < b.name;
    });
    for (auto& entry : entries) answer["entries"].push_back(std::move(entry.value));
    return answer;
}

std::optional<json> debugFileMetadataWithRoot(const std::string& root,
                                              const std::optional<std::string>& subpath,
                                              QVError* error) {
    auto resolved = _debugResolvedURLForRoot(root, subpath, error);
    if (!resolved) return std::nullopt;
    if (_debugDeniesSensitiveSubpath(subpath, *resolved)) {
        fail(error, 400, "access to sensitive credential folder is denied");
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(resolved->c_str(), &st) != 0) {
        fail(error, 404, "file not found");
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(error, 400, "path is not a regular file");
        return std::nullopt;
    }
    return json{{"path", displayText(*resolved)},
                {"name", displayText(fs::path(*resolved).filename().string())},
                {"size", uint64_t(st.st_size)},
                {"modified", timestampOrNull(st)}};
}

std::optional<json> debugReadLogWithRoot(const std::string& root,
                                         const std::optional<std::string>& subpath,
                                         const std::optional<std::string>& mode, int64_t offset,
                                         int64_t limit, QVError* error) {
    auto resolved = _debugResolvedURLForRoot(root, subpath, error);
    if (!resolved) return std::nullopt;
    if (_debugDeniesSensitiveSubpath(subpath, *resolved)) {
        fail(error, 400, "access to sensitive credential folder is denied");
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(error, 404, "log file not found");
        return std::nullopt;
    }
    const uint64_t totalBytes = uint64_t(st.st_size);
    std::string effectiveMode = mode ? qv::detail::asciiLowercased(*mode) : std::string();
    if (effectiveMode != "tail" && effectiveMode != "head" && effectiveMode != "range")
        effectiveMode = "tail";
    const int64_t lineLimit = limit <= 0 ? kDefaultLineLimit : std::min(limit, kMaximumLineLimit);
    const int64_t lineOffset = effectiveMode == "range" ? std::max<int64_t>(offset, 0) : 0;

    auto layout = QVControlServiceStatus::globalPath();
    auto folder = layout ? layout->debugRootURLForName(root) : std::nullopt;
    const std::string confinedTo = folder ? folder->string() : *resolved;
    json read;
    if (effectiveMode == "head")
        read =
            _debugReadHeadLines(lineLimit, *resolved, kReturnBudget, kHeadScanBudget, confinedTo);
    else if (effectiveMode == "range")
        read = _debugReadRangeLinesFromOffset(lineOffset, lineLimit, *resolved, totalBytes,
                                              kReturnBudget, kRangeScanBudget, confinedTo);
    else
        read = _debugReadTailLines(lineLimit, *resolved, totalBytes, kReturnBudget, kTailScanBudget,
                                   confinedTo);
    return json{{"lines", read.value("lines", json::array())},
                {"total_bytes", totalBytes},
                {"returned_bytes", read.value("returned_bytes", uint64_t(0))},
                {"has_more", read.value("has_more", false)},
                {"mode", effectiveMode},
                {"offset", lineOffset},
                {"limit", lineLimit}};
}

// ---- Readers -------------------------------------------------------------------------------

json _debugReadTailLines(int64_t limit, const std::string& path, uint64_t totalBytes,
                         uint64_t maxReturnBytes, uint64_t maxScanBytes,
                         const std::string& confinedTo) {
    if (totalBytes == 0) return partial(json::array(), 0, false);
    FileDescriptor file{_debugOpenRegularFile(path, confinedTo)};
    if (file.fd < 0) return partial(json::array(), 0, false);

    // Chunks from the end backwards, newest first.
    std::vector<std::string> chunks;
    uint64_t start = totalBytes, bytesRead = 0, lineFeeds = 0;
    bool hasMore = true;
    for (;;) {
        const uint64_t size = std::min<uint64_t>(kChunkSize, start);
        std::string chunk(size, '\0');
        ssize_t n = preadFully(file.fd, chunk.data(), size, off_t(start - size));
        if (n <= 0) break;
        // A file that shrank answers short; keep only what was there.
        chunk.resize(size_t(n));
        start -= size;
        bytesRead += uint64_t(n);
        lineFeeds += uint64_t(std::count(chunk.begin(), chunk.end(), '\n'));
        chunks.push_back(std::move(chunk));
        if (start == 0) {
            hasMore = false;
            break;
        }
        if (lineFeeds > uint64_t(limit) || bytesRead >= maxScanBytes) break;
    }
    std::string text;
    text.reserve(bytesRead);
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) text.append(*it);
    chunks.clear();

    std::vector<std::string_view> all;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto feed = rest.find('\n');
        if (feed == std::string_view::npos) {
            all.push_back(rest);
            break;
        }
        all.push_back(rest.substr(0, feed));
        rest.remove_prefix(feed + 1);
    }
    const size_t first = all.size() > size_t(limit) ? all.size() - size_t(limit) : 0;
    json lines = json::array();
    uint64_t returned = 0;
    for (size_t i = first; i < all.size(); ++i) {
        std::string line = QVDebugStringFromLineData(all[i]);
        const uint64_t cost = line.size() + 1;
        if (returned + cost > maxReturnBytes && !lines.empty()) {
            hasMore = true;
            break;
        }
        lines.push_back(std::move(line));
        returned += cost;
    }
    return partial(std::move(lines), returned, hasMore);
}

json _debugReadHeadLines(int64_t limit, const std::string& path, uint64_t maxReturnBytes,
                         uint64_t maxScanBytes, const std::string& confinedTo) {
    FileDescriptor file{_debugOpenRegularFile(path, confinedTo)};
    if (file.fd < 0) return partial(json::array(), 0, false);
    return QVDebugScanLinesForward(file.fd, 0, limit, maxReturnBytes, maxScanBytes);
}

json _debugReadRangeLinesFromOffset(int64_t offset, int64_t count, const std::string& path,
                                    uint64_t totalBytes, uint64_t maxReturnBytes,
                                    uint64_t maxScanBytes, const std::string& confinedTo) {
    if (totalBytes == 0) return partial(json::array(), 0, false);
    FileDescriptor file{_debugOpenRegularFile(path, confinedTo)};
    if (file.fd < 0) return partial(json::array(), 0, false);
    return QVDebugScanLinesForward(file.fd, std::max<int64_t>(offset, 0), count, maxReturnBytes,
                                   maxScanBytes);
}

}  // namespace QVControlServiceDebugFiles
