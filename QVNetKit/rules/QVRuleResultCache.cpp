#include "QVRuleResultCache.h"

#include "QVRule.h"

std::shared_ptr<QVRule> QVRuleResultCache::ruleForKey(std::string_view key, bool* found) const {
    auto entry = cache_.get(key);
    if (found) *found = entry.has_value();
    if (!entry || !entry->rule) return nullptr;
    return entry->rule->copyRule();
}

void QVRuleResultCache::setRule(const std::shared_ptr<QVRule>& rule, std::string_view key) {
    if (key.empty()) return;
    std::shared_ptr<const QVRule> stored;
    if (rule) {
        stored = rule->copyRule();
        if (!stored) return;  // a rule whose text no longer parses is not kept
    }
    Entry entry;
    entry.rule = std::move(stored);
    cache_.set(key, std::move(entry));
}

void QVRuleResultCache::storeEntry(std::string_view key, Entry entry) {
    if (key.empty()) return;
    cache_.set(key, std::move(entry));
}
