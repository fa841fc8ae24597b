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
// nobody uses it) or at once on `triggerLatencyTest`. All round state lives
// on the group's serial queue "QV.URLTest"; connections read the winner from
// their own threads. A change of winner is announced with
// QVFactoryPrimaryAdapterChange (type "url-test") on that queue.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVGroupAdapterFactory.h"
#include "QVLatencyTestingFactory.h"
#include "QVSocketProtocol.h"

class QVAdapterSocket;
class QVHTTPHeader;

class QVURLTestAdapterFactory : public QVGroupAdapterFactory,
                                public QVSocketDelegate,
                                public QVLatencyTestingFactory {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;

    // nullptr without members or without a URL. Interval, time-out and idle
    // time in seconds, tolerance in milliseconds. `maxFailedTimes` <= 0
    // turns the unhealthy report off; `idleTimeout` <= 0 never pauses. The
    // expected status is a code, a range "a-b" or a "/"-separated list of
    // them; anything else (or none, or "*") accepts any answer.
    static std::shared_ptr<QVURLTestAdapterFactory> initWithFactorys(
        Factories factories, const std::string& url, int64_t interval, int64_t tolerance,
        int64_t timeout, bool lazy = false, int64_t maxFailedTimes = 0,
        const std::optional<std::string>& expectedStatus = std::nullopt, int64_t idleTimeout = 0);
    ~QVURLTestAdapterFactory() override;

    const Factories& factorys() const { return factorys_; }
    const std::string& url() const { return url_; }
    double interval() const { return interval_; }
    double tolerance() const { return tolerance_; }
    double timeout() const { return timeout_; }
    bool expectedStatusAcceptsAny() const { return expectedStatusAcceptsAny_; }
    // The winner; always one of the members.
    std::shared_ptr<QVAdapterFactory> selectedFactory() const;
    // Consecutive failed rounds of a member.
    int64_t failureCount(const std::string& name) const;
    // The members whose failure count is below the limit (all when none is,
    // or without a limit).
    Factories healthyFactories() const;
    // Whether the current round has been settled or has timed out.
    bool testCompleted() const { return testCompleted_.load(); }
    // The serial queue every round step, answer and settlement runs on.
    const qv::dispatch::QueuePtr& testQueue() const { return testQueue_; }

    // Lazy mode: subscribes to the heartbeat once.
    void ensureTestStarted();
    // The heartbeat's entry: the round step at engine time `now`, on the test queue.
    void testFactorysWithURL(double now);
    void triggerLatencyTest() override;
    // The member's own probe URL when it has one, else the group's.
    std::string probeURLForFactory(const std::shared_ptr<QVAdapterFactory>& member) const;
    // Whether the first bytes of an answer carry an expected status.
    bool responseSatisfiesExpectedStatus(const std::vector<uint8_t>& data) const;
    void recordSuccess(const std::string& name);
    void recordFailureForFactory(const std::string& name);

    // Names and availability only: they do not count as using the group.
    bool udpAvailable() override { return selectedFactory()->udpAvailable(); }
    std::string endpointName() override { return selectedFactory()->endpointName(); }
    std::shared_ptr<QVAdapterFactory> applyFactory() override { return selectedFactory(); }
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;
    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override;

    // Callbacks of the probe adapters.
    void didConnectWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {}
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

protected:
    // Every making operation uses the group: start probing, note the use.
    std::shared_ptr<QVAdapterFactory> memberForRequest() override;

private:
    struct Probe {
        std::shared_ptr<QVAdapterSocket> adapter;
        std::shared_ptr<QVAdapterFactory> member;
    };

    void observeHeartbeatLocked();
    void noteActivity();
    // On the test queue.
    void roundStep(double now);
    void startRound(double now);
    void handleAnswer(const std::shared_ptr<QVAdapterSocket>& adapter, std::vector<uint8_t> data,
                      double time);
    void settleRound(const std::shared_ptr<QVAdapterFactory>& winner, double latency);
    void dropProbes();
    void parseExpectedStatus(const std::optional<std::string>& option);

    Factories factorys_;
    std::string url_;
    double interval_ = 0;
    double tolerance_ = 0;
    double timeout_ = 0;
    bool lazy_ = false;
    int64_t maxFailedTimes_ = 0;
    double idleTimeout_ = 0;
    std::vector<std::pair<int64_t, int64_t>> expectedStatusRanges_;
    bool expectedStatusAcceptsAny_ = true;
    std::shared_ptr<QVHTTPHeader> HTTPHeader_;
    qv::dispatch::QueuePtr testQueue_;
    // A group nobody has used yet counts as idle since ever.
    std::atomic<double> lastActivityTime_{-std::numeric_limits<double>::infinity()};

    // The group's lock: the heartbeat subscription, the winner and the
    // failure counts (written on the test queue, read anywhere).
    mutable std::mutex mutex_;
    qv::NotificationCenter::Token notificationObserver_ = 0;
    std::shared_ptr<QVAdapterFactory> selectedFactory_;
    std::unordered_map<std::string, int64_t> failureCounts_;

    // Round state, written on the test queue only.
    double lastTestTime_ = 0;
    std::atomic<bool> testCompleted_{false};
    uint64_t round_ = 0;
    double winnerLatency_ = -1.0;
    std::shared_ptr<QVAdapterFactory> challenger_;
    double challengerLatency_ = 0;
    std::unordered_set<std::string> respondedNames_;
    std::vector<Probe> testedAdapters_;
};
