#include "QVPathBlackholeDetector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "GCDStreamSocket.h"
#include "QVDBTestSupport.h"
#include "QVReportManager.h"

namespace {

QVError posix(int64_t code) { return QVError{QVPOSIXErrorDomain, code, "connect"}; }

class QVPathBlackholeDetectorTest : public testing::Test {
protected:
    void SetUp() override {
        detector().reset();
        detector().setTimeProviderForTesting([this] { return now.load(); });
        detector().setRxProviderForTesting([this] { return rx.load(); });
        reports().setClockForTesting([this] { return 700000000.0 + now.load(); });
        reports().resetAllAccumulators();
        reports().flushForTesting();
        eventsBefore = blackholeEvents();
    }
    void TearDown() override {
        detector().reset();
        detector().setTimeProviderForTesting(nullptr);
        detector().setRxProviderForTesting(nullptr);
        // Reports still queued must not run while the process ends.
        detector().flushForTesting(nullptr);
        reports().flushForTesting();
        reports().setClockForTesting(nullptr);
    }
    static QVPathBlackholeDetector& detector() { return QVPathBlackholeDetector::sharedInstance(); }
    static QVReportManager& reports() { return QVReportManager::sharedInstance(); }

    void failAt(double t, const std::string& host = "h.test", int64_t code = ETIMEDOUT) {
        now = t;
        detector().noteOutboundConnectFailure(posix(code), host);
        detector().flushForTesting(nullptr);
    }
    size_t blackholeEvents() {
        reports().flushForTesting();
        size_t n = 0;
        for (const auto& e : reports().recentEventsSince(0))
            if (e["scenario"] == "pathBlackhole") ++n;
        return n;
    }
    size_t newEvents() { return blackholeEvents() - eventsBefore; }

    std::atomic<double> now{1000};
    std::atomic<int64_t> rx{0};
    size_t eventsBefore = 0;
};

TEST_F(QVPathBlackholeDetectorTest, BlackholeLikeErrors) {
    for (int code : {ENETDOWN, ENETUNREACH, ETIMEDOUT, EHOSTUNREACH})
        EXPECT_TRUE(QVPathBlackholeDetector::isBlackholeLikeConnectError(posix(code))) << code;
    for (int code : {ECONNREFUSED, ECONNRESET, EHOSTDOWN})
        EXPECT_FALSE(QVPathBlackholeDetector::isBlackholeLikeConnectError(posix(code))) << code;
    EXPECT_TRUE(QVPathBlackholeDetector::isBlackholeLikeConnectError(
        QVError{GCDStreamSocketErrorDomain, GCDStreamSocketConnectTimeoutError, ""}));
    EXPECT_FALSE(QVPathBlackholeDetector::isBlackholeLikeConnectError(
        QVError{GCDStreamSocketErrorDomain, GCDStreamSocketReadTimeoutError, ""}));
    EXPECT_FALSE(QVPathBlackholeDetector::isBlackholeLikeConnectError(
        QVError{"OtherDomain", ETIMEDOUT, ""}));
    EXPECT_FALSE(QVPathBlackholeDetector::isBlackholeLikeConnectError(std::nullopt));
}

TEST_F(QVPathBlackholeDetectorTest, FiveTimeoutsAfterThirtyQuietSecondsRaiseASuspicion) {
    qv::test::LogWatch watch;
    for (double t : {1000.0, 1010.0, 1020.0, 1040.0}) failAt(t, "a" + std::to_string(int(t)));
    failAt(1041, "", ECONNREFUSED);  // not counted
    EXPECT_FALSE(detector().suspected());
    failAt(1045, "last.test");
    EXPECT_TRUE(detector().suspected());
    EXPECT_TRUE(watch.saw(
        "Path blackhole suspected: 5 outbound connect timeouts across 5 hosts in 45s with zero "
        "downstream traffic (last host last.test)"));
    ASSERT_EQ(newEvents(), 1u);
    auto event = reports().recentEventsSince(0).back();
    EXPECT_EQ(event["user_info"]["timeoutCount"], 5);
    EXPECT_EQ(event["user_info"]["distinctHosts"], 5);
    EXPECT_EQ(event["user_info"]["windowSeconds"], 45);
    EXPECT_EQ(event["user_info"]["lastHost"], "last.test");

    // Further failures raise nothing while suspected.
    failAt(1050);
    EXPECT_EQ(newEvents(), 1u);
}

TEST_F(QVPathBlackholeDetectorTest, TooEarlyOrWithTrafficStaysQuiet) {
    for (int i = 0; i < 5; ++i) failAt(1000 + i * 5);  // within 29 s
    EXPECT_FALSE(detector().suspected());
    failAt(1030.5);  // the sixth, after the 30th second
    EXPECT_TRUE(detector().suspected());

    detector().reset();
    for (int i = 0; i < 4; ++i) failAt(2000 + i);
    rx = 1;  // one byte arrived somewhere in the engine
    failAt(2040);
    failAt(2050);
    EXPECT_FALSE(detector().suspected());
}

TEST_F(QVPathBlackholeDetectorTest, EmptyHostsCountButAreNotHosts) {
    qv::test::LogWatch watch;
    failAt(1000, "one.test");
    for (int i = 1; i < 5; ++i) failAt(1000 + i * 10, "");
    EXPECT_TRUE(detector().suspected());
    EXPECT_TRUE(watch.saw("5 outbound connect timeouts across 1 hosts in 40s"));
    EXPECT_TRUE(watch.saw("(last host one.test)"));
}

TEST_F(QVPathBlackholeDetectorTest, RecoveryNetworkChangeAndCooldown) {
    qv::test::LogWatch watch;
    for (int i = 0; i < 5; ++i) failAt(1000 + i * 10);
    ASSERT_TRUE(detector().suspected());
    // A success with no new bytes keeps the suspicion; with bytes it ends.
    now = 1045;
    detector().noteOutboundConnectSuccess();
    EXPECT_TRUE(detector().suspected());
    rx = 500;
    detector().noteOutboundConnectSuccess();
    EXPECT_FALSE(detector().suspected());
    EXPECT_TRUE(watch.saw("Path blackhole recovered: downstream traffic resumed"));

    // A second suspicion within 120 s is logged but not reported again.
    for (int i = 0; i < 5; ++i) failAt(1050 + i * 10);
    EXPECT_TRUE(detector().suspected());
    EXPECT_EQ(watch.count("Path blackhole suspected"), 2u);
    EXPECT_EQ(newEvents(), 1u);

    detector().networkPathChanged();
    EXPECT_FALSE(detector().suspected());
    EXPECT_TRUE(watch.saw("Path blackhole re-armed after network change"));
}

}  // namespace
