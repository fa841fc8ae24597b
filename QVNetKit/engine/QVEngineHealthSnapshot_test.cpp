#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QVEngineHealth.h"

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
