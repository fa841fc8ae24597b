#include "QVRewriteManagers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVEngineState.h"
#include "QVHTTPHeader.h"
#include "QVRewriteHitManager.h"

TEST(QVRewriteManagers, NumbersLinesAndStartsAgainAfterCleaning) {
    auto& m = QVURLRewriteManager::sharedInstance();
    m.cleanAll();
    auto a = QVLine::createWithString<QVURLRewrite>("a b 302");
    auto b = QVLine::createWithString<QVURLRewrite>("c d 307");
    m.addURLRewrite(a);
    m.addURLRewrite(nullptr);
    m.addURLRewrite(b);
    EXPECT_EQ(a->id_, 1);
    EXPECT_EQ(b->id_, 2);
    m.removeURLRewriteByID(99);
    m.removeURLRewriteByID(1);
    EXPECT_EQ(m.currentURLRewrites().size(), 1u);
    m.cleanAll();
    m.addURLRewrite(a);
    EXPECT_EQ(a->id_, 1);
    m.cleanAll();
}

namespace {

struct RecordingSink : QVRewriteHitSink {
    std::vector<QVRewriteHit> hits;
    void appendRewriteHit(const QVRewriteHit& hit, uint64_t maximumStored) override {
        if (hits.size() < maximumStored) hits.push_back(hit);
    }
};

// Every manager and the hit table start empty, with the rewrite switch on,
// and are left that way.
class RewriteManagersTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        QVEngineState::shared().setRewriteEnabled(true);
        QVURLRewriteManager::sharedInstance().cleanAll();
        QVHeaderRewriteManager::sharedInstance().cleanAll();
        QVMockManager::sharedInstance().cleanAll();
        QVRewriteHitManager::sharedInstance().cleanAll();
    }
    template <class Line>
    static std::shared_ptr<Line> line(const std::string& text) {
        auto l = QVLine::createWithString<Line>(text);
        EXPECT_TRUE(l) << text;
        return l;
    }
    static std::shared_ptr<QVHTTPHeader> head(const std::string& text, bool response = false) {
        auto h = QVHTTPHeader::initWithHeaderString(text, response);
        EXPECT_TRUE(h) << text;
        return h;
    }
    static uint64_t total() { return QVRewriteHitManager::sharedInstance().totalHitCount(); }
    static std::vector<QVRewriteHitManager::Entry> counts() {
        return QVRewriteHitManager::sharedInstance().hitCounts();
    }
    const std::vector<std::string> urls{"http://a.test:8080/p/x?q", "/p/x?q"};
};

}  // namespace

TEST_F(RewriteManagersTest, URLRewriteTakesTheFirstLineInOrderAgainstBothMatchURLs) {
    auto& m = QVURLRewriteManager::sharedInstance();
    struct Case {
        std::vector<const char*> lines;
        int chosen;  // index into lines, -1: none
        const char* matched;
        const char* action;
    } cases[] = {
        {{"^http://a\\.test:8080/ https://b/ 302"}, 0, "http://a.test:8080/p/x?q", "302"},
        // A pattern written against the relative target matches the second URL.
        {{"^/p/x https://b/ 307"}, 0, "/p/x?q", "307"},
        // Lines before URLs: the first line decides even though the later one
        // matches the absolute URL.
        {{"^/p/ reject", "^http://a\\.test https://b/ 302"}, 0, "/p/x?q", "reject"},
        {{"^http://other/ reject-200", "x\\?q$ reject-dict"},
         1,
         "http://a.test:8080/p/x?q",
         "reject-dict"},
        {{"^http://other/ reject-200"}, -1, "", ""},
        {{"^/p/ /new", "^/p/ reject-img"}, 0, "/p/x?q", "header"},
    };
    for (const auto& k : cases) {
        reset();
        std::vector<std::shared_ptr<QVURLRewrite>> added;
        for (const char* t : k.lines) {
            added.push_back(line<QVURLRewrite>(t));
            m.addURLRewrite(added.back());
        }
        RecordingSink sink;
        std::string matched = "(unset)";
        auto chosen = m.rewriteForURLs(urls, &matched, &sink);
        if (k.chosen < 0) {
            EXPECT_FALSE(chosen) << k.lines[0];
            EXPECT_EQ(matched, "(unset)");
            EXPECT_EQ(total(), 0u);
            EXPECT_TRUE(sink.hits.empty());
            continue;
        }
        ASSERT_EQ(chosen, added[size_t(k.chosen)]) << k.lines[0];
        EXPECT_EQ(matched, k.matched);
        ASSERT_EQ(sink.hits.size(), 1u);
        EXPECT_EQ(sink.hits[0].kind, "url-rewrite");
        EXPECT_EQ(sink.hits[0].rule, chosen->toString());
        EXPECT_EQ(sink.hits[0].action, k.action);
        EXPECT_EQ(sink.hits[0].direction, "request");
        EXPECT_EQ(sink.hits[0].url, k.matched);
        ASSERT_EQ(counts().size(), 1u);
        EXPECT_EQ(counts()[0].count, 1u);
    }
    // No URLs, no record, no out-argument.
    reset();
    m.addURLRewrite(line<QVURLRewrite>(". reject"));
    EXPECT_FALSE(m.rewriteForURLs({}, nullptr, nullptr));
    EXPECT_TRUE(m.rewriteForURLs(urls));
    EXPECT_EQ(total(), 1u);
}

TEST_F(RewriteManagersTest, TheRewriteSwitchOffSelectsNothingAndCountsNothing) {
    QVURLRewriteManager::sharedInstance().addURLRewrite(line<QVURLRewrite>(". reject"));
    QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(
        line<QVHeaderRewrite>(". header-add X-A 1"));
    QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(
        line<QVHeaderRewrite>(". header-response-add X-B 2"));
    QVMockManager::sharedInstance().addMock(line<QVMock>(". data-type=text data=m"));
    auto request = head("GET /p/x?q HTTP/1.1\r\nHost: a.test:8080\r\n\r\n");
    request->path = urls[0];
    auto response = head("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true);
    const std::string requestBefore = request->toString(), responseBefore = response->toString();

    QVEngineState::shared().setRewriteEnabled(false);
    RecordingSink sink;
    std::string matched = "(unset)";
    EXPECT_FALSE(QVURLRewriteManager::sharedInstance().rewriteForURLs(urls, &matched, &sink));
    EXPECT_EQ(matched, "(unset)");
    EXPECT_EQ(QVHeaderRewriteManager::sharedInstance().restructHeader(request, urls, &sink),
              request);
    EXPECT_EQ(request->toString(), requestBefore);
    EXPECT_EQ(
        QVHeaderRewriteManager::sharedInstance().restructResponseHeader(response, *request, &sink),
        response);
    EXPECT_EQ(response->toString(), responseBefore);
    std::shared_ptr<QVHTTPHeader> mockHead;
    EXPECT_FALSE(QVMockManager::sharedInstance().getMockDataFor(*request, &sink, &mockHead));
    EXPECT_FALSE(mockHead);
    EXPECT_EQ(total(), 0u);
    EXPECT_TRUE(counts().empty());
    EXPECT_TRUE(sink.hits.empty());

    // On again: every manager acts and counts.
    QVEngineState::shared().setRewriteEnabled(true);
    EXPECT_TRUE(QVURLRewriteManager::sharedInstance().rewriteForURLs(urls, nullptr, &sink));
    QVHeaderRewriteManager::sharedInstance().restructHeader(request, urls, &sink);
    QVHeaderRewriteManager::sharedInstance().restructResponseHeader(response, *request, &sink);
    EXPECT_TRUE(QVMockManager::sharedInstance().getMockDataFor(*request, &sink));
    EXPECT_EQ(request->headerForKey("X-A"), "1");
    EXPECT_EQ(response->headerForKey("X-B"), "2");
    EXPECT_EQ(total(), 4u);
    EXPECT_EQ(sink.hits.size(), 4u);
}

TEST_F(RewriteManagersTest, HeaderRewritesApplyEveryMatchingLineOnceInOrder) {
    auto& m = QVHeaderRewriteManager::sharedInstance();
    struct Case {
        std::vector<const char*> lines;
        const char* fields;                                     // request fields after
        std::vector<std::pair<std::string, std::string>> hits;  // action, url
    } cases[] = {
        // Both URLs match: the line applies once, on the first.
        {{"x\\?q header-add X-N 1"},
         "Host: a.test:8080\r\nX-A: a\r\nX-N: 1\r\n",
         {{"add", "http://a.test:8080/p/x?q"}}},
        {{"^/p/ header-del X-A", "^http://a\\.test:8080/ header-add X-A b"},
         "Host: a.test:8080\r\nX-A: b\r\n",
         {{"del", "/p/x?q"}, {"add", "http://a.test:8080/p/x?q"}}},
        {{"^http://a\\.test:8080/ header-add X-A b", "^/p/ header-del X-A"},
         "Host: a.test:8080\r\n",
         {{"add", "http://a.test:8080/p/x?q"}, {"del", "/p/x?q"}}},
        // A replace of a field that is not there changes nothing, and still counts.
        {{"^/p/ header-replace X-None v"},
         "Host: a.test:8080\r\nX-A: a\r\n",
         {{"replace", "/p/x?q"}}},
        {{"^/p/ header-replace-regex X-A \"a\" \"z\""},
         "Host: a.test:8080\r\nX-A: z\r\n",
         {{"replace-regex", "/p/x?q"}}},
        // Response lines and lines for other URLs leave requests alone.
        {{"^/p/ header-response-add X-R 1", "^/other header-add X-O 1"},
         "Host: a.test:8080\r\nX-A: a\r\n",
         {}},
    };
    for (const auto& k : cases) {
        reset();
        for (const char* t : k.lines) m.addHeaderRewrite(line<QVHeaderRewrite>(t));
        auto request = head("GET /p/x?q HTTP/1.1\r\nHost: a.test:8080\r\nX-A: a\r\n\r\n");
        RecordingSink sink;
        EXPECT_EQ(m.restructHeader(request, urls, &sink), request);
        EXPECT_EQ(request->toString(), std::string("GET /p/x?q HTTP/1.1\r\n") + k.fields + "\r\n")
            << k.lines[0];
        ASSERT_EQ(sink.hits.size(), k.hits.size()) << k.lines[0];
        for (size_t i = 0; i < k.hits.size(); ++i) {
            EXPECT_EQ(sink.hits[i].kind, "header-rewrite");
            EXPECT_EQ(sink.hits[i].action, k.hits[i].first);
            EXPECT_EQ(sink.hits[i].direction, "request");
            EXPECT_EQ(sink.hits[i].url, k.hits[i].second);
        }
        EXPECT_EQ(total(), k.hits.size());
    }
    EXPECT_EQ(m.restructHeader(nullptr, urls), nullptr);
}

TEST_F(RewriteManagersTest, ResponseHeaderRewritesMatchTheRequestsURLs) {
    auto& m = QVHeaderRewriteManager::sharedInstance();
    m.addHeaderRewrite(line<QVHeaderRewrite>("^http://a\\.test:8080/ header-response-add X-Abs 1"));
    m.addHeaderRewrite(line<QVHeaderRewrite>("http-response ^/p/x header-del Server"));
    m.addHeaderRewrite(line<QVHeaderRewrite>("^/p/x header-add X-Request-Only 1"));
    auto request = head("GET /p/x?q HTTP/1.1\r\nHost: a.test:8080\r\n\r\n");
    request->path = urls[0];
    auto response = head("HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 0\r\n\r\n", true);
    RecordingSink sink;
    EXPECT_EQ(m.restructResponseHeader(response, *request, &sink), response);
    EXPECT_EQ(response->toString(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Abs: 1\r\n\r\n");
    ASSERT_EQ(sink.hits.size(), 2u);
    EXPECT_EQ(sink.hits[0].direction, "response");
    EXPECT_EQ(sink.hits[0].url, urls[0]);
    EXPECT_EQ(sink.hits[1].action, "del");
    EXPECT_EQ(sink.hits[1].url, urls[1]);

    // A request with neither path nor relative path: the response stays.
    QVHTTPHeader empty;
    auto other = head("HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n", true);
    m.restructResponseHeader(other, empty, &sink);
    EXPECT_EQ(other->headerForKey("Server"), "nginx");
    EXPECT_EQ(sink.hits.size(), 2u);
    EXPECT_EQ(m.restructResponseHeader(nullptr, *request), nullptr);
}

TEST_F(RewriteManagersTest, MocksMatchOnlyTheAbsoluteURLAndTheFirstMatchingLineDecides) {
    auto& m = QVMockManager::sharedInstance();
    auto request = head("GET /p/x?q HTTP/1.1\r\nHost: a.test:8080\r\n\r\n");
    request->path = urls[0];
    struct Case {
        std::vector<std::string> lines;
        const char* body;  // nullptr: no answer
    } cases[] = {
        {{"^http://a\\.test:8080/p/x data-type=text data={{url}}"}, "http://a.test:8080/p/x?q"},
        // Written against the relative target: never matches.
        {{"^/p/x data-type=text data=rel"}, nullptr},
        {{"^/p/x data-type=text data=rel", "x\\?q$ data-type=text data=abs"}, "abs"},
        // A first matching line without a body answers nothing, and hides the later lines.
        {{"^http://a\\.test data=/nonexistent/veyra-mock-body", "x\\?q$ data-type=text data=abs"},
         nullptr},
        {{"^http://a\\.test # a note only", "x\\?q$ data-type=text data=abs"}, nullptr},
    };
    for (const auto& k : cases) {
        reset();
        for (const auto& t : k.lines) m.addMock(line<QVMock>(t));
        RecordingSink sink;
        std::shared_ptr<QVHTTPHeader> response;
        auto data = m.getMockDataFor(*request, &sink, &response);
        if (!k.body) {
            EXPECT_FALSE(data) << k.lines[0];
            EXPECT_FALSE(response);
            EXPECT_EQ(total(), 0u);
            EXPECT_TRUE(sink.hits.empty());
            continue;
        }
        ASSERT_TRUE(data) << k.lines[0];
        std::string text(data->begin(), data->end());
        EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), k.body);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, 200);
        ASSERT_EQ(sink.hits.size(), 1u);
        EXPECT_EQ(sink.hits[0].kind, "mock");
        EXPECT_EQ(sink.hits[0].action, "mock");
        EXPECT_EQ(sink.hits[0].direction, "response");
        EXPECT_EQ(sink.hits[0].url, urls[0]);
        EXPECT_EQ(total(), 1u);
    }
}

TEST_F(RewriteManagersTest, HitsOfOneLineAddUpUnderItsText) {
    auto& m = QVURLRewriteManager::sharedInstance();
    m.addURLRewrite(line<QVURLRewrite>("^http://a\\.test:8080/ https://b/ 302"));
    QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(
        line<QVHeaderRewrite>("^/p/ header-add X-A 1"));
    for (int i = 0; i < 3; ++i) {
        m.rewriteForURLs(urls);
        auto request = head("GET /p/x?q HTTP/1.1\r\nHost: a.test:8080\r\n\r\n");
        QVHeaderRewriteManager::sharedInstance().restructHeader(request, urls);
    }
    m.rewriteForURLs(urls);
    auto entries = counts();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, "url-rewrite");
    EXPECT_EQ(entries[0].rule, "^http://a\\.test:8080/ https://b/ 302");
    EXPECT_EQ(entries[0].count, 4u);
    EXPECT_EQ(entries[1].kind, "header-rewrite");
    EXPECT_EQ(entries[1].rule, "^/p/ header-add X-A 1");
    EXPECT_EQ(entries[1].count, 3u);
    EXPECT_EQ(total(), 7u);
}
