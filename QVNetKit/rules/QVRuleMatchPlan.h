#pragma once
// An index over a rule list made only of DOMAIN and DOMAIN-SUFFIX rules (plus
// any others, kept aside as residual rules): a session is tried only against
// the rules whose domain fits one of its hosts, and the rule with the lowest
// position wins, exactly as a walk of the list would decide. Immutable once
// built; any number of threads may read it.
//
// Also the selection box: the first rule published into it wins.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QVConnectSession;
class QVRule;

class QVRulePlanEntry {
public:
    QVRulePlanEntry(std::shared_ptr<QVRule> rule, uint64_t position)
        : rule_(std::move(rule)), position_(position) {}
    const std::shared_ptr<QVRule>& rule() const { return rule_; }
    uint64_t position() const { return position_; }

private:
    std::shared_ptr<QVRule> rule_;
    uint64_t position_;
};

class QVRuleMatchPlan {
public:
    // Whether every rule is DOMAIN or DOMAIN-SUFFIX (true for an empty list).
    static bool tableIsPureDomain(const std::vector<std::shared_ptr<QVRule>>& rules);

    explicit QVRuleMatchPlan(const std::vector<std::shared_ptr<QVRule>>& rules);

    // The accepting rule with the lowest position, or nullptr. The rule is
    // the list's own object.
    std::shared_ptr<QVRule> matchedRuleForSession(const QVConnectSession& session) const;

    bool tableIsPureDomain() const { return tableIsPureDomain_; }
    size_t residualCount() const { return residualRules_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    using Index =
        std::unordered_map<std::string, std::vector<QVRulePlanEntry>, Hash, std::equal_to<>>;

    void _collectCandidatesForSession(const QVConnectSession& session,
                                      std::vector<const QVRulePlanEntry*>& into) const;
    void _collectDomainCandidatesForHost(std::string_view host,
                                         std::vector<const QVRulePlanEntry*>& into) const;

    Index domainExact_;
    Index domainSuffix_;
    std::vector<std::shared_ptr<QVRule>> residualRules_;
    std::vector<uint64_t> residualPositions_;
    bool tableIsPureDomain_ = true;
};

class QVRuleSelectionBox {
public:
    // Holds `rule` when the box is still empty (nullptr leaves it empty);
    // true when the box holds a rule afterwards.
    bool publishRuleIfNeeded(std::shared_ptr<QVRule> rule);
    std::shared_ptr<QVRule> selectedRule() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<QVRule> selectedRule_;
};
