#include "QVRuleCachePathRegistry.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "QVRuleSetFile.h"

using namespace qv::detail;

namespace {

constexpr std::string_view kDomainSetIndexSuffix = ".domainset.sqlite";
constexpr std::string_view kRuleSetIndexSuffix = ".ruleset.sqlite";

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The canonical 8-4-4-4-12 text form, either letter case.
bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

// Already standard: absolute, no empty, "." or ".." component, no trailing
// separator. Most paths the registry sees were standardised before.
bool isStandardAbsolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

QVRuleCachePathRegistry& QVRuleCachePathRegistry::sharedRegistry() {
    // Lookups may still release leases while the process exits.
    static auto* const registry = new QVRuleCachePathRegistry();
    return *registry;
}

// ---- Names ------------------------------------------------------------------

std::string QVRuleCachePathRegistry::_canonicalPath(std::string_view path) {
    if (path.empty()) return {};
    if (isStandardAbsolute(path)) return std::string(path);
    std::string expanded(path);
    if (expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (home && *home) expanded = std::string(home) + expanded.substr(1);
    }
    std::string out = std::filesystem::path(expanded).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool QVRuleCachePathRegistry::isMark(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!isHex(c)) return false;
    }
    return true;
}

bool QVRuleCachePathRegistry::parseDecimal(std::string_view text, double* value) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    if (i != text.size()) return false;
    const std::string copy(text);
    char* end = nullptr;
    const double parsed = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return false;
    if (value) *value = parsed;
    return true;
}

std::string QVRuleCachePathRegistry::_groupKeyForFolder(std::string_view folder,
                                                        std::string_view mark) {
    return _canonicalPath(folder) + "\n" + std::string(mark);
}

// ---- Private steps (lock held) ----------------------------------------------

void QVRuleCachePathRegistry::_setRetiredLocked(QVRuleCachePathEntry& entry, bool retired) {
    if (entry.retired == retired) return;
    entry.retired = retired;
    if (retired) {
        ++retiredCount_;
    } else if (retiredCount_ > 0) {
        --retiredCount_;
    }
}

QVRuleCachePathEntry& QVRuleCachePathRegistry::_entryForPathLocked(const std::string& path,
                                                                   std::string_view folder,
                                                                   std::string_view mark,
                                                                   double timestamp) {
    auto it = _entries.find(path);
    if (it != _entries.end()) {
        auto& entry = it->second;
        if (!folder.empty()) entry.folder = _canonicalPath(folder);
        if (!mark.empty()) entry.mark = std::string(mark);
        if (timestamp > 0) entry.timestamp = timestamp;
        return entry;
    }
    QVRuleCachePathEntry entry;
    entry.path = path;
    entry.folder = _canonicalPath(folder);
    entry.mark = std::string(mark);
    entry.timestamp = timestamp;
    return _entries.emplace(path, std::move(entry)).first->second;
}

void QVRuleCachePathRegistry::_makePathCurrentLocked(const std::string& path,
                                                     const std::string& folder,
                                                     const std::string& mark) {
    const std::string group = _groupKeyForFolder(folder, mark);
    _currentPathsByGroup[group] = path;
    for (auto& [key, entry] : _entries) {
        if (_groupKeyForFolder(entry.folder, entry.mark) != group) continue;
        _setRetiredLocked(entry, key != path);
    }
}

void QVRuleCachePathRegistry::_promoteNewestPathForGroupLocked(const std::string& groupKey) {
    const QVRuleCachePathEntry* newest = nullptr;
    for (const auto& [key, entry] : _entries) {
        if (_groupKeyForFolder(entry.folder, entry.mark) != groupKey) continue;
        if (!ruleSetFileExists(entry.path)) continue;
        if (!newest || entry.timestamp > newest->timestamp ||
            (entry.timestamp == newest->timestamp && entry.path > newest->path)) {
            newest = &entry;
        }
    }
    if (!newest) {
        _currentPathsByGroup.erase(groupKey);
        return;
    }
    // Copies: making it current walks the entries.
    const std::string path = newest->path, folder = newest->folder, mark = newest->mark;
    _makePathCurrentLocked(path, folder, mark);
}

void QVRuleCachePathRegistry::_removeFilesForPathLocked(const std::string& path) {
    if (path.empty()) return;
    ruleSetRemoveFile(path);
    ruleSetRemoveFile(path + std::string(kDomainSetIndexSuffix));
    ruleSetRemoveFile(path + std::string(kRuleSetIndexSuffix));
}

void QVRuleCachePathRegistry::_deleteRetiredZeroReferenceEntriesLocked() {
    if (retiredCount_ == 0) return;
    std::vector<std::string> keys;
    keys.reserve(_entries.size());
    for (const auto& [key, entry] : _entries) keys.push_back(key);
    for (const auto& key : keys) {
        auto it = _entries.find(key);
        if (it == _entries.end()) continue;
        const auto& entry = it->second;
        if (!entry.retired || entry.publishedRefs != 0 || entry.transientRefs != 0) continue;
        const std::string group = _groupKeyForFolder(entry.folder, entry.mark);
        auto current = _currentPathsByGroup.find(group);
        const bool wasCurrent = current != _currentPathsByGroup.end() && current->second == key;
        if (wasCurrent) _currentPathsByGroup.erase(current);
        _removeFilesForPathLocked(key);
        _setRetiredLocked(it->second, false);
        _entries.erase(it);
        if (wasCurrent) _promoteNewestPathForGroupLocked(group);
    }
}

// ---- Public operations ------------------------------------------------------

void QVRuleCachePathRegistry::prepareFolderIfNeeded(std::string_view folderText) {
    const std::string folder = _canonicalPath(folderText);
    if (folder.empty()) return;
    std::lock_guard lock(_lock);
    if (!_preparedFolders.insert(folder).second) return;

    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }

    struct Found {
        std::string path;
        double timestamp;
    };
    std::map<std::string, std::vector<Found>> byMark;
    std::vector<std::string> indexNames;
    for (const auto& name : names) {
        const std::string full = folder + "/" + name;
        if (endsWith(name, ".tmp")) {
            ruleSetRemoveFile(full);
            continue;
        }
        if (!name.empty() && name[0] == '.' && name.find(".tmp.") != std::string::npos) {
            ruleSetRemoveFile(full);
            continue;
        }
        if (endsWith(name, kDomainSetIndexSuffix) || endsWith(name, kRuleSetIndexSuffix)) {
            indexNames.push_back(name);
            continue;
        }
        std::vector<std::string_view> parts;
        std::string_view rest(name);
        while (true) {
            const size_t cut = rest.find('_');
            parts.push_back(rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        double timestamp = 0;
        const bool valid = (parts.size() == 2 || parts.size() == 3) && isMark(parts[0]) &&
                           parseDecimal(parts[1], &timestamp) && timestamp > 0 &&
                           (parts.size() == 2 || isUUIDText(parts[2]));
        if (valid) {
            byMark[std::string(parts[0])].push_back({full, timestamp});
        } else if (isMark(name)) {
            _removeFilesForPathLocked(full);
        }
    }

    for (auto& [mark, files] : byMark) {
        const Found* newest = &files.front();
        for (const auto& file : files) {
            if (file.timestamp > newest->timestamp ||
                (file.timestamp == newest->timestamp && file.path > newest->path)) {
                newest = &file;
            }
        }
        _entryForPathLocked(newest->path, folder, mark, newest->timestamp);
        _makePathCurrentLocked(newest->path, folder, mark);
        for (const auto& file : files) {
            if (file.path == newest->path) continue;
            _removeFilesForPathLocked(file.path);
            if (auto it = _entries.find(file.path); it != _entries.end()) {
                _setRetiredLocked(it->second, false);
                _entries.erase(it);
            }
        }
    }

    for (const auto& name : indexNames) {
        const size_t suffix = endsWith(name, kDomainSetIndexSuffix) ? kDomainSetIndexSuffix.size()
                                                                    : kRuleSetIndexSuffix.size();
        const std::string owner = folder + "/" + name.substr(0, name.size() - suffix);
        if (!ruleSetFileExists(owner)) ruleSetRemoveFile(folder + "/" + name);
    }
}

bool QVRuleCachePathRegistry::pinDiscoveredPath(std::string_view pathText, std::string_view folder,
                                                std::string_view mark, double timestamp) {
    const std::string path = _canonicalPath(pathText);
    if (path.empty() || folder.empty() || mark.empty()) return false;
    std::lock_guard lock(_lock);
    if (!ruleSetFileExists(path)) return false;
    auto& entry = _entryForPathLocked(path, folder, mark, timestamp);
    const std::string group = _groupKeyForFolder(entry.folder, entry.mark);
    auto current = _currentPathsByGroup.find(group);
    if (current == _currentPathsByGroup.end()) {
        const std::string entryFolder = entry.folder, entryMark = entry.mark;
        _makePathCurrentLocked(path, entryFolder, entryMark);
    } else if (current->second != path) {
        _setRetiredLocked(entry, true);
    }
    _entries.at(path).transientRefs += 1;
    return true;
}

bool QVRuleCachePathRegistry::replacePublishedPath(std::string_view oldPathText,
                                                   std::string_view newPathText,
                                                   std::string_view folder, std::string_view mark,
                                                   double timestamp) {
    const std::string newPath = _canonicalPath(newPathText);
    const std::string oldPath = _canonicalPath(oldPathText);
    if (newPath.empty() || folder.empty() || mark.empty()) return false;
    std::lock_guard lock(_lock);
    if (!ruleSetFileExists(newPath)) return false;
    auto* entry = &_entryForPathLocked(newPath, folder, mark, timestamp);
    const bool republication = !oldPath.empty() && oldPath == newPath;
    if (republication) {
        if (entry->publishedRefs == 0) entry->publishedRefs = 1;
    } else {
        entry->publishedRefs += 1;
    }

    const std::string group = _groupKeyForFolder(entry->folder, entry->mark);
    bool makeCurrent = true;
    auto current = _currentPathsByGroup.find(group);
    if (current != _currentPathsByGroup.end()) {
        auto currentEntry = _entries.find(current->second);
        if (currentEntry != _entries.end()) {
            if (!ruleSetFileExists(currentEntry->second.path)) {
                _setRetiredLocked(currentEntry->second, true);
                _currentPathsByGroup.erase(current);
            } else if (current->second == newPath) {
            } else if (!republication && (timestamp > currentEntry->second.timestamp ||
                                          (timestamp == currentEntry->second.timestamp &&
                                           newPath > currentEntry->second.path))) {
            } else {
                _setRetiredLocked(*entry, true);
                makeCurrent = false;
            }
        }
    }
    if (makeCurrent) {
        const std::string entryFolder = entry->folder, entryMark = entry->mark;
        _makePathCurrentLocked(newPath, entryFolder, entryMark);
    }
    if (!republication && !oldPath.empty()) {
        auto old = _entries.find(oldPath);
        if (old != _entries.end() && old->second.publishedRefs > 0) old->second.publishedRefs -= 1;
    }
    _deleteRetiredZeroReferenceEntriesLocked();
    return true;
}

bool QVRuleCachePathRegistry::acquireTransientPath(std::string_view pathText) {
    const std::string path = _canonicalPath(pathText);
    if (path.empty()) return false;
    std::lock_guard lock(_lock);
    auto it = _entries.find(path);
    if (it == _entries.end()) return false;
    it->second.transientRefs += 1;
    return true;
}

void QVRuleCachePathRegistry::releaseTransientPath(std::string_view pathText) {
    const std::string path = _canonicalPath(pathText);
    if (path.empty()) return;
    std::lock_guard lock(_lock);
    auto it = _entries.find(path);
    if (it != _entries.end() && it->second.transientRefs > 0) it->second.transientRefs -= 1;
    _deleteRetiredZeroReferenceEntriesLocked();
}

void QVRuleCachePathRegistry::releasePublishedPath(std::string_view pathText) {
    const std::string path = _canonicalPath(pathText);
    if (path.empty()) return;
    std::lock_guard lock(_lock);
    auto it = _entries.find(path);
    if (it != _entries.end() && it->second.publishedRefs > 0) it->second.publishedRefs -= 1;
    _deleteRetiredZeroReferenceEntriesLocked();
}

void QVRuleCachePathRegistry::discardPathIfUnreferenced(std::string_view pathText) {
    const std::string path = _canonicalPath(pathText);
    if (path.empty()) return;
    std::lock_guard lock(_lock);
    auto it = _entries.find(path);
    if (it == _entries.end()) {
        _removeFilesForPathLocked(path);
        return;
    }
    if (it->second.publishedRefs == 0) _setRetiredLocked(it->second, true);
    _deleteRetiredZeroReferenceEntriesLocked();
}

std::optional<QVRuleCachePathEntry> QVRuleCachePathRegistry::entryForPath(
    std::string_view pathText) const {
    const std::string path = _canonicalPath(pathText);
    std::lock_guard lock(_lock);
    auto it = _entries.find(path);
    if (it == _entries.end()) return std::nullopt;
    return it->second;
}

std::string QVRuleCachePathRegistry::currentPathForGroup(std::string_view folder,
                                                         std::string_view mark) const {
    std::lock_guard lock(_lock);
    auto it = _currentPathsByGroup.find(_groupKeyForFolder(folder, mark));
    return it == _currentPathsByGroup.end() ? std::string() : it->second;
}
