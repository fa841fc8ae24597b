#include "QVuTLSSocket.h"

#include <gtest/gtest.h>

#include "QVRawSocketManager.h"
#include "QVSSLUtils.h"
#include "SocketTestPeers.h"

namespace {

using sockettest::waitUntil;

// Records the one connection outcome of a socket.
class Outcome : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override { connected = true; }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        received.insert(received.end(), data.begin(), data.end());
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        error = e;
        closed = true;
    }
    std::atomic<bool> connected{false}, closed{false};
    std::mutex mutex;
    std::optional<QVError> error;
    std::vector<uint8_t> received;
};

std::shared_ptr<QVTCPSocketProtocol> raw() {
    return QVRawSocketManager::sharedInstance().getRawTCPSocket();
}

TEST(QVuTLSSocketTest, NoFingerprintLeavesTLSToTheSocketLayer) {
    for (const char* name : {"", "none", "UNSAFE", " none "})
        EXPECT_FALSE(QVuTLSSocket::socketWrapping(raw(), "example.com", false, name, {},
                                                  true, "", ""))
            << name;
}

TEST(QVuTLSSocketTest, UnknownFingerprintRefusesTheConnectionWithItsError) {
    auto layer = QVuTLSSocket::socketWrapping(raw(), "example.com", false, "netscape4",
                                              {}, false, "", "");
    ASSERT_TRUE(layer);
    auto outcome = std::make_shared<Outcome>();
    layer->setDelegate(outcome);
    layer->connectTo("127.0.0.1", 9, false, "example.com", false, false);
    ASSERT_TRUE(waitUntil([&] { return outcome->closed.load(); }));
    EXPECT_FALSE(outcome->connected);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain, "QVuTLS");
    EXPECT_EQ(outcome->error->code, 105);
    EXPECT_EQ(outcome->error->message, "unsupported client fingerprint 'netscape4'");
}

TEST(QVuTLSSocketTest, BrowserFingerprintGivesAVerifyingTLSLayer) {
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    sockettest::OpenSSLServer server(pki, "", pki.dir.file("s_server.log"));
    ASSERT_TRUE(server.ready());
    // The trust store is loaded once per process: an earlier test in this
    // binary may have loaded it already, so it is reloaded for this CA.
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    QVSSLUtils::reloadTrustStore();
    for (const char* peer : {"localhost", "wrong.example"}) {
        SCOPED_TRACE(peer);
        auto layer =
            QVuTLSSocket::socketWrapping(raw(), peer, false, "chrome", {}, false, "", "");
        ASSERT_TRUE(layer);
        auto outcome = std::make_shared<Outcome>();
        layer->setDelegate(outcome);
        layer->connectTo("127.0.0.1", server.port(), false, peer, false, false);
        ASSERT_TRUE(waitUntil([&] { return outcome->connected || outcome->closed; }));
        const bool verified = std::string(peer) == "localhost";
        EXPECT_EQ(outcome->connected.load(), verified);
        if (!verified) continue;
        const std::string line = "olleh\n";
        layer->write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        layer->readDataToLength(6);
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(outcome->mutex);
            return outcome->received.size() >= 6;
        }));
        layer->disconnect();
    }
    unsetenv("SSL_CERT_FILE");
    QVSSLUtils::reloadTrustStore();
}

}  // namespace
