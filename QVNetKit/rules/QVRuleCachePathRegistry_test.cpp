#include "QVRuleCachePathRegistry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "MMDBTestWriter.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;

namespace {

const std::string kMark = std::string(40, 'a');
const std::string kUUID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class RegistryTest : public ::testing::Test {
protected:
    QVRuleCachePathRegistry& registry = QVRuleCachePathRegistry::sharedRegistry();
    TempDir dir;

    // A cache file of `mark` written at `time`, with both index companions.
    std::string cacheFile(const std::string& time, const std::string& mark = kMark,
                          const std::string& uuid = kUUID) {
        const std::string path = dir.file(mark + "_" + time + "_" + uuid);
        writeTextFile(path, "DOMAIN,a.test\n");
        writeTextFile(path + ".domainset.sqlite", "");
        writeTextFile(path + ".ruleset.sqlite", "");
        return path;
    }
    bool withCompanions(const std::string& path) {
        return exists(path) && exists(path + ".domainset.sqlite") &&
               exists(path + ".ruleset.sqlite");
    }
    bool goneWithCompanions(const std::string& path) {
        return !exists(path) && !exists(path + ".domainset.sqlite") &&
               !exists(path + ".ruleset.sqlite");
    }
    // What the rule-set manager does when it publishes a new file.
    bool publish(const std::string& previous, const std::string& path, double time) {
        if (!registry.pinDiscoveredPath(path, dir.path(), kMark, time)) return false;
        const bool published =
            registry.replacePublishedPath(previous, path, dir.path(), kMark, time);
        registry.releaseTransientPath(path);
        return published;
    }
};

TEST_F(RegistryTest, AReplacedFileLivesUntilItsLastLookupEnds) {
    const std::string a = cacheFile("100.000000");
    const std::string b = cacheFile("200.000000");
    ASSERT_TRUE(publish("", a, 100));
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), kMark), a);
    ASSERT_TRUE(registry.acquireTransientPath(a));  // a lookup reads A

    ASSERT_TRUE(publish(a, b, 200));
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), kMark), b);
    EXPECT_TRUE(registry.entryForPath(a)->isRetired());
    EXPECT_EQ(registry.entryForPath(a)->publishedRefs, 0u);
    EXPECT_TRUE(withCompanions(a));

    registry.releaseTransientPath(a);
    EXPECT_TRUE(goneWithCompanions(a));
    EXPECT_FALSE(registry.entryForPath(a));
    EXPECT_TRUE(withCompanions(b));
}

TEST_F(RegistryTest, PublicationCounts) {
    const std::string b = cacheFile("200.000000");
    const std::string older = cacheFile("150.000000");
    ASSERT_TRUE(publish("", b, 200));
    EXPECT_EQ(registry.entryForPath(b)->publishedRefs, 1u);

    // A republication of the same file counts once.
    ASSERT_TRUE(registry.replacePublishedPath(b, b, dir.path(), kMark, 200));
    EXPECT_EQ(registry.entryForPath(b)->publishedRefs, 1u);
    // A second manager publishing the same file counts twice.
    ASSERT_TRUE(registry.replacePublishedPath("", b, dir.path(), kMark, 200));
    EXPECT_EQ(registry.entryForPath(b)->publishedRefs, 2u);

    // An older file published fresh stays retired, held by its record.
    ASSERT_TRUE(publish("", older, 150));
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), kMark), b);
    EXPECT_TRUE(registry.entryForPath(older)->isRetired());
    EXPECT_TRUE(withCompanions(older));
    registry.releasePublishedPath(older);
    EXPECT_TRUE(goneWithCompanions(older));

    // Paths are compared in their standard form; a vanished file is refused.
    EXPECT_TRUE(
        registry.acquireTransientPath(dir.path() + "/./" + b.substr(dir.path().size() + 1)));
    registry.releaseTransientPath(b);
    EXPECT_FALSE(registry.replacePublishedPath("", dir.file("missing"), dir.path(), kMark, 1));
    EXPECT_FALSE(registry.pinDiscoveredPath(b, dir.path(), "", 1));
    registry.releasePublishedPath(b);
    registry.releasePublishedPath(b);
}

TEST_F(RegistryTest, EqualTimesAreDecidedByThePath) {
    const std::string low = cacheFile("300.000000", kMark, "00000000-0000-4000-8000-000000000000");
    const std::string high = cacheFile("300.000000", kMark, "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    ASSERT_TRUE(publish("", low, 300));
    ASSERT_TRUE(publish("", high, 300));
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), kMark), high);
    EXPECT_TRUE(registry.entryForPath(low)->isRetired());
}

TEST_F(RegistryTest, DiscardingTheCurrentFilePromotesTheNewestRemaining) {
    const std::string older = cacheFile("100.000000");
    const std::string newer = cacheFile("200.000000");
    ASSERT_TRUE(publish("", older, 100));
    ASSERT_TRUE(publish("", newer, 200));  // older stays published by its record
    registry.releasePublishedPath(newer);
    registry.discardPathIfUnreferenced(newer);
    EXPECT_TRUE(goneWithCompanions(newer));
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), kMark), older);
    EXPECT_FALSE(registry.entryForPath(older)->isRetired());

    // Unregistered paths: no lease; discarding removes the files at once.
    const std::string stray = cacheFile("50.000000", std::string(40, 'c'));
    EXPECT_FALSE(registry.acquireTransientPath(stray));
    registry.discardPathIfUnreferenced(stray);
    EXPECT_TRUE(goneWithCompanions(stray));
    registry.releasePublishedPath(older);
}

TEST_F(RegistryTest, TheFolderScanKeepsTheNewestFileOfEachMarkAndOnlyThat) {
    const std::string other = std::string(40, 'B');
    const std::string oldest = cacheFile("100.000000");
    const std::string middle =
        cacheFile("200.000000", kMark, "11111111-2222-4333-8444-555555555555");
    const std::string newest = cacheFile("300.5");  // a time without six decimals still reads
    const std::string twoParts = dir.file(other + "_50");  // the older naming, no UUID
    writeTextFile(twoParts, "x");
    // Leftovers: staging files and indexes, a bare mark, an orphaned index.
    const std::string bare = dir.file(kMark);
    for (const auto& path : {bare, bare + ".ruleset.sqlite", dir.file(".x.tmp"),
                             dir.file("." + kMark + "." + kUUID + ".tmp.domainset.sqlite"),
                             dir.file(kMark + "_1_" + kUUID + "X.ruleset.sqlite")}) {
        writeTextFile(path, "");
    }
    // Not cache file names: they stay.
    std::vector<std::string> kept;
    for (const std::string& name : std::vector<std::string>{
             kMark + "_12abc_" + kUUID, kMark + "_0_" + kUUID, kMark + "_-5_" + kUUID,
             std::string(39, 'a') + "_100_" + kUUID, std::string(41, 'a') + "_100_" + kUUID,
             std::string(39, 'a') + "g_100_" + kUUID, kMark + "_100_not-a-uuid", "notes.txt"}) {
        kept.push_back(dir.file(name));
        writeTextFile(kept.back(), "");
    }

    registry.prepareFolderIfNeeded(dir.path());
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), kMark), newest);
    EXPECT_TRUE(withCompanions(newest));
    EXPECT_TRUE(goneWithCompanions(oldest));
    EXPECT_TRUE(goneWithCompanions(middle));
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), other), twoParts);
    EXPECT_TRUE(goneWithCompanions(bare));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        left.insert(entry.path().string());
    }
    for (const auto& path : kept) EXPECT_TRUE(left.count(path)) << path;
    for (const auto& name : left) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    }
    EXPECT_FALSE(exists(dir.file(kMark + "_1_" + kUUID + "X.ruleset.sqlite")));

    // Once per process: a second scan leaves new files alone.
    const std::string later = cacheFile("50.000000");
    registry.prepareFolderIfNeeded(dir.path() + "/");
    EXPECT_TRUE(withCompanions(later));
    EXPECT_EQ(registry.currentPathForGroup(dir.path(), kMark), newest);
}

TEST(RegistryNames, StandardPathsMarksAndNumbers) {
    EXPECT_EQ(QVRuleCachePathRegistry::_canonicalPath("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(QVRuleCachePathRegistry::_canonicalPath("/a/b"), "/a/b");
    EXPECT_EQ(QVRuleCachePathRegistry::_canonicalPath(""), "");
    if (const char* home = std::getenv("HOME"); home && *home) {
        EXPECT_EQ(QVRuleCachePathRegistry::_canonicalPath("~/x"),
                  QVRuleCachePathRegistry::_canonicalPath(std::string(home) + "/x"));
    }
    EXPECT_TRUE(QVRuleCachePathRegistry::isMark(std::string(20, 'a') + std::string(20, 'F')));
    EXPECT_FALSE(QVRuleCachePathRegistry::isMark(std::string(39, 'a') + "g"));
    double value = 0;
    for (const char* good : {"1", "1.5", "0.25", "+3", "1e3", "2.5E-1"}) {
        EXPECT_TRUE(QVRuleCachePathRegistry::parseDecimal(good, &value)) << good;
    }
    for (const char* bad : {"", "12abc", " 1", "1 ", "0x10", "inf", "nan", ".", "1e"}) {
        EXPECT_FALSE(QVRuleCachePathRegistry::parseDecimal(bad, &value)) << bad;
    }
}

}  // namespace
