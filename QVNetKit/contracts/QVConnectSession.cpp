#include "QVConnectSession.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>

#include "QVHTTPHeader.h"
#include "QVNetworkUtils.h"

namespace {

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out(text);
    if (ascii) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    u.toLower(icu::Locale::getRoot());
    out.clear();
    u.toUTF8String(out);
    return out;
}

// Length in UTF-16 code units, as the key format counts characters.
size_t utf16Length(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii &= c < 0x80;
    if (ascii) return text.size();
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 1;
        if (i + len > text.size()) len = 1;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// Keys are built on every cache lookup, so numbers go in without a format
// parser.
template <class Integer>
void appendDecimal(std::string& key, Integer value) {
    char digits[24];
    key.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

void appendItem(std::string& key, std::string_view item) {
    appendDecimal(key, utf16Length(item));
    key += ':';
    key.append(item);
    key += '|';
}

}  // namespace

std::optional<std::string> QVConnectSession::HTTPheaderField(std::string_view name) const {
    if (!HTTPheader) return std::nullopt;
    return HTTPheader->headerForKey(name);
}

void QVConnectSession::setHost(std::string_view host) {
    host_ = host.empty() ? std::string() : lowercased(host);
}

bool QVConnectSession::resolvedIsIPv4() const {
    return !ipAddress.empty() && QVNetworkUtils::isIPv4(ipAddress);
}

bool QVConnectSession::resolvedIsIPv6() const {
    return !ipAddress.empty() && QVNetworkUtils::isIPv6(ipAddress);
}

std::string QVConnectSession::qv_ruleCacheKeyWithFieldMask(uint64_t mask) const {
    std::string key;
    key.reserve(160 + host_.size() + ipAddress.size() + processPath.size() +
                ((mask & QVRuleCacheFieldMatchURL) ? matchURL.size() : 0));
    key += oriIsIP ? "ip=1|dst=" : "ip=0|dst=";
    key += ipAddressFromDestination ? "1|tr=" : "0|tr=";
    appendDecimal(key, transport);
    key += '|';
    if (mask & QVRuleCacheFieldPort) {
        key += "port=";
        appendDecimal(key, port);
        key += '|';
    }
    if (mask & QVRuleCacheFieldProxyPort) {
        key += "proxy=";
        appendDecimal(key, proxy_port);
        key += '|';
    }
    appendItem(key, host_);
    appendItem(key, ipAddress);
    if (mask & QVRuleCacheFieldSourceIP) appendItem(key, src_ip);
    for (const std::string* item :
         {&processName, &processPath, &detectedProtocol, &networkType, &wifiBSSID, &wifiSSID,
          &routerIP, &dnsRecordType, &inboundType, &inboundUser, &inboundName}) {
        appendItem(key, *item);
    }
    if (mask & QVRuleCacheFieldSourcePort) appendItem(key, std::to_string(src_port));
    if (mask & QVRuleCacheFieldMatchURL) appendItem(key, matchURL);
    if (mask & QVRuleCacheFieldUserAgent) {
        appendItem(key, HTTPheaderField("User-Agent").value_or(std::string()));
    }
    if (mask & QVRuleCacheFieldHostHeader) {
        appendItem(key, HTTPheaderField("Host").value_or(std::string()));
    }
    return key;
}
