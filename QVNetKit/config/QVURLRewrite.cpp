#include "QVURLRewrite.h"

#include <algorithm>
#include <vector>

#include "QVHTTPHeader.h"
#include "QVHeaderRewrite.h"
#include "QVLineText.h"
#include "QVMock.h"
#include "QVNetworkUtils.h"
#include "QVRegularExpression.h"

using qv::detail::toLowerASCII;

namespace {

const char* const kKeywords[] = {"header",      "302",          "307",
                                 "reject",      "reject-200",   "reject-img",
                                 "reject-dict", "reject-array", "reject-tinygif"};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string QVURLRewrite::keywordForType(uint64_t t) { return t <= 8 ? kKeywords[t] : ""; }

bool QVURLRewrite::initWithString(std::string_view text) {
    const int64_t keepLine = lineNum;
    *this = QVURLRewrite();
    lineNum = keepLine;
    QVLine::initWithString(text);
    comment.reset();  // a comment ends the line but is not kept

    std::vector<std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size()) break;
        size_t start = i;
        while (i < text.size() && !isBlank(text[i])) ++i;
        std::string field(text.substr(start, i - start));
        if (field[0] == '#' || field[0] == ';' || field.rfind("//", 0) == 0) break;
        fields.push_back(std::move(field));
    }
    if (fields.size() < 2) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "URLRewrite illegal raw=%s",
                     QVLogManager::configSummary(text, 160).c_str());
        return false;
    }
    urlRegex = fields[0];
    regex = QVRegularExpression::create(urlRegex, QVRegularExpression::kUserPattern);
    if (!regex) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "URLRewrite parser fail, illegal regex: %s",
                     QVLogManager::redactedString(urlRegex, 160).c_str());
        return false;
    }
    if (fields.size() == 2) {
        std::string word = toLowerASCII(fields[1]);
        int t = -1;
        for (int k = 3; k <= 8; ++k)
            if (word == kKeywords[k]) t = k;
        if (word == "reject-drop" || word == "reject-no-drop") t = 3;
        if (word == "reject-video") {
            t = 4;
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "URLRewrite type reject-video approximated as reject-200");
        }
        if (t >= 0) {
            type = uint64_t(t);
            content.clear();
        } else {
            type = QVURLRewriteTypeHeader;
            content = fields[1];
        }
        return true;
    }
    content = fields[1];
    std::string word = toLowerASCII(fields[2]);
    for (uint64_t k = 0; k <= 8; ++k) {
        if (word == kKeywords[k]) {
            type = k;
            return true;
        }
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "URLRewrite type '%s' is not a rewrite action -- a URL Rewrite line can rewrite "
                 "or reject, not route; write a URL-REGEX rule to send matching requests to a "
                 "policy. raw=%s",
                 QVLogManager::redactedString(fields[2], 64).c_str(),
                 QVLogManager::configSummary(text, 160).c_str());
    return false;
}

std::string QVURLRewrite::toString() const {
    std::string s = urlRegex;
    if (!content.empty()) s += " " + content;
    std::string keyword = keywordForType(type);
    if (!keyword.empty()) s += " " + keyword;
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

bool QVURLRewrite::matchesURLString(std::string_view url) const {
    return qv_rewrite_matches_url(regex.get(), urlRegex, url);
}

// ---- Applying a line ------------------------------------------------------

namespace {

// A run of decimal digits as a number, saturated well above any port.
int64_t decimalValue(std::string_view digits) {
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        value = std::min<int64_t>(value * 10 + (c - '0'), 1000000);
    }
    return value;
}

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

struct DialableURL {
    std::string scheme;
    std::string host;
    int64_t port = 0;
    std::string path;
};

// "scheme://[user@]host[:port][/path]"; nullopt when it names no host and
// port that could be dialled. The scheme is not judged here.
std::optional<DialableURL> parseDialableURL(std::string_view url) {
    DialableURL out;
    const size_t sep = url.find("://");
    out.scheme = toLowerASCII(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    out.path = path.empty() ? "/" : (path.front() == '/' ? "" : "/") + std::string(path);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
    const int64_t defaultPort = out.scheme == "https" ? 443 : 80;
    std::string_view host;
    std::optional<int64_t> port;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = decimalValue(after.substr(1));
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view portText = authority.substr(colon + 1);
        if (!allDigits(portText)) return std::nullopt;
        port = decimalValue(portText);
    } else {
        host = authority;
    }
    out.host = QVNetworkUtils::formatURLHost(host);
    if (out.host.empty()) return std::nullopt;
    if (port && (*port < 1 || *port > 65535)) return std::nullopt;
    out.port = port.value_or(defaultPort);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

std::vector<uint8_t> bytesOf(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

std::string QVURLRewriteTarget::description() const {
    return "<QVURLRewriteTarget " + std::string(SSL ? "https" : "http") + "://" + host + ":" +
           std::to_string(port) + path + " changed=" + (destinationChanged ? "1" : "0") + ">";
}

bool QVURLRewrite::canHandleHTTPHeader(const QVHTTPHeader& header) const {
    return matchesURLString(header.path);
}

std::optional<std::string> QVURLRewrite::rewrittenURLForURLString(std::string_view url) const {
    if (url.empty() || !regex) return std::nullopt;
    size_t replaced = 0;
    bool stopped = false;
    auto out = regex->replacingMatches(url, content, kMaxRewrittenURLBytes, &replaced, &stopped);
    if (stopped && regex->takeFirstStop()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "URL rewrite pattern %s ran out of time on a URL; such URLs are not rewritten",
                     QVLogManager::redactedString(urlRegex, 128).c_str());
    }
    if (!out || replaced == 0) return std::nullopt;
    return out;
}

std::optional<QVURLRewriteTarget> QVURLRewrite::mapRemoteTargetForRequestURL(
    std::string_view url, std::string_view currentHost, int64_t currentPort,
    bool currentSSL) const {
    if (type != QVURLRewriteTypeHeader) return std::nullopt;
    auto rewritten = rewrittenURLForURLString(url);
    if (!rewritten || rewritten->empty()) return std::nullopt;
    const std::string& R = *rewritten;
    QVURLRewriteTarget target;
    if (http_url_has_scheme(R)) {
        auto parsed = parseDialableURL(R);
        if (!parsed) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "URL rewrite skipped: replacement is not a dialable URL, rule: %s",
                         QVLogManager::redactedString(toString(), 160).c_str());
            return std::nullopt;
        }
        if (parsed->scheme != "http" && parsed->scheme != "https") {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "URL rewrite skipped: replacement scheme '%s' is not http(s), rule: %s",
                         QVLogManager::redactedString(parsed->scheme, 32).c_str(),
                         QVLogManager::redactedString(toString(), 160).c_str());
            return std::nullopt;
        }
        target.host = parsed->host;
        target.port = parsed->port;
        target.path = parsed->path;
        target.SSL = parsed->scheme == "https";
    } else if (R.front() == '/') {
        if (currentHost.empty()) return std::nullopt;
        target.host = std::string(currentHost);
        target.port = currentPort;
        target.SSL = currentSSL;
        target.path = R;
    } else {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "URL rewrite skipped: 'header' replacement must be an absolute URL or an "
                     "absolute path, rule: %s",
                     QVLogManager::redactedString(toString(), 160).c_str());
        return std::nullopt;
    }
    target.absoluteURL = R;
    if (target.path.empty()) target.path = "/";
    const int64_t effectivePort = currentPort > 0 ? currentPort : (currentSSL ? 443 : 80);
    target.destinationChanged = target.port != effectivePort || target.SSL != currentSSL ||
                                currentHost.empty() ||
                                !equalsIgnoringCase(currentHost, target.host);
    return target;
}

void QVURLRewrite::applyMapRemoteTarget(const QVURLRewriteTarget& target, QVHTTPHeader& header) {
    header.path = target.path;
    header.host = target.host;
    header.port = target.port;
    std::string hostField = QVNetworkUtils::ipFormat(target.host);
    const bool defaultPort =
        target.port <= 0 || (target.SSL ? target.port == 443 : target.port == 80);
    if (!defaultPort) hostField += ":" + std::to_string(target.port);
    header.addHeaderKey("Host", hostField);
}

namespace {

std::vector<uint8_t> redirect(const char* status, std::string_view location) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nLocation: ";
    // The location comes partly from the request: a line break in it would
    // end the field early and start a field of the client's choosing.
    for (char c : location) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
    out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return bytesOf(out);
}

}  // namespace

std::vector<uint8_t> QVURLRewrite::handleHTTP302WithRequestURL(std::string_view requestURL) const {
    return redirect("302 Found", rewrittenURLForURLString(requestURL).value_or(content));
}

std::vector<uint8_t> QVURLRewrite::handleHTTP307WithRequestURL(std::string_view requestURL) const {
    return redirect("307 Temporary Redirect",
                    rewrittenURLForURLString(requestURL).value_or(content));
}

std::vector<uint8_t> QVURLRewrite::handleReject200() const {
    return bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

std::vector<uint8_t> QVURLRewrite::handleRejectImg() const {
    const auto& gif = QVMock::tinyGIF();
    auto out = bytesOf("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: " +
                       std::to_string(gif.size()) + "\r\n\r\n");
    out.insert(out.end(), gif.begin(), gif.end());
    return out;
}

std::vector<uint8_t> QVURLRewrite::handleRejectDict() const {
    return bytesOf(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 2\r\n\r\n{}");
}

std::vector<uint8_t> QVURLRewrite::handleRejectArray() const {
    return bytesOf(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 2\r\n\r\n[]");
}
