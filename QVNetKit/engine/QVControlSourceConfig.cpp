// The engine's answers for the control facade's log, profile and health
// operations.

#include <memory>
#include <optional>
#include <string>

#include "QVConfiguration.h"
#include "QVControlServiceConfig.h"
#include "QVControlSources.h"
#include "QVEngineContext.h"
#include "QVEngineHealth.h"
#include "QVLogManager.h"
#include "QVRunManager.h"

namespace {

// What the running engine's reload would refuse the profile for, told to
// the caller instead of only to the log.
std::optional<std::string> reloadRefusal(const QVConfiguration& configuration) {
    if (configuration.SHA1Value().empty()) return "configuration has no identity";
    const auto problems = QVEngineContextBuilder::problemsInConfiguration(configuration);
    if (problems.empty()) return std::nullopt;
    std::string message = "configuration has errors: ";
    for (size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) message += "; ";
        message += QVLogManager::boundedString(problems[i], 256);
    }
    return message;
}

}  // namespace

void QVInstallEngineControlConfig(QVRunManager& run) {
    QVControlConfigSource source;
    source.runId = [&run] { return run.runId(); };
    source.healthSnapshot = [] { return QVEngineHealth::sharedInstance().snapshot(); };
    source.applyConfiguration =
        [&run](std::shared_ptr<QVConfiguration> configuration) -> std::optional<std::string> {
        if (!configuration) return "configuration parse failed";
        // Queued, not waited for: the reload restarts the control listener
        // when the controller settings change, and a request worker waiting
        // for it would wait for the listener that waits for the worker.
        if (run.running()) {
            if (auto refusal = reloadRefusal(*configuration)) return refusal;
            run._enqueueLifecycleOperation([&run, configuration] {
                run._reloadWithConfigurationOnLifecycleQueue(configuration);
            });
        } else {
            run._enqueueLifecycleOperation([&run, configuration] {
                run._startWithConfigurationOnLifecycleQueue(configuration);
            });
        }
        return std::nullopt;
    };
    QVInstallControlConfigSource(std::move(source));
}
