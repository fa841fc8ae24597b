#include "QVHTTPHeader.h"

#include <gtest/gtest.h>

#include "QVUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<QVHTTPHeader> req(std::string_view text) {
    return QVHTTPHeader::initWithHeaderString(text, false);
}
std::shared_ptr<QVHTTPHeader> resp(std::string_view text) {
    return QVHTTPHeader::initWithHeaderString(text, true);
}

// One row per request head: what the parser derives and what it writes back.
struct RequestCase {
    const char* name;
    std::string text;
    bool parses;
    std::string host;
    int64_t port;
    std::string path;
    bool connect;
    std::string written;  // empty: not checked
};

TEST(QVHTTPHeaderParse, RequestTable) {
    const RequestCase cases[] = {
        {"origin form", "GET /a?b HTTP/1.1\r\nHost: origin.example\r\n\r\n", true, "origin.example",
         80, "/a?b", false, "GET /a?b HTTP/1.1\r\nHost: origin.example\r\n\r\n"},
        {"absolute form to origin form",
         "GET http://origin.example/a?b HTTP/1.1\r\nHost: origin.example\r\n\r\n", true,
         "origin.example", 80, "/a?b", false, "GET /a?b HTTP/1.1\r\nHost: origin.example\r\n\r\n"},
        {"absolute form kept on 1.0",
         "GET http://origin.example/a?b HTTP/1.0\r\nHost: origin.example\r\n\r\n", true,
         "origin.example", 80, "http://origin.example/a?b", false, ""},
        {"absolute https without Host", "GET https://origin.example/ HTTP/1.1\r\n\r\n", true,
         "origin.example", 443, "https://origin.example/", false, ""},
        {"explicit :80 dropped",
         "GET http://origin.example:80/ HTTP/1.1\r\nHost: origin.example\r\n\r\n", true,
         "origin.example", 80, "/", false, ""},
        {"other port stays absolute",
         "GET http://origin.example:8080/ HTTP/1.1\r\nHost: origin.example\r\n\r\n", true,
         "origin.example", 8080, "http://origin.example:8080/", false, ""},
        {"host prefix ignores case", "GET http://a.example/x HTTP/1.1\r\nHost: A.EXAMPLE\r\n\r\n",
         true, "a.example", 80, "/x", false, ""},
        {"query right after host", "GET http://a.example?q=1 HTTP/1.1\r\nHost: a.example\r\n\r\n",
         true, "a.example", 80, "/?q=1", false, ""},
        {"host-like prefix of another host",
         "GET http://a.example.other/x HTTP/1.1\r\nHost: a.example\r\n\r\n", true,
         "a.example.other", 80, "http://a.example.other/x", false, ""},
        {"IPv6 Host with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", true, "::1", 8080,
         "/", false, ""},
        {"bare IPv6 Host", "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", true, "::1", 80, "/", false, ""},
        {"IPv6 absolute target", "GET http://[2001:db8::1]:8443/p HTTP/1.1\r\n\r\n", true,
         "2001:db8::1", 8443, "http://[2001:db8::1]:8443/p", false, ""},
        {"Host port out of range", "GET / HTTP/1.1\r\nHost: origin.example:99999\r\n\r\n", false,
         "", 0, "", false, ""},
        {"Host empty port", "GET / HTTP/1.1\r\nHost: origin.example:\r\n\r\n", false, "", 0, "",
         false, ""},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a.example\r\nhost: b.example\r\n\r\n", false,
         "", 0, "", false, ""},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", false, "", 0, "", false, ""},
        {"pattern fallback", "GET origin.example:8080/x HTTP/1.1\r\n\r\n", true, "origin.example",
         8080, "origin.example:8080/x", false, ""},
        {"scheme-relative target", "GET //cdn.example/x HTTP/1.1\r\n\r\n", true, "cdn.example", 80,
         "//cdn.example/x", false, ""},
        {"CONNECT", "CONNECT origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n\r\n", true,
         "origin.example", 443, "origin.example:443", true,
         "CONNECT origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n\r\n"},
        {"CONNECT IPv6", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", true, "2001:db8::1", 443,
         "[2001:db8::1]:443", true, ""},
        {"CONNECT lower-case method", "connect a.example:8443 HTTP/1.1\r\n\r\n", true, "a.example",
         8443, "a.example:8443", true, ""},
        {"CONNECT without port", "CONNECT origin.example HTTP/1.1\r\n\r\n", false, "", 0, "", false,
         ""},
        {"CONNECT port 0", "CONNECT origin.example:0 HTTP/1.1\r\n\r\n", false, "", 0, "", false,
         ""},
        {"CONNECT port 65536", "CONNECT origin.example:65536 HTTP/1.1\r\n\r\n", false, "", 0, "",
         false, ""},
        // Nothing to connect to: refused before any look-up of an empty name.
        {"CONNECT without host", "CONNECT :443 HTTP/1.1\r\n\r\n", false, "", 0, "", false, ""},
        {"CONNECT empty brackets", "CONNECT []:443 HTTP/1.1\r\n\r\n", false, "", 0, "", false,
         ""},
        {"CONNECT brackets around no address", "CONNECT [a.example]:443 HTTP/1.1\r\n\r\n",
         false, "", 0, "", false, ""},
        {"CONNECT brackets around garbage", "CONNECT [x:y]:443 HTTP/1.1\r\n\r\n", false, "", 0,
         "", false, ""},
        {"too few tokens", "GET /\r\nHost: a\r\n\r\n", false, "", 0, "", false, ""},
        {"empty", "", false, "", 0, "", false, ""},
        {"bare LF heads are one line", "GET / HTTP/1.1\nHost: a.example\n\n", false, "", 0, "",
         false, ""},
        {"extra words go to the version", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", true, "a", 80, "/",
         false, "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n"},
        {"bad lines skipped",
         "GET / HTTP/1.1\r\nno colon here\r\n\r\nHost: a\r\n: empty name\r\n\r\n", true, "a", 80,
         "/", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = req(c.text);
        ASSERT_EQ(h != nullptr, c.parses);
        if (!h) continue;
        EXPECT_EQ(h->host, c.host);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(h->path, c.path);
        EXPECT_EQ(h->isConnect, c.connect);
        EXPECT_EQ(h->SSL, c.connect);
        EXPECT_FALSE(h->isResponse);
        if (!c.written.empty()) {
            EXPECT_EQ(h->toString(), c.written);
        }
    }
}

TEST(QVHTTPHeaderParse, ResponseTable) {
    struct Case {
        std::string text;
        bool parses;
        int64_t code;
        std::string status;
        std::string version;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 200, "OK", "HTTP/1.1"},
        {"HTTP/1.1 200\r\n", true, 200, "", "HTTP/1.1"},
        {"HTTP/1.1 204 No Content\r\nX: y", true, 204, "No Content", "HTTP/1.1"},
        {"HTTP/1.0   404   Not   Found  \r\n", true, 404, "Not   Found", "HTTP/1.0"},
        {"HTTP/1.1 200x Odd\r\n", true, 200, "Odd", "HTTP/1.1"},
        {"HTTP/1.1 abc\r\n", true, 0, "", "HTTP/1.1"},
        {"HTTP/1.1\r\n", false, 0, "", ""},
        {"", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = resp(c.text);
        ASSERT_EQ(h != nullptr, c.parses);
        if (!h) continue;
        EXPECT_EQ(h->code, c.code);
        EXPECT_EQ(h->status, c.status);
        EXPECT_EQ(h->HTTPVersion, c.version);
        EXPECT_TRUE(h->isResponse);
    }
}

TEST(QVHTTPHeaderFields, DuplicatesCanonicalNamesAndWriteBack) {
    auto h = resp(
        "HTTP/1.1 200 OK\r\nx-a: 1\r\ncontent-type: text/plain\r\nX-A: 2\r\n"
        "www-authenticate: Basic\r\netag:   \"v\"\t\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headersForKey("x-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(h->headerForKey("X-A"), "1");
    EXPECT_EQ(h->headerForKey("Etag"), "\"v\"");
    EXPECT_TRUE(h->hasHeaderKey("WWW-AUTHENTICATE"));
    EXPECT_EQ(h->toString(),
              "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nContent-Type: text/plain\r\n"
              "Www-Authenticate: Basic\r\nEtag: \"v\"\r\n\r\n");
    EXPECT_EQ(h->allHeaders().at("X-A"), "1");
    EXPECT_EQ(h->headerFields().size(), 5u);

    EXPECT_EQ(QVHTTPHeader::canonicalName("content-TYPE"), "Content-Type");
    EXPECT_EQ(QVHTTPHeader::canonicalName("x_forwarded for"), "X_Forwarded For");
    EXPECT_EQ(QVHTTPHeader::canonicalName("Host "), "Host ");
    EXPECT_EQ(QVHTTPHeader::canonicalName("x-1a.b"), "X-1a.B");  // digits continue a word

    h->addHeader("3", "x-a");
    EXPECT_EQ(h->headersForKey("X-A"), (std::vector<std::string>{"3"}));
    h->addHeaderKeyMultiValue("X-a", "4");
    EXPECT_EQ(h->headersForKey("X-A"), (std::vector<std::string>{"3", "4"}));
    h->setHeaderValues({}, "x-a");
    EXPECT_FALSE(h->hasHeaderKey("X-A"));
    EXPECT_EQ(h->removeHeaderKey("etag"), "\"v\"");
    EXPECT_EQ(h->removeHeaderKey("etag"), std::nullopt);
}

TEST(QVHTTPHeaderFields, FoldedLinesAreNotContinuations) {
    auto h =
        req("GET / HTTP/1.1\r\nHost: a.example\r\nX-Long: part one\r\n  part two\r\n"
            "\tX-Tab: v\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headerForKey("X-Long"), "part one");
    // The indented line with a colon is a field of its own; it is not written
    // back indented, so the next reader does not fold it either.
    EXPECT_EQ(h->headerForKey("\tX-Tab"), "v");
    EXPECT_EQ(h->toString().find("\r\n\t"), std::string::npos);
    EXPECT_NE(h->toString().find("\r\nX-Tab: v\r\n"), std::string::npos);
}

TEST(QVHTTPHeaderFields, WrittenValuesCannotStartNewLines) {
    auto h = req("GET / HTTP/1.1\r\nHost: a.example\r\nX-Smuggle: a\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->hasHeaderKey("Content-Length"));
    EXPECT_EQ(h->toString(),
              "GET / HTTP/1.1\r\nHost: a.example\r\nX-Smuggle: a Content-Length: 5\r\n\r\n");
}

TEST(QVHTTPHeaderCredentials, BasicProxyAuthorization) {
    auto head = [](const std::string& value) {
        return req("CONNECT a.example:443 HTTP/1.1\r\nProxy-Authorization: " + value + "\r\n\r\n");
    };
    auto h = head("Basic " + QVUtils::base64Encode("user:pa:ss"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->username, "user");
    EXPECT_EQ(h->password, "pa:ss");
    EXPECT_TRUE(h->hasHeaderKey("proxy-authorization"));

    h = head("BASIC " + QVUtils::base64Encode("u:"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->username, "u");
    EXPECT_EQ(h->password, "");

    for (std::string bad : std::vector<std::string>{
             "Bearer " + QVUtils::base64Encode("u:p"), "Basic " + QVUtils::base64Encode("nocolon"),
             "Basic " + QVUtils::base64Encode("u:p\rX"), "Basic", "Basic a b",
             "Basic " + std::string("\xff\xfe")}) {
        SCOPED_TRACE(bad);
        h = head(bad);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->username, "");
        EXPECT_EQ(h->password, "");
    }

    // A later readable field wins; NUL and LF vanish from the decoded text.
    h = req("CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic " + QVUtils::base64Encode("a:b") +
            "\r\nProxy-Authorization: Basic " + QVUtils::base64Encode(std::string("c\0:d\n", 5)) +
            "\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->username, "c");
    EXPECT_EQ(h->password, "d");

    h->removeProxyHeader();
    EXPECT_FALSE(h->hasHeaderKey("Proxy-Authorization"));
}

TEST(QVHTTPHeaderReaders, ContentLength) {
    auto length = [](std::vector<std::string> values) {
        QVHTTPHeader h;
        h.setHeaderValues(values, "Content-Length");
        return h.contentLength();
    };
    EXPECT_EQ(length({"10", "10"}), 10);
    EXPECT_EQ(length({"10", "11"}), -1);
    EXPECT_EQ(length({"1e3"}), -1);
    EXPECT_EQ(length({"5, 5"}), -1);
    EXPECT_EQ(length({"-1"}), -1);
    EXPECT_EQ(length({""}), -1);
    EXPECT_EQ(length({}), -1);
    EXPECT_EQ(length({"99999999999999999999999"}), INT64_MAX);
    QVHTTPHeader h;
    h.isResponse = true;
    h.HTTPVersion = "HTTP/1.1";
    h.code = 200;
    h.status = "OK";
    h.setContentLength(0);
    EXPECT_EQ(h.toString(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(h.contentLength(), 0);
}

TEST(QVHTTPHeaderReaders, CodingsAndConnection) {
    QVHTTPHeader h;
    EXPECT_EQ(h.getTransferCoding(), QVHTTPTransferCodingNone);
    EXPECT_EQ(h.getContentCoding(), QVHTTPContentCodingNone);
    EXPECT_EQ(h.getConnection(), 0);
    h.addHeader("chunked", "Transfer-Encoding");
    EXPECT_TRUE(h.chunkedTransfer());
    h.addHeader("gzip, chunked", "Transfer-Encoding");
    EXPECT_TRUE(h.chunkedTransfer());
    h.addHeader("chunked, gzip", "Transfer-Encoding");
    EXPECT_EQ(h.getTransferCoding(), QVHTTPTransferCodingGzip);
    h.addHeader("identity", "Transfer-Encoding");
    EXPECT_EQ(h.getTransferCoding(), QVHTTPTransferCodingOther);

    h.addHeader("gzip, BR", "Content-Encoding");
    EXPECT_EQ(h.getContentCoding(), QVHTTPContentCodingBr);
    h.addHeader("x-custom", "Content-Encoding");
    EXPECT_EQ(h.getContentCoding(), QVHTTPContentCodingOther);

    h.addHeader("keep-alive, Upgrade", "Connection");
    EXPECT_EQ(h.getConnection(), 1);
    h.addMultiHeader("Close", "Connection");
    EXPECT_EQ(h.getConnection(), 0);
    h.pipeliningModify();
    EXPECT_EQ(h.headersForKey("Connection"), (std::vector<std::string>{"close"}));
    EXPECT_EQ(h.headerForKey("Keep-Alive"), "max=1");

    EXPECT_FALSE(h.acceptContentCoding(QVHTTPContentCodingGzip));
    h.addHeader("deflate, GZIP;q=0", "Accept-Encoding");
    EXPECT_TRUE(h.acceptContentCoding(QVHTTPContentCodingGzip));
    EXPECT_TRUE(h.acceptContentCoding(QVHTTPContentCodingDeflate));
    EXPECT_FALSE(h.acceptContentCoding(QVHTTPContentCodingBr));
    EXPECT_FALSE(h.acceptContentCoding(QVHTTPContentCodingNone));
    h.addHeader("*", "Accept-Encoding");
    EXPECT_TRUE(h.acceptContentCoding(QVHTTPContentCodingZstd));
}

TEST(QVHTTPHeaderEdits, StatusAndLengthFields) {
    auto h = resp("HTTP/1.1 200 Fine\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(h);
    h->replaceStatusCode(200);
    EXPECT_EQ(h->status, "Fine");
    h->removeLengthFieldsForAnswerStatus();
    EXPECT_TRUE(h->hasHeaderKey("Content-Length"));
    h->replaceStatusCode(404);
    EXPECT_EQ(h->status, "Not Found");
    h->replaceStatusCode(299);
    EXPECT_EQ(h->status, "");
    h->replaceStatusCode(304);
    h->removeLengthFieldsForAnswerStatus();
    EXPECT_FALSE(h->hasHeaderKey("Content-Length"));
    EXPECT_FALSE(h->hasHeaderKey("Transfer-Encoding"));
}

TEST(QVHTTPHeaderEdits, RelativePaths) {
    auto h = req("GET http://a.example:8080/x?y HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->relativePath(), "/x?y");
    h->path = "http://a.example?q";
    EXPECT_EQ(h->relativePath(), "/?q");
    h->path = "http://a.example";
    EXPECT_EQ(h->relativePath(), "/");
    h->path = "http://";
    EXPECT_EQ(h->relativePath(), "/");
    h->path = "a:/";
    EXPECT_EQ(h->relativePath(), "a:/");  // not an absolute URL
    h->path = "a://";
    EXPECT_EQ(h->relativePath(), "/");
    h->path = "http://a.example#frag";
    h->rewriteToRelativePath();
    EXPECT_EQ(h->path, "/#frag");
    h->path = "/already";
    h->rewriteToRelativePath();
    EXPECT_EQ(h->path, "/already");
}

TEST(QVHTTPHeaderHelpers, SchemeTestAndReasons) {
    EXPECT_TRUE(http_url_has_scheme("a://"));
    EXPECT_TRUE(http_url_has_scheme("svn+ssh://x"));
    EXPECT_FALSE(http_url_has_scheme("http:/x"));
    EXPECT_FALSE(http_url_has_scheme("1http://x"));
    EXPECT_FALSE(http_url_has_scheme("//host/x"));
    EXPECT_FALSE(http_url_has_scheme("ht\xc3\xa9p://x"));
    EXPECT_FALSE(http_url_has_scheme("http:"));
    EXPECT_EQ(http_reason_phrase(413), "Content Too Large");
    EXPECT_EQ(http_reason_phrase(511), "Network Authentication Required");
    for (int code : {306, 418, 509, 600, 0, -1}) EXPECT_EQ(http_reason_phrase(code), "");
}

TEST(QVHTTPHeaderHelpers, URLSplitter) {
    auto u = QVHTTPURL::initWithUrl("HTTP://origin.example:8080/x/y");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "HTTP");
    EXPECT_EQ(u->host, "origin.example");
    EXPECT_EQ(u->port, 8080);
    EXPECT_EQ(u->relativePath, "x/y");
    u = QVHTTPURL::initWithUrl("/index.html");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->host);
    EXPECT_EQ(u->relativePath, "index.html");
    EXPECT_FALSE(QVHTTPURL::initWithUrl("*"));
    EXPECT_FALSE(QVHTTPURL::initWithUrl("my-host.example/x"));
    u = QVHTTPURL::initWithUrl("");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->host);
    EXPECT_EQ(u->port, -1);
}

TEST(QVHTTPHeaderData, InvalidUTF8IsDroppedButRawKept) {
    std::string text =
        "HTTP/1.1 200 OK\r\nX-Bin: a\xff"
        "b\r\n\r\n";
    Bytes bytes(text.begin(), text.end());
    auto h = QVHTTPHeader::initWithHeaderData(bytes, true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headerForKey("X-Bin"), "ab");
    EXPECT_EQ(h->rawHeader, bytes);
    auto written = h->toData();
    EXPECT_EQ(std::string(written.begin(), written.end()), "HTTP/1.1 200 OK\r\nX-Bin: ab\r\n\r\n");
}

}  // namespace
