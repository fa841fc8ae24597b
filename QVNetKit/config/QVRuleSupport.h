#pragma once
// Text helpers of the rule grammars. Internal to the rules area.

#include <string>
#include <string_view>
#include <vector>

struct cidr_addr;

namespace qv::detail {

// Unicode case mapping (ASCII text takes a fast path).
std::string ruleLower(std::string_view text);
std::string ruleUpper(std::string_view text);
// A regular expression lower-cased for display and comparison, with every
// escape left as written: "\D" and "\d" mean different things, and an
// expression compiled without regard to case needs no other change.
std::string ruleLowerKeepingEscapes(std::string_view pattern);
// Without leading and trailing white space and line breaks.
std::string_view ruleTrim(std::string_view text);
// Every piece between separators, empty ones kept; an empty text gives one
// empty piece.
std::vector<std::string> ruleSplit(std::string_view text, char separator);
std::string ruleJoin(const std::vector<std::string>& pieces, std::string_view separator);
std::string ruleRemoveSpaces(std::string_view text);
bool ruleStartsWith(std::string_view text, std::string_view prefix);
bool ruleEndsWith(std::string_view text, std::string_view suffix);
bool ruleEqualsIgnoreCase(std::string_view a, std::string_view b);
// Percent escapes decoded; nothing changed when the escapes are malformed or
// the decoded bytes are not UTF-8.
std::string rulePercentDecoded(std::string_view text);
// The decimal reading used by the grammars: leading white space, an optional
// sign, then digits; 0 without digits; saturates at the 64-bit limits.
int64_t ruleIntegerValue(std::string_view text);
// Leading white space, then a decimal floating-point number; 0 without one.
double ruleDoubleValue(std::string_view text);

// The address block of a text (what LIBCIDR_isIPCIDR accepts), owned by the
// caller; nullptr when the text is not one.
cidr_addr* ruleParseBlock(std::string_view text);

}  // namespace qv::detail
