#include "QVRejectAdapterFactory.h"

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

constexpr std::array<std::pair<std::string_view, int64_t>, 9> kRejectModes = {{
    {"REJECT", 0},
    {"REJECT-DROP", 1},
    {"REJECT-NO-DROP", 2},
    {"REJECT-TINYGIF", 3},
    {"REJECT-IMG", 3},
    {"REJECT-DICT", 4},
    {"REJECT-ARRAY", 5},
    {"REJECT-200", 6},
    {"REJECT-VIDEO", 7},
}};

bool isTrimmable(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct FactoryCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<QVRejectAdapterFactory>> factories;
};

FactoryCache& factoryCache() {
    static auto* const cache = new FactoryCache();
    return *cache;
}

}  // namespace

std::optional<std::string> QVRejectAdapterFactory::canonicalRejectPolicyName(
    std::string_view name) {
    while (!name.empty() && isTrimmable(name.front())) name.remove_prefix(1);
    while (!name.empty() && isTrimmable(name.back())) name.remove_suffix(1);
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    for (const auto& [family, mode] : kRejectModes) {
        if (upper == family) return upper;
    }
    return std::nullopt;
}

bool QVRejectAdapterFactory::isRejectPolicyName(std::string_view name) {
    return canonicalRejectPolicyName(name).has_value();
}

std::shared_ptr<QVRejectAdapterFactory> QVRejectAdapterFactory::rejectFactoryForPolicyName(
    std::string_view name) {
    auto canonical = canonicalRejectPolicyName(name);
    if (!canonical) return nullptr;
    auto& cache = factoryCache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.factories.find(*canonical);
    if (it != cache.factories.end()) return it->second;
    auto factory = std::make_shared<QVRejectAdapterFactory>();
    factory->name = *canonical;
    for (const auto& [family, mode] : kRejectModes) {
        if (family == *canonical) factory->rejectMode = mode;
    }
    cache.factories.emplace(*canonical, factory);
    return factory;
}

std::shared_ptr<QVRejectAdapterFactory> QVRejectAdapterFactory::sharedInstance() {
    return rejectFactoryForPolicyName("REJECT");
}
