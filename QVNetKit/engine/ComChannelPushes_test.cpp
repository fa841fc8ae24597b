// Live pushes of the control channel against the running engine: with tunnel
// pushes on, every connection that curl makes through the engine's listener
// reaches a monitoring client as exactly one closed record, and its live
// updates are throttled; a client that stops reading is cut without
// holding the others back or the engine's memory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlAPITestSupport.h"
#include "HTTPTestPeers.h"
#include "MemoryTestSupport.h"
#include "NotificationCenter.h"
#include "QVComServerManager.h"
#include "QVComServerSession.h"
#include "QVRunManager.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "QVTunnelRecordPushQueue.h"

using nlohmann::json;
using sockettest::waitUntil;
using namespace std::chrono_literals;

namespace {

const std::string kClient = std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/channel/com_test_client.py";

std::string frame(const json& packet) { return "send:" + packet.dump(); }

class ComChannelPushesTest : public controltest::ControlAPIEngineTest {
protected:
    // The engine started in front of `origin`, which serves "/a.txt"; the
    // channel's socket path, empty when either did not start.
    std::string startEngineBefore(httptest::Nginx& origin) {
        if (!origin.ready()) {
            ADD_FAILURE() << origin.errorLog();
            return "";
        }
        origin.put("a.txt", "hello");
        if (!startEngine(engineProfile())) return "";
        auto path = QVRunManager::sharedInstance().globalPath();
        return path && path->communicationPath() ? *path->communicationPath() : "";
    }

    void TearDown() override {
        QVComServerSession::setPushWriteStallTimeoutForTesting(0);
        controltest::ControlAPIEngineTest::TearDown();
    }
};

// The steps of a client that logs in (requests 1 and 2), then `then`.
std::vector<std::string> loggedInClientArgs(const std::string& socketPath,
                                            const std::vector<std::string>& then) {
    std::vector<std::string> args{"python3",
                                  kClient,
                                  "unix:" + socketPath,
                                  "recv",
                                  frame({{"v", 1.0}, {"i", 1}}),
                                  "recv",
                                  frame({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}),
                                  "recv",
                                  "recv"};
    args.insert(args.end(), then.begin(), then.end());
    return args;
}

// The steps of a client that logs in and turns tunnel pushes on, then `last`.
std::vector<std::string> pushClientArgs(const std::string& socketPath, const std::string& last) {
    return loggedInClientArgs(socketPath,
                              {frame({{"i", 3}, {"t", 14}, {"d", {{"switch", true}}}}), last});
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

// Tunnel pushes (message 51) in a client's output, the sentinel left out:
// closed records by id, and how many live updates came.
struct TunnelPushes {
    std::map<int64_t, int> closed;
    int live = 0;
};
TunnelPushes tunnelPushes(const std::string& out) {
    TunnelPushes pushes;
    std::istringstream in(sockettest::readFile(out));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line == "closed") continue;
        const json packet = json::parse(line);
        if (packet.value("t", 0) != 51) continue;
        const json record = json::parse(packet["d"]["tunnel_info"].get<std::string>());
        if (record["host"] == "sentinel.test") continue;
        if (record["status"] == QVTunnelStatusClosed)
            ++pushes.closed[record["id"].get<int64_t>()];
        else
            ++pushes.live;
    }
    return pushes;
}

// A closed record posted behind every record the engine posted so far; a
// client told to read up to "sentinel.test" ends with it.
void postSentinel() {
    auto sentinel = std::make_shared<QVTunnelRecord>();
    sentinel->setId_(999999999);
    sentinel->setStatus(QVTunnelStatusClosed);
    sentinel->setHost("sentinel.test");
    qv::NotificationCenter::defaultCenter().post("qvTunnelRecordUpdate", std::any(sentinel));
}

// Accepts connections and keeps them open without a word until destroyed,
// so every tunnel to it stays live.
class SilentOrigin {
public:
    SilentOrigin() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) held_.push_back(fd);
            }
        });
    }
    ~SilentOrigin() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(fd_);
    }
    SilentOrigin(const SilentOrigin&) = delete;
    SilentOrigin& operator=(const SilentOrigin&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;  // the accepting thread's only
    std::thread thread_;
};

// Opens `count` CONNECT tunnels through the HTTP listener at `proxyPort` to
// `target`; answers the client sockets whose tunnel was established.
std::vector<int> openTunnels(uint16_t proxyPort, uint16_t target, int count) {
    const std::string host = "127.0.0.1:" + std::to_string(target);
    const std::string request = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::vector<int> sent;
    for (int i = 0; i < count; ++i) {
        const int fd = sockettest::connectLoopback(proxyPort);
        if (fd < 0) continue;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
            sent.push_back(fd);
        else
            ::close(fd);
    }
    std::vector<int> open;
    for (int fd : sent) {
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
            head.push_back(c);
        }
        if (head.starts_with("HTTP/1.1 200") && head.ends_with("\r\n\r\n"))
            open.push_back(fd);
        else
            ::close(fd);
    }
    return open;
}

// The JSON size of a list holding each text once.
uint64_t listSize(const json& texts) { return texts.dump().size(); }

// Ids of a list of record JSON texts, in order.
std::vector<int64_t> recordIds(const json& texts) {
    std::vector<int64_t> ids;
    for (const auto& text : texts) ids.push_back(json::parse(text.get<std::string>())["id"]);
    return ids;
}

TEST_F(ComChannelPushesTest, EveryClosedConnectionArrivesOnceThroughTheEngine) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    // One request a connection, so each request is one closed record.
    httptest::Nginx nginx(pki, "    keepalive_timeout 0;\n");
    const std::string socketPath = startEngineBefore(nginx);
    ASSERT_FALSE(socketPath.empty());

    const std::string out = home_.file("pushes.out");
    sockettest::Process client(pushClientArgs(socketPath, "recvto:sentinel.test"), out);
    const auto session = pushSessionBeside(nullptr);
    ASSERT_TRUE(session);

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
    postSentinel();
    int status = 0;
    ASSERT_EQ(waitpid(client.pid(), &status, 0), client.pid());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const auto pushes = tunnelPushes(out);
    EXPECT_EQ(pushes.closed.size(), size_t(kRequests));
    for (const auto& [id, count] : pushes.closed) EXPECT_EQ(count, 1) << id;
    EXPECT_LE(pushes.live, 2 + int(elapsed / QVComServerSession::kRecordPushInterval));
    EXPECT_EQ(session->droppedTunnelPushRecords(), 0u);
}

TEST_F(ComChannelPushesTest, AStalledClientIsCutWhileTheOtherGetsEveryRecordInFlatMemory) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    httptest::Nginx nginx(pki, "    keepalive_timeout 0;\n");
    const std::string socketPath = startEngineBefore(nginx);
    ASSERT_FALSE(socketPath.empty());
    // Cuts the stalled client within the test, yet never takes a reader
    // slowed by a loaded machine for a stalled one.
    QVComServerSession::setPushWriteStallTimeoutForTesting(5);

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
    const size_t warm = memtest::heldBytes();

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
    postSentinel();
    int status = 0;
    ASSERT_EQ(waitpid(reader.pid(), &status, 0), reader.pid());

    const auto closed = tunnelPushes(readerOut).closed;
    EXPECT_EQ(closed.size(), size_t(kWarmup + kRequests));
    for (const auto& [id, count] : closed) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(readerSession->droppedTunnelPushRecords(), 0u);

    // 500 connections and a cut client leave no more than a few MiB behind
    // (records the engine keeps for its history views included; the live
    // heap grows by about 1.5 MiB). The resident set also keeps what the
    // allocator's per-thread arenas took, so it gets a wider margin.
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kMargin = 8u << 20;
#else
    constexpr size_t kMargin = 32u << 20;
#endif
    const size_t after = memtest::heldBytes();
    EXPECT_LT(after, warm + kMargin) << "warm " << warm << " after " << after;
}

TEST_F(ComChannelPushesTest, LiveConnectionsBeyondOneListAreCutAtTheBudgetAndPagedWhole) {
    SilentOrigin origin;
    ASSERT_TRUE(startEngine(engineProfile()));
    auto path = QVRunManager::sharedInstance().globalPath();
    ASSERT_TRUE(path && path->communicationPath());
    const uint16_t proxyPort = uint16_t(QVRunManager::sharedInstance().httpPort());

    // Live records until their texts overflow one list by a tenth.
    std::vector<int> clients;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{clients};
    std::vector<int64_t> live;
    for (int round = 0; round < 40; ++round) {
        const auto batch = openTunnels(proxyPort, origin.port(), 100);
        ASSERT_EQ(batch.size(), 100u);
        clients.insert(clients.end(), batch.begin(), batch.end());
        ASSERT_TRUE(waitUntil(
            [&] { return QVTunnelManager::sharedInstance().count() == clients.size(); }, 30s));
        json texts = json::array();
        live.clear();
        for (const auto& tunnel : QVTunnelManager::sharedInstance().tunnels()) {
            texts.push_back(*tunnel->record()->copy()->toJSON());
            live.push_back(tunnel->record()->id_());
        }
        if (listSize(texts) > QVComServerSession::kListBudget * 11 / 10) break;
    }
    ASSERT_LT(clients.size(), 4000u) << "the live records never outgrew one list";

    const std::string out = home_.file("live.out");
    ASSERT_EQ(sockettest::runProgram(
                  loggedInClientArgs(*path->communicationPath(),
                                     {frame({{"i", 3}, {"t", 7}}), "recv",
                                      frame({{"i", 4}, {"t", 14}, {"d", {{"switch", true}}}}),
                                      "recvto:\"has_more\": false"}),
                  out),
              0);
    std::optional<json> list;
    std::vector<json> pages;
    std::istringstream in(sockettest::readFile(out));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line == "closed") continue;
        const json packet = json::parse(line);
        if (packet.value("i", 0) == 3) list = packet;
        if (packet.value("t", 0) == 53) pages.push_back(packet["d"]);
    }

    // Command 7: the first live records that fit, and says it stopped.
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["c"], 1);
    const json& d = (*list)["d"];
    EXPECT_EQ(d["has_more"], true);
    EXPECT_EQ(d["message"], "Tunnel snapshot reached the communication packet limit");
    const auto listed = recordIds(d["tunnels"]);
    EXPECT_EQ(d["page_size"], listed.size());
    EXPECT_LE(listSize(d["tunnels"]), QVComServerSession::kListBudget);
    ASSERT_LT(listed.size(), live.size());
    EXPECT_EQ(listed, std::vector<int64_t>(live.begin(), live.begin() + listed.size()));

    // The switch's snapshot: every live record once, over several pages.
    ASSERT_GE(pages.size(), 2u);
    std::vector<int64_t> paged;
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i]["reset"], i == 0);
        EXPECT_EQ(pages[i]["has_more"], i + 1 < pages.size());
        EXPECT_LE(listSize(pages[i]["tunnels"]), QVComServerSession::kListBudget);
        for (int64_t id : recordIds(pages[i]["tunnels"])) paged.push_back(id);
    }
    std::vector<int64_t> expected = live;
    std::sort(expected.begin(), expected.end());
    std::sort(paged.begin(), paged.end());
    EXPECT_EQ(paged, expected);
}

}  // namespace
