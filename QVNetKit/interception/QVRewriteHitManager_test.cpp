#include "QVRewriteHitManager.h"

#include <gtest/gtest.h>

namespace {

struct RecordingSink : QVRewriteHitSink {
    std::vector<QVRewriteHit> hits;
    uint64_t counted = 0;
    void appendRewriteHit(const QVRewriteHit& hit, uint64_t maximumStored) override {
        ++counted;
        if (hits.size() < maximumStored) hits.push_back(hit);
    }
};

class QVRewriteHitManagerTest : public ::testing::Test {
protected:
    void SetUp() override { m.cleanAll(); }
    void TearDown() override { m.cleanAll(); }
    QVRewriteHitManager& m = QVRewriteHitManager::sharedInstance();
};

TEST_F(QVRewriteHitManagerTest, SortsByCountThenRuleAndSharesKeysOnlyWithinAKind) {
    for (int i = 0; i < 3; ++i) m.recordHitOfKind(0, "c", "", "", "", nullptr);
    for (int i = 0; i < 5; ++i) m.recordHitOfKind(0, "b", "", "", "", nullptr);
    for (int i = 0; i < 5; ++i) m.recordHitOfKind(0, "a", "", "", "", nullptr);
    m.recordHitOfKind(3, "a", "", "", "", nullptr);
    auto counts = m.hitCounts();
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[0].rule, "a");
    EXPECT_EQ(counts[0].count, 5u);
    EXPECT_EQ(counts[0].kind, "url-rewrite");
    EXPECT_EQ(counts[1].rule, "b");
    EXPECT_EQ(counts[2].rule, "c");
    EXPECT_EQ(counts[3].kind, "mock");
    EXPECT_EQ(m.totalHitCount(), 14u);
}

TEST_F(QVRewriteHitManagerTest, TheTableStopsAtItsBoundAndCountsTheRestAsDropped) {
    for (size_t i = 0; i < QVRewriteHitManager::kMaximumLines; ++i)
        m.recordHitOfKind(1, "line " + std::to_string(i), "", "", "", nullptr);
    m.recordHitOfKind(1, "one too many", "", "", "", nullptr);
    m.recordHitOfKind(1, "one too many", "", "", "", nullptr);
    m.recordHitOfKind(1, "line 7", "", "", "", nullptr);
    EXPECT_EQ(m.droppedRuleCount(), 2u);
    EXPECT_EQ(m.totalHitCount(), QVRewriteHitManager::kMaximumLines + 3);
    auto counts = m.hitCounts();
    EXPECT_EQ(counts.size(), QVRewriteHitManager::kMaximumLines);
    EXPECT_EQ(counts[0].rule, "line 7");
    EXPECT_EQ(counts[0].count, 2u);
    m.cleanAll();
    EXPECT_TRUE(m.hitCounts().empty());
    EXPECT_EQ(m.totalHitCount(), 0u);
    EXPECT_EQ(m.droppedRuleCount(), 0u);
}

TEST_F(QVRewriteHitManagerTest, LongAndEmptyRuleTextsAndTheRecordsEntry) {
    RecordingSink sink;
    m.recordHitOfKind(2, std::string(600, 'x'), "regex", "", "", &sink);
    m.recordHitOfKind(9, "", "", "", "http://a.test/", &sink);
    auto counts = m.hitCounts();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].rule, "(unnamed rule)");
    EXPECT_EQ(counts[0].kind, "unknown");
    EXPECT_EQ(counts[1].rule, std::string(512, 'x') + "… (600 chars)");
    ASSERT_EQ(sink.hits.size(), 2u);
    EXPECT_EQ(sink.hits[0].kind, "body-rewrite");
    EXPECT_EQ(sink.hits[0].action, "regex");
    EXPECT_TRUE(sink.hits[0].direction.empty());
    EXPECT_TRUE(sink.hits[0].url.empty());
    EXPECT_EQ(sink.hits[1].url, "http://a.test/");
    for (int i = 0; i < 20; ++i) m.recordHitOfKind(0, "r", "302", "request", "", &sink);
    EXPECT_EQ(sink.counted, 22u);
    EXPECT_EQ(sink.hits.size(), QVRewriteHitManager::kRecordHitsStored);
}

}  // namespace
