#include "QVRunningApplication.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "QVImage.h"

namespace {

namespace fs = std::filesystem;

constexpr std::streamoff kMaxTextFile = 1024 * 1024;
constexpr size_t kMaxDesktopFiles = 20000;
constexpr int kIconSizes[] = {128, 256, 96, 64, 512, 48, 32, 24, 22, 16};

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (static_cast<std::streamoff>(text.size()) > kMaxTextFile) return std::nullopt;
    }
    return text;
}

std::optional<std::string> realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

std::string envOr(const char* name, std::string fallback) {
    const char* v = getenv(name);
    return v && *v ? std::string(v) : std::move(fallback);
}

std::vector<std::string> splitPathList(const std::string& list) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string part = list.substr(start, end - start);
        while (part.size() > 1 && part.back() == '/') part.pop_back();
        // Relative entries are invalid in these lists and are skipped.
        if (!part.empty() && part[0] == '/') parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string homeDir() { return envOr("HOME", ""); }

// $XDG_DATA_HOME first, then $XDG_DATA_DIRS, each without duplicates.
std::vector<std::string> dataDirs() {
    std::vector<std::string> dirs;
    std::string home = homeDir();
    auto dataHome =
        splitPathList(envOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share"));
    dirs.insert(dirs.end(), dataHome.begin(), dataHome.end());
    for (auto& d : splitPathList(envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share")))
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    return dirs;
}

struct DesktopFile {
    std::string id;
    std::string path;
};

// Every desktop entry file by ID, the first data directory that has an ID
// winning; sorted by ID within each directory so the order is stable.
std::vector<DesktopFile> desktopFiles() {
    std::vector<DesktopFile> files;
    std::unordered_set<std::string> seen;
    for (const auto& dir : dataDirs()) {
        fs::path root = fs::path(dir) / "applications";
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<DesktopFile> here;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (files.size() + here.size() >= kMaxDesktopFiles) break;
            const fs::path& p = it->path();
            if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            std::string rel = fs::relative(p, root, ec).string();
            if (ec) break;
            rel.resize(rel.size() - std::string_view(".desktop").size());
            std::replace(rel.begin(), rel.end(), '/', '-');
            here.push_back({rel, p.string()});
        }
        std::sort(here.begin(), here.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
        for (auto& f : here)
            if (seen.insert(f.id).second) files.push_back(std::move(f));
    }
    return files;
}

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// String-value escapes of the desktop entry format.
std::string unescapeValue(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        char c = v[++i];
        switch (c) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += c;
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> parseDesktopEntry(const std::string& path) {
    std::map<std::string, std::string> keys;
    auto text = readSmallFile(path);
    if (!text) return keys;
    bool inGroup = false;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = trim(std::string_view(*text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(std::string_view(line).substr(0, eq));
        if (!keys.count(key))
            keys[key] = unescapeValue(trim(std::string_view(line).substr(eq + 1)));
    }
    return keys;
}

// Arguments of an Exec value: double quotes group, backslash escapes inside.
std::vector<std::string> execArguments(const std::string& exec) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < exec.size()) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
        if (i >= exec.size()) break;
        std::string arg;
        if (exec[i] == '"') {
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
                arg += exec[i];
            }
            ++i;
        } else {
            while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') arg += exec[i++];
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Programs that run other programs: an entry launching through one of them
// would claim every shell or interpreter process on the machine.
bool isLauncherProgram(const std::string& program) {
    static const std::unordered_set<std::string> launchers = {
        "sh",   "bash", "dash", "zsh",    "ksh",     "fish",    "csh",     "tcsh", "perl",
        "ruby", "node", "java", "python", "python2", "python3", "flatpak", "snap", "xdg-open"};
    std::string base = baseName(program);
    return launchers.count(base) || base.rfind("python3.", 0) == 0;
}

std::optional<std::string> resolveProgram(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (program[0] != '/') return std::nullopt;
        return realPath(program);
    }
    for (const auto& dir : splitPathList(
             envOr("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"))) {
        std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return realPath(candidate);
    }
    return std::nullopt;
}

// The program an entry starts: TryExec when present, else the first word of
// Exec after any leading `env` and its assignments.
std::optional<std::string> entryProgram(const std::map<std::string, std::string>& keys) {
    if (auto it = keys.find("TryExec"); it != keys.end() && !it->second.empty()) {
        if (isLauncherProgram(it->second)) return std::nullopt;
        return resolveProgram(it->second);
    }
    auto it = keys.find("Exec");
    if (it == keys.end()) return std::nullopt;
    auto args = execArguments(it->second);
    size_t i = 0;
    if (i < args.size() && baseName(args[i]) == "env") {
        ++i;
        while (i < args.size() &&
               (args[i].find('=') != std::string::npos || (!args[i].empty() && args[i][0] == '-')))
            ++i;
    }
    if (i >= args.size() || isLauncherProgram(args[i])) return std::nullopt;
    return resolveProgram(args[i]);
}

bool isUsableApplication(const std::map<std::string, std::string>& keys) {
    auto type = keys.find("Type");
    if (type == keys.end() || type->second != "Application") return false;
    auto hidden = keys.find("Hidden");
    return hidden == keys.end() || hidden->second != "true";
}

std::string localizedName(const std::map<std::string, std::string>& keys) {
    std::string locale = envOr("LC_ALL", envOr("LC_MESSAGES", envOr("LANG", "")));
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        std::string modifier;
        if (size_t at = locale.find('@'); at != std::string::npos) {
            modifier = locale.substr(at);
            locale.resize(at);
        }
        if (size_t dot = locale.find('.'); dot != std::string::npos) locale.resize(dot);
        std::string lang = locale.substr(0, locale.find('_'));
        std::vector<std::string> tries;
        if (!modifier.empty()) tries.push_back(locale + modifier);
        tries.push_back(locale);
        if (!modifier.empty()) tries.push_back(lang + modifier);
        tries.push_back(lang);
        for (const auto& t : tries)
            if (auto it = keys.find("Name[" + t + "]"); it != keys.end()) return it->second;
    }
    auto it = keys.find("Name");
    return it == keys.end() ? std::string() : it->second;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::shared_ptr<const QVImage> loadIcon(const std::string& icon) {
    if (icon.empty()) return nullptr;
    if (icon[0] == '/') {
        if (icon.size() < 4 || icon.compare(icon.size() - 4, 4, ".png") != 0) return nullptr;
        return QVImage::imageWithContentsOfFile(icon);
    }
    if (icon.find('/') != std::string::npos) return nullptr;
    std::string name = icon;
    for (const char* ext : {".png", ".svg", ".xpm"}) {
        size_t n = std::strlen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
            name.resize(name.size() - n);
    }

    std::vector<std::string> iconBases;
    std::vector<std::string> pixmapBases;
    if (std::string home = homeDir(); !home.empty()) iconBases.push_back(home + "/.icons");
    for (const auto& d : dataDirs()) {
        iconBases.push_back(d + "/icons");
        pixmapBases.push_back(d + "/pixmaps");
    }
    if (std::find(pixmapBases.begin(), pixmapBases.end(), "/usr/share/pixmaps") ==
        pixmapBases.end())
        pixmapBases.push_back("/usr/share/pixmaps");

    for (int size : kIconSizes) {
        std::string dir =
            "/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/";
        for (const auto& base : iconBases) {
            std::string path = base + dir + name + ".png";
            if (!isRegularFile(path)) continue;
            if (auto image = QVImage::imageWithContentsOfFile(path)) return image;
        }
    }
    for (const auto& base : pixmapBases) {
        std::string path = base + "/" + name + ".png";
        if (!isRegularFile(path)) continue;
        if (auto image = QVImage::imageWithContentsOfFile(path)) return image;
    }
    return nullptr;
}

QVRunningApplication makeApplication(int64_t pid, const DesktopFile& file,
                                     const std::map<std::string, std::string>& keys) {
    QVRunningApplication app;
    app.processIdentifier = pid;
    app.localizedName = localizedName(keys);
    app.bundleIdentifier = file.id;
    app.bundlePath = file.path;
    if (auto it = keys.find("Icon"); it != keys.end()) app.icon = loadIcon(it->second);
    return app;
}

}  // namespace

std::string QVRunningApplication::bundleURLString() const {
    return bundlePath.empty() ? std::string() : "file://" + bundlePath;
}

std::optional<QVRunningApplication> QVRunningApplication::applicationWithProcessIdentifier(
    int64_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    auto files = desktopFiles();

    // Only the kernel's executable link decides: argv[0] and launcher hints
    // in the environment are the process's own claims and could borrow
    // another application's identity.
    auto exe = realPath(proc + "/exe");
    if (!exe) return std::nullopt;

    for (const auto& f : files) {
        auto keys = parseDesktopEntry(f.path);
        if (!isUsableApplication(keys)) continue;
        auto program = entryProgram(keys);
        if (program && *program == *exe) return makeApplication(pid, f, keys);
    }
    return std::nullopt;
}
