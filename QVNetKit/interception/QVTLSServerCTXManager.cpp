#include "QVTLSServerCTXManager.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "QVLogManager.h"
#include "QVSSLManager.h"
#include "QVSSLUtils.h"
#include "TLSSession.h"

namespace {

constexpr const char* kTLS12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!MD5:!3DES:!RC4:!EXPORT";
constexpr const char* kTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

std::string poolKey(const std::string& stem, bool skipVerify) {
    return stem + ":" + (skipVerify ? "1" : "0");
}

}  // namespace

struct QVTLSServerCTXManager::Entry {
    SSL_CTX* ctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    X509* x509 = nullptr;
    int64_t count = 0;

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        if (ctx) SSL_CTX_free(ctx);
        if (pkey) EVP_PKEY_free(pkey);
        if (x509) X509_free(x509);
    }
};

QVTLSServerCTXManager& QVTLSServerCTXManager::sharedInstance() {
    // Lives as long as the process: middlers give contexts back from their
    // destructors, which may run during exit.
    static auto* shared = new QVTLSServerCTXManager();
    return *shared;
}

std::unique_ptr<QVTLSServerCTXManager> QVTLSServerCTXManager::create() {
    return std::unique_ptr<QVTLSServerCTXManager>(new QVTLSServerCTXManager());
}

QVTLSServerCTXManager::QVTLSServerCTXManager()
    : processQueue_(QVQueueManager::createQueueWithLabel("QVNE.Cert.Manager")) {}

QVTLSServerCTXManager::~QVTLSServerCTXManager() {
    // Give-backs still queued touch the pool: let them run first.
    processQueue_->sync([] {});
}

int64_t QVTLSServerCTXManager::logSection() { return QVLogSectionMitM; }

SSL_CTX* QVTLSServerCTXManager::serverCTXOf(const std::string& stem, bool skipVerify,
                                            const QVSSLAuthorityStore& store) {
    if (stem.empty()) return nullptr;
    SSL_CTX* answer = nullptr;
    processQueue_->sync([&] {
        const std::string key = poolKey(stem, skipVerify);
        const auto paths = store.getCertificateAndPKeyPathFromFilename(stem);
        auto found = ctxDic_.find(key);
        if (found != ctxDic_.end()) {
            ++found->second->count;
            QVLOG(QVLogSectionMitM, QVLogLevelVerbose, "TLS server context pool incremented");
            answer = found->second->ctx;
            return;
        }
        auto entry = std::make_unique<Entry>();
        entry->ctx = SSL_CTX_new(TLS_server_method());
        if (!entry->ctx) {
            ERR_clear_error();
            return;
        }
        SSL_CTX* ctx = entry->ctx;
        qv::detail::TLSSession::prepareContext(ctx, qv::detail::TLSSession::Side::Server);
        bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) == 1;
        if (skipVerify) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        if (!paths.cert.empty()) entry->x509 = QVSSLUtils::certificateFromPath(paths.cert);
        if (!paths.pkey.empty()) entry->pkey = QVSSLUtils::pkeyFromPath(paths.pkey);
        ok = ok && entry->x509 && entry->pkey && SSL_CTX_use_certificate(ctx, entry->x509) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, entry->pkey) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        ERR_clear_error();
        if (!ok) return;
        entry->count = 1;
        answer = ctx;
        ctxDic_.emplace(key, std::move(entry));
        QVLOG(QVLogSectionMitM, QVLogLevelVerbose, "TLS server context added to pool");
    });
    return answer;
}

void QVTLSServerCTXManager::releaseServerCTXOf(const std::string& stem, bool skipVerify) {
    // The cache outlives its borrowers (the shared one lives for the
    // process; a test's own one waits for its queue when it goes).
    processQueue_->async([this, key = poolKey(stem, skipVerify)] {
        auto found = ctxDic_.find(key);
        if (found == ctxDic_.end()) return;
        if (--found->second->count < 1) {
            ctxDic_.erase(found);
            QVLOG(QVLogSectionMitM, QVLogLevelVerbose, "TLS server context removed from pool");
        } else {
            QVLOG(QVLogSectionMitM, QVLogLevelVerbose, "TLS server context pool decremented");
        }
    });
}

int64_t QVTLSServerCTXManager::borrowCount(const std::string& stem, bool skipVerify) {
    int64_t count = 0;
    processQueue_->sync([&] {
        auto found = ctxDic_.find(poolKey(stem, skipVerify));
        if (found != ctxDic_.end()) count = found->second->count;
    });
    return count;
}

size_t QVTLSServerCTXManager::pooledCount() {
    size_t count = 0;
    processQueue_->sync([&] { count = ctxDic_.size(); });
    return count;
}
