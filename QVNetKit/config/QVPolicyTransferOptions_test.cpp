#include "QVPolicyTransferOptions.h"

#include <gtest/gtest.h>

#include <functional>

#include "QVPolicy.h"

namespace {

using O = QVPolicyTransferOptions;
using Names = std::vector<std::string>;

QVPolicyTransferOptions read(std::initializer_list<std::pair<const char*, const char*>> items) {
    QVPolicyTransferOptions o;
    for (auto& [k, v] : items) o.setWithConfig(k, v);
    return o;
}

struct ReadingCase {
    const char* key;
    const char* value;
    std::function<bool(const O&)> holds;
};

class QVPolicyTransferOptionsReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(QVPolicyTransferOptionsReading, ReadsTheValue) {
    const auto& c = GetParam();
    O o;
    o.setWithConfig(c.key, c.value);
    EXPECT_TRUE(c.holds(o)) << c.key << "=" << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, QVPolicyTransferOptionsReading,
    ::testing::Values(
        ReadingCase{"tfo", "yes", [](const O& o) { return !o.fastOpen; }},
        ReadingCase{"xtls", "1", [](const O& o) { return !o.xtls; }},
        ReadingCase{"reality", "on", [](const O& o) { return !o.reality; }},
        ReadingCase{"TLS", "TRUE", [](const O& o) { return o.tls; }},
        ReadingCase{"skip-cert-verify", "on", [](const O& o) { return o.skipVerify; }},
        // The pin keeps its spelling; the TLS layer reads the digest from it.
        ReadingCase{"cert-fp", "AB:cd:01",
                    [](const O& o) { return o.certFingerprint == "AB:cd:01"; }},
        ReadingCase{"cert-fingerprint-sha256", "abcd01",
                    [](const O& o) { return o.certFingerprint == "abcd01"; }},
        ReadingCase{"udp-over-tcp", "yes", [](const O& o) { return o.udpOverTCP; }},
        ReadingCase{"ws-mux", "0", [](const O& o) { return o.wsMuxDisabled; }},
        ReadingCase{"ws-mux", "on", [](const O& o) { return !o.wsMuxDisabled; }},
        ReadingCase{"udp-relay", "false", [](const O& o) { return o.udpRelayDisabled; }},
        ReadingCase{"allow-other-interface", "yes",
                    [](const O& o) { return o.allowOtherInterface; }},
        ReadingCase{"allow-other-interface", "on",
                    [](const O& o) { return !o.allowOtherInterface; }},
        ReadingCase{"ech", "1", [](const O& o) { return o.ech; }},
        ReadingCase{"ech", "yes", [](const O& o) { return !o.ech; }},
        ReadingCase{"ech-config-list",
                    "AAA=", [](const O& o) { return o.ech && o.echConfig == "AAA="; }},
        ReadingCase{"sni", "Example", [](const O& o) { return o.sni == "example"; }},
        ReadingCase{"ws-path", "/A", [](const O& o) { return o.wsPath == "/A"; }},
        ReadingCase{"xhttp-max-post-bytes", "-5",
                    [](const O& o) { return o.xhttpMaxPostBytes == 0; }},
        ReadingCase{"idle-timeout", "-5", [](const O& o) { return o.idle_timeout == -5; }},
        ReadingCase{"keepalive", "25s", [](const O& o) { return o.keepalive == 25; }},
        ReadingCase{"alpn", "h2| |http/1.1",
                    [](const O& o) {
                        return o.alpn == Names{"h2", "http/1.1"};
                    }},
        ReadingCase{"alpn", "", [](const O& o) { return o.alpn.empty(); }},
        ReadingCase{"allowed-ips", " , ", [](const O& o) { return o.allowedIPs.empty(); }},
        ReadingCase{
            "server-fingerprint", "",
            [](const O& o) { return o.serverFingerprintConfigured && o.fingerPrints.empty(); }},
        ReadingCase{
            "udp-over-tcp-version", " 3 ",
            [](const O&
                   o) { return o.udpOverTCPVersion == 0 && o.udpOverTCPVersionWritten == "3"; }},
        ReadingCase{"udp-over-tcp-version", "2",
                    [](const O& o) { return o.udpOverTCPVersion == 2; }},
        ReadingCase{"underlying-proxy", "'My Up'",
                    [](const O& o) { return o.underlyingProxy == "My Up"; }},
        ReadingCase{"underlying-proxy", "'", [](const O& o) { return o.underlyingProxy == "'"; }},
        ReadingCase{"multiplex", "true", [](const O& o) { return o.mux; }},
        ReadingCase{"masque-mode", "Connect-IP",
                    [](const O& o) { return o.masqueMode == "connect-ip"; }},
        ReadingCase{"up", "-1", [](const O& o) { return o.upMbps == UINT64_MAX; }},
        ReadingCase{
            "username", "u",
            [](const O& o) { return o.unsupportedOptionKeys.empty() && o.carriedOptions.empty(); }},
        ReadingCase{"ws-headers", "Host:front|X-A:1:2|bad", [](const O& o) {
                        return o.wsHeader == std::map<std::string, std::string>{{"Host", "front"},
                                                                                {"X-A", "1:2"}};
                    }}));

TEST(QVPolicyTransferOptions, KeySets) {
    EXPECT_EQ(QVPolicyTransferOptions::recognizedOptionKeys().size(), 97u);
    // Every recognised key (but the grammar's own few) also ends the
    // positional fields of a line.
    for (auto& key : QVPolicyTransferOptions::recognizedOptionKeys()) {
        if (key == "section-name" || key == "server" || key == "port" || key == "allowed-ips" ||
            key == "cert-fp" || key == "multiplex")
            continue;
        EXPECT_TRUE(QVPolicy::isKnownOptionKey(key)) << key;
    }
    EXPECT_EQ(QVPolicy::canonicalOptionKey("ServerName"), "sni");
    EXPECT_EQ(QVPolicy::canonicalOptionKey("Foo"), "Foo");
}

TEST(QVPolicyTransferOptions, UnknownItemsAreRecordedOnce) {
    auto o = read({{"Foo", "bar"}, {"Foo", "bar"}, {"fingerprint", "chrome"}, {"7", "x"}});
    EXPECT_EQ(o.unsupportedOptionKeys, (Names{"foo"}));
    EXPECT_EQ(o.carriedOptions, (Names{"Foo=bar"}));
    EXPECT_EQ(o.toConfigStringHideTLS(false), ", fingerprint=chrome, Foo=bar");
}

TEST(QVPolicyTransferOptions, PaddingScheme) {
    auto dropped = read({{"0", "1-2"}, {"stop", "1"}});
    EXPECT_FALSE(dropped.completeCheck());  // the entry came before "stop"

    auto ok = read({{"stop", "2"}, {"0", "30-30"}, {"1", "100-400+c+500-1000"}});
    EXPECT_TRUE(ok.completeCheck());
    EXPECT_EQ(ok.paddingScheme, (Names{"30-30", "100-400+c+500-1000"}));

    EXPECT_FALSE(read({{"stop", "2"}, {"0", "1-2"}}).completeCheck());
    EXPECT_FALSE(read({{"stop", "1"}, {"0", "1-2-3+c"}}).completeCheck());
    EXPECT_TRUE(read({{"stop", "1"}, {"0", "abc"}}).completeCheck());

    O none;
    none.paddingStopCount = -1;
    EXPECT_TRUE(none.completeCheck());
    EXPECT_EQ(none.toConfigStringHideTLS(false), "");
    O stopOnly;
    stopOnly.paddingStopCount = 2;
    EXPECT_EQ(stopOnly.toConfigStringHideTLS(false), ", stop=2");
}

TEST(QVPolicyTransferOptions, Writer) {
    O empty;
    EXPECT_EQ(empty.toConfigStringHideTLS(false, true, true), "");

    auto o = read({{"tls", "true"},
                   {"private-key", "K"},
                   {"obfs-password", "OP"},
                   {"preshared-key", "PSK"},
                   {"token", "T"},
                   {"public-key", "PK"},
                   {"short-id", "ab"},
                   {"ws-headers", "A:b"},
                   {"Odd", "x"},
                   {"server-fingerprint", "a,b"},
                   {"underlying-proxy", "Up, Stream"},
                   {"allowed-ips", "10.0.0.0/8"},
                   {"udp-over-tcp-version", "3"}});
    EXPECT_EQ(o.toConfigStringHideTLS(false),
              ", tls=true, ws-headers=A:b, public-key=PK, private-key=K, "
              "server-fingerprint=\"a, b\", obfs-password=OP, short-id=ab, preshared-key=PSK, "
              "allowed-ips=\"10.0.0.0/8\", token=T, udp-over-tcp-version=3, "
              "underlying-proxy=\"Up, Stream\", Odd=x");
    EXPECT_EQ(o.toConfigStringHideTLS(true, true),
              ", ws-headers=A:b, public-key=PK, private-key=<redacted>, "
              "server-fingerprint=\"a, b\", obfs-password=<redacted>, short-id=ab, "
              "preshared-key=<redacted>, allowed-ips=\"10.0.0.0/8\", token=<redacted>, "
              "udp-over-tcp-version=3, underlying-proxy=\"Up, Stream\", Odd=x");

    auto quoted = read({{"underlying-proxy", "\"Already\""},
                        {"interface", "en0"},
                        {"test-url", "http://t"},
                        {"allow-other-interface", "1"}});
    EXPECT_EQ(quoted.policyLineOptionsString(),
              ", interface=en0, allow-other-interface=true, underlying-proxy=Already, "
              "test-url=http://t");
}

TEST(QVPolicyTransferOptions, DerivedSettings) {
    auto both = read({{"xhttp", "true"}, {"mux", "true"}});
    EXPECT_FALSE(both.connectionPoolMuxAllowed());
    both.recordMuxRefusedForXHTTP();
    both.recordMuxRefusedForXHTTP();
    EXPECT_EQ(both.unsupportedOptionKeys, (Names{"mux"}));

    O inherited;
    inherited.inheritedFingerprint = "safari";
    EXPECT_EQ(inherited.effectiveFingerprint(), "safari");
    inherited.setWithConfig("fingerprint", "firefox");
    EXPECT_EQ(inherited.inheritedFingerprint, "");
    EXPECT_EQ(inherited.effectiveFingerprint(), "firefox");

    EXPECT_FALSE(O().hasAmneziaWGParameters());
    EXPECT_TRUE(read({{"i5", "x"}}).hasAmneziaWGParameters());
}

TEST(QVPolicyTransferOptions, RefusedFingerprints) {
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> items;
        uint64_t type;
        bool refused;
    };
    const Case cases[] = {
        {{{"reality", "true"}, {"fingerprint", "none"}}, 10, true},
        {{{"reality", "true"}, {"grpc", "true"}, {"fingerprint", "none"}}, 10, false},
        {{{"reality", "true"}, {"grpc", "true"}, {"fingerprint", "bogus"}}, 10, true},
        {{{"fingerprint", "bogus"}}, 9, false},
        {{{"tls", "true"}, {"fingerprint", "bogus"}}, 9, true},
        {{{"tls", "true"}, {"fingerprint", "Chrome "}}, 9, false},
        {{{"tls", "true"}, {"fingerprint", "none"}}, 8, false},
        {{{"tls", "true"}, {"xhttp", "true"}, {"alpn", "H3"}, {"fingerprint", "bogus"}}, 8, false},
        {{{"tls", "true"}, {"xtls", "true"}, {"fingerprint", "bogus"}}, 10, false},
        {{{"tls", "true"}, {"xtls", "true"}, {"xhttp", "true"}, {"fingerprint", "bogus"}},
         10,
         true},
        {{{"tls", "true"}, {"ws", "true"}, {"fingerprint", "bogus"}}, 6, true},
        {{{"tls", "true"}, {"fingerprint", "bogus"}}, 6, false},
        {{{"fingerprint", "unsafe"}}, 16, true},
        {{{"fingerprint", "bogus"}}, 2, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto o = read(cases[i].items);
        EXPECT_EQ(o.refusedFingerprintForPolicyType(cases[i].type).has_value(), cases[i].refused)
            << "case " << i;
    }
}

}  // namespace
