// Live pushes of the control channel against the running engine: with tunnel
// pushes on, every connection that curl makes through the engine's listener
// reaches a monitoring client as exactly one closed record, and its live
// updates are throttled; a client that stops reading is cut without
// holding the others back or the engine's memory.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using nlohmann::json;
using sockettest::waitUntil;
using namespace std::chrono_literals;

namespace {

const std::string kClient = std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/channel/com_test_client.py";

std::string frame(const json& packet) { return "send:" + packet.dump(); }

class ComChannelPushesTest : public controltest::ControlAPIEngineTest {
protected:
    void TearDown() override {
        QVComServerSession::setPushWriteStallTimeoutForTesting(0);
        controltest::ControlAPIEngineTest::TearDown();
    }
};

// The steps of a client that logs in and turns tunnel pushes on, then `last`.
std::vector<std::string> pushClientArgs(const std::string& socketPath, const std::string& last) {
    return {"python3",
            kClient,
            "unix:" + socketPath,
            "recv",
            frame({{"v", 1.0}, {"i", 1}}),
            "recv",
            frame({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}),
            "recv",
            "recv",
            frame({{"i", 3}, {"t", 14}, {"d", {{"switch", true}}}}),
            last};
}

// The session that is not `other`, once its switch's snapshot has gone out.
std::shared_ptr<QVComServerSession> pushSessionBeside(
    const std::shared_ptr<QVComServerSession>& other) {
    std::shared_ptr<QVComServerSession> found;
    waitUntil(
        [&] {
            for (const auto& session : QVComServerManager::sharedInstance().sessions()) {
                if (session == other || !session->autoPushTunnel()) continue;
                if (session->pushDrainScheduleCount() >= 1 && !session->pushDrainScheduled()) {
                    found = session;
                    return true;
                }
            }
            return false;
        },
        30s);
    return found;
}

// Bytes the process holds: the live heap where the sanitizer counts it (its
// quarantine keeps freed memory resident), else the resident set.
size_t heldBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
    return 0;
#endif
}

// Closed-record pushes (message 51) in a client's output: id -> count.
std::map<int64_t, int> closedPushes(const std::string& out) {
    std::map<int64_t, int> closed;
    std::istringstream in(sockettest::readFile(out));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line == "closed") continue;
        const json packet = json::parse(line);
        if (packet.value("t", 0) != 51) continue;
        const json record = json::parse(packet["d"]["tunnel_info"].get<std::string>());
        if (record["host"] == "sentinel.test") continue;
        if (record["status"] == QVTunnelStatusClosed) ++closed[record["id"].get<int64_t>()];
    }
    return closed;
}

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

TEST_F(ComChannelPushesTest, AStalledClientIsCutWhileTheOtherGetsEveryRecordInFlatMemory) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    httptest::Nginx nginx(pki, "    keepalive_timeout 0;\n");
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    nginx.put("a.txt", "hello");
    ASSERT_TRUE(startEngine(engineProfile()));
    auto path = QVRunManager::sharedInstance().globalPath();
    ASSERT_TRUE(path && path->communicationPath());
    const std::string socketPath = *path->communicationPath();
    // The stalled client is cut well before the reader could be suspected.
    QVComServerSession::setPushWriteStallTimeoutForTesting(2);

    const std::string readerOut = home_.file("reader.out");
    sockettest::Process reader(pushClientArgs(socketPath, "recvto:sentinel.test"), readerOut);
    const auto readerSession = pushSessionBeside(nullptr);
    ASSERT_TRUE(readerSession);

    const std::string proxy =
        "http://127.0.0.1:" + std::to_string(QVRunManager::sharedInstance().httpPort());
    const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/a.txt";
    auto requests = [&](int first, int last, const std::string& out) {
        // A bounded glob, a few transfers at a time, each on its own
        // connection because the origin closes after every answer.
        return sockettest::runProgram(
            {"curl", "-s", "-Z", "--parallel-max", "8", "--max-time", "60", "-x", proxy,
             origin + "?[" + std::to_string(first) + "-" + std::to_string(last) + "]"},
            out);
    };
    auto settled = [] {
        const bool drained =
            waitUntil([] { return QVTunnelManager::sharedInstance().tunnels().empty(); }, 60s);
        QVTunnelManager::sharedInstance().waitForQueuesForTesting();
        QVTunnelRecordPushQueue::sharedInstance().drainForTesting();
        return drained;
    };

    constexpr int kWarmup = 100;
    ASSERT_EQ(requests(1, kWarmup, home_.file("warmup.out")), 0);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(waitUntil(
        [&] {
            return !readerSession->pushDrainScheduled() &&
                   readerSession->pendingPushWriteCount() == 0;
        },
        60s));
    const size_t warm = heldBytes();

    // Logs in, turns pushes on and never reads again.
    sockettest::Process stalled(pushClientArgs(socketPath, "sleep:300"), home_.file("stalled.out"));
    const auto stalledSession = pushSessionBeside(readerSession);
    ASSERT_TRUE(stalledSession);

    constexpr int kRequests = 500;
    ASSERT_EQ(requests(kWarmup + 1, kWarmup + kRequests, home_.file("curl.out")), 0);
    ASSERT_TRUE(settled());
    // Its unread pushes filled the socket long ago: the watchdog cuts it.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto list = QVComServerManager::sharedInstance().sessions();
            return std::find(list.begin(), list.end(), stalledSession) == list.end();
        },
        60s));
    EXPECT_EQ(stalledSession->pendingPushWriteCount(), 0u);

    // Queued behind every record the engine posted; the reader still gets it.
    auto sentinel = std::make_shared<QVTunnelRecord>();
    sentinel->setId_(999999999);
    sentinel->setStatus(QVTunnelStatusClosed);
    sentinel->setHost("sentinel.test");
    qv::NotificationCenter::defaultCenter().post("qvTunnelRecordUpdate", std::any(sentinel));
    int status = 0;
    ASSERT_EQ(waitpid(reader.pid(), &status, 0), reader.pid());

    const auto closed = closedPushes(readerOut);
    EXPECT_EQ(closed.size(), size_t(kWarmup + kRequests));
    for (const auto& [id, count] : closed) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(readerSession->droppedTunnelPushRecords(), 0u);

    // 500 connections and a cut client leave no more than a few MiB behind
    // (records the engine keeps for its history views included).
    const size_t after = heldBytes();
    EXPECT_LT(after, warm + 32u * 1024 * 1024) << "warm " << warm << " after " << after;
}

}  // namespace
