#pragma once
// The bookkeeping of QVQUICRawSocket's stream writes: the write budget that
// bounds what an owner may have in flight, one accepted write held in
// 16 KiB chunks, and the store of segments handed to QUIC and not yet
// acknowledged (QUIC reads retransmissions straight from those chunks, so
// they must stay alive and unchanged until acknowledged).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

using QVQUICChunk = std::shared_ptr<const std::vector<uint8_t>>;

// Counted bytes per stream and per connection, from acceptance until the
// peer acknowledges them; counted writes from acceptance until handed over.
// Every operation holds the budget's own lock.
class QVQUICQueuedWriteBudget {
public:
    static constexpr uint64_t kMaximumWrites = 4096;

    QVQUICQueuedWriteBudget(uint64_t perStreamLimit, uint64_t connectionLimit);

    bool reserveLength(uint64_t length, int64_t streamID);
    bool consumeLength(uint64_t length, int64_t streamID);
    bool releaseWriteCount(uint64_t count, int64_t streamID);
    uint64_t removeStreamID(int64_t streamID);
    void removeAllExceptStreamID(int64_t streamID);
    void removeAllBytes();
    uint64_t queuedBytesForStreamID(int64_t streamID) const;
    uint64_t queuedWriteCountForStreamID(int64_t streamID) const;
    uint64_t totalQueuedBytes() const;
    uint64_t totalQueuedWriteCount() const;
    bool claimOverflowNotification();
    uint64_t perStreamLimit() const { return perStreamLimit_; }
    uint64_t connectionLimit() const { return connectionLimit_; }

private:
    mutable std::mutex mutex_;
    uint64_t totalQueuedBytes_ = 0;
    uint64_t totalQueuedWriteCount_ = 0;
    bool overflowNotificationClaimed_ = false;
    const uint64_t perStreamLimit_;
    const uint64_t connectionLimit_;
    std::map<int64_t, uint64_t> queuedBytesByStream_;
    std::map<int64_t, uint64_t> queuedWriteCountByStream_;
};

// One accepted write: copies of its bytes in chunks of at most 16,384 bytes.
class QVQUICQueuedWrite {
public:
    static constexpr size_t kChunkSize = 16384;

    QVQUICQueuedWrite(std::span<const uint8_t> data, int64_t tag);

    // The chunk not yet wholly handed over (null when all are).
    QVQUICChunk currentChunk() const;
    uint64_t currentChunkOffset() const { return chunkOffset_; }
    bool hasRemainingData() const { return currentChunk() != nullptr; }
    uint64_t remainingLength() const;
    void consumeLength(uint64_t length);
    int64_t tag() const { return tag_; }
    const std::vector<QVQUICChunk>& chunks() const { return chunks_; }
    uint64_t firstChunkIndex() const { return firstChunkIndex_; }

private:
    std::vector<QVQUICChunk> chunks_;
    uint64_t firstChunkIndex_ = 0;
    uint64_t chunkOffset_ = 0;
    int64_t tag_;
};

struct QVQUICPendingStreamData {
    QVQUICChunk storage;
    uint64_t storageOffset = 0;
    uint64_t streamOffset = 0;
    uint64_t length = 0;
};

// Segments handed to QUIC and not yet acknowledged, per stream in stream
// order: at most 4,096 per stream and 8,192 in all.
class QVQUICPendingStreamDataStore {
public:
    static constexpr uint64_t kMaximumSegmentsPerStream = 4096;
    static constexpr uint64_t kMaximumSegments = 8192;

    bool addStorage(const QVQUICChunk& storage, uint64_t storageOffset, int64_t streamID,
                    uint64_t streamOffset, uint64_t length);
    uint64_t acknowledgeStreamID(int64_t streamID, uint64_t offset, uint64_t length);
    void removeStreamID(int64_t streamID);
    void removeAllData();
    uint64_t segmentCountForStreamID(int64_t streamID) const;
    uint64_t retainedLengthForStreamID(int64_t streamID) const;
    uint64_t totalSegmentCount() const { return totalSegmentCount_; }

private:
    std::map<int64_t, std::deque<QVQUICPendingStreamData>> segmentsByStream_;
    uint64_t totalSegmentCount_ = 0;
};
