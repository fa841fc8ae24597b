#include "QVHTTPStreamScanner.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Feeds one piece and checks the answer's kind.
void feed(QVHTTPStreamScanner& s, std::string_view piece, const char* expectType) {
    auto r = s.input(bytes(piece));
    if (!expectType) {
        EXPECT_FALSE(r) << piece;
        return;
    }
    ASSERT_TRUE(r) << piece << " reason: " << s.lastErrorReason;
    EXPECT_EQ(r->type, expectType);
    if (r->type == std::string("content")) {
        EXPECT_EQ(r->content, bytes(piece));
    }
}

TEST(QVHTTPStreamScanner, BodilessRequestEndsTheScan) {
    QVHTTPStreamScanner s;
    feed(s, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "header");
    EXPECT_EQ(s.nextAction, QVHTTPScanActionHeaderOnly);
    ASSERT_TRUE(s.currentHeader);
    EXPECT_EQ(s.currentHeader->host, "a");
    feed(s, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr);
    EXPECT_EQ(s.lastErrorReason, "");
}

TEST(QVHTTPStreamScanner, ContentLengthBodiesFollowOneAnother) {
    QVHTTPStreamScanner s;
    feed(s, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "header");
    EXPECT_EQ(s.nextAction, QVHTTPScanActionReadBody);
    EXPECT_EQ(s.readCount, 5);
    feed(s, "abc", "content");
    EXPECT_EQ(s.readCount, 2);
    feed(s, "de", "content");
    EXPECT_EQ(s.nextAction, QVHTTPScanActionReadHeader);
    // A later request: no method rule, another host is only logged.
    feed(s, "PUT /y HTTP/1.1\r\nHost: b\r\n\r\n", "header");
    EXPECT_EQ(s.nextAction, QVHTTPScanActionHeaderOnly);
    EXPECT_EQ(s.currentHeader->host, "b");
}

TEST(QVHTTPStreamScanner, Refusals) {
    struct Case {
        std::vector<std::string> pieces;
        std::string reason;
        int64_t status = 400;
    };
    const std::string chunkedHead =
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {{"garbage\r\n\r\n"}, "invalid HTTP header: malformed request line"},
        // What RFC 9112 refuses in a head (the head model alone reads it).
        {{"GET / HTTX/9.9\r\nHost: a\r\n\r\n"}, "invalid HTTP header: malformed HTTP version"},
        {{"GET / HTTP/1.10\r\nHost: a\r\n\r\n"}, "invalid HTTP header: malformed HTTP version"},
        {{"GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
         "invalid HTTP header: unsupported HTTP version",
         505},
        {{"GET  / HTTP/1.1\r\nHost: a\r\n\r\n"}, "invalid HTTP header: malformed request line"},
        {{"G(T / HTTP/1.1\r\nHost: a\r\n\r\n"}, "invalid HTTP header: malformed request method"},
        {{"GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n"},
         "invalid HTTP header: control character in the request target"},
        {{"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  folded\r\n\r\n"},
         "invalid HTTP header: obsolete line folding"},
        {{"GET / HTTP/1.1\r\nHost: a\r\nX-A : 1\r\n\r\n"},
         "invalid HTTP header: malformed field name"},
        {{"GET / HTTP/1.1\r\nHost: a\r\nX\x01A: 1\r\n\r\n"},
         "invalid HTTP header: malformed field name"},
        {{"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\x7f\r\n\r\n"},
         "invalid HTTP header: control character in a field value"},
        {{"GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n"},
         "invalid HTTP header: field line without a colon"},
        {{"GET / HTTP/1.1\r\nHost: a\nX-A: 1\r\n\r\n"},
         "invalid HTTP header: bare CR or LF in the request head"},
        // Framing two readers could read two ways.
        {{"GET http://a/ HTTP/1.1\r\nX-A: 1\r\n\r\n"},
         "ambiguous HTTP framing: HTTP/1.1 request without a Host field"},
        {{"GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
         "ambiguous HTTP framing: more than one Host field"},
        // An origin-form target names no host: the head model wants one Host.
        {{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}, "invalid HTTP header"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n"},
         "ambiguous HTTP framing: both Transfer-Encoding and Content-Length"},
        {{"PATCH / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"},
         "ambiguous HTTP framing: final transfer coding is not chunked"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
         "ambiguous HTTP framing: final transfer coding is not chunked"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
          "Transfer-Encoding: chunked\r\n\r\n"},
         "ambiguous HTTP framing: chunked applied more than once"},
        {{"POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"},
         "ambiguous HTTP framing: Transfer-Encoding in HTTP/1.0"},
        {{"POST /x HTTP/1.1\r\nHost: a\r\n\r\n"},
         "request body method without Content-Length or Transfer-Encoding"},
        {{"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
         "invalid Content-Length"},
        {{"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "abcdef"},
         "unexpected HTTP body length: -1"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n"},
         "invalid chunk size: zz"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\n", "ab", "xy"},
         "invalid HTTP chunk data terminator"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\n", "abc"},
         "unexpected HTTP chunk length: -1"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", " \r\n"},
         "empty chunk size line"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "\xff\r\n"},
         "invalid chunk size line encoding"},
        {{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "1 2\r\n"},
         "invalid chunk size: 1 2"},
        {{chunkedHead, "0x5\r\n"}, "invalid chunk size: 0x5"},
        {{chunkedHead, " 5\r\n"}, "invalid chunk size: 5"},
        {{chunkedHead, "+5\r\n"}, "invalid chunk size: +5"},
        {{chunkedHead, "8000000000000000\r\n"},
         "HTTP chunk size exceeds the supported request body length",
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        QVHTTPStreamScanner s;
        for (size_t i = 0; i + 1 < c.pieces.size(); ++i) ASSERT_TRUE(s.input(bytes(c.pieces[i])));
        EXPECT_FALSE(s.input(bytes(c.pieces.back())));
        EXPECT_EQ(s.nextAction, QVHTTPScanActionError);
        EXPECT_EQ(s.lastErrorReason, c.reason);
        EXPECT_EQ(s.lastErrorStatusCode, c.status);
        EXPECT_FALSE(s.input(bytes("anything")));
        EXPECT_EQ(s.lastErrorReason, "");  // cleared by the next input
    }
}

TEST(QVHTTPStreamScanner, MethodRuleAndZeroLengths) {
    for (const char* head :
         {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
          "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", "GET http://a/ HTTP/1.0\r\n\r\n"}) {
        QVHTTPStreamScanner s;
        feed(s, head, "header");
        EXPECT_EQ(s.nextAction, QVHTTPScanActionHeaderOnly) << head;
    }
}

TEST(QVHTTPStreamScanner, ChunkedFramingAndTrailers) {
    QVHTTPStreamScanner s;
    feed(s, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "header");
    EXPECT_EQ(s.readCount, -1);
    feed(s, "4\r\n", "content");
    EXPECT_EQ(s.readCount, 4);
    EXPECT_TRUE(s.readingChunkData);
    feed(s, "Wiki", "content");
    EXPECT_EQ(s.readCount, 2);
    EXPECT_TRUE(s.readingChunkDataTerminator);
    feed(s, "\r\n", "content");
    EXPECT_EQ(s.readCount, -1);
    feed(s, "0\r\n", "content");
    EXPECT_EQ(s.readCount, -1);
    feed(s, "X-Trailer: 1\r\n", "content");
    EXPECT_EQ(s.readCount, -1);
    EXPECT_EQ(s.nextAction, QVHTTPScanActionReadBody);
    feed(s, "\r\n", "content");
    EXPECT_EQ(s.nextAction, QVHTTPScanActionReadHeader);
    EXPECT_EQ(s.readCount, 0);
}

TEST(QVHTTPStreamScanner, ChunkSizeLines) {
    struct Case {
        const char* line;
        int64_t size;  // -1: refused
        bool overflow;
    };
    const Case cases[] = {
        {"1A;name=value\r\n", 26, false},
        {"1a \t;name\r\n", 26, false},
        {"a \r\n", 10, false},
        {"7fffffffffffffff\r\n", INT64_MAX, false},
        {"8000000000000000\r\n", -1, true},
        {"1000000000000000000000\r\n", -1, true},
        // Only plain hexadecimal digits at the start of the line.
        {"0x1A\r\n", -1, false},
        {"  a \r\n", -1, false},
        {"0X\r\n", -1, false},
        {"-1\r\n", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        QVHTTPStreamScanner s;
        ASSERT_TRUE(
            s.input(bytes("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")));
        auto r = s.input(bytes(c.line));
        EXPECT_EQ(r.has_value(), c.size >= 0);
        EXPECT_EQ(s.requestBodyLengthOverflow, c.overflow);
        if (c.size > 0) {
            EXPECT_EQ(s.readCount, c.size);
        }
    }
}

TEST(QVHTTPStreamScanner, ConnectStreamIsOpaque) {
    QVHTTPStreamScanner s;
    feed(s, "CONNECT origin:443 HTTP/1.1\r\n\r\n", "header");
    EXPECT_TRUE(s.isConnect);
    EXPECT_EQ(s.nextAction, QVHTTPScanActionReadBody);
    EXPECT_EQ(s.readCount, -1);
    for (int i = 0; i < 3; ++i) feed(s, "\x16\x03\x01 tls bytes", "content");
    EXPECT_EQ(s.nextAction, QVHTTPScanActionReadBody);
    EXPECT_EQ(s.readCount, -1);
    EXPECT_LT(s.remainContentLength, -1);
}

}  // namespace
