#include "QVSS2022AdapterSocket.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "GCDStreamSocket.h"
#include "QVConnectSession.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTransportStack.h"
#include "QVUtils.h"
#include "ss_cipher.h"
#include "ss_methods.h"

namespace {

constexpr size_t kTag = 16;
constexpr size_t kLengthBlock = 2 + kTag;

void putU16(uint8_t* p, uint64_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putU64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

uint64_t nowSeconds() { return uint64_t(::time(nullptr)); }

// Uniform in [low, high].
size_t randomBetween(size_t low, size_t high) {
    uint32_t r = 0;
    random_fill(&r, sizeof r);
    return low + size_t(r % uint32_t(high - low + 1));
}

std::vector<uint8_t> subkeyFor(std::span<const uint8_t> key, const QVSS2022Method& method,
                               std::span<const uint8_t> salt) {
    auto derived = QVSS2022Crypto::sessionSubkeyWithKey(key, salt);
    if (!derived || derived->size() < method.keyLength()) return {};
    derived->resize(method.keyLength());
    return std::move(*derived);
}

}  // namespace

// ---- Encryptor ------------------------------------------------------------------

std::unique_ptr<QVSS2022TCPEncryptor> QVSS2022TCPEncryptor::initWithKey(
    std::span<const uint8_t> key, std::shared_ptr<const QVSS2022Method> method,
    std::optional<std::vector<uint8_t>> salt) {
    if (!method) return nullptr;
    auto e = std::make_unique<QVSS2022TCPEncryptor>();
    if (salt) {
        e->salt_ = std::move(*salt);
    } else {
        e->salt_.resize(method->saltLength());
        random_fill(e->salt_.data(), e->salt_.size());
    }
    e->subkey_ = subkeyFor(key, *method, e->salt_);
    if (e->subkey_.empty()) return nullptr;
    e->aead_ = std::make_unique<QVSS2022AEADContext>(e->subkey_, method, true);
    e->method_ = std::move(method);
    return e;
}

bool QVSS2022TCPEncryptor::sealInto(const uint8_t* in, size_t n, uint8_t* out) {
    if (!aead_->seal(in, n, nonce_, sizeof nonce_, out)) return false;
    sodium_increment(nonce_, sizeof nonce_);
    return true;
}

std::optional<std::vector<uint8_t>> QVSS2022TCPEncryptor::encryptChunk(
    std::span<const uint8_t> plain) {
    std::vector<uint8_t> out(plain.size() + kTag);
    if (!sealInto(plain.data(), plain.size(), out.data())) return std::nullopt;
    return out;
}

// ---- Decryptor ------------------------------------------------------------------

std::unique_ptr<QVSS2022TCPDecryptor> QVSS2022TCPDecryptor::initWithKey(
    std::span<const uint8_t> key, std::shared_ptr<const QVSS2022Method> method,
    std::span<const uint8_t> salt) {
    if (!method) return nullptr;
    auto d = std::make_unique<QVSS2022TCPDecryptor>();
    d->subkey_ = subkeyFor(key, *method, salt);
    if (d->subkey_.empty()) return nullptr;
    d->aead_ = std::make_unique<QVSS2022AEADContext>(d->subkey_, method, false);
    d->method_ = std::move(method);
    return d;
}

void QVSS2022TCPDecryptor::appendData(std::span<const uint8_t> data) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

void QVSS2022TCPDecryptor::consumeBytes(size_t n) {
    if (n >= buffer_.size())
        buffer_.clear();
    else if (n > 0)
        buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(n));
}

bool QVSS2022TCPDecryptor::open(size_t offset, size_t sealedLength, uint8_t* out) {
    if (!aead_->open(buffer_.data() + offset, sealedLength, nonce_, sizeof nonce_, out))
        return false;
    sodium_increment(nonce_, sizeof nonce_);
    return true;
}

std::optional<uint16_t> QVSS2022TCPDecryptor::decryptLengthAtOffset(size_t& offset,
                                                                    bool& needMore) {
    needMore = buffer_.size() < offset + kLengthBlock;
    if (needMore) return std::nullopt;
    uint8_t plain[2];
    if (!open(offset, kLengthBlock, plain)) return std::nullopt;
    offset += kLengthBlock;
    return uint16_t((plain[0] << 8) | plain[1]);
}

bool QVSS2022TCPDecryptor::decryptChunkOfLength(size_t m, size_t& offset, bool& needMore,
                                                std::vector<uint8_t>& out) {
    needMore = buffer_.size() < offset + m + kTag;
    if (needMore) return false;
    const size_t at = out.size();
    out.resize(at + m);
    if (!open(offset, m + kTag, out.data() + at)) {
        out.resize(at);
        return false;
    }
    offset += m + kTag;
    return true;
}

// ---- Socket -------------------------------------------------------------------------

std::shared_ptr<QVSS2022AdapterSocket> QVSS2022AdapterSocket::initHost(
    const std::string& host, int64_t port, const std::string& method, const std::string& password,
    bool tfo, qv::dispatch::QueuePtr queue) {
    std::shared_ptr<QVSS2022AdapterSocket> s(new QVSS2022AdapterSocket());
    s->serverHost_ = host;
    s->serverPort_ = port;
    s->tfo_ = tfo;
    s->queue_ =
        queue ? std::move(queue) : QVQueueManager::createQueueWithLabel(kShadowsocksTCPQueueLabel);
    s->method_ = QVSS2022Method::methodWithName(method);
    if (s->method_) s->keySet_ = QVSS2022KeySet::keySetWithPassword(password, s->method_);
    s->tag_ = QVUtils::randomStringWithLength(5);
    if (!s->method_ || !s->keySet_)
        QVLOG_SOURCE(*s, QVLogLevelWarning,
                     "SS2022 init failed: invalid method or key server=%s:%ld",
                     s->logServer().c_str(), long(port));
    return s;
}

std::string QVSS2022AdapterSocket::logServer() const {
    return QVLogManager::boundedString(serverHost_, 253);
}

bool QVSS2022AdapterSocket::noNETCP() const { return tfo_ || transportSettings_ != nullptr; }

std::vector<uint8_t> QVSS2022AdapterSocket::requestSalt() const {
    return encryptor_ ? encryptor_->salt() : std::vector<uint8_t>();
}

void QVSS2022AdapterSocket::onQueue(std::function<void(QVSS2022AdapterSocket&)> block) {
    if (queue_->isCurrent()) {
        block(*this);
        return;
    }
    std::weak_ptr<QVSS2022AdapterSocket> weak =
        std::static_pointer_cast<QVSS2022AdapterSocket>(shared_from_this());
    queue_->async([weak, block = std::move(block)] {
        if (auto self = weak.lock()) block(*self);
    });
}

void QVSS2022AdapterSocket::initInternalSocket() {
    if (underlyingProxyFactory()) {
        QVAdapterSocket::initInternalSocket();
        return;
    }
    setSocket(QVRawSocketManager::sharedInstance().getGCDTCPSocketWithQueue(queue_));
}

void QVSS2022AdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    auto transport = socket();
    if (isCancelled() || !transport) return;
    if (transportSettings_) {
        const QVTransportSettings& settings = *transportSettings_;
        const auto stack = QVTransportStack::build(transport, settings);
        stack.top->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
        setSocket(stack.top);
        // The leg dials its own server address (the factory's, resolved by
        // now); the settings keep the name from the policy line.
        stack.top->connectTo(serverHost_, serverPort_, stack.socketTLS, settings.serverName,
                             settings.skipVerify, tfo_);
        return;
    }
    transport->connectTo(serverHost_, serverPort_, false, std::string(), false, tfo_);
}

void QVSS2022AdapterSocket::startAdapter() {
    onQueue([](QVSS2022AdapterSocket& self) {
        self.setChoosed(true);
        self.withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(&self); });
    });
}

void QVSS2022AdapterSocket::readData() {
    auto transport = socket();
    if (isCancelled() || !transport || readPending_.exchange(true)) return;
    transport->readData();
}

// ---- Writing ------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVSS2022AdapterSocket::requestVariableHeaderWithInitialPayload(
    std::span<const uint8_t> payload) {
    auto current = session();
    if (!current || current->port <= 0 || current->port > 65535) return std::nullopt;
    auto header = QVNetworkUtils::SOCKS5PacketHeaderHost(current->host(), uint16_t(current->port));
    if (header.empty()) return std::nullopt;
    const size_t padding = randomBetween(payload.empty() ? 1 : 0, kMaximumPadding);
    const size_t at = header.size();
    header.resize(at + 2 + padding + payload.size());
    putU16(header.data() + at, padding);
    if (padding) random_fill(header.data() + at + 2, padding);
    if (!payload.empty())
        std::memcpy(header.data() + at + 2 + padding, payload.data(), payload.size());
    return header;
}

std::optional<std::vector<uint8_t>> QVSS2022AdapterSocket::buildInitialWrite(
    std::span<const uint8_t> payload) {
    sentHeader_ = true;
    if (!method_ || !keySet_) return std::nullopt;
    encryptor_ = QVSS2022TCPEncryptor::initWithKey(keySet_->userKey(), method_);
    if (!encryptor_) return std::nullopt;
    // The variable header's length is 16 bits: what does not fit beside the
    // target and the padding follows as ordinary chunks.
    const size_t room = kMaximumChunk - (259 + 2 + kMaximumPadding);
    const auto first = payload.subspan(0, std::min(room, payload.size()));
    auto variable = requestVariableHeaderWithInitialPayload(first);
    if (!variable) return std::nullopt;
    uint8_t fixed[11];
    fixed[0] = 0x00;
    putU64(fixed + 1, nowSeconds());
    putU16(fixed + 9, variable->size());
    auto identity = QVSS2022Crypto::tcpIdentityHeadersWithKeySet(*keySet_, encryptor_->salt());
    if (!identity) return std::nullopt;
    const auto& salt = encryptor_->salt();
    std::vector<uint8_t> out(salt.size() + identity->size() + sizeof fixed + kTag +
                             variable->size() + kTag);
    uint8_t* p = out.data();
    std::memcpy(p, salt.data(), salt.size());
    p += salt.size();
    if (!identity->empty()) std::memcpy(p, identity->data(), identity->size());
    p += identity->size();
    if (!encryptor_->sealInto(fixed, sizeof fixed, p)) return std::nullopt;
    p += sizeof fixed + kTag;
    if (!encryptor_->sealInto(variable->data(), variable->size(), p)) return std::nullopt;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 initial write: payload=%lu total=%lu salt=%lu",
                 (unsigned long)first.size(), (unsigned long)out.size(),
                 (unsigned long)salt.size());
    if (first.size() < payload.size()) {
        auto rest = encryptPayloadChunks(payload.subspan(first.size()));
        if (!rest) return std::nullopt;
        out.insert(out.end(), rest->begin(), rest->end());
    }
    return out;
}

std::optional<std::vector<uint8_t>> QVSS2022AdapterSocket::encryptPayloadChunks(
    std::span<const uint8_t> payload) {
    if (!encryptor_) return std::nullopt;
    const size_t pieces = (payload.size() + kMaximumChunk - 1) / kMaximumChunk;
    std::vector<uint8_t> out(payload.size() + pieces * (kLengthBlock + kTag));
    uint8_t* p = out.data();
    for (size_t offset = 0; offset < payload.size(); offset += kMaximumChunk) {
        const size_t n = std::min(kMaximumChunk, payload.size() - offset);
        uint8_t length[2];
        putU16(length, n);
        if (!encryptor_->sealInto(length, 2, p)) return std::nullopt;
        p += kLengthBlock;
        if (!encryptor_->sealInto(payload.data() + offset, n, p)) return std::nullopt;
        p += n + kTag;
    }
    QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 write chunk: payload=%lu encrypted=%lu",
                 (unsigned long)payload.size(), (unsigned long)out.size());
    return out;
}

std::optional<std::vector<uint8_t>> QVSS2022AdapterSocket::processWriteData(
    std::span<const uint8_t> data) {
    auto wire = sentHeader_ ? encryptPayloadChunks(data) : buildInitialWrite(data);
    if (!wire) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "SS2022 TCP encrypt failed server=%s:%ld",
                     logServer().c_str(), long(serverPort_));
        forceDisconnect();
    }
    return wire;
}

void QVSS2022AdapterSocket::write(std::vector<uint8_t> data) {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] {
        if (isCancelled()) return;
        auto wire = processWriteData(data);
        if (!wire) return;
        if (wire->empty()) {
            if (auto transport = socket())
                transport->write(std::shared_ptr<const std::vector<uint8_t>>(), 0);
            return;
        }
        QVAdapterSocket::write(std::move(*wire));
    });
}

// ---- Reading ------------------------------------------------------------------------

void QVSS2022AdapterSocket::failRead(const char* what) {
    noteFailure(QVSS2022AdapterSocketReplyUnreadableError, what);
    readFailed_ = true;
    forceDisconnect();
}

bool QVSS2022AdapterSocket::replyCut() const {
    if (readFailed_) return false;  // the failure itself is reported
    switch (readState_) {
        case 0:
            return !pendingRead_.empty();
        case 1:
            // The server's salt always comes with the response header.
            return true;
        default:
            return pendingPayloadLength_ > 0 || (decryptor_ && !decryptor_->buffer().empty());
    }
}

void QVSS2022AdapterSocket::noteFailure(int64_t code, const char* what) {
    if (failure_) return;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "SS2022 reply from server=%s:%ld failed: %s",
                 logServer().c_str(), long(serverPort_), what);
    failure_ = QVError{QVSS2022AdapterSocketErrorDomain, code, what};
}

std::vector<uint8_t> QVSS2022AdapterSocket::processReadData(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    if (readFailed_ || !method_ || !keySet_) return out;
    if (readState_ == 0) {
        pendingRead_.insert(pendingRead_.end(), data.begin(), data.end());
        const size_t saltLength = method_->saltLength();
        if (pendingRead_.size() < saltLength) {
            QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 salt: need %lu have %lu",
                         (unsigned long)saltLength, (unsigned long)pendingRead_.size());
            return out;
        }
        decryptor_ = QVSS2022TCPDecryptor::initWithKey(keySet_->userKey(), method_,
                                                       std::span(pendingRead_.data(), saltLength));
        if (!decryptor_) {
            failRead("SS2022 header: decrypt fail");
            return out;
        }
        decryptor_->appendData(std::span(pendingRead_).subspan(saltLength));
        pendingRead_.clear();
        pendingRead_.shrink_to_fit();
        readState_ = 1;
        QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 salt extracted: len=%lu",
                     (unsigned long)saltLength);
    } else {
        decryptor_->appendData(data);
    }

    size_t offset = 0;
    bool needMore = false;
    if (readState_ == 1) {
        const size_t saltLength = method_->saltLength();
        std::vector<uint8_t> header;
        header.reserve(saltLength + 11);
        if (!decryptor_->decryptChunkOfLength(saltLength + 11, offset, needMore, header)) {
            if (needMore) {
                QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 header: needMore");
            } else {
                failRead("SS2022 header: decrypt fail");
            }
            return out;
        }
        const uint64_t timestamp = QVSS2022Crypto::readUInt64BE(&header[1]);
        const int64_t skew = int64_t(timestamp - nowSeconds());
        const auto expected = requestSalt();
        const bool saltMatches =
            !expected.empty() && std::equal(expected.begin(), expected.end(), header.begin() + 9,
                                            header.begin() + 9 + ptrdiff_t(saltLength));
        if (header[0] != 1 || skew > int64_t(kMaximumClockSkew) ||
            skew < -int64_t(kMaximumClockSkew) || !saltMatches) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "SS2022 response header validation failed type=%d ts_diff=%lld "
                         "salt_match=%d server=%s:%ld",
                         int(header[0]), (long long)skew, int(saltMatches), logServer().c_str(),
                         long(serverPort_));
            // Logged just above with its details.
            if (!failure_)
                failure_ = QVError{QVSS2022AdapterSocketErrorDomain,
                                   QVSS2022AdapterSocketReplyUnreadableError,
                                   "the response header answers no request of this leg"};
            readFailed_ = true;
            forceDisconnect();
            return out;
        }
        const size_t first = QVSS2022Crypto::readUInt16BE(&header[9 + saltLength]);
        QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 header OK: firstPayloadLen=%lu",
                     (unsigned long)first);
        readState_ = 2;
        if (first > 0 && !decryptor_->decryptChunkOfLength(first, offset, needMore, out)) {
            if (!needMore) {
                failRead("SS2022 firstPayload: decrypt fail");
                return out;
            }
            QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 firstPayload: needMore, pending %lu",
                         (unsigned long)first);
            pendingPayloadLength_ = first;
            decryptor_->consumeBytes(offset);
            return out;
        }
    }
    while (readState_ == 2) {
        size_t m = pendingPayloadLength_;
        if (m == 0) {
            auto length = decryptor_->decryptLengthAtOffset(offset, needMore);
            if (!length) {
                if (!needMore) failRead("SS2022 chunk len: decrypt fail");
                break;
            }
            m = *length;
        }
        if (!decryptor_->decryptChunkOfLength(m, offset, needMore, out)) {
            if (needMore) {
                pendingPayloadLength_ = m;
            } else {
                pendingPayloadLength_ = 0;
                failRead("SS2022 chunk data: decrypt fail");
            }
            break;
        }
        pendingPayloadLength_ = 0;
    }
    if (decryptor_) decryptor_->consumeBytes(offset);
    return out;
}

// ---- Transport callbacks ------------------------------------------------------------

void QVSS2022AdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    if (!queue_->isCurrent()) {
        onQueue([data = std::move(data), from](QVSS2022AdapterSocket& self) mutable {
            self.didRead(std::move(data), from);
        });
        return;
    }
    countRead(data.size());
    readPending_ = false;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 didRead: len=%lu state=%lu",
                 (unsigned long)data.size(), (unsigned long)readState_);
    if (data.empty()) {
        readData();
        return;
    }
    auto plain = processReadData(data);
    QVLOG_SOURCE(*this, QVLogLevelTuning, "SS2022 didRead result: plain=%lu",
                 (unsigned long)plain.size());
    if (!plain.empty()) {
        withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(plain), this); });
        return;
    }
    readData();
}

void QVSS2022AdapterSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    onQueue([](QVSS2022AdapterSocket& self) {
        self.withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, &self); });
    });
}

void QVSS2022AdapterSocket::didConnectWith(QVTCPSocketProtocol* socket) {
    onQueue(
        [socket](QVSS2022AdapterSocket& self) { self.QVAdapterSocket::didConnectWith(socket); });
}

void QVSS2022AdapterSocket::didCloseReadStreamWith(QVTCPSocketProtocol* socket) {
    onQueue([socket](QVSS2022AdapterSocket& self) {
        if (!self.isCancelled() && self.replyCut()) {
            // A stream cut inside the framing is a truncated reply, not its end.
            self.noteFailure(QVSS2022AdapterSocketReplyCutError,
                             "the server's stream ended inside the framing");
            self.forceDisconnect();
            return;
        }
        self.QVAdapterSocket::didCloseReadStreamWith(socket);
    });
}

void QVSS2022AdapterSocket::didDisconnectWith(QVTCPSocketProtocol* socket,
                                              const std::optional<QVError>& error) {
    onQueue([socket, error](QVSS2022AdapterSocket& self) {
        // An orderly close of the transport is no orderly end of the reply
        // when the reply failed or stopped inside the framing.
        const bool orderly = !error || (error->domain == GCDStreamSocketErrorDomain &&
                                        error->code == GCDStreamSocketClosedError);
        if (orderly && !self.failure_ && self.replyCut())
            self.noteFailure(QVSS2022AdapterSocketReplyCutError,
                             "the server's stream ended inside the framing");
        self.QVAdapterSocket::didDisconnectWith(socket,
                                                orderly && self.failure_ ? self.failure_ : error);
    });
}
