#include "qv_group.h"

#include "QVLineText.h"

using namespace qv::detail;

std::vector<std::string> qv_split_outside_quotes(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::string current;
    bool inQuotes = false;
    for (char c : text) {
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == separator && !inQuotes) {
            pieces.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    pieces.push_back(std::move(current));
    return pieces;
}

std::optional<std::string> qv_group_raw_option_value(std::string_view text, std::string_view key) {
    std::string t = removeAll(text, ' ');
    std::string lowered = toLowerASCII(t);
    std::string needle = toLowerASCII(key) + "=";
    size_t from = 0;
    while (true) {
        size_t at = lowered.find(needle, from);
        if (at == std::string::npos) return std::nullopt;
        if (at == 0 || t[at - 1] == ',') {
            size_t start = at + needle.size();
            size_t end = t.find(',', start);
            std::string value = t.substr(start, end == std::string::npos ? end : end - start);
            if (value.empty()) return std::nullopt;
            return value;
        }
        from = at + 1;
    }
}

std::string qv_group_quote_filter_value(std::string_view text) {
    if (text.find_first_of(", ") != std::string_view::npos) return "\"" + std::string(text) + "\"";
    return std::string(text);
}

std::string qv_strip_line_comment(std::string_view text) {
    bool inQuotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            inQuotes = !inQuotes;
            continue;
        }
        if (!inQuotes && commentMarkerLengthAt(text, i)) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string qv_remove_spaces_outside_quotes(std::string_view text) {
    std::string out;
    bool inQuotes = false;
    for (char c : text) {
        if (c == '"') inQuotes = !inQuotes;
        if (c == ' ' && !inQuotes) continue;
        out.push_back(c);
    }
    return out;
}
