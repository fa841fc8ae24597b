#include "QVSSLManager.h"

#include <algorithm>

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
}
