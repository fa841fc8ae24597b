// The log's most recent entries, in storage made once.
//
// A flood of short connections logs thousands of lines; with a string per
// entry, the last thousand would sit one or two on each heap page the flood
// used, and the allocator could give none of those pages back after it.
// Here the messages share one circular text buffer and the entries one
// array, so the ring's memory stays where it was put at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QVLogRing {
public:
    struct Entry {
        double timestamp = 0;
        int64_t level = 0;
        int section = -1;  // index into the section names, or -1
        std::string message;
    };

    // At most `entryCapacity` entries and `textCapacity` bytes of messages;
    // the oldest go first when either is full. A message longer than
    // `messageLimit` bytes is cut there and ends with "…".
    QVLogRing(size_t entryCapacity, size_t textCapacity, size_t messageLimit);

    void add(double timestamp, int64_t level, int section, std::string_view message);
    // Oldest first.
    std::vector<Entry> entries() const;
    size_t size() const { return count_; }

private:
    struct Slot {
        double timestamp;
        int64_t level;
        int32_t section;
        uint32_t offset;  // of the message in text_
        uint32_t length;
        uint32_t span;  // bytes of text_ it holds: the message and any tail skipped before it
    };

    const Slot& slotAt(size_t age) const { return slots_[(oldest_ + age) % slots_.size()]; }
    void dropOldest();

    std::vector<Slot> slots_;
    std::unique_ptr<char[]> text_;
    size_t textCapacity_;
    size_t messageLimit_;
    size_t oldest_ = 0;
    size_t count_ = 0;
    size_t textWrite_ = 0;  // where the next message starts unless it must wrap
    size_t textUsed_ = 0;   // sum of the spans
};
