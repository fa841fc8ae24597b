#pragma once
// Run-time editing of the URL, header and body rewrites, the mock responses
// and the interception host list, for the control API. Every edit acts on
// the live managers at once and marks its family ("url-rewrite",
// "header-rewrite", "body-rewrite", "mock", "mitm") with
// QVControlService::markRuntimeMutatedFamily, so that the next reload
// rebuilds it from the profile: edits never outlive a reload or a restart.
//
// The control facade keeps no state for these operations, so they are free
// functions. A failed operation answers nullopt, fills `error` (when given)
// with a QVControlErrorDomain error whose code is the HTTP status to answer
// with, and changes nothing: neither a manager nor the marked families.
// Any thread may call; the calls run on the caller's thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "QVError.h"

#include "QVControlService.h"

namespace QVControlServiceRewrites {

// A rule entry is {"id": integer, "rule": the line's text}.

// {"families": {family: [rule entries]} for the four rewrite families,
//  "mitm_hosts": [...], "mitm_disabled_hosts": [...]}; absent lists are [].
nlohmann::json rewriteRulesInfo();

// {"family", "rules": [rule entries]}. 404 for a family that is not one of
// the four (names are case-sensitive).
std::optional<nlohmann::json> rewriteRulesForFamily(std::string_view family,
                                                    QVError* error = nullptr);

// Parses `rule` as one profile line of the family and appends it; answers
// {"family", "id", "rule"} of the new line. 404 for an unknown family, 400
// for an absent or empty rule or one the family's line class refuses.
std::optional<nlohmann::json> addRewriteRule(const std::optional<std::string>& rule,
                                             std::string_view family, QVError* error = nullptr);

// Removes the first line with that id (an id that matches nothing changes
// nothing and is no error); answers {"family", "removed": id, "rules": [...]}.
std::optional<nlohmann::json> removeRewriteRule(int64_t id, std::string_view family,
                                                QVError* error = nullptr);

// Empties the family, profile lines included; numbering starts again at 1.
// Answers {"family", "cleared": true, "rules": []}.
std::optional<nlohmann::json> clearRewriteRulesForFamily(std::string_view family,
                                                         QVError* error = nullptr);

// {"hosts": [...], "disabled_hosts": [...]}.
nlohmann::json mitmHostsInfo();

// Appends the host pattern unless it is already listed; {"hosts": [...]} as
// installed. 400 "host is required" for an absent or empty host.
std::optional<nlohmann::json> addMitMHost(const std::optional<std::string>& host,
                                          QVError* error = nullptr);

// Drops every entry equal to the host; {"hosts": [...]}. 400 as above.
std::optional<nlohmann::json> removeMitMHost(const std::optional<std::string>& host,
                                             QVError* error = nullptr);

// Installs an empty host list; {"hosts": []}.
nlohmann::json clearMitMHosts();

}  // namespace QVControlServiceRewrites
