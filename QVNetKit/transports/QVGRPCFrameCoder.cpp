#include "QVGRPCFrameCoder.h"

#include <algorithm>

namespace {

QVError coderError(int64_t code, std::string message) {
    return QVError{QVGRPCFrameCoder::kErrorDomain, code, std::move(message)};
}

size_t varintLength(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// At most ten bytes, the tenth holding only the top bit of 64.
bool readVarint(const uint8_t* p, size_t n, size_t& pos, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= n) return false;
        uint8_t b = p[pos++];
        if (i == 9 && b > 1) return false;
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return true;
    }
    return false;
}

// Skips one field whose key was read; groups nest at most 64 deep.
bool skipField(const uint8_t* p, size_t n, size_t& pos, uint64_t key, int depth) {
    uint64_t v = 0;
    switch (key & 7) {
        case 0:
            return readVarint(p, n, pos, v);
        case 1:
            if (n - pos < 8) return false;
            pos += 8;
            return true;
        case 2:
            if (!readVarint(p, n, pos, v) || v > n - pos) return false;
            pos += static_cast<size_t>(v);
            return true;
        case 5:
            if (n - pos < 4) return false;
            pos += 4;
            return true;
        case 3: {
            if (depth >= 64) return false;
            for (;;) {
                uint64_t inner = 0;
                if (!readVarint(p, n, pos, inner)) return false;
                if ((inner & 7) == 4) return (inner >> 3) == (key >> 3);
                if (!skipField(p, n, pos, inner, depth + 1)) return false;
            }
        }
        default:
            return false;
    }
}

std::vector<uint8_t> withHeader(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    out.reserve(body.size() + 5);
    const uint64_t n = body.size();
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(n >> 24));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool appendField(std::vector<uint8_t>& body, std::span<const uint8_t> chunk) {
    const uint64_t need = 1 + varintLength(chunk.size()) + chunk.size();
    if (body.size() + need > QVGRPCFrameCoder::kMaximumBodyBytes) return false;
    body.push_back(0x0A);
    appendVarint(body, chunk.size());
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> QVGRPCFrameCoder::encodeFrame(std::span<const uint8_t> data) {
    std::vector<uint8_t> body;
    if (data.size() > kMaximumBodyBytes) return std::nullopt;
    body.reserve(data.size() + 11);
    if (!appendField(body, data)) return std::nullopt;
    return withHeader(body);
}

std::optional<std::vector<uint8_t>> QVGRPCFrameCoder::encodeMultiFrame(
    const std::vector<std::vector<uint8_t>>& chunks) {
    if (chunks.size() > kMaximumChunks) return std::nullopt;
    std::vector<uint8_t> body;
    for (const auto& chunk : chunks)
        if (!appendField(body, chunk)) return std::nullopt;
    return withHeader(body);
}

void QVGRPCFrameCoder::feedBytes(std::span<const uint8_t> bytes) {
    if (decoderError_ || bytes.empty()) return;
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (buffer_.size() < 5) {
            size_t take = std::min(5 - buffer_.size(), bytes.size() - pos);
            buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                           bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
            pos += take;
            if (buffer_.size() < 5) return;
        }
        if (buffer_[0] != 0) {
            _failWithError(coderError(kMalformed, "unsupported gRPC compression flag"));
            return;
        }
        const uint64_t length = (uint64_t(buffer_[1]) << 24) | (uint64_t(buffer_[2]) << 16) |
                                (uint64_t(buffer_[3]) << 8) | buffer_[4];
        if (length > kMaximumBodyBytes) {
            _failWithError(coderError(kSizeLimit, "gRPC message exceeded its limit"));
            return;
        }
        const size_t take =
            std::min(static_cast<size_t>(length + 5 - buffer_.size()), bytes.size() - pos);
        buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
        if (buffer_.size() < length + 5) return;
        QVError error{kErrorDomain, kMalformed, "malformed gRPC payload"};
        if (!_decodePayload(buffer_.data() + 5, static_cast<size_t>(length), &error)) {
            _failWithError(std::move(error));
            return;
        }
        buffer_ = {};
    }
}

bool QVGRPCFrameCoder::_decodePayload(const uint8_t* body, size_t length, QVError* error) {
    auto fail = [&](int64_t code, const char* message) {
        if (error) *error = coderError(code, message);
        return false;
    };
    if (length == 0) return true;
    const uint64_t waiting = pendingFrames_.size() - pendingFrameOffset_;
    std::vector<std::pair<size_t, size_t>> taken;  // offset, length
    uint64_t takenBytes = 0;
    std::optional<std::pair<size_t, size_t>> single;
    uint64_t fields = 0;
    size_t pos = 0;
    while (pos < length) {
        uint64_t key = 0;
        if (!readVarint(body, length, pos, key))
            return fail(kMalformed, "invalid protobuf key in gRPC payload");
        if (key < 8 || key >= (uint64_t(1) << 32))
            return fail(kMalformed, "invalid protobuf field number in gRPC payload");
        if (++fields > kMaximumFields)
            return fail(kCountLimit, "too many protobuf fields in gRPC payload");
        if (key != 10) {
            if (!skipField(body, length, pos, key, 0))
                return fail(kMalformed, "invalid unknown protobuf field in gRPC payload");
            continue;
        }
        uint64_t n = 0;
        if (!readVarint(body, length, pos, n))
            return fail(kMalformed, "invalid protobuf length in gRPC payload");
        if (n > length - pos) return fail(kMalformed, "truncated protobuf bytes field");
        if (multiMode_) {
            if (waiting + taken.size() >= kMaximumChunks)
                return fail(kCountLimit, "too many pending gRPC frames");
            const uint64_t used = pendingFrameBytes_ + takenBytes;
            const uint64_t room = used > kMaximumBodyBytes ? 0 : kMaximumBodyBytes - used;
            if (n > room) return fail(kSizeLimit, "pending gRPC payload exceeded its limit");
            taken.emplace_back(pos, static_cast<size_t>(n));
            takenBytes += n;
        } else {
            single.emplace(pos, static_cast<size_t>(n));
        }
        pos += static_cast<size_t>(n);
    }
    if (!multiMode_) {
        if (!single) return true;
        if (waiting >= kMaximumChunks) return fail(kCountLimit, "too many pending gRPC frames");
        const uint64_t room =
            pendingFrameBytes_ > kMaximumBodyBytes ? 0 : kMaximumBodyBytes - pendingFrameBytes_;
        if (single->second > room)
            return fail(kSizeLimit, "pending gRPC payload exceeded its limit");
        taken.push_back(*single);
        takenBytes = single->second;
    }
    for (auto [off, n] : taken) pendingFrames_.emplace_back(body + off, body + off + n);
    pendingFrameBytes_ += takenBytes;
    return true;
}

void QVGRPCFrameCoder::_failWithError(QVError error) {
    if (!decoderError_) decoderError_ = std::move(error);
    buffer_ = {};
    pendingFrames_ = {};
    pendingFrameOffset_ = 0;
    pendingFrameBytes_ = 0;
}

std::optional<std::vector<uint8_t>> QVGRPCFrameCoder::nextFrame() {
    if (pendingFrameOffset_ >= pendingFrames_.size()) return std::nullopt;
    std::vector<uint8_t> chunk = std::move(pendingFrames_[pendingFrameOffset_]);
    pendingFrames_[pendingFrameOffset_] = {};
    ++pendingFrameOffset_;
    pendingFrameBytes_ -= std::min<uint64_t>(pendingFrameBytes_, chunk.size());
    if (pendingFrameOffset_ >= pendingFrames_.size()) {
        pendingFrames_ = {};
        pendingFrameOffset_ = 0;
    } else if (pendingFrameOffset_ > 255 && pendingFrameOffset_ * 2 >= pendingFrames_.size()) {
        pendingFrames_.erase(
            pendingFrames_.begin(),
            pendingFrames_.begin() + static_cast<std::ptrdiff_t>(pendingFrameOffset_));
        pendingFrameOffset_ = 0;
    }
    return chunk;
}

bool QVGRPCFrameCoder::hasBufferedData() const {
    return !buffer_.empty() || pendingFrameOffset_ < pendingFrames_.size();
}

void QVGRPCFrameCoder::reset() {
    buffer_ = {};
    pendingFrames_ = {};
    pendingFrameOffset_ = 0;
    pendingFrameBytes_ = 0;
    decoderError_.reset();
}
