// The rule-set manager itself: its monitor and generation, the published
// records, cache file names, finding a cache file left by an earlier run, the
// pipeline that turns a fetched file into a published cache file with its
// index, preloading, and clean-up.

#include "QVRuleSetManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "QVDataExtensions.h"
#include "QVDomainSetIndex.h"
#include "QVQueueManager.h"
#include "QVRule.h"
#include "QVRuleCachePathRegistry.h"
#include "QVRuleManager.h"
#include "QVRuleSetFile.h"
#include "QVRuleSetIndex.h"
#include "QVUtils.h"

using namespace qv::detail;

namespace {

constexpr std::string_view kDomainSetIndexSuffix = ".domainset.sqlite";
constexpr std::string_view kRuleSetIndexSuffix = ".ruleset.sqlite";
// Preloaded rules cost about a kilobyte each; a set with more lines than
// this is answered from its index instead of being held in memory.
constexpr size_t kMaximumPreloadedRules = 100000;

// Moves a file, copying across file systems (downloads land in the system's
// temporary folder). The destination must not exist.
bool moveFile(const std::string& from, const std::string& to, std::string* error) {
    if (ruleSetFileExists(to)) {
        if (error) *error = "the destination exists";
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    std::error_code code;
    std::filesystem::copy_file(from, to, code);
    if (code) {
        if (error) *error = code.message();
        ruleSetRemoveFile(to);
        return false;
    }
    ruleSetRemoveFile(from);
    return true;
}

uint64_t nextGeneration(uint64_t generation) {
    return generation == UINT64_MAX ? generation + 2 : generation + 1;
}

// The cache-key bit of a rule-set line's keyword.
uint64_t keywordBit(std::string_view keyword) {
    if (keyword == "SRC-IP") return 1;
    if (keyword == "SRC-PORT") return 2;
    if (keyword == "IN-PORT") return 4;
    if (keyword == "URL-REGEX") return 8;
    if (keyword == "USER-AGENT") return 16;
    if (keyword == "DEST-PORT" || keyword == "DST-PORT") return 64;
    return 0;
}

// Whether `option` (lower case) appears in `line`, in any letter case.
bool containsOption(std::string_view line, std::string_view option) {
    if (line.size() < option.size()) return false;
    for (size_t i = 0; i + option.size() <= line.size(); ++i) {
        size_t k = 0;
        while (k < option.size() &&
               char(std::tolower(static_cast<unsigned char>(line[i + k]))) == option[k]) {
            ++k;
        }
        if (k == option.size()) return true;
    }
    return false;
}

bool containsExtendedMatching(std::string_view line) {
    return containsOption(line, "extended-matching");
}

// Whether a line of keyword `keyword` may test the address that resolving
// a name gives. Logical lines count when a kind that can is named in them.
bool lineTestsResolvedAddress(std::string_view keyword, std::string_view line) {
    if (keyword == "IP-CIDR" || keyword == "IP-CIDR6" || keyword == "GEOIP" ||
        keyword == "IP-ASN") {
        return !containsOption(line, "no-resolve") || containsOption(line, "requires-resolve");
    }
    if (keyword == "AND" || keyword == "OR" || keyword == "NOT") {
        for (std::string_view kind :
             {"ip-cidr", "geoip", "ip-asn", "hostname-type", "script", "rule-set"}) {
            if (containsOption(line, kind)) return true;
        }
        return false;
    }
    return keyword == "HOSTNAME-TYPE" || keyword == "SCRIPT" || keyword == "RULE-SET";
}

// Whether a line of keyword `keyword` may test the client's process.
bool lineTestsProcess(std::string_view keyword, std::string_view line) {
    if (keyword == "PROCESS-NAME" || keyword == "PROCESS-NAME-REGEX" ||
        keyword == "PROCESS-PATH" || keyword == "SCRIPT" || keyword == "RULE-SET") {
        return true;
    }
    if (keyword == "AND" || keyword == "OR" || keyword == "NOT") {
        for (std::string_view kind : {"process-", "script", "rule-set"}) {
            if (containsOption(line, kind)) return true;
        }
    }
    return false;
}

}  // namespace

// ---- Creation and release -------------------------------------------------------

std::shared_ptr<QVRuleSetManager> QVRuleSetManager::create(std::string folder,
                                                           bool preloadRuleSetRules,
                                                           std::weak_ptr<QVRuleManager> owner) {
    std::shared_ptr<QVRuleSetManager> manager(
        new QVRuleSetManager(std::move(folder), preloadRuleSetRules, std::move(owner)));
    QVRuleCachePathRegistry::sharedRegistry().prepareFolderIfNeeded(manager->_localCachePath);
    return manager;
}

QVRuleSetManager::QVRuleSetManager(std::string folder, bool preload,
                                   std::weak_ptr<QVRuleManager> owner)
    : _localCachePath(std::move(folder)),
      _owner(std::move(owner)),
      _hasOwner(!_owner.expired()),
      _ruleSetQueue(QVQueueManager::createQueueWithLabel("QV.RuleSet.Queue")),
      _preloadRuleSetRules(preload) {}

QVRuleSetManager::~QVRuleSetManager() {
    std::unordered_map<std::string, QVRuleSetInfoPtr> infos;
    {
        std::lock_guard lock(_monitor);
        infos = _ruleSetInfos;
    }
    auto& registry = QVRuleCachePathRegistry::sharedRegistry();
    for (const auto& [mark, info] : infos) {
        if (info) registry.releasePublishedPath(info->file);
    }
}

void QVRuleSetManager::invalidateRuleCaches() const {
    if (auto owner = _owner.lock()) {
        owner->_invalidateRuleCaches();
    } else if (!_hasOwner) {
        QVRuleManager::sharedInstance()._invalidateRuleCaches();
    }
}

QVRuleSetManager::ProviderRegistry QVRuleSetManager::ruleProviders() const {
    if (auto owner = _owner.lock()) return owner->ruleProviders();
    return _hasOwner ? ProviderRegistry() : QVRuleManager::sharedInstance().ruleProviders();
}

// ---- Monitor and generation ---------------------------------------------------------

void QVRuleSetManager::setPreloadRuleSetRules(bool preload) {
    std::lock_guard lock(_monitor);
    _preloadRuleSetRules = preload;
}

bool QVRuleSetManager::_shouldPreloadRuleSetRules() const {
    std::lock_guard lock(_monitor);
    return _preloadRuleSetRules;
}

uint64_t QVRuleSetManager::_currentGeneration() const {
    std::lock_guard lock(_monitor);
    return _generation;
}

bool QVRuleSetManager::_isGenerationCurrent(uint64_t generation) const {
    std::lock_guard lock(_monitor);
    return _generation == generation;
}

void QVRuleSetManager::advanceGeneration() {
    std::lock_guard lock(_monitor);
    _generation = nextGeneration(_generation);
}

void QVRuleSetManager::clearWorkLists() {
    _processRules.clear();
    _updatingRules.clear();
    _pendingProviders.clear();
}

void QVRuleSetManager::cleanAll() {
    advanceGeneration();
    _ruleSetQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->clearWorkLists();
    });
}

void QVRuleSetManager::invalidatePendingOperations() {
    advanceGeneration();
    QVUtils::runBlockInQueue(
        _ruleSetQueue, [this] { clearWorkLists(); }, false);
}

// ---- Published records ----------------------------------------------------------------

QVRuleSetInfoPtr QVRuleSetManager::_ruleSetInfoForMark(std::string_view mark) const {
    if (mark.empty()) return nullptr;
    std::lock_guard lock(_monitor);
    auto it = _ruleSetInfos.find(std::string(mark));
    return it == _ruleSetInfos.end() ? nullptr : it->second;
}

QVRuleSetInfoPtr QVRuleSetManager::_acquireRuleSetInfoForMark(std::string_view mark,
                                                              std::string_view expectedFile,
                                                              uint64_t generation,
                                                              bool requireCurrentGeneration,
                                                              std::string* leasedPath) {
    if (mark.empty()) return nullptr;
    std::lock_guard lock(_monitor);
    if (requireCurrentGeneration && generation != _generation) return nullptr;
    auto it = _ruleSetInfos.find(std::string(mark));
    if (it == _ruleSetInfos.end() || !it->second) return nullptr;
    const auto& info = it->second;
    if (info->file.empty()) return nullptr;
    if (!expectedFile.empty() && expectedFile != info->file) return nullptr;
    if (requireCurrentGeneration && info->generation != generation) return nullptr;
    if (!QVRuleCachePathRegistry::sharedRegistry().acquireTransientPath(info->file)) return nullptr;
    if (leasedPath) *leasedPath = info->file;
    return info;
}

bool QVRuleSetManager::_publishRuleSetInfo(const QVRuleSetInfoPtr& info, std::string_view mark,
                                           uint64_t generation, std::string_view expectedFile,
                                           std::string* previousFile) {
    if (!info || mark.empty()) return false;
    std::lock_guard lock(_monitor);
    if (generation != _generation) return false;
    const std::string key(mark);
    auto it = _ruleSetInfos.find(key);
    const QVRuleSetInfoPtr current = it == _ruleSetInfos.end() ? nullptr : it->second;
    if (!expectedFile.empty() && (!current || current->file != expectedFile)) return false;
    const std::string currentFile = current ? current->file : std::string();
    if (previousFile) *previousFile = currentFile;
    if (!QVRuleCachePathRegistry::sharedRegistry().replacePublishedPath(
            currentFile, info->file, _localCachePath, key, info->timestamp)) {
        return false;
    }
    _ruleSetInfos[key] = info;
    return true;
}

QVRuleSetInfoPtr QVRuleSetManager::_ruleSetInfoWithFilePath(const std::string& path,
                                                            bool isDomainSet,
                                                            const std::string& source,
                                                            double timestamp,
                                                            uint64_t generation) const {
    if (path.empty()) return nullptr;
    auto info = std::make_shared<QVRuleSetInfo>();
    info->file = path;
    info->isDomainSet = isDomainSet;
    info->timestamp = timestamp;
    info->generation = generation;
    info->source = source;
    if (isDomainSet) {
        info->testsResolvedAddress = false;
        info->testsProcess = false;
        info->domainSetIndexPath = _domainSetIndexPathForRuleFile(path);
        if (ruleSetFileExists(info->domainSetIndexPath)) {
            info->domainSetIndex = QVDomainSetIndex::initWithPath(info->domainSetIndexPath);
        }
    } else {
        info->cacheKeyFieldMask =
            cacheKeyFieldMaskOfFile(path, &info->testsResolvedAddress, &info->testsProcess);
        info->ruleSetIndexPath = QVRuleSetIndex::indexPathForRuleFile(path);
        if (ruleSetFileExists(info->ruleSetIndexPath)) {
            info->ruleSetIndex = QVRuleSetIndex::initWithPath(info->ruleSetIndexPath);
        }
    }
    return info;
}

uint64_t QVRuleSetManager::aggregatedCacheKeyFieldMask() const {
    std::unordered_map<std::string, QVRuleSetInfoPtr> infos;
    {
        std::lock_guard lock(_monitor);
        infos = _ruleSetInfos;
    }
    uint64_t mask = 0;
    for (const auto& [mark, info] : infos) {
        if (info) mask |= info->cacheKeyFieldMask;
    }
    return mask;
}

bool QVRuleSetManager::ruleSetTestsResolvedAddress(const QVRule& outer) const {
    if (outer.type() == QVRuleTypeDomainSet) return false;
    auto info = _ruleSetInfoForMark(markOfRule(outer));
    return info && !info->isDomainSet && info->testsResolvedAddress;
}

bool QVRuleSetManager::ruleSetTestsProcess(const QVRule& outer) const {
    if (outer.type() == QVRuleTypeDomainSet) return false;
    auto info = _ruleSetInfoForMark(markOfRule(outer));
    return info && !info->isDomainSet && info->testsProcess;
}

// ---- Names and values -------------------------------------------------------------------

std::string QVRuleSetManager::markForText(std::string_view text) {
    return sha1String(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string QVRuleSetManager::markOfRule(const QVRule& rule) {
    std::string mark = rule.ruleSetMark();
    return mark.empty() ? markForText(rule.content()) : mark;
}

std::string QVRuleSetManager::_domainSetIndexPathForRuleFile(const std::string& path) {
    return path + std::string(kDomainSetIndexSuffix);
}

double QVRuleSetManager::_timestampForCacheFileName(std::string_view name, std::string_view mark) {
    if (mark.empty() || name.size() <= mark.size() || !name.starts_with(mark) ||
        name[mark.size()] != '_') {
        return 0;
    }
    std::string_view rest = name.substr(mark.size() + 1);
    rest = rest.substr(0, rest.find('_'));
    double value = 0;
    if (!QVRuleCachePathRegistry::parseDecimal(rest, &value) || !(value > 0)) return 0;
    return value;
}

uint64_t QVRuleSetManager::cacheKeyFieldMaskOfFile(const std::string& path) {
    return cacheKeyFieldMaskOfFile(path, nullptr);
}

uint64_t QVRuleSetManager::cacheKeyFieldMaskOfFile(const std::string& path,
                                                   bool* testsResolvedAddress,
                                                   bool* testsProcess) {
    uint64_t mask = 0;
    bool address = false;
    bool process = false;
    readRuleSetFileLines(path, [&](std::string_view line, bool) {
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::string_view rest = line.substr(i);
        if (rest.starts_with("#") || rest.starts_with("//")) return true;
        char keyword[24];
        size_t length = 0;
        bool tooLong = false;
        for (char c : rest) {
            if (c == ',') {
                if (length > 0 && !tooLong) {
                    const std::string_view word(keyword, length);
                    mask |= keywordBit(word);
                    if (testsResolvedAddress && !address) {
                        address = lineTestsResolvedAddress(word, rest);
                    }
                    if (testsProcess && !process) process = lineTestsProcess(word, rest);
                }
                break;
            }
            if (c == '\r' || c == '\n') break;
            if (c == ' ' || c == '\t') continue;
            if (length == 23) {
                tooLong = true;
                continue;
            }
            keyword[length++] = char(std::toupper(static_cast<unsigned char>(c)));
        }
        if (containsExtendedMatching(rest)) mask |= 32;
        return mask != 127 || (testsResolvedAddress && !address) || (testsProcess && !process);
    });
    if (testsResolvedAddress) *testsResolvedAddress = address;
    if (testsProcess) *testsProcess = process;
    return mask;
}

std::string QVRuleSetManager::sizeText(uint64_t bytes) {
    constexpr uint64_t kMiB = 1048576;
    if (bytes > kMiB - 1 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + "MB";
    return std::to_string(bytes / 1024) + "KB";
}

std::mutex& QVRuleSetManager::providerStateMutex() {
    static std::mutex mutex;
    return mutex;
}

// ---- Finding a cache file of an earlier run ----------------------------------------------

bool QVRuleSetManager::_loadLocalCacheOfMark(const std::string& mark, const std::string& source,
                                             bool isDomainSet, int64_t updateInterval,
                                             uint64_t generation) {
    if (!_isGenerationCurrent(generation)) return false;
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(_localCachePath, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    const double time = ruleSetNow();
    std::string chosen;
    double chosenTimestamp = 0;
    for (const auto& name : names) {
        if (name.ends_with(kDomainSetIndexSuffix) || name.ends_with(kRuleSetIndexSuffix) ||
            name.ends_with(".tmp") || name == mark || !name.starts_with(mark + "_")) {
            continue;
        }
        const double timestamp = _timestampForCacheFileName(name, mark);
        if (timestamp == 0) continue;
        if (updateInterval >= 1 && time - timestamp > double(updateInterval)) continue;
        if (timestamp > chosenTimestamp) {
            chosen = name;
            chosenTimestamp = timestamp;
        }
    }
    if (chosen.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelInfo, "No rule-set cache found");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "No cache for set %s", source.c_str());
        return false;
    }
    if (!_isGenerationCurrent(generation)) return false;
    const std::string path = _localCachePath + "/" + chosen;
    auto& registry = QVRuleCachePathRegistry::sharedRegistry();
    if (!registry.pinDiscoveredPath(path, _localCachePath, mark, chosenTimestamp)) return false;
    {
        std::lock_guard building(registry.discoveryMonitor());
        if (isDomainSet) {
            const std::string indexPath = _domainSetIndexPathForRuleFile(path);
            if (!ruleSetFileExists(indexPath))
                QVDomainSetIndex::buildIndexForRuleFile(path, indexPath);
        } else if (!_shouldPreloadRuleSetRules()) {
            const std::string indexPath = QVRuleSetIndex::indexPathForRuleFile(path);
            if (!QVRuleSetIndex::indexAtPathIsCurrent(indexPath)) {
                QVRuleSetIndex::buildIndexForRuleFile(path, indexPath);
            }
        }
    }
    auto info = _ruleSetInfoWithFilePath(path, isDomainSet, source, chosenTimestamp, generation);
    const bool published = _publishRuleSetInfo(info, mark, generation, {}, nullptr);
    if (published) {
        invalidateRuleCaches();
        _schedulePreloadForMark(mark, path, isDomainSet, generation);
    }
    registry.releaseTransientPath(path);
    return published;
}

// ---- From a fetched file to a published cache file ----------------------------------------

void QVRuleSetManager::_removeRuleCacheAtPath(const std::string& path) {
    if (path.empty()) return;
    ruleSetRemoveFile(path);
    ruleSetRemoveFile(_domainSetIndexPathForRuleFile(path));
    ruleSetRemoveFile(QVRuleSetIndex::indexPathForRuleFile(path));
}

bool QVRuleSetManager::_writeRulesOfMark(const std::string& mark, bool isDomainSet,
                                         const std::string& filePath, const std::string& source,
                                         uint64_t generation) {
    if (filePath.empty() || mark.empty() || !_isGenerationCurrent(generation)) {
        ruleSetRemoveFile(filePath);
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(_localCachePath, ignored);
    const std::string uuid = QVUtils::newUUIDString();
    const double time = ruleSetNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.6f", time);
    const std::string finalPath = _localCachePath + "/" + mark + "_" + stamp + "_" + uuid;
    const std::string stagingPath = _localCachePath + "/." + mark + "." + uuid + ".tmp";
    const std::string stagingDomainIndex = _domainSetIndexPathForRuleFile(stagingPath);
    const std::string stagingRuleIndex = QVRuleSetIndex::indexPathForRuleFile(stagingPath);

    std::string error;
    if (!moveFile(filePath, stagingPath, &error)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule-set cache staging failed: %s", error.c_str());
        ruleSetRemoveFile(filePath);
        return false;
    }
    if (isDomainSet) {
        if (!QVDomainSetIndex::buildIndexForRuleFile(stagingPath, stagingDomainIndex)) {
            ruleSetRemoveFile(stagingDomainIndex);
        }
    } else if (!_shouldPreloadRuleSetRules()) {
        if (!QVRuleSetIndex::buildIndexForRuleFile(stagingPath, stagingRuleIndex)) {
            ruleSetRemoveFile(stagingRuleIndex);
        }
    }
    if (!_isGenerationCurrent(generation)) {
        _removeRuleCacheAtPath(stagingPath);
        return false;
    }
    // The cache file goes first: an index without its file is never seen.
    if (!moveFile(stagingPath, finalPath, &error)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule-set cache publish failed: %s", error.c_str());
        _removeRuleCacheAtPath(stagingPath);
        return false;
    }
    if (ruleSetFileExists(stagingDomainIndex) &&
        !moveFile(stagingDomainIndex, _domainSetIndexPathForRuleFile(finalPath), &error)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule-set index publish failed: %s", error.c_str());
        ruleSetRemoveFile(stagingDomainIndex);
    }
    if (ruleSetFileExists(stagingRuleIndex) &&
        !moveFile(stagingRuleIndex, QVRuleSetIndex::indexPathForRuleFile(finalPath), &error)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "RULE-SET index publish failed: %s", error.c_str());
        ruleSetRemoveFile(stagingRuleIndex);
    }

    auto& registry = QVRuleCachePathRegistry::sharedRegistry();
    if (!registry.pinDiscoveredPath(finalPath, _localCachePath, mark, time)) {
        registry.discardPathIfUnreferenced(finalPath);
        return false;
    }
    auto info = _ruleSetInfoWithFilePath(finalPath, isDomainSet, source, time, generation);
    bool published = _publishRuleSetInfo(info, mark, generation, {}, nullptr);
    if (published) {
        _schedulePreloadForMark(mark, finalPath, isDomainSet, generation);
        invalidateRuleCaches();
    } else {
        registry.discardPathIfUnreferenced(finalPath);
    }
    registry.releaseTransientPath(finalPath);
    return published;
}

// ---- Preloading -----------------------------------------------------------------------

std::vector<std::shared_ptr<QVRule>> QVRuleSetManager::_readRulesOfFile(const std::string& path,
                                                                        bool isDomainSet,
                                                                        size_t limit,
                                                                        bool* complete) {
    std::vector<std::shared_ptr<QVRule>> rules;
    bool all = true;
    readRuleSetFileLines(path, [&](std::string_view raw, bool usable) {
        if (!usable) return true;
        const std::string_view line = ruleSetLineTrimmedOfLineBreaks(raw);
        if (ruleSetLineHoldsNoEntry(line)) return true;
        if (rules.size() >= limit) {
            all = false;
            return false;
        }
        std::shared_ptr<QVRule> rule = isDomainSet
                                           ? QVRule::createWithFastDomainSetValue(line, "UNKNOWN")
                                           : QVRule::createWithFastString(line, "UNKNOWN");
        if (rule) rules.push_back(std::move(rule));
        return true;
    });
    if (complete) *complete = all;
    return rules;
}

void QVRuleSetManager::_schedulePreloadForMark(const std::string& mark, const std::string& filePath,
                                               bool isDomainSet, uint64_t generation) {
    if (!_shouldPreloadRuleSetRules()) return;
    QVQueueManager::executeOnQueueAsynchronizedly(
        [weak = weak_from_this(), mark, filePath, isDomainSet, generation] {
            auto self = weak.lock();
            if (!self) return;
            auto& registry = QVRuleCachePathRegistry::sharedRegistry();
            auto info = self->_acquireRuleSetInfoForMark(mark, filePath, generation, true, nullptr);
            if (!info) return;
            // A domain set with its index is never matched from memory: holding
            // its names as rules would only cost memory.
            if (isDomainSet && info->domainSetIndex && info->domainSetIndex->usable()) {
                registry.releaseTransientPath(filePath);
                return;
            }
            bool complete = true;
            auto rules = std::make_shared<std::vector<std::shared_ptr<QVRule>>>(
                _readRulesOfFile(filePath, isDomainSet, kMaximumPreloadedRules, &complete));
            std::shared_ptr<QVRuleSetIndex> index;
            if (!complete) {
                rules.reset();
                QVLOG_SOURCE(*self, QVLogLevelWarning,
                             "Rule set has more than %zu lines; it is matched through its index "
                             "instead of from memory",
                             kMaximumPreloadedRules);
                if (!isDomainSet) {
                    const std::string indexPath = QVRuleSetIndex::indexPathForRuleFile(filePath);
                    if (QVRuleSetIndex::indexAtPathIsCurrent(indexPath) ||
                        QVRuleSetIndex::buildIndexForRuleFile(filePath, indexPath)) {
                        index = QVRuleSetIndex::initWithPath(indexPath);
                    }
                }
            }
            registry.releaseTransientPath(filePath);
            if (!rules && !index) return;
            self->_ruleSetQueue->async([weak, mark, filePath, generation, rules, index] {
                auto self = weak.lock();
                if (!self) return;
                auto current = self->_ruleSetInfoForMark(mark);
                if (!current || current->file != filePath || current->generation != generation)
                    return;
                auto updated = std::make_shared<QVRuleSetInfo>(*current);
                if (rules) updated->rules = rules;
                if (index) updated->ruleSetIndex = index;
                self->_publishRuleSetInfo(updated, mark, generation, filePath, nullptr);
            });
        });
}

std::vector<std::shared_ptr<QVRule>> QVRuleSetManager::processRulesForTesting() const {
    std::vector<std::shared_ptr<QVRule>> out;
    QVUtils::runBlockInQueue(
        _ruleSetQueue, [&] { out = _processRules; }, false);
    return out;
}

std::vector<std::shared_ptr<QVRule>> QVRuleSetManager::updatingRulesForTesting() const {
    std::vector<std::shared_ptr<QVRule>> out;
    QVUtils::runBlockInQueue(
        _ruleSetQueue, [&] { out = _updatingRules; }, false);
    return out;
}
