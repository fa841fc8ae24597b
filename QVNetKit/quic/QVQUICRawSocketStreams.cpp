#include "QVQUICRawSocketStreams.h"

#include <limits>

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturatingEnd(uint64_t offset, uint64_t length) {
    return length > kMax - offset ? kMax : offset + length;
}
}  // namespace

// ---- QVQUICQueuedWriteBudget ----------------------------------------------

QVQUICQueuedWriteBudget::QVQUICQueuedWriteBudget(uint64_t perStreamLimit, uint64_t connectionLimit)
    : perStreamLimit_(perStreamLimit), connectionLimit_(connectionLimit) {}

bool QVQUICQueuedWriteBudget::reserveLength(uint64_t length, int64_t streamID) {
    std::lock_guard lock(mutex_);
    uint64_t streamBytes =
        queuedBytesByStream_.count(streamID) ? queuedBytesByStream_[streamID] : 0;
    uint64_t streamWrites =
        queuedWriteCountByStream_.count(streamID) ? queuedWriteCountByStream_[streamID] : 0;
    uint64_t streamFree = streamBytes >= perStreamLimit_ ? 0 : perStreamLimit_ - streamBytes;
    uint64_t connectionFree =
        totalQueuedBytes_ >= connectionLimit_ ? 0 : connectionLimit_ - totalQueuedBytes_;
    if (streamFree < length || connectionFree < length) return false;
    if (totalQueuedWriteCount_ >= kMaximumWrites || streamWrites >= kMaximumWrites) return false;
    queuedBytesByStream_[streamID] = streamBytes + length;
    queuedWriteCountByStream_[streamID] = streamWrites + 1;
    totalQueuedBytes_ += length;
    totalQueuedWriteCount_ += 1;
    return true;
}

bool QVQUICQueuedWriteBudget::consumeLength(uint64_t length, int64_t streamID) {
    std::lock_guard lock(mutex_);
    auto it = queuedBytesByStream_.find(streamID);
    uint64_t streamBytes = it == queuedBytesByStream_.end() ? 0 : it->second;
    if (streamBytes < length || totalQueuedBytes_ < length) return false;
    totalQueuedBytes_ -= length;
    if (it != queuedBytesByStream_.end()) {
        it->second -= length;
        if (it->second == 0) queuedBytesByStream_.erase(it);
    }
    return true;
}

bool QVQUICQueuedWriteBudget::releaseWriteCount(uint64_t count, int64_t streamID) {
    if (count == 0) return true;
    std::lock_guard lock(mutex_);
    auto it = queuedWriteCountByStream_.find(streamID);
    uint64_t streamWrites = it == queuedWriteCountByStream_.end() ? 0 : it->second;
    if (streamWrites < count || totalQueuedWriteCount_ < count) return false;
    totalQueuedWriteCount_ -= count;
    it->second -= count;
    if (it->second == 0) queuedWriteCountByStream_.erase(it);
    return true;
}

uint64_t QVQUICQueuedWriteBudget::removeStreamID(int64_t streamID) {
    std::lock_guard lock(mutex_);
    uint64_t bytes = 0;
    if (auto it = queuedBytesByStream_.find(streamID); it != queuedBytesByStream_.end()) {
        bytes = it->second;
        queuedBytesByStream_.erase(it);
    }
    uint64_t writes = 0;
    if (auto it = queuedWriteCountByStream_.find(streamID); it != queuedWriteCountByStream_.end()) {
        writes = it->second;
        queuedWriteCountByStream_.erase(it);
    }
    totalQueuedBytes_ = totalQueuedBytes_ > bytes ? totalQueuedBytes_ - bytes : 0;
    totalQueuedWriteCount_ = totalQueuedWriteCount_ > writes ? totalQueuedWriteCount_ - writes : 0;
    return bytes;
}

void QVQUICQueuedWriteBudget::removeAllExceptStreamID(int64_t streamID) {
    std::lock_guard lock(mutex_);
    uint64_t bytes = queuedBytesByStream_.count(streamID) ? queuedBytesByStream_[streamID] : 0;
    uint64_t writes =
        queuedWriteCountByStream_.count(streamID) ? queuedWriteCountByStream_[streamID] : 0;
    queuedBytesByStream_.clear();
    queuedWriteCountByStream_.clear();
    if (bytes) queuedBytesByStream_[streamID] = bytes;
    if (writes) queuedWriteCountByStream_[streamID] = writes;
    totalQueuedBytes_ = bytes;
    totalQueuedWriteCount_ = writes;
}

void QVQUICQueuedWriteBudget::removeAllBytes() {
    std::lock_guard lock(mutex_);
    queuedBytesByStream_.clear();
    queuedWriteCountByStream_.clear();
    totalQueuedBytes_ = 0;
    totalQueuedWriteCount_ = 0;
    overflowNotificationClaimed_ = false;
}

uint64_t QVQUICQueuedWriteBudget::queuedBytesForStreamID(int64_t streamID) const {
    std::lock_guard lock(mutex_);
    auto it = queuedBytesByStream_.find(streamID);
    return it == queuedBytesByStream_.end() ? 0 : it->second;
}

uint64_t QVQUICQueuedWriteBudget::queuedWriteCountForStreamID(int64_t streamID) const {
    std::lock_guard lock(mutex_);
    auto it = queuedWriteCountByStream_.find(streamID);
    return it == queuedWriteCountByStream_.end() ? 0 : it->second;
}

uint64_t QVQUICQueuedWriteBudget::totalQueuedBytes() const {
    std::lock_guard lock(mutex_);
    return totalQueuedBytes_;
}

uint64_t QVQUICQueuedWriteBudget::totalQueuedWriteCount() const {
    std::lock_guard lock(mutex_);
    return totalQueuedWriteCount_;
}

bool QVQUICQueuedWriteBudget::claimOverflowNotification() {
    std::lock_guard lock(mutex_);
    if (overflowNotificationClaimed_) return false;
    overflowNotificationClaimed_ = true;
    return true;
}

// ---- QVQUICQueuedWrite ------------------------------------------------------

QVQUICQueuedWrite::QVQUICQueuedWrite(std::span<const uint8_t> data, int64_t tag) : tag_(tag) {
    for (size_t at = 0; at < data.size(); at += kChunkSize) {
        size_t n = std::min(kChunkSize, data.size() - at);
        chunks_.push_back(
            std::make_shared<const std::vector<uint8_t>>(data.begin() + at, data.begin() + at + n));
    }
}

QVQUICChunk QVQUICQueuedWrite::currentChunk() const {
    return firstChunkIndex_ < chunks_.size() ? chunks_[firstChunkIndex_] : nullptr;
}

uint64_t QVQUICQueuedWrite::remainingLength() const {
    if (firstChunkIndex_ >= chunks_.size()) return 0;
    uint64_t first = chunks_[firstChunkIndex_]->size();
    if (chunkOffset_ > first) return kMax;
    uint64_t total = first - chunkOffset_;
    for (size_t i = firstChunkIndex_ + 1; i < chunks_.size(); ++i) {
        uint64_t n = chunks_[i]->size();
        if (n > kMax - total) return kMax;
        total += n;
    }
    return total;
}

void QVQUICQueuedWrite::consumeLength(uint64_t length) {
    auto chunk = currentChunk();
    if (!chunk) return;
    uint64_t rest = chunkOffset_ <= chunk->size() ? chunk->size() - chunkOffset_ : 0;
    if (length > rest) return;
    chunkOffset_ += length;
    if (chunkOffset_ == chunk->size()) {
        ++firstChunkIndex_;
        chunkOffset_ = 0;
    }
    if (firstChunkIndex_ > 63 || firstChunkIndex_ >= chunks_.size()) {
        chunks_.erase(chunks_.begin(),
                      chunks_.begin() + static_cast<std::ptrdiff_t>(
                                            std::min<uint64_t>(firstChunkIndex_, chunks_.size())));
        firstChunkIndex_ = 0;
    }
}

// ---- QVQUICPendingStreamDataStore ------------------------------------------

bool QVQUICPendingStreamDataStore::addStorage(const QVQUICChunk& storage, uint64_t storageOffset,
                                              int64_t streamID, uint64_t streamOffset,
                                              uint64_t length) {
    if (!storage || length == 0) return false;
    if (storageOffset > storage->size() || length > storage->size() - storageOffset) return false;
    auto& list = segmentsByStream_[streamID];
    if (!list.empty()) {
        auto& last = list.back();
        if (last.storage == storage && last.length <= kMax - last.storageOffset &&
            last.storageOffset + last.length == storageOffset &&
            last.length <= kMax - last.streamOffset &&
            last.streamOffset + last.length == streamOffset && length <= kMax - last.length) {
            last.length += length;
            return true;
        }
    }
    if (list.size() >= kMaximumSegmentsPerStream || totalSegmentCount_ >= kMaximumSegments) {
        if (list.empty()) segmentsByStream_.erase(streamID);
        return false;
    }
    list.push_back({storage, storageOffset, streamOffset, length});
    ++totalSegmentCount_;
    return true;
}

uint64_t QVQUICPendingStreamDataStore::acknowledgeStreamID(int64_t streamID, uint64_t offset,
                                                           uint64_t length) {
    if (length == 0) return 0;
    auto it = segmentsByStream_.find(streamID);
    if (it == segmentsByStream_.end()) return 0;
    uint64_t ackEnd = saturatingEnd(offset, length);
    uint64_t released = 0;
    auto& list = it->second;
    while (!list.empty() &&
           saturatingEnd(list.front().streamOffset, list.front().length) <= ackEnd) {
        released += list.front().length;
        list.pop_front();
        if (totalSegmentCount_ > 0) --totalSegmentCount_;
    }
    if (list.empty()) segmentsByStream_.erase(it);
    return released;
}

void QVQUICPendingStreamDataStore::removeStreamID(int64_t streamID) {
    auto it = segmentsByStream_.find(streamID);
    if (it == segmentsByStream_.end()) return;
    uint64_t n = it->second.size();
    totalSegmentCount_ = totalSegmentCount_ > n ? totalSegmentCount_ - n : 0;
    segmentsByStream_.erase(it);
}

void QVQUICPendingStreamDataStore::removeAllData() {
    segmentsByStream_.clear();
    totalSegmentCount_ = 0;
}

uint64_t QVQUICPendingStreamDataStore::segmentCountForStreamID(int64_t streamID) const {
    auto it = segmentsByStream_.find(streamID);
    return it == segmentsByStream_.end() ? 0 : it->second.size();
}

uint64_t QVQUICPendingStreamDataStore::retainedLengthForStreamID(int64_t streamID) const {
    auto it = segmentsByStream_.find(streamID);
    if (it == segmentsByStream_.end()) return 0;
    uint64_t total = 0;
    for (const auto& s : it->second) total = s.length > kMax - total ? kMax : total + s.length;
    return total;
}
