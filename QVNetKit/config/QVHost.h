#pragma once
// One line of the profile's [Host] section: a domain pattern (or a rule set or
// domain set) bound to fixed addresses, an alias, DNS servers (plain, TLS,
// HTTPS, QUIC, HTTP/3, the system resolver) or a script.
//
// A rule-set or domain-set entry holds the rule that names its set; the sets
// themselves live in the rule engine, which sits above the configuration
// lines and answers through setRuleSetMatcher. Without it a set entry is read
// but matches nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVLine.h"

class QVRegularExpression;
class QVRule;

enum : uint64_t {
    QVHostTypeAddresses = 0,
    QVHostTypeAlias = 1,
    QVHostTypeServer = 2,
    QVHostTypeDoT = 3,
    QVHostTypeDoH = 4,
    QVHostTypeDoQ = 5,
    QVHostTypeDoH3 = 6,
    QVHostTypeScript = 7,
};

// Whether the set of a RULE-SET or DOMAIN-SET rule contains the name.
using QVHostRuleSetMatcher = std::function<bool(const QVRule& rule, std::string_view domain)>;

class QVHost : public QVLine {
public:
    bool isIPv6 = false;
    bool isPerDomainDoH = false;
    std::string domain;
    std::string function;
    uint64_t type = QVHostTypeAddresses;
    std::vector<std::string> addresses;
    std::string DNSHost;
    std::string DoTService;
    std::string DoHService;
    std::string DoQService;
    std::string DoH3Service;
    std::string scriptName;
    std::vector<std::string> serverEntries;
    std::shared_ptr<QVRule> setRule;
    std::string regexContent;
    std::shared_ptr<const QVRegularExpression> regex;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    std::string toString() const override;

    // Whether the entry names a usable DNS server; the outputs, when given,
    // receive the address, the port (0 when none) and the fragment (nullopt
    // when none).
    static bool parseServerEntry(std::string_view entry, std::string* address = nullptr,
                                 int64_t* port = nullptr,
                                 std::optional<std::string>* fragment = nullptr);

    bool staticRule() const { return type == QVHostTypeAddresses || type == QVHostTypeAlias; }
    bool hasAddressOfFamilyIPv6(bool ipv6) const;
    std::vector<std::string> addressesOfFamilyIPv6(bool ipv6) const;
    bool canHandleQuestion(std::string_view name, uint64_t qtype) const;
    // The resolver's own check, without the record type: wildcard matching
    // of the pattern (or the rule set).
    bool canHandleDomain(std::string_view name) const;

    nlohmann::json toCOMDictionary() const;
    // No line text and no regular expression; what the dictionary holds.
    bool initWithCOMDictionary(const nlohmann::json& dictionary);

    static void setRuleSetMatcher(QVHostRuleSetMatcher matcher);

    bool equals(const QVHost& other) const;
    friend bool operator==(const QVHost& a, const QVHost& b) { return a.equals(b); }

protected:
    std::shared_ptr<QVLine> newInstance() const override { return std::make_shared<QVHost>(); }

private:
    void resetHostFields();
    bool fail(std::string message, int64_t level);
    bool readServerList(std::string_view listText);
    bool _canHandleDomain(std::string_view name) const;
    bool makeSetRule(std::string_view kind, std::string_view setName);
};
