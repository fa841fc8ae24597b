#include "QVFallbackAdapterFactory.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVDirectAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTimerManager.h"

namespace {

using adaptertest::ChangeRecorder;
using adaptertest::SOCKS5Peer;
using adaptertest::StandInFactory;
using adaptertest::waitUntil;
using sockettest::TCPServer;
using Names = std::vector<std::string>;

std::shared_ptr<QVAdapterFactory> socks(const std::string& name, uint16_t port) {
    auto factory = QVSocks5AdapterFactory::initHost("127.0.0.1", port);
    factory->name = name;
    return factory;
}

std::string urlOf(uint16_t port, const std::string& path = "/generate_204") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A probe leg as the group sees it: only its name matters.
std::shared_ptr<QVAdapterSocket> probeNamed(const std::string& name) {
    auto socket = std::make_shared<QVAdapterSocket>();
    socket->setName(name);
    return socket;
}

TEST(FallbackAdapterFactoryTest, ProbesInRoundsAndUsesTheFirstMemberThatAnswered) {
    SOCKS5Peer alive(SOCKS5Peer::MicroSocks);
    ASSERT_TRUE(alive.ready());
    TCPServer web(TCPServer::echo);
    auto group = QVFallbackAdapterFactory::initWithFactorys(
        {socks("Dead", sockettest::freePort()), socks("Alive", alive.port())}, urlOf(web.port()),
        600, 5, /*lazy=*/true, 0);
    ASSERT_TRUE(group);
    group->name = "Auto";
    ChangeRecorder recorder;
    // Before any round every member counts: the first one applies.
    EXPECT_EQ(group->applyFactory()->name, "Dead");

    group->testFactorysWithURL(1000);  // opens a round
    ASSERT_TRUE(waitUntil([&] { return group->completeAdapterNames() == Names{"Alive"}; },
                          std::chrono::milliseconds(10000)));
    EXPECT_EQ(group->applyFactory()->name, "Dead");  // the round is still open
    group->testFactorysWithURL(1004);
    EXPECT_EQ(group->applyFactory()->name, "Dead");
    group->testFactorysWithURL(1005);  // time-out closes it
    EXPECT_EQ(group->lastCompleteAdapterNames(), Names{"Alive"});
    EXPECT_EQ(group->applyFactory()->name, "Alive");
    EXPECT_EQ(group->failureCount("Dead"), 1);
    EXPECT_EQ(group->failureCount("Alive"), 0);
    auto changes = recorder.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0],
              (nlohmann::json{
                  {"name", "Auto"}, {"type", "fallback"}, {"from", "Dead"}, {"to", "Alive"}}));
    // The probe reached the web server through the live member as an
    // absolute-form GET.
    EXPECT_GE(web.accepted(), 1);
}

TEST(FallbackAdapterFactoryTest, ARoundWhereEveryoneAnswersClosesAtTheLastAnswer) {
    SOCKS5Peer alive(SOCKS5Peer::Dante);
    ASSERT_TRUE(alive.ready());
    TCPServer web(TCPServer::echo);
    auto group = QVFallbackAdapterFactory::initWithFactorys(
        {socks("A", alive.port()), QVDirectAdapterFactory::sharedInstance()}, urlOf(web.port()),
        600, 5, true, 0);
    group->testFactorysWithURL(50);
    ASSERT_TRUE(waitUntil([&] { return group->completeAdapterNames().size() == 2; },
                          std::chrono::milliseconds(10000)));
    // Closed at the last answer: its time-out finds nothing to count.
    group->testFactorysWithURL(55);
    EXPECT_EQ(group->failureCount("A"), 0);
    EXPECT_EQ(group->failureCount("DIRECT"), 0);
    EXPECT_EQ(group->applyFactory()->name, "A");
}

TEST(FallbackAdapterFactoryTest, RoundsStartOnTheHeartbeatOnlyOnceUsedWhenLazy) {
    TCPServer web(TCPServer::echo);
    auto group = QVFallbackAdapterFactory::initWithFactorys(
        {QVDirectAdapterFactory::sharedInstance()}, urlOf(web.port()), 600, 5, true, 0);
    auto tick = [](double time) {
        qv::NotificationCenter::defaultCenter().post(QVTimerNotification,
                                                     std::any(nlohmann::json{{"time", time}}));
    };
    tick(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(web.accepted(), 0);
    group->applyFactoryForSessionHost("example.test");  // first use
    tick(1);
    EXPECT_TRUE(waitUntil([&] { return web.accepted() >= 1; }, std::chrono::milliseconds(10000)));
}

// A group a reload replaced probes no more, whatever uses or triggers it; a
// group beside it shows that the heartbeat went out.
TEST(FallbackAdapterFactoryTest, AStoppedGroupStartsNoRoundAgain) {
    TCPServer replaced(TCPServer::echo), current(TCPServer::echo);
    auto stopped = QVFallbackAdapterFactory::initWithFactorys(
        {QVDirectAdapterFactory::sharedInstance()}, urlOf(replaced.port()), 600, 5, true, 0);
    auto running = QVFallbackAdapterFactory::initWithFactorys(
        {QVDirectAdapterFactory::sharedInstance()}, urlOf(current.port()), 600, 5, true, 0);
    stopped->stopTesting();
    EXPECT_TRUE(stopped->testingStopped());
    stopped->applyFactoryForSessionHost("example.test");
    stopped->triggerLatencyTest();
    running->applyFactoryForSessionHost("example.test");
    qv::NotificationCenter::defaultCenter().post(
        QVTimerNotification,
        std::any(nlohmann::json{{"time", QVTimerManager::sharedInstance().time()}}));
    ASSERT_TRUE(
        waitUntil([&] { return current.accepted() >= 1; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(replaced.accepted(), 0);
    EXPECT_EQ(stopped->availableFactory(), QVDirectAdapterFactory::sharedInstance());
}

TEST(FallbackAdapterFactoryTest, AnswersAreCountedByDistinctNameAndFailuresUntilAnAnswer) {
    auto group = QVFallbackAdapterFactory::initWithFactorys(
        {StandInFactory::named("P1"), StandInFactory::named("P2"), StandInFactory::named("P2")},
        "http://probe.invalid/", 600, 5, true, 3);
    ASSERT_TRUE(group);
    EXPECT_FALSE(QVFallbackAdapterFactory::initWithFactorys({}, "http://x/", 1, 1));
    EXPECT_FALSE(
        QVFallbackAdapterFactory::initWithFactorys({StandInFactory::named("P")}, "", 1, 1));

    group->testFactorysWithURL(0);
    auto p2 = probeNamed("P2");
    auto stranger = probeNamed("Nobody");
    group->didRead({'x'}, stranger.get());
    group->didRead({'x'}, p2.get());
    EXPECT_EQ(group->completeAdapterNames(), Names{"P2"});
    auto p1 = probeNamed("P1");
    group->didRead({'x'}, p1.get());  // the second distinct name completes the round
    EXPECT_EQ(group->lastCompleteAdapterNames(), (Names{"P2", "P1"}));
    EXPECT_EQ(group->applyFactory()->name, "P1");
    group->didRead({'x'}, p2.get());  // after the close: ignored

    // P1 fails three rounds in a row, then one answer resets its count.
    for (int round = 1; round <= 3; ++round) {
        group->testFactorysWithURL(600.0 * round);
        group->didRead({'x'}, p2.get());
        group->testFactorysWithURL(600.0 * round + 5);
        EXPECT_EQ(group->failureCount("P1"), round);
    }
    EXPECT_EQ(group->applyFactory()->name, "P2");
    group->recordSuccess("P1");
    EXPECT_EQ(group->failureCount("P1"), 0);

    // A triggered test during an open round restarts it without failures.
    group->testFactorysWithURL(3000);
    group->triggerLatencyTest();
    EXPECT_EQ(group->failureCount("P1"), 0);
    EXPECT_TRUE(group->completeAdapterNames().empty());
}

TEST(FallbackAdapterFactoryTest, AMemberWithItsOwnTestURLIsProbedThere) {
    std::mutex mutex;
    std::string seen;
    TCPServer own([&](int fd) {
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            std::lock_guard lock(mutex);
            seen.assign(buffer, size_t(n));
        }
        ::send(fd, "HTTP/1.1 204 No Content\r\n\r\n", 27, MSG_NOSIGNAL);
    });
    auto direct = std::make_shared<QVAdapterFactory>();  // the base makes DIRECT sockets
    direct->name = "Own";
    direct->latencyTestURL = urlOf(own.port(), "/own");
    auto group = QVFallbackAdapterFactory::initWithFactorys({direct}, "http://unused.invalid/", 600,
                                                            5, true, 0);
    group->testFactorysWithURL(0);
    // The round closes at the member's answer.
    ASSERT_TRUE(waitUntil([&] { return group->completeAdapterNames() == Names{"Own"}; },
                          std::chrono::milliseconds(10000)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.rfind("GET " + urlOf(own.port(), "/own") + " HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("Host: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(seen.find("Accept: */*\r\n"), std::string::npos);
}

}  // namespace
