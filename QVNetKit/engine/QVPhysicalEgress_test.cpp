#include "QVPhysicalEgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "QVSystemNetwork.h"

namespace {

TEST(PhysicalEgressTest, UsableAddresses) {
    struct Case {
        const char* address;
        bool ipv6;
        bool usable;
    } cases[] = {
        {"192.168.1.5", false, true},  {"169.254.3.4", false, false},
        {"2001:db8::5", false, false}, {"2001:db8::5", true, true},
        {"fd00::5", true, false},      {"fe80::1", true, false},
        {"ff02::1", true, false},      {"::1", true, false},
        {"::", true, false},           {"not an address", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVPhysicalEgress::egressAddressUsableForTesting(c.address, c.ipv6), c.usable)
            << c.address;
}

TEST(PhysicalEgressTest, OverrideAnswersEveryQuestionAndTheFamilies) {
    QVPhysicalEgress::overridePhysicalEgressForTesting(0, 7);
    EXPECT_TRUE(QVPhysicalEgress::physicalEgressActive());
    EXPECT_EQ(QVPhysicalEgress::physicalInterfaceIndexForIPv6(false), 0u);
    EXPECT_EQ(QVPhysicalEgress::physicalInterfaceIndex(), 7u);
    EXPECT_FALSE(QVSystemNetwork::IPv4Available());
    EXPECT_TRUE(QVSystemNetwork::IPv6Available());
    QVPhysicalEgress::clearPhysicalEgressOverrideForTesting();
    EXPECT_FALSE(QVPhysicalEgress::physicalEgressActive());
    // Without capture the families come from the interface probe again.
    EXPECT_TRUE(QVSystemNetwork::IPv4Available() || QVSystemNetwork::IPv6Available());
}

TEST(PhysicalEgressTest, AnswersFromACacheOfThreeSecondsOrHalfASecondAfterNothingWasFound) {
    std::atomic<int> resolutions{0};
    std::atomic<uint32_t> found{0};
    QVPhysicalEgress::setResolverForTesting([&] {
        ++resolutions;
        return std::make_pair(found.load(), 0u);
    });
    uint32_t index4 = 99;
    QVPhysicalEgress::physicalEgressIndexes(&index4, nullptr);
    EXPECT_EQ(index4, 0u);
    QVPhysicalEgress::physicalEgressIndexes(&index4, nullptr);
    EXPECT_EQ(resolutions.load(), 1);
    found = 1;  // lo
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    QVPhysicalEgress::physicalEgressIndexes(&index4, nullptr);
    EXPECT_EQ(resolutions.load(), 2);
    EXPECT_EQ(index4, 1u);
    EXPECT_EQ(QVPhysicalEgress::physicalInterfaceNameForIPv6(false), "lo");
    EXPECT_EQ(QVPhysicalEgress::physicalInterfaceName(), "lo");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    QVPhysicalEgress::physicalEgressIndexes(&index4, nullptr);  // found: cached for 3 s
    EXPECT_EQ(resolutions.load(), 2);
    QVPhysicalEgress::refreshPhysicalEgress();
    EXPECT_EQ(resolutions.load(), 3);
    QVPhysicalEgress::setResolverForTesting(nullptr);
}

}  // namespace
