#include "QVRunFolderLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "QVPath.h"

namespace fs = std::filesystem;
using State = QVRunFolderLock::State;

extern char** environ;

namespace {

class RunFolderLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/runlock-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Names in the folder, hidden ones included.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root_;
};

}  // namespace

TEST_F(RunFolderLockTest, AFolderIsBornLockedAndFreedWithItsHolder) {
    auto held = QVRunFolderLock::createLocked(root_ / "Share", "runA");
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::is_regular_file(root_ / "Share" / "runA" / QVRunFolderLock::kFileName));
    // The hidden folder it was made under is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Share"), fs::directory_iterator()), 1);

    // Another open file (another process, or the trimmer of this one) cannot
    // take it while it is held.
    EXPECT_EQ(QVRunFolderLock::stateOf(root_ / "Share" / "runA"), State::InUse);
    EXPECT_FALSE(QVRunFolderLock::lock(root_ / "Share" / "runA"));
    State state = State::Free;
    EXPECT_FALSE(QVRunFolderLock::lockExisting(root_ / "Share" / "runA", &state));
    EXPECT_EQ(state, State::InUse);

    held.reset();
    EXPECT_EQ(QVRunFolderLock::stateOf(root_ / "Share" / "runA"), State::Free);
    auto again = QVRunFolderLock::lockExisting(root_ / "Share" / "runA", &state);
    EXPECT_TRUE(again);
    EXPECT_EQ(state, State::Free);
}

TEST_F(RunFolderLockTest, FoldersWithoutALockFileAndTakenNames) {
    fs::create_directories(root_ / "legacy");
    State state = State::InUse;
    EXPECT_FALSE(QVRunFolderLock::lockExisting(root_ / "legacy", &state));
    EXPECT_EQ(state, State::NoLockFile);
    // Probing never makes a lock file.
    EXPECT_FALSE(fs::exists(root_ / "legacy" / QVRunFolderLock::kFileName));
    EXPECT_EQ(QVRunFolderLock::stateOf(root_ / "missing"), State::NoLockFile);

    // An existing name is never taken over, empty or not, and leaves nothing
    // behind.
    std::string problem;
    EXPECT_FALSE(QVRunFolderLock::createLocked(root_, "legacy", &problem));
    EXPECT_NE(problem.find("exists"), std::string::npos) << problem;
    std::ofstream(root_ / "afile") << "x";
    EXPECT_FALSE(QVRunFolderLock::createLocked(root_, "afile"));
    EXPECT_EQ(names(), (std::vector<std::string>{"afile", "legacy"}));

    // A parent that is a file.
    EXPECT_FALSE(QVRunFolderLock::createLocked(root_ / "afile", "run", &problem));
}

// The lock belongs to the process: a child holding it keeps the folder in
// use until it dies, however it dies.
TEST_F(RunFolderLockTest, AnotherProcessHoldsTheLockUntilItIsKilled) {
    fs::create_directories(root_ / "run");
    // Only async-signal-safe calls in the child of a threaded process: the
    // path is made before the fork.
    const std::string file = (root_ / "run" / QVRunFolderLock::kFileName).string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
        char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) _exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(QVRunFolderLock::stateOf(root_ / "run"), State::InUse);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(QVRunFolderLock::stateOf(root_ / "run"), State::Free);
}

// A program the holder starts does not inherit the lock: when the holder lets
// go, the folder is free while that program still runs.
TEST_F(RunFolderLockTest, ProgramsStartedByTheHolderDoNotKeepTheLock) {
    auto held = QVRunFolderLock::createLocked(root_, "run");
    ASSERT_TRUE(held);
    pid_t child = 0;
    const char* argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    held.reset();
    EXPECT_EQ(QVRunFolderLock::stateOf(root_ / "run"), State::Free);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(RunFolderLockTest, RunNames) {
    for (const char* good : {"a", "Ab3_-x", "0123456789abcdef"})
        EXPECT_TRUE(QVRunFolderLock::isRunName(good)) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", ".hidden", "tab\t"})
        EXPECT_FALSE(QVRunFolderLock::isRunName(bad)) << bad;
    EXPECT_TRUE(QVRunFolderLock::isRunName(std::string(64, 'a')));
    EXPECT_FALSE(QVRunFolderLock::isRunName(std::string(65, 'a')));
}

// The run's layout holds its folder's lock for its life, copies included.
TEST_F(RunFolderLockTest, TheLayoutHoldsItsRunFolder) {
    const fs::path folder = root_ / "Share" / "run42";
    {
        QVPath path("run42");
        path.configShareParentPath((root_ / "Share").string());
        ASSERT_EQ(path.sharePath(), folder);
        EXPECT_TRUE(path.holdsRunFolderLock());
        QVPath copy = path;
        { QVPath gone = std::move(path); }
        EXPECT_EQ(QVRunFolderLock::stateOf(folder), State::InUse);
        // A second layout of the same run takes the folder as it is, unlocked.
        QVPath second("run42");
        second.configShareParentPath((root_ / "Share").string());
        EXPECT_EQ(second.sharePath(), folder);
        EXPECT_FALSE(second.holdsRunFolderLock());
    }
    EXPECT_EQ(QVRunFolderLock::stateOf(folder), State::Free);
    // A folder left by an ended run is taken and locked again.
    QVPath again("run42");
    again.configShareParentPath((root_ / "Share").string());
    EXPECT_TRUE(again.holdsRunFolderLock());
}
