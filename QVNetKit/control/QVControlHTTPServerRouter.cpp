// The router of the control API: every request of the listener and every
// in-process call becomes one response.

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>

#include "QVControlAPIRoutes.h"
#include "QVControlHTTPServer.h"
#include "QVControlServicePolicies.h"
#include "QVControlServiceStatus.h"
#include "QVControlWebConst.h"
#include "QVURL.h"
#include "QVUtils.h"

namespace {

constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
constexpr const char* kAllowHeaders = "Authorization, Content-Type";
constexpr const char* kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

thread_local bool tInProcessCall = false;

struct RouteTable {
    std::shared_mutex lock;
    std::vector<QVControlAPIRoute> rows;  // sorted by order, stable
};

RouteTable& routeTable() {
    static RouteTable* table = [] {
        auto* built = new RouteTable();
        built->rows = QVControlRewriteRoutes();
        std::ranges::move(QVControlStatusRoutes(), std::back_inserter(built->rows));
        std::ranges::move(QVControlPolicyRoutes(), std::back_inserter(built->rows));
        std::ranges::move(QVControlRuleMatchRoutes(), std::back_inserter(built->rows));
        std::ranges::move(QVControlDebugRoutes(), std::back_inserter(built->rows));
        std::ranges::move(QVControlConfigRoutes(), std::back_inserter(built->rows));
        std::ranges::move(QVControlRecordsRoutes(), std::back_inserter(built->rows));
        std::ranges::move(QVControlActionRoutes(QVControlServicePolicies::policiesInfo,
                                                QVControlServiceStatus::featuresInfo),
                          std::back_inserter(built->rows));
        std::ranges::move(QVControlDiagnosticsRoutes(), std::back_inserter(built->rows));
        std::stable_sort(built->rows.begin(), built->rows.end(),
                         [](const auto& a, const auto& b) { return a.order < b.order; });
        return built;
    }();
    return *table;
}

bool routeMatches(const QVControlAPIRoute& route, const QVControlAPIRequest& request) {
    if (!route.methods.empty() && std::find(route.methods.begin(), route.methods.end(),
                                            request.method) == route.methods.end())
        return false;
    bool pathMatches = false;
    for (const auto& p : route.paths) {
        if (route.match == QVControlAPIRoute::Exact ? request.path == p
                                                    : request.path.starts_with(p)) {
            pathMatches = true;
            break;
        }
    }
    if (!pathMatches) return false;
    return !route.condition || route.condition(request);
}

// The first matching row of the table, copied so that its handler runs
// without the table's lock.
std::optional<QVControlAPIRoute> findRoute(const QVControlAPIRequest& request) {
    auto& table = routeTable();
    std::shared_lock lock(table.lock);
    for (const auto& route : table.rows)
        if (routeMatches(route, request)) return route;
    return std::nullopt;
}

// Strict percent-decoding: none for a bad escape or a result that is not
// UTF-8.
std::optional<std::string> percentDecodeStrict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = QVUtils::hexDigitValue(text[i + 1]), lo = QVUtils::hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    if (!QVUtils::isValidUTF8(out)) return std::nullopt;
    return out;
}

int64_t lenientInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (value > (uint64_t(std::numeric_limits<int64_t>::max()) + 1 - 9) / 10) overflow = true;
        if (!overflow) value = value * 10 + uint64_t(text[i] - '0');
    }
    if (negative) {
        if (overflow || value > uint64_t(std::numeric_limits<int64_t>::max()) + 1)
            return std::numeric_limits<int64_t>::min();
        return value == uint64_t(std::numeric_limits<int64_t>::max()) + 1
                   ? std::numeric_limits<int64_t>::min()
                   : -int64_t(value);
    }
    if (overflow || value > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return int64_t(value);
}

}  // namespace

// ---- Route table ------------------------------------------------------------

void QVControlHTTPServer::registerRoute(QVControlAPIRoute route) {
    auto& table = routeTable();
    std::unique_lock lock(table.lock);
    std::erase_if(table.rows, [&](const QVControlAPIRoute& r) { return r.name == route.name; });
    auto at =
        std::upper_bound(table.rows.begin(), table.rows.end(), route.order,
                         [](int64_t order, const QVControlAPIRoute& r) { return order < r.order; });
    table.rows.insert(at, std::move(route));
}

void QVControlHTTPServer::removeRoute(const std::string& name) {
    auto& table = routeTable();
    std::unique_lock lock(table.lock);
    std::erase_if(table.rows, [&](const QVControlAPIRoute& r) { return r.name == name; });
}

// ---- Request pieces ------------------------------------------------------------

std::optional<std::string> QVControlAPIRequest::value(const std::string& key) const {
    auto of = [](const nlohmann::json& v) -> std::optional<std::string> {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number_integer()) return v.dump();
        if (v.is_number_float()) {
            double d = v.get<double>();
            if (d == double(int64_t(d)) && d > -9.2e18 && d < 9.2e18)
                return std::to_string(int64_t(d));
            return v.dump();
        }
        return std::nullopt;
    };
    if (bodyDictionary.is_object()) {
        if (auto it = bodyDictionary.find(key); it != bodyDictionary.end()) return of(*it);
    }
    if (auto it = query.find(key); it != query.end()) return it->second;
    return std::nullopt;
}

std::map<std::string, std::string> QVControlHTTPServer::_queryDictionary(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = item.find('=');
        std::string name = QVURLPercentDecode(item.substr(0, eq));
        if (name.empty()) continue;
        out[name] =
            eq == std::string_view::npos ? std::string() : QVURLPercentDecode(item.substr(eq + 1));
    }
    return out;
}

nlohmann::json QVControlHTTPServer::_jsonDictionaryFromData(const std::vector<uint8_t>& body) {
    if (body.empty()) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

QVControlAPIRequest QVControlHTTPServer::_parseRequest(
    const std::string& method, const std::string& target, const QVHTTPHeaders& headers,
    const std::optional<std::vector<uint8_t>>& body) {
    QVControlAPIRequest request;
    request.method = method;
    for (auto& c : request.method) c = char(std::toupper(static_cast<unsigned char>(c)));
    request.target = target;
    request.path = "/";
    if (auto url = QVURL::URLWithString(target)) {
        std::string path = QVURLPercentDecode(url->path());
        if (!path.empty()) request.path = std::move(path);
        if (auto query = url->query()) request.query = _queryDictionary(*query);
    }
    request.headers = headers;
    if (body) request.body = *body;
    return request;
}

bool QVControlHTTPServer::_isCompatibilityPath(const std::string& path) {
    return path == "/connections" || path.starts_with("/connections/") || path == "/traffic" ||
           path == "/proxies" || path.starts_with("/proxies/") || path == "/rules" ||
           path == "/configs" || path == "/version";
}

bool QVControlHTTPServer::_isAPIPath(const std::string& path) {
    return path.starts_with("/api/") || _isCompatibilityPath(path);
}

int64_t QVControlHTTPServer::_lenientInteger(std::string_view text) { return lenientInteger(text); }

bool QVControlHTTPServer::_strictInteger(std::string_view text, int64_t* result) {
    size_t i = 0;
    auto space = [&](size_t k) { return std::isspace(static_cast<unsigned char>(text[k])); };
    while (i < text.size() && space(i)) ++i;
    size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits) return false;
    size_t end = i;
    while (i < text.size() && space(i)) ++i;
    if (i != text.size()) return false;
    if (result) *result = lenientInteger(text.substr(start, end - start));
    return true;
}

int64_t QVControlHTTPServer::_integerPathComponentAfterPrefix(std::string_view prefix,
                                                              std::string_view path) {
    if (!path.starts_with(prefix) || path.size() <= prefix.size()) return kNone;
    int64_t value = lenientInteger(path.substr(prefix.size()));
    // The largest value means none; no connection has it.
    return value;
}

int64_t QVControlHTTPServer::_connectionIdFromPath(std::string_view path, std::string_view suffix) {
    constexpr std::string_view prefix = "/api/connections/";
    if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
        path.size() <= prefix.size() + suffix.size())
        return kNone;
    return lenientInteger(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

std::optional<std::string> QVControlHTTPServer::_percentDecodedOnceMore(std::string_view text) {
    return percentDecodeStrict(text);
}

bool QVControlHTTPServer::_queryValueIsTrue(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view v = *value;
    size_t i = 0;
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    while (i < v.size() && v[i] == '0') ++i;
    if (i >= v.size()) return false;
    char c = v[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool QVControlHTTPServer::_secretsMatch(std::string_view presented, std::string_view secret) {
    if (presented.size() != secret.size() || secret.empty()) return false;
    return CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

// ---- Authentication and answers ---------------------------------------------------

bool QVControlHTTPServer::_isAuthorizedWithHeaders(const QVHTTPHeaders& headers) const {
    if (tInProcessCall) return true;
    Switches s = switches();
    if (s.anonymousAccess) return true;
    if (s.secret.empty()) return false;
    std::string value;
    if (auto it = headers.find("Authorization"); it != headers.end()) value = it->second;
    if (value.empty()) {
        if (auto it = headers.find("authorization"); it != headers.end()) value = it->second;
    }
    constexpr std::string_view scheme = "Bearer ";
    if (!std::string_view(value).starts_with(scheme)) return false;
    return _secretsMatch(std::string_view(value).substr(scheme.size()), s.secret);
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_responseWithData(const nlohmann::json& dictionary,
                                                                  int64_t statusCode,
                                                                  const std::string& status) const {
    auto response = QVHTTPSessionResponse::initWithJSONDictionary(&dictionary, statusCode, status);
    if (allowCORS()) {
        response->addHeader("*", "Access-Control-Allow-Origin");
        response->addHeader(kAllowHeaders, "Access-Control-Allow-Headers");
        response->addHeader(kAllowMethods, "Access-Control-Allow-Methods");
    }
    return response;
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_ok(
    const std::optional<nlohmann::json>& value) const {
    nlohmann::json envelope = {
        {"ok", true}, {"data", value && !value->is_null() ? *value : nlohmann::json::object()}};
    return _responseWithData(envelope, 200, "OK");
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_error(const std::string& code,
                                                       const std::string& message,
                                                       int64_t statusCode,
                                                       const std::string& status) const {
    nlohmann::json envelope = {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    return _responseWithData(envelope, statusCode, status);
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_preflightResponse() const {
    auto response =
        QVHTTPSessionResponse::initWithString(std::string(), "text/plain", 204, "No Content");
    if (allowCORS()) {
        response->addHeader("*", "Access-Control-Allow-Origin");
        response->addHeader(kAllowMethods, "Access-Control-Allow-Methods");
        response->addHeader(kAllowHeaders, "Access-Control-Allow-Headers");
        response->addHeader("600", "Access-Control-Max-Age");
    }
    return response;
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_webResponseForPath(const std::string& path) const {
    if (!allowUI()) return _error("not_found", "Web Console disabled", 404, "Not Found");
    auto file = [](std::string_view text, std::string_view type) {
        return QVHTTPSessionResponse::initWithString(std::string(text), type, 200, "OK");
    };
    if (path == "/" || path == "/index.html" || path == "/debug")
        return file(QVControlWebConst::html(), "text/html; charset=utf-8");
    if (path == "/assets/app.css") return file(QVControlWebConst::css(), "text/css; charset=utf-8");
    if (path == "/assets/app.js")
        return file(QVControlWebConst::js(), "application/javascript; charset=utf-8");
    constexpr std::string_view kLocales = "/assets/locales/", kJSON = ".json";
    if (path.starts_with(kLocales) && path.ends_with(kJSON)) {
        std::string_view name(path);
        name.remove_suffix(kJSON.size());
        name.remove_prefix(name.rfind('/') + 1);
        return file(QVControlWebConst::localeJSONForLanguage(name),
                    "application/json; charset=utf-8");
    }
    return QVHTTPSessionResponse::init404Page();
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_responseWithAsyncData(
    const std::optional<nlohmann::json>& value, const std::optional<QVError>& error) const {
    if (!error) return _ok(value);
    switch (error->code) {
        case 400:
            return _error("bad_request", error->message, 400, "Bad Request");
        case 413:
            return _error("payload_too_large", error->message, 413, "Payload Too Large");
        case 404:
            return _error("operation_failed", error->message, 404, "Not Found");
        default:
            return _error("operation_failed", error->message, 500, "Internal Server Error");
    }
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_asyncRequiredError() const {
    return _error("async_required", "route requires asynchronous HTTP session support", 500,
                  "Internal Server Error");
}

// ---- Entries ---------------------------------------------------------------------------

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_synchronousResponse(
    const QVControlAPIRequest& parsed, bool bodyParsed) {
    if (parsed.method == "OPTIONS") return _preflightResponse();
    if (!_isAPIPath(parsed.path)) return _webResponseForPath(parsed.path);
    if (!_isAuthorizedWithHeaders(parsed.headers))
        return _error("unauthorized", "missing or invalid token", 401, "Unauthorized");
    if (parsed.body.size() > kMaximumBodySize)
        return _error("payload_too_large", "request body exceeds 1MB", 413, "Payload Too Large");
    QVControlAPIRequest request = parsed;
    request.server = this;
    if (!bodyParsed) request.bodyDictionary = _jsonDictionaryFromData(request.body);
    // The debug routes belong to the console and go with it.
    if (request.method == "GET" && request.path.starts_with("/api/debug/") && !allowUI())
        return _error("not_found", "Web Console disabled", 404, "Not Found");
    auto route = findRoute(request);
    if (!route) return _error("not_found", "route not found", 404, "Not Found");
    if (!route->handler) return _asyncRequiredError();
    auto response = route->handler(request);
    return response ? response : _error("operation_failed", "", 500, "Internal Server Error");
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::HTTPServer(
    QVGCDHTTPServer*, const std::string& method, const std::string& path,
    const std::optional<std::vector<uint8_t>>& body) {
    return _synchronousResponse(_parseRequest(method, path, {}, body), false);
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::HTTPServer(
    QVGCDHTTPServer*, const std::string& method, const std::string& path,
    const QVHTTPHeaders& headers, const std::optional<std::vector<uint8_t>>& body) {
    return _synchronousResponse(_parseRequest(method, path, headers, body), false);
}

void QVControlHTTPServer::HTTPServer(QVGCDHTTPServer*, const std::string& method,
                                     const std::string& path, const QVHTTPHeaders& headers,
                                     const std::optional<std::vector<uint8_t>>& body,
                                     QVHTTPResponseCompletion complete) {
    auto request = _parseRequest(method, path, headers, body);
    if (request.method == "OPTIONS") return complete(_preflightResponse());
    bool api = _isAPIPath(request.path);
    if (api && !_isAuthorizedWithHeaders(request.headers))
        return complete(_error("unauthorized", "missing or invalid token", 401, "Unauthorized"));
    if (request.body.size() > kMaximumBodySize)
        return complete(
            _error("payload_too_large", "request body exceeds 1MB", 413, "Payload Too Large"));
    if (api) {
        request.server = this;
        request.bodyDictionary = _jsonDictionaryFromData(request.body);
        auto route = findRoute(request);
        if (route && route->asyncHandler) return route->asyncHandler(request, std::move(complete));
    }
    complete(_synchronousResponse(request, api));
}

void QVControlHTTPServer::handleInProcessAPIMethod(const std::string& method,
                                                   const std::string& path,
                                                   const std::optional<std::vector<uint8_t>>& body,
                                                   InProcessCompletion complete) {
    if (!complete) return;
    auto fail = [&](const char* message) {
        complete(400, nlohmann::json{{"ok", false},
                                     {"error", {{"code", "bad_request"}, {"message", message}}}});
    };
    if (method.empty() || path.empty()) return fail("method and path are required");
    if (!path.starts_with("/")) return fail("path must start with /");
    struct Marker {
        bool previous = tInProcessCall;
        Marker() { tInProcessCall = true; }
        ~Marker() { tInProcessCall = previous; }
    } marker;
    HTTPServer(nullptr, method, path, {}, body ? body : std::vector<uint8_t>(),
               [complete = std::move(complete)](QVHTTPSessionResponse::Ptr response) {
                   if (!response) return complete(500, std::nullopt);
                   std::optional<nlohmann::json> json;
                   if (response->jsonObject()) json = *response->jsonObject();
                   complete(response->statusCode(), std::move(json));
               });
}
