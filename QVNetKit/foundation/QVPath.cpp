#include "QVPath.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "QVRunFolderLock.h"
#include "QVTimerManager.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kContentNotConfigured =
    "Content folder not configured; call configContentPath: first";
constexpr const char* kTmpNotConfigured = "TMP folder not configured; call configTmpPath: first";
constexpr const char* kShareNotConfigured =
    "Share folder not configured; call configShareParentPath: first";

// A layout problem: a warning anyone may see, the path only at developer level.
void reportProblem(const char* problem, const std::string& path) {
    QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "Configuration path unavailable");
    if (!path.empty()) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelTrace, "%s: %s", problem, path.c_str());
    }
}

fs::file_status statusOf(const fs::path& path) {
    std::error_code ec;
    return fs::status(path, ec);
}

bool isFolder(const fs::path& path) { return fs::is_directory(statusOf(path)); }

bool existsAt(const fs::path& path) { return fs::exists(statusOf(path)); }

bool makeFolders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return !ec && isFolder(path);
}

// Creates path and its missing parents, each owner-only.
bool makePrivateFolders(const fs::path& path) {
    if (path.empty()) return false;
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return isFolder(path);
}

std::mutex gBundleMutex;
std::optional<fs::path> gBundleFolderOverride;

fs::path bundleResourceFolder() {
    {
        std::lock_guard lock(gBundleMutex);
        if (gBundleFolderOverride) return *gBundleFolderOverride;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path() / ".." / "share" / "veyra";
}

}  // namespace

QVPath::QVPath(std::optional<std::string> runId) : runId_(std::move(runId)) {}

void QVPath::setBundleResourceFolderForTesting(std::optional<fs::path> folder) {
    std::lock_guard lock(gBundleMutex);
    gBundleFolderOverride = std::move(folder);
}

void QVPath::configContentPath(const std::string& path) {
    auto status = statusOf(path);
    if (fs::is_directory(status)) {
        contentPath_ = fs::path(path);
    } else if (!fs::exists(status)) {
        reportProblem("Content folder does not exist", path);
    } else {
        reportProblem("Content path exists as a file, not a directory", path);
    }
}

void QVPath::configTmpPath(const std::string& path) {
    auto status = statusOf(path);
    if (fs::is_directory(status)) {
        tmpPath_ = fs::path(path);
    } else if (fs::exists(status)) {
        reportProblem("TMP path exists as a file, not a directory", path);
    } else if (makeFolders(path)) {
        tmpPath_ = fs::path(path);
    } else {
        reportProblem("TMP folder creation failed", path);
    }
}

void QVPath::configShareParentPath(const std::string& path) {
    if (!runId_ || runId_->empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Share folder cannot be configured: runId is nil");
        return;
    }
    std::string runFolder = path + "/" + *runId_;
    auto status = statusOf(runFolder);
    if (fs::exists(status) && !fs::is_directory(status)) {
        reportProblem("Share path exists as a file, not a directory", runFolder);
        return;
    }
    std::shared_ptr<QVRunFolderLock> held;
    if (fs::exists(status)) {
        held = QVRunFolderLock::lock(runFolder);
    } else {
        held = QVRunFolderLock::createLocked(path, *runId_);
        if (!held) {
            reportProblem("Share folder creation failed", runFolder);
            return;
        }
    }
    runFolderLock_ = std::move(held);
    sharePath_ = fs::path(runFolder);
    shareParentPath_ = fs::path(path);
}

std::optional<std::string> QVPath::folderIn(const std::optional<fs::path>& root,
                                            const char* missingRoot, const char* name,
                                            const char* existsAsFile,
                                            const char* creationFailed) const {
    if (!root) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", missingRoot);
        return std::nullopt;
    }
    fs::path folder = *root / name;
    auto status = statusOf(folder);
    if (fs::is_directory(status)) return folder.string();
    if (fs::exists(status)) {
        reportProblem(existsAsFile, folder.string());
        return std::nullopt;
    }
    if (!makeFolders(folder)) {
        reportProblem(creationFailed, folder.string());
        return std::nullopt;
    }
    return folder.string();
}

std::optional<std::string> QVPath::fileIn(const std::optional<fs::path>& root,
                                          const char* missingRoot, const std::string& name,
                                          const char* existsAsFolder) const {
    if (!root) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", missingRoot);
        return std::nullopt;
    }
    fs::path file = *root / name;
    if (isFolder(file)) {
        reportProblem(existsAsFolder, file.string());
        return std::nullopt;
    }
    return file.string();
}

std::optional<std::string> QVPath::_contentDatabaseNamed(const std::string& name,
                                                         bool quiet) const {
    if (!contentPath_) {
        if (!quiet) QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", kContentNotConfigured);
        return std::nullopt;
    }
    fs::path file = *contentPath_ / (name + ".mmdb");
    auto status = statusOf(file);
    if (fs::is_directory(status)) {
        reportProblem("MaxMind database path exists as a directory, not a file", file.string());
        return std::nullopt;
    }
    if (!fs::exists(status)) {
        if (!quiet) reportProblem("MaxMind database not found", file.string());
        return std::nullopt;
    }
    return file.string();
}

std::optional<std::string> QVPath::databasePath(const std::string& name) const {
    if (auto own = _contentDatabaseNamed(name, true)) return own;
    fs::path folder = bundleResourceFolder();
    if (folder.empty()) return std::nullopt;
    fs::path shipped = folder / (name + ".mmdb");
    if (!existsAt(shipped)) return std::nullopt;
    return shipped.string();
}

std::optional<std::string> QVPath::GEOIPPath() const { return databasePath("GeoLite2-Country"); }

std::optional<std::string> QVPath::IPASNPath() const { return databasePath("GeoLite2-ASN"); }

std::optional<std::string> QVPath::MitMFolderPath() const {
    return folderIn(tmpPath_, kTmpNotConfigured, "MitM",
                    "MitM path exists as a file, not a directory", "MitM folder creation failed");
}

std::optional<std::string> QVPath::dumpDataFolder() const {
    return folderIn(sharePath_, kShareNotConfigured, "DUMP",
                    "Dump path exists as a file, not a directory", "Dump folder creation failed");
}

std::optional<std::string> QVPath::iconFolder() const {
    return folderIn(tmpPath_, kTmpNotConfigured, "ICON",
                    "ICON path exists as a file, not a directory", "ICON folder creation failed");
}

std::optional<std::string> QVPath::ruleSetFolder() const {
    return folderIn(tmpPath_, kTmpNotConfigured, "rule_sets",
                    "Rule-Set path exists as a file, not a directory",
                    "Rule-Set folder creation failed");
}

std::optional<std::string> QVPath::logPath() const {
    return fileIn(sharePath_, kShareNotConfigured,
                  QVTimerManager::sharedInstance().startTimeString() + ".log",
                  "Log path exists as a directory, not a file");
}

std::optional<std::string> QVPath::tunnelDBPath() const {
    return fileIn(sharePath_, kShareNotConfigured, "tunnel.db",
                  "Tunnel DB path exists as a directory, not a file");
}

std::optional<std::string> QVPath::communicationPath() const {
    return fileIn(tmpPath_, kTmpNotConfigured, "db.connect",
                  "Communication socket path exists as a directory, not a file");
}

std::optional<std::string> QVPath::sshKnownHostsPath() const {
    return fileIn(contentPath_ ? contentPath_ : shareParentPath_, kShareNotConfigured,
                  "ssh_known_hosts", "SSH known-hosts path exists as a directory, not a file");
}

std::optional<std::string> QVPath::controlTokenPath() const {
    if (!shareParentPath_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", kShareNotConfigured);
        return std::nullopt;
    }
    return (*shareParentPath_ / "control-token").string();
}

std::optional<std::string> QVPath::runMarkerPath() const {
    if (!shareParentPath_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", kShareNotConfigured);
        return std::nullopt;
    }
    return (*shareParentPath_ / "last-run.json").string();
}

std::optional<fs::path> QVPath::tailscaleCredentialFolderURL() const {
    if (contentPath_) return *contentPath_ / "tailscale";
    if (shareParentPath_) return *shareParentPath_ / "tailscale";
    if (sharePath_) return *sharePath_ / "tailscale";
    return std::nullopt;
}

std::optional<std::string> QVPath::tailscaleCredentialFolder() const {
    if (!contentPath_ && !shareParentPath_ && sharePath_) {
        reportProblem(
            "Tailscale credentials falling back to the per-run share folder \u2014 nodes will "
            "not persist across restarts",
            sharePath_->string());
    }
    auto folder = tailscaleCredentialFolderURL();
    if (!folder) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", kShareNotConfigured);
        return std::nullopt;
    }
    auto status = statusOf(*folder);
    if (fs::exists(status) && !fs::is_directory(status)) {
        reportProblem("Tailscale credential path exists as a file, not a directory",
                      folder->string());
        return std::nullopt;
    }
    if (!fs::exists(status) && !makePrivateFolders(*folder)) {
        reportProblem("Tailscale credential folder creation failed", folder->string());
        return std::nullopt;
    }
    if (::chmod(folder->c_str(), 0700) != 0) {
        reportProblem("Tailscale credential folder permission update failed", folder->string());
        return std::nullopt;
    }
    return folder->string();
}

std::optional<fs::path> QVPath::debugRootURLForName(const std::string& name) const {
    if (name == "share") return shareParentPath_;
    if (name == "tmp") return tmpPath_;
    if (name == "content") return contentPath_;
    return std::nullopt;
}
