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

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QVProbingGroupAdapterFactory.h"

enum : uint64_t {
    QVLoadBalanceStrategyRoundRobin = 0,
    QVLoadBalanceStrategyConsistentHashing = 1,
    QVLoadBalanceStrategyStickySessions = 2,
};

class QVLoadBalanceAdapterFactory : public QVProbingGroupAdapterFactory {
public:
    // The sticky window in seconds.
    static constexpr double kStickySessionWindow = 600;

    QVLoadBalanceAdapterFactory()
        : QVProbingGroupAdapterFactory("Load-Balance", "QV.LoadBalance") {}

    // nullptr without members or without a URL. Interval and time-out in
    // seconds; `maxFailedTimes` <= 0 keeps every member healthy.
    static std::shared_ptr<QVLoadBalanceAdapterFactory> initWithFactorys(
        Factories factories, const std::string& url, int64_t interval, int64_t timeout,
        uint64_t strategy, bool lazy = false, int64_t maxFailedTimes = 0);

    uint64_t strategy() const { return strategy_; }
    // Members that answered the current round, in order of answer.
    std::vector<std::string> completeAdapterNames() const;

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

    bool udpAvailable() override { return peekFactory()->udpAvailable(); }
    std::string endpointName() override { return peekFactory()->endpointName(); }
    std::shared_ptr<QVAdapterFactory> applyFactory() override { return peekFactory(); }
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;
    void prepareForSessionHost(const std::string& host) override { setCurrentTargetHost(host); }

    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>&) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;

protected:
    std::shared_ptr<QVAdapterFactory> memberForRequest() override {
        ensureTestStarted();
        return selectFactory();
    }
    void roundStep(double now) override;

private:
    void handleAnswer(const std::shared_ptr<QVAdapterSocket>& adapter);
    void handleProbeEnd();
    std::shared_ptr<QVAdapterFactory> liveStickyMember(const Factories& list, double now) const;

    uint64_t strategy_ = QVLoadBalanceStrategyRoundRobin;

    std::mutex roundRobinLock_;
    uint64_t roundRobinIndex_ = 0;

    // Under the group's lock: the sticky window, the target host and the
    // answer lists.
    std::optional<std::string> stickyLastSelected_;
    double stickyLastSelectedTime_ = 0;
    std::optional<std::string> currentTargetHost_;
    std::vector<std::string> completeAdapterNames_;
    // The first answers of the round before; after this round's first probe
    // ends, it follows this round's answers.
    std::vector<std::string> lastCompleteAdapterNames_;
    bool currentListPublished_ = false;

    bool testCompleted_ = false;  // on the test queue
};
