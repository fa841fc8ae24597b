#include "QVControlServiceRewrites.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QVBodyRewriteManager.h"
#include "QVEngineState.h"
#include "QVHTTPHeader.h"
#include "QVRewriteHitManager.h"
#include "QVRewriteManagers.h"
#include "QVSSLManager.h"

using nlohmann::json;
namespace R = QVControlServiceRewrites;

namespace {

// A certificate store that can always issue, so the switchboard's decision
// depends on the host list alone.
class ReadyStore : public QVSSLAuthorityStore {
public:
    void configWithCertificateFolder(const std::string&) override {}
    void configWithP12(const std::string&, const std::string&) override {}
    void cleanConfig() override {}
    bool couldWork() const override { return true; }
};

const std::vector<std::string> kFamilies{"url-rewrite", "header-rewrite", "body-rewrite", "mock"};

// Every manager, the host list and the marked families start empty, and are
// left that way.
class ControlRewritesTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        ssl().setCertificateStore(nullptr);
    }
    static void reset() {
        QVEngineState::shared().setRewriteEnabled(true);
        QVURLRewriteManager::sharedInstance().cleanAll();
        QVHeaderRewriteManager::sharedInstance().cleanAll();
        QVBodyRewriteManager::sharedInstance().cleanAll();
        QVMockManager::sharedInstance().cleanAll();
        QVRewriteHitManager::sharedInstance().cleanAll();
        ssl().cleanAll();
        QVControlService::takeRuntimeMutatedFamilies();
    }
    static QVSSLManager& ssl() { return QVSSLManager::sharedInstance(); }
    static std::set<std::string> marked() { return QVControlService::takeRuntimeMutatedFamilies(); }
    static std::shared_ptr<QVHTTPHeader> request(const std::string& url) {
        auto h =
            QVHTTPHeader::initWithHeaderString("GET /p HTTP/1.1\r\nHost: a.test\r\n\r\n", false);
        EXPECT_TRUE(h);
        h->path = url;
        return h;
    }
};

}  // namespace

// A valid line added at run time is what the interception code sees for the
// very next message; the answer carries the id the manager gave it.
TEST_F(ControlRewritesTest, AddedLinesActAtOnceInEveryFamily) {
    const std::string url = "http://a.test/p";
    struct Case {
        std::string family;
        std::string rule;
        std::function<bool()> applies;
    };
    const Case cases[] = {
        {"url-rewrite", "^http://a\\.test/ https://b.test/ 302",
         [&] { return bool(QVURLRewriteManager::sharedInstance().rewriteForURLs({url})); }},
        {"header-rewrite", "^http://a\\.test/ header-add X-Added yes",
         [&] {
             auto h = QVHeaderRewriteManager::sharedInstance().restructHeader(request(url), {url});
             return h && h->toString().find("X-Added: yes") != std::string::npos;
         }},
        {"body-rewrite", "http-response ^http://a\\.test/ \"a\" \"b\"",
         [&] {
             QVHTTPHeader head;
             return bool(
                 QVBodyRewriteManager::sharedInstance().getResponseBodyRewriteFor(head, {url}));
         }},
        {"mock", "^http://a\\.test/ data-type=text data=mocked",
         [&] {
             auto data = QVMockManager::sharedInstance().getMockDataFor(*request(url));
             if (!data) return false;
             std::string text(data->begin(), data->end());
             return text.ends_with("\r\n\r\nmocked");
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.family);
        reset();
        EXPECT_FALSE(k.applies());
        QVError error;
        auto answer = R::addRewriteRule(k.rule, k.family, &error);
        ASSERT_TRUE(answer) << error.message;
        EXPECT_EQ((*answer)["family"], k.family);
        EXPECT_EQ((*answer)["id"], 1);
        EXPECT_FALSE((*answer)["rule"].get<std::string>().empty());
        EXPECT_TRUE(k.applies());
        EXPECT_EQ(marked(), std::set<std::string>{k.family});

        auto listed = R::rewriteRulesForFamily(k.family, &error);
        ASSERT_TRUE(listed);
        EXPECT_EQ(*listed,
                  (json{{"family", k.family},
                        {"rules", json::array({{{"id", 1}, {"rule", (*answer)["rule"]}}})}}));

        // The whole view lists it under its family and nothing elsewhere.
        json info = R::rewriteRulesInfo();
        for (const auto& f : kFamilies)
            EXPECT_EQ(info["families"][f].size(), f == k.family ? 1u : 0u) << f;
        EXPECT_EQ(info["mitm_hosts"], json::array());
        EXPECT_EQ(info["mitm_disabled_hosts"], json::array());
    }
}

// Refused input gives its 400 message and changes nothing: no line, no mark.
TEST_F(ControlRewritesTest, RefusedRulesChangeNothing) {
    struct Case {
        std::string family;
        std::optional<std::string> rule;
        std::string message;
    };
    const Case cases[] = {
        {"url-rewrite", std::nullopt, "rule is required and must be a configuration line"},
        {"mock", "", "rule is required and must be a configuration line"},
        {"url-rewrite", "^http://a/", "rule is not a valid URL Rewrite line"},
        {"url-rewrite", "( https://b/ 302", "rule is not a valid URL Rewrite line"},
        {"url-rewrite", "   ", "rule is not a valid URL Rewrite line"},
        {"header-rewrite", "^https://a/ HEADER-ADD X-A 1",
         "rule is not a valid Header Rewrite line"},
        {"body-rewrite", "http-request-jq ^http://a/ 'not a (program'",
         "rule is not a valid Body Rewrite line"},
        {"mock", "^http://a/ data-type=nope data=x", "rule is not a valid Mock Response line"},
        {"mock", "^http://a/ data-type=text data=x status-code=99",
         "rule is not a valid Mock Response line"},
        {"mock", "# only a comment", "rule is not a valid Mock Response line"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.family + " " + k.rule.value_or("(absent)"));
        QVError error;
        EXPECT_FALSE(R::addRewriteRule(k.rule, k.family, &error));
        EXPECT_EQ(error, (QVError{"QVControlErrorDomain", 400, k.message}));
        EXPECT_FALSE(R::addRewriteRule(k.rule, k.family));  // no error out: no crash
        for (const auto& f : kFamilies) EXPECT_EQ(R::rewriteRulesInfo()["families"][f].size(), 0u);
        EXPECT_TRUE(marked().empty());
    }
}

// Family names are exact; the message names the family (cut) and the four in
// table order. Nothing changes and nothing is marked.
TEST_F(ControlRewritesTest, UnknownFamiliesAreRefusedWith404) {
    const std::string expected =
        "; expected one of url-rewrite, header-rewrite, body-rewrite, mock";
    const std::string longName(100, 'x');
    struct Case {
        std::string family;
        std::string shown;
    } cases[] = {
        {"URL-REWRITE", "URL-REWRITE"},
        {"mitm", "mitm"},
        {"", ""},
        {"url-rewrite ", "url-rewrite "},
        {longName, std::string(64, 'x') + "… (100 chars)"},
    };
    R::addRewriteRule(std::string(". reject"), "url-rewrite");
    marked();
    using Op = std::function<std::optional<json>(const std::string&, QVError*)>;
    const std::vector<std::pair<const char*, Op>> ops{
        {"list", [](const std::string& f, QVError* e) { return R::rewriteRulesForFamily(f, e); }},
        {"add", [](const std::string& f,
                   QVError* e) { return R::addRewriteRule(std::string(". reject"), f, e); }},
        {"add without rule",
         [](const std::string& f, QVError* e) { return R::addRewriteRule(std::nullopt, f, e); }},
        {"remove", [](const std::string& f, QVError* e) { return R::removeRewriteRule(1, f, e); }},
        {"clear",
         [](const std::string& f, QVError* e) { return R::clearRewriteRulesForFamily(f, e); }},
    };
    for (const auto& k : cases) {
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(std::string(name) + " " + k.family.substr(0, 20));
            QVError error;
            EXPECT_FALSE(op(k.family, &error));
            EXPECT_EQ(error, (QVError{"QVControlErrorDomain", 404,
                                      "unknown rule family \"" + k.shown + "\"" + expected}));
            EXPECT_EQ(QVURLRewriteManager::sharedInstance().currentURLRewrites().size(), 1u);
            EXPECT_TRUE(marked().empty());
        }
    }
}

// Ids are per family; a removed id is not given out again until the family
// is cleared; removing an unknown id answers normally with the list unchanged.
TEST_F(ControlRewritesTest, RemovalAndClearingByIdAcrossFamilies) {
    auto add = [](const std::string& family, const std::string& rule) {
        QVError error;
        auto a = R::addRewriteRule(rule, family, &error);
        EXPECT_TRUE(a) << error.message;
        return a ? (*a)["id"].get<int64_t>() : -1;
    };
    EXPECT_EQ(add("url-rewrite", "^http://a/ reject"), 1);
    EXPECT_EQ(add("url-rewrite", "^http://b/ reject-200"), 2);
    EXPECT_EQ(add("mock", "^http://a/ data-type=text data=m"), 1);  // own numbering
    marked();

    auto removed = R::removeRewriteRule(1, "url-rewrite");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed,
              (json{{"family", "url-rewrite"},
                    {"removed", 1},
                    {"rules", json::array({{{"id", 2}, {"rule", "^http://b/ reject-200"}}})}}));
    EXPECT_EQ(marked(), std::set<std::string>{"url-rewrite"});
    // The rule no longer applies, the other one still does.
    EXPECT_FALSE(QVURLRewriteManager::sharedInstance().rewriteForURLs({"http://a/x"}));
    EXPECT_TRUE(QVURLRewriteManager::sharedInstance().rewriteForURLs({"http://b/x"}));
    EXPECT_EQ(add("url-rewrite", "^http://c/ reject"), 3);

    // Unknown, negative and extreme ids: a normal answer, nothing removed,
    // and the family still marked.
    for (int64_t id : {int64_t(1), int64_t(99), int64_t(-1), INT64_MIN, INT64_MAX}) {
        SCOPED_TRACE(id);
        marked();
        auto a = R::removeRewriteRule(id, "url-rewrite");
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["removed"], id);
        EXPECT_EQ((*a)["rules"].size(), 2u);
        EXPECT_EQ(marked(), std::set<std::string>{"url-rewrite"});
    }
    EXPECT_EQ(R::rewriteRulesForFamily("mock")->at("rules").size(), 1u);

    auto cleared = R::clearRewriteRulesForFamily("url-rewrite");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared,
              (json{{"family", "url-rewrite"}, {"cleared", true}, {"rules", json::array()}}));
    EXPECT_EQ(marked(), std::set<std::string>{"url-rewrite"});
    EXPECT_TRUE(QVURLRewriteManager::sharedInstance().currentURLRewrites().empty());
    EXPECT_EQ(add("url-rewrite", "^http://a/ reject"), 1);
    EXPECT_EQ(add("url-rewrite", "^http://b/ reject"), 2);
    // Clearing an empty family still marks it.
    R::clearRewriteRulesForFamily("header-rewrite");
    EXPECT_EQ(marked(), (std::set<std::string>{"url-rewrite", "header-rewrite"}));
    // Other families were left alone.
    EXPECT_EQ(R::rewriteRulesForFamily("mock")->at("rules").size(), 1u);
}

// Host edits replace the list as a whole, act on the interception decision at
// once and always mark "mitm"; the disabled list is never touched.
TEST_F(ControlRewritesTest, InterceptionHostEditing) {
    ssl().setCertificateStore(std::make_shared<ReadyStore>());
    ssl().setEnable(true);
    ssl().setDisabledHosts(QVSSLManager::Hosts{"off.test"});
    EXPECT_EQ(R::mitmHostsInfo(),
              (json{{"hosts", json::array()}, {"disabled_hosts", json::array({"off.test"})}}));
    EXPECT_FALSE(ssl().shouldMitM("a.test", 443));

    struct Step {
        const char* name;
        std::function<std::optional<json>()> op;
        std::vector<std::string> hosts;
    };
    const Step steps[] = {
        {"add to no list", [] { return R::addMitMHost(std::string("a.test")); }, {"a.test"}},
        {"add pattern",
         [] { return R::addMitMHost(std::string("*.b.test")); },
         {"a.test", "*.b.test"}},
        {"add again", [] { return R::addMitMHost(std::string("a.test")); }, {"a.test", "*.b.test"}},
        {"case differs",
         [] { return R::addMitMHost(std::string("A.test")); },
         {"a.test", "*.b.test", "A.test"}},
        {"remove unlisted",
         [] { return R::removeMitMHost(std::string("z.test")); },
         {"a.test", "*.b.test", "A.test"}},
        {"remove", [] { return R::removeMitMHost(std::string("a.test")); }, {"*.b.test", "A.test"}},
        {"clear", [] { return std::optional<json>(R::clearMitMHosts()); }, {}},
        {"remove from empty", [] { return R::removeMitMHost(std::string("a.test")); }, {}},
        {"add after clear", [] { return R::addMitMHost(std::string("a.test")); }, {"a.test"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto answer = s.op();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (json{{"hosts", s.hosts}}));
        EXPECT_EQ(ssl().applyHosts(), s.hosts);
        EXPECT_EQ(marked(), std::set<std::string>{"mitm"});
        bool listed = false;
        for (const auto& h : s.hosts) listed = listed || h == "a.test";
        EXPECT_EQ(ssl().shouldMitM("a.test", 443), listed);
    }
    EXPECT_EQ(ssl().disabledHosts(), QVSSLManager::Hosts{"off.test"});
    json info = R::rewriteRulesInfo();
    EXPECT_EQ(info["mitm_hosts"], json::array({"a.test"}));
    EXPECT_EQ(info["mitm_disabled_hosts"], json::array({"off.test"}));
}

TEST_F(ControlRewritesTest, HostIsRequired) {
    ssl().setMitMHosts(QVSSLManager::Hosts{"a.test"});
    for (const auto& host : {std::optional<std::string>(), std::optional<std::string>("")}) {
        for (bool add : {true, false}) {
            SCOPED_TRACE(add ? "add" : "remove");
            QVError error;
            auto answer = add ? R::addMitMHost(host, &error) : R::removeMitMHost(host, &error);
            EXPECT_FALSE(answer);
            EXPECT_EQ(error, (QVError{"QVControlErrorDomain", 400, "host is required"}));
            EXPECT_EQ(ssl().applyHosts(), QVSSLManager::Hosts{"a.test"});
            EXPECT_TRUE(marked().empty());
        }
    }
}

// Edits from several request workers at once lose no host and no rule.
TEST_F(ControlRewritesTest, ConcurrentEditsLoseNothing) {
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                std::string n = std::to_string(t) + "-" + std::to_string(i);
                R::addMitMHost("h" + n + ".test");
                R::addRewriteRule("^http://" + n + "/ reject", "url-rewrite");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ssl().applyHosts()->size(), size_t(kThreads * kEach));
    auto rules = R::rewriteRulesForFamily("url-rewrite")->at("rules");
    ASSERT_EQ(rules.size(), size_t(kThreads * kEach));
    std::set<int64_t> ids;
    for (const auto& r : rules) ids.insert(r["id"].get<int64_t>());
    EXPECT_EQ(ids.size(), size_t(kThreads * kEach));
    EXPECT_EQ(marked(), (std::set<std::string>{"mitm", "url-rewrite"}));
}
