// GEOIP and IP-ASN rules answer from the address lookup installed from above
// the profile lines; with none installed every address is unknown, exactly
// as when no database is open. This binary has no GeoIP service, so the
// stand-in below is the only lookup it ever sees.

#include <gtest/gtest.h>

#include "QVConnectSession.h"
#include "QVRule.h"

namespace {

class StandInAddressLookup final : public QVRuleAddressLookup {
public:
    std::optional<std::string> countryCode(std::string_view address) override {
        if (address == "81.2.3.4") return "DE";
        if (address == "192.0.2.9") return "";  // a record without a country
        return std::nullopt;
    }
    std::optional<uint32_t> asn(std::string_view address) override {
        if (address == "1.1.1.1") return 13335;
        if (address == "192.0.2.9") return 0;  // a record without a network
        return std::nullopt;
    }
};

TEST(QVRuleAddressMatchTest, GEOIPAndASNAskTheInstalledLookup) {
    struct Case {
        const char* line;
        const char* address;
        bool withLookup;
        bool withoutLookup;
    };
    const Case cases[] = {
        {"GEOIP,DE,P", "81.2.3.4", true, false},
        {"GEOIP,JP,P", "81.2.3.4", false, false},
        {"GEOIP,UNKNOWN,P", "81.2.3.4", false, true},
        {"GEOIP,UNKNOWN,P", "192.0.2.9", true, true},
        {"GEOIP,UNKNOWN,P", "203.0.113.1", true, true},
        {"IP-ASN,AS13335,P", "1.1.1.1", true, false},
        {"IP-ASN,13336,P", "1.1.1.1", false, false},
        {"IP-ASN,UNKNOWN,P", "1.1.1.1", false, true},
        {"IP-ASN,UNKNOWN,P", "192.0.2.9", true, true},
        {"IP-ASN,UNKNOWN,P", "203.0.113.1", true, true},
    };
    StandInAddressLookup lookup;
    // Installed first, then taken away: the process is left as it began.
    for (bool installed : {true, false}) {
        qv_rule_set_address_lookup(installed ? &lookup : nullptr);
        for (const auto& c : cases) {
            auto rule = QVRule::create(c.line);
            ASSERT_TRUE(rule) << c.line;
            QVConnectSession session;
            session.setHost(c.address);
            session.oriIsIP = true;
            session.ipAddress = c.address;
            session.ipAddressFromDestination = true;
            EXPECT_EQ(rule->canHandleSession(session), installed ? c.withLookup : c.withoutLookup)
                << c.line << " for " << c.address << (installed ? " with" : " without")
                << " a lookup";
        }
    }
}

}  // namespace
