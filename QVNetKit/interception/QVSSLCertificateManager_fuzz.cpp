// The certificate store's outside inputs, picked by byte 0 modulo 3.
// 0: the rest is the list file "certificates.plist" found in the CA's folder
// at configuration (a damaged or planted file). 2: the same after the text
// '{"certificate": <this CA's serial>,', so that lists stamped for the CA
// are reached. 1: the rest is an origin server's certificate (DER), for
// which a leaf is issued and read back. One CA and one leaf key serve every
// input: RSA key generation would cost more than the input.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "QVLogManager.h"
#include "QVSSLCertificateManager.h"
#include "QVSSLUtils.h"

namespace {

constexpr const char* kPassphrase = "c2d7e94a0f3b6581d4e0a9c7b2f5e163";

struct Fixture {
    std::string root;
    std::string p12;
    X509* caCert = nullptr;
    EVP_PKEY* caKey = nullptr;
    EVP_PKEY* leafKey = nullptr;
    std::string listPath;
    std::string stampPrefix;
};

Fixture& fixture() {
    static Fixture* f = [] {
        auto* made = new Fixture();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvcertfuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        made->root = pattern;
        made->p12 = QVSSLUtils::createCACertificateAndWriteP12WithPassword(kPassphrase);
        QVSSLUtils::writeP12(made->p12, made->root + "/", kPassphrase);
        made->caCert = QVSSLUtils::certificateFromPath(made->root + "/ca.pem");
        made->caKey = QVSSLUtils::pkeyFromPath(made->root + "/ca.key");
        made->leafKey = QVSSLUtils::generateRSAKey();
        if (!made->caCert || !made->caKey || !made->leafKey) std::abort();
        auto store = QVSSLCertificateManager::create();
        store->configWithCertificateFolder(made->root + "/store");
        store->configWithP12(made->p12, kPassphrase);
        store->waitForPendingWrites();
        made->listPath = store->listFilePath();
        made->stampPrefix = "{\"certificate\": " + std::to_string(store->getCASN()) + ",";
        if (made->listPath.empty()) std::abort();
        return made;
    }();
    return *f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelNone);
    (void)fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024) return 0;
    Fixture& f = fixture();
    if (data[0] % 3 != 1) {
        std::ofstream out(f.listPath, std::ios::binary | std::ios::trunc);
        if (data[0] % 3 == 2) out << f.stampPrefix;
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
        out.close();
        auto store = QVSSLCertificateManager::create(4);
        store->configWithCertificateFolder(f.root + "/store");
        store->configWithP12(f.p12, kPassphrase);
        if (!store->couldWork()) std::abort();
        (void)store->storedCount();
        store->waitForPendingWrites();
        return 0;
    }
    const unsigned char* p = data + 1;
    X509* origin = d2i_X509(nullptr, &p, long(size - 1));
    if (!origin) return 0;
    (void)QVSSLUtils::certificateGetFingerPrint(origin);
    (void)QVSSLUtils::certificateGetSubjectName(origin);
    (void)QVSSLUtils::certificateGetIssuerName(origin);
    (void)QVSSLUtils::certificateGetCSRInfo(origin);
    (void)QVSSLUtils::certificateGetExpiryDate(origin);
    if (QVSSLUtils::createSignCertificateOf(origin, f.caCert, f.caKey, f.root + "/", "leaf", -1,
                                            f.leafKey)) {
        X509* leaf = QVSSLUtils::certificateFromPath(f.root + "/leaf.pem");
        if (!leaf) std::abort();
        X509_free(leaf);
    }
    X509_free(origin);
    return 0;
}
