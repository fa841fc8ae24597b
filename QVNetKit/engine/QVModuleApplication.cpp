// Applying a module to the engine's managers, re-applying it after a manager
// was rebuilt, and taking back exactly what it added.

#include <algorithm>
#include <chrono>
#include <future>

#include "QVBodyRewrite.h"
#include "QVConfiguration.h"
#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVModule.h"
#include "QVNetworkUtils.h"
#include "QVBodyRewriteManager.h"
#include "QVRewriteManagers.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVRunManager.h"
#include "QVSJSScriptManager.h"
#include "QVSSLManager.h"
#include "QVURLRewrite.h"
#include "QVUtils.h"
#include "QVUtilsDownload.h"

namespace {

using List = std::vector<std::string>;

bool contains(const List& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Merges `values` into `target`: a value already there is skipped; in append
// mode a new value goes to the end, in insert mode to the front after the
// values inserted before it in this merge. Gives the values added.
List mergeValues(List& target, const List& values, bool insert) {
    List added;
    size_t inserted = 0;
    for (const auto& value : values) {
        if (contains(target, value)) continue;
        if (insert) {
            target.insert(target.begin() + std::min(inserted, target.size()), value);
            ++inserted;
        } else {
            target.push_back(value);
        }
        added.push_back(value);
    }
    return added;
}

void removeValues(List& target, const List& values) {
    std::erase_if(target, [&](const std::string& v) { return contains(values, v); });
}

void appendDistinct(List& record, const List& values) {
    for (const auto& v : values)
        if (!contains(record, v)) record.push_back(v);
}

std::string trimmedOfWhitespace(std::string_view text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return std::string(text.substr(b, e - b + 1));
}

// One run-manager list, named for the record of lists a module created.
struct RunList {
    const char* name;
    QVRunManager::OptionalList (QVRunManager::*get)() const;
    void (QVRunManager::*set)(const QVRunManager::OptionalList&);
};

const RunList kSkipProxy{"skip-proxy", &QVRunManager::skipProxy, &QVRunManager::setSkipProxy};
const RunList kExcludedV4{"tun-excluded-routes-v4", &QVRunManager::tunExcludedRoutesV4,
                          &QVRunManager::setTunExcludedRoutesV4};
const RunList kExcludedV6{"tun-excluded-routes-v6", &QVRunManager::tunExcludedRoutesV6,
                          &QVRunManager::setTunExcludedRoutesV6};
const RunList kIncludedV4{"tun-included-routes-v4", &QVRunManager::tunIncludedRoutesV4,
                          &QVRunManager::setTunIncludedRoutesV4};
const RunList kIncludedV6{"tun-included-routes-v6", &QVRunManager::tunIncludedRoutesV6,
                          &QVRunManager::setTunIncludedRoutesV6};

}  // namespace

// ---- Application ------------------------------------------------------------------------------

void QVModule::apply() {
    if (!enabled) return;
    reapplyMitMHosts();
    reapplyRules();
    reapplyURLRewrites();
    reapplyHeaderRewrites();
    reapplyMocks();
    reapplyBodyRewrites();
    reapplyScripts();
    reapplyHosts();
    reapplyGeneral();
}

void QVModule::reapplyMitMHosts() {
    if (!enabled) return;
    appliedMitmHosts_.clear();
    if (mitmHosts_.empty()) return;
    auto& ssl = QVSSLManager::sharedInstance();
    List hosts = ssl.applyHosts().value_or(List{});
    for (const auto& host : mitmHosts_) {
        if (contains(hosts, host)) continue;
        hosts.push_back(host);
        appliedMitmHosts_.push_back(host);
    }
    ssl.setMitMHosts(hosts);
}

void QVModule::reapplyRules() {
    if (!enabled) return;
    QVRuleManager::sharedInstance().insertRulesBeforeConfiguration(rules_);
}

void QVModule::reapplyURLRewrites() {
    if (!enabled) return;
    for (const auto& r : urlRewrites_) QVURLRewriteManager::sharedInstance().addURLRewrite(r);
}

void QVModule::reapplyHeaderRewrites() {
    if (!enabled) return;
    for (const auto& r : headerRewrites_)
        QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(r);
}

void QVModule::reapplyMocks() {
    if (!enabled) return;
    for (const auto& m : mocks_) QVMockManager::sharedInstance().addMock(m);
}

void QVModule::reapplyBodyRewrites() {
    if (!enabled) return;
    for (const auto& r : bodyRewrites_) QVBodyRewriteManager::sharedInstance().addBodyRewrite(r);
}

void QVModule::reapplyScripts() {
    if (!enabled) return;
    auto& manager = QVSJSScriptManager::sharedInstance();
    for (const auto& script : appliedScripts_) manager.removeScript(script);
    appliedScripts_.clear();
    for (const auto& line : scripts_) {
        std::string content = QVLine::contentStringOfString(line);
        size_t eq = content.find('=');
        if (eq == std::string::npos) {
            QVLOG(QVLogSectionNone, QVLogLevelWarning, "Module script line is malformed: %s",
                  QVLogManager::configSummary(line, 160).c_str());
            QVLOG(QVLogSectionNone, QVLogLevelTrace, "Module script line missing '=': %s",
                  QVLogManager::redactedString(line, 4096).c_str());
            continue;
        }
        std::string scriptName = trimmedOfWhitespace(std::string_view(content).substr(0, eq));
        std::string parameters = trimmedOfWhitespace(std::string_view(content).substr(eq + 1));
        auto script = QVSJSScript::createWithName(scriptName, parameters, 0);
        if (!script) continue;
        manager.addScript(script);
        appliedScripts_.push_back(script);
    }
}

void QVModule::reapplyHosts() {
    if (!enabled) return;
    auto& dns = QVDNSManager::sharedInstance();
    if (!appliedHosts_.empty()) {
        dns.removeHosts(appliedHosts_);
        appliedHosts_.clear();
    }
    if (hosts_.empty()) return;
    std::vector<std::shared_ptr<QVHost>> made;
    for (const auto& [hostName, value] : hosts_)
        if (auto host = QVLine::createWithString<QVHost>(hostName + " = " + value))
            made.push_back(host);
    if (made.empty()) return;
    dns.addHosts(made);
    appliedHosts_.insert(appliedHosts_.end(), made.begin(), made.end());
}

void QVModule::reapplyGeneral() {
    if (!enabled || generalEntries_.empty()) return;
    auto& run = QVRunManager::sharedInstance();
    // A list that is absent becomes an empty one first; the module remembers
    // that it made it.
    auto listOf = [&](const RunList& l) {
        auto list = (run.*l.get)();
        if (!list) {
            if (!contains(createdLists_, l.name)) createdLists_.push_back(l.name);
            return List{};
        }
        return *list;
    };
    auto ensure = [&](const RunList& l) {
        if (!(run.*l.get)()) (run.*l.set)(listOf(l));
    };
    auto mergeRoute = [&](const RunList& l, const std::string& value, bool insert) {
        List list = listOf(l);
        List added = mergeValues(list, {value}, insert);
        (run.*l.set)(list);
        return added;
    };

    for (const auto& entry : generalEntries_) {
        List& record = appliedGeneral_[entry.key];
        const bool insert = entry.mode == "insert";
        if (entry.key == "skip-proxy") {
            List list = listOf(kSkipProxy);
            appendDistinct(record, mergeValues(list, entry.values, insert));
            run.setSkipProxy(list);
            ensure(kExcludedV4);
            ensure(kExcludedV6);
            for (const auto& value : entry.values) {
                int family = QVNetworkUtils::LIBCIDR_isIPCIDRVersion(value);
                if (family == 4)
                    appendDistinct(appliedSkipProxyRoutesV4_,
                                   mergeRoute(kExcludedV4, value, insert));
                else if (family == 6)
                    appendDistinct(appliedSkipProxyRoutesV6_,
                                   mergeRoute(kExcludedV6, value, insert));
            }
        } else if (entry.key == "tun-excluded-routes" || entry.key == "tun-included-routes") {
            const bool excluded = entry.key == "tun-excluded-routes";
            const RunList& v4 = excluded ? kExcludedV4 : kIncludedV4;
            const RunList& v6 = excluded ? kExcludedV6 : kIncludedV6;
            ensure(v4);
            ensure(v6);
            for (const auto& value : entry.values) {
                int family = QVNetworkUtils::LIBCIDR_isIPCIDRVersion(value);
                if (family == 4) {
                    appendDistinct(record, mergeRoute(v4, value, insert));
                } else if (family == 6) {
                    appendDistinct(record, mergeRoute(v6, value, insert));
                } else {
                    QVLOG(QVLogSectionNone, QVLogLevelNotify,
                          "Module [General] %s entry '%s' is not an IP CIDR and was ignored",
                          entry.key.c_str(), QVLogManager::redactedString(value, 64).c_str());
                }
            }
        } else if (entry.key == "dns-server") {
            auto& dns = QVDNSManager::sharedInstance();
            List list = dns.oriDNSServers();
            List added = mergeValues(list, entry.values, insert);
            if (!added.empty()) {
                appendDistinct(record, added);
                dns.setDNSServer(list);
            }
        } else if (entry.key == "always-real-ip") {
            auto& fake = QVFakeDNSManager::sharedInstance();
            auto current = fake.alwaysRealIPPatterns();
            List list = current.value_or(List{});
            List added = mergeValues(list, entry.values, insert);
            if (!added.empty()) {
                if (!current && !contains(createdLists_, "always-real-ip"))
                    createdLists_.push_back("always-real-ip");
                appendDistinct(record, added);
                fake.setAlwaysRealIPs(list);
                QVDNSManager::sharedInstance().setAlwaysRealIPs(list);
            }
        }
        List distinct;
        appendDistinct(distinct, record);
        record = std::move(distinct);
    }
}

// ---- Withdrawal -------------------------------------------------------------------------------

void QVModule::_withdrawGeneral() {
    auto& run = QVRunManager::sharedInstance();
    auto removeFrom = [&](const RunList& l, const List& values) {
        auto list = (run.*l.get)();
        if (!list) return;
        removeValues(*list, values);
        // A list this module made goes away again once it holds nothing.
        if (list->empty() && contains(createdLists_, l.name))
            (run.*l.set)(std::nullopt);
        else
            (run.*l.set)(list);
    };

    // The routes that skip-proxy values added are taken back by their own
    // record, so a route the profile excluded itself stays.
    if (!appliedSkipProxyRoutesV4_.empty()) removeFrom(kExcludedV4, appliedSkipProxyRoutesV4_);
    if (!appliedSkipProxyRoutesV6_.empty()) removeFrom(kExcludedV6, appliedSkipProxyRoutesV6_);
    appliedSkipProxyRoutesV4_.clear();
    appliedSkipProxyRoutesV6_.clear();

    const auto snapshot = appliedGeneral_;
    for (const auto& [key, values] : snapshot) {
        if (key == "skip-proxy") {
            removeFrom(kSkipProxy, values);
        } else if (key == "tun-excluded-routes") {
            removeFrom(kExcludedV4, values);
            removeFrom(kExcludedV6, values);
        } else if (key == "tun-included-routes") {
            removeFrom(kIncludedV4, values);
            removeFrom(kIncludedV6, values);
        } else if (key == "dns-server") {
            if (values.empty()) continue;
            auto& dns = QVDNSManager::sharedInstance();
            List list = dns.oriDNSServers();
            removeValues(list, values);
            dns.setDNSServer(list);
        } else if (key == "always-real-ip") {
            if (values.empty()) continue;
            auto& fake = QVFakeDNSManager::sharedInstance();
            auto current = fake.alwaysRealIPPatterns();
            List list = current.value_or(List{});
            removeValues(list, values);
            if (list.empty() && contains(createdLists_, "always-real-ip")) {
                fake.cleanAll();
            } else {
                fake.setAlwaysRealIPs(list);
            }
            QVDNSManager::sharedInstance().setAlwaysRealIPs(list);
        }
    }
    // Route lists that only this module's merges made (and that are still
    // empty) go away as well.
    for (const RunList* l : {&kExcludedV4, &kExcludedV6, &kIncludedV4, &kIncludedV6})
        if (contains(createdLists_, l->name)) removeFrom(*l, {});
    appliedGeneral_.clear();
    createdLists_.clear();
}

void QVModule::unapply() {
    // Identifiers are cleared once an object is taken back: the managers
    // number their lines again after a rebuild, and a stale identifier would
    // take a profile line with it.
    for (const auto& r : urlRewrites_) {
        if (r->id_ != 0) QVURLRewriteManager::sharedInstance().removeURLRewriteByID(r->id_);
        r->id_ = 0;
    }
    for (const auto& r : headerRewrites_) {
        if (r->id_ != 0) QVHeaderRewriteManager::sharedInstance().removeHeaderRewriteByID(r->id_);
        r->id_ = 0;
    }
    for (const auto& m : mocks_) {
        if (m->id_ != 0) QVMockManager::sharedInstance().removeMockByID(m->id_);
        m->id_ = 0;
    }
    for (const auto& r : bodyRewrites_) {
        if (r->id_ != 0) QVBodyRewriteManager::sharedInstance().removeBodyRewriteByID(r->id_);
        r->id_ = 0;
    }
    for (const auto& rule : rules_) QVRuleManager::sharedInstance().removeRule(rule);
    if (!appliedMitmHosts_.empty()) {
        QVSSLManager::sharedInstance().removeMitMHosts(appliedMitmHosts_);
        appliedMitmHosts_.clear();
    }
    for (const auto& script : appliedScripts_)
        QVSJSScriptManager::sharedInstance().removeScript(script);
    appliedScripts_.clear();
    if (!appliedHosts_.empty()) {
        QVDNSManager::sharedInstance().removeHosts(appliedHosts_);
        appliedHosts_.clear();
    }
    _withdrawGeneral();
}

// ---- The module manager ---------------------------------------------------------------------

QVModuleManager& QVModuleManager::sharedInstance() {
    static QVModuleManager* instance = new QVModuleManager();
    return *instance;
}

// The downloader's own bounds end every fetch; the wait here only guards
// against a completion that never comes.
std::optional<std::string> QVModuleManager::fetchRemoteText(const std::string& url) {
    auto result = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = result->get_future();
    QVUtilsDownload::downloadContent(url, [result](bool success, std::optional<std::string> text) {
        result->set_value(success ? std::move(text) : std::nullopt);
    });
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void QVModuleManager::_addModule(const std::shared_ptr<QVModule>& module) {
    modules_.push_back(module);
}

std::shared_ptr<QVModule> QVModuleManager::loadModuleFromURL(
    std::string_view url, const std::optional<QVModule::Arguments>& moduleArguments) {
    auto module = QVModule::createWithFileURL(url, moduleArguments, nullptr, &fetchRemoteText);
    if (!module) return nullptr;
    module->sourceURL = std::string(url);
    _addModule(module);
    module->apply();
    return module;
}

std::shared_ptr<QVModule> QVModuleManager::loadModuleFromURL(const QVModuleLocation& location) {
    // A file location reads its path as given: the URL text of a path holding
    // "%" would decode to another file.
    auto module = QVModule::createWithFileURL(
        location.isFile ? location.path : location.absoluteString, std::nullopt, nullptr,
        &fetchRemoteText);
    if (!module) return nullptr;
    module->sourceURL = location.absoluteString;
    _addModule(module);
    module->apply();
    return module;
}

std::shared_ptr<QVModule> QVModuleManager::loadModuleFromString(
    std::string_view text, const std::optional<QVModule::Arguments>& moduleArguments) {
    auto module = QVModule::createWithString(text, moduleArguments);
    _addModule(module);
    module->apply();
    return module;
}

void QVModuleManager::unloadModule(const std::shared_ptr<QVModule>& module) {
    if (!module) return;
    module->unapply();
    std::erase(modules_, module);
}

void QVModuleManager::unloadAllModules() {
    const auto snapshot = modules_;
    for (const auto& module : snapshot) unloadModule(module);
}

void QVModuleManager::enableModule(const std::shared_ptr<QVModule>& module) {
    if (!module || module->enabled) return;
    module->enabled = true;
    module->apply();
}

void QVModuleManager::disableModule(const std::shared_ptr<QVModule>& module) {
    if (!module || !module->enabled) return;
    module->enabled = false;
    module->unapply();
}

#define QV_REAPPLY_ALL(all, one)                           \
    void QVModuleManager::all() {                          \
        for (const auto& module : modules_) module->one(); \
    }

QV_REAPPLY_ALL(reapplyAllModuleMitMHosts, reapplyMitMHosts)
QV_REAPPLY_ALL(reapplyAllModuleRules, reapplyRules)
QV_REAPPLY_ALL(reapplyAllModuleURLRewrites, reapplyURLRewrites)
QV_REAPPLY_ALL(reapplyAllModuleHeaderRewrites, reapplyHeaderRewrites)
QV_REAPPLY_ALL(reapplyAllModuleMocks, reapplyMocks)
QV_REAPPLY_ALL(reapplyAllModuleBodyRewrites, reapplyBodyRewrites)
QV_REAPPLY_ALL(reapplyAllModuleScripts, reapplyScripts)
QV_REAPPLY_ALL(reapplyAllModuleHosts, reapplyHosts)
QV_REAPPLY_ALL(reapplyAllModuleGeneral, reapplyGeneral)

#undef QV_REAPPLY_ALL

std::shared_ptr<QVModule> QVModuleManager::moduleWithName(std::string_view wanted) const {
    for (const auto& module : modules_)
        if (module->name && *module->name == wanted) return module;
    return nullptr;
}
