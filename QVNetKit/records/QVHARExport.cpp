#include "QVHARExport.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVTimerManager.h"
#include "QVTunnelRecord.h"
#include "QVUtils.h"

using nlohmann::json;

namespace {

constexpr size_t kBodyLimit = 524288;
constexpr uint64_t kChunkSizeLimit = uint64_t{1} << 60;

using Header = std::pair<std::string, std::string>;

struct Head {
    std::string startLine;
    std::vector<Header> headers;
};

std::vector<std::string> splitAtSpaces(std::string_view line) {
    return qv::detail::splitAll(line, " ");
}

std::string trimSpacesAndTabs(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

std::optional<Head> parseHead(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::string normalized = qv::detail::replaceAll(text, "\r\n", "\n");
    std::vector<std::string> lines = qv::detail::splitAll(normalized, "\n");
    size_t i = 0;
    while (i < lines.size() && lines[i].empty()) ++i;
    if (i == lines.size()) return std::nullopt;
    Head head;
    head.startLine = lines[i++];
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        head.headers.emplace_back(lines[i].substr(0, colon),
                                  trimSpacesAndTabs(std::string_view(lines[i]).substr(colon + 1)));
    }
    return head;
}

std::string headerValue(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (qv::detail::equalsIgnoreCase(key, name)) return value;
    return {};
}

json headersJSON(const std::vector<Header>& headers) {
    json list = json::array();
    for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"value", value}});
    return list;
}

// The leading decimal number of a text; none when it has no digits.
std::optional<int64_t> leadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (INT64_MAX - 9) / 10) break;  // larger than any capture
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

struct Content {
    json value;
    std::string note;
};

Content buildContent(const std::optional<std::vector<uint8_t>>& captured,
                     const std::vector<Header>& headers, bool isRequest, bool noBody) {
    std::string mimeType = headerValue(headers, "Content-Type");
    Content content;
    content.value = {{"size", 0}, {"mimeType", mimeType}};
    if (!captured || captured->empty()) return content;
    const auto& bytes = *captured;
    if (bytes.size() > kBodyLimit) {
        char note[160];
        std::snprintf(note, sizeof note,
                      "body omitted: %zu bytes exceeds the %zu byte per-entry limit", bytes.size(),
                      kBodyLimit);
        content.note = note;
        content.value["size"] = bytes.size();
        return content;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t separator = text.find("\r\n\r\n");
    size_t restStart;
    if (separator != std::string_view::npos) {
        restStart = separator + 4;
    } else if ((separator = text.find("\n\n")) != std::string_view::npos) {
        restStart = separator + 2;
    } else {
        content.note = "captured bytes contain no header/body separator; body not extracted";
        return content;
    }
    const uint8_t* rest = bytes.data() + restStart;
    const size_t restSize = bytes.size() - restStart;

    std::vector<uint8_t> body;
    std::optional<size_t> used;
    std::string transferEncoding =
        qv::detail::toLowerASCII(headerValue(headers, "Transfer-Encoding"));
    std::string contentLength = headerValue(headers, "Content-Length");
    if (noBody) {
        used = 0;
    } else if (transferEncoding.find("chunked") != std::string::npos) {
        if (auto decoded = QVHARExport::decodeChunked(rest, restSize)) {
            body = std::move(decoded->body);
            used = decoded->used;
        } else {
            body.assign(rest, rest + restSize);
        }
    } else if (!contentLength.empty()) {
        auto length = leadingNumber(contentLength).value_or(0);
        if (length < 0) {
            body.assign(rest, rest + restSize);
        } else {
            size_t take = std::min<size_t>(static_cast<size_t>(length), restSize);
            body.assign(rest, rest + take);
            used = take;
        }
    } else if (isRequest) {
        used = 0;
    } else {
        body.assign(rest, rest + restSize);
    }
    if (used && *used < restSize) {
        char note[160];
        std::snprintf(note, sizeof note,
                      "the capture holds %zu more bytes after this message (keep-alive); only "
                      "this message's body is exported",
                      restSize - *used);
        content.note = note;
    }
    if (body.empty()) return content;
    content.value["size"] = body.size();
    std::string_view bodyText(reinterpret_cast<const char*>(body.data()), body.size());
    if (qv::detail::isValidUTF8(bodyText)) {
        content.value["text"] = std::string(bodyText);
    } else {
        content.value["encoding"] = "base64";
        content.value["text"] = QVUtils::base64EncodeData(body);
    }
    return content;
}

// (b - a) in milliseconds when both were reached in order, else -1.
double elapsedMilliseconds(double a, double b) {
    if (a < 0 || b < 0 || b < a) return -1;
    return (b - a) * 1000;
}

double span(const std::vector<double>* points) {
    if (!points || points->empty()) return -1;
    if (points->size() == 1) return 0;
    return std::max(0.0, (points->back() - points->front()) * 1000);
}

json queryString(const std::string& url) {
    json pairs = json::array();
    size_t question = url.find('?');
    if (question == std::string::npos || question + 1 == url.size()) return pairs;
    std::string query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& piece : qv::detail::splitAll(query, "&")) {
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            pairs.push_back({{"name", piece}, {"value", ""}});
        } else {
            pairs.push_back({{"name", piece.substr(0, eq)}, {"value", piece.substr(eq + 1)}});
        }
    }
    return pairs;
}

void putIfNotEmpty(json& object, const char* key, const std::string& value) {
    if (!value.empty()) object[key] = value;
}

json rewriteHitsJSON(const std::vector<QVRewriteHit>& hits) {
    json list = json::array();
    for (const auto& hit : hits) {
        json object = {{"kind", hit.kind}, {"rule", hit.rule}, {"time", hit.time}};
        putIfNotEmpty(object, "action", hit.action);
        putIfNotEmpty(object, "direction", hit.direction);
        putIfNotEmpty(object, "url", hit.url);
        list.push_back(std::move(object));
    }
    return list;
}

bool intercepted(const QVProxySocketRecord::Fields& inbound) {
    return !inbound.SSLHeaderString.empty();
}

const std::string& requestHead(const QVProxySocketRecord::Fields& inbound) {
    return intercepted(inbound) ? inbound.SSLHeaderString : inbound.headerString;
}

}  // namespace

std::optional<QVHARExport::Dechunked> QVHARExport::decodeChunked(const uint8_t* bytes,
                                                                 size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    Dechunked result;
    size_t position = 0;
    for (;;) {
        size_t lineEnd = text.find("\r\n", position);
        if (lineEnd == std::string_view::npos || lineEnd == position) return std::nullopt;
        uint64_t chunk = 0;
        size_t i = position;
        auto hexValue = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (hexValue(text[i]) < 0) return std::nullopt;
        for (; i < lineEnd && hexValue(text[i]) >= 0; ++i) {
            chunk = chunk * 16 + static_cast<uint64_t>(hexValue(text[i]));
            if (chunk >= kChunkSizeLimit) return std::nullopt;
        }
        position = lineEnd + 2;
        if (chunk == 0) {
            // Trailer lines up to an empty one.
            for (;;) {
                size_t end = text.find("\r\n", position);
                if (end == std::string_view::npos) return std::nullopt;
                bool empty = end == position;
                position = end + 2;
                if (empty) {
                    result.used = position;
                    return result;
                }
            }
        }
        if (chunk > size - position || size - position - chunk < 2 ||
            text.substr(position + chunk, 2) != "\r\n")
            return std::nullopt;
        result.body.insert(result.body.end(), bytes + position, bytes + position + chunk);
        position += chunk + 2;
    }
}

bool QVHARExport::canExportRecord(const QVTunnelRecord& record) {
    auto proxy = record.proxyRecord();
    return proxy && !requestHead(proxy->snapshot()).empty();
}

std::string QVHARExport::ISO8601StringFromWallTime(double seconds) {
    double whole = std::floor(seconds);
    auto milliseconds = static_cast<int>((seconds - whole) * 1000);
    time_t t = static_cast<time_t>(whole);
    tm local{};
    localtime_r(&t, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[32] = "Z";
    long offset = local.tm_gmtoff;
    if (offset != 0) {
        char sign = offset < 0 ? '-' : '+';
        offset = std::labs(offset);
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
    }
    char result[160];
    std::snprintf(result, sizeof result, "%s.%03d%s", stamp, milliseconds, zone);
    return result;
}

json QVHARExport::harWithRecords(const Records& records, const Bodies& bodies,
                                 const Frames& frames) {
    return harWithRecords(records, bodies, frames,
                          QVTimerManager::sharedInstance().startTimeInterval());
}

json QVHARExport::harWithRecords(const Records& records, const Bodies& bodies, const Frames& frames,
                                 double uptimeEpoch) {
    json entries = json::array();
    size_t omitted = 0;
    for (const auto& record : records) {
        if (!record) {
            ++omitted;
            continue;
        }
        QVTunnelRecord::Fields f = record->snapshot();
        QVProxySocketRecord::Fields inbound;
        if (f.proxyRecord) inbound = f.proxyRecord->snapshot();
        const bool tls = intercepted(inbound);
        const std::string& requestText = requestHead(inbound);
        auto request = parseHead(requestText);
        if (!request) {
            ++omitted;
            continue;
        }
        auto tokens = splitAtSpaces(request->startLine);
        std::string method = !tokens.empty() && !tokens[0].empty() ? tokens[0] : "GET";
        std::string target = tokens.size() >= 2 ? tokens[1] : "/";
        std::string version = tokens.size() >= 3 ? tokens[2] : "HTTP/1.1";

        std::string url;
        if (target.starts_with("http://") || target.starts_with("https://")) {
            url = target;
        } else {
            std::string scheme = tls ? "https" : "http";
            std::string host = tls ? inbound.SSLHost : inbound.host;
            if (host.empty()) host = f.host;
            if (host.empty()) host = inbound.serverHost;
            host = QVNetworkUtils::ipFormat(host);
            int64_t port = inbound.port > 0 ? inbound.port : f.port;
            if (port > 0 && port != (tls ? 443 : 80)) host += ":" + std::to_string(port);
            std::string path = target.starts_with("/") ? target : "/" + target;
            url = scheme + "://" + host + path;
        }

        auto bodyIt = bodies.find(f.id_);
        const QVHARBodies* captured = bodyIt == bodies.end() ? nullptr : &bodyIt->second;
        std::vector<std::string> notes;
        Content requestContent = buildContent(captured ? captured->request : std::nullopt,
                                              request->headers, true, false);
        if (!requestContent.note.empty()) notes.push_back("request: " + requestContent.note);

        const std::string& responseText = tls ? inbound.SSLResponseHeader : inbound.responseHeader;
        auto response = parseHead(responseText);
        std::vector<Header> responseHeaders;
        std::string responseVersion, statusText;
        int64_t status = 0;
        if (response) {
            responseHeaders = response->headers;
            auto parts = splitAtSpaces(response->startLine);
            if (!parts.empty()) responseVersion = parts[0];
            if (parts.size() >= 2) status = leadingNumber(parts[1]).value_or(0);
            for (size_t i = 2; i < parts.size(); ++i) statusText += (i > 2 ? " " : "") + parts[i];
        }
        bool noBody = qv::detail::equalsIgnoreCase(method, "HEAD") ||
                      (status >= 100 && status <= 199) || status == 204 || status == 304;
        Content responseContent = buildContent(captured ? captured->response : std::nullopt,
                                               responseHeaders, false, noBody);
        if (!responseContent.note.empty()) notes.push_back("response: " + responseContent.note);

        auto frameIt = frames.find(f.id_);
        const QVHARFrames* frame = frameIt == frames.end() ? nullptr : &frameIt->second;
        double blocked = elapsedMilliseconds(f.t_start, f.t_server_ready);
        double dns = elapsedMilliseconds(f.t_server_ready, f.t_dns_resolved);
        double connect = elapsedMilliseconds(f.t_proxy_selected, f.t_proxy_ready);
        double send = span(frame ? &frame->send : nullptr);
        double receive = span(frame ? &frame->receive : nullptr);
        double wait = -1;
        if (frame && !frame->send.empty() && !frame->receive.empty()) {
            wait = (frame->receive.front() - frame->send.back()) * 1000;
            if (wait < 0) wait = -1;
        }
        double end = f.t_end >= 0 ? f.t_end : f.t_close;
        double time = elapsedMilliseconds(f.t_start, end);
        if (time == -1) {
            time = 0;
            for (double part : {blocked, dns, connect, send, wait, receive})
                if (part > 0) time += part;
        }
        if (frame && !frame->sendComplete)
            notes.push_back(
                "send frame index truncated; send timing covers the indexed prefix only");
        if (frame && !frame->receiveComplete)
            notes.push_back(
                "receive frame index truncated; receive timing covers the indexed prefix only");

        json requestJSON = {{"method", method},
                            {"url", url},
                            {"httpVersion", version},
                            {"cookies", json::array()},
                            {"headers", headersJSON(request->headers)},
                            {"queryString", queryString(url)},
                            {"headersSize", requestText.size()},
                            {"bodySize", requestContent.value["size"]}};
        if (requestContent.value.contains("text"))
            requestJSON["postData"] = {{"mimeType", requestContent.value["mimeType"]},
                                       {"text", requestContent.value["text"]}};
        json responseJSON = {{"status", status},
                             {"statusText", statusText},
                             {"httpVersion", responseVersion},
                             {"cookies", json::array()},
                             {"headers", headersJSON(responseHeaders)},
                             {"content", responseContent.value},
                             {"redirectURL", ""},
                             {"headersSize", responseText.size()},
                             {"bodySize", responseContent.value["size"]}};
        json qvFacts = {{"rx", f.rx}, {"tx", f.tx}, {"close_reason", f.closeReason}};
        putIfNotEmpty(qvFacts, "policy", f.policyName);
        putIfNotEmpty(qvFacts, "selected_policy", f.selectedPolicyName);
        putIfNotEmpty(qvFacts, "adapter", f.selectedAdapterName);
        putIfNotEmpty(qvFacts, "chain", f.chainPath);
        putIfNotEmpty(qvFacts, "outbound_mode", f.outboundMode);
        putIfNotEmpty(qvFacts, "matched_rule", f.matchedRuleString);
        putIfNotEmpty(qvFacts, "matched_rule_type", f.matchedRuleType);
        putIfNotEmpty(qvFacts, "rule_match_source", f.ruleMatchSource);
        putIfNotEmpty(qvFacts, "dns_source", f.dnsSource);
        putIfNotEmpty(qvFacts, "process", inbound.processName);
        if (!inbound.rewriteHits.empty()) {
            qvFacts["rewrite_hits"] = rewriteHitsJSON(inbound.rewriteHits);
            qvFacts["rewrite_hit_count"] = inbound.rewriteHitCount;
        }
        json entry = {{"startedDateTime", ISO8601StringFromWallTime(uptimeEpoch + f.t_start)},
                      {"time", time},
                      {"request", std::move(requestJSON)},
                      {"response", std::move(responseJSON)},
                      {"cache", json::object()},
                      {"timings",
                       {{"blocked", blocked},
                        {"dns", dns},
                        {"connect", connect},
                        // HAR 1.2 allows -1 ("not known") only for the optional
                        // phases; these three must be non-negative.
                        {"send", std::max(send, 0.0)},
                        {"wait", std::max(wait, 0.0)},
                        {"receive", std::max(receive, 0.0)},
                        {"ssl", -1}}},
                      {"connection", std::to_string(f.id_)},
                      {"_qv", std::move(qvFacts)}};
        putIfNotEmpty(entry, "serverIPAddress", inbound.serverHost);
        if (!notes.empty()) entry["comment"] = qv::detail::joined(notes, "; ");
        entries.push_back(std::move(entry));
    }
    json log = {{"version", "1.2"},
                {"creator", {{"name", QVUtils::appName()}, {"version", QVUtils::appVersion()}}},
                {"entries", std::move(entries)}};
    if (omitted > 0)
        log["comment"] = std::to_string(omitted) +
                         " connection(s) omitted: no HTTP request was captured for them";
    return {{"log", std::move(log)}};
}
