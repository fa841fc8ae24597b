#include "QVBodyRewriteManager.h"

#include <gtest/gtest.h>

#include "JQTestSupport.h"
#include "QVEngineState.h"
#include "QVGZIPUtils.h"
#include "QVLogTestSupport.h"
#include "QVRewriteHitManager.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::shared_ptr<QVBodyRewrite> line(const std::string& text) {
    auto l = QVLine::createWithString<QVBodyRewrite>(text);
    EXPECT_TRUE(l) << text;
    return l;
}

std::shared_ptr<QVHTTPHeader> response(const std::string& fields) {
    auto h = QVHTTPHeader::initWithHeaderString("HTTP/1.1 200 OK\r\n" + fields + "\r\n", true);
    EXPECT_TRUE(h) << fields;
    return h;
}

struct Sink : QVRewriteHitSink {
    std::vector<QVRewriteHit> hits;
    int modified = 0;
    void appendRewriteHit(const QVRewriteHit& hit, uint64_t maximumStored) override {
        if (hits.size() < maximumStored) hits.push_back(hit);
    }
    void markBodyModified() override { ++modified; }
};

std::string chunked(const std::string& body, size_t piece) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += piece) {
        std::string part = body.substr(i, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

class QVBodyRewriteManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m.cleanAll();
        m.setMaxSize(QVBodyRewriteManager::kDefaultMaxSize);
        QVRewriteHitManager::sharedInstance().cleanAll();
        QVEngineState::shared().setRewriteEnabled(true);
    }
    void TearDown() override {
        m.cleanAll();
        QVRewriteHitManager::sharedInstance().cleanAll();
        QVEngineState::shared().setRewriteEnabled(true);
    }
    QVBodyRewriteManager& m = QVBodyRewriteManager::sharedInstance();
};

}  // namespace

TEST_F(QVBodyRewriteManagerTest, SelectsTheFirstLineOfTheDirectionInListOrder) {
    auto jqRequest = line("http-request-jq ^http://a\\.example/ '.'");
    auto later = line("http-response ^http://a\\.example/x \"a\" \"b\"");
    auto first = line("/x$ response regex \"a\" \"c\"");
    auto json = line("^http://b\\.example/ jsonpath-request jsonpath $.a 1");
    m.addBodyRewrite(jqRequest);
    m.addBodyRewrite(first);
    m.addBodyRewrite(nullptr);
    m.addBodyRewrite(later);
    m.addBodyRewrite(json);
    EXPECT_EQ(first->id_, 2);
    EXPECT_EQ(json->id_, 4);
    QVHTTPHeader head;
    // The line added first wins even when the other one matches the first URL.
    EXPECT_EQ(m.getResponseBodyRewriteFor(head, {"http://a.example/x", "/x"}), first);
    EXPECT_EQ(m.getResponseBodyRewriteFor(head, {"HTTP://A.EXAMPLE/xy"}), later);
    EXPECT_EQ(m.getRequestBodyRewriteFor(head, {"http://a.example/x"}), jqRequest);
    EXPECT_EQ(m.getRequestBodyRewriteFor(head, {"/y", "http://b.example/"}), json);
    EXPECT_EQ(m.getRequestBodyRewriteFor(head, {"http://c.example/", ""}), nullptr);
    EXPECT_EQ(m.getResponseBodyRewriteFor(head, {}), nullptr);

    QVEngineState::shared().setRewriteEnabled(false);
    EXPECT_EQ(m.getResponseBodyRewriteFor(head, {"http://a.example/x"}), nullptr);
    EXPECT_EQ(m.getRequestBodyRewriteFor(head, {"http://a.example/x"}), nullptr);
    EXPECT_EQ(QVRewriteHitManager::sharedInstance().totalHitCount(), 0u);
    QVEngineState::shared().setRewriteEnabled(true);

    m.removeBodyRewriteByID(2);
    EXPECT_EQ(m.getResponseBodyRewriteFor(head, {"http://a.example/x"}), later);
    m.cleanAll();
    EXPECT_TRUE(m.currentBodyRewrites().empty());
    m.addBodyRewrite(first);
    EXPECT_EQ(first->id_, 1);
}

TEST_F(QVBodyRewriteManagerTest, ChunkedDecoding) {
    struct Case {
        std::string data;
        const char* decoded;  // nullptr: refused
    } cases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"3;ext=1\r\nabc\r\n2 \r\nde\r\n0\r\n", "abcde"},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"0\r\n\r\n", ""},
        {"3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", nullptr},
        {"3\r\nabc\r\n0\r\n\r\n\r\n", nullptr},
        {"3\r\nabc\r\n", nullptr},
        {"3\r\nabcd\r\n0\r\n\r\n", nullptr},
        {"ffffffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", nullptr},
        {"\r\nabc", nullptr},
        {"x\r\nabc\r\n0\r\n\r\n", nullptr},
        {"3", nullptr},
        {"", nullptr},
        {"3\r\nab", nullptr},
        {"-3\r\nabc\r\n0\r\n\r\n", nullptr},
        {std::string("3\xff\r\nabc\r\n0\r\n\r\n"), nullptr},
    };
    for (const auto& c : cases) {
        auto out = QVBodyRewriteManager::decodedChunkedBody(B(c.data));
        if (!c.decoded) {
            EXPECT_FALSE(out) << c.data;
            continue;
        }
        ASSERT_TRUE(out) << c.data;
        EXPECT_EQ(S(*out), c.decoded) << c.data;
    }
}

// A chunked gzip response whose rewrite changes nothing is still gzip on
// the way out, framed by a Content-Length, and counts a hit without marking
// the body modified.
TEST_F(QVBodyRewriteManagerTest, UnchangedChunkedGzipIsEncodedAgainAndCounted) {
    auto l = line("^http://a/ response regex \"absent\" \"x\"");
    const std::string text = "{\"hello\":\"world\"}";
    auto gz = QVGZIPUtils::gzippedData(B(text));
    ASSERT_TRUE(gz);
    auto head = response(
        "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n");
    Sink sink;
    auto out = m.applyBodyRewrite(*l, B(chunked(S(*gz), 7)), *head, &sink);
    ASSERT_TRUE(out);
    auto plain = QVGZIPUtils::gunzippedData(*out);
    ASSERT_TRUE(plain && QVGZIPUtils::isGzippedData(*out));
    EXPECT_EQ(S(*plain), text);
    EXPECT_FALSE(head->hasHeaderKey("Transfer-Encoding"));
    EXPECT_FALSE(head->hasHeaderKey("Trailer"));
    EXPECT_EQ(head->headerForKey("Content-Length"), std::to_string(out->size()));
    EXPECT_EQ(head->headerForKey("Content-Encoding"), "gzip");
    ASSERT_EQ(sink.hits.size(), 1u);
    EXPECT_EQ(sink.hits[0].kind, "body-rewrite");
    EXPECT_EQ(sink.hits[0].rule, l->toString());
    EXPECT_EQ(sink.hits[0].action, "response");
    EXPECT_EQ(sink.hits[0].direction, "response");
    EXPECT_EQ(sink.modified, 0);
    EXPECT_EQ(QVRewriteHitManager::sharedInstance().totalHitCount(), 1u);
}

TEST_F(QVBodyRewriteManagerTest, RewritesEachCodingAndKeepsItsForm) {
    auto l = line("^http://a/ jsonpath-response jsonpath $.ads false");
    const std::string text = "{\"ads\":true,\"n\":1}";
    const std::string expected = "{\"ads\":false,\"n\":1}";
    struct Case {
        const char* coding;
        std::optional<Bytes> body;
        bool raw;
    } cases[] = {
        {nullptr, B(text), false},
        {"gzip", QVGZIPUtils::gzippedData(B(text)), false},
        {"deflate", QVGZIPUtils::deflatedData(B(text), false), false},
        {"deflate", QVGZIPUtils::deflatedData(B(text), true), true},
        {"x-custom, gzip", QVGZIPUtils::gzippedData(B(text)), false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.body);
        auto head = response(std::string(c.coding ? "Content-Encoding: " + std::string(c.coding) +
                                                        "\r\n"
                                                  : "") +
                             "Content-Length: " + std::to_string(c.body->size()) + "\r\n");
        Sink sink;
        auto out = m.applyBodyRewrite(*l, *c.body, *head, &sink);
        ASSERT_TRUE(out) << (c.coding ? c.coding : "identity");
        std::optional<Bytes> plain = *out;
        if (c.coding && std::string(c.coding).ends_with("gzip")) {
            EXPECT_TRUE(QVGZIPUtils::isGzippedData(*out));
            plain = QVGZIPUtils::gunzippedData(*out);
        } else if (c.coding) {
            // The same form as the input: a raw stream does not inflate as zlib.
            EXPECT_EQ(bool(QVGZIPUtils::_inflatedData(*out, 15)), !c.raw);
            plain = QVGZIPUtils::_inflatedData(*out, c.raw ? -15 : 15);
        }
        ASSERT_TRUE(plain);
        EXPECT_EQ(S(*plain), expected) << (c.coding ? c.coding : "identity");
        EXPECT_EQ(head->headerForKey("Content-Length"), std::to_string(out->size()));
        EXPECT_EQ(sink.modified, 1);
        ASSERT_EQ(sink.hits.size(), 1u);
        EXPECT_EQ(sink.hits[0].action, "jsonpath-response");
    }
}

// Every refusal leaves the head as it was and counts nothing.
TEST_F(QVBodyRewriteManagerTest, SkipsAndFailures) {
    auto l = line("^http://a/ response regex \"a\" \"b\"");
    // 1 KiB of gzip that expands to about a megabyte: past the decoding cap.
    auto bomb = QVGZIPUtils::gzippedData(Bytes(1 << 20, 'a'), 1.0f);
    ASSERT_TRUE(bomb);
    ASSERT_LE(bomb->size(), 1100u);
    ASSERT_GT(size_t(1) << 20, m.maxSize() * QVBodyRewriteManager::kDecodedSizeFactor);
    auto deflateBomb = QVGZIPUtils::deflatedData(Bytes(1 << 20, 'a'), true);
    ASSERT_TRUE(deflateBomb);
    struct Case {
        std::string fields;
        Bytes body;
        const char* log;
    } cases[] = {
        {"Content-Length: 10\r\n", {}, "BodyRewrite skipped: empty body before declared content length"},
        {"Content-Encoding: br\r\n", B("aaa"), "BodyRewrite skipped: unsupported content encoding"},
        {"Transfer-Encoding: chunked\r\n", B("3\r\naaa\r\n0\r\nX: 1\r\n\r\n"),
         "BodyRewrite failed: invalid chunked body"},
        {"Content-Encoding: gzip\r\n", Bytes{0x1f, 0x8b, 1, 2, 3},
         "BodyRewrite failed: gzip decode error"},
        {"Content-Encoding: gzip\r\n", *bomb, "BodyRewrite failed: gzip decode error"},
        {"Content-Encoding: deflate\r\n", B("not deflate"), "BodyRewrite failed: deflate decode error"},
        {"Content-Encoding: deflate\r\n", *deflateBomb, "BodyRewrite failed: deflate decode error"},
        {"", Bytes{'a', 0xff, 0xfe}, "BodyRewrite skipped: body is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        qv::test::LogCapture logs;
        auto head = response(c.fields);
        const std::string before = head->toString();
        Sink sink;
        EXPECT_FALSE(m.applyBodyRewrite(*l, c.body, *head, &sink)) << c.log;
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
        EXPECT_EQ(head->toString(), before) << c.log;
        EXPECT_TRUE(sink.hits.empty()) << c.log;
    }
    EXPECT_EQ(QVRewriteHitManager::sharedInstance().totalHitCount(), 0u);
}

TEST_F(QVBodyRewriteManagerTest, EmptyBodiesAndBytesThatAreNotGzip) {
    auto l = line("^http://a/ response regex \"a\" \"b\"");
    auto head = response("Content-Length: 0\r\n");
    auto out = m.applyBodyRewrite(*l, {}, *head, nullptr);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(head->headerForKey("Content-Length"), "0");
    auto chunkedHead = response("Transfer-Encoding: chunked\r\nTrailer: X\r\n");
    ASSERT_TRUE(m.applyBodyRewrite(*l, {}, *chunkedHead, nullptr));
    EXPECT_FALSE(chunkedHead->hasHeaderKey("Transfer-Encoding"));
    EXPECT_EQ(chunkedHead->headerForKey("Content-Length"), "0");

    // Declared gzip, plain bytes: the line sees them as they are, and they
    // leave compressed.
    auto gzipHead = response("Content-Encoding: gzip\r\n");
    Sink sink;
    out = m.applyBodyRewrite(*l, B("banana"), *gzipHead, &sink);
    ASSERT_TRUE(out);
    ASSERT_TRUE(QVGZIPUtils::isGzippedData(*out));
    EXPECT_EQ(S(*QVGZIPUtils::gunzippedData(*out)), "bbnbnb");
    EXPECT_EQ(sink.modified, 1);
}
