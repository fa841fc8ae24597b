#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "QVLogTestSupport.h"
#include "QVSSLUtils.h"
#include "QVUtils.h"
#include "SocketTestPeers.h"

namespace {

using namespace sockettest;

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

constexpr const char* kPassphrase = "c2d7e94a0f3b6581d4e0a9c7b2f5e163";

std::string extensionText(X509* certificate, int nid) {
    int index = X509_get_ext_by_NID(certificate, nid, -1);
    if (index < 0) return "";
    X509_EXTENSION* extension = X509_get_ext(certificate, index);
    BIO* bio = BIO_new(BIO_s_mem());
    X509V3_EXT_print(bio, extension, 0, 0);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, size_t(length));
    BIO_free(bio);
    return (X509_EXTENSION_get_critical(extension) ? "critical," : "") + text;
}

int64_t validitySeconds(X509* certificate) {
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                   X509_get0_notAfter(certificate));
    return int64_t(days) * 86400 + seconds;
}

struct TemplateSpec {
    long version = 2;
    int64_t serial = 4242;
    std::vector<std::pair<int, std::string>> extensions;
};

// An origin certificate as a server would present it, signed by a CA of
// its own (the leaf does not depend on who signed the template).
CertPtr makeTemplate(const TemplateSpec& spec) {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), spec.version);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), spec.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90 * 86400);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Origin Ltd"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("www.test.local"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    for (const auto& [nid, value] : spec.extensions) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        EXPECT_NE(extension, nullptr) << value;
        if (extension) X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return cert;
}

TemplateSpec fullTemplate() {
    return {2,
            4242,
            {{NID_subject_key_identifier, "hash"},
             {NID_authority_key_identifier, "keyid:always"},
             {NID_basic_constraints, "critical,CA:TRUE"},
             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
             {NID_ext_key_usage, "serverAuth,clientAuth"},
             {NID_subject_alt_name, "DNS:www.test.local,DNS:*.test.local,IP:127.0.0.1"},
             {NID_crl_distribution_points, "URI:http://crl.test.local/a.crl"}}};
}

class QVSSLUtilsCA : public ::testing::Test {
protected:
    void SetUp() override {
        p12_ = QVSSLUtils::createCACertificateAndWriteP12WithPassword(kPassphrase);
        ASSERT_FALSE(p12_.empty());
        QVSSLUtils::writeP12(p12_, folder(), kPassphrase);
        caCert_.reset(QVSSLUtils::certificateFromPath(folder() + "ca.pem"));
        caKey_.reset(QVSSLUtils::pkeyFromPath(folder() + "ca.key"));
        ASSERT_TRUE(caCert_ && caKey_);
    }
    std::string folder() const { return dir_.path() + "/"; }

    // Issues a leaf for the template under `stem` and reads it back.
    CertPtr issue(X509* origin, const std::string& stem, int64_t serial) {
        EXPECT_TRUE(QVSSLUtils::createSignCertificateOf(origin, caCert_.get(), caKey_.get(),
                                                        folder(), stem, serial));
        return CertPtr(QVSSLUtils::certificateFromPath(folder() + stem + ".pem"));
    }

    TempDir dir_;
    std::string p12_;
    CertPtr caCert_;
    KeyPtr caKey_;
};

TEST_F(QVSSLUtilsCA, MadeCAHasTheDocumentedShape) {
    X509* ca = caCert_.get();
    EXPECT_EQ(X509_get_version(ca), 2);
    const int64_t serial = QVSSLUtils::certificateGetSerialNumber(ca);
    EXPECT_GT(serial, 0);
    EXPECT_EQ(validitySeconds(ca), 34387200);
    EXPECT_EQ(QVSSLUtils::certificateGetIssuerName(ca), "Veyra Inc.");
    EXPECT_TRUE(std::regex_match(QVSSLUtils::certificateGetSubjectName(ca),
                                 std::regex("Veyra CA [A-Z0-9]{8}")));
    EXPECT_EQ(QVSSLUtils::certificateGetCSRInfo(ca),
              "/O=Veyra Inc./CN=" + QVSSLUtils::certificateGetSubjectName(ca));
    EXPECT_EQ(extensionText(ca, NID_basic_constraints), "critical,CA:TRUE");
    EXPECT_EQ(extensionText(ca, NID_key_usage), "critical,Certificate Sign");
    EXPECT_FALSE(extensionText(ca, NID_subject_key_identifier).empty());
    EXPECT_EQ(EVP_PKEY_get_bits(caKey_.get()), 2048);
    EXPECT_EQ(X509_check_private_key(ca, caKey_.get()), 1);
    EXPECT_EQ(X509_check_issued(ca, ca), X509_V_OK);

    struct stat st {};
    ASSERT_EQ(::stat((folder() + "ca.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Two CAs never share a name or a serial number.
    TempDir other;
    QVSSLUtils::createSSLCertificationToPath(other.path() + "/");
    CertPtr second(QVSSLUtils::certificateFromPath(other.file("ca.pem")));
    ASSERT_TRUE(second);
    EXPECT_NE(QVSSLUtils::certificateGetSubjectName(second.get()),
              QVSSLUtils::certificateGetSubjectName(ca));
    EXPECT_NE(QVSSLUtils::certificateGetSerialNumber(second.get()), serial);
}

TEST_F(QVSSLUtilsCA, OpenSSLReadsThePKCS12TextWithItsPassphraseOnly) {
    if (!opensslAvailable()) GTEST_SKIP() << "openssl not installed";
    auto der = QVUtils::base64DecodeData(p12_, false);
    ASSERT_TRUE(der);
    EXPECT_EQ(p12_.find('\n'), std::string::npos);
    const std::string container = dir_.file("ca.p12"), passFile = dir_.file("pass"),
                      wrongFile = dir_.file("wrong"), out = dir_.file("out.pem");
    std::ofstream(container, std::ios::binary)
        .write(reinterpret_cast<const char*>(der->data()), std::streamsize(der->size()));
    std::ofstream(passFile) << kPassphrase << "\n";
    std::ofstream(wrongFile) << "not-the-passphrase\n";
    EXPECT_EQ(runProgram({"openssl", "pkcs12", "-legacy", "-in", container, "-passin",
                          "file:" + passFile, "-nodes", "-out", out}),
              0);
    const std::string text = readFile(out);
    EXPECT_NE(text.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(text.find("friendlyName: SSL Certificate"), std::string::npos);
    // The same certificate as the one unpacked here.
    CertPtr fromOpenSSL(QVSSLUtils::certificateFromPath(out));
    ASSERT_TRUE(fromOpenSSL);
    EXPECT_EQ(X509_cmp(fromOpenSSL.get(), caCert_.get()), 0);
    EXPECT_NE(runProgram({"openssl", "pkcs12", "-legacy", "-in", container, "-passin",
                          "file:" + wrongFile, "-nodes", "-out", dir_.file("wrong.pem")}),
              0);

    // Packing the unpacked pair again gives text for the same certificate.
    const std::string again = QVSSLUtils::convertCACert(caCert_.get(), caKey_.get(), "other");
    EXPECT_EQ(QVSSLUtils::getSHA1OfP12(again, "other"),
              QVSSLUtils::getSHA1OfCertificate(caCert_.get()));
    EXPECT_EQ(QVSSLUtils::getSHA1OfP12(p12_, kPassphrase),
              QVSSLUtils::getSHA1OfCertificate(caCert_.get()));
}

TEST_F(QVSSLUtilsCA, PackingAKeyOfAnotherCertificateIsRefused) {
    KeyPtr stranger(QVSSLUtils::generateRSAKey());
    ASSERT_TRUE(stranger);
    qv::test::LogCapture log;
    EXPECT_EQ(QVSSLUtils::convertCACert(caCert_.get(), stranger.get(), "x"), "");
    EXPECT_TRUE(log.contains("Convert CA to P12 fail due to check private key fail."));
    EXPECT_EQ(QVSSLUtils::convertCACert(nullptr, caKey_.get(), "x"), "");
}

TEST_F(QVSSLUtilsCA, UnreadableTextOrWrongPassphraseWritesNoFiles) {
    struct Case {
        std::string text, password, message;
    } cases[] = {
        {p12_, "wrong", "Parsing PKCS#12 file fail."},
        {"", kPassphrase, "Reading PKCS#12 file from base64 fail."},
        {"bm90IGEgY29udGFpbmVy", kPassphrase, "Reading PKCS#12 file from base64 fail."},
        {p12_.substr(0, p12_.size() / 2), kPassphrase, "Reading PKCS#12 file from base64 fail."},
    };
    for (const auto& c : cases) {
        TempDir target;
        qv::test::LogCapture log;
        QVSSLUtils::writeP12(c.text, target.path() + "/", c.password);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_NE(::access(target.file("ca.key").c_str(), F_OK), 0);
        EXPECT_NE(::access(target.file("ca.pem").c_str(), F_OK), 0);
    }
    // No folder: nothing at all.
    QVSSLUtils::writeP12(p12_, "", kPassphrase);
}

TEST_F(QVSSLUtilsCA, LeafImitatesTheOriginAndOpenSSLVerifiesIt) {
    CertPtr origin = makeTemplate(fullTemplate());
    CertPtr leaf = issue(origin.get(), "AbCd1234", 77);
    ASSERT_TRUE(leaf);
    X509* l = leaf.get();
    EXPECT_EQ(X509_get_version(l), 2);
    EXPECT_EQ(QVSSLUtils::certificateGetSerialNumber(l), 77);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(l), X509_get_subject_name(origin.get())), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(l), X509_get_subject_name(caCert_.get())), 0);
    EXPECT_EQ(QVSSLUtils::certificateGetIssuerName(l), "Veyra Inc.");
    EXPECT_EQ(QVSSLUtils::certificateGetSubjectName(l), "www.test.local");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(l), X509_get0_notBefore(origin.get())), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(l), X509_get0_notAfter(origin.get())), 0);
    for (int nid : {NID_subject_alt_name, NID_key_usage, NID_ext_key_usage}) {
        EXPECT_EQ(extensionText(l, nid), extensionText(origin.get(), nid)) << OBJ_nid2sn(nid);
    }
    EXPECT_EQ(extensionText(l, NID_basic_constraints), "critical,CA:FALSE");
    EXPECT_EQ(X509_get_ext_by_NID(l, NID_subject_key_identifier, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(l, NID_crl_distribution_points, -1), -1);
    EXPECT_EQ(X509_get_ext_count(l), 5);
    const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(l);
    const ASN1_OCTET_STRING* caSubject = X509_get0_subject_key_id(caCert_.get());
    ASSERT_TRUE(authority && caSubject);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority, caSubject), 0);

    KeyPtr leafKey(QVSSLUtils::pkeyFromPath(folder() + "AbCd1234.key"));
    ASSERT_TRUE(leafKey);
    EXPECT_EQ(EVP_PKEY_get_base_id(leafKey.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(leafKey.get()), 2048);
    EXPECT_EQ(X509_check_private_key(l, leafKey.get()), 1);
    struct stat st {};
    ASSERT_EQ(::stat((folder() + "AbCd1234.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    if (!opensslAvailable()) GTEST_SKIP() << "openssl not installed";
    EXPECT_EQ(
        runProgram({"openssl", "verify", "-CAfile", folder() + "ca.pem", "-purpose", "sslserver",
                    "-verify_hostname", "www.test.local", folder() + "AbCd1234.pem"}),
        0);
}

TEST_F(QVSSLUtilsCA, LeafFieldsFollowTheTemplateTable) {
    struct Case {
        const char* what;
        TemplateSpec spec;
        int64_t serialArgument;
        int64_t serial;
        long version;
        std::string basicConstraints;
        bool verifies;
    } cases[] = {
        {"serial -1 copies the origin's", fullTemplate(), -1, 4242, 2, "critical,CA:FALSE", true},
        {"names only", {2, 9, {{NID_subject_alt_name, "DNS:a.test.local"}}}, 10, 10, 2, "", true},
        {"no extensions at all", {2, 9, {}}, 11, 11, 2, "", true},
        {"version 1 origin", {0, 9, {}}, 12, 12, 1, "", false},
        {"basic constraints without CA",
         {2, 9, {{NID_basic_constraints, "CA:FALSE"}}},
         13,
         13,
         2,
         "critical,CA:FALSE",
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string stem = "leaf" + std::to_string(n++);
        CertPtr origin = makeTemplate(c.spec);
        CertPtr leaf = issue(origin.get(), stem, c.serialArgument);
        ASSERT_TRUE(leaf) << c.what;
        EXPECT_EQ(QVSSLUtils::certificateGetSerialNumber(leaf.get()), c.serial) << c.what;
        EXPECT_EQ(X509_get_version(leaf.get()), c.version) << c.what;
        EXPECT_EQ(extensionText(leaf.get(), NID_basic_constraints), c.basicConstraints) << c.what;
        if (c.verifies && opensslAvailable()) {
            EXPECT_EQ(runProgram({"openssl", "verify", "-CAfile", folder() + "ca.pem",
                                  folder() + stem + ".pem"}),
                      0)
                << c.what;
        }
    }
}

TEST_F(QVSSLUtilsCA, LeafWithAGivenKeyUsesThatKey) {
    KeyPtr key(QVSSLUtils::generateRSAKey());
    CertPtr origin = makeTemplate(fullTemplate());
    ASSERT_TRUE(QVSSLUtils::createSignCertificateOf(origin.get(), caCert_.get(), caKey_.get(),
                                                    folder(), "given", 5, key.get()));
    CertPtr leaf(QVSSLUtils::certificateFromPath(folder() + "given.pem"));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
    // The caller still owns the key.
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST_F(QVSSLUtilsCA, UnwritableFolderIsLoggedAndWritesNothing) {
    CertPtr origin = makeTemplate(fullTemplate());
    qv::test::LogCapture log;
    EXPECT_FALSE(QVSSLUtils::createSignCertificateOf(origin.get(), caCert_.get(), caKey_.get(),
                                                     dir_.file("missing/"), "x", 1));
    EXPECT_TRUE(log.contains("Write certificate fail due to unable to write private key"));
}

TEST_F(QVSSLUtilsCA, FieldReadersAndDigests) {
    X509* ca = caCert_.get();
    const auto sha1 = QVSSLUtils::getSHA1OfCertificate(ca);
    ASSERT_EQ(sha1.size(), 20u);
    EXPECT_EQ(QVSSLUtils::certificateGetFingerPrint(ca), QVUtils::hexStringOfData(sha1));
    EXPECT_EQ(QVSSLUtils::getCNOfCertificatePath(folder() + "ca.pem"),
              QVSSLUtils::certificateGetSubjectName(ca));
    EXPECT_EQ(QVSSLUtils::getCNOfCertificatePath(dir_.file("none.pem")), "");

    const auto der = QVSSLUtils::formatCertificateDER(ca);
    const unsigned char* p = der.data();
    CertPtr back(d2i_X509(nullptr, &p, long(der.size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(X509_cmp(back.get(), ca), 0);

    // The expiry is the not-after instant, to the second.
    struct tm fields {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(ca), &fields), 1);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(QVSSLUtils::certificateGetExpiryDate(ca)),
              timegm(&fields));
    EXPECT_EQ(QVSSLUtils::certificateGetSerialNumber(nullptr), -1);
    EXPECT_EQ(QVSSLUtils::certificateGetSubjectName(nullptr), "");

    const std::vector<uint8_t> data{'h', 'e', 'l', 'l', 'o'};
    const auto signature = QVSSLUtils::calculateSignaturaDataWithKey(folder() + "ca.key", data);
    ASSERT_EQ(signature.size(), 256u);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(ca)), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EXPECT_TRUE(QVSSLUtils::calculateSignaturaDataWithKey(folder() + "ca.pem", data).empty());
}

TEST_F(QVSSLUtilsCA, ReadersRefuseWhatIsNotABoundedPEMFile) {
    const std::string garbage = dir_.file("garbage.pem"), huge = dir_.file("huge.pem"),
                      encrypted = dir_.file("encrypted.key");
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    {
        // A valid certificate behind more padding than the bound allows.
        std::ofstream out(huge);
        out << std::string(QVSSLUtils::kMaximumPEMFileSize, '\n') << readFile(folder() + "ca.pem");
    }
    BIO* bio = BIO_new_file(encrypted.c_str(), "w");
    PEM_write_bio_PrivateKey(bio, caKey_.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
    BIO_free(bio);
    struct Case {
        std::string path;
        bool key;
        std::string message;
    } cases[] = {
        {dir_.file("absent.pem"), false, "failed to read CA certificate from file."},
        {dir_.path(), false, "failed to read CA certificate from file."},
        {huge, false, "failed to read CA certificate from file."},
        {garbage, false, "failed to read CA certificate to memory."},
        {dir_.file("absent.key"), true, "failed to read CA private key from file."},
        {garbage, true, "failed to read CA private key to memory."},
        // Never a prompt for a passphrase on the terminal.
        {encrypted, true, "failed to read CA private key to memory."},
    };
    for (const auto& c : cases) {
        qv::test::LogCapture log;
        if (c.key) {
            EXPECT_EQ(QVSSLUtils::pkeyFromPath(c.path), nullptr) << c.path;
        } else {
            EXPECT_EQ(QVSSLUtils::certificateFromPath(c.path), nullptr) << c.path;
        }
        EXPECT_TRUE(log.contains(c.message)) << c.path;
    }
}

TEST_F(QVSSLUtilsCA, NeitherPassphraseNorKeyReachesTheLog) {
    qv::test::LogCapture log;
    const std::string text = QVSSLUtils::createCACertificateAndWriteP12WithPassword(kPassphrase);
    QVSSLUtils::writeP12(text, folder(), "wrong-secret-words");
    QVSSLUtils::writeP12(text, dir_.file("missing/"), kPassphrase);
    QVSSLUtils::writeP12(text.substr(3), folder(), kPassphrase);
    CertPtr origin = makeTemplate(fullTemplate());
    issue(origin.get(), "logged", 1);
    const std::string keyText = readFile(folder() + "ca.key");
    EXPECT_FALSE(log.contains(kPassphrase));
    EXPECT_FALSE(log.contains("wrong-secret-words"));
    EXPECT_FALSE(log.contains("PRIVATE KEY"));
    EXPECT_FALSE(log.contains(keyText.substr(40, 40)));
    EXPECT_FALSE(log.contains(text.substr(100, 40)));
}

}  // namespace
