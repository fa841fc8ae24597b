#include "QVQUICPooledStreamTable.h"

uint16_t QVQUICPooledStreamTable::nextAvailableStreamID() {
    const uint16_t start = nextStreamID_ == 0 ? 1 : nextStreamID_;
    uint16_t candidate = start;
    do {
        nextStreamID_ = candidate == 65535 ? 1 : uint16_t(candidate + 1);
        if (!entries_.count(candidate)) return candidate;
        candidate = nextStreamID_;
    } while (candidate != start);
    return 0;
}

QVQUICPooledStreamTable::Entry& QVQUICPooledStreamTable::insert(
    uint16_t streamID, std::shared_ptr<QVMuxStream> stream) {
    Entry& entry = entries_[streamID];
    release(entry.buffer.size());
    entry = Entry{};
    entry.stream = std::move(stream);
    return entry;
}

QVQUICPooledStreamTable::Entry* QVQUICPooledStreamTable::find(uint16_t streamID) {
    auto it = entries_.find(streamID);
    return it == entries_.end() ? nullptr : &it->second;
}

QVQUICPooledStreamTable::Entry* QVQUICPooledStreamTable::findByQUICStreamID(int64_t quicStreamID,
                                                                            uint16_t* streamID) {
    if (quicStreamID < 0) return nullptr;
    for (auto& [id, entry] : entries_) {
        if (entry.quicStreamID != quicStreamID) continue;
        if (streamID) *streamID = id;
        return &entry;
    }
    return nullptr;
}

std::optional<QVQUICPooledStreamTable::Entry> QVQUICPooledStreamTable::remove(uint16_t streamID) {
    auto it = entries_.find(streamID);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    release(entry.buffer.size());
    std::erase_if(writes_, [streamID](const auto& w) { return w.second.streamID == streamID; });
    return entry;
}

std::vector<QVQUICPooledStreamTable::Entry> QVQUICPooledStreamTable::takeAll() {
    std::vector<Entry> all;
    all.reserve(entries_.size());
    for (auto& [id, entry] : entries_) all.push_back(std::move(entry));
    entries_.clear();
    writes_.clear();
    bufferedReceiveBytes_ = 0;
    return all;
}

int64_t QVQUICPooledStreamTable::tagWrite(uint16_t streamID) {
    const Entry* entry = find(streamID);
    if (!entry) return -1;
    const int64_t tag = nextWriteTag_++;
    writes_[tag] = {streamID, entry->stream};
    return tag;
}

std::shared_ptr<QVMuxStream> QVQUICPooledStreamTable::takeWrite(int64_t tag) {
    auto it = writes_.find(tag);
    if (it == writes_.end()) return nullptr;
    auto stream = it->second.stream.lock();
    const Entry* current = find(it->second.streamID);
    writes_.erase(it);
    return stream && current && current->stream == stream ? stream : nullptr;
}

bool QVQUICPooledStreamTable::appendReceiveData(Entry& entry, std::span<const uint8_t> data,
                                                uint64_t perStreamLimit) {
    const uint64_t held = entry.buffer.size();
    if (held > perStreamLimit || data.size() > perStreamLimit - held) return false;
    if (bufferedReceiveBytes_ > receiveBufferBudget_ ||
        data.size() > receiveBufferBudget_ - bufferedReceiveBytes_)
        return false;
    entry.buffer.insert(entry.buffer.end(), data.begin(), data.end());
    bufferedReceiveBytes_ += data.size();
    return true;
}

void QVQUICPooledStreamTable::accountForBufferShrink(size_t before,
                                                     const std::vector<uint8_t>& buffer) {
    if (buffer.size() < before) release(before - buffer.size());
}

void QVQUICPooledStreamTable::release(uint64_t bytes) {
    bufferedReceiveBytes_ = bytes > bufferedReceiveBytes_ ? 0 : bufferedReceiveBytes_ - bytes;
}
