#pragma once
// The url-test policy group: every connection goes through one member, the
// current winner, elected again in timed probe rounds. A round probes every
// member at once with a plain HTTP GET through the member's own adapter; the
// first member that answers with an expected status wins, except that the
// winner keeps its place when it answers no later than that first answer
// plus the tolerance. The first round elects whoever answers first. A round
// where nobody answers keeps the winner and counts a failure for every
// member; the count is only reported, a member over the limit still competes.
//
// Rounds start on the engine heartbeat at most once per interval (a lazy
// group only after its first use; a group with an idle time pauses while
// nobody uses it, also before its first use) or at once on
// `triggerLatencyTest`. All round state lives on the group's serial queue
// "QV.URLTest"; connections read the winner from their own threads. A change
// of winner is announced with QVFactoryPrimaryAdapterChange (type "url-test")
// on that queue.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QVProbingGroupAdapterFactory.h"

class QVURLTestAdapterFactory : public QVProbingGroupAdapterFactory {
public:
    QVURLTestAdapterFactory() : QVProbingGroupAdapterFactory("URL-Test", "QV.URLTest") {}

    // nullptr without members or without a URL. Interval, time-out and idle
    // time in seconds, tolerance in milliseconds. `maxFailedTimes` <= 0
    // turns the unhealthy report off; `idleTimeout` <= 0 never pauses. The
    // expected status is a code, a range "a-b" or a "/"-separated list of
    // them; anything else (or none, or "*") accepts any answer.
    static std::shared_ptr<QVURLTestAdapterFactory> initWithFactorys(
        Factories factories, const std::string& url, int64_t interval, int64_t tolerance,
        int64_t timeout, bool lazy = false, int64_t maxFailedTimes = 0,
        const std::optional<std::string>& expectedStatus = std::nullopt, int64_t idleTimeout = 0);

    double tolerance() const { return tolerance_; }
    bool expectedStatusAcceptsAny() const { return expectedStatusAcceptsAny_; }
    // The winner; always one of the members.
    std::shared_ptr<QVAdapterFactory> selectedFactory() const;
    // Whether the current round has been settled or has timed out.
    bool testCompleted() const { return testCompleted_.load(); }

    // The member's own probe URL when it has one, else the group's.
    std::string probeURLForFactory(const std::shared_ptr<QVAdapterFactory>& member) const;
    // Whether the first bytes of an answer carry an expected status.
    bool responseSatisfiesExpectedStatus(const std::vector<uint8_t>& data) const;
    void recordFailureForFactory(const std::string& name) { recordFailure(name); }

    // Names and availability only: they do not count as using the group.
    bool udpAvailable() override { return selectedFactory()->udpAvailable(); }
    std::string endpointName() override { return selectedFactory()->endpointName(); }
    std::shared_ptr<QVAdapterFactory> applyFactory() override { return selectedFactory(); }
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;

    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;

protected:
    // Every making operation uses the group: start probing, note the use.
    std::shared_ptr<QVAdapterFactory> memberForRequest() override;
    void roundStep(double now) override;
    void willTriggerRound(double now) override { lastActivityTime_ = now; }
    std::string probeURLForMember(const std::shared_ptr<QVAdapterFactory>& member) const override {
        return probeURLForFactory(member);
    }

private:
    void startRound(double now);
    void handleAnswer(const std::shared_ptr<QVAdapterSocket>& adapter, std::vector<uint8_t> data,
                      double time);
    void settleRound(std::shared_ptr<QVAdapterFactory> winner, double latency);
    void parseExpectedStatus(const std::optional<std::string>& option);

    double tolerance_ = 0;
    double idleTimeout_ = 0;
    std::vector<std::pair<int64_t, int64_t>> expectedStatusRanges_;
    bool expectedStatusAcceptsAny_ = true;
    // A group nobody has used yet counts as idle since ever.
    std::atomic<double> lastActivityTime_{-std::numeric_limits<double>::infinity()};
    std::shared_ptr<QVAdapterFactory> selectedFactory_;  // under the group's lock

    // Round state, written on the test queue only.
    std::atomic<bool> testCompleted_{false};
    uint64_t round_ = 0;
    double winnerLatency_ = -1.0;
    std::shared_ptr<QVAdapterFactory> challenger_;
    double challengerLatency_ = 0;
    std::unordered_set<std::string> respondedNames_;
};
