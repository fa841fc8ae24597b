#pragma once
// Test-only: the log lines written while a capture lives, at every level,
// read back from the log manager's ring of recent entries.

#include <chrono>
#include <string>

#include "QVLogManager.h"

namespace qv::test {

class LogCapture {
public:
    LogCapture() : level_(QVLogManager::sharedInstance().currentNSLogLevel()) {
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelTuning);
        start_ = wallSeconds();
    }
    ~LogCapture() { QVLogManager::sharedInstance().setNSLogLevel(level_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a line written since the capture began contains `text`.
    bool contains(const std::string& text) const { return count(text) > 0; }
    // How many such lines.
    size_t count(const std::string& text) const {
        size_t found = 0;
        for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries()) {
            if (entry.timestamp >= start_ - 1 && entry.message.find(text) != std::string::npos) {
                ++found;
            }
        }
        return found;
    }

private:
    static double wallSeconds() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    int64_t level_;
    double start_;
};

}  // namespace qv::test
