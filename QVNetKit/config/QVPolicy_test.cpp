#include "QVPolicy.h"

#include <gtest/gtest.h>

#include <functional>

#include "QVLogTestSupport.h"

void PrintTo(const QVPolicy& p, std::ostream* os) { *os << p.toString(); }

namespace {

std::shared_ptr<QVPolicy> parse(const std::string& line) {
    return QVLine::createWithString<QVPolicy>(line);
}

// ---- Every type number with its fields and options ----

struct TypeCase {
    const char* line;
    uint64_t type;
    const char* typeString;
    std::function<void(const QVPolicy&)> check;
};

class QVPolicyTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(QVPolicyTypes, ReadsFieldsAndOptions) {
    const auto& c = GetParam();
    auto p = parse(c.line);
    ASSERT_TRUE(p) << c.line;
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->typeString(), c.typeString);
    EXPECT_FALSE(p->error.has_value()) << *p->error;
    c.check(*p);
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, QVPolicyTypes,
    ::testing::Values(
        TypeCase{"d = direct, foo=bar, baz", 0, "DIRECT",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.name, "d");
                     EXPECT_EQ(p.tranOptions->unsupportedOptionKeys,
                               (std::vector<std::string>{"foo", "baz"}));
                 }},
        TypeCase{"r = reject", 1, "REJECT", [](const QVPolicy&) {}},
        TypeCase{"My Proxy = http, h, 8080, user, pass, tfo=true, test-url=http://t/", 2, "HTTP",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.name, "My Proxy");
                     EXPECT_EQ(p.host, "h");
                     EXPECT_EQ(p.port, 8080);
                     EXPECT_EQ(p.username, "user");
                     EXPECT_EQ(p.password, "pass");
                     EXPECT_TRUE(p.tranOptions->fastOpen);
                     EXPECT_EQ(p.tranOptions->testURL, "http://t/");
                 }},
        TypeCase{"p = https, [2001:db8::1], 443, tls=false, sni=Example.COM", 3, "HTTPS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.host, "2001:db8::1");
                     EXPECT_FALSE(p.tranOptions->tls);  // the item decides
                     EXPECT_EQ(p.tranOptions->sni, "example.com");
                 }},
        TypeCase{"\"P 1\" = socks5, h, 1080, username=u, password=pw", 4, "SOCKS5",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.name, "P 1");
                     EXPECT_EQ(p.username, "u");
                     EXPECT_EQ(p.password, "pw");
                     EXPECT_TRUE(p.tranOptions->unsupportedOptionKeys.empty());
                 }},
        TypeCase{"p = socks5-tls, h, 443, u, p2, skip-cert-verify=yes", 5, "SOCKS5 TLS",
                 [](const QVPolicy& p) {
                     EXPECT_TRUE(p.tranOptions->tls);
                     EXPECT_TRUE(p.tranOptions->skipVerify);
                     EXPECT_EQ(p.password, "p2");
                 }},
        TypeCase{"p = ss, h, 8388, aes-128-gcm, pw, obfs=http, obfs-host=AbC, udp-relay=true", 6,
                 "SS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.method, "aes-128-gcm");
                     EXPECT_EQ(p.password, "pw");
                     EXPECT_EQ(p.obfs, "http");
                     EXPECT_EQ(p.obfs_param, "abc");
                     EXPECT_FALSE(p.tranOptions->udpRelayDisabled);
                 }},
        TypeCase{"p = ssr, h, 443, chacha20, pw, protocol=AUTH_aes128_md5, protocol_param=Ab, "
                 "obfs=TLS1.2_ticket_auth, obfs_param=CDN",
                 7, "SSR",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.protocol, "auth_aes128_md5");
                     EXPECT_EQ(p.protocol_param, "Ab");
                     EXPECT_EQ(p.obfs, "tls1.2_ticket_auth");
                     EXPECT_EQ(p.obfs_param, "cdn");
                 }},
        TypeCase{"p = trojan, h, 443, password=pw, ws=true, ws-path=/p, "
                 "ws-headers=Host:front|X-A:1:2|bad, xhttp=true, mux=true",
                 8, "TROJAN",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.password, "pw");
                     EXPECT_TRUE(p.tranOptions->wsEnable);
                     EXPECT_EQ(p.tranOptions->wsPath, "/p");
                     EXPECT_EQ(p.tranOptions->wsHeader, (std::map<std::string, std::string>{
                                                            {"Host", "front"}, {"X-A", "1:2"}}));
                     EXPECT_EQ(p.tranOptions->unsupportedOptionKeys,
                               (std::vector<std::string>{"mux"}));
                     EXPECT_FALSE(p.tranOptions->connectionPoolMuxAllowed());
                 }},
        TypeCase{"p = vmess, h, 443, uuid=U-1, encrypt-method=AUTO, obfs=ws, path=/x", 9, "VMESS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.password, "U-1");
                     EXPECT_EQ(p.method, "auto");
                     EXPECT_TRUE(p.tranOptions->wsEnable);
                     EXPECT_EQ(p.tranOptions->wsPath, "/x");
                 }},
        TypeCase{"p = vless, h, 443, uuid=U, reality=true, public-key=PK, short-id=ab, "
                 "fingerprint=chrome, flow=xtls-rprx-vision, alpn=h2| |http/1.1",
                 10, "VLESS",
                 [](const QVPolicy& p) {
                     auto& o = *p.tranOptions;
                     EXPECT_TRUE(o.reality);
                     EXPECT_EQ(o.publicKey, "PK");
                     EXPECT_EQ(o.shortId, "ab");
                     EXPECT_EQ(o.fingerprint, "chrome");
                     EXPECT_EQ(o.flow, "xtls-rprx-vision");
                     EXPECT_EQ(o.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
                 }},
        TypeCase{"p = ssh, h, 22, admin, password=pw, idle-timeout=-5, "
                 "server-fingerprint=SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=, "
                 "SHA256:bad, private-key=/keys/id # note",
                 11, "SSH",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.username, "admin");
                     EXPECT_EQ(p.password, "pw");
                     auto& o = *p.tranOptions;
                     EXPECT_EQ(o.idle_timeout, -5);
                     EXPECT_TRUE(o.serverFingerprintConfigured);
                     EXPECT_EQ(
                         o.fingerPrints,
                         (std::vector<std::string>{
                             "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "SHA256:bad"}));
                     EXPECT_EQ(o.privateKey, "/keys/id");
                 }},
        TypeCase{"p = anytls, h, 443, pw, stop=2, 0=30-30, 1=100-400+c+500-1000", 12, "AnyTLS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.password, "pw");
                     EXPECT_EQ(p.tranOptions->paddingStopCount, 2);
                     EXPECT_EQ(p.tranOptions->paddingScheme,
                               (std::vector<std::string>{"30-30", "100-400+c+500-1000"}));
                     EXPECT_EQ(p.tranOptions->paddingSchemeString(),
                               "stop=2\n0=30-30\n1=100-400,c,500-1000");
                 }},
        TypeCase{"p = tuic-v5, h, 443, uuid=U, password=pw, alpn=h3, udp-over-tcp-version=1", 13,
                 "TUIC",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.username, "U");
                     EXPECT_EQ(p.password, "pw");
                     EXPECT_EQ(p.tranOptions->udpOverTCPVersion, 1);
                 }},
        TypeCase{"p = hysteria2, h, 443, auth=a, obfsparam=op, up=50, download-bandwidth=100", 14,
                 "Hysteria2",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.password, "a");
                     EXPECT_EQ(p.tranOptions->obfsPassword, "op");
                     EXPECT_EQ(p.tranOptions->obfs, "salamander");
                     EXPECT_EQ(p.tranOptions->upMbps, 50u);
                     EXPECT_EQ(p.tranOptions->downMbps, 100u);
                 }},
        TypeCase{"p = wireguard, h, 51820, private-key=K, peer-public-key=P, ip=10.0.0.2, "
                 "allowed-ips=\"0.0.0.0/0, ::/0\", mtu=1280, keepalive=25s, reserved=1/2/3",
                 15, "WireGuard",
                 [](const QVPolicy& p) {
                     auto& o = *p.tranOptions;
                     EXPECT_EQ(p.host, "h");
                     EXPECT_EQ(p.port, 51820);
                     EXPECT_EQ(p.password, "K");
                     EXPECT_EQ(o.peerPublicKey, "P");
                     EXPECT_EQ(o.selfIP, "10.0.0.2");
                     EXPECT_EQ(o.allowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
                     EXPECT_EQ(o.wgMTU, 1280);
                     EXPECT_EQ(o.keepalive, 25);
                     EXPECT_EQ(o.reservedBits, "1/2/3");
                 }},
        TypeCase{"p = shadowtls, h, 443, password=pw, sni=cdn.example, version=3", 16, "SHADOWTLS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.password, "pw");
                     EXPECT_EQ(p.tranOptions->unsupportedOptionKeys,
                               (std::vector<std::string>{"version"}));
                     EXPECT_EQ(p.tranOptions->carriedOptions,
                               (std::vector<std::string>{"version=3"}));
                 }},
        TypeCase{"p = masque, h, 443", 17, "MASQUE",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.tranOptions->masqueMode, "connect-udp");
                     EXPECT_EQ(p.password, "");
                 }},
        TypeCase{"p = awg, h, 51820, private-key=K, peer-public-key=P, jc=4, jmin=40, h1=1, i1=<b>",
                 18, "AmneziaWG",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.tranOptions->awgJc, 4);
                     EXPECT_EQ(p.tranOptions->awgH1, "1");
                     EXPECT_TRUE(p.tranOptions->hasAmneziaWGParameters());
                 }},
        TypeCase{"p = wireguard, section-name=Home", 15, "WireGuard",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.method, "Home");
                     EXPECT_EQ(p.host, "");
                 }},
        TypeCase{"p = ss, h, 443, method=aes-128-gcm, password=pw", 6, "SS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.method, "aes-128-gcm");
                     EXPECT_EQ(p.password, "pw");
                 }},
        TypeCase{"p = ss, h, 8388, aes-128-gcm, pw, obfs=websocket, obfs-host=cdn", 6, "SS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.obfs, "");
                     EXPECT_EQ(p.obfs_param, "");
                     EXPECT_TRUE(p.tranOptions->wsEnable);
                     EXPECT_EQ(p.tranOptions->wsHeader.at("Host"), "cdn");
                 }},
        TypeCase{"p = custom, h, 443, aes-128-gcm, pw, https://example.com/x/y.module, obfs=TLS", 6,
                 "SS",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.host, "h");
                     EXPECT_EQ(p.method, "aes-128-gcm");
                     EXPECT_EQ(p.password, "pw");
                     EXPECT_EQ(p.obfs, "tls");
                 }},
        TypeCase{"p = HTTP, h, 80, foo=bar", 2, "HTTP",
                 [](const QVPolicy& p) { EXPECT_EQ(p.username, "foo=bar"); }},
        TypeCase{"p = http, h, 80, username=named, solo", 2, "HTTP",
                 [](const QVPolicy& p) { EXPECT_EQ(p.username, "solo"); }},
        TypeCase{"p = trojan, h, 443, password=\"a,b c\", ws-path=/a b", 8, "TROJAN",
                 [](const QVPolicy& p) {
                     EXPECT_EQ(p.password, "a,b c");
                     EXPECT_EQ(p.tranOptions->wsPath, "/ab");
                 }},
        TypeCase{"p = trojan, h, 443, password=a\\,b", 8, "TROJAN",
                 [](const QVPolicy& p) { EXPECT_EQ(p.password, "a\\,b"); }}));

// ---- Link form ----

TEST(QVPolicyLink, ReadsShareLinks) {
    // userinfo "aes-128-gcm:pass" in URL-safe base64
    auto ss = parse("p = scheme, ss://YWVzLTEyOC1nY206cGFzcw@h.example:8388#name");
    ASSERT_TRUE(ss);
    EXPECT_EQ(ss->type, QVPolicyTypeSS);
    EXPECT_EQ(ss->method, "aes-128-gcm");
    EXPECT_EQ(ss->password, "pass");
    EXPECT_EQ(ss->host, "h.example");
    EXPECT_EQ(ss->port, 8388);
    EXPECT_EQ(ss->toString(), "p = ss, h.example, 8388, aes-128-gcm, pass");

    auto pct = parse("p = scheme, ss://aes-128-gcm%3Apass@h:1");
    ASSERT_TRUE(pct);
    EXPECT_EQ(pct->method, "aes-128-gcm");
    EXPECT_EQ(pct->password, "pass");

    // base64 of "aes-256-gcm:pw@10.0.0.1:443"
    auto legacy = parse("p = scheme, ss://YWVzLTI1Ni1nY206cHdAMTAuMC4wLjE6NDQz#x");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->method, "aes-256-gcm");
    EXPECT_EQ(legacy->password, "pw");
    EXPECT_EQ(legacy->host, "10.0.0.1");
    EXPECT_EQ(legacy->port, 443);

    auto tuic = parse("p = scheme, tuic://uuid-1:secret@[::1]:443?insecure=1&alpn=h3#t // c");
    ASSERT_TRUE(tuic);
    EXPECT_EQ(tuic->username, "uuid-1");
    EXPECT_EQ(tuic->password, "secret");
    EXPECT_EQ(tuic->host, "::1");
    EXPECT_TRUE(tuic->tranOptions->skipVerify);
    EXPECT_EQ(tuic->tranOptions->alpn, (std::vector<std::string>{"h3"}));
    EXPECT_EQ(tuic->comment.value_or(""), "c");

    auto hy2 = parse("p = scheme, hysteria2://auth@h:443?sni=S&obfs=salamander");
    ASSERT_TRUE(hy2);
    EXPECT_EQ(hy2->password, "auth");
    EXPECT_EQ(hy2->tranOptions->sni, "s");
    EXPECT_EQ(hy2->tranOptions->obfs, "salamander");

    auto stls = parse("p = scheme, shadowtls://pw@h:443");
    ASSERT_TRUE(stls);
    EXPECT_EQ(stls->type, QVPolicyTypeShadowTLS);

    auto any = parse("p = scheme, anytls://pw@h:443?stop=1&0=100-200");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->tranOptions->paddingScheme, (std::vector<std::string>{"100-200"}));
}

TEST(QVPolicyLink, ReadsShadowsocksR) {
    // "[::1]:443:auth_sha1_v4:chacha20:tls1.2_ticket_auth:cHc/?obfsparam=Y2Ru&protoparam=MTIz"
    std::string body =
        "Wzo6MV06NDQzOmF1dGhfc2hhMV92NDpjaGFjaGEyMDp0bHMxLjJfdGlja2V0X2F1dGg6Y0hjLz9vYmZz"
        "cGFyYW09WTJSdSZwcm90b3BhcmFtPU1USXo";
    auto p = parse("p = scheme, ssr://" + body);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, QVPolicyTypeSSR);
    EXPECT_EQ(p->host, "::1");
    EXPECT_EQ(p->port, 443);
    EXPECT_EQ(p->protocol, "auth_sha1_v4");
    EXPECT_EQ(p->method, "chacha20");
    EXPECT_EQ(p->obfs, "tls1.2_ticket_auth");
    EXPECT_EQ(p->password, "pw");
    EXPECT_EQ(p->obfs_param, "cdn");
    EXPECT_EQ(p->protocol_param, "123");
}

// ---- Refusals: no object, the message on the line, never the line itself ----

struct RefusalCase {
    const char* line;
    const char* error;
};

class QVPolicyRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QVPolicyRefusals, GiveTheMessage) {
    const auto& c = GetParam();
    EXPECT_FALSE(parse(c.line));
    QVPolicy p;
    EXPECT_FALSE(p.initWithString(c.line));
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(*p.error, c.error);
    EXPECT_FALSE(p.errorIsAdvisory);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, QVPolicyRefusals,
    ::testing::Values(
        RefusalCase{"p",
                    "Policy parser fail: could not split name and type (expected "
                    "'name=type,...' format). Raw: <redacted configuration>"},
        RefusalCase{"p = tailscale",
                    "'tailscale' is not a policy type — configure the [Tailscale] section and "
                    "reference the built-in TAILSCALE identifier instead raw=<redacted tailscale "
                    "configuration>"},
        // A share link's body holds its credentials: only the word before it shows.
        RefusalCase{"p = ss://abc",
                    "Unsupported policy type: 'ss'. Raw: <redacted ss configuration>"},
        RefusalCase{"p = http, tls=true, h, 80",
                    "HTTP policy parser fail: expected a host and port before any option, got 1 "
                    "field(s). Raw: <redacted http configuration>"},
        RefusalCase{"p = socks5-tls, h",
                    "SOCKS5-TLS policy parser fail: expected a host and port before any option, "
                    "got 2 field(s). Raw: <redacted socks5-tls configuration>"},
        RefusalCase{"p = http, h, 80, a, b, c",
                    "HTTP policy parser fail: 3 unnamed fields after the port, expected at most a "
                    "username and password. Raw: <redacted http configuration>"},
        RefusalCase{"p = trojan, h, 443",
                    "Trojan policy parser fail: expected at least 4 fields "
                    "(type,host,port,password=X), got 3. Raw: <redacted trojan configuration>"},
        RefusalCase{"p = trojan, h, 443, sni=x",
                    "Trojan policy with no password raw=<redacted trojan configuration>"},
        RefusalCase{"p = vmess, h, 443, alterId=0",
                    "VMess policy with no UUID raw=<redacted vmess configuration>"},
        RefusalCase{"p = vless, h",
                    "VLESS policy parser fail: expected at least 4 fields "
                    "(type,host,port,uuid=X), got 2. Raw: <redacted vless "
                    "configuration>"},
        RefusalCase{"p = vless, h, 443, flow=x",
                    "VLESS policy with no UUID raw=<redacted vless configuration>"},
        RefusalCase{"p = ssh, h, 22, password=x",
                    "SSH policy requires a username raw=<redacted ssh configuration>"},
        RefusalCase{"p = anytls, h, 443, sni=x",
                    "AnyTLS policy requires a password raw=<redacted anytls configuration>"},
        RefusalCase{"p = anytls, h, 443, pw, stop=2, 0=1-2",
                    "AnyTLS policy padding scheme parser fail raw=<redacted anytls configuration>"},
        RefusalCase{"p = anytls, h, 443, pw, stop=1, 0=1-2-3+c",
                    "AnyTLS policy padding scheme parser fail raw=<redacted anytls configuration>"},
        RefusalCase{"p = tuic, h, 443, token=t",
                    "TUIC policy uses the v4 `token` form, which QVNetKit does not implement; use "
                    "TUIC v5 (uuid= and password=) raw=<redacted tuic configuration>"},
        RefusalCase{"p = tuic, h, 443, uuid=u",
                    "TUIC policy requires uuid and password raw=<redacted tuic configuration>"},
        RefusalCase{"p = hysteria2, h, 443, sni=x",
                    "Hysteria2 policy requires auth raw=<redacted hysteria2 configuration>"},
        RefusalCase{"p = wireguard, h, 51820",
                    "WireGuard policy requires private-key or section-name raw=<redacted "
                    "wireguard configuration>"},
        RefusalCase{"p = awg, h, 51820, private-key=K",
                    "AmneziaWG policy requires peer-public-key or section-name raw=<redacted awg "
                    "configuration>"},
        RefusalCase{"p = shadowtls, h, 443, sni=x",
                    "ShadowTLS policy requires password raw=<redacted shadowtls configuration>"},
        RefusalCase{"p = masque, h",
                    "MASQUE policy parser fail: expected at least 3 fields (type,host,port), got "
                    "2. Raw: <redacted masque configuration>"},
        RefusalCase{"p = custom, h, 443, m",
                    "CUSTOM policy parser fail: expected at least 5 fields "
                    "(type,host,port,method,password), got 4. Raw: <redacted custom "
                    "configuration>"},
        RefusalCase{"p = ss, h, 443, aes-128-gcm",
                    "SS policy parser fail: expected at least 5 fields "
                    "(type,host,port,method,password), got 4. Raw: <redacted ss configuration>"},
        RefusalCase{"p = ss, h, 443, encrypt-method=aes-128-gcm",
                    "SS policy parser fail: named form requires encrypt-method and password. Raw: "
                    "<redacted ss configuration>"},
        RefusalCase{"p = ssr, h, 443, m",
                    "SSR policy parser fail: expected at least 5 fields "
                    "(type,host,port,method,password), got 4. Raw: <redacted ssr configuration>"},
        RefusalCase{"p = scheme",
                    "SCHEME policy parser fail: no '://' separator found. Raw: "
                    "<redacted scheme configuration>"},
        RefusalCase{"p = scheme, vmess://abc",
                    "Unsupported SCHEME type: 'vmess'. Raw: <redacted "
                    "scheme configuration>"},
        RefusalCase{"p = scheme, SS://abc",
                    "Unsupported SCHEME type: 'SS'. Raw: <redacted scheme "
                    "configuration>"},
        RefusalCase{"p = scheme # a://b",
                    "SCHEME policy parser fail: header has insufficient "
                    "comma-separated fields (1). Raw: <redacted scheme "
                    "configuration>"},
        RefusalCase{"p = scheme, ssr://",
                    "SCHEME-SSR policy parser fail: expected 6 "
                    "colon-separated fields, got 1. Raw: <redacted scheme "
                    "configuration>"},
        RefusalCase{"p = scheme, tuic://u@h:1",
                    "TUIC scheme policy requires uuid and password "
                    "raw=<redacted scheme configuration>"},
        RefusalCase{"p = scheme, hysteria2://h:1",
                    "Hysteria2 scheme policy requires auth raw=<redacted scheme configuration>"},
        RefusalCase{"p = scheme, shadowtls://h:1",
                    "ShadowTLS scheme policy requires password raw=<redacted scheme "
                    "configuration>"}));

TEST(QVPolicy, ShadowsocksAdvisories) {
    auto wss = parse("p = ss, h, 8388, aes-128-gcm, pw, obfs=wss");
    ASSERT_TRUE(wss);
    EXPECT_TRUE(wss->errorIsAdvisory);
    EXPECT_EQ(wss->error.value_or(""),
              "Shadowsocks over WebSocket (the v2ray-plugin transport) is written ws=true, with "
              "ws-path= and ws-headers=; obfs=wss is not read, so this policy would connect as "
              "plain Shadowsocks");
    auto tls = parse("p = ss, h, 8388, aes-128-gcm, pw, tls=true");
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->errorIsAdvisory);
    EXPECT_EQ(tls->error.value_or(""),
              "Shadowsocks tls=true only applies with ws=true (the v2ray-plugin transport); this "
              "policy connects without TLS");
    auto both = parse("p = ss, h, 8388, aes-128-gcm, pw, obfs=http, ws=true");
    ASSERT_TRUE(both);
    EXPECT_FALSE(both->error.has_value());
    EXPECT_EQ(both->tranOptions->unsupportedOptionKeys, (std::vector<std::string>{"obfs"}));
}

TEST(QVPolicy, ErrorTextsNeverQuoteTheLine) {
    QVPolicy p;
    EXPECT_FALSE(p.initWithString("secret-name = trojan, host.example, 443, sni=s3cr3t"));
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->find("s3cr3t"), std::string::npos);
    EXPECT_EQ(p.error->find("secret-name"), std::string::npos);
    EXPECT_EQ(p.error->find("host.example"), std::string::npos);
}

// ---- Writing, round trip, redaction ----

const char* const kRoundTripLines[] = {
    "r = REJECT",
    "d = DIRECT // note",
    "p = http, h, 80",
    "My Proxy = http, h, 8080, user, pass, tfo=true, test-url=http://t/",
    "p = https, h, 443, u, p, tls=false",
    "p = socks5-tls, h, 443, u, p2, skip-cert-verify=yes, interface=en0",
    "p = ss, h, 8388, aes-128-gcm, pw, obfs=http, obfs-host=AbC",
    "p = ss, h, 8388, aes-128-gcm, pw, obfs=wss # an advisory",
    "p = ss, h, 8388, , pw, obfs=websocket, obfs-host=cdn, ws-path=/w",
    "p = ssr, h, 443, chacha20, pw, protocol=a, protocol_param=Ab, obfs=tls, obfs_param=x",
    "p = trojan, h, 443, password=pw, ws=true, ws-path=/p, ws-headers=Host:f|X:1, "
    "grpc=true, grpc-service-name=g, grpc-multi-mode=true, alpn=h2|http/1.1, "
    "cert-fp=AB:CD, ech-config-list=abc, ech-public-name=pub, underlying-proxy=\"Up Stream\"",
    "p = vmess, h, 443, uuid=U, encrypt-method=auto, xhttp=true, xhttp-mode=Stream-One, "
    "xhttp-path=/x?a=b, xhttp-host=xh, xhttp-headers=A:b, xhttp-max-post-bytes=1000, "
    "xhttp-min-post-interval=30, xhttp-padding=100-1000, xhttp-xmux-max-concurrency=8, "
    "xhttp-xmux-max-connections=2, xhttp-xmux-max-reuse-times=4, xhttp-xmux-max-lifetime=60, "
    "xhttp-download-server=d, xhttp-download-port=8443, mux=true",
    "p = vless, h, 443, uuid=U, tls=true, xtls=true, flow=f, reality=true, public-key=PK, "
    "short-id=ab, server-name=sn, spiderx=/s, fingerprint=safari, ech=true, ws-mux=false",
    "p = ssh, h, 22, admin, password=pw, private-key=/k, server-fingerprint=\"a, b\", "
    "idle-timeout=30",
    "p = anytls, h, 443, pw, stop=2, 0=30-30, 1=100-400+c+500-1000",
    "p = tuic, h, 443, uuid=U, password=pw, udp-over-tcp=true, udp-over-tcp-version= 3 ",
    "p = hysteria2, h, 443, auth=a, obfs-password=op, up=50, down=100",
    "p = wireguard, h, 51820, private-key=K, peer-public-key=P, preshared-key=PSK, "
    "self-ip=10.0.0.2, self-ip-v6=fd00::2, allowed-ips=\"0.0.0.0/0, ::/0\", keepalive=25, "
    "wg-mtu=1280, reserved=1/2/3",
    "p = wireguard, section-name=Home, interface=en0, allow-other-interface=1, udp-relay=false, "
    "underlying-proxy=U, test-url=http://t, unknown=1",
    "p = shadowtls, h, 443, password=pw, sni=s, version=3, Foo=bar",
    "p = masque, h, 443, token=T, mode=CONNECT-IP",
    "p = amneziawg, h, 51820, private-key=K, peer-public-key=P, jc=4, jmin=40, jmax=70, s1=1, "
    "s2=2, s3=3, s4=4, h1=1, h2=2, h3=3, h4=4, i1=<b 0x1>, i2=i2, i3=i3, i4=i4, i5=i5",
    "p = amneziawg, section-name=Home",
    "p = scheme, tuic://uuid-1:secret@[::1]:443?insecure=1&alpn=h3",
    "p = trojan, h, 443, password=\"a,b c\", ws-path=\"/a b\", sni=\"x # y\"",
    "\"P #1\" = trojan, h, 443, password=pw",
    "p = trojan, h, 443, password=pw, server-fingerprint=",
};

TEST(QVPolicyWriter, RoundTripGivesAnEqualObject) {
    for (const char* line : kRoundTripLines) {
        auto p = parse(line);
        ASSERT_TRUE(p) << line;
        std::string written = p->toString();
        auto again = parse(written);
        ASSERT_TRUE(again) << line << "\n -> " << written;
        EXPECT_EQ(*p, *again) << line << "\n -> " << written;
        EXPECT_EQ(again->toString(), written);
        auto copy = p->copyAs<QVPolicy>();
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, *p);
    }
}

TEST(QVPolicyWriter, RedactionReplacesOnlySecrets) {
    for (const char* line : kRoundTripLines) {
        auto p = parse(line);
        ASSERT_TRUE(p);
        // Put a known marker into every secret and compare the two written forms.
        QVPolicy marked(*p);
        auto& o = *marked.tranOptions;
        const std::string M = "SECRETVALUE";
        if (!marked.password.empty()) marked.password = M;
        if (!o.privateKey.empty()) o.privateKey = M;
        if (!o.obfsPassword.empty()) o.obfsPassword = M;
        if (!o.presharedKey.empty()) o.presharedKey = M;
        if (!o.masqueToken.empty()) o.masqueToken = M;
        std::string full = marked.toStringRedactingSensitive(false, false);
        std::string redacted = marked.toStringRedactingSensitive(true, false);
        EXPECT_EQ(redacted.find(M), std::string::npos) << redacted;
        std::string expected = full;
        for (size_t at; (at = expected.find(M)) != std::string::npos;)
            expected.replace(at, M.size(), "<redacted>");
        // Types whose secret field is written even when empty.
        if (marked.password.empty() && redacted != expected) {
            EXPECT_NE(redacted.find("<redacted>"), std::string::npos);
            continue;
        }
        EXPECT_EQ(redacted, expected) << line;
    }
}

TEST(QVPolicyWriter, WritesTheDocumentedForms) {
    EXPECT_EQ(parse("p = http, h, 80")->toString(), "p = http, h, 80, , ");
    EXPECT_EQ(parse("p = https, h, 443")->toString(), "p = https, h, 443, , ");
    EXPECT_EQ(parse("p = trojan, h, 443, password=pw # note")->toString(),
              "p = trojan, h, 443, password=pw // note");
    EXPECT_EQ(parse("p = wireguard, h, 1, section-name=Home, private-key=K")->toString(),
              "p = wireguard, section-name=Home");
    auto ssh = parse("p = ssh, h, 22, admin");
    EXPECT_EQ(ssh->toStringRedactingSensitive(true, false), "p = ssh, h, 22, admin");
    auto tuic = parse("p = tuic, h, 443, uuid=U, password=pw");
    EXPECT_EQ(tuic->toStringRedactingSensitive(true, false),
              "p = tuic, h, 443, uuid=U, password=<redacted>");
    EXPECT_EQ(tuic->toStringRedactingSensitive(true, true),
              "p = tuic, h, 443, uuid=<redacted>, password=<redacted>");
    EXPECT_EQ(parse("p = vmess, h, 1, uuid=U")->toStringRedactingSensitive(true, false),
              "p = vmess, h, 1, uuid=<redacted>");
    QVPolicy unknown;
    unknown.name = "x";
    unknown.type = 19;
    EXPECT_EQ(unknown.typeString(), "UNKNOW");
    EXPECT_EQ(unknown.toString(), "x = ");
}


// A Trojan line without tls=true sends its password in the clear; that is
// allowed (a TLS-terminating front may sit in between) but never silent, even
// when sni= or skip-cert-verify= make the line look like it uses TLS.
TEST(QVPolicy, TrojanWithoutTLSWarnsThatThePasswordIsInTheClear) {
    // Each case has its own policy name: the capture also sees lines of the
    // same second written before it began.
    struct Case {
        const char* name;
        const char* rest;
        bool warns;
    };
    const Case cases[] = {
        {"tj-sni", "password=s3cr3t-pw, sni=example.org, skip-cert-verify=true", true},
        {"tj-bare", "password=s3cr3t-pw", true},
        {"tj-off", "password=s3cr3t-pw, tls=false, sni=example.org", true},
        {"tj-on", "password=s3cr3t-pw, tls=true, sni=example.org", false},
        {"tj-caps", "password=s3cr3t-pw, TLS=TRUE", false},
    };
    for (const auto& c : cases) {
        const std::string line = std::string(c.name) + " = trojan, 192.0.2.1, 443, " + c.rest;
        SCOPED_TRACE(line);
        qv::test::LogCapture log;
        auto p = parse(line);
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->error.has_value());
        EXPECT_EQ(log.count(std::string("Trojan policy ") + c.name +
                            " has no tls=true: its password travels in the clear"),
                  c.warns ? 1u : 0u);
        EXPECT_FALSE(log.contains("s3cr3t-pw"));
    }
}

}  // namespace
