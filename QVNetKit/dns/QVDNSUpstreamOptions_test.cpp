#include "QVDNSUpstreamOptions.h"

#include <gtest/gtest.h>

TEST(QVDNSUpstreamOptions, OptionFragments) {
    struct Case {
        const char* entry;
        std::string server;
        bool viaProxy;
        std::optional<std::string> policy;
        std::vector<int64_t> disabled;
        bool skip;
        bool h3;
    };
    const std::vector<Case> cases = {
        {"192.0.2.53", "192.0.2.53", false, {}, {}, false, false},
        {"  192.0.2.53 #proxy=Office%20HTTP & h3 & skip-cert-verify=off",
         "192.0.2.53",
         true,
         "Office HTTP",
         {},
         false,
         true},
        {"tls://dot.example.test#proxy", "tls://dot.example.test", true, {}, {}, false, false},
        {"x#proxy=%zz", "x", true, "%zz", {}, false, false},  // undecodable: kept raw
        {"x#disable-qtype=28,65", "x", false, {}, {28, 65}, false, false},
        {"x#disable-qtype-28", "x", false, {}, {28}, false, false},
        {"x#disable-qtype=abc,0, 15", "x", false, {}, {15}, false, false},
        {"x#disable-ipv6=off&disable-ipv4", "x", false, {}, {1}, false, false},
        {"x#SKIP-CERTIFICATE-VERIFY=yes&unknown=1", "x", false, {}, {}, true, false},
        {"x#disable-ipv6&disable-ipv6", "x", false, {}, {28, 28}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto o = qv_dns_parse_upstream_options(c.entry);
        EXPECT_EQ(o.entry, c.server);
        EXPECT_EQ(o.viaProxy, c.viaProxy);
        EXPECT_EQ(o.policyName, c.policy);
        EXPECT_EQ(o.disabledQTypes, c.disabled);
        EXPECT_EQ(o.skipCertVerify, c.skip);
        EXPECT_EQ(o.useH3, c.h3);
    }
    EXPECT_FALSE(qv_dns_entry_allows_qtype("192.0.2.1#disable-qtype=28,65", 65));
    EXPECT_TRUE(qv_dns_entry_allows_qtype("192.0.2.1#disable-qtype=28,65", 1));
    EXPECT_TRUE(qv_dns_entry_allows_qtype("192.0.2.1", 28));
    for (const char* off : {"false", "0", "No", "OFF"}) EXPECT_FALSE(qv_dns_option_flag(off));
    EXPECT_TRUE(qv_dns_option_flag(std::nullopt));
    EXPECT_TRUE(qv_dns_option_flag(""));
    EXPECT_TRUE(qv_dns_option_flag("maybe"));
}

TEST(QVDNSUpstreamOptions, HostPortAndLists) {
    std::string address;
    int64_t port = 0;
    ASSERT_TRUE(qv_dns_parse_host_port("192.0.2.1", &address, &port));
    EXPECT_EQ(port, 53);
    ASSERT_TRUE(qv_dns_parse_host_port("[2001:db8::1]:5353", &address, &port));
    EXPECT_EQ(address, "2001:db8::1");
    EXPECT_EQ(port, 5353);
    for (const char* bad : {"192.0.2.8:0", "192.0.2.8:70000", "dns.example.test", "192.0.2.8:053"})
        EXPECT_FALSE(qv_dns_parse_host_port(bad, nullptr, nullptr)) << bad;

    std::vector<std::string> seventy;
    for (int i = 0; i < 70; ++i) seventy.push_back("192.0.2." + std::to_string(i));
    EXPECT_EQ(qv_dns_capped_entries(seventy, 64).size(), 64u);
    // Trimmed, empty items and case-insensitive repeats left out, the first
    // spelling kept.
    EXPECT_EQ(qv_dns_capped_entries({" Tls://A ", "", "tls://a", "\tb\n"}, 64),
              (std::vector<std::string>{"Tls://A", "b"}));

    EXPECT_TRUE(qv_dns_entries_name_system({"192.0.2.1", " SYSTEM #disable-ipv6"}));
    EXPECT_FALSE(qv_dns_entries_name_system({"systems"}));
}

TEST(QVDNSUpstreamOptions, Snapshots) {
    auto empty = QVDNSUpstreamConfigurationSnapshot::emptySnapshot();
    EXPECT_EQ(empty->generation, 1u);
    EXPECT_FALSE(qv_dns_pool_is_usable(empty));
    EXPECT_FALSE(qv_dns_pool_is_usable(nullptr));
    auto next = qv_dns_snapshot_successor(empty);
    EXPECT_EQ(next->generation, 2u);
    EXPECT_EQ(qv_dns_snapshot_successor(nullptr)->generation, 1u);
    next->useSysLib = true;
    EXPECT_TRUE(qv_dns_pool_is_usable(next));
}
