#include "QVOSTLSSocket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVSSLUtils.h"

namespace {

constexpr uint64_t kMaxAdmittedWrites = 4096;
constexpr uint64_t kMaxAdmittedBytes = 33554432;  // 32 MiB
constexpr uint64_t k16MiB = 16777216;
constexpr uint64_t kHTTPHeaderLimit = 16384;
constexpr uint64_t kPhysicalSlack = 0x20000;  // 128 KiB
constexpr size_t kIOChunk = 4096;
constexpr int kWantWriteRetryBudget = 16;
constexpr int kShutdownBudget = 17;
constexpr auto kGracefulCloseLimit = std::chrono::seconds(30);
// Larger pipes let a whole transport read reach OpenSSL in one write.
constexpr int kPipeSize = 1 << 18;

bool isDoubleCRLF(std::span<const uint8_t> data) {
    const auto& crlf = QVNetworkUtils::HTTPDataDoubleCRLF();
    return data.size() == crlf.size() && std::equal(data.begin(), data.end(), crlf.begin());
}

}  // namespace

struct QVOSTLSSocket::WriteCompletion {
    bool sealed = false;
    bool failed = false;
    bool reservationReleased = false;
    bool completionNotified = false;
    uint64_t reservationBytes = 0;
    std::shared_ptr<const std::vector<uint8_t>> data;
    int64_t tag = 0;
    uint64_t offset = 0;
    uint64_t outstandingFragments = 0;
};

#define TLSLOG(level, ...) QVLOG(QVLogSectionTLSOS, level, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Creation and accessors

std::shared_ptr<QVOSTLSSocket> QVOSTLSSocket::create(
    std::shared_ptr<QVTCPSocketProtocol> transport) {
    return create(std::move(transport), {});
}

std::shared_ptr<QVOSTLSSocket> QVOSTLSSocket::create(std::shared_ptr<QVTCPSocketProtocol> transport,
                                                     std::vector<std::string> alpns) {
    std::shared_ptr<QVOSTLSSocket> s(new QVOSTLSSocket());
    s->alpns_ = std::move(alpns);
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
    freeTLSObjects();
}

void QVOSTLSSocket::freeTLSObjects() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    for (int* fd : {&cRead_[0], &cRead_[1], &cWrite_[0], &cWrite_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

qv::dispatch::QueuePtr QVOSTLSSocket::processQueue() const {
    std::lock_guard lock(mutex_);
    return processQueue_;
}

std::shared_ptr<QVTCPSocketDelegate> QVOSTLSSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QVOSTLSSocket::setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

qv::dispatch::QueuePtr QVOSTLSSocket::_queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void QVOSTLSSocket::set_queue(QueuePtr queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}

std::shared_ptr<QVTCPSocketProtocol> QVOSTLSSocket::socket() const {
    std::lock_guard lock(mutex_);
    return socket_;
}

void QVOSTLSSocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    std::lock_guard lock(mutex_);
    socket_ = std::move(socket);
}

std::string QVOSTLSSocket::logPeer() const {
    return peerName_.empty() ? "unknown host" : QVLogManager::boundedString(peerName_, 253);
}

// Queued steps hold the socket weakly: a socket released meanwhile does nothing.
template <typename F>
void QVOSTLSSocket::onProcessQueue(F&& block) {
    auto queue = processQueue();
    if (!queue) return;
    std::weak_ptr<QVOSTLSSocket> weak = weak_from_this();
    queue->async([weak, block = std::forward<F>(block)]() mutable {
        if (auto s = weak.lock()) block(*s);
    });
}

bool QVOSTLSSocket::isConnected() const {
    auto t = socket();
    return t && t->isConnected();
}

std::optional<std::string> QVOSTLSSocket::sourceIPAddress() const {
    auto t = socket();
    return t ? t->sourceIPAddress() : std::nullopt;
}
int64_t QVOSTLSSocket::sourcePort() const {
    auto t = socket();
    return t ? t->sourcePort() : -1;
}
std::optional<std::string> QVOSTLSSocket::proxyIPAddress() const {
    auto t = socket();
    return t ? t->proxyIPAddress() : std::nullopt;
}
int64_t QVOSTLSSocket::proxyPort() const {
    auto t = socket();
    return t ? t->proxyPort() : -1;
}
std::optional<std::string> QVOSTLSSocket::destinationIPAddress() const {
    auto t = socket();
    return t ? t->destinationIPAddress() : std::nullopt;
}
int64_t QVOSTLSSocket::destinationPort() const {
    auto t = socket();
    return t ? t->destinationPort() : -1;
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
    {
        std::lock_guard lock(mutex_);
        processQueue_ = QVQueueManager::getNewSerialQueue();
    }
    buff_.clear();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return tlsFailed();
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!MD5:!3DES:!RC4:!EXPORT");
    SSL_CTX_set_ciphersuites(
        ctx_, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // The peer is judged after the handshake, never by the library.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx_, 0);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return tlsFailed();
    if (::pipe2(cRead_, O_CLOEXEC) != 0 || ::pipe2(cWrite_, O_CLOEXEC) != 0) return tlsFailed();
    for (int fd : {cWrite_[0], cWrite_[1], cRead_[0], cRead_[1]}) {
        if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return tlsFailed();
    }
    ::fcntl(cWrite_[1], F_SETPIPE_SZ, kPipeSize);
    ::fcntl(cRead_[1], F_SETPIPE_SZ, kPipeSize);
    if (SSL_set_rfd(ssl_, cWrite_[0]) != 1 || SSL_set_wfd(ssl_, cRead_[1]) != 1) return tlsFailed();
    if (!peerName_.empty() && !QVSSLUtils::isIPAddressString(peerName_) &&
        SSL_set_tlsext_host_name(ssl_, peerName_.c_str()) != 1)
        return tlsFailed();
    if (!alpns_.empty()) {
        std::vector<unsigned char> wire;
        for (const auto& name : alpns_) {
            if (name.empty() || name.size() >= 256) return tlsFailed();
            wire.push_back(static_cast<unsigned char>(name.size()));
            wire.insert(wire.end(), name.begin(), name.end());
        }
        if (SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size())) != 0)
            return tlsFailed();
    }
    tlsMakeClientHandShake();
}

void QVOSTLSSocket::tlsFailed() { forceDisconnect(); }

void QVOSTLSSocket::tlsMakeClientHandShake() {
    stage_ = 1;
    onProcessQueue([](QVOSTLSSocket& s) {
        if (s.closing_ || !s.ssl_) return;
        s.handshakeStepOnQueue();
    });
}

bool QVOSTLSSocket::isSSLFatalError(int result) {
    int e = SSL_get_error(ssl_, result);
    return !(e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE);
}

// The handshake has completed: check the peer, then announce.
bool QVOSTLSSocket::finishHandshakeOnQueue() {
    if (!tlsVerifyPeerCertificate() || !tlsVerifyNegotiatedALPN()) {
        tlsFailed();
        return false;
    }
    stage_ = 2;
    tlsReadDataAndWriteToRemoteOnQueue();
    if (auto d = delegate()) d->didConnectWith(this);
    return true;
}

void QVOSTLSSocket::handshakeStepOnQueue() {
    ERR_clear_error();
    int result = SSL_connect(ssl_);
    if (result == 1) {
        TLSLOG(QVLogLevelTrace, "Client hankshake start");
        finishHandshakeOnQueue();
        return;
    }
    if (isSSLFatalError(result)) {
        forceDisconnect();
        return;
    }
    if (!tlsReadDataAndWriteToRemoteOnQueue()) requestRemoteReadOnQueue();
}

bool QVOSTLSSocket::tlsVerifyPeerCertificate() {
    if (peerVerified_) return true;
    std::string name = peerName_.empty() ? "unknown host" : peerName_;
    if (skipVerify_) {
        TLSLOG(QVLogLevelWarning, "TLS certificate verification skipped for %s", logPeer().c_str());
        peerVerified_ = true;
        return true;
    }
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) {
        TLSLOG(QVLogLevelWarning, "TLS certificate verification failed for %s: missing certificate",
               name.c_str());
        return false;
    }
    TLSLOG(QVLogLevelTrace, "Client Certificate FingerPrint: %s",
           QVSSLUtils::certificateGetFingerPrint(certificate).c_str());
    QVError error;
    bool ok = QVSSLUtils::verifyOpenSSLPeerCertificate(certificate, SSL_get_peer_cert_chain(ssl_),
                                                       peerName_, &error);
    X509_free(certificate);
    if (!ok)
        TLSLOG(QVLogLevelWarning, "TLS certificate verification failed for %s: %s", name.c_str(),
               error.message.empty() ? "unknown error" : error.message.c_str());
    peerVerified_ = ok;
    return ok;
}

bool QVOSTLSSocket::tlsVerifyNegotiatedALPN() {
    if (alpns_.empty()) return true;
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &selected, &length);
    if (!selected || length == 0) {
        TLSLOG(QVLogLevelWarning, "TLS peer did not negotiate a required ALPN protocol for %s",
               logPeer().c_str());
        return false;
    }
    std::string chosen(reinterpret_cast<const char*>(selected), length);
    for (const auto& offered : alpns_)
        if (offered == chosen) return true;
    TLSLOG(QVLogLevelWarning, "TLS peer negotiated unexpected ALPN %s for %s",
           QVLogManager::boundedString(chosen, 64).c_str(), logPeer().c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Ciphertext movement

bool QVOSTLSSocket::tlsReadDataAndWriteToRemoteOnQueue() {
    if (closing_ || !ssl_) return false;
    std::vector<uint8_t> buffer;
    uint8_t chunk[kIOChunk];
    for (;;) {
        ssize_t n = ::read(cRead_[0], chunk, sizeof chunk);
        if (n > 0) {
            buffer.insert(buffer.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (buffer.empty()) return false;
            writeCiphertext(std::move(buffer));
            return true;
        }
        if (n == 0) {
            if (!buffer.empty()) {
                writeCiphertext(std::move(buffer));
                return true;
            }
            forceDisconnectOnQueue();
            return false;
        }
        if (errno == EINTR) continue;
        TLSLOG(QVLogLevelWarning, "OSTLS read error for %s: %s", logPeer().c_str(),
               std::strerror(errno));
        forceDisconnectOnQueue();
        return false;
    }
}

void QVOSTLSSocket::tlsWriteFromServer(std::vector<uint8_t> data) {
    onProcessQueue([data = std::move(data)](QVOSTLSSocket& s) {
        if (s.closing_ || !s.ssl_) return;
        if (!s.tlsFeedServerDataOnQueue(data)) return;
        if (!SSL_is_init_finished(s.ssl_)) {
            s.handshakeStepOnQueue();
        } else if (s.stage_ == 1) {
            if (!s.finishHandshakeOnQueue()) return;
        } else {
            s.tlsReadProcessOnQueue();
        }
        s.resumeTLSWriteAfterReadOnQueue();
    });
}

bool QVOSTLSSocket::tlsFeedServerDataOnQueue(const std::vector<uint8_t>& data) {
    if (data.empty()) return true;
    size_t offset = 0;
    while (offset < data.size()) {
        if (closing_ || !ssl_) return false;
        ssize_t n = ::write(cWrite_[1], data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The pipe is full: let OpenSSL consume before writing more.
            if (!SSL_is_init_finished(ssl_) || stage_ == 1) {
                ERR_clear_error();
                int result = SSL_connect(ssl_);
                if (result < 0 && isSSLFatalError(result)) {
                    forceDisconnect();
                    return false;
                }
                if (result == 0) {
                    disconnect();
                    return false;
                }
                if (result == 1 && stage_ == 1) {
                    if (!finishHandshakeOnQueue()) return false;
                } else {
                    tlsReadDataAndWriteToRemoteOnQueue();
                }
            } else if (!tlsReadProcessOnQueue()) {
                return false;
            }
            continue;
        }
        TLSLOG(QVLogLevelWarning, "OSTLS pipe write error for %s: %s", logPeer().c_str(),
               std::strerror(n < 0 ? errno : EPIPE));
        disconnect();
        return false;
    }
    return true;
}

void QVOSTLSSocket::requestRemoteReadOnQueue() {
    if (closing_ || peerCloseNotifyReceived_) return;
    if (transportReadPending_.exchange(true)) return;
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
    tlsWriteFromServer(std::move(data));
}

void QVOSTLSSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    onProcessQueue([](QVOSTLSSocket& s) {
        s.completeOneWriteReservationOnQueue();
        if (s.stage_ == 1) s.requestRemoteReadOnQueue();
        s.continueGracefulCloseIfReadyOnQueue();
    });
}

void QVOSTLSSocket::didWriteTag(int64_t, QVTCPSocketProtocol*) {}

void QVOSTLSSocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    abortWriteAdmission();
    if (didNotifyDisconnect_.exchange(true)) return;
    auto queue = processQueue();
    if (!queue) {
        if (auto d = delegate()) d->didDisconnectWith(this, error);
        return;
    }
    // Held strongly: the owner must hear about the disconnect.
    auto self = shared_from_this();
    queue->async([self, error] {
        auto& s = *self;
        s.closing_ = true;
        s.gracefulCloseRequested_ = false;
        s.transportDisconnectStarted_ = true;
        s.cancelGracefulCloseTimerOnQueue();
        s.releaseAllWriteReservationsOnQueue();
        s.freeTLSObjects();
        s.buff_.clear();
        s.toData_.reset();
        s.toLength_ = s.toMaxLength_ = s.delimiterSearchOffset_ = 0;
        s.transportReadPending_ = false;
        if (auto d = s.delegate()) d->didDisconnectWith(&s, error);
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
    if (closing_ || !ssl_) return false;
    std::vector<uint8_t> collected;
    uint8_t buffer[kIOChunk];
    int wantWriteRetries = 0;
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
            collected.insert(collected.end(), buffer, buffer + n);
            TLSLOG(QVLogLevelTuning, "OSTLS client plaintext %s",
                   HEXDebug(std::span<const uint8_t>(buffer, n)).c_str());
            wantWriteRetries = 0;
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_WRITE) {
            if (wantWriteRetries < kWantWriteRetryBudget) {
                if (tlsReadDataAndWriteToRemoteOnQueue()) {
                    ++wantWriteRetries;
                    continue;
                }
                TLSLOG(QVLogLevelWarning,
                       "OSTLS read made no progress while flushing WANT_WRITE data for %s",
                       logPeer().c_str());
            } else {
                TLSLOG(QVLogLevelWarning, "OSTLS read exceeded its WANT_WRITE retry budget for %s",
                       logPeer().c_str());
            }
        } else if (e == SSL_ERROR_ZERO_RETURN) {
            peerCloseNotifyReceived_ = true;
            if (!collected.empty()) tlsReadCompleteProcess(std::move(collected));
            closeWriteAdmission();
            beginGracefulCloseOnQueue();
            return true;
        } else if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ) {
            tlsReadCompleteProcess(std::move(collected));
            return true;
        }
        // Failing: plaintext decrypted before the failure still reaches the owner.
        forceDisconnectOnQueue();
        if (!collected.empty()) tlsReadCompleteProcess(std::move(collected));
        return false;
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
                    static_cast<int64_t>(buff_.size()) -
                    static_cast<int64_t>(delimiter.size() > 0 ? delimiter.size() - 1 : 0);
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
        std::vector<uint8_t> chunk(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(n));
        buff_.erase(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(n));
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
    tlsWriteFromClient(data, nullptr, tag);
}

void QVOSTLSSocket::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (data) tlsWriteFromClient(*data, data, tag);
}

void QVOSTLSSocket::tlsWriteFromClient(std::span<const uint8_t> data,
                                       std::shared_ptr<const std::vector<uint8_t>> shared,
                                       int64_t tag) {
    auto queue = processQueue();
    if (!queue) return;
    bool overflow = false;
    if (!reserveWriteBytes(data.size(), &overflow)) {
        if (overflow) forceDisconnect();
        return;
    }
    auto item = std::make_shared<WriteCompletion>();
    item->reservationBytes = data.size();
    // An immutable buffer is its own copy.
    item->data = shared ? std::move(shared)
                        : std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
    item->tag = tag;
    auto self = shared_from_this();
    queue->async([self, item] {
        auto& s = *self;
        if (s.closing_ || s.isWriteAdmissionAborted() || (!item->data->empty() && !s.ssl_)) {
            s.failWriteOnQueue(item);
            s.continueGracefulCloseIfReadyOnQueue();
            return;
        }
        if (!item->data->empty()) {
            s.pendingTLSWrites_.push_back(item);
            s.pumpTLSWritesOnQueue();
        } else {
            item->sealed = true;
            s.finishWriteIfReadyOnQueue(item);
        }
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

QVOSTLSSocket::WriteCompletionPtr QVOSTLSSocket::dequeuePendingTLSWriteOnQueue() {
    if (pendingTLSWriteOffset_ >= pendingTLSWrites_.size()) {
        compact(pendingTLSWrites_, pendingTLSWriteOffset_);
        return nullptr;
    }
    WriteCompletionPtr item = std::move(pendingTLSWrites_[pendingTLSWriteOffset_]);
    ++pendingTLSWriteOffset_;
    compact(pendingTLSWrites_, pendingTLSWriteOffset_);
    return item;
}

void QVOSTLSSocket::pumpTLSWritesOnQueue() {
    if (activeTLSWriteWaitingForRead_) {
        continueGracefulCloseIfReadyOnQueue();
        return;
    }
    if (closing_ || !ssl_ || isWriteAdmissionAborted()) {
        releaseAllWriteReservationsOnQueue();
        continueGracefulCloseIfReadyOnQueue();
        return;
    }
    for (;;) {
        if (!activeTLSWrite_) activeTLSWrite_ = dequeuePendingTLSWriteOnQueue();
        if (!activeTLSWrite_) break;
        WriteCompletionPtr item = activeTLSWrite_;
        const std::vector<uint8_t>& data = *item->data;
        while (item->offset < data.size()) {
            ERR_clear_error();
            int chunk = static_cast<int>(std::min<uint64_t>(data.size() - item->offset, INT_MAX));
            int n = SSL_write(ssl_, data.data() + item->offset, chunk);
            if (n > 0) {
                item->offset += static_cast<uint64_t>(n);
                tlsReadDataAndWriteToRemoteOnQueue();
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            bool failed = false;
            if (e == SSL_ERROR_WANT_WRITE) {
                if (tlsReadDataAndWriteToRemoteOnQueue()) continue;
                TLSLOG(QVLogLevelWarning,
                       "OSTLS write made no progress while waiting for pipe space for %s",
                       logPeer().c_str());
                failed = true;
            } else if (e == SSL_ERROR_WANT_READ) {
                tlsReadDataAndWriteToRemoteOnQueue();
                activeTLSWriteWaitingForRead_ = true;
                requestRemoteReadOnQueue();
                return;
            } else {
                TLSLOG(QVLogLevelWarning, "OSTLS write failed with SSL error %d for %s", e,
                       logPeer().c_str());
                failed = true;
            }
            if (failed) {
                failWriteOnQueue(item);
                activeTLSWrite_.reset();
                forceDisconnect();
                return;
            }
        }
        TLSLOG(QVLogLevelTrace, "OSTLS write: %lu", static_cast<unsigned long>(data.size()));
        tlsReadDataAndWriteToRemoteOnQueue();
        item->sealed = true;
        activeTLSWrite_.reset();
        finishWriteIfReadyOnQueue(item);
    }
    continueGracefulCloseIfReadyOnQueue();
}

void QVOSTLSSocket::resumeTLSWriteAfterReadOnQueue() {
    if (!activeTLSWriteWaitingForRead_) return;
    activeTLSWriteWaitingForRead_ = false;
    pumpTLSWritesOnQueue();
}

void QVOSTLSSocket::writeCiphertext(std::vector<uint8_t> data, int64_t tag) {
    TLSLOG(QVLogLevelTuning, "OSTLS transport write %s", HEXDebug(data).c_str());
    WriteCompletionPtr owner;
    if (activeTLSWrite_ && !activeTLSWrite_->sealed && !activeTLSWrite_->failed) {
        owner = activeTLSWrite_;
        owner->outstandingFragments += 1;
    }
    writeCompletionReservations_.push_back(owner);
    if (auto t = socket()) t->write(data, tag);
}

void QVOSTLSSocket::completeOneWriteReservationOnQueue() {
    if (writeCompletionOffset_ >= writeCompletionReservations_.size()) return;
    WriteCompletionPtr item = std::move(writeCompletionReservations_[writeCompletionOffset_]);
    ++writeCompletionOffset_;
    if (item) {
        if (item->outstandingFragments > 0) item->outstandingFragments -= 1;
        finishWriteIfReadyOnQueue(item);
    }
    compact(writeCompletionReservations_, writeCompletionOffset_);
}

void QVOSTLSSocket::finishWriteIfReadyOnQueue(const WriteCompletionPtr& item) {
    if (item->failed || item->completionNotified || !item->sealed || item->outstandingFragments > 0)
        return;
    item->completionNotified = true;
    releaseWriteReservationForItemOnQueue(item);
    if (auto d = delegate()) {
        d->didWrite(item->data.get(), this);
        d->didWriteTag(item->tag, this);
    }
    continueGracefulCloseIfReadyOnQueue();
}

void QVOSTLSSocket::failWriteOnQueue(const WriteCompletionPtr& item) {
    if (item->failed) return;
    item->failed = true;
    releaseWriteReservationForItemOnQueue(item);
}

void QVOSTLSSocket::releaseWriteReservationForItemOnQueue(const WriteCompletionPtr& item) {
    if (item->reservationReleased) return;
    item->reservationReleased = true;
    releaseWriteBytes(item->reservationBytes);
}

void QVOSTLSSocket::releaseAllWriteReservationsOnQueue() {
    if (activeTLSWrite_) failWriteOnQueue(activeTLSWrite_);
    for (uint64_t i = pendingTLSWriteOffset_; i < pendingTLSWrites_.size(); ++i)
        if (pendingTLSWrites_[i]) failWriteOnQueue(pendingTLSWrites_[i]);
    for (uint64_t i = writeCompletionOffset_; i < writeCompletionReservations_.size(); ++i)
        if (writeCompletionReservations_[i]) failWriteOnQueue(writeCompletionReservations_[i]);
    activeTLSWrite_.reset();
    activeTLSWriteWaitingForRead_ = false;
    pendingTLSWrites_.clear();
    pendingTLSWriteOffset_ = 0;
    writeCompletionReservations_.clear();
    writeCompletionOffset_ = 0;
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
    if (activeTLSWriteWaitingForRead_) requestRemoteReadOnQueue();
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
    if (!gracefulCloseRequested_ || transportDisconnectStarted_ || closing_ ||
        isWriteAdmissionAborted())
        return;
    bool allTransportWritesDone = writeCompletionOffset_ >= writeCompletionReservations_.size();
    if (tlsShutdownStarted_) {
        if (allTransportWritesDone) startTransportDisconnectOnQueue();
    } else if (activeTLSWriteWaitingForRead_) {
        requestRemoteReadOnQueue();
    } else if (!activeTLSWrite_ && pendingTLSWriteOffset_ >= pendingTLSWrites_.size() &&
               admittedWriteCountSnapshot() == 0 && allTransportWritesDone) {
        beginTLSShutdownOnQueue();
    }
}

void QVOSTLSSocket::beginTLSShutdownOnQueue() {
    if (tlsShutdownStarted_ || transportDisconnectStarted_ || closing_) return;
    tlsShutdownStarted_ = true;
    if (!ssl_ || !SSL_is_init_finished(ssl_)) {
        startTransportDisconnectOnQueue();
        return;
    }
    tlsReadDataAndWriteToRemoteOnQueue();
    if (isWriteAdmissionAborted()) return;
    int budget = kShutdownBudget;
    for (;;) {
        ERR_clear_error();
        int result = SSL_shutdown(ssl_);
        int e = result >= 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
        if (result >= 0 || e == SSL_ERROR_WANT_READ) {
            tlsReadDataAndWriteToRemoteOnQueue();
            if (isWriteAdmissionAborted()) return;
            continueGracefulCloseIfReadyOnQueue();
            return;
        }
        if (e == SSL_ERROR_WANT_WRITE && --budget > 0 && tlsReadDataAndWriteToRemoteOnQueue())
            continue;
        TLSLOG(QVLogLevelWarning, "OSTLS shutdown failed with SSL error %d for %s", e,
               logPeer().c_str());
        forceDisconnectOnQueue();
        return;
    }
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
    if (processQueue()) {
        // Held strongly: the abort must run even if the owner lets go now.
        auto self = shared_from_this();
        processQueue()->async([self] { self->abortTLSStateOnQueue(); });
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
