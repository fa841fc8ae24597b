// ECH configurations for the engine's TLS client: the "ech" parameter of a
// server's HTTPS record, asked over DNS over HTTPS (never UDP, TLS or QUIC,
// never through a policy) and cached by name for the life of the process.
// A list that does not parse as an ECHConfigList is refused, not cached.

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "QVDNSManager.h"
#include "QVDoHUtils.h"
#include "QVECHConfigList.h"
#include "QVQueueManager.h"

namespace {

constexpr double kLifetime = 300;         // an entry's longest life
constexpr double kStoreCap = 3600;        // any lifetime given to the store
constexpr size_t kMaximumEntries = 4096;  // names are the servers TLS connects to

struct ECHEntry {
    std::string ech;
    double expire = 0;  // wall seconds
};

struct ECHCache {
    std::mutex mutex;
    std::unordered_map<std::string, ECHEntry> entries;
    std::function<double()> clock;  // tests pin it
};

ECHCache& echCache() {
    // Made once and never emptied, nor destroyed while completions may run.
    static auto* const cache = new ECHCache();
    return *cache;
}

double nowLocked(const ECHCache& cache) {
    if (cache.clock) return cache.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void complete(const QVDNSECHConfigCompletion& done, std::optional<std::string> ech) {
    QVQueueManager::executeOnQueueAsynchronizedly(
        [done, ech = std::move(ech)]() mutable { done(std::move(ech)); });
}

}  // namespace

void QVDNSManager::_setECHClockForTesting(std::function<double()> clock) {
    auto& cache = echCache();
    std::lock_guard lock(cache.mutex);
    cache.clock = std::move(clock);
}

std::optional<std::string> QVDNSManager::_cachedECHConfigForDomain(const std::string& domain) {
    auto& cache = echCache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(qv_dns_normalized_name(domain));
    if (it == cache.entries.end()) return std::nullopt;
    if (it->second.expire < nowLocked(cache)) {
        cache.entries.erase(it);
        return std::nullopt;
    }
    return it->second.ech;
}

void QVDNSManager::_cacheECHConfig(const std::string& ech, const std::string& domain, double ttl) {
    if (ttl <= 0 || ech.empty()) return;
    auto& cache = echCache();
    std::lock_guard lock(cache.mutex);
    const double now = nowLocked(cache);
    if (cache.entries.size() >= kMaximumEntries) {
        std::erase_if(cache.entries, [now](const auto& e) { return e.second.expire < now; });
        if (cache.entries.size() >= kMaximumEntries) {
            auto soonest = std::min_element(
                cache.entries.begin(), cache.entries.end(),
                [](const auto& a, const auto& b) { return a.second.expire < b.second.expire; });
            cache.entries.erase(soonest);
        }
    }
    cache.entries[qv_dns_normalized_name(domain)] = {ech, now + std::min(ttl, kStoreCap)};
}

void QVDNSManager::queryECHConfigForDomain(const std::string& domain,
                                           QVDNSECHConfigCompletion done) {
    if (!done) return;
    const std::string name = qv_dns_normalized_name(domain);
    if (auto cached = _cachedECHConfigForDomain(name)) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "ECH config cache hit for %s",
                     QVLogManager::boundedString(name, 253).c_str());
        return complete(done, std::move(cached));
    }
    // ID, RD, one question of type HTTPS, and an empty OPT record.
    auto message = QVDNSObject::initWithDomain(name);
    const auto question = QVDNSQuestion::initWithDomain(name, QVDNSRecordTypeHTTPS);
    QVDNSBytes query{message->id_[0], message->id_[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
    question.appendData(query);
    query.insert(query.end(), {0x00, 0x00, 0x29, 0x10, 0x00, 0, 0, 0, 0, 0, 0});

    std::string service = "cloudflare";
    auto snapshot = effectiveUpstreamConfiguration();
    if (!snapshot) snapshot = upstreamConfiguration();
    if (snapshot && !snapshot->doHServices.empty())
        service = qv_dns_parse_upstream_options(snapshot->doHServices.front()).entry;

    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    QVDoHUtils::query(
        service, query,
        [weak, name, query, done](std::optional<QVDNSBytes> data, std::optional<QVError> error) {
            auto self = weak.lock();
            std::optional<std::string> found;
            int64_t ttl = 0;
            auto reply = data ? QVDoHUtils::_validatedWireResponse(*data, query, nullptr) : nullptr;
            for (const auto& answer : reply ? reply->answers : std::vector<QVDNSAnswer>{}) {
                if (answer.echConfigListBase64.empty()) continue;
                std::string why;
                if (!qv_ech_check_config_list_base64(answer.echConfigListBase64, &why)) {
                    QVLOG(QVLogSectionDNS, QVLogLevelWarning, "ECH config for %s refused: %s",
                          QVLogManager::boundedString(name, 253).c_str(), why.c_str());
                    continue;
                }
                found = answer.echConfigListBase64;
                ttl = answer.ttl;
                break;
            }
            if (found && self) {
                self->_cacheECHConfig(*found, name,
                                      ttl >= 1 && ttl < kLifetime ? double(ttl) : kLifetime);
            } else if (!found) {
                QVLOG(QVLogSectionDNS, QVLogLevelTrace,
                      "ECH DNS query for %s returned no ech param (err=%s)",
                      QVLogManager::boundedString(name, 253).c_str(),
                      error ? QVLogManager::errorSummary(error, 160).c_str() : "(null)");
            }
            complete(done, std::move(found));
        });
}
