#include "QVControlServicePolicies.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "QVPolicyGroup.h"
#include "QVRewriteHitManager.h"
#include "QVRuleManager.h"
#include "QVRuleManagerTestSupport.h"

using nlohmann::json;
using Kind = QVControlFactoryFacts::Kind;
namespace P = QVControlServicePolicies;

namespace {

std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// Distinct addresses stand for distinct factory objects.
const void* object(int n) {
    static char objects[64];
    return &objects[n];
}

QVControlFactoryFacts policy(int id, std::string name) {
    QVControlFactoryFacts facts;
    facts.identity = object(id);
    facts.name = name;
    facts.endpoint = name;
    facts.server = name + ".server.test";
    facts.port = 1000 + id;
    facts.ping = 0.25;
    facts.udp = true;
    return facts;
}

QVControlFactoryFacts group(int id, std::string name, Kind kind,
                            std::vector<QVControlFactoryFacts> members, int64_t selected = 0) {
    QVControlFactoryFacts facts = policy(id, std::move(name));
    facts.kind = kind;
    facts.server.clear();
    facts.port = 0;
    facts.ping = -1;
    facts.endpoint = members.empty() ? std::string() : members.front().endpoint;
    facts.members = std::move(members);
    facts.selectedIndex = selected;
    return facts;
}

std::shared_ptr<QVPolicyGroup> line(std::string name, uint64_t type, bool hidden,
                                    bool random = false) {
    auto made = std::make_shared<QVPolicyGroup>();
    made->name = std::move(name);
    made->type = type;
    made->hidden = hidden;
    made->randomSelection = random;
    return made;
}

const std::set<std::string> kFactoryKeys{"name", "endpoint", "server", "port", "ping", "udp"};

}  // namespace

TEST(ControlPoliciesTest, NothingLoadedAnswersTheModeAndEmptyLists) {
    QVInstallControlPolicySource({});
    const json answer = P::policiesInfo();
    EXPECT_EQ(keysOf(answer), (std::set<std::string>{"outbound_mode", "select_policy_factory",
                                                     "selectable_policies", "selectable_groups"}));
    EXPECT_EQ(answer["select_policy_factory"], "");
    EXPECT_EQ(answer["selectable_policies"], json::array());
    EXPECT_EQ(answer["selectable_groups"], json::array());

    const json withMode = P::_policiesAnswer({}, 2, "Out");
    EXPECT_EQ(withMode["outbound_mode"], 2);
    EXPECT_EQ(withMode["select_policy_factory"], "Out");
}

// The installed source is what the view reads, every time.
TEST(ControlPoliciesTest, TheViewReadsTheInstalledSourceAtEachCall) {
    int reads = 0;
    QVInstallControlPolicySource({[&] {
                                      ++reads;
                                      QVControlPolicySnapshot snapshot;
                                      snapshot.selectablePolicies = {policy(reads, "P")};
                                      return snapshot;
                                  },
                                  nullptr});
    EXPECT_EQ(P::policiesInfo()["selectable_policies"][0]["port"], 1001);
    EXPECT_EQ(P::policiesInfo()["selectable_policies"][0]["port"], 1002);
    QVInstallControlPolicySource({});
}

TEST(ControlPoliciesTest, EachKindOfFactoryIsDescribedWithItsOwnKeys) {
    const auto a = policy(1, "A");
    const auto b = policy(2, "B");
    const auto select = group(10, "Pick", Kind::Select, {a, b}, 1);
    const auto outside = group(11, "Stale", Kind::Select, {a, b}, 5);
    const auto negative = group(12, "Unset", Kind::Select, {a}, -1);
    const auto random = group(13, "Dice", Kind::Random, {a, b});
    const auto urlTest = group(14, "Fast", Kind::URLTest, {a, b});
    const auto nested = group(15, "Outer", Kind::Select, {select, a}, 0);

    const json plain = P::_factoryDictionary(a);
    EXPECT_EQ(keysOf(plain), kFactoryKeys);
    EXPECT_EQ(plain, (json{{"name", "A"},
                           {"endpoint", "A"},
                           {"server", "A.server.test"},
                           {"port", 1001},
                           {"ping", 0.25},
                           {"udp", true}}));
    EXPECT_EQ(keysOf(P::_factoryDictionary(urlTest)), kFactoryKeys);

    const json picked = P::_factoryDictionary(select);
    auto withSelection = kFactoryKeys;
    withSelection.insert({"selected_index", "selected", "items"});
    EXPECT_EQ(keysOf(picked), withSelection);
    EXPECT_EQ(picked["selected_index"], 1);
    EXPECT_EQ(picked["selected"], "B");
    EXPECT_EQ(picked["items"], json::array({P::_factoryDictionary(a), P::_factoryDictionary(b)}));

    EXPECT_EQ(P::_selectFactoryDictionary(outside)["selected_index"], 5);
    EXPECT_EQ(P::_selectFactoryDictionary(outside)["selected"], "");
    EXPECT_EQ(P::_selectFactoryDictionary(negative)["selected"], "");
    EXPECT_EQ(keysOf(P::_selectFactoryDictionary(select)),
              (std::set<std::string>{"name", "selected_index", "selected", "items"}));

    const json dice = P::_factoryDictionary(random);
    EXPECT_EQ(dice["random"], true);
    EXPECT_EQ(dice["selected_index"], -1);
    EXPECT_EQ(dice["selected"], "");
    EXPECT_EQ(dice["items"].size(), 2u);
    EXPECT_EQ(dice["items"][1]["name"], "B");

    // A group inside a group is described whole, factory keys included.
    const json outer = P::_factoryDictionary(nested);
    EXPECT_EQ(outer["selected"], "Pick");
    EXPECT_EQ(keysOf(outer["items"][0]), withSelection);
    EXPECT_EQ(outer["items"][0]["items"][1]["server"], "B.server.test");
}

TEST(ControlPoliciesTest, ListsKeepTheirOrderAndTopLevelSelectGroupsCarryOnlyTheirSelection) {
    const auto a = policy(1, "A");
    const auto b = policy(2, "B");
    QVControlPolicySnapshot snapshot;
    snapshot.selectablePolicies = {b, a, group(3, "Fast", Kind::URLTest, {a})};
    snapshot.selectableGroups = {group(10, "Pick", Kind::Select, {a, b}, 0),
                                 group(11, "Dice", Kind::Random, {a, b})};
    const json answer = P::_policiesAnswer(snapshot, 0, "");
    ASSERT_EQ(answer["selectable_policies"].size(), 3u);
    EXPECT_EQ(answer["selectable_policies"][0]["name"], "B");
    EXPECT_EQ(answer["selectable_policies"][1]["name"], "A");
    auto entryKeys = kFactoryKeys;
    entryKeys.insert("hidden");
    EXPECT_EQ(keysOf(answer["selectable_policies"][2]), entryKeys);

    EXPECT_EQ(keysOf(answer["selectable_groups"][0]),
              (std::set<std::string>{"name", "selected_index", "selected", "items", "hidden"}));
    EXPECT_EQ(answer["selectable_groups"][0]["items"][1], P::_factoryDictionary(b));
    EXPECT_EQ(answer["selectable_groups"][1]["random"], true);
    EXPECT_EQ(answer["selectable_groups"][1]["server"], "");
}

// Whether an entry is hidden comes from the first group line of its name that
// could have made a factory of its kind.
TEST(ControlPoliciesTest, HiddenFlagsFollowTheFirstGroupLineThatMadeTheFactory) {
    struct Case {
        const char* what;
        QVControlFactoryFacts factory;
        std::vector<std::shared_ptr<QVPolicyGroup>> lines;
        bool hidden;
    };
    const auto a = policy(1, "A");
    const Case cases[] = {
        {"hidden select group",
         group(10, "G", Kind::Select, {a}),
         {line("G", QVPolicyGroupTypeSelect, true)},
         true},
        {"visible select group",
         group(10, "G", Kind::Select, {a}),
         {line("G", QVPolicyGroupTypeSelect, false)},
         false},
        {"random group needs a random select line",
         group(11, "R", Kind::Random, {a}),
         {line("R", QVPolicyGroupTypeSelect, true, false)},
         false},
        {"random group with its line",
         group(11, "R", Kind::Random, {a}),
         {line("R", QVPolicyGroupTypeSelect, true, true)},
         true},
        {"select group is not made by a random line",
         group(10, "G", Kind::Select, {a}),
         {line("G", QVPolicyGroupTypeSelect, true, true)},
         false},
        {"url-test",
         group(12, "U", Kind::URLTest, {a}),
         {line("U", QVPolicyGroupTypeURLTest, true)},
         true},
        {"fallback",
         group(13, "F", Kind::Fallback, {a}),
         {line("F", QVPolicyGroupTypeFallback, true)},
         true},
        {"ssid", group(14, "S", Kind::SSID, {a}), {line("S", QVPolicyGroupTypeSSID, true)}, true},
        {"load-balance",
         group(15, "L", Kind::LoadBalance, {a}),
         {line("L", QVPolicyGroupTypeLoadBalance, true)},
         true},
        {"kind mismatch",
         group(12, "U", Kind::URLTest, {a}),
         {line("U", QVPolicyGroupTypeFallback, true)},
         false},
        {"plain policy under a hidden relay line of its name",
         policy(2, "P"),
         {line("P", QVPolicyGroupTypeRelay, true)},
         true},
        {"plain policy under a hidden select line of its name",
         policy(2, "P"),
         {line("P", QVPolicyGroupTypeSelect, true)},
         false},
        {"names compare exactly",
         group(10, "G", Kind::Select, {a}),
         {line("g", QVPolicyGroupTypeSelect, true)},
         false},
        {"first matching line decides",
         group(10, "G", Kind::Select, {a}),
         {line("G", QVPolicyGroupTypeURLTest, false), line("G", QVPolicyGroupTypeSelect, false),
          line("G", QVPolicyGroupTypeSelect, true)},
         false},
        {"a relay line of the name comes first",
         group(10, "G", Kind::Select, {a}),
         {line("G", QVPolicyGroupTypeRelay, true), line("G", QVPolicyGroupTypeSelect, false)},
         true},
        {"unknown line type never matches",
         group(10, "G", Kind::Select, {a}),
         {line("G", 4, true)},
         false},
    };
    for (const auto& c : cases) {
        QVControlPolicySnapshot snapshot;
        snapshot.groupLines = c.lines;
        const bool asGroup = c.factory.kind == Kind::Select || c.factory.kind == Kind::Random;
        (asGroup ? snapshot.selectableGroups : snapshot.selectablePolicies).push_back(c.factory);
        const json answer = P::_policiesAnswer(snapshot, 0, "");
        const json& entry =
            (asGroup ? answer["selectable_groups"] : answer["selectable_policies"])[0];
        EXPECT_EQ(entry["hidden"], c.hidden) << c.what;
    }
}

// The flag belongs to the object found hidden: the same object listed twice is
// hidden in both places, another object of that name is not.
TEST(ControlPoliciesTest, HiddenFlagsAreHeldByTheObject) {
    const auto a = policy(1, "A");
    auto hiddenGroup = group(10, "G", Kind::URLTest, {a});
    QVControlPolicySnapshot snapshot;
    snapshot.groupLines = {line("G", QVPolicyGroupTypeURLTest, true)};
    snapshot.selectablePolicies = {hiddenGroup, policy(3, "G")};
    const json answer = P::_policiesAnswer(snapshot, 0, "");
    EXPECT_EQ(answer["selectable_policies"][0]["hidden"], true);
    EXPECT_EQ(answer["selectable_policies"][1]["hidden"], false);
}

TEST(ControlPoliciesTest, ProvidersCountThoseWhoseLastUpdateFailed) {
    const json states = json::array({
        {{"name", "a"}, {"last_error", ""}},
        {{"name", "b"}, {"last_error", "download failed"}},
        {{"name", "c"}},
        {{"name", "d"}, {"last_error", 5}},
        {{"name", "e"}, {"last_error", "bad payload"}},
    });
    const json answer = P::_ruleProvidersAnswer(states);
    EXPECT_EQ(answer["count"], 5);
    EXPECT_EQ(answer["failing"], 2);
    EXPECT_EQ(answer["providers"], states);

    for (const json& none : {json(nullptr), json::object(), json("x")}) {
        const json empty = P::_ruleProvidersAnswer(none);
        EXPECT_EQ(empty, (json{{"providers", json::array()}, {"count", 0}, {"failing", 0}}));
    }
    EXPECT_EQ(keysOf(P::ruleProvidersInfo()),
              (std::set<std::string>{"providers", "count", "failing"}));
}

class ControlRulesViewTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        QVInstallControlPolicySource({});
    }
    static void reset() {
        QVRuleManager::sharedInstance().cleanAll();
        QVRewriteHitManager::sharedInstance().cleanAll();
    }
    qv::test::StandInRegistry<> registry_;
};

TEST_F(ControlRulesViewTest, RulesListTheirRegionsAndEndWithTheFinalRule) {
    auto& engine = QVRuleManager::sharedInstance();
    engine.reloadWithRules(qv::test::rules(
        {"DOMAIN-SUFFIX,profile.test,DIRECT", "IP-CIDR,10.0.0.0/8,REJECT", "FINAL,REJECT"}));
    engine.insertRulesBeforeConfiguration(qv::test::rules({"DOMAIN,module.test,DIRECT"}));
    engine.insertRulesAtFront(qv::test::rules({"DOMAIN,front.test,REJECT"}));

    const json answer = QVControlServicePolicies::rulesInfo();
    EXPECT_EQ(answer["rules"], json::array({"DOMAIN,front.test,REJECT", "DOMAIN,module.test,DIRECT",
                                            "DOMAIN-SUFFIX,profile.test,DIRECT",
                                            "IP-CIDR,10.0.0.0/8,REJECT", "FINAL,REJECT"}));
    EXPECT_EQ(answer["rule_regions"],
              json::array({"front", "module", "configuration", "configuration", "configuration"}));
    EXPECT_EQ(answer["rewrite_hits"], json::array());
    EXPECT_EQ(answer["rewrite_hit_total"], 0);
    EXPECT_FALSE(answer.contains("rewrite_hit_dropped_rules"));
}

TEST_F(ControlRulesViewTest, WithNoPublishedRulesTheConfigurationsRulesServeWithoutAFinalRule) {
    auto configured = qv::test::rules({"DOMAIN,a.test,DIRECT", "FINAL,REJECT"});
    configured[0]->runtimeRegion = 2;
    QVInstallControlPolicySource({nullptr, [&] { return configured; }});
    const json answer = QVControlServicePolicies::rulesInfo();
    EXPECT_EQ(answer["rules"], json::array({"DOMAIN,a.test,DIRECT", "FINAL,REJECT"}));
    EXPECT_EQ(answer["rule_regions"], json::array({"module", "configuration"}));

    QVInstallControlPolicySource({});
    EXPECT_EQ(QVControlServicePolicies::rulesInfo()["rules"], json::array());
}

TEST_F(ControlRulesViewTest, RewriteHitsAreListedAndDroppedOnesCountedOnlyWhenThereAreAny) {
    auto& hits = QVRewriteHitManager::sharedInstance();
    hits.recordHitOfKind(QVRewriteHitManager::KindMock, "mock line", "", "", "", nullptr);
    hits.recordHitOfKind(QVRewriteHitManager::KindURLRewrite, "url line", "", "", "", nullptr);
    hits.recordHitOfKind(QVRewriteHitManager::KindURLRewrite, "url line", "", "", "", nullptr);
    json answer = QVControlServicePolicies::rulesInfo();
    ASSERT_EQ(answer["rewrite_hits"].size(), 2u);
    EXPECT_EQ(answer["rewrite_hits"][0]["kind"], "url-rewrite");
    EXPECT_EQ(answer["rewrite_hits"][0]["rule"], "url line");
    EXPECT_EQ(answer["rewrite_hits"][0]["count"], 2);
    EXPECT_GT(answer["rewrite_hits"][0]["last_time"].get<double>(), 1.0e9);
    EXPECT_EQ(answer["rewrite_hit_total"], 3);
    EXPECT_FALSE(answer.contains("rewrite_hit_dropped_rules"));

    for (size_t i = 0; i < QVRewriteHitManager::kMaximumLines; ++i)
        hits.recordHitOfKind(QVRewriteHitManager::KindMock, "line " + std::to_string(i), "", "", "",
                             nullptr);
    answer = QVControlServicePolicies::rulesInfo();
    EXPECT_EQ(answer["rewrite_hits"].size(), QVRewriteHitManager::kMaximumLines);
    EXPECT_EQ(answer["rewrite_hit_dropped_rules"], 2);
}
