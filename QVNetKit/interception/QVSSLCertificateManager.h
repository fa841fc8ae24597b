#pragma once
// The store of interception certificates: the loaded CA and, for every
// origin certificate interception has met, the leaf that stands in for it.
//
// Leaves live in a folder of their CA (root/<CA serial>/) as <stem>.pem and
// <stem>.key, with "certificates.plist" mapping the SHA-1 fingerprint of each
// origin certificate to its stem, stamped with the CA's serial number
// ("certificate") and holding the leaf serial counter ("_max_sn"). The list
// is a JSON object on this platform (as every property list of the engine),
// written in the order the leaves were made so that the oldest is evicted
// first across restarts too. A folder stamped for another CA is emptied.
// At most maximumStored leaves are kept; the next one evicts the oldest and
// deletes its files.
//
// Thread-safe. Lookups, issuing, serial numbers and eviction run under one
// lock; the slow RSA key generation of a new leaf runs before the lock is
// taken, so lookups of stored leaves do not wait for it. List writes run in
// order on "QVCERT.Write.Queue", on snapshots.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "QVQueueManager.h"
#include "QVSSLManager.h"

struct x509_st;      // X509
struct evp_pkey_st;  // EVP_PKEY

class QVSSLCertificateManager : public QVSSLAuthorityStore,
                                public std::enable_shared_from_this<QVSSLCertificateManager> {
public:
    // The process-wide store.
    static QVSSLCertificateManager& sharedInstance();
    // A store of its own (tests; the engine uses the shared one). `maximum`
    // 0 takes the platform's cap (QVPlatformGate).
    static std::shared_ptr<QVSSLCertificateManager> create(uint64_t maximum = 0);
    ~QVSSLCertificateManager() override;
    QVSSLCertificateManager(const QVSSLCertificateManager&) = delete;
    QVSSLCertificateManager& operator=(const QVSSLCertificateManager&) = delete;

    static int64_t logSection();
    static constexpr const char* kListFileName = "certificates.plist";
    // A longer list file is refused as unreadable.
    static constexpr size_t kMaximumListFileSize = 1 << 20;

    // Remembers the root folder and runs the CA check.
    void configWithCertificateFolder(const std::string& root) override;
    // Loads the CA from PKCS#12 text (profile input) and runs the CA check.
    void configWithP12(const std::string& p12, const std::string& password) override;
    // Forgets the CA, the list and the folder paths; keeps the root.
    void cleanConfig() override;
    bool couldWork() const override;
    // The CA's serial number; -1 without a CA or when it does not fit.
    int64_t getCASN();

    // The stem of the leaf for this origin certificate (the caller keeps
    // it), made now when there is none; nullopt when the store cannot work.
    std::optional<std::string> selfSignCertificate(x509_st* origin) override;

    using CertificatePaths = QVSSLAuthorityStore::CertificatePaths;
    CertificatePaths getCertificateAndPKeyPathFromFilename(const std::string& stem) const override;

    // Waits until the list writes queued so far are done (tests, shutdown).
    void waitForPendingWrites();

    uint64_t maximumStored() const { return maximum_; }
    std::string certFolderPath() const;
    std::string listFilePath() const;
    // Stored leaves (reserved keys excluded).
    size_t storedCount() const;

private:
    explicit QVSSLCertificateManager(uint64_t maximum);

    // All below run with lock_ held.
    void freeCALocked();
    int64_t caSNLocked();
    void checkCAChangeLocked();
    void loadListLocked();
    int64_t nextCertSNLocked();
    void registerCertKeyLocked(const std::string& key);
    void scheduleListWriteLocked();
    std::optional<std::string> lookupLocked(const std::string& key) const;

    const uint64_t maximum_;
    QVQueueManager::QueuePtr writeQueue_;

    mutable std::mutex lock_;
    std::string tmpCertFolderPath_;
    std::string certFolderPath_;
    std::string listFilePath_;
    int64_t CASN_ = -1;
    x509_st* CACert_ = nullptr;
    evp_pkey_st* CAPkey_ = nullptr;
    // The list: stamp, serial counter and fingerprint -> stem.
    std::optional<int64_t> stamp_;
    std::optional<int64_t> maxSN_;
    std::unordered_map<std::string, std::string> stems_;
    // Fingerprints of stored leaves, oldest first.
    std::deque<std::string> certKeyOrder_;
};
