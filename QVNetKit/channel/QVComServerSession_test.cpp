#include "QVComServerSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <sstream>

#include "NotificationCenter.h"
#include "QVComPacket.h"
#include "QVComServerManager.h"
#include "QVControlService.h"
#include "QVControlServiceActions.h"
#include "QVControlServiceRecords.h"
#include "QVDBManager.h"
#include "QVDumpManager.h"
#include "QVTunnelRecord.h"
#include "QVUDPTunnelRecord.h"
#include "QVControlServiceStatus.h"
#include "QVEngineState.h"
#include "QVICONManager.h"
#include "QVImage.h"
#include "QVLogTestSupport.h"
#include "QVRewriteManagers.h"
#include "QVSSLManager.h"
#include "QVUtils.h"
#include "SocketTestPeers.h"

using json = nlohmann::json;
using namespace sockettest;

namespace {

const std::string kClient = std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/channel/com_test_client.py";

uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Runs the independent client with the steps; answers each line it printed.
std::vector<std::string> runClient(const TempDir& dir, const std::string& endpoint,
                                   const std::vector<std::string>& steps) {
    std::vector<std::string> args{"python3", kClient, endpoint};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string out = dir.file("client.out");
    EXPECT_EQ(runProgram(args, out), 0);
    std::vector<std::string> lines;
    std::istringstream in(readFile(out));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

json packetOf(const std::string& line) { return json::parse(line); }

std::string send(const json& packet) { return "send:" + packet.dump(); }

// Waits (without a deadline that decides the test) until `done` holds.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class ComChannel : public ::testing::Test {
protected:
    void SetUp() override {
        manager().startLocalWithSocketPath(dir_.file("db.connect"));
        ASSERT_EQ(manager().localUrlString(), dir_.file("db.connect"));
    }
    void TearDown() override { manager().terminate(); }
    static QVComServerManager& manager() { return QVComServerManager::sharedInstance(); }
    std::string local() const { return "unix:" + dir_.file("db.connect"); }
    std::string startRemote(const std::string& password) {
        const uint16_t port = freeLoopbackPort();
        manager().startWithAddress("127.0.0.1", port, password);
        EXPECT_TRUE(manager().remoteEnabled());
        return "tcp:127.0.0.1:" + std::to_string(port);
    }
    TempDir dir_;
};

}  // namespace

TEST_F(ComChannel, LocalClientAuthenticatesRunsCommandsAndPings) {
    auto lines =
        runClient(dir_, local(),
                  {"recv", send({{"v", 1.0}, {"c", 1}, {"i", 7}, {"t", 3}}), "recv",
                   send({{"v", 1.0}, {"i", 8}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}),
                   "recv", "recv", send({{"v", 1.0}, {"i", 9}, {"t", 1}}), "recv",
                   send({{"v", 1.0}, {"i", 10}, {"c", 777}, {"t", 1}}), "recv",
                   send({{"v", 1.0}, {"i", 11}, {"t", 23}}), "recv"});
    ASSERT_EQ(lines.size(), 7u);
    const json greeting = packetOf(lines[0]);
    EXPECT_EQ(greeting["c"], 1);
    EXPECT_FALSE(greeting.contains("i"));
    ASSERT_TRUE(greeting["m"].is_string());
    EXPECT_EQ(greeting["m"].get<std::string>().size(), 32u);

    const json ask = packetOf(lines[1]);
    EXPECT_EQ(ask["c"], 2);
    EXPECT_EQ(ask["i"], 7);
    EXPECT_FALSE(ask.contains("t"));

    const json welcome = packetOf(lines[2]);
    EXPECT_EQ(lines[2], lines[3]);
    EXPECT_EQ(welcome["c"], 1);
    EXPECT_EQ(welcome["t"], 1);
    EXPECT_EQ(welcome["i"], 8);
    ASSERT_TRUE(welcome["d"].is_object());
    EXPECT_EQ(welcome["d"].size(), 24u);
    EXPECT_EQ(welcome["d"]["tunnel_auto_push"], false);

    const json info = packetOf(lines[4]);
    EXPECT_EQ(info["i"], 9);
    EXPECT_EQ(info["t"], 1);
    EXPECT_EQ(info["d"].size(), 24u);

    const json pong = packetOf(lines[5]);
    EXPECT_EQ(pong["c"], 888);
    EXPECT_EQ(pong["i"], 10);
    EXPECT_FALSE(pong.contains("t"));

    const json unknown = packetOf(lines[6]);
    EXPECT_EQ(unknown["c"], -4);
    EXPECT_EQ(unknown["t"], 23);
}

TEST_F(ComChannel, HandshakeRefusalsCloseAfterTheAnswer) {
    struct Case {
        std::vector<std::string> steps;
        int64_t code;
        const char* message;
        const char* log;
    };
    const json first = {{"v", 1.0}, {"i", 1}};
    const Case cases[] = {
        {{"recv", send({{"v", 2.0}, {"i", 1}}), "close?"},
         -2,
         "Version Not Match",
         "Communication version not match received=2.0 expected=1.0"},
        {{"recv", send(first), "recv", send({{"i", 2}, {"d", {{"password", "wrong"}}}}), "close?"},
         -3,
         "Password Not Match",
         "COM[Local] password verify fail."},
        {{"recv", send(first), "recv", send({{"i", 2}, {"d", json::object()}}), "close?"},
         -3,
         "Password Not Match",
         "COM[Local] password verify fail."},
        {{"recv", send(first), "recv", send({{"i", 2}, {"d", {{"password", 5}}}}), "close?"},
         -3,
         "Password Not Match",
         "COM[Local] password verify fail."},
        // A version check comes before the password check.
        {{"recv", send(first), "recv", send({{"v", "1.5"}, {"i", 2}}), "close?"},
         -2,
         "Version Not Match",
         "Communication version not match"},
    };
    for (const auto& c : cases) {
        qv::test::LogCapture log;
        auto lines = runClient(dir_, local(), c.steps);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "closed");
        const json refusal = packetOf(lines[lines.size() - 2]);
        EXPECT_EQ(refusal["c"], c.code);
        EXPECT_EQ(refusal["m"], c.message);
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

TEST_F(ComChannel, SilentClientIsClosedByTheHandshakeTimeout) {
    qv::test::LogCapture log;
    auto lines = runClient(dir_, local(), {"recv", "close?"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "closed");
    EXPECT_TRUE(log.contains("COM[Local] read timeout or packet exceeded 4194304 bytes"));
    EXPECT_TRUE(eventually([] { return manager().sessions().empty(); }));
}

TEST_F(ComChannel, RefusedFramesCloseWithoutAnAnswer) {
    const std::string notBase64 = "2a2a2a0a2a2adbbc";
    const json first = {{"v", 1.0}, {"i", 1}};
    const json login = {{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}};
    // Before and after authentication; a negative command number is refused
    // as the frame is read.
    const std::vector<std::vector<std::string>> cases = {
        {"recv", "raw:" + notBase64, "close?"},
        {"recv", send(first), "recv", send(login), "recv", "recv", "raw:" + notBase64, "close?"},
        {"recv", send(first), "recv", send(login), "recv", "recv", send({{"i", 3}, {"t", -1}}),
         "close?"},
    };
    for (const auto& steps : cases) {
        auto lines = runClient(dir_, local(), steps);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "closed");
        for (const auto& line : lines) {
            if (line != "closed") {
                EXPECT_NE(packetOf(line).value("c", 0), -4);
            }
        }
        const size_t answers = steps.size() == 3 ? 1u : 4u;
        EXPECT_EQ(lines.size(), answers + 1);
    }
}

TEST_F(ComChannel, RemoteClientNeedsItsPasswordAndIsAnnounced) {
    const std::string endpoint = startRemote("s3cret-pass");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<json> announced;
    auto token = qv::NotificationCenter::defaultCenter().addObserver(
        "qv_new_dashboard_connect", nullptr, [&](const qv::Notification& n) {
            std::lock_guard guard(lock);
            announced.push_back(std::any_cast<json>(n.object));
            changed.notify_all();
        });
    const json first = {{"v", 1.0}, {"i", 1}};
    {
        qv::test::LogCapture log;
        auto lines =
            runClient(dir_, endpoint,
                      {"recv", send(first), "recv",
                       send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}), "close?"});
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(packetOf(lines[2])["c"], -3);
        EXPECT_TRUE(log.contains("COM remote password verify fail 127.0.0.1:"));
        EXPECT_FALSE(log.contains("s3cret-pass"));
    }
    auto lines =
        runClient(dir_, endpoint,
                  {"recv", send(first), "recv",
                   send({{"i", 2}, {"d", {{"password", "s3cret-pass"}}}}), "recv", "recv"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(packetOf(lines[2])["c"], 1);
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return !announced.empty(); }));
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0]["host"], "127.0.0.1");
        EXPECT_TRUE(announced[0]["port"].is_number_integer());
        EXPECT_GT(announced[0]["port"].get<int64_t>(), 0);
    }
    qv::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ComChannel, EmptyRemotePasswordStillNeedsThePasswordKey) {
    const std::string endpoint = startRemote("");
    const json first = {{"v", 1.0}, {"i", 1}};
    auto refused =
        runClient(dir_, endpoint,
                  {"recv", send(first), "recv", send({{"i", 2}, {"d", json::object()}}), "close?"});
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(packetOf(refused[2])["c"], -3);
    auto passed = runClient(
        dir_, endpoint,
        {"recv", send(first), "recv", send({{"i", 2}, {"d", {{"password", "x"}}}}), "recv"});
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(packetOf(passed[2])["c"], 1);
}

TEST_F(ComChannel, ThousandSilentConnectionsDoNotStopALegitimateClient) {
    const std::string out = dir_.file("idle.out");
    Process idle({"python3", kClient, local(), "--idle", "1000"}, out);
    ASSERT_TRUE(idle.started());
    ASSERT_TRUE(
        eventually([&] { return readFile(out).find("connected 1000") != std::string::npos; }));
    auto lines = runClient(dir_, local(),
                           {"recv", send({{"v", 1.0}, {"i", 1}}), "recv",
                            send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}),
                            "recv", "recv", send({{"i", 3}, {"t", 1}}), "recv"});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(packetOf(lines[4])["t"], 1);
    int status = 0;
    ASSERT_EQ(waitpid(idle.pid(), &status, 0), idle.pid());
    EXPECT_NE(readFile(out).find("greeted 1000 closed 1000"), std::string::npos) << readFile(out);
    EXPECT_TRUE(eventually([] { return manager().sessions().empty(); }));
}

TEST(ComServerSession, WaitingCommandsAreBoundedAtSix) {
    auto gate = qv::dispatch::Queue::create("test.com.process");
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    gate->async([&] {
        std::unique_lock guard(m);
        cv.wait(guard, [&] { return open; });
    });
    auto session = QVComServerSession::initWithLocalSocket(nullptr, gate);
    QVComPacket packet(1);
    const auto frame = *packet.toData();
    session->processCommunicationList(frame);
    for (int i = 0; i < 6; ++i) session->processCommunicationList(frame);
    EXPECT_EQ(session->waitingFrameCount(), 6u);
    session->processCommunicationList(frame);
    EXPECT_EQ(session->waitingFrameCount(), 1u);
    {
        std::lock_guard guard(m);
        open = true;
    }
    cv.notify_all();
    gate->sync([] {});
}

TEST(ComServerSession, CloseIsReportedOnceEvenBeforeTheDelegate) {
    struct Counter : QVComServerSessionDelegate {
        void sessionDidClose(QVComServerSession*) override { ++count; }
        int count = 0;
    };
    auto counter = std::make_shared<Counter>();
    auto session = QVComServerSession::initWithLocalSocket(nullptr, nullptr);
    session->stop();
    EXPECT_EQ(counter->count, 0);
    session->setDelegate(counter);
    EXPECT_EQ(counter->count, 1);
    session->stop();
    session->setDelegate(counter);
    EXPECT_EQ(counter->count, 1);
}

TEST_F(ComChannel, PushesToAClosedRemoteSocketWarnOncePerFiveSeconds) {
    const std::string endpoint = startRemote("pw-remote-1");
    const std::string out = dir_.file("hold.out");
    // A client that stays silent holds its session until the time-out; take
    // the session while it lives, then let it close.
    Process hold({"python3", kClient, endpoint, "recv", "close?"}, out);
    ASSERT_TRUE(eventually([] { return !manager().sessions().empty(); }));
    auto session = manager().sessions().front();
    session->stop();
    QVComPacket push;
    qv::test::LogCapture log;
    session->_sendRawMessage(push.toData(), QVComServerSession::kTagPush);
    session->_sendRawMessage(push.toData(), QVComServerSession::kTagPush);
    EXPECT_EQ(log.count("due to socket closed"), 1u);
    EXPECT_TRUE(log.contains("Message not sent to COM[127.0.0.1:"));
    EXPECT_EQ(log.count("[COM-SEND] raw skipped closed push log tag=899"), 1u);
}

namespace {

// Logs in on the local socket, sends each request (numbered from 100) and
// answers the answers, in order.
std::vector<json> commandAnswers(const TempDir& dir, const std::string& endpoint,
                                 const std::vector<json>& requests) {
    std::vector<std::string> steps{
        "recv", send({{"v", 1.0}, {"i", 1}}),
        "recv", send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}),
        "recv", "recv"};
    int64_t id = 100;
    for (json request : requests) {
        request["i"] = id++;
        request["v"] = 1.0;
        steps.push_back(send(request));
        // Pushes may come between answers; they carry no request id.
        steps.push_back("recvto:\"i\": " + std::to_string(id - 1));
    }
    auto lines = runClient(dir, endpoint, steps);
    std::vector<json> answers;
    for (size_t i = 4; i < lines.size(); ++i) {
        if (lines[i] == "closed") {
            answers.push_back(json());
            continue;
        }
        json packet = packetOf(lines[i]);
        if (packet.contains("i")) answers.push_back(std::move(packet));
    }
    EXPECT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].value("i", int64_t(-1)), int64_t(100 + i));
        EXPECT_EQ(answers[i].value("t", int64_t(-1)), requests[i].value("t", int64_t(0)));
    }
    return answers;
}

}  // namespace

TEST_F(ComChannel, CommandTableEdgesAnswerMinusFour) {
    std::vector<json> requests;
    const int unknown[] = {0, 23, 69, 74, 84, 94, 103, 113, 100000};
    for (int t : unknown) requests.push_back({{"t", t}});
    requests.push_back(json::object());  // no "t": command 0
    requests.push_back({{"t", 70}});
    requests.push_back({{"t", 112}});
    auto answers = commandAnswers(dir_, local(), requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i + 2 < answers.size(); ++i) EXPECT_EQ(answers[i]["c"], -4) << i;
    EXPECT_EQ(answers.end()[-2]["c"], 1);
    EXPECT_TRUE(answers.end()[-2]["d"]["hosts"].is_array());
    EXPECT_EQ(answers.back()["c"], 1);
    EXPECT_TRUE(answers.back()["d"]["providers"].is_array());
}

TEST_F(ComChannel, ArgumentRulesOfModeSwitchesAndIds) {
    bool recording = false;
    QVControlActionSource actions;
    actions.setRecordTraffic = [&](bool on) { recording = on; };
    QVInstallControlActionSource(actions);
    QVControlStatusSource status;
    status.recordTraffic = [&] { return recording; };
    QVControlServiceStatus::installSource(status);

    const std::vector<json> requests = {
        {{"t", 4}, {"d", {{"mode", 3}}}},                              // 0: -7
        {{"t", 4}, {"d", {{"mode", 1.5}}}},                            // 1: -5
        {{"t", 4}, {"d", {{"mode", "2"}}}},                            // 2: global
        {{"t", 4}, {"d", {{"mode", 0.0}}}},                            // 3: rule-based again
        {{"t", 10}, {"d", {{"switch", 2}}}},                           // 4: -5, unchanged
        {{"t", 10}, {"d", {{"switch", "1"}}}},                         // 5: on
        {{"t", 10}, {"d", {{"switch", false}}}},                       // 6: off
        {{"t", 14}, {"d", {{"switch", true}}}},                        // 7: push on
        {{"t", 1}},                                                    // 8: shows it
        {{"t", 14}, {"d", {{"switch", "yes"}}}},                       // 9: -5, still on
        {{"t", 18}, {"d", {{"tunnel_id", "x"}}}},                      // 10: -5
        {{"t", 18}, {"d", {{"tunnel_id", 987654321}}}},                // 11: -10
        {{"t", 17}, {"d", {{"domain", ""}}}},                          // 12: -5
        {{"t", 4}, {"d", {{"mode", true}}}},                           // 13: -5
        {{"t", 3}, {"d", {{"configuration", ""}}}},                    // 14: -5
        {{"t", 5}, {"d", {{"name", "NoSuchGroup"}, {"select", 0}}}},   // 15: -8
        {{"t", 5}, {"d", {{"name", "NoSuchGroup"}, {"select", -1}}}},  // 16: -8
        {{"t", 5}, {"d", {{"name", "G"}}}},                            // 17: -5
        {{"t", 6}, {"d", {{"name", "NoSuchPolicy"}}}},                 // 18: -8
        {{"t", 6}, {"d", json::object()}},                             // 19: -5
    };
    auto answers = commandAnswers(dir_, local(), requests);
    ASSERT_EQ(answers.size(), requests.size());
    EXPECT_EQ(answers[0]["c"], -7);
    EXPECT_EQ(answers[1]["c"], -5);
    EXPECT_EQ(answers[2]["c"], 1);
    EXPECT_EQ(answers[3]["c"], 1);
    EXPECT_EQ(answers[4]["c"], -5);
    EXPECT_EQ(answers[4]["d"], json({{"c", false}}));
    EXPECT_EQ(answers[5]["d"], json({{"c", true}}));
    EXPECT_EQ(answers[6]["d"], json({{"c", false}}));
    EXPECT_EQ(answers[7]["d"], json({{"c", true}}));
    EXPECT_EQ(answers[8]["d"]["tunnel_auto_push"], true);
    EXPECT_EQ(answers[8]["d"]["dns_auto_push"], false);
    EXPECT_EQ(answers[9]["c"], -5);
    EXPECT_EQ(answers[9]["d"], json({{"c", true}}));
    EXPECT_EQ(answers[10]["c"], -5);
    EXPECT_EQ(answers[11]["c"], -10);
    EXPECT_EQ(answers[12]["c"], -5);
    EXPECT_EQ(answers[13]["c"], -5);
    EXPECT_EQ(answers[14]["c"], -5);
    EXPECT_EQ(answers[15]["c"], -8);
    EXPECT_EQ(answers[16]["c"], -8);
    EXPECT_EQ(answers[17]["c"], -5);
    EXPECT_EQ(answers[18]["c"], -8);
    EXPECT_EQ(answers[19]["c"], -5);
    EXPECT_EQ(QVEngineState::shared().outboundMode(), 0u);

    QVInstallControlActionSource({});
    QVControlServiceStatus::installSource({});
}

TEST_F(ComChannel, RuntimeEditsOfRewritesAndInterceptionHosts) {
    auto& ssl = QVSSLManager::sharedInstance();
    const auto savedHosts = ssl.applyHosts();
    ssl.setMitMHosts(QVSSLManager::Hosts{"a.test"});
    QVHeaderRewriteManager::sharedInstance().cleanAll();
    QVControlService::takeRuntimeMutatedFamilies();

    const std::vector<json> requests = {
        {{"t", 71}, {"d", {{"host", "a.test"}}}},                                    // 0
        {{"t", 71}, {"d", {{"host", "b.test"}}}},                                    // 1
        {{"t", 72}, {"d", {{"host", "a.test"}}}},                                    // 2
        {{"t", 81}, {"d", {{"rule", ""}}}},                                          // 3: -5
        {{"t", 81}, {"d", {{"rule", "not a header rewrite"}}}},                      // 4: -11
        {{"t", 81}, {"d", {{"rule", "^http://a\\.test/ header-add X-Added yes"}}}},  // 5
        {{"t", 80}},                                                                 // 6
        {{"t", 82}, {"d", {{"id", 999999}}}},                                        // 7
        {{"t", 83}},                                                                 // 8
        {{"t", 80}},                                                                 // 9
        {{"t", 73}},                                                                 // 10
    };
    auto answers = commandAnswers(dir_, local(), requests);
    ASSERT_EQ(answers.size(), requests.size());
    EXPECT_EQ(answers[0]["d"]["hosts"], json({"a.test"}));
    EXPECT_EQ(answers[1]["d"]["hosts"], json({"a.test", "b.test"}));
    EXPECT_EQ(answers[2]["d"]["hosts"], json({"b.test"}));
    EXPECT_EQ(answers[3]["c"], -5);
    EXPECT_EQ(answers[4]["c"], -11);
    EXPECT_EQ(answers[5]["d"], json({{"added", true}}));
    ASSERT_EQ(answers[6]["d"]["rules"].size(), 1u);
    EXPECT_NE(answers[6]["d"]["rules"][0]["rule"].get<std::string>().find("X-Added"),
              std::string::npos);
    EXPECT_GT(answers[6]["d"]["rules"][0]["id"].get<int64_t>(), 0);
    EXPECT_EQ(answers[7]["d"], json({{"removed", true}}));
    EXPECT_EQ(answers[8]["d"], json({{"cleared", true}}));
    EXPECT_EQ(answers[9]["d"]["rules"], json::array());
    EXPECT_EQ(answers[10]["d"]["hosts"], json::array());
    const auto families = QVControlService::takeRuntimeMutatedFamilies();
    EXPECT_TRUE(families.count("mitm"));
    EXPECT_TRUE(families.count("header-rewrite"));
    ssl.setMitMHosts(savedHosts);
}

TEST(ComServerSession, PushQueueIsBoundedByFramesAndBytes) {
    const QVComServerSession::Bytes small(10, 'x');
    {
        auto session = QVComServerSession::initWithLocalSocket(nullptr, nullptr);
        for (size_t i = 0; i < QVComServerSession::kMaxPendingPushFrames; ++i)
            ASSERT_TRUE(session->_enqueuePushWriteData(small, false)) << i;
        EXPECT_FALSE(session->_enqueuePushWriteData(small, false));
        EXPECT_EQ(session->pendingPushWriteCount(), 2080u);
        // The head write is confirmed: one place frees.
        session->_completePendingPushWrite();
        EXPECT_EQ(session->pendingPushWriteCount(), 2079u);
        EXPECT_TRUE(session->_enqueuePushWriteData(small, true));
        EXPECT_FALSE(session->_enqueuePushWriteData(small, true));
        EXPECT_EQ(session->pendingPushWriteBytes(), 2080u * 10u);
        // Once closed, pushes are finished with and dropped.
        session->stop();
        EXPECT_TRUE(session->_enqueuePushWriteData(small, false));
        EXPECT_EQ(session->pendingPushWriteCount(), 0u);
        EXPECT_EQ(session->pendingPushWriteBytes(), 0u);
        session->_completePendingPushWrite();
        EXPECT_EQ(session->pendingPushWriteCount(), 0u);
    }
    {
        auto session = QVComServerSession::initWithLocalSocket(nullptr, nullptr);
        const QVComServerSession::Bytes large(QVComServerSession::kMaxPendingPushBytes + 1, 'y');
        // An empty queue takes a frame of any length; behind it the byte
        // limit applies.
        EXPECT_TRUE(session->_enqueuePushWriteData(large, false));
        EXPECT_FALSE(session->_enqueuePushWriteData(small, false));
        session->_completePendingPushWrite();
        EXPECT_TRUE(session->_enqueuePushWriteData(small, false));
        const QVComServerSession::Bytes rest(QVComServerSession::kMaxPendingPushBytes - 10, 'z');
        EXPECT_TRUE(session->_enqueuePushWriteData(rest, false));
        EXPECT_FALSE(session->_enqueuePushWriteData(QVComServerSession::Bytes(1, 'a'), false));
    }
}

TEST_F(ComChannel, PushesReachTheClientInOrder) {
    const std::string out = dir_.file("push.out");
    Process client({"python3", kClient, local(), "recv", send({{"v", 1.0}, {"i", 1}}), "recv",
                    send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}), "recv",
                    "recv", "recv", "recv", "recv"},
                   out);
    std::shared_ptr<QVComServerSession> session;
    ASSERT_TRUE(eventually([&] {
        auto list = manager().sessions();
        if (list.empty() || list.front()->state() != QVComServerSession::kStateAuthenticated)
            return false;
        session = list.front();
        return true;
    }));
    for (int n = 1; n <= 3; ++n) {
        QVComPacket push;
        push.setCmd(51);
        push.setMessage("push " + std::to_string(n));
        EXPECT_TRUE(session->sendPush(push));
    }
    int status = 0;
    ASSERT_EQ(waitpid(client.pid(), &status, 0), client.pid());
    std::istringstream in(readFile(out));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u);
    // The pushes were made from this thread as soon as the session counted
    // as authenticated, so they may pass the handshake's last answers;
    // among themselves they keep their order.
    std::vector<std::string> pushes;
    for (size_t i = 0; i < lines.size(); ++i) {
        const json packet = packetOf(lines[i]);
        if (packet.value("t", 0) == 51) pushes.push_back(packet.value("m", ""));
    }
    EXPECT_EQ(pushes, (std::vector<std::string>{"push 1", "push 2", "push 3"}));
    EXPECT_TRUE(eventually([&] { return session->pendingPushWriteCount() == 0; }));
}

TEST_F(ComChannel, AClientThatStopsReadingIsClosedByThePushWatchdog) {
    const std::string out = dir_.file("stall.out");
    Process client({"python3", kClient, local(), "recv", send({{"v", 1.0}, {"i", 1}}), "recv",
                    send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}), "recv",
                    "recv", "sleep:120"},
                   out);
    std::shared_ptr<QVComServerSession> session;
    ASSERT_TRUE(eventually([&] {
        auto list = manager().sessions();
        if (list.empty() || list.front()->state() != QVComServerSession::kStateAuthenticated)
            return false;
        session = list.front();
        return true;
    }));
    qv::test::LogCapture log;
    // Far more than the socket buffers hold: the head write cannot finish.
    QVComPacket push;
    push.setCmd(51);
    push.setMessage(std::string(3000000, 'p'));
    EXPECT_TRUE(session->sendPush(push));
    EXPECT_TRUE(session->sendPush(push));
    bool closed = false;
    for (int i = 0; i < 600 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = manager().sessions().empty();
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.contains(
        "COM push transport stalled >20s on the in-flight write; closing unresponsive client."));
    EXPECT_EQ(session->pendingPushWriteCount(), 0u);
}

TEST_F(ComChannel, AFrameWithoutTerminatorEndsAtTheReadLimit) {
    if (!programAvailable("socat")) GTEST_SKIP() << "socat is not installed";
    const std::string input = dir_.file("oversize.bin");
    {
        std::ofstream big(input, std::ios::binary);
        big << std::string(QVComPacket::kMaxFrameLength + 4096, 'A');
    }
    const std::string received = dir_.file("received.bin");
    qv::test::LogCapture log;
    EXPECT_EQ(runProgram({"socat", "-t", "30", "OPEN:" + input + ",rdonly!!CREATE:" + received,
                          "UNIX-CONNECT:" + dir_.file("db.connect")}),
              0);
    // Only the greeting came back.
    const std::string bytes = readFile(received);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.find("\xdb\xbc"), bytes.size() - 2);
    auto greeting = QVComPacket::initWithData(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->message().value_or("").size(), 32u);
    EXPECT_TRUE(eventually([] { return manager().sessions().empty(); }));
    EXPECT_TRUE(log.contains("COM local session closed"));
}

TEST_F(ComChannel, APingBeforeTheHandshakeKeepsTheHandshakeDeadline) {
    // Without a new read after the ping the connection would wait forever.
    auto lines = runClient(dir_, local(),
                           {"recv", send({{"v", 1.0}, {"i", 4}, {"c", 777}}), "recv", "close?"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(packetOf(lines[1])["c"], 888);
    EXPECT_EQ(packetOf(lines[1])["i"], 4);
    EXPECT_EQ(lines[2], "closed");
    EXPECT_TRUE(eventually([] { return manager().sessions().empty(); }));
}

TEST_F(ComChannel, AnAuthenticatedClientIdlePastAMinuteIsClosed) {
    qv::test::LogCapture log;
    auto lines = runClient(dir_, local(),
                           {"recv", send({{"v", 1.0}, {"i", 1}}), "recv",
                            send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}),
                            "recv", "recv", "close?"});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "closed");
    EXPECT_TRUE(log.contains("COM[Local] read timeout or packet exceeded 4194304 bytes"));
    EXPECT_TRUE(eventually([] { return manager().sessions().empty(); }));
}

namespace {

// The session reads the engine's own record database and capture store;
// each test points them at its folder and closes them after.
class ComRecords : public ComChannel {
protected:
    void SetUp() override {
        ComChannel::SetUp();
        database().createDBWithPath(dir_.file("record.db"));
        ASSERT_TRUE(database().enabled());
        QVDumpManager::sharedInstance().setDumpFolderPath(dir_.path());
    }
    void TearDown() override {
        database().cleanAll();
        QVDumpManager::sharedInstance().setDumpFolderPath("");
        ComChannel::TearDown();
    }
    static QVDBManager& database() { return QVDBManager::sharedInstance(); }
    static std::string recordText(int64_t id, size_t padding = 0) {
        return json{{"id", id},
                    {"host", "h" + std::to_string(id) + ".test"},
                    {"pad", std::string(padding, 'x')}}
            .dump();
    }
    void storeRows(int64_t first, int64_t last, const std::string& process = "",
                   size_t padding = 0) {
        int64_t n = 0;
        for (int64_t id = first; id <= last; ++id) {
            database().writeCloseTunnelInfo(recordText(id, padding), id, process);
            if (++n % (padding > 100000 ? 1 : 400) == 0) database()._flushForTesting();
        }
        database()._flushForTesting();
    }
    // A send capture of one block.
    void capture(int64_t id, const std::vector<uint8_t>& payload) {
        auto& store = QVDumpManager::sharedInstance();
        auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        };
        write(store.payloadPathOfId(id, false), payload);
        std::vector<uint8_t> index(24);
        const double time = 1700000000.0;
        const uint64_t offset = 0, length = payload.size();
        std::memcpy(index.data(), &time, 8);
        std::memcpy(index.data() + 8, &offset, 8);
        std::memcpy(index.data() + 16, &length, 8);
        write(store.indexPathOfId(id, false), index);
    }
};

// The control API's answer for the same state, waited for.
json controlAnswer(const std::function<void(QVControlServiceCompletion)>& call) {
    std::promise<json> answer;
    call([&answer](std::optional<json> data, std::optional<QVError> error) {
        answer.set_value(data ? *data : json{{"error", error ? error->code : 0}});
    });
    return answer.get_future().get();
}

std::vector<int64_t> idsOf(const json& texts) {
    std::vector<int64_t> ids;
    for (const auto& text : texts) ids.push_back(json::parse(text.get<std::string>())["id"]);
    return ids;
}

}  // namespace

TEST_F(ComRecords, PagedAndFetchedCommandsAnswerLikeTheControlAPI) {
    storeRows(1, 3, "curl");
    storeRows(4, 5, "wget");
    const std::vector<uint8_t> sent{'G', 'E', 'T', ' ', '/', 0, 0xff};
    capture(3, sent);

    struct Row {
        json request;
        int64_t code;
        std::function<void(const json& answer)> check;
    };
    auto none = [](const json&) {};
    const json history = controlAnswer([](auto done) {
        QVControlServiceRecords::historyConnectionsWithQuery(json{{"limit", "1000"}}, done);
    });
    const json processes =
        controlAnswer([](auto done) { QVControlServiceRecords::processHistoryWithComplete(done); });
    const json request3 = controlAnswer(
        [](auto done) { QVControlServiceRecords::requestDataForConnection(3, done); });
    std::vector<int64_t> controlIds;
    for (const auto& c : history["connections"]) controlIds.push_back(c["id"]);
    ASSERT_EQ(controlIds, (std::vector<int64_t>{5, 4, 3, 2, 1}));

    const std::vector<Row> rows = {
        {{{"t", 7}},
         1,
         [](const json& a) {
             EXPECT_EQ(a["d"]["tunnels"], json::array());
             EXPECT_EQ(a["d"]["has_more"], false);
             EXPECT_EQ(a["d"]["page_size"], 0);
         }},
        {{{"t", 8}},
         1,
         [&](const json& a) {
             EXPECT_EQ(idsOf(a["d"]["tunnels"]), controlIds);
             EXPECT_EQ(a["d"]["cursor_key"], "before");
             EXPECT_EQ(a["d"]["has_more"], false);
             EXPECT_FALSE(a["d"].contains("next_cursor"));
         }},
        {{{"t", 8}, {"d", {{"cmd", "from_to"}, {"from", 1}, {"to", 5}}}},
         1,
         [](const json& a) {
             EXPECT_EQ(idsOf(a["d"]["tunnels"]), (std::vector<int64_t>{1, 2, 3, 4, 5}));
             EXPECT_EQ(a["d"]["cursor_key"], "from");
         }},
        {{{"t", 8}, {"d", {{"cmd", "last_count"}, {"count", 2}, {"process", "curl"}}}},
         1,
         [](const json& a) {
             EXPECT_EQ(idsOf(a["d"]["tunnels"]), (std::vector<int64_t>{3, 2}));
             EXPECT_EQ(a["d"]["has_more"], true);
             EXPECT_EQ(a["d"]["next_cursor"], "2");
         }},
        {{{"t", 8}, {"d", {{"cmd", "from_count"}, {"from", 3}, {"count", 5}}}},
         1,
         [](const json& a) {
             EXPECT_EQ(idsOf(a["d"]["tunnels"]), (std::vector<int64_t>{4, 5}));
         }},
        {{{"t", 8}, {"d", {{"cmd", "from_to_last"}, {"from", 1}, {"before", 5}}}},
         1,
         [](const json& a) {
             EXPECT_EQ(idsOf(a["d"]["tunnels"]), (std::vector<int64_t>{4, 3, 2}));
             EXPECT_EQ(a["d"]["cursor_key"], "before");
         }},
        {{{"t", 8}, {"d", {{"cmd", "from_to"}, {"from", 10}, {"to", 9}}}}, -5, none},
        {{{"t", 8}, {"d", {{"cmd", "last_count"}}}}, -5, none},
        {{{"t", 8}, {"d", {{"cmd", "last_count"}, {"count", 0}}}}, -5, none},
        {{{"t", 8}, {"d", {{"cmd", "newest"}, {"count", 3}}}}, -5, none},
        {{{"t", 8}, {"d", {{"cmd", ""}}}}, -5, none},
        {{{"t", 8}, {"d", {{"cmd", "last_count"}, {"count", 3}, {"process", 7}}}}, -5, none},
        {{{"t", 9}},
         1,
         [&](const json& a) {
             EXPECT_EQ(a["d"]["process"], processes["processes"]);
             EXPECT_EQ(a["d"]["process"], (json{"curl", "wget"}));
             EXPECT_EQ(a["d"]["page_size"], 2);
         }},
        {{{"t", 9}, {"d", {{"cursor", "curl"}}}},
         1,
         [](const json& a) { EXPECT_EQ(a["d"]["process"], json{"wget"}); }},
        {{{"t", 9}, {"d", {{"count", 0}}}}, -5, none},
        {{{"t", 9}, {"d", {{"cursor", 3}}}}, -5, none},
        {{{"t", 19}, {"d", {{"bundleId", ""}}}}, -5, none},
        {{{"t", 19}, {"d", {{"bundleId", "com.example.none"}}}}, -9, none},
        {{{"t", 20}, {"d", {{"tunnel_id", 3}}}},
         1,
         [&](const json& a) {
             EXPECT_EQ(a["d"]["data"], request3["data"]);
             EXPECT_EQ(a["d"]["tunnel_id"], 3);
         }},
        {{{"t", 21}, {"d", {{"tunnel_id", 3}}}},
         -11,
         [](const json& a) {
             EXPECT_FALSE(a.value("m", "").empty());
             EXPECT_EQ(a["d"]["tunnel_id"], 3);
         }},
        {{{"t", 20}, {"d", {{"tunnel_id", "x"}}}}, -5, none},
    };
    std::vector<json> requests;
    for (const auto& row : rows) requests.push_back(row.request);
    auto answers = commandAnswers(dir_, local(), requests);
    ASSERT_EQ(answers.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].request.dump());
        EXPECT_EQ(answers[i]["c"], rows[i].code);
        rows[i].check(answers[i]);
    }
}

TEST_F(ComRecords, AStoredIconIsAnsweredAsBase64OfItsImage) {
    auto icons = QVICONManager::sharedInstance();
    icons->setICONFolderPath(dir_.path());
    const std::string app = "org.veyra.channel-icon";
    auto image = QVImage::imageWithRGBA(4, 4, std::vector<uint8_t>(4 * 4 * 4, 0x5a));
    icons->storeICONImage(image, app);
    icons->writeQueue()->barrierSync([] {});

    auto answers = commandAnswers(dir_, local(),
                                  {{{"t", 19}, {"d", {{"bundleId", app}}}},
                                   {{"t", 19}, {"d", {{"bundleId", app + ".missing"}}}}});
    icons->setICONFolderPath(std::nullopt);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["c"], 1);
    const auto bytes = QVUtils::base64DecodeData(answers[0]["d"].value("icon", ""), false);
    ASSERT_TRUE(bytes);
    // A TIFF stream of the stored image's pixels.
    ASSERT_GE(bytes->size(), 4u);
    EXPECT_TRUE((std::vector<uint8_t>(bytes->begin(), bytes->begin() + 4) ==
                 std::vector<uint8_t>{'I', 'I', 42, 0}) ||
                (std::vector<uint8_t>(bytes->begin(), bytes->begin() + 4) ==
                 std::vector<uint8_t>{'M', 'M', 0, 42}));
    EXPECT_EQ(*bytes, image->TIFFRepresentation());
    EXPECT_EQ(answers[1]["c"], -9);
    EXPECT_FALSE(answers[1]["d"].contains("icon"));
}

TEST_F(ComRecords, HistoryAndProcessPagesHaveNoGapsOrRepeats) {
    storeRows(1, 2500);
    for (int p = 0; p < 7; ++p) storeRows(3000 + p, 3000 + p, "proc-" + std::to_string(p));

    // Newest first by "before", then oldest first by "from".
    for (const std::string form : {"last_count", "from_count"}) {
        std::vector<int64_t> seen;
        json query{{"cmd", form}, {"count", 700}};
        if (form == "from_count") query["from"] = 0;
        for (int page = 0; page < 20; ++page) {
            auto answers = commandAnswers(dir_, local(), {{{"t", 8}, {"d", query}}});
            ASSERT_EQ(answers.size(), 1u);
            const json& d = answers[0]["d"];
            ASSERT_EQ(answers[0]["c"], 1);
            for (int64_t id : idsOf(d["tunnels"])) seen.push_back(id);
            if (!d["has_more"].get<bool>()) break;
            query[d["cursor_key"].get<std::string>()] =
                std::stoll(d["next_cursor"].get<std::string>());
        }
        std::vector<int64_t> expected;
        for (int64_t id = 1; id <= 2500; ++id) expected.push_back(id);
        for (int64_t id = 3000; id < 3007; ++id) expected.push_back(id);
        if (form == "last_count") std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected) << form;
    }

    std::vector<std::string> names;
    json query{{"count", 3}};
    for (int page = 0; page < 10; ++page) {
        auto answers = commandAnswers(dir_, local(), {{{"t", 9}, {"d", query}}});
        ASSERT_EQ(answers[0]["c"], 1);
        const json& d = answers[0]["d"];
        for (const auto& name : d["process"]) names.push_back(name);
        if (!d["has_more"].get<bool>()) break;
        query["cursor"] = d["next_cursor"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"proc-0", "proc-1", "proc-2", "proc-3", "proc-4",
                                               "proc-5", "proc-6"}));
}

TEST_F(ComRecords, HistoryPagesStayWithinTheListBudget) {
    // Four records of about 0.9 MB fit 3,000,000 bytes only three at a time.
    storeRows(1, 5, "", 900000);
    storeRows(6, 6, "", 3100000);
    auto answers =
        commandAnswers(dir_, local(),
                       {{{"t", 8}, {"d", {{"cmd", "from_to"}, {"from", 1}, {"to", 5}}}},
                        {{"t", 8}, {"d", {{"cmd", "last_count"}, {"count", 4}, {"before", 6}}}},
                        {{"t", 8}, {"d", {{"cmd", "last_count"}, {"count", 1}}}}});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["c"], 1);
    EXPECT_EQ(idsOf(answers[0]["d"]["tunnels"]), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(answers[0]["d"]["has_more"], true);
    EXPECT_EQ(answers[0]["d"]["next_cursor"], "4");  // the first left out
    EXPECT_EQ(idsOf(answers[1]["d"]["tunnels"]), (std::vector<int64_t>{5, 4, 3}));
    EXPECT_EQ(answers[1]["d"]["next_cursor"], "3");  // the last taken
    EXPECT_EQ(answers[2]["c"], -9);
    EXPECT_EQ(answers[2]["m"], "Tunnel record exceeds the communication packet limit");
}

namespace {

std::shared_ptr<QVTunnelRecord> tunnelRecord(int64_t id, uint64_t status,
                                             const std::string& host = "") {
    auto record = std::make_shared<QVTunnelRecord>();
    record->setId_(id);
    record->setStatus(status);
    record->setHost(host.empty() ? "r" + std::to_string(id) + ".test" : host);
    return record;
}

void postTunnelRecord(const std::shared_ptr<QVTunnelRecord>& record) {
    qv::NotificationCenter::defaultCenter().post("qvTunnelRecordUpdate", std::any(record));
}

// The command line of a logged-in client at `address` that turns tunnel
// pushes on and reads until the closed record of "sentinel.test" arrives.
std::vector<std::string> pushClientArgs(const std::string& address) {
    return {"python3",
            kClient,
            address,
            "recv",
            send({{"v", 1.0}, {"i", 1}}),
            "recv",
            send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}),
            "recv",
            "recv",
            send({{"i", 3}, {"t", 14}, {"d", {{"switch", true}}}}),
            "recvto:sentinel.test"};
}

// The session of that client once the switch's snapshot has gone out, so
// that later records are not folded into it.
std::shared_ptr<QVComServerSession> pushSessionAfterSnapshot() {
    std::shared_ptr<QVComServerSession> session;
    const bool found = eventually([&] {
        auto list = QVComServerManager::sharedInstance().sessions();
        if (list.empty() || !list.front()->autoPushTunnel()) return false;
        session = list.front();
        return session->pushDrainScheduleCount() >= 1 && !session->pushDrainScheduled();
    });
    return found ? session : nullptr;
}

struct PushLog {
    std::vector<json> snapshots;                    // message 53, in order
    std::map<int64_t, int> closed;                  // id -> message 51 count
    int live = 0;                                   // live message 51 count
    std::map<int64_t, std::vector<size_t>> liveAt;  // id -> positions
};

PushLog readPushes(const std::string& out) {
    PushLog log;
    std::istringstream in(readFile(out));
    size_t position = 0;
    for (std::string line; std::getline(in, line); ++position) {
        if (line.empty() || line == "closed") continue;
        const json packet = packetOf(line);
        if (packet.value("t", 0) == 53) log.snapshots.push_back(packet["d"]);
        if (packet.value("t", 0) != 51) continue;
        EXPECT_FALSE(packet.contains("i"));
        const json record = json::parse(packet["d"]["tunnel_info"].get<std::string>());
        if (record["status"] == QVTunnelStatusClosed) {
            ++log.closed[record["id"].get<int64_t>()];
        } else {
            ++log.live;
            log.liveAt[record["id"].get<int64_t>()].push_back(position);
        }
    }
    return log;
}

}  // namespace

TEST_F(ComChannel, TunnelPushesSendEveryClosedRecordOnceAndThrottleLiveOnes) {
    const std::string out = dir_.file("push.out");
    Process client(pushClientArgs(local()), out);
    const auto session = pushSessionAfterSnapshot();
    ASSERT_TRUE(session);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kConnections = 60;
    for (int64_t id = 1; id <= kConnections; ++id) {
        for (uint64_t status : {1, 2, 2, 3}) postTunnelRecord(tunnelRecord(id, status));
        postTunnelRecord(tunnelRecord(id, QVTunnelStatusClosed));
    }
    postTunnelRecord(tunnelRecord(1000, QVTunnelStatusClosed, "sentinel.test"));
    int status = 0;
    ASSERT_EQ(waitpid(client.pid(), &status, 0), client.pid());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const PushLog log = readPushes(out);
    ASSERT_EQ(log.snapshots.size(), 1u);
    EXPECT_EQ(log.snapshots[0],
              (json{{"tunnels", json::array()}, {"reset", true}, {"has_more", false}}));
    ASSERT_EQ(log.closed.size(), size_t(kConnections + 1));
    for (const auto& [id, count] : log.closed) EXPECT_EQ(count, 1) << id;
    // Live pushes share one 0.3 s window, so their count is bounded by the
    // run's length whatever the speed.
    EXPECT_LE(log.live, 2 + int(elapsed / QVComServerSession::kRecordPushInterval));
    for (const auto& [id, positions] : log.liveAt) EXPECT_LE(positions.size(), 4u) << id;
    EXPECT_EQ(session->droppedTunnelPushRecords(), 0u);
}

TEST_F(ComChannel, ABacklogThatLosesAClosedRecordSendsAFreshSnapshot) {
    const std::string out = dir_.file("overflow.out");
    Process client(pushClientArgs(local()), out);
    const auto session = pushSessionAfterSnapshot();
    ASSERT_TRUE(session);
    // Posted from the process queue, so no drain runs before all are in.
    constexpr int64_t kRecords = QVComServerSession::kPushBacklogLimit + 30;
    session->processQueue()->sync([] {
        for (int64_t id = 1; id <= kRecords; ++id)
            postTunnelRecord(tunnelRecord(id, QVTunnelStatusClosed));
    });
    EXPECT_EQ(session->droppedTunnelPushRecords(), 30u);
    ASSERT_TRUE(eventually([&] { return !session->pushDrainScheduled(); }));
    postTunnelRecord(tunnelRecord(5000, QVTunnelStatusClosed, "sentinel.test"));
    int status = 0;
    ASSERT_EQ(waitpid(client.pid(), &status, 0), client.pid());

    const PushLog log = readPushes(out);
    ASSERT_EQ(log.snapshots.size(), 2u);
    for (const auto& snapshot : log.snapshots) {
        EXPECT_EQ(snapshot["reset"], true);
        EXPECT_EQ(snapshot["has_more"], false);
    }
    // The snapshot stands in for the backlog it replaced.
    EXPECT_EQ(log.closed.size(), 1u);
    EXPECT_EQ(log.closed.count(5000), 1u);
}

TEST_F(ComChannel, UDPAndDNSPushesFollowTheirSwitches) {
    const std::string out = dir_.file("udp.out");
    Process client({"python3", kClient, local(), "recv", send({{"v", 1.0}, {"i", 1}}), "recv",
                    send({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}), "recv",
                    "recv", send({{"i", 3}, {"t", 22}, {"d", {{"switch", true}}}}),
                    send({{"i", 4}, {"t", 15}, {"d", {{"switch", 1}}}}), "recvto:sentinel.test"},
                   out);
    std::shared_ptr<QVComServerSession> session;
    ASSERT_TRUE(eventually([&] {
        auto list = manager().sessions();
        if (list.empty() || !list.front()->autoPushUDP() || !list.front()->autoPushDNS())
            return false;
        session = list.front();
        return !session->pushDrainScheduled() && session->pendingPushWriteCount() == 0;
    }));
    auto post = [](int64_t id, uint64_t status, const std::string& host) {
        auto record = std::make_shared<QVUDPTunnelRecord>();
        record->id_ = id;
        record->status = status;
        record->host = host;
        qv::NotificationCenter::defaultCenter().post(
            "qvUDPTunnelRecordUpdate", std::any(std::shared_ptr<const QVUDPTunnelRecord>(record)));
    };
    for (int64_t id = 1; id <= 10; ++id) {
        post(id, QVUDPTunnelRecord::StatusPending, "u.test");
        post(id, QVUDPTunnelRecord::StatusPending, "u.test");
        post(id, id % 2 ? QVUDPTunnelRecord::StatusSent : QVUDPTunnelRecord::StatusTimedOut,
             "u.test");
    }
    post(99, QVUDPTunnelRecord::StatusSent, "sentinel.test");
    int status = 0;
    ASSERT_EQ(waitpid(client.pid(), &status, 0), client.pid());

    std::vector<json> snapshots;
    std::map<int64_t, int> ended;
    int dns = 0;
    std::istringstream in(readFile(out));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line == "closed") continue;
        const json packet = packetOf(line);
        const int64_t t = packet.value("t", int64_t(0));
        if (packet.contains("i")) continue;
        if (t == 52) ++dns;
        if (t == 55) snapshots.push_back(packet["d"]);
        if (t != 54) continue;
        ASSERT_EQ(packet["d"]["tunnels"].size(), 1u);
        const json& record = packet["d"]["tunnels"][0];
        if (record["status"] != QVUDPTunnelRecord::StatusPending)
            ++ended[record["id"].get<int64_t>()];
    }
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["reset"], true);
    EXPECT_EQ(snapshots[0]["has_more"], false);
    EXPECT_EQ(dns, 1);
    EXPECT_EQ(ended.size(), 11u);
    for (const auto& [id, count] : ended) EXPECT_EQ(count, 1) << id;
}
