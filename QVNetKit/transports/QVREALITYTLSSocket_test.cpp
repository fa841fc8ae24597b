// The REALITY layer against the small REALITY server of RealityTestServer.h.

#include "QVREALITYTLSSocket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "QVRawSocketManager.h"
#include "QVTLS13HandshakeEngine.h"
#include "QVUtils.h"
#include "RealityTestServer.h"
#include "SocketTestPeers.h"

namespace {

using realitytest::Bytes;
using realitytest::Key32;
using realitytest::KeyPair;
using realitytest::Leaf;
using realitytest::openClientHello;
using realitytest::RealityServer;
using realitytest::x25519;
using sockettest::bytes;
using sockettest::text;
using sockettest::waitUntil;

class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override { connected = true; }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override {
        {
            std::lock_guard lock(mutex);
            received += text(data);
        }
        from->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        error = e;
        closed = true;
    }
    std::string receivedText() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::atomic<bool> connected{false}, closed{false};
    std::mutex mutex;
    std::string received;
    std::optional<QVError> error;
};

std::shared_ptr<QVREALITYTLSSocket> dial(const RealityServer& server, const std::string& shortId,
                                         const std::shared_ptr<Owner>& owner,
                                         const std::string& fingerprint = "chrome",
                                         const std::string& spiderX = "") {
    auto transport = QVRawSocketManager::sharedInstance().getRawTCPSocket();
    auto socket =
        QVREALITYTLSSocket::initWithSocket(transport, "camouflage.example", shortId,
                                           server.publicKeyBase64URL(), fingerprint, spiderX);
    socket->setDelegate(owner);
    socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
    return socket;
}

}  // namespace

TEST(REALITYPieces, SessionIdPlaintext) {
    struct Case {
        std::string shortId;
        std::array<uint8_t, 8> tail;
    } cases[] = {
        {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"0123456789ABCDEF99", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"abc", {0xab, 0, 0, 0, 0, 0, 0, 0}},
        {"zz12", {0x00, 0x12, 0, 0, 0, 0, 0, 0}},
        {"", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.shortId);
        auto p = QVREALITYTLSSocket::realityPlaintext(tc.shortId, 0x01020304);
        EXPECT_EQ((std::array<uint8_t, 8>{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]}),
                  (std::array<uint8_t, 8>{1, 8, 21, 0, 1, 2, 3, 4}));
        EXPECT_TRUE(std::equal(tc.tail.begin(), tc.tail.end(), p.begin() + 8));
    }
}

TEST(REALITYPieces, ServerKeyInEitherBase64) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xf0 + i * 7);
    std::string standard = QVUtils::base64EncodeData(key);
    std::string urlSafe = standard;
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (urlSafe.back() == '=') urlSafe.pop_back();
    ASSERT_NE(standard, urlSafe);
    EXPECT_EQ(QVREALITYTLSSocket::decodeRealityPublicKey(standard), key);
    EXPECT_EQ(QVREALITYTLSSocket::decodeRealityPublicKey(urlSafe), key);
    EXPECT_EQ(QVREALITYTLSSocket::decodeRealityPublicKey(""), std::nullopt);
    EXPECT_EQ(QVREALITYTLSSocket::decodeRealityPublicKey(
                  QVUtils::base64EncodeData(std::span(key).first(31)))
                  ->size(),
              31u);
}

TEST(REALITYPieces, TheSealOpensWithTheServerKeyOnly) {
    KeyPair server, client, stranger;
    Key32 random;
    for (size_t i = 0; i < 32; ++i) random[i] = static_cast<uint8_t>(i * 3 + 1);
    auto plaintext = QVREALITYTLSSocket::realityPlaintext("a1b2c3", 1700000000);
    // A ClientHello body: version, random, session id, one suite, no
    // compression, a key share for the client's key.
    Bytes body = {3, 3};
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(32);
    body.insert(body.end(), 32, 0);
    Bytes rest = {0, 2, 0x13, 0x01, 1, 0, 0, 42, 0x00, 0x33, 0, 38, 0, 36, 0x00, 0x1d, 0, 32};
    body.insert(body.end(), rest.begin(), rest.end());
    body.insert(body.end(), client.pub.begin(), client.pub.end());
    Key32 authKey{};
    auto message = QVREALITYTLSSocket::sealClientHello(body, 35, client.priv, random,
                                                       Bytes(server.pub.begin(), server.pub.end()),
                                                       plaintext, &authKey);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->size(), body.size() + 4);
    EXPECT_EQ((*message)[0], 1);
    auto opened = openClientHello(*message, server.priv);
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.plaintext, plaintext);
    EXPECT_EQ(opened.authKey, authKey);
    EXPECT_FALSE(openClientHello(*message, stranger.priv).ok);
    // Any other byte of the message is covered too.
    Bytes tampered = *message;
    tampered[10] ^= 1;
    EXPECT_FALSE(openClientHello(tampered, server.priv).ok);
    // A server key of the wrong size seals nothing.
    EXPECT_FALSE(QVREALITYTLSSocket::sealClientHello(body, 35, client.priv, random, Bytes(31),
                                                     plaintext, &authKey));
}

TEST(REALITYPieces, LeafProofIsTheHMACOfItsKey) {
    Key32 authKey;
    authKey.fill(0x5a);
    Key32 otherKey;
    otherKey.fill(0xa5);
    Leaf proving(&authKey), ordinary(nullptr);
    EXPECT_TRUE(QVREALITYTLSSocket::verifyRealityLeafCertificate(proving.der(), authKey));
    EXPECT_FALSE(QVREALITYTLSSocket::verifyRealityLeafCertificate(proving.der(), otherKey));
    EXPECT_FALSE(QVREALITYTLSSocket::verifyRealityLeafCertificate(ordinary.der(), authKey));
    EXPECT_FALSE(QVREALITYTLSSocket::verifyRealityLeafCertificate({}, authKey));
    EXPECT_FALSE(
        QVREALITYTLSSocket::verifyRealityLeafCertificate(bytes("not a certificate"), authKey));
}

// Every browser shape: the server finds the X25519 share wherever the shape
// puts it, and signs with its Ed25519 leaf though no shape offers Ed25519.
TEST(REALITYSocket, AnAuthenticServerCarriesData) {
    for (const char* fingerprint : {"chrome", "firefox", "safari", "ios"})
        for (const char* suite :
             {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
            SCOPED_TRACE(std::string(fingerprint) + " / " + suite);
            RealityServer server(true, "0123456789abcdef", suite);
            auto owner = std::make_shared<Owner>();
            auto socket = dial(server, "0123456789abcdef", owner, fingerprint);
            ASSERT_TRUE(waitUntil([&] { return owner->connected || owner->closed; },
                                  std::chrono::milliseconds(15000)));
            ASSERT_TRUE(owner->connected) << (owner->error ? owner->error->message : "");
            EXPECT_TRUE(server.sealOpened);
            EXPECT_TRUE(server.shortIdMatched);
            EXPECT_TRUE(socket->isConnected());
            // More than one record each way.
            std::string payload(100000, 'r');
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>('a' + i % 26);
            socket->readData();
            socket->write(bytes(payload));
            EXPECT_TRUE(waitUntil([&] { return owner->receivedText().size() >= payload.size(); },
                                  std::chrono::milliseconds(15000)));
            EXPECT_EQ(owner->receivedText(), payload);
            socket->forceDisconnect();
        }
}

TEST(REALITYSocket, TheSecondClientHelloAfterARetryIsSealedAgain) {
    RealityServer server(true, "beef", "", true);
    auto owner = std::make_shared<Owner>();
    auto socket = dial(server, "beef", owner);
    // The second hello goes out as a TLS 1.2 record with a seal over itself.
    EXPECT_TRUE(waitUntil([&] { return server.retried.load(); }));
    EXPECT_TRUE(server.sealOpened);
    EXPECT_TRUE(waitUntil([&] { return owner->closed.load(); }));
    EXPECT_FALSE(owner->connected);
}

TEST(REALITYSocket, AServerWithoutTheProofGetsOneSpiderRequest) {
    RealityServer server(false, "");
    auto owner = std::make_shared<Owner>();
    auto socket = dial(server, "", owner, "", "index.html");
    EXPECT_TRUE(waitUntil([&] { return owner->closed.load(); }, std::chrono::milliseconds(15000)));
    EXPECT_FALSE(owner->connected);
    EXPECT_TRUE(server.handshook);
    {
        // The owner learns why, not only that the connection ended.
        std::lock_guard ownerLock(owner->mutex);
        ASSERT_TRUE(owner->error);
        EXPECT_EQ(owner->error->domain, "QVuTLS");
        EXPECT_NE(owner->error->message.find("did not prove"), std::string::npos)
            << owner->error->message;
    }
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.camouflageReceived.rfind(
                  "GET /index.html HTTP/1.1\r\nHost: camouflage.example\r\n", 0),
              0u)
        << server.camouflageReceived;
    EXPECT_EQ(server.camouflageReceived.find("GET ", 1), std::string::npos);
}

TEST(REALITYSocket, RefusesUnsafeFingerprintsWithoutDialling) {
    for (const char* name : {"none", "unsafe", "netscape"}) {
        SCOPED_TRACE(name);
        RealityServer server(true, "");
        auto owner = std::make_shared<Owner>();
        auto socket = dial(server, "", owner, name);
        ASSERT_TRUE(waitUntil([&] { return owner->closed.load(); }));
        std::lock_guard lock(owner->mutex);
        ASSERT_TRUE(owner->error);
        EXPECT_EQ(owner->error->domain, "QVuTLS");
        EXPECT_EQ(owner->error->code, 105);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(server.sealOpened);
    }
}

TEST(REALITYSocket, AnUnusableServerKeyClosesBeforeSending) {
    RealityServer server(true, "");
    auto owner = std::make_shared<Owner>();
    auto transport = QVRawSocketManager::sharedInstance().getRawTCPSocket();
    auto socket = QVREALITYTLSSocket::initWithSocket(
        transport, "camouflage.example", "", QVUtils::base64EncodeData(Bytes(31, 7)), "", "");
    socket->setDelegate(owner);
    socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
    EXPECT_TRUE(waitUntil([&] { return owner->closed.load(); }));
    EXPECT_FALSE(owner->connected);
    {
        std::lock_guard lock(owner->mutex);
        ASSERT_TRUE(owner->error);
        EXPECT_NE(owner->error->message.find("public key"), std::string::npos)
            << owner->error->message;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(server.sealOpened);
}

TEST(REALITYSocket, AnotherShortIdIsTreatedAsAStranger) {
    RealityServer server(true, "0123456789abcdef");
    auto owner = std::make_shared<Owner>();
    auto socket = dial(server, "fedcba9876543210", owner);
    EXPECT_TRUE(waitUntil([&] { return owner->closed.load(); }, std::chrono::milliseconds(15000)));
    EXPECT_FALSE(owner->connected);
    EXPECT_TRUE(server.sealOpened);
    EXPECT_FALSE(server.shortIdMatched);
    std::lock_guard lock(owner->mutex);
    ASSERT_TRUE(owner->error);
    EXPECT_NE(owner->error->message.find("did not prove"), std::string::npos);
}
