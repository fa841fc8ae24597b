#include "QVURL.h"

#include <arpa/inet.h>

#include <limits>

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a
// complete percent escape.
bool validComponent(std::string_view s, std::string_view extra) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

std::string QVURLPercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<QVURL> QVURL::URLWithString(std::string_view text) {
    QVURL url;
    url.absolute_ = std::string(text);
    std::string_view rest = text;

    // Fragment and query first: they end everything before them.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view frag = rest.substr(hash + 1);
        if (!validComponent(frag, ":@/?")) return std::nullopt;
        url.fragment_ = std::string(frag);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        if (!validComponent(query, ":@/?")) return std::nullopt;
        url.query_ = std::string(query);
        rest = rest.substr(0, q);
    }

    // Scheme: letters first, up to a ":" that comes before any "/".
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
        colon > 0 && isAlpha(rest[0])) {
        bool ok = true;
        for (size_t i = 1; i < colon; ++i) {
            char c = rest[i];
            if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) ok = false;
        }
        if (ok) {
            url.scheme_ = std::string(rest.substr(0, colon));
            rest = rest.substr(colon + 1);
        }
    }

    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        url.hasAuthority_ = true;
        rest = rest.substr(2);
        size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!validComponent(userinfo, ":")) return std::nullopt;
            auto c = userinfo.find(':');
            url.user_ = std::string(userinfo.substr(0, c));
            if (c != std::string_view::npos) url.password_ = std::string(userinfo.substr(c + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view portText;
        bool hasPortColon = false;
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view literal = authority.substr(1, close - 1);
            std::string address(literal);
            // A zone identifier is written "%25zone".
            if (auto pct = address.find("%25"); pct != std::string::npos) address.resize(pct);
            in6_addr a6{};
            if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return std::nullopt;
            url.host_ = std::string(literal);
            url.hostIsIPLiteral_ = true;
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPortColon = true;
                portText = after.substr(1);
            }
        } else {
            auto c = authority.rfind(':');
            std::string_view host = authority.substr(0, c);
            if (c != std::string_view::npos) {
                hasPortColon = true;
                portText = authority.substr(c + 1);
            }
            if (!validComponent(host, "")) return std::nullopt;
            url.host_ = std::string(host);
        }
        if (hasPortColon && !portText.empty()) {
            uint64_t v = 0;
            for (char ch : portText) {
                if (!isDigit(ch)) return std::nullopt;
                if (v <= uint64_t(std::numeric_limits<int64_t>::max()))
                    v = v * 10 + uint64_t(ch - '0');
            }
            url.port_ = v > uint64_t(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max()
                            : int64_t(v);
        }
    }
    if (!validComponent(rest, ":@/")) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

QVURL QVURL::fileURLWithPath(std::string_view path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string encoded;
    for (char c : path) {
        if (isUnreserved(c) || isSubDelim(c) || c == '/' || c == ':' || c == '@') {
            encoded.push_back(c);
        } else {
            auto b = static_cast<unsigned char>(c);
            encoded.push_back('%');
            encoded.push_back(kHex[b >> 4]);
            encoded.push_back(kHex[b & 15]);
        }
    }
    QVURL url;
    url.scheme_ = "file";
    url.hasAuthority_ = true;
    url.path_ = encoded;
    url.absolute_ = "file://" + encoded;
    return url;
}

bool QVURL::isFileURL() const {
    return scheme_.size() == 4 && (scheme_[0] | 0x20) == 'f' && (scheme_[1] | 0x20) == 'i' &&
           (scheme_[2] | 0x20) == 'l' && (scheme_[3] | 0x20) == 'e';
}

std::string QVURL::filePath() const { return QVURLPercentDecode(path_); }

std::string QVURL::lastPathComponent() const {
    std::string p = filePath();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}
