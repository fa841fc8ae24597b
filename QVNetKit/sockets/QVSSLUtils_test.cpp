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
