#include "http_head.h"

#include <nlohmann/json.hpp>

#include "QVHTTPText.h"
#include "QVNetworkUtils.h"
#include "QVURL.h"

using namespace qv::detail;

std::string http_header_relative_target(const QVHTTPHeader& header) {
    std::string target = header.relativePath();
    if (target.empty()) return "/";
    if (target[0] == '?' || target[0] == '#') return "/" + target;
    if (target[0] != '/' && !http_url_has_scheme(target)) return "/" + target;
    return target;
}

std::string http_absolute_url_for_header(const QVHTTPHeader& header, std::string_view scheme) {
    std::string target = header.path.empty() ? "/" : header.path;
    if (http_url_has_scheme(target)) return target;
    std::string relative = http_header_relative_target(header);
    std::string hostText = QVNetworkUtils::ipFormat(header.host);
    if (hostText.empty()) hostText = header.headerForKey("Host").value_or("");
    if (hostText.empty()) return relative;

    bool hostHasPort = hostText[0] == '[' ? hostText.find("]:") != std::string::npos
                                          : hostText.find(':') != std::string::npos;
    bool omitPort = (scheme == "http" && header.port == 80) ||
                    (scheme == "https" && (header.port == 443 || header.port == 80)) ||
                    header.port <= 0 || hostHasPort;
    std::string out(scheme);
    out += "://";
    out += hostText;
    if (!omitPort) {
        out += ':';
        out += std::to_string(header.port);
    }
    out += relative;
    return out;
}

std::string http_url_path_with_query(const QVURL& url) {
    std::string out = url.path().empty() ? "/" : url.path();
    if (auto q = url.query()) {
        out += '?';
        out += *q;
    }
    return out;
}

bool http_parse_status_code(const nlohmann::json& value, int64_t* code) {
    int64_t v = 0;
    if (value.is_number()) {
        if (value.is_number_float()) {
            double d = value.get<double>();
            if (!(d > -1e18 && d < 1e18)) return false;
            v = static_cast<int64_t>(d);
        } else if (value.is_number_unsigned()) {
            auto u = value.get<uint64_t>();
            if (u > 1000) return false;
            v = static_cast<int64_t>(u);
        } else {
            v = value.get<int64_t>();
        }
    } else if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        std::string_view t = httpTrimWhitespaceAndNewlines(s);
        size_t i = 0;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
        if (i >= t.size() || !httpAllDigits(t.substr(i))) return false;
        if (t.size() - i > 6) return false;  // far outside 200...599 either way
        v = httpLeadingIntegerValue(t);
    } else {
        return false;
    }
    if (v < 200 || v > 599) return false;
    if (code) *code = v;
    return true;
}

int64_t http_status_code_or_ok(const nlohmann::json& value) {
    int64_t code = 200;
    return http_parse_status_code(value, &code) ? code : 200;
}

bool http_status_forbids_body(const nlohmann::json& value) {
    int64_t code = 0;
    return http_parse_status_code(value, &code) && (code == 204 || code == 205 || code == 304);
}

bool http_response_may_have_body(int64_t code, std::string_view method) {
    if (httpEqualsIgnoringCase(method, "HEAD")) return false;
    if (code == 304 || code == 204 || code == 205 || (code >= 100 && code <= 199)) return false;
    return true;
}

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kBlank = "\r\n\r\n";

std::vector<std::string_view> splitLines(std::string_view head) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (true) {
        size_t e = head.find(kCRLF, pos);
        lines.push_back(head.substr(pos, e == std::string_view::npos ? e : e - pos));
        if (e == std::string_view::npos) break;
        pos = e + 2;
    }
    return lines;
}

std::string lineName(std::string_view line) {
    return httpLowercased(httpTrimSpacesAndTabs(line.substr(0, line.find(':'))));
}

std::vector<uint8_t> joinHead(const std::vector<std::string_view>& lines,
                              std::span<const uint8_t> tail) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out.insert(out.end(), kCRLF.begin(), kCRLF.end());
        out.insert(out.end(), lines[i].begin(), lines[i].end());
    }
    out.insert(out.end(), kBlank.begin(), kBlank.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

std::vector<uint8_t> http_force_connection_close(std::span<const uint8_t> bytes) {
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t end = all.find(kBlank);
    if (end == std::string_view::npos) return {bytes.begin(), bytes.end()};
    auto lines = splitLines(all.substr(0, end));
    std::vector<std::string_view> kept;
    kept.push_back(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string name = lineName(lines[i]);
        if (name == "connection" || name == "keep-alive") continue;
        kept.push_back(lines[i]);
    }
    kept.push_back("Connection: close");
    kept.push_back("Keep-Alive: max=1");
    return joinHead(kept, bytes.subspan(end + 4));
}

std::vector<uint8_t> http_strip_length_fields_for_bodyless_status(std::span<const uint8_t> bytes,
                                                                  std::string_view method) {
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t end = all.find(kBlank);
    if (end == std::string_view::npos) return {bytes.begin(), bytes.end()};
    auto lines = splitLines(all.substr(0, end));
    std::string_view first = lines[0];
    size_t sp = first.find(' ');
    if (sp == std::string_view::npos || !first.starts_with("HTTP/"))
        return {bytes.begin(), bytes.end()};
    std::string_view codeText = first.substr(sp + 1);
    codeText = codeText.substr(0, codeText.find(' '));
    size_t i = (!codeText.empty() && (codeText[0] == '+' || codeText[0] == '-')) ? 1 : 0;
    if (!httpAllDigits(codeText.substr(std::min(i, codeText.size()))))
        return {bytes.begin(), bytes.end()};
    int64_t code = httpLeadingIntegerValue(codeText);
    if (http_response_may_have_body(code, method)) return {bytes.begin(), bytes.end()};

    bool dropLengths = (code >= 100 && code <= 199) || code == 204 || code == 205 || code == 304;
    std::vector<std::string_view> kept;
    kept.push_back(first);
    for (size_t k = 1; k < lines.size(); ++k) {
        if (dropLengths) {
            std::string name = lineName(lines[k]);
            if (name == "content-length" || name == "transfer-encoding") continue;
        }
        kept.push_back(lines[k]);
    }
    return joinHead(kept, {});
}
