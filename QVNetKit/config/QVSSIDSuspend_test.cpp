#include "QVSSIDSuspend.h"

#include <gtest/gtest.h>

TEST(QVSSIDSuspend, LinesAndWrittenForms) {
    struct Case {
        const char* line;
        const char* written;  // nullptr: refused
    } cases[] = {
        {"Home suspend=true", "Home suspend=true"},
        {"\"Home Wi-Fi\" suspend=YES, dns-server=192.0.2.1, 198.51.100.1",
         "\"Home Wi-Fi\" suspend=true, dns-server=192.0.2.1, 198.51.100.1"},
        {"Home suspend=on", "Home suspend=false"},
        {"Home supsend=1", "Home suspend=true"},
        {"Home", nullptr},
        {"Home ,", nullptr},
        {"\"\" suspend=true", nullptr},
        {", suspend=true", ", suspend=true"},
        {"Home dns-server=https://d.example.test/q", "Home suspend=false"},
        {"Home encrypted-dns-server=OFF", "Home encrypted-dns-server=off"},
        {"Home encrypted-dns-server=https://d.example.test/q#h3, udp://192.0.2.1",
         "Home encrypted-dns-server=https://d.example.test/q#h3"},
        {"MCCMNC:46000 suspend=true", "MCCMNC:46000 suspend=true"},
        {"Home suspend=true, color=blue // note", "Home suspend=true, color=blue // note"},
        {"Home dns-server=192.0.2.1, dns-server=198.51.100.1", "Home dns-server=198.51.100.1"},
    };
    for (const auto& k : cases) {
        auto s = QVLine::createWithString<QVSSIDSuspend>(k.line);
        if (!k.written) {
            EXPECT_FALSE(s) << k.line;
            continue;
        }
        ASSERT_TRUE(s) << k.line;
        EXPECT_EQ(s->toString(), k.written) << k.line;
    }
    auto quoted = QVLine::createWithString<QVSSIDSuspend>("\"Home Wi-Fi\" suspend=true");
    EXPECT_EQ(quoted->SSID, "Home Wi-Fi");
    EXPECT_EQ(quoted->selectorKind(), QVNetworkSelectorKindSSID);
    auto off = QVLine::createWithString<QVSSIDSuspend>("Home encrypted-dns-server=off");
    EXPECT_TRUE(off->overridesDNS());
    auto cell = QVLine::createWithString<QVSSIDSuspend>("TYPE:CELLULAR suspend=true");
    EXPECT_EQ(cell->interfaceType(), "CELLULAR");
}
