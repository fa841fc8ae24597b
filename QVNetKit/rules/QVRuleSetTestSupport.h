#pragma once
// Test support for rule sets and domain sets: cache files as an earlier run
// leaves them, bounded waits for a set to be published or for a manager's
// work to settle, and nginx on loopback serving set files. Only tests and
// benchmarks include it.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "HTTPTestPeers.h"
#include "QVConnectSession.h"
#include "QVRuleSetManager.h"
#include "QVUtils.h"
#include "SocketTestPeers.h"

namespace qv::test {

inline double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline void writeTextFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline QVConnectSession sessionTo(const std::string& host, const std::string& ip = "",
                                  bool oriIsIP = false) {
    QVConnectSession session;
    session.setHost(host);
    session.ipAddress = ip;
    session.oriIsIP = oriIsIP;
    return session;
}

// A cache file of the set named by `source` (its URL or provider's rule
// content), written `age` seconds ago; answers its path.
inline std::string writeRuleSetCache(const std::string& folder, const std::string& source,
                                     const std::string& content, double age = 60) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.6f", secondsSince1970() - age);
    const std::string path = folder + "/" + QVRuleSetManager::markForText(source) + "_" + stamp +
                             "_" + QVUtils::newUUIDString();
    writeTextFile(path, content);
    return path;
}

// The published record of the set named by `source` once it exists.
inline QVRuleSetInfoPtr waitForRuleSet(QVRuleSetManager& manager, const std::string& source,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::string mark = QVRuleSetManager::markForText(source);
    QVRuleSetInfoPtr info;
    sockettest::waitUntil([&] { return (info = manager._ruleSetInfoForMark(mark)) != nullptr; },
                          limit);
    return info;
}

// Waits until no first fetch and no refresh is pending.
inline bool waitForIdle(QVRuleSetManager& manager,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return sockettest::waitUntil(
        [&] {
            return manager.processRulesForTesting().empty() &&
                   manager.updatingRulesForTesting().empty();
        },
        limit);
}

// nginx on an ephemeral loopback port serving the files put into it.
class RuleSetServer {
public:
    RuleSetServer() : nginx_(pki_) {}
    bool ready() const { return pki_.ok && nginx_.ready(); }
    std::string url(const std::string& name) const {
        return httptest::local(nginx_.port(), "/" + name);
    }
    std::string put(const std::string& name, const std::string& content) const {
        nginx_.put(name, content);
        return url(name);
    }

private:
    sockettest::TestPKI pki_;
    httptest::Nginx nginx_;
};

}  // namespace qv::test
