#include "QVShareLinkImporter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVPolicy.h"
#include "QVUtils.h"

namespace {

using Texts = std::vector<std::string>;

std::string vmessLink(const nlohmann::json& body) {
    return "vmess://" + QVUtils::base64Encode(body.dump());
}

// The native parser must take every line the importer gives out, with the
// name it was written with.
void expectParses(const QVShareLinkResult& result) {
    ASSERT_EQ(result.policies.size(), result.policyLines.size());
    for (size_t i = 0; i < result.policyLines.size(); ++i) {
        QVPolicy policy;
        EXPECT_TRUE(policy.initWithString(result.policyLines[i])) << result.policyLines[i];
        ASSERT_TRUE(result.policies[i]);
        EXPECT_EQ(result.policies[i]->name, policy.name);
    }
}

TEST(QVShareLinkImporterTest, EverySchemeGivesAnAcceptedLine) {
    struct Case {
        std::string link;
        std::string line;
        uint64_t type;
        Texts warnings;
    };
    const std::vector<Case> cases = {
        {"vless://uuid-1@example.com:443?security=reality&pbk=PK&sid=ab&sni=www.apple.com&fp="
         "chrome&flow=xtls-rprx-vision&type=tcp#JP%20Reality",
         "JP Reality = vless, example.com, 443, uuid=uuid-1, xtls=true, flow=xtls-rprx-vision, "
         "tls=true, sni=www.apple.com, fingerprint=chrome, reality=true, public-key=PK, "
         "short-id=ab, server-name=www.apple.com",
         QVPolicyTypeVLESS,
         {}},
        // A percent-encoded "@" belongs to the password; the bracketed IPv6
        // address loses its brackets.
        {"trojan://p%40ss@[2001:db8::1]:8443?sni=t.example&type=ws&path=%2Fws&host=cdn.example"
         "#Trojan",
         "Trojan = trojan, 2001:db8::1, 8443, password=p@ss, tls=true, sni=t.example, ws=true, "
         "ws-path=/ws, ws-headers=Host:cdn.example",
         QVPolicyTypeTrojan,
         {}},
        // An unencoded "@" stays in the password: the last one ends it.
        {"TROJAN://a@b@t.example#T",
         "T = trojan, t.example, 443, password=a@b, tls=true",
         QVPolicyTypeTrojan,
         {}},
        {"hy2://secret@h.example?obfs=salamander&obfs-password=op&up=100&down=200&insecure=1#HY",
         "HY = hysteria2, h.example, 443, auth=secret, obfs=salamander, obfs-password=op, "
         "up=100, down=200, tls=true, skip-cert-verify=true",
         QVPolicyTypeHysteria2,
         {}},
        {"hysteria2://s@h.example:8443?obfs_password=op2#H2",
         "H2 = hysteria2, h.example, 8443, auth=s, obfs-password=op2, tls=true",
         QVPolicyTypeHysteria2,
         {}},
        {"tuic://uuid-2:pw@t.example:10443?alpn=h3,h3-29&sni=s.example#TUIC",
         "TUIC = tuic, t.example, 10443, uuid=uuid-2, password=pw, tls=true, sni=s.example, "
         "alpn=h3|h3-29",
         QVPolicyTypeTUIC,
         {}},
        {"anytls://pw@a.example:8443/?peer=p.example#A",
         "A = anytls, a.example, 8443, pw, tls=true, sni=p.example",
         QVPolicyTypeAnyTLS,
         {}},
        // Only host and port: no credentials, the name is host:port.
        {"socks5://h.example:1080",
         "h.example:1080 = socks5, h.example, 1080, , ",
         QVPolicyTypeSOCKS5,
         {}},
        // "user:pass" in base64.
        {"socks://dXNlcjpwYXNz@h.example:1081#S",
         "S = socks5, h.example, 1081, user, pass",
         QVPolicyTypeSOCKS5,
         {}},
        {"ssh://cm9vdDpwdw==@s.example#SSH",
         "SSH = ssh, s.example, 22, root, password=pw",
         QVPolicyTypeSSH,
         {}},
        {"ssh://admin@s.example:2222#S2", "S2 = ssh, s.example, 2222, admin", QVPolicyTypeSSH, {}},
        // SIP002 with an unpadded base64 user and the obfs plugin.
        {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3D"
         "cdn.example#SS",
         "SS = ss, 1.2.3.4, 8388, aes-256-gcm, pass, obfs=http, obfs_param=cdn.example",
         QVPolicyTypeSS,
         {}},
        // A percent-encoded user part: base64 with "%3D" padding, and the plain
        // form of the 2022 ciphers.
        {"ss://YWVzLTI1Ni1nY206cGFzcw%3D%3D@1.2.3.4:8388#Padded",
         "Padded = ss, 1.2.3.4, 8388, aes-256-gcm, pass",
         QVPolicyTypeSS,
         {}},
        {"ss://2022-blake3-aes-128-gcm:a%2Bb%2Fc%3D@1.2.3.4:8388#Plain",
         "Plain = ss, 1.2.3.4, 8388, 2022-blake3-aes-128-gcm, a+b/c=",
         QVPolicyTypeSS,
         {}},
        // The older form: everything in one base64 text; no port gives 8388.
        {"ss://" + QVUtils::base64Encode("chacha20-ietf-poly1305:pw@10.0.0.1") + "#Old",
         "Old = ss, 10.0.0.1, 8388, chacha20-ietf-poly1305, pw",
         QVPolicyTypeSS,
         {}},
        // A user part that is no base64 text is read as it stands, once its
        // percent-encoding is undone.
        {"ss://aes-128-gcm:pa%3Ass@h.example:8390#P",
         "P = ss, h.example, 8390, aes-128-gcm, pa:ss",
         QVPolicyTypeSS,
         {}},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@h.example:8388?plugin=v2ray-plugin%3Bpath%3D%2Fv%3Bhost%3D"
         "cdn.example%3Btls#V2",
         "V2 = ss, h.example, 8388, aes-256-gcm, pass, ws=true, ws-path=/v, "
         "ws-headers=Host:cdn.example, tls=true, sni=cdn.example",
         QVPolicyTypeSS,
         {}},
        {vmessLink({{"v", "2"},
                    {"ps", "VM"},
                    {"add", "v.example"},
                    {"port", "443"},
                    {"id", "uuid-3"},
                    {"aid", "0"},
                    {"scy", "auto"},
                    {"net", "ws"},
                    {"type", "none"},
                    {"host", "cdn.v"},
                    {"path", "/vm"},
                    {"tls", "tls"},
                    {"sni", ""}}),
         "VM = vmess, v.example, 443, uuid=uuid-3, tls=true, sni=cdn.v, ws=true, ws-path=/vm, "
         "ws-headers=Host:cdn.v",
         QVPolicyTypeVMess,
         {}},
        // "tls": "none" is a plaintext server, port "0" falls back to 443,
        // and a positive aid reaches the converter's warning.
        {vmessLink({{"ps", "Old VM"},
                    {"add", "v.example"},
                    {"port", "0"},
                    {"id", "uuid-4"},
                    {"aid", 2},
                    {"scy", "aes-128-gcm"},
                    {"net", "grpc"},
                    {"path", "svc"},
                    {"tls", "none"}}),
         "Old VM = vmess, v.example, 443, uuid=uuid-4, encrypt-method=aes-128-gcm, grpc=true, "
         "grpc-service-name=svc",
         QVPolicyTypeVMess,
         {"vmess.alterId: QVNetKit speaks VMess AEAD only; a non-zero alterId (2) requires the "
          "legacy MD5 handshake and will not connect"}},
        // Any other text turns TLS on; the host names the server then.
        {vmessLink({{"ps", "Upper"},
                    {"add", "v.example"},
                    {"id", "uuid-5"},
                    {"host", "h.example"},
                    {"tls", "TLS"}}),
         "Upper = vmess, v.example, 443, uuid=uuid-5, tls=true, sni=h.example",
         QVPolicyTypeVMess,
         {}},
        {vmessLink({{"ps", "Off"},
                    {"add", "v.example"},
                    {"id", "uuid-6"},
                    {"host", "h.example"},
                    {"tls", "false"}}),
         "Off = vmess, v.example, 443, uuid=uuid-6",
         QVPolicyTypeVMess,
         {}},
        // serviceName wins over path; port 70000 leaves the default.
        {"vless://u@g.example:70000?type=grpc&serviceName=svc&path=other&security=tls#G",
         "G = vless, g.example, 443, uuid=u, tls=true, grpc=true, grpc-service-name=svc",
         QVPolicyTypeVLESS,
         {}},
        {"vless://u@x.example:0?type=xhttp&path=%2Fx&host=xh.example&mode=Packet-Up#X",
         "X = vless, x.example, 443, uuid=u, xhttp=true, xhttp-path=/x, xhttp-host=xh.example, "
         "xhttp-mode=packet-up",
         QVPolicyTypeVLESS,
         {}},
        // REALITY without a public key: TLS only.
        {"vless://u@r.example?security=reality&sid=ab#R",
         "R = vless, r.example, 443, uuid=u, tls=true",
         QVPolicyTypeVLESS,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_TRUE(QVShareLinkImporter::isShareLink(c.link));
        const auto result = QVShareLinkImporter::importShareLink(c.link);
        EXPECT_EQ(result.errors, Texts{});
        EXPECT_EQ(result.policyLines, Texts{c.line});
        EXPECT_EQ(result.warnings, c.warnings);
        ASSERT_EQ(result.policies.size(), 1u);
        EXPECT_EQ(result.policies[0]->type, c.type);
        expectParses(result);
    }
}

TEST(QVShareLinkImporterTest, PartsOfTheLink) {
    const auto ipv6 = QVShareLinkImporter::importShareLink("vless://u@[::1]:8443#V6");
    ASSERT_EQ(ipv6.policies.size(), 1u);
    EXPECT_EQ(ipv6.policies[0]->host, "::1");
    EXPECT_EQ(ipv6.policies[0]->port, 8443);

    // A port outside 1 to 65535 leaves the scheme's default.
    struct PortCase {
        std::string link;
        int64_t port;
    };
    for (const auto& c : std::vector<PortCase>{
             {"socks5://h.example:0", 1080},
             {"ssh://u@h.example:70000", 22},
             {"ss://YWVzLTI1Ni1nY206cGFzcw@h.example:0", 8388},
             {"tuic://u:p@h.example:-5", 443},
             {"anytls://p@h.example:65535", 65535},
         }) {
        SCOPED_TRACE(c.link);
        const auto result = QVShareLinkImporter::importShareLink(c.link);
        ASSERT_EQ(result.policies.size(), 1u);
        EXPECT_EQ(result.policies[0]->port, c.port);
    }

    // A path after the host is no part of it, with or without a port.
    for (const char* link : {"vless://u@p.example/?type=tcp#P", "vless://u@p.example:443/#P",
                             "ss://YWVzLTI1Ni1nY206cGFzcw@p.example/?plugin=#P"}) {
        SCOPED_TRACE(link);
        const auto result = QVShareLinkImporter::importShareLink(link);
        ASSERT_EQ(result.policies.size(), 1u);
        EXPECT_EQ(result.policies[0]->host, "p.example");
    }

    const auto reality = QVShareLinkImporter::importShareLink(
        "vless://u@r.example?security=reality&pbk=PK&sid=ab#R");
    ASSERT_EQ(reality.policies.size(), 1u);
    EXPECT_TRUE(reality.policies[0]->tranOptions->tls);
    EXPECT_TRUE(reality.policies[0]->tranOptions->reality);

    // Names: reserved characters become spaces; nothing left gives host:port.
    struct NameCase {
        std::string fragment, name;
    };
    for (const auto& c : std::vector<NameCase>{
             {"#Tokyo%20Fast", "Tokyo Fast"},
             {"#a%3Db%2Cc%5Bd%5D%22e", "a b c d  e"},
             {"#", "n.example:443"},
             {"", "n.example:443"},
             {"#%3D%2C%5B%5D%22", "n.example:443"},
             {"#%20%09%0A", "n.example:443"},
         }) {
        SCOPED_TRACE(c.fragment);
        const auto result =
            QVShareLinkImporter::importShareLink("trojan://pw@n.example" + c.fragment);
        ASSERT_EQ(result.policies.size(), 1u);
        EXPECT_EQ(result.policies[0]->name, c.name);
        EXPECT_EQ(result.policyLines[0],
                  c.name + " = trojan, n.example, 443, password=pw, tls=true");
    }
}

TEST(QVShareLinkImporterTest, RecognisesLinks) {
    struct Case {
        std::string text;
        bool link;
    };
    for (const auto& c : std::vector<Case>{{"vless://u@h", true},
                                           {"  VLESS://u@h \n", true},
                                           {"Hy2://x", true},
                                           {"socks://h", true},
                                           {"vless://", false},
                                           {"://u@h", false},
                                           {"https://example.com/sub", false},
                                           {"http://h", false},
                                           {"vless:/u@h", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QVShareLinkImporter::isShareLink(c.text), c.link);
    }
}

TEST(QVShareLinkImporterTest, SingleLinkFailures) {
    struct Case {
        std::string link;
        Texts errors;
        Texts warnings;
    };
    const std::vector<Case> cases = {
        {"https://example.com", {"The link is not a share link Veyra understands."}, {}},
        {"vless://", {"The link is not a share link Veyra understands."}, {}},
        {"vless://@h.example#A",
         {"The vless:// link is malformed or missing required fields."},
         {}},
        {"VLESS://h.example#A", {"The vless:// link is malformed or missing required fields."}, {}},
        // The failure names the scheme as written, not the mapped type.
        {"HY2://h.example", {"The hy2:// link is malformed or missing required fields."}, {}},
        {"ssh://s.example:22", {"The ssh:// link is malformed or missing required fields."}, {}},
        {"tuic://nocolon@t.example",
         {"The tuic:// link is malformed or missing required fields."},
         {}},
        // Empty halves reach the converter, which names what is missing.
        {"tuic://u:@t.example",
         {"The tuic:// link is malformed or missing required fields."},
         {"tuic: tuic server/port/uuid/password is required"}},
        {"trojan://pw@:443", {"The trojan:// link is malformed or missing required fields."}, {}},
        {"trojan://pw@[]:443", {"The trojan:// link is malformed or missing required fields."}, {}},
        {"trojan://pw@[::1:443",
         {"The trojan:// link is malformed or missing required fields."},
         {}},
        {"ss://bm90IGJhc2U2NA@h.example:1",
         {"The ss:// link is malformed or missing required fields."},
         {}},
        {"ss://" + QVUtils::base64Encode("aes-256-gcm:pw"),
         {"The ss:// link is malformed or missing required fields."},
         {}},
        {"vmess://" + QVUtils::base64Encode("[1,2]"),
         {"The vmess:// link is malformed or missing required fields."},
         {}},
        {"vmess://" + QVUtils::base64Encode(R"({"add":"h","port":1})"),
         {"The vmess:// link is malformed or missing required fields."},
         {}},
        {"vmess://%%%", {"The vmess:// link is malformed or missing required fields."}, {}},
        // A port the grammar refuses: the line was written but is no policy.
        {vmessLink({{"add", "h"}, {"port", 70000}, {"id", "u"}}),
         {"The share link was converted but the result is not a valid policy."},
         {}},
        // A vmess JSON body past the link bound is not decoded.
        {vmessLink({{"add", "h"},
                    {"id", "u"},
                    {"ps", std::string(QVShareLinkImporter::kMaxLinkBytes * 3 / 4, 'a')}}),
         {"The vmess:// link is malformed or missing required fields."},
         {}},
        {"vless://u@h.example#" + std::string(QVShareLinkImporter::kMaxLinkBytes, 'a'),
         {"The vless:// link is malformed or missing required fields."},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.substr(0, 80));
        const auto result = QVShareLinkImporter::importShareLink(c.link);
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_EQ(result.warnings, c.warnings);
        EXPECT_TRUE(result.policies.empty());
        EXPECT_TRUE(result.policyLines.empty());
    }
}

// Percent-encoded line breaks, commas, "=" and quotes in a name or a value
// must neither start a line nor add an option: each value either reads back
// whole from the line or the link is refused.
TEST(QVShareLinkImporterTest, ValuesCannotInjectIntoTheLine) {
    struct Case {
        std::string link;
        std::string line;  // empty: refused
        Texts warnings;
    };
    const std::vector<Case> cases = {
        {"trojan://pw@h.example#a%0Aevil%20%3D%20direct%0D%0AB",
         "a evil   direct  B = trojan, h.example, 443, password=pw, tls=true",
         {}},
        // Line breaks the name step keeps are folded by the converter.
        {"trojan://pw@h.example#a%E2%80%A8b%0Bc",
         "a b c = trojan, h.example, 443, password=pw, tls=true",
         {}},
        {"trojan://pw@h.example#Tokyo%20%231",
         "\"Tokyo #1\" = trojan, h.example, 443, password=pw, tls=true",
         {}},
        {"trojan://pw@h.example#It's",
         "\"It's\" = trojan, h.example, 443, password=pw, tls=true",
         {}},
        {"trojan://a%2C%20tls%3Dfalse@h.example#T",
         "T = trojan, h.example, 443, password=\"a, tls=false\", tls=true",
         {}},
        {"trojan://pw@h.example?sni=x%2C%20skip-cert-verify%3Dtrue#T",
         "T = trojan, h.example, 443, password=pw, tls=true, sni=\"x, skip-cert-verify=true\"",
         {}},
        {"trojan://pw@h.example?sni=a%0Ab#T",
         "T = trojan, h.example, 443, password=pw, tls=true, sni=\"a b\"",
         {}},
        {"vless://u@h.example?type=ws&path=%2Fp%20%23c%3Bx#W",
         "W = vless, h.example, 443, uuid=u, ws=true, ws-path=\"/p #c;x\"",
         {}},
        {"vless://u%22x@h.example#Q", "Q = vless, h.example, 443, uuid='u\"x'", {}},
        {"anytls://a%2Cb@h.example#A", "A = anytls, h.example, 443, \"a,b\", tls=true", {}},
        {"ss://" + QVUtils::base64Encode("aes-256-gcm:a b,c") + "@h.example:8388#S",
         "S = ss, h.example, 8388, aes-256-gcm, \"a b,c\"",
         {}},
        // A Shadowsocks 2022 key ends in "=" and stays positional.
        {"ss://" + QVUtils::base64Encode("2022-blake3-aes-128-gcm:AAAAAAAAAAAAAAAAAAAAAA==") +
             "@h.example:8388#K",
         "K = ss, h.example, 8388, 2022-blake3-aes-128-gcm, AAAAAAAAAAAAAAAAAAAAAA==",
         {}},
        // A positional password that reads as an option cannot be carried.
        {"ss://" + QVUtils::base64Encode("aes-256-gcm:tls=true") + "@h.example:8388#S",
         "",
         {"ss.password: the value holds characters a policy line cannot carry; the proxy was "
          "skipped"}},
        {"socks5://u:udp-relay%3Dfalse@h.example#S",
         "",
         {"socks5.password: the value holds characters a policy line cannot carry; the proxy was "
          "skipped"}},
        {"trojan://a%22b'c%2Cd@h.example#T",
         "",
         {"trojan.password: the value holds characters a policy line cannot carry; the proxy was "
          "skipped"}},
        // A header that would read back as two is dropped; the server stays.
        {"trojan://pw@h.example?type=ws&host=a%7CX-Evil%3A1#T",
         "T = trojan, h.example, 443, password=pw, tls=true, ws=true",
         {"trojan.ws-opts.headers.Host: a header holding '|', or ':' in its name, would read back "
          "as other headers; it was dropped"}},
        {"tuic://u:p@h.example?alpn=h3%7Ch2#T",
         "",
         {"tuic.alpn: the value holds characters a policy line cannot carry; the proxy was "
          "skipped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const auto result = QVShareLinkImporter::importShareLink(c.link);
        EXPECT_EQ(result.warnings, c.warnings);
        if (c.line.empty()) {
            EXPECT_TRUE(result.policies.empty());
            ASSERT_EQ(result.errors.size(), 1u);
            continue;
        }
        EXPECT_EQ(result.errors, Texts{});
        EXPECT_EQ(result.policyLines, Texts{c.line});
        expectParses(result);
    }

    // What the grammar reads back is the value as the link meant it.
    const auto trojan = QVShareLinkImporter::importShareLink(
        "trojan://a%2C%20tls%3Dfalse@h.example?sni=x%2C%20skip-cert-verify%3Dtrue#Tokyo%20%231");
    ASSERT_EQ(trojan.policies.size(), 1u);
    EXPECT_EQ(trojan.policies[0]->name, "Tokyo #1");
    EXPECT_EQ(trojan.policies[0]->password, "a, tls=false");
    EXPECT_EQ(trojan.policies[0]->tranOptions->sni, "x, skip-cert-verify=true");
    EXPECT_TRUE(trojan.policies[0]->tranOptions->tls);
    EXPECT_FALSE(trojan.policies[0]->tranOptions->skipVerify);
}

TEST(QVShareLinkImporterTest, Lists) {
    const std::string a = "vless://u@a.example:443#Tokyo";
    const std::string b = "trojan://pw@b.example:443#Tokyo";
    const std::string c = "ss://YWVzLTI1Ni1nY206cGFzcw@c.example:8388#Tokyo";
    const Texts threeTokyo = {"Tokyo = vless, a.example, 443, uuid=u",
                              "Tokyo 2 = trojan, b.example, 443, password=pw, tls=true",
                              "Tokyo 3 = ss, c.example, 8388, aes-256-gcm, pass"};
    const std::string plain = a + "\n" + b + "\r\n" + c + "\n";

    std::string urlSafe = QVUtils::base64Encode(plain);
    for (auto& ch : urlSafe) {
        if (ch == '+') ch = '-';
        if (ch == '/') ch = '_';
    }
    std::string unpadded = QVUtils::base64Encode(plain);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    std::string wrapped = QVUtils::base64Encode(plain);
    for (size_t at = 20; at < wrapped.size(); at += 21) wrapped.insert(at, "\n");

    for (const auto& content : {plain, "# comment\n\n  " + a + "\t\nnot a link\n" + b + "\n" + c,
                                QVUtils::base64Encode(plain), unpadded, urlSafe, wrapped,
                                "\n" + QVUtils::base64Encode(plain) + "\n\n"}) {
        SCOPED_TRACE(content);
        const auto result = QVShareLinkImporter::importShareLinkList(content);
        EXPECT_EQ(result.policyLines, threeTokyo);
        EXPECT_EQ(result.warnings, Texts{});
        EXPECT_EQ(result.errors, Texts{});
        expectParses(result);
    }

    // URL-safe and unpadded, with "-" and "_" placed so that skipping them
    // as unknown characters still leaves a decodable (but shifted) run.
    const auto shifted = QVShareLinkImporter::importShareLinkList(
        "dmxlc3M6Ly91QGEuZXhhbXBsZTo0NDMjVG9reW8_PjEwMAp2bGVzczovL3VAYi5leGFtcGxlOjQ0MyNPc2FrYX5-"
        "MTAwCg");
    EXPECT_EQ(shifted.policyLines, (Texts{"Tokyo?>100 = vless, a.example, 443, uuid=u",
                                          "Osaka~~100 = vless, b.example, 443, uuid=u"}));
    EXPECT_EQ(shifted.errors, Texts{});

    // Plain links win over base64 text in the same content.
    const auto mixed =
        QVShareLinkImporter::importShareLinkList(QVUtils::base64Encode(b) + "\n" + a);
    EXPECT_EQ(mixed.policyLines, Texts{"Tokyo = vless, a.example, 443, uuid=u"});

    // Names are made unique only within one list.
    const auto again = QVShareLinkImporter::importShareLinkList(b);
    EXPECT_EQ(again.policyLines, Texts{"Tokyo = trojan, b.example, 443, password=pw, tls=true"});

    // A name that already carries a number takes part like any other.
    const auto numbered = QVShareLinkImporter::importShareLinkList(
        "socks5://h#A\nsocks5://h#A%202\nsocks5://h#A\nsocks5://h#A\nsocks5://h#A%202");
    EXPECT_EQ(numbered.policyLines, (Texts{"A = socks5, h, 1080, , ", "A 2 = socks5, h, 1080, , ",
                                           "A 3 = socks5, h, 1080, , ", "A 4 = socks5, h, 1080, , ",
                                           "A 2 2 = socks5, h, 1080, , "}));

    // A quoted name stays quoted when it gets a number.
    const auto quoted = QVShareLinkImporter::importShareLinkList(
        "trojan://pw@h.example#Tokyo%20%231\ntrojan://pw@h.example#Tokyo%20%231");
    EXPECT_EQ(quoted.policyLines,
              (Texts{"\"Tokyo #1\" = trojan, h.example, 443, password=pw, tls=true",
                     "\"Tokyo #1 2\" = trojan, h.example, 443, password=pw, tls=true"}));
    expectParses(quoted);
    ASSERT_EQ(quoted.policies.size(), 2u);
    EXPECT_EQ(quoted.policies[1]->name, "Tokyo #1 2");

    // Bad links are reported one by one and the good ones kept.
    const auto partial = QVShareLinkImporter::importShareLinkList(
        "vless://@x.example#Bad\n" + a + "\nhy2://h.example\n" +
        vmessLink({{"add", "h"}, {"port", 70000}, {"id", "u"}, {"ps", "P"}}) +
        "\ntuic://u:@t.example#T\n");
    EXPECT_EQ(partial.policyLines, Texts{"Tokyo = vless, a.example, 443, uuid=u"});
    EXPECT_EQ(partial.warnings,
              (Texts{"The vless:// link is malformed or missing required fields.",
                     "The hy2:// link is malformed or missing required fields.",
                     "The vmess:// link is malformed or missing required fields.",
                     "tuic: tuic server/port/uuid/password is required",
                     "The tuic:// link is malformed or missing required fields."}));
    EXPECT_EQ(partial.errors, Texts{});
}

TEST(QVShareLinkImporterTest, ListFailures) {
    struct Case {
        std::string content;
        Texts errors;
        Texts warnings;
    };
    const std::vector<Case> cases = {
        {"", {"No share links were found in the downloaded content."}, {}},
        {"  \n\t\n", {"No share links were found in the downloaded content."}, {}},
        {"proxies:\n  - name: a\n", {"No share links were found in the downloaded content."}, {}},
        {QVUtils::base64Encode("no links here"),
         {"No share links were found in the downloaded content."},
         {}},
        {"ssh://s.example\nvless://@h",
         {"None of the share links in the downloaded content could be converted."},
         {"The ssh:// link is malformed or missing required fields.",
          "The vless:// link is malformed or missing required fields."}},
        {std::string(QVShareLinkImporter::kMaxListBytes + 1, 'a'),
         {"The downloaded content is larger than 8388608 bytes and was not read."},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 80));
        const auto result = QVShareLinkImporter::importShareLinkList(c.content);
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_EQ(result.warnings, c.warnings);
        EXPECT_TRUE(result.policies.empty());
        EXPECT_TRUE(result.policyLines.empty());
    }
}

TEST(QVShareLinkImporterTest, ListKeepsAtMostTheBoundOfLinks) {
    std::string content;
    for (size_t i = 0; i <= QVShareLinkImporter::kMaxLinksPerList; ++i)
        content += "socks5://h" + std::to_string(i) + ".example#Tokyo\n";
    const auto result = QVShareLinkImporter::importShareLinkList(content);
    EXPECT_EQ(result.policies.size(), QVShareLinkImporter::kMaxLinksPerList);
    EXPECT_EQ(result.policyLines.back(), "Tokyo 10000 = socks5, h9999.example, 1080, , ");
    ASSERT_FALSE(result.warnings.empty());
    EXPECT_EQ(result.warnings[0], "Only the first 10000 of 10001 share links were read.");
}

}  // namespace
