#include "QVSSLUtils.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <set>
#include <vector>

#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVStringExtensions.h"
#include "QVUtils.h"

namespace {

std::mutex gStoreMutex;
X509_STORE* gStore = nullptr;

X509_STORE* newSystemStore() {
    X509_STORE* store = X509_STORE_new();
    if (store) X509_STORE_set_default_paths(store);
    return store;
}

// Caller holds gStoreMutex. Answers a store with one extra reference.
X509_STORE* acquireStoreLocked() {
    if (!gStore) gStore = newSystemStore();
    if (gStore) X509_STORE_up_ref(gStore);
    return gStore;
}

QVError trustError(int64_t code, const char* text) {
    return QVError{QVSSLUtilsOpenSSLTrustErrorDomain, code, text};
}

bool fail(QVError* error, int64_t code, const char* text) {
    if (error) *error = trustError(code, text);
    return false;
}

}  // namespace

bool QVSSLUtils::isIPAddressString(const std::string& text) {
    if (isValidIPv4Address(text)) return true;
    // A zone names the link, not the address the certificate has to carry.
    return isValidIPv6Address(std::string_view(text).substr(0, text.find('%')));
}

std::string QVSSLUtils::certificateGetFingerPrint(x509_st* certificate) {
    if (!certificate) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
    return HEXString(std::span<const uint8_t>(digest, length));
}

bool QVSSLUtils::verifyOpenSSLPeerCertificate(x509_st* certificate, stack_st_X509* chain,
                                              const std::string& peerName, QVError* error) {
    if (!certificate) return fail(error, 1, "Missing peer certificate");
    if (peerName.empty()) return fail(error, 2, "Missing TLS peer name");
    int derLength = i2d_X509(certificate, nullptr);
    if (derLength <= 0) return fail(error, 3, "Failed to measure peer certificate DER length");

    // Intermediates: the chain without the leaf and without repeats.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    if (!untrusted) return fail(error, 9, "Failed to create SecTrust for peer certificate chain");
    std::set<std::string> seen{certificateGetFingerPrint(certificate)};
    if (chain) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            if (!c || !seen.insert(certificateGetFingerPrint(c)).second) continue;
            sk_X509_push(untrusted, c);
        }
    }

    X509_STORE* store = nullptr;
    {
        std::lock_guard lock(gStoreMutex);
        store = acquireStoreLocked();
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (!store || !ctx || X509_STORE_CTX_init(ctx, store, certificate, untrusted) != 1) {
        fail(error, 9, "Failed to create SecTrust for peer certificate chain");
    } else {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        bool paramOk = isIPAddressString(peerName)
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_host(param, peerName.c_str(), 0) == 1;
        if (!paramOk) {
            fail(error, 8, "Failed to create SSL SecPolicy");
        } else if (X509_verify_cert(ctx) == 1) {
            ok = true;
        } else {
            int code = X509_STORE_CTX_get_error(ctx);
            QVLOG(QVLogSectionTLSOS, QVLogLevelInfo, "Peer chain for %s rejected: %s",
                  QVLogManager::boundedString(peerName, 253).c_str(),
                  X509_verify_cert_error_string(code));
            fail(error, 10, "SecTrust rejected peer certificate chain");
        }
    }
    if (ctx) X509_STORE_CTX_free(ctx);
    if (store) X509_STORE_free(store);
    sk_X509_free(untrusted);
    return ok;
}

x509_store_st* QVSSLUtils::copySharedTrustStore() {
    std::lock_guard lock(gStoreMutex);
    return acquireStoreLocked();
}

void QVSSLUtils::reloadTrustStore() {
    X509_STORE* fresh = newSystemStore();
    X509_STORE* old = nullptr;
    {
        std::lock_guard lock(gStoreMutex);
        old = gStore;
        gStore = fresh;
    }
    if (old) X509_STORE_free(old);
}

// ---- PKCS#12 -------------------------------------------------------------------------------

namespace {

int64_t integerOf(const ASN1_INTEGER* value) {
    int64_t n = -1;
    if (!value || ASN1_INTEGER_get_int64(&n, value) != 1) return -1;
    return n;
}

// The rounds a password-based encryption asks for: PKCS#5 v1 and PKCS#12
// PBE parameters, or PBES2 with PBKDF2. -1 for any other scheme (scrypt's
// cost is not a round count), which is refused with the others.
int64_t roundsOf(const X509_ALGOR* algorithm) {
    if (!algorithm || !algorithm->parameter) return -1;
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
        if (!pbe2) return -1;
        int64_t rounds = -1;
        if (pbe2->keyfunc && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
            PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
            if (kdf) rounds = integerOf(kdf->iter);
            PBKDF2PARAM_free(kdf);
        }
        PBE2PARAM_free(pbe2);
        return rounds;
    }
    PBEPARAM* pbe = static_cast<PBEPARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    if (!pbe) return -1;
    int64_t rounds = integerOf(pbe->iter);
    PBEPARAM_free(pbe);
    return rounds;
}

bool roundsAllowed(int64_t rounds) {
    return rounds >= 1 && rounds <= QVSSLUtils::kMaximumPKCS12Iterations;
}

// Every key derivation the container would run, checked before any runs.
bool derivationsAreBounded(PKCS12* p12) {
    if (!PKCS12_mac_present(p12)) return false;
    const ASN1_INTEGER* macRounds = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macRounds, p12);
    // An absent count means one round.
    if (macRounds && !roundsAllowed(integerOf(macRounds))) return false;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (!safes) return false;
    bool bounded = true;
    for (int i = 0; bounded && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        int kind = OBJ_obj2nid(safe->type);
        if (kind == NID_pkcs7_encrypted) {
            // The bags inside can only be seen once this is decrypted; the
            // key bags in plain data below carry their own parameters.
            bounded = safe->d.encrypted && safe->d.encrypted->enc_data &&
                      roundsAllowed(roundsOf(safe->d.encrypted->enc_data->algorithm));
            continue;
        }
        if (kind != NID_pkcs7_data) continue;
        STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
        if (!bags) {
            bounded = false;
            break;
        }
        for (int k = 0; bounded && k < sk_PKCS12_SAFEBAG_num(bags); ++k) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, k);
            if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
            bounded = roundsAllowed(roundsOf(algorithm));
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return bounded;
}

}  // namespace

QVSSLUtils::P12Failure QVSSLUtils::readP12(const std::string& p12, const std::string& password,
                                           bool restorePadding, evp_pkey_st** key,
                                           x509_st** certificate) {
    // Containers made by older tools, and ours, protect the certificate with
    // RC2, which OpenSSL 3 keeps in its legacy provider.
    // Loaded for the life of the process.
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
    *key = nullptr;
    *certificate = nullptr;
    auto der = QVUtils::base64DecodeData(p12, false, restorePadding);
    if (!der) return P12Failure::Base64;
    const unsigned char* p = der->data();
    PKCS12* container = !der->empty() ? d2i_PKCS12(nullptr, &p, long(der->size())) : nullptr;
    if (!container) return P12Failure::Container;
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    bool opened = false;
    if (!derivationsAreBounded(container)) {
        QVLOG(QVLogSectionMitM, QVLogLevelTrace,
              "PKCS#12 container without integrity check or asking for more than %lld rounds",
              (long long)kMaximumPKCS12Iterations);
    } else {
        opened = PKCS12_parse(container, password.c_str(), &k, &c, nullptr) == 1;
    }
    PKCS12_free(container);
    if (!opened || !k || !c) {
        EVP_PKEY_free(k);
        X509_free(c);
        return P12Failure::Parse;
    }
    *key = k;
    *certificate = c;
    return P12Failure::None;
}

std::vector<uint8_t> QVSSLUtils::getSHA1OfP12(const std::string& p12, const std::string& password) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    P12Failure failure = readP12(p12, password, true, &key, &certificate);
    if (failure == P12Failure::Base64 || failure == P12Failure::Container) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Reading PKCS#12 file from base64 fail.");
        return {};
    }
    std::vector<uint8_t> digest;
    if (failure == P12Failure::None) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(certificate, EVP_sha1(), md, &length) == 1) digest.assign(md, md + length);
    } else {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Parsing PKCS#12 file fail.");
    }
    EVP_PKEY_free(key);
    X509_free(certificate);
    return digest;
}
