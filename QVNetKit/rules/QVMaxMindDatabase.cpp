#include "QVMaxMindDatabase.h"

#include <maxminddb.h>

#include <vector>

namespace qv::detail {

struct MaxMindDatabase::Impl {
    MMDB_s mmdb{};
};

MaxMindDatabase::MaxMindDatabase() : impl_(std::make_unique<Impl>()) {}

MaxMindDatabase::~MaxMindDatabase() { MMDB_close(&impl_->mmdb); }

std::shared_ptr<const MaxMindDatabase> MaxMindDatabase::open(const std::string& path, int* status) {
    std::shared_ptr<MaxMindDatabase> db(new MaxMindDatabase());
    int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->impl_->mmdb);
    if (status) *status = rc;
    if (rc != MMDB_SUCCESS) {
        // MMDB_open leaves nothing to close on failure, but the destructor
        // would call MMDB_close on a half-filled struct: release it here.
        db->impl_->mmdb = MMDB_s{};
        return nullptr;
    }
    return db;
}

MaxMindDatabase::Record MaxMindDatabase::lookupString(std::string_view address) const {
    Record record;
    // The library wants a zero-terminated text; an embedded NUL would cut the
    // address short and look up a different one.
    if (address.find('\0') != std::string_view::npos) {
        record.error = LookupError::Address;
        return record;
    }
    std::string text(address);
    int gaiError = 0;
    int mmdbError = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_string(&impl_->mmdb, text.c_str(), &gaiError, &mmdbError);
    if (gaiError != 0) {
        record.error = LookupError::Address;
        return record;
    }
    if (mmdbError != MMDB_SUCCESS) {
        record.error = LookupError::Database;
        return record;
    }
    if (!result.found_entry) return record;
    record.found = true;
    record.mmdb = result.entry.mmdb;
    record.offset = result.entry.offset;
    return record;
}

namespace {

bool valueAt(const MaxMindDatabase::Record& record, std::initializer_list<const char*> path,
             MMDB_entry_data_s* data) {
    if (!record.found || !record.mmdb) return false;
    MMDB_entry_s entry{static_cast<const MMDB_s*>(record.mmdb), record.offset};
    std::vector<const char*> keys(path.begin(), path.end());
    keys.push_back(nullptr);
    if (MMDB_aget_value(&entry, data, keys.data()) != MMDB_SUCCESS) return false;
    return data->has_data;
}

}  // namespace

std::optional<std::string> MaxMindDatabase::utf8StringAt(
    const Record& record, std::initializer_list<const char*> path) const {
    MMDB_entry_data_s data{};
    if (!valueAt(record, path, &data) || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
        return std::nullopt;
    }
    return std::string(data.utf8_string, data.data_size);
}

std::optional<uint32_t> MaxMindDatabase::uint32At(const Record& record,
                                                  std::initializer_list<const char*> path) const {
    MMDB_entry_data_s data{};
    if (!valueAt(record, path, &data) || data.type != MMDB_DATA_TYPE_UINT32) return std::nullopt;
    return data.uint32;
}

}  // namespace qv::detail
