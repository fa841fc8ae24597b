#pragma once
// The control actions of the control facade: the outbound mode, the member a
// select group or the global policy uses, the traffic-recording and
// interception switches, the resolver's record cache and single live
// connections. Each is a thin synchronous call into the component that owns
// the state; nothing is kept here.
//
// What belongs to the engine (the policy registry's selectable lists and its
// global selection, the run manager's switches) reaches these operations
// through the QVControlActionSource that the engine installs. The mode, the
// resolver, the live tunnels and the adapter factories are read and changed
// directly.
//
// A failed operation answers false, fills `error` (when given) with a
// QVControlErrorDomain error whose code is the HTTP status to answer with,
// and changes nothing. Any thread may call; the calls run on the caller's
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVControlService.h"
#include "QVError.h"

class QVAdapterFactory;

// What the engine offers the control actions. A missing field acts as an
// engine that is not there: nothing to select, a switch that changes nothing.
struct QVControlActionSource {
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;
    // The policy registry's lists: what the global selection may name
    // (policies and groups other than select ones), and the select and
    // random groups, each in the registry's order.
    std::function<Factories()> selectablePolicyFactories;
    std::function<Factories()> selectablePolicyGroupFactories;
    // Stores the registry's global selection.
    std::function<void(std::shared_ptr<QVAdapterFactory>)> setSelectPolicyFactory;
    // The run manager's traffic-capture and HTTPS-interception switches.
    std::function<void(bool)> setRecordTraffic;
    std::function<void(bool)> setMitmEnabled;
};

// The engine installs its source once at start; a test may install its own.
void QVInstallControlActionSource(QVControlActionSource source);

namespace QVControlServiceActions {

// Outbound modes: 0 rule-based, 1 direct, 2 global. Anything else is refused
// with 400 and the mode stays. Connections opened from then on follow it.
bool setOutboundMode(uint64_t mode, QVError* error = nullptr);

// Selects `policy` in `group`. The group "GLOBAL" or "select_policy_factory"
// (any case) stands for the global selection, which takes a selectable
// policy or group by its exact name. Any other group is looked up exactly
// among the select and random groups; `policy` is a member's position when
// it is a decimal integer (even when a member has that name), else the
// first member with exactly that name. Selecting the member already selected
// succeeds. Errors: 400 for an empty or absent group or policy and for a
// random group; 404 "policy not found", "policy group not found" (also a
// group that offers no selection), "policy selection not found".
bool selectPolicy(const std::optional<std::string>& policy, const std::optional<std::string>& group,
                  QVError* error = nullptr);

// Always true: the switches cannot fail.
bool setRecordTraffic(bool enabled);
bool setMitMEnabled(bool enabled);

// Empties the resolver's record cache and its reverse records. Always true;
// the cache changes shortly after, on the resolver's queue.
bool purgeDNS();
// Drops one domain's cached record (the domain is lower-cased); false for an
// absent or empty domain. Like purgeDNS, it returns before the cache changes.
bool removeDNSRecord(const std::optional<std::string>& domain);

// Closes at once, as a user's close, the live connection whose record has
// this id; false when no live connection has it (one already closing or
// closed has none).
bool closeConnection(int64_t connectionId);

// The first factory whose name equals `name` exactly, or nullptr.
std::shared_ptr<QVAdapterFactory> _factoryNamed(
    std::string_view name, const std::vector<std::shared_ptr<QVAdapterFactory>>& factories);

}  // namespace QVControlServiceActions
