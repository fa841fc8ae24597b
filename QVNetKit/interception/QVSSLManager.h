#pragma once
// The interception manager. So far only its host list lives here: the host
// patterns whose HTTPS traffic is decrypted. Certificates and the TLS
// termination join this class when interception is built. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QVSSLManager {
public:
    static QVSSLManager& sharedInstance();

    // The current host list; nullopt until one is set.
    std::optional<std::vector<std::string>> applyHosts() const;
    // Replaces the host list with a copy of `hosts`.
    void setMitMHosts(const std::vector<std::string>& hosts);
    // Removes every occurrence of each given pattern; nothing when no list
    // has been set.
    void removeMitMHosts(const std::vector<std::string>& hosts);
    void cleanAll();

private:
    QVSSLManager() = default;
    mutable std::mutex lock_;
    std::optional<std::vector<std::string>> hosts_;
};
