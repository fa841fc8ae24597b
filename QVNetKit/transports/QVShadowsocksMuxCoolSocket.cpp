#include "QVShadowsocksMuxCoolSocket.h"

#include <algorithm>

namespace {

// Network TCP, port 0, IPv4 127.0.0.1: the New frame's target. The server
// ignores it for a single-session stream; it only has to be well formed.
constexpr uint8_t kNewFrameTarget[] = {0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};
constexpr uint8_t kEndFrame[] = {0x00, 0x04, 0x00, 0x00, QVShadowsocksMuxCoolSocket::StatusEnd,
                                 0x00};
constexpr size_t kMinimumMetadata = 4;
constexpr size_t kMaximumMetadata = 512;

}  // namespace

std::shared_ptr<QVShadowsocksMuxCoolSocket> QVShadowsocksMuxCoolSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket) {
    std::shared_ptr<QVShadowsocksMuxCoolSocket> mux(new QVShadowsocksMuxCoolSocket());
    mux->setSocketBelow(socket);
    if (socket) socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(mux));
    return mux;
}

void QVShadowsocksMuxCoolSocket::appendHeaderForSession(std::vector<uint8_t>& out, uint8_t status,
                                                        uint8_t option,
                                                        std::span<const uint8_t> extra) {
    const size_t metadata = kMinimumMetadata + extra.size();
    out.insert(out.end(), {uint8_t(metadata >> 8), uint8_t(metadata), 0x00, 0x00, status, option});
    out.insert(out.end(), extra.begin(), extra.end());
}

std::vector<uint8_t> QVShadowsocksMuxCoolSocket::_framesForData(std::span<const uint8_t> data) {
    std::vector<uint8_t> frames;
    const size_t parts = (data.size() + kMaximumDataPart - 1) / kMaximumDataPart;
    frames.reserve(14 + parts * 8 + data.size());
    if (!sentNew_) {
        sentNew_ = true;
        appendHeaderForSession(frames, StatusNew, 0x00, kNewFrameTarget);
    }
    for (size_t offset = 0; offset < data.size(); offset += kMaximumDataPart) {
        const size_t n = std::min(kMaximumDataPart, data.size() - offset);
        appendHeaderForSession(frames, StatusKeep, 0x01, {});
        frames.insert(frames.end(), {uint8_t(n >> 8), uint8_t(n)});
        frames.insert(frames.end(), data.begin() + ptrdiff_t(offset),
                      data.begin() + ptrdiff_t(offset + n));
    }
    return frames;
}

std::vector<uint8_t> QVShadowsocksMuxCoolSocket::_wireDataForWrite(std::span<const uint8_t> data) {
    std::lock_guard lock(lock_);
    auto frames = _framesForData(data);
    if (frames.empty()) return std::vector<uint8_t>(data.begin(), data.end());
    return frames;
}

QVShadowsocksMuxCoolSocket::Unframe QVShadowsocksMuxCoolSocket::unframe(
    std::span<const uint8_t> buffer, size_t& consumed, std::vector<uint8_t>& output) {
    size_t at = consumed;
    while (buffer.size() - at >= 2) {
        const uint8_t* p = buffer.data() + at;
        const size_t available = buffer.size() - at;
        const size_t metadata = (size_t(p[0]) << 8) | p[1];
        if (metadata < kMinimumMetadata || metadata > kMaximumMetadata) return Unframe::Failed;
        if (available < metadata + 2) break;
        const uint8_t status = p[4];
        if (status < StatusNew || status > StatusKeepAlive) return Unframe::Failed;
        size_t frame = metadata + 2;
        if (p[5] & 0x01) {
            if (available < metadata + 4) break;
            const size_t length = (size_t(p[metadata + 2]) << 8) | p[metadata + 3];
            if (available < metadata + 4 + length) break;
            if (status != StatusKeepAlive && length > 0)
                output.insert(output.end(), p + metadata + 4, p + metadata + 4 + length);
            frame += 2 + length;
        }
        at += frame;
        consumed = at;
        if (status == StatusEnd) return Unframe::Ended;
    }
    return Unframe::Incomplete;
}

// ---- Stream socket ----------------------------------------------------------

void QVShadowsocksMuxCoolSocket::disconnect() {
    bool sendEnd = false;
    {
        std::lock_guard lock(lock_);
        if (!closing_) {
            closing_ = true;
            sendEnd = sentNew_;
        }
    }
    auto below = socket();
    if (!below) return;
    if (sendEnd)
        below->write(std::make_shared<const std::vector<uint8_t>>(std::begin(kEndFrame),
                                                                  std::end(kEndFrame)),
                     0);
    below->disconnect();
}

void QVShadowsocksMuxCoolSocket::forceDisconnect() {
    {
        std::lock_guard lock(lock_);
        closing_ = true;
    }
    if (auto below = socket()) below->forceDisconnect();
}

void QVShadowsocksMuxCoolSocket::write(std::span<const uint8_t> data) { write(data, 0); }

void QVShadowsocksMuxCoolSocket::write(std::span<const uint8_t> data, int64_t tag) {
    auto below = socket();
    if (!below) return;
    below->write(std::make_shared<const std::vector<uint8_t>>(_wireDataForWrite(data)), tag);
}

void QVShadowsocksMuxCoolSocket::write(std::shared_ptr<const std::vector<uint8_t>> data,
                                       int64_t tag) {
    auto below = socket();
    if (!below) return;
    if (!data) {
        below->write(std::move(data), tag);
        return;
    }
    write(std::span<const uint8_t>(*data), tag);
}

void QVShadowsocksMuxCoolSocket::readDataToLength(int64_t) { readData(); }
void QVShadowsocksMuxCoolSocket::readDataToData(std::span<const uint8_t>) { readData(); }
void QVShadowsocksMuxCoolSocket::readDataToMaxLength(int64_t) { readData(); }

qv::dispatch::QueuePtr QVShadowsocksMuxCoolSocket::_queue() const {
    if (auto own = QVLayeredSocket::_queue()) return own;
    auto below = socket();
    return below ? below->_queue() : nullptr;
}

bool QVShadowsocksMuxCoolSocket::isClosing() const {
    std::lock_guard lock(lock_);
    return closing_;
}

// ---- Callbacks --------------------------------------------------------------

void QVShadowsocksMuxCoolSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    std::vector<uint8_t> output;
    Unframe result;
    {
        std::lock_guard lock(lock_);
        // Unframed straight from the arrived bytes while nothing is held.
        const bool held = !readBuffer_.empty();
        if (held) readBuffer_.insert(readBuffer_.end(), data.begin(), data.end());
        std::span<const uint8_t> input = held ? std::span<const uint8_t>(readBuffer_) : data;
        size_t consumed = 0;
        output.reserve(input.size());
        result = unframe(input, consumed, output);
        if (result != Unframe::Incomplete) {
            readBuffer_.clear();
        } else if (held) {
            readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + ptrdiff_t(consumed));
        } else {
            readBuffer_.assign(data.begin() + ptrdiff_t(consumed), data.end());
        }
    }
    if (result == Unframe::Failed) {
        if (auto below = socket()) below->disconnect();
        return;
    }
    if (auto d = delegate()) d->didRead(std::move(output), this);
    if (result != Unframe::Ended) return;
    if (auto below = socket()) below->disconnect();
}

// Completions stop once the session is closing: the End frame's is not the
// owner's.
void QVShadowsocksMuxCoolSocket::didWrite(const std::vector<uint8_t>* data,
                                          QVTCPSocketProtocol* by) {
    if (!isClosing()) QVLayeredSocket::didWrite(data, by);
}

void QVShadowsocksMuxCoolSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
    if (!isClosing()) QVLayeredSocket::didWriteTag(tag, by);
}
