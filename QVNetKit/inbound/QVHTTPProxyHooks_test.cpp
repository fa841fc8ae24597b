#include "QVHTTPProxyHooks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVGZIPUtils.h"

namespace {

using namespace qv::proxyhooks;

std::vector<uint8_t> bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}
std::string text(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

std::shared_ptr<QVHTTPHeader> head(const std::string& text, bool response) {
    auto parsed = QVHTTPHeader::initWithHeaderString(text, response);
    EXPECT_TRUE(parsed) << text;
    return parsed;
}

TEST(QVHTTPProxyHooks, MatchURLsAreTheAbsoluteURLThenTheTargetWithoutRepeats) {
    auto request = head("GET /a?b=1 HTTP/1.1\r\nHost: example.test:8080\r\n\r\n", false);
    request->host = "example.test";
    request->port = 8080;
    EXPECT_EQ(matchURLsForHeader(*request, "http"),
              (std::vector<std::string>{"http://example.test:8080/a?b=1", "/a?b=1"}));
    request->port = 80;
    EXPECT_EQ(matchURLsForHeader(*request, "http").front(), "http://example.test/a?b=1");
    auto matching = matchingHeaderForHeader(*request, "http");
    ASSERT_TRUE(matching);
    EXPECT_EQ(matching->path, "http://example.test/a?b=1");
}

TEST(QVHTTPProxyHooks, AScriptResponseIsBuiltWithItsStatusFieldsAndLength) {
    const auto answer = text(buildSyntheticResponse(nlohmann::json{
        {"status", "404"},
        {"headers", {{"X-List", {"a", "b"}}, {"content-length", "99"}}},
        {"body", "hello"}}));
    EXPECT_EQ(answer,
              "HTTP/1.1 404 Not Found\r\nX-List: a\r\nX-List: b\r\n"
              "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
    const auto outOfRange = text(buildSyntheticResponse(
        nlohmann::json{{"status", 700}, {"headers", {{"Content-Type", "application/json"}}}}));
    EXPECT_EQ(outOfRange,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(text(buildSyntheticResponse(nlohmann::json::array())),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
}

TEST(QVHTTPProxyHooks, ScriptBodiesBecomeBytes) {
    EXPECT_FALSE(bodyDataFromJSValue(nullptr));
    const nlohmann::json null;
    EXPECT_FALSE(bodyDataFromJSValue(&null));
    const nlohmann::json object{{"a", 1}};
    EXPECT_EQ(text(*bodyDataFromJSValue(&object)), R"({"a":1})");
    const nlohmann::json number = 12;
    EXPECT_EQ(text(*bodyDataFromJSValue(&number)), "12");
    // A response script that only redirects gives an empty body.
    EXPECT_EQ(responseBodyFromScriptResult(nlohmann::json{{"url", "http://b/"}}),
              std::vector<uint8_t>());
    EXPECT_EQ(text(*responseBodyFromScriptResult(nlohmann::json{{"url", "x"}, {"body", "b"}})),
              "b");
    EXPECT_FALSE(responseBodyFromScriptResult(nlohmann::json{{"status", 200}}));
}

TEST(QVHTTPProxyHooks, ChunkedBodiesDecodeOnlyWhenWholeAndWellFormed) {
    struct Case {
        std::string body;
        std::optional<std::string> plain;
    };
    const std::vector<Case> cases = {
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n", std::nullopt},                   // no final chunk
        {"3\r\nab\r\n0\r\n\r\n", std::nullopt},              // short chunk
        {"2\r\nabXY0\r\n\r\n", std::nullopt},                // no CR LF after the data
        {"zz\r\nab\r\n0\r\n\r\n", std::nullopt},             // no size
        {"2\r\nab\r\n3\r\ncde\r\n0\r\nTrailer: x\r\n\r\n", "abcde"},
        {"FFFFFFFFFFFFFFFFFFFF\r\nx\r\n0\r\n\r\n", std::nullopt},  // size past any body
    };
    for (const auto& c : cases) {
        auto decoded = decodedChunkedBodyData(bytes(c.body));
        ASSERT_EQ(decoded.has_value(), c.plain.has_value()) << c.body;
        if (decoded) {
            EXPECT_EQ(text(*decoded), *c.plain);
        }
    }
}

TEST(QVHTTPProxyHooks, BodiesForScriptsAreDechunkedAndDecoded) {
    const std::string plain = R"({"k":"v"})";
    auto gz = *QVGZIPUtils::gzippedData(bytes(plain));
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", gz.size());
    std::vector<uint8_t> chunked = bytes(size);
    chunked.insert(chunked.end(), gz.begin(), gz.end());
    for (char c : std::string("\r\n0\r\n\r\n")) chunked.push_back(uint8_t(c));
    auto response = head(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n", true);
    EXPECT_EQ(text(decodedBodyDataForJS(chunked, response.get())), plain);
    // Bytes that do not decode are given as they came, and so is a bomb.
    EXPECT_EQ(text(decodedBodyDataForJS(bytes("not gzip"), response.get())), "not gzip");
    auto gzipOnly = head("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", true);
    const auto bomb = *QVGZIPUtils::gzippedData(std::vector<uint8_t>(64 << 20, 'a'));
    ASSERT_LT(bomb.size(), size_t(128 << 10));
    EXPECT_EQ(decodedBodyDataForJS(bomb, gzipOnly.get()), bomb);
}

TEST(QVHTTPProxyHooks, WhichResponsesCanCarryABodyAndWhichMayBeHeld) {
    auto get = head("GET / HTTP/1.1\r\nHost: a\r\n\r\n", false);
    auto headRequest = head("head / HTTP/1.1\r\nHost: a\r\n\r\n", false);
    struct Case {
        std::string response;
        bool can;
        bool may;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, false},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", false, false},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false},
    };
    for (const auto& c : cases) {
        auto response = head(c.response, true);
        EXPECT_EQ(responseCanHaveBody(*response, *get), c.can) << c.response;
        EXPECT_EQ(responseMayHaveBody(*response, *get), c.may) << c.response;
        EXPECT_FALSE(responseCanHaveBody(*response, *headRequest)) << c.response;
    }
    EXPECT_TRUE(bodyCanBeHeld(*head("HTTP/1.1 200 OK\r\nContent-Length: 131072\r\n\r\n", true)));
    EXPECT_FALSE(bodyCanBeHeld(*head("HTTP/1.1 200 OK\r\nContent-Length: 131073\r\n\r\n", true)));
    EXPECT_TRUE(bodyCanBeHeld(*head("HTTP/1.1 200 OK\r\n\r\n", true)));
}

TEST(QVHTTPProxyHooks, AResponseScriptResultRedirectsOrEmptiesTheHead) {
    auto response = head("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true);
    applyScriptResponseModifications(nlohmann::json{{"url", "http://b.test/"}}, *response);
    EXPECT_EQ(response->code, 302);
    EXPECT_EQ(response->headerForKey("Location"), "http://b.test/");
    EXPECT_EQ(response->contentLength(), 0);

    auto empty = head("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n",
                      true);
    applyScriptResponseModifications(
        nlohmann::json{{"status", 204}, {"headers", {{"X-A", "1"}}}}, *empty);
    EXPECT_EQ(empty->code, 204);
    EXPECT_FALSE(empty->hasHeaderKey("Content-Length"));
    EXPECT_FALSE(empty->hasHeaderKey("Transfer-Encoding"));
    EXPECT_EQ(empty->headerForKey("X-A"), "1");
}

TEST(QVHTTPProxyHooks, ARewrittenResponseIsAskedOnlyInCodingsTheClientReadsAndTheRewriteDecodes) {
    struct Case {
        std::string field;
        std::optional<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"Accept-Encoding: gzip, deflate, br\r\n", "gzip, deflate, identity"},
        {"Accept-Encoding: br, zstd\r\n", "identity"},
        {"Accept-Encoding: deflate\r\n", "deflate, identity"},
        {"Accept-Encoding: *\r\n", "gzip, deflate, identity"},
    };
    for (const auto& c : cases) {
        auto request = head("GET / HTTP/1.1\r\nHost: a\r\n" + c.field + "\r\n", false);
        EXPECT_EQ(acceptEncodingForBodyRewrite(*request), c.sent) << c.field;
    }
}

TEST(QVHTTPProxyHooks, ExpectContinueIsFoundInAnyCase) {
    EXPECT_TRUE(headerHasExpectContinue(
        *head("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", false)));
    EXPECT_FALSE(headerHasExpectContinue(*head("POST / HTTP/1.1\r\nHost: a\r\n\r\n", false)));
}

}  // namespace
