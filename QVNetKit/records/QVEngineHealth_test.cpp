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
