#pragma once
// Configuration generations. Every configuration the engine runs is
// published as a numbered QVEngineContext: new connections join the active
// one, and when a reload publishes the next, the previous one drains (its
// connections keep running) until it has no connection left or has drained
// for five minutes. The run manager owns the active and draining slots; the
// builder checks a configuration before it may become a generation.
//
// A context's state and drain start are guarded by its own lock; its other
// fields never change after construction.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

class QVConfiguration;

class QVEngineContext {
public:
    enum State : uint64_t {
        StatePrepared = 0,
        StateActive = 1,  // admitting new connections
        StateDraining = 2,
        StateRetired = 3,
    };

    // A new context in the prepared state; an absent SHA-1 or reason becomes
    // the empty text, an absent operation identifier a fresh UUID.
    static std::shared_ptr<QVEngineContext> contextWithGeneration(
        uint64_t generation, std::shared_ptr<QVConfiguration> configuration,
        std::optional<std::string> configurationSHA1, std::optional<std::string> operationID,
        std::optional<std::string> reason);

    uint64_t state() const;
    // The state only moves forward: each mark is ignored when the context
    // is already at or past it. The drain start is taken on entering
    // draining only.
    void markActive();
    void markDraining();
    void markRetired();
    // Seconds since 1 January 2001; 0 until the context first drains.
    double drainStartedAt() const;
    bool isAdmitting() const { return state() == StateActive; }

    // "generation", "sha1", "operationID", "reason", "state", "ageSeconds".
    nlohmann::json snapshot() const;
    std::string description() const;

    uint64_t generation() const { return generation_; }
    const std::shared_ptr<QVConfiguration>& configuration() const { return configuration_; }
    const std::string& configurationSHA1() const { return configurationSHA1_; }
    const std::string& operationID() const { return operationID_; }
    const std::string& reason() const { return reason_; }
    double createdAt() const { return createdAt_; }

    // Seconds since 1 January 2001, the clock of createdAt and drainStartedAt.
    static double now();

    QVEngineContext(uint64_t generation, std::shared_ptr<QVConfiguration> configuration,
                    std::string configurationSHA1, std::string operationID, std::string reason);

private:
    void advanceTo(uint64_t state);

    mutable std::mutex lock_;
    uint64_t state_ = StatePrepared;
    double drainStartedAt_ = 0;
    const uint64_t generation_;
    const std::shared_ptr<QVConfiguration> configuration_;
    const std::string configurationSHA1_;
    const std::string operationID_;
    const std::string reason_;
    const double createdAt_;
};

enum QVEngineContextRejectReason : uint64_t {
    QVEngineContextRejectNone = 0,
    QVEngineContextRejectMissingConfiguration = 1,
    QVEngineContextRejectUnreadableConfiguration = 2,
    QVEngineContextRejectSectionInvalid = 3,
    QVEngineContextRejectGenerationRaced = 4,
};

// A candidate generation, or why the configuration cannot be one.
struct QVEngineContextPreparation {
    std::shared_ptr<QVEngineContext> context;
    uint64_t rejectReason = QVEngineContextRejectNone;
    std::vector<std::string> problems;

    static QVEngineContextPreparation preparationWithContext(
        std::shared_ptr<QVEngineContext> context);
    static QVEngineContextPreparation rejectionWithReason(
        uint64_t reason, std::optional<std::vector<std::string>> problems);
    bool isValid() const { return context && rejectReason == QVEngineContextRejectNone; }
};

class QVEngineContextBuilder {
public:
    QVEngineContextBuilder() = delete;

    static constexpr size_t kMaxProblems = 8;

    // Refuses a missing configuration, one without an identity, and one with
    // error lines (their texts, at most eight, are the problems).
    static QVEngineContextPreparation prepareCandidateWithConfiguration(
        const std::shared_ptr<QVConfiguration>& configuration, uint64_t generation,
        const std::string& reason);
    static std::vector<std::string> problemsInConfiguration(const QVConfiguration& configuration);
    // "none", "missing-configuration", "unreadable-configuration",
    // "section-invalid", "generation-raced"; "unknown" past those.
    static const char* descriptionForRejectReason(uint64_t reason);
};
