#include "http_head.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVURL.h"

namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(HTTPHeadUtils, ForceConnectionClose) {
    auto in = bytes(
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nkeep-alive: timeout=5\r\n"
        "Content-Length: 2\r\n\r\nok");
    EXPECT_EQ(text(http_force_connection_close(in)),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
              "Keep-Alive: max=1\r\n\r\nok");
    auto noBlank = bytes("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n");
    EXPECT_EQ(http_force_connection_close(noBlank), noBlank);
    // Every byte value survives, in the head and behind it.
    Bytes binary = bytes("HTTP/1.1 200 \xff\r\nX: \x80\r\n\r\n");
    binary.push_back(0);
    binary.push_back(0xfe);
    auto out = http_force_connection_close(binary);
    Bytes expected =
        bytes("HTTP/1.1 200 \xff\r\nX: \x80\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n");
    expected.push_back(0);
    expected.push_back(0xfe);
    EXPECT_EQ(out, expected);
}

TEST(HTTPHeadUtils, StripBodylessResponses) {
    auto head200 = bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(text(http_strip_length_fields_for_bodyless_status(head200, "HEAD")),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(http_strip_length_fields_for_bodyless_status(head200, "GET"), head200);
    auto r304 = bytes(
        "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\nETag: x\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(text(http_strip_length_fields_for_bodyless_status(r304, "GET")),
              "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n");
    auto r204 = bytes("HTTP/1.1 204 No Content\r\ncontent-length : 3\r\n\r\nabc");
    EXPECT_EQ(text(http_strip_length_fields_for_bodyless_status(r204, "post")),
              "HTTP/1.1 204 No Content\r\n\r\n");
    for (auto odd : {"HTTP/1.1 2x0 OK\r\n\r\nbody", "HTTP/1.1  204 x\r\n\r\nbody",
                     "ICY 204 OK\r\n\r\nbody", "HTTP/1.1 204 no blank line"}) {
        auto b = bytes(odd);
        EXPECT_EQ(http_strip_length_fields_for_bodyless_status(b, "GET"), b) << odd;
    }
}

TEST(HTTPHeadUtils, AbsoluteURLs) {
    QVHTTPHeader h;
    h.path = "/x";
    h.host = "origin";
    h.port = 443;
    EXPECT_EQ(http_absolute_url_for_header(h, "https"), "https://origin/x");
    h.port = 8443;
    EXPECT_EQ(http_absolute_url_for_header(h, "https"), "https://origin:8443/x");
    h.port = 80;
    EXPECT_EQ(http_absolute_url_for_header(h, "https"), "https://origin/x");
    h.host = "::1";
    h.port = 8080;
    EXPECT_EQ(http_absolute_url_for_header(h, "http"), "http://[::1]:8080/x");
    h.path = "http://elsewhere/y";
    EXPECT_EQ(http_absolute_url_for_header(h, "https"), "http://elsewhere/y");
    // No host: the Host field, which carries its own port.
    QVHTTPHeader g;
    g.path = "?q";
    g.port = 8080;
    g.addHeader("origin:9000", "Host");
    EXPECT_EQ(http_absolute_url_for_header(g, "http"), "http://origin:9000/?q");
    QVHTTPHeader none;
    none.path = "x";
    EXPECT_EQ(http_absolute_url_for_header(none, "http"), "/x");
}

TEST(HTTPHeadUtils, RelativeTargets) {
    QVHTTPHeader h;
    EXPECT_EQ(http_header_relative_target(h), "/");
    h.path = "?q";
    EXPECT_EQ(http_header_relative_target(h), "/?q");
    h.path = "http://origin/x";
    EXPECT_EQ(http_header_relative_target(h), "/x");
    h.path = "*";
    EXPECT_EQ(http_header_relative_target(h), "/*");
    h.path = "origin:443";
    EXPECT_EQ(http_header_relative_target(h), "/origin:443");

    auto url = QVURL::URLWithString("http://a.example/a%20b?k=v");
    ASSERT_TRUE(url);
    EXPECT_EQ(http_url_path_with_query(*url), "/a%20b?k=v");
    url = QVURL::URLWithString("http://a.example?k=v");
    ASSERT_TRUE(url);
    EXPECT_EQ(http_url_path_with_query(*url), "/?k=v");
}

TEST(HTTPHeadUtils, ScriptStatusCodes) {
    using nlohmann::json;
    int64_t code = 0;
    EXPECT_TRUE(http_parse_status_code(json(404), &code));
    EXPECT_EQ(code, 404);
    EXPECT_TRUE(http_parse_status_code(json(" 302 "), &code));
    EXPECT_EQ(code, 302);
    code = 7;
    for (const json& bad :
         {json(true), json("404x"), json("199"), json(600), json(""), json::array({200}),
          json(nullptr), json("+"), json("99999999999999999999")}) {
        EXPECT_FALSE(http_parse_status_code(bad, &code)) << bad.dump();
        EXPECT_EQ(code, 7);
    }
    EXPECT_EQ(http_status_code_or_ok(json("bad")), 200);
    EXPECT_EQ(http_status_code_or_ok(json(503)), 503);
    EXPECT_TRUE(http_status_forbids_body(json("204")));
    EXPECT_FALSE(http_status_forbids_body(json(200)));
    EXPECT_FALSE(http_response_may_have_body(200, "head"));
    EXPECT_FALSE(http_response_may_have_body(101, "GET"));
    EXPECT_TRUE(http_response_may_have_body(200, "GET"));
}

}  // namespace
