#include "QVUtils.h"

#include <mutex>

#include "QVLogManager.h"

namespace {

struct Identity {
    std::mutex mutex;
    std::string name;
    std::string version;
};

Identity& identity() {
    static Identity value;
    return value;
}

constexpr const char* kDefaultAppName = "QVNetKit";

}  // namespace

// ---- Identity -----------------------------------------------------------

int64_t QVUtils::logSection() { return QVLogSectionTool; }

void QVUtils::setAppName(std::optional<std::string> name) {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    id.name = name.value_or(std::string());
}

void QVUtils::setAppVersion(std::optional<std::string> version) {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    id.version = version.value_or(std::string());
}

std::string QVUtils::appName() {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    return id.name.empty() ? std::string(kDefaultAppName) : id.name;
}

std::string QVUtils::appVersion() {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    return id.version;
}

std::string QVUtils::appNameVersion() {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    if (id.name.empty() && id.version.empty()) return kDefaultAppName;
    // A version without a name still names the engine rather than printing a
    // bare leading space.
    const std::string& name = id.name.empty() ? std::string(kDefaultAppName) : id.name;
    return name + " " + id.version;
}

// ---- Strings ------------------------------------------------------------

std::vector<std::string> QVUtils::stringSplitOnce(std::optional<std::string_view> text,
                                                  std::string_view separator) {
    if (!text) return {};
    if (separator.empty()) return {std::string(*text)};
    const size_t at = text->find(separator);
    if (at == std::string_view::npos) return {std::string(*text)};
    return {std::string(text->substr(0, at)), std::string(text->substr(at + separator.size()))};
}

std::string QVUtils::stringByRemovingFirstAndLastSpace(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> QVUtils::valueForURLKey(std::string_view name,
                                                   const std::vector<QVURLQueryItem>& items) {
    for (const auto& item : items) {
        if (item.name == name) return item.value;
    }
    return std::nullopt;
}
