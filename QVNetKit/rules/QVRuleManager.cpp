// Rule evaluation and resolution decisions. The rule list and its reloads
// are in QVRuleManagerRules.cpp.

#include "QVRuleManager.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "QVAdapterFactoryProtocol.h"
#include "QVConnectSession.h"
#include "QVEngineState.h"
#include "QVRuleMatchPlan.h"
#include "QVRuleSetManager.h"
#include "QVRuleWalkIndex.h"
#include "QVSJSRuleScripts.h"
#include "QVTimerManager.h"

namespace {

using State = QVRuleManagerMatchState;

bool isRuleSetKind(uint64_t type) {
    return type == QVRuleTypeRuleSet || type == QVRuleTypeDomainSet;
}

bool isAddressKind(uint64_t type) {
    return type == QVRuleTypeIPCIDR || type == QVRuleTypeGEOIP || type == QVRuleTypeIPASN;
}

bool isDomainKind(uint64_t type) {
    return type == QVRuleTypeDomain || type == QVRuleTypeDomainSuffix ||
           type == QVRuleTypeDomainKeyword || type == QVRuleTypeDomainWildcard ||
           type == QVRuleTypeDomainRegex;
}

bool isLogicalKind(uint64_t type) {
    return type == QVRuleTypeAnd || type == QVRuleTypeOr || type == QVRuleTypeNot;
}

// Whether `rule` may answer otherwise once the address of a named
// destination is known: true when it surely may; rule sets whose published
// content decides are added to `sets` instead.
bool ruleTestsResolvedAddress(const std::shared_ptr<QVRule>& rule,
                              std::vector<std::shared_ptr<QVRule>>& sets, bool nested) {
    if (!rule) return false;
    const uint64_t type = rule->type();
    if (isAddressKind(type)) return !rule->noResolve();
    if (type == QVRuleTypeHostnameType) {
        // The record type of a name is known once it is resolved.
        return rule->content() != "DOMAIN" && rule->content() != "SIMPLE";
    }
    if (type == QVRuleTypeScript) return true;  // the script sees the session, address included
    if (isLogicalKind(type)) {
        for (const auto& sub : rule->subRules) {
            if (ruleTestsResolvedAddress(sub, sets, true)) return true;
        }
        return false;
    }
    if (type == QVRuleTypeRuleSet) {
        if (rule->noResolve()) return false;
        // A built-in list nested in a logical rule is not expanded: LAN
        // holds address blocks.
        if (rule->content() == "SYSTEM" || rule->content() == "LAN") return nested;
        sets.push_back(rule);
        return false;
    }
    return false;  // domain sets and the kinds that read no address
}

// Whether `rule` may test the client's process: true when it surely may;
// rule sets whose published content decides are added to `sets` instead.
bool ruleTestsProcess(const std::shared_ptr<QVRule>& rule,
                      std::vector<std::shared_ptr<QVRule>>& sets, bool nested) {
    if (!rule) return false;
    const uint64_t type = rule->type();
    if (type == QVRuleTypeProcessName || type == QVRuleTypeProcessNameRegex ||
        type == QVRuleTypeProcessPath || type == QVRuleTypeScript) {
        return true;
    }
    if (isLogicalKind(type)) {
        for (const auto& sub : rule->subRules) {
            if (ruleTestsProcess(sub, sets, true)) return true;
        }
        return false;
    }
    if (type == QVRuleTypeRuleSet) {
        // A top-level built-in list is expanded into the rules themselves;
        // nested, SYSTEM holds a process rule and LAN address blocks only.
        if (rule->content() == "SYSTEM") return nested;
        if (rule->content() == "LAN") return false;
        sets.push_back(rule);
        return false;
    }
    return false;
}

// A copy of `rule` that carries how it was found. Copies are made by
// re-reading the rule's text form; should that ever fail, the answer is the
// rule itself, unmarked, rather than no answer.
std::shared_ptr<QVRule> recordRule(const std::shared_ptr<QVRule>& rule, const char* matchSource,
                                   const char* scriptResult) {
    if (!rule) return nullptr;
    auto copy = rule->copyRule();
    if (!copy) {
        auto& log = QVLogManager::sharedInstance();
        if (log.checkLogSection(QVLogSectionTunnel, QVLogLevelWarning)) {
            const std::string text = QVLogManager::boundedString(rule->toString(), 96);
            log.QVLogFrom(QVLogSectionTunnel, QVLogLevelWarning,
                          "Rule copy failed; answering the rule itself: %s", text.c_str());
        }
        return rule;
    }
    copy->matchSource = matchSource;
    copy->scriptRuleResult = scriptResult ? scriptResult : "none";
    return copy;
}

std::shared_ptr<QVRule> recordRule(const QVRule& rule, const char* matchSource,
                                   const char* scriptResult) {
    auto copy = rule.copyRule();
    if (!copy) return nullptr;
    copy->matchSource = matchSource;
    copy->scriptRuleResult = scriptResult ? scriptResult : "none";
    return copy;
}

// Evaluation log lines, written only when developer tracing is on.
struct EvaluationTrace {
    bool found = false;
    double start = 0;

    explicit EvaluationTrace(const QVConnectSession& session, bool returnFinal, bool readRuleFile) {
        auto& log = QVLogManager::sharedInstance();
        found = log.checkLogSection(QVLogSectionTunnel, QVLogLevelTrace);
        if (!found && !log.checkLogSection(QVLogSectionTunnel, QVLogLevelTuning)) return;
        start = QVTimerManager::sharedInstance().time();
        if (log.checkLogSection(QVLogSectionTunnel, QVLogLevelTuning)) {
            log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTuning,
                          "Rule evaluation started host=%s ip=%s port=%ld protocol=%s process=%s "
                          "returnFinal=%d readRuleFile=%d",
                          session.host().c_str(), session.ipAddress.c_str(), long(session.port),
                          session.detectedProtocol.c_str(), session.processName.c_str(),
                          int(returnFinal), int(readRuleFile));
        }
    }

    double elapsed() const { return QVTimerManager::sharedInstance().time() - start; }

    void rule(const char* tag, const QVConnectSession& session, const QVRule& rule,
              const char* script = nullptr) const {
        if (!found) return;
        auto& log = QVLogManager::sharedInstance();
        const std::string text = rule.toString();
        if (script) {
            log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                          "Rule Found: (%s) %s %s %s policy=%s script=%s %f", tag,
                          session.host().c_str(), session.ipAddress.c_str(), text.c_str(),
                          rule.direction.c_str(), script, elapsed());
        } else {
            log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                          "Rule Found: (%s) %s %s %s policy=%s %f", tag, session.host().c_str(),
                          session.ipAddress.c_str(), text.c_str(), rule.direction.c_str(),
                          elapsed());
        }
    }

    void ruleSet(const QVConnectSession& session, const QVRule& rule) const {
        if (!found) return;
        const std::string text = rule.toString();
        QVLogManager::sharedInstance().QVLogFrom(
            QVLogSectionTunnel, QVLogLevelTrace, "Rule Found: (S) %s %s %s source=%s policy=%s %f",
            session.host().c_str(), session.ipAddress.c_str(), text.c_str(),
            rule.ruleSetSource.c_str(), rule.direction.c_str(), elapsed());
    }

    void missNoFinal(const QVConnectSession& session) const {
        if (!found) return;
        QVLogManager::sharedInstance().QVLogFrom(
            QVLogSectionTunnel, QVLogLevelTrace, "Rule Found: (C) %s %s miss(no-final) %f",
            session.host().c_str(), session.ipAddress.c_str(), elapsed());
    }
};

// Holds a permit of the concurrency gate until the evaluation ends.
class PermitGuard {
public:
    explicit PermitGuard(qv::dispatch::Semaphore* semaphore) : semaphore_(semaphore) {}
    ~PermitGuard() {
        if (semaphore_) semaphore_->signal();
    }
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;

private:
    qv::dispatch::Semaphore* semaphore_;
};

}  // namespace

namespace qv::detail {

// The answers of one snapshot: for each rule of the list (and the final
// rule, at the position after the last) and each way of finding it, one
// recorded copy, made when first needed.
class RuleAnswerTable {
public:
    enum Variant : uint32_t {
        Normal,
        ScriptNone,
        ScriptMatched,
        PreMatch,
        PreMatchMatched,
        Cache,
        Final,
        kVariantCount,
    };

    RuleAnswerTable(const std::vector<std::shared_ptr<QVRule>>& rules,
                    std::shared_ptr<QVRule> finalRule, bool needPositions)
        : rules_(rules), count_(rules.size()), finalRule_(std::move(finalRule)) {
        blocks_ = std::make_unique<std::atomic<Block*>[]>(count_ + 1);
        for (size_t i = 0; i <= count_; ++i) blocks_[i].store(nullptr);
        if (needPositions) {
            positions_.reserve(count_);
            for (size_t i = 0; i < count_; ++i) positions_.emplace(rules_[i].get(), uint32_t(i));
        }
    }

    ~RuleAnswerTable() {
        for (size_t i = 0; i <= count_; ++i) delete blocks_[i].load();
    }

    RuleAnswerTable(const RuleAnswerTable&) = delete;
    RuleAnswerTable& operator=(const RuleAnswerTable&) = delete;

    uint32_t finalPosition() const { return uint32_t(count_); }

    std::optional<uint32_t> positionOf(const QVRule* rule) const {
        auto it = positions_.find(rule);
        if (it == positions_.end()) return std::nullopt;
        return it->second;
    }

    std::shared_ptr<QVRule> answer(uint32_t position, Variant variant) {
        if (position > count_) return nullptr;
        Block* block = blocks_[position].load(std::memory_order_acquire);
        if (!block) {
            auto* fresh = new Block();
            if (blocks_[position].compare_exchange_strong(block, fresh,
                                                          std::memory_order_acq_rel)) {
                block = fresh;
            } else {
                delete fresh;  // `block` now holds the winner
            }
        }
        const uint32_t bit = 1u << variant;
        if (!(block->ready.load(std::memory_order_acquire) & bit)) {
            std::lock_guard lock(block->mutex);
            if (!(block->ready.load(std::memory_order_relaxed) & bit)) {
                const auto& rule = position == count_ ? finalRule_ : rules_[position];
                block->answers[variant] = recordRule(rule, sourceOf(variant), scriptOf(variant));
                block->ready.fetch_or(bit, std::memory_order_release);
            }
        }
        return block->answers[variant];
    }

    size_t bytes() const {
        size_t total = (count_ + 1) * sizeof(std::atomic<Block*>) +
                       positions_.size() * (sizeof(void*) * 2 + sizeof(uint32_t) + sizeof(void*));
        for (size_t i = 0; i <= count_; ++i) {
            if (blocks_[i].load()) total += sizeof(Block);
        }
        return total;
    }

private:
    struct Block {
        std::mutex mutex;
        std::atomic<uint32_t> ready{0};
        std::shared_ptr<QVRule> answers[kVariantCount];
    };

    static const char* sourceOf(Variant variant) {
        switch (variant) {
            case ScriptNone:
            case ScriptMatched:
                return "script";
            case PreMatch:
            case PreMatchMatched:
                return "pre-match";
            case Cache:
                return "cache";
            case Final:
                return "final";
            default:
                return "normal";
        }
    }
    static const char* scriptOf(Variant variant) {
        return variant == ScriptMatched || variant == PreMatchMatched ? "matched" : "none";
    }

    // The list of the snapshot that owns the table.
    const std::vector<std::shared_ptr<QVRule>>& rules_;
    const size_t count_;  // the list's length, fixed for the table's life
    const std::shared_ptr<QVRule> finalRule_;
    std::unique_ptr<std::atomic<Block*>[]> blocks_;
    std::unordered_map<const QVRule*, uint32_t> positions_;
};

}  // namespace qv::detail

using qv::detail::RuleAnswerTable;

// ---- Match state ----------------------------------------------------------

QVRuleManagerMatchState::QVRuleManagerMatchState(
    RuleList currentRules, RuleList preMatchingRules, std::shared_ptr<QVRule> finalRule,
    std::shared_ptr<QVAdapterFactoryProtocol> finalFactory,
    std::shared_ptr<QVRuleSetManager> ruleSetManager,
    std::shared_ptr<const QVRuleMatchPlan> matchPlan, uint64_t cacheGeneration, bool cacheEnabled,
    uint64_t cacheKeyFieldMask)
    : currentRules_(std::move(currentRules)),
      preMatchingRules_(std::move(preMatchingRules)),
      finalRule_(std::move(finalRule)),
      finalFactory_(std::move(finalFactory)),
      ruleSetManager_(std::move(ruleSetManager)),
      matchPlan_(std::move(matchPlan)),
      cacheGeneration_(cacheGeneration),
      cacheEnabled_(cacheEnabled),
      cacheKeyFieldMask_(cacheKeyFieldMask) {
    if (!matchPlan_) walkIndex_ = std::make_shared<const qv::detail::RuleWalkIndex>(currentRules_);
    for (const RuleList* list : {&preMatchingRules_, &currentRules_}) {
        for (const auto& rule : *list) {
            if (ruleTestsResolvedAddress(rule, addressRuleSets_, false)) {
                testsResolvedAddress_ = true;
                addressRuleSets_.clear();
                break;
            }
        }
        if (testsResolvedAddress_) break;
    }
    for (const RuleList* list : {&preMatchingRules_, &currentRules_}) {
        for (const auto& rule : *list) {
            if (ruleTestsProcess(rule, processRuleSets_, false)) {
                testsProcess_ = true;
                processRuleSets_.clear();
                break;
            }
        }
        if (testsProcess_) break;
    }
    answers_ =
        std::make_shared<RuleAnswerTable>(currentRules_, finalRule_, !preMatchingRules_.empty());
}

QVRuleManagerMatchState::~QVRuleManagerMatchState() = default;

std::shared_ptr<const QVRuleManagerMatchState> QVRuleManagerMatchState::withCacheGeneration(
    uint64_t cacheGeneration, bool cacheEnabled, uint64_t cacheKeyFieldMask) const {
    // The rules are the same, so the walk index is shared rather than rebuilt.
    auto state = std::shared_ptr<QVRuleManagerMatchState>(
        new QVRuleManagerMatchState({}, {}, finalRule_, finalFactory_, ruleSetManager_, matchPlan_,
                                    cacheGeneration, cacheEnabled, cacheKeyFieldMask));
    state->currentRules_ = currentRules_;
    state->preMatchingRules_ = preMatchingRules_;
    state->walkIndex_ = walkIndex_;
    state->testsResolvedAddress_ = testsResolvedAddress_;
    state->addressRuleSets_ = addressRuleSets_;
    state->testsProcess_ = testsProcess_;
    state->processRuleSets_ = processRuleSets_;
    // Answers are recorded afresh: they copy what the rules carry now.
    state->answers_ = std::make_shared<RuleAnswerTable>(state->currentRules_, finalRule_,
                                                        !preMatchingRules_.empty());
    return state;
}

size_t QVRuleManagerMatchState::indexBytes() const {
    size_t total =
        (currentRules_.capacity() + preMatchingRules_.capacity()) * sizeof(std::shared_ptr<QVRule>);
    if (walkIndex_) total += walkIndex_->bytes();
    if (matchPlan_) total += matchPlan_->bytes();
    if (answers_) total += answers_->bytes();
    return total;
}

// ---- Evaluation -------------------------------------------------------------

std::shared_ptr<QVRule> QVRuleManager::ruleOfSession(QVConnectSession& session) {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State& state = *reader.get();
    return _gateRuleOfSession(session, true, state, state.cacheGeneration(), state.cacheEnabled());
}

std::shared_ptr<QVRule> QVRuleManager::ruleNoFinalOfSession(QVConnectSession& session) {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State& state = *reader.get();
    return _gateRuleOfSession(session, false, state, state.cacheGeneration(), state.cacheEnabled());
}

std::shared_ptr<QVRule> QVRuleManager::dryRunRuleOfSession(QVConnectSession& session,
                                                           bool returnFinal) {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State& state = *reader.get();
    return _gateRuleOfSession(session, returnFinal, state, state.cacheGeneration(), false);
}

std::shared_ptr<QVAdapterFactoryProtocol> QVRuleManager::factoryOfSession(
    QVConnectSession& session) {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State& state = *reader.get();
    auto rule =
        _gateRuleOfSession(session, true, state, state.cacheGeneration(), state.cacheEnabled());
    if (rule) {
        if (auto factory = rule->directionFactory()) return factory;
    }
    return state.finalFactory();
}

bool QVRuleManager::rulesTestResolvedAddress() const {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State* state = reader.get();
    if (!state) return false;
    if (state->testsResolvedAddress()) return true;
    const auto& manager = state->ruleSetManager();
    if (!manager) return false;
    for (const auto& set : state->addressRuleSets()) {
        if (manager->ruleSetTestsResolvedAddress(*set)) return true;
    }
    return false;
}

bool QVRuleManager::rulesTestProcess() const {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State* state = reader.get();
    if (!state) return false;
    if (state->testsProcess()) return true;
    const auto& manager = state->ruleSetManager();
    if (!manager) return false;
    for (const auto& set : state->processRuleSets()) {
        if (manager->ruleSetTestsProcess(*set)) return true;
    }
    return false;
}

uint64_t QVRuleManager::matchGeneration() const {
    return cacheGeneration_.load(std::memory_order_acquire);
}

std::shared_ptr<QVRule> QVRuleManager::publishedFinalRule() const {
    std::shared_ptr<QVRule> rule;
    {
        qv::detail::PublishedState<State>::Reader reader(matchState_);
        rule = reader.get() ? reader->finalRule() : nullptr;
    }
    if (!rule) {
        std::lock_guard lock(monitor_);
        rule = finalRule_;
    }
    if (!rule) return nullptr;
    auto copy = rule->copyRule();
    return copy ? copy : rule;
}

std::shared_ptr<QVAdapterFactoryProtocol> QVRuleManager::finalAdapterFactory() const {
    {
        qv::detail::PublishedState<State>::Reader reader(matchState_);
        if (reader.get() && reader->finalFactory()) return reader->finalFactory();
    }
    std::lock_guard lock(monitor_);
    return finalFactory_;
}

QVRuleManager::RuleList QVRuleManager::currentRules() const {
    auto state = matchState_.current();
    return state ? state->currentRules() : RuleList();
}

QVRuleManager::RuleList QVRuleManager::preMatchingRules() const {
    auto state = matchState_.current();
    return state ? state->preMatchingRules() : RuleList();
}

std::shared_ptr<const QVRuleManagerMatchState> QVRuleManager::matchState() const {
    return matchState_.current();
}

bool QVRuleManager::enableRuleResultCache() const { return enableRuleResultCache_.load(); }

void QVRuleManager::setEnableRuleResultCache(bool enable) {
    std::lock_guard monitor(monitor_);
    std::lock_guard lock(cacheLock_);
    if (enableRuleResultCache_.load() == enable) return;
    enableRuleResultCache_.store(enable);
    _invalidateRuleCachesLocked();
}

bool QVRuleManager::enableRuleProcessSemaphore() const {
    return enableRuleProcessSemaphore_.load();
}

void QVRuleManager::setEnableRuleProcessSemaphore(bool enable) {
    enableRuleProcessSemaphore_.store(enable);
}

void QVRuleManager::setRuleSemaphoreTimeoutForTesting(qv::dispatch::Duration timeout) {
    ruleSemaphoreTimeoutNanos_.store(timeout.count());
}

std::shared_ptr<QVRule> QVRuleManager::_gateRuleOfSession(QVConnectSession& session,
                                                          bool returnFinal, const State& state,
                                                          uint64_t cacheGeneration,
                                                          bool cacheEnabled) {
    QVEngineState::shared().populateSession(&session);
    if (!enableRuleProcessSemaphore_.load(std::memory_order_relaxed)) {
        return _ruleOfSession(session, returnFinal, true, state, cacheGeneration, cacheEnabled);
    }
    const qv::dispatch::Duration timeout(ruleSemaphoreTimeoutNanos_.load());
    if (ruleSemaphore_.wait(timeout)) {
        PermitGuard permit(&ruleSemaphore_);
        return _ruleOfSession(session, returnFinal, true, state, cacheGeneration, cacheEnabled);
    }
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelWarning)) {
        log.QVLogFromSource(*this, QVLogLevelWarning,
                            "Rule check timed out; fallback matching may be used");
    }
    if (log.checkLogSection(logSection(), QVLogLevelTrace)) {
        log.QVLogFromSource(
            *this, QVLogLevelTrace,
            "Rule check semaphore timed out host=%s ip=%s port=%ld protocol=%s process=%s",
            session.host().c_str(), session.ipAddress.c_str(), long(session.port),
            session.detectedProtocol.c_str(), session.processName.c_str());
    }
    return _ruleOfSession(session, returnFinal, false, state, cacheGeneration, cacheEnabled);
}

std::shared_ptr<QVRule> QVRuleManager::_ruleOfSession(QVConnectSession& session, bool returnFinal,
                                                      bool readRuleFile, const State& state,
                                                      uint64_t cacheGeneration, bool cacheEnabled) {
    const EvaluationTrace trace(session, returnFinal, readRuleFile);
    RuleAnswerTable& answers = state.answers();
    // The recorded answer of a rule of the list (a copy when, against all
    // expectation, the rule is not found in it).
    auto answerOf = [&answers](const std::shared_ptr<QVRule>& rule,
                               std::optional<uint32_t> position, RuleAnswerTable::Variant variant,
                               const char* source, const char* script) {
        if (position) {
            if (auto answer = answers.answer(*position, variant)) return answer;
        }
        return recordRule(rule, source, script);
    };

    // 1. Pre-matching rules answer first and are never cached.
    std::vector<const QVRule*> scriptsRun;
    for (const auto& rule : state.preMatchingRules()) {
        if (!rule) continue;
        if (rule->type() == QVRuleTypeScript) {
            if (nestedScriptRule(*rule, session)) {
                trace.rule("P", session, *rule);
                return answerOf(rule, answers.positionOf(rule.get()),
                                RuleAnswerTable::PreMatchMatched, "pre-match", "matched");
            }
            scriptsRun.push_back(rule.get());
            continue;
        }
        if (rule->canHandleSession(session)) {
            trace.rule("P", session, *rule);
            return answerOf(rule, answers.positionOf(rule.get()), RuleAnswerTable::PreMatch,
                            "pre-match", "none");
        }
    }

    // 2. The result cache.
    std::string key;
    if (cacheEnabled) {
        key = session.qv_ruleCacheKeyWithFieldMask(state.cacheKeyFieldMask());
        QVRuleResultCache* cache = ruleCachePointer_.load(std::memory_order_acquire);
        auto entry = cache->entryForKey(key);
        if (entry && entry->generation == cacheGeneration &&
            _isCacheGenerationCurrent(cacheGeneration) &&
            (!entry->rule || entry->rule->canHandleSession(session))) {
            if (entry->rule) {
                std::shared_ptr<QVRule> result;
                if (entry->position != QVRuleResultCache::Entry::kNoPosition) {
                    result = answers.answer(entry->position, RuleAnswerTable::Cache);
                } else {
                    result = recordRule(*entry->rule, "cache", "none");
                }
                if (result) {
                    trace.rule("C", session, *result);
                    return result;
                }
            } else if (returnFinal) {
                auto result = answers.answer(answers.finalPosition(), RuleAnswerTable::Final);
                if (result) trace.rule("C", session, *result);
                return result;
            } else {
                trace.missNoFinal(session);
                return nullptr;
            }
        }
    }

    // 3./4. The match plan, or the ordered list.
    std::shared_ptr<QVRule> found;
    QVRuleResultCache::Entry cacheEntry;
    cacheEntry.generation = cacheGeneration;
    if (state.matchPlan()) {
        const uint32_t position = state.matchPlan()->matchedPositionForSession(session);
        if (position != QVRuleMatchPlan::kNoPosition) {
            const auto& rule = state.currentRules()[position];
            found = answerOf(rule, position, RuleAnswerTable::Normal, "normal", "none");
            cacheEntry.rule = rule;
            cacheEntry.position = position;
            trace.rule("M", session, *rule, "none");
        }
    } else if (const auto* index = state.walkIndex()) {
        const auto& rules = state.currentRules();
        index->walk(session, [&](uint32_t position, bool proven) {
            const auto& rule = rules[position];
            if (proven) {
                // A plain domain rule that its key proves: the rule object
                // is not read at all.
                found = answers.answer(position, RuleAnswerTable::Normal);
                if (cacheEnabled) cacheEntry.rule = rule;
                cacheEntry.position = position;
                if (trace.found) trace.rule("M", session, *rule, "none");
                return true;
            }
            if (!rule) return false;
            const uint64_t type = rule->type();
            if (isRuleSetKind(type)) {
                if (!readRuleFile) return false;
                if (type == QVRuleTypeDomainSet && session.oriIsIP) return false;
                auto hit = ruleSetMatch(*rule, session, state);
                if (!hit) return false;
                trace.ruleSet(session, *hit);
                cacheEntry.rule = hit->copyRule();
                found = std::move(hit);
                return true;
            }
            if (!rule->canHandleSession(session)) return false;
            RuleAnswerTable::Variant variant = RuleAnswerTable::Normal;
            if (type == QVRuleTypeScript) {
                if (rule->content().empty()) {
                    variant = RuleAnswerTable::ScriptNone;
                } else {
                    if (std::find(scriptsRun.begin(), scriptsRun.end(), rule.get()) !=
                        scriptsRun.end()) {
                        return false;
                    }
                    if (!runRuleScript(*rule, session)) return false;
                    variant = RuleAnswerTable::ScriptMatched;
                }
            }
            found = answers.answer(position, variant);
            cacheEntry.rule = rule;
            cacheEntry.position = position;
            trace.rule("M", session, *rule,
                       variant == RuleAnswerTable::ScriptMatched ? "matched" : "none");
            return true;
        });
    }
    if (found) {
        if (cacheEnabled && cacheEntry.rule) storeCacheEntry(key, std::move(cacheEntry));
        return found;
    }

    // 5. The final rule.
    std::shared_ptr<QVRule> result;
    if (returnFinal) result = answers.answer(answers.finalPosition(), RuleAnswerTable::Final);
    if (trace.found && state.finalRule()) trace.rule("F", session, *state.finalRule());
    if (cacheEnabled) storeCacheEntry(key, std::move(cacheEntry));
    return result;
}

std::shared_ptr<QVRule> QVRuleManager::ruleSetMatch(const QVRule& outer,
                                                    const QVConnectSession& session,
                                                    const State& state) {
    const auto& manager = state.ruleSetManager();
    if (!manager) return nullptr;
    const bool refuseAddressKinds =
        outer.noResolve() && !session.oriIsIP && !session.ipAddressFromDestination;
    auto inner = manager->ruleSet(outer, session, [&](const QVRule& candidate) {
        if (refuseAddressKinds && isAddressKind(candidate.type())) return false;
        return candidate.canHandleSession(session);
    });
    if (!inner) return nullptr;
    auto result = inner->copyRule();
    if (!result) result = inner;
    if (auto factory =
            QVEngineState::shared().getFactoryOfPolicy(outer.direction, outer.content())) {
        result->direction = outer.direction;
        result->setDirectionFactory(std::move(factory));
    }
    if (result->matchSource.empty()) {
        result->matchSource = outer.type() == QVRuleTypeDomainSet ? "domain-set" : "rule-set";
    }
    if (result->ruleSetSource.empty()) result->ruleSetSource = outer.content();
    result->scriptRuleResult = "none";
    return result;
}

bool QVRuleManager::runRuleScript(const QVRule& rule, const QVConnectSession& session) {
    uint64_t action = 0;
    nlohmann::json result;
    if (!QVSJSExecuteRuleScriptSync(rule.content(), &session, &action, &result)) {
        return false;
    }
    if (action == 0 || action == 2 || action == 3) return false;
    if (!result.is_object()) return false;
    auto it = result.find("matched");
    if (it == result.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return false;
}

bool QVRuleManager::_isCacheGenerationCurrent(uint64_t generation) const {
    return generation == cacheGeneration_.load(std::memory_order_acquire);
}

void QVRuleManager::_cacheRule(std::shared_ptr<const QVRule> rule, std::string_view key,
                               uint64_t generation) {
    QVRuleResultCache::Entry entry;
    entry.rule = std::move(rule);
    entry.generation = generation;
    storeCacheEntry(key, std::move(entry));
}

void QVRuleManager::storeCacheEntry(std::string_view key, QVRuleResultCache::Entry entry) {
    if (key.empty()) return;
    // Entries carry their generation and are served only while it is
    // current, so a store that loses a race with a rule change is inert.
    if (!_isCacheGenerationCurrent(entry.generation) || !enableRuleResultCache_.load()) return;
    ruleCachePointer_.load(std::memory_order_acquire)->storeEntry(key, std::move(entry));
}

size_t QVRuleManager::resultCacheCapacity() const {
    return ruleCachePointer_.load(std::memory_order_acquire)->capacity();
}

// ---- Nested rule sets and scripts -------------------------------------------

std::shared_ptr<QVRuleSetManager> QVRuleManager::ruleSetManagerForLookup(const State* state) {
    if (state && state->ruleSetManager()) return state->ruleSetManager();
    std::lock_guard lock(monitor_);
    return ruleSetManager_;
}

bool QVRuleManager::nestedRuleSetRule(const QVRule& rule, const QVConnectSession& session) {
    if (!isRuleSetKind(rule.type())) return false;
    if (rule.type() == QVRuleTypeDomainSet && session.oriIsIP) return false;
    const bool refuseAddressKinds =
        rule.noResolve() && !session.oriIsIP && !session.ipAddressFromDestination;
    auto filter = [&](const QVRule& candidate) {
        if (refuseAddressKinds && isAddressKind(candidate.type())) return false;
        return candidate.canHandleSession(session);
    };
    if (rule.content() == "SYSTEM" || rule.content() == "LAN") {
        for (const auto& builtin : _builtinRuleSetNamed(rule.content())) {
            if (builtin && filter(*builtin)) return true;
        }
        return false;
    }
    std::shared_ptr<QVRuleSetManager> manager;
    {
        qv::detail::PublishedState<State>::Reader reader(matchState_);
        manager = ruleSetManagerForLookup(reader.get());
    }
    if (!manager) return false;
    return manager->ruleSet(rule, session, filter) != nullptr;
}

bool QVRuleManager::nestedScriptRule(const QVRule& rule, const QVConnectSession& session) {
    if (rule.content().empty()) return false;
    return runRuleScript(rule, session);
}

// ---- Resolution decisions -----------------------------------------------------

bool QVRuleManager::goesDirect(const std::shared_ptr<QVAdapterFactoryProtocol>& factory) const {
    if (!factory) return false;
    auto applied = factory->appliedPolicyFactory();
    return applied && applied->isDirectPolicy();
}

bool QVRuleManager::sessionNeedResolve(QVConnectSession& session) {
    return _needResolveForSession(session, true);
}

bool QVRuleManager::dryRunSessionNeedResolve(QVConnectSession& session) {
    return _needResolveForSession(session, false);
}

bool QVRuleManager::_needResolveForSession(QVConnectSession& session, bool useCache) {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State& state = *reader.get();
    auto rule = _gateRuleOfSession(session, true, state, state.cacheGeneration(),
                                   useCache ? state.cacheEnabled() : false);
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelTrace)) {
        const std::string text = rule ? rule->toString() : std::string();
        log.QVLogFromSource(*this, QVLogLevelTrace, "RULE: D %s, %s", session.host().c_str(),
                            text.c_str());
    }
    if (rule && rule->type() != QVRuleTypeFinal) {
        auto factory = rule->directionFactory();
        if (!factory) return true;
        return goesDirect(factory);
    }
    return state.finalFactory() ? goesDirect(state.finalFactory()) : false;
}

bool QVRuleManager::sessionGoFinalAndProxy(QVConnectSession& session) {
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State& state = *reader.get();
    auto rule =
        _gateRuleOfSession(session, true, state, state.cacheGeneration(), state.cacheEnabled());
    if (!rule || rule->type() != QVRuleTypeFinal) return false;
    return !goesDirect(state.finalFactory());
}

bool QVRuleManager::domainNeedResolve(std::string_view domain) {
    if (domain.empty()) return true;
    qv::detail::PublishedState<State>::Reader reader(matchState_);
    const State& state = *reader.get();
    const uint64_t generation = state.cacheGeneration();
    QVConnectSession probe;
    probe.oriIsIP = false;
    probe.setHost(domain);
    auto decisionOf = [this](const QVRule& rule) {
        auto factory = rule.directionFactory();
        return !factory || goesDirect(factory);
    };

    for (const auto& rule : state.preMatchingRules()) {
        if (rule && isDomainKind(rule->type()) && rule->canHandleSession(probe)) {
            return decisionOf(*rule);
        }
    }

    if (auto entry = dnsResolveCache_.get(domain)) {
        if (entry->generation == generation && _isCacheGenerationCurrent(generation)) {
            return entry->resolve;
        }
    }

    std::optional<bool> decision;
    const auto& manager = state.ruleSetManager();
    auto domainFilter = [&probe](const QVRule& inner) {
        return isDomainKind(inner.type()) && inner.canHandleSession(probe);
    };
    auto consider = [&](const std::shared_ptr<QVRule>& rule) {
        if (!rule) return false;
        const uint64_t type = rule->type();
        if (isDomainKind(type) || isLogicalKind(type)) {
            if (!rule->canHandleSession(probe)) return false;
            decision = decisionOf(*rule);
            return true;
        }
        if (isRuleSetKind(type) && manager) {
            if (!manager->ruleSet(*rule, probe, domainFilter)) return false;
            auto factory = rule->directionFactory();
            if (!factory) {
                factory =
                    QVEngineState::shared().getFactoryOfPolicy(rule->direction, rule->content());
            }
            decision = !factory || goesDirect(factory);
            return true;
        }
        return false;  // cannot be judged from a name
    };
    if (state.matchPlan()) {
        // A plan serves only lists of domain rules.
        if (auto rule = state.matchPlan()->matchedRuleForSession(probe)) consider(rule);
    } else if (const auto* index = state.walkIndex()) {
        const auto& rules = state.currentRules();
        index->walk(probe, [&](uint32_t position) { return consider(rules[position]); });
    }
    if (!decision) decision = state.finalFactory() ? goesDirect(state.finalFactory()) : true;
    _cacheDNSResolveResult(*decision, domain, generation);
    return *decision;
}

void QVRuleManager::_cacheDNSResolveResult(bool resolve, std::string_view domain,
                                           uint64_t generation) {
    if (domain.empty() || !_isCacheGenerationCurrent(generation)) return;
    dnsResolveCache_.set(domain, DNSDecision{resolve, generation});
}

bool QVRuleManager::hostRuleSetRule(const QVRule* rule, std::string_view domain) {
    if (!rule || domain.empty() || !isRuleSetKind(rule->type())) return false;
    std::shared_ptr<QVRuleSetManager> manager;
    {
        qv::detail::PublishedState<State>::Reader reader(matchState_);
        manager = ruleSetManagerForLookup(reader.get());
    }
    if (!manager) return false;
    QVConnectSession probe;
    probe.oriIsIP = false;
    probe.setHost(domain);
    return manager->ruleSet(*rule, probe, [&probe](const QVRule& inner) {
        return isDomainKind(inner.type()) && inner.canHandleSession(probe);
    }) != nullptr;
}
