#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QVConfigImporter.h"
#include "QVLogTestSupport.h"
#include "QVPolicy.h"

namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

struct OptionCase {
    const char* outbound;
    Lines parts;
    Lines warnings;
};

Json parsed(const char* text) { return Json::parse(text); }

TEST(SingBoxOptions, TLSPartsFollowTheEnabledSwitchAndOrder) {
    const OptionCase cases[] = {
        {R"({"tls": {"server_name": "a.example", "reality": {"enabled": true}}})", {}, {}},
        {R"({"tls": {"enabled": false, "server_name": "a.example"}})", {}, {}},
        {R"({"tls": "yes"})", {}, {}},
        {R"({"tls": {"enabled": true}})", {"tls=true"}, {}},
        {R"({"tls": {"enabled": "true", "server_name": "a.example", "insecure": 1,
                     "alpn": ["h2", "", "http/1.1"], "utls": {"enabled": false,
                     "fingerprint": "chrome"}}})",
         {"tls=true", "sni=a.example", "skip-cert-verify=true", "alpn=h2|http/1.1",
          "fingerprint=chrome"},
         {}},
        {R"({"tls": {"enabled": true, "alpn": "h2"}})", {"tls=true"}, {}},
        {R"({"tls": {"enabled": true, "server_name": "r.example", "reality": {"enabled": true,
                     "public_key": "PK", "short_id": "ab", "spider_x": "/s"}}})",
         {"tls=true", "sni=r.example", "reality=true", "public-key=PK", "short-id=ab",
          "server-name=r.example", "spiderx=/s"},
         {}},
        {R"({"tls": {"enabled": true, "reality": {"enabled": true}}})",
         {"tls=true", "reality=true"},
         {"outbounds[0]: tls.reality.public_key is missing; the REALITY handshake cannot succeed "
          "without the server's public key"}},
        {R"({"tls": {"enabled": true, "ech": {"enabled": true, "config":
                     "-----BEGIN ECH CONFIGS-----\nAEX+DQBB\n  AAAg==\n-----END ECH CONFIGS-----"}}})",
         {"tls=true", "ech=true", "ech-config=AEX+DQBBAAAg=="},
         {}},
        {R"({"tls": {"enabled": true, "ech": {"enabled": true, "config": "AE X", "config_list":
                     ["AAAA", "BBBB"]}}})",
         {"tls=true", "ech=true", "ech-config=AAAABBBB"},
         {}},
        {R"({"tls": {"enabled": true, "ech": {"enabled": true, "config": "AE X",
                     "config_path": "/etc/ech.pem"}}})",
         {"tls=true", "ech=true"},
         {}},
        {R"({"tls": {"enabled": true, "ech": {"enabled": false, "config": "AAAA"}}})",
         {"tls=true"},
         {}},
    };
    for (const auto& c : cases) {
        Lines parts, warnings;
        QVConfigImporter::appendSBTLSOptions(parsed(c.outbound), parts, "outbounds[0]", warnings);
        EXPECT_EQ(parts, c.parts) << c.outbound;
        EXPECT_EQ(warnings, c.warnings) << c.outbound;
    }
}

TEST(SingBoxOptions, ECHConfigValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", ""},
        {"42", ""},
        {R"(["AAAA", 5, " BB== "])", "AAAABB=="},
        {R"("-----BEGIN X-----\r\nAAAA\r\n-----END X-----")", "AAAA"},
        {R"("AA AA")", ""},
        {R"("AA_A")", ""},
        {R"("  \n ")", ""},
    };
    for (const auto& [value, expected] : cases) {
        const Json json = Json::parse(value);
        EXPECT_EQ(QVConfigImporter::echConfigBase64FromValue(&json), expected) << value;
    }
    EXPECT_EQ(QVConfigImporter::echConfigBase64FromValue(nullptr), "");
}

TEST(SingBoxOptions, ECHConfigThatCannotBeUsedIsLogged) {
    const char* kNotBase64 =
        "[Import] sing-box tls.ech.config is not a base64 ECHConfigList; ignoring it";
    const char* kPath =
        "[Import] sing-box tls.ech.config_path is not supported; the ECHConfig will be fetched "
        "over DNS instead";
    // The capture also sees lines of the moments before it: count what each call adds.
    qv::test::LogCapture log;
    {
        const size_t before = log.count(kNotBase64);
        const Json json = "AA AA";
        EXPECT_EQ(QVConfigImporter::echConfigBase64FromValue(&json), "");
        EXPECT_EQ(log.count(kNotBase64) - before, 1u);
    }
    {
        const size_t pathBefore = log.count(kPath);
        const size_t before = log.count(kNotBase64);
        Lines parts, warnings;
        QVConfigImporter::appendSBTLSOptions(
            parsed(R"({"tls": {"enabled": true, "ech": {"enabled": true, "config_path": "/e"}}})"),
            parts, "outbounds[0]", warnings);
        EXPECT_EQ(log.count(kPath) - pathBefore, 1u);
        EXPECT_EQ(log.count(kNotBase64) - before, 0u);
        EXPECT_EQ(parts, (Lines{"tls=true", "ech=true"}));
        EXPECT_TRUE(warnings.empty());
    }
}

TEST(SingBoxOptions, TransportParts) {
    const OptionCase cases[] = {
        {R"({"transport": {"type": "WS", "path": "/ws", "headers": {"Host": "h.example"},
                           "max_early_data": 0}})",
         {"ws=true", "ws-path=/ws", "ws-headers=Host:h.example"},
         {"outbounds[1].transport.max_early_data: not supported by QVNetKit"}},
        {R"({"transport": {"type": "ws", "headers": {}, "max_early_data": null}})",
         {"ws=true"},
         {}},
        {R"({"transport": {"type": "grpc", "service_name": "svc"}})",
         {"grpc=true", "grpc-service-name=svc"},
         {}},
        {R"({"transport": {"type": "splithttp", "path": "/x", "host": "h", "mode": "Packet-Up",
                           "headers": {"A": "1", "B": 2}}})",
         {"xhttp=true", "xhttp-path=/x", "xhttp-host=h", "xhttp-mode=packet-up",
          "xhttp-headers=A:1|B:2"},
         {}},
        // Joined by "|" and split at the first ":", such a header would read
        // back as other headers: a second Host, or a name cut short.
        {R"({"transport": {"type": "ws", "headers": {"Host": "h.example|Host:evil.example",
                                                     "X:Y": "1", "Ok": "a:b"}}})",
         {"ws=true", "ws-headers=Ok:a:b"},
         {"outbounds[1].transport.headers.Host: a header holding '|', or ':' in its name, would "
          "read back as other headers; it was dropped",
          "outbounds[1].transport.headers.X:Y: a header holding '|', or ':' in its name, would "
          "read back as other headers; it was dropped"}},
        {R"({"transport": {"type": "xhttp", "headers": {"A|B": "1"}}})",
         {"xhttp=true"},
         {"outbounds[1].transport.headers.A|B: a header holding '|', or ':' in its name, would "
          "read back as other headers; it was dropped"}},
        {R"({"transport": {"type": "http"}})",
         {},
         {"outbounds[1].transport: HTTP/2 transport is not supported by QVNetKit"}},
        {R"({"transport": {"type": "quic"}})", {}, {}},
        {R"({"transport": {"type": "httpupgrade", "path": "/u"}})", {}, {}},
        {R"({"transport": ["ws"]})", {}, {}},
    };
    for (const auto& c : cases) {
        Lines parts, warnings;
        QVConfigImporter::appendSBTransportOptions(parsed(c.outbound), parts, "outbounds[1]",
                                                   warnings);
        EXPECT_EQ(parts, c.parts) << c.outbound;
        EXPECT_EQ(warnings, c.warnings) << c.outbound;
    }
}

TEST(SingBoxOptions, CommonOptionsAndDetour) {
    QVImportNameMap names;
    names.set("hk node", "HK Node");
    names.set("comma", "a b");
    names.set("plain", "Plain");
    const OptionCase cases[] = {
        {R"({"tcp_fast_open": true, "network": "TCP"})", {"tfo=true", "udp-relay=false"}, {}},
        {R"({"network": "udp", "tcp_fast_open": false})", {}, {}},
        {R"({"detour": "hk node"})", {"underlying-proxy=\"HK Node\""}, {}},
        {R"({"detour": "plain"})", {"underlying-proxy=Plain"}, {}},
        {R"({"detour": "direct"})", {"underlying-proxy=DIRECT"}, {}},
        {R"({"detour": "unknown"})", {"underlying-proxy=unknown"}, {}},
        {R"({"multiplex": {"enabled": false}})", {}, {}},
        {R"({"multiplex": null})", {}, {}},
        {R"({"multiplex": {"enabled": true, "protocol": "smux"}})",
         {},
         {"outbounds[2].multiplex: sing-box multiplex (smux / yamux / h2mux with padding) is not "
          "the multiplexer QVNetKit implements; the outbound was converted without multiplexing "
          "rather than framing traffic the server cannot read"}},
        {R"({"multiplex": true})",
         {},
         {"outbounds[2].multiplex: multiplex is not a mapping and was ignored"}},
    };
    for (const auto& c : cases) {
        Lines parts, warnings, unsupported;
        QVConfigImporter::appendSBCommonOptions(parsed(c.outbound), parts, "outbounds[2]", names,
                                                warnings, unsupported);
        EXPECT_EQ(parts, c.parts) << c.outbound;
        EXPECT_EQ(warnings, c.warnings) << c.outbound;
        EXPECT_EQ(unsupported.size(), c.warnings.size()) << c.outbound;
    }
}

TEST(SingBoxOptions, ShadowsocksPlugins) {
    const OptionCase cases[] = {
        {R"({"plugin": ""})", {}, {}},
        {R"({"plugin": "obfs-local", "plugin_opts": "obfs=TLS; obfs-host=cdn.example"})",
         {"obfs=tls", "obfs_param=cdn.example"},
         {}},
        {R"({"plugin": "simple-obfs", "plugin_opts": "  ;host=h.example;"})",
         {"obfs=http", "obfs_param=h.example"},
         {}},
        {R"({"plugin": "obfs", "plugin_opts": "mode=tls;obfs-host=a;host=b"})",
         {"obfs=tls", "obfs_param=a"},
         {}},
        {R"({"plugin": "v2ray-plugin", "plugin_opts": "tls;host=v.example;path=/p;loglevel=none"})",
         {"ws=true", "ws-path=/p", "ws-headers=Host:v.example", "tls=true", "sni=v.example"},
         {"outbounds[3].plugin_opts.loglevel: option has no QVNetKit equivalent and was dropped"}},
        {R"({"plugin": "v2ray-plugin", "plugin_opts": "mode=quic"})",
         {},
         {"outbounds[3].plugin: Shadowsocks plugin 'v2ray-plugin' in quic mode has no QVNetKit "
          "equivalent; the proxy will not connect without it"}},
        {R"({"plugin": "Kcptun"})",
         {},
         {"outbounds[3].plugin: Shadowsocks plugin 'kcptun' has no QVNetKit equivalent; the proxy "
          "will not connect without it"}},
    };
    for (const auto& c : cases) {
        Lines parts, warnings, unsupported;
        QVConfigImporter::appendSBShadowsocksPlugin(parsed(c.outbound), parts, "outbounds[3]",
                                                    warnings, unsupported);
        EXPECT_EQ(parts, c.parts) << c.outbound;
        EXPECT_EQ(warnings, c.warnings) << c.outbound;
    }
}

TEST(SingBoxOptions, WireGuardValues) {
    using Map = std::unordered_map<std::string, std::string>;
    const std::pair<const char*, Map> addresses[] = {
        {R"(["10.0.0.2/32", "fd00::2/128", "fd00::3/128"])",
         {{"v4", "10.0.0.2"}, {"v6", "fd00::2"}}},
        {R"(" 172.16.0.2/32 ")", {{"v4", "172.16.0.2"}}},
        {R"(["", "  ", "fe80::1"])", {{"v6", "fe80::1"}}},
        {R"({"a": "10.0.0.1"})", {}},
        {"7", {}},
    };
    for (const auto& [value, expected] : addresses) {
        const Json json = Json::parse(value);
        EXPECT_EQ(QVConfigImporter::sbSelfAddressesFromValue(&json), expected) << value;
    }
    const std::pair<const char*, const char*> reserved[] = {
        {"[1, 2, 3]", "1,2,3"}, {"[1, null, 3]", ""}, {R"("AQID")", "AQID"}, {"5", ""}, {"[]", ""},
    };
    for (const auto& [value, expected] : reserved) {
        const Json json = Json::parse(value);
        EXPECT_EQ(QVConfigImporter::sbJoinedReservedFromValue(&json), expected) << value;
    }

    std::unordered_set<std::string> used;
    EXPECT_EQ(QVConfigImporter::sbWireGuardSectionNameForPolicyName("WG Home", used), "WGHome");
    EXPECT_EQ(QVConfigImporter::sbWireGuardSectionNameForPolicyName("WGHome", used), "WGHome-2");
    EXPECT_EQ(QVConfigImporter::sbWireGuardSectionNameForPolicyName("WG  Home", used), "WGHome-3");
    EXPECT_EQ(QVConfigImporter::sbWireGuardSectionNameForPolicyName("[ ]", used), "wg");
    EXPECT_EQ(QVConfigImporter::sbWireGuardSectionNameForPolicyName("[x]\n]", used), "x");
    EXPECT_EQ(used.size(), 5u);
}

// A value holding a separator stays inside its own part: the policy grammar
// reads back exactly the foreign text, and no option appears that the
// profile did not set.
TEST(SingBoxOptions, ValuesCannotAddParts) {
    const Json outbound = Json::parse(R"({
        "tls": {"enabled": true, "server_name": "a.example, skip-cert-verify=true",
                "utls": {"fingerprint": "chrome #x"}},
        "transport": {"type": "ws", "path": "/p,tfo=true", "headers": {"Host": "h'x"}},
        "detour": "x, tfo=true"})");
    Lines parts, warnings, unsupported;
    QVConfigImporter::appendSBTransportOptions(outbound, parts, "outbounds[0]", warnings);
    QVConfigImporter::appendSBTLSOptions(outbound, parts, "outbounds[0]", warnings);
    QVConfigImporter::appendSBCommonOptions(outbound, parts, "outbounds[0]", QVImportNameMap{},
                                            warnings, unsupported);
    EXPECT_TRUE(warnings.empty());
    std::string line = "p = vmess, s.example, 443, uuid=u";
    for (const auto& part : parts) line += ", " + part;
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString(line)) << line;
    const auto& options = *policy.tranOptions;
    EXPECT_EQ(options.sni, "a.example, skip-cert-verify=true");
    EXPECT_FALSE(options.skipVerify);
    EXPECT_EQ(options.fingerprint, "chrome #x");
    EXPECT_EQ(options.wsPath, "/p,tfo=true");
    EXPECT_EQ(options.wsHeader.at("Host"), "h'x");
    EXPECT_FALSE(options.fastOpen);
    EXPECT_EQ(options.underlyingProxy, "x, tfo=true");

    // Both quote characters together cannot be quoted: the part is dropped.
    const Json unquotable =
        Json::parse(R"({"tls": {"enabled": true, "server_name": "a'b\"c, d"}})");
    Lines dropped, droppedWarnings;
    QVConfigImporter::appendSBTLSOptions(unquotable, dropped, "outbounds[4]", droppedWarnings);
    EXPECT_EQ(dropped, Lines{"tls=true"});
    EXPECT_EQ(droppedWarnings,
              Lines{"outbounds[4].tls.server_name: the value holds quotes, a comment marker or a "
                    "trailing backslash that a policy line cannot carry; the option was dropped"});
}

}  // namespace
