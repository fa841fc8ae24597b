#include "QVRewriteHitManager.h"

#include <algorithm>
#include <chrono>

#include "QVLogManager.h"

QVRewriteHitManager& QVRewriteHitManager::sharedInstance() {
    static QVRewriteHitManager* instance = new QVRewriteHitManager();
    return *instance;
}

std::string QVRewriteHitManager::nameOfKind(uint64_t kind) {
    switch (kind) {
        case KindURLRewrite: return "url-rewrite";
        case KindHeaderRewrite: return "header-rewrite";
        case KindBodyRewrite: return "body-rewrite";
        case KindMock: return "mock";
        default: return "unknown";
    }
}

void QVRewriteHitManager::recordHitOfKind(uint64_t kind, std::string_view rule,
                                          std::string_view action, std::string_view direction,
                                          std::string_view url, QVRewriteHitSink* record) {
    std::string kindName = nameOfKind(kind);
    std::string ruleText =
        QVLogManager::boundedString(rule.empty() ? "(unnamed rule)" : rule, kRuleTextLimit);
    double now = std::chrono::duration<double>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++total_;
        std::string key = kindName + "\n" + ruleText;
        auto found = counts_.find(key);
        if (found != counts_.end()) {
            ++found->second.count;
            found->second.lastTime = now;
        } else if (counts_.size() >= kMaximumLines) {
            ++dropped_;
        } else {
            counts_.emplace(std::move(key), Entry{kindName, ruleText, 1, now});
        }
    }
    if (!record) return;
    QVRewriteHit hit;
    hit.kind = std::move(kindName);
    hit.rule = std::move(ruleText);
    hit.time = now;
    hit.action = std::string(action);
    hit.direction = std::string(direction);
    if (!url.empty()) hit.url = QVLogManager::boundedString(url, kRuleTextLimit);
    record->appendRewriteHit(hit, kRecordHitsStored);
}

std::vector<QVRewriteHitManager::Entry> QVRewriteHitManager::hitCounts() const {
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> guard(lock_);
        entries.reserve(counts_.size());
        for (const auto& [key, entry] : counts_) entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.rule < b.rule;
    });
    return entries;
}

uint64_t QVRewriteHitManager::totalHitCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return total_;
}

uint64_t QVRewriteHitManager::droppedRuleCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

void QVRewriteHitManager::cleanAll() {
    std::lock_guard<std::mutex> guard(lock_);
    counts_.clear();
    total_ = 0;
    dropped_ = 0;
}
