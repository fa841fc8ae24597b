#include "QVLoadBalanceAdapterFactory.h"

#include <gtest/gtest.h>

#include <map>

#include "AdapterTestSupport.h"
#include "ProbeTestSupport.h"

namespace {

using adaptertest::ChangeRecorder;
using probetest::closedURL;
using probetest::DelayedHTTPServer;
using probetest::engineTime;
using probetest::member;
using probetest::seconds;
using probetest::waitUntil;
using Factories = QVLoadBalanceAdapterFactory::Factories;
using Names = std::vector<std::string>;

constexpr int kSessions = 10000;

std::shared_ptr<QVLoadBalanceAdapterFactory> group(uint64_t strategy, const Names& names,
                                                   int64_t maxFailed = 0) {
    Factories members;
    for (const auto& name : names) members.push_back(member(name, closedURL()));
    auto g = QVLoadBalanceAdapterFactory::initWithFactorys(members, closedURL(), 600, 5, strategy,
                                                           true, maxFailed);
    if (g) g->name = "Balance";
    return g;
}

std::string hostOf(int i) { return "host-" + std::to_string(i) + ".example"; }

// Member name -> sessions, for 10,000 sessions to distinct hosts.
std::map<std::string, int> spread(QVLoadBalanceAdapterFactory& g) {
    std::map<std::string, int> counts;
    for (int i = 0; i < kSessions; ++i) ++counts[g.applyFactoryForSessionHost(hostOf(i))->name];
    return counts;
}

// Makes `name` unhealthy in a group whose failure limit is 1.
void fail(QVLoadBalanceAdapterFactory& g, const std::string& name) { g.recordFailure(name); }

TEST(LoadBalanceAdapterFactoryTest, RoundRobinRotatesOverTheHealthyMembers) {
    auto g = group(QVLoadBalanceStrategyRoundRobin, {"A", "B", "D"}, 1);
    ASSERT_TRUE(g);
    Names order;
    for (int i = 0; i < 4; ++i) order.push_back(g->selectFactory()->name);
    EXPECT_EQ(order, (Names{"A", "B", "D", "A"}));
    // Previews move nothing.
    EXPECT_EQ(g->applyFactory()->name, "B");
    EXPECT_EQ(g->applyFactory()->name, "B");
    EXPECT_EQ(g->endpointName(), "B");

    auto counts = spread(*g);
    EXPECT_EQ(counts["A"] + counts["B"] + counts["D"], kSessions);
    for (const auto& [name, count] : counts) EXPECT_NEAR(count, kSessions / 3, 1) << name;

    // The shared counter (now at 10,004) continues over A and D.
    fail(*g, "B");
    EXPECT_EQ(g->healthyFactories().size(), 2u);
    order.clear();
    for (int i = 0; i < 3; ++i) order.push_back(g->selectFactory()->name);
    EXPECT_EQ(order, (Names{"A", "D", "A"}));
    // Every member unhealthy: all are used again.
    fail(*g, "A");
    fail(*g, "D");
    EXPECT_EQ(g->healthyFactories().size(), 3u);
    g->recordSuccess("B");
    EXPECT_EQ(g->healthyFactories(), Factories{g->factorys()[1]});
}

TEST(LoadBalanceAdapterFactoryTest, ConsistentHashingKeepsHostsWhenAnUnrelatedMemberLeaves) {
    auto g = group(QVLoadBalanceStrategyConsistentHashing, {"A", "B", "C", "D"}, 1);
    std::map<std::string, std::string> before;
    std::map<std::string, int> counts;
    for (int i = 0; i < kSessions; ++i) {
        const auto chosen = g->applyFactoryForSessionHost(hostOf(i))->name;
        before[hostOf(i)] = chosen;
        ++counts[chosen];
        // The same host maps to the same member every time.
        if (i % 1000 == 0) {
            EXPECT_EQ(g->applyFactoryForSessionHost(hostOf(i))->name, chosen);
        }
    }
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [name, count] : counts) {
        EXPECT_GT(count, kSessions / 4 * 8 / 10) << name;
        EXPECT_LT(count, kSessions / 4 * 12 / 10) << name;
    }

    fail(*g, "C");
    int moved = 0;
    for (int i = 0; i < kSessions; ++i) {
        const auto now = g->applyFactoryForSessionHost(hostOf(i))->name;
        EXPECT_NE(now, "C");
        if (before[hostOf(i)] != "C") {
            EXPECT_EQ(now, before[hostOf(i)]) << hostOf(i);
        } else {
            ++moved;
        }
    }
    EXPECT_EQ(moved, counts["C"]);
    // Without a host every selection maps to one member; the preview
    // follows the host the relay announced.
    EXPECT_EQ(g->selectFactoryForHost(std::nullopt), g->selectFactoryForHost(std::nullopt));
    g->prepareForSessionHost(hostOf(7));
    EXPECT_EQ(g->applyFactory(), g->applyFactoryForSessionHost(hostOf(7)));
    EXPECT_EQ(g->selectFactory(), g->applyFactory());
}

TEST(LoadBalanceAdapterFactoryTest, StickySessionsHoldOneMemberForTheWindow) {
    auto g = group(QVLoadBalanceStrategyStickySessions, {"A", "B", "D"}, 1);
    const auto healthy = g->healthyFactories();
    const double t0 = 1000;
    std::map<std::string, int> counts;
    for (int i = 0; i < kSessions; ++i)
        ++counts[g->selectStickySessions(healthy, t0 + 599.0 * i / kSessions)->name];
    EXPECT_EQ(counts, (std::map<std::string, int>{{"A", kSessions}}));
    // The window is not extended by reuse: at t0 + 600 the next member by
    // round robin opens a new one.
    EXPECT_EQ(g->selectStickySessions(healthy, t0 + 600)->name, "B");
    EXPECT_EQ(g->selectStickySessions(healthy, t0 + 601)->name, "B");
    // Its member turning unhealthy ends the window at once.
    fail(*g, "B");
    EXPECT_EQ(g->selectStickySessions(g->healthyFactories(), t0 + 602)->name, "A");
    // On the engine clock, connections stick as well.
    auto live = group(QVLoadBalanceStrategyStickySessions, {"A", "B"});
    auto counted = spread(*live);
    EXPECT_EQ(counted.size(), 1u);
    EXPECT_EQ(live->applyFactory(), live->selectFactory());
}

TEST(LoadBalanceAdapterFactoryTest, ProbeRoundsDecideHealthAndAnnounceTheFirstAnswer) {
    DelayedHTTPServer web(0);
    // "Silent" makes sockets that never connect; "Alive" dials directly.
    auto g = QVLoadBalanceAdapterFactory::initWithFactorys(
        {adaptertest::StandInFactory::named("Silent"), member("Alive", "")}, web.url(), 600, 5,
        QVLoadBalanceStrategyRoundRobin, true, 1);
    ASSERT_TRUE(g);
    g->name = "Balance";
    EXPECT_FALSE(QVLoadBalanceAdapterFactory::initWithFactorys({}, web.url(), 1, 1, 0));
    EXPECT_FALSE(QVLoadBalanceAdapterFactory::initWithFactorys({member("A", "")}, "", 1, 1, 0));
    ChangeRecorder recorder;

    for (int round = 1; round <= 2; ++round) {
        const double start = 1000.0 * round;
        g->testFactorysWithURL(start);
        g->testQueue()->sync([] {});
        ASSERT_TRUE(
            waitUntil([&] { return g->completeAdapterNames() == Names{"Alive"}; }, seconds(10)));
        g->testFactorysWithURL(start + 5);  // the time-out counts the silent member
        g->testQueue()->sync([] {});
        EXPECT_EQ(g->failureCount("Silent"), round);
        EXPECT_EQ(g->failureCount("Alive"), 0);
        // Unhealthy from the end of the first round on: left out.
        EXPECT_EQ(g->healthyFactories(), Factories{g->factorys()[1]});
        EXPECT_EQ(g->selectFactory()->name, "Alive");
    }
    EXPECT_EQ(web.accepted(), 2);
    // Before the first round the first member counted as the first answer;
    // the second round's first answer was the same as the first's.
    auto changes = recorder.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(
        changes[0],
        (nlohmann::json{
            {"name", "Balance"}, {"type", "load-balance"}, {"from", "Silent"}, {"to", "Alive"}}));

    // A round in which every member answers completes early: its time-out
    // counts nothing.
    auto both = QVLoadBalanceAdapterFactory::initWithFactorys(
        {member("A", ""), member("B", "")}, web.url(), 600, 5, QVLoadBalanceStrategyRoundRobin,
        true, 1);
    both->triggerLatencyTest();
    both->testQueue()->sync([] {});
    ASSERT_TRUE(waitUntil([&] { return both->completeAdapterNames().size() == 2; }, seconds(10)));
    both->testQueue()->sync([] {});
    both->testFactorysWithURL(engineTime() + 5);
    both->testQueue()->sync([] {});
    EXPECT_EQ(both->failureCount("A") + both->failureCount("B"), 0);
}

}  // namespace
