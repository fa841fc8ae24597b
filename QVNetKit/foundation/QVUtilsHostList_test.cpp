#include <gtest/gtest.h>

#include "QVUtils.h"

namespace {

TEST(QVUtilsHostListTest, KnownKeywords) {
    struct {
        const char* pattern;
        const char* host;
        bool matches;
    } cases[] = {
        {"<ip-address>", "192.0.2.1", true},
        {"<IP-Address>", "[::1]", true},
        {"<ip-address>", "::1", true},
        {"<ip-address>", "example.com", false},
        {"<ipv4-address>", "192.0.2.1", true},
        {"<ipv4-address>", "2001:db8::1", false},
        {"<ipv4-address>", "[192.0.2.1]", true},
        {"<ipv6-address>", "[2001:db8::1]", true},
        {"<ipv6-address>", "192.0.2.1", false},
        {"<IPV6-ADDRESS>", "fe80::1", true},
        {"<simple-hostname>", "intranet", true},
        {"<simple-hostname>", "192.0.2.1", false},
        {"<simple-hostname>", "a.example", false},
        {"<simple-hostname>", "", false},
        {"<simple-hostname>", "::1", false},
        {"<simple-hostname>", "[]", true},  // too short to lose its brackets
        {"<simple-hostname>", "[printer]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.host);
        bool matches = !c.matches;
        EXPECT_TRUE(QVUtils::hostListKeywordPattern(c.pattern, c.host, &matches));
        EXPECT_EQ(matches, c.matches);
        EXPECT_TRUE(QVUtils::hostListKeywordPattern(c.pattern, c.host, nullptr));
    }
}

TEST(QVUtilsHostListTest, OtherPatternsAreNoKeywords) {
    for (const char* pattern : {"<>", "<", "", "ip-address", "<ip-address", "ip-address>",
                                "<unknown>", "< ip-address>", "*.example.com", "<ip address>"}) {
        SCOPED_TRACE(pattern);
        bool matches = true;
        EXPECT_FALSE(QVUtils::hostListKeywordPattern(pattern, "192.0.2.1", &matches));
        EXPECT_TRUE(matches);  // untouched
        matches = false;
        EXPECT_FALSE(QVUtils::hostListKeywordPattern(pattern, "192.0.2.1", &matches));
        EXPECT_FALSE(matches);
    }
}

}  // namespace
