#pragma once
// The load-balance policy group: spreads connections over its healthy
// members by one of three strategies:
//   0 round robin     one shared rotation over the healthy members;
//   1 consistent hash one member per destination host: the host is hashed
//                     with every member's name and the highest score wins,
//                     so a member's leaving moves only the hosts it served;
//   2 sticky sessions one member for a 600-second window, picked by round
//                     robin when the window opens or its member turns unhealthy.
// Any other strategy number acts as round robin.
//
// Health comes from probe rounds in the manner of the url-test group: every
// member gets a plain HTTP GET through its own adapter; a member that stays
// silent in `maxFailedTimes` rounds in a row is left out until it answers
// again. With every member unhealthy all are used: the group never refuses a
// connection on its own account. A change of the first member to answer in a
// round is announced with QVFactoryPrimaryAdapterChange (type
// "load-balance"). Round bookkeeping runs on the group's serial queue
// "QV.LoadBalance"; selections run on the callers' threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVGroupAdapterFactory.h"
#include "QVLatencyTestingFactory.h"
#include "QVSocketProtocol.h"

class QVAdapterSocket;
class QVHTTPHeader;

enum : uint64_t {
    QVLoadBalanceStrategyRoundRobin = 0,
    QVLoadBalanceStrategyConsistentHashing = 1,
    QVLoadBalanceStrategyStickySessions = 2,
};

class QVLoadBalanceAdapterFactory : public QVGroupAdapterFactory,
                                    public QVSocketDelegate,
                                    public QVLatencyTestingFactory {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;

    // The sticky window in seconds.
    static constexpr double kStickySessionWindow = 600;

    // nullptr without members or without a URL. Interval and time-out in
    // seconds; `maxFailedTimes` <= 0 keeps every member healthy.
    static std::shared_ptr<QVLoadBalanceAdapterFactory> initWithFactorys(
        Factories factories, const std::string& url, int64_t interval, int64_t timeout,
        uint64_t strategy, bool lazy = false, int64_t maxFailedTimes = 0);
    ~QVLoadBalanceAdapterFactory() override;

    const Factories& factorys() const { return factorys_; }
    const std::string& url() const { return url_; }
    uint64_t strategy() const { return strategy_; }
    double interval() const { return interval_; }
    double timeout() const { return timeout_; }
    int64_t failureCount(const std::string& name) const;
    // Members that answered the current round, in order of answer.
    std::vector<std::string> completeAdapterNames() const;
    const qv::dispatch::QueuePtr& testQueue() const { return testQueue_; }

    // The members (in profile order) below the failure limit; all members
    // when none is. Never empty.
    Factories healthyFactories() const;
    // A member for a connection: moves the rotation (or opens a sticky window).
    std::shared_ptr<QVAdapterFactory> selectFactory();
    std::shared_ptr<QVAdapterFactory> selectFactoryForHost(const std::optional<std::string>& host);
    // The member the next selection would give, without moving anything.
    std::shared_ptr<QVAdapterFactory> peekFactory();
    std::shared_ptr<QVAdapterFactory> selectRoundRobin(const Factories& list);
    std::shared_ptr<QVAdapterFactory> selectConsistentHashing(
        const Factories& list, const std::optional<std::string>& host) const;
    std::shared_ptr<QVAdapterFactory> selectStickySessions(const Factories& list);
    // The same at engine time `now`.
    std::shared_ptr<QVAdapterFactory> selectStickySessions(const Factories& list, double now);

    std::optional<std::string> currentTargetHost() const;
    void setCurrentTargetHost(std::optional<std::string> host);

    // Lazy mode: subscribes to the heartbeat once.
    void ensureTestStarted();
    // The round step at engine time `now`, on the test queue.
    void testFactorysWithURL(double now);
    void triggerLatencyTest() override;
    void recordSuccess(const std::string& name);
    void recordFailure(const std::string& name);

    bool udpAvailable() override { return peekFactory()->udpAvailable(); }
    std::string endpointName() override { return peekFactory()->endpointName(); }
    std::shared_ptr<QVAdapterFactory> applyFactory() override { return peekFactory(); }
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;
    void prepareForSessionHost(const std::string& host) override { setCurrentTargetHost(host); }
    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override;

    // Callbacks of the probe adapters.
    void didConnectWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>&) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

    // The stable 64-bit text hash of the consistent-hashing strategy.
    static uint64_t hashOfText(std::string_view text);

protected:
    std::shared_ptr<QVAdapterFactory> memberForRequest() override {
        ensureTestStarted();
        return selectFactory();
    }

private:
    struct Probe {
        std::shared_ptr<QVAdapterSocket> adapter;
        std::shared_ptr<QVAdapterFactory> member;
    };

    void observeHeartbeatLocked();
    // On the test queue.
    void roundStep(double now);
    void dropProbes();
    void handleAnswer(const std::shared_ptr<QVAdapterSocket>& adapter);
    void handleProbeEnd();
    std::shared_ptr<QVAdapterFactory> liveStickyMember(const Factories& list, double now) const;

    Factories factorys_;
    std::string url_;
    double interval_ = 0;
    double timeout_ = 0;
    uint64_t strategy_ = QVLoadBalanceStrategyRoundRobin;
    bool lazy_ = false;
    int64_t maxFailedTimes_ = 0;
    std::shared_ptr<QVHTTPHeader> HTTPHeader_;
    qv::dispatch::QueuePtr testQueue_;

    std::mutex roundRobinLock_;
    uint64_t roundRobinIndex_ = 0;

    // The group's lock: the subscription, health, the sticky window, the
    // target host and the answer lists.
    mutable std::mutex mutex_;
    qv::NotificationCenter::Token notificationObserver_ = 0;
    std::unordered_map<std::string, int64_t> failureCounts_;
    std::optional<std::string> stickyLastSelected_;
    double stickyLastSelectedTime_ = 0;
    std::optional<std::string> currentTargetHost_;
    std::vector<std::string> completeAdapterNames_;
    // Shared with completeAdapterNames_ after a round's first probe ends:
    // later answers of that round join it.
    std::shared_ptr<std::vector<std::string>> lastCompleteAdapterNames_;
    bool currentListPublished_ = false;

    // Round state on the test queue.
    double lastTestTime_ = 0;
    bool testCompleted_ = false;
    std::vector<Probe> testedAdapters_;
};
