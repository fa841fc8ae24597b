#pragma once
// The process-wide accounting of UDP work: live flow sessions, and datagrams
// that adapters have accepted but not yet sent (with their bytes). A budget
// keeps the three running totals of one named pool, with optional maxima
// enforced only while `enforcing` is on; a lease is one granted session
// reservation that gives its amounts back exactly once.
//
// The engine's shared budget "udp.shared" never enforces, so in the running
// engine it only counts; its snapshot is part of the engine health report.
// Refusals are reported through the engine facts (QVEngineFacts.h); the
// engine counts them in its health ledger ("udp-flow/count-limit",
// "udp-pending/count-limit", "udp-pending/byte-limit").

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QVUDPResourceBudget;

// Why a reservation was refused.
enum : uint64_t {
    QVUDPBudgetRefusalNone = 0,
    QVUDPBudgetRefusalSessionLimit = 1,
    QVUDPBudgetRefusalPendingCountLimit = 2,
    QVUDPBudgetRefusalPendingByteLimit = 3,
};

class QVUDPBudgetLease {
public:
    QVUDPBudgetLease(uint64_t sessions, uint64_t pendingCount, uint64_t pendingBytes,
                     std::weak_ptr<QVUDPResourceBudget> budget);
    QVUDPBudgetLease(const QVUDPBudgetLease&) = delete;
    QVUDPBudgetLease& operator=(const QVUDPBudgetLease&) = delete;
    // Destroying a lease invalidates it.
    ~QVUDPBudgetLease();

    // Gives the amounts back once; later calls do nothing.
    void invalidate();
    bool isInvalidated() const;
    uint64_t sessions() const { return sessions_; }
    uint64_t pendingCount() const { return pendingCount_; }
    uint64_t pendingBytes() const { return pendingBytes_; }
    std::shared_ptr<QVUDPResourceBudget> budget() const { return budget_.lock(); }

private:
    const uint64_t sessions_;
    const uint64_t pendingCount_;
    const uint64_t pendingBytes_;
    const std::weak_ptr<QVUDPResourceBudget> budget_;
    std::atomic<bool> invalidated_{false};
};

class QVUDPResourceBudget : public std::enable_shared_from_this<QVUDPResourceBudget> {
public:
    // The per-adapter limits of queued unsent datagrams.
    static constexpr uint64_t defaultPendingRecordCount = 1024;
    static constexpr uint64_t defaultPendingRecordBytes = 4194304;

    // "udp.shared", made on first use and kept for the process.
    static const std::shared_ptr<QVUDPResourceBudget>& sharedBudget();
    // Zero counters, not enforcing, no maxima; "udp" for an empty label.
    static std::shared_ptr<QVUDPResourceBudget> initWithLabel(std::string label);

    // A lease holding the three amounts, or null when refused (the reason,
    // when asked for, tells which limit).
    std::shared_ptr<QVUDPBudgetLease> reserveSessions(uint64_t sessions, uint64_t pendingCount,
                                                      uint64_t pendingBytes,
                                                      uint64_t* reason = nullptr);
    std::shared_ptr<QVUDPBudgetLease> reserveSession();
    // Adds pending amounts without a lease; the caller gives them back with
    // `releasePendingCount`.
    bool reservePendingCount(uint64_t count, uint64_t bytes);
    void releasePendingCount(uint64_t count, uint64_t bytes);
    // Subtracts, stopping at 0.
    void _returnSessions(uint64_t sessions, uint64_t pendingCount, uint64_t pendingBytes);

    uint64_t currentSessions() const;
    uint64_t currentPendingCount() const;
    uint64_t currentPendingBytes() const;
    uint64_t highWaterSessions() const;
    uint64_t highWaterPendingBytes() const;
    uint64_t rejectionCount() const;
    // "sessions", "pendingCount", "pendingBytes", "highWaterSessions",
    // "highWaterPendingBytes", "rejections" and "enforcing" (1 or 0), read
    // in one step.
    std::map<std::string, uint64_t> snapshot() const;
    // Zeroes the counters and marks; `enforcing` and the maxima stay.
    void resetForTesting();

    const std::string& label() const { return label_; }
    std::atomic<bool> enforcing{false};
    std::atomic<uint64_t> maximumSessions{0};      // 0: no limit
    std::atomic<uint64_t> maximumPendingCount{0};  // 0: no limit
    std::atomic<uint64_t> maximumPendingBytes{0};  // 0: no limit

    explicit QVUDPResourceBudget(std::string label);

private:
    std::string label_;
    mutable std::mutex lock_;
    uint64_t sessions_ = 0;
    uint64_t pendingCount_ = 0;
    uint64_t pendingBytes_ = 0;
    uint64_t highWaterSessions_ = 0;
    uint64_t highWaterPendingBytes_ = 0;
    uint64_t rejections_ = 0;
};
