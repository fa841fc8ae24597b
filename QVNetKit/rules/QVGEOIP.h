#pragma once
// Country and autonomous-system lookups for one IP address given as text, from
// MaxMind database files. Both services live for the whole process; the run
// manager opens their files at engine start. Lookups may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVLogManager.h"

namespace qv::detail {
class MaxMindDatabase;
template <class Value>
class BoundedCache;
}  // namespace qv::detail

// One MaxMind database file behind a bounded cache of answers; the country
// and the autonomous-system services are one each. A lookup holds its own
// reference to the database, so replacing it never unmaps it under a reader.
template <class Answer>
class QVMaxMindService : public QVLogProtocol {
public:
    ~QVMaxMindService() override;
    QVMaxMindService(const QVMaxMindService&) = delete;
    QVMaxMindService& operator=(const QVMaxMindService&) = delete;

    // Opens the database at `path`, replacing the earlier one, and empties
    // the cache. An empty path leaves the service without a usable database.
    void openDB(const std::string& path);

    bool dbStatus() const { return db_status_.load(); }

    static int64_t logSectionOfClass() { return QVLogSectionGEOIP; }
    int64_t logSection() const override { return logSectionOfClass(); }

    // For tests: how often the database itself was asked, and the cache size.
    uint64_t databaseLookupCountForTesting() const { return dbLookups_.load(); }
    size_t cacheCountForTesting() const;

protected:
    // `kind` names the database in log lines ("GeoIP", "ASN"); `missing` is
    // the line's opening when no path is given.
    QVMaxMindService(const char* kind, const char* missing);

    // The database's answer for `address`, through the cache.
    // `read(db, record)` draws it from the record the database gave.
    template <class Read>
    std::optional<Answer> cachedLookup(std::string_view address, Read read);
    // The database to ask, counted as one lookup; null when none is open.
    std::shared_ptr<const qv::detail::MaxMindDatabase> databaseForLookup();

    const char* kind_;
    const char* missing_;

private:
    std::shared_ptr<const qv::detail::MaxMindDatabase> currentDB() const;

    mutable std::mutex dbMutex_;
    std::shared_ptr<const qv::detail::MaxMindDatabase> db_;
    std::atomic<bool> db_status_{false};
    std::unique_ptr<qv::detail::BoundedCache<std::optional<Answer>>> cache_;
    std::atomic<uint64_t> dbLookups_{0};
};

class QVGEOIP : public QVMaxMindService<std::string> {
public:
    static QVGEOIP& sharedInstance();

    // A service without a database; lookups answer nothing until `openDB`.
    QVGEOIP();

    // ISO code stored for the address ("country" → "iso_code"), or nothing.
    std::optional<std::string> lookupCountryCode(std::string_view address);

    // Whether `code` is a country code a profile may name (exact, upper case).
    static bool checkCountryCode(std::string_view code);
    // The accepted codes: "A1", "A2", "O1" first, then the others in order.
    static const std::vector<std::string>& countryCodeArray();
};

class QVASN : public QVMaxMindService<uint32_t> {
public:
    static QVASN& sharedInstance();

    QVASN();

    // "autonomous_system_number" of the address's record, or nothing.
    std::optional<uint32_t> lookupASN(std::string_view address);
    // "autonomous_system_organization" of the address's record, or nothing.
    // Never cached.
    std::optional<std::string> lookupOrganization(std::string_view address);
};
