#include "QVSSLUtils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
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

bool QVSSLUtils::evaluateTrust(x509_store_ctx_st* trust) {
    return trust && X509_verify_cert(trust) == 1;
}

namespace {

struct CertificateList {
    std::vector<X509*> certificates;
    CertificateList() = default;
    CertificateList(const CertificateList&) = delete;
    CertificateList& operator=(const CertificateList&) = delete;
    ~CertificateList() {
        for (X509* c : certificates) X509_free(c);
    }
};

// The candidate as an object of our own, made from its DER bytes the way the
// evaluation will see them; false with the code of the step that failed.
bool appendDERCopy(X509* candidate, CertificateList& list, QVError* error) {
    const int length = i2d_X509(candidate, nullptr);
    if (length < 1) return fail(error, 3, "Failed to measure peer certificate DER length");
    unsigned char* der = static_cast<unsigned char*>(OPENSSL_malloc(size_t(length)));
    if (!der) return fail(error, 4, "Failed to allocate peer certificate DER buffer");
    unsigned char* out = der;
    if (i2d_X509(candidate, &out) != length) {
        OPENSSL_free(der);
        return fail(error, 5, "Failed to convert peer certificate to DER");
    }
    const unsigned char* in = der;
    X509* copy = d2i_X509(nullptr, &in, length);
    OPENSSL_free(der);
    if (!copy) return fail(error, 6, "Failed to create SecCertificate from peer certificate");
    list.certificates.push_back(copy);
    return true;
}

}  // namespace

bool QVSSLUtils::verifyOpenSSLPeerCertificate(x509_st* certificate, stack_st_X509* chain,
                                              const std::string& peerName, QVError* error) {
    if (!certificate) return fail(error, 1, "Missing peer certificate");
    if (peerName.empty()) return fail(error, 2, "Missing TLS peer name");

    // The leaf, then the chain as sent; a certificate sent twice counts once.
    std::vector<X509*> candidates{certificate};
    if (chain) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            if (X509* c = sk_X509_value(chain, i)) candidates.push_back(c);
        }
    }
    CertificateList list;
    std::set<std::string> seen;
    for (X509* candidate : candidates) {
        const std::string fingerprint = certificateGetFingerPrint(candidate);
        if (!fingerprint.empty() && !seen.insert(fingerprint).second) continue;
        if (!appendDERCopy(candidate, list, error)) return false;
    }
    if (list.certificates.empty()) return fail(error, 7, "Peer certificate chain is empty");

    X509_VERIFY_PARAM* policy = X509_VERIFY_PARAM_new();
    // The whole name is checked: one with a NUL inside is refused, not cut.
    const bool policyOk =
        policy && X509_VERIFY_PARAM_set_purpose(policy, X509_PURPOSE_SSL_SERVER) == 1 &&
        (isIPAddressString(peerName)
             ? X509_VERIFY_PARAM_set1_ip_asc(policy, peerName.c_str()) == 1
             : X509_VERIFY_PARAM_set1_host(policy, peerName.data(), peerName.size()) == 1);
    if (!policyOk) {
        X509_VERIFY_PARAM_free(policy);
        return fail(error, 8, "Failed to create SSL SecPolicy");
    }

    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE* store = nullptr;
    {
        std::lock_guard lock(gStoreMutex);
        store = acquireStoreLocked();
    }
    X509_STORE_CTX* trust = X509_STORE_CTX_new();
    bool made = untrusted && store && trust;
    for (size_t i = 1; made && i < list.certificates.size(); ++i) {
        made = sk_X509_push(untrusted, list.certificates[i]) > 0;
    }
    made = made && X509_STORE_CTX_init(trust, store, list.certificates[0], untrusted) == 1 &&
           X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(trust), policy) == 1;
    bool ok = false;
    if (!made) {
        fail(error, 9, "Failed to create SecTrust for peer certificate chain");
    } else if (evaluateTrust(trust)) {
        ok = true;
    } else {
        fail(error, 10, "SecTrust rejected peer certificate chain");
    }
    X509_STORE_CTX_free(trust);
    if (store) X509_STORE_free(store);
    sk_X509_free(untrusted);
    X509_VERIFY_PARAM_free(policy);
    return ok;
}

bool QVSSLUtils::checkCertificateInstalled(std::span<const uint8_t> der) {
    if (der.empty() || der.size() > size_t(std::numeric_limits<long>::max())) return false;
    const unsigned char* in = der.data();
    X509* certificate = d2i_X509(nullptr, &in, long(der.size()));
    if (!certificate) return false;
    const bool trusted = checkX509Installed(certificate);
    X509_free(certificate);
    return trusted;
}

bool QVSSLUtils::checkX509Installed(x509_st* certificate) {
    if (!certificate) return false;
    X509_STORE* store = nullptr;
    {
        std::lock_guard lock(gStoreMutex);
        store = acquireStoreLocked();
    }
    // Trusted on its own: no chain beside it and no name to match. No
    // purpose either, since an authority's key usage does not allow the
    // TLS ones and it is asked about as an authority.
    X509_STORE_CTX* trust = X509_STORE_CTX_new();
    const bool trusted = store && trust &&
                         X509_STORE_CTX_init(trust, store, certificate, nullptr) == 1 &&
                         evaluateTrust(trust);
    X509_STORE_CTX_free(trust);
    if (store) X509_STORE_free(store);
    return trusted;
}

namespace {

// The first certificate of a PEM file, owned by the caller; null when there
// is none. A certificate file is a few kilobytes; a far larger one is not
// read.
X509* readPEMCertificateFile(const std::string& path) {
    constexpr size_t kMaximumPEMBytes = 1 << 20;
    BIO* file = BIO_new_file(path.c_str(), "rb");
    if (!file) return nullptr;
    std::string text;
    char buffer[4096];
    int n = 0;
    while (text.size() <= kMaximumPEMBytes && (n = BIO_read(file, buffer, sizeof buffer)) > 0) {
        text.append(buffer, size_t(n));
    }
    BIO_free(file);
    if (text.size() > kMaximumPEMBytes) return nullptr;
    BIO* memory = BIO_new_mem_buf(text.data(), int(text.size()));
    X509* certificate = memory ? PEM_read_bio_X509(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    return certificate;
}

std::string pemOf(X509* certificate) {
    BIO* memory = BIO_new(BIO_s_mem());
    std::string text;
    if (memory && PEM_write_bio_X509(memory, certificate) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(memory, &data);
        if (length > 0) text.assign(data, size_t(length));
    }
    BIO_free(memory);
    return text;
}

// Runs a program (looked up in PATH) with the arguments as given, input
// empty; its exit status, or -1 when it could not run or did not exit. The
// first 4 KiB of its output (both streams) go to `output`.
int runProgram(const std::vector<std::string>& args, std::string* output) {
    int pipeFDs[2];
    if (args.empty() || ::pipe2(pipeFDs, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    if (spawned != 0) {
        ::close(pipeFDs[0]);
        return -1;
    }
    char buffer[1024];
    while (true) {
        const ssize_t n = ::read(pipeFDs[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output && output->size() < 4096)
            output->append(buffer, std::min(size_t(n), 4096 - output->size()));
    }
    ::close(pipeFDs[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool installationFailed(const std::string& reason) {
    QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Certificate installation failed");
    QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Certificate installation error: %s",
          QVLogManager::boundedString(reason, 512).c_str());
    return false;
}

}  // namespace

bool QVSSLUtils::checkInstalledOfCertificatePath(const std::string& path) {
    X509* certificate = readPEMCertificateFile(path);
    const bool trusted = checkX509Installed(certificate);
    X509_free(certificate);
    return trusted;
}

bool QVSSLUtils::installInNSSDatabaseWithCertificatePath(const std::string& path,
                                                         const std::string& databaseFolder) {
    X509* certificate = readPEMCertificateFile(path);
    const std::string pem = certificate ? pemOf(certificate) : std::string();
    X509_free(certificate);
    if (pem.empty()) return installationFailed("no PEM certificate in the file");
    std::string folder = databaseFolder;
    if (folder.empty()) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return installationFailed("no home folder for the NSS database");
        folder = std::string(home) + "/.pki/nssdb";
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string output;
    const std::string database = "sql:" + folder;
    if (!std::filesystem::exists(folder + "/cert9.db", ec) &&
        runProgram({"certutil", "-N", "-d", database, "--empty-password"}, &output) != 0) {
        return installationFailed(output);
    }
    // certutil reads the certificate from a file: our own copy of it.
    std::string copy = (std::filesystem::temp_directory_path(ec) / "qv-ca-XXXXXX").string();
    const int fd = ::mkstemp(copy.data());
    if (fd < 0) return installationFailed(std::strerror(errno));
    const bool written = ::write(fd, pem.data(), pem.size()) == ssize_t(pem.size());
    ::close(fd);
    const int status = written ? runProgram({"certutil", "-A", "-d", database, "-t", "C,,", "-n",
                                             kInstalledAuthorityName, "-i", copy},
                                            &output)
                               : -1;
    ::unlink(copy.c_str());
    if (status != 0) return installationFailed(written ? output : "could not write a copy");
    QVLOG(QVLogSectionMitM, QVLogLevelInfo, "installation success");
    return true;
}

bool QVSSLUtils::installInSystemStore(const std::string& path, const std::string& authoritiesFolder,
                                      const std::vector<std::string>& updateCommand) {
    X509* certificate = readPEMCertificateFile(path);
    const std::string pem = certificate ? pemOf(certificate) : std::string();
    X509_free(certificate);
    if (pem.empty()) return installationFailed("no PEM certificate in the file");
    // Written beside its place and renamed over it, so the updater never
    // reads half a file; readable by all, as the other authorities there.
    const std::string target = authoritiesFolder + "/veyra-interception-ca.crt";
    const std::string partial = target + ".partial";
    const int fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return installationFailed(std::strerror(errno));
    const bool written = ::write(fd, pem.data(), pem.size()) == ssize_t(pem.size());
    if (::close(fd) != 0 || !written || ::rename(partial.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(partial.c_str());
        return installationFailed(std::strerror(err));
    }
    std::string output;
    const int status = runProgram(updateCommand, &output);
    if (status != 0) {
        // Nothing of a failed installation stays behind.
        ::unlink(target.c_str());
        reloadTrustStore();
        return installationFailed(output.empty() ? "update failed" : output);
    }
    reloadTrustStore();
    QVLOG(QVLogSectionMitM, QVLogLevelInfo, "installation success");
    return true;
}

bool QVSSLUtils::installOnMacWithCertificatePath(const std::string& path) {
    if (::geteuid() != 0) return installationFailed("administrator rights needed");
    return installInSystemStore(path, "/usr/local/share/ca-certificates",
                                {"update-ca-certificates"});
}

std::vector<uint8_t> QVSSLUtils::SHA256(std::span<const uint8_t> data) {
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return {};
    return digest;
}

std::vector<uint8_t> QVSSLUtils::HMAC_SHA256(std::span<const uint8_t> key,
                                             std::span<const uint8_t> data) {
    std::vector<uint8_t> mac(SHA256_DIGEST_LENGTH);
    unsigned int length = 0;
    static const unsigned char kNoKey = 0;
    if (key.size() > size_t(std::numeric_limits<int>::max()) ||
        !HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), int(key.size()), data.data(),
              data.size(), mac.data(), &length))
        return {};
    return mac;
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
              (long long)QVSSLUtils::kMaximumPKCS12Iterations);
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

namespace {

// The certificate inside PKCS#12 text, owned by the caller; null (and the
// failure logged) when the text cannot be unpacked.
X509* certificateOfP12(const std::string& p12, const std::string& password) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const auto failure = QVSSLUtils::readP12(p12, password, true, &key, &certificate);
    EVP_PKEY_free(key);
    if (failure == QVSSLUtils::P12Failure::Base64 ||
        failure == QVSSLUtils::P12Failure::Container) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Reading PKCS#12 file from base64 fail.");
    } else if (failure == QVSSLUtils::P12Failure::Parse) {
        QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Parsing PKCS#12 file fail.");
    }
    return certificate;
}

}  // namespace

std::vector<uint8_t> QVSSLUtils::getSHA1OfP12(const std::string& p12, const std::string& password) {
    X509* certificate = certificateOfP12(p12, password);
    std::vector<uint8_t> digest;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate && X509_digest(certificate, EVP_sha1(), md, &length) == 1)
        digest.assign(md, md + length);
    X509_free(certificate);
    return digest;
}

bool QVSSLUtils::checkCertificateInstalledWithP12(const std::string& p12,
                                                  const std::string& password) {
    X509* certificate = certificateOfP12(p12, password);
    const bool trusted = checkX509Installed(certificate);
    X509_free(certificate);
    return trusted;
}
