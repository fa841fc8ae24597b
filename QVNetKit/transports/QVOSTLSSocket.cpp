#include "QVOSTLSSocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "GCDStreamSocket.h"
#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVSSLUtils.h"
#include "TLSSession.h"

using qv::detail::TLSSession;
using Status = TLSSession::Status;

namespace {

constexpr uint64_t kMaxAdmittedWrites = 4096;
constexpr uint64_t kMaxAdmittedBytes = 33554432;  // 32 MiB
constexpr uint64_t k16MiB = 16777216;
constexpr uint64_t kHTTPHeaderLimit = 16384;
constexpr uint64_t kPhysicalSlack = 0x20000;  // 128 KiB
// Plaintext encrypted per step, and ciphertext gathered before it goes to
// the transport: a few records at a time.
constexpr size_t kPlaintextStep = 65536;
constexpr size_t kFlushThreshold = 65536;
// Ciphertext handed to the transport and not yet written by it, at most.
constexpr uint64_t kMaxCiphertextInFlight = 4 * kFlushThreshold;
// Room for one more record's plaintext beyond what the fed ciphertext holds.
constexpr size_t kRecordPlaintext = 16384;
constexpr auto kGracefulCloseLimit = std::chrono::seconds(30);
constexpr const char* kTLS12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!MD5:!3DES:!RC4:!EXPORT";
constexpr const char* kTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

bool isDoubleCRLF(std::span<const uint8_t> data) {
    const auto& crlf = QVNetworkUtils::HTTPDataDoubleCRLF();
    return data.size() == crlf.size() && std::equal(data.begin(), data.end(), crlf.begin());
}

// The transport ended by itself, without an error of its own.
bool isPlainEnd(const std::optional<QVError>& error) {
    return !error || (error->domain == GCDStreamSocketErrorDomain &&
                      error->code == GCDStreamSocketClosedError);
}

bool isCertificateFailure(const QVError& error) {
    switch (error.code) {
        case GCDStreamSocketSSLCertChainInvalid:
        case GCDStreamSocketSSLUnknownRootCert:
        case GCDStreamSocketSSLCertExpired:
        case GCDStreamSocketSSLCertNotYetValid:
        case GCDStreamSocketSSLHostNameMismatch:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct QVOSTLSSocket::WriteCompletion {
    bool failed = false;
    bool reservationReleased = false;
    uint64_t reservationBytes = 0;
    std::shared_ptr<const std::vector<uint8_t>> data;
    int64_t tag = 0;
    uint64_t offset = 0;    // plaintext encrypted so far
    uint64_t sequence = 0;  // set when sealed
};

#define TLSLOG(level, ...) QVLOG(QVLogSectionTLSOS, level, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Creation and accessors

std::shared_ptr<QVOSTLSSocket> QVOSTLSSocket::create(
    std::shared_ptr<QVTCPSocketProtocol> transport) {
    return create(std::move(transport), {});
}

std::shared_ptr<QVOSTLSSocket> QVOSTLSSocket::create(std::shared_ptr<QVTCPSocketProtocol> transport,
                                                     std::vector<std::string> alpns,
                                                     std::string certificatePin) {
    std::shared_ptr<QVOSTLSSocket> s(new QVOSTLSSocket());
    s->alpns_ = std::move(alpns);
    s->certificatePin_ = std::move(certificatePin);
    s->enableTLS_ = true;
    if (transport) {
        transport->setDelegate(
            std::weak_ptr<QVTCPSocketDelegate>(std::static_pointer_cast<QVTCPSocketDelegate>(s)));
        s->setSocket(std::move(transport));
    }
    return s;
}

QVOSTLSSocket::~QVOSTLSSocket() {
    if (gracefulCloseTimer_) gracefulCloseTimer_->cancel();
}

qv::dispatch::QueuePtr QVOSTLSSocket::processQueue() const {
    std::lock_guard lock(mutex_);
    return processQueue_;
}

std::string QVOSTLSSocket::logPeer() const {
    return peerName_.empty() ? "unknown host" : QVLogManager::boundedString(peerName_, 253);
}

template <typename F>
void QVOSTLSSocket::onProcessQueue(F&& block) {
    auto queue = processQueue();
    if (!queue) return;
    std::weak_ptr<QVOSTLSSocket> weak = weak_from_this();
    queue->async([weak, block = std::forward<F>(block)]() mutable {
        if (auto s = weak.lock()) block(*s);
    });
}

template <typename F>
void QVOSTLSSocket::fromTransport(F&& block) {
    auto queue = processQueue();
    if (!queue) return;
    if (queue->isCurrent()) {
        block(*this);
        return;
    }
    onProcessQueue(std::forward<F>(block));
}

void QVOSTLSSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                              const std::string& peerName, bool skipVerify, bool tfo) {
    peerName_ = peerName.empty() ? host : peerName;
    skipVerify_ = skipVerify;
    if (auto t = socket()) t->connectTo(host, port, enableTLS, peerName_, skipVerify, tfo);
}

// ---------------------------------------------------------------------------
// Set-up and handshake

void QVOSTLSSocket::tlsInit() {
    auto transport = socket();
    {
        std::lock_guard lock(mutex_);
        // Sharing the transport's queue lets ciphertext pass between the two
        // layers without a hop.
        processQueue_ = transport ? transport->_queue() : nullptr;
        if (!processQueue_) processQueue_ = QVQueueManager::getNewSerialQueue();
    }
    stage_ = 1;
    fromTransport([](QVOSTLSSocket& s) {
        if (s.closing_) return;
        s.buff_.clear();
        s.tls_ = TLSSession::create(TLSSession::Side::Client);
        auto& tls = s.tls_;
        bool ok = tls && tls->setPeerName(s.peerName_) &&
                  tls->setProtocolVersions(TLS1_2_VERSION, 0) &&
                  tls->setCipherLists(kTLS12Ciphers, kTLS13Suites);
        if (!ok)
            return s.failOnQueue(qv::detail::tlsError(GCDStreamSocketSSLProtocol,
                                                      "the TLS connection could not be set up"));
        if (!tls->setALPN(s.alpns_, /*required=*/true))
            return s.failOnQueue(
                qv::detail::tlsError(GCDStreamSocketSSLProtocol, "invalid ALPN protocol name"));
        tls->setVerify(s.skipVerify_ ? TLSSession::Verify::None : TLSSession::Verify::System);
        if (!s.certificatePin_.empty() && !tls->setCertificatePin(s.certificatePin_))
            return s.failOnQueue(qv::detail::tlsError(
                GCDStreamSocketSSLProtocol,
                "the certificate pin for " + s.logPeer() + " is not a SHA-256 digest in hex"));
        s.handshakeStepOnQueue();
    });
}

void QVOSTLSSocket::handshakeStepOnQueue() {
    if (closing_ || !tls_) return;
    Status status = tls_->handshake();
    flushOutputOnQueue();
    switch (status) {
        case Status::Done:
            TLSLOG(QVLogLevelTrace, "Client hankshake start");
            if (skipVerify_ && certificatePin_.empty()) {
                TLSLOG(QVLogLevelWarning, "TLS certificate verification skipped for %s",
                       logPeer().c_str());
            } else if (X509* certificate = SSL_get0_peer_certificate(tls_->ssl())) {
                TLSLOG(QVLogLevelTrace, "Client Certificate FingerPrint: %s",
                       QVSSLUtils::certificateGetFingerPrint(certificate).c_str());
            }
            stage_ = 2;
            if (auto d = delegate()) d->didConnectWith(this);
            // Writes queued while the handshake ran go now.
            pumpTLSWritesOnQueue();
            return;
        case Status::WantInput:
            requestRemoteReadOnQueue();
            return;
        case Status::Trust:
        case Status::Closed:
            return failOnQueue(qv::detail::tlsError(GCDStreamSocketSSLClosedAbort,
                                                    "the connection closed during the handshake"));
        case Status::Failed:
            return failOnQueue(tls_->error());
    }
}

void QVOSTLSSocket::logHandshakeFailure(const QVError& error) {
    if (isCertificateFailure(error))
        TLSLOG(QVLogLevelWarning, "TLS certificate verification failed for %s: %s",
               peerName_.empty() ? "unknown host" : peerName_.c_str(), error.message.c_str());
    else
        TLSLOG(QVLogLevelWarning, "OSTLS connection to %s failed: %s", logPeer().c_str(),
               error.message.c_str());
}

// Ends the connection for `error`, which the owner hears with the disconnect.
void QVOSTLSSocket::failOnQueue(const QVError& error) {
    if (!failure_) {
        failure_ = error;
        logHandshakeFailure(error);
    }
    forceDisconnectOnQueue();
}

// ---------------------------------------------------------------------------
// Ciphertext movement

void QVOSTLSSocket::flushOutputOnQueue() {
    if (!tls_ || tls_->outputPending() == 0) return;
    auto ciphertext = tls_->takeOutput();
    TLSLOG(QVLogLevelTuning, "OSTLS transport write %s", HEXDebug(*ciphertext).c_str());
    // This transport write carries the last bytes of every write sealed so far.
    transportWrites_.push_back({lastSealedSequence_, ciphertext->size()});
    ciphertextInFlight_ += ciphertext->size();
    if (auto t = socket()) t->write(std::move(ciphertext), -1);
}

void QVOSTLSSocket::requestRemoteReadOnQueue() {
    if (closing_ || peerCloseNotifyReceived_) return;
    if (transportReadPending_.exchange(true)) return;
    // Waiting for the peer with nothing of ours in flight: an idle
    // connection keeps no buffers.
    if (tls_ && pendingTLSWriteOffset_ >= pendingTLSWrites_.size() &&
        sealedWriteOffset_ >= sealedWrites_.size() && allTransportWritesCompleted())
        tls_->trim();
    if (auto t = socket()) t->readData();
}

// ---------------------------------------------------------------------------
// Transport callbacks

void QVOSTLSSocket::didConnectWith(QVTCPSocketProtocol*) {
    if (stage_ == 0) tlsInit();
}

void QVOSTLSSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    TLSLOG(QVLogLevelTuning, "OSTLS transport read %s", HEXDebug(data).c_str());
    transportReadPending_ = false;
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
    fromTransport([bytes](QVOSTLSSocket& s) {
        if (s.closing_ || !s.tls_) return;
        s.tls_->feed(std::move(*bytes));
        if (!s.tls_->handshakeDone())
            s.handshakeStepOnQueue();
        else
            s.tlsReadProcessOnQueue();
    });
}

void QVOSTLSSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    fromTransport([](QVOSTLSSocket& s) {
        s.completeOneTransportWriteOnQueue();
        s.continueGracefulCloseIfReadyOnQueue();
    });
}

void QVOSTLSSocket::didWriteTag(int64_t, QVTCPSocketProtocol*) {}

void QVOSTLSSocket::didCloseReadStreamWith(QVTCPSocketProtocol*) {
    fromTransport([](QVOSTLSSocket& s) {
        if (s.closing_ || s.peerCloseNotifyReceived_) return;
        // The transport's stream ended before the peer's close_notify: the
        // plaintext may have been cut.
        s.failOnQueue(qv::detail::tlsError(GCDStreamSocketSSLClosedAbort,
                                           s.stage_ == 2
                                               ? "the stream ended without close_notify"
                                               : "the connection closed during the handshake"));
    });
}

bool QVOSTLSSocket::enableHalfClose() {
    auto t = socket();
    halfClose_ = t && t->enableHalfClose();
    return halfClose_;
}

void QVOSTLSSocket::shutdownWrite() {
    if (!halfClose_) {
        disconnect();
        return;
    }
    closeWriteAdmission();
    if (forceDisconnectRequested_) return;
    onProcessQueue([](QVOSTLSSocket& s) {
        if (s.writeShutdownRequested_) return;
        s.writeShutdownRequested_ = true;
        s.pumpTLSWritesOnQueue();
        s.continueWriteShutdownOnQueue();
    });
}

void QVOSTLSSocket::continueWriteShutdownOnQueue() {
    if (!writeShutdownRequested_ || transportWriteShutdown_ || closing_ ||
        transportDisconnectStarted_ || isWriteAdmissionAborted())
        return;
    if (!tlsShutdownStarted_) {
        // Every write asked before is sealed and out first.
        if (pendingTLSWriteOffset_ < pendingTLSWrites_.size() ||
            sealedWriteOffset_ < sealedWrites_.size() || admittedWriteCountSnapshot() != 0 ||
            !allTransportWritesCompleted())
            return;
        tlsShutdownStarted_ = true;
        if (tls_ && tls_->handshakeDone()) {
            tls_->shutdown();
            flushOutputOnQueue();
        }
    }
    if (!allTransportWritesCompleted()) return;
    transportWriteShutdown_ = true;
    if (auto t = socket()) t->shutdownWrite();
}

std::optional<QVError> QVOSTLSSocket::disconnectErrorOnQueue(
    const std::optional<QVError>& transportError) {
    if (failure_) return failure_;
    // Closed from this side: by the owner, after a close_notify, or forced.
    if (transportDisconnectStarted_ || forceDisconnectRequested_) return std::nullopt;
    if (!isPlainEnd(transportError) || peerCloseNotifyReceived_) return transportError;
    return qv::detail::tlsError(GCDStreamSocketSSLClosedAbort,
                                stage_ == 2 ? "the stream ended without close_notify"
                                            : "the connection closed during the handshake");
}

void QVOSTLSSocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    abortWriteAdmission();
    if (didNotifyDisconnect_.exchange(true)) return;
    auto queue = processQueue();
    if (!queue) {
        if (auto d = delegate()) d->didDisconnectWith(this, error);
        return;
    }
    // Always queued: the transport may report from inside a call made by this
    // socket. Held strongly: the owner must hear about the disconnect.
    auto self = shared_from_this();
    queue->async([self, error] {
        auto& s = *self;
        auto reported = s.disconnectErrorOnQueue(error);
        if (reported && !s.failure_ && !isPlainEnd(reported))
            TLSLOG(QVLogLevelInfo, "OSTLS connection to %s ended: %s", s.logPeer().c_str(),
                   reported->message.c_str());
        s.closing_ = true;
        s.gracefulCloseRequested_ = false;
        s.transportDisconnectStarted_ = true;
        s.cancelGracefulCloseTimerOnQueue();
        s.releaseAllWriteReservationsOnQueue();
        s.tls_.reset();
        s.buff_.clear();
        s.toData_.reset();
        s.toLength_ = s.toMaxLength_ = s.delimiterSearchOffset_ = 0;
        s.transportReadPending_ = false;
        if (auto d = s.delegate()) d->didDisconnectWith(&s, reported);
    });
}

// ---------------------------------------------------------------------------
// Plaintext reads

void QVOSTLSSocket::setReadRequest(std::optional<std::vector<uint8_t>> toData, uint64_t toLength,
                                   uint64_t toMaxLength) {
    onProcessQueue([toData = std::move(toData), toLength, toMaxLength](QVOSTLSSocket& s) {
        s.toData_ = toData;
        s.toLength_ = toLength;
        s.toMaxLength_ = toMaxLength;
        s.delimiterSearchOffset_ = 0;
        s.tlsReadProcessOnQueue();
    });
}

void QVOSTLSSocket::readData() { setReadRequest(std::nullopt, 0, 0); }

void QVOSTLSSocket::readDataToLength(int64_t length) {
    if (length < 1) {
        TLSLOG(QVLogLevelWarning, "OSTLS ignored non-positive exact read length %ld",
               static_cast<long>(length));
        return;
    }
    if (static_cast<uint64_t>(length) > k16MiB) {
        TLSLOG(QVLogLevelWarning, "OSTLS exact read length exceeded its buffer limit");
        forceDisconnect();
        return;
    }
    setReadRequest(std::nullopt, static_cast<uint64_t>(length), 0);
}

void QVOSTLSSocket::readDataToData(std::span<const uint8_t> delimiter) {
    if (delimiter.empty()) {
        TLSLOG(QVLogLevelWarning, "OSTLS ignored an empty or invalid read delimiter");
        return;
    }
    std::vector<uint8_t> copy(delimiter.begin(), delimiter.end());
    uint64_t limit = isDoubleCRLF(copy) ? kHTTPHeaderLimit : k16MiB;
    if (copy.size() > limit) {
        TLSLOG(QVLogLevelWarning, "OSTLS read delimiter exceeded its buffer limit");
        forceDisconnect();
        return;
    }
    setReadRequest(std::move(copy), 0, 0);
}

void QVOSTLSSocket::readDataToMaxLength(int64_t maximum) {
    if (maximum <= 0) return readData();
    setReadRequest(std::nullopt, 0, std::min<uint64_t>(static_cast<uint64_t>(maximum), k16MiB));
}

bool QVOSTLSSocket::tlsReadProcessOnQueue() {
    if (closing_ || !tls_) return false;
    // Decrypted straight into the buffer the owner receives.
    std::vector<uint8_t> collected;
    Status status = Status::Done;
    for (;;) {
        size_t room = tls_->inputPending() + kRecordPlaintext;
        size_t before = collected.size();
        collected.resize(before + room);
        size_t n = tls_->read(collected.data() + before, room, &status);
        collected.resize(before + n);
        if (n == 0) break;
        TLSLOG(QVLogLevelTuning, "OSTLS client plaintext %s",
               HEXDebug(std::span<const uint8_t>(collected.data() + before, n)).c_str());
    }
    // Reading may make the session answer (key updates).
    flushOutputOnQueue();
    switch (status) {
        case Status::Closed:
            peerCloseNotifyReceived_ = true;
            if (!collected.empty()) tlsReadCompleteProcess(std::move(collected));
            if (halfClose_) {
                // Only the peer's direction has ended; ours goes on.
                if (!readEndReported_ && !closing_) {
                    readEndReported_ = true;
                    if (auto d = delegate()) d->didCloseReadStreamWith(this);
                }
                return true;
            }
            closeWriteAdmission();
            beginGracefulCloseOnQueue();
            return true;
        case Status::Failed:
            // Plaintext decrypted before the failure still reaches the owner.
            failOnQueue(tls_->error());
            if (!collected.empty()) tlsReadCompleteProcess(std::move(collected));
            return false;
        default:
            tlsReadCompleteProcess(std::move(collected));
            return true;
    }
}

void QVOSTLSSocket::tlsReadCompleteProcess(std::vector<uint8_t> plaintext) {
    bool requestSet = toData_ || toLength_ > 0 || toMaxLength_ > 0;
    if (buff_.empty() && !requestSet) {
        if (!plaintext.empty()) {
            didReadPlaintext(std::move(plaintext));
            return;
        }
        requestRemoteReadOnQueue();
        return;
    }
    if (buff_.empty())
        buff_ = std::move(plaintext);
    else
        buff_.insert(buff_.end(), plaintext.begin(), plaintext.end());

    if (toData_) {
        const std::vector<uint8_t>& delimiter = *toData_;
        uint64_t logical = isDoubleCRLF(delimiter) ? kHTTPHeaderLimit : k16MiB;
        uint64_t physical = logical + kPhysicalSlack;
        uint64_t from = std::min<uint64_t>(delimiterSearchOffset_, buff_.size());
        auto it = std::search(buff_.begin() + static_cast<std::ptrdiff_t>(from), buff_.end(),
                              delimiter.begin(), delimiter.end());
        if (it == buff_.end()) {
            if (buff_.size() < logical) {
                int64_t next =
                    static_cast<int64_t>(buff_.size()) - static_cast<int64_t>(delimiter.size() - 1);
                delimiterSearchOffset_ = next > 0 ? static_cast<uint64_t>(next) : 0;
                requestRemoteReadOnQueue();
                return;
            }
            return failBufferedReadOnQueue("delimiter was not found before the buffer limit");
        }
        uint64_t end = static_cast<uint64_t>(it - buff_.begin()) + delimiter.size();
        if (end > logical)
            return failBufferedReadOnQueue("delimiter ended beyond the buffer limit");
        std::vector<uint8_t> line(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(end));
        buff_.erase(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(end));
        toData_.reset();
        delimiterSearchOffset_ = 0;
        if (buff_.size() > physical)
            return failBufferedReadOnQueue("delimiter tail exceeded the physical buffer limit");
        didReadPlaintext(std::move(line));
        return;
    }
    if (toLength_ > 0) {
        if (buff_.size() > toLength_ + kPhysicalSlack)
            return failBufferedReadOnQueue("exact read tail exceeded the physical buffer limit");
        if (buff_.size() >= toLength_) {
            std::vector<uint8_t> chunk(buff_.begin(),
                                       buff_.begin() + static_cast<std::ptrdiff_t>(toLength_));
            buff_.erase(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(toLength_));
            toLength_ = 0;
            didReadPlaintext(std::move(chunk));
            return;
        }
        requestRemoteReadOnQueue();
        return;
    }
    if (toMaxLength_ == 0) {
        if (buff_.size() > k16MiB + kPhysicalSlack)
            return failBufferedReadOnQueue("buffered tail exceeded the physical limit");
        std::vector<uint8_t> all;
        all.swap(buff_);
        didReadPlaintext(std::move(all));
        return;
    }
    if (buff_.size() > toMaxLength_ + kPhysicalSlack)
        return failBufferedReadOnQueue("maximum read tail exceeded the physical buffer limit");
    if (!buff_.empty()) {
        uint64_t n = std::min<uint64_t>(buff_.size(), toMaxLength_);
        std::vector<uint8_t> chunk;
        if (n == buff_.size()) {
            chunk.swap(buff_);
        } else {
            chunk.assign(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(n));
            buff_.erase(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        toMaxLength_ = 0;
        didReadPlaintext(std::move(chunk));
        return;
    }
    requestRemoteReadOnQueue();
}

void QVOSTLSSocket::failBufferedReadOnQueue(const std::string& reason) {
    TLSLOG(QVLogLevelWarning, "OSTLS read failed for %s: %s", logPeer().c_str(), reason.c_str());
    buff_.clear();
    toData_.reset();
    toLength_ = toMaxLength_ = delimiterSearchOffset_ = 0;
    closing_ = true;
    forceDisconnect();
}

void QVOSTLSSocket::didReadPlaintext(std::vector<uint8_t> data) {
    if (auto d = delegate()) d->didRead(std::move(data), this);
}

// ---------------------------------------------------------------------------
// Write admission

bool QVOSTLSSocket::reserveWriteBytes(uint64_t length, bool* overflow) {
    std::lock_guard lock(writeAdmissionLock_);
    *overflow = false;
    if (writeAdmissionClosed_) return false;
    uint64_t room =
        admittedWriteBytes_ >= kMaxAdmittedBytes ? 0 : kMaxAdmittedBytes - admittedWriteBytes_;
    if (admittedWriteCount_ < kMaxAdmittedWrites && length <= room) {
        admittedWriteCount_ += 1;
        admittedWriteBytes_ += length;
        return true;
    }
    *overflow = true;
    return false;
}

void QVOSTLSSocket::releaseWriteBytes(uint64_t length) {
    std::lock_guard lock(writeAdmissionLock_);
    if (admittedWriteCount_ > 0) admittedWriteCount_ -= 1;
    admittedWriteBytes_ -= std::min(admittedWriteBytes_, length);
}

void QVOSTLSSocket::closeWriteAdmission() {
    std::lock_guard lock(writeAdmissionLock_);
    writeAdmissionClosed_ = true;
}

void QVOSTLSSocket::abortWriteAdmission() {
    std::lock_guard lock(writeAdmissionLock_);
    writeAdmissionClosed_ = true;
    writeAdmissionAborted_ = true;
}

bool QVOSTLSSocket::isWriteAdmissionAborted() {
    std::lock_guard lock(writeAdmissionLock_);
    return writeAdmissionAborted_;
}

uint64_t QVOSTLSSocket::admittedWriteCountSnapshot() {
    std::lock_guard lock(writeAdmissionLock_);
    return admittedWriteCount_;
}

// ---------------------------------------------------------------------------
// Writes

void QVOSTLSSocket::write(std::span<const uint8_t> data) { write(data, -1); }

void QVOSTLSSocket::write(std::span<const uint8_t> data, int64_t tag) {
    if (!processQueue()) return;  // nothing to copy for
    tlsWriteFromClient(std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end()), tag);
}

void QVOSTLSSocket::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (data) tlsWriteFromClient(std::move(data), tag);
}

void QVOSTLSSocket::tlsWriteFromClient(std::shared_ptr<const std::vector<uint8_t>> data,
                                       int64_t tag) {
    auto queue = processQueue();
    if (!queue) return;
    bool overflow = false;
    if (!reserveWriteBytes(data->size(), &overflow)) {
        if (overflow) forceDisconnect();
        return;
    }
    auto item = std::make_shared<WriteCompletion>();
    item->reservationBytes = data->size();
    item->data = std::move(data);
    item->tag = tag;
    if (queue->isCurrent()) {
        queueWriteOnQueue(std::move(item));
        return;
    }
    queue->async([self = shared_from_this(), item] { self->queueWriteOnQueue(item); });
}

void QVOSTLSSocket::queueWriteOnQueue(WriteCompletionPtr item) {
    if (closing_ || isWriteAdmissionAborted() || !tls_) {
        failWriteOnQueue(item);
        continueGracefulCloseIfReadyOnQueue();
        return;
    }
    pendingTLSWrites_.push_back(std::move(item));
    // Writes that arrive together are encrypted together, in one pump after
    // them, so their records leave in few transport writes.
    if (pumpScheduled_) return;
    pumpScheduled_ = true;
    onProcessQueue([](QVOSTLSSocket& s) {
        s.pumpScheduled_ = false;
        s.pumpTLSWritesOnQueue();
    });
}

namespace {
// Consumed from an offset; compacted when empty or more than half consumed.
template <typename T>
void compact(std::vector<T>& array, uint64_t& offset) {
    if (offset >= array.size()) {
        array.clear();
        offset = 0;
    } else if (offset > 255 && offset * 2 >= array.size()) {
        array.erase(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    }
}
}  // namespace

void QVOSTLSSocket::pumpTLSWritesOnQueue() {
    if (closing_ || !tls_ || isWriteAdmissionAborted()) {
        releaseAllWriteReservationsOnQueue();
        continueGracefulCloseIfReadyOnQueue();
        return;
    }
    // Writes wait for the handshake.
    if (stage_ != 2) return;
    // Plaintext is encrypted as the transport drains, so only a few
    // ciphertext buffers are ever in flight (and they are reused).
    auto transportBusy = [this] {
        return ciphertextInFlight_ + tls_->outputPending() >= kMaxCiphertextInFlight;
    };
    while (pendingTLSWriteOffset_ < pendingTLSWrites_.size() && !transportBusy()) {
        WriteCompletionPtr item = pendingTLSWrites_[pendingTLSWriteOffset_];
        const std::vector<uint8_t>& data = *item->data;
        while (item->offset < data.size() && !transportBusy()) {
            size_t step = std::min<uint64_t>(data.size() - item->offset, kPlaintextStep);
            if (!tls_->write({data.data() + item->offset, step})) {
                TLSLOG(QVLogLevelWarning, "OSTLS write failed for %s: %s", logPeer().c_str(),
                       tls_->error().message.c_str());
                failOnQueue(tls_->error());
                return;
            }
            item->offset += step;
            if (tls_->outputPending() >= kFlushThreshold) flushOutputOnQueue();
        }
        if (item->offset < data.size()) break;
        TLSLOG(QVLogLevelTrace, "OSTLS write: %lu", static_cast<unsigned long>(data.size()));
        item->sequence = ++lastSealedSequence_;
        sealedWrites_.push_back(std::move(item));
        ++pendingTLSWriteOffset_;
    }
    compact(pendingTLSWrites_, pendingTLSWriteOffset_);
    flushOutputOnQueue();
    finishCompletedWritesOnQueue();
    continueGracefulCloseIfReadyOnQueue();
}

bool QVOSTLSSocket::allTransportWritesCompleted() const {
    return transportWriteOffset_ >= transportWrites_.size();
}

void QVOSTLSSocket::completeOneTransportWriteOnQueue() {
    if (allTransportWritesCompleted()) return;
    const TransportWrite& done = transportWrites_[transportWriteOffset_];
    completedSequence_ = std::max(completedSequence_, done.lastSealedSequence);
    ciphertextInFlight_ -= std::min(ciphertextInFlight_, done.bytes);
    ++transportWriteOffset_;
    compact(transportWrites_, transportWriteOffset_);
    finishCompletedWritesOnQueue();
    // The transport has room again for what waits.
    if (pendingTLSWriteOffset_ < pendingTLSWrites_.size()) pumpTLSWritesOnQueue();
}

// Reports, in call order, every sealed write whose ciphertext the transport
// has written in full.
void QVOSTLSSocket::finishCompletedWritesOnQueue() {
    // Nothing in flight: whatever sealed without ciphertext (an empty write)
    // is complete too.
    if (allTransportWritesCompleted() && tls_ && tls_->outputPending() == 0)
        completedSequence_ = lastSealedSequence_;
    while (sealedWriteOffset_ < sealedWrites_.size() &&
           sealedWrites_[sealedWriteOffset_]->sequence <= completedSequence_) {
        WriteCompletionPtr item = std::move(sealedWrites_[sealedWriteOffset_]);
        ++sealedWriteOffset_;
        if (item->failed) continue;
        item->reservationReleased = true;
        releaseWriteBytes(item->reservationBytes);
        if (auto d = delegate()) {
            d->didWrite(item->data.get(), this);
            d->didWriteTag(item->tag, this);
        }
    }
    compact(sealedWrites_, sealedWriteOffset_);
}

void QVOSTLSSocket::failWriteOnQueue(const WriteCompletionPtr& item) {
    if (item->failed) return;
    item->failed = true;
    if (!item->reservationReleased) {
        item->reservationReleased = true;
        releaseWriteBytes(item->reservationBytes);
    }
}

void QVOSTLSSocket::releaseAllWriteReservationsOnQueue() {
    for (uint64_t i = pendingTLSWriteOffset_; i < pendingTLSWrites_.size(); ++i)
        failWriteOnQueue(pendingTLSWrites_[i]);
    for (uint64_t i = sealedWriteOffset_; i < sealedWrites_.size(); ++i)
        failWriteOnQueue(sealedWrites_[i]);
    pendingTLSWrites_.clear();
    pendingTLSWriteOffset_ = 0;
    sealedWrites_.clear();
    sealedWriteOffset_ = 0;
    transportWrites_.clear();
    transportWriteOffset_ = 0;
    ciphertextInFlight_ = 0;
}

// ---------------------------------------------------------------------------
// Closing

void QVOSTLSSocket::disconnect() {
    closeWriteAdmission();
    if (forceDisconnectRequested_) return;
    if (!processQueue()) {
        if (auto t = socket()) t->disconnect();
        return;
    }
    onProcessQueue([](QVOSTLSSocket& s) { s.beginGracefulCloseOnQueue(); });
}

void QVOSTLSSocket::beginGracefulCloseOnQueue() {
    if (closing_ || transportDisconnectStarted_ || gracefulCloseRequested_ ||
        forceDisconnectRequested_)
        return;
    gracefulCloseRequested_ = true;
    startGracefulCloseTimerOnQueue();
    pumpTLSWritesOnQueue();
    continueGracefulCloseIfReadyOnQueue();
}

void QVOSTLSSocket::startGracefulCloseTimerOnQueue() {
    if (gracefulCloseTimer_ || !gracefulCloseRequested_ || closing_) return;
    auto queue = processQueue();
    if (!queue) return;
    gracefulCloseTimer_ = qv::dispatch::TimerSource::create(queue);
    std::weak_ptr<QVOSTLSSocket> weak = weak_from_this();
    gracefulCloseTimer_->setEventHandler([weak] {
        auto s = weak.lock();
        if (!s || !s->gracefulCloseRequested_ || s->closing_ || s->transportDisconnectStarted_)
            return;
        TLSLOG(QVLogLevelWarning, "OSTLS graceful close timed out while draining writes for %s",
               s->logPeer().c_str());
        s->forceDisconnectOnQueue();
    });
    gracefulCloseTimer_->setTimer(kGracefulCloseLimit, qv::dispatch::Duration::zero(),
                                  std::chrono::milliseconds(100));
    gracefulCloseTimer_->resume();
}

void QVOSTLSSocket::cancelGracefulCloseTimerOnQueue() {
    if (gracefulCloseTimer_) {
        gracefulCloseTimer_->cancel();
        gracefulCloseTimer_.reset();
    }
}

void QVOSTLSSocket::continueGracefulCloseIfReadyOnQueue() {
    continueWriteShutdownOnQueue();
    if (!gracefulCloseRequested_ || transportDisconnectStarted_ || closing_ ||
        isWriteAdmissionAborted())
        return;
    if (tlsShutdownStarted_) {
        if (allTransportWritesCompleted()) startTransportDisconnectOnQueue();
    } else if (pendingTLSWriteOffset_ >= pendingTLSWrites_.size() &&
               sealedWriteOffset_ >= sealedWrites_.size() && admittedWriteCountSnapshot() == 0 &&
               allTransportWritesCompleted()) {
        beginTLSShutdownOnQueue();
    }
}

void QVOSTLSSocket::beginTLSShutdownOnQueue() {
    if (tlsShutdownStarted_ || transportDisconnectStarted_ || closing_) return;
    tlsShutdownStarted_ = true;
    if (!tls_ || !tls_->handshakeDone()) {
        startTransportDisconnectOnQueue();
        return;
    }
    tls_->shutdown();
    flushOutputOnQueue();
    continueGracefulCloseIfReadyOnQueue();
}

void QVOSTLSSocket::startTransportDisconnectOnQueue() {
    if (transportDisconnectStarted_) return;
    transportDisconnectStarted_ = true;
    closing_ = true;
    gracefulCloseRequested_ = false;
    cancelGracefulCloseTimerOnQueue();
    if (auto t = socket()) t->disconnect();
}

void QVOSTLSSocket::forceDisconnect() {
    abortWriteAdmission();
    if (forceDisconnectRequested_.exchange(true)) return;
    if (auto queue = processQueue()) {
        // Held strongly: the abort must run even if the owner lets go now.
        auto self = shared_from_this();
        queue->async([self] { self->abortTLSStateOnQueue(); });
    }
    if (auto t = socket()) t->forceDisconnect();
}

void QVOSTLSSocket::forceDisconnectOnQueue() {
    abortWriteAdmission();
    bool already = forceDisconnectRequested_.exchange(true);
    abortTLSStateOnQueue();
    if (!already)
        if (auto t = socket()) t->forceDisconnect();
}

void QVOSTLSSocket::abortTLSStateOnQueue() {
    gracefulCloseRequested_ = false;
    closing_ = true;
    transportDisconnectStarted_ = true;
    cancelGracefulCloseTimerOnQueue();
    releaseAllWriteReservationsOnQueue();
}
