#pragma once
// The rule-match dry run of the control API: which rule and which policy the
// running rule engine would choose for a connection the caller describes,
// without opening anything and without touching the rule-result cache. A
// named host is matched once before resolution and, when the caller gives
// the address it resolves to ("ip"), once more after it; an address host is
// matched once.
//
// The query is outside input: every key must be one of the accepted ones,
// and each value is read leniently (see the reading rules in the .cpp). A
// refusal is a QVControlErrorDomain error with code 400 and changes nothing.
// Runs on the caller's thread; with process rules in use the rule engine may
// hold the call while it waits for an evaluation slot.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QVControlService.h"
#include "QVError.h"

class QVConnectSession;

namespace QVControlServiceRuleMatch {

// The nineteen keys a query may carry, sorted.
const std::vector<std::string>& acceptedKeys();

// {"session", "passes", "matched", "policy", "need_resolve",
//  "match_generation", "rule_count"} and, for a named host without "ip",
// "note". nullopt with `error` (when given) set for a refused query. A query
// that is not a JSON object counts as an empty one.
std::optional<nlohmann::json> matchRuleWithQuery(const nlohmann::json& query,
                                                 QVError* error = nullptr);

// The pieces, for the operation above and its tests.
// A new session as the query describes it, for `host`:`port`, with the
// resolved address when there is one.
std::shared_ptr<QVConnectSession> _dryRunSessionFromQuery(
    const nlohmann::json& query, const std::optional<std::string>& resolvedIP,
    const std::string& host, int64_t port);
// {"pass", "resolved_ip", "matched", "matched_a_rule", "need_resolve"} and,
// with `explain`, "candidates", "candidates_truncated",
// "candidates_unexpanded_sets".
nlohmann::json _dryRunPassNamed(const std::string& pass, QVConnectSession& session, bool explain);

// The readings of a query value; nullopt when absent.
std::optional<std::string> _textValue(const nlohmann::json& query, const char* key);
std::optional<int64_t> _integerValue(const nlohmann::json& query, const char* key);
bool _booleanValue(const nlohmann::json& query, const char* key);

}  // namespace QVControlServiceRuleMatch
