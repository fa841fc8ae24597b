// How the rule-set manager obtains each set: the queue of first fetches and
// refreshes, sets given by URL, sets backed by inline, file and remote rule
// providers, and the state each fetch leaves on its provider.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "QVQueueManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVRuleProvider.h"
#include "QVRuleSetFile.h"
#include "QVRuleSetManager.h"
#include "QVRuleSupport.h"
#include "QVUtils.h"
#include "QVUtilsDownload.h"

using namespace qv::detail;

namespace {

constexpr size_t kWriteBatchLines = 2048;
// Downloads stop at 64 MiB when no smaller ceiling is set; a local provider
// file is read up to the size of the largest file download.
constexpr uint64_t kDownloadTextCap = 67108864;
constexpr uint64_t kLocalFileCap = 268435456;
constexpr uint64_t kLoggedTextLimit = 96;
constexpr const char* kBinaryRefusal =
    "binary .srs rule sets cannot be read; point the provider at the sing-box source (.json) form";

bool containsEqualRule(const std::vector<std::shared_ptr<QVRule>>& list, const QVRule& rule) {
    for (const auto& listed : list) {
        if (listed && listed->isEqual(rule)) return true;
    }
    return false;
}

void removeRule(std::vector<std::shared_ptr<QVRule>>& list, const std::shared_ptr<QVRule>& rule) {
    auto it = std::find(list.begin(), list.end(), rule);
    if (it == list.end()) {
        it = std::find_if(list.begin(), list.end(),
                          [&](const auto& listed) { return listed && listed->isEqual(*rule); });
    }
    if (it != list.end()) list.erase(it);
}

std::string payloadCeilingMessage(uint64_t ceiling, const std::string& format) {
    return "rule provider payload exceeds the " + QVRuleSetManager::sizeText(ceiling) +
           " limit for format '" + (format.empty() ? std::string("default") : format) +
           "' on this platform; use a smaller set, or reference it as RULE-SET,<url> which is "
           "read without converting it in memory";
}

// The socket provider of a download policy: none (a direct download) for
// none or DIRECT, otherwise what the rule manager's installed factory gives;
// with the rule manager gone, no socket at all.
QVURLSessionSocketProvider downloadSocketProvider(const std::optional<std::string>& policy,
                                                  const QVRuleManager* rules) {
    const std::string name = policy ? std::string(ruleTrim(*policy)) : std::string();
    if (name.empty() || ruleEqualsIgnoreCase(name, "DIRECT")) return nullptr;
    if (!rules) return [](bool) { return std::shared_ptr<QVTCPSocketProtocol>(); };
    return rules->downloadSocketsForPolicy(name);
}

// The whole file when it can be read and holds at most `limit` bytes.
std::optional<std::string> readLocalFile(const std::string& path, uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return out;
        }
        if (out.size() + size_t(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        out.append(buffer, size_t(n));
    }
}

}  // namespace

// ---- Queueing -------------------------------------------------------------------------

void QVRuleSetManager::addRuleSet(const std::shared_ptr<QVRule>& rule) {
    if (!rule) return;
    const uint64_t generation = _currentGeneration();
    _ruleSetQueue->async([weak = weak_from_this(), rule, generation] {
        auto self = weak.lock();
        if (!self || !self->_isGenerationCurrent(generation)) return;
        if (containsEqualRule(self->_processRules, *rule)) return;
        self->_processRules.push_back(rule);
        if (self->_processRules.size() < 2) self->_processRuleSet(rule, false, generation);
    });
}

void QVRuleSetManager::addRuleSet(const std::shared_ptr<QVRule>& rule,
                                  const std::shared_ptr<QVRuleProvider>& provider) {
    if (!rule || !provider) return;
    const uint64_t generation = _currentGeneration();
    QVUtils::runBlockInQueue(
        _ruleSetQueue,
        [this, rule, provider, generation] {
            if (!_isGenerationCurrent(generation)) return;
            if (containsEqualRule(_processRules, *rule)) return;
            const std::string mark = markOfRule(*rule);
            if (!mark.empty()) _pendingProviders[mark] = provider;
            _processRules.push_back(rule);
            if (_processRules.size() < 2) _processRuleSet(rule, false, generation);
        },
        false);
}

void QVRuleSetManager::_updateRuleSet(const std::shared_ptr<QVRule>& rule, uint64_t generation) {
    if (!rule) return;
    _ruleSetQueue->async([weak = weak_from_this(), rule, generation] {
        auto self = weak.lock();
        if (!self || !self->_isGenerationCurrent(generation)) return;
        if (containsEqualRule(self->_updatingRules, *rule)) return;
        self->_updatingRules.push_back(rule);
        if (self->_processRules.empty() && self->_updatingRules.size() < 2) {
            self->_processRuleSet(rule, true, generation);
        }
    });
}

void QVRuleSetManager::_processRuleSet(const std::shared_ptr<QVRule>& rule, bool isUpdate,
                                       uint64_t generation) {
    // One first fetch at a time, then the refreshes one at a time.
    DownloadComplete complete = [weak = weak_from_this(), rule, isUpdate, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->_ruleSetQueue->async([weak, rule, isUpdate, generation] {
            auto self = weak.lock();
            if (!self || !self->_isGenerationCurrent(generation)) return;
            if (isUpdate) {
                self->refreshEnded(markOfRule(*rule));
                removeRule(self->_updatingRules, rule);
                if (!self->_updatingRules.empty()) {
                    self->_processRuleSet(self->_updatingRules.front(), true, generation);
                }
                return;
            }
            removeRule(self->_processRules, rule);
            if (!self->_processRules.empty()) {
                self->_processRuleSet(self->_processRules.front(), false, generation);
            } else if (!self->_updatingRules.empty()) {
                self->_processRuleSet(self->_updatingRules.front(), true, generation);
            }
        });
    };
    const std::string mark = markOfRule(*rule);
    auto provider = _pendingProviders.find(mark);
    if (!mark.empty() && provider != _pendingProviders.end() && provider->second) {
        const QVRuleProvider& p = *provider->second;
        const std::string format = ruleLower(p.format);
        const bool isDomainSet =
            ruleLower(p.behavior) == "domain" && !isSingBoxPayloadFormat(format);
        _fetchRulesOfProvider(provider->second, mark, isDomainSet, p.interval, isUpdate, generation,
                              std::move(complete));
        return;
    }
    _fetchRuelsOfUrl(rule->content(), rule->type() == QVRuleTypeDomainSet, rule->direction,
                     rule->updateInterval(), isUpdate, generation, std::move(complete));
}

// ---- Sets given by URL -------------------------------------------------------------------

void QVRuleSetManager::_fetchRuelsOfUrl(const std::string& url, bool isDomainSet,
                                        const std::string& /*direction*/, int64_t updateInterval,
                                        bool isUpdate, uint64_t generation,
                                        DownloadComplete downloadComplete) {
    const std::string mark = markForText(url);
    if (!isUpdate) {
        const bool published =
            _loadLocalCacheOfMark(mark, url, isDomainSet, updateInterval, generation);
        if (published || (updateInterval < 1 && _ruleSetInfoForMark(mark))) {
            downloadComplete();
            return;
        }
    }
    QVUtilsDownload::downloadContentFile(
        url, [weak = weak_from_this(), mark, url, isDomainSet, generation, downloadComplete](
                 bool success, std::optional<std::string> path) {
            auto self = weak.lock();
            if (!self) {
                if (path) ::unlink(path->c_str());
                return;
            }
            self->_ruleSetQueue->async([weak, mark, url, isDomainSet, generation, downloadComplete,
                                        success, path] {
                auto self = weak.lock();
                if (!self) {
                    if (path) ::unlink(path->c_str());
                    return;
                }
                if (!self->_isGenerationCurrent(generation)) {
                    if (path) ::unlink(path->c_str());
                } else if (success && path) {
                    self->_writeRulesOfMark(mark, isDomainSet, *path, url, generation);
                } else {
                    if (path) ::unlink(path->c_str());
                    QVLOG_SOURCE(*self, QVLogLevelWarning, "Rule-set download failed");
                    QVLOG_SOURCE(*self, QVLogLevelTrace, "Rule-set %s download fail", url.c_str());
                }
                downloadComplete();
            });
        });
}

// ---- Sets backed by a rule provider ---------------------------------------------------------

bool QVRuleSetManager::_commitProvider(QVRuleProvider& provider, uint64_t generation,
                                       const std::vector<std::string>* warnings,
                                       const std::vector<std::string>* errors,
                                       std::optional<double> lastUpdated,
                                       const std::string& lastError) {
    std::lock_guard lock(_monitor);
    if (generation != _generation) return false;
    std::lock_guard state(providerStateMutex());
    if (warnings) provider.conversionWarnings = *warnings;
    if (errors) provider.conversionErrors = *errors;
    if (lastUpdated) provider.lastUpdated = *lastUpdated;
    provider.lastError = lastError;
    return true;
}

bool QVRuleSetManager::_writeRuleProviderLines(const std::vector<std::string>& lines,
                                               const std::string& mark, bool isDomainSet,
                                               const std::string& source, uint64_t generation) {
    if (lines.empty() || mark.empty()) return false;
    const std::string path =
        (std::filesystem::temp_directory_path() / QVUtils::newUUIDString()).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    std::string buffer;
    auto flush = [&] {
        size_t done = 0;
        while (ok && done < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            if (n > 0) done += size_t(n);
        }
        buffer.clear();
    };
    for (size_t i = 0; i < lines.size() && ok; ++i) {
        buffer += lines[i];
        buffer += '\n';
        if ((i + 1) % kWriteBatchLines == 0) flush();
    }
    if (ok) flush();
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        const std::string shown = QVLogManager::boundedString(mark, kLoggedTextLimit);
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule provider %s could not be written to disk",
                     shown.c_str());
        ::unlink(path.c_str());
        return false;
    }
    return _writeRulesOfMark(mark, isDomainSet, path, source, generation);
}

void QVRuleSetManager::convertAndWriteLocalPayload(QVRuleProvider& provider,
                                                   const std::string& payload,
                                                   const std::string& mark, bool isDomainSet,
                                                   uint64_t generation, const char* noRulesError,
                                                   bool logInactive) {
    std::optional<QVProviderPayloadResult> result;
    if (!payload.empty()) {
        result = _ruleProviderPayloadResultForContent(payload, provider.format, provider.behavior,
                                                      provider.name);
    }
    std::vector<std::string> warnings = result ? result->warnings : std::vector<std::string>();
    const std::vector<std::string> errors = result ? result->errors : std::vector<std::string>();
    std::vector<std::string> lines;
    if (result && errors.empty()) {
        lines = _expandNestedRuleSetLines(result->convertedLines, provider.name, isDomainSet,
                                          ruleProviders(), warnings);
    }
    if (errors.empty() &&
        _writeRuleProviderLines(lines, mark, isDomainSet, provider.name, generation)) {
        _commitProvider(provider, generation, &warnings, &errors, std::nullopt, "");
        return;
    }
    const std::string lastError =
        errors.empty() ? std::string(noRulesError) : joinedPayloadErrors(errors);
    _commitProvider(provider, generation, &warnings, &errors, std::nullopt, lastError);
    if (logInactive) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule provider %s inactive: %s",
                     provider.name.c_str(), lastError.c_str());
    }
}

void QVRuleSetManager::_fetchRulesOfProvider(const std::shared_ptr<QVRuleProvider>& provider,
                                             const std::string& mark, bool isDomainSet,
                                             int64_t updateInterval, bool isUpdate,
                                             uint64_t generation,
                                             DownloadComplete downloadComplete) {
    QVRuleProvider& p = *provider;
    if (!isUpdate) _loadLocalCacheOfMark(mark, p.name, isDomainSet, updateInterval, generation);
    const std::string format = ruleLower(p.format);
    const std::string type = ruleLower(p.type);
    const std::vector<std::string> none;
    auto inactive = [&](const std::string& message, const char* verb) {
        _commitProvider(p, generation, &none, &none, std::nullopt, message);
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule provider %s %s: %s", p.name.c_str(), verb,
                     message.c_str());
    };

    if (type == "inline") {
        const std::string payload = p.rules.empty() ? std::string() : ruleJoin(p.rules, "\n");
        convertAndWriteLocalPayload(p, payload, mark, isDomainSet, generation,
                                    "inline rule provider has no valid rules", true);
        downloadComplete();
        return;
    }

    bool binary = format == "binary" || format == "srs";
    if (!binary && format != "native" && format != "veyra" && !isSingBoxPayloadFormat(format)) {
        std::string address = ruleLower(type == "file" ? p.path : p.url);
        address = address.substr(0, address.find_first_of("?#"));
        binary = address.ends_with(".srs");
    }
    if (binary) {
        inactive(kBinaryRefusal, "inactive");
        downloadComplete();
        return;
    }

    const uint64_t ceiling = QVRuleManager::ruleProviderMaximumPayloadSize();
    const bool hasCeiling = ceiling != 0 && ceiling != UINT64_MAX;
    if (type == "file") {
        struct stat st {};
        const bool sized = ::stat(p.path.c_str(), &st) == 0;
        const uint64_t limit = hasCeiling ? ceiling : kLocalFileCap;
        if (sized && uint64_t(st.st_size) > limit) {
            inactive(payloadCeilingMessage(limit, p.format), "rejected");
            downloadComplete();
            return;
        }
        const auto payload = readLocalFile(p.path, limit);
        if (!payload || payload->empty()) {
            _commitProvider(p, generation, &none, &none, std::nullopt,
                            "file rule provider cannot be read");
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Rule provider %s file read fail",
                         p.name.c_str());
            downloadComplete();
            return;
        }
        convertAndWriteLocalPayload(p, *payload, mark, isDomainSet, generation,
                                    "file rule provider has no valid rules", false);
        downloadComplete();
        return;
    }

    // A remote provider.
    if (!isUpdate && p.interval <= 0) {
        if (_ruleSetInfoForMark(mark)) {
            downloadComplete();
            return;
        }
        if (p.interval < 0) {
            inactive("rule provider auto-refresh disabled and no last-good cache exists",
                     "inactive");
            downloadComplete();
            return;
        }
    }
    if (isUpdate && p.interval < 0) {
        downloadComplete();
        return;
    }
    const uint64_t maximumSize = hasCeiling ? ceiling : 0;
    const auto owner = _owner.lock();
    const QVRuleManager* rules =
        owner ? owner.get() : (_hasOwner ? nullptr : &QVRuleManager::sharedInstance());
    QVUtilsDownload::downloadContent(
        p.url, maximumSize, downloadSocketProvider(p.downloadPolicy, rules),
        [weak = weak_from_this(), provider, mark, isDomainSet, generation, downloadComplete,
         maximumSize](bool success, std::optional<std::string> body, bool tooLarge) {
            auto self = weak.lock();
            if (!self) return;
            std::optional<QVProviderPayloadResult> converted;
            std::string tooLargeMessage;
            if (tooLarge) {
                // With no ceiling the download service stopped at its own cap.
                tooLargeMessage = payloadCeilingMessage(
                    maximumSize == 0 ? kDownloadTextCap : maximumSize, provider->format);
            } else if (success && body && !body->empty()) {
                converted = self->_ruleProviderPayloadResultForContent(
                    *body, provider->format, provider->behavior, provider->name);
            }
            self->_ruleSetQueue->async([weak, provider, mark, isDomainSet, generation,
                                        downloadComplete, converted = std::move(converted),
                                        tooLargeMessage] {
                auto self = weak.lock();
                if (!self) return;
                if (self->_isGenerationCurrent(generation)) {
                    QVRuleProvider& p = *provider;
                    const std::vector<std::string> none;
                    if (!tooLargeMessage.empty()) {
                        self->_commitProvider(p, generation, &none, &none, std::nullopt,
                                              tooLargeMessage);
                        QVLOG_SOURCE(*self, QVLogLevelWarning, "Rule provider %s rejected: %s",
                                     p.name.c_str(), tooLargeMessage.c_str());
                    } else if (converted) {
                        std::vector<std::string> warnings = converted->warnings;
                        const std::vector<std::string>& errors = converted->errors;
                        std::vector<std::string> lines;
                        if (errors.empty()) {
                            lines = self->_expandNestedRuleSetLines(
                                converted->convertedLines, p.name, isDomainSet,
                                self->ruleProviders(), warnings);
                        }
                        if (errors.empty() && self->_writeRuleProviderLines(
                                                  lines, mark, isDomainSet, p.name, generation)) {
                            self->_commitProvider(p, generation, &warnings, &errors, ruleSetNow(),
                                                  "");
                        } else {
                            const std::string error =
                                errors.empty()
                                    ? std::string("rule provider conversion produced no rules")
                                    : joinedPayloadErrors(errors);
                            self->_commitProvider(p, generation, &warnings, &errors, std::nullopt,
                                                  error);
                            QVLOG_SOURCE(*self, QVLogLevelWarning,
                                         "Rule provider %s conversion fail: %s", p.name.c_str(),
                                         error.c_str());
                        }
                    } else {
                        self->_commitProvider(p, generation, &none, &none, std::nullopt,
                                              "rule provider download failed");
                        QVLOG_SOURCE(*self, QVLogLevelWarning, "Rule provider %s download fail",
                                     p.name.c_str());
                    }
                }
                downloadComplete();
            });
        });
}
