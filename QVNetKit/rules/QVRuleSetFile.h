#pragma once
// Reading rule-set and domain-set cache files line by line, shared by the
// index builders, the cache-key scan and the file scans of matching, and the
// small file and text steps the rule-set manager's parts share. Internal to
// the rules area.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::detail {

// Lines longer than this are not rule lines; they are passed on as unusable
// (they still count as a line) and never held whole in memory.
inline constexpr size_t kRuleSetMaximumLineLength = 1 << 20;

// Calls `body` for every physical line of the file, in order, without its
// line feed. `usable` is false for a line that is not valid UTF-8 or is over
// the length bound; `line` is then empty. `body` returns false to stop.
// False when the file cannot be opened or a read fails.
bool readRuleSetFileLines(const std::string& path,
                          const std::function<bool(std::string_view line, bool usable)>& body);

// The line as matching and preloading read it: trimmed of line breaks.
std::string_view ruleSetLineTrimmedOfLineBreaks(std::string_view line);
// Lines shorter than 3 characters and comment lines ("#", "//") hold no entry.
bool ruleSetLineHoldsNoEntry(std::string_view line);

bool ruleSetFileExists(const std::string& path);
// Removes a file; a missing one is no error.
void ruleSetRemoveFile(const std::string& path);
// The wall clock in seconds since 1970 (cache file names carry it).
double ruleSetNow();
// "sing-box-source", "sing-box" or "source" (a lower-cased format).
bool isSingBoxPayloadFormat(std::string_view format);
// Conversion errors as one text: joined by "; ".
std::string joinedPayloadErrors(const std::vector<std::string>& errors);

}  // namespace qv::detail
