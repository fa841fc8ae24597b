// Whether a session matches a line of a rule set or domain set: through the
// set's SQLite index, the rules held in memory, or a scan of the cache file.

#include "QVConnectSession.h"
#include "QVDomainSetIndex.h"
#include "QVRule.h"
#include "QVRuleCachePathRegistry.h"
#include "QVRuleFileReader.h"
#include "QVRuleMatchPlan.h"
#include "QVRuleSetFile.h"
#include "QVRuleSetIndex.h"
#include "QVRuleSetManager.h"

using namespace qv::detail;

namespace {

constexpr uint64_t kLoggedSourceLimit = 160;

// Gives the lookup's reference on the set's file back, whichever way it ends.
class Lease {
public:
    explicit Lease(std::string path) : path_(std::move(path)) {}
    ~Lease() { QVRuleCachePathRegistry::sharedRegistry().releaseTransientPath(path_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

private:
    std::string path_;
};

void markAnswer(QVRule& rule, bool isDomainSet, const std::string& source) {
    rule.matchSource = isDomainSet ? "domain-set" : "rule-set";
    rule.ruleSetSource = source;
}

std::shared_ptr<QVRule> innerRule(std::string_view line, bool isDomainSet,
                                  const std::string& direction) {
    return isDomainSet ? QVRule::createWithFastDomainSetValue(line, direction)
                       : QVRule::createWithFastString(line, direction);
}

}  // namespace

std::shared_ptr<QVRule> QVRuleSetManager::ruleSet(const QVRule& outer,
                                                  const QVConnectSession& session,
                                                  const RuleFilter& filter) {
    const std::string mark = markOfRule(outer);
    std::string leased;
    auto info = _acquireRuleSetInfoForMark(mark, {}, 0, false, &leased);
    if (!info) {
        QVLOG(QVLogSectionTunnel, QVLogLevelTrace, "Rule-set cache entry missing source=%s mark=%s",
              outer.content().c_str(), mark.c_str());
        return nullptr;
    }
    Lease lease(leased);

    if (outer.updateInterval() > 0 && info->timestamp > 0 &&
        ruleSetNow() - info->timestamp > double(outer.updateInterval()) && askRefreshOnce(mark)) {
        if (auto copy = outer.copyRule()) _updateRuleSet(copy, info->generation);
    }

    const bool isDomainSet = outer.type() == QVRuleTypeDomainSet || info->isDomainSet;
    const bool preload = _shouldPreloadRuleSetRules();
    const std::string& source = info->source.empty() ? outer.content() : info->source;
    bool indexWasUsable = false;
    if (isDomainSet) {
        auto rule = _domainSetRule(outer, session, *info, filter, &indexWasUsable);
        if (rule || indexWasUsable) return rule;
        if (!preload) return scanFile(outer, *info, true, true, filter);
    } else if (!preload || (info->ruleSetIndex && info->ruleSetIndex->usable())) {
        // With preloading on, a set has an index only when it was written
        // while preloading was off or was too large to hold in memory.
        auto rule = _indexedRuleSetRule(outer, session, *info, filter, &indexWasUsable);
        if (rule || indexWasUsable) return rule;
        return scanFile(outer, *info, false, true, filter);
    }
    if (info->rules && !info->rules->empty()) {
        for (const auto& rule : *info->rules) {
            if (!rule || !filter(*rule)) continue;
            auto answer = rule->copyRule();
            if (!answer) return nullptr;
            answer->direction = outer.direction;  // held with a placeholder policy
            markAnswer(*answer, isDomainSet, source);
            return answer;
        }
        return nullptr;
    }
    return scanFile(outer, *info, isDomainSet, false, filter);
}

bool QVRuleSetManager::askRefreshOnce(const std::string& mark) {
    std::lock_guard lock(_monitor);
    auto [it, asked] = _refreshesAsked.try_emplace(mark, _generation);
    if (!asked && it->second == _generation) return false;
    it->second = _generation;
    return true;
}

void QVRuleSetManager::refreshEnded(const std::string& mark) {
    std::lock_guard lock(_monitor);
    _refreshesAsked.erase(mark);
}

std::shared_ptr<QVRule> QVRuleSetManager::scanFile(const QVRule& outer, const QVRuleSetInfo& info,
                                                   bool isDomainSet, bool parallel,
                                                   const RuleFilter& filter) {
    const std::string& source = info.source.empty() ? outer.content() : info.source;
    if (!ruleSetFileExists(info.file)) {
        const std::string shown = QVLogManager::redactedString(outer.content(), kLoggedSourceLimit);
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule-set/domain-set cache file missing source=%s",
                     shown.c_str());
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "Rule-set/domain-set cache file missing source=%s path=%s",
                     outer.content().c_str(), info.file.c_str());
        return nullptr;
    }
    if (parallel) {
        if (auto reader = QVRuleFileReader::initWithFilePath(info.file)) {
            QVRuleSelectionBox box;
            reader->readLineWithBlock([&](std::string_view line) {
                if (line.size() <= 2 || line.starts_with("#") || line.starts_with("//")) {
                    return false;
                }
                auto rule = innerRule(line, isDomainSet, outer.direction);
                if (!rule || !filter(*rule)) return false;
                markAnswer(*rule, isDomainSet, source);
                return box.publishRuleIfNeeded(std::move(rule));
            });
            reader->close();
            return box.selectedRule();
        }
    }
    std::shared_ptr<QVRule> answer;
    readRuleSetFileLines(info.file, [&](std::string_view raw, bool usable) {
        if (!usable) return true;
        const std::string_view line = ruleSetLineTrimmedOfLineBreaks(raw);
        if (ruleSetLineHoldsNoEntry(line)) return true;
        auto rule = innerRule(line, isDomainSet, outer.direction);
        if (!rule || !filter(*rule)) return true;
        markAnswer(*rule, isDomainSet, source);
        answer = std::move(rule);
        return false;
    });
    return answer;
}

void QVRuleSetManager::publishOpenedIndexLater(const std::string& mark, const QVRuleSetInfo& info,
                                               std::shared_ptr<QVDomainSetIndex> domainIndex,
                                               std::shared_ptr<QVRuleSetIndex> ruleIndex) {
    auto updated = std::make_shared<QVRuleSetInfo>(info);
    if (domainIndex) updated->domainSetIndex = std::move(domainIndex);
    if (ruleIndex) updated->ruleSetIndex = std::move(ruleIndex);
    _ruleSetQueue->async([weak = weak_from_this(), mark, updated] {
        // Dropped when the file or the generation changed meanwhile.
        if (auto self = weak.lock()) {
            self->_publishRuleSetInfo(updated, mark, updated->generation, updated->file, nullptr);
        }
    });
}

std::shared_ptr<QVRule> QVRuleSetManager::_domainSetRule(const QVRule& outer,
                                                         const QVConnectSession& session,
                                                         const QVRuleSetInfo& info,
                                                         const RuleFilter& filter,
                                                         bool* indexWasUsable) {
    auto index = info.domainSetIndex;
    const bool usable = index && index->usable();
    if (indexWasUsable) *indexWasUsable = usable;
    const std::string& host = session.host();
    if (host.empty() || session.oriIsIP) return nullptr;
    if (!usable) {
        if (!ruleSetFileExists(info.domainSetIndexPath)) return nullptr;
        index = QVDomainSetIndex::initWithPath(info.domainSetIndexPath);
        if (!index) return nullptr;
        publishOpenedIndexLater(markOfRule(outer), info, index, nullptr);
    }
    const auto line = index->matchedRuleLineForHost(host);
    if (!line) {
        QVLOG(QVLogSectionTunnel, QVLogLevelTuning,
              "Domain-set lookup missed host=%s source=%s index=%s", host.c_str(),
              outer.content().c_str(), index->path().c_str());
        return nullptr;
    }
    auto rule = QVRule::createWithFastDomainSetValue(*line, outer.direction);
    if (!rule) return nullptr;
    markAnswer(*rule, true, outer.content());
    QVLOG(QVLogSectionTunnel, QVLogLevelTuning,
          "Domain-set lookup matched host=%s line=%s source=%s index=%s", host.c_str(),
          line->c_str(), outer.content().c_str(), index->path().c_str());
    return filter(*rule) ? rule : nullptr;
}

std::shared_ptr<QVRule> QVRuleSetManager::_indexedRuleSetRule(const QVRule& outer,
                                                              const QVConnectSession& session,
                                                              const QVRuleSetInfo& info,
                                                              const RuleFilter& filter,
                                                              bool* indexWasUsable) {
    auto index = info.ruleSetIndex;
    const bool usable = index && index->usable();
    if (indexWasUsable) *indexWasUsable = usable;
    if ((session.host().empty() && session.ipAddress.empty()) || !filter) return nullptr;
    if (!usable) {
        if (!ruleSetFileExists(info.ruleSetIndexPath)) return nullptr;
        index = QVRuleSetIndex::initWithPath(info.ruleSetIndexPath);
        if (!index) return nullptr;
        publishOpenedIndexLater(markOfRule(outer), info, nullptr, index);
    }
    auto rule = index->matchedRuleForSession(session, outer.direction, filter);
    if (rule) markAnswer(*rule, false, info.source.empty() ? outer.content() : info.source);
    return rule;
}
