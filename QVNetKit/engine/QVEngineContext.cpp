#include "QVEngineContext.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "QVConfiguration.h"
#include "QVTimerManager.h"
#include "QVUtils.h"

double QVEngineContext::now() {
    using namespace std::chrono;
    double unix = duration<double>(system_clock::now().time_since_epoch()).count();
    return unix - QVTimerManager::kAbsoluteTimeIntervalSince1970;
}

QVEngineContext::QVEngineContext(uint64_t generation,
                                 std::shared_ptr<QVConfiguration> configuration,
                                 std::string configurationSHA1, std::string operationID,
                                 std::string reason)
    : generation_(generation),
      configuration_(std::move(configuration)),
      configurationSHA1_(std::move(configurationSHA1)),
      operationID_(std::move(operationID)),
      reason_(std::move(reason)),
      createdAt_(now()) {}

std::shared_ptr<QVEngineContext> QVEngineContext::contextWithGeneration(
    uint64_t generation, std::shared_ptr<QVConfiguration> configuration,
    std::optional<std::string> configurationSHA1, std::optional<std::string> operationID,
    std::optional<std::string> reason) {
    return std::make_shared<QVEngineContext>(
        generation, std::move(configuration), configurationSHA1.value_or(""),
        operationID ? *operationID : QVUtils::newUUIDString(), reason.value_or(""));
}

uint64_t QVEngineContext::state() const {
    std::lock_guard lock(lock_);
    return state_;
}

void QVEngineContext::advanceTo(uint64_t state) {
    std::lock_guard lock(lock_);
    if (state_ >= state) return;
    if (state == StateDraining) drainStartedAt_ = now();
    state_ = state;
}

void QVEngineContext::markActive() { advanceTo(StateActive); }
void QVEngineContext::markDraining() { advanceTo(StateDraining); }
void QVEngineContext::markRetired() { advanceTo(StateRetired); }

double QVEngineContext::drainStartedAt() const {
    std::lock_guard lock(lock_);
    return drainStartedAt_;
}

nlohmann::json QVEngineContext::snapshot() const {
    return {{"generation", generation_},
            {"sha1", configurationSHA1_},
            {"operationID", operationID_},
            {"reason", reason_},
            {"state", state()},
            {"ageSeconds", now() - createdAt_}};
}

std::string QVEngineContext::description() const {
    return "<QVEngineContext gen=" + std::to_string(generation_) + " reason=" + reason_ +
           " state=" + std::to_string(state()) + " sha=" + configurationSHA1_.substr(0, 8) + ">";
}

QVEngineContextPreparation QVEngineContextPreparation::preparationWithContext(
    std::shared_ptr<QVEngineContext> context) {
    return {std::move(context), QVEngineContextRejectNone, {}};
}

QVEngineContextPreparation QVEngineContextPreparation::rejectionWithReason(
    uint64_t reason, std::optional<std::vector<std::string>> problems) {
    return {nullptr, reason, problems.value_or(std::vector<std::string>{})};
}

std::vector<std::string> QVEngineContextBuilder::problemsInConfiguration(
    const QVConfiguration& configuration) {
    std::vector<std::string> problems;
    for (const auto& line : configuration.errorLines) {
        if (problems.size() >= kMaxProblems) break;
        // An advisory says what the engine will not do with a line it could
        // read; the profile runs all the same, so it does not refuse one.
        if (line && line->errorIsAdvisory) continue;
        std::string text = line && line->error ? *line->error : std::string();
        problems.push_back(text.empty() ? "invalid configuration line" : std::move(text));
    }
    return problems;
}

QVEngineContextPreparation QVEngineContextBuilder::prepareCandidateWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration, uint64_t generation,
    const std::string& reason) {
    if (!configuration)
        return QVEngineContextPreparation::rejectionWithReason(
            QVEngineContextRejectMissingConfiguration,
            std::vector<std::string>{"no configuration"});
    std::string sha1 = configuration->SHA1Value();
    if (sha1.empty())
        return QVEngineContextPreparation::rejectionWithReason(
            QVEngineContextRejectUnreadableConfiguration,
            std::vector<std::string>{"configuration has no identity"});
    auto problems = problemsInConfiguration(*configuration);
    if (!problems.empty())
        return QVEngineContextPreparation::rejectionWithReason(QVEngineContextRejectSectionInvalid,
                                                               std::move(problems));
    return QVEngineContextPreparation::preparationWithContext(
        QVEngineContext::contextWithGeneration(generation, configuration, std::move(sha1),
                                               std::nullopt, reason));
}

const char* QVEngineContextBuilder::descriptionForRejectReason(uint64_t reason) {
    static constexpr const char* kNames[] = {"none", "missing-configuration",
                                             "unreadable-configuration", "section-invalid",
                                             "generation-raced"};
    return reason < std::size(kNames) ? kNames[reason] : "unknown";
}
