#include "QVSSLCertificateManager.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "QVLogManager.h"
#include "QVPlatformGate.h"
#include "QVSSLUtils.h"
#include "QVUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStampKey = "certificate";
constexpr const char* kMaxSNKey = "_max_sn";
constexpr size_t kStemLength = 8;

bool isFingerprint(const std::string& key) {
    return key.size() == 40 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// Stems name files in the folder and are deleted on eviction: only the form
// this store draws is accepted from the list file.
bool isStem(const std::string& stem) {
    return stem.size() == kStemLength && std::all_of(stem.begin(), stem.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// The list file's bytes, or why it cannot be used.
std::optional<std::string> readListFile(const std::string& path, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = errno == ENOENT ? "" : std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "not a regular file";
        return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (bytes.size() + size_t(n) > QVSSLCertificateManager::kMaximumListFileSize) {
            why = "longer than " + std::to_string(QVSSLCertificateManager::kMaximumListFileSize) +
                  " bytes";
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return bytes;
}

// Replaces the file at `path` with `text` through a rename, so a reader
// never sees half a list.
bool replaceFile(const std::string& path, const std::string& text, std::string& why) {
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += size_t(n);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        why = std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

QVSSLCertificateManager& QVSSLCertificateManager::sharedInstance() {
    static auto* const instance = new std::shared_ptr<QVSSLCertificateManager>(create());
    return **instance;
}

std::shared_ptr<QVSSLCertificateManager> QVSSLCertificateManager::create(uint64_t maximum) {
    return std::shared_ptr<QVSSLCertificateManager>(new QVSSLCertificateManager(
        maximum ? maximum : QVPlatformGate::maximumStoredMITMCertificates()));
}

QVSSLCertificateManager::QVSSLCertificateManager(uint64_t maximum)
    : maximum_(maximum), writeQueue_(QVQueueManager::createQueueWithLabel("QVCERT.Write.Queue")) {
    cleanConfig();
}

QVSSLCertificateManager::~QVSSLCertificateManager() {
    std::lock_guard guard(lock_);
    freeCALocked();
}

int64_t QVSSLCertificateManager::logSection() { return QVLogSectionMitM; }

void QVSSLCertificateManager::freeCALocked() {
    X509_free(CACert_);
    EVP_PKEY_free(CAPkey_);
    CACert_ = nullptr;
    CAPkey_ = nullptr;
}

void QVSSLCertificateManager::cleanConfig() {
    std::lock_guard guard(lock_);
    freeCALocked();
    stamp_.reset();
    maxSN_.reset();
    stems_.clear();
    certKeyOrder_.clear();
    certFolderPath_.clear();
    listFilePath_.clear();
    CASN_ = -1;
}

void QVSSLCertificateManager::configWithCertificateFolder(const std::string& root) {
    std::lock_guard guard(lock_);
    tmpCertFolderPath_ = root;
    checkCAChangeLocked();
}

void QVSSLCertificateManager::configWithP12(const std::string& p12, const std::string& password) {
    std::lock_guard guard(lock_);
    freeCALocked();
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    switch (QVSSLUtils::readP12(p12, password, true, &key, &certificate)) {
        case QVSSLUtils::P12Failure::Base64:
            QVLOG(QVLogSectionMitM, QVLogLevelFatal, "P12 String illegal");
            return;
        case QVSSLUtils::P12Failure::Container:
            QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Reading PKCS#12 file from base64 fail.");
            return;
        case QVSSLUtils::P12Failure::Parse:
            QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Parsing PKCS#12 file fail.");
            return;
        case QVSSLUtils::P12Failure::None:
            break;
    }
    CACert_ = certificate;
    CAPkey_ = key;
    CASN_ = -1;
    checkCAChangeLocked();
}

bool QVSSLCertificateManager::couldWork() const {
    std::lock_guard guard(lock_);
    return CACert_ && CAPkey_ && !listFilePath_.empty();
}

int64_t QVSSLCertificateManager::getCASN() {
    std::lock_guard guard(lock_);
    return caSNLocked();
}

int64_t QVSSLCertificateManager::caSNLocked() {
    if (!CACert_) return -1;
    if (CASN_ == -1) CASN_ = QVSSLUtils::certificateGetSerialNumber(CACert_);
    return CASN_;
}

void QVSSLCertificateManager::checkCAChangeLocked() {
    if (!CACert_ || tmpCertFolderPath_.empty()) return;
    const int64_t serial = caSNLocked();
    if (serial == -1) {
        // The leaves' folder and list are named by the serial number, so
        // such a CA issues nothing: every host would pass undecrypted
        // without a word.
        QVLOG(QVLogSectionMitM, QVLogLevelWarning,
              "The interception CA's serial number does not fit in 64 bits: nothing is "
              "decrypted until a CA with a shorter serial number is configured");
        return;
    }
    const fs::path folder = fs::path(tmpCertFolderPath_) / std::to_string(serial);
    certFolderPath_ = folder.string() + "/";

    // The folder holds leaf keys: only the user reads it.
    struct stat st {};
    bool ready = false;
    if (::lstat(folder.c_str(), &st) != 0) {
        ready = ::mkdir(folder.c_str(), 0700) == 0;
    } else {
        ready = S_ISDIR(st.st_mode);
    }
    if (!ready) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        ec.clear();
        fs::create_directories(folder, ec);
        if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
        if (ec) {
            QVLOG(QVLogSectionMitM, QVLogLevelFatal, "Unable to create certificate folder %s: %s",
                  folder.c_str(), ec.message().c_str());
            certFolderPath_.clear();
            listFilePath_.clear();
            return;
        }
    }

    listFilePath_ = certFolderPath_ + kListFileName;
    loadListLocked();
    if (stamp_ && *stamp_ == serial) return;

    // Leaves of another CA (or of none known): start the folder afresh.
    stems_.clear();
    certKeyOrder_.clear();
    maxSN_.reset();
    stamp_ = serial;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kListFileName) continue;
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
        if (removeError) {
            QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Failed to clean certificate list");
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Certificate list cleanup error: %s",
                  removeError.message().c_str());
        }
    }
    if (ec) {
        QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Failed to clean certificate list");
        QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Certificate list cleanup error: %s",
              ec.message().c_str());
    }
    scheduleListWriteLocked();
}

void QVSSLCertificateManager::loadListLocked() {
    stamp_.reset();
    maxSN_.reset();
    stems_.clear();
    certKeyOrder_.clear();
    std::string why;
    auto bytes = readListFile(listFilePath_, why);
    if (!bytes) {
        if (!why.empty()) {
            QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Certificate list %s unreadable: %s",
                  listFilePath_.c_str(), why.c_str());
        }
        return;
    }
    auto list = nlohmann::ordered_json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!list.is_object()) {
        QVLOG(QVLogSectionMitM, QVLogLevelWarning,
              "Certificate list %s unreadable: not a dictionary of certificates",
              listFilePath_.c_str());
        return;
    }
    size_t dropped = 0;
    for (auto it = list.begin(); it != list.end(); ++it) {
        const std::string& key = it.key();
        const auto& value = it.value();
        if (key == kStampKey || key == kMaxSNKey) {
            if (value.is_number_integer()) {
                (key == kStampKey ? stamp_ : maxSN_) = value.get<int64_t>();
            } else {
                ++dropped;
            }
            continue;
        }
        if (!isFingerprint(key) || !value.is_string() ||
            !isStem(value.get_ref<const std::string&>())) {
            ++dropped;
            continue;
        }
        if (stems_.emplace(key, value.get<std::string>()).second) certKeyOrder_.push_back(key);
    }
    if (dropped) {
        QVLOG(QVLogSectionMitM, QVLogLevelWarning,
              "Certificate list %s: %zu malformed entries left out", listFilePath_.c_str(),
              dropped);
    }
}

int64_t QVSSLCertificateManager::nextCertSNLocked() {
    int64_t serial = maxSN_.value_or(0);
    if (serial < CASN_) serial = CASN_;
    // The CA's serial is at most 2^63 - 1; past the top there is nowhere to go.
    if (serial < INT64_MAX) ++serial;
    maxSN_ = serial;
    return serial;
}

void QVSSLCertificateManager::registerCertKeyLocked(const std::string& key) {
    auto present = std::find(certKeyOrder_.begin(), certKeyOrder_.end(), key);
    if (present != certKeyOrder_.end()) certKeyOrder_.erase(present);
    certKeyOrder_.push_back(key);
    while (certKeyOrder_.size() > maximum_) {
        const std::string oldest = certKeyOrder_.front();
        certKeyOrder_.pop_front();
        auto entry = stems_.find(oldest);
        if (entry == stems_.end()) continue;
        const std::string stem = entry->second;
        stems_.erase(entry);
        if (stem.empty()) continue;
        ::unlink((certFolderPath_ + stem + ".pem").c_str());
        ::unlink((certFolderPath_ + stem + ".key").c_str());
    }
}

void QVSSLCertificateManager::scheduleListWriteLocked() {
    if (listFilePath_.empty()) return;
    // The snapshot is taken, and queued, under the lock: writes land in the
    // order the list changed.
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    if (stamp_) list[kStampKey] = *stamp_;
    if (maxSN_) list[kMaxSNKey] = *maxSN_;
    for (const auto& key : certKeyOrder_) {
        auto entry = stems_.find(key);
        if (entry != stems_.end()) list[key] = entry->second;
    }
    std::string text = list.dump(1);
    text.push_back('\n');
    std::weak_ptr<QVSSLCertificateManager> weak = weak_from_this();
    writeQueue_->async([weak, path = listFilePath_, text = std::move(text)] {
        auto self = weak.lock();
        if (!self) return;
        {
            // A list of another CA's folder is not written over this one's.
            std::lock_guard guard(self->lock_);
            if (self->listFilePath_ != path) return;
        }
        std::string why;
        if (!replaceFile(path, text, why)) {
            QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Failed to write certificate list");
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Certificate list write error: %s",
                  why.c_str());
        }
    });
}

std::optional<std::string> QVSSLCertificateManager::lookupLocked(const std::string& key) const {
    auto entry = stems_.find(key);
    if (entry == stems_.end() || entry->second.empty()) return std::nullopt;
    return entry->second;
}

std::optional<std::string> QVSSLCertificateManager::selfSignCertificate(x509_st* origin) {
    if (!origin) return std::nullopt;
    const std::string key = QVSSLUtils::certificateGetFingerPrint(origin);
    if (key.empty()) return std::nullopt;
    {
        std::lock_guard guard(lock_);
        if (!(CACert_ && CAPkey_ && !listFilePath_.empty())) return std::nullopt;
        if (auto stem = lookupLocked(key)) return stem;
    }
    // The key takes far longer than the rest of issuing; made outside the
    // lock, it keeps stored leaves answering meanwhile.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> leafKey(QVSSLUtils::generateRSAKey(),
                                                                EVP_PKEY_free);

    std::lock_guard guard(lock_);
    if (!(CACert_ && CAPkey_ && !listFilePath_.empty())) return std::nullopt;
    // Another connection to the same origin may have made it meanwhile.
    if (auto stem = lookupLocked(key)) return stem;
    std::string stem;
    auto taken = [&](const std::string& candidate) {
        return std::any_of(stems_.begin(), stems_.end(),
                           [&](const auto& entry) { return entry.second == candidate; });
    };
    do {
        stem = QVUtils::randomStringWithLength(kStemLength);
    } while (taken(stem));
    const int64_t serial = nextCertSNLocked();
    if (leafKey) {
        QVSSLUtils::createSignCertificateOf(origin, CACert_, CAPkey_, certFolderPath_, stem, serial,
                                            leafKey.get());
    }
    // Recorded even when issuing failed (logged above): the context cache
    // then fails to load the files, and the next run of the origin does not
    // retry on every connection.
    stems_[key] = stem;
    registerCertKeyLocked(key);
    scheduleListWriteLocked();
    return stem;
}

QVSSLCertificateManager::CertificatePaths
QVSSLCertificateManager::getCertificateAndPKeyPathFromFilename(const std::string& stem) const {
    std::lock_guard guard(lock_);
    return {certFolderPath_ + stem + ".pem", certFolderPath_ + stem + ".key"};
}

void QVSSLCertificateManager::waitForPendingWrites() {
    writeQueue_->sync([] {});
}

std::string QVSSLCertificateManager::certFolderPath() const {
    std::lock_guard guard(lock_);
    return certFolderPath_;
}

std::string QVSSLCertificateManager::listFilePath() const {
    std::lock_guard guard(lock_);
    return listFilePath_;
}

size_t QVSSLCertificateManager::storedCount() const {
    std::lock_guard guard(lock_);
    return stems_.size();
}
