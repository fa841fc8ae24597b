#include "QVuTLSSocket.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "QVQueueManager.h"
#include "QVTLS13HandshakeEngine.h"
#include "QVUtils.h"
#include "QVuTLSClientHelloBuilder.h"
#include "TLSSession.h"

namespace {

constexpr int64_t kWatchdogFired = 100;
constexpr int64_t kHandshakeFailed = 101;
constexpr int64_t kCertificateRefused = 102;
constexpr int64_t kUndecryptable = 103;
constexpr int64_t kReadOverflow = 104;
constexpr double kDefaultHandshakeTimeout = 20.0;

using Bytes = std::vector<uint8_t>;
using Bytes32 = std::array<uint8_t, 32>;

std::mutex& lookupMutex() {
    static std::mutex mutex;
    return mutex;
}

QVuTLSSocket::ECHConfigLookup& echLookup() {
    static QVuTLSSocket::ECHConfigLookup lookup;
    return lookup;
}

QVuTLSSocket::ECHConfigLookup currentECHLookup() {
    std::lock_guard lock(lookupMutex());
    return echLookup();
}

std::string shownHost(const std::string& host) {
    return host.empty() ? std::string("unknown host") : QVLogManager::boundedString(host, 253);
}

std::optional<QVECHConfig> parseECHConfig(const std::string& base64, QVError* error) {
    return QVECHConfig::selectSupportedFromBase64(base64, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// The read buffer

void QVuTLSReadBuffer::appendData(std::span<const uint8_t> data) {
    if (!data.empty()) buffer_.insert(buffer_.end(), data.begin(), data.end());
}

void QVuTLSReadBuffer::appendData(Bytes&& data) {
    if (buffer_.empty())
        buffer_.swap(data);
    else
        appendData(std::span<const uint8_t>(data));
}

void QVuTLSReadBuffer::requestMode(Mode mode, uint64_t length, std::span<const uint8_t> delimiter) {
    mode_ = mode;
    target_ = length;
    delimiter_.assign(delimiter.begin(), delimiter.end());
}

void QVuTLSReadBuffer::clearRequest() {
    mode_ = ModeNone;
    target_ = 0;
    delimiter_.clear();
}

std::optional<QVuTLSReadBuffer::Bytes> QVuTLSReadBuffer::takeSatisfiedChunk() {
    if (mode_ == ModeNone || buffer_.empty()) return std::nullopt;
    uint64_t take = 0;
    switch (mode_) {
        case ModeAny:
            take = buffer_.size();
            break;
        case ModeExactLength:
            if (buffer_.size() < target_) return std::nullopt;
            take = target_;
            break;
        case ModeDelimiter: {
            if (delimiter_.empty()) return std::nullopt;
            auto it =
                std::search(buffer_.begin(), buffer_.end(), delimiter_.begin(), delimiter_.end());
            if (it == buffer_.end()) return std::nullopt;
            take = static_cast<uint64_t>(it - buffer_.begin()) + delimiter_.size();
            break;
        }
        case ModeMaxLength:
            take = std::min<uint64_t>(target_, buffer_.size());
            break;
        case ModeNone:
            return std::nullopt;
    }
    if (take == 0) return std::nullopt;
    Bytes chunk;
    if (take == buffer_.size()) {
        chunk.swap(buffer_);
    } else {
        chunk.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
    }
    clearRequest();
    return chunk;
}

bool QVuTLSReadBuffer::isOverflowed() const {
    if (maximumBufferedLength_ == 0) return false;
    if (mode_ != ModeExactLength && mode_ != ModeDelimiter) return false;
    if (mode_ == ModeExactLength && target_ > maximumBufferedLength_) return true;
    return buffer_.size() > maximumBufferedLength_;
}

void QVuTLSReadBuffer::reset() {
    buffer_.clear();
    clearRequest();
}

QVuTLSReadBuffer::Bytes QVuTLSReadBuffer::takeAll() {
    Bytes all;
    all.swap(buffer_);
    return all;
}

// ---------------------------------------------------------------------------
// Fingerprint names

QVuTLSFingerprintChoice QVuTLSSocket::choiceForFingerprintName(const std::string& name,
                                                               QVuTLSFingerprintPreset* preset) {
    return qv_fingerprint_choice_for_name(name, preset);
}

QVuTLSFingerprintPreset QVuTLSSocket::fingerprintForName(const std::string& name,
                                                         bool* recognized) {
    QVuTLSFingerprintPreset preset = 0;
    const bool known = choiceForFingerprintName(name, &preset) == QVuTLSFingerprintChoicePreset;
    if (recognized) *recognized = known;
    return known ? preset : 0;
}

bool QVuTLSSocket::isSupportedFingerprintName(const std::string& name) {
    return choiceForFingerprintName(name, nullptr) == QVuTLSFingerprintChoicePreset;
}

QVError QVuTLSSocket::refuseConnectionForFingerprintName(const std::string& name,
                                                         const std::string& host) {
    const std::string shownName = QVLogManager::boundedString(name, 64);
    QVLOG(logSection(), QVLogLevelWarning,
          "uTLS: unsupported client fingerprint '%s' for %s; the connection is refused",
          shownName.c_str(), shownHost(host).c_str());
    return QVError{QVuTLSErrorDomain, QVuTLSErrorUnsupportedFingerprint,
                   "unsupported client fingerprint '" + shownName + "'"};
}

// ---------------------------------------------------------------------------
// Wrapping

std::shared_ptr<QVuTLSSocket> QVuTLSSocket::_socketWrapping(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
    const std::string& fingerprintName, std::vector<std::string> alpn,
    QVuTLSFingerprintChoice* choice) {
    QVuTLSFingerprintPreset preset = 0;
    const QVuTLSFingerprintChoice chosen = choiceForFingerprintName(fingerprintName, &preset);
    if (choice) *choice = chosen;
    if ((chosen != QVuTLSFingerprintChoicePreset && chosen != QVuTLSFingerprintChoiceUnknown) ||
        !socket)
        return nullptr;
    auto made =
        initWithSocket(std::move(socket), peerName, skipVerify,
                       chosen == QVuTLSFingerprintChoicePreset ? preset : 0, std::move(alpn));
    if (chosen == QVuTLSFingerprintChoiceUnknown)
        made->refusalError_ = refuseConnectionForFingerprintName(fingerprintName, peerName);
    return made;
}

std::shared_ptr<QVuTLSSocket> QVuTLSSocket::socketWrapping(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
    const std::string& fingerprintName, std::vector<std::string> alpn) {
    return _socketWrapping(std::move(socket), peerName, skipVerify, fingerprintName,
                           std::move(alpn), nullptr);
}

std::shared_ptr<QVuTLSSocket> QVuTLSSocket::socketWrapping(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
    const std::string& fingerprintName, std::vector<std::string> alpn,
    std::optional<QVECHConfig> echConfig) {
    auto made =
        socketWrapping(std::move(socket), peerName, skipVerify, fingerprintName, std::move(alpn));
    if (made && !made->refusalError_ && echConfig) made->echConfig_ = std::move(echConfig);
    return made;
}

std::shared_ptr<QVuTLSSocket> QVuTLSSocket::socketWrapping(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
    const std::string& fingerprintName, std::vector<std::string> alpn, bool echEnabled,
    const std::string& echConfigBase64, const std::string& echPublicName,
    const std::string& certificatePin) {
    const bool hadSocket = socket != nullptr;
    auto made =
        socketWrapping(std::move(socket), peerName, skipVerify, fingerprintName, std::move(alpn));
    if (made) {
        made->certificatePin_ = certificatePin;
        if (echEnabled && !made->refusalError_) {
            made->echEnabled_ = true;
            made->echConfigBase64_ = echConfigBase64;
            made->echPublicName_ = echPublicName;
        }
    } else if (hadSocket && echEnabled) {
        QVLOG(logSection(), QVLogLevelWarning,
              "uTLS: ECH requested for %s but no client fingerprint is set; ECH needs this "
              "stack, so the server name goes out in the clear",
              shownHost(peerName).c_str());
    }
    return made;
}

void QVuTLSSocket::setECHConfigLookup(ECHConfigLookup lookup) {
    std::lock_guard lock(lookupMutex());
    echLookup() = std::move(lookup);
}

// ---------------------------------------------------------------------------
// Creation and owner operations

std::shared_ptr<QVuTLSSocket> QVuTLSSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
    QVuTLSFingerprintPreset fingerprint, std::vector<std::string> alpn) {
    std::shared_ptr<QVuTLSSocket> self(
        new QVuTLSSocket(std::move(socket), peerName, skipVerify, fingerprint, std::move(alpn)));
    if (auto below = self->socket()) below->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
    return self;
}

QVuTLSSocket::QVuTLSSocket(std::shared_ptr<QVTCPSocketProtocol> socket, std::string peerName,
                           bool skipVerify, QVuTLSFingerprintPreset fingerprint,
                           std::vector<std::string> alpn)
    : QVLayeredSocket(std::move(socket)),
      peerName_(std::move(peerName)),
      skipVerify_(skipVerify),
      fingerprint_(fingerprint),
      alpn_(std::move(alpn)),
      processQueue_(QVQueueManager::getNewSerialQueue()) {
    static const int sodiumReady = sodium_init();
    (void)sodiumReady;
}

QVuTLSSocket::~QVuTLSSocket() = default;

void QVuTLSSocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    setSocketBelow(std::move(socket));
}

void QVuTLSSocket::onQueue(std::function<void(QVuTLSSocket&)> step) {
    processQueue_->async([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

std::string QVuTLSSocket::loggedPeer() const { return shownHost(peerName_); }

void QVuTLSSocket::connectTo(const std::string& host, int64_t port, bool, const std::string&, bool,
                             bool tfo) {
    if (refusalError_) {
        onQueue([](QVuTLSSocket& s) {
            if (s.refusalReported_) return;
            s.refusalReported_ = true;
            s.closing_ = true;
            s.failureError_ = s.refusalError_;
            if (auto owner = s.delegate()) owner->didDisconnectWith(&s, s.failureError_);
        });
        return;
    }
    if (auto below = socket()) below->connectTo(host, port, false, peerName_, true, tfo);
}

void QVuTLSSocket::disconnect() {
    if (auto below = socket()) below->disconnect();
}

void QVuTLSSocket::forceDisconnect() {
    onQueue([](QVuTLSSocket& s) { s.closing_ = true; });
    if (auto below = socket()) below->forceDisconnect();
}

// A close decided on the queue: nothing after it in the same step may read
// or write any more.
void QVuTLSSocket::closeNow() {
    closing_ = true;
    if (auto below = socket()) below->forceDisconnect();
}

bool QVuTLSSocket::isConnected() const {
    auto below = socket();
    return established_ && below && below->isConnected();
}

void QVuTLSSocket::write(std::span<const uint8_t> data) { queueWrite(data, 0, false); }

void QVuTLSSocket::write(std::span<const uint8_t> data, int64_t tag) {
    queueWrite(data, tag, true);
}

void QVuTLSSocket::queueWrite(std::span<const uint8_t> data, int64_t tag, bool tagged) {
    if (data.empty()) return;
    QVuTLSPendingWrite pending{Bytes(data.begin(), data.end()), tag, tagged};
    onQueue([pending = std::move(pending)](QVuTLSSocket& s) mutable {
        if (s.closing_) return;
        if (s.established_)
            s._encryptAndSend(std::move(pending));
        else
            s.deferredWrites_.push_back(std::move(pending));
    });
}

void QVuTLSSocket::readData() { requestRead(QVuTLSReadBuffer::ModeAny, 0, {}); }

void QVuTLSSocket::readDataToLength(int64_t length) {
    if (length < 1) return readData();
    requestRead(QVuTLSReadBuffer::ModeExactLength, static_cast<uint64_t>(length), {});
}

void QVuTLSSocket::readDataToData(std::span<const uint8_t> delimiter) {
    if (delimiter.empty()) return readData();
    requestRead(QVuTLSReadBuffer::ModeDelimiter, 0, delimiter);
}

void QVuTLSSocket::readDataToMaxLength(int64_t maximum) {
    if (maximum < 1) return readData();
    requestRead(QVuTLSReadBuffer::ModeMaxLength, static_cast<uint64_t>(maximum), {});
}

void QVuTLSSocket::requestRead(QVuTLSReadBuffer::Mode mode, uint64_t length,
                               std::span<const uint8_t> delimiter) {
    onQueue([mode, length, delimiter = Bytes(delimiter.begin(), delimiter.end())](QVuTLSSocket& s) {
        if (s.closing_) return;
        s.readBuffer_.requestMode(mode, length, delimiter);
        s._pumpApplicationReads();
    });
}

bool QVuTLSSocket::echAccepted() const {
    bool accepted = false;
    QVUtils::runBlockInQueue(processQueue_, [&] { accepted = engine_ && engine_->echAccepted(); });
    return accepted;
}

std::vector<QVuTLSSocket::Bytes> QVuTLSSocket::peerCertificateChainDER() const {
    std::vector<Bytes> chain;
    QVUtils::runBlockInQueue(processQueue_, [&] {
        if (engine_) chain = engine_->peerCertificateChainDER();
    });
    return chain;
}

bool QVuTLSSocket::certificateVerifyVerified() const {
    bool verified = false;
    QVUtils::runBlockInQueue(processQueue_,
                             [&] { verified = engine_ && engine_->certificateVerifyVerified(); });
    return verified;
}

// ---------------------------------------------------------------------------
// Callbacks of the socket below

void QVuTLSSocket::didConnectWith(QVTCPSocketProtocol*) {
    onQueue([](QVuTLSSocket& s) {
        if (!s.closing_) s.startHandshake();
    });
}

void QVuTLSSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    onQueue(
        [data = std::move(data)](QVuTLSSocket& s) mutable { s.receivedBytes(std::move(data)); });
}

void QVuTLSSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol*) {
    std::optional<Bytes> copy;
    if (data) copy = *data;
    onQueue([copy = std::move(copy)](QVuTLSSocket& s) {
        if (s.internalWritesInFlight_ > 0) {
            --s.internalWritesInFlight_;
            if (!s.clientHelloSent_) {
                s.clientHelloSent_ = true;
                s._requestTransportRead();
            }
            return;
        }
        std::optional<QVuTLSPendingWrite> done;
        if (!s.writeQueue_.empty()) {
            done = std::move(s.writeQueue_.front());
            s.writeQueue_.pop_front();
        }
        if (!s.established_) return;
        auto owner = s.delegate();
        if (!owner) return;
        owner->didWrite(done ? &done->payload : (copy ? &*copy : nullptr), &s);
        if (done && done->tagged) owner->didWriteTag(done->tag, &s);
    });
}

void QVuTLSSocket::didWriteTag(int64_t, QVTCPSocketProtocol*) {}

void QVuTLSSocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    onQueue([error](QVuTLSSocket& s) { s.inboundEnded(error); });
}

void QVuTLSSocket::inboundEnded(const std::optional<QVError>& error) {
    if (refusalReported_) return;
    closing_ = true;
    auto owner = delegate();
    if (established_ && !readBuffer_.hasPendingRequest() && readBuffer_.bufferedLength() > 0) {
        Bytes rest = readBuffer_.takeAll();
        if (owner) owner->didRead(std::move(rest), this);
    }
    if (owner) owner->didDisconnectWith(this, failureError_ ? failureError_ : error);
}

// ---------------------------------------------------------------------------
// Handshake

void QVuTLSSocket::startHandshake() {
    if (echEnabled_ && !echConfig_) {
        _armHandshakeWatchdog();
        _resolveECHConfigThenStartHandshake();
        return;
    }
    startHandshakeWithResolvedConfig();
}

void QVuTLSSocket::_resolveECHConfigThenStartHandshake() {
    if (!echConfigBase64_.empty()) {
        QVError error;
        if (auto config = parseECHConfig(echConfigBase64_, &error)) {
            echConfig_ = std::move(config);
            startHandshakeWithResolvedConfig();
            return;
        }
        QVLOG(logSection(), QVLogLevelTrace,
              "uTLS: manual ech-config parse failed for %s; falling back to DNS (%s)",
              loggedPeer().c_str(), error.message.c_str());
    }
    auto lookup = currentECHLookup();
    if (!lookup) {
        startHandshakeWithResolvedConfig();
        return;
    }
    std::weak_ptr<QVuTLSSocket> weak = weak_from_this();
    auto queue = processQueue_;
    lookup(peerName_, [weak, queue](std::string base64) {
        QVUtils::runBlockInQueue(queue, [weak, base64 = std::move(base64)] {
            auto self = weak.lock();
            if (!self) return;
            if (!base64.empty()) {
                if (auto config = parseECHConfig(base64, nullptr))
                    self->echConfig_ = std::move(config);
            }
            if (!self->closing_) self->startHandshakeWithResolvedConfig();
        });
    });
}

void QVuTLSSocket::startHandshakeWithResolvedConfig() {
    if (engine_) return;
    Bytes32 clientRandom{};
    if (!qv_utls_random_bytes(clientRandom.data(), clientRandom.size())) {
        QVLOG(logSection(), QVLogLevelFatal, "uTLS: clientRandom RNG failed for %s",
              loggedPeer().c_str());
        closeNow();
        return;
    }
    Bytes32 sessionId{};
    (void)qv_utls_random_bytes(sessionId.data(), sessionId.size());
    engine_ = std::make_unique<QVTLS13HandshakeEngine>(peerName_, alpn_, fingerprint_, clientRandom,
                                                       sessionId, Bytes32{}, std::nullopt, nullptr);
    engine_->setSkipPeerAuthentication(skipVerify_);
    engine_->setOfferPostQuantumKeyShare(true);
    if (echConfig_) {
        Bytes32 innerRandom{};
        (void)qv_utls_random_bytes(innerRandom.data(), innerRandom.size());
        engine_->setEchConfig(echConfig_);
        engine_->setEchPublicName(echPublicName_);
        engine_->setECHInnerRandom(innerRandom);
    } else if (echEnabled_) {
        QVLOG(logSection(), QVLogLevelWarning,
              "uTLS: ECH requested for %s but no usable ECHConfig was found (no ech-config and "
              "no DNS HTTPS record); the server name goes out in the clear",
              loggedPeer().c_str());
    }
    auto hello = engine_->buildClientHelloHandshakeMessage();
    if (!hello) {
        closeNow();
        return;
    }
    engine_->onClientHelloSent(*hello);
    _armHandshakeWatchdog();
    writeHandshakeRecord(*hello, 0x0301);
}

void QVuTLSSocket::writeHandshakeRecord(const Bytes& message, uint16_t recordVersion) {
    Bytes record = QVTLS13HandshakeEngine::handshakeRecord(message, recordVersion);
    ++internalWritesInFlight_;
    if (auto below = socket()) below->write(std::make_shared<const Bytes>(std::move(record)), 0);
}

void QVuTLSSocket::receivedBytes(std::vector<uint8_t> data) {
    transportReadPending_ = false;
    if (closing_ || !engine_) return;
    if (established_) {
        // Opened in the read's own buffer, which a reader that keeps up then
        // takes over whole: no second buffer per read.
        const bool ok = engine_->openApplicationBytes(data);
        readBuffer_.appendData(std::move(data));
        _pumpApplicationReads();
        if (!ok) failAfterRecords();
        return;
    }
    if (!engine_->processRecordBytes(data)) {
        _failWithCode(kHandshakeFailed, "TLS handshake failed");
        return;
    }
    if (engine_->needsHelloRetry())
        _sendHelloRetryClientHello();
    else if (engine_->handshakeComplete())
        _onHandshakeComplete();
    else
        _requestTransportRead();
}

// The engine takes no more records: after the server's close_notify that is
// the orderly end of its data (and a server that waits for ours would hold
// the connection open for good); otherwise a record did not decrypt.
void QVuTLSSocket::failAfterRecords() {
    if (engine_->closeNotifyReceived()) {
        if (auto below = socket()) below->disconnect();
        return;
    }
    _failWithCode(kUndecryptable, "application record could not be decrypted, disconnecting");
}

void QVuTLSSocket::_sendHelloRetryClientHello() {
    auto hello = engine_->buildHelloRetryClientHelloHandshakeMessage();
    if (!hello) {
        _failWithCode(kHandshakeFailed, "could not build the retry ClientHello");
        return;
    }
    clientHelloSent_ = false;
    writeHandshakeRecord(*hello, 0x0303);
}

std::optional<std::string> QVuTLSSocket::certificatePinFailure() const {
    if (certificatePin_.empty()) return std::nullopt;
    auto pin = qv::detail::TLSSession::parseCertificatePin(certificatePin_);
    if (!pin) return "the certificate pin is not a SHA-256 digest in hex";
    const auto& chain = engine_->peerCertificateChainDER();
    if (chain.empty()) return "no peer certificate";
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(chain.front().data(), chain.front().size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length != digest.size() || digest != *pin)
        return "certificate pin mismatch: the server certificate has another SHA-256 digest";
    return std::nullopt;
}

void QVuTLSSocket::_onHandshakeComplete() {
    if (established_) return;
    QVError error;
    std::optional<std::string> refused = certificatePinFailure();
    if (!refused && !engine_->verifyServerCertificate(peerName_, skipVerify_, &error))
        refused = error.message.empty() ? std::string("unknown") : error.message;
    if (refused) {
        _failWithCode(kCertificateRefused, "certificate verification failed (" + *refused + ")");
        return;
    }
    auto finished = engine_->buildClientFinishedRecord();
    if (!finished) {
        closeNow();
        return;
    }
    engine_->onClientFinishedSent();
    established_ = true;
    ++internalWritesInFlight_;
    if (auto below = socket()) below->write(std::make_shared<const Bytes>(std::move(*finished)), 0);

    const bool ok = engine_->processRecordBytes({});
    Bytes early = engine_->drainDecryptedAppData();
    if (!ok) {
        readBuffer_.appendData(std::move(early));
        _pumpApplicationReads();
        failAfterRecords();
        return;
    }
    readBuffer_.appendData(std::move(early));
    // The owner hears of the connection before any completion of the writes
    // below and before any data; a read it asked for before then is answered
    // right after.
    onQueue([](QVuTLSSocket& s) {
        if (auto owner = s.delegate()) owner->didConnectWith(&s);
        if (!s.closing_) s._pumpApplicationReads();
    });
    std::vector<QVuTLSPendingWrite> deferred;
    deferred.swap(deferredWrites_);
    for (auto& pending : deferred) _encryptAndSend(std::move(pending));
}

void QVuTLSSocket::_encryptAndSend(QVuTLSPendingWrite pending) {
    auto record = engine_ ? engine_->encryptApplicationData(pending.payload) : std::nullopt;
    if (!record) return;
    writeQueue_.push_back(std::move(pending));
    if (auto below = socket()) below->write(std::make_shared<const Bytes>(std::move(*record)), 0);
}

// ---------------------------------------------------------------------------
// Reads, failures, the watchdog

void QVuTLSSocket::_pumpApplicationReads() {
    if (!readBuffer_.hasPendingRequest()) return;
    if (auto chunk = readBuffer_.takeSatisfiedChunk()) {
        if (!chunk->empty())
            if (auto owner = delegate()) owner->didRead(std::move(*chunk), this);
        return;
    }
    if (readBuffer_.isOverflowed()) {
        _failWithCode(kReadOverflow, "a framed read exceeded its buffer limit");
        return;
    }
    _requestTransportRead();
}

void QVuTLSSocket::_requestTransportRead() {
    if (transportReadPending_ || closing_) return;
    transportReadPending_ = true;
    if (auto below = socket()) below->readData();
}

void QVuTLSSocket::_failWithCode(int64_t code, const std::string& reason) {
    if (!failureError_) failureError_ = QVError{QVuTLSErrorDomain, code, reason};
    QVLOG(logSection(), QVLogLevelWarning, "uTLS: %s for %s", reason.c_str(), loggedPeer().c_str());
    closeNow();
}

void QVuTLSSocket::_armHandshakeWatchdog() {
    if (handshakeWatchdogArmed_) return;
    handshakeWatchdogArmed_ = true;
    const double configured = handshakeTimeout_;
    const double seconds = configured > 0 ? configured : kDefaultHandshakeTimeout;
    std::weak_ptr<QVuTLSSocket> weak = weak_from_this();
    processQueue_->after(
        std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(seconds)),
        [weak, seconds] {
            auto self = weak.lock();
            if (!self || self->established_ || self->closing_) return;
            char reason[96];
            std::snprintf(reason, sizeof reason, "TLS handshake did not complete within %.1fs",
                          seconds);
            self->_failWithCode(kWatchdogFired, reason);
        });
}
