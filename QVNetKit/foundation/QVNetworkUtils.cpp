#include "QVNetworkUtils.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "QVLogManager.h"
#include "QVStringExtensions.h"
#include "QVSystemNetwork.h"
#include "QVUtils.h"

namespace {

// ---- Text helpers -------------------------------------------------------

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::vector<std::string_view> splitAll(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(separator, from);
        parts.push_back(
            s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// A whole decimal number of at most `maxDigits` digits, or -1.
int64_t wholeDecimal(std::string_view s, size_t maxDigits = 18) {
    if (s.empty() || s.size() > maxDigits) return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The value of a text that QVUtils::isPureNum accepts: its sign and digits,
// stuck at the 64-bit limits as an integer scanner reads them.
int64_t pureNumValue(std::string_view s) {
    const size_t at = s.find_first_of("+-0123456789");
    if (at == std::string_view::npos) return 0;
    s.remove_prefix(at);
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        const auto d = static_cast<uint64_t>(c - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    if (negative) return v > uint64_t{INT64_MAX} ? INT64_MIN : -static_cast<int64_t>(v);
    return v > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(v);
}

bool validPort(std::string_view s) {
    const int64_t v = wholeDecimal(s);
    return v >= 1 && v <= 65535;
}

// Whether the first `bits` bits of two addresses agree.
bool leadingBitsEqual(const uint8_t* a, const uint8_t* b, int bits) {
    int i = 0;
    for (; bits >= 8; bits -= 8, ++i)
        if (a[i] != b[i]) return false;
    if (bits == 0) return true;
    const auto mask = static_cast<uint8_t>(0xff00 >> bits);
    return ((a[i] ^ b[i]) & mask) == 0;
}

// The network-with-prefix reading of an IPv6 block text: a full address, and
// optionally "/" with a decimal prefix of 0..128 without leading zeros.
// Returns the prefix length, or -1.
int inetNetPtonIPv6(std::string_view text, uint8_t* address16) {
    if (hasNul(text)) return -1;
    const size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    if (inet_pton(AF_INET6, address.c_str(), address16) != 1) return -1;
    if (slash == std::string_view::npos) return 128;
    const std::string_view bits = text.substr(slash + 1);
    if (bits.size() > 1 && bits[0] == '0') return -1;
    const int64_t n = wholeDecimal(bits, 3);
    return n >= 0 && n <= 128 ? static_cast<int>(n) : -1;
}

std::string ntop(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, address, text, sizeof text)) return {};
    return text;
}

const cidr_addr* specialRange(const char* text) { return cidr_addr_parse(text); }

// ---- Per-thread address record of LIBCIDR_IPCIDR ------------------------

struct ContainCache {
    bool valid = false;
    size_t length = 0;
    char text[64] = {};
    cidr_addr* record = nullptr;
    uint64_t builds = 0;

    ContainCache() = default;
    ContainCache(const ContainCache&) = delete;
    ContainCache& operator=(const ContainCache&) = delete;
    ~ContainCache() { cidr_addr_free(record); }

    const cidr_addr* recordFor(std::string_view ip) {
        if (valid && length == ip.size() && std::memcmp(text, ip.data(), ip.size()) == 0)
            return record;
        cidr_addr_free(record);
        record = nullptr;
        std::memcpy(text, ip.data(), ip.size());
        text[ip.size()] = '\0';
        length = ip.size();
        valid = true;
        ++builds;
        if (hasNul(ip)) return nullptr;  // cached as "no record" like any other bad text
        uint8_t bytes[16];
        if (inet_pton(AF_INET, text, bytes) == 1) {
            record = cidr_addr_from_ipv4(bytes);
        } else if (inet_pton(AF_INET6, text, bytes) == 1) {
            record = cidr_addr_from_ipv6(bytes);
        }
        return record;
    }
};

thread_local ContainCache tContainCache;

}  // namespace

// ---- Tests ----------------------------------------------------------------

bool QVNetworkUtils::isIPv4(std::string_view text) { return isValidIPv4Address(text); }

bool QVNetworkUtils::isIPv6(std::string_view text) { return parseIPv6Host(text, nullptr, nullptr); }

bool QVNetworkUtils::isIP(std::string_view text) { return isIPv4(text) || isIPv6(text); }

bool QVNetworkUtils::isIPCIDR(std::string_view text) {
    const auto parts = splitAll(text, '/');
    if (parts.size() != 2 || !QVUtils::isPureNum(parts[1])) return false;
    const int64_t n = pureNumValue(parts[1]);
    if (isIPv4(parts[0])) return n >= 0 && n <= 32;
    if (isIPv6(parts[0])) return n >= 0 && n <= 128;
    return false;
}

bool QVNetworkUtils::IPCIDR(std::string_view cidr, std::string_view ip) {
    if (!isValidIPAddress(ip)) return false;
    const auto parts = splitAll(cidr, '/');
    if (parts.size() != 2 || !QVUtils::isPureNum(parts[1])) return false;

    if (isIPv4(ip) && isIPv4(parts[0])) {
        in_addr address{};
        in_addr block{};
        if (inet_aton(std::string(ip).c_str(), &address) == 0 ||
            inet_aton(std::string(parts[0]).c_str(), &block) == 0)
            return false;
        const int64_t n = pureNumValue(parts[1]);
        if (n == 0) return true;
        // A prefix outside 0..32 is no IPv4 block.
        if (n < 0 || n > 32) return false;
        return leadingBitsEqual(reinterpret_cast<const uint8_t*>(&address.s_addr),
                                reinterpret_cast<const uint8_t*>(&block.s_addr),
                                static_cast<int>(n));
    }
    if (isIPv6(ip) && isIPv6(parts[0])) {
        uint8_t address[16];
        uint8_t block[16];
        if (inet_pton(AF_INET6, std::string(ip).c_str(), address) != 1) return false;
        const int bits = inetNetPtonIPv6(cidr, block);
        if (bits < 0) return false;
        return leadingBitsEqual(address, block, bits);
    }
    return false;
}

bool QVNetworkUtils::QV_IPCIDR(std::string_view cidr, std::string_view ip) {
    return IPCIDR(cidr, ip);
}

std::optional<std::string> QVNetworkUtils::dnsRecordTypeForAddress(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (isIPv4(text)) return "A";
    if (isIPv6(text)) return "AAAA";
    return std::nullopt;
}

bool QVNetworkUtils::isLinkLocalIP(std::string_view text) {
    if (isIPv4(text)) return LIBCIDR_IPCIDR(linkLocalIPv4Cidr(), text);
    uint8_t address[16];
    if (!parseIPv6Host(text, address, nullptr)) return false;
    return address[0] == 0xfe && address[1] >= 0x80 && address[1] <= 0xbf;
}

bool QVNetworkUtils::isTUNIP(std::string_view text) {
    if (isIPv4(text)) return LIBCIDR_IPCIDR(tunIPCidr(), text);
    if (isIPv6(text)) return LIBCIDR_IPCIDR(tunIPv6Cidr(), text);
    return false;
}

bool QVNetworkUtils::isDNSPortFormat(std::string_view text) {
    const std::string_view s = qv::detail::trimWhitespaceAndNewlines(text);
    if (s.empty()) return false;
    if (s[0] == '[') {
        const size_t close = s.find("]:");
        if (close == std::string_view::npos || close < 2) return false;
        return isIPv6(s.substr(1, close - 1)) && validPort(s.substr(close + 2));
    }
    const auto parts = splitAll(s, ':');
    if (parts.size() != 2 || !validPort(parts[1])) return false;
    return parts[0] == "*" || isIPv4(parts[0]);
}

// ---- Conversions ----------------------------------------------------------

std::string QVNetworkUtils::formatIPv4Value(int64_t value) {
    const auto v = static_cast<uint32_t>(value);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff,
                  v & 0xff);
    return text;
}

int64_t QVNetworkUtils::valueOfIPv4(std::string_view text) {
    const auto bytes = dataOfIPv4(text);
    if (!bytes) return -1;
    return (int64_t{(*bytes)[0]} << 24) | (int64_t{(*bytes)[1]} << 16) |
           (int64_t{(*bytes)[2]} << 8) | int64_t{(*bytes)[3]};
}

std::optional<std::vector<uint8_t>> QVNetworkUtils::dataOfIPv4(std::string_view text) {
    if (!isIPv4(text)) return std::nullopt;
    const auto parts = splitAll(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (std::string_view part : parts) {
        const int64_t v = wholeDecimal(part, 3);
        if (v < 0 || v > 255) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(v));
    }
    return bytes;
}

std::optional<std::string> QVNetworkUtils::formatIPv4Data(std::span<const uint8_t> data) {
    if (data.size() != 4) return std::nullopt;
    return ntop(AF_INET, data.data());
}

std::optional<std::string> QVNetworkUtils::formatIPv6Data(std::span<const uint8_t> data,
                                                          bool expanded) {
    if (data.size() != 16) return std::nullopt;
    if (expanded) {
        std::string text = ntop(AF_INET6, data.data());
        if (text.empty()) return std::nullopt;
        return text;
    }
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                  data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7], data[8],
                  data[9], data[10], data[11], data[12], data[13], data[14], data[15]);
    return text;
}

std::optional<std::vector<uint8_t>> QVNetworkUtils::dataOfIPv6(std::string_view text) {
    std::vector<uint8_t> bytes(16);
    if (!parseIPv6Host(text, bytes.data(), nullptr)) return std::nullopt;
    return bytes;
}

bool QVNetworkUtils::parseIPv6Host(std::string_view text, uint8_t* address16, uint32_t* scopeID) {
    std::string_view s = qv::detail::trimWhitespaceAndNewlines(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (s.empty() || hasNul(s)) return false;

    std::string_view addressPart = s;
    std::string_view zone;
    const size_t percent = s.rfind('%');
    if (percent != std::string_view::npos) {
        if (percent == 0 || percent == s.size() - 1) return false;
        addressPart = s.substr(0, percent);
        zone = s.substr(percent + 1);
    }
    uint8_t bytes[16];
    if (inet_pton(AF_INET6, std::string(addressPart).c_str(), bytes) != 1) return false;

    uint32_t scope = 0;
    if (!zone.empty()) {
        const int64_t number = wholeDecimal(zone);
        if (number >= 0 && number <= int64_t{UINT32_MAX}) {
            scope = static_cast<uint32_t>(number);
        } else {
            scope = if_nametoindex(std::string(zone).c_str());
        }
        if (scope == 0) return false;
    }
    if (address16) std::memcpy(address16, bytes, 16);
    if (scopeID) *scopeID = scope;
    return true;
}

// ---- Formatting -----------------------------------------------------------

std::string QVNetworkUtils::ipFormat(std::string_view text) {
    if (isIPv4(text) || !isIPv6(text)) return std::string(text);
    std::string_view s = qv::detail::trimWhitespaceAndNewlines(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    std::string out;
    out.reserve(s.size() + 2);
    out += '[';
    out += qv::detail::asciiLowercased(s);
    out += ']';
    return out;
}

std::string QVNetworkUtils::formatURLHost(std::string_view text) {
    if (text.size() > 1 && text.front() == '[' && text.back() == ']') {
        const std::string_view inside = text.substr(1, text.size() - 2);
        if (isIPv6(inside)) return std::string(inside);
    }
    return std::string(text);
}

// ---- Ordering -------------------------------------------------------------

std::vector<std::string> QVNetworkUtils::orderIPsForCurrentNetwork(
    const std::vector<std::string>& ips) {
    if (ips.size() < 2) return ips;
    const bool ipv4 = QVSystemNetwork::IPv4Available();
    const bool ipv6 = QVSystemNetwork::IPv6Available();
    if (ipv4 == ipv6) return ips;
    std::vector<std::string> preferred;
    std::vector<std::string> other;
    for (const auto& ip : ips) {
        const bool usable = ipv6 ? isIPv6(ip) : isIPv4(ip);
        (usable ? preferred : other).push_back(ip);
    }
    if (preferred.empty() || other.empty()) return ips;
    preferred.insert(preferred.end(), other.begin(), other.end());
    return preferred;
}

std::optional<std::string> QVNetworkUtils::preferredServerIPFromIPs(
    const std::vector<std::string>& ips) {
    if (ips.empty()) return std::nullopt;
    return orderIPsForCurrentNetwork(ips).front();
}

// ---- Local interfaces -----------------------------------------------------

std::unordered_set<std::string> QVNetworkUtils::currentLocalIPAddresses() {
    std::unordered_set<std::string> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || (ifa->ifa_flags & IFF_UP) == 0) continue;
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[NI_MAXHOST] = {};
        if (getnameinfo(ifa->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (auto normalized = normalizedLocalIPAddress(host)) result.insert(*normalized);
    }
    freeifaddrs(list);
    return result;
}

std::optional<std::string> QVNetworkUtils::normalizedLocalIPAddress(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string_view address = text.substr(0, text.find('%'));
    if (address.empty()) return std::nullopt;
    return qv::detail::asciiLowercased(address);
}

std::optional<std::string> QVNetworkUtils::interfaceFor(bool isIPv6, bool local) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> answer;
    for (const ifaddrs* ifa = list; ifa && !answer; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_name) continue;
        const unsigned flags = ifa->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0)
            continue;
        if (!isIPv6 && ifa->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            if (isLinkLocalIP(ntop(AF_INET, &in->sin_addr))) continue;
            if (QVSystemNetwork::isPhysicalInterface(ifa->ifa_name, flags))
                answer = std::string(ifa->ifa_name);
        } else if (isIPv6 && ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            const std::string text = ntop(AF_INET6, &in6->sin6_addr);
            if (isLinkLocalIP(text)) continue;
            if (LIBCIDR_IPCIDR(localIPv6Cidr(), text) != local) continue;
            if (QVSystemNetwork::isPhysicalInterface(ifa->ifa_name, flags)) answer = text;
        }
    }
    freeifaddrs(list);
    return answer;
}

// ---- Other operations -----------------------------------------------------

std::optional<std::string> QVNetworkUtils::resolvWithHost(std::string_view host) {
    if (host.empty() || hasNul(host)) return std::nullopt;
    unsigned char answer[512];
    const int length = res_query(std::string(host).c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
    if (length < 0) return std::nullopt;
    ns_msg message;
    if (ns_initparse(answer, length, &message) < 0) return std::nullopt;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) < 0) break;
        if (ns_rr_type(record) != ns_t_a || ns_rr_rdlen(record) != 4) continue;
        return ntop(AF_INET, ns_rr_rdata(record));
    }
    return std::nullopt;
}

std::string QVNetworkUtils::stringMatchReplace(std::string_view text, std::string_view pattern,
                                               std::string_view replacement) {
    if (text.empty() || pattern.empty()) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       pattern.data(), static_cast<int32_t>(pattern.size()))),
                                   UREGEX_CASE_INSENSITIVE, parseError, status));
    std::unique_ptr<icu::RegexMatcher> matcher;
    if (U_SUCCESS(status)) matcher.reset(compiled->matcher(source, status));
    icu::UnicodeString replaced;
    if (U_SUCCESS(status)) {
        replaced =
            matcher->replaceAll(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                    replacement.data(), static_cast<int32_t>(replacement.size()))),
                                status);
    }
    if (U_FAILURE(status)) {
        QVLOG(QVLogSectionTool, QVLogLevelWarning, "Regex Error");
        return std::string(text);
    }
    std::string out;
    replaced.toUTF8String(out);
    return out;
}

bool QVNetworkUtils::checkLocalPort(int64_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// ---- Special ranges -------------------------------------------------------

const cidr_addr* QVNetworkUtils::tunIPCidr() {
    static const cidr_addr* range = specialRange("198.18.0.0/15");
    return range;
}

const cidr_addr* QVNetworkUtils::tunIPv6Cidr() {
    static const cidr_addr* range = specialRange("fd12::/10");
    return range;
}

const cidr_addr* QVNetworkUtils::linkLocalIPv4Cidr() {
    static const cidr_addr* range = specialRange("169.254.0.0/16");
    return range;
}

const cidr_addr* QVNetworkUtils::linkLocalIPv6Cidr() {
    static const cidr_addr* range = specialRange("fe80::/10");
    return range;
}

const cidr_addr* QVNetworkUtils::localIPv6Cidr() {
    static const cidr_addr* range = specialRange("fc00::/7");
    return range;
}

// ---- Record-based block tests ---------------------------------------------

bool QVNetworkUtils::LIBCIDR_isIPCIDR(std::string_view text) {
    return LIBCIDR_isIPCIDRVersion(text) != -1;
}

int QVNetworkUtils::LIBCIDR_isIPCIDRVersion(std::string_view text) {
    if (hasNul(text)) return -1;
    cidr_addr_ptr record(cidr_addr_parse(std::string(text).c_str()));
    if (!record) return -1;
    return record->family == CIDR_ADDR_IPV4 ? 4 : 6;
}

bool QVNetworkUtils::LIBCIDR_IPCIDR(const cidr_addr* cidr, std::string_view ip) {
    if (!cidr || ip.empty() || ip.size() >= 64) return false;
    const cidr_addr* record = tContainCache.recordFor(ip);
    if (!record || record->family != cidr->family) return false;
    return cidr_addr_contains(cidr, record) == 0;
}

uint64_t qv::detail::cidrContainCacheBuildsOnThisThread() { return tContainCache.builds; }

// ---- Text helpers shared with the protocol-bytes file ----------------------

namespace {

// White space and line breaks as the platform's text trimming knows them:
// Unicode separators, the C0 controls 9-13 and NEL.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The code point starting at s[i] and its length; a malformed byte reads as
// itself with length 1 (it is never white space).
char32_t decodeAt(std::string_view s, size_t i, size_t* length) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    char32_t c = b;
    if (b >= 0xc0 && b < 0xe0) {
        n = 2;
        c = b & 0x1f;
    } else if (b >= 0xe0 && b < 0xf0) {
        n = 3;
        c = b & 0x0f;
    } else if (b >= 0xf0 && b < 0xf8) {
        n = 4;
        c = b & 0x07;
    }
    if (n > 1) {
        if (i + n > s.size()) {
            *length = 1;
            return 0xfffd;
        }
        for (size_t k = 1; k < n; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xc0) != 0x80) {
                *length = 1;
                return 0xfffd;
            }
            c = (c << 6) | (cb & 0x3f);
        }
        // An overlong form is malformed too: "\xC0\xA0" is not a space.
        constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[n]) {
            *length = 1;
            return 0xfffd;
        }
    }
    *length = n;
    return c;
}

}  // namespace

size_t qv::detail::whitespaceOrNewlineLengthAt(std::string_view s, size_t i) {
    size_t n = 0;
    return isWhitespaceOrNewline(decodeAt(s, i, &n)) ? n : 0;
}

std::string_view qv::detail::trimWhitespaceAndNewlines(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = 0;
        if (!isWhitespaceOrNewline(decodeAt(s, start, &n))) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        size_t begin = end - 1;  // step back to the lead byte of the last code point
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xc0) == 0x80 &&
               end - begin < 4)
            --begin;
        size_t n = 0;
        const char32_t c = decodeAt(s, begin, &n);
        if (begin + n != end || !isWhitespaceOrNewline(c)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}
