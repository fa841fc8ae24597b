#include "QVPathBlackholeDetector.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

QVError posix(int64_t code) { return QVError{"NSPOSIXErrorDomain", code, "connect"}; }

class QVPathBlackholeDetectorTest : public testing::Test {
protected:
    void SetUp() override { detector().cleanAll(); }
    void TearDown() override { detector().cleanAll(); }
    static QVPathBlackholeDetector& detector() { return QVPathBlackholeDetector::sharedInstance(); }
};

TEST_F(QVPathBlackholeDetectorTest, CountsOnlyBlackholeLikePOSIXFailures) {
    for (int code : {ENETDOWN, ENETUNREACH, ETIMEDOUT, EHOSTUNREACH, EHOSTDOWN}) {
        detector().noteOutboundConnectFailure(posix(code), std::string("a.example.test"));
    }
    EXPECT_EQ(detector().timeoutCountInWindow(), 5u);

    // A refusal proves the path works; other domains and no error say nothing.
    detector().noteOutboundConnectFailure(posix(ECONNREFUSED), std::nullopt);
    detector().noteOutboundConnectFailure(QVError{"QVSocketErrorDomain", ETIMEDOUT, ""},
                                          std::nullopt);
    detector().noteOutboundConnectFailure(std::nullopt, std::string("a.example.test"));
    EXPECT_EQ(detector().timeoutCountInWindow(), 5u);
    EXPECT_EQ(detector().successCountInWindow(), 0u);
}

TEST_F(QVPathBlackholeDetectorTest, SuccessesCountSeparatelyAndCleanAllResets) {
    detector().noteOutboundConnectSuccess();
    detector().noteOutboundConnectSuccess();
    detector().noteOutboundConnectFailure(posix(ETIMEDOUT), std::nullopt);
    EXPECT_EQ(detector().successCountInWindow(), 2u);
    EXPECT_EQ(detector().timeoutCountInWindow(), 1u);

    detector().cleanAll();
    EXPECT_EQ(detector().successCountInWindow(), 0u);
    EXPECT_EQ(detector().timeoutCountInWindow(), 0u);
    // A fresh window starts with the next report.
    detector().noteOutboundConnectFailure(posix(EHOSTUNREACH), std::nullopt);
    EXPECT_EQ(detector().timeoutCountInWindow(), 1u);
}

}  // namespace
