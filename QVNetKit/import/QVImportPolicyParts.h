#pragma once
// Foreign values written into one comma-separated field of a native policy
// line. The line reader drops spaces outside quotes, splits at commas outside
// quotes, honours backslash escapes and cuts the line at a comment marker, so
// a value is written in a form that reads back as itself or not at all: a
// password or a tag must never add a field or an option of its own.

#include <optional>
#include <string>
#include <string_view>

#include "QVConfigImporter.h"
#include "QVLine.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVPolicy.h"
#include "QVStringExtensions.h"
#include "qv_config.h"
#include "qv_policy.h"

// The value as it stands after "key=", quoted when it needs to be; nothing
// when no form of it reads back whole.
inline std::optional<std::string> qvImportKeyedValueText(std::string_view value) {
    std::string written = qv::detail::lineValue(value);
    if (QVLine::commentMarkerRangeInString(written).location != QVNotFound) return std::nullopt;
    if (!qv::detail::forEachUnquotedByte(written, [](size_t) { return true; })) return std::nullopt;
    if (qv_split_commas(written, false).size() != 1) return std::nullopt;
    const std::string read = qv_policy_unquote_value(qv::detail::trimWhitespaceAndNewlines(
        QVLine::stringByRemovingSpacesOutsideQuotes(written)));
    if (read != value) return std::nullopt;
    return written;
}

// The value as a field of its own (a server, a positional password). The
// reader takes a field holding "=" for "key=value" before it unquotes it, so
// such a value must stand unquoted and must not begin with an option key.
inline std::optional<std::string> qvImportPositionalValueText(std::string_view value) {
    auto written = qvImportKeyedValueText(value);
    if (!written) return std::nullopt;
    const size_t equals = written->find('=');
    if (equals == std::string::npos) return written;
    if (*written != value) return std::nullopt;
    const std::string key(qv::detail::trimWhitespaceAndNewlines(written->substr(0, equals)));
    const std::string rest(qv::detail::trimWhitespaceAndNewlines(written->substr(equals + 1)));
    if (QVPolicy::isKnownOptionKey(qv::detail::asciiLowercased(key))) return std::nullopt;
    if (QVPolicy::canonicalOptionKey(key) != key || key + "=" + rest != *written)
        return std::nullopt;
    return written;
}

// The name that begins a policy or group line ("<name> = ..."). A quote in
// the name would otherwise open a quoted run over the rest of the line, and a
// name that begins like a comment or a section header ("#1 HK", "[HK] Node")
// would not be read as a name, so such names are written quoted; nothing when
// no form of the name reads back.
inline std::optional<std::string> qvImportPolicyNameText(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
    std::string written = qv::detail::lineName(name);
    if (written == name && !QVConfigImporter::nameFitsLineStart(name)) {
        if (name.find('"') == std::string_view::npos)
            written = "\"" + std::string(name) + "\"";
        else if (name.find('\'') == std::string_view::npos)
            written = "'" + std::string(name) + "'";
    }
    if (!QVConfigImporter::nameFitsLineStart(written)) return std::nullopt;
    if (QVLine::commentMarkerRangeInString(written).location != QVNotFound) return std::nullopt;
    if (!qv::detail::forEachUnquotedByte(written, [](size_t) { return true; })) return std::nullopt;
    if (qv_policy_unquote_value(qv::detail::trimSpaces(written)) != name) return std::nullopt;
    return written;
}

// A header written as "name:value" into a "|"-joined option: a "|" anywhere,
// or a ":" in the name, would read back as a header the profile never set (a
// second Host), so such a header is left out with this warning.
inline bool qvImportHeaderEntryFits(std::string_view name, std::string_view value) {
    return name.find_first_of("|:") == std::string_view::npos &&
           value.find('|') == std::string_view::npos;
}
inline constexpr const char* kQVImportHeaderDropped =
    "a header holding '|', or ':' in its name, would read back as other headers; it was dropped";

// A member of a group line. The group grammar splits members at commas
// outside double quotes and unquotes each; a member holding "=" or beginning
// with "policy-provider:" is read as something else whatever its quotes.
inline std::optional<std::string> qvImportGroupMemberText(std::string_view member) {
    if (member.empty() || member.find_first_of("=\"\\") != std::string_view::npos ||
        member.starts_with("policy-provider:"))
        return std::nullopt;
    std::string written = member.find_first_of(" ,'") != std::string_view::npos
                              ? "\"" + std::string(member) + "\""
                              : std::string(member);
    if (QVLine::commentMarkerRangeInString(written).location != QVNotFound) return std::nullopt;
    return written;
}
