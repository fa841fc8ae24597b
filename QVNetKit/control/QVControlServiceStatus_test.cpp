#include "QVControlServiceStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVCrashMarker.h"
#include "QVDNSManager.h"
#include "QVEngineState.h"
#include "QVHost.h"
#include "QVPath.h"
#include "QVSSLManager.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"
#include "QVTrafficManager.h"
#include "SocketTestPeers.h"

using nlohmann::json;
namespace S = QVControlServiceStatus;

namespace {

// A connection whose record writes `text` (none: cannot be written).
S::ConnectionEntrySource entry(int64_t id, std::optional<std::string> text) {
    return {id, [text] { return text; }};
}
S::ConnectionEntrySource entry(int64_t id) {
    return entry(id, json{{"id", id}, {"host", "h" + std::to_string(id) + ".test"}}.dump());
}
// An entry whose compact JSON is exactly `bytes` long.
S::ConnectionEntrySource sizedEntry(int64_t id, size_t bytes) {
    return entry(id, json{{"n", std::string(bytes - 8, 'x')}}.dump());
}
std::vector<S::ConnectionEntrySource> entries(int64_t first, int64_t last) {
    std::vector<S::ConnectionEntrySource> out;
    for (int64_t id = first; id <= last; ++id) out.push_back(entry(id));
    return out;
}
std::vector<int64_t> listedIds(const json& page) {
    std::vector<int64_t> ids;
    for (const auto& e : page["connections"]) ids.push_back(e.value("id", int64_t(-1)));
    return ids;
}

class ControlStatusTest : public ::testing::Test {
protected:
    void SetUp() override { S::installSource({}); }
    void TearDown() override { S::installSource({}); }
};

}  // namespace

TEST(QVControlServiceStatus, BadLimitsAndCursorsAreRefused) {
    const json refusedLimits[] = {0,      -5,
                                  "0",    "-5",
                                  "abc",  "5x",
                                  "1.5",  1.5,
                                  "",     " ",
                                  "3 ",   "99999999999999999999",
                                  true,   json::array(),
                                  nullptr};
    for (const auto& limit : refusedLimits) {
        QVError error;
        EXPECT_FALSE(S::connectionPage({{"limit", limit}}, entries(1, 3), &error)) << limit;
        EXPECT_EQ(error.domain, "QVControlErrorDomain");
        EXPECT_EQ(error.code, 400);
        EXPECT_EQ(error.message, "connection limit must be a positive integer") << limit;
    }
    for (const json& cursor :
         {json("12abc"), json("1.5"), json("9223372036854775808"), json(false)}) {
        QVError error;
        EXPECT_FALSE(S::connectionPage({{"cursor", cursor}}, entries(1, 3), &error)) << cursor;
        EXPECT_EQ(error.code, 400);
        EXPECT_EQ(error.message, "connection cursor must be an integer") << cursor;
    }
    // Leading spaces, a plus sign, numbers and a whole number written with a
    // fraction part are integers.
    const json acceptedLimits[] = {2, "2", "+2", "  2", 2.0};
    for (const auto& limit : acceptedLimits) {
        auto page = S::connectionPage({{"limit", limit}, {"cursor", " -1"}}, entries(1, 3));
        ASSERT_TRUE(page) << limit;
        EXPECT_EQ(listedIds(*page), (std::vector<int64_t>{1, 2})) << limit;
    }
}

TEST(QVControlServiceStatus, PagesWalkByAscendingIdWithCursors) {
    struct Case {
        const char* name;
        json query;
        int64_t connections;
        std::vector<int64_t> listed;
        bool hasMore;
        std::optional<std::string> nextCursor;
    };
    const Case cases[] = {
        {"none", json::object(), 0, {}, false, std::nullopt},
        {"exactly the limit", {{"limit", "3"}}, 3, {1, 2, 3}, false, std::nullopt},
        {"one over the limit", {{"limit", "3"}}, 4, {1, 2, 3}, true, "3"},
        {"after a cursor", {{"limit", 2}, {"cursor", "2"}}, 5, {3, 4}, true, "4"},
        {"last page", {{"limit", 2}, {"cursor", "4"}}, 5, {5}, false, std::nullopt},
        {"cursor past the end", {{"cursor", "99"}}, 5, {}, false, std::nullopt},
        {"cursor at the end", {{"cursor", 5}}, 5, {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto shuffled = entries(1, c.connections);
        std::reverse(shuffled.begin(), shuffled.end());
        auto page = S::connectionPage(c.query, shuffled);
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ(listedIds(*page), c.listed) << c.name;
        EXPECT_EQ((*page)["total"], c.connections) << c.name;
        EXPECT_EQ((*page)["page_size"], c.listed.size()) << c.name;
        EXPECT_EQ((*page)["has_more"], c.hasMore) << c.name;
        EXPECT_EQ(page->contains("next_cursor"), c.nextCursor.has_value()) << c.name;
        if (c.nextCursor) {
            EXPECT_EQ((*page)["next_cursor"], *c.nextCursor) << c.name;
        }
        EXPECT_FALSE(page->contains("omitted_count")) << c.name;
        EXPECT_FALSE(page->contains("message")) << c.name;
        EXPECT_TRUE((*page)["service_start_time"].is_number()) << c.name;
    }
}

TEST(QVControlServiceStatus, LimitsAbove1000CountAs1000) {
    auto page = S::connectionPage({{"limit", 5000}}, entries(1, 1001));
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["page_size"], 1000);
    EXPECT_EQ((*page)["total"], 1001);
    EXPECT_EQ((*page)["has_more"], true);
    EXPECT_EQ((*page)["next_cursor"], "1000");
    // The default is the same 1000.
    EXPECT_EQ((*S::connectionPage(json::object(), entries(1, 1001)))["page_size"], 1000);
}

// A connection whose record gives no JSON object is counted and skipped;
// the page goes on with the next one.
TEST(QVControlServiceStatus, EntriesThatCannotBeBuiltAreOmittedAndCounted) {
    std::vector<S::ConnectionEntrySource> list = {entry(1),          entry(2, std::nullopt),
                                                  entry(3, "[1,2]"), entry(4, "{not json"),
                                                  entry(5, ""),      entry(6)};
    auto page = S::connectionPage(json::object(), list);
    ASSERT_TRUE(page);
    EXPECT_EQ(listedIds(*page), (std::vector<int64_t>{1, 6}));
    EXPECT_EQ((*page)["omitted_count"], 4);
    EXPECT_EQ((*page)["total"], 6);
    EXPECT_EQ((*page)["has_more"], false);
    EXPECT_FALSE(page->contains("next_cursor"));

    // Omitted connections past the limit still move the cursor.
    page = S::connectionPage({{"limit", 1}}, {entry(1), entry(2, std::nullopt), entry(3)});
    EXPECT_EQ(listedIds(*page), (std::vector<int64_t>{1}));
    EXPECT_EQ((*page)["next_cursor"], "1");
    page = S::connectionPage({{"limit", 1}, {"cursor", 1}}, {entry(2, std::nullopt), entry(3)});
    EXPECT_EQ(listedIds(*page), (std::vector<int64_t>{3}));
    EXPECT_EQ((*page)["omitted_count"], 1);
}

// The page's entry JSON, brackets and commas included, stays within
// 3,145,728 bytes.
TEST(QVControlServiceStatus, PagesStopAtTheByteLimit) {
    constexpr size_t kLimit = 3145728;
    // One entry that fills the page to the last byte fits.
    auto page = S::connectionPage(json::object(), {sizedEntry(1, kLimit - 2), entry(2)});
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["page_size"], 1);
    EXPECT_EQ((*page)["has_more"], true);
    EXPECT_EQ((*page)["next_cursor"], "1");
    EXPECT_EQ((*page)["connections"].dump().size(), kLimit);
    EXPECT_FALSE(page->contains("message"));

    // Two entries and their comma to the last byte fit; one byte more does not.
    const size_t half = (kLimit - 3) / 2;
    page =
        S::connectionPage(json::object(), {sizedEntry(1, half), sizedEntry(2, kLimit - 3 - half)});
    EXPECT_EQ((*page)["page_size"], 2);
    EXPECT_EQ((*page)["has_more"], false);
    page = S::connectionPage(json::object(),
                             {sizedEntry(1, half), sizedEntry(2, kLimit - 2 - half), entry(3)});
    EXPECT_EQ(listedIds(*page).size(), 1u);
    EXPECT_EQ((*page)["has_more"], true);
    EXPECT_EQ((*page)["next_cursor"], "1");
    EXPECT_FALSE(page->contains("omitted_count"));

    // One entry alone over the limit is skipped with the message, and the
    // cursor points past it so the next page can go on.
    page = S::connectionPage(json::object(), {sizedEntry(7, kLimit - 1), entry(8)});
    EXPECT_EQ((*page)["page_size"], 0);
    EXPECT_EQ((*page)["omitted_count"], 1);
    EXPECT_EQ((*page)["message"], "connection entry exceeds the response byte limit");
    EXPECT_EQ((*page)["has_more"], true);
    EXPECT_EQ((*page)["next_cursor"], "7");
    page = S::connectionPage({{"cursor", "7"}}, {sizedEntry(7, kLimit - 1), entry(8)});
    EXPECT_EQ(listedIds(*page), (std::vector<int64_t>{8}));
    EXPECT_EQ((*page)["total"], 2);
}

TEST(QVControlServiceStatus, DictionaryFromJSONString) {
    EXPECT_EQ(S::_dictionaryFromJSONString(R"({"a":1})"), (json{{"a", 1}}));
    for (const char* text : {"", "[1]", "\"a\"", "3", "{", "null"})
        EXPECT_FALSE(S::_dictionaryFromJSONString(text)) << text;
}

TEST_F(ControlStatusTest, StatusWithoutAnEngineAnswersTheEmptyValues) {
    const json status = S::statusInfo();
    EXPECT_EQ(status.size(), 24u);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["run_id"], "");
    EXPECT_EQ(status["http_interface"], "");
    EXPECT_EQ(status["socks_interface"], "");
    EXPECT_EQ(status["http_port"], 0);
    EXPECT_EQ(status["external_access"], false);
    EXPECT_EQ(status["external_access_port"], -1);
    EXPECT_EQ(status["record_traffic"], false);
    EXPECT_TRUE(status["egress_ip"].is_null());
    EXPECT_EQ(status["paths"], json::object());
    EXPECT_EQ(status["connection_count"], 0);
    EXPECT_EQ(status["recording"], (json{{"currentCount", 0}}));
    EXPECT_EQ(status["last_exit"], QVCrashMarker::sharedInstance().lastExitSummary());
    EXPECT_EQ(status["service_start_time"], QVTimerManager::sharedInstance().startTimeInterval());
    json local = json::array();
    for (const auto& a : QVSystemNetwork::localIPs()) local.push_back(a);
    EXPECT_EQ(status["local_address"], local);
    EXPECT_TRUE(status["memory_mb"].is_number());
    EXPECT_EQ(S::configurationInfo(), (json{{"configuration", ""}}));
}

TEST_F(ControlStatusTest, StatusReadsTheInstalledSourceAndTheSwitches) {
    sockettest::TempDir dir;
    auto path = std::make_shared<QVPath>(std::string("run-1"));
    path->configTmpPath(dir.file("tmp"));
    path->configShareParentPath(dir.file("share"));
    QVControlStatusSource source;
    source.running = [] { return true; };
    source.runId = [] { return std::string("run-1"); };
    source.httpInterface = [] { return std::string("127.0.0.1"); };
    source.httpPort = [] { return int64_t(6152); };
    source.socksInterface = [] { return std::string("0.0.0.0"); };
    source.socksPort = [] { return int64_t(6153); };
    source.localHttpPort = [] { return int64_t(6154); };
    source.externalAccess = [] { return true; };
    source.externalAccessPort = [] { return int64_t(6170); };
    source.tunActive = [] { return true; };
    source.ipv6Enabled = [] { return true; };
    source.networkFrameworkEnabled = [] { return true; };
    source.recordTraffic = [] { return true; };
    source.lastEgressIP = [] { return std::optional<std::string>("203.0.113.7"); };
    source.globalPath = [path] { return path; };
    S::installSource(source);
    auto& state = QVEngineState::shared();
    const uint64_t mode = state.outboundMode();
    const bool optimistic = state.optimisticDNS();
    state.setOutboundMode(2);
    state.setOptimisticDNS(true);
    QVSSLManager::sharedInstance().setEnable(true);

    const json status = S::statusInfo();
    state.setOutboundMode(mode);
    state.setOptimisticDNS(optimistic);
    QVSSLManager::sharedInstance().setEnable(false);

    EXPECT_EQ(status.size(), 24u);
    const json expected = {{"running", true},
                           {"run_id", "run-1"},
                           {"http_interface", "127.0.0.1"},
                           {"http_port", 6152},
                           {"socks_interface", "0.0.0.0"},
                           {"socks_port", 6153},
                           {"local_http_port", 6154},
                           {"external_access", true},
                           {"external_access_port", 6170},
                           {"tun_active", true},
                           {"ipv6", true},
                           {"network_framework", true},
                           {"optimistic_dns", true},
                           {"record_traffic", true},
                           {"mitm", true},
                           {"outbound_mode", 2},
                           {"egress_ip", "203.0.113.7"}};
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(status[key], value) << key;

    const json& paths = status["paths"];
    EXPECT_EQ(paths.size(), 7u);
    EXPECT_EQ(paths["mitm"], path->MitMFolderPath().value());
    EXPECT_EQ(paths["tunnel_db"], path->tunnelDBPath().value());
    EXPECT_EQ(paths["dump_data"], path->dumpDataFolder().value());
    EXPECT_EQ(paths["icon"], path->iconFolder().value());
    // No country database in the content root, which is not configured.
    EXPECT_EQ(paths["geoip"], path->GEOIPPath().value_or(""));
    EXPECT_EQ(paths["log"], QVLogManager::sharedInstance().currentLogFilePath().value_or(
                                path->logPath().value()));
    EXPECT_TRUE(paths["log_shards"].is_array());
}

TEST_F(ControlStatusTest, ConfigurationIsTheRunningProfileWithSecretsRedacted) {
    auto configuration = QVConfiguration::createWithContent(
        "[General]\nloglevel = notify\nexternal-http-secret = S3CR3T-token\n\n"
        "[Proxy]\nP = socks5, 192.0.2.1, 1080, username=bob, password=S3CR3T-pass\n");
    ASSERT_TRUE(configuration);
    QVControlStatusSource source;
    source.currentConfiguration = [configuration] { return configuration; };
    S::installSource(source);
    const std::string text = S::configurationInfo()["configuration"];
    EXPECT_NE(text.find("loglevel = notify"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
}

TEST_F(ControlStatusTest, TrafficAndFeatures) {
    auto& traffic = QVTrafficManager::sharedInstance();
    traffic.cleanAll();
    traffic.recordRXDataLength(1000, "A");
    traffic.recordTXDataLength(300, "A");
    traffic.recordRXDataLength(24, "");
    traffic.speedRecord();
    traffic.recordRXDataLength(5, "B");
    EXPECT_EQ(S::trafficInfo(), (json{{"pr", {{"A", 1000}, {"B", 5}}},
                                      {"pt", {{"A", 300}}},
                                      {"rx_total", 1029},
                                      {"tx_total", 300},
                                      {"rx_speed", 1024},
                                      {"tx_speed", 300}}));
    traffic.cleanAll();

    auto& ssl = QVSSLManager::sharedInstance();
    for (bool on : {true, false}) {
        ssl.setEnable(on);
        ssl.setH2Enabled(!on);
        ssl.setAutoQUICBlock(on);
        QVControlStatusSource source;
        source.recordTraffic = [on] { return !on; };
        S::installSource(source);
        EXPECT_EQ(S::featuresInfo(), (json{{"record_traffic", !on},
                                           {"mitm", on},
                                           {"mitm_h2", !on},
                                           {"mitm_auto_quic_block", on}}));
    }
    ssl.setH2Enabled(true);
    ssl.setAutoQUICBlock(false);
}

TEST_F(ControlStatusTest, DNSViewListsHostsFileProfileHostsAndTheCache) {
    auto& dns = QVDNSManager::sharedInstance();
    dns.cleanAll();
    sockettest::TempDir dir;
    std::ofstream(dir.file("hosts")) << "192.0.2.1 file.example\n";
    dns.setReadSystemHosts(false);
    dns.setHostsFilePath(dir.file("hosts"));
    dns.setReadSystemHosts(true);
    dns.addHost(QVLine::createWithString<QVHost>("profile.example = 192.0.2.2"));
    dns._cacheRecordWithDomain("cached.example", {"192.0.2.3"}, 60, "192.0.2.53", false);
    dns.recordQueue()->barrierSync([] {});

    const json view = S::dnsInfo();
    dns.setReadSystemHosts(false);
    dns.setHostsFilePath("/etc/hosts");
    dns.cleanAll();

    ASSERT_EQ(view["host_file"].size(), 1u);
    EXPECT_EQ(view["host_file"][0]["domain"], "file.example");
    ASSERT_EQ(view["host_config"].size(), 1u);
    EXPECT_EQ(view["host_config"][0]["domain"], "profile.example");
    EXPECT_EQ(view["host_config"][0].size(), 11u);
    ASSERT_EQ(view["records"].size(), 1u);
    EXPECT_EQ(view["records"][0]["domain"], "cached.example");
    EXPECT_EQ(view["records"][0]["ips"], (json{"192.0.2.3"}));
    EXPECT_EQ(view["records"][0]["dns"], "192.0.2.53");
}

// The views are served at their paths and the compatibility paths; a bad
// connection query is a 400 envelope with the operation's message.
TEST_F(ControlStatusTest, RoutesServeTheViews) {
    auto server = QVControlHTTPServer::create();
    auto call = [&](const std::string& method, const std::string& target) {
        std::pair<int64_t, json> out{0, nullptr};
        server->handleInProcessAPIMethod(method, target, std::nullopt,
                                         [&](int64_t status, std::optional<json> envelope) {
                                             out = {status, envelope.value_or(nullptr)};
                                         });
        return out;
    };
    struct Case {
        const char* path;
        const char* key;
    };
    const Case cases[] = {
        {"/api/status", "run_id"},         {"/api/traffic", "rx_total"},
        {"/traffic", "rx_total"},          {"/api/connections", "has_more"},
        {"/connections?limit=5", "total"}, {"/api/dns", "records"},
        {"/api/config", "configuration"},  {"/configs", "configuration"},
        {"/api/configs", "configuration"}, {"/api/features", "mitm_h2"},
    };
    for (const auto& c : cases) {
        auto [status, envelope] = call("GET", c.path);
        EXPECT_EQ(status, 200) << c.path << " " << envelope;
        EXPECT_EQ(envelope["ok"], true) << c.path;
        EXPECT_TRUE(envelope["data"].contains(c.key)) << c.path << " " << envelope;
    }
    for (const char* target : {"/api/connections?limit=0", "/connections?cursor=1x"}) {
        auto [status, envelope] = call("GET", target);
        EXPECT_EQ(status, 400) << target;
        EXPECT_EQ(envelope["error"]["code"], "bad_request") << target;
        EXPECT_NE(envelope["error"]["message"].get<std::string>().find("must be"),
                  std::string::npos)
            << target;
    }
    // Only GET reads a view.
    auto [status, envelope] = call("POST", "/api/status");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(envelope["error"]["message"], "route not found");
}
