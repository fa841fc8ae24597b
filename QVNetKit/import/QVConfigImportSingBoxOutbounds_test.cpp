#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"

namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// The driver's name pass for one entry: every tag that is no built-in name
// keeps its own text as its native name.
void nameEntry(const Json& entry, QVSingBoxImportState& state) {
    const std::string tag = QVConfigImporter::stringValue(
        entry.is_object() && entry.contains("tag") ? &entry["tag"] : nullptr);
    const std::string type =
        entry.contains("type") ? QVConfigImporter::stringValue(&entry["type"]) : "";
    if (tag.empty()) return;
    if (type == "direct") {
        state.names.set(tag, "DIRECT");
    } else if (type == "block" || type == "dns") {
        state.names.set(tag, "REJECT");
    } else if (type == "tailscale") {
        if (!state.names.givenNames.contains("TAILSCALE")) state.names.set(tag, "TAILSCALE");
    } else {
        QVConfigImporter::sanitizedPolicyName(tag, state.names, state.warnings);
    }
}

QVSingBoxImportState convertedOutbounds(const std::string& outbounds) {
    const Json list = Json::parse(outbounds);
    QVSingBoxImportState state;
    for (const auto& entry : list) nameEntry(entry, state);
    for (size_t i = 0; i < list.size(); ++i)
        QVConfigImporter::convertSingBoxOutbound(list[i], i, state);
    return state;
}

QVSingBoxImportState convertedEndpoints(const std::string& endpoints,
                                        const std::string& outbounds = "[]") {
    const Json list = Json::parse(endpoints);
    const Json others = Json::parse(outbounds);
    QVSingBoxImportState state;
    for (const auto& entry : others) nameEntry(entry, state);
    for (const auto& entry : list) nameEntry(entry, state);
    for (size_t i = 0; i < list.size(); ++i)
        QVConfigImporter::convertSingBoxEndpoint(list[i], i, state);
    return state;
}

void expectPolicyAccepted(const std::string& line) {
    QVPolicy policy;
    EXPECT_TRUE(policy.initWithString(line)) << line;
}

struct OutboundCase {
    const char* outbound;
    const char* line;  // "" when nothing is written
    Lines warnings;
};

const char* kTrojanNotice =
    "outbounds[0]: trojan without tls.enabled is imported without TLS; add tls=true unless the "
    "server really speaks plaintext";

TEST(SingBoxOutbounds, PolicyLinesByType) {
    const OutboundCase cases[] = {
        // Shadowsocks, with UDP over TCP, plugin and common options.
        {R"({"type": "shadowsocks", "tag": "ss1", "server": "1.2.3.4", "server_port": 8388,
             "method": "2022-blake3-aes-128-gcm", "password": "YWJjZGVmZ2hpamtsbW5vcA=="})",
         "ss1 = ss, 1.2.3.4, 8388, 2022-blake3-aes-128-gcm, YWJjZGVmZ2hpamtsbW5vcA==",
         {}},
        {R"({"type": "shadowsocks", "tag": "ss1", "server": "s", "server_port": "1", "method": "m",
             "password": "p", "udp_over_tcp": true})",
         "ss1 = ss, s, 1, m, p, udp-over-tcp=true",
         {}},
        {R"({"type": "shadowsocks", "tag": "ss1", "server": "s", "server_port": 1, "method": "m",
             "password": "p", "udp_over_tcp": {"enabled": true, "version": 1}})",
         "ss1 = ss, s, 1, m, p, udp-over-tcp=true, udp-over-tcp-version=1",
         {}},
        {R"({"type": "shadowsocks", "tag": "ss1", "server": "s", "server_port": 1, "method": "m",
             "password": "p", "udp_over_tcp": {"enabled": true, "version": 3}})",
         "ss1 = ss, s, 1, m, p, udp-over-tcp=true",
         {"outbounds[0].udp_over_tcp.version: 3 is not a UoT version; 2 was used"}},
        {R"({"type": "shadowsocks", "tag": "ss1", "server": "s", "server_port": 1, "method": "m",
             "password": "p", "udp_over_tcp": {"enabled": false, "version": 1}})",
         "ss1 = ss, s, 1, m, p",
         {}},
        {R"({"type": "shadowsocks", "tag": "ss1", "server": "s", "server_port": 1, "method": "m",
             "password": "p", "plugin": "obfs-local", "plugin_opts": "obfs=tls;obfs-host=h",
             "tcp_fast_open": true})",
         "ss1 = ss, s, 1, m, p, obfs=tls, obfs_param=h, tfo=true",
         {}},
        {R"({"type": "shadowsocks", "tag": "ss1", "server": "s", "server_port": 1, "method": "m"})",
         "",
         {"outbounds[0]: shadowsocks requires tag/server/server_port/method/password"}},
        // VMess and VLESS with transport, TLS and common options in that order.
        {R"({"type": "vmess", "tag": "vm", "server": "v.example", "server_port": 443,
             "uuid": "u-1", "security": "AES-128-GCM", "detour": "ss1",
             "tls": {"enabled": true, "server_name": "v.example"},
             "transport": {"type": "ws", "path": "/ws"}})",
         "vm = vmess, v.example, 443, uuid=u-1, encrypt-method=aes-128-gcm, ws=true, ws-path=/ws, "
         "tls=true, sni=v.example, underlying-proxy=ss1",
         {}},
        {R"({"type": "vmess", "tag": "vm", "server": "v", "server_port": 1, "uuid": "u",
             "security": 0})",
         "vm = vmess, v, 1, uuid=u",
         {}},
        {R"({"type": "vmess", "tag": "vm", "server": "v", "server_port": 1, "uuid": "u",
             "security": "zero"})",
         "vm = vmess, v, 1, uuid=u",
         {}},
        {R"({"type": "vmess", "tag": "vm", "server": "v", "server_port": 1})",
         "",
         {"outbounds[0]: vmess requires tag/server/server_port/uuid"}},
        {R"({"type": "vless", "tag": "vl", "server": "r.example", "server_port": 443, "uuid": "u",
             "flow": "xtls-rprx-vision", "tls": {"enabled": true, "server_name": "www.example",
             "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "PK", "short_id": "0a"}}})",
         "vl = vless, r.example, 443, uuid=u, xtls=true, flow=xtls-rprx-vision, tls=true, "
         "sni=www.example, fingerprint=chrome, reality=true, public-key=PK, short-id=0a, "
         "server-name=www.example",
         {}},
        {R"({"type": "vless", "tag": "vl", "server": "v", "server_port": 1})",
         "",
         {"outbounds[0]: vless requires tag/server/server_port/uuid"}},
        // Trojan: the plaintext notice unless TLS or gRPC is on.
        {R"({"type": "trojan", "tag": "tj", "server": "t", "server_port": 443, "password": "pw"})",
         "tj = trojan, t, 443, password=pw",
         {kTrojanNotice}},
        {R"({"type": "trojan", "tag": "tj", "server": "t", "server_port": 443, "password": "pw",
             "transport": {"type": "grpc", "service_name": "g"}})",
         "tj = trojan, t, 443, password=pw, grpc=true, grpc-service-name=g",
         {}},
        {R"({"type": "trojan", "tag": "tj", "server": "t", "server_port": 443, "password": "pw",
             "tls": {"enabled": true}, "network": "tcp"})",
         "tj = trojan, t, 443, password=pw, tls=true, udp-relay=false",
         {}},
        {R"({"type": "trojan", "tag": "tj", "server": "t", "server_port": 443})",
         "",
         {"outbounds[0]: trojan requires tag/server/server_port/password"}},
        // Hysteria2 and TUIC take no transport.
        {R"({"type": "hysteria2", "tag": "hy", "server": "h", "server_port": 443,
             "password": "pw", "up_mbps": 100, "down_mbps": 200,
             "obfs": {"type": "salamander", "password": "op"},
             "transport": {"type": "ws"}, "tls": {"enabled": true, "server_name": "h"}})",
         "hy = hysteria2, h, 443, auth=pw, up=100, down=200, obfs=salamander, obfs-password=op, "
         "tls=true, sni=h",
         {}},
        {R"({"type": "hysteria2", "tag": "hy", "server": "h", "server_port": 443,
             "password": "pw", "obfs": "salamander"})",
         "hy = hysteria2, h, 443, auth=pw, obfs=salamander",
         {}},
        {R"({"type": "hysteria2", "tag": "hy", "server": "h", "server_port": 443})",
         "",
         {"outbounds[0]: hysteria2 requires tag/server/server_port/password"}},
        {R"({"type": "tuic", "tag": "tu", "server": "q", "server_port": 443, "uuid": "u",
             "password": "pw", "tls": {"enabled": true, "alpn": ["h3"]}})",
         "tu = tuic, q, 443, uuid=u, password=pw, tls=true, alpn=h3",
         {}},
        {R"({"type": "tuic", "tag": "tu", "server": "q", "server_port": 443, "uuid": "u"})",
         "",
         {"outbounds[0]: tuic requires tag/server/server_port/uuid/password"}},
        // WireGuard, the single-peer form.
        {R"({"type": "wireguard", "tag": "wg", "server": "w", "server_port": 51820,
             "private_key": "PRIV", "peer_public_key": "PUB",
             "local_address": ["10.0.0.2/32", "fd00::2/128"], "mtu": 1280,
             "pre_shared_key": "PSK", "reserved": [1, 2, 3]})",
         "wg = wireguard, w, 51820, private-key=PRIV, peer-public-key=PUB, self-ip=10.0.0.2, "
         "self-ip-v6=fd00::2, wg-mtu=1280, preshared-key=PSK, reserved=\"1,2,3\"",
         {}},
        {R"({"type": "wireguard", "tag": "wg", "private_key": "PRIV", "peer_public_key": "PUB",
             "peers": [{"server": "x"}], "detour": "tu"})",
         "wg = wireguard, private-key=PRIV, peer-public-key=PUB, underlying-proxy=tu",
         {"outbounds[0].peers: QVNetKit configures a single WireGuard peer; the peers list was "
          "dropped"}},
        {R"({"type": "wireguard", "tag": "wg", "system_interface": "wg0", "peer_public_key": "P"})",
         "",
         {"outbounds[0]: wireguard system_interface is not supported by QVNetKit; configure "
          "private_key directly"}},
        {R"({"type": "wireguard", "tag": "wg", "server": "w"})",
         "",
         {"outbounds[0]: wireguard requires tag and private_key or peer_public_key"}},
        // HTTP and SOCKS: credentials always take their two fields.
        {R"({"type": "http", "tag": "hp", "server": "1.2.3.4", "server_port": 8080,
             "tls": {"enabled": false, "server_name": "x"}})",
         "hp = http, 1.2.3.4, 8080, , ",
         {}},
        {R"({"type": "http", "tag": "hp", "server": "p.example", "server_port": 443,
             "username": "u", "password": "p", "tls": {"enabled": true, "server_name": "p.example"}})",
         "hp = https, p.example, 443, u, p, tls=true, sni=p.example",
         {}},
        {R"({"type": "http", "tag": "hp", "server": "p"})",
         "",
         {"outbounds[0]: http outbound requires tag/server/server_port"}},
        {R"({"type": "socks", "tag": "so", "server": "s", "server_port": 1080, "username": "u",
             "udp_over_tcp": {"enabled": true, "version": 2}})",
         "so = socks5, s, 1080, u, ",
         {"outbounds[0].udp_over_tcp: UDP over TCP is not available for a SOCKS policy; its UDP "
          "uses the server's SOCKS5 UDP relay instead"}},
        {R"({"type": "socks", "tag": "so", "server": "s", "server_port": 1080,
             "tls": {"enabled": 1, "insecure": true}})",
         "so = socks5-tls, s, 1080, , , tls=true, skip-cert-verify=true",
         {}},
        {R"({"type": "socks", "tag": "so", "server_port": 1080})",
         "",
         {"outbounds[0]: socks outbound requires tag/server/server_port"}},
        // ShadowTLS is always written as v3.
        {R"({"type": "shadowtls", "tag": "st", "server": "s", "server_port": 443,
             "password": "pw", "tls": {"enabled": true, "server_name": "cover.example"}})",
         "st = shadowtls, s, 443, password=pw, tls=true, sni=cover.example",
         {"outbounds[0].version: sing-box defaults ShadowTLS to version 1, which is not "
          "implemented; this outbound was converted as v3 -- set version: 3 on the server to "
          "match"}},
        {R"({"type": "shadowtls", "tag": "st", "server": "s", "server_port": 443,
             "password": "pw", "version": 2})",
         "st = shadowtls, s, 443, password=pw",
         {"outbounds[0].version: ShadowTLS v2 is not implemented; QVNetKit speaks v3 only, and "
          "this outbound was converted as v3"}},
        {R"({"type": "shadowtls", "tag": "st", "server": "s", "server_port": 443,
             "password": "pw", "version": "3"})",
         "st = shadowtls, s, 443, password=pw",
         {}},
        {R"({"type": "shadowtls", "tag": "st", "server": "s", "server_port": 443, "version": 3})",
         "",
         {"outbounds[0]: shadowtls requires tag/server/server_port/password"}},
        {R"({"type": "anytls", "tag": "at", "server": "a", "server_port": 443, "password": "pw",
             "tls": {"enabled": true}})",
         "at = anytls, a, 443, pw, tls=true",
         {}},
        {R"({"type": "anytls", "tag": "at", "server": "a", "server_port": 443})",
         "",
         {"outbounds[0]: anytls requires tag/server/server_port/password"}},
        // SSH.
        {R"({"type": "ssh", "tag": "sh", "server": "s", "server_port": 22, "username": "root",
             "password": "pw", "host_key": ["ssh-ed25519 AAAAC3Nza", "ssh-rsa AAA,B"],
             "private_key_path": "/k", "client_version": null, "tls": {"enabled": true}})",
         "sh = ssh, s, 22, root, password=pw, server-fingerprint=\"ssh-ed25519 AAAAC3Nza\"",
         {"outbounds[0].host_key: a host_key entry contains a quote or comma and cannot be written "
          "into the policy line; it was dropped",
          "outbounds[0].private_key_path: ssh option 'private_key_path' has no QVNetKit "
          "equivalent and was dropped"}},
        {R"({"type": "ssh", "tag": "sh", "server": "s", "server_port": 22, "user": "admin",
             "username": "root", "host_key": "ssh-ed25519 AAAA"})",
         "sh = ssh, s, 22, admin, server-fingerprint=\"ssh-ed25519 AAAA\"",
         {}},
        {R"({"type": "ssh", "tag": "sh", "server": "s", "server_port": 22})",
         "",
         {"outbounds[0]: ssh outbound requires tag/server/server_port/user"}},
        // Types with no line of their own.
        {R"({"type": "direct", "tag": "d"})", "", {}},
        {R"({"type": "block", "tag": "b"})", "", {}},
        {R"({"type": "DNS", "tag": "dns-out"})", "", {}},
        {R"({"type": "Hysteria", "tag": "h1"})",
         "",
         {"outbounds[0]: unsupported outbound type hysteria"}},
        {R"({"tag": "none"})", "", {"outbounds[0]: unsupported outbound type "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outbound);
        // The tags of the other cases' detours are known too.
        auto state = convertedOutbounds(std::string("[") + c.outbound + "]");
        if (*c.line) {
            EXPECT_EQ(state.proxyLines, Lines{c.line});
            expectPolicyAccepted(c.line);
        } else {
            EXPECT_TRUE(state.proxyLines.empty());
        }
        EXPECT_EQ(state.warnings, c.warnings);
    }
}

TEST(SingBoxOutbounds, NoticesWithoutUnsupportedFieldsAndBuiltInNames) {
    auto trojan = convertedOutbounds(
        R"([{"type": "trojan", "tag": "tj", "server": "t", "server_port": 1, "password": "p"}])");
    EXPECT_EQ(trojan.warnings, Lines{kTrojanNotice});
    EXPECT_TRUE(trojan.unsupportedFields.empty());

    auto refused = convertedOutbounds(R"([{"type": "tuic", "tag": "tu"}])");
    EXPECT_EQ(refused.unsupportedFields, Lines{"outbounds[0]"});

    // A proxy tagged with a built-in name keeps a name of its own, so that
    // references to it still reach the proxy rather than the built-in.
    auto direct = convertedOutbounds(
        R"([{"type": "vmess", "tag": "Direct", "server": "v", "server_port": 1, "uuid": "u"}])");
    EXPECT_EQ(direct.proxyLines, Lines{"Direct 2 = vmess, v, 1, uuid=u"});

    auto untagged =
        convertedOutbounds(R"([{"type": "vmess", "server": "v", "server_port": 1, "uuid": "u"}])");
    EXPECT_EQ(untagged.warnings, Lines{"outbounds[0]: vmess requires tag/server/server_port/uuid"});
}

TEST(SingBoxOutbounds, Groups) {
    auto state = convertedOutbounds(R"([
        {"type": "vmess", "tag": "a", "server": "v", "server_port": 1, "uuid": "u"},
        {"type": "vmess", "tag": "b, c", "server": "v", "server_port": 1, "uuid": "u"},
        {"type": "direct", "tag": "go-direct"},
        {"type": "selector", "tag": "Select", "outbounds": ["a", "", "b, c", "go-direct", "block"],
         "default": "go-direct"},
        {"type": "urltest", "tag": "Auto", "outbounds": ["a", "b, c"], "interval": "1m30s",
         "tolerance": 50},
        {"type": "urltest", "tag": "Auto2", "outbounds": ["a"], "url": "https://t.example/204",
         "interval": "bogus"},
        {"type": "selector", "tag": "S2", "outbounds": ["a"], "default": "missing"},
        {"type": "selector", "tag": "Empty", "outbounds": []},
        {"type": "urltest", "outbounds": ["a"]}
    ])");
    EXPECT_EQ(state.groupLines,
              (Lines{"Select = select, a, \"b  c\", DIRECT, REJECT, default=2",
                     "Auto = url-test, a, \"b  c\", url=http://www.gstatic.com/generate_204, "
                     "interval=90, tolerance=50",
                     "Auto2 = url-test, a, url=https://t.example/204", "S2 = select, a"}));
    // The one rename comes from the name pass.
    EXPECT_EQ(
        state.warnings,
        (Lines{"names: policy name 'b, c' contains a character the config format reserves; "
               "renamed to 'b  c'",
               "outbounds[7]: selector/urltest requires tag and a non-empty outbounds list",
               "outbounds[8]: selector/urltest requires tag and a non-empty outbounds list"}));
    for (const auto& line : state.groupLines) {
        QVPolicyGroup group;
        EXPECT_TRUE(group.initWithString(line)) << line;
    }
    QVPolicyGroup select;
    ASSERT_TRUE(select.initWithString(state.groupLines[0]));
    EXPECT_EQ(select.policyNames, (Lines{"a", "b  c", "DIRECT", "REJECT"}));
    EXPECT_EQ(select.defaultPolicyIndex, 2);
}

TEST(SingBoxOutbounds, DurationsOfGroupIntervals) {
    const std::pair<const char*, const char*> cases[] = {
        {"30", "interval=30"},
        {"\"45s\"", "interval=45"},
        {"\"1h\"", "interval=3600"},
        {"\"1d 2h\"", "interval=93600"},
        {"\"1500ms\"", "interval=2"},
        {"\"2.5s\"", "interval=3"},
        {"\" 5M \"", "interval=300"},
        {"\"0s\"", ""},
        {"\"-5s\"", ""},
        {"\"10x\"", ""},
        {"\"\"", ""},
        {"\"s\"", ""},
        {"\"10s junk\"", "interval=10"},
        {"null", ""},
        {"[1]", ""},
        // Above zero, so a sub-second total rounds to 0 rather than being dropped.
        {"\"400ms\"", "interval=0"},
    };
    for (const auto& [interval, part] : cases) {
        auto state = convertedOutbounds(
            std::string(R"([{"type": "urltest", "tag": "T", "outbounds": ["x"], "interval": )") +
            interval + "}]");
        ASSERT_EQ(state.groupLines.size(), 1u) << interval;
        std::string expected = "T = url-test, x, url=http://www.gstatic.com/generate_204";
        if (*part) expected += std::string(", ") + part;
        EXPECT_EQ(state.groupLines[0], expected) << interval;
    }
}

TEST(SingBoxEndpoints, WireGuardSectionAndPolicy) {
    auto state = convertedEndpoints(R"([
        {"type": "wireguard", "tag": "WG Home", "private_key": "PRIV", "mtu": 1408,
         "address": ["10.1.0.2/32", "fd01::2/128"], "detour": "hk",
         "peers": [{"address": "wg.example", "port": 51820, "public_key": "PUB",
                    "pre_shared_key": "PSK", "persistent_keepalive_interval": "25s",
                    "reserved": [0, 1, 2], "allowed_ips": ["0.0.0.0/0", "", "::/0"]},
                   "ignored", {"address": "b"}, {"address": "c"}]},
        {"type": "wireguard", "tag": "WGHome", "private_key": "K2", "detour": "go-direct",
         "peers": [{"address": "w2", "port": "51821", "public_key": "P2",
                    "allowed_ips": "10.0.0.0/8"}]}
    ])",
                                    R"([{"type": "vmess", "tag": "hk", "server": "v"},
                                        {"type": "direct", "tag": "go-direct"}])");
    state.names.set("hk", "HK Node");
    ASSERT_EQ(state.wireGuardSections.size(), 2u);
    EXPECT_EQ(state.wireGuardSections[0].name, "WGHome");
    EXPECT_EQ(state.wireGuardSections[0].lines,
              (Lines{"server = wg.example", "port = 51820", "private-key = PRIV",
                     "peer-public-key = PUB", "self-ip = 10.1.0.2", "self-ip-v6 = fd01::2",
                     "preshared-key = PSK", "keepalive = 25", "wg-mtu = 1408", "reserved = 0,1,2",
                     "allowed-ips = 0.0.0.0/0, ::/0"}));
    EXPECT_EQ(state.wireGuardSections[1].name, "WGHome-2");
    EXPECT_EQ(state.wireGuardSections[1].lines,
              (Lines{"server = w2", "port = 51821", "private-key = K2", "peer-public-key = P2",
                     "allowed-ips = 10.0.0.0/8"}));
    EXPECT_EQ(state.proxyLines,
              (Lines{"WG Home = wireguard, section-name=WGHome, underlying-proxy=hk",
                     "WGHome = wireguard, section-name=WGHome-2"}));
    EXPECT_EQ(state.warnings, (Lines{"endpoints[0].peers: QVNetKit configures a single WireGuard "
                                     "peer; 2 extra peer(s) were dropped"}));
}

// Both lists are read split at commas, so an entry holding one would add
// routes of its own: a default route through the tunnel, or advertised.
TEST(SingBoxEndpoints, ListEntriesCannotAddEntries) {
    auto state = convertedEndpoints(R"([
        {"type": "wireguard", "tag": "wg", "private_key": "K",
         "peers": ["x", {"address": "w", "port": 51820, "public_key": "P",
                         "allowed_ips": ["10.0.0.0/8, 0.0.0.0/0", "10.9.0.0/16\nFINAL,DIRECT",
                                         "192.168.0.0/16"]}]},
        {"type": "tailscale", "tag": "ts", "auth_key": "tskey-auth-k",
         "advertise_routes": ["10.0.0.0/8, 0.0.0.0/0", "192.168.0.0/16"]}
    ])");
    ASSERT_EQ(state.wireGuardSections.size(), 1u);
    EXPECT_EQ(state.wireGuardSections[0].lines.back(), "allowed-ips = 192.168.0.0/16");
    EXPECT_EQ(state.tailscaleLines,
              (Lines{"auth-key = tskey-auth-k", "advertise-routes = 192.168.0.0/16"}));
    EXPECT_EQ(state.warnings,
              (Lines{"endpoints[0].peers[1].allowed_ips: an allowed_ips entry holds a comma, which "
                     "the allowed-ips list would read as several entries; it was dropped",
                     "endpoints[0].peers[1].allowed_ips: an allowed_ips entry holds a comma, which "
                     "the allowed-ips list would read as several entries; it was dropped",
                     "endpoints[1].advertise_routes: an advertise_routes entry holds a comma, "
                     "which the advertise-routes list would read as several routes; it was "
                     "dropped"}));
    EXPECT_EQ(state.unsupportedFields.size(), state.warnings.size());

    // With no entry left the section has no allowed-ips line at all.
    auto none = convertedEndpoints(R"([
        {"type": "wireguard", "tag": "wg", "private_key": "K",
         "peers": [{"address": "w", "port": 1, "public_key": "P", "allowed_ips": "a,b"}]}])");
    ASSERT_EQ(none.wireGuardSections.size(), 1u);
    EXPECT_EQ(none.wireGuardSections[0].lines.back(), "peer-public-key = P");
}

TEST(SingBoxEndpoints, WireGuardDetourNameIsQuoted) {
    auto state = convertedEndpoints(
        R"([{"type": "wireguard", "tag": "wg", "private_key": "K", "detour": "HK Node",
             "peers": [{"address": "w", "port": 1, "public_key": "P"}]}])",
        R"([{"type": "vmess", "tag": "HK Node"}])");
    EXPECT_EQ(state.proxyLines,
              Lines{"wg = wireguard, section-name=wg, underlying-proxy=\"HK Node\""});
    expectPolicyAccepted(state.proxyLines[0]);
}

TEST(SingBoxEndpoints, RefusedEndpoints) {
    const std::pair<const char*, Lines> cases[] = {
        {R"({"type": "wireguard", "tag": "wg", "system": true, "private_key": "K"})",
         {"endpoints[0]: a system WireGuard interface is not supported by QVNetKit; configure "
          "private_key directly"}},
        {R"({"type": "wireguard", "tag": "wg", "private_key": "K",
             "peers": [{"address": "w", "port": 1}]})",
         {"endpoints[0]: wireguard endpoint requires tag, private_key and a peer with address, "
          "port and public_key"}},
        {R"({"type": "wireguard", "tag": "wg", "private_key": "K", "peers": ["w"]})",
         {"endpoints[0]: wireguard endpoint requires tag, private_key and a peer with address, "
          "port and public_key"}},
        {R"({"type": "hysteria", "tag": "x"})",
         {"endpoints[0]: endpoint type 'hysteria' has no QVNetKit equivalent; references to it "
          "stay unresolved"}},
        {R"({"tag": "x"})",
         {"endpoints[0]: endpoint type '(missing)' has no QVNetKit equivalent; references to it "
          "stay unresolved"}},
        {R"({"type": "tailscale", "auth_key": "tskey-auth-1"})",
         {"endpoints[0]: QVNetKit runs one Tailscale instance per profile; this second tailscale "
          "endpoint was dropped and references to it stay unresolved"}},
        {R"({"type": "tailscale", "tag": "ts"})",
         {"endpoints[0]: tailscale endpoint has no auth_key; QVNetKit cannot log in "
          "interactively, so no [Tailscale] section was emitted and references to it stay "
          "unresolved"}},
        {R"({"type": "tailscale", "tag": "ts", "auth_key": "tskey-auth-1", "detour": "hk"})",
         {"endpoints[0].detour: tailscale endpoint dials through 'hk', which QVNetKit's Tailscale "
          "cannot do; no [Tailscale] section was emitted and references to it are refused rather "
          "than connecting directly"}},
        {R"({"type": "tailscale", "tag": "ts", "auth_key": "abc123"})",
         {"endpoints[0].auth_key: auth_key must be a tskey- pre-authenticated key when using the "
          "official control plane; no [Tailscale] section was emitted"}},
        {R"({"type": "tailscale", "tag": "ts", "auth_key": "abc123",
             "control_url": "https://controlplane.tailscale.com"})",
         {"endpoints[0].auth_key: auth_key must be a tskey- pre-authenticated key when using the "
          "official control plane; no [Tailscale] section was emitted"}},
    };
    for (const auto& [endpoint, warnings] : cases) {
        auto state = convertedEndpoints(std::string("[") + endpoint + "]");
        EXPECT_TRUE(state.proxyLines.empty()) << endpoint;
        EXPECT_TRUE(state.wireGuardSections.empty()) << endpoint;
        EXPECT_TRUE(state.tailscaleLines.empty()) << endpoint;
        EXPECT_EQ(state.warnings, warnings) << endpoint;
        EXPECT_EQ(state.unsupportedFields.size(), warnings.size()) << endpoint;
    }
}

TEST(SingBoxEndpoints, Tailscale) {
    auto state = convertedEndpoints(R"([
        {"type": "tailscale", "tag": "ts", "auth_key": "abc123",
         "control_url": "https://hs.example.org", "hostname": "laptop", "exit_node": "100.64.0.1",
         "accept_routes": 1, "advertise_exit_node": false,
         "advertise_routes": ["10.0.0.0/8", "", "192.168.0.0/16"], "ephemeral": true,
         "udp_timeout": null, "detour": "direct"},
        {"type": "tailscale", "tag": "ts2", "auth_key": "tskey-auth-2"}
    ])");
    EXPECT_EQ(
        state.tailscaleLines,
        (Lines{"auth-key = abc123", "control-server = https://hs.example.org", "hostname = laptop",
               "exit-node = 100.64.0.1", "accept-routes = true", "advertise-exit-node = false",
               "advertise-routes = 10.0.0.0/8, 192.168.0.0/16"}));
    EXPECT_EQ(state.warnings,
              (Lines{"endpoints[0].ephemeral: tailscale option 'ephemeral' has no QVNetKit "
                     "equivalent and was dropped",
                     "endpoints[1]: QVNetKit runs one Tailscale instance per profile; this second "
                     "tailscale endpoint was dropped and references to it stay unresolved"}));
    EXPECT_TRUE(state.proxyLines.empty());

    auto official = convertedEndpoints(
        R"([{"type": "tailscale", "tag": "ts", "auth_key": "tskey-auth-k", "advertise_routes": "x"}])");
    EXPECT_EQ(official.tailscaleLines, Lines{"auth-key = tskey-auth-k"});
    EXPECT_TRUE(official.warnings.empty());
}

// What the steps write is what the native profile reader accepts: every
// section of a small converted profile parses without an error line.
TEST(SingBoxOutbounds, ConvertedSectionsParseAsANativeProfile) {
    const Json outbounds = Json::parse(R"([
        {"type": "shadowsocks", "tag": "ss", "server": "192.0.2.1", "server_port": 8388,
         "method": "aes-128-gcm", "password": "p,w", "udp_over_tcp": true},
        {"type": "vless", "tag": "vl", "server": "192.0.2.2", "server_port": 443, "uuid": "u",
         "flow": "xtls-rprx-vision", "transport": {"type": "grpc", "service_name": "g"},
         "tls": {"enabled": true, "server_name": "a b.example",
                 "reality": {"enabled": true, "public_key": "PK", "short_id": "01"}}},
        {"type": "trojan", "tag": "tj", "server": "192.0.2.3", "server_port": 443,
         "password": "a=b", "tls": {"enabled": true}, "detour": "ss"},
        {"type": "hysteria2", "tag": "hy", "server": "192.0.2.4", "server_port": 443,
         "password": "pw", "obfs": {"type": "salamander", "password": "o"}},
        {"type": "tuic", "tag": "tu", "server": "192.0.2.5", "server_port": 443, "uuid": "u",
         "password": "pw"},
        {"type": "http", "tag": "hp", "server": "192.0.2.6", "server_port": 8080},
        {"type": "socks", "tag": "so", "server": "192.0.2.7", "server_port": 1080,
         "username": "u", "password": "p w"},
        {"type": "shadowtls", "tag": "st", "server": "192.0.2.8", "server_port": 443,
         "password": "pw", "version": 3},
        {"type": "anytls", "tag": "at", "server": "192.0.2.9", "server_port": 443,
         "password": "pw"},
        {"type": "ssh", "tag": "sh", "server": "192.0.2.10", "server_port": 22, "user": "root",
         "password": "pw"},
        {"type": "wireguard", "tag": "wgo", "server": "192.0.2.11", "server_port": 51820,
         "private_key": "cHJpdmF0ZQ==", "peer_public_key": "cHVibGlj", "reserved": [1, 2, 3]},
        {"type": "selector", "tag": "Proxy", "outbounds": ["ss", "vl", "tj", "wg", "ts"],
         "default": "vl"},
        {"type": "urltest", "tag": "Auto", "outbounds": ["hy", "tu"], "interval": "5m"}
    ])");
    const Json endpoints = Json::parse(R"([
        {"type": "wireguard", "tag": "wg", "private_key": "cHJpdmF0ZQ==",
         "address": "10.0.0.2/32",
         "peers": [{"address": "192.0.2.12", "port": 51820, "public_key": "cHVibGlj",
                    "allowed_ips": ["0.0.0.0/0"], "persistent_keepalive_interval": 25}]},
        {"type": "tailscale", "tag": "ts", "auth_key": "tskey-auth-k", "hostname": "h"}
    ])");
    QVSingBoxImportState state;
    for (const auto& entry : outbounds) nameEntry(entry, state);
    for (const auto& entry : endpoints) nameEntry(entry, state);
    for (size_t i = 0; i < outbounds.size(); ++i)
        QVConfigImporter::convertSingBoxOutbound(outbounds[i], i, state);
    for (size_t i = 0; i < endpoints.size(); ++i)
        QVConfigImporter::convertSingBoxEndpoint(endpoints[i], i, state);
    ASSERT_EQ(state.proxyLines.size(), 12u);
    ASSERT_EQ(state.groupLines.size(), 2u);

    std::string text = "[Proxy]\n";
    for (const auto& line : state.proxyLines) text += line + "\n";
    for (const auto& section : state.wireGuardSections) {
        text += "[WireGuard " + section.name + "]\n";
        for (const auto& line : section.lines) text += line + "\n";
    }
    text += "[Tailscale]\n";
    for (const auto& line : state.tailscaleLines) text += line + "\n";
    text += "[ProxyGroup]\n";
    for (const auto& line : state.groupLines) text += line + "\n";
    text += "[Rule]\nFINAL,Proxy\n";
    auto configuration = QVConfiguration::createWithContent(text);
    ASSERT_TRUE(configuration);
    for (const auto& line : configuration->errorLines)
        ADD_FAILURE() << line->oriString << " -- " << line->error.value_or("");
    EXPECT_EQ(configuration->policies.size(), 12u) << text;

    std::map<std::string, std::shared_ptr<QVPolicy>> byName;
    for (const auto& policy : configuration->policies) byName[policy->name] = policy;
    ASSERT_TRUE(byName.count("ss") && byName.count("tj") && byName.count("so"));
    EXPECT_EQ(byName["ss"]->password, "p,w");
    EXPECT_EQ(byName["tj"]->password, "a=b");
    EXPECT_EQ(byName["so"]->password, "p w");
    EXPECT_EQ(byName["vl"]->tranOptions->sni, "a b.example");
}

}  // namespace

namespace {

const char* kUnwritable =
    "the value cannot be written into a single field of a policy line (it holds quotes, a comment "
    "marker, a trailing backslash or, unquoted, an option key); the entry was skipped";

// A tag, server, credential or option value holding a line break, a comma or
// an "=" stays inside its own field, or the entry is refused: it never adds
// a line, a field or an option the profile did not set.
TEST(SingBoxOutbounds, ForeignValuesCannotAddFieldsOrLines) {
    struct Case {
        const char* outbound;
        const char* line;  // "" when refused
        Lines warnings;
        std::string password, username, flow;
    };
    const Case cases[] = {
        {R"({"type": "trojan", "tag": "t", "server": "s", "server_port": 1,
             "password": "p, tls=true", "tls": {"enabled": true}})",
         "t = trojan, s, 1, password=\"p, tls=true\", tls=true",
         {},
         "p, tls=true",
         "",
         ""},
        {R"({"type": "trojan", "tag": "t", "server": "s", "server_port": 1,
             "password": "p\nsni=evil.example", "tls": {"enabled": true}})",
         "t = trojan, s, 1, password=\"p sni=evil.example\", tls=true",
         {},
         "p sni=evil.example",
         "",
         ""},
        {R"({"type": "shadowsocks", "tag": "t", "server": "s", "server_port": 1, "method": "m",
             "password": "p,w"})",
         "t = ss, s, 1, m, \"p,w\"",
         {},
         "p,w",
         "",
         ""},
        {R"({"type": "shadowsocks", "tag": "t", "server": "s", "server_port": 1, "method": "m",
             "password": "pw, udp-relay=false"})",
         "",
         {std::string("outbounds[0].password: ") + kUnwritable},
         "",
         "",
         ""},
        {R"({"type": "shadowsocks", "tag": "t", "server": "1.2.3.4\nsni=evil.example",
             "server_port": 1, "method": "m", "password": "p"})",
         "",
         {std::string("outbounds[0].server: ") + kUnwritable},
         "",
         "",
         ""},
        {R"({"type": "anytls", "tag": "t", "server": "s", "server_port": 1, "password": "sni=x"})",
         "",
         {std::string("outbounds[0].password: ") + kUnwritable},
         "",
         "",
         ""},
        {R"({"type": "anytls", "tag": "t", "server": "s", "server_port": 1, "password": "abc="})",
         "t = anytls, s, 1, abc=",
         {},
         "abc=",
         "",
         ""},
        {R"({"type": "vmess", "tag": "t", "server": "s", "server_port": 1, "uuid": "u\"1'2"})",
         "",
         {std::string("outbounds[0].uuid: ") + kUnwritable},
         "",
         "",
         ""},
        {R"({"type": "http", "tag": "t", "server": "s", "server_port": 1, "username": "u #c",
             "password": "x'y"})",
         "t = http, s, 1, \"u #c\", \"x'y\"",
         {},
         "x'y",
         "u #c",
         ""},
        {R"({"type": "vless", "tag": "t", "server": "s", "server_port": 1, "uuid": "u",
             "flow": "xtls-rprx-vision\n, tfo=true"})",
         "t = vless, s, 1, uuid=u, xtls=true, flow=\"xtls-rprx-vision , tfo=true\"",
         {},
         "u",
         "",
         "xtls-rprx-vision , tfo=true"},
        {R"({"type": "ssh", "tag": "t", "server": "s", "server_port": 22, "user": "u",
             "password": "pw\\"})",
         "",
         {std::string("outbounds[0].password: ") + kUnwritable},
         "",
         "",
         ""},
        {R"({"type": "ssh", "tag": "t", "server": "s", "server_port": 22, "user": "u",
             "private_key": "AAAA,tfo=true"})",
         "",
         {std::string("outbounds[0].private_key: ") + kUnwritable},
         "",
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outbound);
        auto state = convertedOutbounds(std::string("[") + c.outbound + "]");
        EXPECT_EQ(state.warnings, c.warnings);
        if (!*c.line) {
            EXPECT_TRUE(state.proxyLines.empty());
            continue;
        }
        ASSERT_EQ(state.proxyLines, Lines{c.line});
        QVPolicy policy;
        ASSERT_TRUE(policy.initWithString(c.line));
        EXPECT_EQ(policy.password, c.password);
        EXPECT_EQ(policy.username, c.username);
        EXPECT_EQ(policy.tranOptions->flow, c.flow);
        EXPECT_FALSE(policy.tranOptions->fastOpen);
        EXPECT_FALSE(policy.tranOptions->udpRelayDisabled);
        EXPECT_TRUE(policy.tranOptions->sni.empty());
    }

    // An SSH key arrives folded onto one line; the grammar reads it bare.
    auto ssh = convertedOutbounds(R"([{"type": "ssh", "tag": "t", "server": "s",
        "server_port": 22, "user": "u", "private_key":
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz\n-----END OPENSSH PRIVATE KEY-----\n"}])");
    ASSERT_EQ(ssh.proxyLines.size(), 1u);
    QVPolicy sshPolicy;
    ASSERT_TRUE(sshPolicy.initWithString(ssh.proxyLines[0])) << ssh.proxyLines[0];
    EXPECT_EQ(sshPolicy.tranOptions->privateKey,
              "-----BEGINOPENSSHPRIVATEKEY-----b3BlbnNz-----ENDOPENSSHPRIVATEKEY-----");
}

TEST(SingBoxOutbounds, NamesAndMembersCannotAddLinesOrMembers) {
    // The name pass folds a line break and renames reserved characters.
    auto named = convertedOutbounds(R"([{"type": "vmess", "tag": "HK\n[Rule]", "server": "s",
        "server_port": 1, "uuid": "u"}])");
    EXPECT_EQ(named.proxyLines, Lines{"HK [Rule] = vmess, s, 1, uuid=u"});

    // A tag no name pass saw is refused rather than written as "a = b = ...".
    QVSingBoxImportState unnamed;
    QVConfigImporter::convertSingBoxOutbound(
        Json::parse(R"({"type": "vmess", "tag": "a=b", "server": "s", "server_port": 1,
                        "uuid": "u"})"),
        0, unnamed);
    EXPECT_TRUE(unnamed.proxyLines.empty());
    EXPECT_EQ(unnamed.warnings, Lines{"outbounds[0]: policy name 'a=b' cannot begin a line of the "
                                      "profile; the outbound was skipped"});

    // References nothing renamed keep their text, inside their own member.
    QVSingBoxImportState groups;
    QVConfigImporter::convertSingBoxOutbound(
        Json::parse(R"({"type": "urltest", "tag": "G", "outbounds": ["x,y", "p=q", "ok"],
                        "url": "http://t.example/a,b", "tolerance": "5, hidden=true"})"),
        3, groups);
    ASSERT_EQ(groups.groupLines.size(), 1u);
    EXPECT_EQ(groups.groupLines[0],
              "G = url-test, \"x,y\", ok, url=http://www.gstatic.com/generate_204");
    EXPECT_EQ(groups.warnings,
              (Lines{"outbounds[3].outbounds: member 'p=q' cannot be written into a group line and "
                     "was dropped",
                     "outbounds[3].url: the URL cannot be written into a group line; the default "
                     "test URL was used",
                     "outbounds[3].tolerance: the value cannot be written into a group line and "
                     "was dropped"}));
    QVPolicyGroup group;
    ASSERT_TRUE(group.initWithString(groups.groupLines[0]));
    EXPECT_EQ(group.policyNames, (Lines{"x,y", "ok"}));
    EXPECT_FALSE(group.hidden);

    // A detour name no quoting keeps whole refuses the endpoint.
    QVSingBoxImportState endpoint;
    QVConfigImporter::convertSingBoxEndpoint(
        Json::parse(R"({"type": "wireguard", "tag": "w", "private_key": "K",
                        "detour": "a\"b'c, d", "peers": [{"address": "h", "port": 1,
                        "public_key": "P"}]})"),
        0, endpoint);
    EXPECT_TRUE(endpoint.proxyLines.empty());
    EXPECT_TRUE(endpoint.wireGuardSections.empty());
    EXPECT_EQ(endpoint.warnings, Lines{std::string("endpoints[0].detour: ") + kUnwritable});
}

}  // namespace

namespace {

// A quote in a name would open a quoted run over the rest of its line; the
// name is written quoted wherever it stands, and the profile reads it back.
TEST(SingBoxOutbounds, QuoteInANameStaysInTheName) {
    const Json outbounds = Json::parse(R"([
        {"type": "vmess", "tag": "it's", "server": "192.0.2.1", "server_port": 1, "uuid": "u",
         "detour": "w'g"},
        {"type": "selector", "tag": "G'", "outbounds": ["it's", "w'g", "[HK] Node"]},
        {"type": "trojan", "tag": "[HK] Node", "server": "192.0.2.3", "server_port": 443,
         "password": "p", "tls": {"enabled": true}}
    ])");
    const Json endpoints = Json::parse(R"([
        {"type": "wireguard", "tag": "w'g", "private_key": "cHJpdmF0ZQ==",
         "peers": [{"address": "192.0.2.2", "port": 51820, "public_key": "cHVibGlj"}]}
    ])");
    QVSingBoxImportState state;
    for (const auto& entry : outbounds) nameEntry(entry, state);
    for (const auto& entry : endpoints) nameEntry(entry, state);
    for (size_t i = 0; i < outbounds.size(); ++i)
        QVConfigImporter::convertSingBoxOutbound(outbounds[i], i, state);
    QVConfigImporter::convertSingBoxEndpoint(endpoints[0], 0, state);
    // A name beginning with "[" is quoted too, so that it reads as a name.
    EXPECT_EQ(state.proxyLines,
              (Lines{"\"it's\" = vmess, 192.0.2.1, 1, uuid=u, underlying-proxy=\"w'g\"",
                     "\"[HK] Node\" = trojan, 192.0.2.3, 443, password=p, tls=true",
                     "\"w'g\" = wireguard, section-name=\"w'g\""}));
    EXPECT_EQ(state.groupLines, Lines{"\"G'\" = select, \"it's\", \"w'g\", \"[HK] Node\""});
    EXPECT_TRUE(state.warnings.empty());

    std::string text = "[Proxy]\n";
    for (const auto& line : state.proxyLines) text += line + "\n";
    text += "[WireGuard " + state.wireGuardSections.at(0).name + "]\n";
    for (const auto& line : state.wireGuardSections[0].lines) text += line + "\n";
    text += "[ProxyGroup]\n" + state.groupLines[0] + "\n[Rule]\nFINAL,\"G'\"\n";
    auto configuration = QVConfiguration::createWithContent(text);
    ASSERT_TRUE(configuration);
    for (const auto& line : configuration->errorLines)
        ADD_FAILURE() << line->oriString << " -- " << line->error.value_or("");
    ASSERT_EQ(configuration->policies.size(), 3u);
    EXPECT_EQ(configuration->policies[0]->name, "it's");
    EXPECT_EQ(configuration->policies[0]->tranOptions->underlyingProxy, "w'g");
    EXPECT_EQ(configuration->policies[1]->name, "[HK] Node");
    EXPECT_EQ(configuration->policies[2]->name, "w'g");
    ASSERT_EQ(configuration->policyGroups.size(), 1u);
    EXPECT_EQ(configuration->policyGroups[0]->name, "G'");
    EXPECT_EQ(configuration->policyGroups[0]->policyNames, (Lines{"it's", "w'g", "[HK] Node"}));
}

}  // namespace
