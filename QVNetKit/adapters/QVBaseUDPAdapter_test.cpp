#include "QVBaseUDPAdapter.h"

#include <gtest/gtest.h>

#include "QVUDPResourceBudget.h"

namespace {

// Records what the base hands to the protocol.
class RecordingAdapter : public QVBaseUDPAdapter {
public:
    std::vector<int64_t> sentTags;
    std::vector<size_t> sentLengths;

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string&, int64_t,
                       const std::string&, int64_t, int64_t tag) override {
        sentTags.push_back(tag);
        sentLengths.push_back(data.size());
    }
};

class Reports : public QVUDPAdapterDelegate {
public:
    std::vector<int64_t> sent, notSent;
    void didSendUDPTag(int64_t tag) override { sent.push_back(tag); }
    void didNotSendUDPTag(int64_t tag) override { notSent.push_back(tag); }
    void didReceiveData(std::vector<uint8_t>, const std::string&, int64_t, const std::string&,
                        int64_t, QVBaseUDPAdapter*) override {}
};

struct Fixture {
    std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    Fixture() { adapter->setDelegate(reports); }
    void write(size_t length, int64_t tag) {
        adapter->writeUDPData(std::vector<uint8_t>(length, 0x61), "198.18.0.6", 1000, "192.0.2.1",
                              53, tag);
    }
};

TEST(QVBaseUDPAdapterTest, QueuesUntilConnectedThenSendsInOrder) {
    auto& budget = *QVUDPResourceBudget::sharedBudget();
    const uint64_t pendingBefore = budget.currentPendingCount();
    Fixture f;
    for (int64_t tag = 1; tag <= 1025; ++tag) f.write(1, tag);
    EXPECT_EQ(f.reports->notSent, std::vector<int64_t>{1025});  // the queue holds 1024
    EXPECT_EQ(budget.currentPendingCount(), pendingBefore + 1024);
    EXPECT_TRUE(f.adapter->sentTags.empty());
    f.adapter->connected();
    ASSERT_EQ(f.adapter->sentTags.size(), 1024u);
    for (int64_t i = 0; i < 1024; ++i) EXPECT_EQ(f.adapter->sentTags[size_t(i)], i + 1);
    EXPECT_EQ(budget.currentPendingCount(), pendingBefore);
    f.write(0, 2000);  // ready: straight through, even when empty
    EXPECT_EQ(f.adapter->sentTags.back(), 2000);
    EXPECT_EQ(f.adapter->sentLengths.back(), 0u);
}

TEST(QVBaseUDPAdapterTest, ByteLimitsAndTerminationReportEveryTagButMinusOne) {
    Fixture f;
    const size_t limit = QVUDPResourceBudget::defaultPendingRecordBytes;
    f.write(limit + 1, 1);  // larger than the whole queue
    f.write(limit, 2);      // exactly the queue
    f.write(1, 3);          // no room left
    f.write(1, -1);         // no room, not reported
    EXPECT_EQ(f.reports->notSent, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(f.adapter->unsentRecordBytes(), limit);
    f.adapter->disconnect();
    EXPECT_EQ(f.reports->notSent, (std::vector<int64_t>{1, 3, 2}));
    EXPECT_EQ(f.adapter->unsentRecordBytes(), 0u);
    f.adapter->disconnect();  // a second one reports nothing
    f.adapter->connected();   // nor revives it
    f.write(1, 4);
    EXPECT_TRUE(f.adapter->sentTags.empty());
    EXPECT_EQ(f.reports->notSent.back(), 4);
    EXPECT_TRUE(f.adapter->isTerminated());
}

TEST(QVBaseUDPAdapterTest, ClosedSocketQueuesAgainUntilTheNextConnect) {
    Fixture f;
    f.adapter->connected();
    f.adapter->qv_udpSocketDidClose(nullptr, std::nullopt);
    EXPECT_FALSE(f.adapter->isReady());
    f.write(3, 7);
    EXPECT_TRUE(f.adapter->sentTags.empty());
    f.adapter->connected();
    EXPECT_EQ(f.adapter->sentTags, std::vector<int64_t>{7});
}

TEST(QVBaseUDPAdapterTest, DestroyingAQueueingAdapterGivesTheBudgetBack) {
    auto& budget = *QVUDPResourceBudget::sharedBudget();
    const uint64_t bytesBefore = budget.currentPendingBytes();
    {
        Fixture f;
        f.write(100, 1);
        f.write(200, 2);
        EXPECT_EQ(budget.currentPendingBytes(), bytesBefore + 300);
    }
    EXPECT_EQ(budget.currentPendingBytes(), bytesBefore);
}

TEST(QVBaseUDPAdapterTest, AnExhaustedSharedBudgetRefusesWithoutQueueing) {
    auto& budget = *QVUDPResourceBudget::sharedBudget();
    Fixture f;
    budget.maximumPendingBytes = budget.currentPendingBytes() + 10;
    budget.enforcing = true;
    f.write(11, 1);
    f.write(10, 2);
    budget.enforcing = false;
    budget.maximumPendingBytes = 0;
    EXPECT_EQ(f.reports->notSent, std::vector<int64_t>{1});
    EXPECT_EQ(f.adapter->unsentRecordBytes(), 10u);
}

TEST(QVBaseUDPAdapterTest, AdaptersWithoutADelegateOfTheirOwnReportToTheDefault) {
    auto relay = std::make_shared<Reports>();
    QVBaseUDPAdapter::setDefaultDelegate(relay);
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->writeUDPData({}, "198.18.0.6", 1, "192.0.2.1", 53, 1);
    adapter->disconnect();
    EXPECT_EQ(relay->notSent, std::vector<int64_t>{1});
    EXPECT_EQ(adapter->delegate(), relay);

    auto owned = std::make_shared<RecordingAdapter>();
    owned->setDelegate(std::weak_ptr<QVUDPAdapterDelegate>());  // nobody, on purpose
    owned->writeUDPData({}, "198.18.0.6", 1, "192.0.2.1", 53, 2);
    owned->disconnect();
    EXPECT_EQ(relay->notSent, std::vector<int64_t>{1});
    EXPECT_FALSE(owned->delegate());

    // Once the relay is gone, a stand-in keeps internal replies flowing and
    // takes everything else silently.
    relay.reset();
    EXPECT_TRUE(adapter->delegate());
    QVBaseUDPAdapter::setDefaultDelegate({});
}

}  // namespace
