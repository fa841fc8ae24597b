#include "QVHTTPResponse.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Recorder : QVHTTPResponseDelegate {
    std::vector<std::string> dumps;
    void dumpData(std::span<const uint8_t> data, QVHTTPResponse*) override {
        dumps.emplace_back(data.begin(), data.end());
    }
};

TEST(QVHTTPResponseReader, PlainModeFindsTheHeadOnce) {
    auto rec = std::make_shared<Recorder>();
    QVHTTPResponse r;
    r.delegate = rec;
    r.shouldDump = true;
    std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";
    r.addData(bytes(first));
    ASSERT_TRUE(r.header);
    EXPECT_TRUE(r.headDataEnd);
    EXPECT_EQ(r.header->code, 200);
    EXPECT_FALSE(r.readToLast);
    std::string second = "cd\r\n\r\nHTTP/1.1 404 x\r\n\r\n";
    r.addData(bytes(second));
    EXPECT_EQ(r.header->code, 200);
    EXPECT_EQ(r.header->contentLength(), 10);
    EXPECT_EQ(rec->dumps, (std::vector<std::string>{first, second}));
}

TEST(QVHTTPResponseReader, FirstResponseAfterInterim) {
    auto rec = std::make_shared<Recorder>();
    QVHTTPResponse r;
    r.delegate = rec;
    r.shouldDump = true;
    r.stopsAtFirstResponse = true;
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string final200 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    r.addData(bytes(interim + final200 + "extra"));
    EXPECT_EQ(r.interimLength, interim.size());
    EXPECT_EQ(r.firstResponseLength, interim.size() + final200.size());
    ASSERT_TRUE(r.header);
    EXPECT_EQ(r.header->code, 200);
    EXPECT_TRUE(r.readToLast);
    EXPECT_EQ(rec->dumps, (std::vector<std::string>{interim, final200}));
    r.addData(bytes("more"));
    EXPECT_EQ(r.firstResponseLength, 0u);
    EXPECT_EQ(rec->dumps.size(), 2u);
}

TEST(QVHTTPResponseReader, HeadResponsesEndAtTheBlankLine) {
    QVHTTPResponse r;
    r.stopsAtFirstResponse = true;
    r.answersHEAD = true;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    r.addData(bytes(head + "next"));
    EXPECT_EQ(r.firstResponseLength, head.size());
    EXPECT_TRUE(r.readToLast);
}

TEST(QVHTTPResponseReader, ProtocolSwitchPassesEverything) {
    QVHTTPResponse r;
    r.stopsAtFirstResponse = true;
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    r.addData(bytes(head + "\x81\x02hi"));
    EXPECT_TRUE(r.switchedProtocols);
    EXPECT_EQ(r.firstResponseLength, head.size() + 4);
    r.addData(bytes("frames"));
    EXPECT_EQ(r.firstResponseLength, 6u);
}

TEST(QVHTTPResponseReader, CompletedStates) {
    auto completed = [](std::string_view text) {
        QVHTTPResponse r;
        r.addData(bytes(text));
        return r.completed();
    };
    EXPECT_EQ(completed("HTTP/1.1 204 No Content\r\n\r\n"), 1u);
    EXPECT_EQ(completed("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"), 1u);
    EXPECT_EQ(completed("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nab"),
              0u);
    EXPECT_EQ(completed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"), 3u);
    EXPECT_EQ(completed("not http at all\r\n\r\n"), 3u);
}

TEST(QVHTTPResponseReader, TLSContentIsOnlyDumped) {
    auto rec = std::make_shared<Recorder>();
    QVHTTPResponse r;
    r.delegate = rec;
    r.shouldDump = true;
    r.addData(bytes("HTTP/1.1 200 OK\r\n\r\n"), true);
    EXPECT_FALSE(r.header);
    EXPECT_FALSE(r.headDataEnd);
    EXPECT_EQ(rec->dumps.size(), 1u);
}

TEST(QVHTTPResponseReader, CloseDelimitedNeverEndsFirstResponse) {
    QVHTTPResponse r;
    r.stopsAtFirstResponse = true;
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    r.addData(bytes(head + "body"));
    EXPECT_EQ(r.firstResponseLength, head.size() + 4);
    r.addData(bytes("more body"));
    EXPECT_EQ(r.firstResponseLength, 9u);
    EXPECT_FALSE(r.readToLast);
}

TEST(QVHTTPResponseReader, ParserFailureIsIgnored) {
    QVHTTPResponse r;
    r.stopsAtFirstResponse = true;
    r.addData(bytes("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"));
    EXPECT_FALSE(r.readToLast);
    r.addData(bytes("again"));
    EXPECT_EQ(r.firstResponseLength, 5u);
}

}  // namespace
