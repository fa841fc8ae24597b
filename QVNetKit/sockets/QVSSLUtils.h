#pragma once
// Certificate helpers shared by the TLS client layers: address-literal test,
// certificate fingerprint and the system trust evaluation of a server chain;
// and the interception CA toolkit: making the CA, packing it as PKCS#12 text
// and unpacking it, issuing the leaf that stands in for an origin's
// certificate, reading certificates and keys, and adding the CA to the trust
// stores of browsers (NSS) and of the system.
//
// Certificates and keys are OpenSSL objects. An operation that is given one
// does not take it over; one that answers one hands it to the caller, who
// frees it (X509_free, EVP_PKEY_free).
//
// Trust anchors come from the system CA store (OpenSSL's default paths, which
// honour SSL_CERT_FILE and SSL_CERT_DIR). The store is loaded once and shared;
// `reloadTrustStore` loads it again after the anchors changed.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "QVError.h"

struct x509_st;            // X509
struct stack_st_X509;      // STACK_OF(X509)
struct x509_store_st;      // X509_STORE
struct x509_store_ctx_st;  // X509_STORE_CTX
struct evp_pkey_st;        // EVP_PKEY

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

    // ---- The interception CA ------------------------------------------------------------
    // Folder arguments are path prefixes joined directly to a file-name stem:
    // pass them with their trailing "/". A pair is written as stem + ".key"
    // (unencrypted PEM, mode 0600) and stem + ".pem"; the CA's stem is "ca".

    // PKCS#12 text (base64 of the DER container, no line breaks) of a new CA
    // protected by `password`; empty on failure. Nothing is written.
    static std::string createCACertificateAndWriteP12WithPassword(const std::string& password);
    // PKCS#12 text of the given pair; empty when the key is not the
    // certificate's.
    static std::string convertCACert(x509_st* caCert, evp_pkey_st* caKey,
                                     const std::string& password);
    // Opens PKCS#12 text with `password` and writes its pair under "ca".
    static void writeP12(const std::string& p12, const std::string& path,
                         const std::string& password);
    static void writeCA(x509_st* caCert, evp_pkey_st* caKey, const std::string& path);
    // Makes a new CA and writes it under "ca".
    static void createSSLCertificationToPath(const std::string& path);

    // How PKCS#12 text failed to open (readP12).
    enum class P12Failure { None, Base64, Container, Parse };
    // Opens PKCS#12 text: base64 (padding restored when `restorePadding`),
    // then the container, bounded as getSHA1OfP12 says, then the key and
    // certificate with `password`; both are handed to the caller on success.
    // Logs nothing, so callers word the failure.
    static P12Failure readP12(const std::string& p12, const std::string& password,
                              bool restorePadding, evp_pkey_st** key, x509_st** certificate);

    // A new RSA key of 2048 bits (exponent 65537); null on failure.
    static evp_pkey_st* generateRSAKey();
    // Issues the leaf that imitates `origin` (subject, validity, key usage,
    // subject alternative names, extended key usage; basic constraints
    // become "critical,CA:FALSE" and the authority key identifier the CA's)
    // with a fresh key, signed by the CA, and writes it under `name` into
    // `folder`. `serial` -1 copies the origin's serial number. A key made
    // beforehand may be given in `leafKey` (kept by the caller) so that the
    // slow key generation can run elsewhere. False (and logged) on failure.
    static bool createSignCertificateOf(x509_st* origin, x509_st* caCert, evp_pkey_st* caKey,
                                        const std::string& folder, const std::string& name,
                                        int64_t serial, evp_pkey_st* leafKey = nullptr);

    // Files are read up to kMaximumPEMFileSize bytes; a longer one is refused.
    static constexpr size_t kMaximumPEMFileSize = 1 << 20;
    static x509_st* certificateFromPath(const std::string& path);
    static evp_pkey_st* pkeyFromPath(const std::string& path);
    static std::vector<uint8_t> formatCertificateDER(x509_st* certificate);
    // The subject's first common name; empty without one.
    static std::string certificateGetSubjectName(x509_st* certificate);
    // The issuer's first organisation (not its common name); empty without one.
    static std::string certificateGetIssuerName(x509_st* certificate);
    // The whole subject in OpenSSL's one-line form ("/O=.../CN=...").
    static std::string certificateGetCSRInfo(x509_st* certificate);
    // -1 when there is none or it does not fit.
    static int64_t certificateGetSerialNumber(x509_st* certificate);
    // The not-after time; now when the certificate or the time is missing.
    static std::chrono::system_clock::time_point certificateGetExpiryDate(x509_st* certificate);
    static std::vector<uint8_t> getSHA1OfCertificate(x509_st* certificate);
    // The subject's common name of a PEM certificate file; empty when unreadable.
    static std::string getCNOfCertificatePath(const std::string& path);
    static void printCertInfo(x509_st* certificate);
    // SHA-256 signature of `data` with the PEM key at `keyPath` (PKCS #1
    // v1.5 for RSA); empty on failure.
    static std::vector<uint8_t> calculateSignaturaDataWithKey(const std::string& keyPath,
                                                              const std::vector<uint8_t>& data);
};
