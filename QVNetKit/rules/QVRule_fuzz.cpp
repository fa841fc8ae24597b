// Rule lines come from profiles, modules and downloaded rule sets. Every
// parser must refuse bad input cleanly, and whatever it accepts must survive
// writing back, copying and matching.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QVConnectSession.h"
#include "QVLogManager.h"
#include "QVRule.h"
#include "QVRuleMatchPlan.h"

// Profile lines of any content are mostly errors, and every error is
// logged: formatted, written out and kept among the recent entries, which
// leaves allocations behind each input and makes libFuzzer run it again
// looking for a leak. Kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    QVConnectSession session;
    session.setHost("www.a.example");
    session.ipAddress = "10.1.2.3";
    session.port = 443;
    session.src_ip = "192.168.1.2";
    session.processName = "curl";
    session.processPath = "/usr/bin/curl";
    session.matchURL = "http://www.a.example/x";
    session.transport = 1;
    session.detectedProtocol = "tls";

    std::vector<std::shared_ptr<QVRule>> parsed;
    if (auto rule = QVRule::create(text)) {
        (void)rule->canHandleSession(session);
        (void)rule->ruleInfo();
        std::string written = rule->toString();
        if (auto again = QVRule::create(written)) (void)again->isEqual(*rule);
        if (auto copy = rule->copyRule()) (void)copy->canHandleSession(session, true);
        parsed.push_back(rule);
    }
    if (auto fast = QVRule::createWithFastString(text, "PROXY")) {
        (void)fast->canHandleSession(session);
        (void)fast->toString();
        parsed.push_back(fast);
    }
    auto entry = QVRule::createWithFastDomainSetValue(text, "PROXY");
    (void)entry->canHandleSession(session);
    parsed.push_back(entry);

    QVRuleMatchPlan plan(parsed);
    (void)plan.matchedRuleForSession(session);
    (void)QVRule::splitLogicalSubRulesFromInner(text);
    (void)qv_rule_parse_port_ranges(text);
    (void)qv_rule_clean_option_value(text);
    return 0;
}
