#pragma once
// Test-only helpers of the policy registry tests: profiles read from text,
// reloads of the shared registry, dangling-reference capture and log checks.

#include <any>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVConfiguration.h"
#include "QVLogManager.h"
#include "QVPolicyManager.h"
#include "SocketTestPeers.h"

namespace registrytest {

inline QVPolicyManager& registry() { return QVPolicyManager::sharedInstance(); }

// A profile whose groups test nowhere off the machine.
inline std::shared_ptr<QVConfiguration> profile(const std::string& body) {
    const std::string text =
        "[General]\nproxy-test-url = http://127.0.0.1:" + std::to_string(sockettest::freePort()) +
        "/\n" + body;
    return QVConfiguration::createWithContent(text);
}

inline void reload(const std::shared_ptr<QVConfiguration>& configuration) {
    registry().reloadWithPolicies(configuration->policies, configuration->policyGroups,
                                  configuration->proxyProviders);
}

inline std::shared_ptr<QVAdapterFactory> lookup(const std::string& name) {
    return registry().getFactoryOfPolicy(name, "test");
}

inline std::vector<std::string> names(const std::vector<std::shared_ptr<QVAdapterFactory>>& list) {
    std::vector<std::string> out;
    for (const auto& factory : list) out.push_back(factory ? factory->name : "(null)");
    return out;
}

// Whether a log line since the start of the test holds `text`.
inline bool logged(const std::string& text, double since = 0) {
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
        if (entry.timestamp >= since && entry.message.find(text) != std::string::npos) return true;
    return false;
}

inline double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Collects QVPolicyDanglingReferenceNotification objects while alive.
class DanglingRecorder {
public:
    DanglingRecorder() {
        token_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVPolicyDanglingReferenceNotification, nullptr, [this](const qv::Notification& n) {
                std::lock_guard lock(mutex_);
                if (auto* object = std::any_cast<nlohmann::json>(&n.object))
                    reports_.push_back((*object)["referrer"].get<std::string>() + " -> " +
                                       (*object)["policy"].get<std::string>());
            });
    }
    ~DanglingRecorder() { qv::NotificationCenter::defaultCenter().removeObserver(token_); }
    std::vector<std::string> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
    qv::NotificationCenter::Token token_ = 0;
};

}  // namespace registrytest
