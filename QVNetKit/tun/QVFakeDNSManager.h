#pragma once
// The fake-address map of the TUN stack. So far only its always-real-IP
// patterns live here: names matching them are answered with their real
// addresses rather than fake ones. The map itself joins this class when the
// TUN packet stack is built. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QVRegularExpression;

class QVFakeDNSManager {
public:
    static QVFakeDNSManager& sharedInstance();

    // The pattern texts as last set; nullopt until set.
    std::optional<std::vector<std::string>> alwaysRealIPPatterns() const;
    // Replaces the texts (all of them) and the compiled expressions: each
    // wildcard text becomes a case-insensitive expression over the whole
    // name; a text that does not compile is logged and gets none.
    void setAlwaysRealIPs(const std::vector<std::string>& patterns);
    // The compiled expressions, in the order of the texts that compiled.
    std::vector<std::shared_ptr<const QVRegularExpression>> alwaysRealIPExpressions() const;
    void cleanAll();

private:
    QVFakeDNSManager() = default;
    mutable std::mutex lock_;
    std::optional<std::vector<std::string>> patterns_;
    std::vector<std::shared_ptr<const QVRegularExpression>> expressions_;
};
