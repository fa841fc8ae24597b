#include "QVSSLUtils.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <set>
#include <vector>

#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVStringExtensions.h"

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
