#include "QVHTTPHeader.h"

#include <arpa/inet.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "QVHTTPText.h"
#include "QVURL.h"
#include "QVUtils.h"

using namespace qv::detail;

// ---- Reason phrases and the scheme test --------------------------------

std::string http_reason_phrase(int64_t code) {
    struct Entry {
        int code;
        const char* text;
    };
    static constexpr Entry kTable[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& e : kTable)
        if (e.code == code) return e.text;
    return {};
}

bool http_url_has_scheme(std::string_view text) {
    if (text.size() <= 3) return false;
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(text[0])) return false;
    size_t i = 1;
    for (; i < text.size() && text[i] != ':'; ++i) {
        char c = text[i];
        if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return false;
    }
    return text.substr(i).starts_with("://");
}

// ---- QVHTTPURL ----------------------------------------------------------

namespace {

bool isICULineTerminator(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x0A && b <= 0x0D) return true;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
            return true;
        if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

const icu::RegexPattern* urlPattern() {
    static const icu::RegexPattern* pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError pe;
        auto* p = icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(
                "^(?:(?:(https?):\\/\\/)?([\\w\\.]+)(?::(\\d+))?)?(?:\\/(.*))?$"),
            UREGEX_CASE_INSENSITIVE, pe, status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return pattern;
}

}  // namespace

std::optional<QVHTTPURL> QVHTTPURL::initWithUrl(std::string_view url) {
    QVHTTPURL out;
    // A target that starts with "/" can only match the path group; that is
    // the common case of origin-form requests, so it skips the engine.
    if (!url.empty() && url[0] == '/' && !isICULineTerminator(url)) {
        out.relativePath = std::string(url.substr(1));
        return out;
    }
    const auto* pattern = urlPattern();
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(url.data(), static_cast<int32_t>(url.size())));
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
    if (U_FAILURE(status) || !m || !m->matches(status) || U_FAILURE(status)) return std::nullopt;
    auto group = [&](int g) -> std::optional<std::string> {
        UErrorCode st = U_ZERO_ERROR;
        if (m->start(g, st) < 0 || U_FAILURE(st)) return std::nullopt;
        std::string s;
        m->group(g, st).toUTF8String(s);
        return s;
    };
    out.scheme = group(1);
    out.host = group(2);
    if (auto p = group(3)) out.port = httpLeadingIntegerValue(*p);
    if (auto r = group(4)) out.relativePath = *r;
    return out;
}

// ---- Helpers of the head parser ----------------------------------------

namespace {

// Relative form of a text that passes the scheme test.
std::string relativeFormOfAbsolute(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return "/";
    std::string_view rest = text.substr(sep + 3);
    if (rest.empty()) return "/";
    auto p = rest.find_first_of("/?#");
    if (p == std::string_view::npos) return "/";
    if (rest[p] == '/') return std::string(rest.substr(p));
    return "/" + std::string(rest.substr(p));
}

// The start-line tokeniser: n-1 words, then the trimmed rest.
bool tokenizeStartLine(std::string_view line, size_t n, std::vector<std::string_view>* out) {
    size_t pos = 0;
    for (size_t k = 0; k + 1 < n; ++k) {
        while (pos < line.size()) {
            size_t w = httpWhitespaceAt(line, pos);
            if (w == 0) break;
            pos += w;
        }
        size_t start = pos;
        while (pos < line.size() && httpWhitespaceAt(line, pos) == 0) ++pos;
        if (pos == start) return false;
        out->push_back(line.substr(start, pos - start));
    }
    std::string_view rest = httpTrimWhitespace(line.substr(std::min(pos, line.size())));
    if (rest.empty()) return false;
    out->push_back(rest);
    return true;
}

bool portInRange(int64_t p) { return p >= 1 && p <= 65535; }

// Reads a "Host" value as host and port.
bool readHostValue(std::string_view raw, std::string* host, int64_t* port) {
    std::string_view v = httpTrimWhitespaceAndNewlines(raw);
    if (v.empty()) return false;
    if (v[0] == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        std::string_view after = v.substr(close + 1);
        int64_t p = 80;
        if (!after.empty()) {
            if (after[0] != ':' || after.size() < 2) return false;
            p = httpLeadingIntegerValue(after.substr(1));
            if (!portInRange(p)) return false;
        }
        *host = std::string(v.substr(1, close - 1));
        *port = p;
        return true;
    }
    auto first = v.find(':');
    if (first == std::string_view::npos || v.find(':', first + 1) != std::string_view::npos) {
        *host = std::string(v);
        *port = 80;
        return true;
    }
    std::string_view h = v.substr(0, first), pt = v.substr(first + 1);
    if (h.empty() || pt.empty()) return false;
    int64_t p = httpLeadingIntegerValue(pt);
    if (!portInRange(p)) return false;
    *host = std::string(h);
    *port = p;
    return true;
}

bool hasControlCharacter(std::string_view text) {
    int32_t i = 0, len = static_cast<int32_t>(text.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(text.data(), i, len, c);
        if (c < 0) continue;
        int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
    }
    return false;
}

void appendSanitized(std::string& out, std::string_view text) {
    // A CR, LF or NUL inside a name or value would start a new line (or end
    // the text) for the next reader of these bytes; they go out as spaces.
    for (char c : text) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

}  // namespace

// ---- Canonical names and the field store -------------------------------

std::string QVHTTPHeader::canonicalName(std::string_view name) {
    std::string out(name);
    bool wordStart = true;
    for (auto& c : out) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            c = wordStart ? httpUpper(c) : httpLower(c);
            wordStart = false;
        } else {
            // Digits continue a word ("Content-Md5"); any other character
            // starts a new one.
            wordStart = !(c >= '0' && c <= '9');
        }
    }
    return out;
}

QVHTTPHeader::Entry* QVHTTPHeader::find(std::string_view canonical) {
    for (auto& e : fields_)
        if (e.name == canonical) return &e;
    return nullptr;
}

const QVHTTPHeader::Entry* QVHTTPHeader::find(std::string_view canonical) const {
    for (const auto& e : fields_)
        if (e.name == canonical) return &e;
    return nullptr;
}

bool QVHTTPHeader::hasHeaderKey(std::string_view name) const {
    const Entry* e = find(canonicalName(name));
    return e && !e->values.empty();
}

std::optional<std::string> QVHTTPHeader::headerForKey(std::string_view name) const {
    const Entry* e = find(canonicalName(name));
    if (!e || e->values.empty()) return std::nullopt;
    return e->values.front();
}

std::optional<std::vector<std::string>> QVHTTPHeader::headersForKey(std::string_view name) const {
    const Entry* e = find(canonicalName(name));
    if (!e || e->values.empty()) return std::nullopt;
    return e->values;
}

std::map<std::string, std::string> QVHTTPHeader::allHeaders() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fields_)
        if (!e.values.empty()) out.emplace(e.name, e.values.front());
    return out;
}

QVHTTPHeader::Fields QVHTTPHeader::headerFields() const {
    Fields out;
    for (const auto& e : fields_)
        for (const auto& v : e.values) out.emplace_back(e.name, v);
    return out;
}

void QVHTTPHeader::addHeader(std::string_view value, std::string_view name) {
    std::string key = canonicalName(name);
    if (Entry* e = find(key)) {
        e->values.assign(1, std::string(value));
    } else {
        fields_.push_back({std::move(key), {std::string(value)}});
    }
}

void QVHTTPHeader::addHeaderKey(std::string_view name, std::string_view value) {
    addHeader(value, name);
}

void QVHTTPHeader::addMultiHeader(std::string_view value, std::string_view name) {
    std::string key = canonicalName(name);
    if (Entry* e = find(key)) {
        e->values.emplace_back(value);
    } else {
        fields_.push_back({std::move(key), {std::string(value)}});
    }
}

void QVHTTPHeader::addHeaderKeyMultiValue(std::string_view name, std::string_view value) {
    addMultiHeader(value, name);
}

void QVHTTPHeader::setHeaderValues(const std::vector<std::string>& values, std::string_view name) {
    removeHeaderKey(name);
    for (const auto& v : values) addMultiHeader(v, name);
}

std::optional<std::string> QVHTTPHeader::removeHeaderKey(std::string_view name) {
    std::string key = canonicalName(name);
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (it->name != key) continue;
        std::optional<std::string> first;
        if (!it->values.empty()) first = it->values.front();
        fields_.erase(it);
        return first;
    }
    return std::nullopt;
}

// ---- Parsing ------------------------------------------------------------

std::shared_ptr<QVHTTPHeader> QVHTTPHeader::initWithHeaderString(std::string_view text,
                                                                 bool isResponse) {
    auto header = std::make_shared<QVHTTPHeader>();
    header->isResponse = isResponse;
    if (!header->parse(text)) return nullptr;
    return header;
}

std::shared_ptr<QVHTTPHeader> QVHTTPHeader::initWithHeaderData(std::span<const uint8_t> data,
                                                               bool isResponse) {
    // Heads are nearly always ASCII, which needs no cleaning.
    bool ascii = std::all_of(data.begin(), data.end(), [](uint8_t b) { return b < 0x80; });
    std::vector<uint8_t> clean;
    if (!ascii) clean = QVUtils::cleanUTF8(data);
    std::span<const uint8_t> text = ascii ? data : std::span<const uint8_t>(clean);
    auto header = initWithHeaderString(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), isResponse);
    if (header) header->rawHeader.assign(data.begin(), data.end());
    return header;
}

void QVHTTPHeader::readProxyCredentials(std::string_view value) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t w = httpWhitespaceOrNewlineAt(value, pos);
        if (w) {
            pos += w;
            continue;
        }
        size_t start = pos;
        while (pos < value.size() && httpWhitespaceOrNewlineAt(value, pos) == 0) ++pos;
        words.push_back(value.substr(start, pos - start));
    }
    if (words.size() != 2 || !httpEqualsIgnoringCase(words[0], "basic")) return;
    auto decoded = QVUtils::base64Decode(words[1], false, true);
    if (!decoded) return;
    std::string text;
    text.reserve(decoded->size());
    for (char c : *decoded)
        if (c != '\n' && c != '\0') text.push_back(c);
    if (hasControlCharacter(text)) return;
    auto colon = text.find(':');
    if (colon == std::string::npos) return;
    username = text.substr(0, colon);
    password = text.substr(colon + 1);
}

bool QVHTTPHeader::parse(std::string_view text) {
    fields_.clear();
    fields_.reserve(16);
    isConnect = false;
    if (text.empty()) return false;

    size_t lineEnd = text.find("\r\n");
    std::string_view startLine = text.substr(0, lineEnd);
    std::vector<std::string_view> tokens;
    if (isResponse) {
        if (!tokenizeStartLine(startLine, 2, &tokens)) return false;
        std::string_view rest = tokens[1];
        size_t cut = 0;
        while (cut < rest.size() && httpWhitespaceAt(rest, cut) == 0) ++cut;
        std::string_view codeText = rest.substr(0, cut);
        if (tokens[0].empty() || codeText.empty()) return false;
        HTTPVersion = std::string(tokens[0]);
        code = httpLeadingIntegerValue(codeText);
        status = std::string(httpTrimWhitespace(rest.substr(cut)));
    } else {
        if (!tokenizeStartLine(startLine, 3, &tokens)) return false;
        method = std::string(tokens[0]);
        path = std::string(tokens[1]);
        HTTPVersion = std::string(tokens[2]);
    }

    size_t pos = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 2;
        if (line.empty()) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view rawName = line.substr(0, colon);
        std::string_view value = httpTrimSpacesAndTabs(line.substr(colon + 1));
        addMultiHeader(value, rawName);
        if (httpEqualsIgnoringCase(rawName, "proxy-authorization")) readProxyCredentials(value);
    }

    if (isResponse) return true;
    return parseRequestDestination();
}

bool QVHTTPHeader::parseRequestDestination() {
    if (httpEqualsIgnoringCase(method, "CONNECT")) {
        isConnect = true;
        SSL = true;
        std::vector<std::string_view> parts;
        std::string_view target = path;
        size_t start = 0;
        while (true) {
            size_t c = target.find(':', start);
            parts.push_back(target.substr(start, c == std::string_view::npos ? c : c - start));
            if (c == std::string_view::npos) break;
            start = c + 1;
        }
        if (parts.size() < 2) return false;
        int64_t p = httpLeadingIntegerValue(parts.back());
        if (!portInRange(p)) return false;
        if (parts.size() == 2) {
            host = std::string(parts[0]);
        } else {
            std::string joined(target.substr(0, target.size() - parts.back().size() - 1));
            if (joined.size() >= 2 && joined.front() == '[' && joined.back() == ']') {
                std::string inner = joined.substr(1, joined.size() - 2);
                in6_addr a6{};
                if (inet_pton(AF_INET6, inner.c_str(), &a6) == 1) joined = inner;
            }
            host = std::move(joined);
        }
        // No host, or brackets around something that is no IPv6 address,
        // names nothing to connect to; a look-up of it could only fail late.
        if (host.empty() || host.front() == '[') return false;
        port = p;
        return true;
    }

    host.clear();
    port = 80;
    // An origin-form target ("/x", not "//x") names no host in either reading.
    bool originForm = !path.empty() && path[0] == '/' && (path.size() < 2 || path[1] != '/');
    if (originForm) {
        // Only the Host field can name the destination.
    } else if (auto uri = QVURL::URLWithString(path); uri && !uri->host().empty()) {
        host = uri->host();
        if (uri->port())
            port = *uri->port();
        else
            port = httpEqualsIgnoringCase(uri->scheme(), "https") ? 443 : 80;
    }
    if (host.empty() && !originForm) {
        if (auto split = QVHTTPURL::initWithUrl(path);
            split && split->host && !split->host->empty()) {
            host = *split->host;
            port = split->port == -1 ? 80 : split->port;
        }
    }
    const Entry* hostField = find("Host");
    if (host.empty()) {
        if (!hostField || hostField->values.size() != 1) return false;
        std::string h;
        int64_t p = 0;
        if (!readHostValue(hostField->values.front(), &h, &p)) return false;
        host = std::move(h);
        port = p;
    }

    // Origin form: an absolute target naming one of the Host values becomes
    // the path alone.
    if (HTTPVersion == "HTTP/1.1" && hostField) {
        for (const auto& value : hostField->values) {
            std::string prefix = "http://" + value;
            if (!httpStartsWithIgnoringCase(path, prefix)) continue;
            std::string r = path.substr(prefix.size());
            if (r.starts_with(":80") &&
                (r.size() == 3 || r[3] == '/' || r[3] == '?' || r[3] == '#'))
                r.erase(0, 3);
            if (r.empty()) {
                path = "/";
            } else if (r[0] == '/') {
                path = r;
            } else if (r[0] == '?' || r[0] == '#') {
                path = "/" + r;
            } else {
                continue;
            }
            break;
        }
    }
    return true;
}

// ---- Writing ------------------------------------------------------------

std::string QVHTTPHeader::toString() const {
    std::string out;
    out.reserve(256);
    if (isResponse) {
        appendSanitized(out, HTTPVersion);
        out += ' ';
        out += std::to_string(code);
        out += ' ';
        appendSanitized(out, status);
    } else {
        appendSanitized(out, method);
        out += ' ';
        appendSanitized(out, path.empty() ? std::string_view("/") : std::string_view(path));
        out += ' ';
        appendSanitized(out, HTTPVersion);
    }
    out += "\r\n";
    for (const auto& e : fields_) {
        // A name that starts with white space would read as the continuation
        // of the line before it.
        std::string_view name = e.name;
        while (!name.empty() && (name[0] == ' ' || name[0] == '\t')) name.remove_prefix(1);
        for (const auto& v : e.values) {
            appendSanitized(out, name);
            out += ": ";
            appendSanitized(out, v);
            out += "\r\n";
        }
    }
    out += "\r\n";
    return out;
}

std::vector<uint8_t> QVHTTPHeader::toData() const {
    std::string s = toString();
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ---- Edits ----------------------------------------------------------------

void QVHTTPHeader::removeProxyHeader() {
    removeHeaderKey("Proxy-Authenticate");
    removeHeaderKey("Proxy-Authorization");
    removeHeaderKey("Proxy-Connection");
}

void QVHTTPHeader::pipeliningModify() {
    addHeader("close", "Connection");
    addHeader("max=1", "Keep-Alive");
}

void QVHTTPHeader::replaceStatusCode(int64_t newCode) {
    if (newCode == code) return;
    code = newCode;
    status = http_reason_phrase(newCode);
}

void QVHTTPHeader::removeLengthFieldsForAnswerStatus() {
    if ((code >= 100 && code <= 199) || code == 204 || code == 205 || code == 304) {
        removeHeaderKey("Content-Length");
        removeHeaderKey("Transfer-Encoding");
    }
}

void QVHTTPHeader::setContentLength(int64_t length) {
    addHeader(std::to_string(length), "Content-Length");
}

void QVHTTPHeader::rewriteToRelativePath() {
    if (!path.empty() && path[0] != '/' && http_url_has_scheme(path))
        path = relativeFormOfAbsolute(path);
}

// ---- Readers --------------------------------------------------------------

std::string QVHTTPHeader::relativePath() const {
    if (!path.empty() && path[0] != '/' && http_url_has_scheme(path))
        return relativeFormOfAbsolute(path);
    return path;
}

std::vector<std::string> QVHTTPHeader::tokens(std::string_view name, bool split) const {
    std::vector<std::string> out;
    const Entry* e = find(canonicalName(name));
    if (!e) return out;
    for (const auto& v : e->values) {
        std::string_view rest = v;
        while (true) {
            size_t c = split ? rest.find(',') : std::string_view::npos;
            std::string_view piece = httpTrimWhitespaceAndNewlines(rest.substr(0, c));
            if (!piece.empty()) out.emplace_back(piece);
            if (c == std::string_view::npos) break;
            rest = rest.substr(c + 1);
        }
    }
    return out;
}

int64_t QVHTTPHeader::contentLength() const {
    const Entry* e = find("Content-Length");
    if (!e || e->values.empty()) return -1;
    const std::string& first = e->values.front();
    for (const auto& v : e->values) {
        if (!httpAllDigits(v) || v != first) return -1;
    }
    return httpDigitsValueSaturating(first);
}

int64_t QVHTTPHeader::getConnection() const {
    bool keepAlive = false;
    for (const auto& t : tokens("Connection", true)) {
        if (httpEqualsIgnoringCase(t, "close")) return 0;
        if (httpEqualsIgnoringCase(t, "keep-alive")) keepAlive = true;
    }
    return keepAlive ? 1 : 0;
}

QVHTTPTransferCoding QVHTTPHeader::getTransferCoding() const {
    auto list = tokens("Transfer-Encoding", true);
    if (list.empty()) return QVHTTPTransferCodingNone;
    std::string last = httpLowercased(list.back());
    if (last == "chunked") return QVHTTPTransferCodingChunked;
    if (last == "compress") return QVHTTPTransferCodingCompress;
    if (last == "deflate") return QVHTTPTransferCodingDeflate;
    if (last == "gzip") return QVHTTPTransferCodingGzip;
    return QVHTTPTransferCodingOther;
}

namespace {
constexpr std::array<const char*, 9> kContentCodingNames = {
    "", "", "aes128gcm", "br", "compress", "deflate", "exi", "gzip", "zstd"};
}

QVHTTPContentCoding QVHTTPHeader::getContentCoding() const {
    auto list = tokens("Content-Encoding", true);
    if (list.empty()) return QVHTTPContentCodingNone;
    std::string last = httpLowercased(list.back());
    for (size_t i = 2; i < kContentCodingNames.size(); ++i)
        if (last == kContentCodingNames[i]) return static_cast<QVHTTPContentCoding>(i);
    return QVHTTPContentCodingOther;
}

bool QVHTTPHeader::acceptContentCoding(uint64_t coding) const {
    if (coding < 2 || coding > 8) return false;
    auto list = tokens("Accept-Encoding", true);
    for (const auto& t : list) {
        std::string lower = httpLowercased(t);
        std::string_view name = lower;
        name = name.substr(0, name.find(';'));
        if (name == kContentCodingNames[coding] || name == "*") return true;
    }
    return false;
}
