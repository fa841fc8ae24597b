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

// Lookup failures of the database itself, as trace lines.
template <class Service>
void logLookupError(const Service& service, const char* kind,
                    const qv::detail::MaxMindDatabase::Record& record) {
    if (record.error == qv::detail::MaxMindDatabase::LookupError::Address) {
        QVLOG_SOURCE(service, QVLogLevelTrace, "%s address lookup failed", kind);
    } else if (record.error == qv::detail::MaxMindDatabase::LookupError::Database) {
        QVLOG_SOURCE(service, QVLogLevelTrace, "%s database lookup failed", kind);
    }
}

}  // namespace

// ---- QVMaxMindService ----

template <class Answer>
QVMaxMindService<Answer>::QVMaxMindService(const char* kind, const char* missing)
    : kind_(kind),
      missing_(missing),
      cache_(std::make_unique<qv::detail::BoundedCache<std::optional<Answer>>>(kCacheCountLimit)) {}

template <class Answer>
QVMaxMindService<Answer>::~QVMaxMindService() = default;

template <class Answer>
std::shared_ptr<const qv::detail::MaxMindDatabase> QVMaxMindService<Answer>::currentDB() const {
    std::lock_guard lock(dbMutex_);
    return db_;
}

template <class Answer>
size_t QVMaxMindService<Answer>::cacheCountForTesting() const {
    return cache_->count();
}

template <class Answer>
void QVMaxMindService<Answer>::openDB(const std::string& path) {
    cache_->removeAll();
    if (path.empty()) {
        db_status_ = false;
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s not found path=%s", missing_,
                     loggablePath(path).c_str());
        return;
    }
    int status = 0;
    db_status_ = replaceDatabase(path, dbMutex_, db_, *cache_, status);
    if (!db_status_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Open %s database failed path=%s status=%d", kind_,
                     loggablePath(path).c_str(), status);
    }
}

template <class Answer>
std::shared_ptr<const qv::detail::MaxMindDatabase> QVMaxMindService<Answer>::databaseForLookup() {
    auto db = currentDB();
    if (db) ++dbLookups_;
    return db;
}

template <class Answer>
template <class Read>
std::optional<Answer> QVMaxMindService<Answer>::cachedLookup(std::string_view address, Read read) {
    if (!db_status_) return std::nullopt;
    if (!address.empty()) {
        if (auto cached = cache_->get(address)) return *cached;
    }
    uint64_t generation = cache_->generation();
    auto db = databaseForLookup();
    if (!db) return std::nullopt;
    auto record = db->lookupString(address);
    logLookupError(*this, kind_, record);
    std::optional<Answer> answer = read(*db, record);
    if (!address.empty()) cache_->set(address, answer, generation);
    return answer;
}

template class QVMaxMindService<std::string>;
template class QVMaxMindService<uint32_t>;

// ---- QVGEOIP ----

QVGEOIP& QVGEOIP::sharedInstance() {
    static QVGEOIP* instance = new QVGEOIP();
    return *instance;
}

QVGEOIP::QVGEOIP() : QVMaxMindService("GeoIP", "MMDB") {}

std::optional<std::string> QVGEOIP::lookupCountryCode(std::string_view address) {
    return cachedLookup(address, [this](const qv::detail::MaxMindDatabase& db,
                                        const qv::detail::MaxMindDatabase::Record& record) {
        if (!record.found) {
            QVLOG_SOURCE(*this, QVLogLevelTrace, "MMDB lookup country code fail, not found");
            return std::optional<std::string>();
        }
        return db.utf8StringAt(record, {"country", "iso_code"});
    });
}

bool QVGEOIP::checkCountryCode(std::string_view code) { return qv_rule_is_country_code(code); }

const std::vector<std::string>& QVGEOIP::countryCodeArray() { return qv_rule_country_codes(); }

// ---- QVASN ----

QVASN& QVASN::sharedInstance() {
    static QVASN* instance = new QVASN();
    return *instance;
}

QVASN::QVASN() : QVMaxMindService("ASN", "ASN MMDB") {}

std::optional<uint32_t> QVASN::lookupASN(std::string_view address) {
    return cachedLookup(address, [](const qv::detail::MaxMindDatabase& db,
                                    const qv::detail::MaxMindDatabase::Record& record) {
        std::optional<uint32_t> answer;
        if (record.found) answer = db.uint32At(record, {"autonomous_system_number"});
        return answer;
    });
}

std::optional<std::string> QVASN::lookupOrganization(std::string_view address) {
    if (!dbStatus()) return std::nullopt;
    auto db = databaseForLookup();
    if (!db) return std::nullopt;
    auto record = db->lookupString(address);
    logLookupError(*this, kind_, record);
    if (!record.found) return std::nullopt;
    return db->utf8StringAt(record, {"autonomous_system_organization"});
}
