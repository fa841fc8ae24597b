// The TLS 1.3 engine against OpenSSL's server, through memory buffers: the
// handshake with each kind of server key (the CertificateVerify checked),
// application data both ways, and refusals of broken input.

#include "QVTLS13HandshakeEngine.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

namespace {

using Bytes = QVTLS13HandshakeEngine::Bytes;
using Key32 = QVTLS13HandshakeEngine::Bytes32;

// An OpenSSL TLS 1.3 server over memory BIOs with a self-signed certificate
// for `keyType` ("EC", "RSA", "ED25519").
class MemoryServer {
public:
    explicit MemoryServer(const char* keyType) {
        key_ = std::string(keyType) == "RSA"  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 2048)
               : std::string(keyType) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("server.example"), -1, -1,
                                   0);
        X509_set_issuer_name(cert_, name);
        X509_sign(cert_, key_, std::string(keyType) == "ED25519" ? nullptr : EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);
        static const unsigned char h2[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_select_cb(
            ctx_,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
                return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, h2,
                                             sizeof h2, in, inlen) == OPENSSL_NPN_NEGOTIATED
                           ? SSL_TLSEXT_ERR_OK
                           : SSL_TLSEXT_ERR_NOACK;
            },
            nullptr);
        SSL_CTX_set_stateless_cookie_generate_cb(ctx_,
                                                 [](SSL*, unsigned char* cookie, size_t* length) {
                                                     std::memcpy(cookie, "veyra-cookie", 12);
                                                     *length = 12;
                                                     return 1;
                                                 });
        SSL_CTX_set_stateless_cookie_verify_cb(
            ctx_, [](SSL*, const unsigned char* cookie, size_t length) {
                return length == 12 && std::memcmp(cookie, "veyra-cookie", 12) == 0 ? 1 : 0;
            });
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~MemoryServer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
        ERR_clear_error();
    }
    void feed(const Bytes& bytes) { BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())); }
    Bytes drain() {
        Bytes out(static_cast<size_t>(BIO_ctrl_pending(out_)));
        if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
        return out;
    }
    // One step of the server's handshake: 1 done, 0 wants more, -1 failed.
    int accept() {
        int r = SSL_do_handshake(ssl_);
        if (r == 1) return 1;
        int e = SSL_get_error(ssl_, r);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    // Asks for a cookie first: 0 when a HelloRetryRequest went out, 1 once
    // the cookie came back.
    int stateless() { return SSL_stateless(ssl_); }
    std::string read() {
        std::string all;
        char buffer[16384];
        int n;
        while ((n = SSL_read(ssl_, buffer, sizeof buffer)) > 0) all.append(buffer, n);
        return all;
    }
    void write(const std::string& text) {
        SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

Bytes record(uint8_t type, const Bytes& message) {
    Bytes r = {type, 3, 1, static_cast<uint8_t>(message.size() >> 8),
               static_cast<uint8_t>(message.size())};
    r.insert(r.end(), message.begin(), message.end());
    return r;
}

std::unique_ptr<QVTLS13HandshakeEngine> makeEngine(bool skipPeerAuthentication) {
    Key32 random{}, session{};
    for (size_t i = 0; i < 32; ++i) random[i] = static_cast<uint8_t>(i), session[i] = 0x40;
    auto engine = std::make_unique<QVTLS13HandshakeEngine>(
        "server.example", std::vector<std::string>{"h2", "http/1.1"}, 0, random, session, Key32{},
        std::nullopt, nullptr);
    engine->setSkipPeerAuthentication(skipPeerAuthentication);
    return engine;
}

// Runs the handshake to the client Finished; answers whether both ends
// completed it.
bool handshake(QVTLS13HandshakeEngine& engine, MemoryServer& server) {
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return false;
    engine.onClientHelloSent(*hello);
    server.feed(record(22, *hello));
    if (server.accept() != 0) return false;
    if (!engine.processRecordBytes(server.drain()) || !engine.handshakeComplete()) return false;
    auto finished = engine.buildClientFinishedRecord();
    if (!finished) return false;
    server.feed(*finished);
    return server.accept() == 1 && engine.processRecordBytes({});
}

}  // namespace

TEST(QVTLS13HandshakeEngine, CompletesWithOpenSSLForEachServerKey) {
    for (const char* keyType : {"EC", "RSA", "ED25519"}) {
        SCOPED_TRACE(keyType);
        MemoryServer server(keyType);
        auto engine = makeEngine(false);
        ASSERT_TRUE(handshake(*engine, server)) << engine->failureReason();
        EXPECT_EQ(engine->selectedALPN(), "h2");
        ASSERT_EQ(engine->peerCertificateChainDER().size(), 1u);
        // Application data both ways, over several records.
        std::string big(40000, 'x');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
        auto records = engine->encryptApplicationData(
            std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
        ASSERT_TRUE(records);
        server.feed(*records);
        EXPECT_EQ(server.read(), big);
        server.write("from the server");
        // Session tickets sent after the handshake come first and are skipped.
        ASSERT_TRUE(engine->processRecordBytes(server.drain())) << engine->failureReason();
        Bytes data = engine->drainDecryptedAppData();
        EXPECT_EQ(std::string(data.begin(), data.end()), "from the server");
        EXPECT_TRUE(engine->drainDecryptedAppData().empty());
    }
}

TEST(QVTLS13HandshakeEngine, RecordsArriveInAnyPieces) {
    MemoryServer server("EC");
    auto engine = makeEngine(false);
    auto hello = engine->buildClientHelloHandshakeMessage();
    ASSERT_TRUE(hello);
    engine->onClientHelloSent(*hello);
    server.feed(record(22, *hello));
    ASSERT_EQ(server.accept(), 0);
    Bytes flight = server.drain();
    for (size_t at = 0; at < flight.size(); at += 7)
        ASSERT_TRUE(engine->processRecordBytes(
            std::span(flight).subspan(at, std::min<size_t>(7, flight.size() - at))));
    EXPECT_TRUE(engine->handshakeComplete());
}

TEST(QVTLS13HandshakeEngine, RefusesBrokenServerInput) {
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> change;  // applied to the server's first flight
    } cases[] = {
        {"a record too long",
         [](Bytes) {
             return Bytes{22, 3, 3, 0xff, 0xff};
         }},
        {"an alert", [](Bytes) { return Bytes{21, 3, 3, 0, 2, 2, 40}; }},
        {"a corrupted encrypted record",
         [](Bytes f) {
             f.back() ^= 1;
             return f;
         }},
        {"a ServerHello cut short", [](Bytes) { return Bytes{22, 3, 3, 0, 6, 2, 0, 0, 2, 3, 3}; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemoryServer server("EC");
        auto engine = makeEngine(false);
        auto hello = engine->buildClientHelloHandshakeMessage();
        engine->onClientHelloSent(*hello);
        server.feed(record(22, *hello));
        server.accept();
        EXPECT_FALSE(engine->processRecordBytes(tc.change(server.drain())));
        EXPECT_FALSE(engine->handshakeComplete());
        EXPECT_FALSE(engine->failureReason().empty());
        // Once failed, always failed.
        EXPECT_FALSE(engine->processRecordBytes({}));
        EXPECT_FALSE(engine->encryptApplicationData(Bytes{1, 2, 3}));
    }
}

TEST(QVTLS13HandshakeEngine, AnswersAHelloRetryRequest) {
    MemoryServer server("EC");
    auto engine = makeEngine(false);
    auto first = engine->buildClientHelloHandshakeMessage();
    ASSERT_TRUE(first);
    engine->onClientHelloSent(*first);
    server.feed(record(22, *first));
    ASSERT_EQ(server.stateless(), 0);
    ASSERT_TRUE(engine->processRecordBytes(server.drain())) << engine->failureReason();
    ASSERT_TRUE(engine->needsHelloRetry());
    auto second = engine->buildHelloRetryClientHelloHandshakeMessage();
    ASSERT_TRUE(second);
    EXPECT_FALSE(engine->needsHelloRetry());
    EXPECT_FALSE(engine->buildHelloRetryClientHelloHandshakeMessage());
    server.feed(record(22, *second));
    ASSERT_EQ(server.stateless(), 1);
    ASSERT_EQ(server.accept(), 0);
    ASSERT_TRUE(engine->processRecordBytes(server.drain())) << engine->failureReason();
    ASSERT_TRUE(engine->handshakeComplete());
    auto finished = engine->buildClientFinishedRecord();
    ASSERT_TRUE(finished);
    server.feed(*finished);
    EXPECT_EQ(server.accept(), 1);
}
