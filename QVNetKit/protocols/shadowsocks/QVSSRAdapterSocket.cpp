#include "QVSSRAdapterSocket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "GCDStreamSocket.h"
#include "QVConnectSession.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTransportStack.h"
#include "QVUtils.h"
#include "ss_log.h"
#include "ss_methods.h"

namespace {

// Longest first reply of simple-obfs held while its header is incomplete.
constexpr size_t kObfsHeaderLimit = 2 * QVSSRAdapterSocket::kPieceSize;

// Bytes of the target header the members are told about.
int32_t addressHeaderLength(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return 7;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return 19;
    return static_cast<int32_t>(host.size()) + 4;
}

void appendBuffer(std::vector<uint8_t>& out, buffer& b) {
    out.insert(out.end(), b.data, b.data + b.len);
    b.len = 0;
    b.idx = 0;
}

// Copies `n` bytes into the buffer, growing it when needed.
bool load(buffer& b, const uint8_t* data, size_t n) {
    if (buffer_reserve(&b, n, QVSSRAdapterSocket::kPieceSize) < 0) return false;
    if (n) std::memcpy(b.data, data, n);
    b.len = n;
    b.idx = 0;
    return true;
}

}  // namespace

std::shared_ptr<QVSSRAdapterSocket> QVSSRAdapterSocket::initHost(
    const std::string& host, int64_t port, const std::string& method, const std::string& password,
    const std::string& protocol, const std::string& protocolParam, const std::string& obfs,
    const std::string& obfsParam, bool tfo, qv::dispatch::QueuePtr queue) {
    std::shared_ptr<QVSSRAdapterSocket> s(new QVSSRAdapterSocket());
    s->tag_ = QVUtils::randomStringWithLength(5);
    s->serverHost_ = host;
    s->serverPort_ = port;
    QVLOG_SOURCE(*s, QVLogLevelVerbose, "SSR adapter initialized for %s:%ld",
                 s->logServer().c_str(), long(port));
    s->method_ = method;
    s->password_ = password;
    s->protocolParam_ = protocolParam;
    s->obfsParam_ = obfsParam;
    s->tfo_ = tfo;
    s->ssrQueue_ =
        queue ? std::move(queue) : QVQueueManager::createQueueWithLabel(kShadowsocksTCPQueueLabel);
    buffer_alloc(&s->readBuf_, kPieceSize);
    buffer_alloc(&s->writeBuf_, kPieceSize);

    const std::string lowerMethod = ss_lower(method);
    if (ss_is_stream_method(lowerMethod)) {
        enc_env_init(&s->env_, password.c_str(), lowerMethod.c_str());
        if (s->env_.enc_method >= SS_METHOD_RC4) {
            s->eCtx_ = std::make_unique<enc_ctx>();
            enc_ctx_setup(&s->env_, s->eCtx_.get(), 1, nullptr);
            s->dCtx_ = std::make_unique<enc_ctx>();
            enc_ctx_setup(&s->env_, s->dCtx_.get(), 0, nullptr);
        }
        const std::string lowerProtocol = ss_lower(protocol);
        if (ss_is_protocol_member(lowerProtocol))
            s->protocolPlugin_ = ssr_plugin_for_name(lowerProtocol.c_str());
        const std::string lowerObfs = ss_lower(obfs);
        if (ss_is_obfs_member(lowerObfs)) s->obfsPlugin_ = ssr_plugin_for_name(lowerObfs.c_str());
    } else if (ss_is_aead_method(lowerMethod)) {
        s->isAEAD_ = true;
        s->aeadCipher_ = aead_cipher_for_name(password.c_str(), lowerMethod.c_str());
        aead_ctx_init(s->aeadCipher_.get(), &s->aeadECtx_, 1);
        aead_ctx_init(s->aeadCipher_.get(), &s->aeadDCtx_, 0);
    }

    const std::string lowerObfs = ss_lower(obfs);
    if (lowerObfs == "http" || lowerObfs == "tls") {
        s->ssObfsPara_ = std::make_unique<obfs_para>();
        simple_obfs_para_for_name(lowerObfs.c_str(),
                                  obfsParam.empty() ? kSimpleObfsDefaultHost : obfsParam,
                                  s->ssObfsPara_.get());
        s->ssObfs_ = ss_obfs_state();
        s->ssObfs_.para = s->ssObfsPara_.get();
    }
    return s;
}

QVSSRAdapterSocket::~QVSSRAdapterSocket() { clean(); }

void QVSSRAdapterSocket::clean() {
    if (protocolPlugin_ && protocolGlobal_) protocolPlugin_->free_shared_state(protocolGlobal_);
    if (obfsPlugin_ && obfsGlobal_) obfsPlugin_->free_shared_state(obfsGlobal_);
    protocolGlobal_ = obfsGlobal_ = nullptr;
    if (eCtx_) enc_ctx_release(&env_, eCtx_.get());
    if (dCtx_) enc_ctx_release(&env_, dCtx_.get());
    eCtx_.reset();
    dCtx_.reset();
    if (protocolPlugin_ && protocol_) protocolPlugin_->free_instance(protocol_);
    if (obfsPlugin_ && obfs_) obfsPlugin_->free_instance(obfs_);
    protocol_ = obfs_ = nullptr;
    protocolPlugin_.reset();
    obfsPlugin_.reset();
    enc_env_release(&env_);
    aead_ctx_release(&aeadECtx_);
    aead_ctx_release(&aeadDCtx_);
    ssObfs_ = ss_obfs_state();
    ssObfsPara_.reset();
    aeadCipher_.reset();
    buffer_free(&readBuf_);
    buffer_free(&writeBuf_);
}

std::string QVSSRAdapterSocket::logServer() const {
    return QVLogManager::boundedString(serverHost_, 253);
}

void QVSSRAdapterSocket::onQueue(std::function<void(QVSSRAdapterSocket&)> block) {
    if (ssrQueue_->isCurrent()) {
        block(*this);
        return;
    }
    std::weak_ptr<QVSSRAdapterSocket> weak =
        std::static_pointer_cast<QVSSRAdapterSocket>(shared_from_this());
    ssrQueue_->async([weak, block = std::move(block)] {
        if (auto self = weak.lock()) block(*self);
    });
}

std::shared_ptr<const QVTransportSettings> QVSSRAdapterSocket::transportSettings() const {
    return transportSettings_;
}

void QVSSRAdapterSocket::setTransportSettings(std::shared_ptr<const QVTransportSettings> settings) {
    transportSettings_ = std::move(settings);
}

bool QVSSRAdapterSocket::carriesHalfClose() const {
    return !protocolPlugin_ && !obfsPlugin_ && !ssObfsPara_;
}

void QVSSRAdapterSocket::shutdownWrite() {
    onQueue([](QVSSRAdapterSocket& self) {
        if (self.isCancelled()) return;
        if (self.packetCount_ == 0 && self.respondsTo(QVSocketCapabilityHalfClose)) {
            // The header alone, sealed like a first payload; it is no payload,
            // so its write is not reported.
            auto wire = self.processWriteData({});
            if (!wire) return;
            if (!wire->empty()) self.superWrite(std::move(*wire));
        }
        self.QVAdapterSocket::shutdownWrite();
    });
}

void QVSSRAdapterSocket::didCloseReadStreamWith(QVTCPSocketProtocol* socket) {
    onQueue([socket](QVSSRAdapterSocket& self) {
        if (!self.isCancelled() && self.replyCut()) {
            // A stream cut inside a chunk is a truncated reply, not its end.
            self.noteFailure(QVSSRAdapterSocketReplyCutError,
                             "the server's stream ended inside a chunk");
            self.forceDisconnect();
            return;
        }
        self.QVAdapterSocket::didCloseReadStreamWith(socket);
    });
}

bool QVSSRAdapterSocket::replyCut() const {
    if (!obfsHeld_.empty()) return true;
    if (!isAEAD_) return false;  // a stream cipher has no units to stop inside
    return aeadDCtx_.chunk.len > 0 || (aeadDCtx_.init == 0 && aeadDCtx_.salt_have > 0);
}

void QVSSRAdapterSocket::noteFailure(int64_t code, const char* what) {
    if (failure_) return;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Reply from server=%s:%ld failed: %s",
                 logServer().c_str(), long(serverPort_), what);
    failure_ = QVError{QVSSRAdapterSocketErrorDomain, code, what};
}

bool QVSSRAdapterSocket::noNETCP() const { return tfo_ || transportSettings_ != nullptr; }

// ---- Opening ------------------------------------------------------------------

void QVSSRAdapterSocket::initInternalSocket() {
    if (underlyingProxyFactory()) {
        QVAdapterSocket::initInternalSocket();
        return;
    }
    setSocket(QVRawSocketManager::sharedInstance().getGCDTCPSocketWithQueue(ssrQueue_));
}

void QVSSRAdapterSocket::setUpMembers() {
    if ((!protocolPlugin_ && !obfsPlugin_) || membersSetUp_) return;
    membersSetUp_ = true;
    ssr_settings settings;
    std::strncpy(settings.server_host, serverHost_.c_str(), sizeof settings.server_host - 1);
    settings.server_port = static_cast<uint16_t>(serverPort_);
    auto current = session();
    settings.head_len = addressHeaderLength(current ? current->host() : std::string());
    if (eCtx_) {
        settings.iv = eCtx_->cipher_ctx.iv;
        settings.iv_len = static_cast<uint16_t>(enc_env_iv_len(&env_));
    }
    settings.key = enc_env_key(&env_);
    settings.key_len = static_cast<uint16_t>(enc_env_key_len(&env_));
    settings.tcp_mss = 1452;
    settings.buffer_size = kPieceSize;
    settings.cipher_env = &env_;
    if (obfsPlugin_) {
        obfsGlobal_ = obfsPlugin_->new_shared_state();
        settings.param = obfsParam_.empty() ? nullptr : obfsParam_.c_str();
        settings.global = obfsGlobal_;
        obfs_ = obfsPlugin_->new_instance();
        obfsPlugin_->set_settings(obfs_, &settings);
    }
    if (protocolPlugin_) {
        protocolGlobal_ = protocolPlugin_->new_shared_state();
        settings.param = protocolParam_.empty() ? nullptr : protocolParam_.c_str();
        settings.global = protocolGlobal_;
        protocol_ = protocolPlugin_->new_instance();
        settings.overhead = static_cast<uint16_t>(protocolPlugin_->overhead(protocol_) +
                                                  (obfs_ ? obfsPlugin_->overhead(obfs_) : 0));
        protocolPlugin_->set_settings(protocol_, &settings);
    }
}

void QVSSRAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(std::move(session));
    if (isCancelled()) return;
    internalStatus_ = 0;
    auto transport = socket();
    if (!transport) return;
    // Member state is only ever touched on the adapter's queue.
    QVQueueManager::executeOnInstanceQueueSynchronizedly(ssrQueue_, [this] { setUpMembers(); });
    if (transportSettings_) {
        const QVTransportSettings& settings = *transportSettings_;
        const auto stack = QVTransportStack::build(transport, settings);
        stack.top->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
        setSocket(stack.top);
        applyHalfClose();
        // The leg dials its own server address (the factory's, resolved by
        // now); the settings keep the name from the policy line.
        stack.top->connectTo(serverHost_, serverPort_, stack.socketTLS, settings.serverName,
                             settings.skipVerify, tfo_);
        return;
    }
    applyHalfClose();
    transport->connectTo(serverHost_, serverPort_, false, std::string(), false, tfo_);
}

void QVSSRAdapterSocket::startAdapter() {
    onQueue([](QVSSRAdapterSocket& self) {
        self.setChoosed(true);
        self.internalStatus_ = 1;
        self.packetCount_ = 0;
        self.withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(&self); });
    });
}

// ---- Writing ------------------------------------------------------------------

void QVSSRAdapterSocket::write(std::vector<uint8_t> data) {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(ssrQueue_, [&] {
        auto wire = processWriteData(std::move(data));
        if (!wire) return;
        if (wire->empty()) {
            // Nothing to send, but the write still completes in order.
            if (auto transport = socket(); transport && !isCancelled())
                transport->write(std::shared_ptr<const std::vector<uint8_t>>(), kPayloadTag);
            return;
        }
        QVAdapterSocket::write(std::move(*wire));
    });
}

void QVSSRAdapterSocket::superWrite(std::vector<uint8_t> data) {
    if (auto transport = socket(); transport && !isCancelled())
        transport->write(std::make_shared<const std::vector<uint8_t>>(std::move(data)),
                         kSendBackTag);
}

std::vector<uint8_t> QVSSRAdapterSocket::takeTargetHeader() {
    auto current = session();
    if (!current || current->port <= 0 || current->port > 65535) return {};
    return QVNetworkUtils::SOCKS5PacketHeaderHost(current->host(), uint16_t(current->port));
}

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::processWriteData(
    std::vector<uint8_t> data) {
    if (isCancelled()) return std::nullopt;
    std::vector<uint8_t> header;
    if (packetCount_ == 0) {
        packetCount_ = 1;
        header = takeTargetHeader();
        if (header.empty()) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Illegal session server=%s:%ld",
                         logServer().c_str(), long(serverPort_));
            forceDisconnect();
            return std::nullopt;
        }
    }
    const bool members = protocolPlugin_ || obfsPlugin_ || ssObfsPara_;
    if (isAEAD_ && !ssObfsPara_) return sealAEAD(header, data);
    if (!isAEAD_ && !members) return sealStream(header, std::move(data));
    return sealPieces(header, data);
}

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::sealAEAD(std::span<const uint8_t> header,
                                                                 std::span<const uint8_t> data) {
    const size_t total = header.size() + data.size();
    if (total == 0) return std::vector<uint8_t>();
    const size_t pieces = (total + kPieceSize - 1) / kPieceSize;
    const size_t salt = aeadECtx_.init == 0 && aeadCipher_ ? aeadCipher_->key_len : 0;
    std::vector<uint8_t> out(salt + pieces * (CHUNK_SIZE_LEN + 2 * AEAD_TAG_LEN) + total);
    size_t at = 0, offset = 0;  // offset into header || data
    while (offset < total) {
        const size_t n = std::min(kPieceSize, total - offset);
        const uint8_t* piece;
        if (offset < header.size()) {
            // The header always fits in the first piece, beside some payload.
            std::memcpy(writeBuf_.data, header.data(), header.size());
            if (n > header.size())
                std::memcpy(writeBuf_.data + header.size(), data.data(), n - header.size());
            piece = writeBuf_.data;
        } else {
            piece = data.data() + (offset - header.size());
        }
        size_t sealed = 0;
        if (aead_chunk_seal(&aeadECtx_, piece, n, out.data() + at, &sealed) != 0) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "AEAD encrypt fail server=%s:%ld",
                         logServer().c_str(), long(serverPort_));
            forceDisconnect();
            return std::nullopt;
        }
        at += sealed;
        offset += n;
    }
    out.resize(at);
    return out;
}

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::sealStream(std::span<const uint8_t> header,
                                                                   std::vector<uint8_t> data) {
    auto fail = [this]() -> std::optional<std::vector<uint8_t>> {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Encrypt Fail server=%s:%ld", logServer().c_str(),
                     long(serverPort_));
        forceDisconnect();
        return std::nullopt;
    };
    if (!eCtx_) {
        data.insert(data.begin(), header.begin(), header.end());
        return data;
    }
    // A running direction encrypts in place; only the first write, with the
    // IV and the header in front, needs a buffer of its own.
    std::vector<uint8_t> out;
    if (!header.empty()) {
        out.resize(size_t(enc_env_iv_len(&env_)) + header.size() + data.size());
        size_t n = 0;
        if (stream_encrypt_bytes(&env_, eCtx_.get(), header.data(), header.size(), out.data(),
                                 &n) != 0)
            return fail();
        size_t m = 0;
        if (!data.empty() && stream_encrypt_bytes(&env_, eCtx_.get(), data.data(), data.size(),
                                                  out.data() + n, &m) != 0)
            return fail();
        out.resize(n + m);
        return out;
    }
    size_t n = 0;
    if (!data.empty() &&
        stream_encrypt_bytes(&env_, eCtx_.get(), data.data(), data.size(), data.data(), &n) != 0)
        return fail();
    return data;
}

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::sealPieces(std::span<const uint8_t> header,
                                                                   std::span<const uint8_t> data) {
    std::vector<uint8_t> joined;
    std::span<const uint8_t> plain = data;
    if (!header.empty()) {
        joined.reserve(header.size() + data.size());
        joined.assign(header.begin(), header.end());
        joined.insert(joined.end(), data.begin(), data.end());
        plain = joined;
    }
    std::vector<uint8_t> out;
    out.reserve(plain.size() + 64 * (plain.size() / kPieceSize + 1));
    auto fail = [this](const char* what) -> std::optional<std::vector<uint8_t>> {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s server=%s:%ld", what, logServer().c_str(),
                     long(serverPort_));
        writeBuf_.len = 0;
        forceDisconnect();
        return std::nullopt;
    };
    for (size_t offset = 0; offset < plain.size(); offset += kPieceSize) {
        const size_t n = std::min(kPieceSize, plain.size() - offset);
        if (!load(writeBuf_, plain.data() + offset, n)) return fail("Encrypt Fail");
        if (isAEAD_) {
            if (aead_encrypt_stream(&writeBuf_, &aeadECtx_, kPieceSize) != 0)
                return fail("AEAD encrypt fail");
        } else {
            if (protocolPlugin_ && protocolPlugin_->protocol_seal) {
                int len = protocolPlugin_->protocol_seal(protocol_, &writeBuf_.data,
                                                         int(writeBuf_.len), &writeBuf_.capacity);
                if (len < 0) return fail("Encrypt Fail");
                writeBuf_.len = uint64_t(len);
            }
            if (stream_encrypt(&env_, &writeBuf_, eCtx_.get(), kPieceSize) != 0)
                return fail("Encrypt Fail");
            if (obfsPlugin_ && obfsPlugin_->obfs_wrap) {
                int len = obfsPlugin_->obfs_wrap(obfs_, &writeBuf_.data, int(writeBuf_.len),
                                                 &writeBuf_.capacity);
                if (len < 0) return fail("Encrypt Fail");
                writeBuf_.len = uint64_t(len);
            }
        }
        if (ssObfsPara_) ssObfsPara_->simple_obfs_wrap_request(&writeBuf_, kPieceSize, &ssObfs_);
        appendBuffer(out, writeBuf_);
    }
    return out;
}

// ---- Reading ------------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::processReadData(std::vector<uint8_t> data) {
    if (isCancelled()) return std::nullopt;
    if (data.empty()) return data;
    const bool members = protocolPlugin_ || obfsPlugin_ || ssObfsPara_;
    if (isAEAD_ && !ssObfsPara_) return openAEAD(std::move(data));
    if (!isAEAD_ && !members) return openStream(std::move(data));
    return openPieces(std::move(data));
}

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::openAEAD(std::vector<uint8_t> data) {
    const size_t bound = aead_stream_open_bound(&aeadDCtx_, data.size());
    if (opened_.capacity() < bound) {
        opened_ = std::vector<uint8_t>();
        opened_.reserve(std::max(bound, data.capacity()));
    }
    opened_.resize(bound);
    size_t n = 0;
    const int rc = aead_decrypt_stream_to(&aeadDCtx_, data.data(), data.size(), opened_.data(), &n);
    if (rc == -1) {
        QVLOG_SOURCE(*this, QVLogLevelTuning, "AEAD need more data");
        return std::vector<uint8_t>();
    }
    if (rc != 0) {
        noteFailure(QVSSRAdapterSocketReplyUnreadableError, "AEAD decrypt fail");
        disconnect();
        return std::nullopt;
    }
    opened_.resize(n);
    std::vector<uint8_t> plain = std::move(opened_);
    // The read buffer becomes the next output buffer.
    opened_ = std::move(data);
    return plain;
}

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::openStream(std::vector<uint8_t> data) {
    if (!dCtx_) return data;
    size_t n = 0;
    if (stream_decrypt_bytes(&env_, dCtx_.get(), data.data(), data.size(), data.data(), &n) != 0) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Decrypt Fail server=%s:%ld", logServer().c_str(),
                     long(serverPort_));
        disconnect();
        return std::nullopt;
    }
    data.resize(n);
    return data;
}

std::optional<std::vector<uint8_t>> QVSSRAdapterSocket::openPieces(std::vector<uint8_t> data) {
    if (!obfsHeld_.empty()) {
        obfsHeld_.insert(obfsHeld_.end(), data.begin(), data.end());
        data.swap(obfsHeld_);
        obfsHeld_.clear();
    }
    std::vector<uint8_t> out;
    auto fail = [this](const char* what) -> std::optional<std::vector<uint8_t>> {
        noteFailure(QVSSRAdapterSocketReplyUnreadableError, what);
        readBuf_.len = 0;
        disconnect();
        return std::nullopt;
    };
    for (size_t offset = 0; offset < data.size(); offset += kPieceSize) {
        const size_t n = std::min(kPieceSize, data.size() - offset);
        if (!load(readBuf_, data.data() + offset, n)) return fail("Decrypt Fail");
        if (ssObfsPara_) {
            const int rc =
                ssObfsPara_->simple_obfs_unwrap_response(&readBuf_, kPieceSize, &ssObfs_);
            if (rc == -1 && ssObfs_.deobfs_stage == 0 && data.size() - offset < kObfsHeaderLimit) {
                // The server's first reply stopped inside its header: kept
                // until the rest arrives.
                obfsHeld_.assign(data.begin() + ptrdiff_t(offset), data.end());
                readBuf_.len = 0;
                return out;
            }
            if (rc != 0) return fail("OBFS(SS) decode fail");
        }
        if (isAEAD_) {
            const int rc = aead_decrypt_stream(&readBuf_, &aeadDCtx_, kPieceSize);
            if (rc == -1) {
                QVLOG_SOURCE(*this, QVLogLevelTuning, "AEAD need more data");
                readBuf_.len = 0;
                continue;
            }
            if (rc != 0) return fail("AEAD decrypt fail");
            appendBuffer(out, readBuf_);
            continue;
        }
        if (obfsPlugin_ && obfsPlugin_->obfs_unwrap) {
            int sendBack = 0;
            const int len = obfsPlugin_->obfs_unwrap(obfs_, &readBuf_.data, int(readBuf_.len),
                                                     &readBuf_.capacity, &sendBack);
            if (len < 0) return fail("OBFS decode fail");
            readBuf_.len = uint64_t(len);
            if (sendBack) {
                writeBuf_.len = 0;
                const int back =
                    obfsPlugin_->obfs_wrap(obfs_, &writeBuf_.data, 0, &writeBuf_.capacity);
                std::vector<uint8_t> bytes(writeBuf_.data, writeBuf_.data + std::max(back, 0));
                QVLOG_SOURCE(*this, QVLogLevelVerbose,
                             "OBFS need send back data: %ld read_buf length: %d", long(back),
                             int(readBuf_.len));
                writeBuf_.len = 0;
                readBuf_.len = 0;
                std::weak_ptr<QVSSRAdapterSocket> weak =
                    std::static_pointer_cast<QVSSRAdapterSocket>(shared_from_this());
                ssrQueue_->async([weak, bytes = std::move(bytes)]() mutable {
                    if (auto self = weak.lock()) self->superWrite(std::move(bytes));
                });
                return out;
            }
        }
        if (readBuf_.len > 0 && stream_decrypt(&env_, &readBuf_, dCtx_.get(), kPieceSize) != 0)
            return fail("Decrypt Fail");
        if (protocolPlugin_ && protocolPlugin_->protocol_open) {
            const int len = protocolPlugin_->protocol_open(protocol_, &readBuf_.data,
                                                           int(readBuf_.len), &readBuf_.capacity);
            if (len < 0) return fail("Protocol decode fail");
            if (len == 0) {
                // The member holds the incomplete packet; later pieces of
                // this read must still pass the cipher to keep it in step.
                QVLOG_SOURCE(*this, QVLogLevelTuning, "Protocol garbage packet");
                readBuf_.len = 0;
                continue;
            }
            readBuf_.len = uint64_t(len);
        }
        appendBuffer(out, readBuf_);
    }
    return out;
}

// ---- Transport callbacks ------------------------------------------------------

void QVSSRAdapterSocket::didConnectWith(QVTCPSocketProtocol* socket) {
    onQueue([socket](QVSSRAdapterSocket& self) { self.QVAdapterSocket::didConnectWith(socket); });
}

void QVSSRAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    if (!ssrQueue_->isCurrent()) {
        onQueue([data = std::move(data), from](QVSSRAdapterSocket& self) mutable {
            self.didRead(std::move(data), from);
        });
        return;
    }
    countRead(data.size());
    std::optional<std::vector<uint8_t>> plain;
    if (!data.empty()) plain = processReadData(std::move(data));
    if (plain && !plain->empty()) {
        withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(*plain), this); });
        return;
    }
    if (!isCancelled()) readData();
}

void QVSSRAdapterSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {}

void QVSSRAdapterSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    onQueue([tag](QVSSRAdapterSocket& self) {
        if (tag == kSendBackTag) {
            QVLOG_SOURCE(self, QVLogLevelVerbose, "Writed undelegate data");
            return;
        }
        QVLOG_SOURCE(self, QVLogLevelTuning, "Writed delegate data");
        if (self.internalStatus_ == 1)
            self.withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, &self); });
    });
}

void QVSSRAdapterSocket::didDisconnectWith(QVTCPSocketProtocol* socket,
                                           const std::optional<QVError>& error) {
    onQueue([socket, error](QVSSRAdapterSocket& self) {
        QVLOG_SOURCE(self, QVLogLevelVerbose, "Socket close with wire_len:%ld read_len:%ld",
                     long(self.writeBuf_.len), long(self.readBuf_.len));
        // An orderly close of the transport is no orderly end of the reply
        // when the reply failed or stopped inside a chunk.
        const bool orderly = !error || (error->domain == GCDStreamSocketErrorDomain &&
                                        error->code == GCDStreamSocketClosedError);
        if (orderly && !self.failure_ && self.replyCut())
            self.noteFailure(QVSSRAdapterSocketReplyCutError,
                             "the server's stream ended inside a chunk");
        self.QVAdapterSocket::didDisconnectWith(socket,
                                                orderly && self.failure_ ? self.failure_ : error);
    });
}
