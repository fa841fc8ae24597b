// No packaged server speaks REALITY, so the tests bring a small one: it reads
// the ClientHello, derives the authentication key from its own X25519 key
// and the client's key share, opens the sealed session id, and then lets
// OpenSSL run the TLS 1.3 server side with an Ed25519 leaf whose signature
// is the REALITY proof (or an ordinary one, to play the camouflage site).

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
#include "SocketTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using sockettest::bytes;
using sockettest::text;
using sockettest::waitUntil;

struct KeyPair {
    Key32 priv{}, pub{};
    KeyPair() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        size_t n = 32;
        EVP_PKEY_get_raw_private_key(key, priv.data(), &n);
        n = 32;
        EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
        EVP_PKEY_free(key);
    }
};

Bytes x25519(const Key32& priv, std::span<const uint8_t> pub) {
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    Bytes shared(32);
    size_t n = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, shared.data(), &n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
    return shared;
}

// The server's side of the REALITY seal, written from the protocol
// independently of the client code: RFC 5869 through OpenSSL's own HKDF.
struct OpenedHello {
    bool ok = false;
    Key32 authKey{};
    std::array<uint8_t, 16> plaintext{};
};

OpenedHello openClientHello(std::span<const uint8_t> message, const Key32& serverPriv) {
    OpenedHello result;
    // message: type, 24-bit length, version, random, session id, ...
    if (message.size() < 4 + 2 + 32 + 1 + 32 || message[0] != 1 || message[38] != 32) return result;
    std::span<const uint8_t> random = message.subspan(6, 32);
    const size_t sessionAt = 39;
    // Find the X25519 key share among the extensions.
    size_t at = sessionAt + 32;
    auto u16 = [&](size_t i) { return size_t(message[i]) << 8 | message[i + 1]; };
    at += 2 + u16(at);              // cipher suites
    at += 1 + message[at];          // compression
    size_t end = at + 2 + u16(at);  // extensions
    at += 2;
    std::span<const uint8_t> share;
    while (at + 4 <= end) {
        size_t type = u16(at), length = u16(at + 2);
        if (type == 0x0033 && u16(at + 6) == 0x001d) share = message.subspan(at + 10, 32);
        at += 4 + length;
    }
    if (share.empty()) return result;
    Bytes shared = x25519(serverPriv, share);
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t keyLen = 32;
    EVP_PKEY_derive_init(kdf);
    EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(kdf, random.data(), 20);
    EVP_PKEY_CTX_set1_hkdf_key(kdf, shared.data(), static_cast<int>(shared.size()));
    EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>("REALITY"), 7);
    EVP_PKEY_derive(kdf, result.authKey.data(), &keyLen);
    EVP_PKEY_CTX_free(kdf);

    Bytes aad(message.begin(), message.end());
    std::fill_n(aad.begin() + sessionAt, 32, 0);
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes tag(message.begin() + sessionAt + 16, message.begin() + sessionAt + 32);
    result.ok =
        EVP_DecryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, result.authKey.data(),
                           random.data() + 20) > 0 &&
        EVP_DecryptUpdate(gcm, nullptr, &n, aad.data(), static_cast<int>(aad.size())) > 0 &&
        EVP_DecryptUpdate(gcm, result.plaintext.data(), &n, message.data() + sessionAt, 16) > 0 &&
        EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) > 0 &&
        EVP_DecryptFinal_ex(gcm, result.plaintext.data() + n, &n) > 0;
    EVP_CIPHER_CTX_free(gcm);
    return result;
}

// An Ed25519 leaf; with `authKey` its signature is replaced by the REALITY
// proof, HMAC-SHA-512 of its public key.
struct Leaf {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    explicit Leaf(const Key32* authKey) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("camouflage.example"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, nullptr);
        if (authKey) {
            uint8_t raw[32], mac[64];
            size_t n = 32;
            unsigned int macLen = 0;
            EVP_PKEY_get_raw_public_key(key, raw, &n);
            HMAC(EVP_sha512(), authKey->data(), 32, raw, 32, mac, &macLen);
            const ASN1_BIT_STRING* signature = nullptr;
            X509_get0_signature(&signature, nullptr, cert);
            ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(signature), mac, 64);
        }
    }
    ~Leaf() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    Bytes der() const {
        unsigned char* out = nullptr;
        int n = i2d_X509(cert, &out);
        Bytes d(out, out + n);
        OPENSSL_free(out);
        return d;
    }
};

// The REALITY server of one connection: checks the seal and the short id,
// then serves TLS 1.3 with OpenSSL and echoes (authentic), or plays the
// camouflage site and records what the client sends it.
class RealityServer {
public:
    // `suites`: the TLS 1.3 suites the server accepts (OpenSSL's names).
    // `retry`: the first ClientHello gets a HelloRetryRequest (for a cookie).
    RealityServer(bool authentic, std::string shortId, std::string suites = "", bool retry = false)
        : authentic_(authentic),
          retry_(retry),
          shortId_(std::move(shortId)),
          suites_(std::move(suites)),
          server_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return server_.port(); }
    std::string publicKeyBase64URL() const {
        std::string b = QVUtils::base64EncodeData(keys_.pub);
        for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!b.empty() && b.back() == '=') b.pop_back();
        return b;
    }
    std::atomic<bool> sealOpened{false}, shortIdMatched{false}, handshook{false}, retried{false};
    std::mutex mutex;
    std::string camouflageReceived;

private:
    // Peeks the next ClientHello record, so OpenSSL reads it again from the
    // socket; answers its record version and the opened seal.
    std::optional<std::pair<uint16_t, OpenedHello>> peekHello(int fd) {
        Bytes record(5 + 16384);
        size_t have = 0;
        for (int i = 0; i < 500; ++i) {
            ssize_t n = ::recv(fd, record.data(), record.size(), MSG_PEEK);
            if (n <= 0) return std::nullopt;
            have = static_cast<size_t>(n);
            if (have >= 5 && have >= 5 + (size_t(record[3]) << 8 | record[4])) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (have < 5) return std::nullopt;
        size_t length = size_t(record[3]) << 8 | record[4];
        return std::make_pair(static_cast<uint16_t>(record[1] << 8 | record[2]),
                              openClientHello(std::span(record.data() + 5, length), keys_.priv));
    }

    void serve(int fd) {
        auto first = peekHello(fd);
        if (!first) return;
        OpenedHello hello = first->second;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        if (!suites_.empty()) SSL_CTX_set_ciphersuites(ctx, suites_.c_str());
        SSL_CTX_set_stateless_cookie_generate_cb(ctx, [](SSL*, unsigned char* c, size_t* n) {
            std::memcpy(c, "cookie", 6);
            *n = 6;
            return 1;
        });
        SSL_CTX_set_stateless_cookie_verify_cb(
            ctx, [](SSL*, const unsigned char*, size_t n) { return n == 6 ? 1 : 0; });
        // OpenSSL offers TLS 1.3 only with a certificate in place; the
        // proving one replaces it once the seal is open.
        Leaf provisional(nullptr);
        SSL_CTX_use_certificate(ctx, provisional.cert);
        SSL_CTX_use_PrivateKey(ctx, provisional.key);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_accept_state(ssl);
        if (retry_) {
            // OpenSSL answers statelessly and rebuilds its HelloRetryRequest
            // from the second hello, whose session id is a new seal, so the
            // handshake cannot go on from here: the test checks the seal.
            if (SSL_stateless(ssl) == 0) {
                auto second = peekHello(fd);
                if (second && second->first == 0x0303) {
                    retried = true;
                    sealOpened = second->second.ok;
                }
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ERR_clear_error();
            return;
        }
        sealOpened = hello.ok;
        auto expected = QVREALITYTLSSocket::realityPlaintext(shortId_, 0);
        shortIdMatched = hello.ok && std::equal(hello.plaintext.begin() + 8, hello.plaintext.end(),
                                                expected.begin() + 8);
        Leaf leaf(authentic_ && hello.ok ? &hello.authKey : nullptr);
        SSL_use_certificate(ssl, leaf.cert);
        SSL_use_PrivateKey(ssl, leaf.key);
        if (SSL_accept(ssl) == 1) {
            handshook = true;
            char buffer[16384];
            for (;;) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                if (authentic_) {
                    if (SSL_write(ssl, buffer, n) <= 0) break;
                } else {
                    std::lock_guard lock(mutex);
                    camouflageReceived.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
    }

    bool authentic_;
    bool retry_;
    std::string shortId_;
    std::string suites_;
    KeyPair keys_;
    sockettest::TCPServer server_;
};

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

TEST(REALITYSocket, AnAuthenticServerCarriesData) {
    for (const char* suite :
         {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        RealityServer server(true, "0123456789abcdef", suite);
        auto owner = std::make_shared<Owner>();
        auto socket = dial(server, "0123456789abcdef", owner);
        ASSERT_TRUE(waitUntil([&] { return owner->connected || owner->closed; },
                              std::chrono::milliseconds(15000)));
        ASSERT_TRUE(owner->connected) << (owner->error ? owner->error->message : "");
        EXPECT_TRUE(server.sealOpened);
        EXPECT_TRUE(server.shortIdMatched);
        EXPECT_TRUE(socket->isConnected());
        // More than one record each way.
        std::string payload(100000, 'r');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(server.sealOpened);
}
