#pragma once
// Certificate helpers shared by the TLS client layers: address-literal test,
// certificate fingerprint and the system trust evaluation of a server chain;
// and the reading of the interception CA a profile stores as PKCS#12 text.
//
// Trust anchors come from the system CA store (OpenSSL's default paths, which
// honour SSL_CERT_FILE and SSL_CERT_DIR). The store is loaded once and shared;
// `reloadTrustStore` loads it again after the anchors changed.

#include <cstdint>
#include <string>
#include <vector>

#include "QVError.h"

struct x509_st;        // X509
struct stack_st_X509;  // STACK_OF(X509)
struct x509_store_st;  // X509_STORE

// Error domain of verifyOpenSSLPeerCertificate.
inline constexpr const char* QVSSLUtilsOpenSSLTrustErrorDomain = "QVSSLUtilsOpenSSLTrust";

class QVSSLUtils {
public:
    QVSSLUtils() = delete;

    // YES for a literal IPv4 or IPv6 address; NO for an empty string.
    static bool isIPAddressString(const std::string& text);
    // Upper-case hexadecimal SHA-1 of the certificate's DER form; empty on failure.
    static std::string certificateGetFingerPrint(x509_st* certificate);

    // Evaluates the server certificate with the chain (leaf first or not;
    // repeats skipped) against the system trust store with the TLS server
    // policy for `peerName` (a host name or an address literal). YES only when
    // the evaluation succeeds; otherwise `error` (may be null) tells why in
    // the "QVSSLUtilsOpenSSLTrust" domain.
    static bool verifyOpenSSLPeerCertificate(x509_st* certificate, stack_st_X509* chain,
                                             const std::string& peerName, QVError* error);

    // The shared system trust store with one reference for the caller, who
    // releases it with X509_STORE_free; null only when OpenSSL is out of memory.
    static x509_store_st* copySharedTrustStore();
    static void reloadTrustStore();

    // The SHA-1 of the certificate inside PKCS#12 text (base64 of the DER
    // container, characters outside the alphabet ignored) opened with the
    // passphrase; empty when it cannot be read or opened. The text comes
    // from profiles and modules: a container whose key derivations ask for
    // more than kMaximumPKCS12Iterations rounds (each costs a hash, so a
    // crafted count would hold the reader for hours) or that has no
    // integrity check is refused before any of them runs.
    static std::vector<uint8_t> getSHA1OfP12(const std::string& p12, const std::string& password);
    static constexpr int64_t kMaximumPKCS12Iterations = 1000000;
};
