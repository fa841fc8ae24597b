#include "QVEngineLifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "QVConfiguration.h"
#include "QVDNSManager.h"
#include "QVPolicyManager.h"
#include "QVRunManager.h"
#include "RunManagerTestSupport.h"

namespace {

QVEngineLifecycleTable recordingTable(std::vector<std::string>& calls) {
    QVEngineLifecycleTable table;
    for (const char* name : {"first", "second", "third"}) {
        std::string n = name;
        table.push_back({n, [&calls, n](const QVLifecycleStart&) { calls.push_back("start " + n); },
                         [&calls, n](QVLifecycleReload& r) {
                             calls.push_back("reload " + n + (r.policyChanged ? " after" : ""));
                             r.policyChanged = true;
                         },
                         [&calls, n] { calls.push_back("clean " + n); }});
    }
    // A manager with nothing to do at a reload or a clean.
    table.push_back({"start-only",
                     [&calls](const QVLifecycleStart&) { calls.push_back("start only"); }, nullptr,
                     nullptr});
    return table;
}

}  // namespace

TEST(QVEngineLifecycle, StartAndReloadWalkInOrderCleanWalksBack) {
    std::vector<std::string> calls;
    auto table = recordingTable(calls);
    QVConfiguration old, next;
    std::shared_ptr<QVPath> noPath;

    qvLifecycleStartAll(table, QVLifecycleStart{next, noPath, true});
    QVLifecycleReload reload{old, next, nullptr, true, [](const char*) { return false; }};
    qvLifecycleReloadAll(table, reload);
    qvLifecycleCleanAll(table);

    // Each reload row sees what the rows before it found.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"start first", "start second", "start third", "start only",
                                        "reload first", "reload second after", "reload third after",
                                        "clean third", "clean second", "clean first"}));
    EXPECT_TRUE(reload.policyChanged);
}

// The run manager brings its managers up in the engine's start order: the
// resolver before the policies whose servers it resolves, the rules after
// the policies they route to, the modules after the families they add lines
// to, and the listeners last, once everything a connection needs is there.
// A reload walks the same order; a stop closes the listeners first and then
// empties the managers in the reverse order. Watched on a running engine:
// what each walk reached, and what the managers held when it got there.
class EngineLifecycleOrder : public runtest::EngineHomeTest {
protected:
    struct Step {
        std::string walk, row;
        bool operator==(const Step&) const = default;
    };
    void SetUp() override {
        runtest::EngineHomeTest::SetUp();
        qvLifecycleObserveForTesting([this](const char* walk, const std::string& row) {
            std::lock_guard lock(mutex_);
            steps_.push_back({walk, row});
            // What the managers the row depends on hold when it begins.
            if (std::string_view(walk) == "start" && row == "policies")
                dnsBeforePolicies_ = QVDNSManager::sharedInstance().oriDNSServers();
            if (std::string_view(walk) == "start" && row == "rules") {
                auto factory = QVPolicyManager::sharedInstance().getFactoryOfPolicy("Up");
                policyBeforeRules_ = factory ? factory->name : "";
            }
            if (std::string_view(walk) == "clean" && !firstCleanAtStop_ && httpPort_ > 0)
                firstCleanAtStop_ = sockettest::canConnect(uint16_t(httpPort_)) ? 1 : 2;
        });
    }
    void TearDown() override {
        runtest::EngineHomeTest::TearDown();
        qvLifecycleObserveForTesting(nullptr);
    }
    // The rows one walk reached since the last call, in order.
    std::vector<std::string> take(const std::string& walk) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> rows;
        for (const auto& step : steps_)
            if (step.walk == walk) rows.push_back(step.row);
        steps_.clear();
        return rows;
    }

    std::mutex mutex_;
    std::vector<Step> steps_;
    std::vector<std::string> dnsBeforePolicies_;
    std::string policyBeforeRules_;
    int64_t httpPort_ = 0;
    int firstCleanAtStop_ = 0;  // 1: the listener still took connections, 2: it was closed
};

TEST_F(EngineLifecycleOrder, StartReloadAndStopWalkTheManagersInTheEngineOrder) {
    const std::vector<std::string> startOrder = {
        "log",  "databases",    "dns",  "policies", "rules",   "url-rewrite", "header-rewrite",
        "mock", "body-rewrite", "ssid", "mitm",     "modules", "control",     "listeners"};
    // With the rows that only clean (the rewrite hit counters, kept through
    // reloads), at their places.
    std::vector<std::string> tableOrder = startOrder;
    tableOrder.insert(std::find(tableOrder.begin(), tableOrder.end(), "url-rewrite"),
                      "rewrite-hits");
    auto text = [](const std::string& rule) {
        return "[General]\nloglevel = warning\n"
               "interface = 127.0.0.1\nport = 0\n"
               "socks-interface = 127.0.0.1\nsocks-port = 0\n"
               "dns-server = 127.0.0.1\n"
               "\n[Proxy]\nUp = socks5, 127.0.0.1, " +
               std::to_string(sockettest::freePort()) + "\n\n[Rule]\n" + rule + "FINAL,DIRECT\n";
    };
    auto& run = QVRunManager::sharedInstance();
    run.startWithConfiguration(QVConfiguration::createWithContent(text("DOMAIN,a.test,Up\n")));
    ASSERT_TRUE(run.running());
    {
        std::lock_guard lock(mutex_);
        httpPort_ = run.httpPort();
    }
    ASSERT_GT(httpPort_, 0);

    // Every row starts, in the engine's order.
    const auto started = [&] {
        std::lock_guard lock(mutex_);
        std::vector<std::string> rows;
        for (const auto& step : steps_)
            if (step.walk == "start") rows.push_back(step.row);
        return rows;
    }();
    EXPECT_EQ(started, startOrder);
    auto at = [&](const std::vector<std::string>& rows, const std::string& name) {
        return std::find(rows.begin(), rows.end(), name) - rows.begin();
    };
    EXPECT_LT(at(started, "dns"), at(started, "policies"));
    EXPECT_LT(at(started, "policies"), at(started, "rules"));
    for (const char* family : {"url-rewrite", "header-rewrite", "mock", "body-rewrite"})
        EXPECT_LT(at(started, family), at(started, "modules")) << family;
    EXPECT_EQ(started.back(), "listeners");
    // The resolver had the profile's server before the policies came up,
    // and the policies were there for the rules routing to them.
    EXPECT_EQ(dnsBeforePolicies_, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(policyBeforeRules_, "Up");
    take("start");

    // A reload walks the rows that have a reload step in the same order.
    run.reloadWithConfiguration(QVConfiguration::createWithContent(text("DOMAIN,b.test,Up\n")));
    const auto reloaded = take("reload");
    ASSERT_FALSE(reloaded.empty());
    size_t next = 0;
    for (const auto& row : reloaded) {
        const auto it = std::find(startOrder.begin() + ptrdiff_t(next), startOrder.end(), row);
        ASSERT_NE(it, startOrder.end()) << row << " out of order";
        next = size_t(it - startOrder.begin()) + 1;
    }
    EXPECT_LT(at(reloaded, "dns"), at(reloaded, "policies"));
    EXPECT_LT(at(reloaded, "policies"), at(reloaded, "rules"));
    EXPECT_EQ(reloaded.back(), "listeners");

    // A stop: the listener is closed before any manager is emptied, and the
    // managers are emptied last-started first.
    run.stop();
    EXPECT_EQ(firstCleanAtStop_, 2);
    const auto cleaned = take("clean");
    ASSERT_FALSE(cleaned.empty());
    std::vector<std::string> reversed(tableOrder.rbegin(), tableOrder.rend());
    next = 0;
    for (const auto& row : cleaned) {
        const auto it = std::find(reversed.begin() + ptrdiff_t(next), reversed.end(), row);
        ASSERT_NE(it, reversed.end()) << row << " out of order";
        next = size_t(it - reversed.begin()) + 1;
    }
    EXPECT_LT(at(cleaned, "rules"), at(cleaned, "policies"));
    EXPECT_LT(at(cleaned, "url-rewrite"), at(cleaned, "rewrite-hits"));
    EXPECT_LT(at(cleaned, "policies"), at(cleaned, "dns"));
}
