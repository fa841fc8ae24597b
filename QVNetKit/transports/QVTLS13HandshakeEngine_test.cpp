// The TLS 1.3 engine against OpenSSL's server, through memory buffers: the
// handshake with each kind of server key (the CertificateVerify checked),
// application data both ways, and refusals of broken input. Then over
// loopback against openssl s_server and gnutls-serv (each key kind, suite
// and a HelloRetryRequest, the trust evaluation), and against a scripted
// server of our own for the hybrid share and the flights and records no
// real server sends.

#include "QVTLS13HandshakeEngine.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "QVECHConfig.h"
#include "QVError.h"
#include "QVLogManager.h"
#include "NodeOracleTestSupport.h"
#include "QVMLKEM768.h"
#include "QVSSLUtils.h"
#include "QVUtils.h"
#include "QVuTLSClientHelloBuilder.h"
#include "SocketTestPeers.h"
#include "tls13_hkdf.h"

namespace {

using Bytes = QVTLS13HandshakeEngine::Bytes;
using Key32 = QVTLS13HandshakeEngine::Bytes32;

// An OpenSSL TLS 1.3 server over memory BIOs with a self-signed certificate
// for `keyType` ("EC", "RSA", "ED25519"). No browser shape offers Ed25519,
// so OpenSSL refuses to serve such a leaf; with `standIn` it serves a P-256
// one instead and key() and certificateDER() are the Ed25519 leaf's, for
// tests that rewrite the flight.
class MemoryServer {
public:
    explicit MemoryServer(const char* keyType, bool standIn = false) {
        const std::string type = keyType;
        key_ = type == "RSA"       ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 2048)
               : type == "EC"      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
               : type == "EC-P384" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")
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
        X509_sign(cert_, key_, type == "ED25519" ? nullptr : EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        // The server's handshake secret, for tests that rewrite its flight.
        SSL_CTX_set_keylog_callback(ctx_, [](const SSL* ssl, const char* line) {
            constexpr std::string_view kLabel = "SERVER_HANDSHAKE_TRAFFIC_SECRET ";
            const std::string_view text(line);
            if (text.substr(0, kLabel.size()) != kLabel) return;
            const std::string_view hex = text.substr(text.rfind(' ') + 1);
            auto* self = static_cast<MemoryServer*>(SSL_get_app_data(ssl));
            self->serverHandshakeSecret_.clear();
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                self->serverHandshakeSecret_.push_back(
                    static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        });
        if (standIn) {
            standInKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            standInCert_ = X509_dup(cert_);
            X509_set_pubkey(standInCert_, standInKey_);
            X509_sign(standInCert_, standInKey_, EVP_sha256());
        }
        SSL_CTX_use_certificate(ctx_, standIn ? standInCert_ : cert_);
        SSL_CTX_use_PrivateKey(ctx_, standIn ? standInKey_ : key_);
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
        SSL_set_app_data(ssl_, this);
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
        X509_free(standInCert_);
        EVP_PKEY_free(standInKey_);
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
    // Only TLS_AES_128_GCM_SHA256, so a test can open the flight knowing the suite.
    void onlyAES128GCM() { SSL_set_ciphersuites(ssl_, "TLS_AES_128_GCM_SHA256"); }
    void setGroups(const char* groups) { SSL_set1_groups_list(ssl_, groups); }
    EVP_PKEY* key() const { return key_; }
    bool servesStandIn() const { return standInCert_ != nullptr; }
    Bytes certificateDER() const {
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert_, &der);
        Bytes out(der, der + std::max(length, 0));
        OPENSSL_free(der);
        return out;
    }
    const Bytes& serverHandshakeSecret() const { return serverHandshakeSecret_; }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    EVP_PKEY* standInKey_ = nullptr;
    X509* standInCert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    Bytes serverHandshakeSecret_;
};

Bytes record(uint8_t type, const Bytes& message) {
    Bytes r = {type, 3, 1, static_cast<uint8_t>(message.size() >> 8),
               static_cast<uint8_t>(message.size())};
    r.insert(r.end(), message.begin(), message.end());
    return r;
}

std::unique_ptr<QVTLS13HandshakeEngine> makeEngine(bool skipPeerAuthentication,
                                                   uint64_t fingerprint = 0) {
    Key32 random{}, session{};
    for (size_t i = 0; i < 32; ++i) random[i] = static_cast<uint8_t>(i), session[i] = 0x40;
    auto engine = std::make_unique<QVTLS13HandshakeEngine>(
        "server.example", std::vector<std::string>{"h2", "http/1.1"}, fingerprint, random, session,
        Key32{}, std::nullopt, nullptr);
    engine->setSkipPeerAuthentication(skipPeerAuthentication);
    return engine;
}

// Runs the handshake to the client Finished; answers whether both ends
// completed it.
// The engine's ClientHello, sent to `server`, which answers it with its
// first flight (waiting in drain()); nothing when the engine made no hello
// or the server did not take it.
std::optional<Bytes> sendHello(QVTLS13HandshakeEngine& engine, MemoryServer& server) {
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return std::nullopt;
    engine.onClientHelloSent(*hello);
    server.feed(record(22, *hello));
    if (server.accept() != 0) return std::nullopt;
    return hello;
}

bool handshake(QVTLS13HandshakeEngine& engine, MemoryServer& server) {
    if (!sendHello(engine, server)) return false;
    if (!engine.processRecordBytes(server.drain()) || !engine.handshakeComplete()) return false;
    auto finished = engine.buildClientFinishedRecord();
    if (!finished) return false;
    server.feed(*finished);
    return server.accept() == 1 && engine.processRecordBytes({});
}

Bytes sha256Of(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// AES-128-GCM record protection of TLS 1.3 under `secret`, sequence `seq`.
std::optional<Bytes> protect(const Bytes& secret, uint64_t seq, const Bytes& header,
                             const Bytes& in, bool seal) {
    const Bytes key = tls13_hkdf_expand_label(EVP_sha256(), secret, "key", {}, 16);
    Bytes nonce = tls13_hkdf_expand_label(EVP_sha256(), secret, "iv", {}, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    if (!seal && in.size() < 16) return std::nullopt;
    const size_t length = seal ? in.size() : in.size() - 16;
    Bytes out(length + (seal ? 16 : 0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok =
        EVP_CipherInit_ex2(ctx, EVP_aes_128_gcm(), key.data(), nonce.data(), seal ? 1 : 0,
                           nullptr) > 0 &&
        EVP_CipherUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size())) > 0 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(length)) > 0;
    if (ok && !seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                 const_cast<uint8_t*>(in.data() + length)) > 0;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + length, &n) > 0;
    if (ok && seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + length) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

// `key` signs `content` the way a scheme with digest `md` (none for EdDSA)
// and, for RSA, PSS or PKCS #1 v1.5 padding would.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, bool pss, const Bytes& content) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    if (pss) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t length = 0;
    EVP_DigestSign(ctx, nullptr, &length, content.data(), content.size());
    Bytes signature(length);
    EVP_DigestSign(ctx, signature.data(), &length, content.data(), content.size());
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    return signature;
}

// The server's first flight with its CertificateVerify replaced: signed by
// the server's own key over the real transcript, but under `scheme` with
// the digest and padding given, and a Finished that matches. What a server
// (or someone holding its key) choosing a scheme against the rules sends.
// Empty when the flight could not be taken apart.
Bytes flightWithCertificateVerify(MemoryServer& server, const Bytes& clientHello, Bytes flight,
                                  uint16_t scheme, const EVP_MD* md, bool pss,
                                  bool breakSignature = false) {
    const Bytes& secret = server.serverHandshakeSecret();
    if (secret.size() != 32) return {};
    Bytes out, serverHello, handshake;
    uint64_t seq = 0;
    for (size_t at = 0; at + 5 <= flight.size();) {
        const size_t length = (size_t(flight[at + 3]) << 8) | flight[at + 4];
        if (at + 5 + length > flight.size()) return {};
        const Bytes header(flight.begin() + static_cast<ptrdiff_t>(at),
                           flight.begin() + static_cast<ptrdiff_t>(at + 5));
        const Bytes body(flight.begin() + static_cast<ptrdiff_t>(at + 5),
                         flight.begin() + static_cast<ptrdiff_t>(at + 5 + length));
        if (header[0] == 22) {
            serverHello = body;
            out.insert(out.end(), header.begin(), header.end());
            out.insert(out.end(), body.begin(), body.end());
        } else if (header[0] == 23) {
            auto plain = protect(secret, seq++, header, body, false);
            if (!plain) return {};
            while (!plain->empty() && plain->back() == 0) plain->pop_back();
            if (plain->empty() || plain->back() != 22) return {};
            handshake.insert(handshake.end(), plain->begin(), plain->end() - 1);
        }
        at += 5 + length;
    }
    // EncryptedExtensions and Certificate stay; the rest is rebuilt.
    Bytes transcript = clientHello;
    transcript.insert(transcript.end(), serverHello.begin(), serverHello.end());
    Bytes kept;
    for (size_t at = 0; at + 4 <= handshake.size();) {
        const size_t length = (size_t(handshake[at + 1]) << 16) | (size_t(handshake[at + 2]) << 8) |
                              handshake[at + 3];
        if (handshake[at] == 11 && server.servesStandIn()) {
            // The leaf the stand-in took the place of.
            const Bytes der = server.certificateDER();
            const size_t entry = 3 + der.size() + 2;
            const size_t body = 1 + 3 + entry;
            kept.insert(kept.end(),
                        {11, static_cast<uint8_t>(body >> 16), static_cast<uint8_t>(body >> 8),
                         static_cast<uint8_t>(body), 0, static_cast<uint8_t>(entry >> 16),
                         static_cast<uint8_t>(entry >> 8), static_cast<uint8_t>(entry),
                         static_cast<uint8_t>(der.size() >> 16),
                         static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())});
            kept.insert(kept.end(), der.begin(), der.end());
            kept.insert(kept.end(), {0, 0});
        } else if (handshake[at] == 8 || handshake[at] == 11) {
            kept.insert(kept.end(), handshake.begin() + static_cast<ptrdiff_t>(at),
                        handshake.begin() + static_cast<ptrdiff_t>(at + 4 + length));
        }
        at += 4 + length;
    }
    transcript.insert(transcript.end(), kept.begin(), kept.end());
    Bytes content(64, 0x20);
    const std::string_view context("TLS 1.3, server CertificateVerify");
    content.insert(content.end(), context.begin(), context.end());
    content.push_back(0);
    const Bytes hash = sha256Of(transcript);
    content.insert(content.end(), hash.begin(), hash.end());
    Bytes signature = sign(server.key(), md, pss, content);
    if (breakSignature) signature[signature.size() / 2] ^= 0x01;
    Bytes verify = {15,
                    0,
                    static_cast<uint8_t>((signature.size() + 4) >> 8),
                    static_cast<uint8_t>(signature.size() + 4),
                    static_cast<uint8_t>(scheme >> 8),
                    static_cast<uint8_t>(scheme),
                    static_cast<uint8_t>(signature.size() >> 8),
                    static_cast<uint8_t>(signature.size())};
    verify.insert(verify.end(), signature.begin(), signature.end());
    transcript.insert(transcript.end(), verify.begin(), verify.end());
    const Bytes finishedKey = tls13_hkdf_expand_label(EVP_sha256(), secret, "finished", {}, 32);
    const Bytes mac = tls13_hmac(EVP_sha256(), finishedKey, sha256Of(transcript));
    Bytes plain = kept;
    plain.insert(plain.end(), verify.begin(), verify.end());
    plain.insert(plain.end(), {20, 0, 0, 32});
    plain.insert(plain.end(), mac.begin(), mac.end());
    plain.push_back(22);
    const size_t sealedLength = plain.size() + 16;
    const Bytes header = {23, 3, 3, static_cast<uint8_t>(sealedLength >> 8),
                          static_cast<uint8_t>(sealedLength)};
    auto sealed = protect(secret, 0, header, plain, true);
    if (!sealed) return {};
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

}  // namespace

TEST(QVTLS13HandshakeEngine, CompletesWithOpenSSLForEachServerKey) {
    for (uint64_t fingerprint : {0u, 1u, 2u, 3u})
        for (const char* keyType : {"EC", "RSA"}) {
            SCOPED_TRACE(std::string(keyType) + " fingerprint " + std::to_string(fingerprint));
            MemoryServer server(keyType);
            auto engine = makeEngine(false, fingerprint);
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

// The established path opens records in the buffer that brought them: a
// record cut anywhere by the transport's reads (its header included), or a
// read ending on a record boundary, gives the same bytes in order.
TEST(QVTLS13HandshakeEngine, ApplicationRecordsOpenInPlaceAcrossAnyCut) {
    // Writes of several sizes (records of one byte, full records, a write
    // spread over several); answers what was written.
    auto writeSome = [](MemoryServer& server) {
        std::string sent;
        for (size_t size : {1u, 3u, 16384u, 40000u, 7u, 70000u}) {
            std::string piece(size, 'x');
            for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((i * 131 + size) >> 3);
            server.write(piece);
            sent += piece;
        }
        return sent;
    };
    for (size_t cut : {size_t(1), size_t(4), size_t(5), size_t(6), size_t(1000), size_t(16405),
                       size_t(16406), size_t(65536), size_t(131072), size_t(1) << 20}) {
        SCOPED_TRACE(cut);
        MemoryServer server("EC");
        auto engine = makeEngine(false);
        ASSERT_TRUE(handshake(*engine, server)) << engine->failureReason();
        const std::string sent = writeSome(server);
        const Bytes wire = server.drain();  // session tickets first
        std::string got;
        for (size_t at = 0; at < wire.size(); at += cut) {
            Bytes read(wire.begin() + ptrdiff_t(at),
                       wire.begin() + ptrdiff_t(std::min(wire.size(), at + cut)));
            ASSERT_TRUE(engine->openApplicationBytes(read)) << engine->failureReason();
            got.append(read.begin(), read.end());
        }
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
    }
    // A record that does not open fails the connection; what came before it
    // in the same read is still handed out.
    MemoryServer server("EC");
    auto engine = makeEngine(false);
    ASSERT_TRUE(handshake(*engine, server));
    server.write("first");
    server.write("second");
    Bytes read = server.drain();
    read.back() ^= 1;
    EXPECT_FALSE(engine->openApplicationBytes(read));
    EXPECT_EQ(std::string(read.begin(), read.end()), "first");
    EXPECT_EQ(engine->stage(), 4u);
}

// Browsers offer no Ed25519 signatures, and neither does any shape of the
// ClientHello: a server holding only an Ed25519 leaf refuses the handshake.
TEST(QVTLS13HandshakeEngine, AnEd25519OnlyServerRefusesEveryShape) {
    for (uint64_t fingerprint : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(fingerprint);
        MemoryServer server("ED25519");
        auto engine = makeEngine(false, fingerprint);
        auto hello = engine->buildClientHelloHandshakeMessage();
        ASSERT_TRUE(hello);
        engine->onClientHelloSent(*hello);
        server.feed(record(22, *hello));
        EXPECT_EQ(server.accept(), -1);
        // Its handshake_failure alert ends the engine's handshake.
        EXPECT_FALSE(engine->processRecordBytes(server.drain()));
        EXPECT_EQ(engine->stage(), 4u);
    }
}

TEST(QVTLS13HandshakeEngine, RecordsArriveInAnyPieces) {
    MemoryServer server("EC");
    auto engine = makeEngine(false);
    ASSERT_TRUE(sendHello(*engine, server));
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
        {"a handshake record holding no ServerHello",
         [](Bytes) { return Bytes{22, 3, 3, 0, 4, 1, 0, 0, 0}; }},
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
        ASSERT_TRUE(sendHello(*engine, server));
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
    server.setGroups("P-384");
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

// The CertificateVerify scheme decides the digest and padding; the leaf's
// key must be of the scheme's type (any RSA scheme takes an RSA key, the
// ECDSA ones any EC key). A scheme outside the table, or one the key cannot
// make, counts as a signature that does not verify: fatal unless peer
// authentication is off, and never `certificateVerifyVerified`.
TEST(QVTLS13HandshakeEngine, CertificateVerifySchemeMustFitTheKey) {
    struct Case {
        const char* name;
        const char* keyType;
        uint16_t scheme;
        const EVP_MD* md;
        bool pss;
        bool accepted;
    } cases[] = {
        {"ecdsa P-256 sha256", "EC", 0x0403, EVP_sha256(), false, true},
        {"ecdsa P-384 sha384", "EC-P384", 0x0503, EVP_sha384(), false, true},
        {"rsa_pss_rsae_sha256", "RSA", 0x0804, EVP_sha256(), true, true},
        {"rsa_pss_rsae_sha384", "RSA", 0x0805, EVP_sha384(), true, true},
        {"rsa_pss_rsae_sha512", "RSA", 0x0806, EVP_sha512(), true, true},
        {"ed25519", "ED25519", 0x0807, nullptr, false, true},
        {"rsa_pkcs1_sha256", "RSA", 0x0401, EVP_sha256(), false, true},
        {"rsa_pkcs1_sha384", "RSA", 0x0501, EVP_sha384(), false, true},
        {"ecdsa_secp384r1_sha384 with a P-256 key", "EC", 0x0503, EVP_sha384(), false, true},
        {"ecdsa_secp521r1_sha512 with a P-256 key", "EC", 0x0603, EVP_sha512(), false, true},
        {"rsa_pss_rsae_sha256 for an ECDSA key", "EC", 0x0804, EVP_sha256(), false, false},
        {"ed25519 for an ECDSA key", "EC", 0x0807, EVP_sha256(), false, false},
        {"an unknown scheme", "EC", 0x1234, EVP_sha256(), false, false},
        {"ed448", "ED25519", 0x0808, nullptr, false, false},
        {"ecdsa_secp256r1_sha256 for an RSA key", "RSA", 0x0403, EVP_sha256(), false, false},
        {"ecdsa_secp256r1_sha256 for an Ed25519 key", "ED25519", 0x0403, nullptr, false, false},
        {"PKCS #1 padding under a PSS scheme", "RSA", 0x0804, EVP_sha256(), false, false},
    };
    for (const auto& tc : cases) {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(std::string(tc.name) + (skip ? ", peer authentication off" : ""));
            // OpenSSL serves no Ed25519 leaf to a client that does not offer
            // the scheme; the rewritten flight carries it.
            MemoryServer server(tc.keyType, std::string_view(tc.keyType) == "ED25519");
            server.onlyAES128GCM();
            auto engine = makeEngine(skip);
            const auto hello = sendHello(*engine, server);
            ASSERT_TRUE(hello);
            const Bytes flight = flightWithCertificateVerify(server, *hello, server.drain(),
                                                             tc.scheme, tc.md, tc.pss);
            ASSERT_FALSE(flight.empty());
            const bool processed = engine->processRecordBytes(flight);
            EXPECT_EQ(engine->certificateVerifyVerified(), tc.accepted);
            if (tc.accepted || skip) {
                EXPECT_TRUE(processed) << engine->failureReason();
                EXPECT_TRUE(engine->handshakeComplete());
                continue;
            }
            EXPECT_FALSE(processed);
            EXPECT_EQ(engine->stage(), 4u);
            EXPECT_FALSE(engine->handshakeComplete());
            EXPECT_FALSE(engine->buildClientFinishedRecord());
        }
    }
}

TEST(QVTLS13HandshakeEngine, ASignatureThatDoesNotVerifyFailsUnlessPeerAuthenticationIsOff) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        MemoryServer server("EC");
        server.onlyAES128GCM();
        auto engine = makeEngine(skip);
        const auto hello = sendHello(*engine, server);
        ASSERT_TRUE(hello);
        const Bytes flight = flightWithCertificateVerify(server, *hello, server.drain(), 0x0403,
                                                         EVP_sha256(), false, true);
        ASSERT_FALSE(flight.empty());
        EXPECT_EQ(engine->processRecordBytes(flight), skip) << engine->failureReason();
        EXPECT_EQ(engine->handshakeComplete(), skip);
    }
}

// ---------------------------------------------------------------------------
// Against real servers on loopback: openssl s_server and gnutls-serv.

namespace {

using sockettest::TempDir;

Bytes recordWithVersion(uint8_t type, uint16_t version, const Bytes& message) {
    Bytes r = {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
               static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    r.insert(r.end(), message.begin(), message.end());
    return r;
}

// The trust store holds the shared test CA (other tests of the process
// change it).
void trustTestCA() {
    setenv("SSL_CERT_FILE", sockettest::sharedPKI().caCert.c_str(), 1);
    QVSSLUtils::reloadTrustStore();
}

// A blocking TCP connection to a loopback server.
class WireClient {
public:
    explicit WireClient(uint16_t port) : fd_(sockettest::connectLoopback(port)) {}
    ~WireClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send(const Bytes& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // What arrived next; none at the end of the stream (or when nothing
    // came for long: a bound, not a timing assertion).
    std::optional<Bytes> receive() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return std::nullopt;
        Bytes buffer(65536);
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

private:
    int fd_;
};

struct WireHandshake {
    bool complete = false;
    int hellos = 0;
    // The key_share group of the last ServerHello (or HelloRetryRequest)
    // seen, read from the wire; 0 when none was.
    uint16_t serverGroup = 0;
};

// The key_share group of a plaintext ServerHello at the start of `bytes`
// (whole in the first record, as every server here sends it); 0 otherwise.
uint16_t serverHelloGroup(const Bytes& bytes) {
    if (bytes.size() < 5 + 4 + 2 + 32 + 1 || bytes[0] != 22 || bytes[5] != 2) return 0;
    const size_t end = std::min(bytes.size(), 5 + ((size_t(bytes[3]) << 8) | bytes[4]));
    size_t at = 5 + 4 + 2 + 32;
    at += 1 + bytes[at];  // session id
    at += 2 + 1;          // suite, compression
    if (at + 2 > end) return 0;
    const size_t extensionsEnd = std::min(end, at + 2 + ((size_t(bytes[at]) << 8) | bytes[at + 1]));
    for (at += 2; at + 4 <= extensionsEnd;) {
        const size_t type = (size_t(bytes[at]) << 8) | bytes[at + 1];
        const size_t length = (size_t(bytes[at + 2]) << 8) | bytes[at + 3];
        if (type == 0x0033 && length >= 2 && at + 6 <= extensionsEnd)
            return static_cast<uint16_t>(bytes[at + 4] << 8 | bytes[at + 5]);
        at += 4 + length;
    }
    return 0;
}

// The owner's side of the handshake up to (not including) the client
// Finished, as the uTLS socket drives it.
WireHandshake runHandshake(QVTLS13HandshakeEngine& engine, WireClient& wire) {
    WireHandshake result;
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return result;
    engine.onClientHelloSent(*hello);
    result.hellos = 1;
    if (!wire.send(recordWithVersion(22, 0x0301, *hello))) return result;
    while (!engine.handshakeComplete()) {
        auto bytes = wire.receive();
        if (bytes && serverHelloGroup(*bytes) != 0) result.serverGroup = serverHelloGroup(*bytes);
        if (!bytes || !engine.processRecordBytes(*bytes)) return result;
        if (engine.needsHelloRetry()) {
            auto second = engine.buildHelloRetryClientHelloHandshakeMessage();
            if (!second || !wire.send(recordWithVersion(22, 0x0303, *second))) return result;
            ++result.hellos;
        }
    }
    result.complete = true;
    return result;
}

// Sends the client Finished and `text`, and answers what came back once
// `expected` bytes did.
std::string finishAndExchange(QVTLS13HandshakeEngine& engine, WireClient& wire,
                              const std::string& text, size_t expected) {
    auto finished = engine.buildClientFinishedRecord();
    if (!finished || !wire.send(*finished) || !engine.processRecordBytes({})) return "<failed>";
    auto records = engine.encryptApplicationData(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!records || !wire.send(*records)) return "<failed>";
    std::string received;
    while (received.size() < expected) {
        auto bytes = wire.receive();
        if (!bytes || !engine.processRecordBytes(*bytes)) return received + "<failed>";
        Bytes data = engine.drainDecryptedAppData();
        received.append(data.begin(), data.end());
    }
    return received;
}

std::unique_ptr<QVTLS13HandshakeEngine> makeWireEngine(uint64_t fingerprint = 0) {
    Key32 random{}, session{};
    RAND_bytes(random.data(), 32);
    RAND_bytes(session.data(), 32);
    return std::make_unique<QVTLS13HandshakeEngine>("localhost", std::vector<std::string>{},
                                                    fingerprint, random, session, Key32{},
                                                    std::nullopt, nullptr);
}

// Leaves for "localhost" of each key kind, signed by the shared test CA.
struct Leaves {
    TempDir dir;
    struct Leaf {
        std::string name, cert, key;
    };
    std::vector<Leaf> all;
    Leaves() {
        const auto& pki = sockettest::sharedPKI();
        all.push_back({"ECDSA P-256", pki.serverCert, pki.serverKey});
        const std::string ext = dir.file("ext.cnf");
        std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                              "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        struct Kind {
            const char* name;
            std::vector<std::string> newkey;
        } kinds[] = {
            {"ECDSA P-384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"}},
            {"RSA (RSA-PSS signatures)", {"-newkey", "rsa:2048"}},
            {"Ed25519", {"-newkey", "ed25519"}},
        };
        int n = 0;
        for (const auto& kind : kinds) {
            const std::string stem = dir.file("leaf" + std::to_string(n++));
            std::vector<std::string> req{"openssl", "req",          "-new", "-nodes",
                                         "-keyout", stem + ".key",  "-out", stem + ".csr",
                                         "-subj",   "/CN=localhost"};
            req.insert(req.end(), kind.newkey.begin(), kind.newkey.end());
            const std::vector<std::string> sign{
                "openssl", "x509",        "-req",   "-in",     stem + ".csr",
                "-CA",     pki.caCert,    "-CAkey", pki.caKey, "-CAcreateserial",
                "-out",    stem + ".crt", "-days",  "2",       "-extfile",
                ext};
            if (sockettest::runProgram(req) == 0 && sockettest::runProgram(sign) == 0)
                all.push_back({kind.name, stem + ".crt", stem + ".key"});
        }
    }
};

// A server program on a free loopback port, stopped by PID.
class PeerProgram {
public:
    PeerProgram(std::vector<std::string> args, uint16_t port, const std::string& log)
        : port_(port), log_(log), process_(args, log) {
        ready_ = process_.started() &&
                 sockettest::waitUntil([this] { return sockettest::canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string log() const { return sockettest::readFile(log_); }

private:
    uint16_t port_;
    std::string log_;
    sockettest::Process process_;
    bool ready_ = false;
};

PeerProgram openSSLServer(const TempDir& dir, const std::string& cert, const std::string& key,
                          std::vector<std::string> extra) {
    const uint16_t port = sockettest::freePort();
    std::vector<std::string> args{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
        "-key",    key,        "-rev"};
    args.insert(args.end(), extra.begin(), extra.end());
    return PeerProgram(args, port, dir.file("s_server.log"));
}

}  // namespace

TEST(QVTLS13HandshakeEngineWire, CompletesWithOpenSSLForEachKeyAndSuite) {
    if (!sockettest::opensslAvailable()) GTEST_SKIP() << "no openssl";
    trustTestCA();
    Leaves leaves;
    ASSERT_EQ(leaves.all.size(), 4u);
    for (const auto& leaf : leaves.all) {
        // The Ed25519 leaf is refused below: no shape offers its scheme.
        if (leaf.name == "Ed25519") continue;
        for (uint64_t fingerprint : {0u, 1u, 2u, 3u})
            for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                      "TLS_CHACHA20_POLY1305_SHA256"}) {
                SCOPED_TRACE(leaf.name + " / " + suite + " / fingerprint " +
                             std::to_string(fingerprint));
                PeerProgram server = openSSLServer(leaves.dir, leaf.cert, leaf.key,
                                                   {"-tls1_3", "-ciphersuites", suite});
                ASSERT_TRUE(server.ready());
                WireClient wire(server.port());
                auto engine = makeWireEngine(fingerprint);
                const auto run = runHandshake(*engine, wire);
                ASSERT_TRUE(run.complete) << engine->failureReason() << server.log();
                // Every shape's first hello carries what the server wants.
                EXPECT_EQ(run.hellos, 1);
                EXPECT_EQ(run.serverGroup, 0x001D);
                EXPECT_TRUE(engine->certificateVerifyVerified());
                EXPECT_TRUE(engine->serverRandom().has_value());
                EXPECT_EQ(engine->stage(), 1u);
                QVError error;
                EXPECT_TRUE(engine->verifyServerCertificate("localhost", false, &error))
                    << error.domain << " " << error.code << " " << error.message;
                EXPECT_EQ(finishAndExchange(*engine, wire, "veyra\n", 6), "aryev\n");
                EXPECT_EQ(engine->stage(), 3u);
            }
    }
}

// Browsers offer no Ed25519 signatures, so no shape does: openssl s_server
// holding only an Ed25519 leaf refuses every one of them.
TEST(QVTLS13HandshakeEngineWire, AnEd25519LeafIsRefusedByOpenSSLForEveryShape) {
    if (!sockettest::opensslAvailable()) GTEST_SKIP() << "no openssl";
    Leaves leaves;
    const auto leaf = std::find_if(leaves.all.begin(), leaves.all.end(),
                                   [](const auto& l) { return l.name == "Ed25519"; });
    ASSERT_NE(leaf, leaves.all.end());
    for (uint64_t fingerprint : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(fingerprint);
        PeerProgram server = openSSLServer(leaves.dir, leaf->cert, leaf->key, {"-tls1_3"});
        ASSERT_TRUE(server.ready());
        WireClient wire(server.port());
        auto engine = makeWireEngine(fingerprint);
        EXPECT_FALSE(runHandshake(*engine, wire).complete);
        EXPECT_EQ(engine->stage(), 4u);
    }
}

// The server wants a share the first hello did not carry: one
// HelloRetryRequest, then a P-384 (or, for the shapes that offer it, P-521)
// handshake. P-521 is never offered with the Chrome shape.
TEST(QVTLS13HandshakeEngineWire, AnswersOpenSSLsHelloRetryRequestForAPCurve) {
    if (!sockettest::opensslAvailable()) GTEST_SKIP() << "no openssl";
    const auto& pki = sockettest::sharedPKI();
    TempDir dir;
    struct Case {
        const char* group;
        uint64_t fingerprint;
        bool completes;
    } cases[] = {
        {"P-384", 0, true}, {"P-256", 0, true},  {"P-521", 2, true},
        {"P-521", 1, true}, {"P-521", 0, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.group) + " fingerprint " + std::to_string(tc.fingerprint));
        PeerProgram server =
            openSSLServer(dir, pki.serverCert, pki.serverKey, {"-tls1_3", "-groups", tc.group});
        ASSERT_TRUE(server.ready());
        WireClient wire(server.port());
        auto engine = makeWireEngine(tc.fingerprint);
        const auto run = runHandshake(*engine, wire);
        EXPECT_EQ(run.complete, tc.completes) << engine->failureReason();
        if (!tc.completes) {
            EXPECT_EQ(engine->stage(), 4u);
            EXPECT_EQ(run.hellos, 1);
            continue;
        }
        // Firefox carries P-256 in its first hello.
        const bool retried = !(tc.fingerprint == 1 && std::string(tc.group) == "P-256");
        EXPECT_EQ(run.hellos, retried ? 2 : 1);
        EXPECT_EQ(finishAndExchange(*engine, wire, "abc\n", 4), "cba\n");
    }
}

TEST(QVTLS13HandshakeEngineWire, CompletesWithGnuTLS) {
    if (!sockettest::programAvailable("gnutls-serv")) GTEST_SKIP() << "no gnutls-serv";
    trustTestCA();
    const auto& pki = sockettest::sharedPKI();
    TempDir dir;
    struct Case {
        const char* name;
        const char* priority;
        int hellos;
    } cases[] = {
        {"AES-128-GCM", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", 1},
        {"AES-256-GCM", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM", 1},
        {"ChaCha20-Poly1305", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305", 1},
        {"P-384 after a HelloRetryRequest",
         "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP384R1", 2},
    };
    for (uint64_t fingerprint : {0u, 1u, 2u, 3u})
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + " / fingerprint " + std::to_string(fingerprint));
            const uint16_t port = sockettest::freePort();
            PeerProgram server(
                {"gnutls-serv", "-p", std::to_string(port), "--echo", "-a",
                 "--x509certfile=" + pki.serverCert, "--x509keyfile=" + pki.serverKey,
                 std::string("--priority=") + tc.priority},
                port, dir.file("gnutls.log"));
            ASSERT_TRUE(server.ready());
            WireClient wire(server.port());
            auto engine = makeWireEngine(fingerprint);
            const auto run = runHandshake(*engine, wire);
            ASSERT_TRUE(run.complete) << engine->failureReason() << server.log();
            EXPECT_EQ(run.hellos, tc.hellos);
            EXPECT_EQ(run.serverGroup, tc.hellos == 1 ? 0x001D : 0x0018);
            EXPECT_TRUE(engine->certificateVerifyVerified());
            EXPECT_TRUE(engine->verifyServerCertificate("localhost", false));
            EXPECT_EQ(finishAndExchange(*engine, wire, "echo me\n", 8), "echo me\n");
        }
}

// The trust evaluation refuses the chain; skip-verify lets every one pass.
TEST(QVTLS13HandshakeEngineWire, CertificateCheckRefusesWrongNameExpiredAndUntrusted) {
    if (!sockettest::opensslAvailable()) GTEST_SKIP() << "no openssl";
    trustTestCA();
    const auto& pki = sockettest::sharedPKI();
    TempDir dir;
    struct Case {
        const char* name;
        std::string chain, key, peerName;
    } cases[] = {
        {"a name the certificate does not carry", pki.serverChain, pki.serverKey, "wrong.example"},
        {"an expired certificate", pki.expiredChain, pki.serverKey, "localhost"},
        {"a CA nobody trusts", pki.selfSignedCert, pki.selfSignedKey, "localhost"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        PeerProgram server = openSSLServer(dir, tc.chain, tc.key, {"-tls1_3"});
        ASSERT_TRUE(server.ready());
        WireClient wire(server.port());
        auto engine = makeWireEngine();
        ASSERT_TRUE(runHandshake(*engine, wire).complete) << engine->failureReason();
        QVError error;
        EXPECT_FALSE(engine->verifyServerCertificate(tc.peerName, false, &error));
        EXPECT_EQ(error.domain, QVSSLUtilsOpenSSLTrustErrorDomain);
        EXPECT_EQ(error.code, 10);
        EXPECT_TRUE(engine->verifyServerCertificate(tc.peerName, true));
    }
}

TEST(QVTLS13HandshakeEngineWire, ATLS12ServerIsRefused) {
    if (!sockettest::opensslAvailable()) GTEST_SKIP() << "no openssl";
    const auto& pki = sockettest::sharedPKI();
    TempDir dir;
    PeerProgram server = openSSLServer(dir, pki.serverCert, pki.serverKey, {"-tls1_2"});
    ASSERT_TRUE(server.ready());
    WireClient wire(server.port());
    auto engine = makeWireEngine();
    EXPECT_FALSE(runHandshake(*engine, wire).complete);
    EXPECT_EQ(engine->stage(), 4u);
}

// ---------------------------------------------------------------------------
// Against a scripted TLS 1.3 server of our own (in memory, TLS_AES_128_GCM_
// SHA256, an Ed25519 leaf): the hybrid X25519MLKEM768 share no Debian server
// speaks, and flights and records no real server sends.

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be24(size_t v) {
    return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes handshakeMessage(uint8_t type, const Bytes& body) {
    return cat({{type}, be24(body.size()), body});
}

// The extensions of a ClientHello handshake message, by type.
std::map<uint16_t, Bytes> helloExtensions(const Bytes& hello) {
    std::map<uint16_t, Bytes> out;
    size_t at = 4 + 2 + 32;
    at += 1 + hello.at(at);
    at += 2 + ((size_t(hello.at(at)) << 8) | hello.at(at + 1));
    at += 1 + hello.at(at);
    const size_t end = at + 2 + ((size_t(hello.at(at)) << 8) | hello.at(at + 1));
    at += 2;
    while (at + 4 <= end) {
        const uint16_t type = static_cast<uint16_t>(hello[at] << 8 | hello[at + 1]);
        const size_t length = (size_t(hello[at + 2]) << 8) | hello[at + 3];
        out[type] = Bytes(hello.begin() + static_cast<ptrdiff_t>(at + 4),
                          hello.begin() + static_cast<ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return out;
}

// The key shares of a ClientHello, in order.
std::vector<std::pair<uint16_t, Bytes>> helloKeyShares(const Bytes& hello) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    const Bytes ext = helloExtensions(hello).at(0x0033);
    for (size_t at = 2; at + 4 <= ext.size();) {
        const size_t length = (size_t(ext[at + 2]) << 8) | ext[at + 3];
        out.emplace_back(static_cast<uint16_t>(ext[at] << 8 | ext[at + 1]),
                         Bytes(ext.begin() + static_cast<ptrdiff_t>(at + 4),
                               ext.begin() + static_cast<ptrdiff_t>(at + 4 + length)));
        at += 4 + length;
    }
    return out;
}

// GREASE code points (RFC 8701) are 0x?a?a with both bytes equal.
bool isGrease(uint16_t value) {
    return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff);
}

// The key shares of a ClientHello without its GREASE entries, in order.
std::vector<std::pair<uint16_t, Bytes>> realKeyShares(const Bytes& hello) {
    auto shares = helloKeyShares(hello);
    std::erase_if(shares, [](const auto& share) { return isGrease(share.first); });
    return shares;
}

// The supported_groups of a ClientHello without its GREASE entries.
std::vector<uint16_t> realGroups(const Bytes& hello) {
    const Bytes ext = helloExtensions(hello).at(0x000a);
    std::vector<uint16_t> out;
    for (size_t at = 2; at + 2 <= ext.size(); at += 2) {
        const auto group = static_cast<uint16_t>(ext[at] << 8 | ext[at + 1]);
        if (!isGrease(group)) out.push_back(group);
    }
    return out;
}

Bytes x25519Shared(EVP_PKEY* own, const Bytes& peerPublic) {
    EVP_PKEY* peer =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    Bytes out(32);
    size_t n = 32;
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx, peer) <= 0 || EVP_PKEY_derive(ctx, out.data(), &n) <= 0)
        out.clear();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return out;
}

struct ScriptedOptions {
    uint16_t group = 0x001d;  // or 0x11EC
    size_t hybridShareLength = 1120;
    bool certificateRequest = false;
    bool omitCertificate = false;
    bool breakSignature = false;
    int finishedLengthDelta = 0;
    bool breakFinished = false;
    // A handshake message of type 0 in front of the flight.
    bool messageOfTypeZero = false;
    // Accept ECH: the ServerHello random ends in the confirmation for this
    // inner random (the hello answered is then the inner one).
    std::optional<Key32> echInnerRandom = std::nullopt;
    // The EncryptedExtensions' extensions.
    Bytes encryptedExtensions = {};
};

// A TLS 1.3 server written out by hand from RFC 8446, for TLS_AES_128_GCM_SHA256.
class ScriptedServer {
public:
    using Options = ScriptedOptions;
    explicit ScriptedServer(Options options = {}) : options_(options) {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 9);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key_);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("server.example"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key_, nullptr);
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        leaf_.assign(der, der + length);
        OPENSSL_free(der);
        X509_free(cert);
    }
    ~ScriptedServer() { EVP_PKEY_free(key_); }

    const Bytes& serverHelloMessage() const { return serverHello_; }

    // The ServerHello record for `clientHello` (plaintext, type 22); empty
    // when the hello carries no share of the configured group.
    Bytes answer(const Bytes& clientHello) {
        Bytes shared, share;
        for (const auto& [group, key] : helloKeyShares(clientHello)) {
            if (group != options_.group) continue;
            EVP_PKEY* eph = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
            Bytes pub(32);
            size_t n = 32;
            EVP_PKEY_get_raw_public_key(eph, pub.data(), &n);
            if (group == 0x001d) {
                shared = x25519Shared(eph, key);
                share = pub;
            } else if (key.size() == 1216) {
                Bytes ciphertext, secret;
                const std::span<const uint8_t> all(key);
                if (QVMLKEM768::encapsulate(all.first(1184), ciphertext, secret)) {
                    const Bytes classic = x25519Shared(eph, Bytes(key.end() - 32, key.end()));
                    shared = cat({secret, classic});
                    share = cat({ciphertext, pub});
                    share.resize(options_.hybridShareLength, 0x42);
                }
            }
            EVP_PKEY_free(eph);
        }
        if (shared.empty()) return {};
        const size_t sessionLength = clientHello.at(38);
        const Bytes session(clientHello.begin() + 39,
                            clientHello.begin() + 39 + static_cast<ptrdiff_t>(sessionLength));
        Bytes random(32);
        RAND_bytes(random.data(), 32);
        const Bytes extensions = cat({{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04},
                                      {0x00, 0x33},
                                      be16(share.size() + 4),
                                      be16(options_.group),
                                      be16(share.size()),
                                      share});
        serverHello_ = handshakeMessage(2, cat({{3, 3},
                                                random,
                                                {static_cast<uint8_t>(sessionLength)},
                                                session,
                                                {0x13, 0x01, 0},
                                                be16(extensions.size()),
                                                extensions}));
        if (options_.echInnerRandom) {
            std::fill(serverHello_.begin() + 30, serverHello_.begin() + 38, 0);
            const Bytes prk =
                tls13_hkdf_extract(EVP_sha256(), Bytes(32, 0), *options_.echInnerRandom);
            const Bytes confirmation = tls13_hkdf_expand_label(
                EVP_sha256(), prk, "ech accept confirmation",
                sha256Of(cat({clientHello, serverHello_})), 8);
            std::copy(confirmation.begin(), confirmation.end(), serverHello_.begin() + 30);
        }
        transcript_ = cat({clientHello, serverHello_});
        const Bytes zeros(32, 0);
        const Bytes early = tls13_hkdf_extract(EVP_sha256(), zeros, zeros);
        const Bytes derived =
            tls13_hkdf_expand_label(EVP_sha256(), early, "derived", sha256Of({}), 32);
        handshakeSecret_ = tls13_hkdf_extract(EVP_sha256(), derived, shared);
        const Bytes hash = sha256Of(transcript_);
        clientHS_ =
            tls13_hkdf_expand_label(EVP_sha256(), handshakeSecret_, "c hs traffic", hash, 32);
        serverHS_ =
            tls13_hkdf_expand_label(EVP_sha256(), handshakeSecret_, "s hs traffic", hash, 32);
        return record(22, serverHello_);
    }

    // The encrypted flight: EncryptedExtensions, [CertificateRequest],
    // Certificate, CertificateVerify, Finished, in one record.
    Bytes flight() {
        Bytes plain = handshakeMessage(
            8, cat({be16(options_.encryptedExtensions.size()), options_.encryptedExtensions}));
        if (options_.certificateRequest)
            plain = cat({plain, handshakeMessage(13, {0, 0, 6, 0, 13, 0, 2, 0x08, 0x07})});
        if (!options_.omitCertificate)
            plain = cat(
                {plain,
                 handshakeMessage(
                     11, cat({{0}, be24(leaf_.size() + 5), be24(leaf_.size()), leaf_, {0, 0}}))});
        transcript_ = cat({transcript_, plain});
        Bytes content(64, 0x20);
        const std::string_view context("TLS 1.3, server CertificateVerify");
        content.insert(content.end(), context.begin(), context.end());
        content.push_back(0);
        const Bytes hash = sha256Of(transcript_);
        content.insert(content.end(), hash.begin(), hash.end());
        Bytes signature = sign(key_, nullptr, false, content);
        if (options_.breakSignature) signature[5] ^= 1;
        const Bytes verify =
            handshakeMessage(15, cat({{0x08, 0x07}, be16(signature.size()), signature}));
        transcript_ = cat({transcript_, verify});
        const Bytes finishedKey =
            tls13_hkdf_expand_label(EVP_sha256(), serverHS_, "finished", {}, 32);
        Bytes mac = tls13_hmac(EVP_sha256(), finishedKey, sha256Of(transcript_));
        if (options_.breakFinished) mac[0] ^= 1;
        mac.resize(static_cast<size_t>(32 + options_.finishedLengthDelta), 0);
        const Bytes finished = handshakeMessage(20, mac);
        transcript_ = cat({transcript_, finished});
        plain = cat({plain, verify, finished});
        if (options_.messageOfTypeZero) plain = cat({handshakeMessage(0, {1, 2}), plain});
        return sealHandshake(plain);
    }

    // A handshake-key record of `plain` (inner type 22) under the next sequence number.
    Bytes sealHandshake(const Bytes& plain) { return seal(serverHS_, hsSeq_, plain, 22); }

    // Checks the client Finished record and derives the application keys.
    bool acceptClientFinished(const Bytes& record) {
        if (record.size() < 5) return false;
        auto plain = protect(clientHS_, 0, Bytes(record.begin(), record.begin() + 5),
                             Bytes(record.begin() + 5, record.end()), false);
        if (!plain || plain->back() != 22) return false;
        plain->pop_back();
        const Bytes finishedKey =
            tls13_hkdf_expand_label(EVP_sha256(), clientHS_, "finished", {}, 32);
        const Bytes expected =
            handshakeMessage(20, tls13_hmac(EVP_sha256(), finishedKey, sha256Of(transcript_)));
        if (*plain != expected) return false;
        const Bytes zeros(32, 0);
        const Bytes derived =
            tls13_hkdf_expand_label(EVP_sha256(), handshakeSecret_, "derived", sha256Of({}), 32);
        const Bytes master = tls13_hkdf_extract(EVP_sha256(), derived, zeros);
        const Bytes hash = sha256Of(transcript_);
        clientAP_ = tls13_hkdf_expand_label(EVP_sha256(), master, "c ap traffic", hash, 32);
        serverAP_ = tls13_hkdf_expand_label(EVP_sha256(), master, "s ap traffic", hash, 32);
        return true;
    }

    // An application-key record: `content`, then `type`, then `padding` zeros.
    Bytes sealApplication(const Bytes& content, uint8_t type = 23, size_t padding = 0) {
        Bytes plain = content;
        plain.push_back(type);
        plain.resize(plain.size() + padding, 0);
        return seal(serverAP_, apSeq_, plain, -1);
    }
    // Opens the client's application records; none when one does not open.
    std::optional<std::string> openApplication(const Bytes& records) {
        std::string out;
        for (size_t at = 0; at + 5 <= records.size();) {
            const size_t length = (size_t(records[at + 3]) << 8) | records[at + 4];
            const Bytes header(records.begin() + static_cast<ptrdiff_t>(at),
                               records.begin() + static_cast<ptrdiff_t>(at + 5));
            auto plain = protect(clientAP_, clientSeq_++, header,
                                 Bytes(records.begin() + static_cast<ptrdiff_t>(at + 5),
                                       records.begin() + static_cast<ptrdiff_t>(at + 5 + length)),
                                 false);
            if (!plain || plain->empty() || plain->back() != 23) return std::nullopt;
            out.append(plain->begin(), plain->end() - 1);
            at += 5 + length;
        }
        return out;
    }
    const Bytes& serverApplicationSecret() const { return serverAP_; }

private:
    // `type`: the inner content type to append, or -1 when `plain` ends in its own.
    static Bytes seal(const Bytes& secret, uint64_t& seq, Bytes plain, int type) {
        if (type >= 0) plain.push_back(static_cast<uint8_t>(type));
        const size_t length = plain.size() + 16;
        const Bytes header = {23, 3, 3, static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
        auto sealed = protect(secret, seq++, header, plain, true);
        return cat({header, sealed ? *sealed : Bytes{}});
    }

    Options options_;
    EVP_PKEY* key_ = nullptr;
    Bytes leaf_, serverHello_, transcript_;
    Bytes handshakeSecret_, clientHS_, serverHS_, clientAP_, serverAP_;
    uint64_t hsSeq_ = 0, apSeq_ = 0, clientSeq_ = 0;
};

std::unique_ptr<QVTLS13HandshakeEngine> makeScriptedEngine(bool hybrid = false,
                                                           uint64_t fingerprint = 0,
                                                           bool skip = false) {
    Key32 random{}, session{};
    RAND_bytes(random.data(), 32);
    RAND_bytes(session.data(), 32);
    auto engine = std::make_unique<QVTLS13HandshakeEngine>(
        "server.example", std::vector<std::string>{}, fingerprint, random, session, Key32{},
        std::nullopt, nullptr);
    engine->setOfferPostQuantumKeyShare(hybrid);
    engine->setSkipPeerAuthentication(skip);
    return engine;
}

// The engine's hello, answered by `server`: the ServerHello record, or empty.
Bytes helloTo(QVTLS13HandshakeEngine& engine, ScriptedServer& server, Bytes* hello = nullptr) {
    auto message = engine.buildClientHelloHandshakeMessage();
    if (!message) return {};
    engine.onClientHelloSent(*message);
    if (hello) *hello = *message;
    return server.answer(*message);
}

// Runs the whole handshake with the scripted server; answers whether both
// ends finished it.
bool scriptedHandshake(QVTLS13HandshakeEngine& engine, ScriptedServer& server) {
    const Bytes serverHello = helloTo(engine, server);
    if (serverHello.empty()) return false;
    if (!engine.processRecordBytes(cat({serverHello, server.flight()})) ||
        !engine.handshakeComplete())
        return false;
    auto finished = engine.buildClientFinishedRecord();
    return finished && server.acceptClientFinished(*finished) && engine.processRecordBytes({});
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(QVTLS13HandshakeEngineScripted, HybridKeyShareCompletesAndCarriesData) {
    ScriptedServer server({.group = 0x11EC});
    auto engine = makeScriptedEngine(true);
    Bytes hello;
    const Bytes serverHello = helloTo(*engine, server, &hello);
    ASSERT_FALSE(serverHello.empty()) << "no hybrid share of 1216 bytes";
    // The hybrid share first, X25519 beside it (GREASE may come before
    // both), and the group advertised first.
    const auto shares = realKeyShares(hello);
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].first, 0x11EC);
    EXPECT_EQ(shares[0].second.size(), 1216u);
    EXPECT_EQ(shares[1].first, 0x001D);
    EXPECT_EQ(shares[1].second.size(), 32u);
    const auto groups = realGroups(hello);
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups.front(), 0x11EC);

    ASSERT_TRUE(engine->processRecordBytes(cat({serverHello, server.flight()})))
        << engine->failureReason();
    ASSERT_TRUE(engine->handshakeComplete());
    EXPECT_TRUE(engine->certificateVerifyVerified());
    auto finished = engine->buildClientFinishedRecord();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(server.acceptClientFinished(*finished));
    auto records = engine->encryptApplicationData(bytesOf("ping"));
    ASSERT_TRUE(records);
    EXPECT_EQ(server.openApplication(*records), "ping");
    ASSERT_TRUE(engine->processRecordBytes(server.sealApplication(bytesOf("pong"))));
    EXPECT_EQ(text(engine->drainDecryptedAppData()), "pong");
}

TEST(QVTLS13HandshakeEngineScripted, HybridShareOfTheWrongSizeFails) {
    for (size_t length : {1119u, 1121u}) {
        SCOPED_TRACE(length);
        ScriptedServer server({.group = 0x11EC, .hybridShareLength = length});
        auto engine = makeScriptedEngine(true);
        const Bytes serverHello = helloTo(*engine, server);
        ASSERT_FALSE(serverHello.empty());
        EXPECT_FALSE(engine->processRecordBytes(serverHello));
        EXPECT_EQ(engine->stage(), 4u);
    }
}

// A hook sealing the session id leaves no room for the hybrid share, and a
// server choosing the hybrid group then holds no key the client has.
TEST(QVTLS13HandshakeEngineScripted, NoHybridShareBesideASessionIdHook) {
    Key32 random{}, session{};
    QVTLS13HandshakeEngine engine(
        "server.example", {}, 0, random, session, Key32{}, std::nullopt,
        [](const Bytes& body, size_t offset, const Key32&, const Key32&) -> std::optional<Bytes> {
            EXPECT_EQ(offset, 35u);
            return handshakeMessage(1, body);
        });
    engine.setOfferPostQuantumKeyShare(true);
    auto hello = engine.buildClientHelloHandshakeMessage();
    ASSERT_TRUE(hello);
    const auto shares = realKeyShares(*hello);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].first, 0x001D);
    const auto groups = realGroups(*hello);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), 0x11EC), 0);
}

namespace {

// The engine's log lines from its construction to the end of the scope.
class LogCapture {
public:
    LogCapture() : level_(log().currentNSLogLevel()), sections_(log().currentNSLogSection()) {
        log().setNSLogLevel(QVLogLevelTuning);
        log().setNSLogSection(QVLogSectionMitM | QVLogSectionTLSOS);
        marker_ = "engine log capture " + std::to_string(++counter_);
        log().QVLogFrom(QVLogSectionMitM, QVLogLevelWarning, "%s", marker_.c_str());
    }
    ~LogCapture() {
        log().setNSLogLevel(level_);
        log().setNSLogSection(sections_);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        bool after = false;
        for (const auto& entry : log().recentLogEntries()) {
            if (after) out.push_back(entry.message);
            if (entry.message == marker_) after = true;
        }
        return out;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    static QVLogManager& log() { return QVLogManager::sharedInstance(); }
    int64_t level_, sections_;
    std::string marker_;
    static inline int counter_ = 0;
};

// A HelloRetryRequest record for `suite`, naming `group` (none: 0) and
// carrying `cookie` (none: empty), echoing the hello's session id.
Bytes helloRetryRequest(const Bytes& clientHello, uint16_t group, const Bytes& cookie = {},
                        uint16_t suite = 0x1301) {
    static const Bytes kRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11,
                                       0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
                                       0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E,
                                       0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    const size_t sessionLength = clientHello.at(38);
    const Bytes session(clientHello.begin() + 39,
                        clientHello.begin() + 39 + static_cast<ptrdiff_t>(sessionLength));
    Bytes extensions = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    if (group) extensions = cat({extensions, {0x00, 0x33, 0x00, 0x02}, be16(group)});
    if (!cookie.empty())
        extensions =
            cat({extensions, {0x00, 0x2c}, be16(cookie.size() + 2), be16(cookie.size()), cookie});
    return record(22, handshakeMessage(2, cat({{3, 3},
                                               kRetryRandom,
                                               {static_cast<uint8_t>(sessionLength)},
                                               session,
                                               be16(suite),
                                               {0},
                                               be16(extensions.size()),
                                               extensions})));
}

// An ECH configuration for `publicKey` (X25519, HKDF-SHA256, AES-128-GCM),
// public name "ech.veyra.test".
QVECHConfig echConfiguration(const Bytes& publicKey = Bytes(32, 0x11)) {
    const Bytes name = bytesOf("ech.veyra.test");
    const Bytes contents = cat({{0x2a, 0x00, 0x20},
                                be16(32),
                                publicKey,
                                be16(4),
                                {0, 1, 0, 1, 0, static_cast<uint8_t>(name.size())},
                                name,
                                be16(0)});
    const Bytes config = cat({be16(0xfe0d), be16(contents.size()), contents});
    auto selected = QVECHConfig::selectSupportedFromConfigList(cat({be16(config.size()), config}));
    return *selected;
}

}  // namespace

// Which groups a HelloRetryRequest may ask for, with the log line of each
// refusal: P-256/P-384 always, P-521 for the Firefox and Safari shapes, never
// a group the first hello carried a share of, never none.
TEST(QVTLS13HandshakeEngineScripted, HelloRetryRequestDecision) {
    const std::string kCarried =
        "uTLS: HelloRetryRequest from server.example asked for group 0x%04x, which the first "
        "hello already carried";
    const std::string kNever =
        "uTLS: HelloRetryRequest from server.example asked for group 0x%04x, which was never "
        "offered";
    struct Case {
        uint16_t group;
        uint64_t fingerprint;
        bool hybrid;
        bool accepted;
        std::string log;  // with %04x for the group
    } cases[] = {
        {0x0018, 0, false, true, ""},
        {0x0017, 0, false, true, ""},
        {0x0017, 1, false, false, kCarried},
        {0x0019, 0, false, false, kNever},
        {0x0019, 1, false, true, ""},
        {0x0019, 2, false, true, ""},
        {0x0019, 3, false, true, ""},
        {0x001d, 0, false, false, kCarried},
        {0x001d, 1, true, false, kCarried},
        {0x11EC, 0, true, false, kCarried},
        {0x11EC, 0, false, false, kNever},
        {0x0100, 0, false, false, kNever},
        {0, 0, false, false, "uTLS: HelloRetryRequest from server.example named no group"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.group) + " fingerprint " + std::to_string(tc.fingerprint) +
                     (tc.hybrid ? " hybrid" : ""));
        LogCapture log;
        auto engine = makeScriptedEngine(tc.hybrid, tc.fingerprint);
        auto hello = engine->buildClientHelloHandshakeMessage();
        ASSERT_TRUE(hello);
        engine->onClientHelloSent(*hello);
        const Bytes cookie = bytesOf("a cookie");
        EXPECT_EQ(engine->processRecordBytes(helloRetryRequest(*hello, tc.group, cookie)),
                  tc.accepted);
        EXPECT_EQ(engine->needsHelloRetry(), tc.accepted);
        if (!tc.accepted) {
            EXPECT_EQ(engine->stage(), 4u);
            EXPECT_FALSE(engine->buildHelloRetryClientHelloHandshakeMessage());
            char expected[256];
            std::snprintf(expected, sizeof expected, tc.log.c_str(), unsigned(tc.group));
            EXPECT_TRUE(log.has(expected)) << expected;
            continue;
        }
        auto second = engine->buildHelloRetryClientHelloHandshakeMessage();
        ASSERT_TRUE(second);
        EXPECT_FALSE(engine->needsHelloRetry());
        EXPECT_EQ(engine->stage(), 1u);
        // Same random and session id; only the asked-for share, uncompressed;
        // the cookie back.
        EXPECT_EQ(Bytes(second->begin() + 6, second->begin() + 71),
                  Bytes(hello->begin() + 6, hello->begin() + 71));
        const auto shares = helloKeyShares(*second);
        ASSERT_EQ(shares.size(), 1u);
        EXPECT_EQ(shares[0].first, tc.group);
        const size_t point = tc.group == 0x0017 ? 65 : tc.group == 0x0018 ? 97 : 133;
        EXPECT_EQ(shares[0].second.size(), point);
        EXPECT_EQ(shares[0].second[0], 0x04);
        EXPECT_EQ(helloExtensions(*second).at(0x002c), cat({be16(cookie.size()), cookie}));
        EXPECT_FALSE(engine->buildHelloRetryClientHelloHandshakeMessage());
    }
}

namespace {

// The cipher suites of a ClientHello handshake message, as sent.
Bytes helloCipherSuites(const Bytes& hello) {
    const size_t at = 4 + 2 + 32 + 1 + hello.at(38);
    const size_t length = (size_t(hello.at(at)) << 8) | hello.at(at + 1);
    return Bytes(hello.begin() + static_cast<ptrdiff_t>(at + 2),
                 hello.begin() + static_cast<ptrdiff_t>(at + 2 + length));
}

std::vector<uint16_t> extensionTypes(const Bytes& hello) {
    std::vector<uint16_t> types;
    for (const auto& [type, body] : helloExtensions(hello)) types.push_back(type);
    return types;
}

}  // namespace

// Both hellos are the ClientHello builder's shape of the preset: the cipher
// suites, extensions, groups, signature schemes and key share groups the
// builder makes from the same arguments and GREASE seed. The second keeps the
// shape, with only the share the server asked for and the cookie.
TEST(QVTLS13HandshakeEngineScripted, BothHellosHaveTheBuildersShape) {
    const QVTLS13HandshakeEngine::GreaseSeed seed = {0x1a1a, 0x2a2a, 0x3a3a, 0x4a4a, 0x5a5a};
    for (uint64_t fingerprint : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(fingerprint);
        Key32 random{}, session{};
        RAND_bytes(random.data(), 32);
        RAND_bytes(session.data(), 32);
        QVTLS13HandshakeEngine engine("server.example", {"h2"}, fingerprint, random, session,
                                      Key32{}, seed, nullptr);
        engine.setOfferPostQuantumKeyShare(true);
        auto hello = engine.buildClientHelloHandshakeMessage();
        ASSERT_TRUE(hello);
        engine.onClientHelloSent(*hello);
        Key32 x25519{};
        for (const auto& [group, key] : realKeyShares(*hello))
            if (group == 0x001D && key.size() == 32)
                std::copy(key.begin(), key.end(), x25519.begin());

        QVuTLSClientHelloBuilder builder("server.example", {"h2"}, fingerprint, random, session,
                                         x25519, seed);
        builder.setPostQuantumKeyShare(Bytes(1216, 0x42));
        auto body = builder.buildClientHelloBody();
        ASSERT_TRUE(body);
        const Bytes expected = handshakeMessage(1, *body);
        EXPECT_EQ(helloCipherSuites(*hello), helloCipherSuites(expected));
        ASSERT_EQ(extensionTypes(*hello), extensionTypes(expected));
        const auto ours = helloExtensions(*hello), builders = helloExtensions(expected);
        for (uint16_t type : {0x0000, 0x000a, 0x000d, 0x0010, 0x002b})
            if (builders.count(type)) {
                EXPECT_EQ(ours.at(type), builders.at(type)) << type;
            }
        std::vector<uint16_t> ourGroups, builderGroups;
        for (const auto& share : helloKeyShares(*hello)) ourGroups.push_back(share.first);
        for (const auto& share : helloKeyShares(expected)) builderGroups.push_back(share.first);
        EXPECT_EQ(ourGroups, builderGroups);
        // The hybrid share is the engine's own, not the stand-in above.
        for (const auto& [group, key] : helloKeyShares(*hello))
            if (group == 0x11EC) {
                EXPECT_NE(key, Bytes(1216, 0x42));
            }

        const Bytes cookie = bytesOf("a cookie");
        ASSERT_TRUE(engine.processRecordBytes(helloRetryRequest(*hello, 0x0018, cookie)))
            << engine.failureReason();
        auto second = engine.buildHelloRetryClientHelloHandshakeMessage();
        ASSERT_TRUE(second);
        EXPECT_EQ(helloCipherSuites(*second), helloCipherSuites(*hello));
        // Padding comes and goes with the length, which the hybrid share's
        // absence changes.
        auto withoutPadding = [](std::vector<uint16_t> types) {
            std::erase(types, uint16_t{0x0015});
            return types;
        };
        auto types = withoutPadding(extensionTypes(*hello));
        if (std::find(types.begin(), types.end(), 0x002c) == types.end()) {
            types.push_back(0x002c);
            std::sort(types.begin(), types.end());
        }
        EXPECT_EQ(withoutPadding(extensionTypes(*second)), types);
        const auto retried = helloExtensions(*second);
        EXPECT_EQ(retried.at(0x000a), ours.at(0x000a));
        EXPECT_EQ(retried.at(0x000d), ours.at(0x000d));
        EXPECT_EQ(retried.at(0x002c), cat({be16(cookie.size()), cookie}));
        const auto shares = realKeyShares(*second);
        ASSERT_EQ(shares.size(), 1u);
        EXPECT_EQ(shares[0].first, 0x0018);
    }
}

TEST(QVTLS13HandshakeEngineScripted, HelloRetryRequestIsRefusedWithECH) {
    LogCapture log;
    auto engine = makeScriptedEngine();
    auto hello = engine->buildClientHelloHandshakeMessage();
    ASSERT_TRUE(hello);
    engine->onClientHelloSent(*hello);
    engine->setEchConfig(echConfiguration());
    EXPECT_TRUE(engine->echEnabled());
    EXPECT_FALSE(engine->processRecordBytes(helloRetryRequest(*hello, 0x0018)));
    EXPECT_FALSE(engine->needsHelloRetry());
    EXPECT_FALSE(engine->buildHelloRetryClientHelloHandshakeMessage());
    EXPECT_TRUE(
        log.has("uTLS: server.example sent a HelloRetryRequest while ECH was in use; "
                "refusing to retry, because the second ClientHello would carry the real "
                "name in the clear"));
}

// After one HelloRetryRequest, a second one and a ServerHello with another
// suite both end the handshake.
TEST(QVTLS13HandshakeEngineScripted, OnlyOneHelloRetryRequestAndTheSameSuite) {
    MemoryServer openssl("EC");
    openssl.setGroups("P-384");
    auto engine = makeEngine(false);
    auto hello = engine->buildClientHelloHandshakeMessage();
    ASSERT_TRUE(hello);
    engine->onClientHelloSent(*hello);
    openssl.feed(record(22, *hello));
    ASSERT_EQ(openssl.accept(), 0);
    const Bytes retry = openssl.drain();
    ASSERT_TRUE(engine->processRecordBytes(retry));
    ASSERT_TRUE(engine->buildHelloRetryClientHelloHandshakeMessage());
    {
        LogCapture log;
        auto again = makeEngine(false);
        auto first = again->buildClientHelloHandshakeMessage();
        again->onClientHelloSent(*first);
        ASSERT_TRUE(again->processRecordBytes(helloRetryRequest(*first, 0x0018, {}, 0x1301)));
        ASSERT_TRUE(again->buildHelloRetryClientHelloHandshakeMessage());
        EXPECT_FALSE(again->processRecordBytes(helloRetryRequest(*first, 0x0018, {}, 0x1302)));
        EXPECT_TRUE(
            log.has("uTLS: server.example changed cipher suite after its HelloRetryRequest"));
    }
    LogCapture log;
    EXPECT_FALSE(engine->processRecordBytes(retry));
    EXPECT_EQ(engine->stage(), 4u);
    EXPECT_TRUE(log.has("uTLS: server.example sent a second HelloRetryRequest"));
}

TEST(QVTLS13HandshakeEngineScripted, UnsupportedSuiteFails) {
    LogCapture log;
    auto engine = makeScriptedEngine();
    auto hello = engine->buildClientHelloHandshakeMessage();
    engine->onClientHelloSent(*hello);
    EXPECT_FALSE(engine->processRecordBytes(helloRetryRequest(*hello, 0x0018, {}, 0x1304)));
    EXPECT_EQ(engine->stage(), 4u);
    EXPECT_TRUE(log.has("uTLS: unsupported TLS cipher 0x1304 for server.example"));
}

// ChangeCipherSpec records anywhere are dropped; a ServerHello may come in
// an application-data record; the flight may arrive a byte at a time.
TEST(QVTLS13HandshakeEngineScripted, RecordIntakeForms) {
    const Bytes ccs = {20, 3, 3, 0, 1, 1};
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& serverHello, const Bytes& flight)> arrange;
        bool byteByByte;
    } cases[] = {
        {"ChangeCipherSpec around and between",
         [&](const Bytes& sh, const Bytes& f) {
             return cat({ccs, sh, ccs, ccs, f, ccs});
         },
         false},
        {"ServerHello as application data",
         [](const Bytes& sh, const Bytes& f) {
             Bytes wrapped = sh;
             wrapped[0] = 23;
             return cat({wrapped, f});
         },
         false},
        {"one byte at a time",
         [&](const Bytes& sh, const Bytes& f) {
             return cat({sh, ccs, f});
         },
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedServer server;
        auto engine = makeScriptedEngine();
        const Bytes serverHello = helloTo(*engine, server);
        ASSERT_FALSE(serverHello.empty());
        const Bytes input = tc.arrange(serverHello, server.flight());
        if (tc.byteByByte) {
            for (uint8_t b : input) ASSERT_TRUE(engine->processRecordBytes(Bytes{b}));
        } else {
            ASSERT_TRUE(engine->processRecordBytes(input)) << engine->failureReason();
        }
        EXPECT_TRUE(engine->handshakeComplete());
        auto finished = engine->buildClientFinishedRecord();
        ASSERT_TRUE(finished);
        EXPECT_TRUE(server.acceptClientFinished(*finished));
    }
}

// Records behind the server's Finished wait in the buffer for the client
// Finished: the owner either lets the engine open them or takes them.
TEST(QVTLS13HandshakeEngineScripted, RecordsAfterTheServerFinishedWait) {
    for (bool take : {false, true}) {
        SCOPED_TRACE(take ? "taken" : "opened");
        ScriptedServer server;
        auto engine = makeScriptedEngine();
        const Bytes serverHello = helloTo(*engine, server);
        const Bytes flight = server.flight();
        const Bytes tail = {23, 3,  3,  0,  20, 1,  2,  3,  4,  5,  6,  7, 8,
                            9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        ASSERT_TRUE(engine->processRecordBytes(cat({serverHello, flight})));
        // Arrives after the Finished: kept, whatever it holds.
        ASSERT_TRUE(engine->processRecordBytes(tail));
        ASSERT_TRUE(engine->handshakeComplete());
        EXPECT_EQ(engine->stage(), 1u);
        if (take) {
            EXPECT_EQ(engine->takeUnconsumedBytes(), tail);
            EXPECT_FALSE(engine->takeUnconsumedBytes());
            continue;
        }
        auto finished = engine->buildClientFinishedRecord();
        ASSERT_TRUE(finished && server.acceptClientFinished(*finished));
        EXPECT_FALSE(engine->buildClientFinishedRecord());
        // The garbage record is opened with the application keys, and fails.
        EXPECT_FALSE(engine->processRecordBytes({}));
        EXPECT_EQ(engine->stage(), 4u);
    }
    // And a record the server sealed with its application keys opens.
    ScriptedServer server;
    auto engine = makeScriptedEngine();
    const Bytes serverHello = helloTo(*engine, server);
    ASSERT_TRUE(engine->processRecordBytes(cat({serverHello, server.flight()})));
    auto finished = engine->buildClientFinishedRecord();
    ASSERT_TRUE(finished && server.acceptClientFinished(*finished));
    // (sealed after the client Finished here, delivered as if it had come with the flight)
    ASSERT_TRUE(engine->processRecordBytes(server.sealApplication(bytesOf("early"))));
    EXPECT_EQ(text(engine->drainDecryptedAppData()), "early");
}

// The application-record transform sees every application-data record of
// the handshake; what it returns is opened in the record's place.
TEST(QVTLS13HandshakeEngineScripted, ApplicationRecordTransform) {
    ScriptedServer server;
    auto engine = makeScriptedEngine();
    int calls = 0;
    engine->setHandshakeApplicationRecordTransform(
        [&calls](std::span<const uint8_t> body) -> std::optional<Bytes> {
            ++calls;
            // Four bytes of the owner's own in front of each protected body.
            if (body.size() < 4 ||
                !std::equal(body.begin(), body.begin() + 4, bytesOf("AUTH").begin()))
                return std::nullopt;
            return Bytes(body.begin() + 4, body.end());
        });
    const Bytes serverHello = helloTo(*engine, server);
    Bytes flight = server.flight();
    Bytes tagged = cat({{23, 3, 3},
                        be16(flight.size() - 5 + 4),
                        bytesOf("AUTH"),
                        Bytes(flight.begin() + 5, flight.end())});
    ASSERT_TRUE(engine->processRecordBytes(cat({serverHello, tagged}))) << engine->failureReason();
    EXPECT_TRUE(engine->handshakeComplete());
    EXPECT_EQ(calls, 1);
}

// The encrypted flight: what passes, what fails, with the log lines.
TEST(QVTLS13HandshakeEngineScripted, ServerFlightCases) {
    struct Case {
        const char* name;
        ScriptedOptions options;
        bool skip;
        bool completes;
        bool certificateVerifyVerified;
        std::string log;
    } cases[] = {
        {"a CertificateRequest is ignored", {.certificateRequest = true}, false, true, true, ""},
        {"no Certificate: the CertificateVerify counts as invalid",
         {.omitCertificate = true},
         false,
         false,
         false,
         "uTLS: server CertificateVerify did not validate for server.example"},
        {"a broken signature",
         {.breakSignature = true},
         false,
         false,
         false,
         "uTLS: server CertificateVerify did not validate for server.example"},
        {"a broken signature, peer authentication off",
         {.breakSignature = true},
         true,
         true,
         false,
         "uTLS: server CertificateVerify did not validate for server.example (ignored, peer "
         "authentication is disabled)"},
        {"a Finished one byte short",
         {.finishedLengthDelta = -1},
         true,
         false,
         true,
         "uTLS: server Finished length mismatch for server.example"},
        {"a Finished that does not match",
         {.breakFinished = true},
         true,
         false,
         true,
         "uTLS: server Finished verify failed for server.example"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LogCapture log;
        ScriptedServer server(tc.options);
        auto engine = makeScriptedEngine(false, 0, tc.skip);
        const Bytes serverHello = helloTo(*engine, server);
        EXPECT_EQ(engine->processRecordBytes(cat({serverHello, server.flight()})), tc.completes)
            << engine->failureReason();
        EXPECT_EQ(engine->handshakeComplete(), tc.completes);
        EXPECT_EQ(engine->certificateVerifyVerified(), tc.certificateVerifyVerified);
        EXPECT_EQ(engine->stage(), tc.completes ? 1u : 4u);
        if (!tc.log.empty()) {
            EXPECT_TRUE(log.has(tc.log)) << tc.log;
        }
    }
}

// A message type outside 1..20 stops the flight where it is: no failure,
// no progress.
TEST(QVTLS13HandshakeEngineScripted, AMessageOfTypeZeroStopsTheFlight) {
    ScriptedServer server({.messageOfTypeZero = true});
    auto engine = makeScriptedEngine();
    const Bytes serverHello = helloTo(*engine, server);
    EXPECT_TRUE(engine->processRecordBytes(cat({serverHello, server.flight()})));
    EXPECT_FALSE(engine->handshakeComplete());
    EXPECT_EQ(engine->stage(), 2u);
    EXPECT_TRUE(engine->processRecordBytes(server.sealHandshake(handshakeMessage(8, {0, 0}))));
    EXPECT_FALSE(engine->handshakeComplete());
}

// The certificate check after the handshake: each refusal with its code.
TEST(QVTLS13HandshakeEngineScripted, CertificateCheckCodes) {
    trustTestCA();
    struct Case {
        const char* name;
        ScriptedOptions options;
        int64_t code;
    } cases[] = {
        {"no certificate", {.omitCertificate = true}, 1},
        {"CertificateVerify invalid", {.breakSignature = true}, 11},
        // Self-signed and not in the trust store: the trust evaluation's own.
        {"untrusted", {}, 10},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedServer server(tc.options);
        auto engine = makeScriptedEngine(false, 0, true);
        const Bytes serverHello = helloTo(*engine, server);
        ASSERT_TRUE(engine->processRecordBytes(cat({serverHello, server.flight()})));
        QVError error;
        EXPECT_FALSE(engine->verifyServerCertificate("server.example", false, &error));
        EXPECT_EQ(error.code, tc.code);
        EXPECT_EQ(error.domain, tc.code == 10 ? QVSSLUtilsOpenSSLTrustErrorDomain : "QVuTLS");
        if (tc.code == 1) {
            EXPECT_EQ(error.message, "No peer certificate");
        }
        if (tc.code == 11) {
            EXPECT_EQ(error.message, "Server CertificateVerify missing or invalid");
        }
        LogCapture log;
        EXPECT_TRUE(engine->verifyServerCertificate("server.example", true, nullptr));
        EXPECT_TRUE(log.has("uTLS: certificate verification skipped for server.example"));
    }
}

TEST(QVTLS13HandshakeEngineScripted, AlertsEndTheHandshakeAndStageFourIsFinal) {
    LogCapture log;
    ScriptedServer server;
    auto engine = makeScriptedEngine();
    const Bytes serverHello = helloTo(*engine, server);
    ASSERT_TRUE(engine->processRecordBytes(serverHello));
    EXPECT_FALSE(engine->processRecordBytes(Bytes{21, 3, 3, 0, 2, 2, 40, 22, 3}));
    EXPECT_TRUE(log.has("uTLS: alert lvl=2 desc=40 for server.example"));
    EXPECT_EQ(engine->stage(), 4u);
    // Nothing more is taken in: the buffer holds what it held.
    const auto before = engine->takeUnconsumedBytes();
    EXPECT_FALSE(engine->processRecordBytes(server.flight()));
    EXPECT_FALSE(engine->processHandshakeRecord(Bytes{1, 2, 3}, 22));
    EXPECT_FALSE(engine->takeUnconsumedBytes());
    EXPECT_TRUE(before.has_value());
    EXPECT_FALSE(engine->encryptApplicationData(bytesOf("x")));
    EXPECT_FALSE(engine->buildClientFinishedRecord());
}

TEST(QVTLS13HandshakeEngineScripted, ProcessHandshakeRecordFramesTheBody) {
    ScriptedServer server;
    auto engine = makeScriptedEngine();
    const Bytes serverHello = helloTo(*engine, server);
    ASSERT_TRUE(
        engine->processHandshakeRecord(Bytes(serverHello.begin() + 5, serverHello.end()), 22));
    EXPECT_EQ(engine->stage(), 2u);
    EXPECT_TRUE(engine->serverRandom().has_value());
    const Bytes flight = server.flight();
    ASSERT_TRUE(engine->processHandshakeRecord(Bytes(flight.begin() + 5, flight.end()), 23));
    EXPECT_TRUE(engine->handshakeComplete());
}

// --- the application phase

TEST(QVTLS13HandshakeEngineScripted, ApplicationWriteCutsInto16383BytePieces) {
    ScriptedServer server;
    auto engine = makeScriptedEngine();
    EXPECT_FALSE(engine->encryptApplicationData(bytesOf("too early")));
    ASSERT_TRUE(scriptedHandshake(*engine, server));
    struct Case {
        size_t size;
        std::vector<size_t> bodies;  // protected body length of each record
    } cases[] = {
        {0, {17}}, {1, {18}}, {16383, {16400}}, {16384, {16400, 18}}, {40000, {16400, 16400, 7251}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.size);
        Bytes data(tc.size);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        auto records = engine->encryptApplicationData(data);
        ASSERT_TRUE(records);
        std::vector<size_t> bodies;
        for (size_t at = 0; at + 5 <= records->size();) {
            const size_t length = (size_t((*records)[at + 3]) << 8) | (*records)[at + 4];
            EXPECT_EQ((*records)[at], 23);
            bodies.push_back(length);
            at += 5 + length;
        }
        EXPECT_EQ(bodies, tc.bodies);
        EXPECT_EQ(server.openApplication(*records), std::string(data.begin(), data.end()));
    }
}

TEST(QVTLS13HandshakeEngineScripted, ApplicationReadRules) {
    struct Case {
        const char* name;
        std::function<Bytes(ScriptedServer&)> records;
        bool ok;
        std::string data;
        bool closeNotify = false;
    } cases[] = {
        {"padding is stripped",
         [](ScriptedServer& s) { return s.sealApplication(bytesOf("padded"), 23, 100); }, true,
         "padded"},
        {"a protected body of 16640 bytes opens",
         [](ScriptedServer& s) { return s.sealApplication(bytesOf("big"), 23, 16640 - 16 - 4); },
         true, "big"},
        {"a protected body of 16641 bytes fails",
         [](ScriptedServer& s) { return s.sealApplication(bytesOf("big"), 23, 16641 - 16 - 4); },
         false, ""},
        {"a NewSessionTicket is discarded",
         [](ScriptedServer& s) {
             return cat({s.sealApplication(handshakeMessage(4, Bytes(20, 1)), 22),
                         s.sealApplication(bytesOf("after"))});
         },
         true, "after"},
        {"an empty data record yields nothing",
         [](ScriptedServer& s) {
             return cat({s.sealApplication({}), s.sealApplication(bytesOf("x"))});
         },
         true, "x"},
        {"close_notify ends the connection",
         [](ScriptedServer& s) {
             return cat({s.sealApplication(bytesOf("last")), s.sealApplication({1, 0}, 21),
                         s.sealApplication(bytesOf("never"))});
         },
         false, "last", true},
        {"another alert ends it",
         [](ScriptedServer& s) {
             return s.sealApplication({2, 80}, 21);
         },
         false, ""},
        {"an unknown inner type ends it",
         [](ScriptedServer& s) { return s.sealApplication(bytesOf("x"), 24); }, false, ""},
        {"a record of zeros only ends it",
         [](ScriptedServer& s) {
             Bytes r = s.sealApplication({}, 0, 3);
             return r;
         },
         false, ""},
        {"a KeyUpdate is discarded; records under the new keys fail",
         [](ScriptedServer& s) {
             const Bytes update = handshakeMessage(24, {0});
             const Bytes secret = tls13_hkdf_expand_label(EVP_sha256(), s.serverApplicationSecret(),
                                                          "traffic upd", {}, 32);
             Bytes plain = bytesOf("new keys");
             plain.push_back(23);
             const Bytes header = {23, 3, 3, 0, static_cast<uint8_t>(plain.size() + 16)};
             return cat(
                 {s.sealApplication(update, 22), header, *protect(secret, 0, header, plain, true)});
         },
         false, ""},
        {"a record that is not application data ends it",
         [](ScriptedServer& s) {
             Bytes r = s.sealApplication(bytesOf("x"));
             r[0] = 22;
             return r;
         },
         false, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedServer server;
        auto engine = makeScriptedEngine();
        ASSERT_TRUE(scriptedHandshake(*engine, server));
        EXPECT_EQ(engine->processRecordBytes(tc.records(server)), tc.ok);
        EXPECT_EQ(text(engine->drainDecryptedAppData()), tc.data);
        EXPECT_EQ(engine->stage(), tc.ok ? 3u : 4u);
        EXPECT_EQ(engine->closeNotifyReceived(), tc.closeNotify);
    }
}

TEST(QVTLS13HandshakeEngineScripted, DecryptApplicationRecordReportsNothing) {
    ScriptedServer server;
    auto engine = makeScriptedEngine();
    ASSERT_TRUE(scriptedHandshake(*engine, server));
    EXPECT_EQ(engine->decryptApplicationRecord(server.sealApplication(bytesOf("one"))),
              bytesOf("one"));
    EXPECT_FALSE(engine->decryptApplicationRecord(Bytes(21, 23)));
    EXPECT_FALSE(engine->decryptApplicationRecord(server.sealApplication({2, 80}, 21)));
    // Neither failure ended the connection; the sequence moved on with each try.
    EXPECT_EQ(engine->stage(), 3u);
    EXPECT_EQ(engine->decryptApplicationRecord(server.sealApplication(bytesOf("three"))),
              bytesOf("three"));
}

// --- server authentication, alone

TEST(QVTLS13HandshakeEngine, ParsesCertificateEntries) {
    const Bytes a = {0x30, 1, 2}, b = {0x30, 4};
    auto entry = [](const Bytes& der, const Bytes& ext) {
        return cat({be24(der.size()), der, be16(ext.size()), ext});
    };
    auto message = [](const Bytes& context, const Bytes& list) {
        return cat({{static_cast<uint8_t>(context.size())}, context, be24(list.size()), list});
    };
    struct Case {
        const char* name;
        Bytes body;
        std::vector<Bytes> chain;
    } cases[] = {
        {"two entries", message({}, cat({entry(a, {}), entry(b, {0, 5, 0, 0})})), {a, b}},
        {"a request context", message({7, 7}, entry(a, {})), {a}},
        {"an empty list", message({}, {}), {}},
        {"too short", {0, 0, 0}, {}},
        {"a list longer than the body", cat({{0}, be24(100), entry(a, {})}), {}},
        {"an empty certificate ends the walk",
         message({}, cat({entry(a, {}), entry({}, {}), entry(b, {})})),
         {a}},
        {"extensions past the list end the walk",
         message({}, cat({entry(a, {}), be24(b.size()), b, be16(9), Bytes{1}})),
         {a}},
        {"a certificate past the list ends the walk",
         message({}, cat({entry(a, {}), be24(50), b})),
         {a}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(QVTLS13HandshakeEngine::parseCertificateEntriesFromMessageBody(tc.body),
                  tc.chain);
    }
}

TEST(QVTLS13HandshakeEngine, VerifiesCertificateVerifyBodies) {
    MemoryServer rsa("RSA");
    unsigned char* der = nullptr;
    EVP_PKEY* key = rsa.key();
    // A leaf for the RSA key: the MemoryServer's own certificate.
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_set_pubkey(cert, key);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_sign(cert, key, EVP_sha256());
    const int length = i2d_X509(cert, &der);
    const Bytes leaf(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    const Bytes hash(32, 0x5a);
    Bytes content(64, 0x20);
    const std::string_view context("TLS 1.3, server CertificateVerify");
    content.insert(content.end(), context.begin(), context.end());
    content.push_back(0);
    content.insert(content.end(), hash.begin(), hash.end());
    auto body = [](uint16_t scheme, const Bytes& signature) {
        return cat({be16(scheme), be16(signature.size()), signature});
    };
    const Bytes pss = sign(key, EVP_sha256(), true, content);
    // PSS with a 20-byte salt instead of the digest's 32.
    Bytes shortSalt;
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20);
        size_t n = 0;
        EVP_DigestSign(ctx, nullptr, &n, content.data(), content.size());
        shortSalt.resize(n);
        EVP_DigestSign(ctx, shortSalt.data(), &n, content.data(), content.size());
        EVP_MD_CTX_free(ctx);
    }
    Bytes lengthShort = body(0x0804, pss);
    lengthShort[3] -= 1;
    struct Case {
        const char* name;
        Bytes body;
        Bytes hash;
        bool valid;
    } cases[] = {
        {"rsa_pss_rsae_sha256", body(0x0804, pss), hash, true},
        {"rsa_pss_pss_sha256 with an RSA key", body(0x0809, pss), hash, true},
        {"rsa_pkcs1_sha256", body(0x0401, sign(key, EVP_sha256(), false, content)), hash, true},
        {"another transcript", body(0x0804, pss), Bytes(32, 0x5b), false},
        {"a salt of 20 bytes", body(0x0804, shortSalt), hash, false},
        {"a signature length one short", lengthShort, hash, false},
        {"ecdsa scheme for an RSA key", body(0x0403, pss), hash, false},
        {"ed448", body(0x0808, pss), hash, false},
        {"no hash", body(0x0804, pss), {}, false},
        {"a body of three bytes", {8, 4, 0}, hash, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(QVTLS13HandshakeEngine::verifyCertificateVerifySignature(tc.body, leaf, tc.hash),
                  tc.valid);
    }
    EXPECT_FALSE(QVTLS13HandshakeEngine::verifyCertificateVerifySignature(body(0x0804, pss),
                                                                          Bytes{0x30, 0}, hash));
    LogCapture log;
    QVTLS13HandshakeEngine::verifyCertificateVerifySignature(body(0x0808, pss), leaf, hash);
    QVTLS13HandshakeEngine::verifyCertificateVerifySignature(body(0x0403, pss), leaf, hash);
    EXPECT_TRUE(log.has("uTLS: unsupported CertificateVerify scheme 0x0808"));
    EXPECT_TRUE(log.has("uTLS: CertificateVerify scheme 0x0403 does not match the leaf key type"));
}

// --- Encrypted Client Hello

namespace {

bool echOracleInstalled() {
    return nodeoracle::installed({"@hpke/core", "@hpke/dhkem-x25519", "@hpke/chacha20poly1305"});
}

// The server name of a ClientHello handshake message, empty without one.
std::string serverNameOf(const Bytes& hello) {
    const auto extensions = helloExtensions(hello);
    auto it = extensions.find(0x0000);
    if (it == extensions.end() || it->second.size() < 5) return {};
    return std::string(it->second.begin() + 5, it->second.end());
}

// The inner ClientHello as a server rebuilds it from the encoded one.
Bytes innerAsTheServerSees(const Bytes& encoded, const Bytes& outerSessionId) {
    const size_t suites = (size_t(encoded[35]) << 8) | encoded[36];
    const size_t extensions = (size_t(encoded[39 + suites]) << 8) | encoded[40 + suites];
    const Bytes body =
        cat({Bytes(encoded.begin(), encoded.begin() + 34),
             {32},
             outerSessionId,
             Bytes(encoded.begin() + 35,
                   encoded.begin() + 35 + static_cast<ptrdiff_t>(suites + extensions + 6))});
    return handshakeMessage(1, body);
}

struct SealedECH {
    Bytes outer;         // the outer ClientHello handshake message
    Bytes encodedInner;  // what the server opens from it
    uint16_t kdf = 0, aead = 0;
    uint8_t configId = 0;
};

// The engine's outer hello, opened by the independent HPKE receiver with
// `priv`; none when it does not open.
std::optional<SealedECH> openECH(const Bytes& outer, const Bytes& priv, const QVECHConfig& config) {
    SealedECH result{outer, {}, 0, 0, 0};
    const Bytes ech = helloExtensions(outer).at(0xfe0d);
    if (ech.size() < 42 || ech[0] != 0 || ech[6] != 0 || ech[7] != 32) return std::nullopt;
    result.kdf = static_cast<uint16_t>(ech[1] << 8 | ech[2]);
    result.aead = static_cast<uint16_t>(ech[3] << 8 | ech[4]);
    result.configId = ech[5];
    const Bytes enc(ech.begin() + 8, ech.begin() + 40);
    const size_t payloadLength = (size_t(ech[40]) << 8) | ech[41];
    if (ech.size() != 42 + payloadLength) return std::nullopt;
    const Bytes payload(ech.begin() + 42, ech.end());
    // The AAD: the outer body with the payload zeroed.
    Bytes aad(outer.begin() + 4, outer.end());
    auto at = std::search(aad.begin(), aad.end(), payload.begin(), payload.end());
    if (at == aad.end()) return std::nullopt;
    std::fill(at, at + static_cast<ptrdiff_t>(payload.size()), 0);
    Bytes info = bytesOf("tls ech");
    info.push_back(0);
    info.insert(info.end(), config.rawBytes().begin(), config.rawBytes().end());
    const nlohmann::json request = {
        {"op", "open"},
        {"aead", result.aead},
        {"priv", QVUtils::hexStringOfData(priv)},
        {"enc", QVUtils::hexStringOfData(enc)},
        {"info", QVUtils::hexStringOfData(info)},
        {"messages",
         {{{"aad", QVUtils::hexStringOfData(aad)}, {"ct", QVUtils::hexStringOfData(payload)}}}}};
    auto answer =
        nodeoracle::ask("QVNetKit/transports/hpke_oracle.mjs", nlohmann::json::array({request}));
    if (!answer || !answer->is_array() || answer->size() != 1) return std::nullopt;
    const auto& opened = (*answer)[0]["opened"];
    if (!opened.is_array() || opened.size() != 1 || !opened[0].is_string()) return std::nullopt;
    result.encodedInner = QVUtils::dataFromHexString(opened[0].get<std::string>());
    if (result.encodedInner.size() + 16 != payloadLength) return std::nullopt;
    return result;
}

// A fresh receiver key pair from the independent implementation.
std::optional<std::pair<Bytes, Bytes>> receiverKeyPair() {
    auto answer = nodeoracle::ask("QVNetKit/transports/hpke_oracle.mjs",
                                  nlohmann::json::array({{{"op", "generate"}}}));
    if (!answer || !answer->is_array() || answer->size() != 1 || !(*answer)[0].contains("priv"))
        return std::nullopt;
    return std::make_pair(QVUtils::dataFromHexString((*answer)[0]["priv"].get<std::string>()),
                          QVUtils::dataFromHexString((*answer)[0]["pub"].get<std::string>()));
}

std::unique_ptr<QVTLS13HandshakeEngine> makeECHEngine(const QVECHConfig& config,
                                                      const Key32& innerRandom,
                                                      const std::string& publicName = "") {
    auto engine = makeScriptedEngine();
    engine->setEchConfig(config);
    engine->setEchPublicName(publicName);
    engine->setECHInnerRandom(innerRandom);
    return engine;
}

}  // namespace

// The outer hello names the public name (or the override), carries the
// configuration's suite and id, and a payload that opens, under the outer
// body as AAD, to the inner hello with the inner random and the real name.
TEST(QVTLS13HandshakeEngineECH, TheOuterHelloCarriesTheSealedInner) {
    if (!echOracleInstalled()) GTEST_SKIP() << "node or the @hpke npm packages are missing";
    auto keys = receiverKeyPair();
    ASSERT_TRUE(keys);
    const QVECHConfig config = echConfiguration(keys->second);
    for (const std::string override : {"", "cover.veyra.test"}) {
        SCOPED_TRACE(override);
        Key32 innerRandom;
        RAND_bytes(innerRandom.data(), 32);
        auto engine = makeECHEngine(config, innerRandom, override);
        EXPECT_TRUE(engine->echEnabled());
        auto outer = engine->buildClientHelloHandshakeMessage();
        ASSERT_TRUE(outer);
        EXPECT_EQ(serverNameOf(*outer), override.empty() ? "ech.veyra.test" : override);
        auto opened = openECH(*outer, keys->first, config);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->kdf, 1);
        EXPECT_EQ(opened->aead, 1);
        EXPECT_EQ(opened->configId, 0x2a);
        EXPECT_EQ(Bytes(opened->encodedInner.begin() + 2, opened->encodedInner.begin() + 34),
                  Bytes(innerRandom.begin(), innerRandom.end()));
        const Bytes inner = innerAsTheServerSees(opened->encodedInner,
                                                 Bytes(outer->begin() + 39, outer->begin() + 71));
        EXPECT_EQ(serverNameOf(inner), "server.example");
    }
}

// A server that accepts: the handshake goes on with the inner hello's
// transcript (the server's keys come from it, so the handshake only
// completes if the engine switched too).
TEST(QVTLS13HandshakeEngineECH, AcceptedECHContinuesOnTheInnerHello) {
    if (!echOracleInstalled()) GTEST_SKIP() << "node or the @hpke npm packages are missing";
    auto keys = receiverKeyPair();
    ASSERT_TRUE(keys);
    const QVECHConfig config = echConfiguration(keys->second);
    Key32 innerRandom;
    RAND_bytes(innerRandom.data(), 32);
    auto engine = makeECHEngine(config, innerRandom);
    auto outer = engine->buildClientHelloHandshakeMessage();
    ASSERT_TRUE(outer);
    engine->onClientHelloSent(*outer);
    auto opened = openECH(*outer, keys->first, config);
    ASSERT_TRUE(opened);
    const Bytes inner =
        innerAsTheServerSees(opened->encodedInner, Bytes(outer->begin() + 39, outer->begin() + 71));
    ScriptedServer server({.echInnerRandom = innerRandom});
    const Bytes serverHello = server.answer(inner);
    ASSERT_FALSE(serverHello.empty());
    ASSERT_TRUE(engine->processRecordBytes(cat({serverHello, server.flight()})))
        << engine->failureReason();
    EXPECT_TRUE(engine->echAccepted());
    EXPECT_FALSE(engine->echRejected());
    EXPECT_TRUE(engine->handshakeComplete());
    auto finished = engine->buildClientFinishedRecord();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(server.acceptClientFinished(*finished));
}

// A server that does not know the configuration answers the outer hello:
// rejected, logged, and the handshake completes on the outer transcript.
TEST(QVTLS13HandshakeEngineECH, RejectedECHContinuesOnTheOuterHello) {
    LogCapture log;
    Key32 innerRandom{};
    auto engine = makeECHEngine(echConfiguration(), innerRandom);
    auto outer = engine->buildClientHelloHandshakeMessage();
    ASSERT_TRUE(outer);
    engine->onClientHelloSent(*outer);
    const Bytes retryConfigs = {0, 4, 1, 2, 3, 4};
    ScriptedServer server(
        {.encryptedExtensions = cat({{0xfe, 0x0d}, be16(retryConfigs.size()), retryConfigs})});
    const Bytes serverHello = server.answer(*outer);
    ASSERT_FALSE(serverHello.empty());
    ASSERT_TRUE(engine->processRecordBytes(cat({serverHello, server.flight()})))
        << engine->failureReason();
    EXPECT_TRUE(engine->echRejected());
    EXPECT_FALSE(engine->echAccepted());
    EXPECT_TRUE(engine->handshakeComplete());
    auto finished = engine->buildClientFinishedRecord();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(server.acceptClientFinished(*finished));
    EXPECT_TRUE(
        log.has("uTLS: ECH rejected by server.example (accept_confirmation mismatch); "
                "downgrading to outer TLS"));
    EXPECT_TRUE(
        log.has("uTLS: server.example offered ECH retry_configs (4 bytes); the configured "
                "ECHConfig may be stale. Consider refreshing."));
}
