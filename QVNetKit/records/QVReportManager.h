#pragma once
// Anomalies of the running engine as report events: many failed connections
// from one inbound source, a proxy node that accepts connections but never
// answers, a traffic surge, repeated managed-profile update failures, policy
// groups that switch or flap, a new exit address, a suspected path
// blackhole, Tailscale events and rules that ask to be announced.
//
// Every event passes a cooldown per key, is kept in a list of the newest
// 200, written as a row of the record database, handed to the delegate and
// posted as "QVReportEventNotification" (sender: the manager; user
// information: the std::shared_ptr<const QVReportEvent>), synchronously on
// the report queue.
//
// All detection state lives on the serial queue "QVNetKit.Report"; the
// producers only capture their inputs and queue the work. Times are
// wall-clock seconds since 1 January 2001 (the JSON form converts to 1970).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"

class QVConnectSession;
class QVTunnelRecord;
struct QVUDPTunnelRecord;

inline constexpr const char* QVReportEventNotification = "QVReportEventNotification";

enum QVReportEventType : uint64_t {
    QVReportEventTypeMassConnectionFailure = 0,
    QVReportEventTypeServiceUnavailable = 1,
    QVReportEventTypeTrafficSurge = 2,
    QVReportEventTypeConfigAutoUpdateFailed = 3,
    QVReportEventTypePolicyGroupSwitch = 4,
    QVReportEventTypeTailscaleHomeDERPChanged = 5,
    QVReportEventTypeExitIPChanged = 6,
    QVReportEventTypeTailscaleEvent = 7,
    QVReportEventTypePathBlackhole = 8,
    QVReportEventTypeRuleNotification = 9,
};

// The event type's name in the JSON form; "unknown" above 9.
const char* QVReportEventTypeName(uint64_t type);

struct QVReportEvent {
    uint64_t type = 0;
    double startTime = 0;  // when the anomaly began
    double endTime = 0;    // when it was dispatched
    std::string scenarioKey;
    std::shared_ptr<const nlohmann::json> userInfo;  // a JSON object

    static std::shared_ptr<QVReportEvent> eventWithType(uint64_t type, std::string scenarioKey,
                                                        nlohmann::json userInfo);
    // {"time", "start_time" (seconds since 1970, 0 when unset), "type",
    // "type_name", "scenario", "user_info"}.
    nlohmann::json dictionary() const;
};

class QVReportManager;

class QVReportDelegate {
public:
    virtual ~QVReportDelegate() = default;
    virtual void reportManagerDidReceiveEvent(QVReportManager& /*manager*/,
                                              const QVReportEvent& /*event*/) {}
};

class QVReportManager : public std::enable_shared_from_this<QVReportManager> {
public:
    static QVReportManager& sharedInstance();
    // A separate manager with its own observers (tests).
    static std::shared_ptr<QVReportManager> create();
    ~QVReportManager();

    // ---- Producers: any thread, return at once ------------------------------
    void recordConfigUpdateFailure(std::string_view url, std::string_view failureReason);
    void recordConfigUpdateSuccess(std::string_view url);
    void recordTailscaleHomeDERPChange(int64_t fromRegion, int64_t toRegion,
                                       std::string_view controlServer);
    void recordTailscaleEventWithSubType(std::string_view subType, std::string_view summary,
                                         std::string_view detail, std::string_view controlServer);
    void recordExitIPChangedFromIP(std::string_view oldIP, std::string_view newIP);
    // Empty texts stand for missing ones.
    void recordNetworkAddressChanged(std::string_view ipv4, std::string_view previousIPv4,
                                     std::string_view ipv6, std::string_view previousIPv6,
                                     bool ipv4IsPublic, std::string_view address,
                                     std::string_view previousAddress);
    void recordPathBlackholeWithTimeoutCount(uint64_t timeoutCount, uint64_t distinctHosts,
                                             double windowSeconds, std::string_view lastHost);
    // A matched rule that carries a notification text; also posts the user
    // notification. `interval` 0 or less means the default five minutes.
    void recordRuleNotification(const std::string& text, double interval,
                                const std::string& ruleText, const std::string& policy,
                                const QVConnectSession& session);
    // The same for a rule of the rule engine. A template so that records
    // need not know the rule class; the rule's text is built only when it
    // carries a notification.
    template <class Rule>
    void recordRuleNotificationForRule(const Rule& rule, const QVConnectSession& session) {
        const auto& text = rule.notificationText();
        if (!text || text->empty()) return;
        recordRuleNotification(*text, rule.notificationInterval(), rule.toString(),
                               rule.direction, session);
    }
    // A closed connection and a finished UDP flow.
    void recordConnectionResult(const QVTunnelRecord& record);
    void recordUDPConnectionResult(const QVUDPTunnelRecord& record);

    // ---- Consumers -------------------------------------------------------------
    // The held events' JSON forms, oldest first: all for 0 or less, else those
    // whose "time" is later than `since` (seconds since 1970). Any thread.
    std::vector<nlohmann::json> recentEventsSince(double since) const;

    // ---- Control ----------------------------------------------------------------
    // Empties every cooldown and accumulator; the event list stays.
    void resetAllAccumulators();
    bool isEnabled() const;
    void setEnabled(bool enabled);
    void setDelegate(std::weak_ptr<QVReportDelegate> delegate);

    // ---- Tests ------------------------------------------------------------------
    // Replaces the clock (seconds since 2001); none restores the wall clock.
    void setClockForTesting(std::function<double()> clock);
    // Runs after everything queued so far.
    void flushForTesting();

    double now() const;

private:
    QVReportManager();
    void startObserving();
    // Runs work(manager) on the report queue while the manager exists.
    template <class F>
    void schedule(F work);

    // On the report queue.
    bool shouldReportForKey(const std::string& key) const;
    void enterCooldownForKey(const std::string& key, double interval = 120);
    void suppressServiceUnavailable();
    bool isServiceUnavailableSuppressed() const;
    uint64_t trimAndGetFailureCount(std::vector<double>& times, double window) const;
    // The mean of the first `count` samples; 0 for none.
    static double averageOfSamples(const std::deque<double>& samples, size_t count);
    void recordNodeUnavailable(const std::string& node, double time);
    void dispatchEvent(const std::shared_ptr<QVReportEvent>& event);
    void recordEvent(const QVReportEvent& event);
    void massFailure(const std::string& source, const std::string& protocol,
                     const std::string& reason, uint64_t total, bool udp);
    // One heartbeat's download and upload speeds, in bytes per second.
    void onTimerTick(double rx, double tx);
    void onPrimaryAdapterChange(const std::string& name, const std::string& from,
                                const std::string& to, const std::string& type);

    qv::dispatch::QueuePtr reportQueue_;
    std::vector<qv::NotificationCenter::Token> observers_;
    mutable std::mutex settingsMutex_;  // guards the clock, enabled flag and delegate
    std::function<double()> clock_;
    bool enabled_ = true;
    std::weak_ptr<QVReportDelegate> delegate_;

    std::map<std::string, double> cooldownMap_;
    double serviceUnavailableSuppressUntil_ = 0;
    double serviceUnavailableGraceUntil_ = 0;
    std::map<std::string, std::vector<double>> failureTimestamps_;
    std::map<std::string, std::vector<double>> totalCountMap_;
    std::map<std::string, std::vector<double>> nodeUnavailableMap_;
    std::map<std::string, std::vector<double>> configFailureMap_;
    std::deque<double> surgeBaselineSamples_;
    double surgeOverThresholdSince_ = 0;
    size_t surgeSamplesSinceCrossing_ = 0;  // samples taken since the surge began
    std::map<std::string, std::vector<double>> policySwitchMap_;
    double policyFlapSuppressUntil_ = 0;
    std::string policyFlapSuppressName_;

    mutable std::mutex eventsMutex_;
    std::deque<std::shared_ptr<const nlohmann::json>> recentEvents_;
};
