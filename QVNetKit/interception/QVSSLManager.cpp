#include "QVSSLManager.h"

#include <algorithm>
#include <cctype>

#include "QVLogManager.h"
#include "QVUtils.h"

namespace {

constexpr int64_t kDefaultPort = 443;

// The integer value of the leading digits of `text`; 0 without any. Far too
// many digits saturate rather than wrap, so they name no real port either.
int64_t leadingPort(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{1} << 40);
    }
    return value;
}

// Keyword patterns name classes of hosts; any other pattern is a wildcard or
// must equal the host.
bool hostMatches(std::string_view pattern, std::string_view host) {
    bool matches = false;
    if (QVUtils::hostListKeywordPattern(pattern, host, &matches)) return matches;
    return QVUtils::stringLike(host, pattern);
}

bool portMatches(int64_t entryPort, int64_t port) { return entryPort == 0 || entryPort == port; }

struct HostEntry {
    bool exclusion = false;
    std::string_view host;
    int64_t port = kDefaultPort;
    std::optional<std::string_view> path;
};

// "-host:port/path": an optional exclusion mark, the path from the first "/",
// the port after the first ":" (443 without one). An IPv6 literal is split at
// its colons like anything else; "[...]" or a keyword covers such hosts.
std::optional<HostEntry> parseHostEntry(std::string_view text) {
    if (text.empty()) return std::nullopt;
    HostEntry entry;
    if (text.front() == '-') {
        entry.exclusion = true;
        text.remove_prefix(1);
    }
    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
        entry.path = text.substr(slash);
        text = text.substr(0, slash);
    }
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        entry.host = text.substr(0, colon);
        std::string_view rest = text.substr(colon + 1);
        entry.port = leadingPort(rest.substr(0, rest.find(':')));
    } else {
        entry.host = text;
    }
    return entry;
}

}  // namespace

QVSSLManager& QVSSLManager::sharedInstance() {
    static QVSSLManager* instance = new QVSSLManager();
    return *instance;
}

int64_t QVSSLManager::logSection() { return QVLogSectionMitM; }

void QVSSLManager::setCertificateStore(std::shared_ptr<QVSSLAuthorityStore> store) {
    std::lock_guard<std::mutex> lock(lock_);
    store_ = std::move(store);
}

std::shared_ptr<QVSSLAuthorityStore> QVSSLManager::certificateStore() const {
    std::lock_guard<std::mutex> lock(lock_);
    return store_;
}

std::optional<QVSSLManager::Hosts> QVSSLManager::applyHosts() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (!domains_) return std::nullopt;
    return *domains_;
}

void QVSSLManager::setMitMHosts(std::optional<Hosts> hosts) {
    auto stored = hosts ? std::make_shared<const Hosts>(std::move(*hosts)) : nullptr;
    std::lock_guard<std::mutex> lock(lock_);
    domains_ = std::move(stored);
}

void QVSSLManager::removeMitMHosts(const Hosts& hosts) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!domains_) return;
    Hosts rest;
    for (const auto& entry : *domains_) {
        if (std::find(hosts.begin(), hosts.end(), entry) == hosts.end()) rest.push_back(entry);
    }
    domains_ = std::make_shared<const Hosts>(std::move(rest));
}

std::optional<QVSSLManager::Hosts> QVSSLManager::disabledHosts() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (!disabledHosts_) return std::nullopt;
    return *disabledHosts_;
}

void QVSSLManager::setDisabledHosts(std::optional<Hosts> hosts) {
    auto stored = hosts ? std::make_shared<const Hosts>(std::move(*hosts)) : nullptr;
    std::lock_guard<std::mutex> lock(lock_);
    disabledHosts_ = std::move(stored);
}

void QVSSLManager::configWithSSLTempFolder(const std::string& folder) {
    if (auto store = certificateStore()) store->configWithCertificateFolder(folder);
}

void QVSSLManager::setP12String(const std::string& p12, const std::string& password) {
    if (p12.empty() || password.empty()) {
        QVLOG(logSection(), QVLogLevelWarning, "P12 String or Password is empty");
        return;
    }
    if (auto store = certificateStore()) store->configWithP12(p12, password);
}

bool QVSSLManager::shouldMitM(std::string_view host, int64_t port) const {
    return shouldMitM(host, port, std::nullopt);
}

bool QVSSLManager::shouldMitM(std::string_view host, int64_t port,
                              std::optional<std::string_view> path) const {
    if (!enable()) return false;
    std::shared_ptr<const Hosts> domains, disabled;
    std::shared_ptr<QVSSLAuthorityStore> store;
    {
        std::lock_guard<std::mutex> lock(lock_);
        domains = domains_;
        disabled = disabledHosts_;
        store = store_;
    }
    // Without an authority to issue leaves, a decrypted connection could only
    // fail; left alone it still works.
    if (!domains || !store || !store->couldWork()) return false;

    if (disabled) {
        for (std::string_view entry : *disabled) {
            std::string_view pattern = entry;
            int64_t entryPort = 0;
            if (const size_t colon = entry.find(':'); colon != std::string_view::npos) {
                pattern = entry.substr(0, colon);
                entryPort = leadingPort(entry.substr(colon + 1));
            }
            if (pattern.empty()) continue;
            if (portMatches(entryPort, port) && hostMatches(pattern, host)) return false;
        }
    }

    const bool havePath = path && !path->empty();
    for (const auto& text : *domains) {
        const auto entry = parseHostEntry(text);
        if (!entry || !portMatches(entry->port, port) || !hostMatches(entry->host, host)) continue;
        if (!entry->path) return !entry->exclusion;
        if (havePath) {
            if (QVUtils::stringLike(*path, *entry->path)) return !entry->exclusion;
            continue;
        }
        // The path is not known yet: a path entry may still apply, so the
        // connection is decrypted; an exclusion cannot be shown to apply.
        if (!entry->exclusion) return true;
    }
    return false;
}

void QVSSLManager::cleanAll() {
    if (auto store = certificateStore()) store->cleanConfig();
    {
        std::lock_guard<std::mutex> lock(lock_);
        domains_.reset();
        disabledHosts_.reset();
    }
    enable_ = false;
    skipCertVerify_ = false;
    h2Enabled_ = true;
    autoQUICBlock_ = false;
}
