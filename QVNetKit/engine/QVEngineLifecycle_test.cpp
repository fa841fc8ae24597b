#include "QVEngineLifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVConfiguration.h"
#include "QVRunManager.h"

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
    table.push_back({"start-only", [&calls](const QVLifecycleStart&) { calls.push_back("start only"); },
                     nullptr, nullptr});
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
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "start first", "start second", "start third", "start only",
                         "reload first", "reload second after", "reload third after",
                         "clean third", "clean second", "clean first"}));
    EXPECT_TRUE(reload.policyChanged);
}

// The run manager brings its managers up in the engine's start order: the
// resolver before the policies whose servers it resolves, the rules after
// the policies they route to, the modules after the families they add lines
// to, and the listeners last, once everything a connection needs is there.
TEST(QVEngineLifecycle, RunManagerTableFollowsTheStartOrder) {
    EXPECT_EQ(QVRunManager::sharedInstance().lifecycleOrder(),
              (std::vector<std::string>{"log", "databases", "dns", "policies", "rules",
                                        "url-rewrite", "header-rewrite", "mock", "body-rewrite",
                                        "ssid", "mitm", "modules", "control", "listeners"}));
}
