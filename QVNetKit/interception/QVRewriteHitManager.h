#pragma once
// How often each URL rewrite, header rewrite, body rewrite and mock line acted
// during this engine run, for the control API's rules summary. The table
// holds at most 512 distinct lines so that lines added without end through
// the control API cannot grow it; hits of a line that found no room are only
// counted as dropped. A reload keeps the counters; the run manager empties
// them when the engine starts and stops. Any thread may call.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QVRewriteHit.h"

class QVRewriteHitManager {
public:
    enum : uint64_t { KindURLRewrite = 0, KindHeaderRewrite = 1, KindBodyRewrite = 2, KindMock = 3 };
    static constexpr size_t kMaximumLines = 512;
    static constexpr uint64_t kRuleTextLimit = 512;
    // Hits a record keeps; it counts every one.
    static constexpr uint64_t kRecordHitsStored = 16;

    struct Entry {
        std::string kind;
        std::string rule;
        uint64_t count = 0;
        double lastTime = 0;  // seconds since 1970
    };

    static QVRewriteHitManager& sharedInstance();
    static std::string nameOfKind(uint64_t kind);

    // Counts one hit; with a record, the record gets the hit too. Empty
    // texts are absent ones; an empty rule counts as "(unnamed rule)".
    void recordHitOfKind(uint64_t kind, std::string_view rule, std::string_view action,
                         std::string_view direction, std::string_view url,
                         QVRewriteHitSink* record);
    // Every counter, most hits first, equal counts by rule text.
    std::vector<Entry> hitCounts() const;
    uint64_t totalHitCount() const;
    uint64_t droppedRuleCount() const;
    void cleanAll();

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> counts_;
    uint64_t total_ = 0;
    uint64_t dropped_ = 0;
};
