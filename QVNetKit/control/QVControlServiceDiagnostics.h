#pragma once
// One-shot diagnostics of the control facade: a ping of a host, a latency
// test of one policy or group, a DNS query through the engine's resolver, a
// test of general internet reachability, a probe of the machine's egress
// address, and the generic scripts. Every probe answers through its
// completion exactly once, within a 10-second deadline: a probe that has not
// answered by then is reported as timed out and its later result dropped.
//
// Bad arguments are reported at once (the completion runs before the call
// returns). A probe that ran and failed is no error: its answer says so.
//
// The policy registry, the running configuration and the egress detector
// belong to the engine, above this layer: the engine installs a
// QVControlDiagnosticsSource. Without one, no policy is found, the built-in
// URLs apply and the egress probe finds nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QVControlService.h"
#include "QVError.h"

class QVAdapterFactory;
class QVConfiguration;

struct QVControlDiagnosticsSource {
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;
    using EgressCompletion =
        std::function<void(std::optional<std::string> address, std::optional<QVError> error)>;

    // The registry's factory serving a name (the built-in DIRECT, REJECT,
    // TAILSCALE).
    std::function<std::shared_ptr<QVAdapterFactory>(const std::string&)> factoryOfPolicy;
    std::function<bool()> tailscaleRegistered;
    // The policies and groups the global selection may name, in order.
    std::function<Factories()> selectablePolicies;
    // The select and random groups, in order.
    std::function<Factories()> selectableGroups;
    std::function<std::shared_ptr<QVConfiguration>()> currentConfiguration;
    // The egress address the detector recorded last, and one probe of it
    // that records nothing.
    std::function<std::optional<std::string>()> lastEgressIP;
    std::function<void(EgressCompletion)> probeEgress;
};

namespace QVControlServiceDiagnostics {

inline constexpr std::chrono::seconds kDeadline{10};
// Used when no proxy line names a test URL of its own.
inline constexpr const char* kDefaultPolicyTestURL = "https://www.gstatic.com/generate_204";
// Used when the profile has no "internet-test-url".
inline constexpr const char* kDefaultInternetTestURL =
    "http://connectivitycheck.gstatic.com/generate_204";

// Replaces the installed source as a whole; a default-constructed one
// uninstalls it. Any thread.
void installSource(QVControlDiagnosticsSource source);

// A completion that passes on only the first answer it gets. Unless one came
// before `deadline`, it answers {"success": false, "timed_out": true,
// "error": timeoutMessage} itself; the deadline timer runs on the shared
// pool and holds no thread while it waits.
QVControlServiceCompletion deadlineGuard(QVControlServiceCompletion complete,
                                         std::string timeoutMessage,
                                         std::chrono::nanoseconds deadline = kDeadline);

// The host-name test of ping hosts and DNS domains: 1 to 253 characters,
// none of blank, tab, CR, LF, NUL, "/", "\", "?", "#", "@".
bool isAcceptableHostName(const std::string& host);

// Port 0: one ICMP echo; else a TCP connect to the port. Answers {"success"
// (0/1), "host", "port", "mode" ("tcp"/"icmp"), "result" ("ok", "timeout",
// "unreachable", "system_error", "unknown"), "latency_ms" (null unless ok)}.
void diagnosePingHost(const std::string& host, int64_t port, QVControlServiceCompletion complete);

// A url-test, fallback or load-balance group starts its own round and answers
// {"success", "policy", "kind": "group", "triggered"} at once. Any other
// policy or group is probed with one HTTPS GET through it to `url` (empty:
// the policy's test URL): {"success" (bool), "policy", "kind": "policy",
// "url", "duration_ms", "status_code", "error"}.
void diagnoseURLTestForPolicy(const std::string& name, const std::string& url,
                              QVControlServiceCompletion complete);
// The factory a URL test of `name` probes, or null.
std::shared_ptr<QVAdapterFactory> _diagnosticsFactoryNamed(const std::string& name);
// The test URL of the running profile's proxy line named exactly `name`, or
// the built-in one.
std::string _testURLForPolicyNamed(const std::string& name);

// The domain's IPv4 addresses through the resolver's primary pool:
// {"success" (bool), "domain", "ips", "local" (bool)}.
void diagnoseDNSQueryForDomain(const std::string& domain, QVControlServiceCompletion complete);

// One GET of the profile's internet test URL through the engine's own HTTP
// client: {"url", "success" (0/1), "statusCode", "latencyMs", "bytes",
// "error"}.
void internetTestWithComplete(QVControlServiceCompletion complete);

// {"success" (0/1), "ip", "previous_ip", "changed" (0/1), "error"}.
void diagnoseEgressIPWithComplete(QVControlServiceCompletion complete);

// {"scripts": [{"name", "type": "generic"}...]} of the enabled generic
// scripts; this build has none.
nlohmann::json genericScriptsInfo();
// Runs the enabled generic script of exactly that name; none given, or an
// empty one, is refused at once.
void runGenericScriptNamed(const std::optional<std::string>& name,
                           QVControlServiceCompletion complete);

}  // namespace QVControlServiceDiagnostics
