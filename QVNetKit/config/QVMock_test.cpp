#include "QVMock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ConfigTestTempDir.h"
#include "QVHTTPHeader.h"

TEST(QVMock, LineForms) {
    auto text = QVLine::createWithString<QVMock>(
        "^http://a/x$ data-type=text data=\"hello-{{method}}\" status-code=204 delay=5");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->statusCode, 204);
    EXPECT_EQ(std::string(text->content->begin(), text->content->end()), "hello-{{method}}");
    EXPECT_EQ(text->toString(),
              "^http://a/x data-type=text data=\"hello-{{method}}\" status-code=204");

    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/ status-code=100"));
    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/ status-code=abc"));
    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/"));
    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/ data-type=yaml"));
    auto commented = QVLine::createWithString<QVMock>("^http://a/ # only a note");
    ASSERT_TRUE(commented);
    EXPECT_EQ(commented->comment, "only a note");

    auto headers =
        QVLine::createWithString<QVMock>("^http://a/ data=/tmp/b.json header=\"X-A:1|X-B: 2\"");
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->contentPath, "/tmp/b.json");
    ASSERT_TRUE(headers->header);
    EXPECT_EQ(*headers->header,
              (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"X-B", "2"}}));
    auto again = QVLine::createWithString<QVMock>(headers->toString());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header, headers->header);
    EXPECT_EQ(again->contentPath, headers->contentPath);

    auto gif = QVLine::createWithString<QVMock>("^http://a/ data-type=tiny-gif");
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->content->size(), 43u);
    auto b64 = QVLine::createWithString<QVMock>("^http://a/ data-type=base64 data=aGk");
    ASSERT_TRUE(b64);
    EXPECT_EQ(std::string(b64->content->begin(), b64->content->end()), "hi");
    EXPECT_EQ(b64->toString(), "^http://a/ base64=\"aGk=\"");
}

namespace {

std::shared_ptr<QVHTTPHeader> request(const std::string& headText) {
    auto head = QVHTTPHeader::initWithHeaderString(headText, false);
    EXPECT_TRUE(head) << headText;
    return head;
}

std::string answer(const std::string& lineText, const QVHTTPHeader& req,
                   std::shared_ptr<QVHTTPHeader>* head = nullptr) {
    auto line = QVLine::createWithString<QVMock>(lineText);
    EXPECT_TRUE(line) << lineText;
    if (!line) return "(refused)";
    auto data = line->mockDataWith(req, head);
    return data ? std::string(data->begin(), data->end()) : "(none)";
}

}  // namespace

TEST(QVMock, Responses) {
    // The callers put the absolute URL in the path.
    auto req = request("GET /x?y HTTP/1.1\r\nHost: a:8080\r\nUser-Agent: curl/8\r\n\r\n");
    ASSERT_TRUE(req);
    req->path = "http://a:8080/x?y";
    struct Case {
        const char* line;
        std::string expected;
    } cases[] = {
        {"^http://a data-type=text data=hello-{{method}}-{{path}}",
         "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhello-GET-/x?y"},
        {"^http://a data-type=text data=\"{{url}}|{{host}}|{{ua}}|{{none}}\"",
         "HTTP/1.1 200 OK\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
         "http://a:8080/x?y|a|curl/8|{{none}}"},
        {"^http://a data-type=text status-code=204",
         "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"^http://a data-type=text data=x status-code=599",
         "HTTP/1.1 599 \r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
        {"^http://a base64=aGk status-code=404 header=\"Content-Type:text/plain|X-A: 1\"",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\nContent-Length: "
         "2\r\nConnection: close\r\n\r\nhi"},
        // The line's own Content-Length and Connection give way.
        {"^http://a data-type=text data=ab header=\"Content-Length:99|connection:keep-alive\"",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab"},
        {"^http://a data-type=tiny-gif",
         "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 43\r\nConnection: "
         "close\r\n\r\n" +
             std::string(QVMock::tinyGIF().begin(), QVMock::tinyGIF().end())},
        // A field spelt otherwise is still the same field: the line's comes later and wins.
        {"^http://a data-type=tiny-gif header=\"content-type:image/png\"",
         "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 43\r\nConnection: "
         "close\r\n\r\n" +
             std::string(QVMock::tinyGIF().begin(), QVMock::tinyGIF().end())},
        // A body that is not UTF-8 keeps its bytes, placeholders and all.
        {"^http://a base64=/3t7dXJsfX0=",
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n\xff{{url}}"},
        {"^http://a data-type=base64 data=a", "(none)"},  // does not decode
        {"^http://a data-type=text data=x base64=a", "(none)"},
        {"^http://a # only a note", "(none)"},
        {"^http://a data-type=file", "(none)"},
    };
    for (const auto& k : cases) EXPECT_EQ(answer(k.line, *req), k.expected) << k.line;

    auto noMethod = std::make_shared<QVHTTPHeader>();
    noMethod->path = "http://h/";
    EXPECT_EQ(answer("^http://h data-type=text data={{method}}{{path}}{{ua}}", *noMethod),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nGET/");

    std::shared_ptr<QVHTTPHeader> head;
    answer("^http://a data-type=text data=x status-code=418", *req, &head);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->isResponse);
    EXPECT_EQ(head->code, 418);
    EXPECT_EQ(head->headerForKey("Content-Length"), "1");
}

TEST(QVMock, FileBodies) {
    qv::test::TempDir dir;
    const std::string path = dir.write("body.json", "{\"u\":\"{{url}}\"}");
    auto req = request("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    auto line = QVLine::createWithString<QVMock>("^http://a/ data=\"" + path + "\"");
    ASSERT_TRUE(line && req);
    req->path = "http://a/x";
    auto first = line->mockDataWith(*req);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->begin(), first->end()),
              "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
              "{\"u\":\"http://a/x\"}");
    // Read afresh at each answer.
    dir.write("body.json", "new");
    auto second = line->mockDataWith(*req);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->end() - 3, second->end()), "new");
    // A missing file answers nothing.
    std::filesystem::remove(path);
    EXPECT_FALSE(line->mockDataWith(*req));

    // Bounded: a file past the bound, a folder, a FIFO and a device are
    // refused without being read whole (a FIFO without a writer would
    // otherwise block, /dev/zero never end).
    const std::string big = dir.path + "/big";
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(std::streamoff(QVMock::kMaxBodyBytes));
        out.put('x');
    }
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& p : {big, dir.path, fifo, std::string("/dev/zero")}) {
        auto refused =
            QVLine::createWithString<QVMock>("^http://a/ data-type=file data=\"" + p + "\"");
        ASSERT_TRUE(refused) << p;
        EXPECT_FALSE(refused->mockDataWith(*req)) << p;
    }
    // Exactly at the bound is served.
    std::filesystem::resize_file(big, QVMock::kMaxBodyBytes);
    auto atBound = QVLine::createWithString<QVMock>("^http://a/ data=\"" + big + "\"");
    auto served = atBound->mockDataWith(*req);
    ASSERT_TRUE(served);
    EXPECT_GT(served->size(), QVMock::kMaxBodyBytes);
}

TEST(QVMock, FilledPlaceholdersStayBounded) {
    // A body made of placeholders, each filled with a long URL from the request.
    std::vector<uint8_t> body;
    for (int i = 0; i < 20000; ++i) body.insert(body.end(), {'{', '{', 'u', 'r', 'l', '}', '}'});
    auto req = std::make_shared<QVHTTPHeader>();
    req->path = "http://a/" + std::string(1000, 'p');
    EXPECT_FALSE(QVMock::applyTemplateVariables(body, *req));
    req->path = "http://a/";
    auto filled = QVMock::applyTemplateVariables(body, *req);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->size(), 20000u * 9);
}

TEST(QVMock, CanHandleByTheAbsoluteURLInThePath) {
    auto line = QVLine::createWithString<QVMock>("^http://a/x data-type=text data=1");
    ASSERT_TRUE(line);
    auto req = request("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_FALSE(line->canHandleHTTPHeader(*req));
    req->path = "http://a/x";
    EXPECT_TRUE(line->canHandleHTTPHeader(*req));
}
