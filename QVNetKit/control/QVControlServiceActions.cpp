#include "QVControlServiceActions.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <utility>

#include "QVAdapterFactory.h"
#include "QVDNSManager.h"
#include "QVEngineState.h"
#include "QVRandomAdapterFactory.h"
#include "QVSelectAdapterFactory.h"
#include "QVStringExtensions.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"

namespace {

std::mutex gSourceLock;
QVControlActionSource gSource;

QVControlActionSource source() {
    std::lock_guard lock(gSourceLock);
    return gSource;
}

bool fail(QVError* error, int64_t code, const char* message) {
    if (error) *error = QVControlService::errorWithCode(code, message);
    return false;
}

QVControlActionSource::Factories listOf(
    const std::function<QVControlActionSource::Factories()>& f) {
    return f ? f() : QVControlActionSource::Factories{};
}

// A member's position when the text is a decimal integer with an optional
// minus sign; a number too large for 64 bits is a position no group has.
std::optional<int64_t> positionText(std::string_view text) {
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::numeric_limits<int64_t>::min();
    return value;
}

}  // namespace

void QVInstallControlActionSource(QVControlActionSource source) {
    std::lock_guard lock(gSourceLock);
    gSource = std::move(source);
}

namespace QVControlServiceActions {

bool setOutboundMode(uint64_t mode, QVError* error) {
    if (mode > 2) return fail(error, 400, "outbound mode must be 0, 1, or 2");
    QVEngineState::shared().setOutboundMode(mode);
    return true;
}

bool selectPolicy(const std::optional<std::string>& policy, const std::optional<std::string>& group,
                  QVError* error) {
    if (!policy || policy->empty() || !group || group->empty())
        return fail(error, 400, "group and policy are required");
    const auto engine = source();

    const std::string folded = qv::detail::asciiLowercased(*group);
    if (folded == "global" || folded == "select_policy_factory") {
        auto chosen = _factoryNamed(*policy, listOf(engine.selectablePolicyFactories));
        if (!chosen) chosen = _factoryNamed(*policy, listOf(engine.selectablePolicyGroupFactories));
        if (!chosen || !engine.setSelectPolicyFactory) return fail(error, 404, "policy not found");
        engine.setSelectPolicyFactory(std::move(chosen));
        return true;
    }

    const auto found = _factoryNamed(*group, listOf(engine.selectablePolicyGroupFactories));
    if (std::dynamic_pointer_cast<QVRandomAdapterFactory>(found))
        return fail(error, 400,
                    "a random group picks a member for every connection and has no selection "
                    "to change");
    const auto select = std::dynamic_pointer_cast<QVSelectAdapterFactory>(found);
    if (!select) return fail(error, 404, "policy group not found");

    const auto& members = select->selectableFactories();
    std::optional<int64_t> position = positionText(*policy);
    if (!position) {
        for (size_t i = 0; i < members.size(); ++i) {
            if (members[i] && members[i]->name == *policy) {
                position = int64_t(i);
                break;
            }
        }
    }
    if (!position || *position < 0 || uint64_t(*position) >= members.size())
        return fail(error, 404, "policy selection not found");
    select->setSelectedIndex(*position);
    return true;
}

bool setRecordTraffic(bool enabled) {
    if (auto set = source().setRecordTraffic) set(enabled);
    return true;
}

bool setMitMEnabled(bool enabled) {
    if (auto set = source().setMitmEnabled) set(enabled);
    return true;
}

bool purgeDNS() {
    QVDNSManager::sharedInstance().purgeRecords();
    return true;
}

bool removeDNSRecord(const std::optional<std::string>& domain) {
    if (!domain || domain->empty()) return false;
    QVDNSManager::sharedInstance().removeRecordForDomain(*domain);
    return true;
}

bool closeConnection(int64_t connectionId) {
    for (const auto& tunnel : QVTunnelManager::sharedInstance().tunnels()) {
        if (!tunnel || !tunnel->record() || tunnel->record()->id_() != connectionId) continue;
        // A connection that is already going away is no longer live: a second
        // close of the same id finds nothing.
        const uint64_t status = tunnel->status();
        if (tunnel->isCancelled() || status == QVTunnelStatusClosing ||
            status == QVTunnelStatusClosed)
            return false;
        tunnel->forceClose(QVTunnelCloseReasonManual);
        return true;
    }
    return false;
}

std::shared_ptr<QVAdapterFactory> _factoryNamed(
    std::string_view name, const std::vector<std::shared_ptr<QVAdapterFactory>>& factories) {
    for (const auto& factory : factories)
        if (factory && factory->name == name) return factory;
    return nullptr;
}

}  // namespace QVControlServiceActions
