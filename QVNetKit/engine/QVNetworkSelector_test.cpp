#include "QVNetworkSelector.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkSelectorTest, MatchesIdentitiesByKind) {
    const QVNetworkIdentity office{"WIFI", "Office-5G", "AA:BB:CC:DD:EE:FF", "10.0.0.1"};
    const QVNetworkIdentity wired{"WIRED", "Office-5G", "", "10.0.0.1"};
    const QVNetworkIdentity unknown{};
    struct Case {
        const char* selector;
        const QVNetworkIdentity* identity;
        bool matches;
    } cases[] = {
        {"Office-5G", &office, true},
        {"ssid:Office-5G", &office, true},
        {"office-5g", &office, false},  // SSIDs compare with case
        {"Office*", &office, true},
        {"Of?ice-5G", &office, true},
        {"[AB]-Net", &office, false},
        {"Office-5G", &wired, false},  // an SSID never matches off Wi-Fi
        {"bssid:aa:bb:cc:dd:ee:ff", &office, true},
        {"bssid:aa:bb:*", &office, true},
        {"type:wifi", &office, true},
        {"type:wired", &wired, true},
        {"type:wired", &unknown, false},
        {"router:10.0.0.1", &wired, true},
        {"router:10.0.0.2", &wired, false},
        {"default", &office, false},
        {"PLMN:46000", &office, false},
    };
    for (const auto& c : cases) {
        auto selector = QVNetworkSelector::selectorWithString(c.selector);
        ASSERT_TRUE(selector) << c.selector;
        EXPECT_EQ(selector->matchesIdentity(*c.identity), c.matches) << c.selector;
    }
    auto kindOf = [](const char* type) { return QVNetworkIdentity{type, "", "", ""}.kind(); };
    EXPECT_EQ(kindOf("Wi-Fi"), QVNetworkKindWiFi);
    EXPECT_EQ(kindOf("cellular"), QVNetworkKindCellular);
    EXPECT_EQ(kindOf("Ethernet"), QVNetworkKindUnknown);
}

}  // namespace
