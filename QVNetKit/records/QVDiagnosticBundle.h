#pragma once
// A diagnostics bundle: one zip archive with a snapshot of the engine's
// state, its configuration with credentials removed, and the newest log
// text, within fixed size limits, for a user to hand over with a problem
// report. Connection bodies and capture files are never included.
//
// The engine views come from a runtime source that the control service
// installs; a view it cannot give is stored as {"unavailable": "<name> was
// not collected"}. The configuration is written in the profile writer's
// diagnostic mode and then redacted again, like every log shard and extra
// file; "manifest.json" lists what went in and notes what was left out.
//
// Only the application and the control service include this header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QVError.h"

class QVConfiguration;

inline constexpr const char* QVDiagnosticBundleErrorDomain = "QVDiagnosticBundleErrorDomain";

// What the running engine shows of itself. Every view answers none when it
// cannot be had.
class QVDiagnosticRuntimeSource {
public:
    virtual ~QVDiagnosticRuntimeSource() = default;
    virtual std::optional<nlohmann::json> healthInfo() { return std::nullopt; }
    virtual std::optional<nlohmann::json> statusInfo() { return std::nullopt; }
    // The stored report events newer than `since` (seconds since 1970).
    virtual std::optional<nlohmann::json> eventsSince(double /*since*/) { return std::nullopt; }
    virtual std::optional<nlohmann::json> rulesInfo() { return std::nullopt; }
    virtual std::optional<nlohmann::json> policiesInfo() { return std::nullopt; }
    virtual std::optional<nlohmann::json> dnsInfo() { return std::nullopt; }
    virtual std::optional<nlohmann::json> trafficInfo() { return std::nullopt; }
    virtual std::optional<nlohmann::json> tailscaleInfo() { return std::nullopt; }
    // The running configuration, none when none is loaded.
    virtual std::shared_ptr<QVConfiguration> currentConfiguration() { return nullptr; }
    virtual std::string runId() { return {}; }
};

class QVDiagnosticBundle {
public:
    using Files = std::map<std::string, std::string>;
    // (archive, manifest, none) on success; (none, none, error) on failure.
    using Completion =
        std::function<void(std::optional<std::vector<uint8_t>> archive,
                           std::optional<nlohmann::json> manifest, std::optional<QVError> error)>;

    QVDiagnosticBundle() = delete;

    // "diagnostics-[offline-]yyyyMMdd-HHmmss.zip" in local time.
    static std::string suggestedFileName();
    static std::string suggestedFileNameForOffline(bool offline);

    // Replaces the source of the engine views; none forgets it.
    static void setRuntimeSource(std::shared_ptr<QVDiagnosticRuntimeSource> source);

    // Builds the bundle of the running engine on a background queue; the
    // completion runs there exactly once, after this returns. `extra` (host
    // facts) becomes "host.json"; each extra file becomes a redacted member.
    static void buildWithExtra(const std::optional<nlohmann::json>& extra, Completion complete);
    static void buildWithExtra(const std::optional<nlohmann::json>& extra, const Files& extraFiles,
                               Completion complete);
    // The same for a host without a running engine: the previous run's
    // marker and the named log shards.
    static void buildOfflineWithExtra(const std::optional<nlohmann::json>& extra,
                                      const Files& extraFiles, const std::string& markerPath,
                                      const std::vector<std::string>& logPaths,
                                      Completion complete);

    // Per-file limit (default 512 KiB) and total budget (default 4 MiB) of
    // the members' text; 0 restores a default.
    static void setSizeLimitsForTesting(uint64_t perFile, uint64_t total);
};
