#pragma once
// Value functions shared by the profile reader and by the line grammars that
// read server lists (host lines, SSID settings).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Without leading and trailing white space and line breaks.
std::string qv_config_trim(std::string_view text);
// Entries of a comma-separated server list, trimmed, empty ones dropped. A
// comma inside the "#" options of an entry that is followed only by digits and
// white space (up to the next "&" or ",") stays in the entry, so
// "192.0.2.1#disable-qtype=28,65" is one entry.
std::vector<std::string> qv_config_split_server_list(std::string_view text);
// {key, value}, both trimmed, split at the first "="; {text} without "=".
std::vector<std::string> qv_config_split_key_value(std::string_view text);
// "http://host:port" for a controller listen address ("*" is 0.0.0.0, a bare
// IPv6 host is bracketed); nullopt when the result has no host.
std::optional<std::string> qv_config_listen_url(std::string_view value);
// The existing list followed by each new entry not yet present (compared
// trimmed and lower-cased); empty entries are dropped.
std::vector<std::string> qv_merge_server_lists(const std::vector<std::string>& existing,
                                               const std::vector<std::string>& entries);
// Pieces between the commas outside quotes and parentheses; quotes,
// parentheses and backslashes stay in the pieces. Always at least one piece.
std::vector<std::string> qv_split_top_level_commas(std::string_view text);
// The same where `parenthesesGroup`; else only quotes hold commas in.
std::vector<std::string> qv_split_commas(std::string_view text, bool parenthesesGroup);
// The upper-case form of a REJECT-family name; any other name unchanged.
std::string qv_config_canonical_policy_name(std::string_view name);
// The platform's Boolean reading of a text: after white space, a sign and
// zeros, true when the next character is Y, y, T, t or a digit 1 to 9.
bool qv_config_bool_value(std::string_view text);
// Leading decimal integer (white space and sign allowed); 0 without digits.
int64_t qv_config_integer_value(std::string_view text);
// Longest decimal floating-point prefix after white space; 0 without one.
double qv_config_double_value(std::string_view text);
