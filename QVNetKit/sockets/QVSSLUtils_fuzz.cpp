// Certificate and PKCS#12 material of any content: read as a DER and a PEM
// certificate (fingerprint and trust evaluation for a name), and as a
// PKCS#12 container, given as its bytes in base64 (as profiles store it) and
// as the text itself, opened with a passphrase. Key derivations stay within
// their bound, so no input holds the reader.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "QVSSLUtils.h"
#include "QVUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const unsigned char* p = data;
    if (X509* der = d2i_X509(nullptr, &p, long(size))) {
        (void)QVSSLUtils::certificateGetFingerPrint(der);
        QVError error;
        (void)QVSSLUtils::verifyOpenSSLPeerCertificate(der, nullptr, "fuzz.example.test", &error);
        X509_free(der);
    }
    if (BIO* bio = BIO_new_mem_buf(data, int(size))) {
        if (X509* pem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            (void)QVSSLUtils::certificateGetFingerPrint(pem);
            X509_free(pem);
        }
        BIO_free(bio);
    }
    const std::string base64 = QVUtils::base64EncodeData(std::span<const uint8_t>(data, size));
    (void)QVSSLUtils::getSHA1OfP12(base64, "c2d7e94a0f3b6581d4e0a9c7b2f5e163");
    (void)QVSSLUtils::getSHA1OfP12(std::string(reinterpret_cast<const char*>(data), size), "");
    return 0;
}
