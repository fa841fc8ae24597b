#pragma once
// Which of many keywords occur in a text, in one pass over the text
// (Aho–Corasick): a trie of the keywords with, for every node, the longest
// proper suffix of its path that is also a trie path, so a byte that leaves
// the trie falls back instead of starting over. Letters compare without ASCII
// case, so a hit is a superset of what a case-sensitive search finds: callers
// use it to leave out the lines that cannot match and still test the rest.
// Memory grows with the keywords' total length (no table per node).
// Internal to the rules area.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::detail {

class RuleKeywordAutomaton {
public:
    RuleKeywordAutomaton() = default;
    // Each keyword with the id `collect` reports for it; ids may repeat.
    explicit RuleKeywordAutomaton(const std::vector<std::pair<std::string, uint32_t>>& keywords);

    // Appends the id of every keyword found in `text` (each occurrence of a
    // keyword may add its id again; an empty keyword is found in any text).
    void collect(std::string_view text, std::vector<uint32_t>& into) const;
    bool empty() const { return nodes_.size() <= 1 && outputs_.empty(); }
    size_t byteCount() const;

private:
    struct Node {
        uint32_t firstChild = 0;  // into childBytes_/childNodes_, sorted by byte
        uint32_t childCount = 0;
        uint32_t fail = 0;        // longest proper suffix that is a trie path
        uint32_t outputLink = 0;  // nearest node on the fail chain with outputs; 0: none
        uint32_t outBegin = 0;
        uint32_t outCount = 0;
    };
    uint32_t child(uint32_t node, uint8_t byte) const;  // 0: none

    std::vector<Node> nodes_;  // 0 is the root
    std::vector<uint8_t> childBytes_;
    std::vector<uint32_t> childNodes_;
    std::vector<uint32_t> outputs_;
    std::vector<uint32_t> rootNext_;  // the root's move on every byte (256 entries)
};

}  // namespace qv::detail
