#include "QVEngineLifecycle.h"

void qvLifecycleStartAll(const QVEngineLifecycleTable& table, const QVLifecycleStart& start) {
    for (const auto& row : table)
        if (row.start) row.start(start);
}

void qvLifecycleReloadAll(const QVEngineLifecycleTable& table, QVLifecycleReload& reload) {
    for (const auto& row : table)
        if (row.reload) row.reload(reload);
}

// Reverse order: a manager is emptied before those it was started after,
// so nothing still running refers to one already cleaned.
void qvLifecycleCleanAll(const QVEngineLifecycleTable& table) {
    for (auto row = table.rbegin(); row != table.rend(); ++row)
        if (row->clean) row->clean();
}
