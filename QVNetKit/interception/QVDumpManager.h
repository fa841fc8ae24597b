#pragma once
// The process-wide capture store: the bytes each captured connection sent
// and received, one payload file per connection and direction with a small
// index of the blocks in which they arrived, served back with size limits.
//
// In the capture folder, for connection N and direction D ("send": client
// towards server, "receive": server towards client):
//   N_D.dump  every block of that direction, concatenated, no framing;
//   N_D.idx   one 24-byte little-endian record per block written:
//             time (IEEE 754 double, seconds since 1970), offset (u64), length (u64).
// The index stops growing once it reaches 64 KiB (the record that crosses
// that size is still written, so at most 2,731 records); the payload does
// not. A reader sees from the covered length whether the index still
// describes the whole payload.
//
// File names come from the connection identifier alone, never from text
// seen on the wire; files are made readable by the owner only.
//
// Appending never waits for the disk: the bytes are copied into a backlog
// bounded by 1,024 blocks and maximumCapturePendingWriteBytes, which drops
// its oldest waiting blocks when full, and "QVDM.Write" writes them in order.
// Reads run on "QVDM.Read" and never answer more than the caller's limit.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

class QVRegularExpression;

inline constexpr const char* QVDumpManagerErrorDomain = "QVDumpManagerErrorDomain";

// One admitted block, immutable.
struct QVDumpPendingWrite {
    const std::vector<uint8_t> data;
    const std::string payloadURL;
    const std::string indexURL;
    const double wallTime;  // seconds since 1970 when handed to the store
};

// The compiled keyword filter, immutable: every comma-separated part, and
// the parts with "*" or "?" compiled as case-insensitive expressions.
struct QVDumpFilterSnapshot {
    std::vector<std::string> keywords;
    std::vector<std::shared_ptr<QVRegularExpression>> regexs;
};

// One record of an index file.
struct QVDumpFrame {
    double time = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct QVDumpFrameSummary {
    double firstTime;         // NaN without a whole record
    double lastTime;          // NaN without a whole record
    uint64_t coveredLength;   // last record's offset plus length; 0 without records
    bool coversWholePayload;  // coveredLength >= the payload file's size
};

class QVDumpManager : public std::enable_shared_from_this<QVDumpManager> {
public:
    using Bytes = std::vector<uint8_t>;
    // Bytes, or an error and no bytes.
    using DataCompletion = std::function<void(std::optional<Bytes> data, std::optional<QVError>)>;
    // The index records in file order and whether they cover the whole
    // payload; an index that cannot be read answers no records, NO and the
    // read error.
    using FrameIndexCompletion = std::function<void(
        std::vector<QVDumpFrame> frames, bool coversWholePayload, std::optional<QVError> error)>;
    using FrameSummaryCompletion =
        std::function<void(QVDumpFrameSummary summary, std::optional<QVError> error)>;

    static constexpr uint64_t kDefaultReadLimit = 2097152;  // 2 MiB
    static constexpr uint64_t kMaximumPendingWriteBlocks = 1024;
    static constexpr uint64_t kIndexRecordSize = 24;
    static constexpr uint64_t kIndexGrowthLimit = 0x10000;
    // The longest index the writer makes: whole records up to the one that
    // crosses the growth limit (2,731 records, 65,544 bytes).
    static constexpr uint64_t kMaximumIndexFileSize =
        (kIndexGrowthLimit + kIndexRecordSize - 1) / kIndexRecordSize * kIndexRecordSize;
    static constexpr double kEvictionReportInterval = 2.0;

    static QVDumpManager& sharedInstance();
    // A store of its own (tests); the process uses sharedInstance().
    static std::shared_ptr<QVDumpManager> create();
    ~QVDumpManager();
    QVDumpManager(const QVDumpManager&) = delete;
    QVDumpManager& operator=(const QVDumpManager&) = delete;

    // ---- Configuration ----------------------------------------------------
    // Empty: no folder, and capture off.
    void setDumpFolderPath(const std::string& path);
    std::string dumpPath() const;
    // Comma-separated keywords, blanks ignored; empty clears the filter.
    void setFilterKeyWords(const std::string& text);
    std::shared_ptr<const QVDumpFilterSnapshot> filterSnapshot() const;

    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    void setHideAppleRequest(bool on) { hideAppleRequest_ = on; }
    bool hideAppleRequest() const { return hideAppleRequest_; }
    void setHideCrashlyticsRequest(bool on) { hideCrashlyticsRequest_ = on; }
    bool hideCrashlyticsRequest() const { return hideCrashlyticsRequest_; }
    // Kept for the profile and the interface; the capture decision does not
    // consult it.
    void setHideUDP(bool on) { hideUDP_ = on; }
    bool hideUDP() const { return hideUDP_; }
    void setKeywordFilter(bool on) { keywordFilter_ = on; }
    bool keywordFilter() const { return keywordFilter_; }
    void setKeywordFilterIsBlacklist(bool on) { keywordFilterIsBlacklist_ = on; }
    bool keywordFilterIsBlacklist() const { return keywordFilterIsBlacklist_; }

    // ---- Capture decision and writing -------------------------------------
    bool shouldDUMPData(const std::string& host) const;
    void appendSendData(std::span<const uint8_t> data, int64_t identifier);
    void appendReceiveData(std::span<const uint8_t> data, int64_t identifier);
    void cleanSendContentForId(int64_t identifier);
    void cleanReceiveContentForId(int64_t identifier);
    // Empties the capture folder, waiting at most 2 seconds for it.
    void cleanAll();

    // ---- Reading (completions run on "QVDM.Read") --------------------------
    void readSendDataOfId(int64_t identifier, uint64_t maximumLength, DataCompletion complete);
    void readSendDataOfId(int64_t identifier, DataCompletion complete);
    void readReceiveDataOfId(int64_t identifier, uint64_t maximumLength, DataCompletion complete);
    void readReceiveDataOfId(int64_t identifier, DataCompletion complete);
    void readFrameIndexOfId(int64_t identifier, bool receive, FrameIndexCompletion complete);
    void readFrameSummaryOfId(int64_t identifier, bool receive, FrameSummaryCompletion complete);
    // On the caller's thread: the whole file when it holds at most
    // `maximumLength` bytes, else nothing and the error.
    static std::optional<Bytes> readDataOfPath(const std::string& path, uint64_t maximumLength,
                                               QVError* error);
    // Index bytes as records: whole 24-byte units, a trailing part ignored.
    static std::vector<QVDumpFrame> framesOfIndexData(std::span<const uint8_t> index);

    // ---- Hosts and filter ---------------------------------------------------
    static bool _isAppleHost(const std::string& host);
    static bool isCrashlyticsHost(const std::string& host);
    // Whether the host matches the snapshot; NO without either.
    static bool _host(const std::string& host, const QVDumpFilterSnapshot* snapshot);

    // ---- Inspection ----------------------------------------------------------
    struct AdmissionSnapshot {
        uint64_t count;
        uint64_t bytes;
    };
    AdmissionSnapshot _writeAdmissionSnapshot() const;
    struct FilterDescription {
        std::vector<std::string> keywords;
        std::vector<std::string> regexs;
    };
    FilterDescription filterDescription() const;
    const qv::dispatch::QueuePtr& writeQueue() const { return writeQueue_; }
    const qv::dispatch::QueuePtr& readQueue() const { return readQueue_; }

    // The file names of a connection's direction; empty without a folder.
    std::string payloadPathOfId(int64_t identifier, bool receive) const;
    std::string indexPathOfId(int64_t identifier, bool receive) const;

private:
    QVDumpManager();
    bool captureAvailable() const;
    void appendData(std::span<const uint8_t> data, int64_t identifier, bool receive);
    bool _admitPendingWrite(std::shared_ptr<const QVDumpPendingWrite> write);
    void writeOldestPending();
    void cleanContentForId(int64_t identifier, bool receive);
    void readDataOfId(int64_t identifier, bool receive, uint64_t maximumLength,
                      DataCompletion complete);
    void readFrames(
        int64_t identifier, bool receive,
        std::function<void(std::vector<QVDumpFrame>, uint64_t payloadSize, std::optional<QVError>)>
            done);
    static std::string pathOf(const std::string& folder, int64_t identifier, bool receive,
                              const char* extension);
    static void reportEvictions(uint64_t blocks, uint64_t bytes);

    std::atomic<bool> enabled_{false};
    std::atomic<bool> hideAppleRequest_{false};
    std::atomic<bool> hideCrashlyticsRequest_{false};
    std::atomic<bool> hideUDP_{false};
    std::atomic<bool> keywordFilter_{false};
    std::atomic<bool> keywordFilterIsBlacklist_{false};

    mutable std::mutex propertyLock_;  // dumpPath_ and filterSnapshot_
    std::string dumpPath_;
    std::shared_ptr<const QVDumpFilterSnapshot> filterSnapshot_;

    mutable std::mutex _writeAdmissionLock;
    std::deque<std::shared_ptr<const QVDumpPendingWrite>> _pendingWrites;
    uint64_t _pendingWriteCount = 0;
    uint64_t _pendingWriteBytes = 0;
    uint64_t _evictedBlocks = 0;
    uint64_t _evictedBytes = 0;
    double _evictionBurstStart = 0;

    qv::dispatch::QueuePtr writeQueue_;
    qv::dispatch::QueuePtr readQueue_;
    qv::dispatch::Group writeGroup_;
    qv::dispatch::Group readGroup_;
};
