#include "QVVLESSAdapterSocket.h"

#include <openssl/rand.h>

#include <cstring>

#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVStreamProtocolFactory.h"
#include "QVTransportErrors.h"
#include "QVXTLSSocket.h"

namespace {

constexpr size_t kUUIDLength = 16;
constexpr size_t kVisionBlockLimit = 2048;
// The REALITY layer's code for a handshake that did not complete.
constexpr int64_t kREALITYHandshakeFailed = 101;

void appendUInt16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

uint16_t readUInt16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

}  // namespace

std::shared_ptr<QVVLESSAdapterSocket> QVVLESSAdapterSocket::initWithSettings(
    QVVLESSSettings settings) {
    auto socket = std::make_shared<QVVLESSAdapterSocket>();
    socket->uuid_ = dataWithUUIDString(settings.uuid);
    socket->addons_ = addonsForFlow(settings.flow);
    socket->vision_ = settings.flow == kVisionFlow;
    // The XTLS socket runs its own TLS.
    if (settings.xtls) settings.tls = false;
    socket->settings_ = std::move(settings);
    return socket;
}

std::vector<uint8_t> QVVLESSAdapterSocket::addonsForFlow(const std::string& flow) {
    if (flow.empty()) return {};
    // Field 1, length-delimited: tag, varint length, the text.
    std::vector<uint8_t> out{0x0A};
    for (uint64_t length = flow.size();; length >>= 7) {
        if (length < 0x80) {
            out.push_back(uint8_t(length));
            break;
        }
        out.push_back(uint8_t(0x80 | (length & 0x7F)));
    }
    out.insert(out.end(), flow.begin(), flow.end());
    return out;
}

std::string QVVLESSAdapterSocket::logServer() const {
    return QVLogManager::boundedString(settings_.serverHost, 253) + ":" +
           std::to_string(settings_.serverPort);
}

// ---- Opening -----------------------------------------------------------------

void QVVLESSAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(session);
    if (isCancelled() || !socket()) return;
    if (session && session->port > 0 && session->port <= 65535)
        hostAndPort_ = QVNetworkUtils::V2ParserHost(session->host(), uint16_t(session->port));
    QVTransportSecurityLayer xtls;
    if (settings_.xtls) {
        xtls =
            [](std::shared_ptr<QVTCPSocketProtocol> top) -> std::shared_ptr<QVTCPSocketProtocol> {
            return QVXTLSSocket::initWithSocket(std::move(top), QVXTLSSocket::kAdapterTypeVLESS);
        };
    }
    QVConnectLegTransport(*this, settings_, xtls);
}

void QVVLESSAdapterSocket::didConnectWith(QVTCPSocketProtocol* socket) {
    transportConnected_ = true;
    QVAdapterSocket::didConnectWith(socket);
}

void QVVLESSAdapterSocket::didDisconnectWith(QVTCPSocketProtocol* socket,
                                             const std::optional<QVError>& error) {
    // A leg its owner closed, or one that got as far as the VLESS stream,
    // ends as any other.
    if (!settings_.reality || transportConnected_ || isCancelled()) {
        QVAdapterSocket::didDisconnectWith(socket, error);
        return;
    }
    const std::string reason =
        error && !error->message.empty() ? error->message : std::string("the connection closed");
    QVError named{
        error ? error->domain : std::string(QVuTLSErrorDomain),
        error ? error->code : kREALITYHandshakeFailed,
        "VLESS policy " + QVLogManager::boundedString(name(), 128) + ": REALITY handshake with " +
            QVLogManager::boundedString(settings_.realityServerName, 253) + " failed: " + reason};
    QVLOG_SOURCE(*this, QVLogLevelWarning, "%s (server %s)", named.message.c_str(),
                 logServer().c_str());
    QVAdapterSocket::didDisconnectWith(socket, named);
}

void QVVLESSAdapterSocket::startAdapter() {
    setChoosed(true);
    auto current = session();
    // The addons length is one byte on the wire.
    if (!current || current->host().empty() || current->port <= 0 || hostAndPort_.empty() ||
        addons_.size() > 255) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Illegal session server=%s", logServer().c_str());
        disconnect();
        return;
    }
    withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
}

// ---- Writing -------------------------------------------------------------------

std::vector<uint8_t> QVVLESSAdapterSocket::visionPad(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    if (data.empty()) return out;
    const size_t blocks = (data.size() + kVisionMaximumContent - 1) / kVisionMaximumContent;
    out.reserve(data.size() + blocks * (kVisionBlockHeader + 255) + kUUIDLength);
    // One draw for the padding lengths, one for the padding bytes.
    std::vector<uint8_t> lengths(blocks);
    RAND_bytes(lengths.data(), int(lengths.size()));
    for (size_t offset = 0, block = 0; offset < data.size(); ++block) {
        const size_t content = std::min(data.size() - offset, kVisionMaximumContent);
        const size_t padding = std::min<size_t>(lengths[block], kVisionMaximumContent - content);
        if (!visionSentUUID_) {
            out.insert(out.end(), uuid_.begin(), uuid_.end());
            visionSentUUID_ = true;
        }
        out.push_back(0);  // continue
        appendUInt16(out, content);
        appendUInt16(out, padding);
        out.insert(out.end(), data.begin() + ptrdiff_t(offset),
                   data.begin() + ptrdiff_t(offset + content));
        const size_t at = out.size();
        out.resize(at + padding);
        if (padding) RAND_bytes(out.data() + at, int(padding));
        offset += content;
    }
    static_assert(kVisionMaximumContent + kVisionBlockHeader + 16 == kVisionBlockLimit);
    return out;
}

std::vector<uint8_t> QVVLESSAdapterSocket::_framedBody(std::span<const uint8_t> data) const {
    if (!udpMode()) return std::vector<uint8_t>(data.begin(), data.end());
    if (data.size() >= 65536) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "VLESS UDP datagram of %lu bytes exceeds the 16-bit length prefix and was "
                     "dropped",
                     (unsigned long)data.size());
        return {};
    }
    std::vector<uint8_t> out;
    out.reserve(2 + data.size());
    appendUInt16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void QVVLESSAdapterSocket::write(std::vector<uint8_t> data) {
    if (isCancelled()) return;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[SED][ORI] %s", HEXDebug(data).c_str());
    const size_t length = data.size();
    std::vector<uint8_t> body;
    if (vision_) {
        body = _framedBody(visionPad(data));
    } else if (udpMode()) {
        body = _framedBody(data);
    } else {
        body = std::move(data);  // a stream without Vision passes as it is
    }
    if (!notFirstSendPacket_) {
        std::vector<uint8_t> request;
        request.reserve(kUUIDLength + 4 + addons_.size() + hostAndPort_.size() + body.size());
        request.push_back(0);  // version
        request.insert(request.end(), uuid_.begin(), uuid_.end());
        request.push_back(uint8_t(addons_.size()));
        request.insert(request.end(), addons_.begin(), addons_.end());
        request.push_back(udpMode() ? 2 : 1);
        request.insert(request.end(), hostAndPort_.begin(), hostAndPort_.end());
        request.insert(request.end(), body.begin(), body.end());
        body = std::move(request);
        notFirstSendPacket_ = true;
    } else if (body.empty()) {
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[SED][ENC] %s", HEXDebug(body).c_str());
    writeEncoded(std::move(body), length);
}

void QVVLESSAdapterSocket::shutdownWrite() {
    if (isCancelled()) return;
    // Without the header the server could not tell where the empty stream
    // was meant to go.
    if (!notFirstSendPacket_ && respondsTo(QVSocketCapabilityHalfClose)) write({});
    QVAdapterSocket::shutdownWrite();
}

void QVVLESSAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    withDelegate([&](QVSocketDelegate& d) { d.didWrite(data, this); });
}

// ---- Reading -------------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVVLESSAdapterSocket::visionUnpad(
    std::span<const uint8_t> data) {
    if (visionCheckedUUID_ && !visionUnpadding_) {
        if (visionReadBuffer_.empty()) return std::vector<uint8_t>(data.begin(), data.end());
        std::vector<uint8_t> out = std::exchange(visionReadBuffer_, {});
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    visionReadBuffer_.insert(visionReadBuffer_.end(), data.begin(), data.end());
    auto& held = visionReadBuffer_;
    if (!visionCheckedUUID_) {
        if (held.size() < kUUIDLength) return std::nullopt;
        if (std::memcmp(held.data(), uuid_.data(), kUUIDLength) != 0) {
            QVLOG_SOURCE(*this, QVLogLevelInfo,
                         "VLESS vision: peer is not padding, passing the stream through "
                         "server=%s",
                         logServer().c_str());
            visionCheckedUUID_ = true;
            return std::exchange(held, {});
        }
        if (held.size() < kUUIDLength + kVisionBlockHeader) return std::nullopt;
        held.erase(held.begin(), held.begin() + ptrdiff_t(kUUIDLength));
        visionCheckedUUID_ = true;
        visionUnpadding_ = true;
    }
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < held.size()) {
        const size_t left = held.size() - pos;
        if (visionContentLeft_ > 0) {
            const size_t take = std::min<size_t>(size_t(visionContentLeft_), left);
            out.insert(out.end(), held.begin() + ptrdiff_t(pos),
                       held.begin() + ptrdiff_t(pos + take));
            visionContentLeft_ -= int64_t(take);
            pos += take;
        } else if (visionPaddingLeft_ > 0) {
            const size_t take = std::min<size_t>(size_t(visionPaddingLeft_), left);
            visionPaddingLeft_ -= int64_t(take);
            pos += take;
        } else if (visionCommand_ == 1 || visionCommand_ == 2) {
            // End or direct: the rest of the stream is not padded.
            out.insert(out.end(), held.begin() + ptrdiff_t(pos), held.end());
            pos = held.size();
            visionUnpadding_ = false;
        } else if (left >= kVisionBlockHeader) {
            visionCommand_ = held[pos];
            visionContentLeft_ = readUInt16(&held[pos + 1]);
            visionPaddingLeft_ = readUInt16(&held[pos + 3]);
            pos += kVisionBlockHeader;
        } else {
            break;
        }
    }
    if (!visionUnpadding_)
        held = {};
    else
        held.erase(held.begin(), held.begin() + ptrdiff_t(pos));
    if (out.empty()) return std::nullopt;
    return out;
}

void QVVLESSAdapterSocket::_deliverUDPPayload(std::span<const uint8_t> data) {
    udpReadBuffer_.insert(udpReadBuffer_.end(), data.begin(), data.end());
    std::vector<std::vector<uint8_t>> datagrams;
    size_t pos = 0, total = 0;
    while (udpReadBuffer_.size() - pos >= 2) {
        const size_t length = readUInt16(&udpReadBuffer_[pos]);
        if (udpReadBuffer_.size() - pos - 2 < length) break;
        if (length) {
            datagrams.emplace_back(udpReadBuffer_.begin() + ptrdiff_t(pos + 2),
                                   udpReadBuffer_.begin() + ptrdiff_t(pos + 2 + length));
            total += length;
        }
        pos += 2 + length;
    }
    udpReadBuffer_.erase(udpReadBuffer_.begin(), udpReadBuffer_.begin() + ptrdiff_t(pos));
    if (!datagrams.empty()) {
        countRead(total);
        withDelegate([&](QVSocketDelegate& d) {
            for (auto& datagram : datagrams) d.didReadDatagram(std::move(datagram), this);
        });
    }
    // One read per batch of datagrams keeps one read outstanding.
    readData();
}

void QVVLESSAdapterSocket::deliver(std::vector<uint8_t> data) {
    if (udpMode()) {
        _deliverUDPPayload(data);
        return;
    }
    if (data.empty()) {
        // Nothing complete yet (a header, a Vision block or a WebSocket
        // frame still arriving): the owner's read stays open.
        readData();
        return;
    }
    countRead(data.size());
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
}

void QVVLESSAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV][ENC] %s", HEXDebug(data).c_str());
    if (!notReceiveSendPacket_) {
        responseBuffer_.insert(responseBuffer_.end(), data.begin(), data.end());
        if (responseBuffer_.size() < 2 || responseBuffer_.size() < 2 + size_t(responseBuffer_[1])) {
            readData();
            return;
        }
        // Version and addons are not examined.
        data.assign(responseBuffer_.begin() + 2 + responseBuffer_[1], responseBuffer_.end());
        responseBuffer_ = {};
        notReceiveSendPacket_ = true;
        if (vision_ && !data.empty()) data = visionUnpad(data).value_or(std::vector<uint8_t>());
        deliver(std::move(data));
        return;
    }
    if (vision_) {
        auto plain = visionUnpad(data);
        deliver(plain ? std::move(*plain) : std::vector<uint8_t>());
        return;
    }
    deliver(std::move(data));
}
