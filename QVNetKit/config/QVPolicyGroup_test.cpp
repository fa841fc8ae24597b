#include "QVPolicyGroup.h"

#include <gtest/gtest.h>

#include <functional>

void PrintTo(const QVPolicyGroup& g, std::ostream* os) { *os << g.toString(); }

namespace {

using Names = std::vector<std::string>;

std::shared_ptr<QVPolicyGroup> parse(const std::string& line) {
    return QVLine::createWithString<QVPolicyGroup>(line);
}

struct GroupCase {
    const char* line;
    uint64_t type;
    std::function<void(const QVPolicyGroup&)> check;
};

class QVPolicyGroupRead : public ::testing::TestWithParam<GroupCase> {};

TEST_P(QVPolicyGroupRead, ReadsFields) {
    const auto& c = GetParam();
    auto g = parse(c.line);
    ASSERT_TRUE(g) << c.line;
    EXPECT_EQ(g->type, c.type);
    c.check(*g);
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, QVPolicyGroupRead,
    ::testing::Values(
        GroupCase{"My Group = select, A,, B, default=B, hidden=yes", 0,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.name, "My Group");
                      EXPECT_EQ(g.policyNames, (Names{"A", "", "B"}));
                      EXPECT_EQ(g.defaultPolicyIndex, 2);
                      EXPECT_TRUE(g.hidden);
                      EXPECT_FALSE(g.error.has_value());
                  }},
        GroupCase{"G = Select, \"My Proxy\", 'Q, R', 'S T', default=MyProxy, HIDDEN=on", 0,
                  [](const QVPolicyGroup& g) {
                      // Only double quotes protect commas.
                      EXPECT_EQ(g.policyNames, (Names{"My Proxy", "'Q", " R'", "S T"}));
                      EXPECT_EQ(g.defaultPolicyIndex, 0);
                      EXPECT_FALSE(g.hidden);
                  }},
        GroupCase{"G = select, A, B, default=02", 0,
                  [](const QVPolicyGroup& g) { EXPECT_EQ(g.defaultPolicyIndex, -1); }},
        GroupCase{"G = select, A, policy-provider:P, use=true", 0,
                  [](const QVPolicyGroup& g) {
                      EXPECT_TRUE(g.policyNames.empty());
                      EXPECT_EQ(g.policyProviderNames, (Names{"P", "A"}));
                  }},
        GroupCase{"G = random, A, B", 0,
                  [](const QVPolicyGroup& g) {
                      EXPECT_TRUE(g.randomSelection);
                      EXPECT_EQ(g.toString(), "G = random, A, B");
                  }},
        GroupCase{"G = \"select\", A", 0,
                  [](const QVPolicyGroup& g) {
                      EXPECT_TRUE(g.errorIsAdvisory);
                      EXPECT_EQ(g.error.value_or(""),
                                "Policy group type '\"select\"' is not supported; the group runs "
                                "as a select over the policies it lists");
                  }},
        GroupCase{"G = url-test, A, B, url=http://h/p?a=b // note, interval=60", 1,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.url, "http://h/p?a=b");
                      EXPECT_FALSE(g.urlWasDefaulted);
                      EXPECT_EQ(g.interval, 0);  // behind the comment
                      EXPECT_EQ(g.comment.value_or(""), "note, interval=60");
                  }},
        GroupCase{"G = url-test, A, Interval=300, Timeout=3, tolerance=50, lazy=true, "
                  "max-failed-times=2, expected-status=204, idle-timeout=600",
                  1,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.interval, 0);
                      EXPECT_EQ(g.extraParams, (Names{"Interval=300"}));
                      EXPECT_EQ(g.timeout, 3);
                      EXPECT_EQ(g.tolerance, 50);
                      EXPECT_TRUE(g.lazy);
                      EXPECT_EQ(g.maxFailedTimes, 2);
                      EXPECT_EQ(g.expectedStatus.value_or(""), "204");
                      EXPECT_EQ(g.idleTimeout, 600);
                      EXPECT_TRUE(g.urlWasDefaulted);
                      EXPECT_EQ(g.url, QVPolicyGroupDefaultTestURL);
                  }},
        GroupCase{"G = smart, A, test-url=http://a, url=http://b", 1,
                  [](const QVPolicyGroup& g) { EXPECT_EQ(g.url, "http://b"); }},
        GroupCase{"url = url-test, A, url=http://h/p", 1,
                  [](const QVPolicyGroup& g) { EXPECT_EQ(g.url, "http://h/p"); }},
        GroupCase{"G = fallback, A, tolerance=50, interval=10", 2,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.tolerance, 0);
                      EXPECT_EQ(g.interval, 10);
                      EXPECT_EQ(g.extraParams, (Names{"tolerance=50"}));
                  }},
        GroupCase{"G = load-balance, A, B, strategy=Sticky-Sessions", 5,
                  [](const QVPolicyGroup& g) { EXPECT_EQ(g.strategy, 0u); }},
        GroupCase{"G = load-balance, A, strategy=consistent-hashing", 5,
                  [](const QVPolicyGroup& g) { EXPECT_EQ(g.strategy, 1u); }},
        GroupCase{"G = relay, A, B, default=1", 6,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.defaultPolicyIndex, 1);
                      EXPECT_EQ(g.toString(), "G = relay, A, B");
                  }},
        GroupCase{"G = select, A, filter=\"^HK\", exclude-filter=(, exclude-type=\"ss | "
                  "Vmess|foo|ss\", policy-path=\"http://x/list\", update-interval=3600, "
                  "include-all-proxies=1, include-other-group=X, include-other-group=X, "
                  "underlying-proxy='Up', external-policy-modifier=\"a=1,b=2\", foo=bar",
                  0,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.providerFilterRegex, "^HK");
                      EXPECT_EQ(g.providerExcludeFilterRegex, "");
                      EXPECT_EQ(g.excludedProviderTypeTokens(), (Names{"SS", "VMESS", "foo"}));
                      EXPECT_EQ(g.providerExcludeTypes, "ss | Vmess|foo|ss");
                      EXPECT_EQ(g.policyPath, "http://x/list");
                      EXPECT_EQ(g.policyPathUpdateInterval, 3600);
                      EXPECT_TRUE(g.includeAllProxies);
                      EXPECT_EQ(g.includeOtherGroupNames, (Names{"X"}));
                      EXPECT_EQ(g.underlyingProxy, "Up");
                      EXPECT_EQ(g.externalPolicyModifier, "a=1,b=2");
                      EXPECT_EQ(g.extraParams, (Names{"foo=bar"}));
                  }},
        // Keys of another group type are kept as extra parameters; member,
        // provider and shared keys read as in a select group.
        GroupCase{"G = fallback, A, policy-provider:'P Q', \"B, C\", Hidden=1, filter='^HK', "
                  "exclude-filter=JP, tolerance=50, strategy=sticky-sessions, timeout=3",
                  2,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.policyNames, (Names{"A", "B, C"}));
                      EXPECT_EQ(g.policyProviderNames, (Names{"P Q"}));
                      EXPECT_TRUE(g.hidden);
                      EXPECT_EQ(g.providerFilterRegex, "^HK");
                      EXPECT_EQ(g.providerExcludeFilterRegex, "JP");
                      EXPECT_EQ(g.tolerance, 0);
                      EXPECT_EQ(g.strategy, 0);
                      EXPECT_EQ(g.timeout, 3);
                      EXPECT_EQ(g.extraParams, (Names{"tolerance=50", "strategy=sticky-sessions"}));
                  }},
        GroupCase{"G = url-test, A, policy-regex-filter=HK|JP", 1,
                  [](const QVPolicyGroup& g) {
                      EXPECT_TRUE(g.usesPolicyRegexFilterKeyword);
                      EXPECT_EQ(g.providerFilterRegex, "HK|JP");
                  }},
        GroupCase{"G = ssid, default=P, My Wifi=DIRECT, ssid:Home=Q, \"a=b\"=R, "
                  "router:192.168.1.1=S, bssid:aa:bb=T, type:wifi=U, mccmnc:1=V, cellular=W, "
                  "Hidden=true, bad, underlying-proxy=X",
                  3,
                  [](const QVPolicyGroup& g) {
                      EXPECT_EQ(g.defaultPolicyName, "P");
                      EXPECT_EQ(g.cellularPolicyName, "W");
                      EXPECT_TRUE(g.hidden);
                      EXPECT_FALSE(g.usesSubnetKeyword);
                      std::map<std::string, std::string> expected = {
                          {"My Wifi", "DIRECT"},       {"ssid:Home", "Q"},       {"a=b", "R"},
                          {"ROUTER:192.168.1.1", "S"}, {"BSSID:AA:BB", "T"},     {"TYPE:WIFI", "U"},
                          {"mccmnc:1", "V"},           {"underlying-proxy", "X"}};
                      EXPECT_EQ(g.SSIDPolicy, expected);
                      ASSERT_EQ(g.subnetEntries.size(), 8u);
                      EXPECT_EQ(g.subnetEntries[6]->selector()->kind,
                                QVNetworkSelectorKindUnsupported);
                  }},
        GroupCase{"G = subnet, default=P, router:192.168.1.1=DIRECT", 3,
                  [](const QVPolicyGroup& g) {
                      EXPECT_TRUE(g.usesSubnetKeyword);
                      EXPECT_EQ(g.toString(), "G = subnet, default=P, ROUTER:192.168.1.1=DIRECT");
                  }},
        GroupCase{"G = ssid, default=DIRECT", 3,
                  [](const QVPolicyGroup& g) { EXPECT_TRUE(g.SSIDPolicy.empty()); }}));

struct GroupRefusal {
    const char* line;
    const char* error;
};

class QVPolicyGroupRefusals : public ::testing::TestWithParam<GroupRefusal> {};

TEST_P(QVPolicyGroupRefusals, GiveTheMessage) {
    const auto& c = GetParam();
    EXPECT_FALSE(parse(c.line));
    QVPolicyGroup g;
    EXPECT_FALSE(g.initWithString(c.line));
    EXPECT_EQ(g.error.value_or(""), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, QVPolicyGroupRefusals,
    ::testing::Values(GroupRefusal{"G", "Policy Group illegal raw=<redacted configuration>"},
                      GroupRefusal{"G = select",
                                   "SELECT Policy Group parser fail raw=<redacted select "
                                   "configuration>"},
                      GroupRefusal{"G = relay, A",
                                   "RELAY Policy Group parser needs at least two members "
                                   "raw=<redacted relay configuration>"},
                      GroupRefusal{"G = url-test",
                                   "URL-TEST Policy Group parser fail raw=<redacted url-test "
                                   "configuration>"},
                      GroupRefusal{"G = smart",
                                   "URL-TEST Policy Group parser fail raw=<redacted smart "
                                   "configuration>"},
                      GroupRefusal{"G = fallback",
                                   "FALLBACK Policy Group parser fail raw=<redacted fallback "
                                   "configuration>"},
                      GroupRefusal{"G = load-balance",
                                   "LOAD-BALANCE Policy Group parser fail raw=<redacted "
                                   "load-balance configuration>"},
                      GroupRefusal{"G = random",
                                   "RANDOM Policy Group parser fail raw=<redacted random "
                                   "configuration>"},
                      GroupRefusal{"G = ssid, Home=P",
                                   "SSID Policy Group parser error, missing default= "
                                   "raw=<redacted ssid configuration>"}));

const char* const kGroupRoundTrip[] = {
    "G = select, A, B",
    "My Group = select, A, , B, default=B, HIDDEN=true // keep",
    "G = select, \"My Proxy\", Q, default=1",
    "G = Random, A, B",
    "G = whatever, A",
    "G = relay, A, B, policy-provider:P",
    "G = url-test, A, B",
    "G = smart, A, url=http://h/p?a=b, interval=60, tolerance=50, timeout=3, lazy=true, "
    "max-failed-times=2, expected-status=, idle-timeout=600, hidden=1",
    "G = fallback, A, tolerance=50, hidden=true",
    "G = load-balance, A, strategy=sticky-sessions, url=http://www.gstatic.com/generate_204",
    "G = select, A, filter=\"a b\", exclude-filter=x, exclude-type=ss|vmess, "
    "policy-path=http://x, update-interval=60, include-all-proxies=true, "
    "include-other-group=\"Other G\", underlying-proxy=U, external-policy-modifier=\"a=1,b=2\", "
    "foo=bar",
    "G = url-test, A, policy-regex-filter=HK",
    "G = ssid, default=P, cellular=\"Q R\", My Wifi=DIRECT, ssid:Home=X, router:10.0.0.1=Y, "
    "hidden=true",
    "G = subnet, default=P, type:wired=Z, \"odd // name\"=A",
};

TEST(QVPolicyGroupWriter, RoundTripGivesAnEqualObject) {
    for (const char* line : kGroupRoundTrip) {
        auto g = parse(line);
        ASSERT_TRUE(g) << line;
        std::string written = g->toString();
        auto again = parse(written);
        ASSERT_TRUE(again) << line << "\n -> " << written;
        EXPECT_EQ(*g, *again) << line << "\n -> " << written;
        EXPECT_EQ(again->toString(), written);
        auto copy = g->copyAs<QVPolicyGroup>();
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, *g);
    }
}

TEST(QVPolicyGroupWriter, WritesTheDeclaredState) {
    EXPECT_EQ(parse("G = smart, A, B")->toString(), "G = url-test, A, B");
    EXPECT_EQ(parse("G = fallback, A, tolerance=50, hidden=true")->toString(),
              "G = fallback, A, HIDDEN=true, tolerance=50");
    EXPECT_EQ(parse("G = select, A, B, default=Z")->toString(), "G = select, A, B");
    EXPECT_EQ(parse("G = ssid, Home=Q, default=P, cellular=R")->toString(),
              "G = ssid, default=P, cellular=R, \"Home\"=Q");

    auto g = parse("G = url-test, A, B, policy-path=http://p");
    g->applyDefaultURL("http://profile/test");
    g->applyDefaultTimeout(4);
    g->policyPathProviderName = "G-policy-path";
    g->declaredPolicyNames = g->policyNames;
    g->declaredPolicyProviderNames = g->policyProviderNames;
    g->policyNames.push_back("Expanded");
    g->policyProviderNames.push_back("G-policy-path");
    EXPECT_EQ(g->toString(), "G = url-test, A, B, policy-path=http://p");
    auto copy = g->copyAs<QVPolicyGroup>();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->url, "http://profile/test");
    EXPECT_TRUE(copy->urlWasDefaulted);
    EXPECT_EQ(copy->timeout, 4);
    g->timeout = 9;
    EXPECT_EQ(g->toString(), "G = url-test, A, B, timeout=9, policy-path=http://p");

    auto emptied = parse("G = select, A");
    emptied->policyNames.clear();
    EXPECT_EQ(emptied->toString(), "G = select");
    EXPECT_FALSE(emptied->copy());
}

TEST(QVPolicyGroup, OrderedSubnetEntriesFollowTheDictionary) {
    auto g = parse("G = ssid, default=P, A=P1, A=P2, B=Q");
    ASSERT_TRUE(g);
    auto entries = g->orderedSubnetEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->policyName(), "P2");
    EXPECT_EQ(entries[1]->policyName(), "P2");
    g->SSIDPolicy.erase("B");
    g->SSIDPolicy["C"] = "R";
    g->SSIDPolicy["Bb"] = "S";
    entries = g->orderedSubnetEntries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2]->dictionaryKey(), "Bb");
    EXPECT_EQ(entries[3]->dictionaryKey(), "C");
    EXPECT_EQ(g->toString(), "G = ssid, default=P, \"A\"=P2, \"A\"=P2, \"Bb\"=S, \"C\"=R");
}

TEST(QVNetworkSelector, ClassifiesTexts) {
    struct Case {
        const char* in;
        uint64_t kind;
        const char* text;
        const char* value;
    };
    const Case cases[] = {
        {"\"Cafe\"", 0, "Cafe", "Cafe"},
        {"SSID:Home", 0, "SSID:Home", "Home"},
        {"bssid:aa:bb", 1, "BSSID:AA:BB", "AA:BB"},
        {"type:Cellular", 2, "TYPE:CELLULAR", "CELLULAR"},
        {"type:fiber", 4, "type:fiber", ""},
        {"router:fe80::1", 3, "ROUTER:fe80::1", "fe80::1"},
        {"router:gateway", 4, "router:gateway", ""},
        {"default", 4, "default", ""},
        {"LTE:x", 4, "LTE:x", ""},
        {"Home Net", 0, "Home Net", "Home Net"},
    };
    for (auto& c : cases) {
        auto s = QVNetworkSelector::selectorWithString(c.in);
        ASSERT_TRUE(s) << c.in;
        EXPECT_EQ(s->kind, c.kind) << c.in;
        EXPECT_EQ(s->text, c.text) << c.in;
        EXPECT_EQ(s->value, c.value) << c.in;
    }
    EXPECT_FALSE(QVNetworkSelector::selectorWithString("   "));
}

}  // namespace
