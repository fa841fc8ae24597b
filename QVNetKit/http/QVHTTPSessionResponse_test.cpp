#include "QVHTTPSessionResponse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "QVGZIPUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Splits a message into its head (with the blank line) and body.
std::pair<std::string, Bytes> split(const Bytes& message) {
    std::string all(message.begin(), message.end());
    auto end = all.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    return {all.substr(0, end + 4), Bytes(message.begin() + end + 4, message.end())};
}

std::shared_ptr<QVHTTPHeader> headOf(const Bytes& message) {
    return QVHTTPHeader::initWithHeaderString(split(message).first, true);
}

TEST(QVHTTPSessionResponse, PlainData) {
    auto r = QVHTTPSessionResponse::initWithData(Bytes{'a', 'b', 'c'}, "text/plain");
    auto msg = r->getData();
    auto [head, body] = split(msg);
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nServer: QVNetKit\r\nContent-Type: text/plain\r\n"
              "Content-Length: 3\r\n\r\n");
    EXPECT_EQ(std::string(body.begin(), body.end()), "abc");
    EXPECT_EQ(r->type(), QVHTTPSessionResponseTypeData);
}

TEST(QVHTTPSessionResponse, GzipBodiesAreTheStreamAlone) {
    auto r = QVHTTPSessionResponse::initWithString(std::string(1000, 'x'), "text/plain");
    r->setGzip(true);
    auto msg = r->getData();
    auto h = headOf(msg);
    auto body = split(msg).second;
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headerForKey("Content-Encoding"), "gzip");
    EXPECT_EQ(h->contentLength(), int64_t(body.size()));
    auto plain = QVGZIPUtils::gunzippedData(body);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, Bytes(1000, 'x'));

    auto empty = QVHTTPSessionResponse::initWithString("", "text/plain", 204, "No Content");
    empty->setGzip(true);
    auto m2 = empty->getData();
    EXPECT_EQ(headOf(m2)->headerForKey("Content-Encoding"), "gzip");
    EXPECT_EQ(headOf(m2)->contentLength(), 0);
    EXPECT_TRUE(split(m2).second.empty());
}

TEST(QVHTTPSessionResponse, PagesAndJSON) {
    auto missing = QVHTTPSessionResponse::initWithFilePath("/nonexistent/qv/file", "");
    auto m = missing->getData();
    auto h = headOf(m);
    EXPECT_EQ(h->code, 404);
    EXPECT_EQ(h->status, "Not Found");
    EXPECT_FALSE(h->hasHeaderKey("Content-Type"));
    auto pageBytes = split(m).second;
    std::string body(pageBytes.begin(), pageBytes.end());
    EXPECT_NE(body.find("404 Not Found"), std::string::npos);

    auto bad = QVHTTPSessionResponse::init502Page();
    EXPECT_EQ(bad->statusCode(), 502);
    EXPECT_EQ(bad->type(), QVHTTPSessionResponseTypeBadGatewayPage);

    auto none = QVHTTPSessionResponse::initWithJSONDictionary(nullptr, 200, "OK");
    auto b = split(none->getData()).second;
    EXPECT_EQ(std::string(b.begin(), b.end()), "{}");
    EXPECT_FALSE(none->jsonObject());

    nlohmann::json obj = {{"error", "x"}};
    auto js = QVHTTPSessionResponse::initWithJSONDictionary(&obj, 413, "Payload Too Large");
    EXPECT_EQ(js->statusCode(), 413);
    ASSERT_TRUE(js->jsonObject());
    EXPECT_EQ((*js->jsonObject())["error"], "x");
    EXPECT_EQ(headOf(js->getData())->headerForKey("Content-Type"), "application/json");

    nlohmann::json invalid = {{"k", std::string("\xff")}};
    auto broken = QVHTTPSessionResponse::initWithJSONDictionary(&invalid, 200, "OK");
    EXPECT_EQ(headOf(broken->getData())->contentLength(), 0);

    auto twice = QVHTTPSessionResponse::initWithString("x", "");
    twice->addHeader("1", "X-A");
    twice->addHeader("2", "x-a");
    EXPECT_EQ(twice->header->headersForKey("X-A"), (std::vector<std::string>{"2"}));
    EXPECT_FALSE(twice->header->hasHeaderKey("Content-Type"));
    EXPECT_FALSE(QVHTTPSessionResponse::initWithData(std::nullopt, "x")
                     ->header->hasHeaderKey("Content-Type"));
}

TEST(QVHTTPSessionResponse, FilesAndSlices) {
    char dir[] = "/tmp/qv-resp-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string png = std::string(dir) + "/a";
    std::ofstream(png, std::ios::binary) << "\x89PNG0123";  // 12 bytes with the next line
    {
        std::ofstream f(png, std::ios::binary | std::ios::app);
        f << "4567";
    }
    auto whole = QVHTTPSessionResponse::initWithFilePath(png, "");
    auto m = whole->getData();
    EXPECT_EQ(headOf(m)->headerForKey("Content-Type"), "image/png");
    EXPECT_EQ(split(m).second.size(), 12u);

    auto slice = QVHTTPSessionResponse::initWithFilePath(png, "application/octet-stream");
    slice->setFileByteRange({10, 5});
    auto s = slice->getData();
    EXPECT_EQ(headOf(s)->contentLength(), 2);
    auto sliceBody = split(s).second;
    EXPECT_EQ(std::string(sliceBody.begin(), sliceBody.end()), "67");

    std::string text = std::string(dir) + "/t";
    std::ofstream(text) << "plain words";
    EXPECT_FALSE(headOf(QVHTTPSessionResponse::initWithFilePath(text, "")->getData())
                     ->hasHeaderKey("Content-Type"));

    // A file that vanishes before the message is made gives an empty body.
    std::remove(text.c_str());
    auto gone = QVHTTPSessionResponse::initWithFilePath(png, "x/y");
    std::remove(png.c_str());
    auto g = gone->getData();
    EXPECT_EQ(headOf(g)->code, 200);
    EXPECT_EQ(headOf(g)->contentLength(), 0);
    rmdir(dir);
}

// File answers read regular files only and never through a final link: a
// file swapped for a link after a handler's checks serves nothing, and a
// FIFO neither blocks nor streams.
TEST(QVHTTPSessionResponse, FileAnswersReadOnlyRegularFilesNotLinks) {
    char dir[] = "/tmp/qv-resp-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string secret = std::string(dir) + "/secret";
    const std::string served = std::string(dir) + "/served";
    std::ofstream(secret) << "secret bytes";
    std::ofstream(served) << "served bytes";
    auto answer = QVHTTPSessionResponse::initWithFilePath(served, "application/octet-stream");
    std::remove(served.c_str());
    ASSERT_EQ(symlink(secret.c_str(), served.c_str()), 0);
    EXPECT_TRUE(split(answer->getData()).second.empty());

    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto fifoAnswer = QVHTTPSessionResponse::initWithFilePath(fifo, "application/octet-stream");
    EXPECT_EQ(fifoAnswer->type(), QVHTTPSessionResponseTypeFile);
    EXPECT_TRUE(split(fifoAnswer->getData()).second.empty());
    std::remove(fifo.c_str());
    std::remove(served.c_str());
    std::remove(secret.c_str());
    rmdir(dir);
}

}  // namespace
