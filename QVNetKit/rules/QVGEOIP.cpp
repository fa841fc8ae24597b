#include "QVGEOIP.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "QVBoundedCache.h"
#include "QVMaxMindDatabase.h"

namespace {

constexpr size_t kCacheCountLimit = 1024;
constexpr size_t kLogPathLimit = 256;

// Every officially assigned ISO 3166-1 alpha-2 code, in order.
constexpr std::array<const char*, 249> kISOCountryCodes = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ",
    "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS",
    "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN",
    "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE",
    "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF",
    "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM",
    "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM",
    "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC",
    "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK",
    "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA",
    "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG",
    "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW",
    "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS",
    "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO",
    "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI",
    "VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZM", "ZW",
};

// Codes MaxMind databases use outside the standard's assigned set.
constexpr std::array<const char*, 3> kLeadingCodes = {"A1", "A2", "O1"};
constexpr std::array<const char*, 2> kExtraCodes = {"AP", "EU"};

std::vector<std::string> buildCountryCodeArray() {
    std::vector<std::string> rest(kISOCountryCodes.begin(), kISOCountryCodes.end());
    rest.insert(rest.end(), kExtraCodes.begin(), kExtraCodes.end());
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> all(kLeadingCodes.begin(), kLeadingCodes.end());
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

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

bool QVGEOIP::checkCountryCode(std::string_view code) {
    const auto& all = countryCodeArray();
    return std::find(all.begin(), all.end(), code) != all.end();
}

const std::vector<std::string>& QVGEOIP::countryCodeArray() {
    static const std::vector<std::string> codes = buildCountryCodeArray();
    return codes;
}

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
