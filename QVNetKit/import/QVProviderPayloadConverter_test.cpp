#include "QVProviderPayloadConverter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVPolicy.h"

namespace {

using Json = nlohmann::json;
using Texts = std::vector<std::string>;

TEST(ProviderPayloadConverterTest, NativePayloads) {
    const std::string payload =
        "# comment\n"
        "[ Proxy ]\n"
        "HK = socks5, 127.0.0.1, 1080\n"
        "// another comment\n"
        "; and another\n"
        "Bad = nonsense\n"
        "JP = ss, 10.0.0.2, 8388, encrypt-method=aes-128-gcm, password=pw\r\n"
        "[Proxy Group]\n"
        "G = select, HK\n";
    EXPECT_TRUE(QVProviderPayloadConverter::payloadLooksLikeNativePolicyList(payload));
    auto result = QVProviderPayloadConverter::convertNativeProxyProviderText(payload, "P");
    EXPECT_EQ(result.convertedLines,
              (Texts{"HK = socks5, 127.0.0.1, 1080",
                     "JP = ss, 10.0.0.2, 8388, encrypt-method=aes-128-gcm, password=pw"}));
    ASSERT_EQ(result.convertedObjects.size(), 2u);
    EXPECT_EQ(result.convertedObjects[1]->type, QVPolicyTypeSS);
    EXPECT_EQ(result.warnings, Texts{"line 6: not accepted as a policy line"});
    EXPECT_TRUE(result.errors.empty());

    auto none = QVProviderPayloadConverter::convertNativeProxyProviderText("A = x\n\nB = y", "P");
    EXPECT_EQ(none.errors, Texts{"proxy-provider P payload has no policy line"});
    EXPECT_EQ(none.warnings, (Texts{"line 1: not accepted as a policy line",
                                    "line 3: not accepted as a policy line"}));

    struct Case {
        const char* text;
        bool native;
    } cases[] = {
        {"", false},
        {"proxies:\n  - name: a\n", false},
        {"A = ss, 1.2.3.4, 1\nnoise\n", true},
        {"A = ss, 1.2.3.4, 1\nnoise\nmore noise\n", false},
        {"A,B = ss, x\n", false},
        {"A = 9ss, x\n", false},
        {"A =  trojan  \n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVProviderPayloadConverter::payloadLooksLikeNativePolicyList(c.text), c.native)
            << c.text;
}

TEST(ProviderPayloadConverterTest, YAMLPayloads) {
    auto result = QVProviderPayloadConverter::convertMihomoProxyProviderYAML(
        "payload:\n"
        "  - {name: HK, type: socks5, server: 127.0.0.1, port: 1080, udp: false}\n"
        "  - just text\n"
        "  - {name: S, type: snell, server: a, port: 1}\n"
        "  - {name: T, type: trojan, server: t.example, port: 443, password: pw, tls: false}\n",
        "P");
    EXPECT_EQ(result.convertedLines, (Texts{"HK = socks5, 127.0.0.1, 1080, , , udp-relay=false",
                                            "T = trojan, t.example, 443, password=pw, tls=true"}));
    EXPECT_EQ(result.convertedObjects.size(), 2u);
    EXPECT_EQ(result.warnings,
              (Texts{"proxies[1]: unsupported non-mapping proxy entry",
                     "proxies[2]: proxy type 'snell' was skipped \u2014 Snell is a proprietary "
                     "protocol QVNetKit does not implement",
                     "proxies[3].tls: mihomo's Trojan always uses TLS; tls: false was ignored and "
                     "the policy keeps tls=true"}));

    for (const char* text : {"proxies:\n", "other: 1\n", "proxies: text\n"})
        EXPECT_EQ(QVProviderPayloadConverter::convertMihomoProxyProviderYAML(text, "P").errors,
                  Texts{"proxy-provider P proxies/payload is missing or not an array"});
    EXPECT_EQ(QVProviderPayloadConverter::convertMihomoProxyProviderYAML("- a\n", "P").errors,
              Texts{"proxy-provider P YAML parse failed: root is not a mapping"});
    EXPECT_EQ(QVProviderPayloadConverter::convertMihomoProxyProviderYAML("a: [\n", "P")
                  .errors.front()
                  .rfind("proxy-provider P YAML parse failed: ", 0),
              0u);
}

// Names are not made unique here, and a line the policy grammar refuses is
// reported rather than passed on.
TEST(ProviderPayloadConverterTest, YAMLPayloadLinesAreCheckedNotRenamed) {
    auto result = QVProviderPayloadConverter::convertMihomoProxyProviderYAML(
        "proxies:\n"
        "  - {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n"
        "  - {name: A, type: socks5, server: 127.0.0.2, port: 1080}\n"
        "  - {name: 'B=C', type: socks5, server: 127.0.0.3, port: 1080}\n"
        "payload: text\n",
        "");
    EXPECT_EQ(result.convertedLines,
              (Texts{"A = socks5, 127.0.0.1, 1080, , ", "A = socks5, 127.0.0.2, 1080, , "}));
    EXPECT_EQ(result.convertedObjects.size(), 2u);
    EXPECT_EQ(result.warnings,
              Texts{"proxies[2]: proxy name 'B=C' cannot begin a line of the profile; the proxy "
                    "was skipped"});
    EXPECT_TRUE(result.errors.empty());

    // Every line break of the walk counts, empty pieces included.
    auto native = QVProviderPayloadConverter::convertNativeProxyProviderText(
        "A = socks5, 127.0.0.1, 1080\u2028\u2029bad\xC2\x85"
        "B = socks5, 127.0.0.2, 1080",
        "");
    EXPECT_EQ(native.convertedLines.size(), 2u);
    EXPECT_EQ(native.warnings, Texts{"line 3: not accepted as a policy line"});
}

// One proxy, the line it converts to (none when dropped) and its warnings.
struct ProxyCase {
    Json proxy;
    std::optional<std::string> line;
    Texts warnings;
};

template <size_t N>
void expectProxyLines(const ProxyCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy.dump());
        Texts warnings;
        EXPECT_EQ(QVProviderPayloadConverter::proxyLineForMihomoProxy(c.proxy, "p", warnings),
                  c.line);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(ProviderPayloadConverterTest, ProxyDefinitions) {
    const ProxyCase cases[] = {
        {{{"type", "ss"}}, std::nullopt, {"p: proxy name/type is required"}},
        {{{"name", "V"},
          {"type", "VMESS"},
          {"server", "v.example"},
          {"port", 443},
          {"uuid", "u-1"},
          {"cipher", "auto"},
          {"alterId", 0}},
         "V = vmess, v.example, 443, uuid=u-1",
         {}},
        {{{"name", "V"},
          {"type", "vmess"},
          {"server", "v"},
          {"port", "1"},
          {"uuid", "u"},
          {"cipher", "zero"},
          {"alterId", 64}},
         "V = vmess, v, 1, uuid=u",
         {"p.cipher: unknown vmess cipher zero, using auto",
          "p.alterId: QVNetKit speaks VMess AEAD only; a non-zero alterId (64) requires the "
          "legacy MD5 handshake and will not connect"}},
        {{{"name", "S"},
          {"type", "ss"},
          {"server", "s"},
          {"port", 1},
          {"cipher", "aes-128-gcm"},
          {"password", "pw"},
          {"udp-over-tcp", true},
          {"udp-over-tcp-version", 5},
          {"plugin", "obfs"},
          {"plugin-opts", {{"mode", "TLS"}, {"host", "h.example"}}}},
         "S = ss, s, 1, aes-128-gcm, pw, udp-over-tcp=true, udp-over-tcp-version=1, obfs=tls, "
         "obfs_param=h.example",
         {"p.udp-over-tcp-version: 5 is not a UoT version; 1 was used"}},
        {{{"name", "W"},
          {"type", "vless"},
          {"server", "w"},
          {"port", 443},
          {"uuid", "u"},
          {"flow", "XTLS-RPRX-Vision"},
          {"tls", true},
          {"servername", "sni.example"},
          {"network", "ws"},
          {"ws-opts", {{"path", "/p"}, {"headers", {{"Host", "h"}}}}},
          {"dialer-proxy", "Up Stream"},
          {"ip-version", "ipv4"}},
         "W = vless, w, 443, uuid=u, xtls=true, flow=xtls-rprx-vision, tls=true, "
         "sni=sni.example, ws=true, ws-path=/p, ws-headers=Host:h, "
         "underlying-proxy=\"Up Stream\"",
         {"p.ip-version: option has no QVNetKit equivalent and was dropped"}},
        {{{"name", "H"}, {"type", "http"}, {"server", "h"}, {"port", 8443}, {"tls", true}},
         "H = https, h, 8443, , , tls=true",
         {}},
        {{{"name", "G"}, {"type", "wireguard"}, {"private-key", "k"}, {"allowed-ips", "0.0.0.0/0"}},
         "G = wireguard, private-key=k, allowed-ips=\"0.0.0.0/0\"",
         {}},
        {{{"name", "X"},
          {"type", "ssh"},
          {"server", "x"},
          {"port", 22},
          {"username", "me"},
          {"host-key", {"ssh-ed25519 AAAA", "bad,entry"}}},
         "X = ssh, x, 22, me, server-fingerprint=\"ssh-ed25519 AAAA\"",
         {"p.host-key: a host-key entry contains a quote or comma and cannot be written into the "
          "policy line; it was dropped"}},
        {{{"name", "Q"}, {"type", "quic-thing"}},
         std::nullopt,
         {"p: unsupported proxy type quic-thing"}},
    };
    expectProxyLines(cases);
}

// What the policy reader makes of the written line is what the profile said:
// a value that holds the line's separators, spaces or a comment marker
// neither loses a piece nor adds a field or option of its own.
TEST(ProviderPayloadConverterTest, ValuesReadBackAsTheyWereWritten) {
    std::vector<std::string> warnings;
    const Json trojan = {
        {"name", "T"},
        {"type", "trojan"},
        {"server", "t.example"},
        {"port", 443},
        {"password", "a,b tls=false #c"},
        {"alpn", "h2, http/1.1"},
        {"network", "ws"},
        {"ws-opts",
         {{"path", "/p #x"}, {"headers", {{"User-Agent", "Mozilla/5.0 (X11; Linux, x86_64)"}}}}}};
    const auto line = QVProviderPayloadConverter::proxyLineForMihomoProxy(trojan, "p", warnings);
    ASSERT_TRUE(line) << (warnings.empty() ? "" : warnings.front());
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString(*line)) << *line;
    EXPECT_EQ(policy.password, "a,b tls=false #c");
    EXPECT_TRUE(policy.tranOptions->tls);
    EXPECT_EQ(policy.tranOptions->alpn, (Texts{"h2", "http/1.1"}));
    EXPECT_EQ(policy.tranOptions->wsPath, "/p #x");
    EXPECT_EQ(policy.tranOptions->wsHeader.at("User-Agent"), "Mozilla/5.0 (X11; Linux, x86_64)");

    const Json ss = {{"name", "S"},
                     {"type", "ss"},
                     {"server", "s.example"},
                     {"port", 8388},
                     {"cipher", "aes-128-gcm"},
                     {"password", "correct horse, battery"}};
    const auto ssLine = QVProviderPayloadConverter::proxyLineForMihomoProxy(ss, "p", warnings);
    ASSERT_TRUE(ssLine);
    QVPolicy ssPolicy;
    ASSERT_TRUE(ssPolicy.initWithString(*ssLine)) << *ssLine;
    EXPECT_EQ(ssPolicy.password, "correct horse, battery");

    const Json wireguard = {
        {"name", "G"}, {"type", "wireguard"}, {"private-key", "k"}, {"reserved", {1, 2, 3}}};
    EXPECT_EQ(QVProviderPayloadConverter::proxyLineForMihomoProxy(wireguard, "p", warnings),
              "G = wireguard, private-key=k, reserved=\"1,2,3\"");
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    // A positional value that would read as an option cannot be carried,
    // and a header that would read back as two is dropped.
    const ProxyCase refused[] = {
        {{{"name", "S"},
          {"type", "ss"},
          {"server", "s"},
          {"port", 1},
          {"cipher", "aes-128-gcm"},
          {"password", "udp-relay=false"}},
         std::nullopt,
         {"p.password: the value holds characters a policy line cannot carry; the proxy was "
          "skipped"}},
        {{{"name", "V"},
          {"type", "vmess"},
          {"server", "v"},
          {"port", 1},
          {"uuid", "u"},
          {"network", "ws"},
          {"ws-opts", {{"headers", {{"Host", "a|X-Evil:1"}}}}}},
         "V = vmess, v, 1, uuid=u, ws=true",
         {"p.ws-opts.headers.Host: a header holding '|', or ':' in its name, would read back as "
          "other headers; it was dropped"}},
    };
    expectProxyLines(refused);
}

TEST(ProviderPayloadConverterTest, ProxyDefinitionsByType) {
    const Json ss = {
        {"name", "S"},     {"type", "ss"}, {"server", "s"}, {"port", 1}, {"cipher", "aes-128-gcm"},
        {"password", "pw"}};
    auto with = [](Json proxy, const Json& more) {
        proxy.update(more);
        return proxy;
    };
    const ProxyCase cases[] = {
        // UoT version 2 is kept, an absent one is 1; neither key is dropped as an option.
        {with(ss, {{"udp-over-tcp", "yes"}, {"udp-over-tcp-version", "2"}}),
         "S = ss, s, 1, aes-128-gcm, pw, udp-over-tcp=true, udp-over-tcp-version=2",
         {}},
        {with(ss, {{"udp-over-tcp", true}}),
         "S = ss, s, 1, aes-128-gcm, pw, udp-over-tcp=true, udp-over-tcp-version=1",
         {}},
        {with(ss, {{"plugin", "v2ray-plugin"}, {"plugin-opts", {{"mode", "QUIC"}}}}),
         "S = ss, s, 1, aes-128-gcm, pw",
         {"p.plugin: Shadowsocks plugin 'v2ray-plugin' in quic mode has no QVNetKit equivalent; "
          "the proxy will not connect without it"}},
        {with(ss, {{"plugin", "V2ray-Plugin"},
                   {"plugin-opts",
                    {{"Mode", "websocket"},
                     {"host", "a"},
                     {"headers", {{"User-Agent", "x"}, {"Host", "b"}}},
                     {"mux", 0.5},
                     {"tls", true},
                     {"Fast-Open", true}}}}),
         "S = ss, s, 1, aes-128-gcm, pw, ws=true, ws-headers=Host:b|User-Agent:x, ws-mux=false, "
         "tls=true, sni=b",
         {"p.plugin-opts.fast-open: option has no QVNetKit equivalent and was dropped"}},
        {with(ss, {{"plugin", "kcptun"}}),
         "S = ss, s, 1, aes-128-gcm, pw",
         {"p.plugin: Shadowsocks plugin 'kcptun' has no QVNetKit equivalent; the proxy will not "
          "connect without it"}},
        // Line breaks in keys fold like those in values.
        {with(ss, {{"plugin", "v2ray-plugin"},
                   {"plugin-opts",
                    {{"headers", {{"X-A\n[Rule]", "1"}}}, {"evil\nFINAL,REJECT", true}}}}),
         "S = ss, s, 1, aes-128-gcm, pw, ws=true, ws-headers=\"X-A [Rule]:1\"",
         {"p.plugin-opts.evil final,reject: option has no QVNetKit equivalent and was dropped"}},
        {{{"name", "V"},
          {"type", "vless"},
          {"server", "v"},
          {"port", 1},
          {"uuid", "u"},
          {"network", "ws"},
          {"ws-opts", {{"headers", {{"X-B\r\n[Rule]", "2\nFINAL"}}}}}},
         "V = vless, v, 1, uuid=u, ws=true, ws-headers=\"X-B [Rule]:2 FINAL\"",
         {}},
        // Joined by "|" and split at the first ":", such a header would read
        // back as other headers: a second Host, or a name cut short.
        {{{"name", "W"},
          {"type", "vless"},
          {"server", "v"},
          {"port", 1},
          {"uuid", "u"},
          {"network", "ws"},
          {"ws-opts", {{"headers", {{"Host", "a.example|Host:b.example"}, {"Ok", "c:d"}}}}}},
         "W = vless, v, 1, uuid=u, ws=true, ws-headers=Ok:c:d",
         {"p.ws-opts.headers.Host: a header holding '|', or ':' in its name, would read back as "
          "other headers; it was dropped"}},
        {{{"name", "X"},
          {"type", "vless"},
          {"server", "v"},
          {"port", 1},
          {"uuid", "u"},
          {"network", "xhttp"},
          {"xhttp-opts", {{"headers", {{"A:B", "1"}}}}}},
         "X = vless, v, 1, uuid=u, xhttp=true",
         {"p.xhttp-opts.headers.A:B: a header holding '|', or ':' in its name, would read back as "
          "other headers; it was dropped"}},
        // Trojan always carries TLS, once.
        {{{"name", "T"},
          {"type", "trojan"},
          {"server", "t"},
          {"port", 443},
          {"password", "p"},
          {"tls", false}},
         "T = trojan, t, 443, password=p, tls=true",
         {"p.tls: mihomo's Trojan always uses TLS; tls: false was ignored and the policy keeps "
          "tls=true"}},
        {{{"name", "T"},
          {"type", "trojan"},
          {"server", "t"},
          {"port", 443},
          {"password", "p"},
          {"tls", true},
          {"ss-opts", {{"enabled", true}}}},
         "T = trojan, t, 443, password=p, tls=true",
         {"p.ss-opts: Trojan-go ss-opts is not supported by this converter"}},
        // Common options: a null value is not present, an empty one is.
        {{{"name", "K"},
          {"type", "socks5"},
          {"server", "k"},
          {"port", 1080},
          {"ip-version", nullptr},
          {"mptcp", ""},
          {"udp", nullptr},
          {"tfo", "YES"},
          {"dialer-proxy", "Up"}},
         "K = socks5, k, 1080, , , tfo=true, underlying-proxy=Up",
         {"p.mptcp: option has no QVNetKit equivalent and was dropped"}},
        {{{"name", "K"},
          {"type", "socks5"},
          {"server", "k"},
          {"port", 1080},
          {"udp", "false"},
          {"network", "h2"},
          {"smux", {{"enabled", true}}}},
         "K = socks5, k, 1080, , , udp-relay=false",
         {"p.network: HTTP/2 transport (h2) is not supported by QVNetKit",
          "p.smux: multiplexing (smux) has no QVNetKit equivalent; mux is left off"}},
        {{{"name", "A"},
          {"type", "anytls"},
          {"server", "a"},
          {"port", 443},
          {"password", "p"},
          {"sni", "n"},
          {"idle-session-timeout", 30}},
         "A = anytls, a, 443, p, sni=n",
         {"p.idle-session-timeout: AnyTLS session pooling is managed by QVNetKit and the value "
          "was dropped"}},
        {{{"name", "Y"},
          {"type", "hysteria2"},
          {"server", "y"},
          {"port", 443},
          {"auth", "c"},
          {"up", "30 Mbps"},
          {"ports", "1000-2000"}},
         "Y = hysteria2, y, 443, auth=c, up=\"30 Mbps\"",
         {"p.ports: port hopping is not implemented; only the primary port is used"}},
        {{{"name", "Y"}, {"type", "hysteria2"}, {"server", "y"}, {"port", 443}},
         std::nullopt,
         {"p: hysteria2 server/port/password(auth) is required"}},
        {{{"name", "G"},
          {"type", "wireguard"},
          {"server", "g"},
          {"port", 51820},
          {"public-key", "P"},
          {"allowed-ips", {"0.0.0.0/0", "bad\"", "", "::/0"}},
          {"reserved", {1, 2, 3}},
          {"peers", Json::array()}},
         "G = wireguard, g, 51820, peer-public-key=P, reserved=\"1,2,3\", "
         "allowed-ips=\"0.0.0.0/0, ::/0\"",
         {"p.peers: QVNetKit configures a single WireGuard peer; the peers list was dropped"}},
        // A single host key holding a quote would end the quoted value early.
        {{{"name", "X"},
          {"type", "ssh"},
          {"server", "x"},
          {"port", 22},
          {"username", "me"},
          {"host-key", "k\", password=evil, a=\""}},
         "X = ssh, x, 22, me",
         {"p.host-key: a host-key entry contains a quote or comma and cannot be written into the "
          "policy line; it was dropped"}},
        {{{"name", "X"},
          {"type", "ssh"},
          {"server", "x"},
          {"port", 22},
          {"username", "me"},
          {"host-key", "ssh-ed25519 AAAA, ssh-rsa BBBB"}},
         "X = ssh, x, 22, me, server-fingerprint=\"ssh-ed25519 AAAA, ssh-rsa BBBB\"",
         {}},
        {{{"name", "N"}, {"type", "Snell"}},
         std::nullopt,
         {"p: proxy type 'snell' was skipped \u2014 Snell is a proprietary protocol QVNetKit does "
          "not implement"}},
    };
    expectProxyLines(cases);
}

TEST(ProviderPayloadConverterTest, OptionGroupsInTheirOrder) {
    const Json proxy = {{"type", "vless"},
                        {"tls", true},
                        {"sni", "s"},
                        {"alpn", {"h2", "", "http/1.1"}},
                        {"network", "GRPC"},
                        {"grpc-opts", {{"grpc-service-name", "g"}}},
                        {"reality-opts", {{"public-key", "K"}, {"short-id", "1"}}},
                        {"udp", false},
                        {"encryption", "none"}};
    Texts parts{"head"}, warnings;
    QVProviderPayloadConverter::appendTransportOptionsFromProxy(proxy, parts, "q", warnings);
    EXPECT_EQ(parts, (Texts{"head", "tls=true", "sni=s", "alpn=h2|http/1.1", "grpc=true",
                            "grpc-service-name=g", "reality=true", "public-key=K", "short-id=1",
                            "server-name=s", "udp-relay=false"}));
    EXPECT_EQ(warnings, (Texts{"q.encryption: option has no QVNetKit equivalent and was dropped"}));

    // A REALITY mapping without its key adds nothing.
    parts.clear();
    QVProviderPayloadConverter::appendRealityOptionsFromProxy(
        {{"reality-opts", {{"short-id", "1"}}}}, parts, "q", warnings);
    EXPECT_TRUE(parts.empty());

    std::string mode;
    Texts dropped;
    EXPECT_EQ(QVProviderPayloadConverter::v2rayPluginPartsFromOptions(
                  {{"path", "/w"}, {"headers", "not a mapping"}, {"mux", "Off "}}, mode, dropped),
              (Texts{"ws=true", "ws-path=/w", "ws-mux=false"}));
    EXPECT_EQ(dropped, (Texts{"headers"}));
    EXPECT_FALSE(
        QVProviderPayloadConverter::v2rayPluginPartsFromOptions({{"mode", "grpc"}}, mode, dropped));
    EXPECT_EQ(mode, "grpc");
}

TEST(ProviderPayloadConverterTest, LooseValueReadings) {
    const Json values = {{"t", "TRUE"},
                         {"y", "yes"},
                         {"o", "on"},
                         {"s", " true"},
                         {"n", 2},
                         {"z", 0},
                         {"m", "a \n  b\r\n\tc  "},
                         {"l", {1}}};
    auto read = [&](const char* key) {
        return QVProviderPayloadConverter::stringValue(&values[key]);
    };
    auto truth = [&](const char* key) {
        return QVProviderPayloadConverter::isTruthy(&values[key]);
    };
    EXPECT_TRUE(truth("t"));
    EXPECT_TRUE(truth("y"));
    EXPECT_FALSE(truth("o"));
    EXPECT_FALSE(truth("s"));
    EXPECT_TRUE(truth("n"));
    EXPECT_FALSE(truth("z"));
    EXPECT_EQ(read("m"), "a b c");
    EXPECT_EQ(read("n"), "2");
    EXPECT_EQ(read("l"), "");
    EXPECT_EQ(QVProviderPayloadConverter::stringValue(nullptr), "");
}

}  // namespace
