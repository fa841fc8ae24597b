#include "QVUtilsDownload.h"

#include <gtest/gtest.h>

#include "HTTPTestPeers.h"

namespace {

using namespace httptest;

struct TextResult {
    bool ok = false;
    std::optional<std::string> text;
    bool tooLarge = false;
    bool finished = false;
};

TextResult downloadText(const std::optional<std::string>& url, uint64_t maximum) {
    auto promise = std::make_shared<std::promise<TextResult>>();
    auto future = promise->get_future();
    QVUtilsDownload::downloadContent(url, maximum,
                                     [promise](bool ok, std::optional<std::string> t, bool big) {
                                         promise->set_value({ok, std::move(t), big, true});
                                     });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return future.get();
}

size_t leftoverDownloads() {
    const char* t = std::getenv("TMPDIR");
    std::string folder = (t && *t) ? t : "/tmp";
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with("qv-download-")) ++n;
    return n;
}

TEST(QVUtilsDownload, TextDataAndFile) {
    auto server = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
    size_t before = leftoverDownloads();
    auto r = downloadText(local(server->port(), "/x"), 0);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "hello world");
    EXPECT_FALSE(r.tooLarge);

    auto promise = std::make_shared<std::promise<std::optional<Bytes>>>();
    QVUtilsDownload::downloadContentData(local(server->port()), [promise](bool ok, auto data) {
        promise->set_value(ok ? data : std::nullopt);
    });
    auto data = promise->get_future().get();
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), "hello world");
    EXPECT_EQ(leftoverDownloads(), before);

    auto filePromise = std::make_shared<std::promise<std::optional<std::string>>>();
    QVUtilsDownload::downloadContentFile(local(server->port()), [filePromise](bool ok, auto path) {
        filePromise->set_value(ok ? path : std::nullopt);
    });
    auto path = filePromise->get_future().get();
    ASSERT_TRUE(path);
    EXPECT_NE(path->find("/qv-download-"), std::string::npos);
    EXPECT_EQ(sockettest::readFile(*path), "hello world");
    std::filesystem::remove(*path);
}

TEST(QVUtilsDownload, FailuresAndTooLarge) {
    auto bad = downloadText(std::string("/just/a/path"), 0);
    ASSERT_TRUE(bad.finished);
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.text);
    EXPECT_FALSE(downloadText(std::nullopt, 0).ok);

    auto big = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n");
    auto capped = downloadText(local(big->port()), 1000);
    EXPECT_FALSE(capped.ok);
    EXPECT_TRUE(capped.tooLarge);
    // Without a maximum of its own the caller is never told "too large".
    auto huge = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 70000000\r\n\r\n");
    auto defaultCap = downloadText(local(huge->port()), 0);
    EXPECT_FALSE(defaultCap.ok);
    EXPECT_FALSE(defaultCap.tooLarge);
    // 100 MiB is held to 64 MiB.
    auto reduced = downloadText(local(huge->port()), 100 << 20);
    EXPECT_FALSE(reduced.ok);
    EXPECT_TRUE(reduced.tooLarge);

    auto notFound = scriptedServer("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    auto page = downloadText(local(notFound->port()), 0);
    EXPECT_FALSE(page.ok);
    EXPECT_FALSE(page.text);

    auto binary = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xff\xfe");
    EXPECT_FALSE(downloadText(local(binary->port()), 0).ok);
}

TEST(QVUtilsDownload, AdmissionGate) {
    // Every connection waits until released, so four downloads stay running.
    std::atomic<bool> release{false};
    sockettest::TCPServer server([&](int fd) {
        readRequest(fd);
        sockettest::waitUntil([&] { return release.load(); }, std::chrono::milliseconds(8000));
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    // Completions run on pool threads and may still be returning when the
    // test has seen the last count: they share the counters, not the stack.
    struct Counts {
        std::atomic<int> succeeded{0}, refused{0};
    };
    auto counts = std::make_shared<Counts>();
    std::atomic<int>& succeeded = counts->succeeded;
    std::atomic<int>& refused = counts->refused;
    auto start = [&] {
        QVUtilsDownload::downloadContent(local(server.port()),
                                         [counts](bool ok, std::optional<std::string>) {
                                             (ok ? counts->succeeded : counts->refused)++;
                                         });
    };
    for (int i = 0; i < 36; ++i) start();
    ASSERT_TRUE(sockettest::waitUntil([&] { return server.accepted() == 4; }));
    EXPECT_EQ(QVUtilsDownload::runningDownloadCount(), 4u);
    EXPECT_EQ(QVUtilsDownload::waitingDownloadCount(), 32u);
    start();  // the 37th finds 32 waiting
    ASSERT_TRUE(sockettest::waitUntil([&] { return refused.load() == 1; }));
    usleep(100000);
    EXPECT_EQ(server.accepted(), 4);
    release = true;
    ASSERT_TRUE(sockettest::waitUntil([&] { return succeeded.load() == 36; },
                                      std::chrono::milliseconds(15000)));
    EXPECT_EQ(refused.load(), 1);
    EXPECT_TRUE(sockettest::waitUntil([] { return QVUtilsDownload::runningDownloadCount() == 0; }));
    EXPECT_EQ(QVUtilsDownload::waitingDownloadCount(), 0u);
}

}  // namespace
