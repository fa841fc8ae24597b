// The TLS 1.3 engine against OpenSSL's server, through memory buffers: the
// handshake with each kind of server key (the CertificateVerify checked),
// application data both ways, and refusals of broken input.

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

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "QVError.h"
#include "QVMLKEM768.h"
#include "QVSSLUtils.h"
#include "SocketTestPeers.h"
#include "tls13_hkdf.h"

namespace {

using Bytes = QVTLS13HandshakeEngine::Bytes;
using Key32 = QVTLS13HandshakeEngine::Bytes32;

// An OpenSSL TLS 1.3 server over memory BIOs with a self-signed certificate
// for `keyType` ("EC", "RSA", "ED25519").
class MemoryServer {
public:
    explicit MemoryServer(const char* keyType) {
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
    const Bytes& serverHandshakeSecret() const { return serverHandshakeSecret_; }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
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
        if (handshake[at] == 8 || handshake[at] == 11)
            kept.insert(kept.end(), handshake.begin() + static_cast<ptrdiff_t>(at),
                        handshake.begin() + static_cast<ptrdiff_t>(at + 4 + length));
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
            MemoryServer server(tc.keyType);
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
};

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
    Leaves leaves;
    ASSERT_EQ(leaves.all.size(), 4u);
    for (const auto& leaf : leaves.all) {
        for (const char* suite :
             {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
            SCOPED_TRACE(leaf.name + " / " + suite);
            PeerProgram server =
                openSSLServer(leaves.dir, leaf.cert, leaf.key, {"-tls1_3", "-ciphersuites", suite});
            ASSERT_TRUE(server.ready());
            WireClient wire(server.port());
            auto engine = makeWireEngine();
            const auto run = runHandshake(*engine, wire);
            ASSERT_TRUE(run.complete) << engine->failureReason() << server.log();
            EXPECT_EQ(run.hellos, 1);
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
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const uint16_t port = sockettest::freePort();
        PeerProgram server({"gnutls-serv", "-p", std::to_string(port), "--echo", "-a",
                            "--x509certfile=" + pki.serverCert, "--x509keyfile=" + pki.serverKey,
                            std::string("--priority=") + tc.priority},
                           port, dir.file("gnutls.log"));
        ASSERT_TRUE(server.ready());
        WireClient wire(server.port());
        auto engine = makeWireEngine();
        const auto run = runHandshake(*engine, wire);
        ASSERT_TRUE(run.complete) << engine->failureReason() << server.log();
        EXPECT_EQ(run.hellos, tc.hellos);
        EXPECT_TRUE(engine->certificateVerifyVerified());
        EXPECT_TRUE(engine->verifyServerCertificate("localhost", false));
        EXPECT_EQ(finishAndExchange(*engine, wire, "echo me\n", 8), "echo me\n");
    }
}

// The trust evaluation refuses the chain; skip-verify lets every one pass.
TEST(QVTLS13HandshakeEngineWire, CertificateCheckRefusesWrongNameExpiredAndUntrusted) {
    if (!sockettest::opensslAvailable()) GTEST_SKIP() << "no openssl";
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
