#include "QVURLRewrite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "QVBodyRewrite.h"
#include "QVHTTPHeader.h"
#include "QVHeaderRewrite.h"
#include "QVMock.h"
#include "QVRegularExpression.h"

TEST(QVURLRewrite, LineForms) {
    struct Case {
        const char* line;
        const char* written;  // nullptr: refused
        uint64_t type;
    } cases[] = {
        {"^http://a/(.*) https://b/$1 302", "^http://a/(.*) https://b/$1 302", 1},
        {"^http://a/ REJECT-IMG", "^http://a/ reject-img", 5},
        {"^http://a/ reject-drop", "^http://a/ reject", 3},
        {"^http://a/ reject-video", "^http://a/ reject-200", 4},
        {"^http://a/ /new/path", "^http://a/ /new/path header", 0},
        {"^http://a/ https://b/ reject-drop", nullptr, 0},
        {"^http://a/ https://b/ DIRECT", nullptr, 0},
        {"^http://a/ # comment only", nullptr, 0},
        {"^http://a/ https://b/ 307 // note extra", "^http://a/ https://b/ 307", 2},
        {"(unclosed https://b/ 302", nullptr, 0},
    };
    for (const auto& k : cases) {
        auto r = QVLine::createWithString<QVURLRewrite>(k.line, 4);
        if (!k.written) {
            EXPECT_FALSE(r) << k.line;
            continue;
        }
        ASSERT_TRUE(r) << k.line;
        EXPECT_EQ(r->type, k.type) << k.line;
        EXPECT_EQ(r->toString(), k.written) << k.line;
        EXPECT_EQ(r->lineNum, 4);
        EXPECT_FALSE(r->comment.has_value());
    }
}

TEST(QVURLRewrite, Matching) {
    auto r = QVLine::createWithString<QVURLRewrite>("example\\.test/x 302-target 302");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->matchesURLString("http://EXAMPLE.test/x?y"));
    EXPECT_FALSE(r->matchesURLString(""));
}

// Patterns come from profiles and downloaded modules. One that backtracks
// exponentially ((a|aa)*c took 7 s on 38 characters, 1.6 times longer per
// character) gives up within the time limit and counts as no match, for
// every kind of line that matches URLs.
TEST(QVURLRewrite, BacktrackingPatternEndsWithinTheTimeLimit) {
    const std::string url = "http://x/" + std::string(60, 'a');
    std::vector<std::function<bool()>> matchers;
    auto rewrite = QVLine::createWithString<QVURLRewrite>("^http://x/(a|aa)*c https://b/ 302");
    auto header = QVLine::createWithString<QVHeaderRewrite>("^http://x/(a|aa)*c header-add X-A b");
    auto mock = QVLine::createWithString<QVMock>("^http://x/(a|aa)*c data-type=text data=\"x\"");
    auto body =
        QVLine::createWithString<QVBodyRewrite>("^http://x/(a|aa)*c response regex \"a\" \"b\"");
    ASSERT_TRUE(rewrite && header && mock && body);
    matchers = {[&] { return rewrite->matchesURLString(url); },
                [&] { return header->matchesURLString(url); },
                [&] { return mock->matchesURLString(url); },
                [&] { return body->canHandleURLString(url); }};
    for (size_t i = 0; i < matchers.size(); ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(matchers[i]()) << i;
        // A guard against a hang, not a speed figure (sanitizer builds are slow).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << i;
    }
    // Logged once per pattern, however often it runs out of time.
    EXPECT_FALSE(rewrite->regex->takeFirstStop());
    EXPECT_FALSE(rewrite->matchesURLString(url));
    EXPECT_FALSE(rewrite->regex->takeFirstStop());
    // A pattern that finishes in time still matches.
    EXPECT_TRUE(rewrite->matchesURLString("http://x/aaac"));
}

namespace {

std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::shared_ptr<QVURLRewrite> line(const char* t) {
    auto r = QVLine::createWithString<QVURLRewrite>(t);
    EXPECT_TRUE(r) << t;
    return r;
}

}  // namespace

TEST(QVURLRewrite, RewrittenURLs) {
    struct Case {
        const char* line;
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        {"^http://a/(.*) https://b/$1 302", "http://a/x?y", "https://b/x?y"},
        {"^http://a/(.*) https://b/$1 302", "HTTP://A/x", "https://b/x"},  // without case
        // Only the matched part is replaced; the rest of the URL stays.
        {"old https://n/ 302", "http://h/old/x", "http://h/https://n//x"},
        {"/p(\\d+) /q$1 header", "http://h/p12?a=1", "http://h/q12?a=1"},
        {"^http://a/ https://b/ 302", "http://other/", std::nullopt},
        {"^http://a/ https://b/ 302", "", std::nullopt},
        {"^http://a/(x) \\$1-$1 302", "http://a/x", "$1-x"},
    };
    for (const auto& k : cases) {
        auto r = line(k.line);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rewrittenURLForURLString(k.url), k.expected) << k.line << " " << k.url;
    }
}

TEST(QVURLRewrite, MapRemoteTargets) {
    struct Case {
        const char* line;
        const char* url;
        const char* currentHost;
        int64_t currentPort;
        bool currentSSL;
        const char* description;  // nullptr: no target
    } cases[] = {
        // An absolute path keeps the current destination.
        {"^http://h:8080/old /new/path", "http://h:8080/old", "h", 8080, false,
         "<QVURLRewriteTarget http://h:8080/new/path changed=0>"},
        {"^http://h/old /new", "http://h/old", "h", 0, false,
         "<QVURLRewriteTarget http://h:0/new changed=1>"},
        {"^http://h/old /new", "http://h/old", "", 80, false, nullptr},
        {"^http://a/ https://user@[2001:db8::1]:8443/p", "http://a/", "a", 80, false,
         "<QVURLRewriteTarget https://2001:db8::1:8443/p changed=1>"},
        {"^http://a/ http://h?q=1", "http://a/", "a", 80, false,
         "<QVURLRewriteTarget http://h:80/?q=1 changed=1>"},
        {"^http://a/ http://H/x", "http://a/", "h", 80, false,
         "<QVURLRewriteTarget http://H:80/x changed=0>"},  // host compared without case
        {"^http://a/ https://a/x", "http://a/", "a", 443, false,
         "<QVURLRewriteTarget https://a:443/x changed=1>"},  // the scheme changed
        {"^http://a/ http://b:81#f", "http://a/", "b", 81, false,
         "<QVURLRewriteTarget http://b:81/#f changed=0>"},
        {"^http://a/ https://[::1]", "http://a/", "::1", 0, true,
         "<QVURLRewriteTarget https://::1:443/ changed=0>"},
        {"^http://a/ http://h:0/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://h:abc/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://h:/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://h:65536/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://h:99999999999999999999/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http:///x", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://user@/x", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://[]/x", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://[::1]x/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://[::1/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ http://[::1]:8a/", "http://a/", "a", 80, false,
         "<QVURLRewriteTarget http://::1:8/ changed=1>"},  // leading digits
        {"^http://a/ ftp://h/", "http://a/", "a", 80, false, nullptr},
        {"^http://a/ h/x", "http://a/", "a", 80, false, nullptr},             // relative
        {"^http://a/ https://b/ 302", "http://a/", "a", 80, false, nullptr},  // not map remote
    };
    for (const auto& k : cases) {
        auto r = line(k.line);
        ASSERT_TRUE(r);
        auto target =
            r->mapRemoteTargetForRequestURL(k.url, k.currentHost, k.currentPort, k.currentSSL);
        if (!k.description) {
            EXPECT_FALSE(target) << k.line << " gave " << target->description();
            continue;
        }
        ASSERT_TRUE(target) << k.line;
        EXPECT_EQ(target->description(), k.description) << k.line;
    }
    auto r = line("^http://a/(.*) http://b:8/$1?z");
    auto target = r->mapRemoteTargetForRequestURL("http://a/p", "a", 80, false);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->absoluteURL, "http://b:8/p?z");
    EXPECT_EQ(target->path, "/p?z");
}

TEST(QVURLRewrite, ApplyingATargetToARequestHead) {
    struct Case {
        QVURLRewriteTarget target;
        const char* hostField;
    } cases[] = {
        {{"", "b", 8443, true, true, "/p?q"}, "b:8443"},
        {{"", "b", 443, true, true, "/"}, "b"},
        {{"", "b", 80, false, true, "/"}, "b"},
        {{"", "b", 443, false, true, "/"}, "b:443"},
        {{"", "2001:DB8::1", 8080, false, true, "/"}, "[2001:db8::1]:8080"},
        {{"", "b", 0, false, true, "/"}, "b"},
    };
    for (const auto& k : cases) {
        auto head = QVHTTPHeader::initWithHeaderString(
            "GET http://a/old HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", false);
        ASSERT_TRUE(head);
        const bool ssl = head->SSL;
        QVURLRewrite::applyMapRemoteTarget(k.target, *head);
        EXPECT_EQ(head->path, k.target.path);
        EXPECT_EQ(head->host, k.target.host);
        EXPECT_EQ(head->port, k.target.port);
        EXPECT_EQ(head->headersForKey("Host"), std::vector<std::string>{k.hostField});
        EXPECT_EQ(head->SSL, ssl);
        EXPECT_EQ(head->toString().substr(0, head->toString().find("\r\n")),
                  "GET " + k.target.path + " HTTP/1.1");
    }
}

TEST(QVURLRewrite, Replies) {
    const std::string gif =
        "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 43\r\n\r\n" +
        text(QVMock::tinyGIF());
    struct Case {
        const char* line;
        std::function<std::vector<uint8_t>(const QVURLRewrite&)> reply;
        std::string expected;
    } cases[] = {
        {"^http://a/(.*) https://b/$1 302",
         [](const QVURLRewrite& r) { return r.handleHTTP302WithRequestURL("http://a/x?y"); },
         "HTTP/1.1 302 Found\r\nLocation: https://b/x?y\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"^http://a/(.*) https://b/$1 307",
         [](const QVURLRewrite& r) { return r.handleHTTP307WithRequestURL("http://a/x"); },
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://b/x\r\nContent-Length: "
         "0\r\nConnection: close\r\n\r\n"},
        // Nothing rewritten: the replacement as written.
        {"^http://a/(.*) https://b/$1 302", [](const QVURLRewrite& r) { return r.handleHTTP302(); },
         "HTTP/1.1 302 Found\r\nLocation: https://b/$1\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"^http://a/(.*) https://b/$1 307",
         [](const QVURLRewrite& r) { return r.handleHTTP307WithRequestURL("http://c/"); },
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://b/$1\r\nContent-Length: "
         "0\r\nConnection: close\r\n\r\n"},
        // A line break taken from the request cannot start a field of its own.
        {"^http://a/(.*) https://b/$1 302",
         [](const QVURLRewrite& r) {
             return r.handleHTTP302WithRequestURL("http://a/x\r\nSet-Cookie: y");
         },
         "HTTP/1.1 302 Found\r\nLocation: https://b/x  Set-Cookie: y\r\nContent-Length: "
         "0\r\nConnection: close\r\n\r\n"},
        {"^http://a/ reject-200", [](const QVURLRewrite& r) { return r.handleReject200(); },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"^http://a/ reject-img", [](const QVURLRewrite& r) { return r.handleRejectImg(); }, gif},
        {"^http://a/ reject-tinygif", [](const QVURLRewrite& r) { return r.handleRejectTinyGif(); },
         gif},
        {"^http://a/ reject-dict", [](const QVURLRewrite& r) { return r.handleRejectDict(); },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
         "2\r\n\r\n{}"},
        {"^http://a/ reject-array", [](const QVURLRewrite& r) { return r.handleRejectArray(); },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
         "2\r\n\r\n[]"},
    };
    for (const auto& k : cases) {
        auto r = line(k.line);
        ASSERT_TRUE(r);
        EXPECT_EQ(text(k.reply(*r)), k.expected) << k.line;
    }
    // The image: GIF89a, one white pixel.
    const auto& bytes = QVMock::tinyGIF();
    ASSERT_EQ(bytes.size(), 43u);
    EXPECT_EQ(text(bytes).substr(0, 6), "GIF89a");
    EXPECT_EQ(bytes.back(), 0x3B);
}

TEST(QVURLRewrite, CanHandleAHeadByItsRequestTarget) {
    auto r = line("^/only-relative 302-x 302");
    auto absolute =
        QVHTTPHeader::initWithHeaderString("GET http://a/only-relative HTTP/1.1\r\n\r\n", false);
    auto relative =
        QVHTTPHeader::initWithHeaderString("GET /only-relative HTTP/1.1\r\nHost: a\r\n\r\n", false);
    ASSERT_TRUE(absolute && relative);
    EXPECT_FALSE(r->canHandleHTTPHeader(*absolute));
    EXPECT_TRUE(r->canHandleHTTPHeader(*relative));
}
