#include "QVPolicyManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVHTTPSAdapterFactory.h"
#include "QVPolicy.h"
#include "QVRejectAdapterFactory.h"
#include "QVSSRAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTrojanAdapterFactory.h"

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

TEST_F(PolicyManagerTest, ProxyLinesOfBuiltProtocolsBecomeTheirFactories) {
    struct Case {
        const char* line;
        const char* name;
        bool (*isExpected)(QVAdapterFactory*);
    } cases[] = {
        {"Web = http, 127.0.0.1, 8080, user, pass", "Web",
         [](QVAdapterFactory* f) {
             auto* http = dynamic_cast<QVHTTPSAdapterFactory*>(f);
             return http && !http->enableTLS() && http->username() == "user";
         }},
        {"Secure = https, proxy.example, 443, sni=front.example", "Secure",
         [](QVAdapterFactory* f) {
             auto* http = dynamic_cast<QVHTTPSAdapterFactory*>(f);
             return http && http->enableTLS() && http->peerName() == "front.example";
         }},
        {"Socks = socks5, 127.0.0.1, 1080, username=u, password=pw", "Socks",
         [](QVAdapterFactory* f) {
             auto* socks = dynamic_cast<QVSocks5AdapterFactory*>(f);
             return socks && !socks->enableTLS();
         }},
        {"SocksTLS = socks5-tls, proxy.example, 443, u, p", "SocksTLS",
         [](QVAdapterFactory* f) {
             auto* socks = dynamic_cast<QVSocks5AdapterFactory*>(f);
             return socks && socks->enableTLS() && socks->peerName() == "proxy.example";
         }},
        {"TJ = trojan, 127.0.0.1, 443, password=pw, ws=true, ws-path=/p", "TJ",
         [](QVAdapterFactory* f) {
             auto* trojan = dynamic_cast<QVTrojanAdapterFactory*>(f);
             return trojan && trojan->settings().wsEnable && trojan->settings().wsPath == "/p" &&
                    trojan->settings().password ==
                        QVTrojanAdapterFactory::credentialForPassword("pw");
         }},
        {"SS = ss, 127.0.0.1, 8388, encrypt-method=aes-128-gcm, password=pw", "SS",
         [](QVAdapterFactory* f) {
             auto* ss = dynamic_cast<QVSSRAdapterFactory*>(f);
             return ss && ss->method() == "aes-128-gcm";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        QVPolicy policy;
        ASSERT_TRUE(policy.initWithString(c.line));
        ASSERT_TRUE(registry().registerPolicy(policy));
        auto factory = registry().getFactoryOfPolicy(c.name);
        EXPECT_EQ(factory->name, c.name);
        EXPECT_TRUE(c.isExpected(factory.get()));
    }
    // A type whose protocol is not built yet makes no factory: its name fails closed.
    QVPolicy later;
    ASSERT_TRUE(later.initWithString("Later = hysteria2, 127.0.0.1, 8443, password=pw"));
    EXPECT_FALSE(QVPolicyManager::newFactoryForPolicy(later));
    EXPECT_FALSE(registry().registerPolicy(later));
    EXPECT_EQ(registry().getFactoryOfPolicy("Later"), QVRejectAdapterFactory::sharedInstance());
}

}  // namespace
