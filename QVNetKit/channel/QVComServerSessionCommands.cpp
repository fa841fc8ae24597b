// The command set of an authenticated session: each command reads its
// arguments from the request's "d", acts on the process-wide managers, and
// fills the answer, which carries the request's id and command number.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "QVBodyRewriteManager.h"
#include "QVComPacket.h"
#include "QVComServerSession.h"
#include "QVConfiguration.h"
#include "QVControlService.h"
#include "QVControlServiceActions.h"
#include "QVControlServiceConfig.h"
#include "QVControlServiceStatus.h"
#include "QVDNSManager.h"
#include "QVDNSRecord.h"
#include "QVHost.h"
#include "QVRewriteManagers.h"
#include "QVRuleManager.h"
#include "QVSSLManager.h"
#include "QVTrafficManager.h"

using json = nlohmann::json;

namespace {

enum : int64_t {
    kInvalid = QVComPacket::kCodeInvalidArgument,
    kNoProfile = -6,
    kBadMode = -7,
    kNotFound = -8,
    kParseFailed = -11,
};

// A text argument: only a JSON string counts.
std::optional<std::string> textArgument(const json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> requiredText(const json& d, const char* key) {
    auto text = textArgument(d, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// The "switch" argument: a boolean, or an integer argument of 0 or 1.
std::optional<bool> switchArgument(const json& d) {
    auto it = d.find("switch");
    if (it == d.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    auto value = QVComServerSession::integerArgument(d, "switch");
    if (!value || (*value != 0 && *value != 1)) return std::nullopt;
    return *value == 1;
}

template <typename Lines>
json ruleList(const Lines& lines) {
    json list = json::array();
    for (const auto& line : lines)
        list.push_back({{"id", line ? line->id_ : 0}, {"rule", line ? line->toString() : ""}});
    return list;
}

json bodyRewriteList() {
    json list = json::array();
    for (const auto& r : QVBodyRewriteManager::sharedInstance().currentBodyRewrites()) {
        if (!r) continue;
        std::string value;
        const json* v = r->jsonValue.get();
        if (!v || v->is_null())
            value = "null";
        else if (v->is_string())
            value = "\"" + v->get<std::string>() + "\"";
        else if (v->is_boolean())
            value = v->get<bool>() ? "true" : "false";
        else if (v->is_structured())
            value = QVBodyRewrite::compactJSONStringOfContainer(*v);
        else
            value = v->dump();
        list.push_back({{"id", r->id_},
                        {"type", r->type},
                        {"urlRegex", r->urlRegex},
                        {"pattern", r->pattern},
                        {"replacement", r->replacement},
                        {"jqProgram", r->jqProgram},
                        {"jsonPath", r->jsonPath},
                        {"jsonValue", value}});
    }
    return list;
}

json hostList(const std::optional<QVSSLManager::Hosts>& hosts) {
    return hosts ? json(*hosts) : json::array();
}

json dnsView() {
    auto& dns = QVDNSManager::sharedInstance();
    json hostFile = json::array();
    if (auto local = dns.localHosts())
        for (const auto& h : *local)
            if (h) hostFile.push_back(h->toCOMDictionary());
    json hostConfig = json::array();
    for (const auto& h : dns.hosts())
        if (h) hostConfig.push_back(h->toCOMDictionary());
    json records = json::array();
    for (const auto& [domain, record] : dns.records()) records.push_back(record.toCOMDictionary());
    return {{"host_file", std::move(hostFile)},
            {"host_config", std::move(hostConfig)},
            {"record", std::move(records)}};
}

// Adds, removes or empties one rewrite family from a command's arguments.
template <typename Line, typename Manager>
void addRule(const json& d, QVComPacket& answer, Manager& manager,
             void (Manager::*add)(const std::shared_ptr<Line>&), const char* family) {
    auto text = requiredText(d, "rule");
    if (!text) {
        answer.setCode(kInvalid);
        return;
    }
    auto line = std::make_shared<Line>();
    if (!line->initWithString(*text)) {
        answer.setCode(kParseFailed);
        return;
    }
    (manager.*add)(line);
    QVControlService::markRuntimeMutatedFamily(family);
    answer.setData(json{{"added", true}});
}

template <typename Manager>
void removeRule(const json& d, QVComPacket& answer, Manager& manager,
                void (Manager::*remove)(int64_t), const char* family) {
    auto id = QVComServerSession::integerArgument(d, "id");
    if (!id) {
        answer.setCode(kInvalid);
        return;
    }
    (manager.*remove)(*id);
    QVControlService::markRuntimeMutatedFamily(family);
    answer.setData(json{{"removed", true}});
}

template <typename Manager>
void clearRules(QVComPacket& answer, Manager& manager, const char* family) {
    manager.cleanAll();
    QVControlService::markRuntimeMutatedFamily(family);
    answer.setData(json{{"cleared", true}});
}

}  // namespace

json QVComServerSession::dnsInfo() { return dnsView(); }

// An integer argument: a number that is not a boolean, or a text, whose
// decimal form is a whole signed 64-bit integer (12, "12" and 12.0; not
// 12.5, true or "").
std::optional<int64_t> QVComServerSession::integerArgument(const json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || it->is_boolean()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!std::isfinite(v) || v != std::trunc(v) || v < -9.2233720368547758e18 ||
            v >= 9.2233720368547758e18)
            return std::nullopt;
        return int64_t(v);
    }
    if (!it->is_string()) return std::nullopt;
    std::string_view t = it->get_ref<const std::string&>();
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return QVControlService::wholeInteger(t);
}

void QVComServerSession::runCommand(const QVComPacket& request, QVComPacket& answer) {
    const json d = request.data().value_or(json::object());
    auto& ssl = QVSSLManager::sharedInstance();
    auto recording = [] {
        return QVControlServiceStatus::statusInfo().value("record_traffic", false);
    };
    // A push switch of this session; an invalid switch still reports the
    // current value.
    auto pushSwitch = [&](std::atomic<bool>& field) {
        auto value = switchArgument(d);
        if (value) {
            std::lock_guard lock(pushLock_);
            field = *value;
        } else {
            answer.setCode(kInvalid);
        }
        answer.setData(json{{"c", field.load()}});
    };
    switch (request.cmd()) {
        case 1:
            answer.setData(runningInformation());
            break;
        case 2:
            answer.setData(QVControlServiceStatus::configurationInfo());
            break;
        case 3: {
            auto text = requiredText(d, "configuration");
            if (!text) {
                answer.setCode(kInvalid);
            } else if (!QVConfiguration::createWithContent(*text)) {
                answer.setCode(kNoProfile);
            } else {
                // Handed over; the engine applies it after this answer.
                QVControlServiceConfig::reloadConfigurationContent(*text);
            }
            break;
        }
        case 5: {
            auto name = requiredText(d, "name");
            auto index = integerArgument(d, "select");
            if (!name || !index)
                answer.setCode(kInvalid);
            else if (*index < 0 ||
                     !QVControlServiceActions::selectPolicy(std::to_string(*index), *name))
                answer.setCode(kNotFound);
            break;
        }
        case 6: {
            auto name = requiredText(d, "name");
            if (!name)
                answer.setCode(kInvalid);
            else if (!QVControlServiceActions::selectPolicy(*name, std::string("GLOBAL")))
                answer.setCode(kNotFound);
            break;
        }
        case 4: {
            auto mode = integerArgument(d, "mode");
            if (!mode)
                answer.setCode(kInvalid);
            else if (*mode < 0 || *mode > 2)
                answer.setCode(kBadMode);
            else
                QVControlServiceActions::setOutboundMode(uint64_t(*mode));
            break;
        }
        case 10: {
            auto value = switchArgument(d);
            if (value)
                QVControlServiceActions::setRecordTraffic(*value);
            else
                answer.setCode(kInvalid);
            answer.setData(json{{"c", recording()}});
            break;
        }
        case 11: {
            auto value = switchArgument(d);
            if (value)
                QVControlServiceActions::setMitMEnabled(*value);
            else
                answer.setCode(kInvalid);
            answer.setData(json{{"c", ssl.mitmEnabled()}});
            break;
        }
        case 12:
            answer.setData(QVTrafficManager::sharedInstance().getCOMDictionary());
            break;
        case 13:
            answer.setData(dnsInfo());
            break;
        case 14:
            pushSwitch(autoPushTunnel_);
            if (autoPushTunnel_ && answer.code() == 1) _requestResync(false);
            break;
        case 15:
            pushSwitch(autoPushDNS_);
            if (autoPushDNS_ && answer.code() == 1) _enqueueDNSPush();
            break;
        case 16:
            QVDNSManager::sharedInstance().purgeRecords();
            _enqueueDNSPush();
            break;
        case 17: {
            auto domain = requiredText(d, "domain");
            if (domain) {
                QVDNSManager::sharedInstance().removeRecordForDomain(*domain);
                _enqueueDNSPush();
            } else
                answer.setCode(kInvalid);
            break;
        }
        case 18: {
            auto id = integerArgument(d, "tunnel_id");
            if (!id)
                answer.setCode(kInvalid);
            else if (!QVControlServiceActions::closeConnection(*id))
                answer.setCode(-10);
            break;
        }
        case 22:
            pushSwitch(autoPushUDP_);
            if (autoPushUDP_ && answer.code() == 1) _requestResync(true);
            break;
        case 70:
            answer.setData(json{{"hosts", hostList(ssl.applyHosts())},
                                {"disabled_hosts", hostList(ssl.disabledHosts())}});
            break;
        case 71: {
            auto host = requiredText(d, "host");
            if (!host) {
                answer.setCode(kInvalid);
                break;
            }
            auto hosts = ssl.applyHosts().value_or(QVSSLManager::Hosts{});
            if (std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) hosts.push_back(*host);
            ssl.setMitMHosts(hosts);
            QVControlService::markRuntimeMutatedFamily("mitm");
            answer.setData(json{{"hosts", hosts}});
            break;
        }
        case 72: {
            auto host = requiredText(d, "host");
            if (!host) {
                answer.setCode(kInvalid);
                break;
            }
            ssl.removeMitMHosts({*host});
            QVControlService::markRuntimeMutatedFamily("mitm");
            answer.setData(json{{"hosts", hostList(ssl.applyHosts())}});
            break;
        }
        case 73:
            ssl.setMitMHosts(QVSSLManager::Hosts{});
            QVControlService::markRuntimeMutatedFamily("mitm");
            answer.setData(json{{"hosts", json::array()}});
            break;
        case 80:
            answer.setData(
                json{{"rules",
                      ruleList(QVHeaderRewriteManager::sharedInstance().currentHeaderRewrites())}});
            break;
        case 81:
            addRule<QVHeaderRewrite>(d, answer, QVHeaderRewriteManager::sharedInstance(),
                                     &QVHeaderRewriteManager::addHeaderRewrite, "header-rewrite");
            break;
        case 82:
            removeRule(d, answer, QVHeaderRewriteManager::sharedInstance(),
                       &QVHeaderRewriteManager::removeHeaderRewriteByID, "header-rewrite");
            break;
        case 83:
            clearRules(answer, QVHeaderRewriteManager::sharedInstance(), "header-rewrite");
            break;
        case 90:
            answer.setData(json{{"rules", bodyRewriteList()}});
            break;
        case 91:
            addRule<QVBodyRewrite>(d, answer, QVBodyRewriteManager::sharedInstance(),
                                   &QVBodyRewriteManager::addBodyRewrite, "body-rewrite");
            break;
        case 92:
            removeRule(d, answer, QVBodyRewriteManager::sharedInstance(),
                       &QVBodyRewriteManager::removeBodyRewriteByID, "body-rewrite");
            break;
        case 93:
            clearRules(answer, QVBodyRewriteManager::sharedInstance(), "body-rewrite");
            break;
        case 104:
            answer.setData(
                json{{"rules", ruleList(QVMockManager::sharedInstance().currentMocks())}});
            break;
        case 105:
            addRule<QVMock>(d, answer, QVMockManager::sharedInstance(), &QVMockManager::addMock,
                            "mock");
            break;
        case 106:
            removeRule(d, answer, QVMockManager::sharedInstance(), &QVMockManager::removeMockByID,
                       "mock");
            break;
        case 107:
            clearRules(answer, QVMockManager::sharedInstance(), "mock");
            break;
        case 108:
            answer.setData(json{
                {"rules", ruleList(QVURLRewriteManager::sharedInstance().currentURLRewrites())}});
            break;
        case 109:
            addRule<QVURLRewrite>(d, answer, QVURLRewriteManager::sharedInstance(),
                                  &QVURLRewriteManager::addURLRewrite, "url-rewrite");
            break;
        case 110:
            removeRule(d, answer, QVURLRewriteManager::sharedInstance(),
                       &QVURLRewriteManager::removeURLRewriteByID, "url-rewrite");
            break;
        case 111:
            clearRules(answer, QVURLRewriteManager::sharedInstance(), "url-rewrite");
            break;
        case 7:
            answer.setData(currentTunnels());
            break;
        case 8:
            return recordTunnels(request);
        case 9:
            return recordProcess(request);
        case 19:
            return iconOfProcess(request);
        case 20:
            return getRequestDataWithPacket(request);
        case 21:
            return getResponseDataWithPacket(request);
        case 112: {
            json providers = QVRuleManager::sharedInstance().ruleProviderStates();
            answer.setData(json{{"providers", providers.is_null() ? json::array() : providers}});
            break;
        }
        default:
            answer.setCode(QVComPacket::kCodeUnknownCommand);
            break;
    }
    sendResponse(answer);
}
