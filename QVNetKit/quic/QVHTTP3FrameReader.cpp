#include "QVHTTP3FrameReader.h"

#include <algorithm>
#include <utility>

#include "QVQUICVarint.h"

QVError QVHTTP3FrameReader::error(int64_t code, std::string message) {
    return QVError{kErrorDomain, code, std::move(message)};
}

QVHTTP3FrameReader::QVHTTP3FrameReader(bool streaming, uint64_t maximumBodyBytes)
    : streaming_(streaming), maximumBodyBytes_(maximumBodyBytes) {}

uint64_t QVHTTP3FrameReader::decodeVarint(std::span<const uint8_t> bytes, uint64_t offset,
                                          uint64_t* consumed) {
    size_t taken = 0;
    const uint64_t value = offset >= bytes.size()
                               ? 0
                               : qv_quic_varint_decode(bytes, static_cast<size_t>(offset), taken);
    if (consumed) *consumed = taken;
    return value;
}

std::optional<QVError> QVHTTP3FrameReader::checkRoomFor(uint64_t length) const {
    if (length > kMaximumBufferedBytes || buffer_.size() > kMaximumBufferedBytes - length)
        return error(-8, "HTTP/3 response frame buffer exceeded its limit");
    return std::nullopt;
}

void QVHTTP3FrameReader::append(std::span<const uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void QVHTTP3FrameReader::clear() {
    ++clearCount_;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

std::optional<QVError> QVHTTP3FrameReader::checkFrameLength(uint64_t type, uint64_t length) const {
    if (type == kFrameTypeHeaders) {
        if (length > kMaximumHeadersFrameBytes)
            return error(-10, "HTTP/3 response headers exceeded their limit");
    } else if (type == kFrameTypeData) {
        if (streaming_) {
            if (length > kMaximumFrameBytes)
                return error(-11, "HTTP/3 DATA frame exceeded the supported size limit");
        } else {
            const uint64_t room = maximumBodyBytes_ > deliveredBodyBytes_
                                      ? maximumBodyBytes_ - deliveredBodyBytes_
                                      : 0;
            if (length > room) return error(-11, "HTTP/3 response body exceeded its limit");
        }
    } else if (length > kMaximumFrameBytes) {
        return error(-12, "HTTP/3 frame exceeded the supported size limit");
    }
    return std::nullopt;
}

std::optional<QVError> QVHTTP3FrameReader::parse(const FrameHandler& handler, bool final) {
    const std::span<const uint8_t> bytes(buffer_);
    const uint64_t clearCount = clearCount_;
    uint64_t offset = 0;
    std::optional<QVError> failure;
    while (offset < bytes.size()) {
        uint64_t typeLength = 0;
        const uint64_t type = decodeVarint(bytes, offset, &typeLength);
        if (typeLength == 0) break;
        uint64_t lengthLength = 0;
        const uint64_t length = decodeVarint(bytes, offset + typeLength, &lengthLength);
        if (lengthLength == 0) break;
        if ((failure = checkFrameLength(type, length))) break;
        const uint64_t payloadStart = offset + typeLength + lengthLength;
        // The length passed its bound, so this cannot overflow.
        if (bytes.size() - payloadStart < length) break;
        const auto payload = bytes.subspan(payloadStart, length);
        if (type == kFrameTypeData) deliveredBodyBytes_ += length;
        offset = payloadStart + length;
        if (type == kFrameTypeData || type == kFrameTypeHeaders) {
            failure = handler(type, payload);
            // The handler ended the stream's request (a callback cancelled
            // it): the bytes under `payload` are gone.
            if (clearCount != clearCount_) return std::nullopt;
            if (failure) break;
        }
    }
    if (failure) return failure;
    if (offset > 0)
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(offset));
    if (final && !buffer_.empty())
        return error(-14, "HTTP/3 response ended with an incomplete frame");
    return std::nullopt;
}
