#pragma once
// Certificate helpers shared by the TLS client layers: address-literal test,
// certificate fingerprint and the system trust evaluation of a server chain;
// and the reading of the interception CA a profile stores as PKCS#12 text.
//
// Trust anchors come from the system CA store (OpenSSL's default paths, which
// honour SSL_CERT_FILE and SSL_CERT_DIR). The store is loaded once and shared;
// `reloadTrustStore` loads it again after the anchors changed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "QVError.h"

struct x509_st;            // X509
struct stack_st_X509;      // STACK_OF(X509)
struct x509_store_st;      // X509_STORE
struct x509_store_ctx_st;  // X509_STORE_CTX

// Error domain of verifyOpenSSLPeerCertificate.
inline constexpr const char* QVSSLUtilsOpenSSLTrustErrorDomain = "QVSSLUtilsOpenSSLTrust";

class QVSSLUtils {
public:
    QVSSLUtils() = delete;

    // YES for a literal IPv4 or IPv6 address; NO for an empty string.
    static bool isIPAddressString(const std::string& text);
    // Upper-case hexadecimal SHA-1 of the certificate's DER form; empty on failure.
    static std::string certificateGetFingerPrint(x509_st* certificate);

    // Evaluates the server certificate with the chain (as sent; repeats
    // skipped) against the system trust store with the TLS server policy for
    // `peerName` (a host name or an address literal). YES only when the
    // evaluation succeeds; otherwise `error` (may be null) tells why in the
    // "QVSSLUtilsOpenSSLTrust" domain, codes 1 to 10:
    //   1 no leaf, 2 no peer name, 3-5 a certificate cannot be encoded,
    //   6 its encoding cannot be read back, 7 nothing to evaluate, 8 the name
    //   cannot be set as the policy's, 9 the evaluation cannot be set up,
    //   10 the chain is not trusted for the name.
    // Logs nothing; the certificates stay the caller's.
    static bool verifyOpenSSLPeerCertificate(x509_st* certificate, stack_st_X509* chain,
                                             const std::string& peerName, QVError* error);
    // The verdict of a prepared evaluation (X509_STORE_CTX after init).
    static bool evaluateTrust(x509_store_ctx_st* trust);

    // Whether the system store trusts this certificate on its own (no chain,
    // no name): for the interception CA, whether it was installed. NO for
    // anything that cannot be read.
    static bool checkCertificateInstalled(std::span<const uint8_t> der);
    static bool checkX509Installed(x509_st* certificate);
    // The same for the certificate inside PKCS#12 text (as getSHA1OfP12
    // opens it) and for the first certificate of a PEM file.
    static bool checkCertificateInstalledWithP12(const std::string& p12,
                                                 const std::string& password);
    static bool checkInstalledOfCertificatePath(const std::string& path);

    // Adding the PEM certificate at `path` as a trusted root. Programs are
    // run with their arguments as given, never through a shell, and only a
    // certificate read from the file (re-encoded by us) reaches a store.
    //
    // For browsers: the user's NSS database (`databaseFolder`, empty: the
    // default ~/.pki/nssdb) through certutil, trusted to identify servers.
    static bool installInNSSDatabaseWithCertificatePath(const std::string& path,
                                                        const std::string& databaseFolder = "");
    // For the system store: the certificate into the local authorities folder
    // and update-ca-certificates run, then the shared store reloaded. Needs
    // administrator rights (the privileged helper's, or a program running as
    // root); without them nothing changes.
    static bool installOnMacWithCertificatePath(const std::string& path);
    // The same with the folder and the update program named (tests).
    static bool installInSystemStore(const std::string& path, const std::string& authoritiesFolder,
                                     const std::vector<std::string>& updateCommand);
    static constexpr const char* kInstalledAuthorityName = "Veyra Interception CA";

    // SHA-256 (32 bytes) and HMAC-SHA-256 (32 bytes); empty on failure.
    static std::vector<uint8_t> SHA256(std::span<const uint8_t> data);
    static std::vector<uint8_t> HMAC_SHA256(std::span<const uint8_t> key,
                                            std::span<const uint8_t> data);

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
