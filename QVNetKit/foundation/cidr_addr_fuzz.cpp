// Address-block and address-text parsing: cidr_addr_parse and the text
// readers of QVNetworkUtils that see profile lines, rule sets and headers.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QVNetworkUtils.h"
#include "cidr_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    errno = 0;
    cidr_addr_ptr record(cidr_addr_parse(text.c_str()));
    if (record) {
        // Every record handed out is well formed.
        const int family = cidr_addr_family(record.get());
        if (family != CIDR_ADDR_IPV4 && family != CIDR_ADDR_IPV6) abort();
        const int bits = cidr_addr_prefix_length(record.get());
        if (bits < 0 || bits > (family == CIDR_ADDR_IPV4 ? 32 : 128)) abort();
        if (cidr_addr_contains(record.get(), record.get()) != 0) abort();
        cidr_addr_ptr copy(cidr_addr_dup(record.get()));
        if (cidr_addr_equal(copy.get(), record.get()) != 0) abort();
        uint8_t bytes[16];
        if (!cidr_addr_to_ipv6(record.get(), bytes)) abort();
    } else if (errno != EFAULT && errno != EINVAL) {
        abort();
    }

    // The input split once: a block text and an address text.
    const size_t cut = text.find('\n');
    const std::string_view block =
        std::string_view(text).substr(0, cut == std::string::npos ? text.size() : cut);
    const std::string_view other =
        cut == std::string::npos ? std::string_view() : std::string_view(text).substr(cut + 1);

    uint8_t address[16];
    uint32_t scope = 0;
    (void)QVNetworkUtils::parseIPv6Host(text, address, &scope);
    (void)QVNetworkUtils::isIPCIDR(text);
    (void)QVNetworkUtils::isDNSPortFormat(text);
    (void)QVNetworkUtils::valueOfIPv4(text);
    (void)QVNetworkUtils::ipFormat(text);
    (void)QVNetworkUtils::formatURLHost(text);
    (void)QVNetworkUtils::IPCIDR(block, other);
    (void)QVNetworkUtils::LIBCIDR_isIPCIDRVersion(block);
    if (record) (void)QVNetworkUtils::LIBCIDR_IPCIDR(record.get(), other);
    (void)QVNetworkUtils::LIBCIDR_IPCIDR(QVNetworkUtils::tunIPCidr(), text);
    (void)QVNetworkUtils::HTTPServerExtractHeaderValueParameter(block, other);
    (void)QVNetworkUtils::HTTPServerNormalizeHeaderValue(text);
    (void)QVNetworkUtils::SOCKS5PacketHeaderHost(text, 443);
    return 0;
}
