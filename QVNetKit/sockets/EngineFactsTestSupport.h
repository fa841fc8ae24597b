#pragma once
// Tests: engine facts a test scripts (TUN mode, the physical egress) and
// whose reports it reads back, installed for one scope.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QVEngineFacts.h"

class ScriptedEngineFacts final : public QVEngineFacts {
public:
    bool tunActive() override {
        std::lock_guard lock(mutex_);
        return tun_;
    }
    void physicalEgressIndexes(uint32_t* ipv4, uint32_t* ipv6) override {
        std::lock_guard lock(mutex_);
        ++egressQueries_;
        if (ipv4) *ipv4 = egress4_;
        if (ipv6) *ipv6 = egress6_;
    }
    void refreshPhysicalEgress() override {
        std::lock_guard lock(mutex_);
        ++egressRefreshes_;
    }
    void noteOutboundConnectFailure(const std::optional<QVError>& error,
                                    const std::optional<std::string>& host) override {
        std::lock_guard lock(mutex_);
        failures_.emplace_back(error, host);
    }
    void noteOutboundConnectSuccess() override {
        std::lock_guard lock(mutex_);
        ++successes_;
    }
    void noteUDPBudgetRefusal(uint64_t refusal) override {
        std::lock_guard lock(mutex_);
        refusals_.push_back(refusal);
    }

    void setTunActive(bool on) {
        std::lock_guard lock(mutex_);
        tun_ = on;
    }
    // The egress indexes answered from now on; the counts start again.
    void setEgress(uint32_t ipv4, uint32_t ipv6) {
        std::lock_guard lock(mutex_);
        egress4_ = ipv4;
        egress6_ = ipv6;
        egressQueries_ = egressRefreshes_ = 0;
    }
    int64_t egressQueries() {
        std::lock_guard lock(mutex_);
        return egressQueries_;
    }
    int64_t egressRefreshes() {
        std::lock_guard lock(mutex_);
        return egressRefreshes_;
    }
    std::vector<std::pair<std::optional<QVError>, std::optional<std::string>>> connectFailures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    int64_t connectSuccesses() {
        std::lock_guard lock(mutex_);
        return successes_;
    }
    // The budget refusals reported since the last call.
    std::vector<uint64_t> takeRefusals() {
        std::lock_guard lock(mutex_);
        return std::exchange(refusals_, {});
    }

    void reset() {
        std::lock_guard lock(mutex_);
        tun_ = false;
        egress4_ = egress6_ = 0;
        egressQueries_ = egressRefreshes_ = successes_ = 0;
        failures_.clear();
        refusals_.clear();
    }

private:
    std::mutex mutex_;
    bool tun_ = false;
    uint32_t egress4_ = 0;
    uint32_t egress6_ = 0;
    int64_t egressQueries_ = 0;
    int64_t egressRefreshes_ = 0;
    int64_t successes_ = 0;
    std::vector<std::pair<std::optional<QVError>, std::optional<std::string>>> failures_;
    std::vector<uint64_t> refusals_;
};

// Installs the process's one scripted instance, reset, for the scope, and
// puts back what was installed before. The instance is never destroyed: a
// socket of the test may still ask after the scope ends.
class ScopedEngineFacts {
public:
    ScopedEngineFacts() : facts_(instance()) {
        facts_.reset();
        previous_ = QVEngineFacts::install(&facts_);
    }
    ~ScopedEngineFacts() { QVEngineFacts::install(previous_); }
    ScopedEngineFacts(const ScopedEngineFacts&) = delete;
    ScopedEngineFacts& operator=(const ScopedEngineFacts&) = delete;

    ScriptedEngineFacts* operator->() { return &facts_; }
    ScriptedEngineFacts& operator*() { return facts_; }

private:
    static ScriptedEngineFacts& instance() {
        static ScriptedEngineFacts* facts = new ScriptedEngineFacts();
        return *facts;
    }
    ScriptedEngineFacts& facts_;
    QVEngineFacts* previous_ = nullptr;
};
