// VLESS and Trojan over the gRPC transport against real servers: grpcio
// serves the call and joins it to v2ray's plain TCP inbound of the protocol,
// which reaches a loopback echo. Single ("Tun") and multi ("TunMulti") mode,
// the fingerprinted TLS layer under the call, and nginx's grpc_pass in
// front of grpcio.

#include <gtest/gtest.h>

#include "GRPCTestPeers.h"
#include "HTTPTestPeers.h"
#include "QVGRPCSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVTrojanAdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "UpstreamTestPeers.h"

namespace {

constexpr const char* kUUID = "7c1e4b8a-33d2-4f0e-9a51-2b6d8e0f4c17";
constexpr const char* kPassword = "grpc-trojan-pw";

using upstreamtest::V2RayPeer;

class GRPCTransportInteropTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!grpctest::pythonModuleAvailable("grpc")) return;
        vless_ = std::make_unique<V2RayPeer>(upstreamtest::sharedPKI(), "vless", kUUID);
        trojan_ = std::make_unique<V2RayPeer>(upstreamtest::sharedPKI(), "trojan", kPassword);
        vlessBridge_ = grpctest::grpcBridge(vless_->portOf(V2RayPeer::TCP));
        trojanBridge_ = grpctest::grpcBridge(trojan_->portOf(V2RayPeer::TCP));
    }
    static void TearDownTestSuite() {
        vlessBridge_.reset();
        trojanBridge_.reset();
        vless_.reset();
        trojan_.reset();
    }
    void SetUp() override {
        if (!vless_) GTEST_SKIP() << "python3-grpcio missing";
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
        ASSERT_TRUE(vless_->ready()) << vless_->log();
        ASSERT_TRUE(trojan_->ready()) << trojan_->log();
        ASSERT_TRUE(vlessBridge_->ready()) << vlessBridge_->log();
        ASSERT_TRUE(trojanBridge_->ready()) << trojanBridge_->log();
    }
    static QVPolicyTransferOptions options(bool multi, const std::string& fingerprint = {}) {
        QVPolicyTransferOptions o;
        o.tls = true;
        o.sni = "localhost";
        o.grpcEnable = true;
        o.grpcServiceName = "SERVICE";
        o.grpcMultiMode = multi;
        o.fingerprint = fingerprint;
        return o;
    }
    int transfers(const std::function<std::shared_ptr<QVAdapterSocket>()>& make) {
        return upstreamtest::runTransfers(make, "127.0.0.1", echo_.port(), 100, 65536);
    }

    sockettest::TCPServer echo_{sockettest::TCPServer::echo};
    static inline std::unique_ptr<V2RayPeer> vless_, trojan_;
    static inline std::unique_ptr<grpctest::ScriptPeer> vlessBridge_, trojanBridge_;
};

}  // namespace

TEST_F(GRPCTransportInteropTest, VLESSInSingleAndMultiMode) {
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "TunMulti" : "Tun");
        auto factory = QVVLESSAdapterFactory::initHost("127.0.0.1", vlessBridge_->port(), kUUID,
                                                       options(multi));
        EXPECT_TRUE(factory->unavailableTransport().empty());
        EXPECT_EQ(transfers([&] { return factory->getAdapterSocket(); }), 100);
    }
}

TEST_F(GRPCTransportInteropTest, TrojanInSingleAndMultiMode) {
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "TunMulti" : "Tun");
        auto factory = QVTrojanAdapterFactory::initHost("127.0.0.1", trojanBridge_->port(),
                                                        kPassword, options(multi));
        EXPECT_EQ(transfers([&] { return factory->getAdapterSocket(); }), 100);
    }
}

TEST_F(GRPCTransportInteropTest, UnderTheFingerprintedTLSLayer) {
    auto factory = QVVLESSAdapterFactory::initHost("127.0.0.1", vlessBridge_->port(), kUUID,
                                                   options(true, "chrome"));
    EXPECT_EQ(transfers([&] { return factory->getAdapterSocket(); }), 100);
}

TEST_F(GRPCTransportInteropTest, ThroughNginxGRPCPass) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx missing";
    httptest::Nginx nginx(upstreamtest::sharedPKI(),
                          "    location /SERVICE/ { grpc_pass grpcs://127.0.0.1:" +
                              std::to_string(vlessBridge_->port()) + "; grpc_ssl_verify off; }\n",
                          true);
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "TunMulti" : "Tun");
        auto factory =
            QVVLESSAdapterFactory::initHost("127.0.0.1", nginx.tlsPort(), kUUID, options(multi));
        EXPECT_EQ(transfers([&] { return factory->getAdapterSocket(); }), 100) << nginx.errorLog();
    }
}
