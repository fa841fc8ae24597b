#include "QVControlServiceDiagnostics.h"

#include <mutex>
#include <utility>

#include "Dispatch.h"
#include "QVAdapterFactory.h"
#include "QVAdapterTestTunnel.h"
#include "QVConfiguration.h"
#include "QVDNSManager.h"
#include "QVDNSObject.h"
#include "QVLatencyTestingFactory.h"
#include "QVLogManager.h"
#include "QVPingManager.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVStringExtensions.h"
#include "QVURL.h"
#include "QVURLSession.h"

namespace QVControlServiceDiagnostics {

namespace {

using json = nlohmann::json;

// The test tunnel's own limit stays inside the deadline, so a slow policy
// reports its own time-out rather than the deadline's.
constexpr double kTunnelTimeout = 9;
constexpr double kInternetTestTimeout = 8;
constexpr uint64_t kInternetTestResponseLimit = 65536;
constexpr uint64_t kErrorSummaryLimit = 200;

QVControlInstalledSource<QVControlDiagnosticsSource> gSource;

std::shared_ptr<const QVControlDiagnosticsSource> source() { return gSource.current(); }

std::string errorSummary(const std::optional<QVError>& error) {
    return QVLogManager::errorSummary(error, kErrorSummaryLimit);
}

json pingAnswer(const std::string& host, int64_t port, int64_t code, double latency) {
    static const char* const kResults[] = {"ok", "timeout", "unreachable", "system_error"};
    const std::string result = code >= 0 && code <= 3 ? kResults[code] : "unknown";
    return json{{"success", code == 0 ? 1 : 0},
                {"host", host},
                {"port", port},
                {"mode", port > 0 ? "tcp" : "icmp"},
                {"result", result},
                {"latency_ms", code == 0 ? json(latency * 1000) : json(nullptr)}};
}

std::shared_ptr<QVAdapterFactory> firstNamed(const QVControlDiagnosticsSource::Factories& list,
                                             const std::string& lowerName) {
    for (const auto& factory : list)
        if (factory && qv::detail::asciiLowercased(factory->name) == lowerName) return factory;
    return nullptr;
}

}  // namespace

void installSource(QVControlDiagnosticsSource installed) { gSource.install(std::move(installed)); }

QVControlServiceCompletion deadlineGuard(QVControlServiceCompletion complete,
                                         std::string timeoutMessage,
                                         std::chrono::nanoseconds deadline) {
    struct Guard {
        std::mutex lock;
        bool answered = false;
        QVControlServiceCompletion complete;
    };
    auto guard = std::make_shared<Guard>();
    guard->complete = std::move(complete);
    QVControlServiceCompletion first = [guard](std::optional<json> answer,
                                               std::optional<QVError> error) {
        QVControlServiceCompletion taken;
        {
            std::lock_guard lock(guard->lock);
            if (guard->answered) return;
            guard->answered = true;
            // Whatever the completion holds goes with its one call, not with
            // the timer that may still be waiting.
            taken = std::move(guard->complete);
            guard->complete = nullptr;
        }
        if (taken) taken(std::move(answer), std::move(error));
    };
    qv::dispatch::Queue::global()->after(deadline, [first, message = std::move(timeoutMessage)] {
        first(json{{"success", false}, {"timed_out", true}, {"error", message}}, std::nullopt);
    });
    return first;
}

bool isAcceptableHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
            case '\0':
            case '/':
            case '\\':
            case '?':
            case '#':
            case '@':
                return false;
            default:
                break;
        }
    }
    return true;
}

// ---- Ping ----------------------------------------------------------------------

void diagnosePingHost(const std::string& host, int64_t port, QVControlServiceCompletion complete) {
    if (!complete) return;
    if (!isAcceptableHostName(host))
        return complete(std::nullopt,
                        QVControlService::errorWithCode(
                            400, "host is required and must be a hostname or address"));
    if (port < 0 || port > 65535)
        return complete(std::nullopt,
                        QVControlService::errorWithCode(400, "port must be between 0 and 65535"));
    auto guarded = deadlineGuard(std::move(complete), "ping did not answer in time");
    auto report = [guarded, host, port](int64_t code, double latency) {
        guarded(pingAnswer(host, port, code, latency), std::nullopt);
    };
    if (port == 0)
        QVPingManager::sharedInstance().ping(host, report);
    else
        QVPingManager::sharedInstance().TCPPing(host, port, report);
}

// ---- URL test -------------------------------------------------------------------

std::shared_ptr<QVAdapterFactory> _diagnosticsFactoryNamed(const std::string& name) {
    auto s = source();
    if (!s) return nullptr;
    const std::string lower = qv::detail::asciiLowercased(name);
    const bool builtIn = lower == "direct" || lower == "reject" ||
                         (lower == "tailscale" && QVControlAsk(s->tailscaleRegistered, false));
    if (builtIn) return s->factoryOfPolicy ? s->factoryOfPolicy(name) : nullptr;
    using Factories = QVControlDiagnosticsSource::Factories;
    if (auto policy = firstNamed(QVControlAsk(s->selectablePolicies, Factories()), lower))
        return policy;
    return firstNamed(QVControlAsk(s->selectableGroups, Factories()), lower);
}

std::string _testURLForPolicyNamed(const std::string& name) {
    auto s = source();
    auto configuration =
        s ? QVControlAsk(s->currentConfiguration, std::shared_ptr<QVConfiguration>()) : nullptr;
    if (configuration) {
        for (const auto& policy : configuration->policies) {
            if (policy && policy->name == name && policy->tranOptions &&
                !policy->tranOptions->testURL.empty())
                return policy->tranOptions->testURL;
        }
    }
    return kDefaultPolicyTestURL;
}

void diagnoseURLTestForPolicy(const std::string& name, const std::string& url,
                              QVControlServiceCompletion complete) {
    if (!complete) return;
    if (name.empty())
        return complete(std::nullopt,
                        QVControlService::errorWithCode(400, "policy name is required"));
    auto factory = _diagnosticsFactoryNamed(name);
    if (!factory)
        return complete(std::nullopt,
                        QVControlService::errorWithCode(404, "no such policy or policy group"));
    if (auto group = std::dynamic_pointer_cast<QVLatencyTestingFactory>(factory)) {
        group->triggerLatencyTest();
        return complete(
            json{{"success", true}, {"policy", name}, {"kind", "group"}, {"triggered", true}},
            std::nullopt);
    }
    const std::string testURL = url.empty() ? _testURLForPolicyNamed(name) : url;
    auto parsed = QVURL::URLWithString(testURL);
    if (!parsed || parsed->host().empty())
        return complete(std::nullopt, QVControlService::errorWithCode(
                                          400, "test URL is not a valid absolute URL"));
    if (qv::detail::asciiLowercased(parsed->scheme()) != "https")
        return complete(std::nullopt,
                        QVControlService::errorWithCode(
                            400,
                            "test URL must be https; the per-policy probe measures a TLS "
                            "round trip"));

    auto guarded = deadlineGuard(std::move(complete), "url test did not answer in time");
    // The tunnel reports nothing once dropped: it is held here until its
    // outcome, then let go off its own call stack.
    struct Holder {
        std::mutex lock;
        std::shared_ptr<QVAdapterTestTunnel> tunnel;
    };
    auto holder = std::make_shared<Holder>();
    auto tunnel = factory->testTunnelWithHTTPSURL(
        testURL, kTunnelTimeout,
        [guarded, holder, name, testURL](const QVAdapterTestTunnelResult& result) {
            guarded(json{{"success", result.success},
                         {"policy", name},
                         {"kind", "policy"},
                         {"url", testURL},
                         {"duration_ms", result.duration * 1000},
                         {"status_code", result.statusCode},
                         {"error", errorSummary(result.error)}},
                    std::nullopt);
            std::shared_ptr<QVAdapterTestTunnel> done;
            {
                std::lock_guard lock(holder->lock);
                done = std::move(holder->tunnel);
            }
            if (done) qv::dispatch::Queue::global()->async([done] {});
        });
    if (!tunnel)
        return guarded(std::nullopt, QVControlService::errorWithCode(
                                         400, "this policy cannot run a latency test"));
    {
        std::lock_guard lock(holder->lock);
        holder->tunnel = tunnel;
    }
    tunnel->start();
}

// ---- DNS query -----------------------------------------------------------------

void diagnoseDNSQueryForDomain(const std::string& domain, QVControlServiceCompletion complete) {
    if (!complete) return;
    if (!isAcceptableHostName(domain))
        return complete(std::nullopt, QVControlService::errorWithCode(
                                          400, "domain is required and must be a hostname"));
    auto guarded = deadlineGuard(std::move(complete), "dns query did not answer in time");
    QVDNSManager::sharedInstance().queryIPsForDomain(
        domain, QVDNSRecordTypeIPv4, QVDNSRolePrimary,
        [guarded, domain](bool success, bool local, std::vector<std::string> addresses,
                          QVDNSUsedAddressReporter reporter) {
            std::string first = addresses.empty() ? std::string() : addresses.front();
            guarded(json{{"success", success},
                         {"domain", domain},
                         {"ips", std::move(addresses)},
                         {"local", local}},
                    std::nullopt);
            if (reporter && !first.empty()) reporter(first);
        });
}

// ---- Internet test -------------------------------------------------------------

void internetTestWithComplete(QVControlServiceCompletion complete) {
    if (!complete) return;
    auto s = source();
    auto configuration =
        s ? QVControlAsk(s->currentConfiguration, std::shared_ptr<QVConfiguration>()) : nullptr;
    std::string url = configuration && configuration->internetTestURL
                          ? *configuration->internetTestURL
                          : std::string();
    if (url.empty()) url = kDefaultInternetTestURL;
    auto parsed = QVURL::URLWithString(url);
    if (!parsed || parsed->host().empty())
        return complete(std::nullopt,
                        QVControlService::errorWithCode(400, "internet-test-url is not a URL"));

    auto guarded = deadlineGuard(std::move(complete), "the internet test did not answer in time");
    const auto sent = std::chrono::steady_clock::now();
    auto task = QVURLSession::dataTaskWithRequest(
        QVURLRequest(*parsed), kInternetTestTimeout, kInternetTestResponseLimit,
        [guarded, url, sent](std::optional<std::vector<uint8_t>> data,
                             std::shared_ptr<QVHTTPURLResponse> response,
                             std::optional<QVError> error) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - sent);
            const int64_t status = response ? response->statusCode : 0;
            const bool reached = !error && status >= 200 && status <= 399;
            guarded(json{{"url", url},
                         {"success", reached ? 1 : 0},
                         {"statusCode", status},
                         {"latencyMs", int64_t(elapsed.count())},
                         {"bytes", uint64_t(data ? data->size() : 0)},
                         {"error", errorSummary(error)}},
                    std::nullopt);
        });
    if (task) task->resume();
}

// ---- Egress probe ----------------------------------------------------------------

void diagnoseEgressIPWithComplete(QVControlServiceCompletion complete) {
    if (!complete) return;
    auto guarded = deadlineGuard(std::move(complete), "egress probe did not answer in time");
    auto s = source();
    const std::string previous =
        s ? QVControlAsk(s->lastEgressIP, std::optional<std::string>()).value_or("")
          : std::string();
    auto answer = [guarded, previous](std::optional<std::string> address,
                                      std::optional<QVError> error) {
        const std::string ip = address.value_or("");
        guarded(json{{"success", ip.empty() ? 0 : 1},
                     {"ip", ip},
                     {"previous_ip", previous},
                     {"changed", !ip.empty() && !previous.empty() && ip != previous ? 1 : 0},
                     {"error", errorSummary(error)}},
                std::nullopt);
    };
    if (s && s->probeEgress)
        s->probeEgress(std::move(answer));
    else
        answer(std::nullopt, std::nullopt);
}

// ---- Generic scripts ---------------------------------------------------------------

json genericScriptsInfo() { return json{{"scripts", json::array()}}; }

void runGenericScriptNamed(const std::optional<std::string>& name,
                           QVControlServiceCompletion complete) {
    if (!complete) return;
    if (!name || name->empty())
        return complete(std::nullopt, QVControlService::errorWithCode(400, "name is required"));
    auto guarded = deadlineGuard(std::move(complete), "script did not finish in time");
    // No generic script can be enabled in this build.
    guarded(std::nullopt,
            QVControlService::errorWithCode(404, "no enabled generic script with that name"));
}

}  // namespace QVControlServiceDiagnostics
