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
