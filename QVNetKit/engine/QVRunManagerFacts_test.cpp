// The engine facts the run manager installs for the layers below it: each
// answer read from the engine object that owns the fact, each report
// reaching the engine object that keeps it.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "GCDStreamSocket.h"
#include "QVEngineFacts.h"
#include "QVEngineHealth.h"
#include "QVPathBlackholeDetector.h"
#include "QVPhysicalEgress.h"
#include "QVReportManager.h"
#include "QVRunManager.h"
#include "QVUDPResourceBudget.h"

namespace {

TEST(QVRunManagerFacts, AreInstalledBeforeMainAndFollowTheRunManagerAndTheEgress) {
    // In place before main, made or not the run manager.
    ASSERT_EQ(&QVEngineFacts::current(), &QVRunManager::engineFacts());
    auto& facts = QVEngineFacts::current();
    std::atomic<uint32_t> egress4{3}, egress6{5};
    struct Restore {
        ~Restore() {
            QVRunManager::sharedInstance().setTunActived(false);
            QVPhysicalEgress::setResolverForTesting(nullptr);
        }
    } restore;

    EXPECT_FALSE(facts.tunActive());
    QVRunManager::sharedInstance().setTunActived(true);
    EXPECT_TRUE(facts.tunActive());
    QVRunManager::sharedInstance().setTunActived(false);
    EXPECT_FALSE(facts.tunActive());

    QVPhysicalEgress::setResolverForTesting(
        [&] { return std::make_pair(egress4.load(), egress6.load()); });
    uint32_t v4 = 0, v6 = 0;
    facts.physicalEgressIndexes(&v4, &v6);
    EXPECT_EQ(std::make_pair(v4, v6), std::make_pair(3u, 5u));
    egress4 = 4;
    egress6 = 0;
    facts.refreshPhysicalEgress();
    facts.physicalEgressIndexes(&v4, &v6);
    EXPECT_EQ(std::make_pair(v4, v6), std::make_pair(4u, 0u));
}

TEST(QVRunManagerFacts, BudgetRefusalsAreCountedInTheHealthLedger) {
    auto counter = [](const char* key) {
        auto counters = QVEngineHealth::sharedInstance().rejectionCounters();
        auto it = counters.find(key);
        return it == counters.end() ? uint64_t(0) : it->second;
    };
    const uint64_t flows = counter("udp-flow/count-limit");
    const uint64_t pendingCount = counter("udp-pending/count-limit");
    const uint64_t pendingBytes = counter("udp-pending/byte-limit");

    auto budget = QVUDPResourceBudget::initWithLabel("facts");
    budget->maximumSessions = 1;
    budget->maximumPendingCount = 1;
    budget->maximumPendingBytes = 10;
    budget->enforcing = true;
    auto held = budget->reserveSession();
    ASSERT_TRUE(held);
    EXPECT_FALSE(budget->reserveSession());
    EXPECT_FALSE(budget->reservePendingCount(2, 0));
    EXPECT_FALSE(budget->reservePendingCount(0, 11));
    EXPECT_FALSE(budget->reserveSessions(0, 0, 11));

    EXPECT_EQ(counter("udp-flow/count-limit"), flows + 1);
    EXPECT_EQ(counter("udp-pending/count-limit"), pendingCount + 1);
    EXPECT_EQ(counter("udp-pending/byte-limit"), pendingBytes + 2);
}

TEST(QVRunManagerFacts, ConnectFailuresReachTheBlackholeDetector) {
    auto& detector = QVPathBlackholeDetector::sharedInstance();
    std::atomic<double> now{1000};
    detector.reset();
    detector.setTimeProviderForTesting([&] { return now.load(); });
    detector.setRxProviderForTesting([] { return int64_t(0); });
    struct Restore {
        QVPathBlackholeDetector& detector;
        ~Restore() {
            detector.reset();
            detector.setTimeProviderForTesting(nullptr);
            detector.setRxProviderForTesting(nullptr);
            // Reports still queued must not run while the process ends.
            detector.flushForTesting(nullptr);
            QVReportManager::sharedInstance().flushForTesting();
        }
    } restore{detector};

    auto& facts = QVEngineFacts::current();
    for (double t : {1000.0, 1010.0, 1020.0, 1040.0, 1045.0}) {
        now = t;
        facts.noteOutboundConnectFailure(QVError{QVPOSIXErrorDomain, ETIMEDOUT, "connect"},
                                         std::string("h") + std::to_string(int(t)) + ".test");
        detector.flushForTesting(nullptr);
    }
    EXPECT_TRUE(detector.suspected());
}

}  // namespace
