#pragma once
// The fallback policy group. It probes all members in rounds with a plain
// HTTP request through each member's own adapter socket; connections use the
// first member, in configured order, that answered the last completed round.
// Before the first round every member counts as answering; when nobody
// answered, the first member is used. A round closes when every distinct
// member name answered or at its time-out; rounds start at most once per
// interval on the engine heartbeat (in lazy mode only after first use).
// Members that keep failing are reported in the log.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "NotificationCenter.h"
#include "QVGroupAdapterFactory.h"
#include "QVLatencyTestingFactory.h"
#include "QVSocketProtocol.h"

class QVHTTPHeader;

class QVFallbackAdapterFactory : public QVGroupAdapterFactory,
                                 public QVSocketDelegate,
                                 public QVLatencyTestingFactory {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;

    // nullptr for no members or an empty URL. Interval and time-out in
    // seconds; `maxFailedTimes` <= 0 turns failure reports off.
    static std::shared_ptr<QVFallbackAdapterFactory> initWithFactorys(
        Factories factories, const std::string& url, int64_t interval, int64_t timeout,
        bool lazy = false, int64_t maxFailedTimes = 0);
    ~QVFallbackAdapterFactory() override;

    const Factories& factorys() const { return factorys_; }
    const std::string& url() const { return url_; }
    double interval() const { return interval_; }
    double timeout() const { return timeout_; }
    // Names that answered the last closed round, and the current one so far.
    std::vector<std::string> lastCompleteAdapterNames() const;
    std::vector<std::string> completeAdapterNames() const;
    // Consecutive failed rounds of a member.
    int64_t failureCount(const std::string& name) const;

    // Lazy mode: starts the heartbeat-driven probing once.
    void ensureTestStarted();
    // The first member, in configured order, that answered the last round.
    std::shared_ptr<QVAdapterFactory> availableFactory();
    std::shared_ptr<QVAdapterFactory> _firstAvailableAmong(const std::vector<std::string>& names);

    // The per-tick step at engine time `now`.
    void testFactorysWithURL(double now);
    // Starts a round at once.
    void triggerLatencyTest() override;
    void stopTesting() override;
    bool testingStopped() const { return stopped_.load(); }
    void recordSuccess(const std::string& name);
    void recordFailureForFactory(const std::string& name);

    std::shared_ptr<QVAdapterFactory> applyFactory() override;
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;
    // Names only: they do not count as using the group.
    std::string endpointName() override { return availableFactory()->endpointName(); }
    bool udpAvailable() override { return availableFactory()->udpAvailable(); }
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
    std::shared_ptr<QVAdapterFactory> memberForRequest() override {
        ensureTestStarted();
        return availableFactory();
    }

private:
    void observeHeartbeatLocked();
    void startRound(double now);
    void _publishRoundAnswers(std::vector<std::string> answers);
    std::shared_ptr<QVAdapterFactory> firstAvailableAmongLocked(
        const std::vector<std::string>& names) const;
    void forceDisconnectTestedAdapters();

    Factories factorys_;
    std::string url_;
    double interval_ = 0;
    double timeout_ = 0;
    bool lazy_ = false;
    int64_t maxFailedTimes_ = 0;
    size_t memberNameCount_ = 0;
    std::shared_ptr<QVHTTPHeader> HTTPHeader_;

    // The tick lock: the tick step runs one at a time; guards testedAdapters_.
    std::mutex tickMutex_;
    double lastTestTime_ = 0;
    std::vector<std::shared_ptr<QVAdapterSocket>> testedAdapters_;

    mutable std::mutex mutex_;  // the group's lock: the round state
    std::vector<std::string> completeAdapterNames_;
    std::vector<std::string> lastCompleteAdapterNames_;
    bool testCompleted_ = false;
    std::unordered_map<std::string, int64_t> failureCounts_;
    qv::NotificationCenter::Token notificationObserver_ = 0;
    // Set once by stopTesting; then no heartbeat, use or trigger starts a round.
    std::atomic<bool> stopped_{false};
};
