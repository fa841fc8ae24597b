#include <gtest/gtest.h>

#include "HTTPTestPeers.h"
#include "QVGZIPUtils.h"
#include "QVURLSession.h"

namespace {

using namespace httptest;

struct DownloadResult {
    std::optional<QVURL> location;
    std::shared_ptr<QVHTTPURLResponse> response;
    std::optional<QVError> error;
    bool finished = false;
};

std::shared_ptr<QVURLSessionDataTask> makeDownload(
    const std::string& url, const QVURL& destination, uint64_t cap,
    const std::shared_ptr<std::promise<DownloadResult>>& promise, double timeout = 5) {
    return QVURLSession::downloadTaskWithRequest(
        get(url), timeout, cap, destination,
        [promise](std::optional<QVURL> location, std::shared_ptr<QVHTTPURLResponse> response,
                  std::optional<QVError> error) {
            promise->set_value({std::move(location), std::move(response), std::move(error), true});
        });
}

DownloadResult download(const std::string& url, const QVURL& destination, uint64_t cap = 0,
                        double timeout = 5) {
    auto promise = std::make_shared<std::promise<DownloadResult>>();
    auto future = promise->get_future();
    makeDownload(url, destination, cap, promise, timeout)->resume();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return future.get();
}

// Files in the folder other than `keep`.
std::vector<std::string> strayFiles(const std::string& folder, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename() != keep) out.push_back(e.path().filename());
    return out;
}

class DownloadTest : public ::testing::Test {
protected:
    sockettest::TempDir dir;
    std::string destPath() const { return dir.file("dest.bin"); }
    QVURL dest() const { return QVURL::fileURLWithPath(destPath()); }
    void writeOld() const { std::ofstream(destPath(), std::ios::binary) << "old content"; }
    std::string readDest() const { return sockettest::readFile(destPath()); }
};

TEST_F(DownloadTest, InstallsTheWholeBodyAtomically) {
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 % 251);
    auto server = scriptedServer(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    writeOld();
    auto r = download(local(server->port()), dest());
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_TRUE(r.location);
    EXPECT_EQ(*r.location, dest());
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, 200);
    EXPECT_TRUE(readDest() == body);
    EXPECT_TRUE(strayFiles(dir.path(), "dest.bin").empty());
}

TEST_F(DownloadTest, FailuresLeaveTheOldFile) {
    struct Case {
        const char* name;
        std::string answer;
        uint64_t cap;
        std::string error;
    };
    const Case cases[] = {
        {"interrupted",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'n'), 0,
         "truncated Content-Length response"},
        {"over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'c'), 1000,
         "response exceeds maximum size"},
        {"broken chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nxyz\r\n", 0,
         "invalid chunk size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeOld();
        auto server = scriptedServer(c.answer);
        auto r = download(local(server->port()), dest(), c.cap);
        ASSERT_TRUE(r.finished);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message, c.error);
        EXPECT_FALSE(r.location);
        EXPECT_EQ(readDest(), "old content");
        // The staging file goes on the task's file queue, right after the report.
        EXPECT_TRUE(
            sockettest::waitUntil([&] { return strayFiles(dir.path(), "dest.bin").empty(); }));
    }
}

TEST_F(DownloadTest, CancelHalfway) {
    writeOld();
    auto server = std::make_unique<sockettest::TCPServer>([](int fd) {
        readRequest(fd);
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(20000, 'h'));
        waitForClose(fd);
    });
    auto promise = std::make_shared<std::promise<DownloadResult>>();
    auto future = promise->get_future();
    auto task = makeDownload(local(server->port()), dest(), 0, promise);
    task->resume();
    ASSERT_TRUE(
        sockettest::waitUntil([&] { return strayFiles(dir.path(), "dest.bin").size() == 1; }));
    usleep(100000);  // let some of the body reach the staging file
    task->cancel();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto r = future.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, -999);
    EXPECT_EQ(readDest(), "old content");
    EXPECT_TRUE(sockettest::waitUntil([&] { return strayFiles(dir.path(), "dest.bin").empty(); }));
}

TEST_F(DownloadTest, NotModifiedAndEmptyBodies) {
    auto notModified = scriptedServer("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n");
    writeOld();
    auto kept = download(local(notModified->port()), dest());
    ASSERT_FALSE(kept.error) << kept.error->message;
    EXPECT_EQ(kept.response->statusCode, 304);
    EXPECT_EQ(readDest(), "old content");
    EXPECT_TRUE(strayFiles(dir.path(), "dest.bin").empty());

    std::filesystem::remove(destPath());
    auto missing = download(local(notModified->port()), dest());
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, -1008);
    EXPECT_EQ(missing.error->message, "download received 304 without an existing destination");
    EXPECT_FALSE(std::filesystem::exists(destPath()));

    auto noContent = scriptedServer("HTTP/1.1 204 No Content\r\n\r\n");
    auto empty = download(local(noContent->port()), dest());
    ASSERT_FALSE(empty.error) << empty.error->message;
    EXPECT_TRUE(std::filesystem::exists(destPath()));
    EXPECT_EQ(std::filesystem::file_size(destPath()), 0u);
}

TEST_F(DownloadTest, DestinationChecksComeFirst) {
    auto server = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    auto noFolder =
        download(local(server->port()), QVURL::fileURLWithPath(dir.file("missing/dest.bin")));
    ASSERT_TRUE(noFolder.error);
    EXPECT_EQ(noFolder.error->code, -3000);
    EXPECT_EQ(noFolder.error->message, "failed to create download destination");
    auto web = download(local(server->port()), QVURL::URLWithString("http://a.example/x").value());
    ASSERT_TRUE(web.error);
    EXPECT_EQ(web.error->message, "download destination must be a file URL");
    EXPECT_EQ(server->accepted(), 0);
}

// ---- Against nginx: plain and TLS ----------------------------------------------

class NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Nginx::available() || !sockettest::opensslAvailable()) return;
        pki_ = new sockettest::TestPKI();
        if (pki_->ok) nginx_ = new Nginx(*pki_);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete pki_;
        nginx_ = nullptr;
        pki_ = nullptr;
    }
    void SetUp() override {
        if (!nginx_ || !nginx_->ready()) GTEST_SKIP() << "nginx could not be started";
    }
    static std::string url(bool tls, const std::string& path) {
        return (tls ? "https://127.0.0.1:" + std::to_string(nginx_->tlsPort())
                    : "http://127.0.0.1:" + std::to_string(nginx_->port())) +
               path;
    }
    static sockettest::TestPKI* pki_;
    static Nginx* nginx_;
};
sockettest::TestPKI* NginxTest::pki_ = nullptr;
Nginx* NginxTest::nginx_ = nullptr;

TEST_F(NginxTest, PlainAndTLS) {
    std::string content(300000, 'q');
    nginx_->put("file.bin", content);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto r = fetch(get(url(tls, "/file.bin")), 5, 0, nullptr,
                       [](QVURLSessionDataTask& t) { t.setSkipCertVerify(true); });
        ASSERT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(r.response->statusCode, 200);
        EXPECT_EQ(r.response->valueForHTTPHeaderField("content-length"), "300000");
        EXPECT_TRUE(text(*r.data) == content);

        auto head = get(url(tls, "/file.bin"));
        head.HTTPMethod = "HEAD";
        auto h =
            fetch(head, 5, 0, nullptr, [](QVURLSessionDataTask& t) { t.setSkipCertVerify(true); });
        ASSERT_FALSE(h.error) << h.error->message;
        EXPECT_TRUE(h.data->empty());

        auto missing = fetch(get(url(tls, "/none")), 5, 0, nullptr,
                             [](QVURLSessionDataTask& t) { t.setSkipCertVerify(true); });
        ASSERT_FALSE(missing.error);
        EXPECT_EQ(missing.response->statusCode, 404);
    }
    // Certificates are checked unless told otherwise: the test CA is not trusted.
    auto strict = fetch(get(url(true, "/file.bin")));
    EXPECT_TRUE(strict.error);
}

TEST_F(NginxTest, ChunkedGzipBody) {
    std::string content;
    for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
    nginx_->put("words.txt", content);
    auto request = get(url(false, "/words.txt"));
    request.setValue("gzip", "Accept-Encoding");
    auto r = fetch(request);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.response->valueForHTTPHeaderField("Transfer-Encoding"), "chunked");
    auto plain = QVGZIPUtils::gunzippedData(*r.data);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(text(*plain) == content);
}

TEST_F(NginxTest, DownloadAndConditionalRefresh) {
    sockettest::TempDir dir;
    std::string content(1 << 20, 'd');
    nginx_->put("big.bin", content);
    QVURL dest = QVURL::fileURLWithPath(dir.file("big.bin"));
    auto r = download(url(true, "/big.bin"), dest, 2 << 20, 5);
    // The download API has no skip-verify switch: a TLS download needs a
    // trusted certificate, so the plain listener carries this one.
    if (r.error) r = download(url(false, "/big.bin"), dest);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_TRUE(sockettest::readFile(dir.file("big.bin")) == content);
    auto etag = r.response->valueForHTTPHeaderField("ETag");
    ASSERT_TRUE(etag);

    auto conditional = get(url(false, "/big.bin"));
    conditional.setValue(*etag, "If-None-Match");
    auto promise = std::make_shared<std::promise<DownloadResult>>();
    auto future = promise->get_future();
    QVURLSession::downloadTaskWithRequest(
        conditional, 5, 0, dest,
        [promise](std::optional<QVURL> l, std::shared_ptr<QVHTTPURLResponse> resp,
                  std::optional<QVError> e) {
            promise->set_value({l, resp, e, true});
        })
        ->resume();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto again = future.get();
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_EQ(again.response->statusCode, 304);
    EXPECT_TRUE(sockettest::readFile(dir.file("big.bin")) == content);
}

}  // namespace
