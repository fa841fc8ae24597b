// Live pushes of the control channel against the running engine: with tunnel
// pushes on, every connection that curl makes through the engine's listener
// reaches a monitoring client as exactly one closed record, and its live
// updates are throttled.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ControlAPITestSupport.h"
#include "HTTPTestPeers.h"
#include "NotificationCenter.h"
#include "QVComServerManager.h"
#include "QVComServerSession.h"
#include "QVRunManager.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "QVTunnelRecordPushQueue.h"

using nlohmann::json;
using sockettest::waitUntil;
using namespace std::chrono_literals;

namespace {

const std::string kClient = std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/channel/com_test_client.py";

std::string frame(const json& packet) { return "send:" + packet.dump(); }

class ComChannelPushesTest : public controltest::ControlAPIEngineTest {};

TEST_F(ComChannelPushesTest, EveryClosedConnectionArrivesOnceThroughTheEngine) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    // One request a connection, so each request is one closed record.
    httptest::Nginx nginx(pki, "    keepalive_timeout 0;\n");
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    nginx.put("a.txt", "hello");
    ASSERT_TRUE(startEngine(engineProfile()));
    auto path = QVRunManager::sharedInstance().globalPath();
    ASSERT_TRUE(path && path->communicationPath());

    const std::string out = home_.file("pushes.out");
    sockettest::Process client(
        {"python3", kClient, "unix:" + *path->communicationPath(), "recv",
         frame({{"v", 1.0}, {"i", 1}}), "recv",
         frame({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}), "recv", "recv",
         frame({{"i", 3}, {"t", 14}, {"d", {{"switch", true}}}}), "recvto:sentinel.test"},
        out);
    std::shared_ptr<QVComServerSession> session;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto list = QVComServerManager::sharedInstance().sessions();
            if (list.empty() || !list.front()->autoPushTunnel()) return false;
            session = list.front();
            return session->pushDrainScheduleCount() >= 1 && !session->pushDrainScheduled();
        },
        30s));

    const auto start = std::chrono::steady_clock::now();
    constexpr int kRequests = 40;
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/a.txt?[1-" +
                            std::to_string(kRequests) + "]";
    ASSERT_EQ(
        sockettest::runProgram(
            {"curl", "-s", "--max-time", "60", "-x",
             "http://127.0.0.1:" + std::to_string(QVRunManager::sharedInstance().httpPort()), url},
            home_.file("curl.out")),
        0);
    ASSERT_TRUE(waitUntil([] { return QVTunnelManager::sharedInstance().tunnels().empty(); }, 30s));
    QVTunnelRecordPushQueue::sharedInstance().drainForTesting();
    // Queued behind every record the engine posted.
    auto sentinel = std::make_shared<QVTunnelRecord>();
    sentinel->setId_(999999999);
    sentinel->setStatus(QVTunnelStatusClosed);
    sentinel->setHost("sentinel.test");
    qv::NotificationCenter::defaultCenter().post("qvTunnelRecordUpdate", std::any(sentinel));
    int status = 0;
    ASSERT_EQ(waitpid(client.pid(), &status, 0), client.pid());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::map<int64_t, int> closed;
    int live = 0;
    std::istringstream in(sockettest::readFile(out));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line == "closed") continue;
        const json packet = json::parse(line);
        if (packet.value("t", 0) != 51) continue;
        const json record = json::parse(packet["d"]["tunnel_info"].get<std::string>());
        if (record["host"] == "sentinel.test") continue;
        if (record["status"] == QVTunnelStatusClosed)
            ++closed[record["id"].get<int64_t>()];
        else
            ++live;
    }
    EXPECT_EQ(closed.size(), size_t(kRequests));
    for (const auto& [id, count] : closed) EXPECT_EQ(count, 1) << id;
    EXPECT_LE(live, 2 + int(elapsed / QVComServerSession::kRecordPushInterval));
    EXPECT_EQ(session->droppedTunnelPushRecords(), 0u);
}

}  // namespace
