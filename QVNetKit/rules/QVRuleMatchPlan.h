#pragma once
// An index over a rule list made only of DOMAIN and DOMAIN-SUFFIX rules (plus
// any others, kept aside as residual rules): a session is tried only against
// the rules whose domain fits one of its hosts, and the rule with the lowest
// position wins, exactly as a walk of the list would decide. The domains sit
// in two flat hash tables (one probe per label of a host) and an evaluation
// allocates nothing. Immutable once built; any number of threads may read it.
//
// Also the selection box: the first rule published into it wins.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "QVRuleWalkIndex.h"

class QVConnectSession;
class QVRule;

class QVRuleMatchPlan {
public:
    // Whether every rule is DOMAIN or DOMAIN-SUFFIX (true for an empty list).
    static bool tableIsPureDomain(const std::vector<std::shared_ptr<QVRule>>& rules);

    explicit QVRuleMatchPlan(const std::vector<std::shared_ptr<QVRule>>& rules);

    // The accepting rule with the lowest position, or nullptr. The rule is
    // the list's own object.
    std::shared_ptr<QVRule> matchedRuleForSession(const QVConnectSession& session) const;
    // The same rule's position in the list, or kNoPosition.
    static constexpr uint32_t kNoPosition = UINT32_MAX;
    uint32_t matchedPositionForSession(const QVConnectSession& session) const;

    bool tableIsPureDomain() const { return tableIsPureDomain_; }
    size_t residualCount() const { return residualPositions_.size(); }
    // Bytes held by the plan's own tables (not the rules).
    size_t bytes() const;

private:
    // Lowers `best` to the first position of `found` below it whose rule
    // accepts the session.
    void _considerPositions(std::pair<const uint32_t*, uint32_t> found,
                            const QVConnectSession& session, bool sessionHost,
                            uint32_t& best) const;
    void _considerHost(std::string_view host, const QVConnectSession& session,
                       uint32_t& best) const;

    std::vector<std::shared_ptr<QVRule>> rules_;
    // Lower-cased names and suffixes, each to its ascending rule positions.
    qv::detail::RuleStringTable domainExact_;
    qv::detail::RuleStringTable domainSuffix_;
    std::vector<uint32_t> residualPositions_;
    // Per position, 1 for a rule that a key found from the session's own
    // host proves accepting (empty when no rule is).
    std::vector<uint8_t> provenByKey_;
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
