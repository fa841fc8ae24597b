// The rule-set manager's cache files, published records and lookups, without
// the network: sets are given as files written the way a fetch leaves them.

#include "QVRuleSetManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "MMDBTestWriter.h"
#include "QVConnectSession.h"
#include "QVDomainSetIndex.h"
#include "QVLogTestSupport.h"
#include "QVRule.h"
#include "QVRuleCachePathRegistry.h"
#include "QVRuleSetIndex.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class RuleSetManagerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder() const { return dir.file("rule_sets"); }

    std::shared_ptr<QVRuleSetManager> manager(bool preload = false) {
        std::filesystem::create_directories(folder());
        return QVRuleSetManager::create(folder(), preload);
    }
    // A fetched file, as a download leaves it.
    std::string fetched(const std::string& content) {
        const std::string path = dir.file("download-" + QVUtils::newUUIDString());
        writeTextFile(path, content);
        return path;
    }
    // A record for a cache file of the folder, published as discovery would
    // but without an index or preloaded rules.
    std::string publishRecord(QVRuleSetManager& m, const std::string& source,
                              const std::string& content) {
        const std::string mark = QVRuleSetManager::markForText(source);
        const std::string file = folder() + "/" + mark + "_1.000000_" + QVUtils::newUUIDString();
        writeTextFile(file, content);
        auto record = m._ruleSetInfoWithFilePath(file, false, "", 1, m._currentGeneration());
        EXPECT_TRUE(m._publishRuleSetInfo(record, mark, m._currentGeneration(), {}, nullptr));
        return file;
    }
    static std::shared_ptr<QVRule> lookup(QVRuleSetManager& m, const std::string& outerLine,
                                          const QVConnectSession& s) {
        auto outer = QVRule::create(outerLine);
        return m.ruleSet(*outer, s,
                         [&s](const QVRule& inner) { return inner.canHandleSession(s); });
    }
};

TEST(RuleSetNames, CacheFileTimes) {
    const std::string mark = std::string(40, 'a');
    const std::string uuid = QVUtils::newUUIDString();
    struct Case {
        std::string name;
        double time;
    } cases[] = {
        {mark + "_100.000000_" + uuid, 100},
        {mark + "_200.500000_" + uuid, 200.5},
        {mark + "_1234.250000_" + uuid, 1234.25},
        {mark + "_77", 77},
        {mark + "_12abc_" + uuid, 0},
        {mark + "_-5_" + uuid, 0},
        {mark + "_0_" + uuid, 0},
        {mark, 0},
        {std::string(40, 'b') + "_100_" + uuid, 0},
        {mark + "x_100", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVRuleSetManager::_timestampForCacheFileName(c.name, mark), c.time) << c.name;
    }
    EXPECT_EQ(QVRuleSetManager::sizeText(409600), "400KB");
    EXPECT_EQ(QVRuleSetManager::sizeText(1048576), "1MB");
    EXPECT_EQ(QVRuleSetManager::sizeText(1500000), "1464KB");
    EXPECT_EQ(QVRuleSetManager::markForText("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(RuleSetNames, CacheKeyFieldsOfARuleSetFile) {
    TempDir dir;
    struct Case {
        const char* content;
        uint64_t mask;
    } cases[] = {
        {"# SRC-IP,192.168.1.1\nDOMAIN,a.test,extended-matching\n", 32},
        {"src-ip,192.168.1.0/24\n  DST-PORT,443\n", 65},
        {"DOMAIN,a.test\nDOMAIN-SUFFIX,b.test\n", 0},
        {"SRC-PORT,1\nIN-PORT,2\nURL-REGEX,x\nUSER-AGENT,y\nDEST-PORT,3\nX,Extended-Matching\n",
         126},
        {"S R C - I P,1.2.3.4\n// SRC-PORT,5\nSRC-PORT\nA-KEYWORD-OF-TWENTY-FOUR,1\n", 1},
    };
    for (const auto& c : cases) {
        writeTextFile(dir.file("set"), c.content);
        EXPECT_EQ(QVRuleSetManager::cacheKeyFieldMaskOfFile(dir.file("set")), c.mask) << c.content;
    }
    EXPECT_EQ(QVRuleSetManager::cacheKeyFieldMaskOfFile(dir.file("missing")), 0u);
}

TEST_F(RuleSetManagerTest, DiscoveryPublishesTheNewestFileYoungerThanTheInterval) {
    const std::string url = "http://127.0.0.1:1/set.list";
    const std::string mark = QVRuleSetManager::markForText(url);
    std::filesystem::create_directories(folder());
    for (const char* time : {"100.000000", "200.500000"}) {
        writeTextFile(folder() + "/" + mark + "_" + time + "_" + QVUtils::newUUIDString(),
                      "DOMAIN,a.test\n");
    }
    {
        LogCapture log;
        auto stale = manager();
        EXPECT_FALSE(
            stale->_loadLocalCacheOfMark(mark, url, false, 3600, stale->_currentGeneration()));
        EXPECT_TRUE(log.contains("No rule-set cache found"));
        EXPECT_TRUE(log.contains("No cache for set " + url));
    }
    auto m = manager();
    ASSERT_TRUE(m->_loadLocalCacheOfMark(mark, url, false, 0, m->_currentGeneration()));
    auto info = m->_ruleSetInfoForMark(mark);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->timestamp, 200.5);
    EXPECT_EQ(info->source, url);
    EXPECT_TRUE(info->ruleSetIndex);  // built on discovery with preloading off
    EXPECT_EQ(lookup(*m, "RULE-SET," + url + ",P", sessionTo("a.test"))->toString(),
              "DOMAIN,a.test,P");
    // An old generation publishes nothing.
    m->cleanAll();
    EXPECT_FALSE(m->_loadLocalCacheOfMark(mark, url, false, 0, info->generation));
}

TEST_F(RuleSetManagerTest, AWrittenSetIsNamedByMarkAndTimeAndGetsItsIndex) {
    const std::string mark = std::string(40, 'c');
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload);
        auto m = manager(preload);
        const double before = secondsSince1970();
        const std::string file = fetched("DOMAIN,a.test\nSRC-IP,10.0.0.1\n");
        ASSERT_TRUE(m->_writeRulesOfMark(mark, false, file, "src", m->_currentGeneration()));
        EXPECT_FALSE(exists(file));
        auto info = m->_ruleSetInfoForMark(mark);
        ASSERT_TRUE(info);
        const std::string name = std::filesystem::path(info->file).filename().string();
        EXPECT_EQ(name.size(), 40 + 1 + 17 + 1 + 36) << name;  // mark_1234567890.123456_UUID
        EXPECT_GE(QVRuleSetManager::_timestampForCacheFileName(name, mark), before - 1);
        EXPECT_EQ(info->cacheKeyFieldMask, 1u);
        EXPECT_EQ(exists(QVRuleSetIndex::indexPathForRuleFile(info->file)), !preload);
        EXPECT_EQ(info->ruleSetIndex != nullptr, !preload);
        if (preload) {
            ASSERT_TRUE(sockettest::waitUntil([&] {
                auto now = m->_ruleSetInfoForMark(mark);
                return now && now->rules && now->rules->size() == 2;
            }));
        }
        EXPECT_EQ(m->aggregatedCacheKeyFieldMask(), 1u);
    }

    // A domain set always gets its index; nothing is left in staging.
    auto m = manager(true);
    ASSERT_TRUE(m->_writeRulesOfMark(std::string(40, 'd'), true, fetched(".a.test\n"), "",
                                     m->_currentGeneration()));
    auto info = m->_ruleSetInfoForMark(std::string(40, 'd'));
    ASSERT_TRUE(info && info->domainSetIndex);
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    }
    // A stale generation or a missing file publishes nothing and keeps nothing.
    const std::string file = fetched("DOMAIN,b.test\n");
    EXPECT_FALSE(m->_writeRulesOfMark(std::string(40, 'e'), false, file, "", 12345));
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(m->_writeRulesOfMark(std::string(40, 'e'), false, dir.file("gone"), "",
                                      m->_currentGeneration()));
    EXPECT_FALSE(m->_ruleSetInfoForMark(std::string(40, 'e')));
}

TEST_F(RuleSetManagerTest, PublicationChecksTheGenerationAndTheExpectedFile) {
    auto m = manager();
    const std::string mark = std::string(40, 'f');
    ASSERT_TRUE(
        m->_writeRulesOfMark(mark, false, fetched("DOMAIN,a.test\n"), "", m->_currentGeneration()));
    auto first = m->_ruleSetInfoForMark(mark);
    ASSERT_TRUE(
        m->_writeRulesOfMark(mark, false, fetched("DOMAIN,b.test\n"), "", m->_currentGeneration()));
    auto second = m->_ruleSetInfoForMark(mark);
    ASSERT_NE(first->file, second->file);
    // The replaced file is gone once nothing holds it.
    EXPECT_FALSE(exists(first->file));

    // A record for a file that was replaced meanwhile is dropped.
    EXPECT_FALSE(
        m->_publishRuleSetInfo(second, mark, m->_currentGeneration(), first->file, nullptr));
    std::string previous;
    EXPECT_TRUE(
        m->_publishRuleSetInfo(second, mark, m->_currentGeneration(), second->file, &previous));
    EXPECT_EQ(previous, second->file);
    const uint64_t old = m->_currentGeneration();
    m->invalidatePendingOperations();
    EXPECT_NE(m->_currentGeneration(), old);
    EXPECT_FALSE(m->_publishRuleSetInfo(second, mark, old, {}, nullptr));
    EXPECT_FALSE(m->_acquireRuleSetInfoForMark(mark, {}, old, true, nullptr));
    // Records stay matchable across generations.
    std::string leased;
    ASSERT_TRUE(m->_acquireRuleSetInfoForMark(mark, {}, 0, false, &leased));
    EXPECT_EQ(leased, second->file);
    QVRuleCachePathRegistry::sharedRegistry().releaseTransientPath(leased);
    EXPECT_EQ(lookup(*m, "RULE-SET,x,P", sessionTo("b.test")), nullptr);  // another mark
}

TEST_F(RuleSetManagerTest, AManagerThatGoesAwayLetsGoOfItsFiles) {
    const std::string mark = std::string(40, '1');
    auto first = manager();
    ASSERT_TRUE(first->_writeRulesOfMark(mark, false, fetched("DOMAIN,a.test\n"), "",
                                         first->_currentGeneration()));
    const std::string firstFile = first->_ruleSetInfoForMark(mark)->file;
    auto second = manager();
    ASSERT_TRUE(second->_writeRulesOfMark(mark, false, fetched("DOMAIN,b.test\n"), "",
                                          second->_currentGeneration()));
    EXPECT_TRUE(exists(firstFile));  // the first manager still publishes it
    first.reset();
    EXPECT_FALSE(exists(firstFile));
    EXPECT_TRUE(exists(second->_ruleSetInfoForMark(mark)->file));
}

// ---- Lookups -----------------------------------------------------------------------------

TEST_F(RuleSetManagerTest, ADomainSetIsAskedOnlyForNamesAndItsIndexAnswers) {
    auto m = manager();
    const std::string url = "http://127.0.0.1:1/hosts.txt";
    ASSERT_TRUE(m->_writeRulesOfMark(QVRuleSetManager::markForText(url), true,
                                     fetched(".listed.test\nexact.test\n"), url,
                                     m->_currentGeneration()));
    auto info = m->_ruleSetInfoForMark(QVRuleSetManager::markForText(url));
    ASSERT_TRUE(info && info->domainSetIndex);
    const std::string outer = "DOMAIN-SET," + url + ",P";
    auto hit = lookup(*m, outer, sessionTo("a.listed.test"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->toString(), "DOMAIN-SUFFIX,listed.test,P");
    EXPECT_EQ(hit->matchSource, "domain-set");
    EXPECT_EQ(hit->ruleSetSource, url);

    // With the index, the file itself is never read: not for an address, an
    // empty host, or a name the set does not hold.
    ::unlink(info->file.c_str());
    LogCapture log;
    EXPECT_FALSE(lookup(*m, outer, sessionTo("192.0.2.1", "192.0.2.1", true)));
    EXPECT_FALSE(lookup(*m, outer, sessionTo("")));
    EXPECT_FALSE(lookup(*m, outer, sessionTo("other.test")));
    EXPECT_FALSE(log.contains("cache file missing"));
    EXPECT_TRUE(lookup(*m, outer, sessionTo("exact.test")));
}

TEST_F(RuleSetManagerTest, AnIndexFoundOnDiskIsOpenedByTheFirstLookupAndKept) {
    auto m = manager();
    const std::string mark = QVRuleSetManager::markForText("late");
    // A record published before its index existed.
    ASSERT_TRUE(m->_writeRulesOfMark(mark, false, fetched("DOMAIN,a.test\nDOMAIN,b.test\n"), "",
                                     m->_currentGeneration()));
    const auto written = m->_ruleSetInfoForMark(mark);
    auto bare = std::make_shared<QVRuleSetInfo>(*written);
    bare->ruleSetIndex.reset();
    ASSERT_TRUE(
        m->_publishRuleSetInfo(bare, mark, m->_currentGeneration(), written->file, nullptr));
    EXPECT_EQ(lookup(*m, "RULE-SET,late,P", sessionTo("b.test"))->toString(), "DOMAIN,b.test,P");
    ASSERT_TRUE(sockettest::waitUntil(
        [&] { return m->_ruleSetInfoForMark(mark)->ruleSetIndex != nullptr; }));
    EXPECT_EQ(lookup(*m, "RULE-SET,late,P", sessionTo("a.test"))->toString(), "DOMAIN,a.test,P");
}

TEST_F(RuleSetManagerTest, BeforeThePreloadEndsTheFileIsReadInOrder) {
    auto m = manager(true);
    publishRecord(*m, "set", "# c\nDOMAIN-SUFFIX,b.test\nDOMAIN,a.b.test\n");
    auto answer = lookup(*m, "RULE-SET,set,P", sessionTo("a.b.test"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->toString(), "DOMAIN-SUFFIX,b.test,P");
    EXPECT_EQ(answer->matchSource, "rule-set");
    EXPECT_EQ(answer->ruleSetSource, "set");
}

TEST_F(RuleSetManagerTest, MissingRecordsAndMissingFilesMatchNothing) {
    auto m = manager(true);
    {
        LogCapture log;
        EXPECT_FALSE(lookup(*m, "RULE-SET,never-added,P", sessionTo("a.test")));
        EXPECT_TRUE(log.contains("Rule-set cache entry missing source=never-added mark=" +
                                 QVRuleSetManager::markForText("never-added")));
    }
    const std::string file = publishRecord(*m, "gone", "DOMAIN,a.test\n");
    ::unlink(file.c_str());
    LogCapture log;
    EXPECT_FALSE(lookup(*m, "RULE-SET,gone,P", sessionTo("a.test")));
    EXPECT_TRUE(log.contains("Rule-set/domain-set cache file missing source=gone"));
}

TEST_F(RuleSetManagerTest, TheCacheKeyMaskJoinsEveryRuleSet) {
    auto m = manager();
    ASSERT_TRUE(m->_writeRulesOfMark(std::string(40, '2'), false, fetched("SRC-IP,10.0.0.1\n"), "",
                                     m->_currentGeneration()));
    ASSERT_TRUE(m->_writeRulesOfMark(std::string(40, '3'), false, fetched("DEST-PORT,22\n"), "",
                                     m->_currentGeneration()));
    ASSERT_TRUE(m->_writeRulesOfMark(std::string(40, '4'), true, fetched("src-port.test\n"), "",
                                     m->_currentGeneration()));
    EXPECT_EQ(m->aggregatedCacheKeyFieldMask(), 65u);
}

}  // namespace
