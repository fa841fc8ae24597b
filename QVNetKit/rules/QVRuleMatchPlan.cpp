#include "QVRuleMatchPlan.h"

#include <algorithm>

#include "QVConnectSession.h"
#include "QVRule.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

namespace {

bool isDomainKind(const QVRule& rule) {
    return rule.type() == QVRuleTypeDomain || rule.type() == QVRuleTypeDomainSuffix;
}

bool needsLowering(std::string_view text) {
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || c >= 0x80) return true;
    }
    return false;
}

// The text lower-cased, in `storage` only when it has to change.
std::string_view lowered(std::string_view text, std::string& storage) {
    if (!needsLowering(text)) return text;
    storage = ruleLower(text);
    return storage;
}

}  // namespace

bool QVRuleMatchPlan::tableIsPureDomain(const std::vector<std::shared_ptr<QVRule>>& rules) {
    return std::all_of(rules.begin(), rules.end(),
                       [](const auto& rule) { return rule && isDomainKind(*rule); });
}

QVRuleMatchPlan::QVRuleMatchPlan(const std::vector<std::shared_ptr<QVRule>>& rules) {
    for (uint64_t position = 0; position < rules.size(); ++position) {
        const auto& rule = rules[position];
        if (!rule || !isDomainKind(*rule)) {
            tableIsPureDomain_ = false;
            residualRules_.push_back(rule);
            residualPositions_.push_back(position);
            continue;
        }
        if (rule->content().empty()) {
            residualRules_.push_back(rule);
            residualPositions_.push_back(position);
            continue;
        }
        Index& index = rule->type() == QVRuleTypeDomain ? domainExact_ : domainSuffix_;
        index[ruleLower(rule->content())].emplace_back(rule, position);
    }
}

void QVRuleMatchPlan::_collectDomainCandidatesForHost(
    std::string_view host, std::vector<const QVRulePlanEntry*>& into) const {
    auto add = [&into](const Index& index, std::string_view key) {
        auto it = index.find(key);
        if (it == index.end()) return;
        for (const auto& entry : it->second) into.push_back(&entry);
    };
    add(domainExact_, host);
    add(domainSuffix_, host);
    std::string_view rest = host;
    while (true) {
        auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot + 1 == rest.size()) break;
        rest = rest.substr(dot + 1);
        add(domainSuffix_, rest);
    }
}

void QVRuleMatchPlan::_collectCandidatesForSession(
    const QVConnectSession& session, std::vector<const QVRulePlanEntry*>& into) const {
    std::string storage;
    if (!session.host().empty() && !session.oriIsIP) {
        std::string_view host = lowered(ruleTrim(session.host()), storage);
        if (!host.empty()) _collectDomainCandidatesForHost(host, into);
    }
    if (session.HTTPheader) {
        auto field = session.HTTPheaderField("Host");
        if (field) {
            std::string_view value = ruleTrim(*field);
            if (!value.empty() && value.front() == '[') {
                auto close = value.find(']');
                if (close != std::string_view::npos) value = value.substr(0, close + 1);
            } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
                value = value.substr(0, colon);
            }
            std::string headerStorage;
            std::string_view host = lowered(ruleTrim(value), headerStorage);
            if (!host.empty()) _collectDomainCandidatesForHost(host, into);
        }
    }
}

std::shared_ptr<QVRule> QVRuleMatchPlan::matchedRuleForSession(
    const QVConnectSession& session) const {
    std::vector<const QVRulePlanEntry*> candidates;
    _collectCandidatesForSession(session, candidates);
    if (candidates.empty()) {
        for (const auto& rule : residualRules_) {
            if (rule && rule->canHandleSession(session)) return rule;
        }
        return nullptr;
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const QVRulePlanEntry* a, const QVRulePlanEntry* b) {
                  return a->position() < b->position();
              });

    std::shared_ptr<QVRule> best;
    uint64_t bestPosition = UINT64_MAX;
    size_t c = 0, r = 0;
    while (c < candidates.size() || r < residualRules_.size()) {
        bool takeCandidate;
        if (c < candidates.size() && r < residualRules_.size()) {
            takeCandidate = candidates[c]->position() <= residualPositions_[r];
        } else {
            takeCandidate = c < candidates.size();
        }
        uint64_t position = takeCandidate ? candidates[c]->position() : residualPositions_[r];
        if (position >= bestPosition) break;  // neither list can do better now
        const std::shared_ptr<QVRule>& rule =
            takeCandidate ? candidates[c++]->rule() : residualRules_[r++];
        if (rule && rule->canHandleSession(session)) {
            best = rule;
            bestPosition = position;
        }
    }
    return best;
}

bool QVRuleSelectionBox::publishRuleIfNeeded(std::shared_ptr<QVRule> rule) {
    std::lock_guard lock(mutex_);
    if (!selectedRule_ && rule) selectedRule_ = std::move(rule);
    return selectedRule_ != nullptr;
}

std::shared_ptr<QVRule> QVRuleSelectionBox::selectedRule() const {
    std::lock_guard lock(mutex_);
    return selectedRule_;
}
