// The wire form of a client request: one HTTP/1.1 head built from the request
// record, then the body, bounded to 65,536 bytes of head.
#include <unordered_set>

#include "QVHTTPText.h"
#include "QVURLSession.h"

using namespace qv::detail;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kMaxHead = 65536;
constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 QVNetKit/1.0";
constexpr const char* kDefaultAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// A field name must be a token: anything else could end the line or the
// name early and let the caller's text become another field.
bool validName(std::string_view name) {
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7F) return false;
        switch (c) {
            case '(':
            case ')':
            case ',':
            case '/':
            case ':':
            case ';':
            case '<':
            case '=':
            case '>':
            case '?':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '{':
            case '}':
            case '"':
                return false;
            default:
                break;
        }
    }
    return true;
}

bool validValue(std::string_view value) {
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

}  // namespace

std::string QVURLSessionDataTask::_requestMethod() const {
    return request.HTTPMethod.empty() ? "GET" : httpUppercased(request.HTTPMethod);
}

std::string QVURLSessionDataTask::_hostHeader() const {
    const QVURL& url = request.URL;
    std::string host = url.host();
    if (url.hostIsIPLiteral()) host = "[" + host + "]";
    if (auto port = url.port()) {
        std::string scheme = httpLowercased(url.scheme());
        if (!((*port == 80 && scheme == "http") || (*port == 443 && scheme == "https")))
            host += ":" + std::to_string(*port);
    }
    return host;
}

std::optional<Bytes> QVURLSessionDataTask::_serializedRequestDataWithBody(
    const std::optional<Bytes>& body) {
    auto fail = [&](int64_t code, const char* message) -> std::optional<Bytes> {
        requestSerializationError_ = QVURLError(code, message);
        return std::nullopt;
    };
    const auto& fields = request.allHTTPHeaderFields;

    std::string hostValue;
    for (const auto& [name, value] : fields) {
        if (!validName(name) && !name.empty())
            return fail(QVURLErrorBadURL, "invalid request header name");
        if (httpEqualsIgnoringCase(name, "host")) {
            if (!validValue(value)) return fail(QVURLErrorBadURL, "invalid request header value");
            if (!value.empty()) {
                hostValue = value;
                break;
            }
        }
    }

    std::string method = request.HTTPMethod.empty() ? "GET" : request.HTTPMethod;
    if (method.size() > kMaxHead)
        return fail(QVURLErrorDataLengthExceedsMaximum, "request header exceeds maximum size");
    // The method is written as given (upper-cased); one that is not a token
    // would rewrite the request line.
    if (!validName(method)) return fail(QVURLErrorBadURL, "failed to serialize request");
    method = httpUppercased(method);

    std::string target = request.URL.path().empty() ? "/" : request.URL.path();
    if (auto q = request.URL.query(); q && !q->empty()) target += "?" + *q;
    if (hostValue.empty()) hostValue = _hostHeader();

    std::string head;
    head.reserve(512);
    bool overflow = false;
    auto append = [&](std::string_view piece) {
        if (overflow) return;
        if (head.size() + piece.size() > kMaxHead) {
            overflow = true;
            return;
        }
        head.append(piece);
    };
    std::unordered_set<std::string> written;
    append(method);
    append(" ");
    append(target);
    append(" HTTP/1.1\r\n");
    append("Host: ");
    append(hostValue);
    append("\r\n");
    written.insert("host");

    for (const auto& [name, value] : fields) {
        if (name.empty()) continue;
        if (!validName(name)) return fail(QVURLErrorBadURL, "invalid request header name");
        std::string lower = httpLowercased(name);
        if (lower == "host" || lower == "connection" || lower == "content-length" ||
            lower == "transfer-encoding")
            continue;
        if (!validValue(value)) return fail(QVURLErrorBadURL, "invalid request header value");
        if (value.empty()) continue;
        append(name);
        append(": ");
        append(value);
        append("\r\n");
        written.insert(lower);
    }
    if (!written.count("user-agent")) {
        append("User-Agent: ");
        append(kDefaultUserAgent);
        append("\r\n");
    }
    if (!written.count("accept")) {
        append("Accept: ");
        append(kDefaultAccept);
        append("\r\n");
    }
    append("Connection: close\r\n");
    if (body && !body->empty()) {
        append("Content-Length: ");
        append(std::to_string(body->size()));
        append("\r\n");
    }
    append("\r\n");
    if (overflow)
        return fail(QVURLErrorDataLengthExceedsMaximum, "request header exceeds maximum size");

    size_t bodySize = body ? body->size() : 0;
    if (head.size() + bodySize < head.size())
        return fail(QVURLErrorDataLengthExceedsMaximum, "request exceeds maximum size");
    Bytes out;
    out.reserve(head.size() + bodySize);
    out.insert(out.end(), head.begin(), head.end());
    if (body) out.insert(out.end(), body->begin(), body->end());
    return out;
}
