#pragma once
// The stream bookkeeping every pooled QUIC-family connection keeps: its
// open pooled streams by 16-bit id, the QUIC request stream of each once it
// is open, and the bytes each has received but not yet passed on, held
// within a per-stream limit and one budget over all streams.
//
// Not thread-safe: the owning connection guards it with its own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "QVPooledConnection.h"

class QVQUICPooledStreamTable {
public:
    struct Entry {
        std::shared_ptr<QVMuxStream> stream;
        // -1 until the stream's QUIC stream is open.
        int64_t quicStreamID = -1;
        std::vector<uint8_t> buffer;
        // The peer's opening reply (a response head) has been accepted.
        bool headParsed = false;
        // Where the stream is in the current frame, for framings that need it.
        uint64_t frameRemaining = 0;
        bool frameIsData = false;
    };

    // Tags of writes on pooled streams start here; lower ones are the seed
    // adapter's own, on the socket it handed over.
    static constexpr int64_t kWriteTagBase = int64_t(1) << 62;

    explicit QVQUICPooledStreamTable(uint64_t receiveBufferBudget)
        : receiveBufferBudget_(receiveBufferBudget) {}

    // The next id not in use, searching on from where the last search
    // stopped (65,535 wraps to 1); 0 when every id is taken.
    uint16_t nextAvailableStreamID();
    Entry& insert(uint16_t streamID, std::shared_ptr<QVMuxStream> stream);
    Entry* find(uint16_t streamID);
    // The entry whose QUIC stream this is; its id in `streamID`.
    Entry* findByQUICStreamID(int64_t quicStreamID, uint16_t* streamID = nullptr);
    // Forgets the stream, the bytes it held and its writes in flight.
    std::optional<Entry> remove(uint16_t streamID);
    // Every entry, leaving the table empty and the budget unused.
    std::vector<Entry> takeAll();

    // A tag for one write on an open stream. The QUIC socket reports a
    // tagged write done once, where its acknowledged ranges come many to a
    // write: the relay reads on once per completion, so it needs the one.
    int64_t tagWrite(uint16_t streamID);
    // The stream a tagged write was made on, while that very stream is open
    // (ids are reused once a stream ends); the tag is forgotten either way.
    std::shared_ptr<QVMuxStream> takeWrite(int64_t tag);

    // Appends when the buffer stays within `perStreamLimit` and the budget
    // has room; NO (nothing appended) otherwise.
    bool appendReceiveData(Entry& entry, std::span<const uint8_t> data, uint64_t perStreamLimit);
    // Gives back to the budget what `buffer` lost since it was `before` long.
    void accountForBufferShrink(size_t before, const std::vector<uint8_t>& buffer);

    size_t size() const { return entries_.size(); }
    uint64_t bufferedReceiveBytes() const { return bufferedReceiveBytes_; }
    uint64_t receiveBufferBudget() const { return receiveBufferBudget_; }

private:
    void release(uint64_t bytes);

    std::map<uint16_t, Entry> entries_;
    struct Write {
        uint16_t streamID;
        std::weak_ptr<QVMuxStream> stream;
    };
    std::map<int64_t, Write> writes_;
    int64_t nextWriteTag_ = kWriteTagBase;
    const uint64_t receiveBufferBudget_;
    uint64_t bufferedReceiveBytes_ = 0;
    uint16_t nextStreamID_ = 1;
};
