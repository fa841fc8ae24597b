#include "QVMuxFramer.h"

namespace {

void putBE16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

uint16_t readBE16(std::span<const uint8_t> bytes, size_t at) {
    return uint16_t((bytes[at] << 8) | bytes[at + 1]);
}

// An empty body travels as no payload at all.
std::optional<std::vector<uint8_t>> payloadOf(std::span<const uint8_t> body) {
    if (body.empty()) return std::nullopt;
    return std::vector<uint8_t>(body.begin(), body.end());
}

size_t payloadLength(const QVMuxFrame& frame) { return frame.payload ? frame.payload->size() : 0; }

void appendPayload(std::vector<uint8_t>& out, const QVMuxFrame& frame) {
    if (frame.payload) out.insert(out.end(), frame.payload->begin(), frame.payload->end());
}

}  // namespace

std::shared_ptr<QVTCPSocketProtocol> QVMuxFramer::socket() const {
    std::lock_guard lock(socketLock_);
    return socket_.lock();
}

void QVMuxFramer::setSocket(std::weak_ptr<QVTCPSocketProtocol> socket) {
    std::lock_guard lock(socketLock_);
    socket_ = std::move(socket);
}

// ---- smux ---------------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVSMUXFramer::encodeFrame(const QVMuxFrame& frame) const {
    uint8_t command = 2;
    switch (frame.type) {
        case QVMuxFrameTypeOpen:
            command = 1;
            break;
        case QVMuxFrameTypeData:
            command = 2;
            break;
        case QVMuxFrameTypeClose:
        case QVMuxFrameTypeReset:
            command = 3;
            break;
        case QVMuxFrameTypeKeepAlive:
            command = 4;
            break;
        default:
            break;
    }
    // smux has no body on its control frames, whatever the record holds.
    const bool carriesBody = command == 1 || command == 2;
    const size_t length = carriesBody ? payloadLength(frame) : 0;
    if (length > kMaxPayload) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(kHeaderLength + length);
    out.push_back(command);
    putBE16(out, frame.streamID);
    putBE16(out, length);
    if (carriesBody) appendPayload(out, frame);
    return out;
}

bool QVSMUXFramer::decodeFrameFromBuffer(std::span<const uint8_t> buffer, QVMuxFrame& outFrame,
                                         size_t& consumed) const {
    consumed = 0;
    if (buffer.size() < kHeaderLength) return false;
    const size_t length = readBE16(buffer, 3);
    if (buffer.size() < kHeaderLength + length) return false;
    uint8_t type = QVMuxFrameTypeData;
    switch (buffer[0]) {
        case 1:
            type = QVMuxFrameTypeOpen;
            break;
        case 3:
            type = QVMuxFrameTypeClose;
            break;
        case 4:
            type = QVMuxFrameTypeKeepAlive;
            break;
        default:
            break;  // 0, 2 and anything unknown carry data
    }
    outFrame =
        QVMuxFrame{type, readBE16(buffer, 1), payloadOf(buffer.subspan(kHeaderLength, length))};
    consumed = kHeaderLength + length;
    return true;
}

// ---- the engine's own ------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVVeyraMuxFramer::encodeFrame(const QVMuxFrame& frame) const {
    const size_t length = payloadLength(frame);
    if (length > kMaxPayload) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(kHeaderLength + length);
    putBE16(out, 3 + length);
    out.push_back(frame.type);
    putBE16(out, frame.streamID);
    appendPayload(out, frame);
    return out;
}

bool QVVeyraMuxFramer::decodeFrameFromBuffer(std::span<const uint8_t> buffer, QVMuxFrame& outFrame,
                                             size_t& consumed) const {
    consumed = 0;
    if (buffer.size() < kHeaderLength) return false;
    const size_t length = readBE16(buffer, 0);
    if (length < 3 || buffer.size() < length + 2) return false;
    outFrame = QVMuxFrame{buffer[2], readBE16(buffer, 3),
                          payloadOf(buffer.subspan(kHeaderLength, length - 3))};
    consumed = length + 2;
    return true;
}

// ---- XTLS mux ---------------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVXTLSMuxFramer::encodeFrame(const QVMuxFrame& frame) const {
    const size_t length = payloadLength(frame);
    if (length > kMaxPayload || frame.streamID > maxStreamID_) return std::nullopt;
    uint8_t command = 2;
    switch (frame.type) {
        case QVMuxFrameTypeOpen:
            command = 3;
            break;
        case QVMuxFrameTypeClose:
        case QVMuxFrameTypeReset:
            command = 5;
            break;
        case QVMuxFrameTypeKeepAlive:
            command = 4;
            break;
        default:
            break;
    }
    std::vector<uint8_t> out;
    out.reserve(kHeaderLength + length);
    putBE16(out, 2 + length);
    out.push_back(uint8_t(frame.streamID));
    out.push_back(command);
    appendPayload(out, frame);
    return out;
}

bool QVXTLSMuxFramer::decodeFrameFromBuffer(std::span<const uint8_t> buffer, QVMuxFrame& outFrame,
                                            size_t& consumed) const {
    consumed = 0;
    if (buffer.size() < kHeaderLength) return false;
    const size_t length = readBE16(buffer, 0);
    if (length < 2 || buffer.size() < length + 2) return false;
    uint8_t type = QVMuxFrameTypeData;
    switch (buffer[3]) {
        case 3:
            type = QVMuxFrameTypeOpen;
            break;
        case 4:
            type = QVMuxFrameTypeKeepAlive;
            break;
        case 5:
            type = QVMuxFrameTypeClose;
            break;
        default:
            break;  // 0 to 2 and anything unknown carry data
    }
    outFrame = QVMuxFrame{type, buffer[2], payloadOf(buffer.subspan(kHeaderLength, length - 2))};
    consumed = length + 2;
    return true;
}
