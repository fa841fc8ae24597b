#include "QVControlService.h"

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
