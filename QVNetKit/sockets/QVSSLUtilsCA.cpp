// The interception CA toolkit of QVSSLUtils: CA creation and PKCS#12
// packing, leaf issuing, PEM files, certificate fields, and the installation
// of the CA into the NSS and system trust stores.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVSSLUtils.h"
#include "QVUtils.h"

extern char** environ;

namespace {

constexpr long kCAValiditySeconds = 34387200;  // 398 days
constexpr int kRSABits = 2048;

// Adds one extension written in OpenSSL's configuration syntax; logs and
// leaves it out when it cannot be made.
void addExtension(X509* certificate, X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension || X509_add_ext(certificate, extension, -1) != 1) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Create certificate extension fail. - %d", nid);
    }
    X509_EXTENSION_free(extension);
}

// A positive 63-bit serial number.
int64_t randomSerial() {
    uint32_t words[2] = {0, 0};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof words) != 1) {
        words[0] = uint32_t(QVUtils::randomIn({0, 0xFFFFFFFFu}));
        words[1] = uint32_t(QVUtils::randomIn({0, 0xFFFFFFFFu}));
    }
    return int64_t((uint64_t(words[0] & 0x7FFFFFFFu) << 32) | words[1]);
}

// The CA's key and self-signed certificate; both null on failure.
struct CAPair {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

EVP_PKEY* generateKey(const char* contextFailure, const char* generateFailure) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!ctx) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "%s", contextFailure);
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    // The default public exponent is 65537.
    if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, kRSABits) != 1 ||
        EVP_PKEY_keygen(ctx, &key) != 1) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "%s", generateFailure);
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

CAPair makeCA() {
    CAPair pair;
    pair.key =
        generateKey("Unable to create EVP_PKEY structure.", "Unable to generate 2048-bit RSA key.");
    if (!pair.key) return pair;
    X509* certificate = X509_new();
    if (!certificate) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Unable to create X509 structure.");
        return pair;
    }
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate), randomSerial());
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), kCAValiditySeconds);
    X509_set_pubkey(certificate, pair.key);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string commonName = "Veyra CA " + QVUtils::randomUppercaseStringWithLength(8);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Veyra Inc."), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    addExtension(certificate, certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, certificate, certificate, NID_key_usage, "critical,keyCertSign");
    addExtension(certificate, certificate, certificate, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate, pair.key, EVP_sha256()) <= 0) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Error signing certificate.");
        X509_free(certificate);
        return pair;
    }
    pair.certificate = certificate;
    return pair;
}

// Packs the pair; empty when it does not belong together.
std::string packP12(X509* certificate, EVP_PKEY* key, const std::string& password,
                    const char* checkFailure) {
    if (!certificate || !key || X509_check_private_key(certificate, key) != 1) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "%s", checkFailure);
        return {};
    }
    // RC2 for the certificate bag lives in OpenSSL 3's legacy provider.
    // Loaded for the life of the process.
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
    PKCS12* container = PKCS12_create(password.c_str(), "SSL Certificate", key, certificate,
                                      nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                      NID_pbe_WithSHA1And40BitRC2_CBC, 2048, 1, 0);
    if (!container) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Create CA P12 fail.");
        return {};
    }
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(container, &der);
    PKCS12_free(container);
    if (length <= 0) return {};
    std::string text = QVUtils::base64EncodeData(std::span<const uint8_t>(der, size_t(length)));
    OPENSSL_free(der);
    return text;
}

// Writes all of `bytes` to a new or truncated file with `mode` (also when
// the file existed with another mode).
bool writeWholeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::optional<std::string> pemOf(bool (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::nullopt;
    std::optional<std::string> text;
    if (write(bio, object)) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        if (length >= 0) text.emplace(data, size_t(length));
    }
    BIO_free(bio);
    return text;
}

bool canOpenForWriting(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The pair under `stem` in `folder`, in the documented order of failures.
bool writePair(X509* certificate, EVP_PKEY* key, const std::string& folder,
               const std::string& stem) {
    const std::string keyPath = folder + stem + ".key";
    const std::string certificatePath = folder + stem + ".pem";
    if (!canOpenForWriting(keyPath, 0600)) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal,
              "Write certificate fail due to unable to write private key");
        return false;
    }
    auto keyText = pemOf(
        [](BIO* bio, void* k) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr) == 1;
        },
        key);
    if (!keyText || !writeWholeFile(keyPath, *keyText, 0600)) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal,
              "Write certificate fail due to write private key fail error ");
        return false;
    }
    if (!canOpenForWriting(certificatePath, 0644)) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal,
              "Write certificate fail due to unable to write certificate to file");
        return false;
    }
    auto certificateText =
        pemOf([](BIO* bio, void* c) { return PEM_write_bio_X509(bio, static_cast<X509*>(c)) == 1; },
              certificate);
    if (!certificateText || !writeWholeFile(certificatePath, *certificateText, 0644)) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal,
              "Write certificate fail due to write certificate fail error ");
        return false;
    }
    return true;
}

// A PEM file's bytes, up to the toolkit's bound; nullopt when it cannot be
// opened, is not a regular file, or is longer.
std::optional<std::string> readBounded(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) > QVSSLUtils::kMaximumPEMFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || bytes.size() + size_t(n) > QVSSLUtils::kMaximumPEMFileSize) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return bytes;
}

std::string firstEntry(X509_NAME* name, int nid) {
    if (!name) return {};
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (length < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

// ---- CA and PKCS#12 ------------------------------------------------------------------------

std::string QVSSLUtils::createCACertificateAndWriteP12WithPassword(const std::string& password) {
    CAPair pair = makeCA();
    std::string text = packP12(pair.certificate, pair.key, password,
                               "Create CA P12 fail due to check private key fail.");
    X509_free(pair.certificate);
    EVP_PKEY_free(pair.key);
    return text;
}

std::string QVSSLUtils::convertCACert(x509_st* caCert, evp_pkey_st* caKey,
                                      const std::string& password) {
    return packP12(caCert, caKey, password,
                   "Convert CA to P12 fail due to check private key fail.");
}

void QVSSLUtils::writeP12(const std::string& p12, const std::string& path,
                          const std::string& password) {
    if (path.empty()) return;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    switch (readP12(p12, password, false, &key, &certificate)) {
        case P12Failure::Base64:
        case P12Failure::Container:
            QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Reading PKCS#12 file from base64 fail.");
            return;
        case P12Failure::Parse:
            QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Parsing PKCS#12 file fail.");
            return;
        case P12Failure::None:
            break;
    }
    writeCA(certificate, key, path);
    EVP_PKEY_free(key);
    X509_free(certificate);
}

void QVSSLUtils::writeCA(x509_st* caCert, evp_pkey_st* caKey, const std::string& path) {
    if (!caCert || !caKey) return;
    writePair(caCert, caKey, path, "ca");
}

void QVSSLUtils::createSSLCertificationToPath(const std::string& path) {
    CAPair pair = makeCA();
    if (pair.certificate && pair.key) writePair(pair.certificate, pair.key, path, "ca");
    X509_free(pair.certificate);
    EVP_PKEY_free(pair.key);
}

// ---- Leaves --------------------------------------------------------------------------------

evp_pkey_st* QVSSLUtils::generateRSAKey() {
    return generateKey("Create certificate fail due to create private key fail.",
                       "Create certificate fail due to generate public key fail.");
}

bool QVSSLUtils::createSignCertificateOf(x509_st* origin, x509_st* caCert, evp_pkey_st* caKey,
                                         const std::string& folder, const std::string& name,
                                         int64_t serial, evp_pkey_st* leafKey) {
    if (!origin || !caCert || !caKey) return false;
    EVP_PKEY* ownKey = nullptr;
    EVP_PKEY* key = leafKey;
    if (!key) {
        ownKey = generateRSAKey();
        if (!ownKey) return false;
        key = ownKey;
    }
    X509_REQ* request = nullptr;
    X509* certificate = nullptr;
    bool ok = false;
    // The request only carries the new public key into the certificate.
    do {
        request = X509_REQ_new();
        if (!request) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                  "Create certificate fail due to create request fail.");
            break;
        }
        X509_REQ_set_version(request, 0);
        X509_REQ_set_subject_name(request, X509_get_subject_name(origin));
        if (X509_REQ_set_pubkey(request, key) != 1) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                  "Create certificate fail due to generate public key fail.");
            break;
        }
        if (X509_REQ_sign(request, key, EVP_sha256()) <= 0) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                  "Create certificate fail due to sign request fail.");
            break;
        }
        EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request);
        if (!publicKey) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                  "Create certificate fail due to get public key fail.");
            break;
        }
        certificate = X509_new();
        if (!certificate) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                  "Create certificate fail due to create certificate fail.");
            break;
        }
        if (serial == -1) {
            X509_set_serialNumber(certificate, X509_get_serialNumber(origin));
        } else {
            ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate), serial);
        }
        long version = X509_get_version(origin);
        X509_set_version(certificate, version >= 2 ? version : 1);
        if (X509_set_issuer_name(certificate, X509_get_subject_name(origin)) != 1 ||
            X509_set_subject_name(certificate, X509_get_subject_name(origin)) != 1) {
            break;
        }
        X509_set1_notBefore(certificate, X509_get0_notBefore(origin));
        X509_set1_notAfter(certificate, X509_get0_notAfter(origin));
        X509_set_pubkey(certificate, publicKey);
        for (int i = 0; i < X509_get_ext_count(origin); ++i) {
            X509_EXTENSION* extension = X509_get_ext(origin, i);
            int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
            switch (nid) {
                case NID_key_usage:
                case NID_subject_alt_name:
                case NID_ext_key_usage:
                    if (X509_add_ext(certificate, extension, -1) != 1) {
                        QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                              "Create certificate extension fail. - %d", nid);
                    }
                    break;
                case NID_basic_constraints:
                    addExtension(certificate, caCert, certificate, nid, "critical,CA:FALSE");
                    break;
                case NID_authority_key_identifier:
                    addExtension(certificate, caCert, certificate, nid, "keyid:always");
                    break;
                default:
                    break;
            }
        }
        if (X509_set_issuer_name(certificate, X509_get_subject_name(caCert)) != 1) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                  "Create certificate fail due to set issuer fail.");
            break;
        }
        if (X509_sign(certificate, caKey, EVP_sha256()) <= 0) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal,
                  "Create certificate fail due to sign certificate fail.");
            break;
        }
        ok = writePair(certificate, key, folder, name);
    } while (false);
    X509_free(certificate);
    X509_REQ_free(request);
    EVP_PKEY_free(ownKey);
    return ok;
}

// ---- Reading -------------------------------------------------------------------------------

x509_st* QVSSLUtils::certificateFromPath(const std::string& path) {
    auto bytes = readBounded(path);
    if (!bytes) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal,
              "Config CA fail due to failed to read CA certificate from file.");
        return nullptr;
    }
    BIO* bio = BIO_new_mem_buf(bytes->data(), int(bytes->size()));
    X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!certificate) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal,
              "Config CA fail due to failed to read CA certificate to memory.");
    }
    return certificate;
}

evp_pkey_st* QVSSLUtils::pkeyFromPath(const std::string& path) {
    auto bytes = readBounded(path);
    if (!bytes) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal,
              "Config CA fail due to failed to read CA private key from file.");
        return nullptr;
    }
    BIO* bio = BIO_new_mem_buf(bytes->data(), int(bytes->size()));
    // An empty passphrase callback: an encrypted key is refused, never prompted for.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(
                              bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                        : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal,
              "Config CA fail due to failed to read CA private key to memory.");
    }
    return key;
}

std::vector<uint8_t> QVSSLUtils::formatCertificateDER(x509_st* certificate) {
    unsigned char* der = nullptr;
    int length = certificate ? i2d_X509(certificate, &der) : -1;
    if (length <= 0) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal, "Fromat DER certificate fail.");
        return {};
    }
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string QVSSLUtils::certificateGetSubjectName(x509_st* certificate) {
    return certificate ? firstEntry(X509_get_subject_name(certificate), NID_commonName) : "";
}

std::string QVSSLUtils::certificateGetIssuerName(x509_st* certificate) {
    return certificate ? firstEntry(X509_get_issuer_name(certificate), NID_organizationName) : "";
}

std::string QVSSLUtils::certificateGetCSRInfo(x509_st* certificate) {
    if (!certificate) return {};
    char* line = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
    if (!line) return {};
    std::string text(line);
    OPENSSL_free(line);
    return text;
}

int64_t QVSSLUtils::certificateGetSerialNumber(x509_st* certificate) {
    int64_t value = -1;
    const ASN1_INTEGER* serial = certificate ? X509_get0_serialNumber(certificate) : nullptr;
    if (!serial || ASN1_INTEGER_get_int64(&value, serial) != 1) return -1;
    return value;
}

std::chrono::system_clock::time_point QVSSLUtils::certificateGetExpiryDate(x509_st* certificate) {
    const ASN1_TIME* notAfter = certificate ? X509_get0_notAfter(certificate) : nullptr;
    struct tm fields {};
    if (!notAfter || ASN1_TIME_to_tm(notAfter, &fields) != 1) {
        return std::chrono::system_clock::now();
    }
    return std::chrono::system_clock::from_time_t(timegm(&fields));
}

std::vector<uint8_t> QVSSLUtils::getSHA1OfCertificate(x509_st* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
    return std::vector<uint8_t>(digest, digest + length);
}

std::string QVSSLUtils::getCNOfCertificatePath(const std::string& path) {
    X509* certificate = certificateFromPath(path);
    std::string name = certificateGetSubjectName(certificate);
    X509_free(certificate);
    return name;
}

void QVSSLUtils::printCertInfo(x509_st* certificate) {
    QVLOG(QVLogSectionMitM, QVLogLevelTuning,
          "Certificate information inspected serial=%ld hasSubject=%d hasIssuer=%d",
          long(certificateGetSerialNumber(certificate)),
          int(!certificateGetSubjectName(certificate).empty()),
          int(!certificateGetIssuerName(certificate).empty()));
}

std::vector<uint8_t> QVSSLUtils::calculateSignaturaDataWithKey(const std::string& keyPath,
                                                               const std::vector<uint8_t>& data) {
    auto bytes = readBounded(keyPath);
    if (!bytes) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal, "Calculate signature failed due to open key fail");
        return {};
    }
    BIO* bio = BIO_new_mem_buf(bytes->data(), int(bytes->size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(
                              bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                        : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal,
              "Calculate signature failed due to parse key fail");
        return {};
    }
    std::vector<uint8_t> signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    if (!ctx) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal, "Calculate signature failed due to memory fail");
    } else if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal, "Calculate signature failed due to digest fail");
    } else if (EVP_DigestSignUpdate(ctx, data.data(), data.size()) != 1) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal,
              "Calculate signature failed due to update message fail");
    } else if (EVP_DigestSignFinal(ctx, nullptr, &length) != 1 ||
               (signature.resize(length), EVP_DigestSignFinal(ctx, signature.data(), &length)) !=
                   1) {
        QVLOG(QVLogSectionNone, QVLogLevelFatal, "Calculate signature failed due to sign fail");
        signature.clear();
    } else {
        signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return signature;
}
