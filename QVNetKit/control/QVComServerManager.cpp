#include "QVComServerManager.h"

#include "QVLogManager.h"

QVComServerManager& QVComServerManager::sharedInstance() {
    static QVComServerManager* instance = new QVComServerManager();
    return *instance;
}

void QVComServerManager::startWithAddress(const std::string& address, int64_t port,
                                          const std::string& /*password*/) {
    // The password is not kept: nothing would check it yet.
    std::string where = address + ":" + std::to_string(port);
    bool report;
    {
        std::lock_guard lock(lock_);
        remote_ = where;
        report = reported_ != where;
        reported_ = where;
    }
    if (report)
        QVLOG(QVLogSectionCOM, QVLogLevelWarning,
              "external-access on %s is set, but this build has no control channel yet; not served",
              QVLogManager::redactedString(where, 120).c_str());
}

void QVComServerManager::startLocalWithSocketPath(const std::string& /*path*/) {}

void QVComServerManager::reloadExternalAccess(const std::optional<std::string>& entry,
                                              const std::optional<std::string>& /*socketPath*/) {
    if (!entry) {
        std::lock_guard lock(lock_);
        remote_.reset();
        return;
    }
    // "password@host:port": the address is what follows the last '@'.
    auto at = entry->rfind('@');
    std::string hostPort = at == std::string::npos ? *entry : entry->substr(at + 1);
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return;
    startWithAddress(hostPort.substr(0, colon),
                     std::strtoll(hostPort.c_str() + colon + 1, nullptr, 10), "");
}

void QVComServerManager::stop() {
    std::lock_guard lock(lock_);
    remote_.reset();
}

std::optional<std::string> QVComServerManager::requestedRemoteAddress() const {
    std::lock_guard lock(lock_);
    return remote_;
}
