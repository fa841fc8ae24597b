#include "QVLine.h"

#include "QVLineText.h"

using qv::detail::codePointBefore;
using qv::detail::isWhitespaceOrNewline;

namespace {

// A marker counts only at the start of the line or after white space, so that
// "a#b", "a://b" and "k=v;w" stay plain values.
bool standsAlone(std::string_view text, size_t at) {
    return at == 0 || isWhitespaceOrNewline(codePointBefore(text, at));
}

}  // namespace

QVRange QVLine::commentMarkerRangeInString(std::string_view text) {
    bool escape = false, inSingle = false, inDouble = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (escape) {
            escape = false;
            continue;
        }
        if (c == '\\') {
            escape = true;
            continue;
        }
        if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
            continue;
        }
        if (c == '"' && !inSingle) {
            inDouble = !inDouble;
            continue;
        }
        if (inSingle || inDouble) continue;
        size_t len = 0;
        if (c == '#' || c == ';')
            len = 1;
        else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/')
            len = 2;
        if (len && standsAlone(text, i)) return {uint64_t(i), uint64_t(len)};
    }
    return {QVNotFound, 0};
}

std::string QVLine::stringByRemovingSpacesOutsideQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool escape = false, inSingle = false, inDouble = false;
    for (char c : text) {
        if (escape) {
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
        } else if (c == '"' && !inSingle) {
            inDouble = !inDouble;
        } else if (c == ' ' && !inSingle && !inDouble) {
            continue;
        }
        out.push_back(c);
    }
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
