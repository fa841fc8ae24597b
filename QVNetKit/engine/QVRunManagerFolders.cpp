// The engine's home folder, its three roots, and the history of runs.
#include <cstdlib>
#include <set>

#include "QVLogManager.h"
#include "QVRunFolderLock.h"
#include "QVRunManager.h"
#include "QVUserDefaults.h"

namespace {
constexpr const char* kHistoryKey = "history";
}

std::filesystem::path QVRunManager::homeFolder() const {
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value && *value) {
        home = value;
    } else {
        home = std::filesystem::temp_directory_path();
    }
    return home / appName();
}

#define QV_RUN_MANAGER_ROOT(getter, setter, field, name) \
    std::string QVRunManager::getter() {                 \
        {                                                \
            std::lock_guard lock(lock_);                 \
            if (field) return *field;                    \
        }                                                \
        std::string path = homeFolder() / name;          \
        std::lock_guard lock(lock_);                     \
        if (!field) field = path;                        \
        return *field;                                   \
    }                                                    \
    void QVRunManager::setter(std::string path) {        \
        std::lock_guard lock(lock_);                     \
        field = std::move(path);                         \
    }

QV_RUN_MANAGER_ROOT(getContentFolderPath, setContentFolderPath, contentPath_, "Content")
QV_RUN_MANAGER_ROOT(getTmpFolderPath, setTmpFolderPath, tmpPath_, "Tmp")
QV_RUN_MANAGER_ROOT(getShareFolderPath, setShareFolderPath, sharePath_, "Share")

#undef QV_RUN_MANAGER_ROOT

void QVRunManager::_addHisotry() {
    std::string current = runId();
    historyQueue_->async([current] {
        auto& defaults = QVUserDefaults::standardUserDefaults();
        auto history = defaults.stringArrayForKey(kHistoryKey).value_or(std::vector<std::string>{});
        for (const auto& id : history)
            if (id == current) return;
        history.push_back(current);
        defaults.setStringArray(kHistoryKey, history);
        defaults.synchronize();
    });
}

void QVRunManager::cleanHistoryLimit(size_t limit) {
    std::string shareFolder = getShareFolderPath();
    historyQueue_->async([shareFolder, limit] {
        auto& defaults = QVUserDefaults::standardUserDefaults();
        auto history = defaults.stringArrayForKey(kHistoryKey).value_or(std::vector<std::string>{});
        size_t keep = std::min(history.size(), limit);
        std::vector<std::string> kept(history.end() - std::ptrdiff_t(keep), history.end());
        std::set<std::string> keptSet(kept.begin(), kept.end());

        std::error_code ec;
        std::filesystem::directory_iterator it(shareFolder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
            // Not a run folder: the Tailscale credentials fall back to the
            // share root when there is no content folder.
            std::string name = it->path().filename().string();
            if (keptSet.count(name) || name == "tailscale") continue;
            // Another process's run, alive, whatever the history says (each
            // process keeps the history of every start): its log and record
            // database are open there.
            QVRunFolderLock::State state;
            auto held = QVRunFolderLock::lockExisting(it->path(), &state);
            if (state == QVRunFolderLock::State::InUse) {
                QVLOG(QVLogSectionRUN, QVLogLevelInfo, "Run folder %s kept: its run is alive",
                      QVLogManager::boundedString(name, 64).c_str());
                continue;
            }
            // A hidden folder without a lock is a run folder being made.
            if (!held && !name.empty() && name.front() == '.') continue;
            std::error_code removeError;
            std::filesystem::remove_all(it->path(), removeError);
            if (removeError)
                QVLOG(QVLogSectionRUN, QVLogLevelWarning, "Cannot remove the old run folder %s: %s",
                      it->path().c_str(), removeError.message().c_str());
        }
        defaults.setStringArray(kHistoryKey, kept);
        defaults.synchronize();
    });
}

void QVRunManager::waitForHistoryJobs() {
    historyQueue_->sync([] {});
}
