#include "QVHost.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVRule.h"

void PrintTo(const QVHost& h, std::ostream* os) { *os << h.toString(); }

namespace {

using Names = std::vector<std::string>;

std::shared_ptr<QVHost> parse(const std::string& line) {
    return QVLine::createWithString<QVHost>(line);
}

TEST(QVHost, ReadsEveryForm) {
    auto a = parse("*.Example.COM = 1.2.3.4, ::1 // fixed");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, QVHostTypeAddresses);
    EXPECT_EQ(a->domain, "*.example.com");
    EXPECT_EQ(a->addresses, (Names{"1.2.3.4", "::1"}));
    EXPECT_FALSE(a->isIPv6);
    EXPECT_TRUE(a->staticRule());

    auto v6 = parse("h = fe80::1");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->isIPv6);
    EXPECT_EQ(v6->addressesOfFamilyIPv6(true), (Names{"fe80::1"}));
    EXPECT_TRUE(v6->addressesOfFamilyIPv6(false).empty());

    auto alias = parse("h = Other.Example");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->type, QVHostTypeAlias);
    EXPECT_EQ(alias->function, "Other.Example");

    auto commaAlias = parse("h = a.example, b.example");
    ASSERT_TRUE(commaAlias);
    EXPECT_EQ(commaAlias->type, QVHostTypeAlias);

    auto server = parse(
        "h = server: 1.1.1.1:53#ecs=1.2.3.0/24,24, tcp://8.8.8.8, bad.name, "
        "tcp://system, force-syslib");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->type, QVHostTypeServer);
    EXPECT_EQ(server->DNSHost, "1.1.1.1:53");
    EXPECT_EQ(server->serverEntries,
              (Names{"1.1.1.1:53#ecs=1.2.3.0/24,24", "tcp://8.8.8.8", "force-syslib"}));

    auto perDomainDoH = parse("h = server:https://dns.example/dns-query, 9.9.9.9");
    ASSERT_TRUE(perDomainDoH);
    EXPECT_EQ(perDomainDoH->type, QVHostTypeDoH);
    EXPECT_TRUE(perDomainDoH->isPerDomainDoH);
    EXPECT_EQ(perDomainDoH->DoHService, "https://dns.example/dns-query");
    EXPECT_EQ(perDomainDoH->toString(), "h = server:https://dns.example/dns-query, 9.9.9.9");

    auto dot = parse("h = dot:DNS.Example");
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->type, QVHostTypeDoT);
    EXPECT_EQ(dot->DoTService, "dns.example");

    auto doh = parse("h = doh:Cloudflare");
    ASSERT_TRUE(doh);
    EXPECT_EQ(doh->DoHService, "cloudflare");
    EXPECT_EQ(doh->toCOMDictionary()["doh"], "CloudFlare");

    auto doq = parse("h = doq:DNS.Example:853");
    ASSERT_TRUE(doq);
    EXPECT_EQ(doq->type, QVHostTypeDoQ);
    EXPECT_EQ(doq->DoQService, "DNS.Example:853");

    auto doh3 = parse("h = doh3:DNS.Example/q");
    ASSERT_TRUE(doh3);
    EXPECT_EQ(doh3->DoH3Service, "DNS.Example/q");

    auto script = parse("h = script:MyScript");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->type, QVHostTypeScript);
    EXPECT_EQ(script->scriptName, "MyScript");

    auto set = parse("rule-set:MySet = 1.2.3.4");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->domain, "RULE-SET:MySet");
    ASSERT_TRUE(set->setRule);
    EXPECT_EQ(set->setRule->oriString, "RULE-SET,MySet,DIRECT");
    EXPECT_TRUE(set->regexContent.empty());
}

TEST(QVHost, Refusals) {
    struct Case {
        const char* line;
        const char* error;  // nullptr: refused without a message
    };
    const Case cases[] = {
        {"nothing", "Host illegal raw=nothing"},
        {"RULE-SET: = 1.2.3.4", "Host set key is invalid raw=RULE-SET: = 1.2.3.4"},
        {"h = 1.2.3.4, name",
         "Host address list has a non-address component raw=h = 1.2.3.4, name"},
        {"h = script:", "Host script binding has no script name raw=h = script:"},
        {"h = doh3:", "DNS config wrong DoH3 server: "},
        {"h = doh:a b|c", "DNS config wrong DoH server: ab|c"},
        {"h = 1.2.3.4:53", nullptr},
        {"h = server:1.1.1.1:0", "Host server list: skipping unusable entry 1.1.1.1:0"},
        {"h = server:1.1.1.1:65536, 1.1.1.1:+53, 1.1.1.1:053",
         "Host server list: skipping unusable entry 1.1.1.1:053"},
        {"h = server:dns.example, tcp://https://x",
         "Host server list: skipping unusable entry "
         "tcp://https://x"},
    };
    for (auto& c : cases) {
        QVHost h;
        EXPECT_FALSE(h.initWithString(c.line)) << c.line;
        EXPECT_FALSE(parse(c.line)) << c.line;
        if (c.error) {
            EXPECT_EQ(h.error.value_or("<none>"), c.error) << c.line;
        } else {
            EXPECT_FALSE(h.error.has_value()) << c.line;
        }
    }
}

TEST(QVHost, ServerEntries) {
    struct Case {
        const char* entry;
        bool ok;
        const char* address;
        int64_t port;
        const char* fragment;  // nullptr: none
    };
    const Case cases[] = {
        {"1.1.1.1", true, "1.1.1.1", 0, nullptr},
        {" 1.1.1.1:5353 #ecs=x ", true, "1.1.1.1", 5353, "ecs=x"},
        {"1.1.1.1 # a b", true, "1.1.1.1", 0, " a b"},
        {"[::1]:53", true, "::1", 53, nullptr},
        {"[::1]:053", true, "::1", 53, nullptr},
        {"[::1]:0", false, "", 0, nullptr},
        {"[]:53", false, "", 0, nullptr},
        {"::1", true, "::1", 0, nullptr},
        {"force-syslib", true, "syslib", 0, nullptr},
        {"System", true, "system", 0, nullptr},
        {"https://Dns.Example/q", true, "https://Dns.Example/q", 0, nullptr},
        {"https://", false, "", 0, nullptr},
        {"dns.example", false, "", 0, nullptr},
        {"1.1.1.1:53:1", false, "", 0, nullptr},
        {"", false, "", 0, nullptr},
    };
    for (auto& c : cases) {
        std::string address;
        int64_t port = -1;
        std::optional<std::string> fragment;
        EXPECT_EQ(QVHost::parseServerEntry(c.entry, &address, &port, &fragment), c.ok) << c.entry;
        if (!c.ok) continue;
        EXPECT_EQ(address, c.address) << c.entry;
        EXPECT_EQ(port, c.port) << c.entry;
        EXPECT_EQ(fragment.has_value(), c.fragment != nullptr) << c.entry;
        if (c.fragment) {
            EXPECT_EQ(*fragment, c.fragment);
        }
    }
}

TEST(QVHost, Matching) {
    auto v4 = parse("*.example.com = 1.2.3.4");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->canHandleQuestion("a.EXAMPLE.com", 1));
    EXPECT_FALSE(v4->canHandleQuestion("a.example.com", 28));
    EXPECT_TRUE(v4->canHandleQuestion("a.example.com", 65));
    EXPECT_FALSE(v4->canHandleQuestion("example.org", 1));
    EXPECT_TRUE(v4->canHandleDomain("a.example.com"));
    EXPECT_FALSE(v4->canHandleDomain("a.EXAMPLE.com"));

    auto alias = parse("a.test = b.test");
    EXPECT_TRUE(alias->canHandleQuestion("a.test", 5));
    EXPECT_FALSE(alias->canHandleQuestion("a.test", 16));

    auto sys = parse("a.test = server:system");
    EXPECT_TRUE(sys->canHandleQuestion("a.test", 16));
    auto plain = parse("a.test = server:1.1.1.1");
    EXPECT_TRUE(plain->canHandleQuestion("a.test", 16));
    auto syslib = parse("a.test = server:syslib");
    EXPECT_FALSE(syslib->canHandleQuestion("a.test", 16));
    EXPECT_TRUE(syslib->canHandleQuestion("a.test", 1));

    // A stand-in for the rule engine's sets (a program with the rule engine
    // installs its own).
    const std::string setRuleText = "DOMAIN-SET,https://sets.example.test/s.txt,DIRECT";
    bool listed = false;
    QVHost::setRuleSetMatcher([&](const QVRule& rule, std::string_view name) {
        return listed && rule.oriString == setRuleText && name == "x.test";
    });
    auto set = parse("DOMAIN-SET:https://sets.example.test/s.txt = 1.2.3.4");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->setRule->type(), QVRuleTypeDomainSet);
    EXPECT_FALSE(set->canHandleQuestion("x.test", 1));
    listed = true;
    EXPECT_TRUE(set->canHandleQuestion("x.test", 1));
    EXPECT_TRUE(set->canHandleDomain("x.test"));
    // Without the rule engine a set entry is read but matches nothing.
    QVHost::setRuleSetMatcher(nullptr);
    EXPECT_FALSE(set->canHandleDomain("x.test"));
    // A domain set is only ever a URL, so the rule grammar refuses the key.
    EXPECT_FALSE(parse("DOMAIN-SET:S = 1.2.3.4"));
}

TEST(QVHost, RoundTrip) {
    const char* lines[] = {
        "*.example.com = 1.2.3.4",
        "h = 1.2.3.4, 5.6.7.8 // two",
        "h = other.example",
        "h = server:1.1.1.1:53#ecs=1.2.3.0/24,24, tcp://8.8.8.8",
        "h = server:https://dns.example/q",
        "h = dot:dns.example",
        "h = doh:google",
        "h = doq:Dns.Example",
        "h = doh3:Dns.Example/q",
        "h = script:S",
        "RULE-SET:MySet = 1.2.3.4",
    };
    for (const char* line : lines) {
        auto h = parse(line);
        ASSERT_TRUE(h) << line;
        auto again = parse(h->toString());
        ASSERT_TRUE(again) << line << " -> " << h->toString();
        EXPECT_EQ(*h, *again) << line;
        auto copy = h->copyAs<QVHost>();
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, *h);
    }
    auto fragments = parse("h = server:1.1.1.1#ecs=1.2.3.0/24, 24&x=1, 2.2.2.2#k=v,3.3.3.3");
    ASSERT_TRUE(fragments);
    EXPECT_EQ(fragments->serverEntries,
              (Names{"1.1.1.1#ecs=1.2.3.0/24,24&x=1", "2.2.2.2#k=v", "3.3.3.3"}));
    // The profile's server-list splitter: white space around the port digits
    // (a tab survives the line grammar) keeps the comma inside the options.
    auto tabbed = parse("h = server:1.1.1.1#ecs=1.2.3.0/24,\t24\t,2.2.2.2");
    ASSERT_TRUE(tabbed);
    EXPECT_EQ(tabbed->serverEntries, (Names{"1.1.1.1#ecs=1.2.3.0/24,\t24", "2.2.2.2"}));
    auto skipped = parse("h = server:bad.name, 1.1.1.1");
    EXPECT_EQ(skipped->toString(), "h = server:1.1.1.1");
}

TEST(QVHost, DictionaryForm) {
    auto h = parse("h = 1.2.3.4, ::1 # c");
    auto d = h->toCOMDictionary();
    EXPECT_EQ(d.size(), 11u);
    EXPECT_EQ(d["ips"], nlohmann::json::array({"1.2.3.4", "::1"}));
    EXPECT_EQ(d["comment"], "c");
    EXPECT_EQ(d["type"], 0);
    QVHost back;
    EXPECT_TRUE(back.initWithCOMDictionary(d));
    EXPECT_EQ(back.addresses, h->addresses);
    EXPECT_EQ(back.domain, "h");
    EXPECT_FALSE(back.regex);
}

}  // namespace
