// The read side of the record database: bounded pages of connection
// records, process names and UDP flows, and the stored report events.

#include <variant>

#include "QVDBManager.h"
#include "QVDBQueue.h"

namespace {

constexpr const char* kRecordColumns =
    "SELECT id, json, length(CAST(json AS BLOB)) AS json_bytes FROM records";
constexpr const char* kUDPColumns =
    "SELECT id, json, complete, success, last_time, length(CAST(json AS BLOB)) AS json_bytes "
    "FROM udp";
// The largest text whose entry (text plus overhead) can still fit a page.
constexpr uint64_t kLargestEntryText = QVDBManager::kPageByteBudget - QVDBManager::kEntryOverhead;

#define DB_LOG(level, ...) QVLOG(QVLogSectionDB, level, __VA_ARGS__)

// "<columns> WHERE a AND b ORDER BY id <order> LIMIT ?"
std::string recordQuery(std::initializer_list<const char*> conditions, const char* order) {
    std::string sql = kRecordColumns;
    const char* joiner = " WHERE ";
    for (const char* condition : conditions) {
        if (!condition) continue;
        sql += joiner;
        sql += condition;
        joiner = " AND ";
    }
    sql += " ORDER BY id ";
    sql += order;
    sql += " LIMIT ?";
    return sql;
}

}  // namespace

struct QVDBManager::PageQuery {
    RowKind kind = RowKind::Record;
    std::string sql;
    // Bound in order; the limit (count + 1) is bound after them.
    std::vector<std::variant<int64_t, std::string>> binds;
};

struct QVDBManager::PageOutcome {
    bool success = false;
    std::vector<QVDBObject> objects;
    bool hasMore = false;
    int64_t leftOutId = 0;  // the first row left out of the page
};

QVDBManager::PageOutcome QVDBManager::runPage(const PageQuery& query, int64_t count) {
    PageOutcome outcome;
    if (count <= 0) return outcome;
    const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(count), kPageRowLimit);
    bool passed = _performDatabaseBlock([&](QVDBQueue& queue) {
        queue.inDatabase([&](sqlite3* db) {
            QVDBStatement statement(db, query.sql);
            std::vector<QVDBStatement::Value> values;
            for (const auto& bind : query.binds) {
                if (auto* i = std::get_if<int64_t>(&bind)) {
                    values.emplace_back(*i);
                } else {
                    values.emplace_back(std::string_view(std::get<std::string>(bind)));
                }
            }
            values.emplace_back(static_cast<int64_t>(limit + 1));
            if (!statement.bind(values)) return;
            const int bytesColumn = query.kind == RowKind::Record ? 2
                                    : query.kind == RowKind::UDP  ? 5
                                                                  : 1;
            uint64_t total = 0;
            int rc;
            while ((rc = statement.step()) == SQLITE_ROW) {
                int64_t rowId = query.kind == RowKind::Process ? 0 : statement.int64At(0);
                if (outcome.objects.size() >= limit) {
                    outcome.hasMore = true;
                    outcome.leftOutId = rowId;
                    break;
                }
                int64_t length = statement.int64At(bytesColumn);
                bool fits = length >= 0 && static_cast<uint64_t>(length) <= kLargestEntryText;
                uint64_t size = fits ? static_cast<uint64_t>(length) + kEntryOverhead : 0;
                if (fits && total + size <= kPageByteBudget) {
                    QVDBObject object;
                    if (query.kind == RowKind::Process) {
                        object.json = statement.textAt(0);
                    } else {
                        object.id_ = rowId;
                        object.json = statement.textAt(1);
                    }
                    if (query.kind == RowKind::UDP) {
                        object.complete = statement.int64At(2) != 0;
                        object.success = statement.int64At(3) != 0;
                        object.last_time = statement.int64At(4);
                    }
                    outcome.objects.push_back(std::move(object));
                    total += size;
                    continue;
                }
                if (!outcome.objects.empty()) {
                    outcome.hasMore = true;
                    outcome.leftOutId = rowId;
                    break;
                }
                // The first row alone is too large for any page.
                if (query.kind == RowKind::Record) {
                    DB_LOG(QVLogLevelWarning,
                           "Tunnel record %lld exceeds the %llu-byte page budget.",
                           (long long)rowId, (unsigned long long)kPageByteBudget);
                } else if (query.kind == RowKind::UDP) {
                    DB_LOG(QVLogLevelWarning, "UDP record %lld exceeds the %llu-byte fetch budget.",
                           (long long)rowId, (unsigned long long)kPageByteBudget);
                } else {
                    DB_LOG(QVLogLevelWarning, "Process entry exceeds the %llu-byte fetch budget.",
                           (unsigned long long)kPageByteBudget);
                }
                return;
            }
            outcome.success = rc == SQLITE_ROW || rc == SQLITE_DONE;
        });
    });
    if (!passed) DB_LOG(QVLogLevelVerbose, "Fetch fail due to not enabled.");
    if (!outcome.success) outcome.objects.clear();
    return outcome;
}

// ---- Record pages ---------------------------------------------------------

void QVDBManager::fetchRecordPage(const PageQuery& query, int64_t count, bool cursorIsLeftOutRow,
                                  const QVDBPageCompleteBlock& complete) {
    PageOutcome outcome = runPage(query, count);
    if (!complete) return;
    if (!outcome.success) {
        complete(std::nullopt, false);
        return;
    }
    QVDBPageResult page;
    page.hasMore = outcome.hasMore;
    if (outcome.hasMore)
        page.nextCursor = cursorIsLeftOutRow ? outcome.leftOutId : outcome.objects.back().id_;
    page.objects = std::move(outcome.objects);
    complete(std::move(page), true);
}

void QVDBManager::fetchInfoPageFrom(int64_t from, int64_t to, int64_t count, const Process& process,
                                    const QVDBPageCompleteBlock& complete) {
    PageQuery query;
    query.sql = recordQuery({"id>=?", "id<=?", process ? "process=?" : nullptr}, "ASC");
    query.binds = {from, to};
    if (process) query.binds.emplace_back(*process);
    fetchRecordPage(query, count, true, complete);
}

void QVDBManager::fetchInfoPageAfter(int64_t after, int64_t count, const Process& process,
                                     const QVDBPageCompleteBlock& complete) {
    PageQuery query;
    query.sql = recordQuery({"id>?", process ? "process=?" : nullptr}, "ASC");
    query.binds = {after};
    if (process) query.binds.emplace_back(*process);
    fetchRecordPage(query, count, false, complete);
}

void QVDBManager::fetchInfoPageAfter(int64_t after, std::optional<int64_t> before, int64_t count,
                                     const Process& process,
                                     const QVDBPageCompleteBlock& complete) {
    PageQuery query;
    query.sql =
        recordQuery({"id>?", before ? "id<?" : nullptr, process ? "process=?" : nullptr}, "DESC");
    query.binds = {after};
    if (before) query.binds.emplace_back(*before);
    if (process) query.binds.emplace_back(*process);
    fetchRecordPage(query, count, false, complete);
}

void QVDBManager::fetchLastInfoPageBefore(std::optional<int64_t> before, int64_t count,
                                          const Process& process,
                                          const QVDBPageCompleteBlock& complete) {
    PageQuery query;
    query.sql = recordQuery({before ? "id<?" : nullptr, process ? "process=?" : nullptr}, "DESC");
    if (before) query.binds.emplace_back(*before);
    if (process) query.binds.emplace_back(*process);
    fetchRecordPage(query, count, false, complete);
}

void QVDBManager::fetchProcessPageAfter(const std::optional<std::string>& after, int64_t count,
                                        const QVDBProcessPageCompleteBlock& complete) {
    PageQuery query;
    query.kind = RowKind::Process;
    query.sql = after ? "SELECT process, length(CAST(process AS BLOB)) AS process_bytes FROM "
                        "records WHERE process IS NOT NULL AND process!='' AND process>? GROUP BY "
                        "process ORDER BY process ASC LIMIT ?"
                      : "SELECT process, length(CAST(process AS BLOB)) AS process_bytes FROM "
                        "records WHERE process IS NOT NULL AND process!='' GROUP BY process ORDER "
                        "BY process ASC LIMIT ?";
    if (after) query.binds.emplace_back(*after);
    PageOutcome outcome = runPage(query, count);
    if (!complete) return;
    if (!outcome.success) {
        complete(std::nullopt, false);
        return;
    }
    QVDBProcessPageResult page;
    page.hasMore = outcome.hasMore;
    if (outcome.hasMore) page.nextCursor = outcome.objects.back().json;
    page.objects = std::move(outcome.objects);
    complete(std::move(page), true);
}

// ---- Lists over one page --------------------------------------------------

void QVDBManager::listFromRecordPage(const char* name, const std::optional<QVDBPageResult>& page,
                                     bool success, bool cutOff,
                                     const QVDBListCompleteBlock& complete) {
    if (!complete) return;
    if (!success || !page) {
        complete(std::nullopt, false);
        return;
    }
    if (cutOff)
        DB_LOG(QVLogLevelWarning,
               "%s reached the bounded result limit; returning success=NO. Use a "
               "QVDBPageCompleteBlock API to continue.",
               name);
    complete(page->objects, !cutOff);
}

namespace {

// A counted list is cut off only when rows beyond what was asked for exist
// and the page could not hold all that was asked for.
bool countRuleCutOff(bool hasMore, int64_t requested, size_t held) {
    return hasMore && (requested > static_cast<int64_t>(QVDBManager::kPageRowLimit) ||
                       static_cast<int64_t>(held) < requested);
}

}  // namespace

void QVDBManager::fetchAllInfosComplete(const QVDBListCompleteBlock& complete) {
    fetchLastInfoPageBefore(std::nullopt, kPageRowLimit, std::nullopt,
                            [&](std::optional<QVDBPageResult> page, bool success) {
                                listFromRecordPage("fetchAllInfosComplete:", page, success,
                                                   page && page->hasMore, complete);
                            });
}

void QVDBManager::fetchInfosFromTo(int64_t from, int64_t to,
                                   const QVDBListCompleteBlock& complete) {
    fetchInfoPageFrom(from, to, kPageRowLimit, std::nullopt,
                      [&](std::optional<QVDBPageResult> page, bool success) {
                          listFromRecordPage("fetchInfosFrom:to:complete:", page, success,
                                             page && page->hasMore, complete);
                      });
}

void QVDBManager::fetchInfosFromTo(int64_t from, int64_t to, const Process& process,
                                   const QVDBListCompleteBlock& complete) {
    fetchInfoPageFrom(from, to, kPageRowLimit, process.value_or(""),
                      [&](std::optional<QVDBPageResult> page, bool success) {
                          listFromRecordPage("fetchInfosFrom:to:process:complete:", page, success,
                                             page && page->hasMore, complete);
                      });
}

void QVDBManager::fetchLastInfosCount(int64_t count, const QVDBListCompleteBlock& complete) {
    fetchLastInfoPageBefore(
        std::nullopt, count, std::nullopt, [&](std::optional<QVDBPageResult> page, bool success) {
            listFromRecordPage("fetchLastInfosCount:complete:", page, success,
                               page && countRuleCutOff(page->hasMore, count, page->objects.size()),
                               complete);
        });
}

void QVDBManager::fetchLastInfosCount(int64_t count, const Process& process,
                                      const QVDBListCompleteBlock& complete) {
    fetchLastInfoPageBefore(
        std::nullopt, count, process.value_or(""),
        [&](std::optional<QVDBPageResult> page, bool success) {
            listFromRecordPage("fetchLastInfosCount:process:complete:", page, success,
                               page && countRuleCutOff(page->hasMore, count, page->objects.size()),
                               complete);
        });
}

void QVDBManager::fetchInfosFromCount(int64_t from, int64_t count,
                                      const QVDBListCompleteBlock& complete) {
    fetchInfoPageAfter(
        from, count, std::nullopt, [&](std::optional<QVDBPageResult> page, bool success) {
            listFromRecordPage("fetchInfosFrom:count:complete:", page, success,
                               page && countRuleCutOff(page->hasMore, count, page->objects.size()),
                               complete);
        });
}

void QVDBManager::fetchInfosFromCount(int64_t from, int64_t count, const Process& process,
                                      const QVDBListCompleteBlock& complete) {
    fetchInfoPageAfter(
        from, count, process.value_or(""), [&](std::optional<QVDBPageResult> page, bool success) {
            listFromRecordPage("fetchInfosFrom:count:process:complete:", page, success,
                               page && countRuleCutOff(page->hasMore, count, page->objects.size()),
                               complete);
        });
}

void QVDBManager::fetchInfosFrom(int64_t from, const QVDBListCompleteBlock& complete) {
    fetchInfoPageAfter(from, std::nullopt, kPageRowLimit, std::nullopt,
                       [&](std::optional<QVDBPageResult> page, bool success) {
                           listFromRecordPage("fetchInfosFrom:complete:", page, success,
                                              page && page->hasMore, complete);
                       });
}

void QVDBManager::fetchInfosFrom(int64_t from, const Process& process,
                                 const QVDBListCompleteBlock& complete) {
    fetchInfoPageAfter(from, std::nullopt, kPageRowLimit, process.value_or(""),
                       [&](std::optional<QVDBPageResult> page, bool success) {
                           listFromRecordPage("fetchInfosFrom:process:complete:", page, success,
                                              page && page->hasMore, complete);
                       });
}

void QVDBManager::fetchProcess(const QVDBListCompleteBlock& complete) {
    fetchProcessPageAfter(
        std::nullopt, kPageRowLimit, [&](std::optional<QVDBProcessPageResult> page, bool success) {
            if (!complete) return;
            if (!success || !page) {
                complete(std::nullopt, false);
                return;
            }
            if (page->hasMore)
                DB_LOG(QVLogLevelWarning,
                       "fetchProcess: reached the bounded result limit; returning success=NO. Use "
                       "fetchProcessPageAfter:count:complete: to continue.");
            complete(page->objects, !page->hasMore);
        });
}

// ---- UDP flows ------------------------------------------------------------

void QVDBManager::fetchUDPList(const char* name, const PageQuery& query, int64_t count,
                               bool countRule, const QVDBListCompleteBlock& complete) {
    PageOutcome outcome = runPage(query, count);
    bool cutOff = outcome.success &&
                  (countRule ? countRuleCutOff(outcome.hasMore, count, outcome.objects.size())
                             : outcome.hasMore);
    if (cutOff)
        DB_LOG(QVLogLevelWarning, "%s reached the bounded result limit; returning success=NO.",
               name);
    if (!complete) return;
    if (!outcome.success) {
        complete(std::nullopt, false);
        return;
    }
    complete(std::move(outcome.objects), !cutOff);
}

void QVDBManager::fetchUDPInfosFromTo(int64_t from, int64_t to,
                                      const QVDBListCompleteBlock& complete) {
    PageQuery query;
    query.kind = RowKind::UDP;
    query.sql = std::string(kUDPColumns) + " WHERE id>? AND id<? ORDER BY id ASC LIMIT ?";
    query.binds = {from, to};
    fetchUDPList("fetchUDPInfosFrom:to:complete:", query, kPageRowLimit, false, complete);
}

void QVDBManager::fetchLastUDPInfosCount(int64_t count, const QVDBListCompleteBlock& complete) {
    PageQuery query;
    query.kind = RowKind::UDP;
    query.sql = std::string(kUDPColumns) + " ORDER BY id DESC LIMIT ?";
    fetchUDPList("fetchLastUDPInfosCount:complete:", query, count, true, complete);
}

void QVDBManager::fetchUDPInfosFromCount(int64_t from, int64_t count,
                                         const QVDBListCompleteBlock& complete) {
    PageQuery query;
    query.kind = RowKind::UDP;
    query.sql = std::string(kUDPColumns) + " WHERE id>? ORDER BY id ASC LIMIT ?";
    query.binds = {from};
    fetchUDPList("fetchUDPInfosFrom:count:complete:", query, count, true, complete);
}

// ---- Report events --------------------------------------------------------

void QVDBManager::fetchReportEventsSince(double time, int64_t limit,
                                         const QVDBEventsCompleteBlock& complete) {
    if (!complete) return;
    int64_t bounded = limit <= 0 ? 200 : std::min<int64_t>(limit, kEventRowLimit);
    bufferQueue_->async([self = shared_from_this(), time, bounded, complete] {
        std::vector<std::string> events;
        if (!self->enabled_ || !self->queue_) {
            complete(std::move(events), false);
            return;
        }
        bool ran = false;
        self->queue_->inDatabase([&](sqlite3* db) {
            QVDBStatement select(db,
                                 "SELECT json FROM events WHERE time > ? ORDER BY id DESC LIMIT ?");
            if (!select.bind({time, bounded})) return;
            int rc;
            while ((rc = select.step()) == SQLITE_ROW) {
                if (!select.isTextAt(0)) continue;
                std::string text = select.textAt(0);
                if (!text.empty()) events.push_back(std::move(text));
            }
            ran = rc == SQLITE_DONE;
        });
        if (!ran) {
            events.clear();
            DB_LOG(QVLogLevelWarning, "Report event query fail. path=%s",
                   QVLogManager::redactedString(self->queue_->path(), 256).c_str());
        }
        complete(std::move(events), ran);
    });
}
