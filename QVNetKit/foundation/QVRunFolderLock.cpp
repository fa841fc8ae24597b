#include "QVRunFolderLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {

int openLockFile(const fs::path& folder, bool create) {
    const fs::path file = folder / QVRunFolderLock::kFileName;
    int flags = O_CLOEXEC | O_NOFOLLOW | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
    int fd;
    do {
        fd = ::open(file.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// True when the lock is now held through fd; errno tells otherwise.
bool takeLock(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

std::string describe(const char* what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

QVRunFolderLock::~QVRunFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool QVRunFolderLock::isRunName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::unique_ptr<QVRunFolderLock> QVRunFolderLock::lock(const fs::path& folder) {
    int fd = openLockFile(folder, true);
    if (fd < 0) return nullptr;
    if (!takeLock(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<QVRunFolderLock>(new QVRunFolderLock(fd));
}

std::unique_ptr<QVRunFolderLock> QVRunFolderLock::lockExisting(const fs::path& folder,
                                                               State* state) {
    State ignored;
    if (!state) state = &ignored;
    int fd = openLockFile(folder, false);
    if (fd < 0) {
        // Anything but a missing file (no permission, a loop) leaves the
        // folder's owner unknown; unknown is treated as alive.
        *state = errno == ENOENT ? State::NoLockFile : State::InUse;
        return nullptr;
    }
    if (!takeLock(fd)) {
        ::close(fd);
        *state = State::InUse;
        return nullptr;
    }
    *state = State::Free;
    return std::unique_ptr<QVRunFolderLock>(new QVRunFolderLock(fd));
}

QVRunFolderLock::State QVRunFolderLock::stateOf(const fs::path& folder) {
    State state;
    lockExisting(folder, &state);
    return state;
}

std::unique_ptr<QVRunFolderLock> QVRunFolderLock::createLocked(const fs::path& parent,
                                                               const std::string& name,
                                                               std::string* problem) {
    std::string ignored;
    if (!problem) problem = &ignored;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (!fs::is_directory(parent, ec)) {
        *problem = "cannot make " + parent.string();
        return nullptr;
    }
    const fs::path target = parent / name;
    if (fs::exists(fs::symlink_status(target, ec))) {
        *problem = target.string() + " exists";
        return nullptr;
    }
    static std::atomic<unsigned> counter{0};
    fs::path staging;
    for (int attempt = 0;; ++attempt) {
        staging = parent / ("." + name + ".new-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1)));
        if (::mkdir(staging.c_str(), 0755) == 0) break;
        if (errno != EEXIST || attempt >= 8) {
            *problem = describe("cannot make", staging, errno);
            return nullptr;
        }
    }
    auto held = lock(staging);
    if (!held) {
        *problem = describe("cannot lock", staging, errno);
        fs::remove_all(staging, ec);
        return nullptr;
    }
    // Only an absent target is taken: a folder that appeared meanwhile is
    // someone else's, and plain rename(2) would replace an empty one.
    int rc = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace flag: check, then rename.
        errno = EEXIST;
        rc = fs::exists(fs::symlink_status(target, ec)) ? -1
                                                        : ::rename(staging.c_str(), target.c_str());
    }
    if (rc != 0) {
        *problem = describe("cannot move into place", target, errno);
        fs::remove_all(staging, ec);
        return nullptr;
    }
    return held;
}
