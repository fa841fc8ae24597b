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

QVRuleMatchPlan::QVRuleMatchPlan(const std::vector<std::shared_ptr<QVRule>>& rules)
    : rules_(rules) {
    std::vector<std::pair<std::string, uint32_t>> exact;
    std::vector<std::pair<std::string, uint32_t>> suffix;
    for (size_t i = 0; i < rules.size(); ++i) {
        const uint32_t position = uint32_t(i);
        const auto& rule = rules[i];
        if (!rule || !isDomainKind(*rule)) {
            tableIsPureDomain_ = false;
            residualPositions_.push_back(position);
            continue;
        }
        if (rule->content().empty()) {
            residualPositions_.push_back(position);
            continue;
        }
        auto& into = rule->type() == QVRuleTypeDomain ? exact : suffix;
        into.emplace_back(ruleLower(rule->content()), position);
        // Found by a host as the session holds it, a rule whose value is its
        // own key accepts without being asked: the key lookup made the same
        // comparison its test makes.
        const std::string& key = into.back().first;
        if (rule->content() == key && !rule->extendedMatching() &&
            (rule->type() == QVRuleTypeDomain || rule->regexContent == "." + key)) {
            if (provenByKey_.empty()) provenByKey_.resize(rules.size());
            provenByKey_[i] = 1;
        }
    }
    domainExact_.build(std::move(exact));
    domainSuffix_.build(std::move(suffix));
}

size_t QVRuleMatchPlan::bytes() const {
    return rules_.capacity() * sizeof(rules_[0]) + domainExact_.bytes() + domainSuffix_.bytes() +
           residualPositions_.capacity() * sizeof(uint32_t) + provenByKey_.capacity();
}

void QVRuleMatchPlan::_considerPositions(std::pair<const uint32_t*, uint32_t> found,
                                         const QVConnectSession& session, bool sessionHost,
                                         uint32_t& best) const {
    for (uint32_t i = 0; i < found.second; ++i) {
        const uint32_t position = found.first[i];
        if (position >= best) return;  // positions ascend
        if ((sessionHost && !provenByKey_.empty() && provenByKey_[position]) ||
            rules_[position]->canHandleSession(session)) {
            best = position;
            return;
        }
    }
}

void QVRuleMatchPlan::_considerHost(std::string_view host, const QVConnectSession& session,
                                    uint32_t& best) const {
    // Whether `host` is the session's host exactly as the rules' tests read it.
    const bool sessionHost = host.data() == session.host().data() &&
                             host.size() == session.host().size() && !session.oriIsIP;
    _considerPositions(domainExact_.find(host), session, sessionHost, best);
    _considerPositions(domainSuffix_.find(host), session, sessionHost, best);
    std::string_view rest = host;
    while (true) {
        auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot + 1 == rest.size()) break;
        rest = rest.substr(dot + 1);
        _considerPositions(domainSuffix_.find(rest), session, sessionHost, best);
    }
}

uint32_t QVRuleMatchPlan::matchedPositionForSession(const QVConnectSession& session) const {
    uint32_t best = kNoPosition;
    if (!session.host().empty() && !session.oriIsIP) {
        std::string storage;
        std::string_view host = lowered(ruleTrim(session.host()), storage);
        if (!host.empty()) _considerHost(host, session, best);
    }
    if (session.HTTPheader) {
        if (auto field = session.HTTPheaderField("Host")) {
            std::string_view value = ruleTrim(*field);
            if (!value.empty() && value.front() == '[') {
                auto close = value.find(']');
                if (close != std::string_view::npos) value = value.substr(0, close + 1);
            } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
                value = value.substr(0, colon);
            }
            std::string storage;
            std::string_view host = lowered(ruleTrim(value), storage);
            if (!host.empty()) _considerHost(host, session, best);
        }
    }
    for (const uint32_t position : residualPositions_) {
        if (position >= best) break;
        const auto& rule = rules_[position];
        if (rule && rule->canHandleSession(session)) return position;
    }
    return best;
}

std::shared_ptr<QVRule> QVRuleMatchPlan::matchedRuleForSession(
    const QVConnectSession& session) const {
    const uint32_t position = matchedPositionForSession(session);
    return position == kNoPosition ? nullptr : rules_[position];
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
