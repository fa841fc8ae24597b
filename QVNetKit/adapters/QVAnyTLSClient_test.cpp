// The AnyTLS session pool against the AnyTLS test server inside TLS on
// loopback: reuse, routes, the idle time-out and limit, and the padding
// schemes it gives new sessions.

#include "QVAnyTLSClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "AnyTLSAdapterTestSupport.h"
#include "NotificationCenter.h"
#include "QVAnyTLSFrame.h"
#include "QVAnyTLSPaddingScheme.h"
#include "QVLogTestSupport.h"
#include "QVTimerManager.h"

namespace {

using namespace anytlsadaptertest;
using adaptertest::LegOwner;

std::shared_ptr<QVAnyTLSAdapterSocket> legOf(const std::shared_ptr<QVAnyTLSClient>& pool,
                                             const AnyTLSTestServer& server,
                                             std::shared_ptr<QVAdapterFactory> upstream = nullptr) {
    auto leg = QVAnyTLSAdapterSocket::initWithClient(pool, "127.0.0.1", server.port());
    leg->setUnderlyingProxyFactory(std::move(upstream));
    return leg;
}

// Opens a leg and waits until it is ready to forward.
std::shared_ptr<LegOwner> readyLeg(const std::shared_ptr<QVAnyTLSAdapterSocket>& leg) {
    auto owner = openLeg(leg);
    EXPECT_TRUE(owner->waitReady());
    return owner;
}

// Closes a ready leg from the local side and waits for its end.
void closeLeg(const std::shared_ptr<QVAnyTLSAdapterSocket>& leg,
              const std::shared_ptr<LegOwner>& owner) {
    leg->disconnect();
    EXPECT_TRUE(owner->waitClosed());
}

TEST(AnyTLSClient, AnIdleConnectedSessionIsReusedAndAConnectingOneIsNot) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto pool = poolFor();

    // Two requests while the only session is still connecting: two sessions.
    auto first = pool->getSessionWithHost("127.0.0.1", server.port());
    auto second = pool->getSessionWithHost("127.0.0.1", server.port());
    EXPECT_NE(first, second);
    EXPECT_EQ(first->id_(), 1);
    EXPECT_EQ(second->id_(), 2);
    pool->disconnectAll();
    EXPECT_TRUE(pool->sessions().empty());

    qv::test::LogCapture log;
    auto leg = legOf(pool, server);
    auto owner = readyLeg(leg);
    ASSERT_TRUE(owner->exchange("ping", 4));
    EXPECT_EQ(owner->received(), "ping");
    const auto session = leg->tlsSession();
    ASSERT_TRUE(session);
    closeLeg(leg, owner);
    EXPECT_TRUE(log.contains("Session " + std::to_string(session->id_()) + " keep in memory."));

    auto again = legOf(pool, server);
    auto owner2 = readyLeg(again);
    EXPECT_EQ(again->tlsSession(), session);
    EXPECT_TRUE(log.contains("Session " + std::to_string(session->id_()) + " reused"));
    ASSERT_TRUE(owner2->exchange("pong", 4));
    EXPECT_EQ(server.connections, 1);
    EXPECT_EQ(pool->sessions().size(), 1u);

    // While it carries a stream it is not handed out again.
    auto busy = pool->getSessionWithHost("127.0.0.1", server.port());
    EXPECT_NE(busy, session);
    EXPECT_EQ(pool->sessions().size(), 2u);
    closeLeg(again, owner2);
    pool->disconnectAll();
    EXPECT_TRUE(log.contains("close due to close all."));
}

// Each connection goes the way its leg's upstream goes: sessions behind
// one upstream are never handed to a leg behind another, or to a direct one.
TEST(AnyTLSClient, SessionsBehindDifferentUpstreamsAreNeverShared) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto pool = poolFor();
    // Two policies that go straight to their destination, each its own route.
    auto viaA = std::make_shared<QVAdapterFactory>();
    auto viaB = std::make_shared<QVAdapterFactory>();
    viaA->name = "A";
    viaB->name = "B";

    std::shared_ptr<QVAnyTLSSession> sessionA, sessionB, sessionDirect;
    for (auto* slot : {&sessionA, &sessionB, &sessionDirect}) {
        auto upstream = slot == &sessionA ? viaA : slot == &sessionB ? viaB : nullptr;
        auto leg = legOf(pool, server, upstream);
        auto owner = readyLeg(leg);
        ASSERT_TRUE(owner->exchange("x", 1));
        *slot = leg->tlsSession();
        closeLeg(leg, owner);
    }
    EXPECT_NE(sessionA, sessionB);
    EXPECT_NE(sessionA, sessionDirect);
    EXPECT_NE(sessionB, sessionDirect);
    EXPECT_FALSE(sessionA->routeKey().empty());
    EXPECT_NE(sessionA->routeKey(), sessionB->routeKey());
    EXPECT_EQ(sessionDirect->routeKey(), "");
    EXPECT_EQ(sessionA->underlyingProxyFactory(), viaA);
    EXPECT_EQ(server.connections, 3);

    // Each route finds its own idle session again.
    for (auto& [upstream, session] : std::vector<
             std::pair<std::shared_ptr<QVAdapterFactory>, std::shared_ptr<QVAnyTLSSession>>>{
             {viaB, sessionB}, {nullptr, sessionDirect}, {viaA, sessionA}}) {
        auto leg = legOf(pool, server, upstream);
        auto owner = readyLeg(leg);
        EXPECT_EQ(leg->tlsSession(), session);
        ASSERT_TRUE(owner->exchange("y", 1));
        closeLeg(leg, owner);
    }
    EXPECT_EQ(server.connections, 3);
    pool->disconnectAll();
}

// Checks run when the engine time's whole seconds are a multiple of 30 and
// close sessions idle for more than 60 seconds; a session with a stream is
// never idle.
TEST(AnyTLSClient, IdleSessionsCloseAfterTheTimeOut) {
    ASSERT_TRUE(trustTestCA());
    // No FIN comes back, so nothing reads after the local close and the
    // session's last activity stays put.
    AnyTLSTestServer server(kPassword, tlsOptions(false));
    auto pool = poolFor();
    qv::test::LogCapture log;

    auto busyLeg = legOf(pool, server);
    auto busyOwner = readyLeg(busyLeg);
    auto idleLeg = legOf(pool, server);
    auto idleOwner = readyLeg(idleLeg);
    const auto busy = busyLeg->tlsSession();
    const auto idle = idleLeg->tlsSession();
    ASSERT_NE(busy, idle);
    closeLeg(idleLeg, idleOwner);
    ASSERT_TRUE(server.waitFor([&] { return server.fins.size() == 1; }));

    const double last = std::max(idle->lastActiveTime(), busy->lastActiveTime());
    // The last check time at which the idle session has been idle 60
    // seconds at most, and the next one.
    const double keep = 30 * std::floor((idle->lastActiveTime() + 60) / 30);
    const double close = keep + 30;
    ASSERT_GT(close, last + 60);

    pool->_activeCheck(close - 1);  // not a check time
    pool->_activeCheck(keep);
    EXPECT_EQ(pool->sessions().size(), 2u);
    EXPECT_TRUE(idle->isConnected());

    // The heartbeat's tick reaches the pool on its queue.
    qv::NotificationCenter::defaultCenter().post(QVTimerNotification,
                                                 std::any(nlohmann::json{{"time", close}}));
    ASSERT_TRUE(waitUntil([&] { return pool->sessions().size() == 1; }, kLong));
    EXPECT_EQ(pool->sessions().front(), busy);
    EXPECT_FALSE(idle->isConnected());
    EXPECT_TRUE(log.contains("Session " + std::to_string(idle->id_()) + " close due to timeout."));
    EXPECT_TRUE(server.waitFor([&] { return !server.connectionLog[1].open; }));

    // Long idle or not, the session with a stream stays.
    pool->_activeCheck(close + 3000);
    EXPECT_EQ(pool->sessions().size(), 1u);
    EXPECT_TRUE(busy->isConnected());
    ASSERT_TRUE(busyOwner->exchange("still", 5));
    closeLeg(busyLeg, busyOwner);
    pool->disconnectAll();
}

// A session whose last stream closes is disconnected when the pool holds six
// sessions or more, and kept for reuse with fewer.
TEST(AnyTLSClient, ThePoolKeepsFewerThanSixIdleSessions) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto pool = poolFor();
    qv::test::LogCapture log;

    std::vector<std::shared_ptr<QVAnyTLSAdapterSocket>> legs;
    std::vector<std::shared_ptr<LegOwner>> owners;
    for (int i = 0; i < 6; ++i) {
        legs.push_back(legOf(pool, server));
        owners.push_back(readyLeg(legs.back()));
    }
    ASSERT_EQ(pool->sessions().size(), 6u);
    EXPECT_EQ(server.connections, 6);

    const auto sixth = legs[5]->tlsSession();
    closeLeg(legs[5], owners[5]);
    EXPECT_TRUE(log.contains("Session " + std::to_string(sixth->id_()) +
                             " close due to out of memory limit."));
    ASSERT_TRUE(waitUntil([&] { return pool->sessions().size() == 5; }, kLong));
    EXPECT_FALSE(sixth->isConnected());

    const auto fifth = legs[4]->tlsSession();
    closeLeg(legs[4], owners[4]);
    EXPECT_TRUE(log.contains("Session " + std::to_string(fifth->id_()) + " keep in memory."));
    EXPECT_EQ(pool->sessions().size(), 5u);
    EXPECT_TRUE(fifth->isConnected());
    for (int i = 0; i < 4; ++i) closeLeg(legs[i], owners[i]);
    pool->disconnectAll();
}

// The frames of one connection as the server saw them, with the total
// bytes of each padded write: the frames that went out together.
std::vector<anytlstest::Frame> framesOf(AnyTLSTestServer& server, size_t connection, size_t n) {
    EXPECT_TRUE(server.waitFor([&] {
        return server.connectionLog.size() > connection &&
               server.connectionLog[connection].frames.size() >= n;
    }));
    std::lock_guard lock(server.mutex_);
    return server.connectionLog[connection].frames;
}

size_t wire(const anytlstest::Frame& f) { return QVAnyTLSFrame::kHeaderLength + f.payload.size(); }

std::string settingsMD5(const anytlstest::Frame& settings) {
    const std::string text(settings.payload.begin(), settings.payload.end());
    const auto at = text.find("padding-md5=");
    return at == std::string::npos ? std::string() : text.substr(at + 12);
}

// The default scheme at the server: 30 bytes of authentication padding,
// the settings frame padded to 100-399 bytes, the SYN to 400-499, the
// destination to 9 + 500-999.
TEST(AnyTLSClient, TheDefaultSchemeShapesTheFirstWrites) {
    ASSERT_TRUE(trustTestCA());
    struct Case {
        const char* name;
        int64_t stop;
        std::vector<std::string> scheme;
    } cases[] = {
        {"no stop on the line", -1, {}},
        {"three lines named, two given", 3, {"10-10", "20-20"}},
        {"an empty line", 1, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnyTLSTestServer server(kPassword, tlsOptions());
        auto pool = poolFor(c.stop, c.scheme);
        const auto& fallback = QVAnyTLSPaddingScheme::defaultScheme();
        EXPECT_EQ(pool->paddingStopCount(), 8);
        EXPECT_EQ(pool->paddingScheme(), fallback.paddingScheme);

        auto leg = legOf(pool, server);
        auto owner = readyLeg(leg);
        ASSERT_TRUE(owner->exchange("data", 4));
        const auto frames = framesOf(server, 0, 6);
        EXPECT_EQ(server.connectionLog[0].authPaddingLength, 30);
        ASSERT_GE(frames.size(), 6u);
        EXPECT_EQ(frames[0].command, QVAnyTLSCommandSettings);
        EXPECT_EQ(settingsMD5(frames[0]), md5Hex(QVAnyTLSPaddingScheme::kDefaultText));
        EXPECT_EQ(frames[1].command, QVAnyTLSCommandWaste);
        EXPECT_GE(wire(frames[0]) + wire(frames[1]), 100u);
        EXPECT_LT(wire(frames[0]) + wire(frames[1]), 400u);
        EXPECT_EQ(frames[2].command, QVAnyTLSCommandSYN);
        EXPECT_EQ(frames[3].command, QVAnyTLSCommandWaste);
        EXPECT_GE(wire(frames[2]) + wire(frames[3]), 400u);
        EXPECT_LT(wire(frames[2]) + wire(frames[3]), 500u);
        EXPECT_EQ(frames[4].command, QVAnyTLSCommandPSH);
        EXPECT_EQ(frames[5].command, QVAnyTLSCommandWaste);
        EXPECT_GE(wire(frames[4]) + wire(frames[5]), 509u);
        EXPECT_LT(wire(frames[4]) + wire(frames[5]), 1009u);
        closeLeg(leg, owner);
        pool->disconnectAll();
    }
}

TEST(AnyTLSClient, AStopCountOfZeroPadsNothing) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto pool = poolFor(0, {});
    auto leg = legOf(pool, server);
    auto owner = readyLeg(leg);
    ASSERT_TRUE(owner->exchange("data", 4));
    const auto frames = framesOf(server, 0, 4);
    EXPECT_EQ(server.connectionLog[0].authPaddingLength, 0);
    EXPECT_EQ(settingsMD5(frames[0]), md5Hex("stop=0"));
    for (const auto& f : frames) EXPECT_NE(f.command, QVAnyTLSCommandWaste);
    closeLeg(leg, owner);
    pool->disconnectAll();
}

// A scheme the server pushes is the pool's scheme for the sessions it makes
// afterwards; the session that received it already uses it.
TEST(AnyTLSClient, APushedSchemeShapesTheNextSession) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto pool = poolFor(2, {"5-5", "c+50-60"});
    EXPECT_EQ(pool->paddingStopCount(), 2);

    auto leg = legOf(pool, server);
    auto owner = readyLeg(leg);
    EXPECT_EQ(server.connectionLog[0].authPaddingLength, 5);
    const std::string pushed = "stop=3\n0=50-50\n1=200-200\n2=300-300";
    ASSERT_TRUE(
        server.sendFrameTo(0, QVAnyTLSCommandUpdatePaddingScheme, 0, anytlstest::bytesOf(pushed)));
    ASSERT_TRUE(waitUntil([&] { return pool->paddingStopCount() == 3; }, kLong));
    EXPECT_EQ(pool->paddingScheme(), (std::vector<std::string>{"50-50", "200-200", "300-300"}));

    // The first session carries a stream, so the next leg gets a new one.
    auto next = legOf(pool, server);
    auto nextOwner = readyLeg(next);
    ASSERT_TRUE(nextOwner->exchange("data", 4));
    ASSERT_NE(next->tlsSession(), leg->tlsSession());
    const auto frames = framesOf(server, 1, 6);
    EXPECT_EQ(server.connectionLog[1].authPaddingLength, 50);
    EXPECT_EQ(frames[0].command, QVAnyTLSCommandSettings);
    EXPECT_EQ(settingsMD5(frames[0]), md5Hex(pushed));
    EXPECT_EQ(frames[1].command, QVAnyTLSCommandWaste);
    EXPECT_EQ(wire(frames[0]) + wire(frames[1]), 200u);
    EXPECT_EQ(frames[2].command, QVAnyTLSCommandSYN);
    EXPECT_EQ(frames[3].command, QVAnyTLSCommandWaste);
    EXPECT_EQ(wire(frames[2]) + wire(frames[3]), 300u);
    // Past the stop count nothing is padded.
    for (size_t i = 4; i < frames.size(); ++i) EXPECT_NE(frames[i].command, QVAnyTLSCommandWaste);
    closeLeg(leg, owner);
    closeLeg(next, nextOwner);
    pool->disconnectAll();
}

// A pushed update that is no valid pair (a negative stop count) turns
// padding off in the session that received it; the pool says so and keeps
// its own scheme for later sessions.
TEST(AnyTLSClient, AnInvalidPushedSchemeIsIgnoredByThePool) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto pool = poolFor();
    qv::test::LogCapture log;
    auto leg = legOf(pool, server);
    auto owner = readyLeg(leg);
    const auto session = leg->tlsSession();
    ASSERT_TRUE(server.sendFrameTo(0, QVAnyTLSCommandUpdatePaddingScheme, 0,
                                   anytlstest::bytesOf("stop=-1")));
    const std::string line =
        "Ignoring invalid AnyTLS padding update stop=-1 count=0 server=127.0.0.1:" +
        std::to_string(server.port());
    ASSERT_TRUE(waitUntil([&] { return log.contains(line); }, kLong));
    EXPECT_EQ(session->paddingStopCount(), -1);
    EXPECT_EQ(pool->paddingStopCount(), 8);
    EXPECT_EQ(pool->paddingScheme(), QVAnyTLSPaddingScheme::defaultScheme().paddingScheme);
    closeLeg(leg, owner);
    pool->disconnectAll();
}

}  // namespace
