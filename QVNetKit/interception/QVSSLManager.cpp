#include "QVSSLManager.h"

#include <algorithm>

#include "QVStringExtensions.h"
#include "QVUtils.h"

QVSSLManager& QVSSLManager::sharedInstance() {
    static QVSSLManager* instance = new QVSSLManager();
    return *instance;
}

std::optional<std::vector<std::string>> QVSSLManager::applyHosts() const {
    std::lock_guard<std::mutex> lock(lock_);
    return hosts_;
}

void QVSSLManager::setMitMHosts(const std::vector<std::string>& hosts) {
    std::lock_guard<std::mutex> lock(lock_);
    hosts_ = hosts;
}

void QVSSLManager::removeMitMHosts(const std::vector<std::string>& hosts) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!hosts_) return;
    std::erase_if(*hosts_, [&](const std::string& h) {
        return std::find(hosts.begin(), hosts.end(), h) != hosts.end();
    });
}

void QVSSLManager::cleanAll() {
    std::lock_guard<std::mutex> lock(lock_);
    hosts_.reset();
    enable_ = false;
    autoQUICBlock_ = false;
}

bool QVSSLManager::shouldMitM(std::string_view host, int64_t port) const {
    if (!enable() || host.empty()) return false;
    std::string lowered = qv::detail::asciiLowercased(host);
    std::lock_guard<std::mutex> lock(lock_);
    if (!hosts_) return false;
    for (const auto& entry : *hosts_) {
        std::string_view pattern = entry;
        const size_t colon = pattern.rfind(':');
        if (colon != std::string_view::npos) {
            if (pattern.substr(colon + 1) != std::to_string(port)) continue;
            pattern = pattern.substr(0, colon);
        }
        if (QVUtils::stringLike(lowered, qv::detail::asciiLowercased(pattern))) return true;
    }
    return false;
}
