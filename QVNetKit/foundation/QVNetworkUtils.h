#pragma once
// The engine's address toolbox: IPv4/IPv6 tests, conversions and formatting,
// block tests on text and on cidr_addr records, the special ranges of the
// engine, the machine's own addresses, and the fixed protocol bytes every
// connection writes (HTTP proxy replies, the error page, SOCKS5, UDP-over-TCP
// and VMess-style address headers). Nothing here throws: invalid input gives
// false, nullopt or -1.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cidr_addr.h"

class QVNetworkUtils {
public:
    QVNetworkUtils() = delete;

    // ---- Tests ------------------------------------------------------------
    static bool isIPv4(std::string_view text);  // strict dotted quad
    // Accepts brackets and a zone ("[fe80::1%eth0]", "fe80::1%7").
    static bool isIPv6(std::string_view text);
    static bool isIP(std::string_view text);
    // "address/prefix" with an integer prefix in the family's range.
    static bool isIPCIDR(std::string_view text);
    // Whether `ip` lies inside the block text "address/prefix"; both forms
    // give the same answers.
    static bool IPCIDR(std::string_view cidr, std::string_view ip);
    static bool QV_IPCIDR(std::string_view cidr, std::string_view ip);
    // "A", "AAAA", or nullopt.
    static std::optional<std::string> dnsRecordTypeForAddress(std::string_view text);
    static bool isLinkLocalIP(std::string_view text);
    static bool isTUNIP(std::string_view text);
    // "1.2.3.4:53", "*:53" or "[2001:db8::1]:53".
    static bool isDNSPortFormat(std::string_view text);

    // ---- Conversions ------------------------------------------------------
    // Dotted quad of the low 32 bits.
    static std::string formatIPv4Value(int64_t value);
    // The address as an unsigned 32-bit number, or -1.
    static int64_t valueOfIPv4(std::string_view text);
    static std::optional<std::vector<uint8_t>> dataOfIPv4(std::string_view text);
    static std::optional<std::string> formatIPv4Data(std::span<const uint8_t> data);
    // `expanded` true gives the compressed canonical text ("2001:db8::1"),
    // false the full eight four-digit groups.
    static std::optional<std::string> formatIPv6Data(std::span<const uint8_t> data,
                                                     bool expanded = true);
    static std::optional<std::vector<uint8_t>> dataOfIPv6(std::string_view text);
    // The one IPv6 reader: trims white space, drops one pair of brackets and
    // reads a zone (decimal index or interface name). Outputs are written
    // only on success; either may be null.
    static bool parseIPv6Host(std::string_view text, uint8_t* address16, uint32_t* scopeID);

    // ---- Formatting for URLs and logs -------------------------------------
    // An IPv6 text as "[lower-case address]"; any other text unchanged.
    static std::string ipFormat(std::string_view text);
    // "[::1]" -> "::1"; any other text unchanged.
    static std::string formatURLHost(std::string_view text);

    // ---- Ordering ---------------------------------------------------------
    // Puts the addresses of the only usable family first, keeping order.
    static std::vector<std::string> orderIPsForCurrentNetwork(const std::vector<std::string>& ips);
    static std::optional<std::string> preferredServerIPFromIPs(const std::vector<std::string>& ips);

    // ---- Local interfaces -------------------------------------------------
    static std::unordered_set<std::string> currentLocalIPAddresses();
    static std::optional<std::string> normalizedLocalIPAddress(std::string_view text);
    // IPv4: the name of the first physical interface with a routable IPv4
    // address. IPv6: the first such IPv6 address whose unique-local-ness
    // (fc00::/7) equals `local`.
    static std::optional<std::string> interfaceFor(bool isIPv6, bool local);

    // ---- Other operations -------------------------------------------------
    // The first A record of the host from the system resolver.
    static std::optional<std::string> resolvWithHost(std::string_view host);
    // Every case-insensitive match of `pattern` replaced by `replacement`
    // ($1 for the first group). The text unchanged when the pattern does not
    // compile.
    static std::string stringMatchReplace(std::string_view text, std::string_view pattern,
                                          std::string_view replacement);
    // Whether TCP port `port` (used as 16 bits) can be bound on 0.0.0.0.
    static bool checkLocalPort(int64_t port);

    // ---- Special ranges (built once, never freed) -------------------------
    static const cidr_addr* tunIPCidr();          // 198.18.0.0/15
    static const cidr_addr* tunIPv6Cidr();        // fd12::/10
    static const cidr_addr* linkLocalIPv4Cidr();  // 169.254.0.0/16
    static const cidr_addr* linkLocalIPv6Cidr();  // fe80::/10
    static const cidr_addr* localIPv6Cidr();      // fc00::/7

    // ---- Record-based block tests -----------------------------------------
    // Every text cidr_addr_parse takes, plain addresses and reverse names included.
    static bool LIBCIDR_isIPCIDR(std::string_view text);
    static int LIBCIDR_isIPCIDRVersion(std::string_view text);  // 4, 6 or -1
    // Whether the plain address text lies inside the block. The address
    // record is cached per thread, so testing one address against many
    // blocks converts it once.
    static bool LIBCIDR_IPCIDR(const cidr_addr* cidr, std::string_view ip);

    // ---- Canned protocol bytes (one shared immutable buffer each) ---------
    static const std::vector<uint8_t>& HTTPDataDoubleCRLF();
    static const std::vector<uint8_t>& HTTPDataCRLF();
    static const std::vector<uint8_t>& HTTPDataCR();
    static const std::vector<uint8_t>& HTTPDataLF();
    static const std::vector<uint8_t>& HTTPChunkZero();
    static const std::vector<uint8_t>& HTTPHeaderConnectSuccessResponse();
    static const std::vector<uint8_t>& HTTPHeaderConnectForbidden();  // a 503 reply
    static const std::vector<uint8_t>& HTTPHeaderBadRequest();
    static const std::vector<uint8_t>& HTTPHeaderProxyAuthenticationRequired();

    // The error page template with "{Title}", "{Content}" and "{Footer}".
    static const std::string& errorPageString();
    // The page with the texts inserted as they are (markup allowed).
    static std::vector<uint8_t> HTTPErrorPageTitle(std::string_view title,
                                                   std::string_view content);
    // A whole 503 reply carrying the page; the bare 503 reply for empty content.
    static std::vector<uint8_t> HTTPHeaderErrorPageTitle(std::string_view title,
                                                         std::string_view content);

    // Header values.
    static std::string HTTPServerNormalizeHeaderValue(std::string_view value);
    static std::string HTTPServerTruncateHeaderValue(std::string_view value);
    static std::optional<std::string> HTTPServerExtractHeaderValueParameter(std::string_view value,
                                                                            std::string_view name);

    // Destination-address headers. A host that is neither IPv4 nor IPv6 is a
    // domain name with a one-byte length; a name longer than 255 bytes does
    // not fit and gives empty data.
    static std::vector<uint8_t> SOCKS5PacketHeaderHost(std::string_view host, uint16_t port);
    static std::vector<uint8_t> UoTPacketHeaderHost(std::string_view host, uint16_t port);
    static std::vector<uint8_t> V2ParserHost(std::string_view host, uint16_t port);
};

namespace qv::detail {
// How many address records LIBCIDR_IPCIDR has built on the calling thread.
uint64_t cidrContainCacheBuildsOnThisThread();
// The text without white space and line breaks (Unicode separators, the
// controls 9-13 and NEL) at either end.
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// The byte length of the white-space or line-break character at `i`, or 0.
size_t whitespaceOrNewlineLengthAt(std::string_view text, size_t i);
}  // namespace qv::detail
