#pragma once
// jq values as text, for the messages of jq programs; shared by the body
// rewrites and their runner. Include after <jq.h>/<jv.h>.

#include <string>
#include <vector>

// A string value's text, any other value's compact JSON; takes the value.
inline std::string qv_jq_text(jv value) {
    std::string text;
    if (jv_get_kind(value) == JV_KIND_STRING) {
        text = jv_string_value(value);
        jv_free(value);
    } else {
        jv dumped = jv_dump_string(value, 0);
        text = jv_string_value(dumped);
        jv_free(dumped);
    }
    return text;
}

inline std::string qv_jq_join(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += "; ";
        out += m;
    }
    return out;
}
