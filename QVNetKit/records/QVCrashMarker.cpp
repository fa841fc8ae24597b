#include "QVCrashMarker.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVRunFolderLock.h"
#include "QVTimerManager.h"
#include "QVUtils.h"

using nlohmann::json;

namespace {

constexpr double kHeartbeatSeconds = 30;
constexpr double kRunningMarkerAge = 90;
// A marker is a few hundred bytes; anything far larger is not ours.
constexpr std::streamsize kMarkerReadLimit = 1 << 20;

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The file's content, empty when it is missing, unreadable or oversized.
std::string readMarkerFile(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(static_cast<size_t>(kMarkerReadLimit) + 1, '\0');
    in.read(text.data(), kMarkerReadLimit + 1);
    text.resize(static_cast<size_t>(in.gcount()));
    // An oversized file still counts as a marker, one without content.
    if (text.size() > static_cast<size_t>(kMarkerReadLimit)) return "{}";
    return text;
}

json objectOrEmpty(const std::string& text) {
    json object = json::parse(text, nullptr, false);
    return object.is_object() ? object : json::object();
}

double numberOr(const json& object, const char* key, double fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string runIdOf(const json& marker) {
    auto it = marker.find("run_id");
    return it != marker.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The state of the run folder of the run a marker names: the folders sit
// beside the marker, named after their runs.
QVRunFolderLock::State folderStateOfRun(const std::string& markerPath, const std::string& runId) {
    if (!QVRunFolderLock::isRunName(runId)) return QVRunFolderLock::State::NoLockFile;
    std::filesystem::path folder = std::filesystem::path(markerPath).parent_path() / runId;
    return QVRunFolderLock::stateOf(folder);
}

}  // namespace

struct QVCrashMarker::PreviousRun {
    std::mutex mutex;
    uint64_t kind = ExitClean;
    json info;  // null when none
};

QVCrashMarker& QVCrashMarker::sharedInstance() {
    static QVCrashMarker* instance = new QVCrashMarker();
    return *instance;
}

QVCrashMarker::QVCrashMarker()
    : queue_(QVQueueManager::createQueueWithLabel("QV.CrashMarker")),
      previous_(std::make_shared<PreviousRun>()) {}

void QVCrashMarker::beginRunWithMarkerPath(const std::string& path, const std::string& runId,
                                           const std::string& appVersion) {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] {
        if (path.empty()) {
            QVLOG(QVLogSectionNone, QVLogLevelWarning,
                  "Crash marker disabled: no marker path available; an unexpected termination "
                  "will not be detectable next launch");
            return;
        }
        markerPath_ = path;
        runId_ = runId;
        appVersion_ = appVersion;
        startedAt_ = wallNow();
        peakFootprintMB_ = 0;
        if (!readPreviousRun_) {
            readPreviousRun_ = true;
            std::string text = readMarkerFile(markerPath_);
            std::lock_guard<std::mutex> guard(previous_->mutex);
            if (text.empty()) {
                previous_->kind = ExitClean;
                previous_->info = nullptr;
            } else {
                json info = objectOrEmpty(text);
                std::string previousRun = runIdOf(info);
                if (folderStateOfRun(markerPath_, previousRun) == QVRunFolderLock::State::InUse) {
                    // Another process's run, still going, wrote it last:
                    // nothing ended, cleanly or not.
                    previous_->kind = ExitClean;
                    previous_->info = nullptr;
                    QVLOG(QVLogSectionNone, QVLogLevelNotify,
                          "Run %s is still running beside this one",
                          QVLogManager::boundedString(previousRun, 64).c_str());
                } else {
                    previous_->kind = ExitUnclean;
                    QVLOG(QVLogSectionNone, QVLogLevelWarning,
                          "Previous run ended without a clean stop (peak %.1f MB); run %s, up "
                          "%.0fs",
                          numberOr(info, "peak_footprint_mb", 0),
                          QVLogManager::boundedString(previousRun, 64).c_str(),
                          numberOr(info, "uptime", 0));
                    previous_->info = std::move(info);
                }
            }
        }
        marking_ = true;
        writeMarker();
        auto handler = [this] {
            if (marking_) writeMarker();
        };
        if (!heartbeat_) {
            heartbeat_ = qv::dispatch::TimerSource::create(queue_);
            auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(kHeartbeatSeconds));
            heartbeat_->setTimer(interval, interval, std::chrono::seconds(1));
            heartbeat_->setEventHandler(handler);
            heartbeat_->resume();
        }
        if (!memoryPressure_) {
            memoryPressure_ = qv::dispatch::MemoryPressureSource::create(
                queue_, qv::dispatch::MemoryPressureSource::Warning |
                            qv::dispatch::MemoryPressureSource::Critical);
            memoryPressure_->setEventHandler([handler](auto) { handler(); });
            memoryPressure_->resume();
        }
    });
}

void QVCrashMarker::writeMarker() {
    if (markerPath_.empty()) return;
    double footprint = QVUtils::memoryUasge();
    if (footprint > peakFootprintMB_) peakFootprintMB_ = footprint;
    auto logPath = QVLogManager::sharedInstance().currentLogFilePath();
    json marker = {{"run_id", runId_},
                   {"pid", static_cast<int64_t>(getpid())},
                   {"app_version", appVersion_},
                   {"started_at", startedAt_},
                   {"updated_at", wallNow()},
                   {"uptime", QVTimerManager::sharedInstance().time()},
                   {"footprint_mb", footprint},
                   {"peak_footprint_mb", peakFootprintMB_},
                   {"log_path", logPath.value_or("")}};
    std::ofstream out(markerPath_, std::ios::binary | std::ios::trunc);
    out << marker.dump(-1, ' ', false, json::error_handler_t::replace);
}

void QVCrashMarker::stopSources() {
    if (heartbeat_) heartbeat_->cancel();
    heartbeat_.reset();
    if (memoryPressure_) memoryPressure_->cancel();
    memoryPressure_.reset();
}

void QVCrashMarker::endRunCleanly() {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] {
        stopSources();
        marking_ = false;
        if (markerPath_.empty()) return;
        // Runs of other processes share the marker; one that wrote it after
        // this run did is still going, or ended without a clean stop.
        std::string owner = runIdOf(objectOrEmpty(readMarkerFile(markerPath_)));
        if (owner.empty() || owner == runId_) ::unlink(markerPath_.c_str());
    });
}

void QVCrashMarker::updateMarker() {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] {
        if (marking_) writeMarker();
    });
}

uint64_t QVCrashMarker::lastExitKind() const {
    std::lock_guard<std::mutex> guard(previous_->mutex);
    return previous_->kind;
}

json QVCrashMarker::lastExitInfo() const {
    std::lock_guard<std::mutex> guard(previous_->mutex);
    return previous_->info;
}

json QVCrashMarker::lastExitSummary() const {
    std::lock_guard<std::mutex> guard(previous_->mutex);
    const char* kind = previous_->kind == ExitSuspectedMemory ? "suspected_memory"
                       : previous_->kind == ExitUnclean       ? "unclean"
                                                              : "clean";
    json summary = {{"kind", kind}};
    if (!previous_->info.is_null()) summary["previous_run"] = previous_->info;
    return summary;
}

json QVCrashMarker::summaryOfMarkerAtPath(const std::string& path) {
    std::string text = readMarkerFile(path);
    if (text.empty()) return {{"kind", "clean"}};
    json run = objectOrEmpty(text);
    double updated = numberOr(run, "updated_at", 0);
    double age = wallNow() - updated;
    // The run's folder lock says for sure; a marker of a run without one
    // (or naming no run) is judged by its age.
    bool running;
    switch (folderStateOfRun(path, runIdOf(run))) {
        case QVRunFolderLock::State::InUse:
            running = true;
            break;
        case QVRunFolderLock::State::Free:
            running = false;
            break;
        default:
            running = updated > 0 && age >= 0 && age < kRunningMarkerAge;
            break;
    }
    return {{"kind", running ? "running" : "unclean"}, {"run", run}, {"marker_age", age}};
}

void QVCrashMarker::resetForTesting() {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] {
        stopSources();
        marking_ = false;
        readPreviousRun_ = false;
        markerPath_.clear();
        peakFootprintMB_ = 0;
        std::lock_guard<std::mutex> guard(previous_->mutex);
        previous_->kind = ExitClean;
        previous_->info = nullptr;
    });
}

void QVCrashMarker::simulateMemoryPressureForTesting() {
    std::shared_ptr<qv::dispatch::MemoryPressureSource> source;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] { source = memoryPressure_; });
    if (source) source->simulate(qv::dispatch::MemoryPressureSource::Warning);
}
