#include "QVRuleManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "MMDBTestWriter.h"
#include "NetworkIdentityTestSupport.h"
#include "QVDataExtensions.h"
#include "QVHost.h"
#include "QVRuleManagerTestSupport.h"
#include "QVRuleProvider.h"
#include "QVRuleSetManager.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;

// Sessions are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

std::vector<std::string> texts(const std::vector<std::shared_ptr<QVRule>>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r ? r->toString() : "<null>");
    return out;
}

class RuleManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy = registerStandIn("Proxy");
        media = registerStandIn("Media");
        manager = QVRuleManager::create();
    }

    std::shared_ptr<QVRule> evaluate(const SessionSpec& spec) {
        auto session = spec.make();
        return manager->ruleOfSession(session);
    }

    StandInRegistry<> registry;
    std::shared_ptr<QVAdapterFactoryProtocol> proxy;
    std::shared_ptr<QVAdapterFactoryProtocol> media;
    std::shared_ptr<QVRuleManager> manager;
};

// ---- Evaluation --------------------------------------------------------------

TEST_F(RuleManagerTest, WithoutRulesEverySessionEndsOnFinalDirect) {
    auto session = SessionSpec{.host = "example.com"}.make();
    auto answer = manager->ruleOfSession(session);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->toString(), "FINAL,DIRECT");
    EXPECT_EQ(answer->matchSource, "final");
    EXPECT_EQ(answer->scriptRuleResult, "none");
    EXPECT_EQ(answer->directionFactory(), StandInDirectFactory::sharedInstance());
    EXPECT_EQ(manager->ruleNoFinalOfSession(session), nullptr);
    EXPECT_EQ(manager->factoryOfSession(session), StandInDirectFactory::sharedInstance());
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,DIRECT");
}

TEST_F(RuleManagerTest, FirstMatchingRuleInListOrderAnswersWithItsPolicy) {
    manager->reloadWithRules(
        rules({"DOMAIN-SUFFIX,example.com,Proxy", "DOMAIN,www.example.com,Media",
               "IP-CIDR,10.0.0.0/8,Media", "DEST-PORT,8443,Media", "FINAL,Proxy"}));
    struct Case {
        SessionSpec spec;
        std::string rule;
        std::string source;
    } cases[] = {
        {{.host = "www.example.com"}, "DOMAIN-SUFFIX,example.com,Proxy", "normal"},
        {{.host = "other.test", .ip = "10.2.3.4"}, "IP-CIDR,10.0.0.0/8,Media", "normal"},
        {{.host = "other.test", .port = 8443}, "DEST-PORT,8443,Media", "normal"},
        {{.host = "other.test", .ip = "192.0.2.1"}, "FINAL,Proxy", "final"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.host + " " + c.spec.ip);
        auto answer = evaluate(c.spec);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->toString(), c.rule);
        EXPECT_EQ(answer->matchSource, c.source);
        EXPECT_EQ(answer->directionFactory(), answer->direction == "Proxy" ? proxy : media);
    }
    // Answers are the caller's own objects, not the list's.
    auto answer = evaluate({.host = "www.example.com"});
    for (const auto& listed : manager->currentRules()) EXPECT_NE(listed.get(), answer.get());
}

TEST_F(RuleManagerTest, ResultCacheAnswersRepeatsAndTheSentinelStandsForFinal) {
    manager->reloadWithRules(rules({"DOMAIN-SUFFIX,example.com,Proxy"}));
    auto first = evaluate({.host = "a.example.com"});
    auto second = evaluate({.host = "a.example.com"});
    EXPECT_EQ(first->matchSource, "normal");
    EXPECT_EQ(second->matchSource, "cache");
    EXPECT_EQ(second->toString(), first->toString());
    EXPECT_EQ(second->directionFactory(), proxy);

    auto finalFirst = evaluate({.host = "nomatch.test"});
    auto finalSecond = evaluate({.host = "nomatch.test"});
    EXPECT_EQ(finalFirst->matchSource, "final");
    EXPECT_EQ(finalSecond->matchSource, "final");
    EXPECT_EQ(finalSecond->toString(), "FINAL,DIRECT");
    auto session = SessionSpec{.host = "nomatch.test"}.make();
    EXPECT_EQ(manager->ruleNoFinalOfSession(session), nullptr);

    // The dry run neither reads nor fills the cache.
    auto dry = manager->dryRunRuleOfSession(session, true);
    EXPECT_EQ(dry->matchSource, "final");
    auto fresh = SessionSpec{.host = "b.example.com"}.make();
    EXPECT_EQ(manager->dryRunRuleOfSession(fresh, true)->matchSource, "normal");
    EXPECT_EQ(manager->ruleOfSession(fresh)->matchSource, "normal");
}

TEST_F(RuleManagerTest, EveryChangeBumpsTheGenerationAndNothingStaleIsServed) {
    manager->reloadWithRules(rules({"DOMAIN-SUFFIX,example.com,Proxy"}));
    evaluate({.host = "a.example.com"});
    ASSERT_EQ(evaluate({.host = "a.example.com"})->matchSource, "cache");

    uint64_t generation = manager->matchGeneration();
    manager->reloadWithRules(rules({"DOMAIN-SUFFIX,example.com,Media"}));
    EXPECT_GT(manager->matchGeneration(), generation);
    auto after = evaluate({.host = "a.example.com"});
    EXPECT_EQ(after->matchSource, "normal");
    EXPECT_EQ(after->direction, "Media");

    // A store computed under an older generation is refused ...
    generation = manager->matchGeneration();
    auto session = SessionSpec{.host = "z.example.com"}.make();
    const std::string key =
        session.qv_ruleCacheKeyWithFieldMask(manager->matchState()->cacheKeyFieldMask());
    manager->addRule(rule("DOMAIN,z.example.com,Proxy"));
    manager->_cacheRule(rule("DOMAIN,z.example.com,Proxy"), key, generation);
    EXPECT_EQ(manager->ruleOfSession(session)->matchSource, "normal");
    // ... and so is a hit for the sentinel of an older list.
    manager->_cacheRule(nullptr, key, generation);
    EXPECT_EQ(manager->ruleOfSession(session)->direction, "Media");

    for (auto change : std::vector<std::function<void()>>{
             [&] { manager->addRule(rule("DOMAIN,x.test,Proxy")); },
             [&] { manager->insertRulesAtFront(rules({"DOMAIN,y.test,Proxy"})); },
             [&] { manager->insertRulesBeforeConfiguration(rules({"DOMAIN,w.test,Proxy"})); },
             [&] { manager->removeRule(rule("DOMAIN,x.test,Proxy")); },
             [&] { manager->setFinalAdapterFacotry(proxy); },
             [&] { manager->repointDirectionFactories(); },
             [&] { manager->setRuleSetTmp("/nonexistent/rule_sets"); },
             [&] { manager->setEnableRuleResultCache(false); },
             [&] { manager->setPreloadRuleSetRules(false); },
             [&] { manager->_invalidateRuleCaches(); },
             [&] { manager->cleanAll(); },
         }) {
        const uint64_t before = manager->matchGeneration();
        change();
        EXPECT_GT(manager->matchGeneration(), before);
        EXPECT_EQ(manager->matchState()->cacheGeneration(), manager->matchGeneration());
    }
}

TEST_F(RuleManagerTest, RulesAppendedToAReloadStandWhereAddRuleWouldPutThemAndPublishOnce) {
    const auto given = rules({"DOMAIN-SUFFIX,example.com,Proxy", "IP-CIDR,10.0.0.0/8,Media",
                              "DOMAIN,b.test,REJECT,pre-matching", "FINAL,Proxy"});
    const auto appended =
        rules({"IP-CIDR,17.0.0.0/8,DIRECT,no-resolve", "DOMAIN,a.example.com,Media",
               "DOMAIN,c.test,REJECT,pre-matching"});
    auto added = QVRuleManager::create();
    added->reloadWithRules(given, {});
    for (const auto& r : appended) added->addRule(r);

    const uint64_t before = manager->matchGeneration();
    manager->reloadWithRules(given, {}, appended);
    EXPECT_EQ(manager->matchGeneration(), before + 1);
    EXPECT_EQ(texts(manager->oriRules()), texts(added->oriRules()));
    EXPECT_EQ(texts(manager->currentRules()), texts(added->currentRules()));
    EXPECT_EQ(texts(manager->preMatchingRules()), texts(added->preMatchingRules()));
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,Proxy");
    for (const SessionSpec& spec :
         {SessionSpec{.host = "a.example.com"}, SessionSpec{.host = "x.test", .ip = "17.1.2.3"},
          SessionSpec{.host = "c.test"}, SessionSpec{.host = "x.test", .ip = "192.0.2.1"}}) {
        SCOPED_TRACE(spec.host + " " + spec.ip);
        auto mine = evaluate(spec);
        auto session = spec.make();
        auto theirs = added->ruleOfSession(session);
        ASSERT_TRUE(mine && theirs);
        EXPECT_EQ(mine->toString(), theirs->toString());
        EXPECT_EQ(mine->matchSource, theirs->matchSource);
    }
}

TEST_F(RuleManagerTest, SwitchedOffCacheServesNothing) {
    manager->reloadWithRules(rules({"DOMAIN-SUFFIX,example.com,Proxy"}));
    manager->setEnableRuleResultCache(false);
    EXPECT_FALSE(manager->matchState()->cacheEnabled());
    evaluate({.host = "a.example.com"});
    EXPECT_EQ(evaluate({.host = "a.example.com"})->matchSource, "normal");
    manager->setEnableRuleResultCache(true);
    evaluate({.host = "a.example.com"});
    EXPECT_EQ(evaluate({.host = "a.example.com"})->matchSource, "cache");
}

TEST_F(RuleManagerTest, PreloadSwitchChoosesTheCacheSize) {
    EXPECT_EQ(manager->resultCacheCapacity(), 2000u);
    manager->setPreloadRuleSetRules(false);
    EXPECT_EQ(manager->resultCacheCapacity(), 200u);
    manager->setRuleSetTmp("/nonexistent/rule_sets");
    EXPECT_FALSE(manager->ruleSetManager()->preloadRuleSetRules());
    manager->setPreloadRuleSetRules(true);
    EXPECT_EQ(manager->resultCacheCapacity(), 2000u);
    EXPECT_TRUE(manager->ruleSetManager()->preloadRuleSetRules());
}

TEST_F(RuleManagerTest, CacheKeysHoldOnlyTheFieldsThatSomeRuleReads) {
    manager->reloadWithRules(rules({"DOMAIN-SUFFIX,example.com,Proxy"}));
    evaluate({.host = "a.example.com", .srcPort = 1000});
    EXPECT_EQ(evaluate({.host = "a.example.com", .srcPort = 2000})->matchSource, "cache");
    EXPECT_FALSE(manager->cacheKeyIncludeSrcPort());

    for (const char* reader : {"SRC-PORT,7,Media", "AND,((SRC-PORT,7),(DOMAIN,q.test)),Media",
                               "SCRIPT,classify,Media"}) {
        SCOPED_TRACE(reader);
        manager->reloadWithRules(rules({"DOMAIN-SUFFIX,example.com,Proxy", reader}));
        EXPECT_TRUE(manager->cacheKeyIncludeSrcPort());
        evaluate({.host = "a.example.com", .srcPort = 1000});
        EXPECT_EQ(evaluate({.host = "a.example.com", .srcPort = 2000})->matchSource, "normal");
    }

    // A loaded rule set that reads the source port widens the key too, once
    // its set is published.
    TempDir folder;
    const std::string url = "http://127.0.0.1:1/src-port.list";
    writeRuleSetCache(folder.path(), url, "SRC-PORT,7\n");
    manager->setRuleSetTmp(folder.path());
    manager->reloadWithRules(
        rules({"DOMAIN-SUFFIX,example.com,Proxy", "RULE-SET," + url + ",Media"}));
    ASSERT_TRUE(waitForRuleSet(*manager->ruleSetManager(), url));
    EXPECT_FALSE(manager->cacheKeyIncludeSrcPort());
    // The set's arrival and the match state that reads it are published apart.
    EXPECT_TRUE(sockettest::waitUntil([&] {
        return (manager->matchState()->cacheKeyFieldMask() & QVRuleCacheFieldSourcePort) != 0;
    }));
    evaluate({.host = "a.example.com", .srcPort = 1000});
    EXPECT_EQ(evaluate({.host = "a.example.com", .srcPort = 2000})->matchSource, "normal");
}

TEST_F(RuleManagerTest, PreMatchingRulesWinOverTheCacheAndAreNeverCached) {
    std::atomic<bool> verdict{false};
    std::atomic<int> runs{0};
    ScriptTable scripts([&](const std::string& name, const QVConnectSession&, uint64_t* action,
                            nlohmann::json* result) {
        if (name != "gate") return false;
        ++runs;
        *action = 1;
        (*result)["matched"] = verdict.load();
        return true;
    });
    manager->reloadWithRules(
        rules({"DOMAIN-SUFFIX,example.com,Proxy", "SCRIPT,gate,REJECT,pre-matching",
               "IP-CIDR,10.0.0.0/8,REJECT-DROP,pre-matching"}));
    ASSERT_EQ(manager->preMatchingRules().size(), 2u);

    // The script said no in the pre-matching stage; the walk does not run it
    // again and the answer is cached.
    auto first = evaluate({.host = "a.example.com"});
    EXPECT_EQ(first->toString(), "DOMAIN-SUFFIX,example.com,Proxy");
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(evaluate({.host = "a.example.com"})->matchSource, "cache");
    EXPECT_EQ(runs.load(), 2);  // pre-matching runs before the cache every time

    verdict = true;
    auto pre = evaluate({.host = "a.example.com"});
    EXPECT_EQ(pre->matchSource, "pre-match");
    EXPECT_EQ(pre->scriptRuleResult, "matched");
    EXPECT_EQ(pre->direction, "REJECT");
    verdict = false;
    EXPECT_EQ(evaluate({.host = "a.example.com"})->matchSource, "cache");

    // A plain pre-matching rule beats every earlier rule of the list.
    auto address = evaluate({.host = "a.example.com", .ip = "10.1.1.1"});
    EXPECT_EQ(address->toString(), "IP-CIDR,10.0.0.0/8,REJECT-DROP,pre-matching");
    EXPECT_EQ(address->matchSource, "pre-match");
    EXPECT_EQ(address->scriptRuleResult, "none");
    EXPECT_EQ(evaluate({.host = "a.example.com", .ip = "10.1.1.1"})->matchSource, "pre-match");
}

TEST_F(RuleManagerTest, ScriptRulesMatchOnlyOnAMatchedVerdictWithAUsableAction) {
    struct Verdict {
        uint64_t action;
        nlohmann::json result;
        bool found;
    };
    Verdict verdict{1, {{"matched", true}}, true};
    ScriptTable scripts([&](const std::string& name, const QVConnectSession& session,
                            uint64_t* action, nlohmann::json* result) {
        if (name != "classify" || !verdict.found) return false;
        EXPECT_EQ(session.host(), "s.test");
        *action = verdict.action;
        *result = verdict.result;
        return true;
    });
    manager->reloadWithRules(rules({"SCRIPT,classify,Media", "DOMAIN,s.test,Proxy"}));
    manager->setEnableRuleResultCache(false);
    auto matched = evaluate({.host = "s.test"});
    EXPECT_EQ(matched->matchSource, "script");
    EXPECT_EQ(matched->scriptRuleResult, "matched");
    EXPECT_EQ(matched->directionFactory(), media);
    for (Verdict refused :
         {Verdict{0, {{"matched", true}}, true}, Verdict{2, {{"matched", true}}, true},
          Verdict{3, {{"matched", true}}, true}, Verdict{1, {{"matched", false}}, true},
          Verdict{1, nlohmann::json::object(), true}, Verdict{1, {{"matched", true}}, false}}) {
        verdict = refused;
        EXPECT_EQ(evaluate({.host = "s.test"})->toString(), "DOMAIN,s.test,Proxy");
    }
}

TEST_F(RuleManagerTest, RuleSetRulesMatchOnceTheirSetsAreLoaded) {
    TempDir folder;
    const std::string adsURL = "http://127.0.0.1:1/ads.list";
    const std::string hostsURL = "http://127.0.0.1:1/hosts.txt";
    writeRuleSetCache(folder.path(), adsURL, "DOMAIN-SUFFIX,ads.example.test\n");
    writeRuleSetCache(folder.path(), hostsURL, ".hosted.example.test\n");
    manager->setRuleSetTmp(folder.path());
    manager->reloadWithRules(
        rules({"RULE-SET," + adsURL + ",Media", "DOMAIN-SET," + hostsURL + ",Media"}));
    ASSERT_EQ(manager->currentRules().size(), 2u);
    for (const auto& listed : manager->currentRules()) {
        EXPECT_EQ(listed->directionFactory(), media);
    }
    ASSERT_TRUE(waitForRuleSet(*manager->ruleSetManager(), adsURL));
    ASSERT_TRUE(waitForRuleSet(*manager->ruleSetManager(), hostsURL));
    auto ads = evaluate({.host = "x.ads.example.test"});
    EXPECT_EQ(ads->toString(), "DOMAIN-SUFFIX,ads.example.test,Media");
    EXPECT_EQ(ads->matchSource, "rule-set");
    auto hosted = evaluate({.host = "www.hosted.example.test"});
    EXPECT_EQ(hosted->matchSource, "domain-set");
    EXPECT_EQ(hosted->ruleSetSource, hostsURL);
    EXPECT_EQ(evaluate({.host = "other.example.test"})->matchSource, "final");
}

TEST_F(RuleManagerTest, RuleSetAnswersTakeTheOuterPolicyAndSource) {
    TempDir folder;
    const std::string mixedURL = "http://127.0.0.1:1/mixed.list";
    const std::string hostsURL = "http://127.0.0.1:1/hosts.txt";
    const std::string resolvingURL = "http://127.0.0.1:1/resolving.list";
    for (const auto& url : {mixedURL, resolvingURL}) {
        writeRuleSetCache(folder.path(), url, "IP-CIDR,10.0.0.0/8\nDOMAIN-SUFFIX,listed.test\n");
    }
    writeRuleSetCache(folder.path(), hostsURL, ".hosted.test\n192.0.2.1\n");
    manager->setRuleSetTmp(folder.path());
    manager->reloadWithRules(
        rules({"RULE-SET," + mixedURL + ",Media,no-resolve", "DOMAIN-SET," + hostsURL + ",Nowhere",
               "RULE-SET," + resolvingURL + ",Proxy"}));
    for (const auto& url : {mixedURL, hostsURL, resolvingURL}) {
        ASSERT_TRUE(waitForRuleSet(*manager->ruleSetManager(), url));
    }
    manager->setEnableRuleResultCache(false);

    auto listed = evaluate({.host = "a.listed.test"});
    EXPECT_EQ(listed->toString(), "DOMAIN-SUFFIX,listed.test,Media");
    EXPECT_EQ(listed->matchSource, "rule-set");
    EXPECT_EQ(listed->ruleSetSource, mixedURL);
    EXPECT_EQ(listed->directionFactory(), media);

    // no-resolve: an address that resolution produced is not used by the
    // set's address lines; the next set (without no-resolve) takes it.
    auto resolved = evaluate({.host = "name.test", .ip = "10.1.1.1"});
    EXPECT_EQ(resolved->ruleSetSource, resolvingURL);
    EXPECT_EQ(resolved->direction, "Proxy");
    auto given = evaluate({.host = "10.1.1.1", .ip = "10.1.1.1", .oriIsIP = true});
    EXPECT_EQ(given->ruleSetSource, mixedURL);

    // A domain set with an unknown policy is bound to REJECT, and is not
    // consulted for a destination given as an address, even one it lists.
    auto hosted = evaluate({.host = "www.hosted.test"});
    EXPECT_EQ(hosted->matchSource, "domain-set");
    EXPECT_EQ(hosted->directionFactory(), StandInRejectFactory::sharedInstance());
    EXPECT_EQ(evaluate({.host = "192.0.2.1", .ip = "192.0.2.1", .oriIsIP = true})->matchSource,
              "final");
}

TEST_F(RuleManagerTest, LogicalRulesReadNestedBuiltinSetsAndScripts) {
    ScriptTable scripts([](const std::string& name, const QVConnectSession& session,
                           uint64_t* action, nlohmann::json* result) {
        if (name != "even") return false;
        *action = 1;
        (*result)["matched"] = session.port % 2 == 0;
        return true;
    });
    manager->reloadWithRules(
        rules({"AND,((RULE-SET,LAN),(DEST-PORT,22)),Media",
               "AND,((DOMAIN-SET,https://lists.example.test/hosts.txt),(DOMAIN,a.test)),Media",
               "OR,((SCRIPT,even),(DOMAIN,never.test)),Proxy"}));
    EXPECT_EQ(evaluate({.host = "nas.lan", .ip = "192.168.1.5", .port = 22})->direction, "Media");
    EXPECT_EQ(evaluate({.host = "x.test", .ip = "8.8.8.8", .port = 22})->direction, "Proxy");
    EXPECT_EQ(evaluate({.host = "x.test", .ip = "8.8.8.8", .port = 23})->matchSource, "final");
    EXPECT_EQ(evaluate({.host = "a.test", .port = 23})->matchSource, "final");
}

TEST_F(RuleManagerTest, GateTimeOutEvaluatesWithoutRuleFiles) {
    TempDir folder;
    const std::string url = "http://127.0.0.1:1/all.list";
    writeRuleSetCache(folder.path(), url, "DOMAIN-SUFFIX,test\n");
    manager->setRuleSetTmp(folder.path());
    manager->reloadWithRules(rules({"SCRIPT,hold,Proxy", "RULE-SET," + url + ",Media"}));
    ASSERT_TRUE(waitForRuleSet(*manager->ruleSetManager(), url));
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0;
    bool release = false;
    ScriptTable scripts([&](const std::string&, const QVConnectSession& session, uint64_t* action,
                            nlohmann::json* result) {
        *action = 1;
        (*result)["matched"] = false;
        if (session.host() != "held.test") return true;
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return true;
    });
    manager->setEnableRuleProcessSemaphore(true);
    manager->setRuleSemaphoreTimeoutForTesting(std::chrono::milliseconds(20));
    manager->setEnableRuleResultCache(false);

    std::vector<std::thread> holders;
    for (int i = 0; i < 10; ++i) {
        holders.emplace_back([&] {
            auto session = SessionSpec{.host = "held.test"}.make();
            manager->ruleOfSession(session);
        });
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding == 10; });
    }
    // The set lists late.test, but an evaluation without a permit does not
    // read set files.
    auto late = evaluate({.host = "late.test"});
    EXPECT_EQ(late->matchSource, "final");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (auto& holder : holders) holder.join();

    // With permits free again the set is read.
    EXPECT_EQ(evaluate({.host = "late.test"})->matchSource, "rule-set");
    manager->setEnableRuleProcessSemaphore(false);
    EXPECT_EQ(evaluate({.host = "late.test"})->matchSource, "rule-set");
}

TEST_F(RuleManagerTest, SessionsAreStampedWithTheNetworkIdentity) {
    identitytest::ScopedNetworkIdentity identity;
    identity->set(QVNetworkIdentity::identityWithKind(QVNetworkKindWiFi, "Home",
                                                      "aa:bb:cc:dd:ee:ff", "192.168.1.1"));
    manager->reloadWithRules(rules({"SUBNET,SSID:Home,Media", "SUBNET,TYPE:WIRED,Proxy"}));
    auto session = SessionSpec{.host = "x.test"}.make();
    EXPECT_EQ(manager->ruleOfSession(session)->direction, "Media");
    EXPECT_EQ(session.wifiSSID, "Home");
    EXPECT_EQ(session.routerIP, "192.168.1.1");
    // A value the session already carries stays.
    auto wired = SessionSpec{.host = "x.test"}.make();
    wired.wifiSSID = "Office";
    manager->ruleOfSession(wired);
    EXPECT_EQ(wired.wifiSSID, "Office");
}

// ---- Resolution decisions ----------------------------------------------------------

TEST_F(RuleManagerTest, ResolutionFollowsWhetherThePolicyGoesDirect) {
    auto group = std::make_shared<StandInGroupFactory>();
    group->selected = StandInDirectFactory::sharedInstance();
    registry->registerFactory("Auto", group);
    manager->reloadWithRules(
        rules({"DOMAIN-SUFFIX,proxied.test,Proxy", "DOMAIN-SUFFIX,direct.test,DIRECT",
               "DOMAIN-SUFFIX,grouped.test,Auto", "DOMAIN-SUFFIX,unknown.test,Nowhere",
               "IP-CIDR,10.0.0.0/8,Proxy", "FINAL,Media"}));
    struct Case {
        std::string host;
        bool resolve;
    } cases[] = {{"a.proxied.test", false},
                 {"a.direct.test", true},
                 {"a.grouped.test", true},
                 {"a.unknown.test", false},
                 {"plain.test", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto session = SessionSpec{.host = c.host}.make();
        EXPECT_EQ(manager->sessionNeedResolve(session), c.resolve);
        EXPECT_EQ(manager->dryRunSessionNeedResolve(session), c.resolve);
        EXPECT_EQ(manager->domainNeedResolve(c.host), c.resolve);
    }
    auto final = SessionSpec{.host = "plain.test"}.make();
    EXPECT_TRUE(manager->sessionGoFinalAndProxy(final));
    auto direct = SessionSpec{.host = "a.direct.test"}.make();
    EXPECT_FALSE(manager->sessionGoFinalAndProxy(direct));

    // A rule without a factory asks for resolution.
    manager->currentRules()[0]->setDirectionFactory(nullptr);
    manager->_invalidateRuleCaches();
    auto bare = SessionSpec{.host = "b.proxied.test"}.make();
    EXPECT_TRUE(manager->sessionNeedResolve(bare));

    // A group's new selection does not empty the decision cache.
    EXPECT_TRUE(manager->domainNeedResolve("a.grouped.test"));
    group->selected = proxy;
    EXPECT_TRUE(manager->domainNeedResolve("a.grouped.test"));
    manager->repointDirectionFactories();
    EXPECT_FALSE(manager->domainNeedResolve("a.grouped.test"));
}

TEST_F(RuleManagerTest, DomainDecisionsPassOverRulesThatNeedMoreThanAName) {
    EXPECT_TRUE(manager->domainNeedResolve("anything.test"));
    EXPECT_TRUE(manager->domainNeedResolve(""));
    manager->reloadWithRules(
        rules({"IP-CIDR,0.0.0.0/0,Proxy", "DEST-PORT,443,Proxy", "PROCESS-NAME,curl,Proxy",
               "SCRIPT,never,Proxy", "AND,((DOMAIN-KEYWORD,shop),(DOMAIN-SUFFIX,test)),Proxy"}));
    EXPECT_TRUE(manager->domainNeedResolve("www.example.test"));
    EXPECT_FALSE(manager->domainNeedResolve("myshop.test"));
    manager->setFinalAdapterFacotry(media);
    EXPECT_FALSE(manager->domainNeedResolve("www.example.test"));

    // A pre-matching proxy rule decides at once, and its answer is not cached.
    manager->reloadWithRules(rules({"DOMAIN-SUFFIX,example.test,DIRECT"}));
    EXPECT_TRUE(manager->domainNeedResolve("www.example.test"));
    manager->insertRulesAtFront(rules({"DOMAIN-SUFFIX,www.example.test,REJECT,pre-matching"}));
    EXPECT_FALSE(manager->domainNeedResolve("www.example.test"));
    EXPECT_FALSE(manager->domainNeedResolve("www.example.test"));
    // The built-in lists reach the decision as plain rules.
    manager->reloadWithRules(rules({"RULE-SET,SYSTEM,Proxy", "FINAL,DIRECT"}));
    EXPECT_FALSE(manager->domainNeedResolve("captive.apple.com"));
    EXPECT_TRUE(manager->domainNeedResolve("example.org"));
}

TEST_F(RuleManagerTest, OnlyRulesThatReadAResolvedAddressMakeALookUpWorthwhile) {
    struct Case {
        std::vector<std::string> rules;
        bool testsAddress;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"FINAL,REJECT"}, false},
        {{"DOMAIN,a.test,REJECT", "DOMAIN-SUFFIX,b.test,Proxy", "DOMAIN-KEYWORD,c,DIRECT",
          "DEST-PORT,443,Proxy", "PROCESS-NAME,curl,Proxy", "HOSTNAME-TYPE,DOMAIN,Proxy",
          "FINAL,DIRECT"},
         false},
        {{"DOMAIN,a.test,REJECT", "IP-CIDR,10.0.0.0/8,DIRECT", "FINAL,REJECT"}, true},
        {{"IP-CIDR6,fd00::/8,DIRECT"}, true},
        {{"GEOIP,US,DIRECT"}, true},
        {{"IP-ASN,13335,DIRECT"}, true},
        {{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "GEOIP,US,DIRECT,no-resolve",
          "IP-ASN,13335,DIRECT,no-resolve"},
         false},
        {{"HOSTNAME-TYPE,AAAA,Proxy"}, true},
        {{"SCRIPT,never,Proxy"}, true},
        {{"AND,((DOMAIN-SUFFIX,test),(GEOIP,US)),Proxy"}, true},
        {{"OR,((DOMAIN,a.test),(DEST-PORT,80)),Proxy"}, false},
        {{"RULE-SET,LAN,DIRECT"}, true},
        {{"RULE-SET,SYSTEM,DIRECT"}, false},
        {{"AND,((RULE-SET,LAN),(DEST-PORT,80)),Proxy"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.rules));
        manager->reloadWithRules(rules(c.rules));
        EXPECT_EQ(manager->rulesTestResolvedAddress(), c.testsAddress);
    }
    // A pre-matching rule is reached before all others.
    manager->reloadWithRules(rules({"DOMAIN,a.test,Proxy"}));
    EXPECT_FALSE(manager->rulesTestResolvedAddress());
    manager->insertRulesAtFront(rules({"IP-CIDR,10.0.0.0/8,REJECT,pre-matching"}));
    EXPECT_TRUE(manager->rulesTestResolvedAddress());
}

TEST_F(RuleManagerTest, RuleSetsMakeALookUpWorthwhileOnlyByWhatTheyHold) {
    TempDir folder;
    const std::string namesURL = "http://127.0.0.1:1/names.list";
    const std::string blocksURL = "http://127.0.0.1:1/blocks.list";
    const std::string quietURL = "http://127.0.0.1:1/quiet.list";
    const std::string logicalURL = "http://127.0.0.1:1/logical.list";
    const std::string hostsURL = "http://127.0.0.1:1/hosts.txt";
    const std::string missingURL = "http://127.0.0.1:1/missing.list";
    writeRuleSetCache(folder.path(), namesURL,
                      "# names only\nDOMAIN-SUFFIX,ads.test\nDOMAIN-KEYWORD,track\n"
                      "USER-AGENT,Agent*\nDEST-PORT,8443\n");
    writeRuleSetCache(folder.path(), blocksURL, "DOMAIN,a.test\nIP-CIDR,10.0.0.0/8\n");
    writeRuleSetCache(folder.path(), quietURL,
                      "DOMAIN,a.test\nIP-CIDR,10.0.0.0/8,no-resolve\nGEOIP,US,No-Resolve\n");
    writeRuleSetCache(folder.path(), logicalURL, "AND,((DOMAIN-SUFFIX,test),(IP-ASN,13335))\n");
    writeRuleSetCache(folder.path(), hostsURL, ".hosted.test\n");
    manager->setRuleSetTmp(folder.path());
    struct Case {
        std::string line;
        bool testsAddress;
    };
    const std::vector<Case> cases = {
        {"RULE-SET," + namesURL + ",REJECT", false},
        {"RULE-SET," + blocksURL + ",REJECT", true},
        {"RULE-SET," + blocksURL + ",REJECT,no-resolve", false},
        {"RULE-SET," + quietURL + ",REJECT", false},
        {"RULE-SET," + logicalURL + ",REJECT", true},
        {"DOMAIN-SET," + hostsURL + ",REJECT", false},
        // Not published: none of its lines can answer, with or without an address.
        {"RULE-SET," + missingURL + ",REJECT", false},
        {"AND,((RULE-SET," + blocksURL + "),(DEST-PORT,80)),REJECT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        manager->reloadWithRules(rules({c.line, "FINAL,REJECT"}));
        for (const auto& url : {namesURL, blocksURL, quietURL, logicalURL, hostsURL}) {
            if (c.line.find(url) != std::string::npos) {
                ASSERT_TRUE(waitForRuleSet(*manager->ruleSetManager(), url));
            }
        }
        EXPECT_EQ(manager->rulesTestResolvedAddress(), c.testsAddress);
    }
}

TEST_F(RuleManagerTest, OnlyRulesThatReadTheProcessAskForIt) {
    TempDir folder;
    const std::string namesURL = "http://127.0.0.1:1/names.list";
    const std::string appsURL = "http://127.0.0.1:1/apps.list";
    const std::string logicalURL = "http://127.0.0.1:1/logical-apps.list";
    const std::string hostsURL = "http://127.0.0.1:1/hosts.txt";
    const std::string missingURL = "http://127.0.0.1:1/missing.list";
    writeRuleSetCache(folder.path(), namesURL,
                      "DOMAIN-SUFFIX,ads.test\nIP-CIDR,10.0.0.0/8\nUSER-AGENT,Agent*\n");
    writeRuleSetCache(folder.path(), appsURL, "DOMAIN,a.test\nprocess-name,curl\n");
    writeRuleSetCache(folder.path(), logicalURL,
                      "AND,((DOMAIN-SUFFIX,test),(PROCESS-PATH,/usr/bin/wget))\n");
    writeRuleSetCache(folder.path(), hostsURL, ".hosted.test\n");
    manager->setRuleSetTmp(folder.path());
    struct Case {
        std::vector<std::string> rules;
        bool testsProcess;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"FINAL,REJECT"}, false},
        {{"DOMAIN,a.test,REJECT", "IP-CIDR,10.0.0.0/8,DIRECT", "USER-AGENT,curl*,Proxy",
          "SRC-IP,127.0.0.1,Proxy", "DEST-PORT,443,Proxy", "RULE-SET,LAN,DIRECT", "FINAL,DIRECT"},
         false},
        {{"PROCESS-NAME,curl,REJECT"}, true},
        {{"PROCESS-NAME-REGEX,^cu.l$,REJECT"}, true},
        {{"PROCESS-PATH,/usr/bin/curl,REJECT"}, true},
        {{"SCRIPT,never,Proxy"}, true},
        {{"AND,((DOMAIN-SUFFIX,test),(PROCESS-NAME,curl)),Proxy"}, true},
        {{"NOT,((OR,((DEST-PORT,80),(PROCESS-NAME,curl)))),Proxy"}, true},
        {{"OR,((DOMAIN,a.test),(DEST-PORT,80)),Proxy"}, false},
        // The built-in system list holds a process rule.
        {{"RULE-SET,SYSTEM,DIRECT"}, true},
        {{"AND,((RULE-SET,SYSTEM),(DEST-PORT,80)),Proxy"}, true},
        {{"AND,((RULE-SET,LAN),(DEST-PORT,80)),Proxy"}, false},
        {{"RULE-SET," + namesURL + ",REJECT"}, false},
        {{"RULE-SET," + appsURL + ",REJECT"}, true},
        {{"RULE-SET," + logicalURL + ",REJECT"}, true},
        {{"DOMAIN-SET," + hostsURL + ",REJECT"}, false},
        {{"RULE-SET," + missingURL + ",REJECT"}, false},
        {{"OR,((RULE-SET," + appsURL + "),(DEST-PORT,80)),REJECT"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.rules));
        manager->reloadWithRules(rules(c.rules));
        for (const auto& url : {namesURL, appsURL, logicalURL, hostsURL}) {
            for (const auto& line : c.rules) {
                if (line.find(url) != std::string::npos) {
                    ASSERT_TRUE(waitForRuleSet(*manager->ruleSetManager(), url));
                }
            }
        }
        EXPECT_EQ(manager->rulesTestProcess(), c.testsProcess);
    }
    // A pre-matching rule counts as much as the others.
    manager->reloadWithRules(rules({"DOMAIN,a.test,Proxy"}));
    EXPECT_FALSE(manager->rulesTestProcess());
    manager->insertRulesAtFront(rules({"PROCESS-NAME,curl,REJECT,pre-matching"}));
    EXPECT_TRUE(manager->rulesTestProcess());
}

TEST_F(RuleManagerTest, HostRuleSetKeysAreRegisteredAndAnswered) {
    TempDir folder;
    const std::string cdnURL = "http://127.0.0.1:1/cdn.txt";
    writeRuleSetCache(folder.path(), cdnURL, ".cdn.test\n");
    manager->setRuleSetTmp(folder.path());
    auto provider = std::make_shared<QVRuleProvider>();
    provider->name = "Ads";
    provider->type = "inline";
    provider->rules = {"DOMAIN-SUFFIX,ads.test", "IP-CIDR,10.0.0.0/8"};
    manager->reloadWithRules({}, {provider});
    auto key = rule("DOMAIN-SET," + cdnURL + ",DIRECT");
    auto ads = rule("RULE-SET,Ads,DIRECT");
    EXPECT_FALSE(manager->hostRuleSetRule(key.get(), "img.cdn.test"));  // not registered yet
    manager->setHostRuleSetRules(
        {rule("RULE-SET,SYSTEM,DIRECT"), key, ads, rule("RULE-SET,Missing,DIRECT")});
    ASSERT_TRUE(waitForIdle(*manager->ruleSetManager()));
    EXPECT_EQ(provider->lastError, "");

    EXPECT_TRUE(manager->hostRuleSetRule(key.get(), "img.cdn.test"));
    EXPECT_FALSE(manager->hostRuleSetRule(key.get(), "img.other.test"));
    EXPECT_FALSE(manager->hostRuleSetRule(key.get(), ""));
    // Only the set's domain lines decide a name.
    EXPECT_TRUE(manager->hostRuleSetRule(ads.get(), "x.ads.test"));
    EXPECT_FALSE(manager->hostRuleSetRule(ads.get(), "10.1.2.3"));
    EXPECT_FALSE(
        manager->hostRuleSetRule(rule("DOMAIN,img.cdn.test,DIRECT").get(), "img.cdn.test"));
    EXPECT_FALSE(manager->hostRuleSetRule(nullptr, "img.cdn.test"));
}

TEST(HostRuleSetHooks, HostLinesKeyedByASetAskTheRuleEngine) {
    TempDir folder;
    const std::string url = "http://127.0.0.1:1/hosts.txt";
    writeRuleSetCache(folder.path(), url, ".cdn.test\n");
    auto host = std::make_shared<QVHost>();
    ASSERT_TRUE(host->initWithString("DOMAIN-SET:" + url + " = 1.2.3.4"));
    auto key = std::dynamic_pointer_cast<QVRule>(host->setRule);
    ASSERT_TRUE(key);
    EXPECT_FALSE(host->canHandleDomain("img.cdn.test"));  // not registered
    auto& engine = QVRuleManager::sharedInstance();
    engine.setRuleSetTmp(folder.path());
    engine.setHostRuleSetRules({key});
    ASSERT_TRUE(waitForIdle(*engine.ruleSetManager()));
    EXPECT_TRUE(host->canHandleDomain("img.cdn.test"));
    EXPECT_TRUE(host->canHandleQuestion("img.cdn.test", 1));
    EXPECT_FALSE(host->canHandleDomain("img.other.test"));
    engine.setHostRuleSetRules({});
    engine.cleanAll();
    engine.setRuleSetTmp("");
}

// ---- The rule list ------------------------------------------------------------------

TEST_F(RuleManagerTest, BuiltinListsExpandIntoPlainRulesBoundToThePolicy) {
    manager->reloadWithRules(rules({"RULE-SET,SYSTEM,Proxy", "RULE-SET,LAN,DIRECT"}));
    auto current = manager->currentRules();
    ASSERT_EQ(current.size(), 43u);
    for (size_t i = 0; i < current.size(); ++i) {
        EXPECT_NE(current[i]->type(), QVRuleTypeRuleSet);
        EXPECT_EQ(current[i]->directionFactory(),
                  i < 33 ? proxy : StandInDirectFactory::sharedInstance());
    }
    EXPECT_EQ(current[0]->toString(), "USER-AGENT,*com.apple.mobileme.fmip1,Proxy");
    EXPECT_EQ(current[32]->toString(), "PROCESS-NAME,trustd,Proxy");
    EXPECT_EQ(current[33]->toString(), "DOMAIN-SUFFIX,local,DIRECT");
    EXPECT_EQ(current[42]->toString(), "IP-CIDR,fe80::/10,DIRECT");
    EXPECT_EQ(QVRuleManager::getLANRuleSet("X").size(), 10u);
    EXPECT_EQ(QVRuleManager::getSystemRuleSet("X").size(), 33u);
    EXPECT_EQ(evaluate({.host = "x.test", .ip = "172.20.1.1"})->direction, "DIRECT");
}

TEST_F(RuleManagerTest, RuleSetMarksAreTheContentDigestUnlessPreset) {
    manager->setRuleSetTmp("/nonexistent/rule_sets");
    const std::string url = "http://127.0.0.1:1/a.list";
    auto preset = rule("RULE-SET,http://127.0.0.1:1/b.list,Proxy");
    preset->setRuleSetMark(std::string(40, 'a'));
    manager->reloadWithRules(
        {rule("RULE-SET," + url + ",Proxy"), rule("RULE-SET," + url + ",Media"), preset});
    auto current = manager->currentRules();
    ASSERT_EQ(current.size(), 3u);
    const std::string digest = sha1String(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(url.data()), url.size()));
    EXPECT_EQ(current[0]->ruleSetMark(), digest);
    EXPECT_EQ(current[1]->ruleSetMark(), digest);
    EXPECT_EQ(current[2]->ruleSetMark(), std::string(40, 'a'));
}

TEST_F(RuleManagerTest, FinalLinesAnywhereSetTheFinalPolicyAndTheLastOneWins) {
    manager->reloadWithRules(
        rules({"DOMAIN,a.test,Proxy", "FINAL,Proxy", "DOMAIN,b.test,Proxy", "FINAL,Media"}));
    EXPECT_EQ(texts(manager->currentRules()),
              (std::vector<std::string>{"DOMAIN,a.test,Proxy", "DOMAIN,b.test,Proxy"}));
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,Media");
    EXPECT_EQ(manager->finalAdapterFactory(), media);

    manager->removeRule(rule("FINAL,Media"));
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,Proxy");
    manager->removeRule(rule("FINAL,Proxy"));
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,DIRECT");
    EXPECT_EQ(manager->finalAdapterFactory(), StandInDirectFactory::sharedInstance());

    // A final policy set by factory survives the removal of another rule.
    manager->setFinalAdapterFacotry(proxy);
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,Proxy");
    manager->removeRule(rule("DOMAIN,a.test,Proxy"));
    EXPECT_EQ(manager->finalAdapterFactory(), proxy);
    EXPECT_EQ(texts(manager->currentRules()), (std::vector<std::string>{"DOMAIN,b.test,Proxy"}));
}

TEST_F(RuleManagerTest, PreMatchingRulesStandInBothListsUntilRemoved) {
    manager->reloadWithRules(rules({"DOMAIN,a.test,Proxy", "DOMAIN,b.test,REJECT,pre-matching"}));
    EXPECT_EQ(manager->currentRules().size(), 2u);
    ASSERT_EQ(manager->preMatchingRules().size(), 1u);
    EXPECT_EQ(manager->preMatchingRules()[0], manager->currentRules()[1]);
    manager->removeRule(rule("DOMAIN,b.test,REJECT,pre-matching"));
    EXPECT_EQ(manager->currentRules().size(), 1u);
    EXPECT_TRUE(manager->preMatchingRules().empty());
}

TEST_F(RuleManagerTest, FrontAndModuleRegionsKeepTheirOrder) {
    manager->reloadWithRules(rules({"DOMAIN,p1.test,Proxy", "DOMAIN,p2.test,Proxy"}));
    manager->insertRulesBeforeConfiguration(rules({"DOMAIN,m1.test,Media"}));
    manager->insertRulesAtFront(rules({"DOMAIN,a.test,Proxy", "DOMAIN,b.test,Proxy"}));
    manager->insertRulesAtFront(rules({"DOMAIN,c.test,Proxy"}));
    manager->insertRulesBeforeConfiguration(rules({"DOMAIN,m2.test,Media"}));
    const std::vector<std::string> expected = {"DOMAIN,c.test,Proxy",  "DOMAIN,a.test,Proxy",
                                               "DOMAIN,b.test,Proxy",  "DOMAIN,m1.test,Media",
                                               "DOMAIN,m2.test,Media", "DOMAIN,p1.test,Proxy",
                                               "DOMAIN,p2.test,Proxy"};
    EXPECT_EQ(texts(manager->currentRules()), expected);
    EXPECT_EQ(texts(manager->oriRules()), expected);

    // A reload of the given rules (as a removal does) keeps the regions.
    manager->removeRule(rule("DOMAIN,nothing.test,Proxy"));  // not present: no change
    manager->removeRule(rule("DOMAIN,p2.test,Proxy"));
    manager->insertRulesBeforeConfiguration(rules({"DOMAIN,m3.test,Media"}));
    EXPECT_EQ(texts(manager->currentRules()),
              (std::vector<std::string>{"DOMAIN,c.test,Proxy", "DOMAIN,a.test,Proxy",
                                        "DOMAIN,b.test,Proxy", "DOMAIN,m1.test,Media",
                                        "DOMAIN,m2.test,Media", "DOMAIN,m3.test,Media",
                                        "DOMAIN,p1.test,Proxy"}));
}

TEST_F(RuleManagerTest, ModuleRulesInsertedAndRemovedLeaveTheListAsBefore) {
    manager->reloadWithRules(rules({"DOMAIN-SUFFIX,a.test,Proxy", "IP-CIDR,10.0.0.0/8,Media",
                                    "DOMAIN,p.test,REJECT,pre-matching", "FINAL,Proxy"}));
    manager->insertRulesAtFront(rules({"DOMAIN,front.test,Media"}));
    const auto ori = texts(manager->oriRules());
    const auto current = texts(manager->currentRules());
    const auto pre = texts(manager->preMatchingRules());
    const auto final = manager->publishedFinalRule()->toString();
    const uint64_t mask = manager->cacheKeyRuleFieldMask();

    auto module = rules({"DOMAIN-SUFFIX,module.test,Media", "RULE-SET,LAN,DIRECT",
                         "SRC-PORT,5000,Proxy", "DOMAIN,mp.test,REJECT-DROP,pre-matching"});
    manager->insertRulesBeforeConfiguration(module);
    EXPECT_EQ(manager->currentRules().size(), current.size() + 13);
    EXPECT_EQ(manager->currentRules()[1]->toString(), "DOMAIN-SUFFIX,module.test,Media");
    EXPECT_EQ(manager->preMatchingRules().size(), pre.size() + 1);
    EXPECT_EQ(evaluate({.host = "x.module.test"})->direction, "Media");

    for (const auto& r : module) manager->removeRule(r);
    EXPECT_EQ(texts(manager->oriRules()), ori);
    EXPECT_EQ(texts(manager->currentRules()), current);
    EXPECT_EQ(texts(manager->preMatchingRules()), pre);
    EXPECT_EQ(manager->publishedFinalRule()->toString(), final);
    EXPECT_EQ(manager->cacheKeyRuleFieldMask(), mask);
    EXPECT_EQ(evaluate({.host = "x.module.test"})->matchSource, "final");
    // The regions are intact: the next module lands after the front rule.
    manager->insertRulesBeforeConfiguration(rules({"DOMAIN,again.test,Media"}));
    EXPECT_EQ(manager->currentRules()[1]->toString(), "DOMAIN,again.test,Media");
}

TEST_F(RuleManagerTest, RuleSetsInsideLogicalRulesAreHandedOverDownToEightLevels) {
    TempDir folder;
    auto url = [](int levels) { return "http://127.0.0.1:1/" + std::to_string(levels) + ".list"; };
    for (int levels : {0, 8, 9}) writeRuleSetCache(folder.path(), url(levels), "DOMAIN,x.test\n");
    manager->setRuleSetTmp(folder.path());
    // Logical rules nested `levels` deep below a top-level AND, with a rule
    // set at the bottom.
    auto nested = [&](int levels) {
        auto bottom = rule("AND,((RULE-SET," + url(levels) + "),(DOMAIN,x.test)),Proxy");
        auto top = bottom;
        for (int i = 0; i < levels; ++i) {
            auto outer = rule("AND,((DOMAIN,y.test),(DOMAIN,z.test)),Proxy");
            outer->subRules[1] = top;
            top = outer;
        }
        return top;
    };
    manager->reloadWithRules({nested(0), nested(8), nested(9)});
    auto& sets = *manager->ruleSetManager();
    ASSERT_TRUE(waitForIdle(sets));
    EXPECT_TRUE(sets._ruleSetInfoForMark(QVRuleSetManager::markForText(url(0))));
    EXPECT_TRUE(sets._ruleSetInfoForMark(QVRuleSetManager::markForText(url(8))));
    EXPECT_FALSE(sets._ruleSetInfoForMark(QVRuleSetManager::markForText(url(9))));
    EXPECT_EQ(manager->currentRules().size(), 3u);
}

TEST_F(RuleManagerTest, ProvidersAreFoundByNormalisedNameAndReported) {
    TempDir folder;
    manager->setRuleSetTmp(folder.path());
    EXPECT_TRUE(manager->ruleProviderStates().empty());
    auto ads = std::make_shared<QVRuleProvider>();
    ads->name = "My Ads";
    ads->type = "inline";
    ads->url = "http://127.0.0.1:1/ads.yaml";
    ads->rules = {"DOMAIN,a.test", "DOMAIN,b.test"};
    ads->format = "";
    ads->behavior = "classical";
    ads->conversionWarnings = {"from an earlier load"};
    auto local = std::make_shared<QVRuleProvider>();
    local->name = "local";
    local->type = "file";
    local->isInlineSection = true;
    local->lastError = "missing";
    manager->reloadWithRules(rules({"RULE-SET,\"My Ads\",Proxy", "RULE-SET,Unconfigured,Proxy"}),
                             {ads, local});
    EXPECT_EQ(texts(manager->currentRules()),
              (std::vector<std::string>{"RULE-SET,\"My Ads\",Proxy"}));
    ASSERT_TRUE(waitForIdle(*manager->ruleSetManager()));
    EXPECT_EQ(evaluate({.host = "a.test"})->matchSource, "rule-set");

    auto states = manager->ruleProviderStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["name"], "local");
    EXPECT_EQ(states[0]["inline"], true);
    EXPECT_EQ(states[0]["last_error"], "missing");  // no rule names it: never fetched
    EXPECT_EQ(states[1]["name"], "My Ads");
    EXPECT_EQ(states[1]["rule_count"], 2);
    EXPECT_EQ(states[1]["last_error"], "");
    // The load's own warnings replace the earlier ones: plain lines are not
    // the YAML form a provider's format defaults to.
    ASSERT_EQ(states[1]["warnings"].size(), 1u);
    EXPECT_EQ(states[1]["warnings"][0], "payload is not mihomo YAML; read as a native rule list");
    EXPECT_EQ(states[1]["url"], "http://127.0.0.1:1/ads.yaml");
}

TEST_F(RuleManagerTest, RepointBindsRulesToTheRegistrysCurrentFactories) {
    manager->reloadWithRules(rules({"DOMAIN,a.test,Proxy", "FINAL,Media"}));
    registry->unload();
    auto newProxy = registerStandIn("Proxy");
    auto newMedia = registerStandIn("Media");
    EXPECT_EQ(manager->currentRules()[0]->directionFactory(), proxy);
    manager->repointDirectionFactories();
    EXPECT_EQ(manager->currentRules()[0]->directionFactory(), newProxy);
    EXPECT_EQ(manager->finalAdapterFactory(), newMedia);
    EXPECT_EQ(evaluate({.host = "a.test"})->directionFactory(), newProxy);
}

TEST_F(RuleManagerTest, CleanAllReturnsToTheInitialState) {
    manager->setRuleSetTmp("/nonexistent/rule_sets");
    manager->reloadWithRules(rules(
        {"SRC-IP,192.168.1.10,Proxy", "FINAL,Media", "RULE-SET,http://127.0.0.1:1/a.list,Proxy"}));
    manager->setEnableRuleResultCache(false);
    EXPECT_TRUE(manager->cacheKeyIncludeSrcIP());
    auto folderManager = manager->ruleSetManager();
    manager->cleanAll();
    EXPECT_TRUE(manager->currentRules().empty());
    EXPECT_TRUE(manager->oriRules().empty());
    EXPECT_FALSE(manager->cacheKeyIncludeSrcIP());
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,DIRECT");
    EXPECT_EQ(manager->ruleSetManager(), folderManager);
    EXPECT_TRUE(folderManager->processRulesForTesting().empty());
    EXPECT_FALSE(manager->enableRuleResultCache());  // switches are kept
}

TEST_F(RuleManagerTest, PayloadCeilingsDependOnTheFormat) {
    EXPECT_EQ(QVRuleManager::constrainedRuleProviderPayloadCeilingForFormat("Sing-Box"), 409600u);
    EXPECT_EQ(QVRuleManager::constrainedRuleProviderPayloadCeilingForFormat("source"), 409600u);
    EXPECT_EQ(QVRuleManager::constrainedRuleProviderPayloadCeilingForFormat("mihomo-yaml"),
              1048576u);
    EXPECT_EQ(QVRuleManager::ruleProviderMaximumPayloadSize(), UINT64_MAX);
    QVRuleManager::setRuleProviderMaximumPayloadSizeForTesting(1024);
    EXPECT_EQ(QVRuleManager::ruleProviderMaximumPayloadSize(), 1024u);
    QVRuleManager::setRuleProviderMaximumPayloadSizeForTesting(UINT64_MAX);
}

}  // namespace
