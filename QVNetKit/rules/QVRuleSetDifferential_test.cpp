// Rule sets and domain sets served by nginx and read from provider files,
// matched through their indexes, against a plain walk over the same lines.
//
// The unit test runs smaller sizes (20,000 rule lines, 30,000 names, 10,000
// sessions) so that it stays quick under the sanitizers; the benchmark runs
// the same comparison at 300,000 lines, 500,000 names and 100,000 sessions.

#include <gtest/gtest.h>

#include "MMDBTestWriter.h"
#include "QVDomainSetIndex.h"
#include "QVGEOIP.h"
#include "QVRule.h"
#include "QVRuleIndexConnectionGovernor.h"
#include "QVRuleProvider.h"
#include "QVRuleSetIndex.h"
#include "QVRuleSetManager.h"
#include "QVRuleSetTestSupport.h"
#include "RuleSetTestCorpus.h"

using namespace qv::test;

namespace {

constexpr size_t kRuleLines = 20000;
constexpr size_t kKeywordLines = 200;
constexpr size_t kDomainNames = 30000;
constexpr size_t kSessions = 10000;
constexpr size_t kSessionsUnderPressure = 500;

std::shared_ptr<QVRuleProvider> fileProvider(const std::string& name, const std::string& path,
                                             const std::string& behavior) {
    auto provider = std::make_shared<QVRuleProvider>();
    provider->name = name;
    provider->type = "file";
    provider->path = path;
    provider->behavior = behavior;
    provider->format = "native";
    return provider;
}

struct Mismatches {
    size_t count = 0;
    std::string first;
    void note(const std::string& what) {
        if (count++ < 5) first += what + "\n";
    }
};

TEST(RuleSetDifferential, IndexedAnswersEqualAPlainWalkOverTheLines) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    TempDir dir;
    const auto corpus = makeRuleSetCorpus(kRuleLines, kKeywordLines, kDomainNames, kSessions, 28);
    ASSERT_TRUE(corpus.writeCountryDatabase(dir.file("country.mmdb")));
    QVGEOIP::sharedInstance().openDB(dir.file("country.mmdb"));

    RuleSetServer server;
    ASSERT_TRUE(server.ready());
    const std::string rulesURL = server.put("rules.list", corpus.ruleSetText);
    const std::string namesURL = server.put("names.txt", corpus.domainSetText);
    writeTextFile(dir.file("rules.list"), corpus.ruleSetText);
    writeTextFile(dir.file("names.txt"), corpus.domainSetText);

    auto manager = QVRuleSetManager::create(dir.file("rule_sets"), false);
    struct Set {
        std::shared_ptr<QVRule> outer;
        bool domainSet;
    };
    const std::vector<Set> sets = {
        {QVRule::create("RULE-SET," + rulesURL + ",Proxy"), false},
        {QVRule::create("DOMAIN-SET," + namesURL + ",Proxy"), true},
        {QVRule::create("RULE-SET,RulesFile,Proxy"), false},
        {QVRule::create("RULE-SET,NamesFile,Proxy"), true},
    };
    for (const auto& set : sets) {
        ASSERT_TRUE(set.outer);
        // As the rule manager does for the rules it hands over.
        set.outer->setRuleSetMark(QVRuleSetManager::markOfRule(*set.outer));
    }
    manager->addRuleSet(sets[0].outer);
    manager->addRuleSet(sets[1].outer);
    manager->addRuleSet(sets[2].outer,
                        fileProvider("RulesFile", dir.file("rules.list"), "classical"));
    manager->addRuleSet(sets[3].outer, fileProvider("NamesFile", dir.file("names.txt"), "domain"));
    ASSERT_TRUE(waitForIdle(*manager, std::chrono::minutes(5)));
    for (const auto& set : sets) {
        auto info = manager->_ruleSetInfoForMark(QVRuleSetManager::markOfRule(*set.outer));
        ASSERT_TRUE(info) << set.outer->toString();
        EXPECT_EQ(info->isDomainSet, set.domainSet);
        // Lookups go through the key filters, read once the indexes opened.
        ASSERT_TRUE(sockettest::waitUntil(
            [&] {
                return set.domainSet ? info->domainSetIndex && info->domainSetIndex->hasKeyFilter()
                                     : info->ruleSetIndex && info->ruleSetIndex->hasKeyFilter();
            },
            std::chrono::seconds(60)));
    }

    auto accept = [](const QVRule& rule, const QVConnectSession& session) {
        return rule.canHandleSession(session);
    };
    const auto ruleAnswers = plainWalkAnswers(corpus.ruleSetText, false, corpus.sessions, accept);
    const auto nameAnswers = plainWalkAnswers(corpus.domainSetText, true, corpus.sessions, accept);

    Mismatches mismatches;
    auto compare = [&](size_t sessions) {
        for (size_t i = 0; i < sessions; ++i) {
            const auto& session = corpus.sessions[i];
            for (const auto& set : sets) {
                auto answer = manager->ruleSet(*set.outer, session, [&](const QVRule& inner) {
                    return inner.canHandleSession(session);
                });
                const auto& expected = set.domainSet ? nameAnswers[i] : ruleAnswers[i];
                const std::string got = answer ? answer->toString() : "none";
                const std::string want = expected ? expected->toString() : "none";
                // A domain set answers whether the host is listed; which entry
                // covers it is the index's choice.
                const bool same =
                    set.domainSet ? (answer != nullptr) == (expected != nullptr) : got == want;
                if (!same) {
                    mismatches.note(set.outer->content() + " host=" + session.host() +
                                    " ip=" + session.ipAddress + " got=" + got + " want=" + want);
                }
            }
        }
    };
    compare(kSessions);
    // Under critical memory pressure the indexes drop their filters and
    // resident lines: lookups probe every key and read the residual lines in
    // pages, with the same answers.
    QVRuleIndexConnectionGovernor::sharedInstance().handleMemoryPressure(true);
    for (const auto& set : sets) {
        auto info = manager->_ruleSetInfoForMark(QVRuleSetManager::markOfRule(*set.outer));
        ASSERT_TRUE(sockettest::waitUntil([&] {
            return set.domainSet ? !info->domainSetIndex->hasKeyFilter()
                                 : !info->ruleSetIndex->hasKeyFilter() &&
                                       !info->ruleSetIndex->holdsResidentIndexCache();
        }));
    }
    compare(kSessionsUnderPressure);

    size_t ruleHits = 0, nameHits = 0;
    for (size_t i = 0; i < corpus.sessions.size(); ++i) {
        ruleHits += ruleAnswers[i] != nullptr;
        nameHits += nameAnswers[i] != nullptr;
    }
    EXPECT_EQ(mismatches.count, 0u) << mismatches.first;
    // The generated sessions exercise both outcomes.
    EXPECT_GT(ruleHits, kSessions / 4);
    EXPECT_LT(ruleHits, kSessions * 9 / 10);
    EXPECT_GT(nameHits, kSessions / 5);
    EXPECT_LT(nameHits, kSessions * 9 / 10);
    QVGEOIP::sharedInstance().openDB("");
}

}  // namespace
