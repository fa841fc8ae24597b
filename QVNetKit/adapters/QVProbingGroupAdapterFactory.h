#pragma once
// What the url-test and load-balance groups share: their members are probed
// in rounds (one plain HTTP GET through each member's own adapter socket),
// rounds start on the engine heartbeat (from construction, or from the first
// use when lazy) or on demand, and every round step, answer and settlement
// runs on the group's own serial queue. Failed rounds are counted per member
// name; members below the failure limit are the healthy ones.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVGroupAdapterFactory.h"
#include "QVLatencyTestingFactory.h"
#include "QVSocketProtocol.h"

class QVAdapterSocket;
class QVHTTPHeader;

class QVProbingGroupAdapterFactory : public QVGroupAdapterFactory,
                                     public QVSocketDelegate,
                                     public QVLatencyTestingFactory {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;

    ~QVProbingGroupAdapterFactory() override;

    const Factories& factorys() const { return factorys_; }
    const std::string& url() const { return url_; }
    double interval() const { return interval_; }
    double timeout() const { return timeout_; }
    // Consecutive failed rounds of a member.
    int64_t failureCount(const std::string& name) const;
    // The members (in profile order) below the failure limit; all members
    // without a limit or when none is below it. Never empty.
    Factories healthyFactories() const;
    // The serial queue every round step, answer and settlement runs on.
    const qv::dispatch::QueuePtr& testQueue() const { return testQueue_; }

    // Lazy mode: subscribes to the heartbeat once.
    void ensureTestStarted();
    // The heartbeat's entry: the round step at engine time `now`, on the test queue.
    void testFactorysWithURL(double now);
    // A round now, whatever the interval, on the test queue.
    void triggerLatencyTest() override;
    void stopTesting() override;
    bool testingStopped() const { return stopped_.load(); }
    void recordSuccess(const std::string& name);
    // Counts one failed round; warns once the limit is reached.
    void recordFailure(const std::string& name);

    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override {
        return factorys_;
    }

    // Callbacks of the probe adapters; answers are the subclasses' own.
    void didConnectWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {}
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

protected:
    struct Probe {
        std::shared_ptr<QVAdapterSocket> adapter;
        std::shared_ptr<QVAdapterFactory> member;
    };
    using Step = std::function<void(QVProbingGroupAdapterFactory&)>;

    // `kind` starts the group's log lines ("URL-Test"); `queueLabel` names its queue.
    QVProbingGroupAdapterFactory(const char* kind, const char* queueLabel);
    // The settings every probing group has; false without members or URL.
    // Subscribes to the heartbeat unless lazy (the group must be owned by a
    // shared pointer already).
    bool configure(Factories factories, const std::string& url, int64_t interval, int64_t timeout,
                   bool lazy, int64_t maxFailedTimes);

    // The round step at `now`, on the test queue.
    virtual void roundStep(double now) = 0;
    // Called on the test queue before a triggered round starts.
    virtual void willTriggerRound(double /*now*/) {}
    // The URL a member is probed at.
    virtual std::string probeURLForMember(const std::shared_ptr<QVAdapterFactory>&) const {
        return url_;
    }

    // Runs `step` on the test queue while the group exists.
    void onTestQueue(Step step);
    // The probe connection of `adapter` in this round, or none.
    std::vector<Probe>::iterator findProbe(const std::shared_ptr<QVAdapterSocket>& adapter);
    // Opens one probe per member (on the test queue).
    void openProbes();
    // Forgets one probe, or all of them, closing them without further callbacks.
    void dropProbe(std::vector<Probe>::iterator probe);
    void dropProbes();
    // The adapter behind a callback, held only weakly across queue hops.
    static std::weak_ptr<QVAdapterSocket> weakAdapter(QVSocketProtocol* from);

    Factories factorys_;
    std::string url_;
    double interval_ = 0;
    double timeout_ = 0;
    bool lazy_ = false;
    int64_t maxFailedTimes_ = 0;
    std::shared_ptr<QVHTTPHeader> HTTPHeader_;
    const qv::dispatch::QueuePtr testQueue_;
    // Start of the current round (on the test queue); minus the interval at
    // construction, so the first heartbeat starts a round.
    double lastTestTime_ = 0;
    // Probe connections of the current round (on the test queue).
    std::vector<Probe> testedAdapters_;

    // The group's lock: the subscription and the failure counts, and what
    // subclasses keep beside them.
    mutable std::mutex mutex_;

private:
    void observeHeartbeatLocked();

    const char* const kind_;
    qv::NotificationCenter::Token notificationObserver_ = 0;
    // Set once by stopTesting; then no heartbeat, use or trigger starts a round.
    std::atomic<bool> stopped_{false};
    std::unordered_map<std::string, int64_t> failureCounts_;
};
