#include "QVShadowTLSSocket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "QVFingerprintNames.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVTLS13HandshakeEngine.h"
#include "QVTransportErrors.h"
#include "QVUtils.h"
#include "QVuTLSClientHelloBuilder.h"
#include "QVuTLSSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Bytes32 = std::array<uint8_t, 32>;

constexpr int64_t kShadowTLSFailure = 102;

}  // namespace

// ---------------------------------------------------------------------------
// Creation and the class operations

std::shared_ptr<QVShadowTLSSocket> QVShadowTLSSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& password,
    const std::string& serverName, const std::string& fingerprint, bool skipVerify) {
    std::shared_ptr<QVShadowTLSSocket> self(
        new QVShadowTLSSocket(std::move(socket), password, serverName, fingerprint, skipVerify));
    if (auto below = self->socket()) below->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
    return self;
}

QVShadowTLSSocket::QVShadowTLSSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                     std::string password, std::string serverName,
                                     std::string fingerprint, bool skipVerify)
    : QVLayeredSocket(std::move(socket)),
      serverName_(std::move(serverName)),
      password_(std::move(password)),
      fingerprint_(std::move(fingerprint)),
      skipVerify_(skipVerify),
      processQueue_(QVQueueManager::getNewSerialQueue()),
      handshakeAuth_(password_) {
    // The engine's key shares come from libsodium.
    static const int sodiumReady = sodium_init();
    (void)sodiumReady;
}

QVShadowTLSSocket::~QVShadowTLSSocket() = default;

int64_t QVShadowTLSSocket::logSection() { return QVLogSectionTLSOS; }

std::optional<QVShadowTLSSocket::Bytes> QVShadowTLSSocket::tagClientHello(
    const std::string& password, const Bytes& body, size_t sessionIdOffset) {
    if (sessionIdOffset > body.size() || body.size() - sessionIdOffset < 32 ||
        body.size() > 0xFFFFFF)
        return std::nullopt;
    Bytes message;
    message.reserve(body.size() + 4);
    message.push_back(1);
    message.push_back(static_cast<uint8_t>(body.size() >> 16));
    message.push_back(static_cast<uint8_t>(body.size() >> 8));
    message.push_back(static_cast<uint8_t>(body.size()));
    message.insert(message.end(), body.begin(), body.end());
    // The tag covers the message with its own field zeroed, which is how
    // the server checks it.
    const size_t tagAt = sessionIdOffset + 32;
    std::fill_n(message.begin() + static_cast<ptrdiff_t>(tagAt), 4, 0);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), message.data(),
              message.size(), digest, &digestLength) ||
        digestLength < 4)
        return std::nullopt;
    std::copy_n(digest, 4, message.begin() + static_cast<ptrdiff_t>(tagAt));
    return message;
}

// ---------------------------------------------------------------------------
// The stream-socket operations

void QVShadowTLSSocket::onQueue(std::function<void(QVShadowTLSSocket&)> step) {
    processQueue_->async([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

std::string QVShadowTLSSocket::loggedHost() const {
    return serverName_.empty() ? std::string("unknown host")
                               : QVLogManager::boundedString(serverName_, 253);
}

void QVShadowTLSSocket::connectTo(const std::string& host, int64_t port, bool, const std::string&,
                                  bool, bool tfo) {
    uint64_t preset = 0;
    const uint64_t choice = QVuTLSSocket::choiceForFingerprintName(fingerprint_, &preset);
    if ((choice & ~uint64_t{2}) == QVuTLSFingerprintChoiceNone) {
        QVError error = QVuTLSSocket::refuseConnectionForFingerprintName(fingerprint_, serverName_);
        onQueue([error](QVShadowTLSSocket& s) {
            if (s.refused_) return;
            s.refused_ = true;
            s.closing_ = true;
            s.failureError_ = error;
            s.disconnectReported_ = true;
            if (auto owner = s.delegate()) owner->didDisconnectWith(&s, error);
        });
        return;
    }
    onQueue([preset](QVShadowTLSSocket& s) { s.preset_ = preset; });
    if (auto below = socket()) below->connectTo(host, port, false, serverName_, true, tfo);
}

void QVShadowTLSSocket::disconnect() {
    if (auto below = socket()) below->disconnect();
}

void QVShadowTLSSocket::forceDisconnect() {
    onQueue([](QVShadowTLSSocket& s) { s.closing_ = true; });
    if (auto below = socket()) below->forceDisconnect();
}

// A close decided on the queue: nothing after it in the same step reads or
// writes any more.
void QVShadowTLSSocket::closeNow() {
    closing_ = true;
    if (auto below = socket()) below->forceDisconnect();
}

void QVShadowTLSSocket::write(std::span<const uint8_t> data) {
    if (data.empty()) return;
    onQueue([copy = Bytes(data.begin(), data.end())](QVShadowTLSSocket& s) {
        if (s.established_ && !s.closing_) s.frameAndSend(copy);
    });
}

void QVShadowTLSSocket::write(std::span<const uint8_t> data, int64_t) { write(data); }

void QVShadowTLSSocket::readData() { requestRead(); }
void QVShadowTLSSocket::readDataToLength(int64_t) { requestRead(); }
void QVShadowTLSSocket::readDataToData(std::span<const uint8_t>) { requestRead(); }
void QVShadowTLSSocket::readDataToMaxLength(int64_t) { requestRead(); }

void QVShadowTLSSocket::requestRead() {
    onQueue([](QVShadowTLSSocket& s) {
        if (s.closing_) return;
        s.appReadRequested_ = true;
        s.pumpReads();
    });
}

bool QVShadowTLSSocket::isConnected() const {
    auto below = socket();
    return established_ && below && below->isConnected();
}

void QVShadowTLSSocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    setSocketBelow(std::move(socket));
}

std::optional<QVError> QVShadowTLSSocket::failureError() const {
    std::optional<QVError> error;
    QVUtils::runBlockInQueue(processQueue_, [&] { error = failureError_; });
    return error;
}

void QVShadowTLSSocket::setFailureError(std::optional<QVError> error) {
    QVUtils::runBlockInQueue(processQueue_, [&] { failureError_ = std::move(error); });
}

bool QVShadowTLSSocket::shadowTLSVerified() const {
    bool verified = false;
    QVUtils::runBlockInQueue(processQueue_, [&] { verified = shadowTLSVerified_; });
    return verified;
}

std::vector<QVShadowTLSSocket::Bytes> QVShadowTLSSocket::peerCertificateChainDER() const {
    std::vector<Bytes> chain;
    QVUtils::runBlockInQueue(processQueue_, [&] {
        if (engine_) chain = engine_->peerCertificateChainDER();
    });
    return chain;
}

// ---------------------------------------------------------------------------
// Callbacks of the socket below

void QVShadowTLSSocket::didConnectWith(QVTCPSocketProtocol*) {
    onQueue([](QVShadowTLSSocket& s) {
        if (!s.closing_) s.sendClientHello();
    });
}

void QVShadowTLSSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    onQueue([data = std::move(data)](QVShadowTLSSocket& s) mutable {
        s.transportReadPending_ = false;
        if (s.closing_) return;
        if (!s.established_) {
            s.handshakeBytes(std::move(data));
            return;
        }
        const auto result = s.reader_->append(data);
        if (result == QVShadowTLSRecordReader::Result::Ok)
            s.pumpReads();
        else
            s._abortDataPlaneSendingAlert(result == QVShadowTLSRecordReader::Result::AbortWithAlert,
                                          s.reader_->abortReason());
    });
}

void QVShadowTLSSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol*) {
    std::optional<Bytes> copy;
    if (data) copy = *data;
    onQueue([copy = std::move(copy)](QVShadowTLSSocket& s) {
        if (s.internalWritesInFlight_ > 0) {
            --s.internalWritesInFlight_;
            if (!s.clientHelloSent_) {
                s.clientHelloSent_ = true;
                s.requestTransportRead();
            }
            return;
        }
        if (!s.established_) return;
        if (auto owner = s.delegate()) owner->didWrite(copy ? &*copy : nullptr, &s);
    });
}

void QVShadowTLSSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    if (auto owner = delegate()) owner->didWriteTag(tag, this);
}

void QVShadowTLSSocket::didDisconnectWith(QVTCPSocketProtocol*,
                                          const std::optional<QVError>& error) {
    onQueue([error](QVShadowTLSSocket& s) {
        if (s.refused_ || s.disconnectReported_) return;
        s.disconnectReported_ = true;
        auto owner = s.delegate();
        if (s.established_ && !s.closing_ && s.reader_ && s.reader_->hasPlaintext()) {
            Bytes rest = s.reader_->takePlaintext();
            if (owner) owner->didRead(std::move(rest), &s);
        }
        s.closing_ = true;
        if (owner) owner->didDisconnectWith(&s, s.failureError_ ? s.failureError_ : error);
    });
}

// ---------------------------------------------------------------------------
// Handshake phase

void QVShadowTLSSocket::sendClientHello() {
    if (engine_) return;
    Bytes32 clientRandom{};
    if (!qv_utls_random_bytes(clientRandom.data(), clientRandom.size())) {
        QVLOG(logSection(), QVLogLevelFatal,
              "ShadowTLS clientRandom RNG failed; aborting handshake for %s", loggedHost().c_str());
        closeNow();
        return;
    }
    Bytes32 sessionId{};
    if (!qv_utls_random_bytes(sessionId.data(), 28)) {
        QVLOG(logSection(), QVLogLevelFatal,
              "ShadowTLS sessionID RNG failed; aborting handshake for %s", loggedHost().c_str());
        closeNow();
        return;
    }
    // The engine applies the hook to the retry ClientHello too, so each
    // hello carries a tag over itself.
    auto tagger = [password = password_](const Bytes& body, size_t offset, const Bytes32&,
                                         const Bytes32&) {
        return tagClientHello(password, body, offset);
    };
    engine_ = std::make_unique<QVTLS13HandshakeEngine>(
        serverName_, std::vector<std::string>{"h2", "http/1.1"}, preset_, clientRandom, sessionId,
        Bytes32{}, std::nullopt, tagger);
    engine_->setSkipPeerAuthentication(skipVerify_);
    // The engine calls the check on this queue, inside processRecordBytes.
    engine_->setHandshakeApplicationRecordTransform(
        [this](std::span<const uint8_t> body) { return checkServerTag(body); });
    auto hello = engine_->buildClientHelloHandshakeMessage();
    if (!hello) {
        closeNow();
        return;
    }
    engine_->onClientHelloSent(*hello);
    QVLOG(logSection(), QVLogLevelVerbose, "ShadowTLS: ClientHello sent (%lu bytes)",
          static_cast<unsigned long>(hello->size()));
    writeHandshakeRecord(*hello, 0x0301);
}

void QVShadowTLSSocket::writeHandshakeRecord(const Bytes& message, uint16_t legacyVersion) {
    Bytes record = QVTLS13HandshakeEngine::handshakeRecord(message, legacyVersion);
    ++internalWritesInFlight_;
    if (auto below = socket()) below->write(std::make_shared<const Bytes>(std::move(record)), 0);
}

void QVShadowTLSSocket::handshakeBytes(std::vector<uint8_t> data) {
    if (!engine_) return;
    if (!engine_->processRecordBytes(data)) {
        QVLOG(logSection(), QVLogLevelWarning, "ShadowTLS: handshake failed for %s",
              loggedHost().c_str());
        // The owner hears why, not a disconnect that looks like an orderly end.
        if (!failureError_)
            failureError_ = QVError{QVuTLSErrorDomain, kShadowTLSFailure,
                                    "TLS handshake failed (" + engine_->failureReason() + ")"};
        closeNow();
        return;
    }
    if (engine_->needsHelloRetry()) {
        auto hello = engine_->buildHelloRetryClientHelloHandshakeMessage();
        if (!hello) {
            QVLOG(logSection(), QVLogLevelWarning,
                  "ShadowTLS: could not answer HelloRetryRequest from %s", loggedHost().c_str());
            closeNow();
            return;
        }
        clientHelloSent_ = false;
        writeHandshakeRecord(*hello, 0x0303);
    } else if (engine_->handshakeComplete()) {
        switchToDataPhase();
    } else {
        requestTransportRead();
    }
}

std::optional<QVShadowTLSSocket::Bytes> QVShadowTLSSocket::checkServerTag(
    std::span<const uint8_t> payload) {
    const auto serverRandom = engine_ ? engine_->serverRandom() : std::nullopt;
    if (!serverRandom) return std::nullopt;
    auto opened = handshakeAuth_.check(payload, *serverRandom);
    if (opened && !shadowTLSVerified_) {
        shadowTLSVerified_ = true;
        QVLOG(logSection(), QVLogLevelVerbose,
              "ShadowTLS: HMAC challenge verified, server authentic");
    }
    return opened;
}

void QVShadowTLSSocket::switchToDataPhase() {
    if (established_) return;
    const auto serverRandom = engine_->serverRandom();
    if (!serverRandom) {
        closeNow();
        return;
    }
    QVError error;
    if (!engine_->verifyServerCertificate(serverName_, skipVerify_, &error)) {
        _failWithCode(kShadowTLSFailure,
                      "certificate verification failed (" +
                          (error.message.empty() ? std::string("unknown") : error.message) + ")");
        return;
    }
    auto finished = engine_->buildClientFinishedRecord();
    if (!finished) {
        closeNow();
        return;
    }
    engine_->onClientFinishedSent();

    static const uint8_t kClient = 'C', kServer = 'S';
    auto hmacC2S = QVShadowTLSHMAC::create(password_);
    auto hmacS2C = QVShadowTLSHMAC::create(password_);
    auto& hmacAuth = handshakeAuth_.hmacAuth();
    if (!hmacAuth) {
        hmacAuth = QVShadowTLSHMAC::create(password_);
        if (hmacAuth) hmacAuth->update(*serverRandom);
    }
    if (!hmacC2S || !hmacS2C || !hmacAuth) {
        closeNow();
        return;
    }
    hmacC2S->update(*serverRandom);
    hmacC2S->update(std::span(&kClient, 1));
    hmacS2C->update(*serverRandom);
    hmacS2C->update(std::span(&kServer, 1));
    hmacC2S_ = std::move(hmacC2S);
    reader_.emplace(std::move(*hmacS2C), *hmacAuth, loggedHost());

    established_ = true;
    ++internalWritesInFlight_;
    if (auto below = socket()) below->write(std::make_shared<const Bytes>(std::move(*finished)), 0);
    QVLOG(logSection(), QVLogLevelVerbose, "ShadowTLS: established (verified=%d)",
          shadowTLSVerified_ ? 1 : 0);

    if (auto early = engine_->takeUnconsumedBytes(); early && !early->empty()) {
        const auto result = reader_->append(*early);
        if (result != QVShadowTLSRecordReader::Result::Ok) {
            _abortDataPlaneSendingAlert(result == QVShadowTLSRecordReader::Result::AbortWithAlert,
                                        reader_->abortReason());
            return;
        }
    }
    qv::dispatch::Queue::main()->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (auto owner = self->delegate()) owner->didConnectWith(self.get());
    });
    pumpReads();
}

// ---------------------------------------------------------------------------
// Data phase

void QVShadowTLSSocket::frameAndSend(const Bytes& data) {
    Bytes records = qv_shadowtls_frame_records(*hmacC2S_, data);
    if (records.empty()) {
        _abortDataPlaneSendingAlert(true, "frame HMAC could not be computed");
        return;
    }
    if (auto below = socket()) below->write(std::make_shared<const Bytes>(std::move(records)), 0);
}

void QVShadowTLSSocket::pumpReads() {
    if (closing_ || !established_ || !appReadRequested_) return;
    if (!reader_->hasPlaintext()) {
        requestTransportRead();
        return;
    }
    appReadRequested_ = false;
    Bytes out = reader_->takePlaintext();
    if (auto owner = delegate()) owner->didRead(std::move(out), this);
}

void QVShadowTLSSocket::requestTransportRead() {
    if (transportReadPending_ || closing_) return;
    transportReadPending_ = true;
    if (auto below = socket()) below->readData();
}

void QVShadowTLSSocket::_abortDataPlaneSendingAlert(bool sendAlert, const std::string& reason) {
    closing_ = true;
    // The owner learns why the stream ended: a cut that looked like an
    // orderly close would pass for a complete transfer.
    if (!failureError_ && !reason.empty())
        failureError_ = QVError{QVuTLSErrorDomain, kShadowTLSFailure, reason};
    if (sendAlert) {
        auto alert = std::make_shared<Bytes>(Bytes{0x15, 0x03, 0x03, 0x00, 0x1A});
        alert->resize(31);
        if (qv_utls_random_bytes(alert->data() + 5, 26)) {
            ++internalWritesInFlight_;
            if (auto below = socket()) {
                below->write(std::shared_ptr<const Bytes>(std::move(alert)), 0);
                below->disconnect();
            }
            return;
        }
    }
    if (auto below = socket()) below->forceDisconnect();
}

void QVShadowTLSSocket::_failWithCode(int64_t code, const std::string& reason) {
    if (!failureError_) failureError_ = QVError{QVuTLSErrorDomain, code, reason};
    QVLOG(logSection(), QVLogLevelWarning, "ShadowTLS: %s for %s", reason.c_str(),
          loggedHost().c_str());
    closeNow();
}
