#include "WGAllowedIPs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes addr(const std::string& text) {
    Bytes out(text.find(':') == std::string::npos ? 4 : 16);
    EXPECT_EQ(inet_pton(out.size() == 4 ? AF_INET : AF_INET6, text.c_str(), out.data()), 1) << text;
    return out;
}

Bytes key(char c) { return Bytes(32, static_cast<uint8_t>(c)); }

// "address/prefix" through the table's own parser.
void insert(WGAllowedIPs& t, const std::string& cidr, char value) {
    Bytes a;
    uint8_t p = 0;
    ASSERT_TRUE(WGAllowedIPs::parseCIDR(cidr, &a, &p)) << cidr;
    t.insertAddress(a, p, key(value));
}

void remove(WGAllowedIPs& t, const std::string& cidr) {
    Bytes a;
    uint8_t p = 0;
    ASSERT_TRUE(WGAllowedIPs::parseCIDR(cidr, &a, &p)) << cidr;
    t.removeAddress(a, p);
}

// The value's marker character, or 0 for none.
char find(const WGAllowedIPs& t, const std::string& address) {
    auto v = t.lookupAddress(addr(address));
    return v ? static_cast<char>((*v)[0]) : 0;
}

size_t countNodes(const WGTrieNode* n) {
    return n ? 1 + countNodes(n->left()) + countNodes(n->right()) : 0;
}

struct LookupCase {
    const char* address;
    char expected;
};

TEST(WGAllowedIPs, LongestPrefixWinsIPv4) {
    WGAllowedIPs t;
    insert(t, "10.0.0.0/8", 'A');
    insert(t, "10.1.0.0/16", 'B');
    insert(t, "10.1.2.3/32", 'C');
    insert(t, "192.168.1.7/24", 'D');  // host bits past the prefix are ignored
    const LookupCase cases[] = {
        {"10.1.2.3", 'C'},      {"10.1.2.4", 'B'},    {"10.1.255.255", 'B'},
        {"10.2.0.1", 'A'},      {"10.0.0.0", 'A'},    {"10.255.255.255", 'A'},
        {"11.0.0.1", 0},        {"9.255.255.255", 0}, {"192.168.1.200", 'D'},
        {"192.168.1.0", 'D'},   {"192.168.2.1", 0},   {"0.0.0.0", 0},
        {"255.255.255.255", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(find(t, c.address), c.expected) << c.address;
    EXPECT_EQ(find(t, "::a01:203"), 0) << "IPv4 prefixes never match IPv6";
}

TEST(WGAllowedIPs, LongestPrefixWinsIPv6) {
    WGAllowedIPs t;
    insert(t, "fd00::/8", 'A');
    insert(t, "fd00:1::/32", 'B');
    insert(t, "fd00:1::1/128", 'C');
    insert(t, "2001:db8::/127", 'D');
    const LookupCase cases[] = {
        {"fd00:1::1", 'C'},
        {"fd00:1::2", 'B'},
        {"fd00:1:ffff::", 'B'},
        {"fd00:2::1", 'A'},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 'A'},
        {"fe00::", 0},
        {"2001:db8::", 'D'},
        {"2001:db8::1", 'D'},
        {"2001:db8::2", 0},
        {"::", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(find(t, c.address), c.expected) << c.address;
    EXPECT_EQ(find(t, "253.0.0.1"), 0);
}

TEST(WGAllowedIPs, DefaultRoutesCoverOneFamilyEach) {
    WGAllowedIPs t;
    insert(t, "0.0.0.0/0", 'A');
    for (const char* a : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "10.0.0.1"}) {
        EXPECT_EQ(find(t, a), 'A') << a;
    }
    for (const char* a : {"::", "::1", "fd00::1"}) EXPECT_EQ(find(t, a), 0) << a;
    insert(t, "::/0", 'B');
    insert(t, "10.0.0.0/8", 'C');
    EXPECT_EQ(find(t, "fd00::1"), 'B');
    EXPECT_EQ(find(t, "10.9.9.9"), 'C');
    EXPECT_EQ(find(t, "11.9.9.9"), 'A');
}

TEST(WGAllowedIPs, InsertingAPrefixAgainReplacesItsPeer) {
    WGAllowedIPs t;
    insert(t, "10.0.0.0/8", 'A');
    insert(t, "10.1.2.3/8", 'B');  // the same prefix
    EXPECT_EQ(find(t, "10.200.0.1"), 'B');
    insert(t, "fd00::1/128", 'A');
    insert(t, "fd00::1/128", 'C');
    EXPECT_EQ(find(t, "fd00::1"), 'C');
}

TEST(WGAllowedIPs, RemovalPrunesOnlyTheEmptyBranch) {
    WGAllowedIPs t;
    insert(t, "10.0.0.0/8", 'A');
    const size_t withA = countNodes(t.rootV4());
    EXPECT_EQ(withA, 9u);
    insert(t, "10.1.0.0/16", 'B');
    EXPECT_EQ(countNodes(t.rootV4()), withA + 8);
    remove(t, "10.1.0.0/16");
    EXPECT_EQ(countNodes(t.rootV4()), withA) << "bits 9 to 16 pruned";
    EXPECT_EQ(find(t, "10.1.2.3"), 'A');

    // A prefix never inserted, on a path that exists in part and on one that
    // does not: nothing changes.
    remove(t, "10.1.0.0/16");
    remove(t, "10.0.0.0/7");
    remove(t, "11.0.0.0/8");
    remove(t, "0.0.0.0/0");
    EXPECT_EQ(countNodes(t.rootV4()), withA);
    EXPECT_EQ(find(t, "10.1.2.3"), 'A');

    // A node that still carries a longer prefix keeps its children.
    insert(t, "10.1.0.0/16", 'B');
    remove(t, "10.0.0.0/8");
    EXPECT_EQ(find(t, "10.1.2.3"), 'B');
    EXPECT_EQ(find(t, "10.2.0.0"), 0);
    EXPECT_EQ(countNodes(t.rootV4()), 17u);
    remove(t, "10.1.0.0/16");
    EXPECT_EQ(countNodes(t.rootV4()), 1u) << "only the root stays";

    insert(t, "fd00::1/128", 'C');
    EXPECT_EQ(countNodes(t.rootV6()), 129u);
    remove(t, "fd00::1/128");
    EXPECT_EQ(countNodes(t.rootV6()), 1u);
    EXPECT_EQ(find(t, "fd00::1"), 0);
}

TEST(WGAllowedIPs, RootPrefixIsRemovable) {
    WGAllowedIPs t;
    insert(t, "0.0.0.0/0", 'A');
    insert(t, "10.0.0.0/8", 'B');
    remove(t, "0.0.0.0/0");
    EXPECT_EQ(find(t, "1.1.1.1"), 0);
    EXPECT_EQ(find(t, "10.1.1.1"), 'B');
    ASSERT_NE(t.rootV4(), nullptr);
}

TEST(WGAllowedIPs, ClearEmptiesBothFamilies) {
    WGAllowedIPs t;
    insert(t, "0.0.0.0/0", 'A');
    insert(t, "::/0", 'B');
    t.clear();
    EXPECT_EQ(find(t, "1.1.1.1"), 0);
    EXPECT_EQ(find(t, "::1"), 0);
    EXPECT_EQ(countNodes(t.rootV4()) + countNodes(t.rootV6()), 2u);
}

TEST(WGAllowedIPs, AddressesOfOtherLengthsAndOverlongPrefixesChangeNothing) {
    WGAllowedIPs t;
    const Bytes five(5, 10);
    t.insertAddress(five, 8, key('A'));
    EXPECT_FALSE(t.lookupAddress(five));
    EXPECT_FALSE(t.lookupAddress(Bytes{}));
    t.removeAddress(five, 8);
    // A prefix longer than the address must not walk past its bytes.
    t.insertAddress(addr("10.0.0.1"), 33, key('A'));
    t.insertAddress(addr("::1"), 129, key('A'));
    t.insertAddress(addr("::1"), 255, key('A'));
    WGAllowedIPs::insertIntoNode(*t.rootV4(), addr("10.0.0.1"), -1, key('A'));
    WGAllowedIPs::removeFromNode(*t.rootV4(), addr("10.0.0.1"), 40);
    EXPECT_EQ(countNodes(t.rootV4()) + countNodes(t.rootV6()), 2u);
    EXPECT_EQ(find(t, "10.0.0.1"), 0);
}

// A random table checked against a linear scan of its prefixes.
TEST(WGAllowedIPs, MatchesALinearScanOnRandomTables) {
    std::mt19937 rng(7);
    for (size_t width : {4u, 16u}) {
        WGAllowedIPs t;
        struct Entry {
            Bytes address;
            int prefix;
            char value;
        };
        std::vector<Entry> entries;
        auto inPrefix = [](const Bytes& a, const Entry& e) {
            for (int i = 0; i < e.prefix; ++i) {
                const int bit = 7 - i % 8;
                if (((a[i / 8] ^ e.address[i / 8]) >> bit) & 1) return false;
            }
            return true;
        };
        auto randomAddress = [&] {
            Bytes a(width);
            // Few distinct top bytes so that prefixes nest and collide.
            for (auto& b : a) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0x0A);
            return a;
        };
        for (int round = 0; round < 400; ++round) {
            Entry e{randomAddress(), static_cast<int>(rng() % (width * 8 + 1)),
                    static_cast<char>('A' + rng() % 26)};
            if (rng() % 4 == 0 && !entries.empty()) {
                const size_t victim = rng() % entries.size();
                t.removeAddress(entries[victim].address,
                                static_cast<uint8_t>(entries[victim].prefix));
                const Entry gone = entries[victim];
                std::erase_if(entries, [&](const Entry& x) {
                    return x.prefix == gone.prefix && inPrefix(x.address, gone);
                });
            } else {
                t.insertAddress(e.address, static_cast<uint8_t>(e.prefix), key(e.value));
                std::erase_if(entries, [&](const Entry& x) {
                    return x.prefix == e.prefix && inPrefix(x.address, e);
                });
                entries.push_back(e);
            }
            for (int probe = 0; probe < 8; ++probe) {
                const Bytes a = randomAddress();
                char expected = 0;
                int best = -1;
                for (const Entry& x : entries) {
                    if (x.prefix > best && inPrefix(a, x)) {
                        best = x.prefix;
                        expected = x.value;
                    }
                }
                const auto got = t.lookupAddress(a);
                ASSERT_EQ(got ? static_cast<char>((*got)[0]) : 0, expected);
            }
        }
    }
}

TEST(WGAllowedIPs, ParseCIDR) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;  // inet_pton form
        int prefix;
    };
    const Case cases[] = {
        {"10.0.0.0/8", true, "10.0.0.0", 8},
        {"192.168.001.007/24", true, "192.168.1.7", 24},
        {"0.0.0.0/0", true, "0.0.0.0", 0},
        {"1.2.3.4/32", true, "1.2.3.4", 32},
        {"::/0", true, "::", 0},
        {"fd00::1/128", true, "fd00::1", 128},
        {"FD00:0:0:0:0:0:0:ABCD/64", true, "fd00::abcd", 64},
        {"10.0.0.0/33", false, nullptr, 0},
        {"10.0.0.0", false, nullptr, 0},
        {"10.0.0.0/", false, nullptr, 0},
        {"10.0.0.0/-1", false, nullptr, 0},
        {"10.0.0.0/+8", false, nullptr, 0},
        {"10.0.0.0/ 8", false, nullptr, 0},
        {"10.0.0.0/8/8", false, nullptr, 0},
        {"/8", false, nullptr, 0},
        {"fd00::1/129", false, nullptr, 0},
        {"fd00::1/00000000000000000000129", false, nullptr, 0},
        {"fd00::1/000000000000000000000128", true, "fd00::1", 128},
        {"1::2::3/64", false, nullptr, 0},
        {"::ffff:1.2.3.4/128", false, nullptr, 0},
        {"fe80::1%eth0/64", false, nullptr, 0},
        {"10.0.0/8", false, nullptr, 0},
        {"256.0.0.0/8", false, nullptr, 0},
        {"1.2.3.4.5/8", false, nullptr, 0},
        {" 10.0.0.0/8", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        Bytes a{1, 2, 3};
        uint8_t p = 99;
        EXPECT_EQ(WGAllowedIPs::parseCIDR(c.text, &a, &p), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, addr(c.address)) << c.text;
            EXPECT_EQ(p, c.prefix) << c.text;
        } else {
            EXPECT_EQ(a, (Bytes{1, 2, 3})) << "untouched on failure: " << c.text;
            EXPECT_EQ(p, 99) << c.text;
        }
    }
    EXPECT_TRUE(WGAllowedIPs::parseCIDR("10.0.0.0/8", nullptr, nullptr));
}

TEST(WGAllowedIPs, ParseIPv6Gaps) {
    struct Case {
        const char* text;
        const char* expected;  // inet_pton form, or null for refused
    };
    const Case cases[] = {
        {"::", "::"},
        {"1::", "1::"},
        {"::1", "::1"},
        {"1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:0"},
        {":2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3::6:7:8", "1:2:3::6:7:8"},
        {"ffff:FFFF:0:0:0:0:0:0001", "ffff:ffff::1"},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4::5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {"::1:", nullptr},
        {"12345::", nullptr},
        {"g::", nullptr},
        {"", nullptr},
        {"::ffff:1.2.3.4", nullptr},
        {"[::1]", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = WGAllowedIPs::parseIPv6(c.text);
        if (!c.expected) {
            EXPECT_FALSE(got) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, addr(c.expected)) << c.text;
        }
    }
}

TEST(WGAllowedIPs, ParseIPv4) {
    EXPECT_EQ(WGAllowedIPs::parseIPv4("1.2.3.4"), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(WGAllowedIPs::parseIPv4("001.002.003.255"), (Bytes{1, 2, 3, 255}));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1..3.4", "1.2.3.256", "1.2.3.0004",
                            "1.2.3.-4", "a.b.c.d", "1.2.3.4 "}) {
        EXPECT_FALSE(WGAllowedIPs::parseIPv4(bad)) << bad;
    }
}

}  // namespace
