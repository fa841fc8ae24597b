#include "QVNetworkUtils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QVLogManager.h"
#include "QVSystemNetwork.h"
#include "QVUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Restores the real interface probe after a test forced the families.
struct FamilyOverride {
    FamilyOverride(bool ipv4, bool ipv6) {
        QVSystemNetwork::overrideAddressFamiliesForTesting(ipv4, ipv6);
    }
    ~FamilyOverride() { QVSystemNetwork::clearAddressFamilyOverrideForTesting(); }
};

// ---- Address tests ----------------------------------------------------------

TEST(QVNetworkUtilsAddress, FamilyTests) {
    struct Case {
        std::string text;
        bool ipv4;
        bool ipv6;
    };
    const Case cases[] = {
        {"1.2.3.4", true, false},
        {"255.255.255.255", true, false},
        {" 1.2.3.4", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4/24", false, false},
        {"01.2.3.4", false, false},
        {"::1", false, true},
        {"2001:DB8::1", false, true},
        {"::ffff:1.2.3.4", false, true},
        {"[::1]", false, true},
        {" \t[2001:db8::1]\n", false, true},  // trimmed, then unbracketed
        {"[fe80::1%lo]", false, true},        // a zone naming an existing interface
        {"fe80::1%1", false, true},
        {"fe80::1%7", false, true},  // numeric zones are not checked against interfaces
        {"fe80::1%", false, false},
        {"%fe80::1", false, false},
        {"fe80::1%0", false, false},
        {"fe80::1%no-such-if0", false, false},
        {"fe80::1%99999999999", false, false},  // above 2^32, so read as a name
        {"[]", false, false},
        {"[::1", false, false},
        {"", false, false},
        {"example.com", false, false},
        {std::string("::1\0junk", 8), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::isIPv4(c.text), c.ipv4) << c.text;
        EXPECT_EQ(QVNetworkUtils::isIPv6(c.text), c.ipv6) << c.text;
        EXPECT_EQ(QVNetworkUtils::isIP(c.text), c.ipv4 || c.ipv6) << c.text;
    }
    EXPECT_EQ(QVNetworkUtils::dnsRecordTypeForAddress("1.2.3.4"), "A");
    EXPECT_EQ(QVNetworkUtils::dnsRecordTypeForAddress("[::1]"), "AAAA");
    EXPECT_EQ(QVNetworkUtils::dnsRecordTypeForAddress(""), std::nullopt);
    EXPECT_EQ(QVNetworkUtils::dnsRecordTypeForAddress("host"), std::nullopt);
}

TEST(QVNetworkUtilsAddress, ParseIPv6HostOutputs) {
    uint8_t address[16];
    std::memset(address, 0xaa, sizeof address);
    uint32_t scope = 77;
    ASSERT_TRUE(QVNetworkUtils::parseIPv6Host("[FE80::1%42]", address, &scope));
    EXPECT_EQ(scope, 42u);
    EXPECT_EQ(address[0], 0xfe);
    EXPECT_EQ(address[1], 0x80);
    EXPECT_EQ(address[15], 1);

    ASSERT_TRUE(QVNetworkUtils::parseIPv6Host("fe80::2%lo", nullptr, &scope));
    EXPECT_EQ(scope, if_nametoindex("lo"));
    ASSERT_TRUE(QVNetworkUtils::parseIPv6Host("::2", nullptr, &scope));
    EXPECT_EQ(scope, 0u);

    // Nothing is written on failure.
    std::memset(address, 0xaa, sizeof address);
    scope = 77;
    EXPECT_FALSE(QVNetworkUtils::parseIPv6Host("fe80::1%0", address, &scope));
    EXPECT_EQ(scope, 77u);
    EXPECT_EQ(address[0], 0xaa);

    EXPECT_EQ(QVNetworkUtils::dataOfIPv6("[::1%1]"),
              Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(QVNetworkUtils::dataOfIPv6("1.2.3.4"), std::nullopt);
}

TEST(QVNetworkUtilsAddress, IPv4Conversions) {
    struct Case {
        std::string text;
        int64_t value;
    };
    const Case cases[] = {
        {"1.2.3.4", 16909060},
        {"0.0.0.0", 0},
        {"255.255.255.255", 4294967295},
        {"1.2.3.256", -1},
        {"1.2.3", -1},
        {"1.2.3.4 ", -1},
        {"", -1},
        {"::1", -1},
        {"10.0.0.1", 167772161},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::valueOfIPv4(c.text), c.value) << c.text;
        const auto data = QVNetworkUtils::dataOfIPv4(c.text);
        EXPECT_EQ(data.has_value(), c.value >= 0) << c.text;
        if (data) {
            EXPECT_EQ(QVNetworkUtils::formatIPv4Data(*data), c.text);
        }
    }
    EXPECT_EQ(QVNetworkUtils::formatIPv4Value(16909060), "1.2.3.4");
    EXPECT_EQ(QVNetworkUtils::formatIPv4Value((int64_t{1} << 32) + 1), "0.0.0.1");
    EXPECT_EQ(QVNetworkUtils::formatIPv4Value(-1), "255.255.255.255");
    EXPECT_EQ(QVNetworkUtils::formatIPv4Data(Bytes{1, 2, 3}), std::nullopt);
    EXPECT_EQ(QVNetworkUtils::formatIPv4Data(Bytes{1, 2, 3, 4, 5}), std::nullopt);
}

TEST(QVNetworkUtilsAddress, IPv6Formatting) {
    const Bytes v6 = *QVNetworkUtils::dataOfIPv6("2001:db8::1");
    EXPECT_EQ(QVNetworkUtils::formatIPv6Data(v6), "2001:db8::1");
    EXPECT_EQ(QVNetworkUtils::formatIPv6Data(v6, true), "2001:db8::1");
    EXPECT_EQ(QVNetworkUtils::formatIPv6Data(v6, false), "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(QVNetworkUtils::formatIPv6Data(Bytes(15)), std::nullopt);
    EXPECT_EQ(QVNetworkUtils::formatIPv6Data(Bytes(17), false), std::nullopt);

    struct Case {
        std::string in;
        std::string ipFormat;
        std::string urlHost;
    };
    const Case cases[] = {
        {" [2001:DB8::A]\n", "[2001:db8::a]", " [2001:DB8::A]\n"},
        {"FE80::1", "[fe80::1]", "FE80::1"},
        {"[::1]", "[::1]", "::1"},
        {"1.2.3.4", "1.2.3.4", "1.2.3.4"},
        {"example.com", "example.com", "example.com"},
        {"[example.com]", "[example.com]", "[example.com]"},
        {"[]", "[]", "[]"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::ipFormat(c.in), c.ipFormat) << c.in;
        EXPECT_EQ(QVNetworkUtils::formatURLHost(c.in), c.urlHost) << c.in;
    }

    EXPECT_EQ(QVNetworkUtils::normalizedLocalIPAddress("FE80::1%en0"), "fe80::1");
    EXPECT_EQ(QVNetworkUtils::normalizedLocalIPAddress("%en0"), std::nullopt);
    EXPECT_EQ(QVNetworkUtils::normalizedLocalIPAddress(""), std::nullopt);
    EXPECT_EQ(QVNetworkUtils::normalizedLocalIPAddress("10.0.0.1"), "10.0.0.1");
}

TEST(QVNetworkUtilsAddress, SpecialRanges) {
    struct Case {
        std::string text;
        bool tun;
        bool linkLocal;
    };
    const Case cases[] = {
        {"198.18.0.0", true, false},
        {"198.19.255.255", true, false},
        {"198.17.255.255", false, false},
        {"198.20.0.0", false, false},
        {"fd00::", true, false},
        {"fd3f::1", true, false},
        {"fd40::1", false, false},
        {"[fd3f::1]", false, false},  // containment reads plain addresses only
        {"fd3f::1%1", false, false},
        {"::ffff:198.18.0.1", false, false},  // mapped is IPv6, never inside an IPv4 block
        {"169.254.1.1", false, true},
        {"169.255.0.1", false, false},
        {"fe80::1", false, true},
        {"febf::1", false, true},
        {"[fe80::1%1]", false, true},
        {"fec0::1", false, false},
        {"example.com", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::isTUNIP(c.text), c.tun) << c.text;
        EXPECT_EQ(QVNetworkUtils::isLinkLocalIP(c.text), c.linkLocal) << c.text;
    }
    // Each range is built once and handed out again.
    EXPECT_EQ(QVNetworkUtils::tunIPCidr(), QVNetworkUtils::tunIPCidr());
    const std::pair<const cidr_addr*, int> prefixes[] = {
        {QVNetworkUtils::tunIPCidr(), 15},         {QVNetworkUtils::tunIPv6Cidr(), 10},
        {QVNetworkUtils::linkLocalIPv4Cidr(), 16}, {QVNetworkUtils::linkLocalIPv6Cidr(), 10},
        {QVNetworkUtils::localIPv6Cidr(), 7},
    };
    for (const auto& [range, bits] : prefixes) {
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(cidr_addr_prefix_length(range), bits);
    }
    EXPECT_TRUE(QVNetworkUtils::LIBCIDR_IPCIDR(QVNetworkUtils::localIPv6Cidr(), "fd00::2"));
    EXPECT_FALSE(QVNetworkUtils::LIBCIDR_IPCIDR(QVNetworkUtils::localIPv6Cidr(), "2001:db8::2"));
}

TEST(QVNetworkUtilsAddress, DNSPortFormat) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"8.8.8.8:53", true},     {" 8.8.8.8:53\n", true},
        {"*:53", true},           {"[2001:db8::1]:53", true},
        {"0.0.0.0:65535", true},  {"8.8.8.8", false},
        {"8.8.8.8:0", false},     {"8.8.8.8:65536", false},
        {"8.8.8.8:+53", false},   {"8.8.8.8:", false},
        {"dns.google:53", false}, {"2001:db8::1:53", false},
        {"[2001:db8::1]", false}, {"[2001:db8::1]:", false},
        {"[]:53", false},         {"[1.2.3.4]:53", false},
        {"*:*", false},           {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVNetworkUtils::isDNSPortFormat(c.text), c.accepted) << c.text;
}

// ---- Block tests on text ----------------------------------------------------

TEST(QVNetworkUtilsCIDRText, IsIPCIDR) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"198.18.0.0/15", true}, {"1.2.3.4/0", true},   {"1.2.3.4/32", true},
        {"1.2.3.4/ 24", true},   {"::/0", true},        {"2001:db8::/128", true},
        {"1.2.3.4", false},      {"1.2.3.4/33", false}, {"::/129", false},
        {"1.2.3.4/-1", false},   {"1.2.3/8", false},    {"1.2.3.4/8/8", false},
        {"1.2.3.4/x", false},    {"host/8", false},     {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(QVNetworkUtils::isIPCIDR(c.text), c.accepted) << c.text;
}

TEST(QVNetworkUtilsCIDRText, Containment) {
    struct Case {
        std::string cidr;
        std::string ip;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true},
        {"1.2.3.4/0", "200.0.0.1", true},
        {"1.2.3.4/32", "1.2.3.4", true},
        {"1.2.3.4/32", "1.2.3.5", false},
        {"1.2.3.4/33", "1.2.3.4", false},  // no IPv4 block has more than 32 bits
        {"1.2.3.4/-8", "1.2.3.4", false},
        {"2001:db8::/32", "2001:db8::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::/0", "ffff::1", true},
        {"2001:db8::/129", "2001:db8::1", false},
        {"2001:db8::/032", "2001:db8::1", false},  // the network form has no leading zeros
        {"10.0.0.0/8", "2001:db8::1", false},
        {"2001:db8::/32", "10.0.0.1", false},
        {"10.0.0.0/8", "10.0.0", false},
        {"10.0.0.0/8", "[::1]", false},
        {"10.0.0.0", "10.0.0.1", false},
        {"10.0.0.0/8/8", "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::IPCIDR(c.cidr, c.ip), c.inside) << c.cidr << " " << c.ip;
        EXPECT_EQ(QVNetworkUtils::QV_IPCIDR(c.cidr, c.ip), c.inside) << c.cidr << " " << c.ip;
    }
}

// ---- Record-based block tests -----------------------------------------------

TEST(QVNetworkUtilsCIDRRecord, ParseTests) {
    struct Case {
        std::string text;
        int version;
    };
    const Case cases[] = {
        {"4.3.2.1.in-addr.arpa", 4},
        {"fe80::/10", 6},
        {"10/8", 4},
        {"1.2.3.4", 4},
        {"::1", 6},
        {"example.com", -1},
        {"", -1},
        {"1.2.3.4/33", -1},
        {std::string("1.2.3.4\0", 8), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::LIBCIDR_isIPCIDRVersion(c.text), c.version) << c.text;
        EXPECT_EQ(QVNetworkUtils::LIBCIDR_isIPCIDR(c.text), c.version != -1) << c.text;
    }
}

TEST(QVNetworkUtilsCIDRRecord, ContainIP) {
    cidr_addr_ptr tun(cidr_addr_parse("198.18.0.0/15"));
    cidr_addr_ptr v6(cidr_addr_parse("2001:db8::/32"));
    cidr_addr_ptr mapped(cidr_addr_parse("::ffff:0:0/96"));
    struct Case {
        const cidr_addr* block;
        std::string ip;
        bool inside;
    };
    const Case cases[] = {
        {tun.get(), "198.19.0.1", true},
        {tun.get(), "198.18.0.0", true},
        {tun.get(), "198.20.0.1", false},
        {tun.get(), "::ffff:198.18.0.1", false},
        {mapped.get(), "198.18.0.1", false},  // no containment across families
        {mapped.get(), "::ffff:198.18.0.1", true},
        {v6.get(), "2001:db8::1", true},
        {v6.get(), "2001:db9::1", false},
        {v6.get(), "[2001:db8::1]", false},
        {v6.get(), "2001:db8::1%1", false},
        {tun.get(), "198.18/16", false},
        {tun.get(), "0xc6120001", false},  // no short forms here
        {tun.get(), "", false},
        {tun.get(), "198.18.0.1" + std::string(54, ' '), false},  // 64 bytes
        {tun.get(), std::string("198.18.0.1\0", 11), false},
        {nullptr, "198.18.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::LIBCIDR_IPCIDR(c.block, c.ip), c.inside) << c.ip;
    }
}

TEST(QVNetworkUtilsCIDRRecord, AddressRecordIsCachedPerThread) {
    cidr_addr_ptr a(cidr_addr_parse("10.0.0.0/8"));
    cidr_addr_ptr b(cidr_addr_parse("10.1.0.0/16"));
    const uint64_t before = qv::detail::cidrContainCacheBuildsOnThisThread();
    EXPECT_TRUE(QVNetworkUtils::LIBCIDR_IPCIDR(a.get(), "10.1.2.3"));
    EXPECT_TRUE(QVNetworkUtils::LIBCIDR_IPCIDR(b.get(), "10.1.2.3"));
    EXPECT_EQ(qv::detail::cidrContainCacheBuildsOnThisThread(), before + 1);
    // A text that is no address is cached as such too.
    EXPECT_FALSE(QVNetworkUtils::LIBCIDR_IPCIDR(a.get(), "nope"));
    EXPECT_FALSE(QVNetworkUtils::LIBCIDR_IPCIDR(b.get(), "nope"));
    EXPECT_EQ(qv::detail::cidrContainCacheBuildsOnThisThread(), before + 2);
    EXPECT_TRUE(QVNetworkUtils::LIBCIDR_IPCIDR(a.get(), "10.1.2.3"));
    EXPECT_EQ(qv::detail::cidrContainCacheBuildsOnThisThread(), before + 3);

    // Other threads keep their own entry and answer independently.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string ip = "10." + std::to_string((t * 7 + i) % 3) + ".0.1";
                const bool expected = ip.rfind("10.1.", 0) == 0;
                if (QVNetworkUtils::LIBCIDR_IPCIDR(b.get(), ip) != expected) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Ordering and the machine's own addresses -------------------------------

TEST(QVNetworkUtilsOrdering, OrdersByTheOnlyUsableFamily) {
    const Strings mixed = {"1.1.1.1", "2606:4700::1111", "dns.example", "[2001:db8::1]"};
    struct Case {
        bool ipv4;
        bool ipv6;
        Strings input;
        Strings expected;
    };
    const Case cases[] = {
        {false, true, mixed, {"2606:4700::1111", "[2001:db8::1]", "1.1.1.1", "dns.example"}},
        {true, false, mixed, {"1.1.1.1", "2606:4700::1111", "dns.example", "[2001:db8::1]"}},
        {true, false, {"::1", "1.1.1.1"}, {"1.1.1.1", "::1"}},
        {true, true, {"::1", "1.1.1.1"}, {"::1", "1.1.1.1"}},
        {false, false, {"::1", "1.1.1.1"}, {"::1", "1.1.1.1"}},
        {false, true, {"1.1.1.1", "8.8.8.8"}, {"1.1.1.1", "8.8.8.8"}},  // no IPv6 element
        {false, true, {"::1"}, {"::1"}},
        {false, true, {}, {}},
    };
    for (const auto& c : cases) {
        FamilyOverride families(c.ipv4, c.ipv6);
        EXPECT_EQ(QVNetworkUtils::orderIPsForCurrentNetwork(c.input), c.expected);
        EXPECT_EQ(QVNetworkUtils::preferredServerIPFromIPs(c.input),
                  c.expected.empty() ? std::nullopt : std::optional(c.expected.front()));
    }
}

TEST(QVNetworkUtilsLocal, InterfacesAndPorts) {
    const auto local = QVNetworkUtils::currentLocalIPAddresses();
    EXPECT_EQ(local.count("127.0.0.1"), 1u);
    for (const auto& ip : local) {
        EXPECT_TRUE(QVNetworkUtils::isIP(ip)) << ip;
        EXPECT_EQ(ip.find('%'), std::string::npos) << ip;
    }
    // What the machine answers depends on its links; it is never loopback.
    if (auto name = QVNetworkUtils::interfaceFor(false, false)) {
        EXPECT_NE(if_nametoindex(name->c_str()), 0u) << *name;
        EXPECT_NE(*name, "lo");
    }
    for (bool isLocal : {false, true}) {
        if (auto ip = QVNetworkUtils::interfaceFor(true, isLocal)) {
            EXPECT_TRUE(QVNetworkUtils::isIPv6(*ip)) << *ip;
            EXPECT_FALSE(QVNetworkUtils::isLinkLocalIP(*ip)) << *ip;
            EXPECT_EQ(QVNetworkUtils::LIBCIDR_IPCIDR(QVNetworkUtils::localIPv6Cidr(), *ip),
                      isLocal);
        }
    }

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    EXPECT_FALSE(QVNetworkUtils::checkLocalPort(port));
    // Only the low 16 bits name the port.
    EXPECT_FALSE(QVNetworkUtils::checkLocalPort(port + 65536));
    close(fd);
    EXPECT_TRUE(QVNetworkUtils::checkLocalPort(port));
}

TEST(QVNetworkUtilsLocal, ResolverRejectsUnusableNames) {
    EXPECT_EQ(QVNetworkUtils::resolvWithHost(""), std::nullopt);
    EXPECT_EQ(QVNetworkUtils::resolvWithHost(std::string("a\0b", 3)), std::nullopt);
    // Longer than any DNS name: refused before anything is sent.
    EXPECT_EQ(QVNetworkUtils::resolvWithHost(std::string(300, 'a') + ".example"), std::nullopt);
}

TEST(QVNetworkUtilsText, MatchReplace) {
    auto& log = QVLogManager::sharedInstance();
    const int64_t level = log.currentNSLogLevel();
    log.setNSLogLevel(QVLogLevelWarning);

    EXPECT_EQ(QVNetworkUtils::stringMatchReplace("AbA", "(a)", "<$1>"), "<A>b<A>");
    EXPECT_EQ(QVNetworkUtils::stringMatchReplace("héllo wörld", "Ö", "o"), "héllo world");
    EXPECT_EQ(QVNetworkUtils::stringMatchReplace("", "a", "b"), "");
    EXPECT_EQ(QVNetworkUtils::stringMatchReplace("abc", "", "b"), "abc");
    EXPECT_EQ(QVNetworkUtils::stringMatchReplace("AbA", "(", "x"), "AbA");

    bool logged = false;
    for (const auto& entry : log.recentLogEntries())
        logged = logged || entry.message.find("Regex Error") != std::string::npos;
    EXPECT_TRUE(logged);
    log.setNSLogLevel(level);
}

TEST(QVNetworkUtilsText, TrimWhitespaceAndNewlines) {
    using qv::detail::trimWhitespaceAndNewlines;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" \t\r\n a b \v\f", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},                      // no-break space, ideographic space
        {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},          // NEL, line and paragraph separators
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero-width space is no white space
        {"\xFF x \x80", "\xFF x \x80"},                      // malformed bytes stay
        {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},  // overlong spaces stay
        {" \xC2", "\xC2"},                                   // a cut-off sequence stays
        {"  ", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trimWhitespaceAndNewlines(text), trimmed) << text;
    }
    EXPECT_EQ(qv::detail::whitespaceOrNewlineLengthAt("a\xE3\x80\x80", 1), 3u);
    EXPECT_EQ(qv::detail::whitespaceOrNewlineLengthAt("\xC0\xA0", 0), 0u);
    EXPECT_EQ(qv::detail::whitespaceOrNewlineLengthAt("a b", 0), 0u);
}

// ---- System network ---------------------------------------------------------

TEST(QVSystemNetworkFamilies, OverrideAndProbe) {
    {
        FamilyOverride families(false, true);
        EXPECT_FALSE(QVSystemNetwork::IPv4Available());
        EXPECT_TRUE(QVSystemNetwork::IPv6Available());
    }
    // The probe always leaves at least one family usable.
    EXPECT_TRUE(QVSystemNetwork::IPv4Available() || QVSystemNetwork::IPv6Available());
    QVSystemNetwork::invalidatePhysicalNetworkCache();
    EXPECT_TRUE(QVSystemNetwork::IPv4Available() || QVSystemNetwork::IPv6Available());
}

TEST(QVSystemNetworkFamilies, PhysicalInterfaces) {
    const unsigned live = IFF_UP | IFF_RUNNING;
    struct Case {
        std::string name;
        unsigned flags;
        bool physical;
    };
    const Case cases[] = {
        {"eth0", live, true},
        {"enp3s0", live, true},
        {"wlan0", live, true},
        {"wwan0", live, true},
        {"eth0", IFF_UP, false},
        {"eth0", IFF_RUNNING, false},
        {"lo", live | IFF_LOOPBACK, false},
        {"tun0", live, false},
        {"tap1", live, false},
        {"utun3", live, false},
        {"veth12ab", live, false},
        {"docker0", live, false},
        {"virbr0", live, false},
        {"br-5f2c", live, false},
        {"", live, false},
        {"../../etc", live, false},
        {"averyveryverylongname", live, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVSystemNetwork::isPhysicalInterface(c.name, c.flags), c.physical) << c.name;
}

// ---- Canned protocol bytes --------------------------------------------------

TEST(QVNetworkUtilsBytes, FixedSequences) {
    struct Case {
        const Bytes& (*op)();
        std::string expected;
    };
    const Case cases[] = {
        {QVNetworkUtils::HTTPDataDoubleCRLF, "\r\n\r\n"},
        {QVNetworkUtils::HTTPDataCRLF, "\r\n"},
        {QVNetworkUtils::HTTPDataCR, "\r"},
        {QVNetworkUtils::HTTPDataLF, "\n"},
        {QVNetworkUtils::HTTPChunkZero, "0"},
        {QVNetworkUtils::HTTPHeaderConnectSuccessResponse,
         "HTTP/1.1 200 Connection Established\r\n\r\n"},
        {QVNetworkUtils::HTTPHeaderConnectForbidden,
         "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n"},
        {QVNetworkUtils::HTTPHeaderBadRequest,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n"},
        {QVNetworkUtils::HTTPHeaderProxyAuthenticationRequired,
         "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"QVNetKit\"\r\n"
         "Content-Length: 29\r\n"
         "Connection: close\r\n"
         "Keep-Alive: max=1\r\n"
         "\r\n"
         "Proxy Authentication Required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.op()), c.expected);
        EXPECT_EQ(&c.op(), &c.op()) << "one shared buffer";
    }
    EXPECT_EQ(QVNetworkUtils::HTTPHeaderProxyAuthenticationRequired().size(), 177u);
    EXPECT_EQ(QVNetworkUtils::HTTPHeaderConnectForbidden().size(), 74u);
}

TEST(QVNetworkUtilsBytes, ErrorPageTemplate) {
    const std::string& page = QVNetworkUtils::errorPageString();
    EXPECT_EQ(&page, &QVNetworkUtils::errorPageString());
    EXPECT_EQ(page.find('\n'), std::string::npos);
    EXPECT_EQ(page.rfind("<!doctype html><html>    <head>        <meta charset=\"utf-8\">", 0), 0u);
    EXPECT_TRUE(page.ends_with("        </div>    </body></html>"));
    auto count = [&](std::string_view needle) {
        size_t n = 0;
        for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("{Title}"), 2u);
    EXPECT_EQ(count("{Content}"), 1u);
    EXPECT_EQ(count("{Footer}"), 1u);
    EXPECT_EQ(count("<div class=\"logo veyra\"></div>"), 2u);
    EXPECT_NE(page.find("        <title>{Title}</title>        <style>"), std::string::npos);
    EXPECT_NE(page.find("        .header {        background: #f7f7f7;        height: 100px;"
                        "        }        .header-bottom {        margin-top: -95px;"),
              std::string::npos);
    EXPECT_NE(page.find("            <h1>{Title}</h1>            <div class=\"error-detail\">"
                        "{Content}</div>        </div>"),
              std::string::npos);

    // The logo is an 80 x 80 RGBA PNG.
    const std::string marker = "url(data:image/png;base64,";
    const size_t start = page.find(marker);
    ASSERT_NE(start, std::string::npos);
    const size_t end = page.find(')', start);
    const auto png = QVUtils::base64DecodeData(
        std::string_view(page).substr(start + marker.size(), end - start - marker.size()), false);
    ASSERT_TRUE(png && png->size() > 33);
    EXPECT_EQ(Bytes(png->begin(), png->begin() + 8),
              Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    EXPECT_EQ(Bytes(png->begin() + 16, png->begin() + 26), Bytes({0, 0, 0, 80, 0, 0, 0, 80, 8, 6}));
}

TEST(QVNetworkUtilsBytes, ErrorPageReplies) {
    const std::string footer = QVUtils::appNameVersion();
    const std::string page = text(QVNetworkUtils::HTTPErrorPageTitle("Blocked <b>", "<p>x</p>"));
    EXPECT_NE(page.find("<title>Blocked <b></title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Blocked <b></h1>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"error-detail\"><p>x</p></div>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"logo veyra\"></div>            " + footer + "        </div>"),
              std::string::npos);
    for (const char* placeholder : {"{Title}", "{Content}", "{Footer}"})
        EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;

    EXPECT_EQ(QVNetworkUtils::HTTPHeaderErrorPageTitle("Blocked", ""),
              QVNetworkUtils::HTTPHeaderConnectForbidden());

    for (const std::string title : {"Rejected", "Zurückgewiesen — 拒绝"}) {
        const Bytes body = QVNetworkUtils::HTTPErrorPageTitle(title, "request to example.com");
        const std::string reply =
            text(QVNetworkUtils::HTTPHeaderErrorPageTitle(title, "request to example.com"));
        const std::string head =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length:" + std::to_string(body.size()) +
            "\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n";
        EXPECT_EQ(reply, head + text(body)) << title;
    }
    // Content-Length counts bytes: each of the two title copies adds its byte length.
    const size_t plain = QVNetworkUtils::HTTPErrorPageTitle("aaaa", "c").size();
    const size_t accented = QVNetworkUtils::HTTPErrorPageTitle("éééé", "c").size();
    EXPECT_EQ(accented - plain, 8u);
}

TEST(QVNetworkUtilsBytes, HeaderValues) {
    struct Case {
        std::string value;
        std::string normalized;
        std::string truncated;
    };
    const Case cases[] = {
        {"Text/HTML; Charset=UTF-8", "text/html; Charset=UTF-8", "Text/HTML"},
        {"Application/JSON", "application/json", "Application/JSON"},
        {" A ;b", " a ;b", " A "},
        {"ÄPFEL;X", "äpfel;X", "ÄPFEL"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVNetworkUtils::HTTPServerNormalizeHeaderValue(c.value), c.normalized);
        EXPECT_EQ(QVNetworkUtils::HTTPServerTruncateHeaderValue(c.value), c.truncated);
    }

    struct Param {
        std::string value;
        std::string name;
        std::optional<std::string> expected;
    };
    const Param params[] = {
        {"multipart/form-data; boundary=abc", "boundary", "abc"},
        {"multipart/form-data; boundary=abc", "BOUNDARY", "abc"},
        {"multipart/form-data; BOUNDARY=abc", "boundary", "abc"},
        {"multipart/form-data; boundary=\"a b;c\"; x=1", "boundary", "a b;c"},
        {"multipart/form-data; boundary=\"abc", "boundary", "abc"},
        {"multipart/form-data; boundary=abc;charset=x y", "boundary", "abc;charset=x"},
        {"multipart/form-data; boundary= abc", "boundary", "abc"},
        {"boundary=abc", "boundary", std::nullopt},
        {"  boundary=abc", "boundary", std::nullopt},
        {"multipart/form-data", "boundary", std::nullopt},
        {"multipart/form-data; boundary=", "boundary", std::nullopt},
        {"", "boundary", std::nullopt},
    };
    for (const auto& p : params) {
        EXPECT_EQ(QVNetworkUtils::HTTPServerExtractHeaderValueParameter(p.value, p.name),
                  p.expected)
            << p.value << " / " << p.name;
    }
}

TEST(QVNetworkUtilsBytes, AddressHeaders) {
    const std::string name11 = "example.org";
    const Bytes nameBytes = bytes(name11);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char* what;
        Bytes actual;
        Bytes expected;
    };
    const Case cases[] = {
        {"socks5 v4",
         QVNetworkUtils::SOCKS5PacketHeaderHost("1.2.3.4", 443),
         {0x01, 1, 2, 3, 4, 0x01, 0xbb}},
        {"socks5 v6", QVNetworkUtils::SOCKS5PacketHeaderHost("::1", 53),
         join({{0x04}, loopback6, {0x00, 0x35}})},
        {"socks5 v6 bracketed with zone", QVNetworkUtils::SOCKS5PacketHeaderHost("[::1%1]", 53),
         join({{0x04}, loopback6, {0x00, 0x35}})},
        {"socks5 name", QVNetworkUtils::SOCKS5PacketHeaderHost(name11, 80),
         join({{0x03, 0x0b}, nameBytes, {0x00, 0x50}})},
        {"uot v4",
         QVNetworkUtils::UoTPacketHeaderHost("1.2.3.4", 443),
         {0x00, 1, 2, 3, 4, 0x01, 0xbb}},
        {"uot v6", QVNetworkUtils::UoTPacketHeaderHost("::1", 53),
         join({{0x01}, loopback6, {0x00, 0x35}})},
        {"uot name", QVNetworkUtils::UoTPacketHeaderHost(name11, 80),
         join({{0x02, 0x0b}, nameBytes, {0x00, 0x50}})},
        {"vmess v4", QVNetworkUtils::V2ParserHost("1.2.3.4", 443), {0x01, 0xbb, 0x01, 1, 2, 3, 4}},
        {"vmess v6", QVNetworkUtils::V2ParserHost("::1", 65535),
         join({{0xff, 0xff, 0x03}, loopback6})},
        {"vmess name", QVNetworkUtils::V2ParserHost(name11, 80),
         join({{0x00, 0x50, 0x02, 0x0b}, nameBytes})},
        {"utf-8 name counts bytes", QVNetworkUtils::SOCKS5PacketHeaderHost("ü.de", 1),
         join({{0x03, 0x05}, bytes("ü.de"), {0x00, 0x01}})},
        {"short IPv4 form is a name", QVNetworkUtils::UoTPacketHeaderHost("1.2.3", 1),
         join({{0x02, 0x05}, bytes("1.2.3"), {0x00, 0x01}})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

    // 255 bytes fit the length byte; one more does not.
    const std::string longest(255, 'a');
    const Bytes fits = QVNetworkUtils::SOCKS5PacketHeaderHost(longest, 1);
    ASSERT_EQ(fits.size(), 2u + 255u + 2u);
    EXPECT_EQ(fits[1], 0xff);
    const std::string tooLong(256, 'a');
    EXPECT_TRUE(QVNetworkUtils::SOCKS5PacketHeaderHost(tooLong, 1).empty());
    EXPECT_TRUE(QVNetworkUtils::UoTPacketHeaderHost(tooLong, 1).empty());
    EXPECT_TRUE(QVNetworkUtils::V2ParserHost(tooLong, 1).empty());
}

}  // namespace
