#include "QVSSLUtils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace {

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// A throw-away self-signed certificate for `name`.
CertPtr selfSigned(const char* name) {
    std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    if (!key || !cert) return nullptr;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return nullptr;
    return cert;
}

TEST(QVSSLUtils, AddressLiterals) {
    const std::pair<std::string, bool> cases[] = {
        {"192.0.2.1", true},
        {"2001:db8::1", true},
        {"fe80::1%eth0", true},  // the zone is not part of the address
        {"fe80::1%", true},
        {"[2001:db8::1]", false},
        {"192.0.2.1:443", false},
        {"example.test", false},
        {"", false},
        {std::string("192.0.2.1\0.evil.test", 20), false},
    };
    for (const auto& [text, isAddress] : cases) {
        EXPECT_EQ(QVSSLUtils::isIPAddressString(text), isAddress) << text;
    }
}

TEST(QVSSLUtils, FingerprintIsUpperCaseSHA1OfTheDERForm) {
    EXPECT_EQ(QVSSLUtils::certificateGetFingerPrint(nullptr), "");
    CertPtr cert = selfSigned("fingerprint.example.test");
    ASSERT_TRUE(cert);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    ASSERT_GT(length, 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    ASSERT_EQ(
        EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha1(), nullptr),
        1);
    OPENSSL_free(der);
    std::string expected;
    char byte[3];
    for (unsigned int i = 0; i < digestLength; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", digest[i]);
        expected += byte;
    }
    EXPECT_EQ(QVSSLUtils::certificateGetFingerPrint(cert.get()), expected);
    EXPECT_EQ(expected.size(), 40u);
}

TEST(QVSSLUtils, UntrustedOrIncompleteChainsAreRefusedWithAReason) {
    QVError error;
    EXPECT_FALSE(QVSSLUtils::verifyOpenSSLPeerCertificate(nullptr, nullptr, "a.test", &error));
    EXPECT_EQ(error.domain, QVSSLUtilsOpenSSLTrustErrorDomain);
    EXPECT_EQ(error.code, 1);

    CertPtr cert = selfSigned("self.example.test");
    ASSERT_TRUE(cert);
    EXPECT_FALSE(QVSSLUtils::verifyOpenSSLPeerCertificate(cert.get(), nullptr, "", &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_FALSE(
        QVSSLUtils::verifyOpenSSLPeerCertificate(cert.get(), nullptr, "self.example.test", &error));
    EXPECT_EQ(error.code, 10);  // no system anchor signed it
    EXPECT_FALSE(QVSSLUtils::verifyOpenSSLPeerCertificate(cert.get(), nullptr, "self.example.test",
                                                          nullptr));
}

}  // namespace

// ---- PKCS#12 -------------------------------------------------------------------------------

#include <openssl/pkcs12.h>

#include <chrono>

#include "QVUtils.h"

namespace {

struct PKCS12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using PKCS12Ptr = std::unique_ptr<PKCS12, PKCS12Free>;

std::string base64OfDER(PKCS12* p12) {
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12, &der);
    std::string text = QVUtils::base64EncodeData(std::span<const uint8_t>(der, size_t(length)));
    OPENSSL_free(der);
    return text;
}

}  // namespace

TEST(QVSSLUtils, PKCS12DigestAndBoundedKeyDerivations) {
    std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    ASSERT_TRUE(key && cert);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    ASSERT_EQ(X509_digest(cert.get(), EVP_sha1(), md, &mdLength), 1);
    const std::vector<uint8_t> sha1(md, md + mdLength);

    char pass[] = "c2d7e94a0f3b6581d4e0a9c7b2f5e163";
    auto make = [&](int rounds, int macRounds) {
        return PKCS12Ptr(PKCS12_create(pass, nullptr, key.get(), cert.get(), nullptr, 0, 0, rounds,
                                       macRounds, 0));
    };
    auto good = make(2048, 1);
    ASSERT_TRUE(good);
    const std::string text = base64OfDER(good.get());
    EXPECT_EQ(QVSSLUtils::getSHA1OfP12(text, pass), sha1);
    // Line breaks and other characters outside the alphabet are skipped.
    EXPECT_EQ(QVSSLUtils::getSHA1OfP12(text.substr(0, 40) + "\n" + text.substr(40), pass), sha1);
    EXPECT_TRUE(QVSSLUtils::getSHA1OfP12(text, "wrong").empty());
    EXPECT_TRUE(QVSSLUtils::getSHA1OfP12("not base64 of a container", pass).empty());
    EXPECT_TRUE(QVSSLUtils::getSHA1OfP12("", pass).empty());

    // A count of key derivation rounds no CA needs (each costs a hash): the
    // container is refused before any round runs. The counts are written
    // into the container after it was made, which the integrity check would
    // only notice after running them.
    auto start = std::chrono::steady_clock::now();
    auto heavyMac = make(2048, 2048);
    const ASN1_INTEGER* macRounds = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macRounds, heavyMac.get());
    ASSERT_TRUE(macRounds);
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(macRounds), 2000000000);
    EXPECT_TRUE(QVSSLUtils::getSHA1OfP12(base64OfDER(heavyMac.get()), pass).empty());
    // Without an integrity check the bags would be decrypted unchecked.
    auto noMac = make(2048, -1);
    ASSERT_TRUE(noMac);
    EXPECT_FALSE(PKCS12_mac_present(noMac.get()));
    EXPECT_TRUE(QVSSLUtils::getSHA1OfP12(base64OfDER(noMac.get()), pass).empty());
    // A guard against a hang, not a speed figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- Origin verification against real TLS servers -----------------------------------------

#include <openssl/ssl.h>
#include <sys/stat.h>

#include "SocketTestPeers.h"

namespace {

using namespace sockettest;

struct SSLFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct SSLCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// `openssl s_server` on loopback serving `certificate` (its first entry is
// the leaf) and, when given, `chain` as the further certificates it sends.
class OriginServer {
public:
    OriginServer(const TempDir& dir, const std::string& certificate, const std::string& key,
                 const std::string& chain)
        : port_(freePort()) {
        std::vector<std::string> args{
            "openssl", "s_server",  "-accept", "127.0.0.1:" + std::to_string(port_),
            "-cert",   certificate, "-key",    key,
            "-rev"};
        if (!chain.empty()) {
            args.push_back("-cert_chain");
            args.push_back(chain);
        }
        process_ = std::make_unique<Process>(args, dir.file("s_server-" + std::to_string(port_)));
        ready_ = process_->started() && waitUntil([this] { return canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// What an origin presents: its leaf and the chain as the TLS library hands
// them to a client (the leaf first). The handshake itself checks nothing.
struct Presented {
    CertPtr leaf;
    std::vector<CertPtr> chain;
    bool ok = false;
};

Presented presentedBy(uint16_t port, const std::string& serverName) {
    Presented out;
    std::unique_ptr<SSL_CTX, SSLCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    int fd = connectLoopback(port);
    if (!ctx || fd < 0) return out;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    if (SSL_connect(ssl.get()) == 1) {
        out.leaf.reset(SSL_get1_peer_certificate(ssl.get()));
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            X509_up_ref(c);
            out.chain.emplace_back(c);
        }
        out.ok = out.leaf != nullptr;
        SSL_shutdown(ssl.get());
    }
    ::close(fd);
    return out;
}

bool verify(const Presented& p, const std::string& peerName, QVError* error,
            bool withChain = true) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& c : p.chain) {
        if (withChain) sk_X509_push(chain, c.get());
    }
    const bool ok = QVSSLUtils::verifyOpenSSLPeerCertificate(p.leaf.get(), chain, peerName, error);
    sk_X509_free(chain);
    return ok;
}

class QVSSLUtilsOrigins : public ::testing::Test {
protected:
    void SetUp() override {
        if (!opensslAvailable()) GTEST_SKIP() << "openssl command missing";
        // The test CA is the one extra anchor of this process (SSL_CERT_FILE
        // beside the system folder); the store may have been loaded before.
        ASSERT_TRUE(pki.ok);
        QVSSLUtils::reloadTrustStore();
        std::ofstream(leafTwice) << readFile(pki.serverCert) << readFile(pki.serverCert)
                                 << readFile(pki.caCert);
    }

    const TestPKI& pki = sharedPKI();
    TempDir dir;
    std::string leafTwice = dir.file("leaf-twice.pem");
};

TEST_F(QVSSLUtilsOrigins, RefusedOriginsCarryTheirCodeAndTrustedChainsPass) {
    struct Case {
        std::string name;
        std::string certificate, key, chain;
        std::string peerName;
        std::optional<int64_t> code;  // none: trusted
    };
    const Case cases[] = {
        {"chain of the test CA", pki.serverCert, pki.serverKey, pki.caCert, "localhost", {}},
        {"the same by address", pki.serverCert, pki.serverKey, pki.caCert, "127.0.0.1", {}},
        {"the leaf sent twice", pki.serverCert, pki.serverKey, leafTwice, "localhost", {}},
        {"wrong name", pki.serverCert, pki.serverKey, pki.caCert, "wrong.example", 10},
        {"wrong address", pki.serverCert, pki.serverKey, pki.caCert, "127.0.0.2", 10},
        {"expired", pki.expiredCert, pki.serverKey, pki.caCert, "localhost", 10},
        {"self-signed", pki.selfSignedCert, pki.selfSignedKey, "", "localhost", 10},
        {"name cut by a NUL", pki.serverCert, pki.serverKey, pki.caCert,
         std::string("localhost\0.evil.example", 23), 8},
        {"no name", pki.serverCert, pki.serverKey, pki.caCert, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OriginServer origin(dir, c.certificate, c.key, c.chain);
        ASSERT_TRUE(origin.ready());
        Presented presented = presentedBy(origin.port(), "localhost");
        ASSERT_TRUE(presented.ok);
        QVError error{"untouched", -1, ""};
        const bool trusted = verify(presented, c.peerName, &error);
        EXPECT_EQ(trusted, !c.code);
        if (c.code) {
            EXPECT_EQ(error.domain, QVSSLUtilsOpenSSLTrustErrorDomain);
            EXPECT_EQ(error.code, *c.code);
        } else {
            EXPECT_EQ(error.domain, "untouched");
        }
    }
}

TEST_F(QVSSLUtilsOrigins, ALeafOfAnUnknownAuthorityNeedsItsChain) {
    // Signed by the test CA, which is in the store: the chain adds nothing.
    OriginServer origin(dir, pki.serverCert, pki.serverKey, "");
    ASSERT_TRUE(origin.ready());
    Presented presented = presentedBy(origin.port(), "localhost");
    ASSERT_TRUE(presented.ok);
    QVError error;
    EXPECT_TRUE(verify(presented, "localhost", &error, false));

    // An intermediate the store does not hold is taken from what was sent.
    const std::string interKey = dir.file("inter.key"), interCert = dir.file("inter.crt"),
                      interCSR = dir.file("inter.csr"), ext = dir.file("inter.cnf"),
                      leafKey = dir.file("leaf.key"), leafCSR = dir.file("leaf.csr"),
                      leafCert = dir.file("leaf.crt"), leafExt = dir.file("leaf.cnf");
    std::ofstream(ext) << "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n";
    std::ofstream(leafExt) << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
    auto ecRequest = [](const std::string& keyOut, const std::string& csrOut,
                        const std::string& subject) {
        return std::vector<std::string>{
            "openssl", "req",     "-newkey", "ec",   "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes",  "-keyout", keyOut,    "-out", csrOut,     "-subj",
            subject};
    };
    ASSERT_EQ(runProgram(ecRequest(interKey, interCSR, "/CN=Veyra Test Intermediate")), 0);
    ASSERT_EQ(runProgram({"openssl", "x509", "-req", "-in", interCSR, "-CA", pki.caCert, "-CAkey",
                          pki.caKey, "-CAcreateserial", "-out", interCert, "-days", "2", "-extfile",
                          ext}),
              0);
    ASSERT_EQ(runProgram(ecRequest(leafKey, leafCSR, "/CN=localhost")), 0);
    ASSERT_EQ(
        runProgram({"openssl", "x509", "-req", "-in", leafCSR, "-CA", interCert, "-CAkey", interKey,
                    "-CAcreateserial", "-out", leafCert, "-days", "2", "-extfile", leafExt}),
        0);
    OriginServer chained(dir, leafCert, leafKey, interCert);
    ASSERT_TRUE(chained.ready());
    Presented withIntermediate = presentedBy(chained.port(), "localhost");
    ASSERT_TRUE(withIntermediate.ok);
    EXPECT_TRUE(verify(withIntermediate, "localhost", &error));
    EXPECT_FALSE(verify(withIntermediate, "localhost", &error, false));
    EXPECT_EQ(error.code, 10);
}

TEST_F(QVSSLUtilsOrigins, AnAuthorityIsInstalledWhenTheStoreTrustsItOnItsOwn) {
    EXPECT_TRUE(QVSSLUtils::checkInstalledOfCertificatePath(pki.caCert));
    EXPECT_FALSE(QVSSLUtils::checkInstalledOfCertificatePath(pki.otherCACert));
    EXPECT_FALSE(QVSSLUtils::checkInstalledOfCertificatePath(pki.selfSignedCert));
    EXPECT_FALSE(QVSSLUtils::checkInstalledOfCertificatePath(dir.file("missing.pem")));
    EXPECT_FALSE(QVSSLUtils::checkInstalledOfCertificatePath(pki.caKey));  // not a certificate

    BIO* bio = BIO_new_file(pki.caCert.c_str(), "r");
    ASSERT_TRUE(bio);
    CertPtr ca(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(ca);
    unsigned char* der = nullptr;
    const int length = i2d_X509(ca.get(), &der);
    ASSERT_GT(length, 0);
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    EXPECT_TRUE(QVSSLUtils::checkCertificateInstalled(bytes));
    bytes.resize(bytes.size() / 2);
    EXPECT_FALSE(QVSSLUtils::checkCertificateInstalled(bytes));
    EXPECT_FALSE(QVSSLUtils::checkCertificateInstalled({}));

    // The authority as a profile carries it: PKCS#12 text with a passphrase.
    const std::string p12 = dir.file("ca.p12");
    ASSERT_EQ(runProgram({"openssl", "pkcs12", "-export", "-in", pki.caCert, "-inkey", pki.caKey,
                          "-out", p12, "-passout", "pass:9f1c2e7a"}),
              0);
    const std::string raw = readFile(p12);
    const std::string text = QVUtils::base64EncodeData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    EXPECT_TRUE(QVSSLUtils::checkCertificateInstalledWithP12(text, "9f1c2e7a"));
    // Padding left off, as some editors store it.
    std::string unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_TRUE(QVSSLUtils::checkCertificateInstalledWithP12(unpadded, "9f1c2e7a"));
    EXPECT_FALSE(QVSSLUtils::checkCertificateInstalledWithP12(text, "wrong"));
    EXPECT_FALSE(QVSSLUtils::checkCertificateInstalledWithP12("", "9f1c2e7a"));
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(QVSSLUtils, DigestsMatchTheirPublishedVectors) {
    EXPECT_EQ(hex(QVSSLUtils::SHA256(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(QVSSLUtils::SHA256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231, test case 2.
    EXPECT_EQ(
        hex(QVSSLUtils::HMAC_SHA256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(QVSSLUtils::HMAC_SHA256({}, {})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace

namespace {

TEST_F(QVSSLUtilsOrigins, TheAuthorityIsInstalledIntoAnNSSDatabase) {
    if (runProgram({"certutil", "-H"}) < 0) GTEST_SKIP() << "certutil missing";
    const std::string database = dir.file("nssdb");
    EXPECT_FALSE(QVSSLUtils::installInNSSDatabaseWithCertificatePath(pki.caKey, database));
    EXPECT_FALSE(
        QVSSLUtils::installInNSSDatabaseWithCertificatePath(dir.file("missing.pem"), database));
    ASSERT_TRUE(QVSSLUtils::installInNSSDatabaseWithCertificatePath(pki.caCert, database));
    // certutil itself reads it back, as a CA trusted to identify servers.
    const std::string listing = dir.file("listing");
    ASSERT_EQ(runProgram({"certutil", "-L", "-d", "sql:" + database}, listing), 0);
    const std::string text = readFile(listing);
    const auto at = text.find(QVSSLUtils::kInstalledAuthorityName);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("C,,", at), std::string::npos) << text;
}

TEST_F(QVSSLUtilsOrigins, OnlyTheCertificateReachesTheSystemStore) {
    const std::string folder = dir.file("authorities");
    std::filesystem::create_directory(folder);
    // A file holding the key beside the certificate: the key stays behind.
    const std::string both = dir.file("both.pem");
    std::ofstream(both) << readFile(pki.caKey) << readFile(pki.caCert);
    const std::string installed = folder + "/veyra-interception-ca.crt";
    EXPECT_FALSE(QVSSLUtils::installInSystemStore(pki.caKey, folder, {"true"}));
    EXPECT_FALSE(std::filesystem::exists(installed));
    ASSERT_TRUE(QVSSLUtils::installInSystemStore(both, folder, {"true"}));
    const std::string text = readFile(installed);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text, readFile(pki.caCert));
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The updater's failure is the installation's.
    EXPECT_FALSE(QVSSLUtils::installInSystemStore(both, folder, {"false"}));
    EXPECT_FALSE(std::filesystem::exists(installed));
    EXPECT_FALSE(QVSSLUtils::installInSystemStore(both, dir.file("no-such-folder"), {"true"}));
}

}  // namespace
