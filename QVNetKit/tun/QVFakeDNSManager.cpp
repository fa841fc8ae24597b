#include "QVFakeDNSManager.h"

#include "QVLogManager.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

QVFakeDNSManager& QVFakeDNSManager::sharedInstance() {
    static QVFakeDNSManager* instance = new QVFakeDNSManager();
    return *instance;
}

std::optional<std::vector<std::string>> QVFakeDNSManager::alwaysRealIPPatterns() const {
    std::lock_guard<std::mutex> lock(lock_);
    return patterns_;
}

void QVFakeDNSManager::setAlwaysRealIPs(const std::vector<std::string>& patterns) {
    std::vector<std::shared_ptr<const QVRegularExpression>> expressions;
    for (const auto& pattern : patterns) {
        auto expression =
            QVRegularExpression::create("^(?:" + QVUtils::regexForWildcard(pattern) + ")$",
                                        QVRegularExpression::CaseInsensitive);
        if (!expression) {
            QVLOG(QVLogSectionTUN, QVLogLevelWarning,
                  "Failed to process always-real-IP domain domain=%s",
                  QVLogManager::redactedString(pattern, 96).c_str());
            continue;
        }
        expressions.push_back(std::move(expression));
    }
    std::lock_guard<std::mutex> lock(lock_);
    patterns_ = patterns;
    expressions_ = std::move(expressions);
}

std::vector<std::shared_ptr<const QVRegularExpression>> QVFakeDNSManager::alwaysRealIPExpressions()
    const {
    std::lock_guard<std::mutex> lock(lock_);
    return expressions_;
}

void QVFakeDNSManager::cleanAll() {
    std::lock_guard<std::mutex> lock(lock_);
    patterns_.reset();
    expressions_.clear();
}
