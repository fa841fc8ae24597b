// JSON paths of any content read from and set in any document. Input: the
// path, a line feed, then the document (JSON) and, after a second line feed,
// the value to set (JSON; absent or unparsable: removal).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "QVJSONPath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The JSON library copies and writes documents recursively: small inputs
    // keep nesting within what a fuzzing thread's stack holds.
    if (size > 4096) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto cut = [&rest] {
        size_t lf = rest.find('\n');
        std::string_view piece = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        return piece;
    };
    const std::string_view path = cut(), documentText = cut(), valueText = rest;
    (void)QVJSONPath::isValidPath(path);
    (void)QVJSONPath::parseSegments(path);
    auto document = nlohmann::json::parse(documentText, nullptr, false);
    if (document.is_discarded()) document = nlohmann::json::object();
    auto value = nlohmann::json::parse(valueText, nullptr, false);
    (void)QVJSONPath::valueAtPath(path, document);
    auto set = QVJSONPath::setValue(value.is_discarded() ? nullptr : &value, path, document);
    if (set) (void)set->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)QVJSONPath::setValue(nullptr, path, document);
    return 0;
}
