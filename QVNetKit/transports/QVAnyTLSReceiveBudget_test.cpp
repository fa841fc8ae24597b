// The receive accounting of an AnyTLS session and its per-payload budgets,
// on a session that is never started: the counters and the suspension rule
// on their own.

#include "QVAnyTLSReceiveBudget.h"

#include <gtest/gtest.h>

#include "QVAnyTLSSession.h"
#include "QVLogTestSupport.h"

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t KiB = 1024;

std::shared_ptr<QVAnyTLSSession> idleSession() {
    return QVAnyTLSSession::initHost("127.0.0.1", 1, "pw", "", true, 0, {}, {}, 7);
}

}  // namespace

TEST(AnyTLSReceiveBudget, APayloadMovesFromPendingToBufferedOnce) {
    auto session = idleSession();
    auto budget = std::make_unique<QVAnyTLSReceiveBudget>(session, 1000);
    EXPECT_EQ(session->_pendingReceiveBytes(), 1000u);
    EXPECT_EQ(session->_pendingReceiveFrameCount(), 1u);
    budget->finishWithBufferedBytes(600, 200, 1);
    EXPECT_EQ(session->_pendingReceiveBytes(), 0u);
    EXPECT_EQ(session->_pendingReceiveFrameCount(), 0u);
    EXPECT_EQ(session->_bufferedReceiveBytes(), 600u);
    EXPECT_EQ(session->_exactBufferedReceiveBytes(), 200u);
    EXPECT_EQ(session->_bufferedReceiveFrameCount(), 1u);
    // A second finish, and the budget's end, change nothing.
    budget->finishWithBufferedBytes(1000, 1000, 1);
    budget.reset();
    EXPECT_EQ(session->_bufferedReceiveBytes(), 600u);
    EXPECT_EQ(session->_bufferedReceiveFrameCount(), 1u);
}

TEST(AnyTLSReceiveBudget, AnUnfinishedBudgetLeavesNothingPending) {
    auto session = idleSession();
    { QVAnyTLSReceiveBudget budget(session, 500); }
    EXPECT_EQ(session->_pendingReceiveBytes(), 0u);
    EXPECT_EQ(session->_pendingReceiveFrameCount(), 0u);
    EXPECT_EQ(session->_bufferedReceiveBytes(), 0u);
}

TEST(AnyTLSReceiveBudget, ReportsAreClampedToThePayload) {
    auto session = idleSession();
    QVAnyTLSReceiveBudget budget(session, 100);
    budget.finishWithBufferedBytes(500, 700, 3);
    EXPECT_EQ(session->_bufferedReceiveBytes(), 100u);
    EXPECT_EQ(session->_exactBufferedReceiveBytes(), 100u);
    EXPECT_EQ(session->_bufferedReceiveFrameCount(), 1u);
}

TEST(AnyTLSReceiveAccounting, ManySmallPayloadsInFlightSuspend) {
    auto session = idleSession();
    std::vector<std::unique_ptr<QVAnyTLSReceiveBudget>> budgets;
    for (int i = 0; i < 1023; ++i)
        budgets.push_back(std::make_unique<QVAnyTLSReceiveBudget>(session, 1));
    EXPECT_FALSE(session->_receiveBudgetSuspended());
    budgets.push_back(std::make_unique<QVAnyTLSReceiveBudget>(session, 1));
    EXPECT_TRUE(session->_receiveBudgetSuspended());
    // Delivered to their owners at once: nothing stays, the low watermark is met.
    for (auto& b : budgets) b->finishWithBufferedBytes(0, 0, 0);
    EXPECT_FALSE(session->_receiveBudgetSuspended());
    EXPECT_EQ(session->_pendingReceiveFrameCount(), 0u);
}

TEST(AnyTLSReceiveAccounting, BufferedBytesSuspendAtOneMebibyteAndResumeAtTheLowWatermark) {
    auto session = idleSession();
    QVAnyTLSReceiveBudget first(session, MiB - 1);
    first.finishWithBufferedBytes(MiB - 1, 0, 1);
    EXPECT_FALSE(session->_receiveBudgetSuspended());
    QVAnyTLSReceiveBudget second(session, 1);
    EXPECT_TRUE(session->_receiveBudgetSuspended());
    second.finishWithBufferedBytes(1, 0, 0);
    EXPECT_TRUE(session->_receiveBudgetSuspended());
    session->streamDidConsumeBufferedBytes(nullptr, MiB - 256 * KiB - 1, 0, 0);
    EXPECT_TRUE(session->_receiveBudgetSuspended());
    session->streamDidConsumeBufferedBytes(nullptr, 1, 0, 0);
    EXPECT_FALSE(session->_receiveBudgetSuspended());
    EXPECT_EQ(session->_bufferedReceiveBytes(), 256 * KiB);
}

TEST(AnyTLSReceiveAccounting, AnExactReservationRaisesTheByteLimit) {
    auto session = idleSession();
    ASSERT_TRUE(session->streamReserveExactReadBytes(nullptr, 4 * MiB));
    EXPECT_EQ(session->_exactReadReservationBytes(), 4 * MiB);
    QVAnyTLSReceiveBudget a(session, 4 * MiB + 512 * KiB);
    a.finishWithBufferedBytes(4 * MiB + 512 * KiB, 4 * MiB + 512 * KiB, 1);
    EXPECT_FALSE(session->_receiveBudgetSuspended());
    QVAnyTLSReceiveBudget b(session, 600 * KiB);
    EXPECT_TRUE(session->_receiveBudgetSuspended());
    b.finishWithBufferedBytes(600 * KiB, 600 * KiB, 0);
    // The reader takes its 4 MiB: the reservation goes, the rest is low.
    session->streamDidConsumeBufferedBytes(nullptr, 4 * MiB + 512 * KiB, 4 * MiB + 512 * KiB, 0);
    session->streamReleaseExactReadBytes(nullptr, 4 * MiB);
    EXPECT_FALSE(session->_receiveBudgetSuspended());
}

TEST(AnyTLSReceiveAccounting, ReservationsStopAtSixteenMebibytes) {
    auto session = idleSession();
    EXPECT_TRUE(session->streamReserveExactReadBytes(nullptr, 0));
    EXPECT_TRUE(session->streamReserveExactReadBytes(nullptr, 16 * MiB - 10));
    EXPECT_FALSE(session->streamReserveExactReadBytes(nullptr, 11));
    EXPECT_TRUE(session->streamReserveExactReadBytes(nullptr, 10));
    EXPECT_FALSE(session->streamReserveExactReadBytes(nullptr, UINT64_MAX));
    EXPECT_EQ(session->_exactReadReservationBytes(), 16 * MiB);
}

TEST(AnyTLSReceiveAccounting, CountsNeverGoBelowZero) {
    struct Case {
        const char* line;
        std::function<void(QVAnyTLSSession&)> act;
    };
    const Case cases[] = {
        {"AnyTLS buffered receive byte budget underflow",
         [](QVAnyTLSSession& s) { s.streamDidConsumeBufferedBytes(nullptr, 10, 0, 0); }},
        {"AnyTLS buffered receive frame budget underflow",
         [](QVAnyTLSSession& s) { s.streamDidConsumeBufferedBytes(nullptr, 0, 0, 2); }},
        {"AnyTLS exact buffered byte budget underflow",
         [](QVAnyTLSSession& s) { s.streamDidReleaseExactBufferedBytes(nullptr, 3); }},
        {"AnyTLS exact read reservation underflow",
         [](QVAnyTLSSession& s) { s.streamReleaseExactReadBytes(nullptr, 3); }},
        {"AnyTLS pending receive byte budget underflow",
         [](QVAnyTLSSession& s) { s._transferPendingReceiveBytes(5, 0, 0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto session = idleSession();
        qv::test::LogCapture log;
        c.act(*session);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(session->_bufferedReceiveBytes(), 0u);
        EXPECT_EQ(session->_bufferedReceiveFrameCount(), 0u);
        EXPECT_EQ(session->_exactBufferedReceiveBytes(), 0u);
        EXPECT_EQ(session->_exactReadReservationBytes(), 0u);
        EXPECT_EQ(session->_pendingReceiveBytes(), 0u);
    }
}

TEST(AnyTLSReceiveAccounting, ClassifyingIsBoundedByTheNonExactBytes) {
    auto session = idleSession();
    QVAnyTLSReceiveBudget budget(session, 100);
    budget.finishWithBufferedBytes(100, 30, 1);
    session->streamDidClassifyBufferedBytesAsExact(nullptr, 500);
    EXPECT_EQ(session->_exactBufferedReceiveBytes(), 100u);
    session->streamDidReleaseExactBufferedBytes(nullptr, 40);
    EXPECT_EQ(session->_exactBufferedReceiveBytes(), 60u);
}

TEST(AnyTLSReceiveAccounting, AClosedSessionIgnoresEveryCall) {
    auto session = idleSession();
    QVAnyTLSReceiveBudget early(session, 2 * MiB);
    EXPECT_TRUE(session->_receiveBudgetSuspended());
    session->streamSuspendReceive(nullptr);
    session->disconnect();
    EXPECT_FALSE(session->_receiveBudgetSuspended());
    EXPECT_EQ(session->_congestedStreamCount(), 0u);
    EXPECT_EQ(session->_pendingReceiveBytes(), 0u);
    early.finishWithBufferedBytes(2 * MiB, 0, 1);
    QVAnyTLSReceiveBudget late(session, 100);
    session->streamSuspendReceive(nullptr);
    EXPECT_FALSE(session->streamReserveExactReadBytes(nullptr, 10));
    EXPECT_EQ(session->_bufferedReceiveBytes(), 0u);
    EXPECT_EQ(session->_pendingReceiveBytes(), 0u);
    EXPECT_EQ(session->_congestedStreamCount(), 0u);
}
