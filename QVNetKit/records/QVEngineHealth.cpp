#include "QVEngineHealth.h"

namespace {

constexpr const char* kKindNames[] = {
    "tunnel", "udp-flow", "udp-pending", "pooled-connection", "dns-query", "engine-context"};
constexpr const char* kReasonNames[] = {"count-limit",      "byte-limit",       "memory-pressure",
                                        "stale-generation", "admission-closed", "invalid-input"};

template <size_t N>
const char* nameAt(const char* const (&names)[N], uint64_t index) {
    return index < N ? names[index] : "unknown";
}

}  // namespace

QVEngineHealth& QVEngineHealth::sharedInstance() {
    static QVEngineHealth* instance = new QVEngineHealth();
    return *instance;
}

std::string QVEngineHealth::rejectionKey(uint64_t kind, uint64_t reason) {
    std::string key = nameAt(kKindNames, kind);
    key += '/';
    key += nameAt(kReasonNames, reason);
    return key;
}

void QVEngineHealth::recordRejectionOfKind(uint64_t kind, uint64_t reason) {
    std::string key = rejectionKey(kind, reason);
    std::lock_guard lock(lock_);
    ++rejections_[std::move(key)];
}

std::map<std::string, uint64_t> QVEngineHealth::rejectionCounters() const {
    std::lock_guard lock(lock_);
    return rejections_;
}

void QVEngineHealth::resetForTesting() {
    std::lock_guard lock(lock_);
    rejections_.clear();
}
