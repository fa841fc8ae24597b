#pragma once
// The folder layout of one engine run. The run manager makes one per fresh
// run with the run identifier and configures its three roots, in the order
// content, temporary, share:
//
//   content root  lasting data: databases, Tailscale credentials
//   tmp root      sockets and caches shared by all runs
//   share root    the control token and run marker; each run gets its own
//                 folder <share root>/<run id> for its log, record database
//                 and dumps
//
// Every other component asks the run's layout for its paths. A path that
// cannot be had answers nothing and is reported to the log; callers decide
// what a missing path means for their feature. Folders are made on demand,
// on each call that finds them missing; nothing is ever deleted.
//
// The layout holds its run folder's lock (QVRunFolderLock) for as long as it
// lives, and copies share it: other processes trimming the run history leave
// the folder alone meanwhile.
//
// No lock: the layout is configured before the engine's components start and
// only read afterwards. Concurrent folder calls may both create the folder;
// both then answer its path.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "QVLogManager.h"

class QVRunFolderLock;

class QVPath : public QVLogProtocol {
public:
    // A layout with no roots yet. Without a run identifier (nullopt or empty)
    // the share root cannot be configured.
    explicit QVPath(std::optional<std::string> runId);

    // Accepts an existing folder only; never creates it.
    void configContentPath(const std::string& path);
    // Creates the folder (with its parents) when missing.
    void configTmpPath(const std::string& path);
    // Makes "<path>/<run id>" the run folder, creating it when missing, and
    // locks it. An existing folder is taken as it is, locked when it can be.
    void configShareParentPath(const std::string& path);
    // Whether this layout holds its run folder's lock.
    bool holdsRunFolderLock() const { return runFolderLock_ != nullptr; }

    // "<name>.mmdb" in the content root, when a file is there. quiet leaves
    // out the reports of a missing root or database (never of a folder in
    // the database's place).
    std::optional<std::string> _contentDatabaseNamed(const std::string& name, bool quiet) const;

    // A country or AS-number database in the content root wins over the one
    // shipped with the application.
    std::optional<std::string> GEOIPPath() const;
    std::optional<std::string> IPASNPath() const;

    // Folders, made when missing.
    std::optional<std::string> MitMFolderPath() const;
    std::optional<std::string> dumpDataFolder() const;
    std::optional<std::string> iconFolder() const;
    std::optional<std::string> ruleSetFolder() const;

    // Files: the path whether or not the file exists; nothing is created.
    // The log file is named after the engine clock's start time.
    std::optional<std::string> logPath() const;
    std::optional<std::string> tunnelDBPath() const;
    std::optional<std::string> communicationPath() const;
    std::optional<std::string> controlTokenPath() const;
    std::optional<std::string> runMarkerPath() const;

    // "ssh_known_hosts" in the content root, else in the share root: where
    // SSH policies without pinned keys remember the host key each server
    // showed first. Lasting data, so never the per-run folder.
    std::optional<std::string> sshKnownHostsPath() const;

    // "tailscale" in the content root, else the share root, else the run folder.
    std::optional<std::filesystem::path> tailscaleCredentialFolderURL() const;
    // The same folder, made when missing and always set to owner-only (0700).
    std::optional<std::string> tailscaleCredentialFolder() const;

    // "share", "tmp" or "content" (exactly) -> that root; anything else none.
    std::optional<std::filesystem::path> debugRootURLForName(const std::string& name) const;

    const std::optional<std::string>& runId() const { return runId_; }
    void setRunId(std::optional<std::string> runId) { runId_ = std::move(runId); }
    const std::optional<std::filesystem::path>& contentPath() const { return contentPath_; }
    void setContentPath(std::optional<std::filesystem::path> p) { contentPath_ = std::move(p); }
    const std::optional<std::filesystem::path>& tmpPath() const { return tmpPath_; }
    void setTmpPath(std::optional<std::filesystem::path> p) { tmpPath_ = std::move(p); }
    // This run's folder: the share root plus the run identifier.
    const std::optional<std::filesystem::path>& sharePath() const { return sharePath_; }
    void setSharePath(std::optional<std::filesystem::path> p) { sharePath_ = std::move(p); }
    const std::optional<std::filesystem::path>& shareParentPath() const { return shareParentPath_; }
    void setShareParentPath(std::optional<std::filesystem::path> p) {
        shareParentPath_ = std::move(p);
    }

    // The folder holding the resources shipped with the application
    // (<executable folder>/../share/veyra). Tests point it elsewhere;
    // nullopt restores the default.
    static void setBundleResourceFolderForTesting(std::optional<std::filesystem::path> folder);

private:
    std::optional<std::string> folderIn(const std::optional<std::filesystem::path>& root,
                                        const char* missingRoot, const char* name,
                                        const char* existsAsFile, const char* creationFailed) const;
    std::optional<std::string> fileIn(const std::optional<std::filesystem::path>& root,
                                      const char* missingRoot, const std::string& name,
                                      const char* existsAsFolder) const;
    std::optional<std::string> databasePath(const std::string& name) const;

    std::optional<std::string> runId_;
    std::optional<std::filesystem::path> contentPath_;
    std::optional<std::filesystem::path> tmpPath_;
    std::optional<std::filesystem::path> sharePath_;
    std::optional<std::filesystem::path> shareParentPath_;
    std::shared_ptr<QVRunFolderLock> runFolderLock_;
};
