#include "QVUDPAdapterFlows.h"

#include <gtest/gtest.h>

#include <vector>

#include "QVUDPResourceBudget.h"

namespace {

struct Tag {
    int carrier = 0;
};

struct Log : QVLogProtocol {};

// Flows of one state each, found by the tag's carrier; every release noted.
struct TaggedFlows {
    std::shared_ptr<std::vector<int>> released = std::make_shared<std::vector<int>>();
    QVUDPIndexedFlows<Tag, int> flows;
    Log log;

    explicit TaggedFlows(uint64_t maximum)
        : flows(
              "test.flows", 30, maximum, [](Tag& tag) { return tag.carrier; },
              [released = released](const std::shared_ptr<Tag>& tag) {
                  released->push_back(tag->carrier);
              }) {}

    std::shared_ptr<Tag> flow(int64_t sourcePort, int carrier) {
        const auto key = QVUDPFlowKey::keyWithSourceHost("10.0.0.2", sourcePort, "192.0.2.1", 53);
        return flows.stateForKey(key, log, "refused",
                                 [&] { return std::make_shared<Tag>(Tag{carrier}); });
    }
};

uint64_t sharedSessions() { return QVUDPResourceBudget::sharedBudget()->currentSessions(); }

}  // namespace

TEST(QVUDPAdapterFlowsTest, OneStatePerKeyFoundAgainByItsCarrier) {
    TaggedFlows t(8);
    auto a = t.flow(1, 11);
    EXPECT_EQ(t.flow(1, 99), a) << "the live flow keeps its state";
    auto b = t.flow(2, 12);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(t.flows.count(), 2u);
    EXPECT_EQ(t.flows.flowOf(11)->protocolState(), a);
    EXPECT_EQ(t.flows.flowOf(12)->protocolState(), b);
    EXPECT_FALSE(t.flows.flowOf(99));
}

// However a flow leaves, its carrier no longer finds it, its state is
// released once and its share of the shared UDP budget comes back.
TEST(QVUDPAdapterFlowsTest, EveryWayOutForgetsReleasesAndGivesTheBudgetBack) {
    struct Case {
        const char* name;
        std::function<void(TaggedFlows&)> out;
    } cases[] = {
        {"closed", [](TaggedFlows& t) { t.flows.remove(t.flows.flowOf(11)); }},
        {"flushed", [](TaggedFlows& t) { t.flows.removeAll(); }},
        {"idle",
         [](TaggedFlows& t) {
             t.flows.store()->removeIdleFlowsAsOf(QVUDPAdapterFlows::now() + 31);
         }},
        {"evicted", [](TaggedFlows& t) { ASSERT_TRUE(t.flow(2, 12)); }},
    };
    for (const auto& c : cases) {
        const uint64_t before = sharedSessions();
        {
            TaggedFlows t(1);
            ASSERT_TRUE(t.flow(1, 11)) << c.name;
            EXPECT_EQ(sharedSessions(), before + 1) << c.name;
            c.out(t);
            EXPECT_FALSE(t.flows.flowOf(11)) << c.name;
            EXPECT_EQ(*t.released, std::vector<int>{11}) << c.name;
            EXPECT_EQ(sharedSessions(), before + t.flows.count()) << c.name;
        }
        EXPECT_EQ(sharedSessions(), before) << c.name << ": gone with the flows";
    }
}

TEST(QVUDPAdapterFlowsTest, ARefusedBudgetOrAStateNotMadeLeavesNoFlow) {
    const uint64_t before = sharedSessions();
    TaggedFlows t(8);
    const auto key = QVUDPFlowKey::keyWithSourceHost("10.0.0.2", 1, "192.0.2.1", 53);
    EXPECT_FALSE(t.flows.stateForKey(key, t.log, "refused", [] { return std::shared_ptr<Tag>(); }));
    EXPECT_EQ(t.flows.count(), 0u);
    EXPECT_EQ(sharedSessions(), before);
    EXPECT_TRUE(t.released->empty());

    // The shared budget full with the one flow held.
    ASSERT_TRUE(t.flow(2, 12));
    auto& budget = *QVUDPResourceBudget::sharedBudget();
    budget.maximumSessions = before + 1;
    budget.enforcing = true;
    bool made = false;
    auto refused = t.flows.stateForKey(key, t.log, "refused", [&] {
        made = true;
        return std::make_shared<Tag>();
    });
    budget.enforcing = false;
    budget.maximumSessions = 0;
    EXPECT_FALSE(refused);
    EXPECT_FALSE(made);
    EXPECT_EQ(t.flows.count(), 1u);
    EXPECT_TRUE(t.flow(1, 11)) << "room again";
}
