// The engine's managers as one ordered table. The run manager starts the rows
// in order, reloads them in the same order with the old and the new profile,
// and cleans them in reverse; a new manager joins the engine by adding a row
// at its place, not by another call in each of the three paths.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QVConfiguration;
class QVPath;

struct QVLifecycleStart {
    const QVConfiguration& configuration;
    const std::shared_ptr<QVPath>& path;  // null when the run has no folder
    bool fresh;                           // first start of this run (not a restart)
};

// What a reload knows and what its rows found: later rows read what earlier
// rows set (the rules follow a policy change, connections are interrupted
// when routing changed).
struct QVLifecycleReload {
    const QVConfiguration& old;
    const QVConfiguration& next;
    std::shared_ptr<QVConfiguration> nextProfile;  // `next`, for managers that keep it
    bool modulesEqual;
    // A family changed through the control API since the last reload.
    std::function<bool(const char* family)> mutated;

    bool dnsChanged = false;
    bool hostsEqual = true;
    bool policiesEqual = true;
    bool policyGroupsEqual = true;
    bool proxyProvidersEqual = true;
    bool tailscaleChanged = false;
    bool policyChanged = false;
    bool rulesReloaded = false;
};

struct QVEngineLifecycleRow {
    std::string name;
    std::function<void(const QVLifecycleStart&)> start;
    std::function<void(QVLifecycleReload&)> reload;
    // Drops everything the manager holds (before a start, and at a stop).
    std::function<void()> clean;
};

using QVEngineLifecycleTable = std::vector<QVEngineLifecycleRow>;

// Walks of the table; an empty hook is skipped.
void qvLifecycleStartAll(const QVEngineLifecycleTable& table, const QVLifecycleStart& start);
void qvLifecycleReloadAll(const QVEngineLifecycleTable& table, QVLifecycleReload& reload);
void qvLifecycleCleanAll(const QVEngineLifecycleTable& table);

// Tests: `observer` is called on the walking thread right before each hook
// that runs, with the walk ("start", "reload" or "clean") and the row's
// name, so that a test can watch a running engine go through its managers.
// Null removes it.
void qvLifecycleObserveForTesting(
    std::function<void(const char* walk, const std::string& row)> observer);
