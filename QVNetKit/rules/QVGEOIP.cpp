#include "QVGEOIP.h"

#include <mutex>

#include "QVBoundedCache.h"
#include "QVMaxMindDatabase.h"
#include "QVRule.h"

namespace {

constexpr size_t kCacheCountLimit = 1024;
constexpr size_t kLogPathLimit = 256;

// Paths are shown redacted and cut, as every outside value in the log.
std::string loggablePath(const std::string& path) {
    return QVLogManager::redactedString(path, kLogPathLimit);
}

// Swaps in the database at `path` for both lookups. A lookup that raced with
// the swap may have cached an answer of the old database, so the cache is
// started afresh once the new one is in place. True when it opened.
template <class Cache>
bool replaceDatabase(const std::string& path, std::mutex& mutex,
                     std::shared_ptr<const qv::detail::MaxMindDatabase>& slot, Cache& cache,
                     int& status) {
    {
        std::lock_guard lock(mutex);
        slot.reset();
    }
    auto db = qv::detail::MaxMindDatabase::open(path, &status);
    {
        std::lock_guard lock(mutex);
        slot = db;
    }
    cache.removeAll();
    return db != nullptr;
}

// GEOIP and IP-ASN rules are profile lines, read below this service; they
// ask it through this lookup, which is in place before any database opens.
class RuleAddressLookup final : public QVRuleAddressLookup {
public:
    std::optional<std::string> countryCode(std::string_view address) override {
        return QVGEOIP::sharedInstance().lookupCountryCode(address);
    }
    std::optional<uint32_t> asn(std::string_view address) override {
        return QVASN::sharedInstance().lookupASN(address);
    }
};

[[maybe_unused]] const bool kRuleAddressLookupInstalled = [] {
    // Never destroyed, as the services: connections may still match while
    // the process exits.
    qv_rule_set_address_lookup(new RuleAddressLookup());
    return true;
}();

}  // namespace

// ---- QVGEOIP ----

QVGEOIP& QVGEOIP::sharedInstance() {
    static QVGEOIP* instance = new QVGEOIP();
    return *instance;
}

QVGEOIP::QVGEOIP()
    : countryCodeCache_(std::make_unique<qv::detail::BoundedCache<std::optional<std::string>>>(
          kCacheCountLimit)) {}

QVGEOIP::~QVGEOIP() = default;

std::shared_ptr<const qv::detail::MaxMindDatabase> QVGEOIP::currentDB() const {
    std::lock_guard lock(dbMutex_);
    return db_;
}

size_t QVGEOIP::cacheCountForTesting() const { return countryCodeCache_->count(); }

void QVGEOIP::openDB(const std::string& path) {
    countryCodeCache_->removeAll();
    if (path.empty()) {
        db_status_ = false;
        QVLOG_SOURCE(*this, QVLogLevelWarning, "MMDB not found path=%s",
                     loggablePath(path).c_str());
        return;
    }
    int status = 0;
    db_status_ = replaceDatabase(path, dbMutex_, db_, *countryCodeCache_, status);
    if (!db_status_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Open GeoIP database failed path=%s status=%d",
                     loggablePath(path).c_str(), status);
    }
}

std::optional<std::string> QVGEOIP::lookupCountryCode(std::string_view address) {
    if (!db_status_) return std::nullopt;
    if (!address.empty()) {
        if (auto cached = countryCodeCache_->get(address)) return *cached;
    }
    uint64_t generation = countryCodeCache_->generation();
    auto db = currentDB();
    if (!db) return std::nullopt;
    ++dbLookups_;
    std::optional<std::string> answer;
    auto record = db->lookupString(address);
    if (record.error == qv::detail::MaxMindDatabase::LookupError::Address) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "GeoIP address lookup failed");
    } else if (record.error == qv::detail::MaxMindDatabase::LookupError::Database) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "GeoIP database lookup failed");
    }
    if (record.found) {
        answer = db->utf8StringAt(record, {"country", "iso_code"});
    } else {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "MMDB lookup country code fail, not found");
    }
    if (!address.empty()) countryCodeCache_->set(address, answer, generation);
    return answer;
}

bool QVGEOIP::checkCountryCode(std::string_view code) { return qv_rule_is_country_code(code); }

const std::vector<std::string>& QVGEOIP::countryCodeArray() { return qv_rule_country_codes(); }

// ---- QVASN ----

QVASN& QVASN::sharedInstance() {
    static QVASN* instance = new QVASN();
    return *instance;
}

QVASN::QVASN()
    : asnCache_(
          std::make_unique<qv::detail::BoundedCache<std::optional<uint32_t>>>(kCacheCountLimit)) {}

QVASN::~QVASN() = default;

std::shared_ptr<const qv::detail::MaxMindDatabase> QVASN::currentDB() const {
    std::lock_guard lock(dbMutex_);
    return db_;
}

size_t QVASN::cacheCountForTesting() const { return asnCache_->count(); }

void QVASN::openDB(const std::string& path) {
    asnCache_->removeAll();
    if (path.empty()) {
        db_status_ = false;
        QVLOG_SOURCE(*this, QVLogLevelWarning, "ASN MMDB not found path=%s",
                     loggablePath(path).c_str());
        return;
    }
    int status = 0;
    db_status_ = replaceDatabase(path, dbMutex_, db_, *asnCache_, status);
    if (!db_status_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Open ASN database failed path=%s status=%d",
                     loggablePath(path).c_str(), status);
    }
}

namespace {

template <class Service>
void logLookupError(const Service& service, const qv::detail::MaxMindDatabase::Record& record) {
    if (record.error == qv::detail::MaxMindDatabase::LookupError::Address) {
        QVLOG_SOURCE(service, QVLogLevelTrace, "ASN address lookup failed");
    } else if (record.error == qv::detail::MaxMindDatabase::LookupError::Database) {
        QVLOG_SOURCE(service, QVLogLevelTrace, "ASN database lookup failed");
    }
}

}  // namespace

std::optional<uint32_t> QVASN::lookupASN(std::string_view address) {
    if (!db_status_) return std::nullopt;
    if (!address.empty()) {
        if (auto cached = asnCache_->get(address)) return *cached;
    }
    uint64_t generation = asnCache_->generation();
    auto db = currentDB();
    if (!db) return std::nullopt;
    ++dbLookups_;
    auto record = db->lookupString(address);
    logLookupError(*this, record);
    std::optional<uint32_t> answer;
    if (record.found) answer = db->uint32At(record, {"autonomous_system_number"});
    if (!address.empty()) asnCache_->set(address, answer, generation);
    return answer;
}

std::optional<std::string> QVASN::lookupOrganization(std::string_view address) {
    if (!db_status_) return std::nullopt;
    auto db = currentDB();
    if (!db) return std::nullopt;
    ++dbLookups_;
    auto record = db->lookupString(address);
    logLookupError(*this, record);
    if (!record.found) return std::nullopt;
    return db->utf8StringAt(record, {"autonomous_system_organization"});
}
