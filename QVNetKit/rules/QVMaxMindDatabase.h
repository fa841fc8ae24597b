#pragma once
// One open MaxMind database file, shared by the country and AS-number lookups.
// Internal to the rules area: libmaxminddb's header stays out of public headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::detail {

class MaxMindDatabase {
public:
    // Opens the file memory-mapped and read-only; nullptr with the library's
    // status code in `status` when it cannot be opened.
    static std::shared_ptr<const MaxMindDatabase> open(const std::string& path, int* status);
    ~MaxMindDatabase();
    MaxMindDatabase(const MaxMindDatabase&) = delete;
    MaxMindDatabase& operator=(const MaxMindDatabase&) = delete;

    enum class LookupError { None, Address, Database };
    // The record for a numeric address text. `found` is false when the
    // database has no record or the lookup failed (`error` tells which).
    struct Record {
        bool found = false;
        LookupError error = LookupError::None;
        // Opaque entry position inside the mapped file.
        const void* mmdb = nullptr;
        uint32_t offset = 0;
    };
    Record lookupString(std::string_view address) const;

    // Values at a path of map keys inside a record; nothing when the path is
    // missing or holds another type.
    std::optional<std::string> utf8StringAt(const Record& record,
                                            std::initializer_list<const char*> path) const;
    std::optional<uint32_t> uint32At(const Record& record,
                                     std::initializer_list<const char*> path) const;

private:
    MaxMindDatabase();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::detail
