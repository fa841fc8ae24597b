// Host lines and DNS scripts: the profile's [Host] lines and the system
// hosts file, merged into one ordered snapshot that every lookup walks; the
// cache maintenance a new static line needs; running a DNS script for a
// question and reading its result.

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSRecord.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVSJSScriptManager.h"

namespace {

// A hosts file larger than this is refused: it is not one a person wrote,
// and every line becomes a host line.
constexpr std::streamsize kHostsFileLimit = 32 * 1024 * 1024;

bool isStaticMapping(const QVHost& line) {
    return (line.type == QVHostTypeAddresses || line.type == QVHostTypeAlias) &&
           line.serverEntries.empty();
}

// Lines for one exact name: no rule set and no wildcard in the domain.
bool isExactLine(const QVHost& line) {
    return !line.setRule && line.domain.find_first_of("*?") == std::string::npos;
}

}  // namespace

QVDNSRulesSnapshot::QVDNSRulesSnapshot(std::vector<std::shared_ptr<QVHost>> all)
    : lines(std::move(all)) {
    for (uint32_t i = 0; i < lines.size(); ++i) {
        const QVHost& line = *lines[i];
        if (isExactLine(line))
            exact[line.domain].push_back(i);
        else
            patterns.push_back(i);
        if (line.type == QVHostTypeScript) scripts.push_back(i);
    }
}

// ---- The host-line list -----------------------------------------------------------------------

void QVDNSManager::addHost(const std::shared_ptr<QVHost>& host) {
    if (host) addHosts({host});
}

void QVDNSManager::addHosts(const std::vector<std::shared_ptr<QVHost>>& hosts) {
    std::vector<std::shared_ptr<QVHost>> lines;
    for (const auto& host : hosts)
        if (host) lines.push_back(host);
    if (lines.empty()) return;
    for (const auto& line : lines)
        if (line->type == QVHostTypeAlias) _updateRecordOfDomain(line->function);
    {
        std::lock_guard lock(hostsLock_);
        hosts_.insert(hosts_.end(), lines.begin(), lines.end());
    }
    _updateRules();
    _dropCachedRecordsMappedByHosts(lines);
}

void QVDNSManager::removeHosts(const std::vector<std::shared_ptr<QVHost>>& hosts) {
    bool removed = false;
    {
        std::lock_guard lock(hostsLock_);
        for (size_t i = hosts_.size(); i-- > 0;) {
            if (std::find(hosts.begin(), hosts.end(), hosts_[i]) == hosts.end()) continue;
            hosts_.erase(hosts_.begin() + i);
            removed = true;
        }
    }
    if (removed) _updateRules();
}

void QVDNSManager::removeHostForDomain(std::string_view domain) {
    size_t removed = 0;
    {
        std::lock_guard lock(hostsLock_);
        for (size_t i = hosts_.size(); i-- > 0;) {
            if (!hosts_[i]->canHandleDomain(domain)) continue;
            hosts_.erase(hosts_.begin() + i);
            ++removed;
        }
    }
    for (size_t i = 0; i < removed; ++i) QVLOG_SOURCE(*this, QVLogLevelTrace, "Host rule removed");
    if (removed) _updateRules();
    QVLOG_SOURCE(*this, QVLogLevelNotify, "%ld rules removed for domain %s", long(removed),
                 QVLogManager::redactedString(domain, 96).c_str());
}

void QVDNSManager::removeAllHost() {
    QVLOG_SOURCE(*this, QVLogLevelNotify, "All Host Rules Removed");
    {
        std::lock_guard lock(hostsLock_);
        hosts_.clear();
    }
    _updateRules();
}

std::vector<std::shared_ptr<QVHost>> QVDNSManager::hosts() const {
    std::lock_guard lock(hostsLock_);
    return hosts_;
}

void QVDNSManager::_dropCachedRecordsMappedByHosts(
    const std::vector<std::shared_ptr<QVHost>>& hosts) {
    std::unordered_set<std::string> exactNames;
    std::vector<std::shared_ptr<QVHost>> patternLines;
    for (const auto& line : hosts) {
        if (!isStaticMapping(*line)) continue;
        if (isExactLine(*line) && !line->domain.empty())
            exactNames.insert(qv_dns_normalized_name(line->domain));
        else
            patternLines.push_back(line);
    }
    if (exactNames.empty() && patternLines.empty()) return;
    std::vector<std::string> names;
    {
        std::shared_lock lock(recordLock_);
        names = records_.allKeys();
    }
    std::vector<std::string> dropped;
    for (const auto& name : names) {
        bool drop = exactNames.count(name) != 0;
        for (size_t i = 0; !drop && i < patternLines.size(); ++i)
            drop = patternLines[i]->canHandleQuestion(name, 1) ||
                   patternLines[i]->canHandleQuestion(name, 28);
        if (drop) dropped.push_back(name);
    }
    if (dropped.empty()) return;
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak, dropped] {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->recordLock_);
        for (const auto& name : dropped) {
            self->_removeReverseRecordForDomain(name);
            self->records_.removeObjectForKey(name);
        }
    });
}

// ---- Lookups on the snapshot ------------------------------------------------------------------

bool QVDNSManager::_hostsMapDomain(std::string_view domain) {
    if (domain.empty()) return false;
    const std::string name(domain);
    bool mapped = false;
    if (auto snapshot = rules()) {
        snapshot->forEachCandidate(name, [&](const std::shared_ptr<QVHost>& line) {
            mapped = isStaticMapping(*line) &&
                     (line->canHandleQuestion(name, 1) || line->canHandleQuestion(name, 28));
            return !mapped;
        });
    }
    return mapped;
}

std::shared_ptr<QVHost> QVDNSManager::_mappingOfOtherFamilyForQuestion(std::string_view domain,
                                                                       int64_t qtype) {
    if (domain.empty() || (qtype != QVDNSTypeA && qtype != QVDNSTypeAAAA)) return nullptr;
    const uint64_t other = qtype == QVDNSTypeA ? QVDNSTypeAAAA : QVDNSTypeA;
    const std::string name(domain);
    auto snapshot = rules();
    std::shared_ptr<QVHost> found;
    if (!snapshot) return found;
    snapshot->forEachCandidate(name, [&](const std::shared_ptr<QVHost>& line) {
        if (line->type == QVHostTypeAddresses && line->serverEntries.empty() &&
            line->canHandleQuestion(name, other))
            found = line;
        return !found;
    });
    return found;
}

std::shared_ptr<QVHost> QVDNSManager::_scriptHostForDomain(std::string_view domain) {
    if (domain.empty()) return nullptr;
    auto snapshot = rules();
    if (!snapshot) return nullptr;
    for (uint32_t index : snapshot->scripts)
        if (snapshot->lines[index]->canHandleDomain(domain)) return snapshot->lines[index];
    return nullptr;
}

// ---- DNS scripts ------------------------------------------------------------------------------

bool QVDNSManager::_runDNSScriptForDomain(const std::string& domain, uint64_t* outAction,
                                          nlohmann::json* outResult) {
    auto& scripts = QVSJSScriptManager::sharedInstance();
    if (auto line = _scriptHostForDomain(domain)) {
        if (scripts.executeDNSScriptNamed(line->scriptName, domain, outAction, outResult))
            return true;
        QVLOG_SOURCE(
            *this, QVLogLevelNotify,
            "[Host] script:%s has no enabled dns script of that name; %s resolves normally",
            QVLogManager::redactedString(line->scriptName, 64).c_str(),
            QVLogManager::boundedString(domain, 253).c_str());
        return false;
    }
    return scripts.executeDNSScriptSyncForDomain(domain, outAction, outResult);
}

std::shared_ptr<const QVDNSScriptOutcome> QVDNSManager::_scriptOutcomeForQuestion(
    const QVDNSQuestion& question, const std::shared_ptr<QVLocalDNSRequest>& localRequest,
    const std::shared_ptr<const QVDNSScriptOutcome>& inherited) {
    if (inherited) return inherited;
    if (localRequest && localRequest->scriptOutcome) return localRequest->scriptOutcome;
    const int64_t t = question.qtype;
    if (t != QVDNSTypeA && t != QVDNSTypeAAAA && t != QVDNSTypeHTTPS && t != QVDNSTypeANY)
        return nullptr;
    auto outcome = std::make_shared<QVDNSScriptOutcome>();
    outcome->ran = _runDNSScriptForDomain(question.qname, &outcome->action, &outcome->result);
    if (localRequest) localRequest->scriptOutcome = outcome;
    return outcome;
}

std::vector<std::string> QVDNSManager::_scriptAnswerForQuestion(
    const QVDNSQuestion& question, const std::shared_ptr<const QVDNSScriptOutcome>& outcome,
    std::optional<std::vector<std::string>>* forwardServers) {
    if (forwardServers) forwardServers->reset();
    if (!outcome || !outcome->ran) return {};
    return _scriptAnswerForQuestion(question, outcome->action, outcome->result, forwardServers);
}

std::vector<std::string> QVDNSManager::_scriptAnswerForQuestion(
    const QVDNSQuestion& question, uint64_t action, const nlohmann::json& result,
    std::optional<std::vector<std::string>>* forwardServers) {
    if (forwardServers) forwardServers->reset();
    if (action != 1 || !result.is_object()) return {};
    auto strings = [&](const char* single, const char* many) {
        std::vector<std::string> out;
        auto one = result.find(single);
        if (one != result.end() && one->is_string()) out.push_back(one->get<std::string>());
        auto list = result.find(many);
        if (list != result.end() && list->is_array())
            for (const auto& item : *list)
                if (item.is_string()) out.push_back(item.get<std::string>());
        return out;
    };
    if (forwardServers) {
        auto servers = strings("server", "servers");
        std::erase_if(servers, [](const std::string& s) { return s.empty(); });
        if (!servers.empty()) *forwardServers = std::move(servers);
    }
    auto addresses = strings("address", "addresses");
    if (question.qtype != QVDNSTypeA && question.qtype != QVDNSTypeAAAA) return addresses;
    const int family = question.qtype == QVDNSTypeAAAA ? AF_INET6 : AF_INET;
    std::erase_if(addresses, [family](const std::string& text) {
        unsigned char buffer[16];
        return inet_pton(family, text.c_str(), buffer) != 1;
    });
    return addresses;
}

// ---- The system hosts file and the snapshot ---------------------------------------------------

void QVDNSManager::setHostsFilePath(std::string path) {
    std::lock_guard lock(hostsLock_);
    hostsFilePath_ = std::move(path);
}

std::string QVDNSManager::hostsFilePath() const {
    std::lock_guard lock(hostsLock_);
    return hostsFilePath_;
}

namespace {

bool isAddressLiteral(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// The file's names become host lines of the profile's syntax: only plain
// names, so that no piece of the file means a server, a wildcard, a list or
// a comment there.
bool isPlainHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

std::vector<std::shared_ptr<QVHost>> qv_dns_hosts_from_text(std::string_view text) {
    std::vector<std::shared_ptr<QVHost>> lines;
    for (const auto& raw : qv::detail::splitAll(text, "\n")) {
        const std::string compact = qv::detail::removeAll(raw, ' ');
        if (compact.empty() || compact[0] == '#') continue;
        std::string line = raw.substr(0, raw.find('#'));
        if (line.empty()) continue;
        line = std::string(qv::detail::trimSpaces(line));
        std::replace(line.begin(), line.end(), '\t', ' ');
        const auto pieces = qv::detail::splitAll(line, " ");
        const std::string& address = pieces.front();
        const std::string& name = pieces.back();
        // A line that started with a tab keeps an empty first piece: no
        // address, nothing to map.
        if (!isAddressLiteral(address) || !isPlainHostName(name)) continue;
        if (auto host = QVLine::createWithString<QVHost>(name + " = " + address + " ///etc/hosts"))
            lines.push_back(std::move(host));
    }
    return lines;
}

void QVDNSManager::_importDNSFromHostFile() {
    const std::string path = hostsFilePath();
    std::ifstream file(path, std::ios::binary);
    std::string text;
    std::optional<QVError> error;
    if (!file) {
        error = QVError{"NSCocoaErrorDomain", 260, "The file \"" + path + "\" couldn't be opened."};
    } else {
        // In pieces up to one byte past the bound: a buffer of the whole
        // bound would be zero-filled, 32 MiB, for a file of a few lines.
        char piece[64 * 1024];
        while (file && text.size() <= size_t(kHostsFileLimit)) {
            const auto want = std::min<std::streamsize>(
                sizeof(piece), kHostsFileLimit + 1 - std::streamsize(text.size()));
            file.read(piece, want);
            text.append(piece, size_t(file.gcount()));
        }
        if (file.bad())
            error =
                QVError{"NSCocoaErrorDomain", 256, "The file \"" + path + "\" couldn't be read."};
        else if (text.size() > size_t(kHostsFileLimit))
            error = QVError{"NSCocoaErrorDomain", 27,
                            "The file \"" + path + "\" is larger than 32 MiB."};
    }
    if (error) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Read configuration file fail error: %s",
                     QVLogManager::errorSummary(error, 160).c_str());
        return;
    }
    if (QVLogManager::sharedInstance().checkLogSection(logSection(), QVLogLevelTrace))
        QVLOG_SOURCE(*this, QVLogLevelTrace, "%s", text.c_str());
    auto lines = qv_dns_hosts_from_text(text);
    const size_t count = lines.size();
    {
        std::lock_guard lock(hostsLock_);
        localHosts_ = std::move(lines);
    }
    QVLOG_SOURCE(*this, QVLogLevelNotify, "HOST FILE Rule(%ld) Loaded", long(count));
    _updateRules();
}

bool QVDNSManager::readSystemHosts() const { return readSystemHosts_; }

void QVDNSManager::setReadSystemHosts(bool flag) {
    if (readSystemHosts_.exchange(flag) == flag) return;
    if (flag) {
        _importDNSFromHostFile();
    } else {
        std::lock_guard lock(hostsLock_);
        localHosts_.reset();
    }
    _updateRules();
}

std::optional<std::vector<std::shared_ptr<QVHost>>> QVDNSManager::localHosts() const {
    std::lock_guard lock(hostsLock_);
    return localHosts_;
}

std::shared_ptr<const QVDNSRulesSnapshot> QVDNSManager::_buildRulesSnapshot() {
    std::vector<std::shared_ptr<QVHost>> profile, file;
    {
        std::lock_guard lock(hostsLock_);
        profile = hosts_;
        if (localHosts_) file = *localHosts_;
    }
    std::vector<std::shared_ptr<QVHost>> all = file;
    for (const auto& line : profile)
        if (line->staticRule()) all.push_back(line);
    for (const auto& line : profile)
        if (!line->staticRule()) all.push_back(line);
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Rules Init: %ld+%ld=%ld", long(file.size()),
                 long(profile.size()), long(all.size()));
    return std::make_shared<const QVDNSRulesSnapshot>(std::move(all));
}

void QVDNSManager::_updateRules() {
    // A look-up made once the lines have changed must see them: until the
    // rebuild below has run, the next reader builds the snapshot itself.
    rules_.store(nullptr);
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    rulesQueue_->barrierAsync([weak] {
        if (auto self = weak.lock()) self->rules_.store(self->_buildRulesSnapshot());
    });
    QVRuleManager::RuleList setRules;
    bool wasRegistered = false;
    {
        std::lock_guard lock(hostsLock_);
        for (const auto& line : hosts_)
            if (auto rule = std::dynamic_pointer_cast<QVRule>(line->setRule))
                setRules.push_back(std::move(rule));
        wasRegistered = hostRuleSetRegistered_;
        hostRuleSetRegistered_ = !setRules.empty();
    }
    if (!setRules.empty() || wasRegistered)
        QVRuleManager::sharedInstance().setHostRuleSetRules(setRules);
}

std::shared_ptr<const QVDNSRulesSnapshot> QVDNSManager::rules() {
    if (auto snapshot = rules_.load()) return snapshot;
    std::shared_ptr<const QVDNSRulesSnapshot> snapshot;
    rulesQueue_->barrierSync([&] {
        snapshot = rules_.load();
        if (!snapshot) {
            snapshot = _buildRulesSnapshot();
            rules_.store(snapshot);
        }
    });
    return snapshot;
}

void QVDNSManager::setRules(std::shared_ptr<const QVDNSRulesSnapshot> rules) {
    rules_.store(std::move(rules));
}
