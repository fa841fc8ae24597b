#pragma once
// The remote control channel (external-access) and its local socket. The
// channel's protocol is not built yet: the manager keeps what the engine
// asked for and says once per address that it is not served; remote access
// is never reported open. Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class QVComServerManager {
public:
    static QVComServerManager& sharedInstance();

    void startWithAddress(const std::string& address, int64_t port, const std::string& password);
    void startLocalWithSocketPath(const std::string& path);
    // Re-configures remote access: an entry ("password@host:port") or none
    // to close it.
    void reloadExternalAccess(const std::optional<std::string>& entry,
                              const std::optional<std::string>& socketPath);
    bool remoteEnabled() const { return false; }
    void stop();
    std::optional<std::string> requestedRemoteAddress() const;

private:
    QVComServerManager() = default;
    mutable std::mutex lock_;
    std::optional<std::string> remote_;
    std::optional<std::string> reported_;
};
