#pragma once
// Walking the lines of foreign text. Foreign files come from every kind of
// editor and generator, so a line ends at any break a reader of that format
// honours, and CR LF counts as two breaks (an empty line between them).

#include <cstddef>
#include <string_view>

enum class QVLineBreaks {
    // LF, VT, FF, CR, U+0085, U+2028, U+2029.
    Text,
    // What YAML honours: LF, CR, U+0085, U+2028, U+2029 (VT and FF are
    // ordinary characters there).
    YAML,
};

// The byte length of the line break at `i`, or 0.
inline size_t qvLineBreakLengthAt(std::string_view text, size_t i, QVLineBreaks breaks) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') return 1;
    if ((c == '\v' || c == '\f') && breaks == QVLineBreaks::Text) return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(text[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

// Calls `visit(line)` for every line, the last one included (empty after a
// final break); stops early when `visit` returns false.
template <class Visit>
void qvForEachLine(std::string_view text, QVLineBreaks breaks, Visit visit) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size();) {
        const size_t breakLength = i < text.size() ? qvLineBreakLengthAt(text, i, breaks) : 1;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        if (!visit(text.substr(start, i - start))) return;
        i += breakLength;
        start = i;
    }
}
