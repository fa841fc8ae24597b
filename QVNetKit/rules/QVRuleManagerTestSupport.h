#pragma once
// Shared pieces of the rule engine's tests: a stand-in for the policy
// registry with stand-in policies registered in it, a policy group stand-in,
// and a session builder.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QVAdapterFactory.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVLineText.h"
#include "PolicyDirectoryTestSupport.h"
#include "QVRule.h"
#include "QVSJSRuleScripts.h"
#include "qv_policy.h"

namespace qv::test {

// A proxy policy of the profile, as the registry would make it.
class StandInFactory : public QVAdapterFactory {};

// A policy group: resolves to whichever member is selected now.
class StandInGroupFactory : public QVAdapterFactory {
public:
    std::shared_ptr<QVAdapterFactory> selected;
    std::shared_ptr<QVAdapterFactory> applyFactory() override { return selected; }
};

// The policy registry for one scope, answering as the engine's does: DIRECT
// and the REJECT family built in, names keyed by their policy key, REJECT
// for every name nothing serves. Given the built-ins' factory classes (the
// test's own includes), so that this header needs no adapter.
template <class Direct, class Reject>
class StandInRegistry : public policytest::ScopedPolicyDirectory {
public:
    StandInRegistry() {
        auto& directory = **this;
        directory.setBuiltins([](std::string_view name) -> std::shared_ptr<QVAdapterFactoryProtocol> {
            if (qv::detail::equalsIgnoreCase(name, "DIRECT")) return Direct::sharedInstance();
            return Reject::rejectFactoryForPolicyName(name);
        });
        directory.setUnserved(Reject::sharedInstance());
        directory.setKeyOf([](std::string_view name) { return qv_policy_clean_value(name); });
    }
};

// Registers a stand-in proxy policy in the registry in force and answers
// what the registry serves under `name`.
inline std::shared_ptr<QVAdapterFactory> registerStandIn(std::string_view name) {
    auto factory = std::make_shared<StandInFactory>();
    policytest::directory().registerFactory(name, factory);
    return QVAdapterFactory::fromPolicy(policytest::directory().policyFactoryNamed(name, std::nullopt));
}

inline std::shared_ptr<QVRule> rule(std::string_view text) {
    auto made = QVRule::create(text);
    if (!made) ADD_FAILURE() << "rule line refused: " << text;
    return made;
}

inline std::vector<std::shared_ptr<QVRule>> rules(const std::vector<std::string>& lines) {
    std::vector<std::shared_ptr<QVRule>> out;
    for (const auto& line : lines) {
        if (auto made = rule(line)) out.push_back(std::move(made));
    }
    return out;
}

// Builds a session field by field.
struct SessionSpec {
    std::string host;
    std::string ip;
    int64_t port = 443;
    bool oriIsIP = false;
    bool ipFromDestination = false;
    std::string srcIP = "192.168.1.10";
    int64_t srcPort = 50000;
    int64_t proxyPort = 6152;
    std::string process;
    std::string processPath;
    std::string protocol;
    uint64_t transport = 1;
    std::string inboundType;
    std::string inboundName;
    std::string inboundUser;
    std::string hostField;
    std::string userAgent;
    std::string matchURL;

    QVConnectSession make() const {
        QVConnectSession session;
        session.setHost(host);
        session.ipAddress = ip;
        session.port = port;
        session.oriIsIP = oriIsIP;
        session.ipAddressFromDestination = ipFromDestination;
        session.src_ip = srcIP;
        session.src_port = srcPort;
        session.proxy_port = proxyPort;
        session.processName = process;
        session.processPath = processPath;
        session.detectedProtocol = protocol;
        session.transport = transport;
        session.inboundType = inboundType;
        session.inboundName = inboundName;
        session.inboundUser = inboundUser;
        session.matchURL = matchURL;
        if (!hostField.empty() || !userAgent.empty()) {
            auto header = std::make_shared<QVHTTPHeader>();
            if (!hostField.empty()) header->addHeader(hostField, "Host");
            if (!userAgent.empty()) header->addHeader(userAgent, "User-Agent");
            session.HTTPheader = std::move(header);
        }
        return session;
    }
};

// Installs a rule-script table for one test and removes it afterwards.
class ScriptTable {
public:
    explicit ScriptTable(QVSJSRuleScriptRunner runner) {
        QVSJSSetRuleScriptRunnerForTesting(std::move(runner));
    }
    ~ScriptTable() { QVSJSSetRuleScriptRunnerForTesting(nullptr); }
    ScriptTable(const ScriptTable&) = delete;
    ScriptTable& operator=(const ScriptTable&) = delete;
};

}  // namespace qv::test
