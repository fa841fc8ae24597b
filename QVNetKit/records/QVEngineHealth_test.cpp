#include "QVEngineHealth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

TEST(QVEngineHealthTest, CountsPerKindAndReasonWithUnknownNamesPastTheVocabulary) {
    auto& health = QVEngineHealth::sharedInstance();
    health.resetForTesting();
    health.recordRejectionOfKind(QVRejectionKindTunnel, QVRejectionReasonCountLimit);
    health.recordRejectionOfKind(QVRejectionKindTunnel, QVRejectionReasonCountLimit);
    health.recordRejectionOfKind(QVRejectionKindTunnel, QVRejectionReasonAdmissionClosed);
    health.recordRejectionOfKind(9, 5);
    health.recordRejectionOfKind(2, 42);
    const std::map<std::string, uint64_t> expected = {{"tunnel/count-limit", 2},
                                                      {"tunnel/admission-closed", 1},
                                                      {"unknown/invalid-input", 1},
                                                      {"udp-pending/unknown", 1}};
    EXPECT_EQ(health.rejectionCounters(), expected);
    health.resetForTesting();
    EXPECT_TRUE(health.rejectionCounters().empty());
}

TEST(QVEngineHealth, SnapshotOfAStoppedEngine) {
    auto& health = QVEngineHealth::sharedInstance();
    health.resetForTesting();
    auto snapshot = health.snapshot();
    std::vector<std::string> keys;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"configurationSHA1", "connectionPool",
                                              "engineGeneration", "networkGeneration", "rejections",
                                              "running", "tunnels", "udpBudget"}));
    EXPECT_EQ(snapshot["running"], 0);
    EXPECT_EQ(snapshot["engineGeneration"], 0);
    EXPECT_EQ(snapshot["configurationSHA1"], "");
    EXPECT_EQ(snapshot["tunnels"]["live"], 0);
    EXPECT_EQ(snapshot["tunnels"]["superseded"], 0);
    EXPECT_TRUE(snapshot["tunnels"]["byGeneration"].empty());
    EXPECT_TRUE(snapshot["rejections"].empty());
    EXPECT_TRUE(snapshot["connectionPool"].contains("staleAcquiresPrevented"));
    EXPECT_TRUE(snapshot["udpBudget"].contains("sessions"));

    health.recordRejectionOfKind(QVRejectionKindEngineContext, QVRejectionReasonInvalidInput);
    EXPECT_EQ(health.snapshot()["rejections"]["engine-context/invalid-input"], 1);
    health.resetForTesting();
}
