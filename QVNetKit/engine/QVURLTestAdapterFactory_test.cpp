#include "QVURLTestAdapterFactory.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "ProbeTestSupport.h"
#include "QVLogManager.h"

namespace {

using adaptertest::ChangeRecorder;
using probetest::closedURL;
using probetest::DelayedHTTPServer;
using probetest::engineTime;
using probetest::member;
using probetest::seconds;
using probetest::waitUntil;
using Factories = QVURLTestAdapterFactory::Factories;

std::shared_ptr<QVURLTestAdapterFactory> group(Factories members, int64_t toleranceMs,
                                               int64_t interval = 600, int64_t timeout = 5,
                                               bool lazy = true, int64_t maxFailed = 0,
                                               int64_t idle = 0) {
    auto g = QVURLTestAdapterFactory::initWithFactorys(std::move(members), closedURL(), interval,
                                                       toleranceMs, timeout, lazy, maxFailed,
                                                       std::nullopt, idle);
    if (g) g->name = "Auto";
    return g;
}

// Lets the group's queue run everything submitted so far.
void drain(const std::shared_ptr<QVURLTestAdapterFactory>& g) {
    g->testQueue()->sync([] {});
}

// Waits until the round submitted last has been settled, then answers the winner.
std::string settledWinner(const std::shared_ptr<QVURLTestAdapterFactory>& g) {
    drain(g);
    if (!waitUntil([&] { return g->testCompleted(); }, seconds(10))) return "(open)";
    drain(g);  // the settlement's notice is posted after the round is marked settled
    return g->selectedFactory()->name;
}

TEST(URLTestAdapterFactoryTest, ElectsTheFastestMemberAndFollowsAChange) {
    DelayedHTTPServer a(700), b(0), c(1400);
    auto g = group({member("A", a.url()), member("B", b.url()), member("C", c.url())}, 100);
    ASSERT_TRUE(g);
    ChangeRecorder recorder;
    EXPECT_EQ(g->applyFactory()->name, "A");  // the first member until a round settles

    g->triggerLatencyTest();
    ASSERT_EQ(settledWinner(g), "B");
    // B now slows down and C answers at once: C challenges and wins at the
    // tolerance deadline, long before B answers.
    b.setDelay(1400);
    c.setDelay(0);
    g->triggerLatencyTest();
    ASSERT_EQ(settledWinner(g), "C");
    auto changes = recorder.changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0],
              (nlohmann::json{{"name", "Auto"}, {"type", "url-test"}, {"from", "A"}, {"to", "B"}}));
    EXPECT_EQ(changes[1]["from"], "B");
    EXPECT_EQ(changes[1]["to"], "C");
    EXPECT_EQ(g->failureCount("A"), 0);
}

TEST(URLTestAdapterFactoryTest, TheWinnerKeepsItsPlaceWithinTheTolerance) {
    struct Case {
        const char* name;
        int64_t toleranceMs;
        int winnerDelayMs;  // the first round's winner, in the second round
        const char* expected;
    } cases[] = {
        {"within tolerance", 3000, 400, "A"},
        {"beyond tolerance", 100, 1500, "B"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DelayedHTTPServer a(0), b(900);
        auto g = group({member("A", a.url()), member("B", b.url())}, tc.toleranceMs);
        g->triggerLatencyTest();
        ASSERT_EQ(settledWinner(g), "A");
        ChangeRecorder recorder;
        a.setDelay(tc.winnerDelayMs);
        b.setDelay(0);
        g->triggerLatencyTest();
        // Settled at the winner's answer or at the challenger's deadline.
        EXPECT_EQ(settledWinner(g), tc.expected);
        EXPECT_EQ(recorder.changes().size(), std::string(tc.expected) == "A" ? 0u : 1u);
    }
}

TEST(URLTestAdapterFactoryTest, RoundsFollowTheIntervalTheIdleTimeAndTheTimeout) {
    DelayedHTTPServer alive(0);
    const std::string dead = closedURL();
    // Eager, interval 30 s, time-out 5 s, unhealthy after 2 failures, idle after 100 s.
    auto g = group({member("Dead", dead), member("Alive", alive.url())}, 100, 30, 5, false, 2, 100);
    ASSERT_TRUE(g);
    const double t0 = engineTime();
    // Nobody used the group yet: with an idle time it does not probe.
    g->testFactorysWithURL(t0);
    drain(g);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(alive.accepted(), 0);

    g->applyFactoryForSessionHost("example.test");  // a use
    g->testFactorysWithURL(engineTime());
    ASSERT_EQ(settledWinner(g), "Alive");
    const double roundStart = engineTime();
    // Within the interval no new round starts; the time-out of a settled
    // round counts nothing.
    g->testFactorysWithURL(roundStart + 10);
    drain(g);
    EXPECT_EQ(alive.accepted(), 1);
    EXPECT_EQ(g->failureCount("Dead"), 0);

    // Two rounds in which Dead never answers: a failure each, then the warning.
    for (int round = 1; round <= 2; ++round) {
        g->applyFactoryForSessionHost("example.test");
        const double start = roundStart + 30.0 * round + 1;
        g->testFactorysWithURL(start);
        ASSERT_EQ(settledWinner(g), "Alive");
        EXPECT_EQ(alive.accepted(), 1 + round);
        // Alive, the winner, settles the round at once: Dead is not counted.
        g->testFactorysWithURL(start + 5);
        drain(g);
        EXPECT_EQ(g->failureCount("Dead"), 0);
    }
    // A round nobody settles: Alive is silent (status refused), Dead refused.
    alive.setStatus(500);
    auto strict = QVURLTestAdapterFactory::initWithFactorys(
        {member("Dead", dead), member("Alive", alive.url())}, closedURL(), 30, 100, 5, true, 2,
        "200-299");
    ASSERT_TRUE(strict);
    for (int round = 1; round <= 2; ++round) {
        const double start = engineTime();
        strict->testFactorysWithURL(start + 100.0 * round);
        ASSERT_TRUE(waitUntil([&] { return alive.accepted() >= 3 + round; }, seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        strict->testFactorysWithURL(start + 100.0 * round + 5);
        drain(strict);
        EXPECT_EQ(strict->failureCount("Dead"), round);
        EXPECT_EQ(strict->failureCount("Alive"), round);
    }
    EXPECT_EQ(strict->selectedFactory()->name, "Dead");  // unchanged: nobody won
    bool warned = false;
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
        warned |= entry.message == "URL-Test factory Dead marked unhealthy after 2 failures";
    EXPECT_TRUE(warned);
}

TEST(URLTestAdapterFactoryTest, ExpectedStatusOptions) {
    struct Case {
        std::optional<std::string> option;
        std::string answer;
        bool passes;
    } cases[] = {
        {std::nullopt, "garbage", true},
        {"*", "", true},
        {"204", "HTTP/1.1 204 No Content\r\n", true},
        {"200-299", "HTTP/1.1 204 No Content\r\n", true},
        {"200/301", "HTTP/1.1 204 No Content\r\n", false},
        {" 200 / 204 / 300-399 ", "HTTP/1.0 302 Found\r\n", true},
        {"200-299", "HTTP/1.1 5", false},  // a read that ends inside the code
        {"200-299", "", false},
        {"200-299", "ICY 200 OK\r\n", false},
        {"200-299", "HTTP/1.1\r\n", false},
        // Invalid options accept any answer.
        {"abc", "HTTP/1.1 500 x\r\n", true},
        {"99", "HTTP/1.1 500 x\r\n", true},
        {"600", "HTTP/1.1 500 x\r\n", true},
        {"300-200", "HTTP/1.1 500 x\r\n", true},
        {"1-2-3", "HTTP/1.1 500 x\r\n", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.option.value_or("(none)") + " / " + tc.answer);
        auto g = QVURLTestAdapterFactory::initWithFactorys({member("A", closedURL())}, closedURL(),
                                                           600, 100, 5, true, 0, tc.option);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->responseSatisfiesExpectedStatus(
                      std::vector<uint8_t>(tc.answer.begin(), tc.answer.end())),
                  tc.passes);
    }
    EXPECT_FALSE(QVURLTestAdapterFactory::initWithFactorys({}, "http://x/", 1, 1, 1));
    EXPECT_FALSE(QVURLTestAdapterFactory::initWithFactorys({member("A", "")}, "", 1, 1, 1));
    auto g = group({member("A", "")}, 150);
    EXPECT_DOUBLE_EQ(g->tolerance(), double(0.15f));
    EXPECT_EQ(g->probeURLForFactory(g->factorys()[0]), g->url());
}

TEST(URLTestAdapterFactoryTest, ALazyGroupSubscribesToTheHeartbeatAtFirstUse) {
    DelayedHTTPServer alive(0);
    auto g = group({member("A", alive.url())}, 100);
    probetest::heartbeat(engineTime());
    drain(g);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(alive.accepted(), 0);
    g->getAdapterSocket();  // first use (the socket itself is not opened)
    probetest::heartbeat(engineTime());
    EXPECT_TRUE(waitUntil([&] { return alive.accepted() == 1; }, seconds(10)));
}

// A group a reload replaced probes no more: neither its use, a trigger nor
// the heartbeat starts a round. A group beside it, still in service, shows
// that the heartbeat did go out.
TEST(URLTestAdapterFactoryTest, AStoppedGroupStartsNoRoundAgain) {
    DelayedHTTPServer replaced(0), current(0);
    auto stopped = group({member("A", replaced.url())}, 100);
    auto running = group({member("B", current.url())}, 100);
    stopped->stopTesting();
    stopped->stopTesting();  // a second stop changes nothing
    EXPECT_TRUE(stopped->testingStopped());
    stopped->getAdapterSocket();
    stopped->triggerLatencyTest();
    drain(stopped);
    running->getAdapterSocket();
    probetest::heartbeat(engineTime());
    ASSERT_TRUE(waitUntil([&] { return current.accepted() == 1; }, seconds(10)));
    drain(stopped);
    EXPECT_EQ(replaced.accepted(), 0);
    EXPECT_EQ(stopped->applyFactory()->name, "A");  // connections still get a member
}

}  // namespace
