#include "QVLine.h"

#include "QVLineText.h"

using qv::detail::codePointBefore;
using qv::detail::commentMarkerLengthAt;
using qv::detail::isWhitespaceOrNewline;

namespace {

// A marker counts only at the start of the line or after white space, so that
// "a#b", "a://b" and "k=v;w" stay plain values.
bool standsAlone(std::string_view text, size_t at) {
    return at == 0 || isWhitespaceOrNewline(codePointBefore(text, at));
}

}  // namespace

QVRange QVLine::commentMarkerRangeInString(std::string_view text) {
    QVRange found{QVNotFound, 0};
    qv::detail::forEachUnquotedByte(text, [&](size_t i) {
        size_t len = commentMarkerLengthAt(text, i);
        if (len) found = {uint64_t(i), uint64_t(len)};
        return len == 0;
    });
    return found;
}

std::string QVLine::stringByRemovingSpacesOutsideQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    qv::detail::forEachUnquotedByte(text, [&](size_t i) {
        if (text[i] == ' ') {
            out.append(text.substr(from, i - from));
            from = i + 1;
        }
        return true;
    });
    out.append(text.substr(from));
    return out;
}

std::string QVLine::contentStringOfString(std::string_view text) {
    QVRange r = commentMarkerRangeInString(text);
    if (r.location == QVNotFound) return std::string(text);
    return std::string(text.substr(0, size_t(r.location)));
}

std::string QVLine::contentOfSpaceSeparatedLine(std::string_view text, bool hashComments,
                                                std::string* comment) {
    std::string out;
    out.reserve(text.size());
    bool inQuotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            out.push_back(c);
            out.push_back(text[++i]);
            continue;
        }
        if (c == '"') {
            inQuotes = !inQuotes;
            out.push_back(c);
            continue;
        }
        if (!inQuotes) {
            size_t len = 0;
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '/')
                len = 2;
            else if (c == '#' && hashComments)
                len = 1;
            if (len && standsAlone(text, i)) {
                if (comment) *comment = std::string(qv::detail::trimSpaces(text.substr(i + len)));
                return out;
            }
        }
        out.push_back(c);
    }
    return out;
}

bool QVLine::initWithString(std::string_view text) {
    oriString = std::string(text);
    QVRange r = commentMarkerRangeInString(text);
    if (r.location == QVNotFound) {
        string = stringByRemovingSpacesOutsideQuotes(text);
        comment.reset();
    } else {
        auto at = size_t(r.location);
        string = stringByRemovingSpacesOutsideQuotes(text.substr(0, at));
        comment = std::string(qv::detail::trimSpaces(text.substr(at + size_t(r.length))));
    }
    return true;
}

bool QVLine::initWithString(std::string_view text, int64_t number) {
    if (!initWithString(text)) return false;
    lineNum = number;
    return true;
}

void QVLine::initWithNoCommentString(std::string_view text) {
    oriString = std::string(text);
    string.clear();
    for (char c : text)
        if (c != ' ') string.push_back(c);
}

std::string QVLine::toString() const { return oriString; }

std::shared_ptr<QVLine> QVLine::copy() const {
    auto line = newInstance();
    if (!line || !line->initWithString(toString())) return nullptr;
    return line;
}

void QVLine::freeLineStrings() {
    oriString.clear();
    oriString.shrink_to_fit();
    string.clear();
    string.shrink_to_fit();
}
