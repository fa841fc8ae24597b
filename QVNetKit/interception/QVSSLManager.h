#pragma once
// The interception manager. So far only its switches and host list live
// here: the host patterns whose HTTPS traffic is decrypted, whether
// interception is on, and whether QUIC to intercepted hosts is blocked so
// that clients fall back to TLS over TCP. Certificates and the TLS
// termination join this class when interception is built. Thread-safe.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    bool enable() const { return enable_.load(); }
    void setEnable(bool on) { enable_ = on; }
    // The profile setting "auto-quic-block".
    bool autoQUICBlock() const { return autoQUICBlock_.load(); }
    void setAutoQUICBlock(bool on) { autoQUICBlock_ = on; }
    // Whether traffic to `host` would be intercepted: interception on and the
    // host matching a pattern of the list ("*" wildcards, case-insensitive;
    // a pattern with ":port" only for that port).
    bool shouldMitM(std::string_view host, int64_t port) const;

private:
    QVSSLManager() = default;
    mutable std::mutex lock_;
    std::optional<std::vector<std::string>> hosts_;
    std::atomic<bool> enable_{false};
    std::atomic<bool> autoQUICBlock_{false};
};
