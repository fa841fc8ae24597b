#include "QVEngineLifecycle.h"

#include <mutex>

namespace {

using Observer = std::function<void(const char* walk, const std::string& row)>;

std::mutex observerLock;
std::shared_ptr<const Observer> observer;

std::shared_ptr<const Observer> currentObserver() {
    std::lock_guard lock(observerLock);
    return observer;
}

}  // namespace

void qvLifecycleObserveForTesting(
    std::function<void(const char* walk, const std::string& row)> next) {
    std::lock_guard lock(observerLock);
    observer = next ? std::make_shared<const Observer>(std::move(next)) : nullptr;
}

void qvLifecycleStartAll(const QVEngineLifecycleTable& table, const QVLifecycleStart& start) {
    const auto observe = currentObserver();
    for (const auto& row : table) {
        if (!row.start) continue;
        if (observe) (*observe)("start", row.name);
        row.start(start);
    }
}

void qvLifecycleReloadAll(const QVEngineLifecycleTable& table, QVLifecycleReload& reload) {
    const auto observe = currentObserver();
    for (const auto& row : table) {
        if (!row.reload) continue;
        if (observe) (*observe)("reload", row.name);
        row.reload(reload);
    }
}

// Reverse order: a manager is emptied before those it was started after,
// so nothing still running refers to one already cleaned.
void qvLifecycleCleanAll(const QVEngineLifecycleTable& table) {
    const auto observe = currentObserver();
    for (auto row = table.rbegin(); row != table.rend(); ++row) {
        if (!row->clean) continue;
        if (observe) (*observe)("clean", row->name);
        row->clean();
    }
}
