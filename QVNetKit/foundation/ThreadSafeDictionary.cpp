#include "ThreadSafeDictionary.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace qv::detail {

bool readPropertyListDictionary(const std::string& path, nlohmann::json& out) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return false;
        auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_object()) return false;
        out = std::move(parsed);
        return true;
    } catch (const std::exception&) {
        // Out of memory while reading a very large file: treat as unreadable.
        return false;
    }
}

}  // namespace qv::detail
