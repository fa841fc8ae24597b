// Proxy providers: policy lists inline, from a file, or downloaded and
// cached. A download never changes the running generation by itself: a
// successful refresh rewrites the cache and asks the run manager to apply
// the profile again, which reads the fresh cache (or the download kept in
// memory, when no cache can be kept).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Dispatch.h"
#include "QVConfiguration.h"
#include "QVDataExtensions.h"
#include "QVLineText.h"
#include "QVPolicy.h"
#include "QVPolicyManager.h"
#include "QVProviderPayloadConverter.h"
#include "QVRegularExpression.h"
#include "QVRuleProvider.h"
#include "QVUtilsDownload.h"
#include "qv_policy.h"

using qv::detail::format;
using qv::detail::joined;
using qv::detail::splitOnce;
using qv::detail::toLowerASCII;
using qv::detail::trimSpaces;

namespace {

// Provider texts read from files and the cache are bounded like downloads.
constexpr uint64_t kProviderTextLimit = 64ull << 20;
// Refreshes that finish this close together lead to one reapply.
constexpr auto kReapplyDelay = std::chrono::milliseconds(400);

std::string temporaryRoot() {
    const char* t = std::getenv("TMPDIR");
    std::string folder = (t && *t) ? t : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// A real folder (no link) of this user that nobody else may write to.
bool isPrivateFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

void makeFolder(const std::string& path) { ::mkdir(path.c_str(), 0700); }

// The whole file as text; nothing when it cannot be read, is not a regular
// file or is larger than the bound.
std::optional<std::string> readTextFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) > kProviderTextLimit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    text.reserve(size_t(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() + size_t(n) > kProviderTextLimit) {
            if (n != 0) text.clear();
            break;
        }
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

std::shared_ptr<QVRegularExpression> filterOrNone(const std::string& pattern) {
    return pattern.empty() ? nullptr : QVRegularExpression::create(pattern);
}

double nowSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- Cache files ------------------------------------------------------------------

void QVPolicyManager::setDefaultProxyProviderCachePath() {
    // Per user: a shared temporary folder must not let other users plant
    // provider lists.
    std::lock_guard lock(mutex_);
    proxyProviderCacheRoot_ = temporaryRoot() + "/veyra-" + std::to_string(::geteuid());
    proxyProviderCachePath_ = proxyProviderCacheRoot_ + "/qv_proxy_providers";
}

std::string QVPolicyManager::proxyProviderCachePath() const {
    std::lock_guard lock(mutex_);
    return proxyProviderCachePath_;
}

void QVPolicyManager::setProxyProviderCachePath(std::string path) {
    std::lock_guard lock(mutex_);
    proxyProviderCachePath_ = std::move(path);
    proxyProviderCacheRoot_.clear();
}

std::string QVPolicyManager::usableProxyProviderCacheFolder(bool create) const {
    std::string root, folder;
    {
        std::lock_guard lock(mutex_);
        root = proxyProviderCacheRoot_;
        folder = proxyProviderCachePath_;
    }
    if (create) {
        if (!root.empty()) makeFolder(root);
        makeFolder(folder);
    }
    if ((!root.empty() && !isPrivateFolder(root)) || !isPrivateFolder(folder)) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 &&
            QVLogManager::shouldLogWarningForKey("proxy-provider-cache-folder", 300))
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Proxy provider cache folder %s is not private to this user; the cache "
                         "is not used",
                         folder.c_str());
        return {};
    }
    return folder;
}

std::string QVPolicyManager::cachePathForProxyProvider(
    const std::shared_ptr<QVProxyProvider>& provider) const {
    const std::string& identity = provider->url.empty() ? provider->name : provider->url;
    return proxyProviderCachePath() + "/" +
           sha1String(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(identity.data()),
                                               identity.size())) +
           ".yaml";
}

void QVPolicyManager::writeProxyProviderCacheContent(
    const std::string& content, const std::shared_ptr<QVProxyProvider>& provider) {
    if (content.empty() || usableProxyProviderCacheFolder(true).empty()) return;
    const std::string path = cachePathForProxyProvider(provider);
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    const bool complete = written == content.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

bool QVPolicyManager::shouldRefreshProxyProvider(
    const std::shared_ptr<QVProxyProvider>& provider) const {
    if (provider->interval <= 0) return false;
    const std::string path = cachePathForProxyProvider(provider);
    struct stat st {};
    if (usableProxyProviderCacheFolder(false).empty() || ::stat(path.c_str(), &st) != 0) {
        std::lock_guard lock(mutex_);
        auto it = downloadedProviderTexts_.find(path);
        return it == downloadedProviderTexts_.end() ||
               nowSince1970() - it->second.downloadedAt > double(provider->interval);
    }
    const double modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    return nowSince1970() - modified > double(provider->interval);
}

// ---- Conversion -------------------------------------------------------------------

QVProviderPayloadResult QVPolicyManager::_convertProxyProviderPayload(
    const std::string& payload, const std::shared_ptr<QVProxyProvider>& provider) const {
    const std::string formatName = toLowerASCII(provider->format);
    const std::string& name = provider->name;
    if (formatName == "native" || formatName == "veyra")
        return QVProviderPayloadConverter::convertNativeProxyProviderText(payload, name);
    const bool looksNative = QVProviderPayloadConverter::payloadLooksLikeNativePolicyList(payload);
    if (looksNative && (formatName == "auto" || formatName.empty()))
        return QVProviderPayloadConverter::convertNativeProxyProviderText(payload, name);
    auto result = QVProviderPayloadConverter::convertMihomoProxyProviderYAML(payload, name);
    if (!result.errors.empty() && looksNative)
        return QVProviderPayloadConverter::convertNativeProxyProviderText(payload, name);
    return result;
}

QVPolicyManager::Policies QVPolicyManager::cachedPoliciesForProxyProvider(
    const std::shared_ptr<QVProxyProvider>& provider) {
    const std::string path = cachePathForProxyProvider(provider);
    std::optional<std::string> text;
    if (!usableProxyProviderCacheFolder(false).empty()) text = readTextFile(path);
    if (!text || text->empty()) {
        std::lock_guard lock(mutex_);
        auto it = downloadedProviderTexts_.find(path);
        if (it != downloadedProviderTexts_.end()) text = it->second.text;
    }
    if (!text || text->empty()) return {};
    auto result = _convertProxyProviderPayload(*text, provider);
    std::lock_guard lock(mutex_);
    provider->conversionWarnings = result.warnings;
    provider->conversionErrors = result.errors;
    if (!result.errors.empty()) {
        provider->lastError = joined(result.errors, "; ");
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Proxy provider %s cache conversion fail: %s",
                     provider->name.c_str(), provider->lastError.c_str());
        return {};
    }
    return result.convertedObjects;
}

// ---- Policies of a provider ---------------------------------------------------------

QVPolicyManager::Policies QVPolicyManager::filteredPolicies(
    const Policies& policies, const std::shared_ptr<QVProxyProvider>& provider) const {
    const auto filter = filterOrNone(provider->filter);
    const auto exclude = filterOrNone(provider->excludeFilter);
    if (!filter && !exclude) return policies;
    Policies kept;
    for (const auto& policy : policies) {
        if (filter && filter->numberOfMatches(policy->name) == 0) continue;
        if (exclude && exclude->numberOfMatches(policy->name) > 0) continue;
        kept.push_back(policy);
    }
    return kept;
}

QVPolicyManager::Policies QVPolicyManager::policiesForProxyProvider(
    const std::shared_ptr<QVProxyProvider>& provider) {
    if (!provider) return {};
    Policies policies;
    const std::string type = toLowerASCII(provider->type);
    if (type == "inline") {
        for (const auto& line : provider->policies)
            if (auto policy = std::dynamic_pointer_cast<QVPolicy>(line)) policies.push_back(policy);
    } else if (type == "file") {
        auto text = readTextFile(provider->path);
        std::lock_guard lock(mutex_);
        if (!text || text->empty()) {
            provider->lastError = "file proxy provider cannot be read";
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Proxy provider %s file read fail",
                         provider->name.c_str());
        } else {
            auto result = _convertProxyProviderPayload(*text, provider);
            provider->conversionWarnings = result.warnings;
            provider->conversionErrors = result.errors;
            if (result.errors.empty()) {
                policies = std::move(result.convertedObjects);
                provider->lastError.clear();
            } else {
                provider->lastError = joined(result.errors, "; ");
            }
        }
    } else if (type == "http") {
        policies = httpPoliciesForProxyProvider(provider);
    }

    policies = filteredPolicies(policies, provider);
    QVConfiguration::applyClientFingerprint(provider->globalClientFingerprint, policies);
    std::vector<std::pair<std::string, std::string>> modifiers;
    for (const auto& modifier : provider->policyModifiers.value_or(std::vector<std::string>())) {
        auto pieces = splitOnce(modifier, "=");
        if (pieces.size() == 2)
            modifiers.emplace_back(std::string(trimSpaces(pieces[0])),
                                   std::string(trimSpaces(pieces[1])));
    }
    for (const auto& policy : policies) {
        if (policy->type == QVPolicyTypeDirect || policy->type == QVPolicyTypeReject) continue;
        for (const auto& [key, value] : modifiers) policy->tranOptions->setWithConfig(key, value);
        if (!provider->underlyingProxy.empty())
            policy->tranOptions->underlyingProxy = provider->underlyingProxy;
    }
    return policies;
}

QVPolicyManager::Policies QVPolicyManager::httpPoliciesForProxyProvider(
    const std::shared_ptr<QVProxyProvider>& provider) {
    auto inactive = [&](const char* reason) {
        std::lock_guard lock(mutex_);
        provider->lastError = reason;
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Proxy provider %s inactive: %s",
                     provider->name.c_str(), reason);
    };
    if (provider->url.empty()) {
        inactive("http proxy provider requires url");
        return cachedPoliciesForProxyProvider(provider);
    }
    auto cached = cachedPoliciesForProxyProvider(provider);
    const bool due = shouldRefreshProxyProvider(provider);
    if (!due && !cached.empty()) return cached;
    if (!due && provider->interval < 0) {
        inactive("proxy provider auto-refresh disabled and no last-good cache exists");
        return {};
    }
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = proxyProviderGeneration_;
    }
    _refreshProxyProviderAsync(provider, generation);
    return cached;
}

// ---- Refresh ------------------------------------------------------------------------

void QVPolicyManager::_refreshProxyProviderAsync(const std::shared_ptr<QVProxyProvider>& provider,
                                                 uint64_t generation) {
    auto socketProvider =
        socketProviderForDownloadPolicy(provider->downloadPolicy.value_or(std::string()));
    QVUtilsDownload::downloadContent(
        provider->url, 0, std::move(socketProvider),
        [this, provider, generation](bool success, std::optional<std::string> content, bool) {
            {
                std::lock_guard lock(mutex_);
                if (generation != proxyProviderGeneration_) {
                    QVLOG_SOURCE(*this, QVLogLevelInfo,
                                 "Proxy provider %s refresh dropped: superseded by a newer reload",
                                 provider->name.c_str());
                    return;
                }
                if (!success || !content || content->empty()) {
                    provider->lastError = "proxy provider download failed";
                    QVLOG_SOURCE(*this, QVLogLevelWarning, "Proxy provider %s download fail",
                                 provider->name.c_str());
                    return;
                }
            }
            auto result = _convertProxyProviderPayload(*content, provider);
            std::lock_guard lock(mutex_);
            provider->conversionWarnings = result.warnings;
            provider->conversionErrors = result.errors;
            if (!result.errors.empty() || result.convertedObjects.empty()) {
                // Without policies the first entry's warning is the reason a
                // user can act on (an unknown type, a missing field).
                provider->lastError =
                    !result.errors.empty() ? joined(result.errors, "; ")
                    : result.warnings.empty()
                        ? std::string("proxy provider conversion produced no policies")
                        : "proxy provider conversion produced no policies (" +
                              QVLogManager::redactedString(result.warnings.front(), 160) + ")";
                QVLOG_SOURCE(*this, QVLogLevelWarning, "Proxy provider %s conversion fail: %s",
                             provider->name.c_str(), provider->lastError.c_str());
                return;
            }
            if (generation != proxyProviderGeneration_) {
                QVLOG_SOURCE(*this, QVLogLevelInfo,
                             "Proxy provider %s refresh dropped after conversion: superseded by a "
                             "newer reload",
                             provider->name.c_str());
                return;
            }
            provider->lastUpdated = nowSince1970();
            provider->lastError.clear();
            downloadedProviderTexts_[cachePathForProxyProvider(provider)] = {*content,
                                                                             provider->lastUpdated};
            writeProxyProviderCacheContent(*content, provider);
            QVLOG_SOURCE(*this, QVLogLevelInfo,
                         "Proxy provider %s refreshed (%lu policies), re-registering from cache",
                         provider->name.c_str(), (unsigned long)result.convertedObjects.size());
            _scheduleProxyProviderReapplyForGeneration(generation);
        });
}

void QVPolicyManager::_scheduleProxyProviderReapplyForGeneration(uint64_t generation) {
    uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        token = ++proxyProviderReapplyToken_;
    }
    qv::dispatch::Queue::global()->after(kReapplyDelay, [this, token, generation] {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            if (token != proxyProviderReapplyToken_ || generation != proxyProviderGeneration_)
                return;
            callback = proxyProvidersDidRefresh_;
        }
        if (callback) callback();
    });
}
