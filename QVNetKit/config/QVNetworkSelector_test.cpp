#include "QVNetworkSelector.h"

#include <gtest/gtest.h>

namespace {

QVNetworkIdentity wifi(const char* ssid, const char* bssid = "", const char* router = "") {
    return QVNetworkIdentity::identityWithKind(QVNetworkKindWiFi, ssid, bssid, router);
}

TEST(NetworkIdentityTest, KeysDescriptionsAndKinds) {
    const auto unknown = QVNetworkIdentity::unknownIdentity();
    EXPECT_EQ(unknown.key(), "0|||");
    EXPECT_EQ(unknown.typeName(), "");
    EXPECT_EQ(unknown.description(), "<QVNetworkIdentity UNKNOWN ssid=- bssid=- router=->");

    // Only Wi-Fi keeps a network name and access point; the BSSID is upper case.
    const auto office = wifi("Office", "aa:bb:cc:dd:ee:ff", "10.0.0.1");
    EXPECT_EQ(office.key(), "1|Office|AA:BB:CC:DD:EE:FF|10.0.0.1");
    EXPECT_TRUE(office.onWifi());
    const auto wired =
        QVNetworkIdentity::identityWithKind(QVNetworkKindWired, "Office", "aa:bb", "10.0.0.1");
    EXPECT_EQ(wired.key(), "3|||10.0.0.1");
    EXPECT_EQ(wired.typeName(), "WIRED");
    EXPECT_EQ(wired.description(), "<QVNetworkIdentity WIRED ssid=- bssid=- router=10.0.0.1>");
    EXPECT_EQ(wired, QVNetworkIdentity::identityWithKind(QVNetworkKindWired, "", "", "10.0.0.1"));
    EXPECT_FALSE(wired == office);

    EXPECT_EQ(QVNetworkIdentity::kindForTypeName("wifi"), QVNetworkKindWiFi);
    EXPECT_EQ(QVNetworkIdentity::kindForTypeName("Cellular"), QVNetworkKindCellular);
    EXPECT_EQ(QVNetworkIdentity::kindForTypeName("Wi-Fi"), QVNetworkKindUnknown);
    EXPECT_EQ(QVNetworkIdentity::typeNameForKind(7), "");
}

TEST(NetworkSelectorTest, Grammar) {
    struct Case {
        const char* in;
        uint64_t kind;
        const char* text;
        const char* value;
        bool prefixed;
    } cases[] = {
        {"Home", QVNetworkSelectorKindSSID, "Home", "Home", false},
        {" \"Home\" ", QVNetworkSelectorKindSSID, "Home", "Home", false},
        {"ssid:Home", QVNetworkSelectorKindSSID, "ssid:Home", "Home", true},
        {"\"", QVNetworkSelectorKindSSID, "\"", "\"", false},
        {"ssid:", QVNetworkSelectorKindSSID, "ssid:", "ssid:", false},
        {"SSID:", QVNetworkSelectorKindUnsupported, "SSID:", "", false},
        {"bssid:aa:bb:cc:dd:ee:ff", QVNetworkSelectorKindBSSID, "BSSID:AA:BB:CC:DD:EE:FF",
         "AA:BB:CC:DD:EE:FF", false},
        {"type:wifi", QVNetworkSelectorKindNetworkType, "TYPE:WIFI", "WIFI", false},
        {"type:ethernet", QVNetworkSelectorKindUnsupported, "type:ethernet", "", false},
        {"type: wifi", QVNetworkSelectorKindUnsupported, "type: wifi", "", false},
        {"router:  10.0.0.1  ", QVNetworkSelectorKindRouter, "ROUTER:10.0.0.1", "10.0.0.1", false},
        {"router:gateway", QVNetworkSelectorKindUnsupported, "router:gateway", "", false},
        {"PLMN:46000", QVNetworkSelectorKindUnsupported, "PLMN:46000", "", false},
        {"MCCMNC:46000", QVNetworkSelectorKindUnsupported, "MCCMNC:46000", "", false},
        {"Default", QVNetworkSelectorKindUnsupported, "Default", "", false},
        {"Cafe:Guest", QVNetworkSelectorKindSSID, "Cafe:Guest", "Cafe:Guest", false},
    };
    for (const auto& c : cases) {
        auto s = QVNetworkSelector::selectorWithString(c.in);
        ASSERT_TRUE(s) << c.in;
        EXPECT_EQ(s->kind, c.kind) << c.in;
        EXPECT_EQ(s->text, c.text) << c.in;
        EXPECT_EQ(s->value, c.value) << c.in;
        EXPECT_EQ(s->prefixed, c.prefixed) << c.in;
    }
    for (const char* none : {"", "   ", "\"\""})
        EXPECT_FALSE(QVNetworkSelector::selectorWithString(none)) << none;
    EXPECT_EQ(*QVNetworkSelector::selectorWithString("\"Home\""),
              *QVNetworkSelector::selectorWithSSID("Home"));
    EXPECT_FALSE(*QVNetworkSelector::selectorWithString("ssid:Home") ==
                 *QVNetworkSelector::selectorWithSSID("Home"));
}

TEST(NetworkSelectorTest, MatchesIdentitiesByKind) {
    const auto office = wifi("Office-5G", "aa:bb:cc:dd:ee:ff", "10.0.0.1");
    const auto plainOffice = wifi("Office");
    const auto wired =
        QVNetworkIdentity::identityWithKind(QVNetworkKindWired, "Office-5G", "", "10.0.0.1");
    const auto unknown = QVNetworkIdentity::unknownIdentity();
    struct Case {
        const char* selector;
        const QVNetworkIdentity* identity;
        bool matches;
    } cases[] = {
        {"Office-5G", &office, true},
        {"ssid:Office-5G", &office, true},
        {"office-5g", &office, false},  // SSIDs compare with case
        {"Office*", &office, true},
        {"Office*", &plainOffice, true},
        {"Of?ice", &plainOffice, true},
        {"office*", &plainOffice, false},
        {"[AB]-Net", &office, false},
        {"Office-5G", &wired, false},  // an SSID never matches off Wi-Fi
        {"bssid:AA:BB:CC:DD:EE:FF", &office, true},
        {"bssid:aa:bb:*", &office, true},
        {"type:wifi", &office, true},
        {"type:wired", &wired, true},
        {"type:wired", &unknown, false},
        {"router:10.0.0.1", &wired, true},
        {"router:10.0.0.2", &wired, false},
        {"router:10.0.0.1", &unknown, false},
        {"default", &office, false},
        {"PLMN:46000", &office, false},
    };
    for (const auto& c : cases) {
        auto selector = QVNetworkSelector::selectorWithString(c.selector);
        ASSERT_TRUE(selector) << c.selector;
        EXPECT_EQ(selector->matchesIdentity(*c.identity), c.matches) << c.selector;
    }
    EXPECT_TRUE(
        QVNetworkSelector::selectorWithString("[AB]-Net")->matchesIdentity(wifi("[AB]-Net")));
    EXPECT_TRUE(QVNetworkSelector::selectorWithString("[AB]-Net*")->matchesIdentity(wifi("A-Net")));
    EXPECT_FALSE(QVNetworkSelector::selectorWithString("Home")->matchesIdentity(nullptr));
}

}  // namespace
