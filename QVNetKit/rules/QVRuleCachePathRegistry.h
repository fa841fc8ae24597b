#pragma once
// The process-wide book of rule-set and domain-set cache files. Several rule
// reloads may publish the same file, a download may replace a file while
// lookups still read the old one, and files of earlier runs are found on disk
// at start: the registry counts who holds each file, knows which file is the
// current one of its set (its group: cache folder and mark), and deletes a
// file with its index companions only once it is no longer current and
// nobody holds it.
//
// Every public operation runs inside one recursive lock, file system work
// included; the registry calls nothing else while holding it. Paths are
// compared in their standardised form.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

struct QVRuleCachePathEntry {
    std::string path;
    std::string folder;
    std::string mark;
    double timestamp = 0;
    uint64_t publishedRefs = 0;
    uint64_t transientRefs = 0;
    bool retired = false;
    bool isRetired() const { return retired; }
};

class QVRuleCachePathRegistry {
public:
    static QVRuleCachePathRegistry& sharedRegistry();

    // Scans `folder` once per process: removes staging leftovers, index
    // files without their cache file and old bare-mark names, keeps the
    // newest cache file of each mark and makes it current.
    void prepareFolderIfNeeded(std::string_view folder);
    // Registers a file just written or found and takes a transient reference.
    bool pinDiscoveredPath(std::string_view path, std::string_view folder, std::string_view mark,
                           double timestamp);
    // A published record now refers to `newPath` instead of `oldPath`
    // (empty for a first publication, equal for a republication).
    bool replacePublishedPath(std::string_view oldPath, std::string_view newPath,
                              std::string_view folder, std::string_view mark, double timestamp);
    // A transient reference on a registered file; false when unregistered.
    bool acquireTransientPath(std::string_view path);
    void releaseTransientPath(std::string_view path);
    void releasePublishedPath(std::string_view path);
    // Retires a registered path without published references (and sweeps);
    // removes an unregistered path's files at once.
    void discardPathIfUnreferenced(std::string_view path);

    // Held while a discovered cache file gets its missing index, so two
    // discoveries never build the same index at once. Distinct from the
    // registry's own lock.
    std::mutex& discoveryMonitor() { return _discoveryMonitor; }

    // Copies of the entry of `path` and the current path of a group, for
    // inspection.
    std::optional<QVRuleCachePathEntry> entryForPath(std::string_view path) const;
    std::string currentPathForGroup(std::string_view folder, std::string_view mark) const;

    // Shared helpers of the rule-set cache names.
    static std::string _canonicalPath(std::string_view path);
    static bool isMark(std::string_view text);
    // A number written completely in decimal (no spaces, hex, inf or nan).
    static bool parseDecimal(std::string_view text, double* value);

    QVRuleCachePathRegistry(const QVRuleCachePathRegistry&) = delete;
    QVRuleCachePathRegistry& operator=(const QVRuleCachePathRegistry&) = delete;

private:
    QVRuleCachePathRegistry() = default;

    static std::string _groupKeyForFolder(std::string_view folder, std::string_view mark);
    QVRuleCachePathEntry& _entryForPathLocked(const std::string& path, std::string_view folder,
                                              std::string_view mark, double timestamp);
    void _makePathCurrentLocked(const std::string& path, const std::string& folder,
                                const std::string& mark);
    void _promoteNewestPathForGroupLocked(const std::string& groupKey);
    void _deleteRetiredZeroReferenceEntriesLocked();
    void _removeFilesForPathLocked(const std::string& path);
    void _setRetiredLocked(QVRuleCachePathEntry& entry, bool retired);

    mutable std::recursive_mutex _lock;
    std::mutex _discoveryMonitor;
    std::unordered_map<std::string, QVRuleCachePathEntry> _entries;
    std::unordered_map<std::string, std::string> _currentPathsByGroup;
    std::unordered_set<std::string> _preparedFolders;
    // Retired entries: the sweep has work only while some exist, so the
    // lookup path's release of a lease stays a map lookup.
    uint64_t retiredCount_ = 0;
};
