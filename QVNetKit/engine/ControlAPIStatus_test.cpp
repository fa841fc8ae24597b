// The status and live views of the control API, called with curl as a
// user's script would, against what the running engine holds.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "ControlAPITestSupport.h"
#include "QVControlHTTPServer.h"
#include "QVDNSManager.h"
#include "QVDNSRecord.h"
#include "QVPath.h"
#include "QVRunManager.h"
#include "QVSSLManager.h"
#include "QVTrafficManager.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"

using nlohmann::json;
using sockettest::waitUntil;
using namespace std::chrono_literals;

namespace {

// An origin that answers every request only once released, so the
// transfers through the engine stay in flight while the test looks.
class HeldOrigin {
public:
    HeldOrigin()
        : server_([this](int fd) {
              std::string head;
              char buffer[4096];
              while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                  if (n <= 0) return;
                  head.append(buffer, size_t(n));
              }
              ++waiting_;
              waitUntil([this] { return released_.load(); }, 30s);
              const std::string response =
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
              ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
          }) {}
    ~HeldOrigin() { release(); }

    uint16_t port() const { return server_.port(); }
    int waiting() const { return waiting_.load(); }
    void release() { released_ = true; }

private:
    std::atomic<int> waiting_{0};
    std::atomic<bool> released_{false};
    sockettest::TCPServer server_;  // last: its handlers stop before the flags go
};

class ControlAPIStatusTest : public controltest::ControlAPIEngineTest {
protected:
    std::string profile() const {
        return "[General]\n"
               "loglevel = warning\n"
               "interface = 127.0.0.1\nport = 0\n"
               "socks-interface = 127.0.0.1\nsocks-port = 0\n"
               "dns-server = 127.0.0.1\n" +
               controllerLine() +
               "\n[Proxy]\n"
               "Unused = socks5, 192.0.2.1, 1080, username=bob, password=S3CR3T-pass\n"
               "\n[Host]\n"
               "profile.test = 192.0.2.8\n"
               "\n[Rule]\n"
               "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
               "FINAL,DIRECT\n"
               "\n[MITM]\n"
               "h2 = false\n"
               "auto-quic-block = true\n";
    }

    // A curl GET of the origin through the engine's HTTP listener, in the
    // background; its PID.
    pid_t startTransfer(uint16_t origin, int index) {
        const std::string out = home_.file("transfer-" + std::to_string(index) + ".out");
        return sockettest::spawnProgram(
            {"curl", "-s", "--max-time", "30", "-o", out, "-x",
             "http://127.0.0.1:" + std::to_string(QVRunManager::sharedInstance().httpPort()),
             "http://127.0.0.1:" + std::to_string(origin) + "/held/" + std::to_string(index)});
    }

    static std::vector<int64_t> liveIds() {
        std::vector<int64_t> ids;
        for (const auto& tunnel : QVTunnelManager::sharedInstance().tunnels())
            ids.push_back(tunnel->record()->id_());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    static std::vector<int64_t> pageIds(const json& page) {
        std::vector<int64_t> ids;
        for (const auto& entry : page["connections"]) ids.push_back(entry["id"].get<int64_t>());
        return ids;
    }
};

}  // namespace

TEST_F(ControlAPIStatusTest, StatusAndConnectionsListTransfersInFlight) {
    ASSERT_TRUE(startEngine(profile()));
    auto& run = QVRunManager::sharedInstance();

    json status = apiData("GET", "/api/status");
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.size(), 24u);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["run_id"], run.runId());
    EXPECT_EQ(status["http_port"], run.httpPort());
    EXPECT_EQ(status["socks_port"], run.socksPort());
    EXPECT_EQ(status["http_interface"], run.httpInterface());
    EXPECT_EQ(status["socks_interface"], run.socksInterface());
    EXPECT_EQ(status["external_access"], false);
    EXPECT_EQ(status["external_access_port"], -1);
    EXPECT_EQ(status["connection_count"], 0);
    EXPECT_EQ(status["paths"]["tunnel_db"], run.globalPath()->tunnelDBPath().value());
    EXPECT_EQ(status["paths"]["dump_data"], run.globalPath()->dumpDataFolder().value());
    EXPECT_EQ(status["outbound_mode"], 0);

    HeldOrigin origin;
    constexpr int kTransfers = 3;
    std::vector<pid_t> transfers;
    for (int i = 0; i < kTransfers; ++i) transfers.push_back(startTransfer(origin.port(), i));
    for (pid_t pid : transfers) ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return origin.waiting() == kTransfers; }, 20s));

    // Every held transfer is a live connection of the engine, and the API
    // lists exactly those, by ascending id.
    const auto ids = liveIds();
    ASSERT_EQ(ids.size(), size_t(kTransfers));
    status = apiData("GET", "/api/status");
    EXPECT_EQ(status["connection_count"], kTransfers);
    EXPECT_EQ(status["recording"], (json{{"currentCount", kTransfers}}));

    json page = apiData("GET", "/api/connections");
    EXPECT_EQ(pageIds(page), ids);
    EXPECT_EQ(page["total"], kTransfers);
    EXPECT_EQ(page["page_size"], kTransfers);
    EXPECT_EQ(page["has_more"], false);
    EXPECT_FALSE(page.contains("next_cursor"));
    EXPECT_EQ(page["service_start_time"], status["service_start_time"]);
    std::set<std::string> paths;
    for (const auto& entry : page["connections"]) {
        EXPECT_EQ(entry["host"], "127.0.0.1") << entry;
        EXPECT_EQ(entry["port"], origin.port()) << entry;
        EXPECT_EQ(entry["policyName"], "DIRECT") << entry;
        const std::string text = entry.dump();
        for (int i = 0; i < kTransfers; ++i)
            if (text.find("/held/" + std::to_string(i)) != std::string::npos)
                paths.insert("/held/" + std::to_string(i));
    }
    EXPECT_EQ(paths.size(), size_t(kTransfers)) << page;

    // Paging with the compatibility path: two, then the rest.
    page = apiData("GET", "/connections?limit=2");
    EXPECT_EQ(pageIds(page), (std::vector<int64_t>{ids[0], ids[1]}));
    EXPECT_EQ(page["has_more"], true);
    EXPECT_EQ(page["next_cursor"], std::to_string(ids[1]));
    page =
        apiData("GET", "/api/connections?limit=2&cursor=" + page["next_cursor"].get<std::string>());
    EXPECT_EQ(pageIds(page), (std::vector<int64_t>{ids[2]}));
    EXPECT_EQ(page["has_more"], false);
    EXPECT_EQ(page["total"], kTransfers);

    auto refused = api("GET", "/api/connections?limit=0");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.envelope["error"],
              (json{{"code", "bad_request"},
                    {"message", "connection limit must be a positive integer"}}));
    EXPECT_EQ(api("GET", "/api/connections", std::nullopt, std::nullopt).status, 401);

    // Released, the transfers finish and leave the list.
    origin.release();
    for (int i = 0; i < kTransfers; ++i) {
        int exitStatus = -1;
        ASSERT_EQ(::waitpid(transfers[size_t(i)], &exitStatus, 0), transfers[size_t(i)]);
        EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << i;
        EXPECT_EQ(sockettest::readFile(home_.file("transfer-" + std::to_string(i) + ".out")),
                  "hello");
    }
    ASSERT_TRUE(waitUntil([] { return QVTunnelManager::sharedInstance().count() == 0; }, 10s));
    page = apiData("GET", "/api/connections");
    EXPECT_EQ(page["total"], 0);
    EXPECT_EQ(page["connections"], json::array());
    EXPECT_EQ(apiData("GET", "/api/status")["connection_count"], 0);

    // The relayed bytes are in the traffic view, under the policy that carried them.
    const json traffic = apiData("GET", "/traffic");
    const json counters = QVTrafficManager::sharedInstance().getCOMDictionary();
    EXPECT_EQ(traffic["rx_total"], counters["rx_total"]);
    EXPECT_EQ(traffic["tx_total"], counters["tx_total"]);
    EXPECT_EQ(traffic["pr"], counters["pr"]);
    EXPECT_GE(traffic["rx_total"].get<int64_t>(), 5 * kTransfers);
    EXPECT_GE(traffic["pr"].value("DIRECT", int64_t(0)), 5 * kTransfers);
    EXPECT_TRUE(traffic["rx_speed"].is_number_integer());
    EXPECT_TRUE(traffic["tx_speed"].is_number_integer());
}

TEST_F(ControlAPIStatusTest, ConfigurationDNSAndFeaturesReflectTheEngine) {
    ASSERT_TRUE(startEngine(profile()));

    // The running profile, with the policy's password redacted.
    const std::string text = apiData("GET", "/api/config")["configuration"];
    EXPECT_NE(text.find("profile.test = 192.0.2.8"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
    EXPECT_EQ(apiData("GET", "/configs")["configuration"], text);

    // The profile's host line and what the resolver has cached.
    auto& dns = QVDNSManager::sharedInstance();
    dns._cacheRecordWithDomain("cached.test", {"192.0.2.9"}, 60, "127.0.0.1", false);
    dns.recordQueue()->barrierSync([] {});
    const json view = apiData("GET", "/api/dns");
    std::set<std::string> configured, cached;
    for (const auto& host : view["host_config"]) configured.insert(host["domain"]);
    for (const auto& record : view["records"]) cached.insert(record["domain"]);
    EXPECT_TRUE(configured.count("profile.test")) << view;
    EXPECT_EQ(view["host_config"].size(), dns.hosts().size());
    EXPECT_TRUE(cached.count("cached.test")) << view;
    EXPECT_EQ(view["records"].size(), dns.records().size());
    EXPECT_TRUE(view["host_file"].is_array());

    // The profile's [MITM] switches, and a change made on the engine.
    json features = apiData("GET", "/api/features");
    EXPECT_EQ(features, (json{{"record_traffic", false},
                              {"mitm", false},
                              {"mitm_h2", false},
                              {"mitm_auto_quic_block", true}}));
    QVSSLManager::sharedInstance().setMitmEnabled(true);
    features = apiData("GET", "/api/features");
    EXPECT_EQ(features["mitm"], true);
    EXPECT_EQ(apiData("GET", "/api/status")["mitm"], true);

    // A stopped engine says so, with the views still served in process.
    QVRunManager::sharedInstance().stop();
    std::optional<json> stopped;
    QVControlHTTPServer::sharedInstance().handleInProcessAPIMethod(
        "GET", "/api/status", std::nullopt,
        [&](int64_t, std::optional<json> envelope) { stopped = std::move(envelope); });
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["data"]["running"], false);
    EXPECT_EQ((*stopped)["data"]["paths"], json::object());
}
