#include "QVControlService.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

QVError QVControlService::errorWithCode(int64_t code, std::string message) {
    if (message.empty()) message = "invalid request";
    return QVError{QVControlErrorDomain, code, std::move(message)};
}

namespace {
std::mutex gMutatedLock;
std::set<std::string> gMutated;
}  // namespace

void QVControlService::markRuntimeMutatedFamily(const std::string& family) {
    if (family.empty()) return;
    std::lock_guard lock(gMutatedLock);
    gMutated.insert(family);
}

std::set<std::string> QVControlService::takeRuntimeMutatedFamilies() {
    std::lock_guard lock(gMutatedLock);
    return std::exchange(gMutated, {});
}

std::optional<int64_t> QVControlService::wholeInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    text.remove_prefix(i);
    // from_chars takes a minus but no plus, and nothing may follow the sign
    // but digits.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    const std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())))
        return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> QVControlService::valueText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
            return std::to_string(int64_t(d));
        return value.dump();
    }
    return std::nullopt;
}

std::optional<int64_t> QVControlService::integerValue(const nlohmann::json& value) {
    auto text = valueText(value);
    return text ? wholeInteger(*text) : std::nullopt;
}
