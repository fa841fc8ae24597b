#pragma once
// Generated rule sets, domain sets and sessions for the differential test and
// the benchmarks, with the reference answer: a plain walk over the same lines
// in file order. Only tests and benchmarks include it.
//
// The walk takes each line in turn, parses it as the set's readers do, and
// tries it on every session it could concern that has no answer yet: sessions
// are grouped by host, by each parent domain of the host, by address under
// each prefix length and by country, so the walk costs one pass over the
// lines rather than one per session. Whether a line matches is decided by the
// line's own rule, never by the grouping.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "MMDBTestWriter.h"
#include "QVConnectSession.h"
#include "QVGEOIP.h"
#include "QVRule.h"
#include "cidr_addr.h"

namespace qv::test {

struct RuleSetCorpus {
    std::string ruleSetText;
    std::string domainSetText;
    std::vector<QVConnectSession> sessions;
    // Country fixture: network → ISO code.
    std::vector<std::pair<std::string, std::string>> countryNetworks;

    bool writeCountryDatabase(const std::string& path) const {
        MMDBTestWriter writer("GeoLite2-Country");
        for (const auto& [network, code] : countryNetworks) {
            writer.insert(network, MMDBMap{{"country", MMDBMap{{"iso_code", code}}}});
        }
        return writer.writeFile(path);
    }
};

// `keywordLines` DOMAIN-KEYWORD lines are spread through the rule set; the
// rest is DOMAIN, DOMAIN-SUFFIX, IP-CIDR, IP-CIDR6 and GEOIP lines with some
// comments, blank lines, duplicates and odd spellings.
inline RuleSetCorpus makeRuleSetCorpus(size_t ruleLines, size_t keywordLines, size_t domainNames,
                                       size_t sessionCount, uint32_t seed) {
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return size_t(random() % n); };
    auto chance = [&](double p) {
        return std::uniform_real_distribution<double>(0, 1)(random) < p;
    };

    static const char* kTLDs[] = {"test", "example", "invalid", "lan", "corp"};
    static const char* kCountries[] = {"US", "DE", "JP", "FR", "BR", "IN", "AU", "CA", "SE", "KR"};
    auto label = [&] {
        static const char* kSyllables[] = {"al", "be", "co", "da", "el", "fo", "ga", "hi",
                                           "io", "ju", "ka", "lo", "mu", "ne", "or", "pa"};
        std::string out;
        const size_t parts = 1 + below(3);
        for (size_t i = 0; i < parts; ++i) out += kSyllables[below(16)];
        if (chance(0.3)) out += std::to_string(below(1000));
        return out;
    };
    auto domain = [&] {
        std::string out = label();
        const size_t depth = below(3);
        for (size_t i = 0; i < depth; ++i) out = label() + "." + out;
        return out + "." + kTLDs[below(5)];
    };
    auto mixedCase = [&](std::string text) {
        if (chance(0.1)) {
            for (auto& c : text) {
                if (chance(0.5)) c = char(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return text;
    };

    RuleSetCorpus corpus;
    // Countries own /16 networks of 100.64.0.0/10 and a few IPv6 blocks.
    for (size_t i = 0; i < 40; ++i) {
        corpus.countryNetworks.emplace_back("100." + std::to_string(64 + i) + ".0.0/16",
                                            kCountries[i % 10]);
    }
    corpus.countryNetworks.emplace_back("2001:db8:c000::/40", "JP");

    struct V4 {
        uint32_t address;
        int prefix;
    };
    struct V6 {
        uint8_t bytes[16];
        int prefix;
    };
    std::vector<std::string> exact, suffixes, keywords;
    std::vector<V4> v4;
    std::vector<V6> v6;
    const int v4Lengths[] = {16, 20, 24, 24, 28, 32};
    const int v6Lengths[] = {32, 48, 56, 64, 128};
    auto v4Text = [](uint32_t address) {
        in_addr a{htonl(address)};
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        return std::string(text);
    };
    auto v6Text = [](const uint8_t* bytes) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, bytes, text, sizeof text);
        return std::string(text);
    };

    std::string& rules = corpus.ruleSetText;
    rules.reserve(ruleLines * 32);
    const double keywordShare = ruleLines ? double(keywordLines) / double(ruleLines) : 0;
    for (size_t n = 0; n < ruleLines; ++n) {
        const double roll = std::uniform_real_distribution<double>(0, 1)(random);
        if (chance(keywordShare)) {
            keywords.push_back("kw" + label() + std::to_string(below(100)));
            rules += "DOMAIN-KEYWORD," + keywords.back() + "\n";
        } else if (roll < 0.01) {
            rules += chance(0.5) ? "# " + domain() + "\n" : "\n";
        } else if (roll < 0.02 && !exact.empty()) {
            rules += "DOMAIN," + exact[below(exact.size())] + "\n";  // a duplicate
        } else if (roll < 0.32) {
            exact.push_back(domain());
            rules += "DOMAIN," + mixedCase(exact.back()) + "\n";
        } else if (roll < 0.62) {
            suffixes.push_back(domain());
            const char* prefix = chance(0.05) ? "." : (chance(0.05) ? "+." : "");
            rules += "DOMAIN-SUFFIX," + std::string(prefix) + mixedCase(suffixes.back()) + "\n";
        } else if (roll < 0.82) {
            V4 block{uint32_t(random()), chance(0.001) ? 10 : v4Lengths[below(6)]};
            if (chance(0.9))
                block.address &= block.prefix ? ~uint32_t(0) << (32 - block.prefix) : 0;
            v4.push_back(block);
            rules += "IP-CIDR," + v4Text(block.address) + "/" + std::to_string(block.prefix) +
                     (chance(0.2) ? ",no-resolve" : "") + "\n";
        } else if (roll < 0.83 && !v4.empty()) {
            // A network listed again, with or without no-resolve: several
            // lines under one key.
            const V4& block = v4[below(v4.size())];
            rules += "IP-CIDR," + v4Text(block.address) + "/" + std::to_string(block.prefix) +
                     (chance(0.7) ? ",no-resolve" : "") + "\n";
        } else if (roll < 0.997) {
            V6 block{};
            block.bytes[0] = 0x20;
            block.bytes[1] = 0x01;
            for (int i = 2; i < 16; ++i) block.bytes[i] = uint8_t(random());
            block.prefix = v6Lengths[below(5)];
            for (int bit = block.prefix; bit < 128; ++bit) {
                block.bytes[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
            }
            v6.push_back(block);
            rules += std::string(chance(0.5) ? "IP-CIDR6," : "IP-CIDR,") + v6Text(block.bytes) +
                     "/" + std::to_string(block.prefix) + "\n";
        } else {
            std::string code = kCountries[below(10)];
            if (chance(0.3)) std::transform(code.begin(), code.end(), code.begin(), ::tolower);
            rules += "GEOIP," + code + (chance(0.5) ? ",no-resolve" : "") + "\n";
        }
    }

    std::vector<std::string> listedNames;
    std::string& names = corpus.domainSetText;
    names.reserve(domainNames * 24);
    for (size_t n = 0; n < domainNames; ++n) {
        std::string name = domain();
        listedNames.push_back(name);
        const double roll = std::uniform_real_distribution<double>(0, 1)(random);
        if (roll < 0.45) {
            names += "." + name + "\n";
        } else if (roll < 0.5) {
            names += "+." + name + "\n";
        } else if (roll < 0.505) {
            names += "# " + name + "\n";
        } else {
            names += mixedCase(name) + "\n";
        }
    }

    auto pick = [&](const std::vector<std::string>& list) {
        return list.empty() ? domain() : list[below(list.size())];
    };
    corpus.sessions.reserve(sessionCount);
    for (size_t n = 0; n < sessionCount; ++n) {
        QVConnectSession session;
        session.port = chance(0.5) ? 443 : 80;
        const double roll = std::uniform_real_distribution<double>(0, 1)(random);
        std::string host;
        if (roll < 0.2) {
            host = pick(exact);
        } else if (roll < 0.4) {
            host = (chance(0.7) ? label() + "." : "") + pick(suffixes);
        } else if (roll < 0.45 && !keywords.empty()) {
            host = label() + keywords[below(keywords.size())] + "." + kTLDs[below(5)];
        } else if (roll < 0.7) {
            host = (chance(0.5) ? label() + "." : "") + pick(listedNames);
        } else {
            host = domain();
        }
        const double ipRoll = std::uniform_real_distribution<double>(0, 1)(random);
        std::string ip;
        if (ipRoll < 0.25 && !v4.empty()) {
            const V4& block = v4[below(v4.size())];
            const uint32_t hostBits = block.prefix == 32 ? 0 : uint32_t(random()) >> block.prefix;
            const uint32_t mask = block.prefix ? ~uint32_t(0) << (32 - block.prefix) : 0;
            ip = v4Text((block.address & mask) | hostBits);
        } else if (ipRoll < 0.4 && !v6.empty()) {
            V6 address = v6[below(v6.size())];
            for (int bit = address.prefix; bit < 128; ++bit) {
                if (chance(0.5)) address.bytes[bit / 8] |= uint8_t(0x80 >> (bit % 8));
            }
            ip = v6Text(address.bytes);
        } else if (ipRoll < 0.55) {
            ip = "100." + std::to_string(64 + below(48)) + "." + std::to_string(below(256)) + "." +
                 std::to_string(below(256));
        } else if (ipRoll < 0.8) {
            ip = v4Text(uint32_t(random()));
        }
        if (!ip.empty() && chance(0.1)) {
            session.setHost(ip);
            session.oriIsIP = true;
            session.ipAddressFromDestination = true;
        } else {
            session.setHost(host);
        }
        session.ipAddress = ip;
        corpus.sessions.push_back(std::move(session));
    }
    return corpus;
}

// The plain walk: for each session, the rule of the first line in file order
// that `accept` takes (nullptr for none). `domainSet` reads the lines as
// domain-set entries.
inline std::vector<std::shared_ptr<QVRule>> plainWalkAnswers(
    const std::string& text, bool domainSet, const std::vector<QVConnectSession>& sessions,
    const std::function<bool(const QVRule&, const QVConnectSession&)>& accept) {
    std::vector<std::shared_ptr<QVRule>> answers(sessions.size());
    // Sessions by host, by each parent domain of the host, by country and by
    // address under each prefix length.
    std::unordered_map<std::string, std::vector<uint32_t>> byHost, bySuffix, byCountry;
    std::map<std::tuple<int, int, std::string>, std::vector<uint32_t>> byNetwork;
    std::set<std::pair<int, int>> lengths;  // (family, prefix) seen in the text
    std::vector<std::shared_ptr<QVRule>> parsed;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.size() < 3 || line.starts_with("#") || line.starts_with("//")) continue;
        auto rule = domainSet ? QVRule::createWithFastDomainSetValue(line, "Proxy")
                              : QVRule::createWithFastString(line, "Proxy");
        if (!rule) continue;
        if (rule->type() == QVRuleTypeIPCIDR && rule->ipcidr()) {
            lengths.insert(
                {cidr_addr_family(rule->ipcidr()), cidr_addr_prefix_length(rule->ipcidr())});
        }
        parsed.push_back(std::move(rule));
    }
    auto maskedKey = [](const uint8_t* bytes, size_t count, int prefix) {
        std::string key(reinterpret_cast<const char*>(bytes), count);
        for (size_t i = 0; i < count; ++i) {
            const int bits = std::clamp(prefix - int(i * 8), 0, 8);
            key[i] = char(uint8_t(key[i]) & (bits ? uint8_t(0xFF << (8 - bits)) : 0));
        }
        return key;
    };
    for (uint32_t i = 0; i < sessions.size(); ++i) {
        const auto& session = sessions[i];
        std::string_view host = session.host();
        if (!host.empty()) {
            byHost[std::string(host)].push_back(i);
            while (true) {
                bySuffix[std::string(host)].push_back(i);
                const size_t dot = host.find('.');
                if (dot == std::string_view::npos || dot + 1 >= host.size()) break;
                host.remove_prefix(dot + 1);
            }
        }
        if (session.ipAddress.empty()) continue;
        const auto country = QVGEOIP::sharedInstance().lookupCountryCode(session.ipAddress);
        byCountry[country ? *country : "UNKNOWN"].push_back(i);
        uint8_t bytes[16];
        int family = 0;
        if (inet_pton(AF_INET, session.ipAddress.c_str(), bytes) == 1) {
            family = CIDR_ADDR_IPV4;
        } else if (inet_pton(AF_INET6, session.ipAddress.c_str(), bytes) == 1) {
            family = CIDR_ADDR_IPV6;
        }
        for (const auto& [blockFamily, prefix] : lengths) {
            if (blockFamily != family) continue;
            byNetwork[{family, prefix, maskedKey(bytes, family == CIDR_ADDR_IPV4 ? 4 : 16, prefix)}]
                .push_back(i);
        }
    }
    auto lower = [](std::string text) {
        for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    auto tryOn = [&](const std::shared_ptr<QVRule>& rule, const std::vector<uint32_t>& group) {
        for (uint32_t i : group) {
            if (!answers[i] && accept(*rule, sessions[i])) answers[i] = rule;
        }
    };
    std::vector<uint32_t> all(sessions.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    for (const auto& rule : parsed) {
        std::string content = lower(rule->content());
        switch (rule->type()) {
            case QVRuleTypeDomain:
            case QVRuleTypeDomainSuffix: {
                for (const char* prefix : {"+.", "."}) {
                    if (content.starts_with(prefix)) {
                        content.erase(0, std::string_view(prefix).size());
                        break;
                    }
                }
                auto& index = rule->type() == QVRuleTypeDomain ? byHost : bySuffix;
                if (auto it = index.find(content); it != index.end()) tryOn(rule, it->second);
                break;
            }
            case QVRuleTypeDomainKeyword: {
                std::vector<uint32_t> group;
                for (uint32_t i = 0; i < sessions.size(); ++i) {
                    if (!answers[i] && sessions[i].host().find(content) != std::string::npos) {
                        group.push_back(i);
                    }
                }
                tryOn(rule, group);
                break;
            }
            case QVRuleTypeIPCIDR: {
                const cidr_addr* block = rule->ipcidr();
                const int family = cidr_addr_family(block);
                const int prefix = cidr_addr_prefix_length(block);
                const uint8_t* bytes =
                    family == CIDR_ADDR_IPV4 ? block->address + 12 : block->address;
                auto it = byNetwork.find(
                    {family, prefix, maskedKey(bytes, family == CIDR_ADDR_IPV4 ? 4 : 16, prefix)});
                if (it != byNetwork.end()) tryOn(rule, it->second);
                break;
            }
            case QVRuleTypeGEOIP: {
                if (auto it = byCountry.find(rule->content()); it != byCountry.end()) {
                    tryOn(rule, it->second);
                }
                break;
            }
            default:
                tryOn(rule, all);
                break;
        }
    }
    return answers;
}

}  // namespace qv::test
