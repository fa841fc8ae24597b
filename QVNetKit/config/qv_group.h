#pragma once
// Text functions of the policy-group line grammar.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splits at `separator` outside double quotes; quotes stay in the pieces and
// the last piece is always added, so "a," gives "a" and "".
std::vector<std::string> qv_split_outside_quotes(std::string_view text, char separator);
// The value of "key=" (any case) at the start of the text or right after a
// comma, up to the next comma; spaces are removed first. nullopt when there
// is no such item or nothing follows it.
std::optional<std::string> qv_group_raw_option_value(std::string_view text, std::string_view key);
// A text holding a comma or a space, wrapped in double quotes (even when it
// is quoted already); any other text unchanged.
std::string qv_group_quote_filter_value(std::string_view text);
// The text before the first "#", ";" or "//" that stands outside double
// quotes at the start or after white space; the whole text without one.
std::string qv_strip_line_comment(std::string_view text);
// Every U+0020 outside double quotes removed.
std::string qv_remove_spaces_outside_quotes(std::string_view text);
