#include "QVWebSocket.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "QVDataExtensions.h"
#include "QVHTTPHeader.h"
#include "QVNetworkUtils.h"
#include "QVUtils.h"
#include "websocket_mask.h"

namespace {

constexpr uint8_t kOpcodeBinary = 0x2;
constexpr uint8_t kOpcodeClose = 0x8;
constexpr uint8_t kOpcodePing = 0x9;
constexpr uint8_t kOpcodePong = 0xA;

// Secure random bytes; zeros only when every source fails.
void secureRandom(uint8_t* out, size_t length) {
    if (RAND_bytes(out, int(length)) == 1) return;
    if (getrandom(out, length, 0) == ssize_t(length)) return;
    std::memset(out, 0, length);
}

}  // namespace

std::shared_ptr<QVWebSocket> QVWebSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, std::string path, Header header) {
    std::shared_ptr<QVWebSocket> ws(new QVWebSocket());
    ws->path_ = std::move(path);
    ws->header_ = std::move(header);
    uint8_t nonce[16];
    secureRandom(nonce, sizeof nonce);
    ws->key_ = QVUtils::base64EncodeData(nonce);
    ws->setSocket(std::move(socket));
    return ws;
}

QVWebSocket::~QVWebSocket() {
    if (auto below = socket()) below->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
}

// ---- Stream-socket operations ---------------------------------------------

void QVWebSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                            const std::string& peerName, bool skipVerify, bool tfo) {
    {
        std::lock_guard lock(fieldsLock_);
        peerName_ = peerName.empty() ? host : peerName;
        host_ = host;
        port_ = port;
    }
    if (auto below = socket()) below->connectTo(host, port, enableTLS, peerName, skipVerify, tfo);
}

void QVWebSocket::write(std::span<const uint8_t> data) { sendDataFrame(data, 0); }

void QVWebSocket::write(std::span<const uint8_t> data, int64_t tag) { sendDataFrame(data, tag); }

void QVWebSocket::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (!data) {
        _reportEmptyWriteWithTag(tag);
        return;
    }
    sendDataFrame(*data, tag);
}

void QVWebSocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    if (socket) socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
    setSocketBelow(std::move(socket));
}

// ---- Writing --------------------------------------------------------------

std::vector<uint8_t> QVWebSocket::frameWithOpcode(uint8_t opcode,
                                                  std::span<const uint8_t> payload) {
    const uint64_t n = payload.size();
    const size_t lengthBytes = n <= 125 ? 0 : (n <= 65535 ? 2 : 8);
    const size_t headerLength = 2 + lengthBytes + 4;
    std::vector<uint8_t> frame(headerLength + n);
    frame[0] = uint8_t(0x80 | opcode);
    if (lengthBytes == 0) {
        frame[1] = uint8_t(0x80 | n);
    } else {
        frame[1] = lengthBytes == 2 ? 0xFE : 0xFF;
        for (size_t i = 0; i < lengthBytes; ++i)
            frame[2 + i] = uint8_t(n >> (8 * (lengthBytes - 1 - i)));
    }
    uint8_t* key = frame.data() + 2 + lengthBytes;
    secureRandom(key, 4);
    if (n) {
        std::memcpy(frame.data() + headerLength, payload.data(), n);
        websocket_mask_bytes(frame.data() + headerLength, n, key);
    }
    return frame;
}

void QVWebSocket::sendDataFrame(std::span<const uint8_t> data, int64_t tag) {
    auto below = socket();
    if (!below) return;
    below->write(std::make_shared<const std::vector<uint8_t>>(frameWithOpcode(kOpcodeBinary, data)),
                 tag);
}

void QVWebSocket::_sendControlFrame(uint8_t opcode, std::span<const uint8_t> payload) {
    auto below = socket();
    if (!below) return;
    below->write(std::make_shared<const std::vector<uint8_t>>(frameWithOpcode(opcode, payload)),
                 kControlFrameTag);
}

void QVWebSocket::_reportEmptyWriteWithTag(int64_t tag) {
    if (auto owner = delegate()) {
        owner->didWrite(nullptr, this);
        owner->didWriteTag(tag, this);
    }
}

void QVWebSocket::closeBelow() {
    if (auto below = socket()) below->disconnect();
}

// ---- Upgrade --------------------------------------------------------------

std::string QVWebSocket::acceptValueForKey(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return QVUtils::base64EncodeData(
        sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

std::vector<uint8_t> QVWebSocket::_wsReqHeaderData() const {
    std::string peer;
    {
        std::lock_guard lock(fieldsLock_);
        peer = QVNetworkUtils::ipFormat(peerName_);
    }
    const std::string authority = peer + ":" + std::to_string(destinationPort());
    QVHTTPHeader header;
    header.method = "GET";
    header.path = path_;
    header.HTTPVersion = "HTTP/1.1";
    header.addHeaderKey("Host", authority);
    header.addHeaderKey("Upgrade", "websocket");
    header.addHeaderKey("Connection", "Upgrade");
    header.addHeaderKey("Sec-WebSocket-Key", key_);
    header.addHeaderKey("Sec-WebSocket-Version", "13");
    header.addHeaderKey("Origin", "https://" + authority);
    for (const auto& [name, value] : header_) header.addHeaderKey(name, value);
    return header.toData();
}

std::string QVWebSocket::statusLineOfData(std::span<const uint8_t> data) const {
    const auto& crlf = QVNetworkUtils::HTTPDataCRLF();
    auto end = std::search(data.begin(), data.end(), crlf.begin(), crlf.end());
    std::string line;
    // ISO Latin-1 to UTF-8.
    for (auto it = data.begin(); it != end; ++it) {
        const uint8_t c = *it;
        if (c < 0x80) {
            line += char(c);
        } else {
            line += char(0xC0 | (c >> 6));
            line += char(0x80 | (c & 0x3F));
        }
    }
    return line;
}

bool QVWebSocket::_wsRspHeaderData(std::span<const uint8_t> data) {
    const auto& blank = QVNetworkUtils::HTTPDataDoubleCRLF();
    auto end = std::search(data.begin(), data.end(), blank.begin(), blank.end());
    bool accepted = false;
    if (end != data.end()) {
        auto head = QVHTTPHeader::initWithHeaderData(
            data.first(size_t(end - data.begin()) + blank.size()), true);
        accepted = head && head->HTTPVersion == "HTTP/1.1" &&
                   head->headerForKey("Sec-WebSocket-Accept").value_or(std::string()) ==
                       acceptValueForKey(key_);
    }
    if (accepted) {
        isReady_ = true;
        return true;
    }
    std::string host;
    int64_t port = 0;
    {
        std::lock_guard lock(fieldsLock_);
        host = host_;
        port = port_;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning, "WebSocket handshake failed for %s:%ld%s: %s",
                 QVLogManager::boundedString(host, 253).c_str(), long(port),
                 QVLogManager::boundedString(path_, 253).c_str(),
                 QVLogManager::boundedString(statusLineOfData(data), 253).c_str());
    return false;
}

// ---- Reading frames -------------------------------------------------------

bool QVWebSocket::decodeStep(std::span<const uint8_t> input, size_t& offset,
                             std::vector<uint8_t>& output, bool& failed, bool& closed) {
    const size_t available = input.size() - offset;
    const uint8_t* p = input.data() + offset;
    switch (readStage_) {
        case 0: {
            if (available < 2) return false;
            const uint8_t opcode = p[0] & 0x0F;
            if (p[0] & 0x70) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "Server used RSV bits");
                failed = true;
            } else if ((opcode >= 3 && opcode <= 7) || opcode >= 11) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "WebSocket reserved opcode 0x%02x, closing",
                             unsigned(opcode));
                failed = true;
            } else if (p[1] & 0x80) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "Client must receive unmasked data");
                failed = true;
            } else if (opcode >= 8 && !(p[0] & 0x80)) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "WebSocket control frame 0x%02x fragmented (FIN=0), closing",
                             unsigned(opcode));
                failed = true;
            }
            if (failed) return false;
            frameHeader_ = FrameHeader{(p[0] & 0x80) != 0, opcode, false, uint64_t(p[1] & 0x7F)};
            offset += 2;
            extraBytesNeeded_ = frameHeader_.payloadLength == 126   ? 2
                                : frameHeader_.payloadLength == 127 ? 8
                                                                    : 0;
            readStage_ = extraBytesNeeded_ ? 1 : 2;
            return true;
        }
        case 1: {
            if (available < extraBytesNeeded_) return false;
            uint64_t length = 0;
            for (size_t i = 0; i < extraBytesNeeded_; ++i) length = (length << 8) | p[i];
            if (extraBytesNeeded_ == 8 && length <= 65535) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "WebSocket non-canonical 64-bit length %llu (<=65535), closing",
                             static_cast<unsigned long long>(length));
                failed = true;
            } else if (extraBytesNeeded_ == 2 && length <= 125) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "WebSocket non-canonical 16-bit length %llu (<=125), closing",
                             static_cast<unsigned long long>(length));
                failed = true;
            }
            if (failed) return false;
            frameHeader_.payloadLength = length;
            offset += extraBytesNeeded_;
            readStage_ = 2;
            return true;
        }
        default: {
            const uint64_t limit =
                frameHeader_.opcode < 8 ? kMaximumDataFrameLength : kMaximumControlFrameLength;
            if (frameHeader_.payloadLength > limit) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "WebSocket frame too large: %llu (max %llu)",
                             static_cast<unsigned long long>(frameHeader_.payloadLength),
                             static_cast<unsigned long long>(limit));
                failed = true;
                return false;
            }
            if (available < frameHeader_.payloadLength) return false;
            const auto payload = input.subspan(offset, size_t(frameHeader_.payloadLength));
            offset += payload.size();
            readStage_ = 0;
            switch (frameHeader_.opcode) {
                case kOpcodePing:
                    _sendControlFrame(kOpcodePong, payload);
                    return true;
                case kOpcodePong:
                    return true;
                case kOpcodeClose:
                    // Echo only the status code.
                    _sendControlFrame(kOpcodeClose,
                                      payload.size() >= 2 ? payload.first(2) : payload.first(0));
                    closeReceived_ = true;
                    closed = true;
                    return false;
                default:  // continuation, text, binary: delivered as they arrive
                    output.insert(output.end(), payload.begin(), payload.end());
                    return true;
            }
        }
    }
}

std::optional<std::vector<uint8_t>> QVWebSocket::_decodeData(std::span<const uint8_t> data) {
    if (failed_) return std::nullopt;
    if (closeReceived_) return std::vector<uint8_t>();
    // Work on the new bytes in place when nothing is left over from earlier
    // reads; only an incomplete tail is kept.
    const bool buffered = !buffer_.empty();
    if (buffered) buffer_.insert(buffer_.end(), data.begin(), data.end());
    const std::span<const uint8_t> input = buffered ? std::span<const uint8_t>(buffer_) : data;
    std::vector<uint8_t> output;
    size_t offset = 0;
    bool failed = false, closed = false;
    while (decodeStep(input, offset, output, failed, closed)) {
    }
    if (failed || closed) {
        // A protocol error ends the connection: the bytes after the bad
        // header cannot be framed again. A Close ends it after the payload
        // that came before it.
        buffer_.clear();
        readStage_ = 0;
        failed_ = failed;
        closeBelow();
        if (failed) return std::nullopt;
        return output;
    }
    if (buffered) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(offset));
    } else {
        buffer_.assign(data.begin() + ptrdiff_t(offset), data.end());
    }
    return output;
}

// ---- Callbacks of the socket below ----------------------------------------

void QVWebSocket::didConnectWith(QVTCPSocketProtocol*) {
    if (!isReady_) {
        if (auto below = socket()) below->write(_wsReqHeaderData());
        return;
    }
    if (auto owner = delegate()) owner->didConnectWith(this);
}

void QVWebSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    // The upgrade request went out: read the response head. Frame
    // completions are reported from `didWriteTag`, whose tag tells the
    // transport's own frames apart; no lock is held across a write below,
    // whose completion may be running meanwhile.
    if (isReady_) return;
    if (auto below = socket()) below->readDataToData(QVNetworkUtils::HTTPDataDoubleCRLF());
}

void QVWebSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    // The upgrade request and the control frames are the transport's own.
    if (tag == kControlFrameTag || !isReady_) return;
    if (auto owner = delegate()) {
        owner->didWrite(nullptr, this);
        owner->didWriteTag(tag, this);
    }
}

void QVWebSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    if (!isReady_) {
        if (!_wsRspHeaderData(data)) {
            closeBelow();
            return;
        }
        auto owner = delegate();
        if (!owner) {
            closeBelow();
            return;
        }
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "WebSocket is ready");
        owner->didConnectWith(this);
        return;
    }
    auto payload = _decodeData(data);
    if (!payload) return;
    if (auto owner = delegate()) owner->didRead(std::move(*payload), this);
}
