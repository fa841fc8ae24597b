#include "QVPlatformGate.h"

#include <gtest/gtest.h>

#include <limits>

TEST(QVPlatformGateTest, ThisPlatformIsNeitherConstrainedNorTV) {
    EXPECT_FALSE(QVPlatformGate::isConstrainedPlatform());
    EXPECT_FALSE(QVPlatformGate::isTV());
}

TEST(QVPlatformGateTest, CapsNormalAndConstrained) {
    struct Case {
        const char* name;
        uint64_t (*plain)();
        uint64_t (*flagged)(bool);
        uint64_t normal;
        uint64_t constrained;
    };
    const Case cases[] = {
        {"MITM certificates", &QVPlatformGate::maximumStoredMITMCertificates,
         &QVPlatformGate::maximumStoredMITMCertificatesConstrained, 512, 128},
        {"capture backlog", &QVPlatformGate::maximumCapturePendingWriteBytes,
         &QVPlatformGate::maximumCapturePendingWriteBytesConstrained, 8388608, 2097152},
        {"console residency", &QVPlatformGate::consoleResidentRequestBytes,
         &QVPlatformGate::consoleResidentRequestBytesConstrained, 4194304, 1048576},
        {"script source", &QVPlatformGate::maximumScriptSourceBytes,
         &QVPlatformGate::maximumScriptSourceBytesConstrained, 1048576, 524288},
        {"script loads", &QVPlatformGate::maximumOutstandingScriptSourceLoads,
         &QVPlatformGate::maximumOutstandingScriptSourceLoadsConstrained, 32, 8},
        {"tailscale peers", &QVPlatformGate::maximumTailscalePeers,
         &QVPlatformGate::maximumTailscalePeersConstrained, std::numeric_limits<uint64_t>::max(),
         256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.flagged(false), c.normal);
        EXPECT_EQ(c.flagged(true), c.constrained);
        EXPECT_EQ(c.plain(), c.flagged(false));
    }
}

TEST(QVPlatformGateTest, DNSRecordCacheSize) {
    struct Case {
        int64_t requested;
        bool constrained;
        int64_t expected;
    };
    const Case cases[] = {
        {500, false, 500}, {0, false, 0},    {-3, false, 0},
        {0, true, 200},    {500, true, 500}, {-1, true, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVPlatformGate::DNSRecordCacheSizeForRequested(c.requested, c.constrained),
                  c.expected)
            << c.requested << " constrained=" << c.constrained;
        if (!c.constrained) {
            EXPECT_EQ(QVPlatformGate::DNSRecordCacheSizeForRequested(c.requested), c.expected);
        }
    }
}

TEST(QVPlatformGateTest, FakeIPAlwaysAvailable) {
    EXPECT_TRUE(QVPlatformGate::fakeIPAvailable());
    EXPECT_TRUE(QVPlatformGate::fakeIPAvailableOnTV(true));
    EXPECT_TRUE(QVPlatformGate::fakeIPAvailableOnTV(false));
}
