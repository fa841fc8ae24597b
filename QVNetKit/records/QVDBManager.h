#pragma once
// The record database: one SQLite file per engine run holding the record of
// every closed TCP connection (`records`), every UDP flow with its final
// state (`udp`) and the newest 2000 report events (`events`).
//
// Writers never touch SQLite on their own threads. Connection records and
// UDP flow operations go into two bounded buffers on the buffer queue
// "QV.DB.Buffer.Queue" and are written in one transaction per flush (at 50
// items, every 5 s, and early after a refused record); a failing disk makes
// the manager retry with back-off and refuse new records instead of growing
// or blocking. Readers run bounded, paged queries synchronously on their own
// thread: at most 1000 rows and 4 MiB of text per page.
//
// The run manager opens each run's file with `createDBWithPath` and closes it
// with `cleanAll`, which is bounded (3 s for the state change, 1.5 s for
// reads in flight) so an engine stop never hangs on a wedged disk. What one
// database could not take is written into the next.
//
// Waits run one way only: the buffer queue waits for the database
// connection; readers wait briefly for the buffer queue and then for the
// connection. Query callbacks must not run queries themselves.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVLogManager.h"

class QVDBQueue;

// One row of a query result.
struct QVDBObject {
    int64_t id_ = 0;        // 0 in process pages
    std::string json;       // the row's JSON text; the process name in process pages
    bool complete = false;  // UDP rows only
    bool success = false;   // UDP rows only
    int64_t last_time = 0;  // UDP rows only: engine-clock seconds of the last write
};

// A page of connection records.
struct QVDBPageResult {
    std::vector<QVDBObject> objects;
    bool hasMore = false;
    int64_t nextCursor = 0;  // where the next page starts; 0 without more
};

// A page of process names.
struct QVDBProcessPageResult {
    std::vector<QVDBObject> objects;
    bool hasMore = false;
    std::optional<std::string> nextCursor;  // the page's last name when there is more
};

// Callbacks run on the caller's thread before the query returns (events:
// on the buffer queue). The result is none when `success` is false.
using QVDBPageCompleteBlock = std::function<void(std::optional<QVDBPageResult>, bool success)>;
using QVDBProcessPageCompleteBlock =
    std::function<void(std::optional<QVDBProcessPageResult>, bool success)>;
using QVDBListCompleteBlock =
    std::function<void(std::optional<std::vector<QVDBObject>>, bool success)>;
using QVDBEventsCompleteBlock = std::function<void(std::vector<std::string>, bool success)>;

class QVDBManager : public QVLogProtocol, public std::enable_shared_from_this<QVDBManager> {
public:
    // Budgets.
    static constexpr uint64_t kPageRowLimit = 1000;
    static constexpr uint64_t kPageByteBudget = 4194304;
    static constexpr uint64_t kEntryOverhead = 128;
    static constexpr uint64_t kTCPRecordLimit = 1000;
    static constexpr uint64_t kTCPByteBudget = 4194304;
    static constexpr uint64_t kUDPOpLimit = 1000;
    static constexpr uint64_t kUDPByteBudget = 2097152;
    static constexpr uint64_t kFlushItemCount = 50;
    static constexpr int64_t kEventRowLimit = 2000;

    // The engine's one manager, closed until `createDBWithPath`.
    static QVDBManager& sharedInstance();
    // A separate closed manager (tests and tools).
    static std::shared_ptr<QVDBManager> create();
    // A separate manager opened on the path without the validation step;
    // closed when the file cannot be opened.
    static std::shared_ptr<QVDBManager> createWithDBPath(const std::string& path);

    ~QVDBManager() override;
    int64_t logSection() const override { return QVLogSectionDB; }

    // Opens the database at the path (creating its tables), or replaces the
    // open one with it, and moves pending writes into it. Synchronous; a
    // failure leaves the manager as it was.
    void createDBWithPath(const std::string& path);
    // The same for "record.db" in the folder.
    void createDBWithFolderPath(const std::string& folder);
    // Closes within a bounded time, keeping pending writes for the next file.
    void cleanAll();

    // Whether connection records are admitted now; writers ask first.
    bool isEnabled() const;
    // The plain open flag.
    bool enabled() const;
    void setEnabled(bool enabled);

    // ---- Writes: any thread, return at once, never report failure -------
    // A closed connection's record (JSON text, record id, process name).
    void writeCloseTunnelInfo(std::string_view json, int64_t id, std::string_view process);
    // The insert of a UDP flow's row, and later updates of its flags.
    void writeUDPTunnelInfo(std::string_view json, int64_t id, bool complete, bool success);
    void updateUDPTunnelId(int64_t id, bool complete, bool success);
    // One report event (time in seconds since 1970; scenario empty for NULL).
    void writeReportEventJSON(std::string_view json, double time, int64_t type,
                              std::string_view scenario);

    // ---- Paged queries of connection records ----------------------------
    // A process of none matches every record; the empty text matches the
    // records without a process.
    using Process = std::optional<std::string>;
    // from <= id <= to, ascending; nextCursor is the first id left out.
    void fetchInfoPageFrom(int64_t from, int64_t to, int64_t count, const Process& process,
                           const QVDBPageCompleteBlock& complete);
    // id > after, ascending; nextCursor is the page's last id.
    void fetchInfoPageAfter(int64_t after, int64_t count, const Process& process,
                            const QVDBPageCompleteBlock& complete);
    // after < id (< before), newest first; nextCursor is the page's last id.
    void fetchInfoPageAfter(int64_t after, std::optional<int64_t> before, int64_t count,
                            const Process& process, const QVDBPageCompleteBlock& complete);
    // id < before (when given), newest first; nextCursor is the page's last id.
    void fetchLastInfoPageBefore(std::optional<int64_t> before, int64_t count,
                                 const Process& process, const QVDBPageCompleteBlock& complete);
    // Distinct non-empty process names after `after`, ascending.
    void fetchProcessPageAfter(const std::optional<std::string>& after, int64_t count,
                               const QVDBProcessPageCompleteBlock& complete);

    // ---- One bounded page as a list; success only when nothing was cut --
    void fetchAllInfosComplete(const QVDBListCompleteBlock& complete);
    // from <= id <= to, ascending.
    void fetchInfosFromTo(int64_t from, int64_t to, const QVDBListCompleteBlock& complete);
    void fetchInfosFromTo(int64_t from, int64_t to, const Process& process,
                          const QVDBListCompleteBlock& complete);
    // The newest `count`, newest first.
    void fetchLastInfosCount(int64_t count, const QVDBListCompleteBlock& complete);
    void fetchLastInfosCount(int64_t count, const Process& process,
                             const QVDBListCompleteBlock& complete);
    // id > from, ascending, at most `count`.
    void fetchInfosFromCount(int64_t from, int64_t count, const QVDBListCompleteBlock& complete);
    void fetchInfosFromCount(int64_t from, int64_t count, const Process& process,
                             const QVDBListCompleteBlock& complete);
    // id > from, newest first.
    void fetchInfosFrom(int64_t from, const QVDBListCompleteBlock& complete);
    void fetchInfosFrom(int64_t from, const Process& process,
                        const QVDBListCompleteBlock& complete);
    // Every distinct process name (one page).
    void fetchProcess(const QVDBListCompleteBlock& complete);

    // ---- UDP flows --------------------------------------------------------
    // from < id < to, ascending, at most 1000.
    void fetchUDPInfosFromTo(int64_t from, int64_t to, const QVDBListCompleteBlock& complete);
    void fetchLastUDPInfosCount(int64_t count, const QVDBListCompleteBlock& complete);
    // id > from, ascending.
    void fetchUDPInfosFromCount(int64_t from, int64_t count, const QVDBListCompleteBlock& complete);

    // ---- Report events ----------------------------------------------------
    // JSON texts of the newest events later than `time` (seconds since 1970),
    // newest first; limit 200 for 0 or less, at most 2000. Returns at once.
    void fetchReportEventsSince(double time, int64_t limit,
                                const QVDBEventsCompleteBlock& complete);

    // ---- Internals the tests reach ---------------------------------------
    struct TCPSubmissionSnapshot {
        uint64_t queuedCount = 0;
        uint64_t queuedBytes = 0;
        uint64_t totalCount = 0;  // reserved: admitted, not yet written or refused
        uint64_t totalBytes = 0;
        uint64_t dropped = 0;
    };
    TCPSubmissionSnapshot _tcpSubmissionSnapshotForTesting() const;
    // Runs the block synchronously on the buffer queue (inline when there).
    void _performStateSync(const std::function<void()>& block);
    // Both buffers' pending counts, read on the buffer queue.
    struct PendingSnapshot {
        uint64_t tcpRecords = 0;
        uint64_t tcpBytes = 0;
        uint64_t udpOps = 0;
        uint64_t udpBytes = 0;
        uint64_t droppedUDPOps = 0;
        uint64_t consecutiveFlushFailures = 0;
        bool tcpWritesSuspended = false;
        uint64_t generation = 0;
    };
    PendingSnapshot _pendingSnapshotForTesting();
    // Runs both flushes unforced on the buffer queue, as the timer does.
    void _flushForTesting();

private:
    QVDBManager();

    struct TCPSubmission {
        int64_t id = 0;
        std::string process;
        std::string json;
        uint64_t bytes = 0;
    };
    struct UDPOp {
        int64_t id = 0;
        std::optional<std::string> json;
        bool complete = false;
        bool success = false;
        double time = 0;
    };
    struct SetAside;
    enum class RowKind { Record, UDP, Process };
    struct PageQuery;
    struct PageOutcome;

    // Buffer-queue steps.
    std::shared_ptr<QVDBQueue> _validatedDatabaseQueueForPath(const std::string& path);
    bool _performTCPSubmissionBarrier(bool accepting, std::optional<double> timeoutSeconds,
                                      std::function<void()> stateBlock);
    void _closeQueue(std::shared_ptr<QVDBQueue> queue, std::shared_ptr<qv::dispatch::Group> group);
    bool _performDatabaseBlock(const std::function<void(QVDBQueue&)>& block);
    void _startFlushTimerOnStateQueue();
    void _stopFlushTimerOnStateQueue();
    bool _flushTCPRecordsOnStateQueueForce(bool force);
    bool _flushUDPOpsOnStateQueueForce(bool force);
    void _takeInTCPRecordOnStateQueue(TCPSubmission submission);
    void _enqueueUDPOpOnStateQueue(int64_t id, std::optional<std::string> json, bool complete,
                                   bool success, double time);
    void _recordTCPFlushFailureOnStateQueue();
    void _dropTCPRecordOnStateQueueWithReason(const char* reason);
    void _finishQueuedTCPSubmissionBytes(uint64_t bytes, bool retained);
    void _releaseReservedTCPRecordsCount(uint64_t count, uint64_t bytes);
    void _migrateAndLog(const char* tcpMessage, const char* udpMessage);
    void _writeReportEventOnStateQueue(const std::string& json, double time, int64_t type,
                                       const std::string& scenario);

    // Reads.
    PageOutcome runPage(const PageQuery& query, int64_t count);
    void fetchRecordPage(const PageQuery& query, int64_t count, bool cursorIsLeftOutRow,
                         const QVDBPageCompleteBlock& complete);
    void listFromRecordPage(const char* name, const std::optional<QVDBPageResult>& page,
                            bool success, bool cutOff, const QVDBListCompleteBlock& complete);
    void fetchUDPList(const char* name, const PageQuery& query, int64_t count, bool countRule,
                      const QVDBListCompleteBlock& complete);

    // Guarded by the submission lock.
    mutable std::mutex tcpSubmissionLock_;
    bool acceptingTCPRecordSubmissions_ = false;
    bool tcpSubmissionFlushScheduled_ = false;
    uint64_t queuedTCPSubmissionCount_ = 0;
    uint64_t queuedTCPSubmissionBytes_ = 0;
    uint64_t reservedTCPRecordCount_ = 0;
    uint64_t reservedTCPRecordBytes_ = 0;
    uint64_t droppedTCPSubmissionCount_ = 0;

    // Changed only on the buffer queue.
    bool enabled_ = false;
    bool pendingTCPWritesSuspended_ = false;
    std::shared_ptr<QVDBQueue> queue_;
    std::deque<TCPSubmission> pendingTCPRecords_;
    uint64_t pendingTCPRecordBytes_ = 0;
    std::deque<UDPOp> pendingUDPOps_;
    std::unordered_map<int64_t, UDPOp*> pendingUDPOpByID_;
    uint64_t pendingUDPOpBytes_ = 0;
    uint64_t droppedUDPOpCount_ = 0;
    double nextUDPFlushRetryTime_ = 0;
    uint64_t consecutiveFlushFailures_ = 0;
    double nextFlushRetryTime_ = 0;
    uint64_t droppedTCPRecordCount_ = 0;
    qv::dispatch::QueuePtr bufferQueue_;
    std::shared_ptr<qv::dispatch::TimerSource> flushTimer_;
    std::shared_ptr<qv::dispatch::Group> databaseOperationGroup_;
    uint64_t generation_ = 1;
};
