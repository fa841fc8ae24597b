#include "QVQUICSocketReadState.h"

#include <algorithm>

void QVQUICSocketReadState::request(int64_t type, int64_t length, std::optional<Bytes> terminator) {
    readType_ = type;
    readLength_ = length;
    readTerminator_ = std::move(terminator);
    isReading_ = true;
    searchedLength_ = 0;
}

bool QVQUICSocketReadState::append(std::span<const uint8_t> chunk) {
    const uint64_t limit = static_cast<uint64_t>(kReadBufferLimit);
    if (chunk.size() > limit || bufferedLength() + chunk.size() > limit) return false;
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return true;
}

std::optional<QVQUICSocketReadState::Bytes> QVQUICSocketReadState::takeChunk() {
    if (!isReading_ || bufferedLength() == 0) return std::nullopt;
    const size_t available = bufferedLength();
    size_t length = 0;
    switch (readType_) {
        case 0:
            length = available;
            break;
        case 1:
            if (readLength_ <= 0 || available < static_cast<uint64_t>(readLength_))
                return std::nullopt;
            length = static_cast<size_t>(readLength_);
            break;
        case 2: {
            if (!readTerminator_ || readTerminator_->empty()) return std::nullopt;
            const auto& terminator = *readTerminator_;
            const auto view = readBuffer();
            // A match may straddle the searched part and the new bytes.
            const size_t from =
                searchedLength_ >= terminator.size() ? searchedLength_ - terminator.size() + 1 : 0;
            const auto found = std::search(view.begin() + static_cast<ptrdiff_t>(from), view.end(),
                                           terminator.begin(), terminator.end());
            if (found == view.end()) {
                searchedLength_ = available;
                return std::nullopt;
            }
            length = static_cast<size_t>(found - view.begin()) + terminator.size();
            break;
        }
        case 3:
            if (readLength_ <= 0) return std::nullopt;
            length = std::min(available, static_cast<size_t>(readLength_));
            break;
        default:
            return std::nullopt;
    }
    Bytes chunk = take(length);
    if (!chunk.empty()) clearRequest();
    return chunk;
}

void QVQUICSocketReadState::clear() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_ = 0;
    clearRequest();
}

QVQUICSocketReadState::Bytes QVQUICSocketReadState::take(size_t length) {
    if (head_ == 0 && length == buffer_.size()) {
        Bytes all;
        all.swap(buffer_);
        return all;
    }
    const auto first = buffer_.begin() + static_cast<ptrdiff_t>(head_);
    Bytes chunk(first, first + static_cast<ptrdiff_t>(length));
    head_ += length;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ >= buffer_.size() - head_) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(head_));
        head_ = 0;
    }
    return chunk;
}

void QVQUICSocketReadState::clearRequest() {
    isReading_ = false;
    readType_ = 0;
    readLength_ = 0;
    readTerminator_.reset();
    searchedLength_ = 0;
}
