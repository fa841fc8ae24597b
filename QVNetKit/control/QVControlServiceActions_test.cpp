#include "QVControlServiceActions.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVControlAPIRoutes.h"
#include "QVControlHTTPServer.h"
#include "QVDNSManager.h"
#include "QVDNSRecord.h"
#include "QVEngineState.h"
#include "QVRandomAdapterFactory.h"
#include "QVSelectAdapterFactory.h"
#include "SocketTestPeers.h"

using nlohmann::json;
namespace A = QVControlServiceActions;

namespace {

using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;
using adaptertest::StandInFactory;

Factories named(std::initializer_list<const char*> names) {
    Factories out;
    for (const char* n : names) out.push_back(StandInFactory::named(n));
    return out;
}

// A registry as the engine offers it: two policies and a group that the
// global selection may name, and the groups that offer a choice.
class ControlActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        policies = named({"HK", "JP"});
        auto auto_ = StandInFactory::named("Auto");
        policies.push_back(auto_);
        proxy = QVSelectAdapterFactory::initWithFactories(named({"1", "B", "C"}));
        proxy->name = "proxy";
        luck = QVRandomAdapterFactory::initWithFactories(named({"HK", "JP"}));
        luck->name = "Luck";
        // A group kind that offers no selection, listed where groups are.
        groups = {proxy, luck, auto_};

        QVControlActionSource source;
        source.selectablePolicyFactories = [this] { return policies; };
        source.selectablePolicyGroupFactories = [this] { return groups; };
        source.setSelectPolicyFactory = [this](std::shared_ptr<QVAdapterFactory> f) {
            global = std::move(f);
        };
        source.setRecordTraffic = [this](bool on) { recordTraffic = on; };
        source.setMitmEnabled = [this](bool on) { mitm = on; };
        QVInstallControlActionSource(std::move(source));
        savedMode_ = QVEngineState::shared().outboundMode();
    }
    void TearDown() override {
        QVInstallControlActionSource({});
        QVEngineState::shared().setOutboundMode(savedMode_);
    }

    Factories policies, groups;
    std::shared_ptr<QVSelectAdapterFactory> proxy;
    std::shared_ptr<QVRandomAdapterFactory> luck;
    std::shared_ptr<QVAdapterFactory> global;
    std::optional<bool> recordTraffic, mitm;

private:
    uint64_t savedMode_ = 0;
};

TEST_F(ControlActionsTest, OnlyTheThreeModesAreStored) {
    for (uint64_t mode : {2, 0, 1}) {
        QVError error;
        EXPECT_TRUE(A::setOutboundMode(mode, &error)) << mode;
        EXPECT_EQ(QVEngineState::shared().outboundMode(), mode);
    }
    // A negative mode arrives as an unsigned value far above 2.
    for (uint64_t mode : {uint64_t(3), uint64_t(-1), std::numeric_limits<uint64_t>::max() / 2}) {
        QVError error;
        EXPECT_FALSE(A::setOutboundMode(mode, &error)) << mode;
        EXPECT_EQ(error.domain, QVControlErrorDomain);
        EXPECT_EQ(error.code, 400);
        EXPECT_EQ(error.message, "outbound mode must be 0, 1, or 2");
        EXPECT_EQ(QVEngineState::shared().outboundMode(), 1u) << "a refused mode changed it";
    }
}

TEST_F(ControlActionsTest, SelectionsFollowTheGroupAndTheText) {
    struct Case {
        std::optional<std::string> policy, group;
        int64_t code;  // 0: success
        const char* message;
        int64_t index;       // the proxy group's selection afterwards
        const char* global;  // the global selection afterwards ("" none)
    } cases[] = {
        {"B", std::nullopt, 400, "group and policy are required", 0, ""},
        {std::nullopt, "proxy", 400, "group and policy are required", 0, ""},
        {"", "proxy", 400, "group and policy are required", 0, ""},
        {"B", "", 400, "group and policy are required", 0, ""},
        {"C", "proxy", 0, "", 2, ""},
        {"C", "proxy", 0, "", 2, ""},  // already selected
        // A number is a position even when a member is named like it.
        {"1", "proxy", 0, "", 1, ""},
        {"0", "proxy", 0, "", 0, ""},
        {"-1", "proxy", 404, "policy selection not found", 0, ""},
        {"3", "proxy", 404, "policy selection not found", 0, ""},
        {"99999999999999999999", "proxy", 404, "policy selection not found", 0, ""},
        {"c", "proxy", 404, "policy selection not found", 0, ""},
        {"C", "Proxy", 404, "policy group not found", 0, ""},
        {"C", "missing", 404, "policy group not found", 0, ""},
        {"HK", "Auto", 404, "policy group not found", 0, ""},
        {"HK", "Luck", 400,
         "a random group picks a member for every connection and has no selection to change", 0,
         ""},
        {"JP", "global", 0, "", 0, "JP"},
        {"proxy", "GLOBAL", 0, "", 0, "proxy"},
        {"Auto", "Select_Policy_Factory", 0, "", 0, "Auto"},
        {"jp", "GLOBAL", 404, "policy not found", 0, "Auto"},
        {"Nope", "select_policy_factory", 404, "policy not found", 0, "Auto"},
    };
    for (const auto& c : cases) {
        const std::string label = c.policy.value_or("<none>") + " in " + c.group.value_or("<none>");
        QVError error;
        const bool ok = A::selectPolicy(c.policy, c.group, &error);
        EXPECT_EQ(ok, c.code == 0) << label;
        if (c.code) {
            EXPECT_EQ(error.domain, QVControlErrorDomain) << label;
            EXPECT_EQ(error.code, c.code) << label;
            EXPECT_EQ(error.message, c.message) << label;
        }
        EXPECT_EQ(proxy->selectedIndex(), c.index) << label;
        EXPECT_EQ(global ? global->name : "", c.global) << label;
    }
}

TEST_F(ControlActionsTest, AChangedSelectionIsAnnouncedOnceAndARepeatNot) {
    adaptertest::ChangeRecorder recorder;
    ASSERT_TRUE(A::selectPolicy("B", "proxy"));
    ASSERT_TRUE(A::selectPolicy("B", "proxy"));
    EXPECT_EQ(recorder.changes(),
              std::vector<json>{
                  (json{{"name", "proxy"}, {"type", "select"}, {"from", "1"}, {"to", "B"}})});
}

TEST_F(ControlActionsTest, WithoutAnEngineNothingIsSelectable) {
    QVInstallControlActionSource({});
    QVError error;
    EXPECT_FALSE(A::selectPolicy("HK", "GLOBAL", &error));
    EXPECT_EQ(error.code, 404);
    EXPECT_FALSE(A::selectPolicy("B", "proxy", &error));
    EXPECT_EQ(error.message, "policy group not found");
    EXPECT_TRUE(A::setRecordTraffic(true));
    EXPECT_TRUE(A::setMitMEnabled(true));
}

TEST_F(ControlActionsTest, SwitchesReachTheEngine) {
    EXPECT_TRUE(A::setRecordTraffic(true));
    EXPECT_TRUE(A::setMitMEnabled(false));
    EXPECT_EQ(recordTraffic, true);
    EXPECT_EQ(mitm, false);
    EXPECT_TRUE(A::setRecordTraffic(false));
    EXPECT_EQ(recordTraffic, false);
}

TEST_F(ControlActionsTest, FactoriesAreFoundByExactName) {
    Factories list = {nullptr, StandInFactory::named("a"), StandInFactory::named("A"),
                      StandInFactory::named("A")};
    EXPECT_EQ(A::_factoryNamed("A", list), list[2]);
    EXPECT_EQ(A::_factoryNamed("a", list), list[1]);
    EXPECT_EQ(A::_factoryNamed("A ", list), nullptr);
    EXPECT_EQ(A::_factoryNamed("", list), nullptr);
}

TEST_F(ControlActionsTest, TheResolverCacheIsEmptiedWholeOrByDomain) {
    auto& dns = QVDNSManager::sharedInstance();
    auto cached = [&] {
        std::vector<std::string> names;
        for (const auto& [name, record] : dns.records()) names.push_back(name);
        return names;
    };
    dns._cacheRecordWithDomain("keep.test", {"127.0.0.8"}, 600, "test", false);
    dns._cacheRecordWithDomain("drop.test", {"127.0.0.9"}, 600, "test", false);
    ASSERT_TRUE(
        sockettest::waitUntil([&] { return cached().size() >= 2; }, std::chrono::seconds(10)));

    EXPECT_FALSE(A::removeDNSRecord(std::nullopt));
    EXPECT_FALSE(A::removeDNSRecord(""));
    EXPECT_TRUE(A::removeDNSRecord("Drop.TEST"));
    ASSERT_TRUE(sockettest::waitUntil([&] { return !dns.records().count("drop.test"); },
                                      std::chrono::seconds(10)));
    EXPECT_TRUE(dns.records().count("keep.test"));

    EXPECT_TRUE(A::purgeDNS());
    EXPECT_TRUE(sockettest::waitUntil([&] { return cached().empty(); }, std::chrono::seconds(10)));
}

TEST_F(ControlActionsTest, NoLiveConnectionHasAnUnknownId) {
    for (int64_t id : {int64_t(0), int64_t(-1), std::numeric_limits<int64_t>::max()})
        EXPECT_FALSE(A::closeConnection(id)) << id;
}

// ---- The routes -------------------------------------------------------------------

struct Answer {
    int64_t status = 0;
    json body;
};

class ControlActionRoutesTest : public ControlActionsTest {
protected:
    void SetUp() override {
        ControlActionsTest::SetUp();
        server = QVControlHTTPServer::create();
    }
    void TearDown() override {
        // The table's own rows again, without the test's views.
        for (auto& row : QVControlActionRoutes(nullptr, nullptr))
            QVControlHTTPServer::registerRoute(std::move(row));
        ControlActionsTest::TearDown();
    }
    Answer call(const std::string& method, const std::string& path,
                const std::optional<std::string>& body = std::nullopt) {
        Answer answer;
        std::optional<std::vector<uint8_t>> bytes;
        if (body) bytes = std::vector<uint8_t>(body->begin(), body->end());
        server->handleInProcessAPIMethod(method, path, bytes,
                                         [&](int64_t status, std::optional<json> envelope) {
                                             answer.status = status;
                                             answer.body = envelope.value_or(json());
                                         });
        return answer;
    }
    static json failure(const char* code, const std::string& message) {
        return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    }
    static json success(const json& data) { return {{"ok", true}, {"data", data}}; }

    std::shared_ptr<QVControlHTTPServer> server;
};

TEST_F(ControlActionRoutesTest, ModeRoute) {
    struct Case {
        const char* method;
        const char* body;
        int64_t status;
        json envelope;
        uint64_t modeAfter;
    } cases[] = {
        {"PUT", R"({"mode": 2})", 200, success({{"outbound_mode", 2}}), 2},
        {"PATCH", R"({"mode": 0})", 200, success({{"outbound_mode", 0}}), 0},
        {"PUT", R"({"mode": true})", 200, success({{"outbound_mode", true}}), 1},
        {"PUT", R"({"mode": false})", 200, success({{"outbound_mode", false}}), 0},
        {"PUT", R"({"mode": 2.0})", 200, success({{"outbound_mode", 2.0}}), 2},
        {"PUT", R"({"mode": 3})", 400, failure("bad_request", "outbound mode must be 0, 1, or 2"),
         2},
        {"PUT", R"({"mode": -1})", 400, failure("bad_request", "outbound mode must be 0, 1, or 2"),
         2},
        {"PUT", R"({"mode": 1.5})", 400, failure("bad_request", "outbound mode must be 0, 1, or 2"),
         2},
        {"PUT", R"({"mode": "1"})", 400, failure("bad_request", "mode must be a number"), 2},
        {"PUT", R"({"mode": null})", 400, failure("bad_request", "mode must be a number"), 2},
        {"PUT", R"({})", 400, failure("bad_request", "mode must be a number"), 2},
        {"PUT", "mode=1", 400, failure("bad_request", "mode must be a number"), 2},
    };
    QVEngineState::shared().setOutboundMode(1);
    for (const auto& c : cases) {
        // The refusals start from mode 2, set by the first rows.
        if (c.status != 200) QVEngineState::shared().setOutboundMode(2);
        auto answer = call(c.method, "/api/mode", std::string(c.body));
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.envelope) << c.body;
        EXPECT_EQ(QVEngineState::shared().outboundMode(), c.modeAfter) << c.body;
    }
    EXPECT_EQ(call("GET", "/api/mode").status, 404);
}

TEST_F(ControlActionRoutesTest, SelectionRoutes) {
    int viewCalls = 0;
    for (auto& row : QVControlActionRoutes(
             [&] {
                 ++viewCalls;
                 return json{{"selected", proxy->selectedIndex()}};
             },
             nullptr))
        QVControlHTTPServer::registerRoute(std::move(row));
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int64_t status;
        json envelope;
        int64_t index;
    } cases[] = {
        {"PUT", "/api/policies/proxy", R"({"policy": "C"})", 200, success({{"selected", 2}}), 2},
        // "name" decides when "policy" is absent; the group is decoded again.
        {"PATCH", "/api/policies/%2570roxy", R"({"name": "B", "select": 5})", 200,
         success({{"selected", 1}}), 1},
        {"PUT", "/api/policies/proxy", R"({"policy": 2, "name": "B"})", 400,
         failure("bad_request", "policy selection must be a string"), 1},
        {"PUT", "/api/policies/proxy", R"({"selected": "Z"})", 404,
         failure("not_found", "policy selection not found"), 1},
        {"PUT", "/api/policies/proxy", R"({})", 400,
         failure("bad_request", "group and policy are required"), 1},
        {"PUT", "/api/policies/%25", R"({"policy": "C"})", 400,
         failure("bad_request", "group and policy are required"), 1},
        {"PUT", "/api/policies/Luck", R"({"policy": "HK"})", 400,
         failure("bad_request",
                 "a random group picks a member for every connection and has no selection to "
                 "change"),
         1},
        {"PUT", "/api/policies/nothing", R"({"policy": "HK"})", 404,
         failure("not_found", "policy group not found"), 1},
        // The compatibility route prefers "name".
        {"PUT", "/proxies/proxy", R"({"policy": "B", "name": "0"})", 200,
         success({{"selected", 0}}), 0},
        {"PUT", "/proxies/proxy", R"({"name": true})", 400,
         failure("bad_request", "proxy selection must be a string"), 0},
        {"PUT", "/proxies/GLOBAL", R"({"name": "nope"})", 404,
         failure("not_found", "policy not found"), 0},
    };
    for (const auto& c : cases) {
        auto answer = call(c.method, c.path, std::string(c.body));
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(answer.body, c.envelope) << c.path << " " << c.body;
        EXPECT_EQ(proxy->selectedIndex(), c.index) << c.path << " " << c.body;
    }
    EXPECT_EQ(viewCalls, 3);
    EXPECT_EQ(call("POST", "/api/policies/proxy", R"({"policy": "C"})").status, 404);
}

TEST_F(ControlActionRoutesTest, SwitchRoutes) {
    for (auto& row : QVControlActionRoutes(nullptr, [&] {
             return json{{"seen", recordTraffic.value_or(false)}};
         }))
        QVControlHTTPServer::registerRoute(std::move(row));
    struct Case {
        const char* path;
        const char* body;
        int64_t status;
        std::optional<bool> recordAfter, mitmAfter;
    } cases[] = {
        {"/api/features/record-traffic", R"({"enabled": true})", 200, true, std::nullopt},
        {"/api/features/record-traffic", R"({"enabled": 0})", 200, false, std::nullopt},
        {"/api/features/mitm", R"({"enabled": 1})", 200, false, true},
        {"/api/features/mitm", R"({"enabled": false})", 200, false, false},
        {"/api/features/mitm", R"({"enabled": "true"})", 400, false, false},
        {"/api/features/record-traffic", R"({})", 400, false, false},
        {"/api/features/record-traffic", R"({"enabled": null})", 400, false, false},
    };
    for (const auto& c : cases) {
        auto answer = call("PUT", c.path, std::string(c.body));
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
        if (c.status == 200)
            EXPECT_EQ(answer.body, success({{"seen", *c.recordAfter}})) << c.body;
        else
            EXPECT_EQ(answer.body, failure("bad_request", "enabled must be a boolean")) << c.body;
        EXPECT_EQ(recordTraffic, c.recordAfter) << c.path << " " << c.body;
        EXPECT_EQ(mitm, c.mitmAfter) << c.path << " " << c.body;
    }
}

TEST_F(ControlActionRoutesTest, ConnectionAndDNSRoutes) {
    struct Case {
        const char* method;
        const char* path;
        int64_t status;
        json envelope;
    } cases[] = {
        {"DELETE", "/api/connections/", 400, failure("bad_request", "missing connection id")},
        {"DELETE", "/connections/", 400, failure("bad_request", "missing connection id")},
        {"DELETE", "/api/connections/12345", 404, failure("not_found", "connection not found")},
        {"DELETE", "/connections/abc", 404, failure("not_found", "connection not found")},
        {"DELETE", "/api/dns/cache", 200, success({{"purged", true}})},
        {"DELETE", "/api/dns/records/Some%2541.test", 200, success({{"removed", "SomeA.test"}})},
        {"DELETE", "/api/dns/records/", 400, failure("bad_request", "missing domain")},
        {"DELETE", "/api/dns/records/%25", 400, failure("bad_request", "missing domain")},
        {"GET", "/api/dns/cache", 404, failure("not_found", "route not found")},
    };
    for (const auto& c : cases) {
        auto answer = call(c.method, c.path);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(answer.body, c.envelope) << c.method << " " << c.path;
    }
}

}  // namespace
