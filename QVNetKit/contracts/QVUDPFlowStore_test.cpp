#include "QVUDPFlowStore.h"

#include <gtest/gtest.h>

#include "EngineFactsTestSupport.h"
#include "QVUDPResourceBudget.h"

namespace {

using SessionPtr = QVUDPFlowStore::SessionPtr;

QVUDPFlowKey key(int64_t sourcePort, const std::string& destination = "198.51.100.4") {
    return QVUDPFlowKey::keyWithSourceHost("10.0.0.2", sourcePort, destination, 53, "test");
}

TEST(QVUDPFlowKeyTest, CanonicalHostsMakeOneKeyOfTextualVariants) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" [::ffff:192.0.2.1] ", "192.0.2.1"},
        {"FE80::1%en0", "fe80::1%en0"},
        {"192.0.2.1%eth0", "192.0.2.1"},
        {"2001:0DB8:0:0:0:0:0:53", "2001:db8::53"},
        {"Example.COM", "example.com"},
        {"", ""},
        {"\t10.1.2.3", "10.1.2.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(QVUDPFlowKey::canonicalHost(c.in), c.out) << c.in;

    EXPECT_EQ(QVUDPFlowKey::keyWithSourceHost("a", 1, "[2001:db8::53]", 53),
              QVUDPFlowKey::keyWithSourceHost("A", 1, "2001:0db8::0:53", 53));
    // An empty context is none; a non-empty one tells keys apart.
    EXPECT_EQ(QVUDPFlowKey::keyWithSourceHost("a", 1, "b", 2, ""),
              QVUDPFlowKey::keyWithSourceHost("a", 1, "b", 2));
    EXPECT_NE(QVUDPFlowKey::keyWithSourceHost("a", 1, "b", 2, "x"),
              QVUDPFlowKey::keyWithSourceHost("a", 1, "b", 2));
    EXPECT_EQ(key(5).reversedKey().sourceHost(), "198.51.100.4");
    EXPECT_EQ(key(5).description(), "<QVUDPFlowKey 10.0.0.2:5 -> 198.51.100.4:53 ctx=test>");
}

TEST(QVUDPFlowStoreTest, EvictsTheLeastRecentlyActiveFlowAtCapacity) {
    QVUDPFlowStore store("test", nullptr);
    store.setMaximumSessions(2);
    std::vector<std::pair<SessionPtr, uint64_t>> removed;
    store.setOnRemoval([&](const SessionPtr& s, uint64_t reason) {
        EXPECT_TRUE(s->protocolState());  // the owner's state is still there
        removed.emplace_back(s, reason);
    });
    auto a = store.sessionForKey(key(1), 0, 10);
    auto b = store.sessionForKey(key(2), 0, 11);
    a->setProtocolState(std::make_shared<int>(1));
    b->setProtocolState(std::make_shared<int>(2));
    store.touchSession(a, 12);
    auto c = store.sessionForKey(key(3), 0, 13);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].first, b);
    EXPECT_EQ(removed[0].second, QVUDPFlowRemovalReasonEvicted);
    EXPECT_FALSE(b->protocolState());  // cleared after the callback
    EXPECT_EQ(store.evictions(), 1u);
    EXPECT_EQ(store.count(), 2u);
    EXPECT_EQ(store.sessionForKey(key(1), 0, 14), a);  // found, not created
}

TEST(QVUDPFlowStoreTest, IdleExpiryIsStrictAndOffAtZero) {
    QVUDPFlowStore store("test", nullptr);
    auto s = store.sessionForKey(key(1), 0, 100);
    EXPECT_TRUE(store.removeIdleFlowsAsOf(1000).empty());  // time-out 0: never idle
    store.setIdleTimeout(60);
    EXPECT_TRUE(store.removeIdleFlowsAsOf(160).empty());
    auto gone = store.removeIdleFlowsAsOf(160.5);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->removalReason(), QVUDPFlowRemovalReasonIdle);
    EXPECT_EQ(store.expirations(), 1u);
}

TEST(QVUDPFlowStoreTest, StaleSessionsNeverRemoveTheirSuccessor) {
    QVUDPFlowStore store("test", nullptr);
    auto old = store.sessionForKey(key(1), 0, 1);
    store.removeSession(old, QVUDPFlowRemovalReasonClosed);
    auto current = store.sessionForKey(key(1), 0, 2);
    ASSERT_NE(current, old);
    store.removeSession(old, QVUDPFlowRemovalReasonClosed);
    store.touchSession(old, 50);
    EXPECT_EQ(store.existingSessionForKey(key(1)), current);
    EXPECT_EQ(current->lastActive(), 2);
    auto flushed = store.removeAllFlows();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0]->removalReason(), QVUDPFlowRemovalReasonFlushed);
    EXPECT_EQ(store.epoch(), 2u);
}

TEST(QVUDPFlowStoreTest, SessionsHoldTheirBudgetUntilRemoved) {
    auto budget = QVUDPResourceBudget::initWithLabel("flows");
    budget->enforcing = true;
    budget->maximumSessions = 2;
    QVUDPFlowStore store("test", budget);
    auto a = store.sessionForKey(key(1), 0, 1);
    auto b = store.sessionForKey(key(2), 0, 1);
    EXPECT_EQ(budget->currentSessions(), 2u);
    EXPECT_FALSE(store.sessionForKey(key(3), 0, 1));  // refused, nothing evicted
    EXPECT_EQ(store.count(), 2u);
    EXPECT_EQ(budget->rejectionCount(), 1u);
    store.removeSession(a, QVUDPFlowRemovalReasonClosed);
    EXPECT_EQ(budget->currentSessions(), 1u);
    EXPECT_TRUE(store.sessionForKey(key(3), 0, 1));
    store.removeAllFlows();
    EXPECT_EQ(budget->currentSessions(), 0u);
    EXPECT_EQ(budget->highWaterSessions(), 2u);
}

TEST(QVUDPFlowStoreTest, LocalPortsFindTheLatestSessionUntilTheNextFlush) {
    QVUDPFlowStore store("relay", nullptr);
    auto earlier = store.sessionForKey(key(1), 40000, 1);
    auto later = store.sessionForKey(key(2), 40000, 2);
    auto other = store.sessionForKey(key(3), 40001, 3);
    auto none = store.sessionForKey(key(4), 0, 4);
    EXPECT_EQ(store.sessionForLocalPort(40000), later);
    EXPECT_EQ(store.sessionForLocalPort(40001), other);
    EXPECT_FALSE(store.sessionForLocalPort(0));
    EXPECT_FALSE(store.sessionForLocalPort(-1));
    store.removeSession(earlier, QVUDPFlowRemovalReasonClosed);
    EXPECT_EQ(store.sessionForLocalPort(40000), later) << "only its own entry leaves";
    store.removeSession(later, QVUDPFlowRemovalReasonClosed);
    EXPECT_FALSE(store.sessionForLocalPort(40000));

    auto snapshot = store.snapshot();
    EXPECT_EQ(snapshot["flows"], 2u);
    EXPECT_EQ(snapshot["reverseIndex"], 1u);
    EXPECT_EQ(snapshot["epoch"], 1u);
    EXPECT_EQ(snapshot["nextAssociationID"], 5u);
    EXPECT_EQ(snapshot["evictions"], 0u);
    EXPECT_EQ(snapshot["expirations"], 0u);

    std::vector<uint64_t> reasons;
    store.setOnRemoval([&](const SessionPtr& s, uint64_t reason) {
        reasons.push_back(reason);
        EXPECT_FALSE(store.existingSessionForKey(s->key())) << "told after it left the store";
    });
    auto flushed = store.removeAllFlows();
    EXPECT_EQ(flushed.size(), 2u);
    EXPECT_EQ(reasons, (std::vector<uint64_t>{QVUDPFlowRemovalReasonFlushed,
                                              QVUDPFlowRemovalReasonFlushed}));
    EXPECT_FALSE(store.sessionForLocalPort(40001));
    EXPECT_EQ(store.snapshot()["reverseIndex"], 0u);
    // After a flush the port finds the session made since.
    auto fresh = store.sessionForKey(key(5), 40001, 5);
    EXPECT_EQ(fresh->epoch(), 2u);
    EXPECT_EQ(store.sessionForLocalPort(40001), fresh);
}

TEST(QVUDPResourceBudgetTest, RefusalsGiveTheirReasonAndReachTheEngine) {
    ScopedEngineFacts engine;

    auto budget = QVUDPResourceBudget::initWithLabel("limits");
    budget->maximumSessions = 2;
    budget->maximumPendingCount = 3;
    budget->maximumPendingBytes = 100;
    std::vector<std::shared_ptr<QVUDPBudgetLease>> held;
    for (int i = 0; i < 3; ++i) held.push_back(budget->reserveSession());  // not enforcing
    EXPECT_EQ(budget->highWaterSessions(), 3u);
    held.clear();
    budget->enforcing = true;

    uint64_t reason = 99;
    auto a = budget->reserveSessions(1, 1, 50, &reason);
    EXPECT_EQ(reason, QVUDPBudgetRefusalNone);
    auto b = budget->reserveSessions(1, 2, 50, &reason);  // exactly every maximum
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(budget->reserveSessions(1, 0, 0, &reason));
    EXPECT_EQ(reason, QVUDPBudgetRefusalSessionLimit);
    b.reset();  // destroying a lease gives its amounts back
    EXPECT_FALSE(budget->reserveSessions(1, 3, 0, &reason));
    EXPECT_EQ(reason, QVUDPBudgetRefusalPendingCountLimit);
    EXPECT_FALSE(budget->reserveSessions(1, 0, 51, &reason));
    EXPECT_EQ(reason, QVUDPBudgetRefusalPendingByteLimit);
    EXPECT_FALSE(budget->reservePendingCount(0, 51));
    EXPECT_FALSE(budget->reservePendingCount(3, 0));
    EXPECT_EQ(budget->rejectionCount(), 5u);
    EXPECT_EQ(engine->takeRefusals(),
              (std::vector<uint64_t>{
                  QVUDPBudgetRefusalSessionLimit, QVUDPBudgetRefusalPendingCountLimit,
                  QVUDPBudgetRefusalPendingByteLimit, QVUDPBudgetRefusalPendingByteLimit,
                  QVUDPBudgetRefusalPendingCountLimit}));

    auto snapshot = budget->snapshot();
    EXPECT_EQ(snapshot["sessions"], 1u);
    EXPECT_EQ(snapshot["pendingCount"], 1u);
    EXPECT_EQ(snapshot["pendingBytes"], 50u);
    EXPECT_EQ(snapshot["highWaterSessions"], 3u);
    EXPECT_EQ(snapshot["highWaterPendingBytes"], 100u);
    EXPECT_EQ(snapshot["rejections"], 5u);
    EXPECT_EQ(snapshot["enforcing"], 1u);

    budget->resetForTesting();
    EXPECT_EQ(budget->snapshot()["highWaterSessions"], 0u);
    EXPECT_TRUE(budget->enforcing.load());
    EXPECT_EQ(budget->maximumSessions.load(), 2u);
    a->invalidate();  // gives back into the zeroed totals without wrapping
    EXPECT_EQ(budget->currentSessions(), 0u);
    EXPECT_EQ(budget->currentPendingBytes(), 0u);
    EXPECT_EQ(a->budget(), budget);
}

TEST(QVUDPResourceBudgetTest, PendingAmountsAreCountedAndGivenBackWithoutUnderflow) {
    EXPECT_EQ(QVUDPResourceBudget::defaultPendingRecordCount, 1024u);
    EXPECT_EQ(QVUDPResourceBudget::defaultPendingRecordBytes, 4194304u);
    auto budget = QVUDPResourceBudget::initWithLabel("");
    EXPECT_EQ(budget->label(), "udp");
    budget->maximumPendingBytes = 10;
    EXPECT_TRUE(budget->reservePendingCount(1, 100));  // not enforcing: counted only
    budget->enforcing = true;
    EXPECT_FALSE(budget->reservePendingCount(1, 1));
    budget->releasePendingCount(5, 1000);
    EXPECT_EQ(budget->currentPendingCount(), 0u);
    EXPECT_EQ(budget->currentPendingBytes(), 0u);
    EXPECT_EQ(budget->highWaterPendingBytes(), 100u);
    auto lease = budget->reserveSessions(1, 0, 0);
    ASSERT_TRUE(lease);
    lease->invalidate();
    lease->invalidate();
    EXPECT_EQ(budget->currentSessions(), 0u);
}

}  // namespace
