#include "QVHTTPProxyHooks.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "QVGZIPUtils.h"
#include "http_head.h"

namespace qv::proxyhooks {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::vector<uint8_t> bytesOf(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

std::vector<std::string> matchURLsForHeader(const QVHTTPHeader& head, std::string_view scheme) {
    std::vector<std::string> urls;
    for (std::string url :
         {http_absolute_url_for_header(head, scheme), http_header_relative_target(head)}) {
        if (!url.empty() && std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(std::move(url));
    }
    return urls;
}

std::shared_ptr<QVHTTPHeader> matchingHeaderForHeader(const QVHTTPHeader& head,
                                                      std::string_view scheme) {
    auto copy = QVHTTPHeader::initWithHeaderData(head.toData(), false);
    if (!copy) return nullptr;
    copy->path = http_absolute_url_for_header(head, scheme);
    copy->host = head.host;
    copy->port = head.port;
    return copy;
}

std::vector<uint8_t> buildSyntheticResponse(const nlohmann::json& response) {
    const nlohmann::json none;
    const auto field = [&](const char* key) -> const nlohmann::json& {
        if (!response.is_object()) return none;
        auto it = response.find(key);
        return it == response.end() ? none : *it;
    };
    const int64_t status = http_status_code_or_ok(field("status"));
    std::string out =
        "HTTP/1.1 " + std::to_string(status) + " " + http_reason_phrase(status) + "\r\n";
    bool hasContentType = false;
    if (const auto& headers = field("headers"); headers.is_object()) {
        for (const auto& [name, value] : headers.items()) {
            if (equalsIgnoringCase(name, "content-length")) continue;
            std::vector<std::string> values;
            if (value.is_string()) {
                values.push_back(value.get<std::string>());
            } else if (value.is_array()) {
                for (const auto& v : value)
                    if (v.is_string()) values.push_back(v.get<std::string>());
            }
            for (const auto& v : values) out += name + ": " + v + "\r\n";
            if (!values.empty() && equalsIgnoringCase(name, "content-type")) hasContentType = true;
        }
    }
    if (!hasContentType) out += "Content-Type: text/plain\r\n";
    std::vector<uint8_t> body;
    if (const auto& b = field("body"); b.is_string()) {
        body = bytesOf(b.get_ref<const std::string&>());
    } else if (b.is_binary()) {
        body.assign(b.get_binary().begin(), b.get_binary().end());
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<uint8_t> bytes = bytesOf(out);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

const nlohmann::json* jsonMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::vector<uint8_t>> bodyDataFromJSValue(const nlohmann::json* value) {
    if (!value || value->is_null()) return std::nullopt;
    if (value->is_string()) return bytesOf(value->get_ref<const std::string&>());
    if (value->is_binary()) {
        return std::vector<uint8_t>(value->get_binary().begin(), value->get_binary().end());
    }
    return bytesOf(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::vector<uint8_t>> responseBodyFromScriptResult(const nlohmann::json& result) {
    if (!result.is_object()) return std::nullopt;
    const auto body = result.find("body");
    if (auto bytes = bodyDataFromJSValue(body == result.end() ? nullptr : &*body)) return bytes;
    const auto url = result.find("url");
    if (url != result.end() && url->is_string()) return std::vector<uint8_t>();
    return std::nullopt;
}

void prepareHeaderForBodyData(QVHTTPHeader& head, size_t length) {
    head.removeHeaderKey("Transfer-Encoding");
    head.removeHeaderKey("Content-Encoding");
    head.setContentLength(int64_t(length));
}

std::optional<std::vector<uint8_t>> decodedChunkedBodyData(std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    size_t at = 0;
    for (;;) {
        std::string_view rest(reinterpret_cast<const char*>(body.data()) + at, body.size() - at);
        const size_t lineEnd = rest.find("\r\n");
        if (lineEnd == std::string_view::npos || lineEnd == 0) return std::nullopt;
        std::string_view line = rest.substr(0, lineEnd);
        line = line.substr(0, line.find(';'));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
            if (size > (uint64_t(1) << 40)) return std::nullopt;
            const char c = line[digits];
            size = size * 16 + uint64_t(c <= '9' ? c - '0' : (std::tolower(c) - 'a' + 10));
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        at += lineEnd + 2;
        if (size == 0) return out;
        if (body.size() - at < size) return std::nullopt;
        out.insert(out.end(), body.begin() + ptrdiff_t(at), body.begin() + ptrdiff_t(at + size));
        at += size;
        if (body.size() - at < 2 || body[at] != '\r' || body[at + 1] != '\n') return std::nullopt;
        at += 2;
    }
}

std::vector<uint8_t> decodedBodyDataForJS(std::span<const uint8_t> body, const QVHTTPHeader* head) {
    std::vector<uint8_t> out(body.begin(), body.end());
    if (out.empty() || !head) return out;
    if (head->chunkedTransfer()) {
        if (auto plain = decodedChunkedBodyData(out)) out = std::move(*plain);
    }
    // Bounded: a held body is small, but what it inflates to need not be.
    const size_t limit = size_t(kMaxHeldBody) * 4;
    std::optional<std::vector<uint8_t>> decoded;
    switch (head->getContentCoding()) {
        case QVHTTPContentCodingGzip:
            decoded = QVGZIPUtils::boundedInflatedData(out, 15 + 16, limit);
            break;
        case QVHTTPContentCodingDeflate:
            decoded = QVGZIPUtils::boundedInflatedData(out, 15, limit);
            if (!decoded) decoded = QVGZIPUtils::boundedInflatedData(out, -15, limit);
            break;
        default: break;
    }
    if (decoded) out = std::move(*decoded);
    return out;
}

std::optional<std::string> acceptEncodingForBodyRewrite(const QVHTTPHeader& request) {
    if (!request.hasHeaderKey("Accept-Encoding")) return std::nullopt;
    std::string value;
    if (request.acceptContentCoding(QVHTTPContentCodingGzip)) value += "gzip, ";
    if (request.acceptContentCoding(QVHTTPContentCodingDeflate)) value += "deflate, ";
    return value + "identity";
}

bool headerHasExpectContinue(const QVHTTPHeader& head) {
    auto values = head.headersForKey("Expect");
    if (!values) return false;
    for (std::string value : *values) {
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (value.find("100-continue") != std::string::npos) return true;
    }
    return false;
}

bool requestHeaderMayHaveBody(const QVHTTPHeader& head) {
    return head.chunkedTransfer() || head.contentLength() > 0;
}

bool bodyCanBeHeld(const QVHTTPHeader& head) {
    const int64_t length = head.contentLength();
    return length < 0 || length <= kMaxHeldBody;
}

bool responseCanHaveBody(const QVHTTPHeader& response, const QVHTTPHeader& request) {
    if (upper(request.method) == "HEAD") return false;
    if (response.code == 204 || response.code == 205 || response.code == 304) return false;
    return response.code < 100 || response.code >= 200;
}

bool responseMayHaveBody(const QVHTTPHeader& response, const QVHTTPHeader& request) {
    return responseCanHaveBody(response, request) &&
           (response.chunkedTransfer() || response.contentLength() > 0 ||
            response.getConnection() == 0);
}

void applyScriptHeaders(const nlohmann::json& headers, QVHTTPHeader& head) {
    if (!headers.is_object()) return;
    for (const auto& [name, value] : headers.items()) {
        if (value.is_string()) {
            head.addHeaderKey(name, value.get_ref<const std::string&>());
        } else if (value.is_array()) {
            std::vector<std::string> values;
            for (const auto& v : value)
                if (v.is_string()) values.push_back(v.get<std::string>());
            head.setHeaderValues(values, name);
        }
    }
}

void applyScriptResponseModifications(const nlohmann::json& result, QVHTTPHeader& response) {
    if (!result.is_object()) return;
    const auto status = result.find("status");
    const auto url = result.find("url");
    const bool hasURL = url != result.end() && url->is_string();
    int64_t code = 0;
    if (status != result.end() && http_parse_status_code(*status, &code)) {
        response.replaceStatusCode(code);
    } else if (hasURL) {
        response.replaceStatusCode(302);
    }
    if (auto headers = result.find("headers"); headers != result.end())
        applyScriptHeaders(*headers, response);
    if (hasURL) {
        response.addHeaderKey("Location", url->get_ref<const std::string&>());
        response.setContentLength(0);
    }
    if (status != result.end() && http_status_forbids_body(*status)) {
        response.removeHeaderKey("Content-Length");
        response.removeHeaderKey("Transfer-Encoding");
    }
}

}  // namespace qv::proxyhooks
