#include "QVControlServiceRewrites.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "QVBodyRewrite.h"
#include "QVBodyRewriteManager.h"
#include "QVHeaderRewrite.h"
#include "QVLine.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVRewriteManagers.h"
#include "QVSSLManager.h"
#include "QVURLRewrite.h"

using nlohmann::json;

namespace {

// One rewrite family seen through its manager, with the line type erased.
struct Family {
    const char* name;
    const char* label;
    std::function<std::shared_ptr<QVLine>(std::string_view)> parse;
    // Numbers and appends the line; answers the id it was given.
    std::function<int64_t(const std::shared_ptr<QVLine>&)> add;
    std::function<std::vector<std::shared_ptr<QVLine>>()> list;
    std::function<void(int64_t)> remove;
    std::function<void()> clean;
};

template <class Line, class Manager>
Family makeFamily(const char* name, const char* label, Manager& (*manager)(),
                  void (Manager::*add)(const std::shared_ptr<Line>&),
                  std::vector<std::shared_ptr<Line>> (Manager::*current)() const,
                  void (Manager::*remove)(int64_t)) {
    return Family{
        name,
        label,
        [](std::string_view text) -> std::shared_ptr<QVLine> {
            return QVLine::createWithString<Line>(text);
        },
        [manager, add](const std::shared_ptr<QVLine>& line) {
            auto typed = std::static_pointer_cast<Line>(line);
            (manager().*add)(typed);
            // The manager set the id under its lock before the line became
            // visible; nothing renumbers a line afterwards.
            return typed->id_;
        },
        [manager, current] {
            auto lines = (manager().*current)();
            return std::vector<std::shared_ptr<QVLine>>(lines.begin(), lines.end());
        },
        [manager, remove](int64_t id) { (manager().*remove)(id); },
        [manager] { manager().cleanAll(); },
    };
}

// The families in the order of every listing and of the error message.
const std::array<Family, 4>& families() {
    static const std::array<Family, 4> table{
        makeFamily<QVURLRewrite, QVURLRewriteManager>(
            "url-rewrite", "URL Rewrite", &QVURLRewriteManager::sharedInstance,
            &QVURLRewriteManager::addURLRewrite, &QVURLRewriteManager::currentURLRewrites,
            &QVURLRewriteManager::removeURLRewriteByID),
        makeFamily<QVHeaderRewrite, QVHeaderRewriteManager>(
            "header-rewrite", "Header Rewrite", &QVHeaderRewriteManager::sharedInstance,
            &QVHeaderRewriteManager::addHeaderRewrite,
            &QVHeaderRewriteManager::currentHeaderRewrites,
            &QVHeaderRewriteManager::removeHeaderRewriteByID),
        makeFamily<QVBodyRewrite, QVBodyRewriteManager>(
            "body-rewrite", "Body Rewrite", &QVBodyRewriteManager::sharedInstance,
            &QVBodyRewriteManager::addBodyRewrite, &QVBodyRewriteManager::currentBodyRewrites,
            &QVBodyRewriteManager::removeBodyRewriteByID),
        makeFamily<QVMock, QVMockManager>("mock", "Mock Response", &QVMockManager::sharedInstance,
                                          &QVMockManager::addMock, &QVMockManager::currentMocks,
                                          &QVMockManager::removeMockByID),
    };
    return table;
}

bool fail(QVError* error, int64_t status, std::string message) {
    if (error) *error = QVControlService::errorWithCode(status, std::move(message));
    return false;
}

// The family of that exact name, or nullptr with the 404 error.
const Family* familyNamed(std::string_view name, QVError* error) {
    std::string known;
    for (const Family& f : families()) {
        if (name == f.name) return &f;
        if (!known.empty()) known += ", ";
        known += f.name;
    }
    fail(error, 404,
         "unknown rule family \"" + QVLogManager::boundedString(name, 64) + "\"; expected one of " +
             known);
    return nullptr;
}

json ruleEntries(const Family& family) {
    json rules = json::array();
    for (const auto& line : family.list())
        rules.push_back({{"id", line->id_}, {"rule", line->toString()}});
    return rules;
}

json hostArray(const std::optional<QVSSLManager::Hosts>& hosts) {
    return hosts ? json(*hosts) : json::array();
}

// The host list is read, changed and installed as a whole; this keeps two
// edits from the control API from installing over each other.
std::mutex& hostEditLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

namespace QVControlServiceRewrites {

json rewriteRulesInfo() {
    json byFamily = json::object();
    for (const Family& f : families()) byFamily[f.name] = ruleEntries(f);
    auto& ssl = QVSSLManager::sharedInstance();
    return {{"families", std::move(byFamily)},
            {"mitm_hosts", hostArray(ssl.applyHosts())},
            {"mitm_disabled_hosts", hostArray(ssl.disabledHosts())}};
}

std::optional<json> rewriteRulesForFamily(std::string_view family, QVError* error) {
    const Family* f = familyNamed(family, error);
    if (!f) return std::nullopt;
    return json{{"family", f->name}, {"rules", ruleEntries(*f)}};
}

std::optional<json> addRewriteRule(const std::optional<std::string>& rule, std::string_view family,
                                   QVError* error) {
    const Family* f = familyNamed(family, error);
    if (!f) return std::nullopt;
    if (!rule || rule->empty()) {
        fail(error, 400, "rule is required and must be a configuration line");
        return std::nullopt;
    }
    auto line = f->parse(*rule);
    if (!line) {
        fail(error, 400, std::string("rule is not a valid ") + f->label + " line");
        return std::nullopt;
    }
    int64_t id = f->add(line);
    QVControlService::markRuntimeMutatedFamily(f->name);
    return json{{"family", f->name}, {"id", id}, {"rule", line->toString()}};
}

std::optional<json> removeRewriteRule(int64_t id, std::string_view family, QVError* error) {
    const Family* f = familyNamed(family, error);
    if (!f) return std::nullopt;
    f->remove(id);
    QVControlService::markRuntimeMutatedFamily(f->name);
    return json{{"family", f->name}, {"removed", id}, {"rules", ruleEntries(*f)}};
}

std::optional<json> clearRewriteRulesForFamily(std::string_view family, QVError* error) {
    const Family* f = familyNamed(family, error);
    if (!f) return std::nullopt;
    f->clean();
    QVControlService::markRuntimeMutatedFamily(f->name);
    return json{{"family", f->name}, {"cleared", true}, {"rules", json::array()}};
}

json mitmHostsInfo() {
    auto& ssl = QVSSLManager::sharedInstance();
    return {{"hosts", hostArray(ssl.applyHosts())},
            {"disabled_hosts", hostArray(ssl.disabledHosts())}};
}

namespace {

// One edit of the host list: refused without a host; otherwise `change`
// runs on the switchboard under the edit lock, and the answer is the list
// after it.
template <class Change>
std::optional<json> editMitMHosts(const std::optional<std::string>& host, QVError* error,
                                  Change change) {
    if (!host || host->empty()) {
        fail(error, 400, "host is required");
        return std::nullopt;
    }
    auto& ssl = QVSSLManager::sharedInstance();
    json answer;
    {
        std::lock_guard lock(hostEditLock());
        change(ssl, *host);
        answer = {{"hosts", hostArray(ssl.applyHosts())}};
    }
    QVControlService::markRuntimeMutatedFamily("mitm");
    return answer;
}

}  // namespace

std::optional<json> addMitMHost(const std::optional<std::string>& host, QVError* error) {
    return editMitMHosts(host, error, [](QVSSLManager& ssl, const std::string& added) {
        QVSSLManager::Hosts hosts = ssl.applyHosts().value_or(QVSSLManager::Hosts{});
        if (std::find(hosts.begin(), hosts.end(), added) == hosts.end()) hosts.push_back(added);
        ssl.setMitMHosts(hosts);
    });
}

std::optional<json> removeMitMHost(const std::optional<std::string>& host, QVError* error) {
    return editMitMHosts(host, error, [](QVSSLManager& ssl, const std::string& removed) {
        ssl.removeMitMHosts(QVSSLManager::Hosts{removed});
    });
}

json clearMitMHosts() {
    {
        std::lock_guard lock(hostEditLock());
        QVSSLManager::sharedInstance().setMitMHosts(QVSSLManager::Hosts{});
    }
    QVControlService::markRuntimeMutatedFamily("mitm");
    return {{"hosts", json::array()}};
}

}  // namespace QVControlServiceRewrites
