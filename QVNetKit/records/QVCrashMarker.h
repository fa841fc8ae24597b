#pragma once
// Tells the next start whether the last run ended without a clean stop.
// While a run is active a small JSON file (the marker, "last-run.json" in
// the share root) exists and is rewritten every 30 s and on memory pressure
// with the run's identity, uptime and memory footprint; a clean stop
// deletes it. The first start of a process that finds a marker adopts its
// content as the previous run's and reports an unclean exit.
//
// Begin, end, update and reset run on the serial queue "QV.CrashMarker" and
// block their caller until done.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "Dispatch.h"

class QVCrashMarker {
public:
    enum : uint64_t { ExitClean = 0, ExitUnclean = 1, ExitSuspectedMemory = 2 };

    static QVCrashMarker& sharedInstance();

    void beginRunWithMarkerPath(const std::string& path, const std::string& runId,
                                const std::string& appVersion);
    void endRunCleanly();
    // Rewrites the marker now while a run is being marked.
    void updateMarker();

    // How the run before this process ended, and its marker's content (an
    // empty value when there was none).
    uint64_t lastExitKind() const;
    nlohmann::json lastExitInfo() const;
    // {"kind": "clean" | "unclean" | "suspected_memory", "previous_run": ...}.
    nlohmann::json lastExitSummary() const;

    // Judges any marker file without adopting it: {"kind": "clean"} without
    // one, "running" when it was refreshed within the last 90 s, "unclean"
    // otherwise, with "run" and "marker_age".
    static nlohmann::json summaryOfMarkerAtPath(const std::string& path);

    void resetForTesting();
    // Fires the memory-pressure handler as the system would.
    void simulateMemoryPressureForTesting();

private:
    QVCrashMarker();
    void writeMarker();
    void stopSources();

    qv::dispatch::QueuePtr queue_;
    std::shared_ptr<qv::dispatch::TimerSource> heartbeat_;
    std::shared_ptr<qv::dispatch::MemoryPressureSource> memoryPressure_;
    std::string markerPath_;
    std::string runId_;
    std::string appVersion_;
    double startedAt_ = 0;
    double peakFootprintMB_ = 0;
    bool readPreviousRun_ = false;
    bool marking_ = false;
    struct PreviousRun;
    std::shared_ptr<PreviousRun> previous_;  // written on the queue, read anywhere
};
