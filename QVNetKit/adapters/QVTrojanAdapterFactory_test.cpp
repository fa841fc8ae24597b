#include "QVTrojanAdapterFactory.h"

#include <gtest/gtest.h>

#include "QVFailAdapterSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVTrojanUDPAdapter.h"
#include "UpstreamTestPeers.h"

namespace {

std::shared_ptr<QVTrojanAdapterFactory> make(const QVPolicyTransferOptions& options) {
    // A closed port: the UDP adapter made on first use never connects.
    return QVTrojanAdapterFactory::initHost("127.0.0.1", sockettest::freePort(), "pw", options);
}

TEST(TrojanAdapterFactoryTest, ServerNameAndWireCredential) {
    QVPolicyTransferOptions options;
    options.sni = "";
    auto factory = make(options);
    EXPECT_EQ(factory->settings().serverName, "127.0.0.1");
    EXPECT_FALSE(factory->settings().tls);  // the type forces no TLS
    EXPECT_EQ(factory->settings().password.size(), 56u);
    EXPECT_EQ(factory->settings().password, QVTrojanAdapterFactory::credentialForPassword("pw"));
    options.sni = "front.example";
    options.tls = true;
    options.fingerprint = "chrome";
    options.reality = true;  // VLESS's alone: Trojan ignores it
    options.publicKey = "key";
    auto named = make(options);
    EXPECT_EQ(named->settings().serverName, "front.example");
    EXPECT_TRUE(named->settings().tls);
    EXPECT_EQ(named->settings().fingerprint, "chrome");
    EXPECT_FALSE(named->settings().reality);
}

TEST(TrojanAdapterFactoryTest, UDPFingerprintIsDroppedOnlyForHTTP3OverXHTTP) {
    struct Case {
        bool xhttp;
        std::vector<std::string> alpn;
        bool kept;
    } cases[] = {
        {true, {"H3"}, false},
        {true, {"h3", "h2"}, true},
        {false, {"h3"}, true},
    };
    for (const auto& c : cases) {
        QVPolicyTransferOptions options;
        options.tls = true;
        options.fingerprint = "chrome";
        options.xhttpEnable = c.xhttp;
        options.alpn = c.alpn;
        auto factory = make(options);
        EXPECT_EQ(factory->settings().fingerprint, "chrome");
        EXPECT_EQ(factory->udpFingerprint(), c.kept ? "chrome" : "");
    }
}

TEST(TrojanAdapterFactoryTest, StreamTransportsThatDoNotExistYetRefuseTheConnection) {
    for (const char* transport : {"XHTTP"}) {
        QVPolicyTransferOptions options;
        options.tls = true;
        options.xhttpEnable = true;
        auto factory = make(options);
        factory->name = "Edge";
        EXPECT_EQ(factory->unavailableTransport(), transport);
        auto socket = factory->getAdapterSocket();
        EXPECT_TRUE(dynamic_cast<QVFailAdapterSocket*>(socket.get()));
        EXPECT_EQ(socket->name(), "Edge");
        EXPECT_TRUE(upstreamtest::logged(std::string("Trojan policy Edge asks for the ") +
                                         transport + " transport"));
    }
    auto plain = make(QVPolicyTransferOptions());
    EXPECT_TRUE(dynamic_cast<QVTrojanAdapterSocket*>(plain->getAdapterSocket().get()));
    QVPolicyTransferOptions grpc;
    grpc.grpcEnable = true;
    EXPECT_TRUE(make(grpc)->unavailableTransport().empty());
}

TEST(TrojanAdapterFactoryTest, OneSharedUDPAdapterUntilItGivesUp) {
    // A server that never answers keeps the adapter's primary channel waiting.
    sockettest::TCPServer silent([](int fd) {
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
    });
    auto factory = QVTrojanAdapterFactory::initHost("127.0.0.1", silent.port(), "pw",
                                                    QVPolicyTransferOptions());
    auto first = factory->getUDPAdapter();
    ASSERT_TRUE(first);
    EXPECT_EQ(factory->getUDPAdapter(), first);
    auto other = factory->newUDPAdapterThroughUpstream(nullptr, {});
    factory->didDisconnect(other.get());
    other->disconnect();
    EXPECT_TRUE(factory->udpAvailable());
    factory->didDisconnect(first.get());
    EXPECT_FALSE(factory->udpAvailable());
    EXPECT_FALSE(factory->getUDPAdapter());
    EXPECT_EQ(factory->udpSocket(), first);  // kept, never handed out again
    EXPECT_TRUE(first->isTerminated());
}

}  // namespace
