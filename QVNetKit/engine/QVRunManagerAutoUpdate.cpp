// Managed profiles ("#!MANAGED-CONFIG <url> interval=...") are downloaded
// again on their interval while the engine runs, and a changed profile is
// reloaded.
#include <memory>

#include "QVConfiguration.h"
#include "QVEngineContext.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVReportManager.h"
#include "QVRunManager.h"
#include "QVTimerManager.h"
#include "QVUtilsDownload.h"

namespace {

constexpr int64_t kDefaultInterval = 86400;

enum ProfileFormat { kNativeFormat = 0, kMihomoYAMLFormat = 1, kSingBoxJSONFormat = 2 };

}  // namespace

int QVRunManager::detectProfileFormat(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return kNativeFormat;
    if (text[first] == '{') return kSingBoxJSONFormat;
    bool yamlKeys = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.front() == '[') return kNativeFormat;
        for (std::string_view key : {"proxies:", "proxy-groups:", "proxy-providers:", "rules:"})
            if (line.substr(0, key.size()) == key) yamlKeys = true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return yamlKeys ? kMihomoYAMLFormat : kNativeFormat;
}

bool QVRunManager::configAutoUpdateScheduled() const {
    std::lock_guard lock(lock_);
    return configUpdateTimer_ != nullptr;
}

void QVRunManager::_startConfigAutoUpdate() {
    auto configuration = currentConfiguration();
    if (!configuration || configuration->configUrl.empty()) return;
    std::lock_guard lock(lock_);
    if (configUpdateTimer_) return;
    int64_t interval =
        configuration->configInterval < 1 ? kDefaultInterval : configuration->configInterval;
    configUpdateQueue_ = QVQueueManager::createQueueWithLabel("QV.ConfigUpdate.Queue");
    configUpdateTimer_ = qv_dispatch_timer_create(
        configUpdateQueue_, [this] { _checkAndUpdateConfig(); }, double(interval));
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "MANAGED-CONFIG auto-update started, interval: %llds",
          (long long)interval);
}

void QVRunManager::_stopConfigAutoUpdate() {
    std::shared_ptr<qv::dispatch::TimerSource> timer;
    {
        std::lock_guard lock(lock_);
        timer = std::move(configUpdateTimer_);
        configUpdateTimer_.reset();
        configUpdateQueue_.reset();
    }
    if (timer) timer->cancel();
}

void QVRunManager::_checkAndUpdateConfig() {
    std::shared_ptr<QVConfiguration> configuration;
    uint64_t generation;
    {
        std::lock_guard lock(lock_);
        if (!running_) return;
        configuration = configuration_;
        generation = activeContext_ ? activeContext_->generation() : 0;
    }
    if (!configuration || configuration->configUrl.empty()) return;
    std::string url = configuration->configUrl;
    bool strict = configuration->configStrict;
    // Still the same engine run and generation: a result that arrives after
    // a stop or another reload would overwrite a newer configuration.
    auto current = [this, generation] {
        std::lock_guard lock(lock_);
        return running_ && activeContext_ && activeContext_->generation() == generation;
    };
    QVUtilsDownload::downloadContent(url, [this, url, strict, current](
                                              bool success, std::optional<std::string> content) {
        if (!current()) return;
        auto& reports = QVReportManager::sharedInstance();
        if (!success || !content) {
            QVLOG(QVLogSectionRUN, QVLogLevelWarning,
                  strict ? "MANAGED-CONFIG download failed (strict mode)"
                         : "MANAGED-CONFIG download failed");
            QVLOG(QVLogSectionRUN, QVLogLevelTrace, "MANAGED-CONFIG download failed, URL: %s",
                  QVLogManager::redactedString(url, 256).c_str());
            reports.recordConfigUpdateFailure(url, "download");
            return;
        }
        int format = detectProfileFormat(*content);
        if (format != kNativeFormat) {
            QVLOG(QVLogSectionRUN, QVLogLevelWarning,
                  "MANAGED-CONFIG: the subscription now serves a profile that needs converting; "
                  "left unchanged");
            QVLOG(QVLogSectionRUN, QVLogLevelTrace, "MANAGED-CONFIG serves a %s profile, URL: %s",
                  format == kSingBoxJSONFormat ? "sing-box JSON" : "Clash/mihomo YAML",
                  QVLogManager::redactedString(url, 256).c_str());
            return;
        }
        auto next = QVConfiguration::createWithContent(*content);
        if (!next) {
            QVLOG(QVLogSectionRUN, QVLogLevelWarning, "MANAGED-CONFIG parse failed");
            QVLOG(QVLogSectionRUN, QVLogLevelTrace, "MANAGED-CONFIG parse failed, URL: %s",
                  QVLogManager::redactedString(url, 256).c_str());
            reports.recordConfigUpdateFailure(url, "parse");
            return;
        }
        _enqueueLifecycleOperation([this, url, next, current] {
            if (!current()) return;
            auto running = currentConfiguration();
            QVReportManager::sharedInstance().recordConfigUpdateSuccess(url);
            if (running && running->SHA1Value() == next->SHA1Value()) return;
            _reloadWithConfigurationOnLifecycleQueue(next);
        });
    });
}

bool QVRunManager::requestManagedConfigurationUpdate() {
    std::shared_ptr<QVConfiguration> configuration;
    bool isRunning;
    {
        std::lock_guard lock(lock_);
        configuration = configuration_;
        isRunning = running_;
    }
    if (!isRunning) {
        QVLOG(QVLogSectionRUN, QVLogLevelWarning,
              "Configuration reload requested while the engine is not running");
        return false;
    }
    if (!configuration || configuration->configUrl.empty()) {
        QVLOG(QVLogSectionRUN, QVLogLevelWarning,
              "Configuration reload requested, but this profile has no #!MANAGED-CONFIG source "
              "to re-read");
        return false;
    }
    _checkAndUpdateConfig();
    return true;
}
