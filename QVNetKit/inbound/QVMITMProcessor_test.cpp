// The interception processor between a stand-in owner and scripted client
// and origin bytes: what the origin receives of the request, what the client
// receives of the response, when the connection ends, and what the record
// and the capture keep. The rewrite, mock and body rewrite lines are the
// managers' real ones, written like the profile's lines.

#include "QVMITMProcessor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVBodyRewriteManager.h"
#include "QVConnectSession.h"
#include "QVDumpManager.h"
#include "QVEngineState.h"
#include "QVGZIPUtils.h"
#include "QVHTTPHeader.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "QVRewriteHitManager.h"
#include "QVRewriteManagers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// The owner: keeps what goes to the client, runs completions and
// after-pending callbacks at once, and counts the ways the connection ends.
class StandIn : public QVMITMProcessorDelegate {
public:
    void mitmProcessorSendToClient(Bytes data) override {
        std::lock_guard guard(lock);
        toClient += text(data);
        ++sends;
    }
    void mitmProcessorSendToClient(Bytes data, std::function<void()> completion) override {
        mitmProcessorSendToClient(std::move(data));
        if (completion) completion();
    }
    void mitmProcessorPerformAfterPendingActions(std::function<void()> callback) override {
        // Like the middler's queue: callbacks run on the thread that drives
        // the processor, never beside it.
        if (holdCallbacks || std::this_thread::get_id() != driver) {
            std::lock_guard guard(lock);
            pending.push_back(std::move(callback));
            return;
        }
        callback();
    }
    void mitmProcessorSendContinueToClient() override {
        ++continues;
        mitmProcessorSendToClient(bytes("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    void mitmProcessorScheduleDisconnect() override { ++scheduled; }
    void mitmProcessorDisconnect() override { ++disconnects; }
    std::shared_ptr<QVConnectSession> mitmProcessorSession() override { return session; }
    std::shared_ptr<QVProxySocketRecord> mitmProcessorRecord() override { return record; }
    int64_t mitmProcessorTunnelId() override { return tunnelId; }
    bool mitmProcessorShouldDump() override { return dump; }

    std::string client() {
        std::lock_guard guard(lock);
        return toClient;
    }
    void runPending() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard guard(lock);
            callbacks.swap(pending);
        }
        for (auto& callback : callbacks) callback();
    }
    // Whatever the processor dispatched onto the shared queue has run.
    int disconnectsNow() {
        QVQueueManager::executeOnQueueSynchronizedly([] {});
        return disconnects;
    }

    const std::thread::id driver = std::this_thread::get_id();
    std::mutex lock;
    std::string toClient;
    int sends = 0;
    bool holdCallbacks = false;
    std::vector<std::function<void()>> pending;
    std::atomic<int> continues{0};
    std::atomic<int> scheduled{0};
    std::atomic<int> disconnects{0};
    std::shared_ptr<QVConnectSession> session = std::make_shared<QVConnectSession>();
    std::shared_ptr<QVProxySocketRecord> record = std::make_shared<QVProxySocketRecord>(7);
    int64_t tunnelId = 0;
    bool dump = false;
};

class MITMProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        session()->setHost("example.com");
        session()->port = 443;
    }
    void TearDown() override {
        if (processor) processor->close();
        reset();
    }
    static void reset() {
        QVEngineState::shared().setRewriteEnabled(true);
        QVURLRewriteManager::sharedInstance().cleanAll();
        QVHeaderRewriteManager::sharedInstance().cleanAll();
        QVMockManager::sharedInstance().cleanAll();
        QVBodyRewriteManager::sharedInstance().cleanAll();
        QVBodyRewriteManager::sharedInstance().setMaxSize(QVBodyRewriteManager::kDefaultMaxSize);
        QVRewriteHitManager::sharedInstance().cleanAll();
    }
    // The section prefix names the list the line goes to, as in the plain
    // HTTP leg's table.
    static void use(const std::vector<std::string>& lines) {
        for (const auto& entry : lines) {
            const size_t colon = entry.find(':');
            const std::string section = entry.substr(0, colon);
            const std::string line = entry.substr(colon + 1);
            if (section == "url") {
                auto l = QVLine::createWithString<QVURLRewrite>(line);
                ASSERT_TRUE(l) << line;
                QVURLRewriteManager::sharedInstance().addURLRewrite(l);
            } else if (section == "header") {
                auto l = QVLine::createWithString<QVHeaderRewrite>(line);
                ASSERT_TRUE(l) << line;
                QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(l);
            } else if (section == "mock") {
                auto l = QVLine::createWithString<QVMock>(line);
                ASSERT_TRUE(l) << line;
                QVMockManager::sharedInstance().addMock(l);
            } else {
                auto l = QVLine::createWithString<QVBodyRewrite>(line);
                ASSERT_TRUE(l) << line;
                QVBodyRewriteManager::sharedInstance().addBodyRewrite(l);
            }
        }
    }
    // A new connection with only these lines in force.
    void freshConnection(const std::vector<std::string>& lines) {
        reset();
        use(lines);
        owner = std::make_shared<StandIn>();
        session()->setHost("example.com");
        session()->port = 443;
        make();
    }
    QVMITMProcessor& make() {
        processor = QVMITMProcessor::create(owner);
        return *processor;
    }
    std::shared_ptr<QVConnectSession> session() { return owner->session; }
    std::string client(const std::string& data) {
        return text(processor->processDecryptedClientData(bytes(data)));
    }
    std::string server(const std::string& data) {
        return text(processor->processDecryptedServerData(bytes(data)));
    }
    // The origin's answer as the client sees it: what the owner was given,
    // then what the call returned.
    std::string serverToClient(const std::string& data) {
        const std::string returned = server(data);
        return owner->client() + returned;
    }

    std::shared_ptr<StandIn> owner = std::make_shared<StandIn>();
    std::shared_ptr<QVMITMProcessor> processor;
};

const std::string kGet = "GET /path HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: origin\r\n\r\nhello";
const std::string kJSON = R"({"hello":"world","n":1,"list":[1,2,3]})";

std::string jsonResponse(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void expectHasAndLacks(const std::string& got, const std::vector<std::string>& has,
                       const std::vector<std::string>& lacks) {
    for (const auto& part : has)
        EXPECT_NE(got.find(part), std::string::npos) << part << "\n" << got;
    for (const auto& part : lacks)
        EXPECT_EQ(got.find(part), std::string::npos) << part << "\n" << got;
}

// ---- The same lines as on plain HTTP ---------------------------------------

struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::string request;
    // The origin's answer; unused when the processor answers itself.
    std::string origin;
    std::vector<std::string> originHas;
    std::vector<std::string> clientHas;
    std::vector<std::string> clientLacks;
    // The processor answered without the origin, closing a second later.
    bool answeredLocally = false;
};

std::string get(const std::string& path, const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8.0\r\n\r\n";
}
std::string post(const std::string& path, const std::string& body,
                 const std::string& type = "application/x-www-form-urlencoded") {
    return "POST " + path + " HTTP/1.1\r\nHost: example.com\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(MITMProcessorTest, EachRewriteAndMockKindActsAsOnPlainHTTP) {
    const std::string mockFile = (std::filesystem::temp_directory_path() /
                                  ("qvmitm-mock-" + std::to_string(getpid()) + ".json"))
                                     .string();
    std::ofstream(mockFile) << R"({"from":"file"})";
    const std::string echo =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nServer: nginx/1.2\r\n"
        "Content-Length: 6\r\n\r\norigin";
    const std::vector<Row> rows = {
        {"302",
         {R"(url:^https://example\.com/r302 https://example.com/echo/moved 302)"},
         get("/r302/x"),
         "",
         {},
         {"HTTP/1.1 302 Found\r\n", "Location: https://example.com/echo/moved/x",
          "Connection: close\r\n", "Keep-Alive: max=1\r\n"},
         {},
         true},
        {"307",
         {R"(url:^https://example\.com/r307 https://example.com/echo/t 307)"},
         get("/r307"),
         "",
         {},
         {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: https://example.com/echo/t\r\n"},
         {},
         true},
        {"reject",
         {R"(url:/rj/ - reject)"},
         get("/rj/a"),
         "",
         {},
         {"HTTP/1.1 503 Service Unavailable\r\n", "Connection: close\r\n"},
         {},
         true},
        {"reject on HEAD",
         {R"(url:/rjh/ - reject-dict)"},
         get("/rjh/a", "HEAD"),
         "",
         {},
         {"HTTP/1.1 200 OK\r\n"},
         {"{}"},
         true},
        {"reject-200",
         {R"(url:/r200/ - reject-200)"},
         get("/r200/"),
         "",
         {},
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"},
         {"origin"},
         true},
        {"reject-img",
         {R"(url:/rimg/ - reject-img)"},
         get("/rimg/"),
         "",
         {},
         {"Content-Type: image/gif\r\n", "Content-Length: 43\r\n", "GIF89a"},
         {},
         true},
        {"reject-tinygif",
         {R"(url:/rgif/ - reject-tinygif)"},
         get("/rgif/"),
         "",
         {},
         {"Content-Length: 43\r\n", "GIF89a"},
         {},
         true},
        {"reject-dict",
         {R"(url:/rdict/ - reject-dict)"},
         get("/rdict/"),
         "",
         {},
         {"Content-Type: application/json; charset=utf-8\r\n", "\r\n\r\n{}"},
         {},
         true},
        {"reject-array",
         {R"(url:/rarr/ - reject-array)"},
         get("/rarr/"),
         "",
         {},
         {"\r\n\r\n[]"},
         {},
         true},
        // Map remote that keeps the origin: the target changes in place.
        {"header mode",
         {R"(url:^https://example\.com/alias/ https://example.com/echo/ header)"},
         get("/alias/z"),
         echo,
         {"GET /echo/z HTTP/1.1\r\n", "Host: example.com\r\n"},
         {"\r\n\r\norigin"},
         {},
         false},
        // Map remote to another host cannot move a decrypted connection.
        {"map remote elsewhere",
         {R"(url:^https://example\.com/elsewhere/ https://other.example/landed/ header)"},
         get("/elsewhere/x?q=1"),
         "",
         {},
         {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: https://other.example/landed/x?q=1"},
         {},
         true},
        {"request header-add",
         {R"(header:^https://example\.com/echo/h1 header-add X-A added)"},
         get("/echo/h1"),
         echo,
         {"X-A: added\r\n"},
         {"origin"},
         {},
         false},
        {"request header-del",
         {R"(header:/echo/h2 header-del User-Agent)"},
         get("/echo/h2"),
         echo,
         {"GET /echo/h2 "},
         {},
         {},
         false},
        {"request header-replace",
         {R"(header:/echo/h3 header-replace User-Agent swapped)"},
         get("/echo/h3"),
         echo,
         {"User-Agent: swapped\r\n"},
         {},
         {},
         false},
        {"request header-replace-regex",
         {R"(header:/echo/h4 header-replace-regex User-Agent "^curl/(.*)$" "agent-$1")"},
         get("/echo/h4"),
         echo,
         {"User-Agent: agent-8.0\r\n"},
         {},
         {},
         false},
        {"response header-add",
         {R"(header:http-response /echo/h5 header-add X-Resp yes)"},
         get("/echo/h5"),
         echo,
         {},
         {"X-Resp: yes\r\n", "\r\n\r\norigin"},
         {},
         false},
        {"response header-del",
         {R"(header:http-response /echo/h6 header-del Server)"},
         get("/echo/h6"),
         echo,
         {},
         {"\r\n\r\norigin"},
         {"Server:"},
         false},
        {"response header-replace",
         {R"(header:http-response /echo/h7 header-replace Content-Type text/replaced)"},
         get("/echo/h7"),
         echo,
         {},
         {"Content-Type: text/replaced\r\n"},
         {"text/plain"},
         false},
        {"response header-replace-regex",
         {R"(header:http-response /echo/h8 header-replace-regex Server "^nginx(.*)$" "origin$1")"},
         get("/echo/h8"),
         echo,
         {},
         {"Server: origin/1.2"},
         {"Server: nginx"},
         false},
        {"mock text",
         {R"(mock:^https://example\.com/echo/m1 data-type=text data="mocked" status-code=201)"},
         get("/echo/m1"),
         echo,
         {},
         {"HTTP/1.1 201 Created\r\n", "\r\n\r\nmocked", "Connection: close\r\n"},
         {"origin"},
         false},
        {"mock base64",
         {R"(mock:/echo/m2 data-type=base64 data=aGk=)"},
         get("/echo/m2"),
         echo,
         {},
         {"HTTP/1.1 200", "\r\n\r\nhi"},
         {"origin"},
         false},
        {"mock file",
         {"mock:/echo/m3 data=\"" + mockFile + "\""},
         get("/echo/m3"),
         echo,
         {},
         {"HTTP/1.1 200", R"({"from":"file"})"},
         {"origin"},
         false},
        {"mock empty",
         {R"(mock:/echo/m4 data-type=text data="" status-code=404)"},
         get("/echo/m4"),
         echo,
         {},
         {"HTTP/1.1 404"},
         {"origin"},
         false},
        {"mock tiny-gif",
         {R"(mock:/echo/m5 data-type=tiny-gif)"},
         get("/echo/m5"),
         echo,
         {},
         {"GIF89a"},
         {"origin"},
         false},
        {"response regex",
         {R"(body:/json/a\.json response regex "world" "veyra")"},
         get("/json/a.json"),
         jsonResponse(kJSON),
         {},
         {R"("hello":"veyra")"},
         {"world"},
         false},
        {"response jsonpath",
         {R"(body:/json/b\.json jsonpath-response jsonpath "$.n" 42)"},
         get("/json/b.json"),
         jsonResponse(kJSON),
         {},
         {R"("n":42)"},
         {R"("n":1)"},
         false},
        {"request regex",
         {R"(body:/upload/r1 request regex "secret" "public")"},
         post("/upload/r1", "key=secret"),
         echo,
         {"\r\n\r\nkey=public", "Content-Length: 10\r\n"},
         {"origin"},
         {},
         false},
        {"request jsonpath",
         {R"(body:/upload/r2 jsonpath-request jsonpath "$.a" "changed")"},
         post("/upload/r2", R"({"a":"b"})", "application/json"),
         echo,
         {R"(\r\n\r\n{"a":"changed"})"},
         {"origin"},
         {},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshConnection(row.lines);
        const std::string toOrigin = client(row.request);
        std::string toClient;
        if (row.answeredLocally) {
            EXPECT_EQ(toOrigin, "") << "the origin must not see the request";
            EXPECT_EQ(owner->scheduled, 1);
            EXPECT_EQ(client("more"), "") << "nothing follows a local answer";
            toClient = owner->client();
            EXPECT_TRUE(owner->record->SSLResponseModified());
        } else {
            EXPECT_NE(toOrigin.find("Connection: close\r\n"), std::string::npos) << toOrigin;
            for (const auto& has : row.originHas) {
                std::string wanted = has;
                for (size_t at = wanted.find("\\r\\n"); at != std::string::npos;
                     at = wanted.find("\\r\\n"))
                    wanted.replace(at, 4, "\r\n");
                EXPECT_NE(toOrigin.find(wanted), std::string::npos) << has << "\n" << toOrigin;
            }
            toClient = serverToClient(row.origin);
        }
        expectHasAndLacks(toClient, row.clientHas, row.clientLacks);
        processor->close();
    }
    std::filesystem::remove(mockFile);
}

TEST_F(MITMProcessorTest, WithRewritesOffNothingActsAndNoHitIsCounted) {
    use({R"(url:/echo/ https://example.com/x 302)", R"(header:/echo/ header-add X-A hit)"});
    QVEngineState::shared().setRewriteEnabled(false);
    make();
    const std::string toOrigin = client(get("/echo/a"));
    EXPECT_EQ(toOrigin.rfind("GET /echo/a HTTP/1.1\r\n", 0), 0u) << toOrigin;
    EXPECT_EQ(toOrigin.find("X-A"), std::string::npos);
    EXPECT_EQ(QVRewriteHitManager::sharedInstance().totalHitCount(), 0u);
    EXPECT_FALSE(owner->record->SSLHeaderModified());
}

// ---- Request path --------------------------------------------------------------

TEST_F(MITMProcessorTest, AHeadSplitAcrossChunksGoesOutOnceWholeAskingTheOriginToClose) {
    make();
    std::string out;
    for (size_t i = 0; i + 1 < kGet.size(); ++i) out += client(kGet.substr(i, 1));
    EXPECT_EQ(out, "") << "nothing leaves before the blank line";
    out = client(kGet.substr(kGet.size() - 1));
    EXPECT_EQ(out.rfind("GET /path HTTP/1.1\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Keep-Alive: max=1\r\n"), std::string::npos) << out;
    EXPECT_EQ(owner->record->SSLHeaderString(), kGet);
    EXPECT_EQ(owner->record->SSLHost(), "example.com");
    EXPECT_FALSE(owner->record->SSLHeaderModified());
    EXPECT_FALSE(processor->closeAfterResponse()) << "no rule could touch this request";

    // A second request pipelined behind the first is not forwarded.
    EXPECT_EQ(client(kGet), "");
    EXPECT_EQ(serverToClient(kOK), kOK);
    EXPECT_EQ(owner->disconnectsNow(), 1) << "the client connection ends with the response";
    EXPECT_EQ(server("HTTP/1.1 200 OK\r\n\r\n"), "") << "nothing after the response";
}

TEST_F(MITMProcessorTest, AHeadPast64KiBWithoutItsEndClosesTheProcessorAndTheConnection) {
    make();
    EXPECT_EQ(client("GET /" + std::string(65536 - 5, 'a')), "");
    EXPECT_EQ(owner->disconnectsNow(), 0) << "exactly 64 KiB is still waited for";
    EXPECT_EQ(client("a"), "");
    EXPECT_EQ(owner->disconnectsNow(), 1);
    EXPECT_EQ(client("rest"), "rest") << "a closed processor passes bytes through";
}

TEST_F(MITMProcessorTest, AnUpgradeRequestKeepsItsConnectionAndBytesPassBothWaysAfter101) {
    use({R"(header:/chat header-add X-Seen yes)"});
    make();
    const std::string ws =
        "GET /chat HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive, Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const std::string toOrigin = client(ws);
    EXPECT_NE(toOrigin.find("Connection: keep-alive, Upgrade\r\n"), std::string::npos) << toOrigin;
    EXPECT_EQ(toOrigin.find("close"), std::string::npos) << toOrigin;
    EXPECT_NE(toOrigin.find("X-Seen: yes\r\n"), std::string::npos);
    EXPECT_FALSE(processor->closeAfterResponse());
    const std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    EXPECT_EQ(serverToClient(switching + "\x81\x02hi"), switching + "\x81\x02hi");
    EXPECT_EQ(client("\x81\x82mask"), "\x81\x82mask");
    EXPECT_EQ(server("\x81\x03yes"), "\x81\x03yes");
    EXPECT_EQ(client("more frames"), "more frames");
    EXPECT_EQ(owner->disconnectsNow(), 0);
    EXPECT_EQ(owner->scheduled, 0);
}

TEST_F(MITMProcessorTest, AHeldRequestBodyAnswersExpectContinueItselfAndGoesOutRewritten) {
    use({R"(body:/up/ request regex "a" "b")"});
    make();
    EXPECT_EQ(client("POST /up/x HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n"
                     "Expect: 100-continue\r\n\r\n"),
              "");
    EXPECT_EQ(owner->continues, 1);
    EXPECT_EQ(owner->client(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(processor->hasInterceptedData());
    EXPECT_EQ(client("aa"), "");
    const std::string sent = client("aaa");
    EXPECT_EQ(sent.find("Expect"), std::string::npos) << sent;
    EXPECT_EQ(sent.substr(sent.size() - 9), "\r\n\r\nbbbbb") << sent;
    EXPECT_FALSE(processor->hasInterceptedData());
    EXPECT_TRUE(processor->closeAfterResponse());
    EXPECT_EQ(client("x"), "") << "bytes beyond the body are dropped";
}

TEST_F(MITMProcessorTest, WithoutAHoldTheExpectationGoesToTheOrigin) {
    make();
    const std::string sent = client(
        "POST /up/x HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n");
    EXPECT_NE(sent.find("Expect: 100-continue\r\n"), std::string::npos) << sent;
    EXPECT_EQ(owner->continues, 0);
    EXPECT_EQ(client("ab"), "ab");
    EXPECT_EQ(client("cdeEXTRA"), "cde") << "the body ends at its length";
    // The origin's interim answer comes before the final one.
    const std::string reply = serverToClient("HTTP/1.1 100 Continue\r\n\r\n" + kOK);
    EXPECT_EQ(reply, "HTTP/1.1 100 Continue\r\n\r\n" + kOK);
}

TEST_F(MITMProcessorTest, AChunkedRequestBodyIsHeldUntilItsLastChunkThenRewritten) {
    use({R"(body:/up/ request regex "a" "b")"});
    make();
    EXPECT_EQ(client("POST /up/c HTTP/1.1\r\nHost: example.com\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n3"),
              "");
    for (const char* piece : {"\r", "\naaa\r", "\n2;ext=1\r\naa\r\n", "0\r\n"})
        EXPECT_EQ(client(piece), "") << piece;
    const std::string sent = client("\r\n");
    EXPECT_EQ(sent.find("Transfer-Encoding"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Content-Length: 5\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.substr(sent.size() - 9), "\r\n\r\nbbbbb") << sent;
}

TEST_F(MITMProcessorTest, BodiesTooLongToHoldStreamThroughUnchanged) {
    use({R"(body:/up/ request regex "a" "b")"});
    QVBodyRewriteManager::sharedInstance().setMaxSize(12);
    // Announced past the bound: never held.
    make();
    std::string sent = client(post("/up/big", std::string(13, 'a')));
    EXPECT_NE(sent.find("\r\n\r\n" + std::string(13, 'a')), std::string::npos) << sent;
    EXPECT_FALSE(processor->hasInterceptedData());
    processor->close();

    // Chunked past the bound: what was held goes out unchanged, the rest
    // streams behind it with its framing.
    owner = std::make_shared<StandIn>();
    make();
    EXPECT_EQ(client("POST /up/big HTTP/1.1\r\nHost: example.com\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"),
              "");
    EXPECT_EQ(client("4\r\naaaa\r\n"), "");
    sent = client("4\r\naaaa\r\n");
    EXPECT_NE(sent.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), "4\r\naaaa\r\n4\r\naaaa\r\n");
    EXPECT_EQ(client("0\r\n\r\nGET / HTTP/1.1\r\n"), "0\r\n\r\n");
}

TEST_F(MITMProcessorTest, BrokenChunkFramingPassesTheRestUnscanned) {
    make();
    client("POST /u HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(client("zz\r\nrest"), "zz\r\nrest");
    EXPECT_EQ(client("after"), "after");
    // A size line that never ends is not collected without bound.
    processor->close();
    owner = std::make_shared<StandIn>();
    make();
    client("POST /u HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(client(std::string(8000, '1')), "");
    EXPECT_EQ(client(std::string(500, '1')).size(), 8500u);
}

TEST_F(MITMProcessorTest, AHeadTheScannerRefusesIsForwardedAsItCame) {
    make();
    const std::string bad = "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\nbody";
    EXPECT_EQ(client(bad), bad);
}

// ---- Response path ---------------------------------------------------------------

TEST_F(MITMProcessorTest, AResponseHeadSplitAcrossChunksIsHeldThenPassed) {
    make();
    client(kGet);
    for (size_t i = 0; i + 1 < 30; ++i) EXPECT_EQ(server(kOK.substr(i, 1)), "");
    EXPECT_TRUE(processor->hasInterceptedData());
    EXPECT_EQ(server(kOK.substr(29)), kOK.substr(0, 29) + kOK.substr(29));
    EXPECT_FALSE(processor->hasInterceptedData());
    EXPECT_EQ(owner->record->SSLResponseHeader(),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
              "Server: origin\r\n\r\n");
    EXPECT_FALSE(owner->record->SSLResponseModified());
}

TEST_F(MITMProcessorTest, BytesBeyondTheResponseInItsOwnChunkAreCut) {
    make();
    client(kGet);
    EXPECT_EQ(server(kOK + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), kOK);
    EXPECT_EQ(owner->disconnectsNow(), 1);
}

TEST_F(MITMProcessorTest, InterimResponsesLeaveAheadOfTheFinalOne) {
    use({R"(header:http-response /path header-add X-R 1)"});
    make();
    client(kGet);
    EXPECT_EQ(server("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200"),
              "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n")
        << "a lone interim response leaves at once";
    EXPECT_EQ(server(" OK\r\nContent-Length: 1\r\n\r\nx"),
              "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-R: 1\r\n\r\nx");
    EXPECT_EQ(owner->client(), "");
    EXPECT_TRUE(owner->record->SSLResponseModified());
}

TEST_F(MITMProcessorTest, AResponseHeadPast65536BytesPassesThroughUnprocessed) {
    use({R"(header:http-response /path header-add X-R 1)"});
    make();
    client(kGet);
    const std::string start = "HTTP/1.1 200 OK\r\nX-Big: ";
    const std::string big = start + std::string(65536 - start.size(), 'b');
    ASSERT_EQ(big.size(), 65536u);
    EXPECT_EQ(server(big), "");
    EXPECT_EQ(server("b"), big + "b");
    EXPECT_EQ(server("\r\n\r\nrest"), "\r\n\r\nrest");
    EXPECT_EQ(owner->client().find("X-R"), std::string::npos);
}

TEST_F(MITMProcessorTest, AResponseToHEADIsCompleteAtItsHead) {
    use({R"(body:/path response regex "a" "b")"});
    make();
    client(get("/path", "HEAD"));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    EXPECT_EQ(serverToClient(head), head);
    EXPECT_FALSE(processor->hasInterceptedData());
    EXPECT_EQ(owner->disconnectsNow(), 1);
}

TEST_F(MITMProcessorTest, AChunkedResponseBodyIsHeldAndRewrittenWithALength) {
    use({R"(body:/path response regex "world" "there")"});
    make();
    const std::string sent =
        client("GET /path HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: br, gzip\r\n\r\n");
    EXPECT_NE(sent.find("Accept-Encoding: gzip, identity\r\n"), std::string::npos) << sent;
    EXPECT_TRUE(processor->closeAfterResponse());
    EXPECT_EQ(server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello "), "");
    EXPECT_EQ(server("\r\n5\r\nwor"), "");
    EXPECT_TRUE(processor->hasInterceptedData());
    EXPECT_EQ(server("ld\r\n0\r\n\r\n"), "");
    EXPECT_EQ(owner->client(), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello there");
    EXPECT_EQ(owner->disconnectsNow(), 1);
}

TEST_F(MITMProcessorTest, AGzipResponseBodyIsRewrittenAndCodedAgain) {
    use({R"(body:/path response regex "world" "zipped")"});
    make();
    client("GET /path HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n");
    auto coded = QVGZIPUtils::gzippedData(bytes(kJSON));
    ASSERT_TRUE(coded);
    server(jsonResponse(text(*coded), "Content-Encoding: gzip\r\n"));
    const std::string reply = owner->client();
    ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Encoding: gzip\r\n"), std::string::npos) << reply;
    auto plain = QVGZIPUtils::gunzippedData(bytes(reply.substr(reply.find("\r\n\r\n") + 4)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(text(*plain), R"({"hello":"zipped","n":1,"list":[1,2,3]})");
}

TEST_F(MITMProcessorTest, ACloseDelimitedBodyIsRewrittenWhenTheOriginCloses) {
    use({R"(body:/path response regex "x" "y")"});
    make();
    client(kGet);
    EXPECT_EQ(server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nxx"), "");
    EXPECT_EQ(server("xx"), "");
    EXPECT_TRUE(processor->upstreamDidClose());
    EXPECT_EQ(owner->client(),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nyyyy");
    EXPECT_EQ(owner->scheduled, 1) << "the held response was finished by the origin's close";
    EXPECT_TRUE(processor->upstreamDidClose()) << "a second call flushes nothing again";
    EXPECT_EQ(owner->sends, 1);
}

TEST_F(MITMProcessorTest, AShortBodyAtTheOriginsCloseWaitsForItsLastBytes) {
    use({R"(body:/path response regex "x" "y")"});
    make();
    client(kGet);
    EXPECT_EQ(server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nxxx"), "");
    owner->holdCallbacks = true;
    EXPECT_TRUE(processor->upstreamDidClose());
    owner->holdCallbacks = false;
    owner->runPending();
    // The last decrypted bytes arrive while the retries wait.
    EXPECT_EQ(server("xxx"), "");
    EXPECT_EQ(owner->client(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nyyyyyy");
}

TEST_F(MITMProcessorTest, ABodyStillShortAfterTheRetriesGoesOutUnchanged) {
    use({R"(body:/path response regex "x" "y")"});
    make();
    client(kGet);
    EXPECT_EQ(server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nxxx"), "");
    EXPECT_TRUE(processor->upstreamDidClose());
    std::string reply;
    for (int i = 0; i < 1000 && reply.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        owner->runPending();
        reply = owner->client();
    }
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nxxx");
}

TEST_F(MITMProcessorTest, AHeadTheOriginNeverFinishedGoesOutAtItsClose) {
    make();
    client(kGet);
    EXPECT_EQ(server("HTTP/1.1 200 OK\r\nX: "), "");
    EXPECT_TRUE(processor->hasInterceptedData());
    EXPECT_TRUE(processor->upstreamDidClose());
    EXPECT_EQ(owner->client(), "HTTP/1.1 200 OK\r\nX: ");
    EXPECT_EQ(owner->disconnects, 1);
}

TEST_F(MITMProcessorTest, NothingHeldAtTheOriginsCloseLeavesTheEndToTheOwner) {
    make();
    client(kGet);
    EXPECT_EQ(server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc");
    EXPECT_FALSE(processor->upstreamDidClose());
    EXPECT_FALSE(processor->upstreamDidClose());
    EXPECT_EQ(owner->scheduled, 0);
    EXPECT_EQ(owner->disconnectsNow(), 0);
}

TEST_F(MITMProcessorTest, AMockReplacesTheResponseAndTheRecordShowsItsHead) {
    use({R"(mock:/path data-type=text data="mocked" status-code=201)"});
    make();
    EXPECT_NE(client(kGet).find("Connection: close"), std::string::npos);
    EXPECT_TRUE(processor->closeAfterResponse()) << "a mock may answer this request";
    const std::string reply = server(kOK);
    EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Keep-Alive: max=1\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("hello"), std::string::npos);
    EXPECT_EQ(owner->record->SSLResponseHeader().rfind("HTTP/1.1 201 Created\r\n", 0), 0u);
    EXPECT_TRUE(owner->record->SSLResponseModified());
    EXPECT_EQ(server("more"), "");
    EXPECT_EQ(owner->disconnectsNow(), 1);
}

// ---- HTTP/2 streams ------------------------------------------------------------------

// Heads as the HTTP/2 middler hands them over: an "HTTP/2" start line, the
// authority as Host, no connection fields.
std::shared_ptr<QVHTTPHeader> h2Request(const std::string& method, const std::string& path,
                                        const std::string& fields = "") {
    auto head = QVHTTPHeader::initWithHeaderString(
        method + " " + path + " HTTP/2\r\nHost: example.com\r\nuser-agent: curl/8.0\r\n" + fields +
            "\r\n",
        false);
    EXPECT_TRUE(head) << path;
    return head;
}

std::shared_ptr<QVHTTPHeader> h2Response(int code, const std::string& fields = "") {
    auto head = QVHTTPHeader::initWithHeaderString(
        "HTTP/2 " + std::to_string(code) + "\r\nserver: origin\r\n" + fields + "\r\n", true);
    EXPECT_TRUE(head);
    return head;
}

class MITMH2Test : public MITMProcessorTest {
protected:
    // Responses say which request they were matched with.
    static void markResponsesByPath() {
        use({R"(header:http-response ^https://example\.com/a header-add X-Which a)",
             R"(header:http-response ^https://example\.com/b header-add X-Which b)"});
    }
    void requestPath(const std::string& path, int32_t stream) {
        auto head = h2Request("GET", path);
        request(*head, "", stream);
    }
    std::string whichFor(int32_t stream) {
        auto head = h2Response(200);
        response(*head, "", stream);
        return head->headerForKey("X-Which").value_or("none");
    }
    QVHTTP2RequestProcessingResult request(QVHTTPHeader& head, const std::string& body,
                                           int32_t stream = 1, bool complete = true) {
        if (!processor) make();
        return processor->processDecryptedH2ClientData(bytes(body), head, stream, complete);
    }
    QVHTTP2ResponseProcessingResult response(QVHTTPHeader& head, const std::string& body,
                                             int32_t stream = 1, bool complete = true) {
        if (!processor) make();
        return processor->processDecryptedH2ServerData(bytes(body), head, stream, complete);
    }
};

struct H2RequestRow {
    const char* name;
    std::vector<std::string> lines;
    std::string method;
    std::string path;
    std::string fields;
    std::string body;
    // 0: the request goes on; otherwise the status the stream is answered
    // with.
    int answered;
    std::vector<std::string> headHas;  // forwarded head, or the answer's head
    std::vector<std::string> headLacks;
    std::string wantBody;  // forwarded body, or the answer's body
    bool headerModified;
};

TEST_F(MITMH2Test, RequestStreamsTakeTheSameLinesAsHTTP1) {
    const std::vector<H2RequestRow> rows = {
        {"no line", {}, "GET", "/plain", "", "", 0, {"GET /plain HTTP/2\r\n"}, {}, "", false},
        {"reject",
         {R"(url:/rj/ - reject)"},
         "POST",
         "/rj/a",
         "content-length: 3\r\n",
         "abc",
         503,
         {"Content-Length: 0\r\n"},
         {},
         "",
         false},
        {"302",
         {R"(url:^https://example\.com/r302 https://example.com/moved 302)"},
         "GET",
         "/r302/x",
         "",
         "",
         302,
         {"Location: https://example.com/moved/x\r\n"},
         {},
         "",
         false},
        {"reject-dict on HEAD keeps the length, not the body",
         {R"(url:/rd/ - reject-dict)"},
         "HEAD",
         "/rd/",
         "",
         "",
         200,
         {"Content-Length: 2\r\n"},
         {},
         "",
         false},
        {"map remote keeping the origin",
         {R"(url:^https://example\.com/alias/ https://example.com/echo/ header)"},
         "GET",
         "/alias/z?q=1",
         "",
         "",
         0,
         {"GET /echo/z?q=1 HTTP/2\r\n", "Host: example.com\r\n"},
         {"/alias/"},
         "",
         true},
        {"map remote elsewhere",
         {R"(url:^https://example\.com/away/ https://other.example/landed/ header)"},
         "GET",
         "/away/x",
         "",
         "",
         307,
         {"Location: https://other.example/landed/x\r\n"},
         {},
         "",
         true},
        {"header rewrite",
         {R"(header:^https://example\.com/h header-add X-A added)",
          R"(header:/h header-del User-Agent)"},
         "GET",
         "/h",
         "",
         "",
         0,
         {"X-A: added\r\n"},
         {"User-Agent"},
         "",
         true},
        {"body rewrite",
         {R"(body:/up request regex "secret" "public-ish")"},
         "POST",
         "/up",
         "content-type: text/plain\r\ncontent-length: 10\r\n",
         "key=secret",
         0,
         {"Content-Length: 14\r\n"},
         {},
         "key=public-ish",
         false},
        {"a response body rewrite asks for codings it can read",
         {R"(body:/down response regex "a" "b")"},
         "GET",
         "/down",
         "accept-encoding: gzip, br\r\n",
         "",
         0,
         {"Accept-Encoding: gzip, identity\r\n"},
         {"br"},
         "",
         false},
        {"mock with its own head",
         {R"(mock:^https://example\.com/m data-type=text data="ok" status-code=201 header="X-Other: 1")"},
         "GET",
         "/m",
         "",
         "",
         201,
         {"X-Other: 1\r\n", "Content-Type: text/plain\r\n", "Content-Length: 2\r\n"},
         {"Connection", "Keep-Alive"},
         "ok",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshConnection(row.lines);
        auto head = h2Request(row.method, row.path, row.fields);
        const auto result = request(*head, row.body);
        std::string got;
        std::string body;
        if (row.answered) {
            ASSERT_TRUE(result.shouldSendSyntheticResponse);
            ASSERT_TRUE(result.syntheticResponseHeader);
            EXPECT_FALSE(result.shouldResetStream);
            EXPECT_EQ(result.syntheticResponseHeader->code, row.answered);
            EXPECT_TRUE(result.syntheticResponseHeader->SSL);
            got = result.syntheticResponseHeader->toString();
            body = text(result.syntheticResponseBody);
            EXPECT_TRUE(owner->record->SSLResponseModified());
            EXPECT_EQ(owner->record->SSLResponseHeader(), got);
        } else {
            EXPECT_FALSE(result.shouldSendSyntheticResponse);
            EXPECT_FALSE(result.shouldResetStream);
            ASSERT_TRUE(result.requestBody);
            got = head->toString();
            body = text(*result.requestBody);
            EXPECT_FALSE(owner->record->SSLResponseModified());
            EXPECT_TRUE(head->SSL);
            EXPECT_EQ(got.find("Connection: close"), std::string::npos)
                << "a stream never asks the origin to close the connection";
        }
        expectHasAndLacks(got, row.headHas, row.headLacks);
        EXPECT_EQ(body, row.wantBody);
        EXPECT_EQ(owner->record->SSLHeaderModified(), row.headerModified);
        EXPECT_EQ(owner->record->SSLHost(), "example.com");
        EXPECT_EQ(owner->record->SSLHeaderString().rfind(row.method + " " + row.path, 0), 0u);
        EXPECT_EQ(owner->scheduled, 0) << "the connection stays for its other streams";
        EXPECT_EQ(owner->client(), "") << "answers go to the stream, not the connection";
        processor->close();
    }
}

TEST_F(MITMH2Test, ResponseStreamsTakeHeaderAndBodyRewrites) {
    use({R"(header:http-response /r header-add X-Resp yes)",
         R"(header:http-response /r header-del Server)",
         R"(body:/r response regex "world" "veyra")"});
    auto req = h2Request("GET", "/r");
    ASSERT_TRUE(request(*req, "").requestBody);
    auto head = h2Response(200, "content-type: text/plain\r\ncontent-length: 11\r\n");
    const auto result = response(*head, "hello world");
    ASSERT_TRUE(result.responseBody);
    EXPECT_EQ(text(*result.responseBody), "hello veyra");
    EXPECT_FALSE(result.shouldResetStream);
    EXPECT_FALSE(result.discardsTrailers);
    const std::string sent = head->toString();
    EXPECT_NE(sent.find("X-Resp: yes\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Server"), std::string::npos) << sent;
    EXPECT_EQ(head->contentLength(), 11);
    EXPECT_EQ(owner->record->SSLResponseHeader(), sent);
    EXPECT_TRUE(owner->record->hasReceive());
}

TEST_F(MITMH2Test, AChangedHeadGetsTheLengthOfTheBodyItCarries) {
    use({R"(header:http-response /r header-add X-Resp yes)"});
    auto req = h2Request("GET", "/r");
    request(*req, "");
    // HTTP/2 needs no length field; once the head is rewritten it names one.
    auto head = h2Response(200);
    const auto result = response(*head, "12345");
    ASSERT_TRUE(result.responseBody);
    EXPECT_EQ(text(*result.responseBody), "12345");
    EXPECT_EQ(head->contentLength(), 5);
}

TEST_F(MITMH2Test, AResponseThatCanHaveNoBodyGetsNoneFromARewrite) {
    use({R"(body:/r jsonpath-response jsonpath "$.a" 1)"});
    struct Case {
        const char* method;
        int code;
        std::string fields;
    };
    // A HEAD answer names the GET one's length, or none; a 304 has none.
    for (const auto& c : std::vector<Case>{
             {"HEAD", 200, "content-length: 1000\r\n"}, {"HEAD", 200, ""}, {"GET", 304, ""}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code) + " " + c.fields);
        auto req = h2Request(c.method, "/r");
        request(*req, "");
        auto head = h2Response(c.code, c.fields);
        const std::string before = head->toString();
        const auto result = response(*head, "");
        ASSERT_TRUE(result.responseBody);
        EXPECT_EQ(text(*result.responseBody), "");
        EXPECT_EQ(head->toString(), before);
    }
}

TEST_F(MITMH2Test, InterleavedStreamsKeepTheirOwnRequestHeads) {
    markResponsesByPath();
    requestPath("/a", 1);
    requestPath("/b", 3);
    requestPath("/a", 5);
    EXPECT_EQ(whichFor(3), "b");
    EXPECT_EQ(whichFor(1), "a");
    // A response without an entry is matched with the latest request head;
    // a stream's entry goes with its response, so a second one for it is
    // matched so too.
    requestPath("/b", 7);
    EXPECT_EQ(whichFor(99), "b");
    EXPECT_EQ(whichFor(5), "a");
    EXPECT_EQ(whichFor(5), "b");
}

TEST_F(MITMH2Test, StreamsNeverAnsweredDoNotPileUp) {
    markResponsesByPath();
    requestPath("/a", 1);
    // Streams the client reset are never answered here; past the bound the
    // oldest entry goes, and its response falls back on the latest head.
    for (int32_t stream = 3; stream < 3 + 2 * 256; stream += 2) requestPath("/b", stream);
    EXPECT_EQ(whichFor(1), "b");
    EXPECT_EQ(whichFor(3 + 2 * 255), "b");
}

TEST_F(MITMH2Test, ABodyOnlyStartedKeepsItsBodyAndLengthWhileHeadRulesApply) {
    use({R"(header:/up header-add X-A added)", R"(header:/up header-replace Content-Length 1)",
         R"(body:/up request regex "a" "b")", R"(header:http-response /up header-add X-R yes)",
         R"(header:http-response /up header-del Content-Length)",
         R"(body:/up response regex "a" "b")"});
    auto req = h2Request("POST", "/up", "content-length: 5000000\r\n");
    const auto sent = request(*req, "aaaa", 1, false);
    EXPECT_FALSE(sent.shouldSendSyntheticResponse);
    EXPECT_FALSE(sent.shouldResetStream);
    EXPECT_FALSE(sent.requestBody) << "the stream's own body goes on";
    EXPECT_EQ(req->headerForKey("X-A"), "added");
    EXPECT_EQ(req->contentLength(), 5000000);
    EXPECT_TRUE(owner->record->SSLHeaderModified());

    auto head = h2Response(200, "content-length: 6000000\r\n");
    const auto received = response(*head, "aaaa", 1, false);
    EXPECT_FALSE(received.responseBody);
    EXPECT_FALSE(received.discardsTrailers);
    EXPECT_EQ(head->headerForKey("X-R"), "yes");
    EXPECT_EQ(head->contentLength(), 6000000);
}

TEST_F(MITMH2Test, AMockAnswersABodyOnlyStartedToo) {
    use({R"(mock:/m data-type=text data="ok")"});
    auto req = h2Request("POST", "/m", "content-length: 5000000\r\n");
    const auto result = request(*req, "aaaa", 1, false);
    ASSERT_TRUE(result.shouldSendSyntheticResponse);
    EXPECT_EQ(text(result.syntheticResponseBody), "ok");
    EXPECT_TRUE(owner->record->SSLResponseModified());
}

TEST_F(MITMH2Test, ARequestAnswerLeavesTheOtherStreamsAlone) {
    use({R"(url:/rj - reject)",
         R"(header:http-response ^https://example\.com/ok header-add X-Which ok)"});
    auto ok = h2Request("GET", "/ok");
    request(*ok, "", 1);
    auto rejected = h2Request("GET", "/rj");
    EXPECT_TRUE(request(*rejected, "", 3).shouldSendSyntheticResponse);
    auto forOK = h2Response(200);
    const auto result = response(*forOK, "fine", 1);
    ASSERT_TRUE(result.responseBody);
    EXPECT_EQ(text(*result.responseBody), "fine");
    EXPECT_EQ(forOK->headerForKey("X-Which"), "ok");
}

TEST_F(MITMH2Test, AfterCloseStreamsPassUnchanged) {
    use({R"(url:/rj - reject)", R"(header:/rj header-add X-A 1)"});
    make();
    processor->close();
    auto req = h2Request("POST", "/rj");
    const std::string before = req->toString();
    const auto sent = request(*req, "abc");
    ASSERT_TRUE(sent.requestBody);
    EXPECT_EQ(text(*sent.requestBody), "abc");
    EXPECT_FALSE(sent.shouldSendSyntheticResponse);
    EXPECT_EQ(req->toString(), before);
    EXPECT_FALSE(request(*req, "abc", 3, false).requestBody);
    auto head = h2Response(200);
    EXPECT_EQ(text(*response(*head, "xyz").responseBody), "xyz");
}

// ---- Capture, close ----------------------------------------------------------------

class MITMCaptureTest : public MITMProcessorTest {
protected:
    void SetUp() override {
        MITMProcessorTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "qvmitmXXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        folder = pattern;
        auto& store = QVDumpManager::sharedInstance();
        store.setDumpFolderPath(folder);
        store.setEnabled(true);
        owner->tunnelId = 4242;
    }
    void TearDown() override {
        auto& store = QVDumpManager::sharedInstance();
        store.writeQueue()->sync([] {});
        store.setEnabled(false);
        store.setDumpFolderPath("");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        MITMProcessorTest::TearDown();
    }
    static std::string captured(int64_t id, bool receive) {
        auto& store = QVDumpManager::sharedInstance();
        store.writeQueue()->sync([] {});
        std::promise<std::string> answer;
        auto done = [&](std::optional<Bytes> data, std::optional<QVError>) {
            answer.set_value(data ? text(*data) : "<none>");
        };
        receive ? store.readReceiveDataOfId(id, done) : store.readSendDataOfId(id, done);
        return answer.get_future().get();
    }
    std::string folder;
};

TEST_F(MITMCaptureTest, ACapturedConnectionKeepsExactlyWhatWentEachWay) {
    owner->dump = true;
    use({R"(header:/path header-add X-A 1)"});
    make();
    std::string toOrigin = client(kGet.substr(0, 10));
    toOrigin += client(kGet.substr(10));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    server(interim + kOK.substr(0, 20));
    server(kOK.substr(20));
    EXPECT_TRUE(owner->record->hasSend());
    EXPECT_TRUE(owner->record->hasReceive());
    EXPECT_EQ(captured(4242, false), toOrigin);
    EXPECT_EQ(captured(4242, true), interim + kOK) << "the origin's bytes as received";
}

TEST_F(MITMCaptureTest, ASyntheticAnswerIsCapturedAsReceived) {
    owner->dump = true;
    use({R"(url:/path - reject)"});
    make();
    EXPECT_EQ(client(kGet), "");
    EXPECT_EQ(captured(4242, false), "<none>");
    EXPECT_EQ(captured(4242, true),
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n");
    EXPECT_EQ(owner->record->SSLResponseHeader().rfind("HTTP/1.1 503", 0), 0u);
}

TEST_F(MITMCaptureTest, WithoutCaptureOnlyTheResponseIsNotedOnTheRecord) {
    owner->dump = false;
    owner->tunnelId = 4343;
    make();
    client(kGet);
    server(kOK);
    EXPECT_FALSE(owner->record->hasSend());
    EXPECT_TRUE(owner->record->hasReceive());
    EXPECT_EQ(captured(4343, false), "<none>");
    EXPECT_EQ(captured(4343, true), "<none>");
}

TEST_F(MITMCaptureTest, AnHTTP2StreamIsCapturedAsItWentEachWay) {
    owner->dump = true;
    use({R"(header:/up header-add X-A 1)", R"(header:http-response /up header-add X-R 2)"});
    make();
    auto req = h2Request("POST", "/up", "content-length: 3\r\n");
    const auto sent = processor->processDecryptedH2ClientData(bytes("abc"), *req, 1);
    ASSERT_TRUE(sent.requestBody);
    auto head = h2Response(200, "content-length: 2\r\n");
    processor->processDecryptedH2ServerData(bytes("ok"), *head, 1);
    EXPECT_TRUE(owner->record->hasSend());
    EXPECT_TRUE(owner->record->hasReceive());
    EXPECT_EQ(captured(4242, false), req->toString() + "abc");
    EXPECT_EQ(captured(4242, true), head->toString() + "ok");
    EXPECT_NE(req->toString().find("X-A: 1\r\n"), std::string::npos);
    EXPECT_NE(head->toString().find("X-R: 2\r\n"), std::string::npos);
}

TEST_F(MITMCaptureTest, AnHTTP2AnswerIsCapturedAsReceived) {
    owner->dump = true;
    use({R"(url:/rj - reject)"});
    make();
    auto req = h2Request("GET", "/rj");
    const auto result = processor->processDecryptedH2ClientData({}, *req, 1);
    ASSERT_TRUE(result.syntheticResponseHeader);
    EXPECT_EQ(captured(4242, false), "<none>");
    EXPECT_EQ(captured(4242, true), result.syntheticResponseHeader->toString());
}

TEST_F(MITMProcessorTest, CloseRunsOnceAndThenEverythingPassesThrough) {
    use({R"(body:/path response regex "x" "y")"});
    make();
    client(kGet);
    server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nxxx");
    EXPECT_TRUE(processor->hasInterceptedData());
    processor->close();
    processor->close();
    EXPECT_FALSE(processor->hasInterceptedData());
    EXPECT_EQ(client("abc"), "abc");
    EXPECT_EQ(server("xxx"), "xxx");
    EXPECT_FALSE(processor->upstreamDidClose());
    processor->flushPendingDataFinal();
    EXPECT_EQ(owner->client(), "");
    EXPECT_EQ(owner->disconnectsNow(), 0);
}

TEST_F(MITMProcessorTest, AGoneOwnerMakesEveryCallANoOp) {
    use({R"(url:/path - reject)"});
    make();
    owner.reset();
    EXPECT_EQ(client(kGet), "");
    server(kOK);
    EXPECT_FALSE(processor->upstreamDidClose());
}

}  // namespace
