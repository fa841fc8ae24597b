#include "QVPolicyFactoryTable.h"

#include <gtest/gtest.h>

#include "QVAnyTLSAdapterFactory.h"
#include "QVAnyTLSClient.h"
#include "QVMASQUEAdapterFactory.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVShadowTLSAdapterFactory.h"
#include "QVTUICAdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "QVVLESSAdapterSocket.h"
#include "QVVMessAdapterFactory.h"

namespace {

constexpr const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";

// The registry's table makes both factories from profile lines.
TEST(PolicyFactoryTableTest, VLESSAndVMessLinesBecomeTheirFactories) {
    const auto make = [](const QVPolicy& policy) -> std::shared_ptr<QVAdapterFactory> {
        const auto maker = QVPolicyFactoryMakerForType(policy.type);
        if (!maker) return nullptr;
        return maker(policy, policy.tranOptions ? *policy.tranOptions : QVPolicyTransferOptions());
    };
    QVPolicy vless, vmess;
    ASSERT_TRUE(vless.initWithString("L = vless, 192.0.2.20, 443, uuid=" + std::string(kUUID) +
                                     ", flow=xtls-rprx-vision, tls=true"));
    ASSERT_TRUE(vmess.initWithString("M = vmess, 192.0.2.21, 8443, uuid=" + std::string(kUUID) +
                                     ", encrypt-method=chacha20-poly1305"));
    auto l = std::dynamic_pointer_cast<QVVLESSAdapterFactory>(make(vless));
    auto m = std::dynamic_pointer_cast<QVVMessAdapterFactory>(make(vmess));
    ASSERT_TRUE(l && m);
    EXPECT_EQ(l->settings().flow, QVVLESSAdapterSocket::kVisionFlow);
    EXPECT_TRUE(l->settings().tls);
    EXPECT_EQ(m->settings().method, "chacha20-poly1305");
    EXPECT_EQ(m->serverPort, 8443);
}

TEST(PolicyFactoryTableTest, ShadowTLSLineBecomesItsFactory) {
    const auto maker = QVPolicyFactoryMakerForType(QVPolicyTypeShadowTLS);
    ASSERT_TRUE(maker);
    // A loopback server: the factory's latency probe stays on the machine.
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString(
        "S = shadowtls, 127.0.0.1, 8443, password=pw, sni=cover.example, fingerprint=safari, "
        "tfo=true"));
    ASSERT_TRUE(policy.tranOptions);
    auto factory =
        std::dynamic_pointer_cast<QVShadowTLSAdapterFactory>(maker(policy, *policy.tranOptions));
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->serverHost(), "127.0.0.1");
    EXPECT_EQ(factory->serverPort, 8443);
    EXPECT_EQ(factory->password(), "pw");
    EXPECT_EQ(factory->peerName(), "cover.example");
    EXPECT_FALSE(factory->skipVerify());
    EXPECT_EQ(factory->fingerprint(), "safari");
    EXPECT_TRUE(factory->tfo());
    EXPECT_FALSE(factory->udpAvailable());
}

// Policy type 12: the AnyTLS factory with the line's password, server name
// and padding scheme.
TEST(PolicyFactoryTableTest, AnAnyTLSLineBecomesItsFactory) {
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString(
        "A = anytls, 127.0.0.1, 8443, secret, sni=front.example, stop=1, 0=20-30"));
    ASSERT_TRUE(policy.tranOptions);
    // The server is not probed.
    policy.tranOptions->awaitsGlobalUnderlyingProxy = true;
    const auto maker = QVPolicyFactoryMakerForType(policy.type);
    ASSERT_TRUE(maker);
    auto factory =
        std::dynamic_pointer_cast<QVAnyTLSAdapterFactory>(maker(policy, *policy.tranOptions));
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->serverPort, 8443);
    EXPECT_EQ(factory->client()->password(), "secret");
    EXPECT_EQ(factory->client()->peerName(), "front.example");
    EXPECT_EQ(factory->client()->paddingStopCount(), 1);
    EXPECT_EQ(factory->client()->paddingScheme(), std::vector<std::string>{"20-30"});
}

// Policy type 13: the TUIC factory with the line's UUID (the user-name
// field), password, server name and ALPN list.
TEST(PolicyFactoryTableTest, ATUICLineBecomesItsFactory) {
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString("T = tuic, 127.0.0.1, 8443, uuid=" + std::string(kUUID) +
                                      ", password=pw, sni=front.example, alpn=h3|tuic"));
    ASSERT_TRUE(policy.tranOptions);
    policy.tranOptions->awaitsGlobalUnderlyingProxy = true;
    const auto maker = QVPolicyFactoryMakerForType(QVPolicyTypeTUIC);
    ASSERT_TRUE(maker);
    auto factory =
        std::dynamic_pointer_cast<QVTUICAdapterFactory>(maker(policy, *policy.tranOptions));
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->serverPort, 8443);
    EXPECT_EQ(factory->uuid(), kUUID);
    EXPECT_EQ(factory->peerName(), "front.example");
    EXPECT_EQ(factory->alpn(), (std::vector<std::string>{"h3", "tuic"}));
    EXPECT_TRUE(factory->udpAvailable());
}

// Policy type 17: the MASQUE factory with the line's token; only the mode
// "tcp" is mode 1, and the mode defaults to connect-udp.
TEST(PolicyFactoryTableTest, AMASQUELineBecomesItsFactory) {
    for (const auto& [line, mode] :
         {std::pair{std::string("Q = masque, 127.0.0.1, 443, token=t0k, sni=front.example"), 0u},
          std::pair{std::string("Q = masque, 127.0.0.1, 443, token=t0k, masque-mode=tcp"), 1u}}) {
        QVPolicy policy;
        ASSERT_TRUE(policy.initWithString(line));
        ASSERT_TRUE(policy.tranOptions);
        policy.tranOptions->awaitsGlobalUnderlyingProxy = true;
        const auto maker = QVPolicyFactoryMakerForType(policy.type);
        ASSERT_TRUE(maker);
        auto factory =
            std::dynamic_pointer_cast<QVMASQUEAdapterFactory>(maker(policy, *policy.tranOptions));
        ASSERT_TRUE(factory) << line;
        EXPECT_EQ(factory->token(), "t0k");
        EXPECT_EQ(factory->mode(), mode) << line;
        EXPECT_EQ(factory->serverPort, 443);
    }
}

}  // namespace
