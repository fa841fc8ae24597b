// The control API's actions on the running engine, called with curl and the
// session token: the outbound mode and the selections decide which upstream
// (tinyproxy or danted, told apart by their own logs) carries the next
// request through the engine's HTTP listener; a close through the API ends a
// live tunnel; a flush empties the engine's resolver cache.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ControlAPITestSupport.h"
#include "QVDNSManager.h"
#include "QVDNSRecord.h"
#include "QVDumpManager.h"
#include "QVPolicyManager.h"
#include "QVSSLManager.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "UpstreamTestPeers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sockettest::TCPServer;
using sockettest::waitUntil;

// danted as the SOCKS5 upstream, logging every connection it passes with
// its destination ("127.0.0.1.<port>").
class LoggingDante : public upstreamtest::Peer {
public:
    LoggingDante() {
        const std::string port = std::to_string(sockettest::freePort());
        upstreamtest::writeFile(dir_.file("danted.conf"),
                                "logoutput: stderr\ninternal: 127.0.0.1 port = " + port +
                                    "\nexternal: 127.0.0.1\nclientmethod: none\n"
                                    "socksmethod: none\nuser.privileged: root\n"
                                    "user.unprivileged: nobody\n"
                                    "client pass {\n  from: 0/0 to: 0/0\n  log: error\n}\n"
                                    "socks pass {\n  from: 0/0 to: 127.0.0.0/8\n"
                                    "  command: connect\n  log: connect error\n}\n");
        start({"danted", "-f", dir_.file("danted.conf"), "-N", "1"}, uint16_t(std::stoi(port)),
              dir_.file("danted.log"));
    }
};

// An HTTP origin on a port of its own, so each request's destination port
// names it in the upstreams' logs.
class Origin {
public:
    Origin()
        : server_([](int fd) {
              std::string head;
              char c = 0;
              while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos &&
                     ::recv(fd, &c, 1, 0) == 1)
                  head += c;
              const std::string reply =
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
              ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          }) {}
    uint16_t port() const { return server_.port(); }

private:
    TCPServer server_;
};

class ControlAPIActionsTest : public controltest::ControlAPIEngineTest {
protected:
    void TearDown() override {
        controltest::ControlAPIEngineTest::TearDown();
        // What a failed test may have left switched for the next one.
        QVPolicyManager::sharedInstance().setOutboundMode(0);
        QVDumpManager::sharedInstance().setEnabled(false);
        QVSSLManager::sharedInstance().setEnable(false);
    }

    std::string general() const {
        return "[General]\nloglevel = info\n"
               "interface = 127.0.0.1\nport = 0\n"
               "socks-interface = 127.0.0.1\nsocks-port = 0\n"
               "dns-server = 127.0.0.1\n" +
               controllerLine();
    }

    // A GET through the engine's HTTP listener; the status curl saw.
    int64_t getThroughEngine(uint16_t originPort, const std::string& host = "127.0.0.1") {
        const std::string statusFile = home_.file("through.out");
        sockettest::runProgram(
            {"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-x",
             "http://127.0.0.1:" + std::to_string(QVRunManager::sharedInstance().httpPort()),
             "http://" + host + ":" + std::to_string(originPort) + "/"},
            statusFile);
        return std::atoll(sockettest::readFile(statusFile).c_str());
    }

    static bool tinyproxySaw(const upstreamtest::Peer& tiny, uint16_t port) {
        // "GET http://127.0.0.1:<port>/ ..." or "CONNECT 127.0.0.1:<port> ...".
        const std::string log = tiny.log(), at = "127.0.0.1:" + std::to_string(port);
        return log.find(at + "/") != std::string::npos || log.find(at + " ") != std::string::npos;
    }
    static bool danteSaw(const upstreamtest::Peer& dante, uint16_t port) {
        return dante.log().find("127.0.0.1." + std::to_string(port) + "\n") != std::string::npos;
    }

    static std::string engineLog() {
        std::string text;
        for (const auto& e : QVLogManager::sharedInstance().recentLogEntries())
            text += e.message + "\n";
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    // The error envelope's code and message.
    static std::pair<std::string, std::string> errorOf(const controltest::APIAnswer& answer) {
        if (!answer.envelope.is_object() || !answer.envelope.contains("error")) return {};
        const auto& error = answer.envelope["error"];
        return {error.value("code", ""), error.value("message", "")};
    }
};

TEST_F(ControlAPIActionsTest, ModeAndSelectionsChooseTheUpstreamOfTheNextRequest) {
    if (!sockettest::programAvailable("tinyproxy") || !sockettest::programAvailable("danted"))
        GTEST_SKIP() << "tinyproxy or danted not installed";
    upstreamtest::TinyProxyPeer tiny(false);
    LoggingDante dante;
    ASSERT_TRUE(tiny.ready()) << tiny.log();
    ASSERT_TRUE(dante.ready()) << dante.log();

    ASSERT_TRUE(startEngine(general() + "[Proxy]\nTiny = http, 127.0.0.1, " +
                            std::to_string(tiny.port()) + "\nDante = socks5, 127.0.0.1, " +
                            std::to_string(dante.port()) +
                            "\n[Proxy Group]\nPick = select, Tiny, Dante\n"
                            "Luck = random, Tiny, Dante\n"
                            "Auto = url-test, Tiny, Dante, lazy=true\n"
                            "[Rule]\nFINAL,Pick\n"));

    enum Via { Tiny, Dante, Direct };
    std::vector<uint16_t> directPorts;
    // One request to a fresh origin, and the upstream whose log names it.
    auto expectVia = [&](Via via, const std::string& step) {
        Origin origin;
        // An address needs no resolver in any mode (none answers here).
        ASSERT_EQ(getThroughEngine(origin.port(), "127.0.0.1"), 200)
            << step << "\n"
            << engineLog();
        if (via == Tiny) {
            EXPECT_TRUE(waitUntil([&] { return tinyproxySaw(tiny, origin.port()); }, 10s))
                << step << "\n"
                << tiny.log();
        }
        if (via == Dante) {
            EXPECT_TRUE(waitUntil([&] { return danteSaw(dante, origin.port()); }, 10s))
                << step << "\n"
                << dante.log();
        }
        if (via == Direct) directPorts.push_back(origin.port());
        // Each upstream has logged its request before the origin answered,
        // so a line of the other one would be there by now.
        if (via != Tiny) {
            EXPECT_FALSE(tinyproxySaw(tiny, origin.port())) << step;
        }
        if (via != Dante && via != Direct) {
            EXPECT_FALSE(danteSaw(dante, origin.port())) << step;
        }
    };
    auto put = [&](const std::string& target, const json& body) {
        return api("PUT", target, body.dump());
    };

    expectVia(Tiny, "the group's first member");
    EXPECT_EQ(put("/api/policies/Pick", {{"policy", "Dante"}}).status, 200);
    expectVia(Dante, "the group switched by name");
    EXPECT_EQ(put("/proxies/Pick", {{"name", "0"}}).status, 200);
    expectVia(Tiny, "the group switched by position");

    EXPECT_EQ(apiData("PUT", "/api/mode", R"({"mode": 1})"), (json{{"outbound_mode", 1}}));
    expectVia(Direct, "direct mode");

    EXPECT_EQ(apiData("PUT", "/api/mode", R"({"mode": 2})"), (json{{"outbound_mode", 2}}));
    EXPECT_EQ(put("/api/policies/GLOBAL", {{"policy", "Dante"}}).status, 200);
    expectVia(Dante, "global mode on a policy");
    // The global choice may be a group, which then follows its own selection.
    EXPECT_EQ(put("/api/policies/global", {{"policy", "Pick"}}).status, 200);
    expectVia(Tiny, "global mode on the group");
    EXPECT_EQ(put("/api/policies/Pick", {{"selected", "Dante"}}).status, 200);
    expectVia(Dante, "global mode after the group switched");

    // Refusals change nothing: global mode through Pick's Dante stays.
    struct Refusal {
        std::string target;
        json body;
        int64_t status;
        const char* code;
        const char* message;
    } refusals[] = {
        {"/api/mode", {{"mode", 3}}, 400, "bad_request", "outbound mode must be 0, 1, or 2"},
        {"/api/mode", {{"mode", -1}}, 400, "bad_request", "outbound mode must be 0, 1, or 2"},
        {"/api/mode", {{"mode", "0"}}, 400, "bad_request", "mode must be a number"},
        {"/api/policies/Nope", {{"policy", "Tiny"}}, 404, "not_found", "policy group not found"},
        {"/api/policies/pick", {{"policy", "Tiny"}}, 404, "not_found", "policy group not found"},
        {"/api/policies/Auto", {{"policy", "Tiny"}}, 404, "not_found", "policy group not found"},
        {"/api/policies/Pick",
         {{"policy", "tiny"}},
         404,
         "not_found",
         "policy selection not found"},
        {"/api/policies/Pick", {{"policy", "2"}}, 404, "not_found", "policy selection not found"},
        {"/api/policies/Luck",
         {{"policy", "Tiny"}},
         400,
         "bad_request",
         "a random group picks a member for every connection and has no selection to change"},
        {"/api/policies/GLOBAL", {{"policy", "Nope"}}, 404, "not_found", "policy not found"},
        {"/api/policies/Pick",
         {{"policy", 1}},
         400,
         "bad_request",
         "policy selection must be a string"},
        {"/api/policies/Pick", json::object(), 400, "bad_request", "group and policy are required"},
    };
    for (const auto& r : refusals) {
        auto answer = put(r.target, r.body);
        EXPECT_EQ(answer.status, r.status) << r.target << " " << r.body.dump();
        EXPECT_EQ(errorOf(answer), std::make_pair(std::string(r.code), std::string(r.message)))
            << r.target << " " << r.body.dump() << ": " << answer.body;
    }
    EXPECT_EQ(QVPolicyManager::sharedInstance().outboundMode(), 2u);
    expectVia(Dante, "after the refusals");

    EXPECT_EQ(apiData("PUT", "/api/mode", R"({"mode": false})"), (json{{"outbound_mode", false}}));
    expectVia(Dante, "rule mode through the group");

    // By now every upstream has logged many later requests; the direct one
    // never reached either.
    for (uint16_t port : directPorts) {
        EXPECT_FALSE(tinyproxySaw(tiny, port)) << tiny.log();
        EXPECT_FALSE(danteSaw(dante, port)) << dante.log();
    }
}

TEST_F(ControlAPIActionsTest, ClosingAConnectionEndsTheLiveTunnel) {
    ASSERT_TRUE(startEngine(general() + "[Rule]\nFINAL,DIRECT\n"));
    TCPServer echo(TCPServer::echo);
    const int fd = runtest::openTunnel(true, uint16_t(QVRunManager::sharedInstance().socksPort()),
                                       echo.port());
    ASSERT_GE(fd, 0);
    const std::string ping = "ping";
    ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), ssize_t(ping.size()));
    std::string echoed(ping.size(), '\0');
    ASSERT_EQ(::recv(fd, echoed.data(), echoed.size(), MSG_WAITALL), ssize_t(ping.size()));

    int64_t id = -1;
    for (const auto& tunnel : QVTunnelManager::sharedInstance().tunnels())
        if (tunnel->status() == QVTunnelStatusForwarding) id = tunnel->record()->id_();
    ASSERT_GE(id, 0) << "no forwarding tunnel listed";

    EXPECT_EQ(apiData("DELETE", "/api/connections/" + std::to_string(id)), (json{{"closed", id}}));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the tunnel stayed open";
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the tunnel still carried data";
    ::close(fd);

    // Closed once, it is no longer a live connection.
    auto again = api("DELETE", "/connections/" + std::to_string(id));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(errorOf(again),
              std::make_pair(std::string("not_found"), std::string("connection not found")));
    auto missing = api("DELETE", "/api/connections/");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(errorOf(missing),
              std::make_pair(std::string("bad_request"), std::string("missing connection id")));
}

TEST_F(ControlAPIActionsTest, FlushingEmptiesTheEnginesResolverCache) {
    ASSERT_TRUE(startEngine(general() + "[Rule]\nFINAL,DIRECT\n"));
    auto& dns = QVDNSManager::sharedInstance();
    dns._cacheRecordWithDomain("keep.test", {"127.0.0.8"}, 600, "test", false);
    dns._cacheRecordWithDomain("drop.test", {"127.0.0.9"}, 600, "test", false);
    ASSERT_TRUE(waitUntil([&] { return dns.records().size() >= 2; }, 10s));

    EXPECT_EQ(apiData("DELETE", "/api/dns/records/Drop.Test"), (json{{"removed", "Drop.Test"}}));
    EXPECT_TRUE(waitUntil([&] { return !dns.records().count("drop.test"); }, 10s));
    EXPECT_TRUE(dns.records().count("keep.test"));

    EXPECT_EQ(apiData("DELETE", "/api/dns/cache"), (json{{"purged", true}}));
    EXPECT_TRUE(waitUntil([&] { return dns.records().empty(); }, 10s));
}

TEST_F(ControlAPIActionsTest, SwitchesReachTheCaptureStoreAndInterception) {
    ASSERT_TRUE(startEngine(general() + "[Rule]\nFINAL,DIRECT\n"));
    auto& dump = QVDumpManager::sharedInstance();
    auto& ssl = QVSSLManager::sharedInstance();
    for (bool on : {true, false}) {
        EXPECT_EQ(api("PUT", "/api/features/record-traffic", json{{"enabled", on}}.dump()).status,
                  200);
        EXPECT_EQ(dump.enabled(), on);
        EXPECT_EQ(api("PATCH", "/api/features/mitm", json{{"enabled", on ? 1 : 0}}.dump()).status,
                  200);
        EXPECT_EQ(ssl.enable(), on);
    }
    auto refused = api("PUT", "/api/features/mitm", R"({"enabled": "yes"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(errorOf(refused),
              std::make_pair(std::string("bad_request"), std::string("enabled must be a boolean")));
    EXPECT_FALSE(ssl.enable());
}

}  // namespace
