// The control API's one-shot diagnostics on the running engine, called with
// curl and the session token, against peers on loopback: a TCP and an ICMP
// ping, URL tests of a policy (tinyproxy in front of nginx over TLS with the
// test CA) and of a url-test group, a DNS query through the engine's resolver
// backed by dnsmasq, the internet test against nginx, the egress probe
// against coturn, and peers that take a request and never answer.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ControlAPITestSupport.h"
#include "DNSTestPeers.h"
#include "QVEgressIPDetector.h"
#include "QVSSLUtils.h"
#include "RawSocketFamilies.h"
#include "UpstreamTestPeers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sockettest::TCPServer;
using sockettest::waitUntil;

// Accepts a connection and never answers; lets go when the client does.
std::unique_ptr<TCPServer> silentServer() {
    return std::make_unique<TCPServer>([](int fd) { httptest::waitForClose(fd, 30000); });
}

std::string port(uint16_t value) { return std::to_string(value); }

class ControlAPIDiagnosticsTest : public controltest::ControlAPIEngineTest {
protected:
    void TearDown() override {
        controltest::ControlAPIEngineTest::TearDown();
        unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
    }

    // [General] with the resolver's upstream at `dns` (none: 127.0.0.1) and
    // `more` lines.
    std::string general(const std::string& dns = "127.0.0.1", const std::string& more = "") const {
        return "[General]\nloglevel = warning\n"
               "interface = 127.0.0.1\nport = 0\n"
               "socks-interface = 127.0.0.1\nsocks-port = 0\n"
               "dns-server = " +
               dns + "\n" + more + controllerLine();
    }

    // The "data" of a POST that must succeed.
    json post(const std::string& target, const std::string& body = "") {
        return apiData("POST", target, body);
    }
};

TEST_F(ControlAPIDiagnosticsTest, PingsOfALoopbackListener) {
    TCPServer listener(TCPServer::echo);
    ASSERT_TRUE(startEngine(general()));
    const json tcp = post("/api/diagnostics/ping",
                          json{{"host", "127.0.0.1"}, {"port", listener.port()}}.dump());
    EXPECT_EQ(tcp["success"], 1) << tcp;
    EXPECT_EQ(tcp["mode"], "tcp");
    EXPECT_EQ(tcp["result"], "ok");
    EXPECT_EQ(tcp["port"], listener.port());
    EXPECT_TRUE(tcp["latency_ms"].is_number()) << tcp;

    // The port as a query text; a closed port is unreachable.
    const json closed =
        post("/api/diagnostics/ping?host=127.0.0.1&port=" + port(sockettest::freePort()));
    EXPECT_EQ(closed["success"], 0) << closed;
    EXPECT_EQ(closed["result"], "unreachable");
    EXPECT_TRUE(closed["latency_ms"].is_null());

    int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (probe < 0) probe = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "no ICMP socket of either kind on this machine";
    ::close(probe);
    // No port: an ICMP echo.
    const json icmp = post("/api/diagnostics/ping", R"({"host":"127.0.0.1"})");
    EXPECT_EQ(icmp["mode"], "icmp") << icmp;
    EXPECT_EQ(icmp["port"], 0);
    EXPECT_EQ(icmp["result"], "ok");
}

TEST_F(ControlAPIDiagnosticsTest, URLTestsThroughAPolicyDirectAndAGroup) {
    if (!sockettest::programAvailable("tinyproxy") || !httptest::Nginx::available() ||
        !sockettest::opensslAvailable())
        GTEST_SKIP() << "tinyproxy, nginx or openssl not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    QVSSLUtils::reloadTrustStore();
    httptest::Nginx nginx(pki, "    location = /generate_204 { return 204; }\n");
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    upstreamtest::TinyProxyPeer tiny(false);
    ASSERT_TRUE(tiny.ready()) << tiny.log();
    auto stalled = silentServer();

    const std::string probeURL = "https://127.0.0.1:" + port(nginx.tlsPort()) + "/generate_204";
    ASSERT_TRUE(startEngine(
        general() + "[Proxy]\nTiny = http, 127.0.0.1, " + port(tiny.port()) +
        ", test-url=" + probeURL + "\nStalled = http, 127.0.0.1, " + port(stalled->port()) +
        ", test-url=" + probeURL + "\n[Proxy Group]\nAuto = url-test, Tiny, url=http://127.0.0.1:" +
        port(nginx.port()) + "/generate_204, lazy=true\n[Rule]\nFINAL,DIRECT\n"));

    // The proxy line's own test URL, through tinyproxy.
    const json viaTiny = post("/api/diagnostics/url-test/Tiny");
    EXPECT_EQ(viaTiny["success"], true) << viaTiny;
    EXPECT_EQ(viaTiny["policy"], "Tiny");
    EXPECT_EQ(viaTiny["kind"], "policy");
    EXPECT_EQ(viaTiny["url"], probeURL);
    EXPECT_EQ(viaTiny["status_code"], 204);
    EXPECT_EQ(viaTiny["error"], "");
    EXPECT_GT(viaTiny["duration_ms"].get<double>(), 0);
    EXPECT_TRUE(waitUntil([&] {
        return tiny.log().find("CONNECT 127.0.0.1:" + port(nginx.tlsPort())) != std::string::npos;
    })) << tiny.log();

    // The built-in DIRECT in lower case, with the URL given.
    const json direct = post("/api/diagnostics/url-test/direct", json{{"url", probeURL}}.dump());
    EXPECT_EQ(direct["success"], true) << direct;
    EXPECT_EQ(direct["policy"], "direct");
    EXPECT_EQ(direct["status_code"], 204);

    // A group starts its own round and answers at once.
    EXPECT_EQ(
        post("/api/diagnostics/url-test/auto"),
        (json{{"success", true}, {"policy", "auto"}, {"kind", "group"}, {"triggered", true}}));

    // An upstream that never answers: the probe's own limit (9 s) ends it
    // inside the deadline, as a failed probe.
    const json silent = post("/api/diagnostics/url-test/Stalled");
    EXPECT_EQ(silent["success"], false) << silent;
    EXPECT_EQ(silent["status_code"], 0);
    EXPECT_NE(silent["error"].get<std::string>().find("(-2)"), std::string::npos) << silent;
    EXPECT_FALSE(silent.contains("timed_out"));
}

TEST_F(ControlAPIDiagnosticsTest, DNSQueriesThroughTheEngineResolver) {
    if (!sockettest::programAvailable("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
    dnstest::Dnsmasq dnsmasq({"host-record=probe.veyra.test,127.0.0.77", "local=/veyra.test/"});
    ASSERT_TRUE(dnsmasq.ready());
    ASSERT_TRUE(startEngine(general(dnsmasq.entry())));

    const json asked = post("/api/diagnostics/dns-query", R"({"domain":"probe.veyra.test"})");
    EXPECT_EQ(asked, (json{{"success", true},
                           {"domain", "probe.veyra.test"},
                           {"ips", {"127.0.0.77"}},
                           {"local", false}}));
    EXPECT_EQ(dnsmasq.queriesFor("probe.veyra.test"), 1);
    // Again: the resolver's cache answers.
    const json cached = post("/api/diagnostics/dns-query?domain=probe.veyra.test");
    EXPECT_EQ(cached["ips"], (json{"127.0.0.77"}));
    EXPECT_EQ(cached["local"], true);

    const json missing = post("/api/diagnostics/dns-query", R"({"domain":"none.veyra.test"})");
    EXPECT_EQ(missing["success"], false) << missing;
    EXPECT_EQ(missing["ips"], json::array());
}

TEST_F(ControlAPIDiagnosticsTest, DNSQueryOfASilentUpstreamIsAnsweredInTime) {
    dnstest::ScriptedUpstream silent([](const QVDNSBytes&) { return std::nullopt; });
    ASSERT_TRUE(startEngine(general(silent.entry())));
    // The resolver gives up on its own inside the deadline: a failed query.
    EXPECT_EQ(post("/api/diagnostics/dns-query", R"({"domain":"slow.veyra.test"})"),
              (json{{"success", false},
                    {"domain", "slow.veyra.test"},
                    {"ips", json::array()},
                    {"local", false}}));
    EXPECT_GE(silent.queries(), 1);
}

TEST_F(ControlAPIDiagnosticsTest, InternetTestOfTheProfileURL) {
    if (!httptest::Nginx::available() || !sockettest::opensslAvailable())
        GTEST_SKIP() << "nginx or openssl not installed";
    sockettest::TestPKI pki;
    httptest::Nginx nginx(pki, "    location = /moved { return 301 /elsewhere; }\n");
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    auto profile = [&](const std::string& url) {
        return general("127.0.0.1", "internet-test-url = " + url + "\n");
    };
    const std::string missing = httptest::local(nginx.port(), "/missing");
    ASSERT_TRUE(startEngine(profile(missing)));
    const json notFound = post("/api/diagnostics/internet-test");
    EXPECT_EQ(notFound["url"], missing);
    EXPECT_EQ(notFound["success"], 0) << notFound;
    EXPECT_EQ(notFound["statusCode"], 404);
    EXPECT_GT(notFound["bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(notFound["error"], "");

    // The profile handed over through the API names the next URL.
    const std::string moved = httptest::local(nginx.port(), "/moved");
    ASSERT_EQ(api("PUT", "/api/config", json{{"configuration", profile(moved)}}.dump()).status,
              200);
    const json redirected = post("/api/diagnostics/internet-test");
    EXPECT_EQ(redirected["url"], moved);
    EXPECT_EQ(redirected["success"], 1) << redirected;
    EXPECT_EQ(redirected["statusCode"], 301);

    // A server that takes the request and never answers: the client gives
    // the request a second try after its 8 s, so the deadline answers first.
    auto stalled = silentServer();
    const std::string silentURL = httptest::local(stalled->port(), "/");
    ASSERT_EQ(api("PUT", "/api/config", json{{"configuration", profile(silentURL)}}.dump()).status,
              200);
    EXPECT_EQ(post("/api/diagnostics/internet-test"),
              (json{{"success", false},
                    {"timed_out", true},
                    {"error", "the internet test did not answer in time"}}));
}

// In a network namespace of its own: a physical-looking link "eth7" with
// the addresses 10.77.0.2 and 10.77.0.3, whose default route leaves from
// 10.77.0.3. A datagram to the STUN server on 10.77.0.3 leaves from the
// link's first address, 10.77.0.2, so the address the server reports differs
// from the link's own source address.
bool makePhysicalLink() {
    return sockettest::bringLoopbackUp() &&
           std::system(
               "ip link add eth7 type veth peer name eth7p && ip link set eth7p up && "
               "ip addr add 10.77.0.2/24 dev eth7 && ip addr add 10.77.0.3/24 dev eth7 && "
               "ip link set eth7 up && "
               "ip route add default via 10.77.0.1 dev eth7 src 10.77.0.3") == 0;
}

// A UDP socket on `address` that takes datagrams and never answers.
struct SilentUDP {
    explicit SilentUDP(const char* address) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentUDP() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

TEST_F(ControlAPIDiagnosticsTest, EgressProbeAgainstCoturnOnThePhysicalLink) {
    constexpr const char* kChild = "VEYRA_DIAGNOSTICS_EGRESS_CHILD";
    if (!std::getenv(kChild)) {
        if (!sockettest::programAvailable("turnserver")) GTEST_SKIP() << "coturn not installed";
        auto result = sockettest::rerunCurrentTestInNetworkNamespace(kChild);
        if (!result) GTEST_SKIP() << "network namespaces are not available here (root and unshare)";
        EXPECT_EQ(result->first, 0) << result->second;
        return;
    }
    ASSERT_TRUE(makePhysicalLink());
    // coturn answers STUN Binding requests only; it keeps its database in
    // the test's folder. Its TCP listener on loopback tells that it is up.
    const uint16_t stunPort = sockettest::freePort();
    sockettest::Process coturn(
        {"turnserver", "-n", "--stun-only", "--listening-ip", "10.77.0.3", "--listening-ip",
         "127.0.0.1", "--listening-port", port(stunPort), "--no-cli", "--no-tls", "--no-dtls",
         "--log-file", "stdout", "--simple-log", "--pidfile", home_.file("turnserver.pid"), "--db",
         home_.file("turndb")},
        home_.file("turnserver.log"));
    ASSERT_TRUE(coturn.started());
    ASSERT_TRUE(waitUntil([&] { return sockettest::canConnect(stunPort); }, 10s))
        << sockettest::readFile(home_.file("turnserver.log"));

    auto& detector = QVEgressIPDetector::sharedInstance();
    // The address recorded before the probe: the link's own, found while
    // the only STUN server stays silent.
    SilentUDP silent("10.77.0.3");
    ASSERT_NE(silent.port, 0);
    detector.resetForTesting();
    detector.setSTUNServersForTesting({"10.77.0.3:" + port(silent.port)});
    ASSERT_TRUE(startEngine(general()));
    detector.probeAndReportIfChanged();
    detector.flushForTesting([] {});
    ASSERT_EQ(detector.lastEgressIP(), "10.77.0.3");

    detector.setSTUNServersForTesting({"10.77.0.3:" + port(stunPort)});
    EXPECT_EQ(post("/api/diagnostics/egress-probe"), (json{{"success", 1},
                                                           {"ip", "10.77.0.2"},
                                                           {"previous_ip", "10.77.0.3"},
                                                           {"changed", 1},
                                                           {"error", ""}}));
    // The probe does not change what the detector recorded.
    detector.flushForTesting([] {});
    EXPECT_EQ(detector.lastEgressIP(), "10.77.0.3");

    // Six silent servers at 2 s each: the deadline answers first.
    std::vector<std::unique_ptr<SilentUDP>> stalled;
    std::vector<std::string> servers;
    for (int i = 0; i < 6; ++i) {
        stalled.push_back(std::make_unique<SilentUDP>("10.77.0.3"));
        servers.push_back("10.77.0.3:" + port(stalled.back()->port));
    }
    detector.setSTUNServersForTesting(servers);
    EXPECT_EQ(post("/api/diagnostics/egress-probe"),
              (json{{"success", false},
                    {"timed_out", true},
                    {"error", "egress probe did not answer in time"}}));
    detector.flushForTesting([] {});
    detector.resetForTesting();
}

}  // namespace
