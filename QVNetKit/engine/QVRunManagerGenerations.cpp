// Publishing, querying and retiring configuration generations.
#include "QVConfiguration.h"
#include "QVEngineContext.h"
#include "QVLogManager.h"
#include "QVRunManager.h"
#include "QVTunnelManager.h"
#include "QVUtils.h"

std::shared_ptr<QVEngineContext> QVRunManager::activeContext() const {
    std::lock_guard lock(lock_);
    return activeContext_;
}

std::shared_ptr<QVEngineContext> QVRunManager::drainingContext() const {
    std::lock_guard lock(lock_);
    return drainingContext_;
}

std::string QVRunManager::activeConfigurationSHA1() const {
    std::lock_guard lock(lock_);
    return activeContext_ ? activeContext_->configurationSHA1() : std::string();
}

std::shared_ptr<QVEngineContext> QVRunManager::_publishContextForConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration, const std::string& reason) {
    uint64_t next;
    {
        std::lock_guard lock(lock_);
        next = generationCounter_ + 1;
    }
    auto preparation =
        QVEngineContextBuilder::prepareCandidateWithConfiguration(configuration, next, reason);
    return _publishPreparedContext(preparation, configuration, reason);
}

std::shared_ptr<QVEngineContext> QVRunManager::_publishPreparedContext(
    const QVEngineContextPreparation& preparation,
    const std::shared_ptr<QVConfiguration>& configuration, const std::string& reason) {
    // A start runs an invalid profile all the same (what it could read);
    // only a reload refuses one, before it gets here.
    if (!preparation.isValid()) {
        QVLOG(QVLogSectionRUN, QVLogLevelWarning,
              "Engine context for %s could not be prepared (%s)", reason.c_str(),
              QVEngineContextBuilder::descriptionForRejectReason(preparation.rejectReason));
        for (const auto& problem : preparation.problems)
            QVLOG(QVLogSectionRUN, QVLogLevelTrace, "Engine context problem: %s",
                  QVLogManager::redactedString(problem, 192).c_str());
    }
    std::string sha1 = preparation.context ? preparation.context->configurationSHA1()
                       : configuration     ? configuration->SHA1Value()
                                           : std::string();
    std::string operationID =
        preparation.context ? preparation.context->operationID() : QVUtils::newUUIDString();

    std::shared_ptr<QVEngineContext> context, previous, displaced;
    {
        std::lock_guard lock(lock_);
        ++generationCounter_;
        context = QVEngineContext::contextWithGeneration(generationCounter_, configuration, sha1,
                                                         operationID, reason);
        context->markActive();
        previous = std::move(activeContext_);
        displaced = std::move(drainingContext_);
        activeContext_ = context;
        drainingContext_ = previous;
        if (previous) previous->markDraining();
        configuration_ = configuration;
        setActiveGeneration(context->generation());
    }
    if (displaced) {
        displaced->markRetired();
        QVLOG(QVLogSectionRUN, QVLogLevelTrace,
              "Engine generation %llu displaced from draining by generation %llu",
              (unsigned long long)displaced->generation(),
              (unsigned long long)context->generation());
    }
    QVLOG(QVLogSectionRUN, QVLogLevelTrace, "Engine generation %llu -> %llu (%s)",
          (unsigned long long)(previous ? previous->generation() : 0),
          (unsigned long long)context->generation(), reason.c_str());
    return context;
}

void QVRunManager::_retireActiveContextWithReason(const std::string& reason) {
    std::shared_ptr<QVEngineContext> active, draining;
    {
        std::lock_guard lock(lock_);
        active = std::move(activeContext_);
        draining = std::move(drainingContext_);
        activeContext_.reset();
        drainingContext_.reset();
        setActiveGeneration(0);
    }
    if (active) {
        active->markDraining();
        active->markRetired();
    }
    if (draining) draining->markRetired();
    if (active)
        QVLOG(QVLogSectionRUN, QVLogLevelTrace, "Engine generation %llu retired (%s)",
              (unsigned long long)active->generation(), reason.c_str());
}

void QVRunManager::_retireDrainedContexts() {
    auto draining = drainingContext();
    if (!draining) return;
    auto counts = QVTunnelManager::sharedInstance().liveTunnelCountsByGeneration();
    auto found = counts.find(draining->generation());
    uint64_t live = found == counts.end() ? 0 : found->second;
    double start =
        draining->drainStartedAt() > 0 ? draining->drainStartedAt() : draining->createdAt();
    double age = QVEngineContext::now() - start;
    if (live > 0 && age < kMaxDrainSeconds) return;
    {
        std::lock_guard lock(lock_);
        if (drainingContext_ != draining) return;
        drainingContext_.reset();
    }
    draining->markRetired();
    QVLOG(QVLogSectionRUN, QVLogLevelTrace,
          "Engine generation %llu retired after draining (%llu flows still open, age %.0fs)",
          (unsigned long long)draining->generation(), (unsigned long long)live, age);
}
