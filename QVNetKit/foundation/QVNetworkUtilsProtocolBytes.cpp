#include <arpa/inet.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVStringExtensions.h"
#include "QVUtils.h"

namespace {

// The product logo of the error page: an 80 x 80 RGBA PNG.
constexpr const char* kLogoPNGBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAFAAAABQCAYAAACOEfKtAAABTElEQVR42u3c2w0CMQxE0a2LoqiXbqACtAi/Zpxr"
    "ab+THOUnXtvXRRCW8Xi+3ps+0JQxT4ErgTwVLwXxdLwQInABRMACiEAFEUEKAAIURAQHwDlAYIKIoADoD/gtpg5Z"
    "uZ90wLtQwcvaTyrgr6GCl7EfAB0BOxC79gKgK2AlYuc+AFQCVEDsXh9Ap5dINeLEugBuAMw4zMSapdkYdUD5dFbn"
    "jZi6feX5QFVAm4Rqx82YvH0tGWk1QLuUPoDCiApvbwBd/splH1Yl8wOg03/hrEOr4AHoWJkQPbwSHoCutTH/Iqjh"
    "AehcnVUd68vbAARwvsDSHQ/ADSW+zngAbikyd8UDcFObgyMegNsabdzwANzY6uWEB+DWZkMXPAA3t7s64Mn3C6vj"
    "0XDN3ASmdgAIIIjMzmKCGzMEwQOxCg9EJvlq4DGIm6nmOmgEkR4fFL72PvzleoUAAAAASUVORK5CYII=";

// The fixed sequences are read by worker threads that may still be running
// while the process exits, so they are never destroyed.
template <class T>
const T& forever(T value) {
    return *new T(std::move(value));
}

std::vector<uint8_t> bytesOf(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> bytesOfHex(std::string_view hex) {
    return dataWithHexString(hex).value_or(std::vector<uint8_t>());
}

// The page as an indented document with its line breaks removed.
std::string buildErrorPageTemplate() {
    const std::string logo = kLogoPNGBase64;
    const char* const lines[] = {
        "<!doctype html><html>",
        "    <head>",
        "        <meta charset=\"utf-8\">",
        "        <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, "
        "maximum-scale=1\">",
        "        <meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge,chrome=1\">",
        "        <title>{Title}</title>",
        "        <style>",
        "        * { margin: 0; -webkit-font-smoothing: antialiased; }",
        "        body { font-family: Helvetica, sans-serif; font-size: 14px; }",
        "        .header {",
        "        background: #f7f7f7;",
        "        height: 100px;",
        "        }",
        "        .header-bottom {",
        "        margin-top: -95px;",
        "        background-size: 100% 112px;",
        "        height: 112px;",
        "        }",
        "        h2 { padding-left: 40px; font-weight: lighter; margin: 0; line-height: 100px; "
        "font-size: 32px; color: #a6a6a6; text-transform: uppercase; }",
        "        .error-code { margin-right: 10px; color: #7b7b7b; }",
        nullptr,  // the logo rule
        "        .header .logo { float: right; margin-right: 40px; margin-top: 30px; "
        "background-size: 40px 40px; width: 40px; height: 40px; }",
        "        .wrapper { max-width: 666px; margin: 60px auto 60px; padding: 0 20px; }",
        "        h1 { color: #5c5c5c; font-size: 24px; text-align: center; }",
        "        .error-detail { margin-top: 60px; font-family: Verdana, sans-serif; color: "
        "#5c5c5c; word-break: break-all; }",
        "        p { margin-bottom: 10px; }",
        "        a { color: #5c5c5c; }",
        "        .footer { text-align: center; color: #e3e3e3; margin-bottom: 40px; }",
        "        .footer .logo { margin: 0 auto 10px; opacity: 0.2; background-size: 32px 32px; "
        "width: 32px; height: 32px; -webkit-filter: grayscale(100%); filter: gray; filter: "
        "grayscale(100%); }",
        "        </style>",
        "    </head>",
        "    <body>",
        "        <div class=\"header\">",
        "            <div class=\"logo veyra\"></div>",
        "            <h2>Error</h2>",
        "        </div>",
        "        <div class=\"header-bottom\"></div>",
        "        <div class=\"wrapper\">",
        "            <h1>{Title}</h1>",
        "            <div class=\"error-detail\">{Content}</div>",
        "        </div>",
        "        <div class=\"footer\">",
        "            <div class=\"logo veyra\"></div>",
        "            {Footer}",
        "        </div>",
        "    </body></html>",
    };
    std::string page;
    for (const char* line : lines) {
        if (line) {
            page += line;
        } else {
            page += "        .veyra { background-image: url(data:image/png;base64,";
            page += logo;
            page += "); }";
        }
    }
    return page;
}

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
}

std::string lowerCased(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return qv::detail::asciiLowercased(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Case-insensitive search, as a text scanner without case sensitivity does
// for header parameter names.
size_t findNoCase(std::string_view text, std::string_view needle, size_t from) {
    if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() &&
               qv::detail::asciiLower(text[i + k]) == qv::detail::asciiLower(needle[k]))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

size_t skipWhitespace(std::string_view s, size_t i) {
    while (i < s.size()) {
        const size_t n = qv::detail::whitespaceOrNewlineLengthAt(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

enum class HostKind { IPv4, IPv6, Domain };

// The address bytes of a host: 4 for IPv4, 16 for IPv6 (brackets and a zone
// dropped), the UTF-8 name otherwise.
HostKind hostBytes(std::string_view host, std::vector<uint8_t>* bytes) {
    if (QVNetworkUtils::isIPv4(host)) {
        bytes->resize(4);
        inet_pton(AF_INET, std::string(host).c_str(), bytes->data());
        return HostKind::IPv4;
    }
    if (auto v6 = QVNetworkUtils::dataOfIPv6(host)) {
        *bytes = std::move(*v6);
        return HostKind::IPv6;
    }
    bytes->assign(host.begin(), host.end());
    return HostKind::Domain;
}

// A one-byte length cannot carry a longer name; writing it anyway would
// let the rest of the name spill into the stream as payload.
bool nameFits(const std::vector<uint8_t>& name) {
    if (name.size() <= 255) return true;
    QVLOG(QVLogSectionTool, QVLogLevelWarning,
          "Domain name of %zu bytes does not fit an address header", name.size());
    return false;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Address headers that put the type byte first and the port last.
std::vector<uint8_t> typeAddressPort(std::string_view host, uint16_t port, uint8_t ipv4Type,
                                     uint8_t ipv6Type, uint8_t domainType) {
    std::vector<uint8_t> address;
    const HostKind kind = hostBytes(host, &address);
    std::vector<uint8_t> out;
    if (kind == HostKind::Domain) {
        if (!nameFits(address)) return {};
        out.push_back(domainType);
        out.push_back(static_cast<uint8_t>(address.size()));
    } else {
        out.push_back(kind == HostKind::IPv4 ? ipv4Type : ipv6Type);
    }
    append(out, address);
    append(out, QVUtils::bytesFromUInt16(port));
    return out;
}

}  // namespace

// ---- Fixed sequences --------------------------------------------------------

const std::vector<uint8_t>& QVNetworkUtils::HTTPDataDoubleCRLF() {
    static const auto& bytes = forever(bytesOfHex("0d0a0d0a"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPDataCRLF() {
    static const auto& bytes = forever(bytesOfHex("0d0a"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPDataCR() {
    static const auto& bytes = forever(bytesOfHex("0d"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPDataLF() {
    static const auto& bytes = forever(bytesOfHex("0a"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPChunkZero() {
    static const auto& bytes = forever(bytesOfHex("30"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPHeaderConnectSuccessResponse() {
    static const auto& bytes = forever(bytesOf("HTTP/1.1 200 Connection Established\r\n\r\n"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPHeaderConnectForbidden() {
    static const auto& bytes = forever(bytesOf(
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPHeaderBadRequest() {
    static const auto& bytes = forever(
        bytesOf("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n"));
    return bytes;
}

const std::vector<uint8_t>& QVNetworkUtils::HTTPHeaderProxyAuthenticationRequired() {
    static const auto& bytes = forever([] {
        const std::string body = "Proxy Authentication Required";
        return bytesOf(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"QVNetKit\"\r\n"
            "Content-Length: " +
            std::to_string(body.size()) +
            "\r\n"
            "Connection: close\r\n"
            "Keep-Alive: max=1\r\n"
            "\r\n" +
            body);
    }());
    return bytes;
}

// ---- Error page -------------------------------------------------------------

const std::string& QVNetworkUtils::errorPageString() {
    static const auto& page = forever(buildErrorPageTemplate());
    return page;
}

std::vector<uint8_t> QVNetworkUtils::HTTPErrorPageTitle(std::string_view title,
                                                        std::string_view content) {
    std::string page = errorPageString();
    replaceAll(page, "{Title}", title);
    replaceAll(page, "{Content}", content);
    replaceAll(page, "{Footer}", QVUtils::appNameVersion());
    return bytesOf(page);
}

std::vector<uint8_t> QVNetworkUtils::HTTPHeaderErrorPageTitle(std::string_view title,
                                                              std::string_view content) {
    if (content.empty()) return HTTPHeaderConnectForbidden();
    const std::vector<uint8_t> page = HTTPErrorPageTitle(title, content);
    std::vector<uint8_t> reply = bytesOf(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length:" + std::to_string(page.size()) +
        "\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n");
    append(reply, page);
    return reply;
}

// ---- Header values ----------------------------------------------------------

std::string QVNetworkUtils::HTTPServerNormalizeHeaderValue(std::string_view value) {
    const size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return lowerCased(value);
    return lowerCased(value.substr(0, semicolon)) + std::string(value.substr(semicolon));
}

std::string QVNetworkUtils::HTTPServerTruncateHeaderValue(std::string_view value) {
    return std::string(value.substr(0, value.find(';')));
}

std::optional<std::string> QVNetworkUtils::HTTPServerExtractHeaderValueParameter(
    std::string_view value, std::string_view name) {
    const std::string key = std::string(name) + "=";
    // Scanning up to "name=" must consume something: a value that starts
    // with the parameter (after white space) has no answer.
    size_t at = skipWhitespace(value, 0);
    const size_t found = findNoCase(value, key, at);
    if (found == std::string_view::npos || found == at) return std::nullopt;
    at = skipWhitespace(value, found + key.size());
    if (at < value.size() && value[at] == '"') {
        at = skipWhitespace(value, at + 1);
        const size_t close = value.find('"', at);
        const std::string_view quoted =
            value.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
        if (quoted.empty()) return std::nullopt;
        return std::string(quoted);
    }
    size_t end = at;
    while (end < value.size() && qv::detail::whitespaceOrNewlineLengthAt(value, end) == 0) ++end;
    if (end == at) return std::nullopt;
    return std::string(value.substr(at, end - at));
}

// ---- Destination-address headers --------------------------------------------

std::vector<uint8_t> QVNetworkUtils::SOCKS5PacketHeaderHost(std::string_view host, uint16_t port) {
    return typeAddressPort(host, port, 0x01, 0x04, 0x03);
}

std::vector<uint8_t> QVNetworkUtils::UoTPacketHeaderHost(std::string_view host, uint16_t port) {
    return typeAddressPort(host, port, 0x00, 0x01, 0x02);
}

std::vector<uint8_t> QVNetworkUtils::V2ParserHost(std::string_view host, uint16_t port) {
    std::vector<uint8_t> address;
    const HostKind kind = hostBytes(host, &address);
    std::vector<uint8_t> out = QVUtils::bytesFromUInt16(port);
    if (kind == HostKind::Domain) {
        if (!nameFits(address)) return {};
        out.push_back(0x02);
        out.push_back(static_cast<uint8_t>(address.size()));
    } else {
        out.push_back(kind == HostKind::IPv4 ? 0x01 : 0x03);
    }
    append(out, address);
    return out;
}
