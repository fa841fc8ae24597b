// Fetching rule sets: sets given by URL (served by nginx on loopback), rule
// providers of the three types, refreshes, and the state each fetch leaves on
// its provider.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "MMDBTestWriter.h"
#include "QVConnectSession.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVRuleProvider.h"
#include "QVRuleSetManager.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;

namespace {

std::string httpAnswer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// An HTTP server that holds every request until released, then answers it.
class HeldServer {
public:
    HeldServer()
        : server_([this](int fd) {
              httptest::readRequest(fd);
              std::unique_lock lock(mutex_);
              ++waiting_;
              changed_.notify_all();
              changed_.wait(lock, [this] { return !answer_.empty(); });
              const std::string answer = answer_;
              lock.unlock();
              httptest::sendAll(fd, answer);
          }) {}
    ~HeldServer() { release(httpAnswer("404 Not Found", "")); }
    std::string url(const std::string& path) const {
        return httptest::local(server_.port(), "/" + path);
    }
    bool waitForRequest() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
    }
    void release(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        changed_.notify_all();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        answer_.clear();
        waiting_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    std::string answer_;
    sockettest::TCPServer server_;
};

std::shared_ptr<QVRule> outerRule(const std::string& line) {
    auto rule = QVRule::create(line);
    if (rule) rule->setRuleSetMark(QVRuleSetManager::markOfRule(*rule));
    return rule;
}

std::string answer(QVRuleSetManager& manager, const QVRule& outer, const std::string& host) {
    const auto s = sessionTo(host);
    auto rule =
        manager.ruleSet(outer, s, [&s](const QVRule& inner) { return inner.canHandleSession(s); });
    return rule ? rule->toString() : "";
}

std::vector<std::string> cacheFilesOf(const std::string& folder, const std::string& source) {
    std::vector<std::string> out;
    const std::string mark = QVRuleSetManager::markForText(source);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(mark + "_") && name.find(".sqlite") == std::string::npos) {
            out.push_back(name);
        }
    }
    return out;
}

class FetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new RuleSetServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->ready()) GTEST_SKIP() << "nginx could not start";
    }
    void TearDown() override {
        QVRuleManager::setRuleProviderMaximumPayloadSizeForTesting(UINT64_MAX);
    }

    // A fresh folder per manager: the cache registry scans a folder once.
    std::string newFolder() {
        const std::string folder = dir.file("sets" + std::to_string(folders++));
        std::filesystem::create_directories(folder);
        return folder;
    }
    std::shared_ptr<QVRuleProvider> provider(const std::string& name, const std::string& type) {
        auto p = std::make_shared<QVRuleProvider>();
        p->name = name;
        p->type = type;
        return p;
    }

    static RuleSetServer* server_;
    TempDir dir;
    int folders = 0;
};

RuleSetServer* FetchTest::server_ = nullptr;

TEST_F(FetchTest, AURLSetUsesItsCacheWhileFreshAndDownloadsOtherwise) {
    const std::string url = server_->put("url-set.list", "DOMAIN,served.test\n");
    struct Case {
        const char* name;
        const char* interval;  // the rule's option
        double cacheAge;       // seconds; negative: no cache
        std::string answers;   // the host the published set answers
    } cases[] = {
        {"no interval, old cache", "", 3 * 86400, "cached.test"},
        {"fresh cache", ",update-interval=86400", 3600, "cached.test"},
        {"stale cache", ",update-interval=86400", 2 * 86400, "served.test"},
        {"no cache", "", -1, "served.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = newFolder();
        if (c.cacheAge >= 0) writeRuleSetCache(folder, url, "DOMAIN,cached.test\n", c.cacheAge);
        auto manager = QVRuleSetManager::create(folder, false);
        auto rule = outerRule("RULE-SET," + url + ",P" + c.interval);
        manager->addRuleSet(rule);
        ASSERT_TRUE(waitForIdle(*manager));
        EXPECT_EQ(answer(*manager, *rule, c.answers), "DOMAIN," + c.answers + ",P");
        EXPECT_EQ(cacheFilesOf(folder, url).size(), 1u);  // a replaced cache is deleted
    }

    // A stale cache and a failing server: the set stays without a record.
    const std::string folder = newFolder();
    const std::string missing = server_->url("missing.list");
    writeRuleSetCache(folder, missing, "DOMAIN,cached.test\n", 2 * 86400);
    auto manager = QVRuleSetManager::create(folder, false);
    auto rule = outerRule("RULE-SET," + missing + ",P,update-interval=86400");
    manager->addRuleSet(rule);
    ASSERT_TRUE(waitForIdle(*manager));
    EXPECT_FALSE(manager->_ruleSetInfoForMark(rule->ruleSetMark()));
    EXPECT_EQ(answer(*manager, *rule, "cached.test"), "");
}

TEST_F(FetchTest, AStaleSetIsRefreshedOnceWhileItsRefreshRuns) {
    HeldServer held;
    const std::string url = held.url("stale.list");
    const std::string folder = newFolder();
    writeRuleSetCache(folder, url, "DOMAIN,old.test\n", 2 * 3600);
    auto manager = QVRuleSetManager::create(folder, false);
    manager->addRuleSet(outerRule("RULE-SET," + url + ",P"));  // no interval: the cache serves
    ASSERT_TRUE(waitForIdle(*manager));
    auto refreshing = outerRule("RULE-SET," + url + ",P,update-interval=3600");

    EXPECT_EQ(answer(*manager, *refreshing, "old.test"), "DOMAIN,old.test,P");
    ASSERT_TRUE(held.waitForRequest());
    EXPECT_EQ(answer(*manager, *refreshing, "old.test"), "DOMAIN,old.test,P");
    EXPECT_EQ(manager->updatingRulesForTesting().size(), 1u);

    // The refresh fails: the old file keeps answering, and the next lookup
    // asks again.
    held.release(httpAnswer("500 Internal Server Error", ""));
    ASSERT_TRUE(waitForIdle(*manager));
    held.hold();
    EXPECT_EQ(answer(*manager, *refreshing, "old.test"), "DOMAIN,old.test,P");
    ASSERT_TRUE(held.waitForRequest());
    held.release(httpAnswer("200 OK", "DOMAIN,new.test\n"));
    ASSERT_TRUE(waitForIdle(*manager));
    EXPECT_EQ(answer(*manager, *refreshing, "new.test"), "DOMAIN,new.test,P");
}

TEST_F(FetchTest, RemoteProvidersAndTheirState) {
    const std::string good =
        server_->put("remote.yaml", "payload:\n  - DOMAIN,served.test,PROXY\n");
    struct Case {
        const char* name;
        int64_t interval;
        bool cache;
        std::string url;
        std::string format;
        std::string answers;  // empty: no record
        std::string lastError;
    } cases[] = {
        {"fresh cache, still downloaded", 86400, true, good, "mihomo-yaml", "served.test", ""},
        {"no refresh, cache", -1, true, good, "mihomo-yaml", "cached.test", "before"},
        {"no refresh, no cache", -1, false, good, "mihomo-yaml", "",
         "rule provider auto-refresh disabled and no last-good cache exists"},
        {"binary by its path", 86400, false, server_->url("x.SRS?token=1#frag"), "mihomo-yaml", "",
         "binary .srs rule sets cannot be read; point the provider at the sing-box source (.json) "
         "form"},
        {"binary by format", 86400, true, good, "srs", "cached.test",
         "binary .srs rule sets cannot be read; point the provider at the sing-box source (.json) "
         "form"},
        {"native path ending in .srs", 86400, false, server_->url("x.srs"), "native", "",
         "rule provider download failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = newFolder();
        auto p = provider("Remote", "http");
        p->url = c.url;
        p->interval = c.interval;
        p->format = c.format;
        p->lastError = "before";
        auto rule = outerRule("RULE-SET,Remote,P");
        if (c.cache) writeRuleSetCache(folder, "Remote", "DOMAIN,cached.test\n", 60);
        auto manager = QVRuleSetManager::create(folder, false);
        manager->addRuleSet(rule, p);
        ASSERT_TRUE(waitForIdle(*manager));
        if (c.answers.empty()) {
            EXPECT_FALSE(manager->_ruleSetInfoForMark(rule->ruleSetMark()));
        } else {
            EXPECT_EQ(answer(*manager, *rule, c.answers), "DOMAIN," + c.answers + ",P");
        }
        std::lock_guard state(QVRuleSetManager::providerStateMutex());
        EXPECT_EQ(p->lastError, c.lastError);
        EXPECT_EQ(p->lastUpdated > 0, c.answers == "served.test");
    }
}

TEST_F(FetchTest, ABrokenPayloadKeepsTheLastGoodCacheAndRecordsWhy) {
    const std::string url = server_->put("flaky.yaml", "payload:\n  - DOMAIN,good.test,PROXY\n");
    const std::string folder = newFolder();
    auto p = provider("Flaky", "http");
    p->url = url;
    auto manager = QVRuleSetManager::create(folder, false);
    auto rule = outerRule("RULE-SET,Flaky,P,update-interval=1");
    manager->addRuleSet(rule, p);
    ASSERT_TRUE(waitForIdle(*manager));
    ASSERT_EQ(answer(*manager, *rule, "good.test"), "DOMAIN,good.test,P");
    const std::string goodFile = manager->_ruleSetInfoForMark(rule->ruleSetMark())->file;

    server_->put("flaky.yaml", "payload:\n  - [DOMAIN,bad.test\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(answer(*manager, *rule, "good.test"), "DOMAIN,good.test,P");  // queues the refresh
    ASSERT_TRUE(sockettest::waitUntil(
        [&] {
            std::lock_guard state(QVRuleSetManager::providerStateMutex());
            return !p->lastError.empty();
        },
        std::chrono::seconds(30)));
    {
        std::lock_guard state(QVRuleSetManager::providerStateMutex());
        EXPECT_EQ(p->lastError.rfind("rule-provider Flaky YAML parse failed: ", 0), 0u)
            << p->lastError;
        ASSERT_EQ(p->conversionErrors.size(), 1u);
    }
    EXPECT_EQ(manager->_ruleSetInfoForMark(rule->ruleSetMark())->file, goodFile);
    EXPECT_EQ(answer(*manager, *rule, "good.test"), "DOMAIN,good.test,P");
}

TEST_F(FetchTest, TooLargePayloadsAndCleanAllDuringADownload) {
    QVRuleManager::setRuleProviderMaximumPayloadSizeForTesting(1024);
    auto big = provider("Big", "http");
    big->url = server_->put("big.yaml", "payload:\n" + std::string(2000, '#') + "\n");
    auto manager = QVRuleSetManager::create(newFolder(), false);
    manager->addRuleSet(outerRule("RULE-SET,Big,P"), big);
    ASSERT_TRUE(waitForIdle(*manager));
    {
        std::lock_guard state(QVRuleSetManager::providerStateMutex());
        EXPECT_EQ(big->lastError,
                  "rule provider payload exceeds the 1KB limit for format 'mihomo-yaml' on this "
                  "platform; use a smaller set, or reference it as RULE-SET,<url> which is read "
                  "without converting it in memory");
    }

    // After cleanAll the download's completion changes nothing.
    HeldServer held;
    auto slow = provider("Slow", "http");
    slow->url = held.url("slow.yaml");
    slow->lastError = "before";
    auto other = QVRuleSetManager::create(newFolder(), false);
    auto rule = outerRule("RULE-SET,Slow,P");
    other->addRuleSet(rule, slow);
    ASSERT_TRUE(held.waitForRequest());
    other->cleanAll();
    held.release(httpAnswer("200 OK", "payload:\n  - DOMAIN,slow.test,P\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(waitForIdle(*other));
    std::lock_guard state(QVRuleSetManager::providerStateMutex());
    EXPECT_EQ(slow->lastError, "before");
    EXPECT_FALSE(other->_ruleSetInfoForMark(rule->ruleSetMark()));
}

TEST_F(FetchTest, FileAndInlineProviders) {
    writeTextFile(dir.file("big.list"), std::string(2000000, '#'));
    writeTextFile(dir.file("empty.list"), "");
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "DOMAIN,host" + std::to_string(i) + ".test\n";
    writeTextFile(dir.file("five-thousand.list"), lines);
    QVRuleManager::setRuleProviderMaximumPayloadSizeForTesting(1048576);
    struct Case {
        const char* name;
        std::string type;
        std::string path;
        std::vector<std::string> rules;
        std::string lastError;
    } cases[] = {
        {"over the ceiling",
         "file",
         dir.file("big.list"),
         {},
         "rule provider payload exceeds the 1MB limit for format 'default' on this platform; use "
         "a smaller set, or reference it as RULE-SET,<url> which is read without converting it in "
         "memory"},
        {"missing file", "file", dir.file("missing.list"), {}, "file rule provider cannot be read"},
        {"empty file", "File", dir.file("empty.list"), {}, "file rule provider cannot be read"},
        {"no inline lines", "inline", "", {}, "inline rule provider has no valid rules"},
        {"only comments",
         "Inline",
         "",
         {"# nothing"},
         "rule-provider Local YAML parse failed: root is not a mapping"},
        {"5,000 lines", "file", dir.file("five-thousand.list"), {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = provider("Local", c.type);
        p->path = c.path;
        p->rules = c.rules;
        p->format = "";
        const std::string folder = newFolder();
        auto manager = QVRuleSetManager::create(folder, false);
        auto rule = outerRule("RULE-SET,Local,P");
        manager->addRuleSet(rule, p);
        ASSERT_TRUE(waitForIdle(*manager));
        std::lock_guard state(QVRuleSetManager::providerStateMutex());
        EXPECT_EQ(p->lastError, c.lastError);
        EXPECT_EQ(p->lastUpdated, 0);
        if (std::string(c.name) == "5,000 lines") {
            auto info = manager->_ruleSetInfoForMark(rule->ruleSetMark());
            ASSERT_TRUE(info);
            EXPECT_EQ(sockettest::readFile(info->file), lines);
            EXPECT_EQ(
                p->conversionWarnings,
                std::vector<std::string>{"payload is not mihomo YAML; read as a native rule list"});
        }
    }
}

TEST_F(FetchTest, NestedInlineSetsOfTheProfileExpandIntoTheCache) {
    TempDir folder;
    auto outer = provider("Outer", "inline");
    outer->format = "native";
    outer->rules = {"DOMAIN,outer.test", "RULE-SET,Inner", "RULE-SET,LAN"};
    auto inner = provider("Inner", "inline");
    inner->format = "native";
    inner->rules = {"DOMAIN-SUFFIX,inner.test"};
    auto rules = QVRuleManager::create();
    rules->setRuleSetTmp(folder.path());
    rules->reloadWithRules({QVRule::create("RULE-SET,Outer,DIRECT")}, {outer, inner});
    auto& sets = *rules->ruleSetManager();
    ASSERT_TRUE(waitForIdle(sets));
    auto rule = outerRule("RULE-SET,Outer,DIRECT");
    EXPECT_EQ(answer(sets, *rule, "a.inner.test"), "DOMAIN-SUFFIX,inner.test,DIRECT");
    const auto s = sessionTo("printer.test");
    QVConnectSession lan = s;
    lan.ipAddress = "192.168.1.9";
    auto hit =
        sets.ruleSet(*rule, lan, [&lan](const QVRule& r) { return r.canHandleSession(lan); });
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->toString(), "IP-CIDR,192.168.0.0/16,DIRECT");
    std::lock_guard state(QVRuleSetManager::providerStateMutex());
    EXPECT_EQ(outer->lastError, "");
}

}  // namespace
