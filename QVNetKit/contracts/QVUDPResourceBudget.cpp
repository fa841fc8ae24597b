#include "QVUDPResourceBudget.h"

#include <algorithm>

#include "QVEngineFacts.h"
#include "QVLogManager.h"

QVUDPBudgetLease::QVUDPBudgetLease(uint64_t sessions, uint64_t pendingCount, uint64_t pendingBytes,
                                   std::weak_ptr<QVUDPResourceBudget> budget)
    : sessions_(sessions),
      pendingCount_(pendingCount),
      pendingBytes_(pendingBytes),
      budget_(std::move(budget)) {}

QVUDPBudgetLease::~QVUDPBudgetLease() { invalidate(); }

void QVUDPBudgetLease::invalidate() {
    if (invalidated_.exchange(true)) return;
    if (auto budget = budget_.lock())
        budget->_returnSessions(sessions_, pendingCount_, pendingBytes_);
}

bool QVUDPBudgetLease::isInvalidated() const { return invalidated_.load(); }

QVUDPResourceBudget::QVUDPResourceBudget(std::string label)
    : label_(label.empty() ? std::string("udp") : std::move(label)) {}

const std::shared_ptr<QVUDPResourceBudget>& QVUDPResourceBudget::sharedBudget() {
    static const auto* const shared =
        new std::shared_ptr<QVUDPResourceBudget>(initWithLabel("udp.shared"));
    return *shared;
}

std::shared_ptr<QVUDPResourceBudget> QVUDPResourceBudget::initWithLabel(std::string label) {
    return std::make_shared<QVUDPResourceBudget>(std::move(label));
}

namespace {
// A non-zero maximum that the new total would exceed.
bool exceeds(uint64_t maximum, uint64_t current, uint64_t added) {
    return maximum != 0 && maximum < current + added;
}
}  // namespace

std::shared_ptr<QVUDPBudgetLease> QVUDPResourceBudget::reserveSessions(uint64_t sessions,
                                                                       uint64_t pendingCount,
                                                                       uint64_t pendingBytes,
                                                                       uint64_t* reason) {
    uint64_t refusal = QVUDPBudgetRefusalNone;
    {
        std::lock_guard lock(lock_);
        if (enforcing) {
            if (exceeds(maximumSessions, sessions_, sessions))
                refusal = QVUDPBudgetRefusalSessionLimit;
            else if (exceeds(maximumPendingCount, pendingCount_, pendingCount))
                refusal = QVUDPBudgetRefusalPendingCountLimit;
            else if (exceeds(maximumPendingBytes, pendingBytes_, pendingBytes))
                refusal = QVUDPBudgetRefusalPendingByteLimit;
        }
        if (refusal == QVUDPBudgetRefusalNone) {
            sessions_ += sessions;
            pendingCount_ += pendingCount;
            pendingBytes_ += pendingBytes;
            highWaterSessions_ = std::max(highWaterSessions_, sessions_);
            highWaterPendingBytes_ = std::max(highWaterPendingBytes_, pendingBytes_);
        } else {
            ++rejections_;
        }
    }
    if (reason) *reason = refusal;
    if (refusal != QVUDPBudgetRefusalNone) {
        QVEngineFacts::current().noteUDPBudgetRefusal(refusal);
        QVLOG(QVLogSectionUDP, QVLogLevelTrace, "UDP budget %s refused a reservation (reason=%lu)",
              label_.c_str(), static_cast<unsigned long>(refusal));
        return nullptr;
    }
    return std::make_shared<QVUDPBudgetLease>(sessions, pendingCount, pendingBytes,
                                              weak_from_this());
}

std::shared_ptr<QVUDPBudgetLease> QVUDPResourceBudget::reserveSession() {
    return reserveSessions(1, 0, 0);
}

bool QVUDPResourceBudget::reservePendingCount(uint64_t count, uint64_t bytes) {
    bool byteLimit = false;
    {
        std::lock_guard lock(lock_);
        byteLimit = enforcing && exceeds(maximumPendingBytes, pendingBytes_, bytes);
        if (!enforcing || (!byteLimit && !exceeds(maximumPendingCount, pendingCount_, count))) {
            pendingCount_ += count;
            pendingBytes_ += bytes;
            highWaterPendingBytes_ = std::max(highWaterPendingBytes_, pendingBytes_);
            return true;
        }
        ++rejections_;
    }
    QVEngineFacts::current().noteUDPBudgetRefusal(byteLimit ? QVUDPBudgetRefusalPendingByteLimit
                                                            : QVUDPBudgetRefusalPendingCountLimit);
    return false;
}

void QVUDPResourceBudget::releasePendingCount(uint64_t count, uint64_t bytes) {
    _returnSessions(0, count, bytes);
}

void QVUDPResourceBudget::_returnSessions(uint64_t sessions, uint64_t pendingCount,
                                          uint64_t pendingBytes) {
    std::lock_guard lock(lock_);
    sessions_ -= std::min(sessions_, sessions);
    pendingCount_ -= std::min(pendingCount_, pendingCount);
    pendingBytes_ -= std::min(pendingBytes_, pendingBytes);
}

uint64_t QVUDPResourceBudget::currentSessions() const {
    std::lock_guard lock(lock_);
    return sessions_;
}

uint64_t QVUDPResourceBudget::currentPendingCount() const {
    std::lock_guard lock(lock_);
    return pendingCount_;
}

uint64_t QVUDPResourceBudget::currentPendingBytes() const {
    std::lock_guard lock(lock_);
    return pendingBytes_;
}

uint64_t QVUDPResourceBudget::highWaterSessions() const {
    std::lock_guard lock(lock_);
    return highWaterSessions_;
}

uint64_t QVUDPResourceBudget::highWaterPendingBytes() const {
    std::lock_guard lock(lock_);
    return highWaterPendingBytes_;
}

uint64_t QVUDPResourceBudget::rejectionCount() const {
    std::lock_guard lock(lock_);
    return rejections_;
}

std::map<std::string, uint64_t> QVUDPResourceBudget::snapshot() const {
    std::lock_guard lock(lock_);
    return {{"sessions", sessions_},
            {"pendingCount", pendingCount_},
            {"pendingBytes", pendingBytes_},
            {"highWaterSessions", highWaterSessions_},
            {"highWaterPendingBytes", highWaterPendingBytes_},
            {"rejections", rejections_},
            {"enforcing", enforcing.load() ? 1u : 0u}};
}

void QVUDPResourceBudget::resetForTesting() {
    std::lock_guard lock(lock_);
    sessions_ = pendingCount_ = pendingBytes_ = 0;
    highWaterSessions_ = highWaterPendingBytes_ = rejections_ = 0;
}
