// The record database when the process dies mid-batch, the disk fills up or
// the folder is read-only. Each case runs in a child process (this test
// binary again, with one test selected): one that is killed, one that owns
// its own mount namespace with small tmpfs folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "ConfigTestTempDir.h"
#include "QVDBManager.h"
#include "QVDBTestSupport.h"

extern char** environ;

using qv::test::eventually;
using qv::test::LogWatch;
using qv::test::sqliteIntegers;

namespace {

constexpr const char* kChildArgument = "QV_DB_CHILD_ARG";

std::string selfExecutable() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

struct Child {
    pid_t pid = -1;
    int output = -1;  // the child's standard output
};

// Runs `prefix... <this binary> --gtest_filter=QVDBManagerChild.<test>` with
// the argument in the environment.
Child spawnChild(std::vector<std::string> argv, const std::string& test,
                 const std::string& argument) {
    argv.push_back(selfExecutable());
    argv.push_back("--gtest_filter=QVDBManagerChild." + test);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    envStrings.push_back(std::string(kChildArgument) + "=" + argument);
    std::vector<char*> env;
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    Child child;
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.output = fds[0];
    return child;
}

// Reads the child's output until `stop` says so, the child closes it, or
// the time runs out.
std::string readOutput(const Child& child, double seconds,
                       const std::function<bool(const std::string&)>& stop) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    fcntl(child.output, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = read(child.output, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            if (stop && stop(text)) break;
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return text;
}

int waitExit(pid_t pid, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t lastCommitted(const std::string& output) {
    size_t at = output.rfind("committed ");
    if (at == std::string::npos) return 0;
    return std::strtoll(output.c_str() + at + 10, nullptr, 10);
}

std::string recordText(int64_t id) {
    return nlohmann::json{{"id", id}, {"pad", std::string(900, 'r')}}.dump(2);
}

// ---- The children -----------------------------------------------------------

// Writes numbered records without end and reports what is stored.
TEST(QVDBManagerChild, Writer) {
    const char* path = getenv(kChildArgument);
    if (!path) GTEST_SKIP() << "runs only as the child of KilledWriterLosesNoCommittedBatch";
    auto db = QVDBManager::create();
    db->createDBWithPath(path);
    ASSERT_TRUE(db->isEnabled());
    for (int64_t id = 1; id < 2000000; ++id) {
        while (db->_tcpSubmissionSnapshotForTesting().totalCount > 900)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        db->writeCloseTunnelInfo(recordText(id), id, "writer");
        if (id % 100 == 0) {
            db->fetchLastInfoPageBefore(
                std::nullopt, 1, std::nullopt, [](std::optional<QVDBPageResult> page, bool) {
                    if (page && !page->objects.empty()) {
                        std::printf("committed %lld\n", (long long)page->objects[0].id_);
                        std::fflush(stdout);
                    }
                });
        }
    }
}

// In its own mount namespace: a full disk, then read-only folders, then a
// roomy folder that takes what the full one could not.
TEST(QVDBManagerChild, FullDiskAndReadOnlyFolder) {
    const char* base = getenv(kChildArgument);
    if (!base) GTEST_SKIP() << "runs only as the child of FullDiskAndReadOnlyFolderAreSurvived";
    std::string full = std::string(base) + "/full", roomy = std::string(base) + "/roomy",
                readOnly = std::string(base) + "/ro";
    for (const auto& folder : {full, roomy, readOnly}) std::filesystem::create_directories(folder);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=2m"), 0);
    ASSERT_EQ(mount("tmpfs", roomy.c_str(), "tmpfs", 0, "size=64m"), 0);
    ASSERT_EQ(mount("tmpfs", readOnly.c_str(), "tmpfs", 0, "size=4m"), 0);
    {
        auto maker = QVDBManager::create();
        maker->createDBWithPath(readOnly + "/existing.db");
        maker->cleanAll();
    }
    ASSERT_EQ(mount("tmpfs", readOnly.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0);

    auto db = QVDBManager::create();
    db->createDBWithPath(full + "/tunnel.db");
    ASSERT_TRUE(db->isEnabled());
    {
        // Fill what is left of the disk.
        FILE* filler = std::fopen((full + "/filler").c_str(), "wb");
        ASSERT_TRUE(filler);
        std::string block(65536, 'f');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
        int fd = open((full + "/filler2").c_str(), O_WRONLY | O_CREAT, 0600);
        while (write(fd, "f", 1) == 1) {
        }
        close(fd);
    }

    LogWatch watch;
    for (int64_t id = 1; id <= 50; ++id) db->writeCloseTunnelInfo(recordText(id), id, "p");
    db->_performStateSync([] {});
    EXPECT_TRUE(watch.saw("Batch insert tunnel data fail.") ||
                watch.saw("Batch insert commit fail."));
    EXPECT_TRUE(watch.saw("Tunnel record flush failed 1 time(s); retaining 50 record(s)"));
    EXPECT_TRUE(watch.saw("retrying in 1s."));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    db->_flushForTesting();
    EXPECT_TRUE(watch.saw("Tunnel record flush failed 2 time(s)"));
    EXPECT_TRUE(watch.saw("retrying in 2s."));
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    db->_flushForTesting();
    EXPECT_TRUE(watch.saw("retrying in 4s and suspending new records."));
    auto pending = db->_pendingSnapshotForTesting();
    EXPECT_EQ(pending.tcpRecords, 50u);
    EXPECT_TRUE(pending.tcpWritesSuspended);

    // Writers and readers carry on: new records are refused, reads answer.
    db->writeCloseTunnelInfo(recordText(51), 51, "p");
    db->_performStateSync([] {});
    EXPECT_TRUE(
        watch.saw("Dropping new tunnel record (writes are suspended after persistence failures)"));
    bool answered = false;
    db->fetchLastInfoPageBefore(std::nullopt, 5, std::nullopt,
                                [&](std::optional<QVDBPageResult>, bool) { answered = true; });
    EXPECT_TRUE(answered);

    auto start = std::chrono::steady_clock::now();
    db->cleanAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_TRUE(watch.saw("Closing the DB with bounded tunnel records still pending"));
    EXPECT_FALSE(db->isEnabled());

    // Read-only folders refuse a new file and an existing one; the manager
    // stays closed and keeps its pending records.
    LogWatch refusals;
    db->createDBWithPath(readOnly + "/new.db");
    db->createDBWithPath(readOnly + "/existing.db");
    EXPECT_EQ(refusals.count("Could not open db.") + refusals.count("Transaction start fail.") +
                  refusals.count("table fail.") + refusals.count("Commit table fail.") +
                  refusals.count("Could not create database queue."),
              2u);
    EXPECT_FALSE(db->isEnabled());
    EXPECT_EQ(db->_pendingSnapshotForTesting().tcpRecords, 50u);

    // A roomy disk takes them.
    db->createDBWithPath(roomy + "/tunnel.db");
    EXPECT_TRUE(watch.saw("Current DB could not persist pending tunnel records; migrating them"));
    EXPECT_TRUE(watch.saw("Tunnel record persistence recovered after dropping 1 new record(s)."));
    EXPECT_EQ(sqliteIntegers(roomy + "/tunnel.db", "SELECT count(*) FROM records"),
              std::vector<int64_t>{50});
    db->writeCloseTunnelInfo(recordText(52), 52, "p");
    db->_flushForTesting();
    EXPECT_EQ(sqliteIntegers(roomy + "/tunnel.db", "SELECT max(id) FROM records"),
              std::vector<int64_t>{52});
    db->cleanAll();
}

// ---- The parents ------------------------------------------------------------

TEST(QVDBManagerFailureTest, KilledWriterLosesNoCommittedBatch) {
    qv::test::TempDir dir;
    std::string path = dir.path + "/tunnel.db";
    Child child = spawnChild({}, "Writer", path);
    ASSERT_GT(child.pid, 0);
    std::string output =
        readOutput(child, 120, [](const std::string& text) { return lastCommitted(text) >= 3000; });
    int64_t committed = lastCommitted(output);
    kill(child.pid, SIGKILL);
    waitExit(child.pid, 30);
    close(child.output);
    ASSERT_GE(committed, 3000) << output;

    // The next open validates the file and reads every committed batch, and
    // nothing of the batch in flight.
    auto db = QVDBManager::create();
    db->createDBWithPath(path);
    ASSERT_TRUE(db->isEnabled());
    int64_t expected = 1;
    int64_t cursor = 0;
    for (;;) {
        std::optional<QVDBPageResult> page;
        db->fetchInfoPageAfter(cursor, 1000, std::nullopt,
                               [&](std::optional<QVDBPageResult> p, bool) { page = std::move(p); });
        ASSERT_TRUE(page);
        for (const auto& object : page->objects) {
            ASSERT_EQ(object.id_, expected);
            ASSERT_EQ(nlohmann::json::parse(object.json)["id"], expected);
            ++expected;
        }
        if (!page->hasMore) break;
        cursor = page->nextCursor;
    }
    EXPECT_GE(expected - 1, committed);
    db->cleanAll();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(raw);
}

TEST(QVDBManagerFailureTest, FullDiskAndReadOnlyFolderAreSurvived) {
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespaces here (needs root)";
    qv::test::TempDir dir;
    Child child = spawnChild({"/usr/bin/unshare", "-m", "--propagation", "private"},
                             "FullDiskAndReadOnlyFolder", dir.path);
    ASSERT_GT(child.pid, 0);
    std::string output = readOutput(child, 100, nullptr);
    int status = waitExit(child.pid, 30);
    close(child.output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
