#include "QVHTTP2HeaderConverter.h"

#include <algorithm>
#include <string_view>

#include "QVHTTPHeader.h"
#include "QVStringExtensions.h"

namespace {

// A line break or NUL would split the head text into lines of the sender's
// choosing.
bool breaksLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool hasBlank(std::string_view text) { return text.find_first_of(" \t") != std::string_view::npos; }

// A field name that reads back as the same one field.
bool writableName(std::string_view name) {
    return !name.empty() && !breaksLine(name) && !hasBlank(name) &&
           name.find(':') == std::string_view::npos;
}

// Fields that describe one HTTP/1 connection and are malformed in HTTP/2 (a
// peer resets a stream that carries them).
bool connectionSpecific(const std::string& lowerName, std::string_view value) {
    if (lowerName == "host" || lowerName == "transfer-encoding" || lowerName == "connection" ||
        lowerName == "keep-alive" || lowerName == "proxy-connection" || lowerName == "upgrade")
        return true;
    if (lowerName == "te") {
        std::string v = qv::detail::asciiLowercased(value);
        v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t'; }),
                v.end());
        return v != "trailers";
    }
    return false;
}

const std::string* find(const QVHTTP2HeaderConverter::PseudoHeaders& pseudo, const char* name) {
    auto it = pseudo.find(name);
    return it == pseudo.end() ? nullptr : &it->second;
}

}  // namespace

std::shared_ptr<QVHTTPHeader> QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(
    const PseudoHeaders& pseudoHeaders, const HeaderFields& headerFields, bool isResponse) {
    const std::string* authority = find(pseudoHeaders, ":authority");
    std::string text;
    text.reserve(256);
    if (isResponse) {
        const std::string* status = find(pseudoHeaders, ":status");
        if (!status || status->empty() || breaksLine(*status)) return nullptr;
        text += "HTTP/2 " + *status + "\r\n";
    } else {
        const std::string* method = find(pseudoHeaders, ":method");
        const std::string* path = find(pseudoHeaders, ":path");
        if (!method || !path) return nullptr;
        if (method->empty() || path->empty() || breaksLine(*method) || breaksLine(*path) ||
            hasBlank(*method) || hasBlank(*path))
            return nullptr;
        text += *method + " " + *path + " HTTP/2\r\n";
    }
    if (authority) {
        if (breaksLine(*authority)) return nullptr;
        text += "Host: " + *authority + "\r\n";
    }
    std::vector<const std::string*> cookies;
    for (const auto& [name, value] : headerFields) {
        if (!writableName(name) || breaksLine(value)) return nullptr;
        const std::string lowerName = qv::detail::asciiLowercased(name);
        if (!isResponse && lowerName == "cookie") {
            cookies.push_back(&value);
            continue;
        }
        // ":authority" names the host when both are given.
        if (authority && lowerName == "host") continue;
        text += name + ": " + value + "\r\n";
    }
    if (!cookies.empty()) {
        text += "cookie: ";
        for (size_t i = 0; i < cookies.size(); ++i) {
            if (i) text += "; ";
            text += *cookies[i];
        }
        text += "\r\n";
    }
    text += "\r\n";
    auto header = QVHTTPHeader::initWithHeaderString(text, isResponse);
    if (!header || isResponse) return header;
    // The scheme is not a line of the head; it travels as its TLS flag, and an
    // HTTPS authority without a port means 443.
    if (const std::string* scheme = find(pseudoHeaders, ":scheme"); scheme && *scheme == "https") {
        header->SSL = true;
        auto host = header->headerForKey("Host");
        if (header->port == 80 && host && !host->ends_with(":80")) header->port = 443;
    }
    return header;
}

std::shared_ptr<QVHTTPHeader> QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(
    const PseudoHeaders& pseudoHeaders, const std::map<std::string, std::string>& regularHeaders,
    bool isResponse) {
    HeaderFields fields(regularHeaders.begin(), regularHeaders.end());
    return HTTP1HeaderFromPseudoHeaders(pseudoHeaders, fields, isResponse);
}

void QVHTTP2HeaderConverter::convertHTTP1Header(const QVHTTPHeader& header,
                                                PseudoHeaders* outPseudoHeaders,
                                                HeaderFields* outHeaderFields) {
    PseudoHeaders pseudo;
    if (header.isResponse) {
        pseudo[":status"] = std::to_string(header.code);
    } else {
        pseudo[":method"] = header.method.empty() ? std::string("GET") : header.method;
        pseudo[":path"] = header.path.empty() ? std::string("/") : header.path;
        pseudo[":scheme"] = header.SSL ? "https" : "http";
        if (auto host = header.headerForKey("Host")) {
            pseudo[":authority"] = *host;
        } else if (!header.host.empty()) {
            std::string authority = header.host;
            if (header.port != 0 && header.port != 80 && header.port != 443)
                authority += ":" + std::to_string(header.port);
            pseudo[":authority"] = authority;
        }
    }
    HeaderFields fields;
    for (const auto& [name, value] : header.headerFields()) {
        std::string lowerName = qv::detail::asciiLowercased(name);
        if (connectionSpecific(lowerName, value)) continue;
        // A field that no peer would take as one field is not sent at all.
        if (!writableName(lowerName) || breaksLine(value)) continue;
        fields.emplace_back(std::move(lowerName), value);
    }
    if (outPseudoHeaders) *outPseudoHeaders = std::move(pseudo);
    if (outHeaderFields) *outHeaderFields = std::move(fields);
}

void QVHTTP2HeaderConverter::convertHTTP1Header(
    const QVHTTPHeader& header, PseudoHeaders* outPseudoHeaders,
    std::map<std::string, std::string>* outRegularHeaders) {
    HeaderFields fields;
    convertHTTP1Header(header, outPseudoHeaders, &fields);
    if (!outRegularHeaders) return;
    outRegularHeaders->clear();
    for (auto& [name, value] : fields)
        outRegularHeaders->emplace(std::move(name), std::move(value));
}
