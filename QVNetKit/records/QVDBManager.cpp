// Opening, replacing and closing the record database, and the buffered
// writes of connection records, UDP flow operations and report events.

#include "QVDBManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "QVDBQueue.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"

namespace {

constexpr const char* kCreateRecords =
    "CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY, process TEXT, json TEXT NOT "
    "NULL)";
constexpr const char* kCreateUDP =
    "CREATE TABLE IF NOT EXISTS udp (id INTEGER PRIMARY KEY, json TEXT NOT NULL, complete "
    "INTEGER NOT NULL, success INTEGER NOT NULL, last_time INTEGER NOT NULL)";
constexpr const char* kCreateEvents =
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, time REAL NOT "
    "NULL, type INTEGER NOT NULL, scenario TEXT, json TEXT NOT NULL)";

constexpr double kCloseBarrierSeconds = 3.0;
constexpr double kInFlightReadSeconds = 1.5;
constexpr double kFlushIntervalSeconds = 5.0;
constexpr uint64_t kUDPRecordTextLimit = QVDBManager::kTCPByteBudget - QVDBManager::kEntryOverhead;

double monotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(value));
}

std::string redactedPath(const std::string& path) {
    return QVLogManager::redactedString(path, 256);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// Runs `action` when the scope ends, also when it ends by an exception.
template <class F>
struct ScopeExit {
    F action;
    ~ScopeExit() { action(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

#define DB_LOG(level, ...) QVLOG(QVLogSectionDB, level, __VA_ARGS__)

}  // namespace

// The database queue and operation counter a transition set aside, closed
// by whoever holds them last.
struct QVDBManager::SetAside {
    std::shared_ptr<QVDBQueue> queue;
    std::shared_ptr<qv::dispatch::Group> group;
};

QVDBManager& QVDBManager::sharedInstance() {
    // Never destroyed: writers may submit until the process ends.
    static std::shared_ptr<QVDBManager>* instance = new std::shared_ptr<QVDBManager>(create());
    return **instance;
}

std::shared_ptr<QVDBManager> QVDBManager::create() {
    return std::shared_ptr<QVDBManager>(new QVDBManager());
}

std::shared_ptr<QVDBManager> QVDBManager::createWithDBPath(const std::string& path) {
    auto manager = create();
    auto queue = path.empty() ? nullptr : QVDBQueue::open(path);
    if (!queue) return manager;
    manager->_performTCPSubmissionBarrier(true, std::nullopt, [&] {
        manager->queue_ = std::move(queue);
        manager->enabled_ = true;
        manager->_startFlushTimerOnStateQueue();
    });
    return manager;
}

QVDBManager::QVDBManager()
    : bufferQueue_(QVQueueManager::createQueueWithLabel("QV.DB.Buffer.Queue")),
      databaseOperationGroup_(std::make_shared<qv::dispatch::Group>()) {}

QVDBManager::~QVDBManager() {
    if (flushTimer_) flushTimer_->cancel();
}

void QVDBManager::_performStateSync(const std::function<void()>& block) {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(bufferQueue_, block);
}

bool QVDBManager::isEnabled() const {
    std::lock_guard<std::mutex> guard(tcpSubmissionLock_);
    return acceptingTCPRecordSubmissions_;
}

bool QVDBManager::enabled() const {
    bool value = false;
    const_cast<QVDBManager*>(this)->_performStateSync([&] { value = enabled_; });
    return value;
}

void QVDBManager::setEnabled(bool enabled) {
    _performStateSync([&] { enabled_ = enabled; });
}

// ---- Opening, replacing, closing ------------------------------------------

std::shared_ptr<QVDBQueue> QVDBManager::_validatedDatabaseQueueForPath(const std::string& path) {
    if (path.empty()) {
        DB_LOG(QVLogLevelWarning, "Could not open db: empty path.");
        return nullptr;
    }
    std::string shown = redactedPath(path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        DB_LOG(QVLogLevelWarning, "Could not open db. path=%s", shown.c_str());
        if (db && sqlite3_close(db) != SQLITE_OK)
            DB_LOG(QVLogLevelWarning, "DB close fail. path=%s", shown.c_str());
        return nullptr;
    }
    bool failed = false;
    if (!qv_db_exec(db, "BEGIN")) {
        DB_LOG(QVLogLevelWarning, "Transaction start fail. path=%s", shown.c_str());
        failed = true;
    } else {
        struct Step {
            const char* sql;
            const char* failure;
        } steps[] = {{kCreateRecords, "Create records table fail. path=%s"},
                     {kCreateUDP, "Create udp table fail. path=%s"},
                     {kCreateEvents, "Create events table fail. path=%s"}};
        for (const auto& step : steps) {
            if (!qv_db_exec(db, step.sql)) {
                DB_LOG(QVLogLevelWarning, step.failure, shown.c_str());
                failed = true;
                break;
            }
        }
        if (!failed && !qv_db_exec(db, "COMMIT")) {
            DB_LOG(QVLogLevelWarning, "Commit table fail. path=%s", shown.c_str());
            failed = true;
        }
        if (failed && !sqlite3_get_autocommit(db) && !qv_db_exec(db, "ROLLBACK"))
            DB_LOG(QVLogLevelWarning, "Rollback table creation fail. path=%s", shown.c_str());
    }
    if (sqlite3_close(db) != SQLITE_OK) {
        DB_LOG(QVLogLevelWarning, "DB close fail. path=%s", shown.c_str());
        sqlite3_close_v2(db);
        return nullptr;
    }
    if (failed) return nullptr;
    auto queue = QVDBQueue::open(path);
    if (!queue)
        DB_LOG(QVLogLevelWarning, "Could not create database queue. path=%s", shown.c_str());
    return queue;
}

bool QVDBManager::_performTCPSubmissionBarrier(bool accepting, std::optional<double> timeoutSeconds,
                                               std::function<void()> stateBlock) {
    if (QVQueueManager::isCurrentQueue(bufferQueue_)) {
        {
            std::lock_guard<std::mutex> guard(tcpSubmissionLock_);
            acceptingTCPRecordSubmissions_ = accepting;
        }
        stateBlock();
        return true;
    }
    auto done = std::make_shared<qv::dispatch::Semaphore>(0);
    {
        // Every record admitted before this point lies on the queue ahead of
        // the state step; every later one sees the new flag.
        std::lock_guard<std::mutex> guard(tcpSubmissionLock_);
        acceptingTCPRecordSubmissions_ = accepting;
        bufferQueue_->async([stateBlock = std::move(stateBlock), done] {
            ScopeExit signal{[&] { done->signal(); }};
            stateBlock();
        });
    }
    return done->wait(timeoutSeconds ? seconds(*timeoutSeconds) : qv::dispatch::Duration::max());
}

void QVDBManager::_migrateAndLog(const char* tcpMessage, const char* udpMessage) {
    if (!_flushTCPRecordsOnStateQueueForce(true)) DB_LOG(QVLogLevelWarning, "%s", tcpMessage);
    if (!_flushUDPOpsOnStateQueueForce(true)) DB_LOG(QVLogLevelWarning, "%s", udpMessage);
}

void QVDBManager::createDBWithPath(const std::string& path) {
    auto queue = _validatedDatabaseQueueForPath(path);
    if (!queue) return;
    auto aside = std::make_shared<SetAside>();
    auto self = shared_from_this();
    _performTCPSubmissionBarrier(true, std::nullopt, [self, aside, queue] {
        self->_migrateAndLog(
            "Current DB could not persist pending tunnel records; migrating them to the "
            "replacement DB.",
            "Current DB could not persist pending UDP tunnel ops; migrating them to the "
            "replacement DB.");
        aside->queue = std::move(self->queue_);
        aside->group = std::move(self->databaseOperationGroup_);
        ++self->generation_;
        self->_stopFlushTimerOnStateQueue();
        self->queue_ = queue;
        self->databaseOperationGroup_ = std::make_shared<qv::dispatch::Group>();
        self->enabled_ = true;
        self->consecutiveFlushFailures_ = 0;
        self->nextFlushRetryTime_ = 0;
        self->pendingTCPWritesSuspended_ = false;
        self->_startFlushTimerOnStateQueue();
        self->_migrateAndLog(
            "Replacement DB could not persist migrated tunnel records; retaining them for retry.",
            "Replacement DB could not persist migrated UDP tunnel ops; retaining them for "
            "retry.");
    });
    if (aside->queue) _closeQueue(std::move(aside->queue), std::move(aside->group));
}

void QVDBManager::createDBWithFolderPath(const std::string& folder) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    createDBWithPath(path + "record.db");
}

void QVDBManager::cleanAll() {
    auto aside = std::make_shared<SetAside>();
    auto self = shared_from_this();
    bool finished = _performTCPSubmissionBarrier(false, kCloseBarrierSeconds, [self, aside] {
        self->_migrateAndLog(
            "Closing the DB with bounded tunnel records still pending; they will migrate to the "
            "next DB.",
            "Closing the DB with bounded UDP tunnel ops still pending; they will migrate to the "
            "next DB.");
        ++self->generation_;
        self->_stopFlushTimerOnStateQueue();
        aside->queue = std::move(self->queue_);
        aside->group = std::move(self->databaseOperationGroup_);
        self->enabled_ = false;
        self->queue_.reset();
        self->databaseOperationGroup_ = std::make_shared<qv::dispatch::Group>();
    });
    if (!finished) {
        // The state step still runs when the buffer queue reaches it; the
        // connection it sets aside closes when its last owner lets it go.
        DB_LOG(QVLogLevelWarning,
               "DB cleanAll exceeded its bounded window (SQLite/disk wedged); returning to keep "
               "NE stop inside the reclaim deadline — the journal recovers on the next open.");
        return;
    }
    if (aside->queue) _closeQueue(std::move(aside->queue), std::move(aside->group));
}

void QVDBManager::_closeQueue(std::shared_ptr<QVDBQueue> queue,
                              std::shared_ptr<qv::dispatch::Group> group) {
    if (!queue) return;
    if (!group || group->wait(seconds(kInFlightReadSeconds))) {
        queue->close();
        return;
    }
    DB_LOG(QVLogLevelWarning,
           "DB operations still in flight at close; deferring close until they finish.");
    group->notify(qv::dispatch::Queue::global(), [queue] { queue->close(); });
}

bool QVDBManager::_performDatabaseBlock(const std::function<void(QVDBQueue&)>& block) {
    std::shared_ptr<QVDBQueue> queue;
    std::shared_ptr<qv::dispatch::Group> group;
    _performStateSync([&] {
        if (enabled_ && queue_) {
            queue = queue_;
            group = databaseOperationGroup_;
            group->enter();
        }
    });
    if (!queue) return false;
    ScopeExit leave{[&] { group->leave(); }};
    block(*queue);
    return true;
}

void QVDBManager::_startFlushTimerOnStateQueue() {
    if (flushTimer_ || !enabled_ || !queue_) return;
    auto timer = qv::dispatch::TimerSource::create(bufferQueue_);
    if (!timer) return;
    std::weak_ptr<QVDBManager> weak = weak_from_this();
    uint64_t generation = generation_;
    timer->setTimer(seconds(kFlushIntervalSeconds), seconds(kFlushIntervalSeconds), seconds(1));
    timer->setEventHandler([weak, generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->_flushTCPRecordsOnStateQueueForce(false);
        self->_flushUDPOpsOnStateQueueForce(false);
    });
    timer->resume();
    flushTimer_ = std::move(timer);
}

void QVDBManager::_stopFlushTimerOnStateQueue() {
    if (!flushTimer_) return;
    flushTimer_->cancel();
    flushTimer_.reset();
}

// ---- Connection records ---------------------------------------------------

void QVDBManager::writeCloseTunnelInfo(std::string_view json, int64_t id,
                                       std::string_view process) {
    if (!isEnabled()) {
        DB_LOG(QVLogLevelVerbose, "Write fail due to not enabled.");
        return;
    }
    TCPSubmission submission{id, std::string(process), std::string(json), 0};
    submission.bytes = saturatingAdd(
        saturatingAdd(submission.process.size(), submission.json.size()), kEntryOverhead);
    bool tooBig = submission.bytes > kTCPByteBudget;
    uint64_t dropped = 0, reservedCount = 0, reservedBytes = 0;
    bool scheduleFlush = false;
    {
        std::lock_guard<std::mutex> guard(tcpSubmissionLock_);
        if (!acceptingTCPRecordSubmissions_) {
            dropped = std::numeric_limits<uint64_t>::max();  // closed meanwhile
        } else {
            uint64_t left = reservedTCPRecordBytes_ > kTCPByteBudget
                                ? 0
                                : kTCPByteBudget - reservedTCPRecordBytes_;
            bool countExhausted = reservedTCPRecordCount_ >= kTCPRecordLimit;
            if (tooBig || countExhausted || submission.bytes > left) {
                dropped = ++droppedTCPSubmissionCount_;
                reservedCount = reservedTCPRecordCount_;
                reservedBytes = reservedTCPRecordBytes_;
                if (!tooBig && !tcpSubmissionFlushScheduled_) {
                    tcpSubmissionFlushScheduled_ = true;
                    scheduleFlush = true;
                }
            } else {
                ++reservedTCPRecordCount_;
                reservedTCPRecordBytes_ += submission.bytes;
                ++queuedTCPSubmissionCount_;
                queuedTCPSubmissionBytes_ += submission.bytes;
                bufferQueue_->async(
                    [self = shared_from_this(), submission = std::move(submission)]() mutable {
                        self->_takeInTCPRecordOnStateQueue(std::move(submission));
                    });
            }
            if (scheduleFlush) {
                bufferQueue_->async([self = shared_from_this()] {
                    ScopeExit clear{[&] {
                        std::lock_guard<std::mutex> inner(self->tcpSubmissionLock_);
                        self->tcpSubmissionFlushScheduled_ = false;
                    }};
                    self->_flushTCPRecordsOnStateQueueForce(false);
                });
            }
        }
    }
    if (dropped == std::numeric_limits<uint64_t>::max()) {
        DB_LOG(QVLogLevelVerbose, "Write fail due to not enabled.");
    } else if (dropped > 0 && (dropped == 1 || tooBig || dropped % 100 == 0)) {
        DB_LOG(QVLogLevelWarning,
               "Dropping tunnel record before DB queue admission (%s); record=%llu byte(s), "
               "retained=%llu record(s)/%llu byte(s), dropped=%llu.",
               tooBig ? "record exceeds the total pending byte budget"
                      : "total pending record budget is exhausted",
               (unsigned long long)submission.bytes, (unsigned long long)reservedCount,
               (unsigned long long)reservedBytes, (unsigned long long)dropped);
    }
}

void QVDBManager::_takeInTCPRecordOnStateQueue(TCPSubmission submission) {
    uint64_t bytes = submission.bytes;
    bool retained = false;
    ScopeExit finish{[&] { _finishQueuedTCPSubmissionBytes(bytes, retained); }};
    if (!enabled_ || !queue_) {
        DB_LOG(QVLogLevelVerbose, "Write fail due to not enabled.");
        return;
    }
    if (pendingTCPWritesSuspended_) {
        _dropTCPRecordOnStateQueueWithReason("writes are suspended after persistence failures");
        return;
    }
    pendingTCPRecords_.push_back(std::move(submission));
    pendingTCPRecordBytes_ += bytes;
    retained = true;
    if (pendingTCPRecords_.size() >= kFlushItemCount) _flushTCPRecordsOnStateQueueForce(false);
}

void QVDBManager::_finishQueuedTCPSubmissionBytes(uint64_t bytes, bool retained) {
    bool inconsistent = false;
    {
        std::lock_guard<std::mutex> guard(tcpSubmissionLock_);
        auto subtract = [&](uint64_t& counter, uint64_t amount) {
            if (counter == 0 || counter < amount) {
                inconsistent = true;
            } else {
                counter -= amount;
            }
        };
        subtract(queuedTCPSubmissionCount_, 1);
        subtract(queuedTCPSubmissionBytes_, bytes);
        if (!retained) {
            subtract(reservedTCPRecordCount_, 1);
            subtract(reservedTCPRecordBytes_, bytes);
        }
    }
    if (inconsistent)
        DB_LOG(QVLogLevelWarning, "DB tunnel-record submission accounting was inconsistent");
}

void QVDBManager::_releaseReservedTCPRecordsCount(uint64_t count, uint64_t bytes) {
    bool inconsistent = false;
    {
        std::lock_guard<std::mutex> guard(tcpSubmissionLock_);
        if (reservedTCPRecordCount_ < count) {
            inconsistent = true;
        } else {
            reservedTCPRecordCount_ -= count;
        }
        if (reservedTCPRecordBytes_ < bytes) {
            inconsistent = true;
        } else {
            reservedTCPRecordBytes_ -= bytes;
        }
    }
    if (inconsistent)
        DB_LOG(QVLogLevelWarning, "DB retained tunnel-record accounting was inconsistent");
}

void QVDBManager::_dropTCPRecordOnStateQueueWithReason(const char* reason) {
    ++droppedTCPRecordCount_;
    if (droppedTCPRecordCount_ == 1 || droppedTCPRecordCount_ % 100 == 0)
        DB_LOG(QVLogLevelWarning,
               "Dropping new tunnel record (%s); pending=%llu record(s)/%llu byte(s), "
               "dropped=%llu.",
               reason, (unsigned long long)pendingTCPRecords_.size(),
               (unsigned long long)pendingTCPRecordBytes_,
               (unsigned long long)droppedTCPRecordCount_);
}

bool QVDBManager::_flushTCPRecordsOnStateQueueForce(bool force) {
    if (pendingTCPRecords_.empty()) return true;
    if (!enabled_ || !queue_) return false;
    if (!force && nextFlushRetryTime_ > 0 && monotonicNow() < nextFlushRetryTime_) return false;

    const size_t batch = pendingTCPRecords_.size();
    const std::string shown = redactedPath(queue_->path());
    bool succeeded = false;
    uint64_t duplicates = 0;
    queue_->inDatabase([&](sqlite3* db) {
        if (!qv_db_exec(db, "BEGIN")) {
            DB_LOG(QVLogLevelWarning, "Batch insert transaction start fail. path=%s",
                   shown.c_str());
            return;
        }
        bool statementsOK = true;
        {
            QVDBStatement insert(
                db, "INSERT OR IGNORE INTO records (id, process, json) VALUES (?, ?, ?)");
            // In id order: rows then land at the table's end instead of splitting
            // pages in its middle. Stable, so of two equal ids the first wins.
            std::vector<size_t> order(batch);
            for (size_t i = 0; i < batch; ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return pendingTCPRecords_[a].id < pendingTCPRecords_[b].id;
            });
            for (size_t i = 0; i < batch && statementsOK; ++i) {
                const auto& entry = pendingTCPRecords_[order[i]];
                statementsOK = insert.bind({entry.id, std::string_view(entry.process),
                                            std::string_view(entry.json)}) &&
                               insert.step() == SQLITE_DONE;
                if (statementsOK && sqlite3_changes(db) == 0) ++duplicates;
                insert.reset();
            }
        }
        if (!statementsOK) {
            DB_LOG(QVLogLevelWarning, "Batch insert tunnel data fail. path=%s", shown.c_str());
            if (!sqlite3_get_autocommit(db) && !qv_db_exec(db, "ROLLBACK"))
                DB_LOG(QVLogLevelWarning, "Batch insert rollback fail. path=%s", shown.c_str());
            return;
        }
        if (!qv_db_exec(db, "COMMIT")) {
            DB_LOG(QVLogLevelWarning, "Batch insert commit fail. path=%s", shown.c_str());
            if (!sqlite3_get_autocommit(db) && !qv_db_exec(db, "ROLLBACK"))
                DB_LOG(QVLogLevelWarning,
                       "Batch insert rollback after commit failure fail. path=%s", shown.c_str());
            return;
        }
        succeeded = true;
    });
    if (!succeeded) {
        _recordTCPFlushFailureOnStateQueue();
        return false;
    }
    if (duplicates > 0)
        DB_LOG(QVLogLevelWarning, "Ignored %llu duplicate tunnel record(s).",
               (unsigned long long)duplicates);
    pendingTCPRecords_.erase(pendingTCPRecords_.begin(),
                             pendingTCPRecords_.begin() + static_cast<ptrdiff_t>(batch));
    uint64_t bytes = pendingTCPRecordBytes_;
    pendingTCPRecordBytes_ = 0;
    _releaseReservedTCPRecordsCount(batch, bytes);
    consecutiveFlushFailures_ = 0;
    nextFlushRetryTime_ = 0;
    pendingTCPWritesSuspended_ = false;
    if (droppedTCPRecordCount_ != 0) {
        DB_LOG(QVLogLevelWarning,
               "Tunnel record persistence recovered after dropping %llu new record(s).",
               (unsigned long long)droppedTCPRecordCount_);
        droppedTCPRecordCount_ = 0;
    }
    return true;
}

void QVDBManager::_recordTCPFlushFailureOnStateQueue() {
    uint64_t n = ++consecutiveFlushFailures_;
    double delay = std::min(std::pow(2.0, static_cast<double>(std::min<uint64_t>(n - 1, 6))), 60.0);
    nextFlushRetryTime_ = monotonicNow() + delay;
    if (n >= 3) pendingTCPWritesSuspended_ = true;
    DB_LOG(QVLogLevelWarning,
           "Tunnel record flush failed %llu time(s); retaining %llu record(s), %llu byte(s), "
           "retrying in %.0fs%s.",
           (unsigned long long)n, (unsigned long long)pendingTCPRecords_.size(),
           (unsigned long long)pendingTCPRecordBytes_, delay,
           pendingTCPWritesSuspended_ ? " and suspending new records" : "");
}

QVDBManager::TCPSubmissionSnapshot QVDBManager::_tcpSubmissionSnapshotForTesting() const {
    std::lock_guard<std::mutex> guard(tcpSubmissionLock_);
    return {queuedTCPSubmissionCount_, queuedTCPSubmissionBytes_, reservedTCPRecordCount_,
            reservedTCPRecordBytes_, droppedTCPSubmissionCount_};
}

QVDBManager::PendingSnapshot QVDBManager::_pendingSnapshotForTesting() {
    PendingSnapshot snapshot;
    _performStateSync([&] {
        snapshot = {pendingTCPRecords_.size(),  pendingTCPRecordBytes_,
                    pendingUDPOps_.size(),      pendingUDPOpBytes_,
                    droppedUDPOpCount_,         consecutiveFlushFailures_,
                    pendingTCPWritesSuspended_, generation_};
    });
    return snapshot;
}

void QVDBManager::_flushForTesting() {
    _performStateSync([&] {
        _flushTCPRecordsOnStateQueueForce(false);
        _flushUDPOpsOnStateQueueForce(false);
    });
}

// ---- UDP flow operations --------------------------------------------------

void QVDBManager::writeUDPTunnelInfo(std::string_view json, int64_t id, bool complete,
                                     bool success) {
    if (json.size() >= kUDPRecordTextLimit + 1) {
        DB_LOG(QVLogLevelWarning,
               "Dropping UDP tunnel record %lld because it exceeds the %llu-byte record budget.",
               (long long)id, (unsigned long long)kTCPByteBudget);
        return;
    }
    double time = QVTimerManager::sharedInstance().time();
    std::weak_ptr<QVDBManager> weak = weak_from_this();
    bufferQueue_->async([weak, id, json = std::string(json), complete, success, time]() mutable {
        if (auto self = weak.lock())
            self->_enqueueUDPOpOnStateQueue(id, std::move(json), complete, success, time);
    });
}

void QVDBManager::updateUDPTunnelId(int64_t id, bool complete, bool success) {
    double time = QVTimerManager::sharedInstance().time();
    std::weak_ptr<QVDBManager> weak = weak_from_this();
    bufferQueue_->async([weak, id, complete, success, time] {
        if (auto self = weak.lock())
            self->_enqueueUDPOpOnStateQueue(id, std::nullopt, complete, success, time);
    });
}

void QVDBManager::_enqueueUDPOpOnStateQueue(int64_t id, std::optional<std::string> json,
                                            bool complete, bool success, double time) {
    if (!enabled_ || !queue_) {
        DB_LOG(QVLogLevelVerbose, "Write fail due to not enabled.");
        return;
    }
    auto left = [&] {
        return pendingUDPOpBytes_ > kUDPByteBudget ? 0 : kUDPByteBudget - pendingUDPOpBytes_;
    };
    auto pending = pendingUDPOpByID_.find(id);
    if (pending != pendingUDPOpByID_.end()) {
        UDPOp& op = *pending->second;
        if (json && op.json) {
            DB_LOG(QVLogLevelTrace, "Duplicate UDP tunnel insert %lld ignored (first record wins).",
                   (long long)id);
            return;
        }
        if (json) {
            uint64_t cost = json->size();
            if (cost > left()) {
                ++droppedUDPOpCount_;
                if (droppedUDPOpCount_ == 1 || droppedUDPOpCount_ % 100 == 0)
                    DB_LOG(QVLogLevelWarning,
                           "Dropping UDP tunnel record body id=%lld (pending byte budget "
                           "exhausted: %llu byte(s), dropped=%llu).",
                           (long long)id, (unsigned long long)pendingUDPOpBytes_,
                           (unsigned long long)droppedUDPOpCount_);
            } else {
                op.json = std::move(json);
                pendingUDPOpBytes_ += cost;
            }
        }
        op.complete = complete;
        op.success = success;
        op.time = time;
        return;
    }
    uint64_t cost = kEntryOverhead + (json ? json->size() : 0);
    if (pendingUDPOps_.size() >= kUDPOpLimit || cost > left()) {
        ++droppedUDPOpCount_;
        if (droppedUDPOpCount_ == 1 || droppedUDPOpCount_ % 100 == 0)
            DB_LOG(QVLogLevelWarning,
                   "Dropping UDP tunnel op id=%lld (pending budget exhausted: %llu op(s)/%llu "
                   "byte(s), dropped=%llu).",
                   (long long)id, (unsigned long long)pendingUDPOps_.size(),
                   (unsigned long long)pendingUDPOpBytes_, (unsigned long long)droppedUDPOpCount_);
        return;
    }
    pendingUDPOps_.push_back(UDPOp{id, std::move(json), complete, success, time});
    pendingUDPOpByID_[id] = &pendingUDPOps_.back();
    pendingUDPOpBytes_ += cost;
    if (pendingUDPOps_.size() >= kFlushItemCount) _flushUDPOpsOnStateQueueForce(false);
}

bool QVDBManager::_flushUDPOpsOnStateQueueForce(bool force) {
    if (pendingUDPOps_.empty()) return true;
    if (!enabled_ || !queue_) return false;
    if (!force && nextUDPFlushRetryTime_ > 0 && monotonicNow() < nextUDPFlushRetryTime_)
        return false;

    const size_t batch = pendingUDPOps_.size();
    const std::string shown = redactedPath(queue_->path());
    bool succeeded = false;
    queue_->inDatabase([&](sqlite3* db) {
        if (!qv_db_exec(db, "BEGIN")) {
            DB_LOG(QVLogLevelWarning, "UDP batch transaction start fail. path=%s", shown.c_str());
            return;
        }
        bool statementsOK = true;
        {
            QVDBStatement insert(db,
                                 "INSERT OR IGNORE INTO udp (id, json, complete, success, "
                                 "last_time) VALUES (?, ?, ?, ?, ?)");
            QVDBStatement update(db,
                                 "UPDATE udp set complete=?, success=?, last_time=? WHERE id=?");
            for (size_t i = 0; i < batch; ++i) {
                const UDPOp& op = pendingUDPOps_[i];
                int64_t complete = op.complete ? 1 : 0;
                int64_t success = op.success ? 1 : 0;
                // last_time is bound as a floating number; readers take it
                // back as an integer.
                bool ok = op.json ? insert.bind({op.id, std::string_view(*op.json), complete,
                                                 success, op.time}) &&
                                        insert.step() == SQLITE_DONE
                                  : update.bind({complete, success, op.time, op.id}) &&
                                        update.step() == SQLITE_DONE;
                insert.reset();
                update.reset();
                if (!ok) {
                    DB_LOG(QVLogLevelWarning, "UDP batch statement fail. id=%lld path=%s",
                           (long long)op.id, shown.c_str());
                    statementsOK = false;
                    break;
                }
            }
        }
        if (!statementsOK) {
            if (!sqlite3_get_autocommit(db) && !qv_db_exec(db, "ROLLBACK"))
                DB_LOG(QVLogLevelWarning, "UDP batch rollback fail. path=%s", shown.c_str());
            return;
        }
        if (!qv_db_exec(db, "COMMIT")) {
            DB_LOG(QVLogLevelWarning, "UDP batch commit fail. path=%s", shown.c_str());
            if (!sqlite3_get_autocommit(db) && !qv_db_exec(db, "ROLLBACK"))
                DB_LOG(QVLogLevelWarning, "UDP batch rollback after commit failure fail. path=%s",
                       shown.c_str());
            return;
        }
        succeeded = true;
    });
    if (!succeeded) {
        nextUDPFlushRetryTime_ = monotonicNow() + 1.0;
        return false;
    }
    nextUDPFlushRetryTime_ = 0;
    pendingUDPOps_.erase(pendingUDPOps_.begin(),
                         pendingUDPOps_.begin() + static_cast<ptrdiff_t>(batch));
    pendingUDPOpByID_.clear();
    pendingUDPOpBytes_ = 0;
    for (auto& op : pendingUDPOps_) {
        pendingUDPOpByID_[op.id] = &op;
        pendingUDPOpBytes_ += kEntryOverhead + (op.json ? op.json->size() : 0);
    }
    return true;
}

// ---- Report events --------------------------------------------------------

void QVDBManager::writeReportEventJSON(std::string_view json, double time, int64_t type,
                                       std::string_view scenario) {
    if (json.empty()) return;
    bufferQueue_->async([self = shared_from_this(), json = std::string(json), time, type,
                         scenario = std::string(scenario)] {
        self->_writeReportEventOnStateQueue(json, time, type, scenario);
    });
}

void QVDBManager::_writeReportEventOnStateQueue(const std::string& json, double time, int64_t type,
                                                const std::string& scenario) {
    if (!enabled_ || !queue_) return;
    const std::string shown = redactedPath(queue_->path());
    queue_->inDatabase([&](sqlite3* db) {
        QVDBStatement insert(db,
                             "INSERT INTO events (time, type, scenario, json) VALUES (?, ?, ?, ?)");
        QVDBStatement::Value scenarioValue = nullptr;
        if (!scenario.empty()) scenarioValue = std::string_view(scenario);
        if (!insert.bind({time, type, scenarioValue, std::string_view(json)}) ||
            insert.step() != SQLITE_DONE) {
            DB_LOG(QVLogLevelWarning, "Report event insert fail. path=%s", shown.c_str());
            return;
        }
        // Ids only grow and rows leave only from the low end, so this keeps
        // the newest rows.
        QVDBStatement trim(db, "DELETE FROM events WHERE id <= (SELECT MAX(id) FROM events) - ?");
        if (!trim.bind({kEventRowLimit}) || trim.step() != SQLITE_DONE)
            DB_LOG(QVLogLevelVerbose,
                   "Report event trim fail; the table keeps more rows than intended.");
    });
}
