#pragma once
// Value functions shared by the proxy line grammar, the transport options, the
// group lines, the editors and the importers.

#include <string>
#include <string_view>

// The text between one pair of matching double or single quotes that wraps
// it (longer than one character); otherwise the text unchanged.
std::string qv_policy_unquote_value(std::string_view text);
// Wraps a text holding a space or a comma in double quotes, unless it is
// already wrapped in a matching pair; an empty text stays empty.
std::string qv_policy_quote_value(std::string_view text);
// Trimmed of white space and line breaks, unquoted, every U+0020 removed.
std::string qv_policy_clean_value(std::string_view text);
// The policy type display name for an exclude-type token ("hy2" ->
// "Hysteria2"); the trimmed token itself when the table does not know it.
std::string qv_exclude_type_token(std::string_view text);
