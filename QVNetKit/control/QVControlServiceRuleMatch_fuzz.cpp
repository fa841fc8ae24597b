// The rule-match dry run given any query: the input is the JSON body the
// control API would pass (a text that is not JSON goes in as the value of
// each accepted key in turn, as a query item would). Rules of every kind the
// query's fields reach are loaded once. Nothing crashes; an answer always
// names its passes and a refusal is always a 400.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QVControlServiceRuleMatch.h"
#include "QVLogManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"

namespace {

void loadRules() {
    std::vector<std::shared_ptr<QVRule>> rules;
    for (const char* line : {"DOMAIN-SUFFIX,example.test,DIRECT",
                             "DOMAIN-KEYWORD,key,REJECT",
                             "DOMAIN-WILDCARD,w?ld.test,DIRECT",
                             "DOMAIN-REGEX,^r[0-9]+\\.test$,REJECT",
                             "USER-AGENT,curl*,REJECT",
                             "URL-REGEX,^https?://u\\.test/,DIRECT",
                             "PROCESS-NAME,firefox,REJECT",
                             "PROCESS-PATH,/usr/bin/*,DIRECT",
                             "DEST-PORT,8443,REJECT",
                             "SRC-PORT,5000-6000,DIRECT",
                             "IN-PORT,6152,REJECT",
                             "SRC-IP,192.168.1.1,DIRECT",
                             "IP-CIDR,10.0.0.0/8,REJECT",
                             "IP-CIDR6,fd00::/8,DIRECT",
                             "PROTOCOL,QUIC,REJECT",
                             "IN-TYPE,SOCKS5,DIRECT",
                             "IN-USER,u,REJECT",
                             "IN-NAME,n,DIRECT",
                             "SUBNET,SSID:Home,REJECT",
                             "AND,((DOMAIN-SUFFIX,a.test),(DEST-PORT,443)),REJECT",
                             "FINAL,DIRECT"}) {
        if (auto rule = QVRule::create(line)) rules.push_back(std::move(rule));
    }
    QVRuleManager::sharedInstance().reloadWithRules(rules);
}

void check(const nlohmann::json& query) {
    QVError error;
    auto answer = QVControlServiceRuleMatch::matchRuleWithQuery(query, &error);
    if (answer) {
        if (!answer->contains("passes") || (*answer)["passes"].empty()) std::abort();
    } else if (error.code != 400 || error.message.empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(-9999);
    loadRules();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto query = nlohmann::json::parse(text, nullptr, false);
    if (!query.is_discarded()) {
        check(query);
        return 0;
    }
    for (const auto& key : QVControlServiceRuleMatch::acceptedKeys()) {
        nlohmann::json item = {{key, text}};
        if (key != "host") item["host"] = "a.test";
        check(item);
    }
    return 0;
}
