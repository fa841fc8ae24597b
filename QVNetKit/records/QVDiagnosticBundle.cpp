#include "QVDiagnosticBundle.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Dispatch.h"
#include "QVConfiguration.h"
#include "QVCrashMarker.h"
#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVTimerManager.h"
#include "QVUtils.h"
#include "QVZipArchive.h"

using nlohmann::json;

namespace {

constexpr uint64_t kDefaultPerFileLimit = 524288;
constexpr uint64_t kDefaultTotalBudget = 4194304;
constexpr const char* kRedaction =
    "credentials in headers, key=value pairs and URL user-info are replaced with <redacted>; "
    "bodies and dumps are not included";

std::atomic<uint64_t> gPerFileLimit{kDefaultPerFileLimit};
std::atomic<uint64_t> gTotalBudget{kDefaultTotalBudget};

std::mutex gSourceMutex;
std::shared_ptr<QVDiagnosticRuntimeSource>& runtimeSource() {
    static auto* source = new std::shared_ptr<QVDiagnosticRuntimeSource>();
    return *source;
}

std::string lastComponent(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// The text a JSON member is stored as.
std::string encodedMember(const std::optional<json>& value, const std::string& name) {
    if (!value) return json{{"unavailable", name + " was not collected"}}.dump();
    if (!value->is_object() && !value->is_array())
        return json{{"unavailable", name + " is not JSON-encodable"}}.dump();
    try {
        return value->dump(2);
    } catch (const json::exception&) {
        return json{{"unavailable", name + " could not be encoded"}}.dump();
    }
}

// Collects the members: counts them against the budget and notes what was
// left out.
struct Collector {
    QVZipArchive archive;
    json files = json::array();
    std::vector<std::string> notes;
    uint64_t remaining = gTotalBudget.load();

    bool add(const std::string& name, const std::string& text) {
        if (text.size() > remaining) {
            notes.push_back(name + " omitted: bundle size budget exhausted");
            return false;
        }
        if (!archive.addEntryNamed(name, text)) {
            notes.push_back(name + " omitted: could not be added");
            return false;
        }
        remaining -= text.size();
        files.push_back(name);
        return true;
    }

    void addHostPart(const std::optional<json>& extra,
                     const QVDiagnosticBundle::Files& extraFiles) {
        if (extra && !extra->empty()) add("host.json", encodedMember(extra, "host"));
        for (const auto& [name, text] : extraFiles) add(name, QVLogManager::redactedText(text));
    }

    // The tail of each shard, newest first, so the oldest are left out when
    // the budget runs out.
    void addLogs(const std::vector<std::string>& paths, const char* noneNote) {
        if (paths.empty()) {
            notes.push_back(noneNote);
            return;
        }
        const uint64_t limit = gPerFileLimit.load();
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
            std::string shard = lastComponent(*it);
            std::string unreadable = "log " + shard + " could not be read";
            std::ifstream in(*it, std::ios::binary | std::ios::ate);
            if (it->empty() || !in) {
                notes.push_back(unreadable);
                continue;
            }
            auto size = static_cast<uint64_t>(in.tellg());
            bool truncated = size > limit;
            uint64_t offset = truncated ? size - limit : 0;
            std::string text(static_cast<size_t>(size - offset), '\0');
            in.seekg(static_cast<std::streamoff>(offset));
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            if (!in) {
                notes.push_back(unreadable);
                continue;
            }
            // A tail read may have cut the first character.
            size_t dropped = 0;
            while (dropped <= 3 && !qv::detail::isValidUTF8(std::string_view(text).substr(dropped)))
                ++dropped;
            if (dropped > 3) {
                notes.push_back(unreadable);
                continue;
            }
            if (dropped > 0) truncated = true;
            std::string member = "logs/" + shard;
            if (add(member, QVLogManager::redactedText(std::string_view(text).substr(dropped))) &&
                truncated)
                notes.push_back(member + " contains the tail of the shard only");
        }
    }
};

void build(const char* kind, QVDiagnosticBundle::Completion complete,
           std::function<void(Collector&, json& manifest)> gather) {
    if (!complete) return;
    auto once = std::make_shared<std::once_flag>();
    auto finish = [once, complete = std::move(complete)](std::optional<std::vector<uint8_t>> data,
                                                         std::optional<json> manifest,
                                                         std::optional<QVError> error) {
        std::call_once(*once,
                       [&] { complete(std::move(data), std::move(manifest), std::move(error)); });
    };
    qv::dispatch::Queue::global()->async([kind, finish = std::move(finish),
                                          gather = std::move(gather)] {
        Collector collector;
        json manifest = {{"kind", kind}};
        gather(collector, manifest);
        manifest["generated_at"] =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        manifest["app"] = QVUtils::appName();
        manifest["app_version"] = QVUtils::appVersion();
        manifest["files"] = collector.files;
        manifest["redacted"] = true;
        manifest["redaction"] = kRedaction;
        if (!collector.notes.empty()) manifest["notes"] = collector.notes;
        collector.archive.addEntryNamed("manifest.json", encodedMember(manifest, "manifest"));
        std::vector<uint8_t> bytes = collector.archive.finish();
        if (bytes.empty()) {
            finish(
                std::nullopt, std::nullopt,
                QVError{QVDiagnosticBundleErrorDomain, 1, "diagnostic bundle could not be built"});
            return;
        }
        finish(std::move(bytes), std::move(manifest), std::nullopt);
    });
}

}  // namespace

std::string QVDiagnosticBundle::suggestedFileName() { return suggestedFileNameForOffline(false); }

std::string QVDiagnosticBundle::suggestedFileNameForOffline(bool offline) {
    time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string("diagnostics-") + (offline ? "offline-" : "") + stamp + ".zip";
}

void QVDiagnosticBundle::setRuntimeSource(std::shared_ptr<QVDiagnosticRuntimeSource> source) {
    std::lock_guard<std::mutex> guard(gSourceMutex);
    runtimeSource() = std::move(source);
}

void QVDiagnosticBundle::setSizeLimitsForTesting(uint64_t perFile, uint64_t total) {
    gPerFileLimit = perFile ? perFile : kDefaultPerFileLimit;
    gTotalBudget = total ? total : kDefaultTotalBudget;
}

void QVDiagnosticBundle::buildWithExtra(const std::optional<json>& extra, Completion complete) {
    buildWithExtra(extra, {}, std::move(complete));
}

void QVDiagnosticBundle::buildWithExtra(const std::optional<json>& extra, const Files& extraFiles,
                                        Completion complete) {
    std::shared_ptr<QVDiagnosticRuntimeSource> source;
    {
        std::lock_guard<std::mutex> guard(gSourceMutex);
        source = runtimeSource();
    }
    if (!source) source = std::make_shared<QVDiagnosticRuntimeSource>();
    build("runtime", std::move(complete),
          [source, extra, extraFiles](Collector& c, json& manifest) {
              c.add("health.json", encodedMember(source->healthInfo(), "health"));
              c.add("status.json", encodedMember(source->statusInfo(), "status"));
              c.add("last-exit.json",
                    encodedMember(QVCrashMarker::sharedInstance().lastExitSummary(), "last exit"));
              c.add("events.json", encodedMember(source->eventsSince(0), "events"));
              c.add("rules.json", encodedMember(source->rulesInfo(), "rules"));
              c.add("policies.json", encodedMember(source->policiesInfo(), "policies"));
              c.add("dns.json", encodedMember(source->dnsInfo(), "dns"));
              c.add("traffic.json", encodedMember(source->trafficInfo(), "traffic"));
              auto tailscale = source->tailscaleInfo();
              bool idle = tailscale && tailscale->is_object() && tailscale->contains("state") &&
                          (*tailscale)["state"] == "idle";
              if (!idle) c.add("tailscale.json", encodedMember(tailscale, "tailscale"));
              c.addHostPart(extra, extraFiles);

              auto configuration = source->currentConfiguration();
              std::string text =
                  configuration ? configuration->generateConfigurationStringWithExportMode(1) : "";
              if (text.empty()) {
                  c.notes.push_back("configuration.txt omitted: no configuration is loaded");
              } else {
                  text = QVLogManager::redactedText(text);
                  if (text.size() > gPerFileLimit.load()) {
                      text = QVLogManager::boundedString(text, gPerFileLimit.load());
                      c.notes.push_back("configuration.txt truncated to the per-file limit");
                  }
                  c.add("configuration.txt", text);
              }
              c.addLogs(QVLogManager::sharedInstance().logFilePaths(),
                        "logs omitted: this run is not writing a log file");
              manifest["run_id"] = source->runId();
              manifest["service_start_time"] = QVTimerManager::sharedInstance().startTimeInterval();
          });
}

void QVDiagnosticBundle::buildOfflineWithExtra(const std::optional<json>& extra,
                                               const Files& extraFiles,
                                               const std::string& markerPath,
                                               const std::vector<std::string>& logPaths,
                                               Completion complete) {
    build("offline", std::move(complete),
          [extra, extraFiles, markerPath, logPaths](Collector& c, json&) {
              c.add("last-exit.json",
                    encodedMember(QVCrashMarker::summaryOfMarkerAtPath(markerPath), "last exit"));
              if (markerPath.empty())
                  c.notes.push_back(
                      "last-exit.json reflects no marker path: the host did not say where the "
                      "kernel keeps it");
              c.addHostPart(extra, extraFiles);
              c.addLogs(logPaths, "logs omitted: the host found no log shards");
          });
}
