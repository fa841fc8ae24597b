#pragma once
// Shared pieces of the rule engine's tests: a stand-in for the policy
// registry with stand-in policies registered in it (proxies, a group, the
// built-in DIRECT and REJECT family), and a session builder.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "QVAdapterFactoryProtocol.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVLineText.h"
#include "PolicyDirectoryTestSupport.h"
#include "QVRule.h"
#include "QVSJSRuleScripts.h"
#include "qv_policy.h"

namespace qv::test {

// A proxy policy of the profile, as the registry would make it. The rule
// engine only names, compares and classifies its policies; nothing here
// dials.
class StandInFactory : public QVAdapterFactoryProtocol,
                       public std::enable_shared_from_this<StandInFactory> {
public:
    // Set before the factory is handed out, as the registry does.
    std::string name;

    const std::string& policyName() const override { return name; }
    std::shared_ptr<QVAdapterFactoryProtocol> appliedPolicyFactory() override {
        return shared_from_this();
    }
    bool isDirectPolicy() const override { return false; }
    bool isRejectPolicy() const override { return false; }
    bool relaysUDP() override { return false; }
    std::shared_ptr<QVTCPSocketProtocol> newPolicyTCPSocket() override { return nullptr; }
    std::shared_ptr<QVUDPSocketProtocol> newPolicyUDPSocket(std::weak_ptr<QVUDPSocketDelegate>,
                                                            qv::dispatch::QueuePtr,
                                                            int64_t) override {
        return nullptr;
    }
};

// A policy group: resolves to whichever member is selected now.
class StandInGroupFactory final : public StandInFactory {
public:
    std::shared_ptr<QVAdapterFactoryProtocol> selected;
    std::shared_ptr<QVAdapterFactoryProtocol> appliedPolicyFactory() override { return selected; }
};

// The built-in DIRECT: one instance for the process, never destroyed, since
// rules may still hold it when the process exits.
class StandInDirectFactory final : public StandInFactory {
public:
    static const std::shared_ptr<StandInDirectFactory>& sharedInstance() {
        static const auto* const instance = [] {
            auto factory = std::make_shared<StandInDirectFactory>();
            factory->name = "DIRECT";
            return new std::shared_ptr<StandInDirectFactory>(std::move(factory));
        }();
        return *instance;
    }
    bool isDirectPolicy() const override { return true; }
};

// The built-in REJECT family: one instance for each canonical name (trimmed,
// upper-cased), so that "reject-drop" and "REJECT-DROP" are the same policy.
class StandInRejectFactory final : public StandInFactory {
public:
    // Null when `name` is not of the family.
    static std::shared_ptr<StandInRejectFactory> rejectFactoryForPolicyName(std::string_view name) {
        auto canonical = qv_rule_reject_policy_name(name);
        if (!canonical) return nullptr;
        static auto* const mutex = new std::mutex();
        static auto* const made =
            new std::map<std::string, std::shared_ptr<StandInRejectFactory>, std::less<>>();
        std::lock_guard lock(*mutex);
        auto it = made->find(*canonical);
        if (it != made->end()) return it->second;
        auto factory = std::make_shared<StandInRejectFactory>();
        factory->name = *canonical;
        made->emplace(*canonical, factory);
        return factory;
    }
    static std::shared_ptr<StandInRejectFactory> sharedInstance() {
        return rejectFactoryForPolicyName("REJECT");
    }
    bool isRejectPolicy() const override { return true; }
};

// The policy registry for one scope, answering as the engine's does: DIRECT
// and the REJECT family built in, names keyed by their policy key, REJECT
// for every name nothing serves. The built-ins' classes are parameters so
// that the tests of the areas above the adapters can use the real ones
// (their own includes) while this header needs no adapter.
template <class Direct = StandInDirectFactory, class Reject = StandInRejectFactory>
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
inline std::shared_ptr<QVAdapterFactoryProtocol> registerStandIn(std::string_view name) {
    auto factory = std::make_shared<StandInFactory>();
    policytest::directory().registerFactory(name, factory);
    return policytest::directory().policyFactoryNamed(name, std::nullopt);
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
