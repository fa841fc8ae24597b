// The rule engine against a realistic profile, against a naive reference
// matcher over generated lists and sessions, and under concurrent reloads.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "MMDBTestWriter.h"
#include "NetworkIdentityTestSupport.h"
#include "QVConfiguration.h"
#include "QVRuleManager.h"
#include "QVRuleManagerTestSupport.h"
#include "QVRuleProvider.h"
#include "QVRuleSetManager.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;

// Sessions are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- The fixture profile --------------------------------------------------------------

class RuleEngineProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = QVConfiguration::createWithFilePath(
            std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/rules/testdata/rule-engine-profile.conf");
        ASSERT_TRUE(config);
        for (const char* name : {"HK 01", "JP 01", "US 01", "Proxy", "Streaming", "Work"}) {
            factories[name] = registerStandIn(name);
        }
        // The profile's sets as an earlier run left them; their servers
        // are unreachable.
        writeRuleSetCache(folder.path(), "Ads", "ads.example.test\n");
        writeRuleSetCache(folder.path(), kSocialURL,
                          "DOMAIN-SUFFIX,social.example.test\nIP-CIDR,198.51.100.0/24\n");
        writeRuleSetCache(folder.path(), kCDNURL, ".cdn.example.test\n");
        manager = QVRuleManager::create();
        manager->setRuleSetTmp(folder.path());
        manager->reloadWithRules(config->rules, config->ruleProviders);
        ASSERT_TRUE(waitForIdle(*manager->ruleSetManager()));
    }
    std::shared_ptr<QVAdapterFactoryProtocol> factoryNamed(const std::string& policy) {
        if (policy == "DIRECT") return StandInDirectFactory::sharedInstance();
        if (auto reject = StandInRejectFactory::rejectFactoryForPolicyName(policy)) return reject;
        return factories.at(policy);
    }

    static constexpr const char* kSocialURL = "http://127.0.0.1:1/social.list";
    static constexpr const char* kCDNURL = "http://127.0.0.1:1/cdn.txt";

    StandInRegistry<> registry;
    TempDir folder;
    std::shared_ptr<QVConfiguration> config;
    std::map<std::string, std::shared_ptr<QVAdapterFactoryProtocol>> factories;
    std::shared_ptr<QVRuleManager> manager;
};

TEST_F(RuleEngineProfileTest, ConnectionsGetTheRuleATopToBottomReadingGives) {
    ASSERT_EQ(config->rules.size(), 27u);
    struct Case {
        SessionSpec spec;
        std::string rule;
        std::string policy;
        std::string source;
    } cases[] = {
        {{.host = "ads.tracker.example.test"},
         "DOMAIN-SUFFIX,tracker.example.test,REJECT,pre-matching",
         "REJECT",
         "pre-match"},
        {{.host = "quic.example.test", .transport = 2},
         "AND,((PROTOCOL,UDP),(DEST-PORT,443)),REJECT-NO-DROP,pre-matching",
         "REJECT-NO-DROP",
         "pre-match"},
        {{.host = "nas.local"}, "DOMAIN-SUFFIX,local,DIRECT", "DIRECT", "normal"},
        {{.host = "printer.example.test", .ip = "192.168.1.20"},
         "IP-CIDR,192.168.0.0/16,DIRECT",
         "DIRECT",
         "normal"},
        {{.host = "x.example.test", .process = "telegram"},
         "PROCESS-NAME,Telegram,Proxy",
         "Proxy",
         "normal"},
        {{.host = "x.example.test", .processPath = "/opt/work/bin/tool"},
         "PROCESS-PATH,/opt/work/*,Work",
         "Work",
         "normal"},
        {{.host = "x.example.test", .inboundName = "guest"},
         "IN-NAME,guest,Streaming",
         "Streaming",
         "normal"},
        {{.host = "x.example.test", .srcIP = "192.168.50.7"},
         "SRC-IP,192.168.50.0/24,Streaming",
         "Streaming",
         "normal"},
        {{.host = "login.corp.example.test"},
         "DOMAIN,login.corp.example.test,DIRECT",
         "DIRECT",
         "normal"},
        {{.host = "Wiki.Corp.Example.Test"},
         "DOMAIN-SUFFIX,corp.example.test,Work",
         "Work",
         "normal"},
        {{.host = "www.netflix.example.test"},
         "DOMAIN-KEYWORD,netflix,Streaming",
         "Streaming",
         "normal"},
        {{.host = "img.cdn42.example.test"},
         "DOMAIN-WILDCARD,*.cdn??.example.test,Streaming",
         "Streaming",
         "normal"},
        {{.host = "api12.example.test"},
         "DOMAIN-REGEX,^api[0-9]+\\.example\\.test$,Proxy",
         "Proxy",
         "normal"},
        {{.host = "feeds.example.test", .port = 80, .userAgent = "Podcasts/1.0"},
         "USER-AGENT,Podcasts*,Streaming",
         "Streaming",
         "normal"},
        {{.host = "downloads.example.test",
          .port = 80,
          .matchURL = "http://downloads.example.test/os.iso"},
         "URL-REGEX,^http://downloads\\.example\\.test/.*\\.iso$,DIRECT",
         "DIRECT",
         "normal"},
        {{.host = "online.bank.example.test"},
         "OR,((DOMAIN-SUFFIX,bank.example.test),(DOMAIN,pay.example.test)),DIRECT",
         "DIRECT",
         "normal"},
        // The sets answer with their own line and the outer policy.
        {{.host = "ads.example.test"}, "DOMAIN,ads.example.test,REJECT", "REJECT", "domain-set"},
        {{.host = "feed.social.example.test"},
         "DOMAIN-SUFFIX,social.example.test,Proxy",
         "Proxy",
         "rule-set"},
        {{.host = "media.example.test", .ip = "198.51.100.9"},
         "IP-CIDR,198.51.100.0/24,Proxy",
         "Proxy",
         "rule-set"},
        {{.host = "img.cdn.example.test"},
         "DOMAIN-SUFFIX,cdn.example.test,DIRECT",
         "DIRECT",
         "domain-set"},
        {{.host = "media.example.test", .ip = "203.0.113.9"},
         "FINAL,Proxy,dns-failed",
         "Proxy",
         "final"},
        {{.host = "203.0.113.9", .ip = "203.0.113.9", .oriIsIP = true},
         "IP-CIDR,203.0.113.0/24,Streaming,no-resolve",
         "Streaming",
         "normal"},
        {{.host = "v6.example.test", .ip = "2001:db8:77::5"},
         "IP-CIDR,2001:db8:77::/48,Proxy",
         "Proxy",
         "normal"},
        {{.host = "git.example.test", .port = 22}, "DEST-PORT,22,DIRECT", "DIRECT", "normal"},
        {{.host = "x.example.test", .srcPort = 5005}, "SRC-PORT,5000-5010,Work", "Work", "normal"},
        {{.host = "x.example.test", .proxyPort = 6153}, "IN-PORT,6153,Proxy", "Proxy", "normal"},
        {{.host = "intranet"}, "HOSTNAME-TYPE,SIMPLE,DIRECT", "DIRECT", "normal"},
        {{.host = "www.example.test", .port = 8080},
         "NOT,((DEST-PORT,80/443)),Work",
         "Work",
         "normal"},
        {{.host = "www.example.test"}, "FINAL,Proxy,dns-failed", "Proxy", "final"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.spec.host + " " + c.spec.ip + " round " + std::to_string(round));
            auto session = c.spec.make();
            auto answer = manager->ruleOfSession(session);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->toString(), c.rule);
            EXPECT_EQ(answer->direction, c.policy);
            EXPECT_EQ(answer->directionFactory(), factoryNamed(c.policy));
            // The second round is served from the cache, except pre-matching
            // answers (never cached) and final answers (the sentinel).
            std::string source = c.source;
            if (round == 1 &&
                (source == "normal" || source == "rule-set" || source == "domain-set")) {
                source = "cache";
            }
            EXPECT_EQ(answer->matchSource, source);
        }
    }
}

TEST_F(RuleEngineProfileTest, ProfileRuleSetsAndProvidersAreRegistered) {
    auto& sets = *manager->ruleSetManager();
    for (const char* source : {"Ads", kSocialURL, kCDNURL}) {
        auto info = sets._ruleSetInfoForMark(QVRuleSetManager::markForText(source));
        ASSERT_TRUE(info) << source;
        EXPECT_EQ(info->isDomainSet, source != std::string(kSocialURL)) << source;
    }
    // The provider's download failed; its cache from the earlier run serves.
    auto states = manager->ruleProviderStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["last_error"], "rule provider download failed");
    // LAN expands into its ten lines in place of the RULE-SET line.
    EXPECT_EQ(manager->currentRules().size(), 27u - 1 - 1 + 10);
    EXPECT_EQ(manager->preMatchingRules().size(), 2u);
    EXPECT_EQ(manager->publishedFinalRule()->toString(), "FINAL,Proxy,dns-failed");
    EXPECT_TRUE(manager->cacheKeyIncludeSrcIP());
    EXPECT_TRUE(manager->cacheKeyIncludeSrcPort());
    EXPECT_TRUE(manager->cacheKeyIncludeInPort());
}

TEST_F(RuleEngineProfileTest, ResolutionDecisionsOfTheProfile) {
    struct Case {
        std::string domain;
        bool resolve;
    } cases[] = {{"login.corp.example.test", true},
                 {"wiki.corp.example.test", false},
                 {"nas.local", true},
                 {"ads.tracker.example.test", false},
                 {"pay.example.test", true},
                 {"img.cdn.example.test", true},
                 {"feed.social.example.test", false},
                 {"www.example.test", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(manager->domainNeedResolve(c.domain), c.resolve);
        auto session = SessionSpec{.host = c.domain}.make();
        EXPECT_EQ(manager->sessionNeedResolve(session), c.resolve);
    }
}

TEST_F(RuleEngineProfileTest, AModulesRulesComeBeforeTheProfilesAndLeaveNoTrace) {
    manager->insertRulesAtFront(rules({"DOMAIN,runtime.example.test,Work"}));
    auto texts = [](const std::vector<std::shared_ptr<QVRule>>& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r->toString());
        return out;
    };
    const auto ori = texts(manager->oriRules());
    const auto current = texts(manager->currentRules());
    const auto pre = texts(manager->preMatchingRules());
    const std::string final = manager->publishedFinalRule()->toString();

    auto module = QVConfiguration::createWithContent(
        "#!name=Streaming fixes\n"
        "#!arguments=policy:Streaming\n"
        "[Rule]\n"
        "DOMAIN-SUFFIX,wiki.corp.example.test,{{{policy}}}\n"
        "DOMAIN-SUFFIX,ads2.example.test,REJECT-DROP,pre-matching\n"
        "RULE-SET,LAN,Proxy\n"
        "RULE-SET,http://127.0.0.1:1/module.list,Streaming\n");
    ASSERT_TRUE(module);
    // The reader completes every profile with a final rule; a module brings
    // only its own lines.
    std::vector<std::shared_ptr<QVRule>> moduleRules;
    for (const auto& r : module->rules) {
        if (r->type() != QVRuleTypeFinal) moduleRules.push_back(r);
    }
    ASSERT_EQ(moduleRules.size(), 4u);
    manager->insertRulesBeforeConfiguration(moduleRules);
    // After the front rule, ahead of the profile's own rules.
    EXPECT_EQ(manager->currentRules()[1]->toString(),
              "DOMAIN-SUFFIX,wiki.corp.example.test,Streaming");
    auto session = SessionSpec{.host = "a.wiki.corp.example.test"}.make();
    EXPECT_EQ(manager->ruleOfSession(session)->direction, "Streaming");
    auto lan = SessionSpec{.host = "printer.example.test", .ip = "10.0.0.7"}.make();
    EXPECT_EQ(manager->ruleOfSession(lan)->direction, "Proxy");

    for (const auto& rule : moduleRules) manager->removeRule(rule);
    EXPECT_EQ(texts(manager->oriRules()), ori);
    EXPECT_EQ(texts(manager->currentRules()), current);
    EXPECT_EQ(texts(manager->preMatchingRules()), pre);
    EXPECT_EQ(manager->publishedFinalRule()->toString(), final);
    auto again = SessionSpec{.host = "a.wiki.corp.example.test"}.make();
    EXPECT_EQ(manager->ruleOfSession(again)->direction, "Work");
    ASSERT_TRUE(waitForIdle(*manager->ruleSetManager()));
    auto social = SessionSpec{.host = "feed.social.example.test"}.make();
    EXPECT_EQ(manager->ruleOfSession(social)->direction, "Proxy");
}

// ---- Differential: the engine against a naive walk -----------------------------------

// A script table whose verdicts depend only on the session.
bool differentialScript(const std::string& name, const QVConnectSession& session, uint64_t* action,
                        nlohmann::json* result) {
    *action = 1;
    if (name == "ssh-port") {
        (*result)["matched"] = session.port == 22;
    } else if (name == "long-host") {
        (*result)["matched"] = session.host().size() > 20;
    } else if (name == "bad-action") {
        *action = 2;
        (*result)["matched"] = true;
    } else {
        return false;
    }
    return true;
}

struct Expected {
    std::string rule;
    std::string source;
};

// The answer of a plain top-to-bottom reading of the given rules.
Expected referenceAnswer(const std::vector<std::shared_ptr<QVRule>>& given,
                         const QVConnectSession& session) {
    std::string finalText = "FINAL,DIRECT";
    for (const auto& r : given) {
        if (r->type() == QVRuleTypeFinal) finalText = r->toString();
    }
    auto runs = [&](const QVRule& r) {
        uint64_t action = 0;
        nlohmann::json result;
        if (!differentialScript(r.content(), session, &action, &result)) return false;
        return action != 0 && action != 2 && action != 3 && result.value("matched", false);
    };
    std::set<const QVRule*> ran;
    for (const auto& r : given) {
        if (!r->preMatching()) continue;
        if (r->type() == QVRuleTypeScript) {
            if (runs(*r)) return {r->toString(), "pre-match"};
            ran.insert(r.get());
        } else if (r->canHandleSession(session)) {
            return {r->toString(), "pre-match"};
        }
    }
    for (const auto& r : given) {
        const uint64_t type = r->type();
        if (type == QVRuleTypeFinal || type == QVRuleTypeRuleSet || type == QVRuleTypeDomainSet) {
            continue;  // no set has lines
        }
        if (!r->canHandleSession(session)) continue;
        if (type != QVRuleTypeScript) return {r->toString(), "normal"};
        if (r->content().empty()) return {r->toString(), "script"};
        if (ran.count(r.get())) continue;
        if (runs(*r)) return {r->toString(), "script"};
    }
    return {finalText, "final"};
}

class Generator {
public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random_)];
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    std::string policy() { return pick<std::string>({"Proxy", "Media", "DIRECT", "Backup"}); }

    std::string domain() {
        return pick<std::string>({"", "www.", "api.", "img.", "m.", "a.b."}) +
               pick<std::string>({"example.com", "shop.example.com", "video.test", "cdn.video.test",
                                  "c.d.test", "corp.internal", "local", "apple.com",
                                  "netflix.test"});
    }

    std::string simpleLine(bool withPolicy) {
        static const std::vector<std::string> kinds = {
            "DOMAIN",        "DOMAIN-SUFFIX", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-WILDCARD",
            "DOMAIN-REGEX",  "IP-CIDR",       "IP-CIDR",       "IP-CIDR6",       "SRC-IP",
            "DEST-PORT",     "SRC-PORT",      "IN-PORT",       "PROCESS-NAME",   "PROCESS-PATH",
            "PROTOCOL",      "IN-TYPE",       "IN-NAME",       "IN-USER",        "SUBNET",
            "HOSTNAME-TYPE", "USER-AGENT",    "URL-REGEX",     "GEOIP"};
        const std::string kind = pick(kinds);
        std::string value;
        std::string options;
        if (kind == "DOMAIN" || kind == "DOMAIN-SUFFIX") {
            value = domain();
            if (chance(0.1)) value[0] = char(std::toupper(value[0]));
            if (chance(0.1)) options = ",extended-matching";
        } else if (kind == "DOMAIN-KEYWORD") {
            value = pick<std::string>(
                {"shop", "video", "cdn", "ex", "a.b", "corp", "apple", "e", "netflix"});
        } else if (kind == "DOMAIN-WILDCARD") {
            value = pick<std::string>({"*.example.com", "api.*.test", "?.c.d.test", "*video*",
                                       "*.SHOP.example.com", "*example.com", "a.b.*",
                                       "*.cdn??.video.test"});
        } else if (kind == "DOMAIN-REGEX") {
            value = pick<std::string>({"^.*\\.video\\.test$", "shop\\d*", "^api\\.",
                                       "[a-z]+\\.c\\.d\\.test", "^(www|api)\\.example\\.com$",
                                       "\\w+\\.example\\.com$", "x{0,3}\\.?video\\.test",
                                       "img\\.example\\.co[m]", "^.*\\.EXAMPLE\\.com$",
                                       "(shop|m)\\.example\\.com", ".*\\Qexample.com\\E"});
        } else if (kind == "IP-CIDR") {
            value =
                pick<std::string>({"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "192.168.0.0/16",
                                   "172.16.0.0/12", "8.8.8.8/32", "1.2.3.0/25", "1.2.3.128/25"});
            if (chance(0.3)) options = ",no-resolve";
        } else if (kind == "IP-CIDR6") {
            value = pick<std::string>(
                {"2001:db8::/32", "2001:db8:1::/48", "fe80::/10", "2001:db8::1/128"});
            if (chance(0.3)) options = ",no-resolve";
        } else if (kind == "SRC-IP") {
            value = pick<std::string>({"192.168.1.10", "172.31.0.0/16", "10.0.0.0/8"});
        } else if (kind == "DEST-PORT") {
            value = pick<std::string>({"22", "993/995", "8000-8100", ">=60000", "0"});
        } else if (kind == "SRC-PORT") {
            value = pick<std::string>({"50000", "1000-2000", "50000-50010"});
        } else if (kind == "IN-PORT") {
            value = pick<std::string>({"6153", "7890/6153"});
        } else if (kind == "PROCESS-NAME") {
            value = pick<std::string>({"curl", "Safari", "com.apple.WebKit.Networking", "*chrome*",
                                       "chrom?um", "Telegram"});
        } else if (kind == "PROCESS-PATH") {
            value = pick<std::string>({"/usr/bin/*", "/Applications/*/Safari"});
        } else if (kind == "PROTOCOL") {
            value = pick<std::string>({"HTTPS", "UDP", "QUIC", "HTTP"});
        } else if (kind == "IN-TYPE") {
            value = pick<std::string>({"HTTP", "SOCKS5/TUN"});
        } else if (kind == "IN-NAME") {
            value = pick<std::string>({"lan", "guest"});
        } else if (kind == "IN-USER") {
            value = pick<std::string>({"alice", "alice/bob"});
        } else if (kind == "SUBNET") {
            value =
                pick<std::string>({"SSID:Home", "SSID:Office", "TYPE:WIRED", "ROUTER:10.0.0.1"});
        } else if (kind == "HOSTNAME-TYPE") {
            value = pick<std::string>({"SIMPLE", "IPV6"});
        } else if (kind == "USER-AGENT") {
            value = pick<std::string>({"curl*", "*Safari*", "Podcasts*"});
        } else if (kind == "URL-REGEX") {
            value = pick<std::string>({"^http://api\\.", "\\.iso$"});
        } else {
            value = pick<std::string>({"US", "CN"});
        }
        std::string line = kind + "," + value;
        if (withPolicy) line += "," + policy();
        return line + options;
    }

    std::string logicalLine(int depth) {
        auto sub = [&] {
            return depth < 2 && chance(0.2) ? logicalLine(depth + 1) : simpleLine(false);
        };
        // A negation at the top would match nearly every session.
        std::string kind = depth == 0 ? pick<std::string>({"AND", "AND", "OR"})
                                      : pick<std::string>({"AND", "OR", "NOT"});
        std::string inner = kind == "NOT" ? "(" + sub() + ")" : "(" + sub() + "),(" + sub() + ")";
        if (kind != "NOT" && chance(0.3)) inner += ",(" + sub() + ")";
        std::string text = kind + ",(" + inner + ")";
        if (depth == 0) text += "," + policy();
        return text;
    }

    std::vector<std::shared_ptr<QVRule>> ruleList(size_t count, bool pureDomain) {
        std::vector<std::shared_ptr<QVRule>> list;
        while (list.size() < count) {
            std::string line;
            const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
            if (pureDomain) {
                line = std::string(chance(0.5) ? "DOMAIN," : "DOMAIN-SUFFIX,") + domain() + "," +
                       policy();
            } else if (roll < 0.70) {
                line = simpleLine(true);
            } else if (roll < 0.82) {
                line = logicalLine(0);
            } else if (roll < 0.90) {
                line = "SCRIPT," +
                       pick<std::string>({"ssh-port", "long-host", "bad-action", "missing"}) + "," +
                       policy();
            } else if (roll < 0.93) {
                line = "RULE-SET,http://127.0.0.1:1/" + std::to_string(list.size()) + ".list," +
                       policy();
            } else if (roll < 0.95) {
                line = chance(0.3) ? "SCRIPT,ssh-port,REJECT,pre-matching"
                                   : "DOMAIN-SUFFIX," + domain() + ",REJECT,pre-matching";
            } else {
                line = "FINAL," + policy();
            }
            if (auto made = QVRule::create(line)) list.push_back(std::move(made));
        }
        return list;
    }

    // A profile-sized list: numbered names, keywords and address blocks that
    // each fit few sessions, with every hundredth rule drawn from the mixed
    // kinds above (the numbered names hold none of their keywords, so deep
    // rules are reached). `suffixes` and `names` receive the numbered values.
    std::vector<std::shared_ptr<QVRule>> largeRuleList(size_t count,
                                                       std::vector<std::string>& suffixes,
                                                       std::vector<std::string>& names) {
        std::vector<std::shared_ptr<QVRule>> list;
        list.reserve(count);
        for (size_t i = 0; list.size() < count; ++i) {
            const std::string n = std::to_string(i);
            std::string line;
            const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
            if (i % 100 == 99) {
                line = simpleLine(true);
            } else if (roll < 0.45) {
                suffixes.push_back("n" + n + ".lrg.qq");
                line = "DOMAIN-SUFFIX," + suffixes.back() + "," + policy();
            } else if (roll < 0.65) {
                names.push_back("h" + n + ".lrg.qq");
                line = "DOMAIN," + names.back() + "," + policy();
            } else if (roll < 0.70) {
                line = "DOMAIN-KEYWORD,kw" + n + "z," + policy();
            } else {
                line = "IP-CIDR,100." + std::to_string(64 + i % 64) + "." +
                       std::to_string((i / 64) % 256) + ".0/" + pick<std::string>({"24", "28"}) +
                       "," + policy() + (chance(0.3) ? ",no-resolve" : "");
            }
            if (auto made = QVRule::create(line)) list.push_back(std::move(made));
        }
        return list;
    }

    // Sessions for `largeRuleList`: under a numbered suffix, on a numbered
    // name, holding a keyword, inside a block, or any session of the mix.
    SessionSpec largeSession(const std::vector<std::string>& suffixes,
                             const std::vector<std::string>& names) {
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        auto index = [&](size_t size) {
            return std::uniform_int_distribution<size_t>(0, size - 1)(random_);
        };
        if (roll >= 0.7) return session();
        // Plain fields that none of the mixed rules asks for.
        SessionSpec spec{.port = 443, .srcIP = "", .srcPort = 40000, .proxyPort = 6152};
        if (roll < 0.3) {
            spec.host = "x." + suffixes[index(suffixes.size())];
        } else if (roll < 0.45) {
            spec.host = names[index(names.size())];
        } else if (roll < 0.5) {
            spec.host = "akw" + std::to_string(index(120000)) + "z.lrg.qq";
        } else {
            const size_t i = index(120000);
            spec.ip = "100." + std::to_string(64 + i % 64) + "." + std::to_string((i / 64) % 256) +
                      "." + std::to_string(index(256));
            spec.host = spec.ip;
            spec.oriIsIP = true;
            spec.ipFromDestination = true;
        }
        return spec;
    }

    SessionSpec session() {
        SessionSpec spec;
        auto maybe = [&](const std::vector<std::string>& values) {
            return chance(0.25) ? pick(values) : std::string();
        };
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        spec.ip = pick<std::string>({"", "", "", "10.1.2.3", "10.9.9.9", "192.168.1.1",
                                     "172.20.0.5", "8.8.8.8", "1.2.3.100", "1.2.3.200", "9.9.9.9",
                                     "2001:db8::1", "2001:db8:1::5", "fe80::1", "2001:db9::1",
                                     "::ffff:10.1.2.3", "bogus"});
        if (roll < 0.15 && !spec.ip.empty()) {
            spec.host = spec.ip;
            spec.oriIsIP = true;
            spec.ipFromDestination = true;
        } else if (roll < 0.2) {
            spec.host =
                pick<std::string>({"", "intranet", "printer", "c.d.test.", "EXAMPLE.COM",
                                   "\xC5\xBFhop.example.com", "x_y.video.test", "a.example.com\n"});
        } else if (roll < 0.55) {
            spec.host = pick<std::string>({"", "www.", "mail."}) +
                        pick<std::string>({"unrelated.org", "foo.bar.net", "videos.tv",
                                           "examples.com", "d.test"});
            spec.ipFromDestination = chance(0.1);
        } else {
            spec.host = domain();
            spec.ipFromDestination = chance(0.1);
        }
        spec.port = pick<int64_t>({443, 443, 443, 8080, 12345, 993, 22, 8050, 60001, 0});
        spec.srcIP = maybe({"192.168.1.10", "10.0.0.2", "172.31.0.9"});
        spec.srcPort = pick<int64_t>({50000, 1500, 50005, 61000, 40000, 40001, 40002, 40003});
        spec.proxyPort = pick<int64_t>({6152, 6152, 6152, 6153, 7890});
        spec.process =
            maybe({"curl", "CURL", "safari", "Safari", "chromium", "com.apple.WebKit.Networking",
                   "\xC5\xBF"
                   "afari",
                   "Google_Chrome", "telegram"});
        spec.processPath = maybe({"/usr/bin/curl", "/Applications/X/Safari"});
        spec.protocol = maybe({"http", "tls", "quic"});
        spec.transport = chance(0.15) ? 2 : 1;
        spec.inboundType = maybe({"HTTP", "SOCKS5", "TUN"});
        spec.inboundName = maybe({"lan", "guest"});
        spec.inboundUser = maybe({"alice", "bob"});
        if (chance(0.2)) {
            spec.hostField = pick<std::string>(
                {"www.example.com", "API.video.test:8080", "[2001:db8::1]:443", "other.test"});
            spec.userAgent = pick<std::string>({"curl/8.0", "Mozilla/5.0 Safari/605", ""});
        }
        if (chance(0.2)) spec.matchURL = "http://api.example.com/os.iso";
        return spec;
    }

private:
    std::mt19937_64 random_;
};

class RuleEngineDifferentialTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        for (const char* name : {"Proxy", "Media", "Backup"}) registerStandIn(name);
        identity->set(QVNetworkIdentity::identityWithKind(QVNetworkKindWiFi, "Cafe",
                                                          "aa:bb:cc:dd:ee:ff", "192.168.1.1"));
    }

    StandInRegistry<> registry;
    identitytest::ScopedNetworkIdentity identity;
};

TEST_P(RuleEngineDifferentialTest, EngineAnswersEqualANaiveWalk) {
    const int variant = GetParam();
    Generator generate(0x5eed0000u + uint64_t(variant));
    const bool pureDomain = variant == 2;
    // Variant 4 is a profile-sized list; each of its sessions costs the
    // reference a walk of all of it, so it asks fewer.
    const bool large = variant == 4;
    const size_t ruleCount = large          ? 100000
                             : variant == 0 ? 60
                             : variant == 3 ? 20
                             : variant == 1 ? 400
                                            : 300;
    const int sessionCount = large ? 300 : 1500;
    std::vector<std::string> suffixes;
    std::vector<std::string> names;
    auto given = large ? generate.largeRuleList(ruleCount, suffixes, names)
                       : generate.ruleList(ruleCount, pureDomain);
    ScriptTable scripts(differentialScript);
    auto manager = QVRuleManager::create();
    manager->setRuleSetTmp("/nonexistent/rule_sets");
    manager->reloadWithRules(given);
    EXPECT_EQ(manager->matchState()->matchPlan() != nullptr, pureDomain);

    size_t finals = 0;
    size_t hits = 0;
    std::map<std::string, int> answered;
    for (int i = 0; i < sessionCount; ++i) {
        const SessionSpec spec =
            large ? generate.largeSession(suffixes, names) : generate.session();
        auto reference = spec.make();
        identity->populateSession(&reference);
        const Expected expected = referenceAnswer(given, reference);
        SCOPED_TRACE("session " + std::to_string(i) + " host=" + spec.host + " ip=" + spec.ip +
                     " expected " + expected.rule);
        auto dry = spec.make();
        auto dryAnswer = manager->dryRunRuleOfSession(dry, true);
        ASSERT_TRUE(dryAnswer);
        ASSERT_EQ(dryAnswer->toString(), expected.rule);
        ASSERT_EQ(dryAnswer->matchSource, expected.source);
        // The cached path agrees too, including on a second ask.
        for (int ask = 0; ask < 2; ++ask) {
            auto session = spec.make();
            auto answer = manager->ruleOfSession(session);
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->toString(), expected.rule);
            if (answer->matchSource == "cache") {
                ++hits;
                ASSERT_TRUE(expected.source == "normal" || expected.source == "script");
            } else {
                ASSERT_EQ(answer->matchSource, expected.source);
            }
        }
        if (expected.source == "final") ++finals;
        ++answered[expected.rule];
    }
    // The generated lists must exercise many rules, the cache and (where the
    // list is short or plain) the final rule.
    EXPECT_GT(answered.size(), std::min<size_t>(large ? 60 : 15, ruleCount / 2));
    EXPECT_GT(hits, large ? 40u : 100u);
    if (large) {
        // Most answers must be the numbered rules spread over the whole list.
        size_t numbered = 0;
        for (const auto& [rule, count] : answered) {
            numbered += rule.find(".lrg.qq") != std::string::npos ||
                        rule.find("kw") != std::string::npos || rule.rfind("IP-CIDR,100.", 0) == 0;
        }
        EXPECT_GT(numbered, 100u);
    }
    if (variant >= 2) {
        EXPECT_GT(finals, 20u);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, RuleEngineDifferentialTest, ::testing::Values(0, 1, 2, 3, 4));

// ---- Concurrent evaluation during reloads ------------------------------------------------

TEST(RuleEngineConcurrencyTest, EvaluationsDuringReloadsAnswerFromOneListOrTheOther) {
    StandInRegistry<> registry;
    registerStandIn("Proxy");
    registerStandIn("Media");
    auto manager = QVRuleManager::create();
    const auto listA = rules({"DOMAIN-SUFFIX,a.test,Proxy", "IP-CIDR,10.0.0.0/8,Proxy"});
    const auto listB =
        rules({"DOMAIN-SUFFIX,a.test,Media", "IP-CIDR,10.0.0.0/8,Media", "DEST-PORT,443,Media"});
    manager->reloadWithRules(listA);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> evaluations{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&, t] {
            const std::vector<SessionSpec> specs = {{.host = "x.a.test"},
                                                    {.host = "b.test", .ip = "10.1.1.1"},
                                                    {.host = "b.test", .port = 8443},
                                                    {.host = "b.test", .port = 443}};
            for (size_t i = t; !stop.load(); ++i) {
                auto session = specs[i % specs.size()].make();
                auto answer = manager->ruleOfSession(session);
                const std::string policy = answer ? answer->direction : "<none>";
                bool allowed = false;
                switch (i % 4) {
                    case 0:
                    case 1:
                        allowed = policy == "Proxy" || policy == "Media";
                        break;
                    case 2:
                        allowed = policy == "DIRECT";
                        break;
                    default:
                        allowed = policy == "DIRECT" || policy == "Media";
                        break;
                }
                if (!allowed) ++wrong;
                ++evaluations;
            }
        });
    }
    for (int i = 0; i < 200; ++i) manager->reloadWithRules(i % 2 ? listA : listB);
    manager->reloadWithRules(listB);
    stop = true;
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(evaluations.load(), 0);
    // Once the last reload is done, nothing of list A is served any more.
    for (const SessionSpec& spec :
         {SessionSpec{.host = "x.a.test"}, SessionSpec{.host = "b.test", .ip = "10.1.1.1"}}) {
        auto session = spec.make();
        EXPECT_EQ(manager->ruleOfSession(session)->direction, "Media");
    }
}

}  // namespace
