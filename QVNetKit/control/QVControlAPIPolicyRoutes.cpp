// The routes of the policies and rules views and of the rule-match dry run.

#include "QVControlAPIRoutes.h"
#include "QVControlServicePolicies.h"
#include "QVControlServiceRuleMatch.h"

namespace {

using Ptr = QVHTTPSessionResponse::Ptr;
namespace views = QVControlServicePolicies;

// The body's object, or the query's items when the body gave none.
nlohmann::json matchQuery(const QVControlAPIRequest& request) {
    if (!request.bodyDictionary.empty()) return request.bodyDictionary;
    nlohmann::json query = nlohmann::json::object();
    for (const auto& [name, value] : request.query) query[name] = value;
    return query;
}

Ptr ruleMatchRoute(const QVControlAPIRequest& request) {
    QVError error;
    auto answer = QVControlServiceRuleMatch::matchRuleWithQuery(matchQuery(request), &error);
    return request.server->_responseWithAsyncData(answer,
                                                  answer ? std::nullopt : std::optional(error));
}

QVControlAPIRoute view(std::string name, std::vector<std::string> paths,
                       nlohmann::json (*operation)()) {
    return {std::move(name),
            {"GET"},
            std::move(paths),
            QVControlAPIRoute::Exact,
            nullptr,
            0,
            [operation](const QVControlAPIRequest& request) {
                return request.server->_ok(operation());
            },
            nullptr};
}

}  // namespace

std::vector<QVControlAPIRoute> QVControlPolicyRoutes() {
    return {
        view("policies", {"/api/policies", "/proxies"}, views::policiesInfo),
        view("rules.providers", {"/api/rules/providers"}, views::ruleProvidersInfo),
        view("rules", {"/api/rules", "/rules"}, views::rulesInfo),
    };
}

std::vector<QVControlAPIRoute> QVControlRuleMatchRoutes() {
    return {
        {"rules.match",
         {"POST"},
         {"/api/rules/match"},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         ruleMatchRoute,
         nullptr},
    };
}
