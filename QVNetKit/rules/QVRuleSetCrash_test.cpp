// A process killed while it indexes a set leaves no half-published cache:
// the next run finds the last good cache, or none, never a partial one.
//
// The test runs this binary again as the child that indexes (the child mode
// is chosen by an environment variable) and kills it once the staging index
// appears.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "MMDBTestWriter.h"
#include "QVConnectSession.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "QVRuleSetManager.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;

namespace {

constexpr const char* kChildFolder = "QV_RULESET_INDEXING_CHILD_FOLDER";
constexpr const char* kChildPayload = "QV_RULESET_INDEXING_CHILD_PAYLOAD";
constexpr const char* kTestName = "RuleSetCrash.AKilledIndexingLeavesNoHalfPublishedCache";

std::shared_ptr<QVRule> setRule() {
    auto rule = QVRule::create("RULE-SET,Names,P");
    rule->setRuleSetMark(QVRuleSetManager::markOfRule(*rule));
    return rule;
}

std::shared_ptr<QVRuleProvider> namesProvider(const std::string& path) {
    auto provider = std::make_shared<QVRuleProvider>();
    provider->name = "Names";
    provider->type = "file";
    provider->behavior = "domain";
    provider->format = "native";
    provider->path = path;
    return provider;
}

// A domain set large enough that indexing it takes a while.
std::string names(const std::string& prefix) {
    std::string out;
    for (int i = 0; i < 150000; ++i) out += prefix + std::to_string(i) + ".example.test\n";
    return out;
}

// Starts this test binary as the indexing child; answers its PID. Its
// temporary files go to `temporary`, which the test removes.
pid_t spawnChild(const std::string& folder, const std::string& payload,
                 const std::string& temporary) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") + kTestName;
    std::vector<std::string> env = {std::string(kChildFolder) + "=" + folder,
                                    std::string(kChildPayload) + "=" + payload,
                                    "TMPDIR=" + temporary};
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Kills the child once a staging index is being written in the folder.
bool killWhileIndexing(pid_t child, const std::string& folder) {
    const bool indexing = sockettest::waitUntil(
        [&] {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with(".") && name.ends_with(".domainset.sqlite.tmp")) return true;
            }
            return false;
        },
        std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return indexing && WIFSIGNALED(status);
}

std::vector<std::string> cacheFiles(const std::string& folder) {
    std::vector<std::string> out;
    const std::string mark = QVRuleSetManager::markForText("Names");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(mark + "_") && !name.ends_with(".sqlite")) out.push_back(name);
    }
    return out;
}

bool answers(QVRuleSetManager& manager, const std::string& host) {
    QVConnectSession session;
    session.setHost(host);
    return manager.ruleSet(*setRule(), session, [&](const QVRule& rule) {
        return rule.canHandleSession(session);
    }) != nullptr;
}

TEST(RuleSetCrash, AKilledIndexingLeavesNoHalfPublishedCache) {
    if (const char* folder = std::getenv(kChildFolder)) {
        // The child: index the payload, as an engine at start would.
        auto manager = QVRuleSetManager::create(folder, false);
        manager->addRuleSet(setRule(), namesProvider(std::getenv(kChildPayload)));
        waitForIdle(*manager, std::chrono::minutes(5));
        return;
    }
    TempDir dir;
    const std::string folder = dir.file("rule_sets");
    std::filesystem::create_directories(folder);
    writeTextFile(dir.file("v1.txt"), names("v1-"));
    writeTextFile(dir.file("v2.txt"), names("v2-"));

    // Killed during the first indexing: nothing was published.
    pid_t child = spawnChild(folder, dir.file("v1.txt"), dir.path());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(killWhileIndexing(child, folder));
    EXPECT_TRUE(cacheFiles(folder).empty());
    {
        // The next start clears the leftovers and indexes the set again.
        auto manager = QVRuleSetManager::create(folder, false);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        manager->addRuleSet(setRule(), namesProvider(dir.file("v1.txt")));
        ASSERT_TRUE(waitForIdle(*manager, std::chrono::minutes(5)));
        EXPECT_TRUE(answers(*manager, "v1-7.example.test"));
    }
    const auto good = cacheFiles(folder);
    ASSERT_EQ(good.size(), 1u);

    // Killed while indexing a newer payload: the last good cache stays, with
    // its index, and is what a later run publishes.
    child = spawnChild(folder, dir.file("v2.txt"), dir.path());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(killWhileIndexing(child, folder));
    EXPECT_EQ(cacheFiles(folder), good);
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + good[0] + ".domainset.sqlite"));
    auto manager = QVRuleSetManager::create(folder, false);
    const std::string mark = QVRuleSetManager::markForText("Names");
    ASSERT_TRUE(
        manager->_loadLocalCacheOfMark(mark, "Names", true, -1, manager->_currentGeneration()));
    EXPECT_EQ(std::filesystem::path(manager->_ruleSetInfoForMark(mark)->file).filename(), good[0]);
    EXPECT_TRUE(answers(*manager, "v1-7.example.test"));
    EXPECT_FALSE(answers(*manager, "v2-7.example.test"));
}

}  // namespace
