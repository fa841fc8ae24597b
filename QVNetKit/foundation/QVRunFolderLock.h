#pragma once
// Who a run folder belongs to. Several processes share one share root (a
// second profile, a quick test run), and each trims the run history when it
// starts; a folder must never go while its run is alive. So a run holds an
// exclusive flock(2) on "run.lock" inside its folder for as long as it runs.
// The kernel drops the lock when the process ends, however it ends, so a lock
// that can be taken means no live run owns the folder.
//
// A lock file is only ever opened close-on-exec: a program the engine starts
// must not inherit the lock and keep a dead run's folder alive.

#include <filesystem>
#include <memory>
#include <string>

class QVRunFolderLock {
public:
    static constexpr const char* kFileName = "run.lock";

    enum class State {
        InUse,       // a live process holds the lock (or it cannot be checked)
        Free,        // the lock file is there and nobody holds it
        NoLockFile,  // a folder without a lock file: made before runs locked theirs
    };

    // Makes <parent>/<name> (parent created when missing) with its lock already
    // held: the folder is made under a hidden name, locked, then renamed into
    // place, so no other process ever sees it unlocked. nullptr when the
    // folder exists already or cannot be made; *problem says which.
    static std::unique_ptr<QVRunFolderLock> createLocked(const std::filesystem::path& parent,
                                                         const std::string& name,
                                                         std::string* problem = nullptr);

    // Locks the folder's lock file, making it when missing; nullptr when
    // another open file holds it or it cannot be made.
    static std::unique_ptr<QVRunFolderLock> lock(const std::filesystem::path& folder);

    // Locks an existing lock file only, never making one; nullptr with the
    // reason in *state (InUse or NoLockFile) when it cannot. Whoever removes a
    // folder holds this lock while it does.
    static std::unique_ptr<QVRunFolderLock> lockExisting(const std::filesystem::path& folder,
                                                         State* state);

    // The folder's state now, without keeping any lock.
    static State stateOf(const std::filesystem::path& folder);

    // Whether `name` can be a run folder's name: letters, digits, '-' and '_',
    // 1 to 64 of them. Names read from files are checked before they become
    // paths.
    static bool isRunName(const std::string& name);

    ~QVRunFolderLock();
    QVRunFolderLock(const QVRunFolderLock&) = delete;
    QVRunFolderLock& operator=(const QVRunFolderLock&) = delete;

private:
    explicit QVRunFolderLock(int fd) : fd_(fd) {}
    int fd_;
};
