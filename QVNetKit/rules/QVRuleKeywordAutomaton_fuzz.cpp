// The keyword automaton decides which DOMAIN-KEYWORD lines of a downloaded
// rule set a host is tested against: a keyword it fails to report would make
// its line never match. Whatever the keywords and the text, it must report
// exactly the keywords a plain search finds (without ASCII case).
//
// Input: lines. Lines up to the first empty line are keywords; every later
// line is a text to search.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QVRuleKeywordAutomaton.h"

namespace {

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        lines.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::pair<std::string, uint32_t>> keywords;
    size_t i = 0;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        keywords.emplace_back(std::string(lines[i]), uint32_t(i));
    }
    const qv::detail::RuleKeywordAutomaton automaton(keywords);
    for (++i; i < lines.size(); ++i) {
        std::vector<uint32_t> reported;
        automaton.collect(lines[i], reported);
        const std::set<uint32_t> got(reported.begin(), reported.end());
        std::set<uint32_t> want;
        const std::string text = folded(lines[i]);
        for (const auto& [keyword, id] : keywords) {
            if (text.find(folded(keyword)) != std::string::npos) want.insert(id);
        }
        if (got != want) std::abort();
    }
    return 0;
}
