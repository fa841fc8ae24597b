#include "QVPolicyManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVRejectAdapterFactory.h"

namespace {

class PolicyManagerTest : public ::testing::Test {
protected:
    void SetUp() override { registry().cleanAll(); }
    void TearDown() override {
        registry().setTailscaleFactory(nullptr);
        registry().cleanAll();
    }
    static QVPolicyManager& registry() { return QVPolicyManager::sharedInstance(); }
};

TEST_F(PolicyManagerTest, BuiltinNamesComeFirstThenPolicyKeys) {
    auto proxy = std::make_shared<QVAdapterFactory>();
    auto direct = std::make_shared<QVAdapterFactory>();
    auto tailscale = std::make_shared<QVAdapterFactory>();
    ASSERT_TRUE(registry().registerFactory(" \"HK 01\" ", proxy));
    ASSERT_TRUE(registry().registerFactory("direct", direct));
    EXPECT_EQ(proxy->name, " \"HK 01\" ");

    EXPECT_EQ(registry().getFactoryOfPolicy("HK01"), proxy);
    EXPECT_EQ(registry().getFactoryOfPolicy("'HK 01'"), proxy);
    EXPECT_EQ(registry().getFactoryOfPolicy("hk 01", "rule"),
              registry().getFactoryOfPolicy("REJECT"));
    // A registered policy named like a built-in is shadowed by it.
    EXPECT_EQ(registry().getFactoryOfPolicy("direct"), QVDirectAdapterFactory::sharedInstance());
    EXPECT_EQ(registry().getFactoryOfPolicy("reject-tinygif"),
              QVRejectAdapterFactory::rejectFactoryForPolicyName("REJECT-TINYGIF"));
    // TAILSCALE only while a Tailscale factory is registered.
    EXPECT_EQ(registry().getFactoryOfPolicy("TAILSCALE"), QVRejectAdapterFactory::sharedInstance());
    registry().setTailscaleFactory(tailscale);
    EXPECT_EQ(registry().getFactoryOfPolicy("tailscale"), tailscale);
    EXPECT_EQ(tailscale->name, "TAILSCALE");
    EXPECT_FALSE(registry().registerFactory("HK 01", std::make_shared<QVAdapterFactory>()));
    EXPECT_FALSE(registry().registerFactory("  ", std::make_shared<QVAdapterFactory>()));
    EXPECT_FALSE(registry().registerFactory("X", nullptr));
}

TEST_F(PolicyManagerTest, ProxyPrefersARegisteredPolicyElseTheBuiltin) {
    auto builtin = registry().getFactoryOfPolicy("PROXY");
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->name, "PROXY");
    EXPECT_EQ(registry().getFactoryOfPolicy("proxy"), builtin);
    auto group = std::make_shared<QVAdapterFactory>();
    registry().registerFactory("Proxy", group);
    EXPECT_EQ(registry().getFactoryOfPolicy("Proxy"), group);
    EXPECT_EQ(registry().getFactoryOfPolicy("PROXY"), group);
}

TEST_F(PolicyManagerTest, UnknownNamesFailClosedAndAreReportedOncePerReferrer) {
    std::vector<nlohmann::json> reports;
    auto token = qv::NotificationCenter::defaultCenter().addObserver(
        QVPolicyDanglingReferenceNotification, nullptr, [&](const qv::Notification& n) {
            reports.push_back(std::any_cast<nlohmann::json>(n.object));
        });
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(registry().getFactoryOfPolicy("Gone", "rule 'A'"),
                  QVRejectAdapterFactory::sharedInstance());
        EXPECT_EQ(registry().getFactoryOfPolicy("Gone", "rule 'B'"),
                  QVRejectAdapterFactory::sharedInstance());
    }
    registry().getFactoryOfPolicy("Gone");
    qv::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], (nlohmann::json{{"policy", "Gone"}, {"referrer", "rule 'A'"}}));
    EXPECT_EQ(reports[2], (nlohmann::json{{"policy", "Gone"}, {"referrer", ""}}));
    EXPECT_EQ(registry().danglingReferences().size(), 3u);
    registry().cleanAll();
    EXPECT_TRUE(registry().danglingReferences().empty());
}

}  // namespace
