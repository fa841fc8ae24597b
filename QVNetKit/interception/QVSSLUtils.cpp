#include "QVSSLUtils.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <set>
#include <vector>

#include "QVLogManager.h"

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

std::string hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

}  // namespace

bool QVSSLUtils::isIPAddressString(const std::string& text) {
    if (text.empty()) return false;
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
    std::string v6 = text;
    if (auto pos = v6.find('%'); pos != std::string::npos) v6.resize(pos);
    return inet_pton(AF_INET6, v6.c_str(), buffer) == 1;
}

std::string QVSSLUtils::certificateGetFingerPrint(x509_st* certificate) {
    if (!certificate) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
    return hex(digest, length);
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
