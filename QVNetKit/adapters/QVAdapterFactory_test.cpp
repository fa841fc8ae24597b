#include "QVAdapterFactory.h"

#include <gtest/gtest.h>

#include "QVDirectAdapterFactory.h"
#include "QVRejectAdapterFactory.h"

namespace {

TEST(AdapterFactoryTest, DirectIsOneNamedInstanceFoundByKind) {
    const auto& direct = QVDirectAdapterFactory::sharedInstance();
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct, QVDirectAdapterFactory::sharedInstance());
    EXPECT_EQ(direct->name, "DIRECT");
    EXPECT_EQ(direct->applyFactory(), direct);
    EXPECT_TRUE(QVDirectAdapterFactory::isDirectFactory(direct.get()));
    QVAdapterFactory plain;
    EXPECT_FALSE(QVDirectAdapterFactory::isDirectFactory(&plain));
    EXPECT_FALSE(QVDirectAdapterFactory::isDirectFactory(nullptr));
    EXPECT_EQ(direct->logSection(), QVLogSectionPolicy);
}

TEST(AdapterFactoryTest, RejectFamilyNamesHaveOneFactoryEachWithTheirMode) {
    struct Case {
        const char* name;
        const char* canonical;
        int64_t mode;
    } cases[] = {
        {"REJECT", "REJECT", 0},
        {"reject-drop", "REJECT-DROP", 1},
        {" REJECT-NO-DROP\n", "REJECT-NO-DROP", 2},
        {"Reject-TinyGif", "REJECT-TINYGIF", 3},
        {"REJECT-IMG", "REJECT-IMG", 3},
        {"REJECT-DICT", "REJECT-DICT", 4},
        {"REJECT-ARRAY", "REJECT-ARRAY", 5},
        {"REJECT-200", "REJECT-200", 6},
        {"REJECT-VIDEO", "REJECT-VIDEO", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = QVRejectAdapterFactory::rejectFactoryForPolicyName(c.name);
        ASSERT_TRUE(factory);
        EXPECT_EQ(factory->name, c.canonical);
        EXPECT_EQ(factory->rejectMode, c.mode);
        EXPECT_EQ(factory, QVRejectAdapterFactory::rejectFactoryForPolicyName(c.canonical));
        EXPECT_TRUE(QVRejectAdapterFactory::isRejectPolicyName(c.name));
    }
    EXPECT_EQ(QVRejectAdapterFactory::sharedInstance()->name, "REJECT");
    for (const char* other : {"", "REJECTED", "REJECT DROP", "DIRECT", "Proxy"}) {
        EXPECT_FALSE(QVRejectAdapterFactory::rejectFactoryForPolicyName(other)) << other;
        EXPECT_FALSE(QVRejectAdapterFactory::isRejectPolicyName(other)) << other;
    }
}

TEST(AdapterFactoryTest, AFactoryAppliesAsItselfOnlyWhenShared) {
    auto shared = std::make_shared<QVAdapterFactory>();
    EXPECT_EQ(shared->applyFactory(), shared);
    QVAdapterFactory unowned;
    EXPECT_EQ(unowned.applyFactory(), nullptr);
}

}  // namespace
