#pragma once
// Reading rule-set and domain-set cache files line by line, shared by the
// index builders, the cache-key scan and the file scans of matching. Internal
// to the rules area.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace qv::detail
