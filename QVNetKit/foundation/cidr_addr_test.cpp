#include "cidr_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// "family address/prefix" of a record, with the address as the system writes it.
std::string describe(const cidr_addr* r) {
    char text[INET6_ADDRSTRLEN] = {};
    if (r->family == CIDR_ADDR_IPV4) {
        inet_ntop(AF_INET, r->address + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, r->address, text, sizeof text);
    }
    return std::to_string(r->family) + " " + text + "/" +
           std::to_string(cidr_addr_prefix_length(r));
}

cidr_addr_ptr parse(const std::string& text) {
    return cidr_addr_ptr(cidr_addr_parse(text.c_str()));
}

TEST(CidrAddrParse, AcceptedForms) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        // IPv4 with prefix lengths and netmasks
        {"198.18.0.0/15", "1 198.18.0.0/15"},
        {"1.2.3.4", "1 1.2.3.4/32"},
        {"1.2.3.4/255.255.255.0", "1 1.2.3.4/24"},
        {"1.2.3.4/0xffffff00", "1 1.2.3.4/24"},
        {"1.2.3.4/0XFFFF0000", "1 1.2.3.4/16"},
        {"10.1.2.3/8", "1 10.1.2.3/8"},  // host bits stay as written
        {"1.2.3.4/", "1 1.2.3.4/32"},
        {"1.2.3.4//24", "1 1.2.3.4/24"},
        {"1.2.3.4/0", "1 1.2.3.4/0"},
        {"1.2.3.4/24abc", "1 1.2.3.4/24"},
        {"1.2.3.4/ffff::", "1 1.2.3.4/16"},  // an IPv6 netmask counts over its 16 bytes
        // historical short forms
        {"10/8", "1 0.0.0.10/8"},
        {"10.1/16", "1 10.0.0.1/16"},
        {"10.1.2", "1 10.1.0.2/32"},
        {"0x0a000001", "1 10.0.0.1/32"},
        {"012.0.0.1", "1 10.0.0.1/32"},
        {"16909060", "1 1.2.3.4/32"},
        {"4294967295", "1 255.255.255.255/32"},
        {"0", "1 0.0.0.0/32"},
        {"1..3", "1 1.0.0.3/32"},
        {"1.2.3.", "1 1.2.3.0/32"},
        {"1.2.3.4/8/8", "1 2.3.4.8/8"},
        // IPv6
        {"::", "2 ::/128"},
        {"::1", "2 ::1/128"},
        {"::/0", "2 ::/0"},
        {"fe80::/10", "2 fe80::/10"},
        {"fd12::/10", "2 fd12::/10"},
        {"fc00::/7", "2 fc00::/7"},
        {"1::", "2 1::/128"},
        {"::ffff:1.2.3.4", "2 ::ffff:1.2.3.4/128"},
        {"::1.2.3.4", "2 ::1.2.3.4/128"},  // ::102:304, as the system writes it
        {"1:2:3:4:5:6:1.2.3.4", "2 1:2:3:4:5:6:102:304/128"},
        {"2001:db8::1/ffff:ffff::", "2 2001:db8::1/32"},
        {"::/64abc", "2 ::/64"},
        {"2001:DB8::0x1/48", "2 2001:db8::1/48"},
        {"::1/255.255.0.0", "2 ::1/16"},  // an IPv4 netmask counts over its 4 bytes
        {"1:2:3:4:5:6:7:8", "2 1:2:3:4:5:6:7:8/128"},
        // lenient readings that existing profiles rely on
        {"1:2:3:4:5:6:7:8:9", "2 2:3:4:5:6:7:8:9/128"},
        {"1::2::3", "2 1:0:2::3/128"},
        {"1:2:3:4:5:6:7:8::9", "2 1:2:3:4:5:6:7:8/128"},
        // reverse-DNS names
        {".ip6.int", "2 ::/0"},
        {".ip6.arpa", "2 ::/0"},
        {"0.1.0.0.2.ip6.arpa", "2 2001::/20"},
        {"1.0.0.2.ip6.arpa", "2 2001::/16"},
        {"2.ip6.arpa", "2 2000::/4"},
        {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
         "2 2001:db8::1/128"},
        {".in-addr.arpa", "1 0.0.0.0/0"},
        {"10.in-addr.arpa", "1 10.0.0.0/8"},
        {"2.1.in-addr.arpa", "1 1.2.0.0/16"},
        {"4.3.2.1.in-addr.arpa", "1 1.2.3.4/32"},
        {"A.B.ip6.arpa", "2 ba00::/8"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_NE(r, nullptr) << c.text << " errno " << errno;
        EXPECT_EQ(describe(r.get()), c.expected) << c.text;
        EXPECT_EQ(r->reserved, 0);
    }
}

TEST(CidrAddrParse, RejectedForms) {
    struct Case {
        std::string text;
        int error;
    };
    const Case cases[] = {
        {"", EFAULT},
        {std::string(65537, '1'), EFAULT},
        {std::string(65536, '1'), EINVAL},  // long enough to read, far too large
        {"1.2.3.4/33", EINVAL},
        // A negative length would read as /0 and hold every address.
        {"1.2.3.4/-1", EINVAL},
        {"::1/-0", EINVAL},
        {"::1/129", EINVAL},
        {"1.2.3.4.5", EINVAL},
        {"1.2.3.256", EINVAL},
        {"1.2.65536", EINVAL},
        {"1.16777216", EINVAL},
        {"4294967296", EINVAL},
        {"99999999999999999999999999", EINVAL},
        {"1.2.3.4/255.0.255.0", EINVAL},
        {"1.2.3.4/024", EINVAL},
        {"1.2.3.4/08", EINVAL},
        {"1.2.3.4/0x", EINVAL},
        {"1.2.3.4/ffff:ffff:ffff::", EINVAL},  // 48 bits do not fit IPv4
        {"/24", EINVAL},
        {"1:2", EINVAL},
        {"12345::", EINVAL},
        {":::", EINVAL},
        {"::ffff:1.2.3", EINVAL},
        {"::1.2.3.4.5", EINVAL},
        {"::1.2.3.256", EINVAL},
        {"1.2.3.a", EINVAL},
        {"1.2.3.4:80", EINVAL},
        {"08.1.1.1", EINVAL},
        {"0x", EINVAL},
        {"1:2:3:4:5:6:7:8:9::1", EINVAL},  // nine groups left of "::"
        {"1.2.3.4 ", EINVAL},
        {" 1.2.3.4", EINVAL},
        {"[::1]", EINVAL},
        {"fe80::1%1", EINVAL},
        {"+1.2.3.4", EINVAL},
        {"example.com", EINVAL},
        {"1.ipx.arpa", EINVAL},
        {"2.1.in-addx.arpa", EINVAL},
        {".arpa", EINVAL},
        {"1.2.3.4.5.in-addr.arpa", EINVAL},
        {"256.in-addr.arpa", EINVAL},
        {"x.ip6.arpa", EINVAL},
        {"4.3.2.1.IN-ADDR.ARPA", EINVAL},  // upper-case I, N, R, P and T are outside the alphabet
        {"12.3.4.ip6.arpa", EINVAL},
        {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.ip6.arpa", EINVAL},
    };
    for (const auto& c : cases) {
        errno = 0;
        auto r = parse(c.text);
        EXPECT_EQ(r, nullptr) << c.text << " -> " << (r ? describe(r.get()) : "");
        EXPECT_EQ(errno, c.error) << c.text;
    }
    errno = 0;
    EXPECT_EQ(cidr_addr_parse(nullptr), nullptr);
    EXPECT_EQ(errno, EFAULT);
}

TEST(CidrAddrParse, IPv4RecordsUseTheMappedLayout) {
    auto forward = parse("1.2.3.4/24");
    ASSERT_TRUE(forward);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(forward->address, mapped, 16));
    const uint8_t mask[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    EXPECT_EQ(0, std::memcmp(forward->mask, mask, 16));

    // Only the reverse form leaves bytes 10-11 zero; it still equals the forward record.
    auto reverse = parse("3.2.1.in-addr.arpa");
    ASSERT_TRUE(reverse);
    EXPECT_EQ(reverse->address[10], 0);
    EXPECT_EQ(reverse->address[11], 0);
    auto forward24 = parse("1.2.3.0/24");
    EXPECT_EQ(cidr_addr_equal(reverse.get(), forward24.get()), 0);
}

TEST(CidrAddrContains, Table) {
    struct Case {
        const char* block;
        const char* candidate;
        int result;
        int error;
    };
    const Case cases[] = {
        {"198.18.0.0/15", "198.19.255.255", 0, 0},
        {"198.18.0.0/15", "198.20.0.0", -1, 0},
        {"198.18.0.0/15", "198.17.255.255", -1, 0},
        {"10.1.2.3/8", "10.200.0.1", 0, 0},     // only the prefix bits count
        {"10.0.0.0/24", "10.0.0.0/16", -1, 0},  // a wider candidate is never inside
        {"10.0.0.0/16", "10.0.5.0/24", 0, 0},
        {"0.0.0.0/0", "255.255.255.255", 0, 0},
        {"1.2.3.4", "1.2.3.4", 0, 0},
        {"1.2.3.4", "1.2.3.5", -1, 0},
        {"fd12::/10", "fd3f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, 0},
        {"fd12::/10", "fd40::1", -1, 0},
        {"fd12::/10", "fcff::1", -1, 0},
        {"2001:db8::/32", "2001:db8:ffff::1", 0, 0},
        {"2001:db8::/65", "2001:db8::7fff:ffff:ffff:ffff", 0, 0},
        {"2001:db8::/65", "2001:db8::8000:0:0:0", -1, 0},
        {"::/0", "ffff::", 0, 0},
        {"::1", "::1", 0, 0},
        {"::1", "::2", -1, 0},
        // no containment across families, not even for mapped addresses
        {"::ffff:0:0/96", "1.2.3.4", -1, EPROTO},
        {"1.2.3.0/24", "::ffff:1.2.3.4", -1, EPROTO},
    };
    for (const auto& c : cases) {
        auto block = parse(c.block);
        auto candidate = parse(c.candidate);
        ASSERT_TRUE(block && candidate) << c.block << " " << c.candidate;
        errno = 12345;
        EXPECT_EQ(cidr_addr_contains(block.get(), candidate.get()), c.result)
            << c.block << " " << c.candidate;
        EXPECT_EQ(errno, c.error) << c.block << " " << c.candidate;
    }
}

TEST(CidrAddrContains, Errors) {
    auto block = parse("10.0.0.0/8");
    errno = 0;
    EXPECT_EQ(cidr_addr_contains(nullptr, block.get()), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(cidr_addr_contains(block.get(), nullptr), -1);
    EXPECT_EQ(errno, EFAULT);

    cidr_addr_ptr empty(cidr_addr_alloc());  // family 0
    errno = 0;
    EXPECT_EQ(cidr_addr_contains(empty.get(), empty.get()), -1);
    EXPECT_EQ(errno, EINVAL);

    cidr_addr_ptr holey(cidr_addr_dup(block.get()));
    holey->mask[13] = 0x0f;  // a one after a zero
    errno = 0;
    EXPECT_EQ(cidr_addr_contains(block.get(), holey.get()), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(CidrAddrRecord, ConstructorsAndReadBack) {
    const uint8_t v4[4] = {192, 0, 2, 7};
    cidr_addr_ptr a(cidr_addr_from_ipv4(v4));
    ASSERT_TRUE(a);
    EXPECT_EQ(describe(a.get()), "1 192.0.2.7/32");
    EXPECT_EQ(cidr_addr_equal(a.get(), parse("192.0.2.7").get()), 0);

    uint8_t out4[4] = {};
    EXPECT_EQ(cidr_addr_to_ipv4(a.get(), out4), out4);
    EXPECT_EQ(0, std::memcmp(out4, v4, 4));
    uint8_t* mapped = cidr_addr_to_ipv6(a.get(), nullptr);
    ASSERT_NE(mapped, nullptr);
    const uint8_t mappedExpected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
    EXPECT_EQ(0, std::memcmp(mapped, mappedExpected, 16));
    std::free(mapped);

    // The reverse IPv4 form converts to the same mapped bytes.
    auto reverse = parse("7.2.0.192.in-addr.arpa");
    uint8_t out16[16];
    ASSERT_EQ(cidr_addr_to_ipv6(reverse.get(), out16), out16);
    EXPECT_EQ(0, std::memcmp(out16, mappedExpected, 16));

    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    cidr_addr_ptr b(cidr_addr_from_ipv6(v6));
    ASSERT_TRUE(b);
    EXPECT_EQ(describe(b.get()), "2 2001:db8::1/128");
    errno = 0;
    EXPECT_EQ(cidr_addr_to_ipv4(b.get(), out4), nullptr);
    EXPECT_EQ(errno, EPROTOTYPE);

    uint8_t* address = cidr_addr_copy_address(b.get());
    uint8_t* mask = cidr_addr_copy_mask(b.get());
    ASSERT_TRUE(address && mask);
    EXPECT_EQ(0, std::memcmp(address, v6, 16));
    EXPECT_EQ(mask[0], 0xff);
    EXPECT_EQ(mask[15], 0xff);
    std::free(address);
    std::free(mask);

    cidr_addr_ptr copy(cidr_addr_dup(b.get()));
    EXPECT_EQ(cidr_addr_equal(copy.get(), b.get()), 0);
    EXPECT_EQ(cidr_addr_contains(b.get(), copy.get()), 0);
    EXPECT_EQ(cidr_addr_equal(a.get(), b.get()), -1);
    EXPECT_EQ(cidr_addr_equal(parse("1.2.3.4/24").get(), parse("1.2.3.4/25").get()), -1);
    EXPECT_EQ(cidr_addr_equal(nullptr, b.get()), -1);

    cidr_addr_free(nullptr);
}

TEST(CidrAddrRecord, ReadBackErrors) {
    cidr_addr_ptr odd(cidr_addr_alloc());
    odd->family = 3;
    cidr_addr_ptr holey(cidr_addr_parse("::/64"));
    holey->mask[15] = 1;

    auto check = [](const char* what, bool failed, int error) {
        EXPECT_TRUE(failed) << what;
        EXPECT_EQ(errno, error) << what;
        errno = 0;
    };
    errno = 0;
    check("family null", cidr_addr_family(nullptr) == -1, EFAULT);
    check("prefix null", cidr_addr_prefix_length(nullptr) == -1, EFAULT);
    check("prefix family 3", cidr_addr_prefix_length(odd.get()) == -1, ENOENT);
    check("prefix hole", cidr_addr_prefix_length(holey.get()) == -1, EINVAL);
    check("to_ipv4 null", cidr_addr_to_ipv4(nullptr, nullptr) == nullptr, EFAULT);
    check("to_ipv6 null", cidr_addr_to_ipv6(nullptr, nullptr) == nullptr, EFAULT);
    check("to_ipv6 family 3", cidr_addr_to_ipv6(odd.get(), nullptr) == nullptr, EPROTOTYPE);
    check("copy_address null", cidr_addr_copy_address(nullptr) == nullptr, EFAULT);
    check("copy_mask null", cidr_addr_copy_mask(nullptr) == nullptr, EFAULT);
    check("dup null", cidr_addr_dup(nullptr) == nullptr, EFAULT);
    check("from_ipv4 null", cidr_addr_from_ipv4(nullptr) == nullptr, EFAULT);
    check("from_ipv6 null", cidr_addr_from_ipv6(nullptr) == nullptr, EFAULT);
    EXPECT_EQ(cidr_addr_equal(odd.get(), odd.get()), -1);
}

}  // namespace
