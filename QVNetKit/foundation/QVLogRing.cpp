#include "QVLogRing.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …

// The longest prefix of `text` within `limit` bytes that does not end inside
// a UTF-8 sequence.
size_t utf8Prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

QVLogRing::QVLogRing(size_t entryCapacity, size_t textCapacity, size_t messageLimit)
    : slots_(std::max<size_t>(1, entryCapacity)),
      // Not value-initialised: pages are touched only as messages reach them.
      text_(new char[std::max(textCapacity, kCutMark.size())]),
      textCapacity_(std::max(textCapacity, kCutMark.size())),
      messageLimit_(std::clamp(messageLimit, kCutMark.size(), textCapacity_)) {}

void QVLogRing::dropOldest() {
    textUsed_ -= slots_[oldest_].span;
    oldest_ = (oldest_ + 1) % slots_.size();
    --count_;
}

void QVLogRing::add(double timestamp, int64_t level, int section, std::string_view message) {
    const bool cut = message.size() > messageLimit_;
    const size_t kept = cut ? utf8Prefix(message, messageLimit_ - kCutMark.size()) : message.size();
    const size_t length = kept + (cut ? kCutMark.size() : 0);

    if (count_ == slots_.size()) dropOldest();
    // A message is stored in one piece: one that does not fit before the end
    // starts at the front, and the skipped tail counts with it. The free
    // bytes are those from textWrite_ up to the oldest message.
    bool wraps = false;
    auto spanFromWrite = [&] {
        if (count_ == 0) textWrite_ = 0;
        wraps = textWrite_ + length > textCapacity_;
        return (wraps ? textCapacity_ - textWrite_ : 0) + length;
    };
    size_t span = spanFromWrite();
    while (textUsed_ + span > textCapacity_) {
        dropOldest();
        span = spanFromWrite();
    }

    const size_t offset = wraps ? 0 : textWrite_;
    std::memcpy(text_.get() + offset, message.data(), kept);
    if (cut) std::memcpy(text_.get() + offset + kept, kCutMark.data(), kCutMark.size());
    slots_[(oldest_ + count_) % slots_.size()] = {timestamp,
                                                  level,
                                                  static_cast<int32_t>(section),
                                                  static_cast<uint32_t>(offset),
                                                  static_cast<uint32_t>(length),
                                                  static_cast<uint32_t>(span)};
    ++count_;
    textUsed_ += span;
    textWrite_ = offset + length;
}

std::vector<QVLogRing::Entry> QVLogRing::entries() const {
    std::vector<Entry> out;
    out.reserve(count_);
    for (size_t age = 0; age < count_; ++age) {
        const Slot& slot = slotAt(age);
        out.push_back({slot.timestamp, slot.level, slot.section,
                       std::string(text_.get() + slot.offset, slot.length)});
    }
    return out;
}
