#include "QVTailscaleConfig.h"

#include <gtest/gtest.h>

TEST(QVTailscaleConfig, EntriesValidationAndWrittenForm) {
    QVTailscaleConfig c;
    EXPECT_TRUE(c.isEmpty());
    c.setEntryValue(" on ", "DERP-ONLY");
    c.setEntryValue("enabled", "accept-routes");
    c.setEntryValue("10.0.0.0/8, bad, 192.168.1.0/33", "advertise-routes");
    c.setEntryValue("blue", "color");
    c.setEntryValue("green", "color");
    EXPECT_FALSE(c.isEmpty());
    EXPECT_TRUE(c.forceDERP);
    EXPECT_FALSE(c.acceptRoutes);
    EXPECT_EQ(c.advertiseRoutes(), std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(c.unknownKeys(), std::vector<std::string>{"color"});
    auto d = c.dictionaryRepresentation();
    EXPECT_EQ(d["force-derp"], "on");
    EXPECT_EQ(d.count("derp-only"), 0u);
    EXPECT_EQ(d["accept-routes"], "enabled");
    EXPECT_EQ(d["advertise-routes"], "10.0.0.0/8, bad, 192.168.1.0/33");
    EXPECT_EQ(d["color"], "green");
    EXPECT_EQ(c.validationErrors(),
              std::vector<std::string>{"[Tailscale] section requires auth-key"});
    EXPECT_EQ(
        c.validationWarnings(),
        (std::vector<std::string>{"[Tailscale] boolean configuration is invalid for accept-routes",
                                  "[Tailscale] advertise-routes contains an invalid CIDR"}));
    c.setAdvertiseRoutes({"10.0.0.0/8", "::/0"});
    EXPECT_EQ(c.dictionaryRepresentation()["advertise-routes"], "10.0.0.0/8, ::/0");
}

TEST(QVTailscaleConfig, AuthKeysServersAndExitDNS) {
    struct Case {
        const char* key;
        const char* server;
        bool usable;
        std::vector<std::string> errors;
    } cases[] = {
        {"tskey-auth-x", "", true, {}},
        {"plain",
         "",
         false,
         {"[Tailscale] auth-key must start with 'tskey-' when using the official control plane"}},
        {"plain", "https://hs.example.test", true, {}},
        {"plain",
         "https://controlplane.tailscale.com",
         false,
         {"[Tailscale] auth-key must start with 'tskey-' when using the official control plane"}},
        {"tskey-x",
         "ftp://hs.example.test",
         true,
         {"[Tailscale] control-server must be an http(s) URL: ftp://hs.example.test"}},
        {"tskey-x",
         "hs.example.test",
         true,
         {"[Tailscale] control-server is not a valid URL: hs.example.test"}},
    };
    for (const auto& k : cases) {
        QVTailscaleConfig c;
        c.setEntryValue(k.key, "auth-key");
        if (*k.server) c.setEntryValue(k.server, "control-url");
        EXPECT_EQ(c.authKeyUsable(), k.usable) << k.key << " " << k.server;
        EXPECT_EQ(c.validationErrors(), k.errors) << k.key << " " << k.server;
    }
    for (const char* ok : {"auto", "off", "1.1.1.1", "1.1.1.1:53", "fd00::53", "[fd00::53]:53"}) {
        QVTailscaleConfig c;
        c.setEntryValue(ok, "exit-dns");
        EXPECT_TRUE(c.validationWarnings().empty()) << ok;
    }
    for (const char* bad : {"dns.example.test", "[fd00::53"}) {
        QVTailscaleConfig c;
        c.setEntryValue(bad, "exit-dns");
        EXPECT_EQ(c.validationWarnings(),
                  std::vector<std::string>{"[Tailscale] exit DNS configuration is invalid"})
            << bad;
    }
    EXPECT_FALSE(QVTailscaleConfig::isValidCIDR("10.0.0.0/+8"));
    EXPECT_TRUE(QVTailscaleConfig::isValidCIDR("::/0"));
    // The address is checked whole: text after an embedded NUL is not ignored.
    EXPECT_TRUE(QVTailscaleConfig::isValidCIDR(std::string_view("10.0.0.0/8", 10)));
    EXPECT_FALSE(QVTailscaleConfig::isValidCIDR(std::string_view("10.0.0.0\0x/8", 12)));
    EXPECT_EQ(QVTailscaleConfig::redactedValue("k", "AUTH-KEY", true), "<redacted>");
}
