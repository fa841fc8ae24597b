#include "QVXTLSSocket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "QVDataExtensions.h"
#include "QVQueueManager.h"
#include "QVSSLUtils.h"

namespace {

constexpr size_t kRecordHeader = 5;
constexpr size_t kReadPiece = 16384;
// A delimiter read fails past this many buffered bytes, as on raw sockets.
constexpr size_t kMaximumDelimiterRead = 16 << 20;

uint16_t readUInt16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

}  // namespace

std::shared_ptr<QVXTLSSocket> QVXTLSSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, uint64_t adapterType) {
    std::shared_ptr<QVXTLSSocket> layer(new QVXTLSSocket());
    layer->setSocketBelow(socket);
    layer->adapterType_ = adapterType;
    layer->processQueue_ = QVQueueManager::getNewSerialQueue();
    if (socket) socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(layer));
    return layer;
}

QVXTLSSocket::~QVXTLSSocket() { freeEngine(); }

template <class F>
void QVXTLSSocket::async(F&& work) {
    std::weak_ptr<QVXTLSSocket> weak = weak_from_this();
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        processQueue_, [weak, work = std::forward<F>(work)]() mutable {
            if (auto self = weak.lock()) work(*self);
        });
}

template <class F>
void QVXTLSSocket::sync(F&& work) {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(processQueue_, [&] { work(); });
}

std::string QVXTLSSocket::logPeer() const {
    std::lock_guard lock(fieldsLock_);
    return peerName_.empty() ? std::string("unknown host")
                             : QVLogManager::boundedString(peerName_, 253);
}

// ---- QVTCPSocketProtocol -------------------------------------------------------

void QVXTLSSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                             const std::string& peerName, bool skipVerify, bool tfo) {
    std::string name = peerName.empty() ? host : peerName;
    {
        std::lock_guard lock(fieldsLock_);
        peerName_ = name;
    }
    skipVerify_ = skipVerify;
    if (auto below = socket()) below->connectTo(host, port, enableTLS, name, skipVerify, tfo);
}

int64_t QVXTLSSocket::clientXTLSState() {
    std::lock_guard lock(checkerLock_);
    return checker_.clientXTLSState();
}

int64_t QVXTLSSocket::serverXTLSState() {
    std::lock_guard lock(checkerLock_);
    return checker_.serverXTLSState();
}

// ---- Engine ----------------------------------------------------------------------

bool QVXTLSSocket::setUpEngine() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!MD5:!3DES:!RC4:!EXPORT");
    SSL_CTX_set_ciphersuites(
        ctx_, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // The certificate is checked here, after the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    serverIn_ = BIO_new(BIO_s_mem());
    engineOut_ = BIO_new(BIO_s_mem());
    if (!serverIn_ || !engineOut_) {
        BIO_free(serverIn_);
        BIO_free(engineOut_);
        serverIn_ = engineOut_ = nullptr;
        return false;
    }
    // An empty buffer means "more data needed", never end of file.
    BIO_set_mem_eof_return(serverIn_, -1);
    BIO_set_mem_eof_return(engineOut_, -1);
    SSL_set_bio(ssl_, serverIn_, engineOut_);  // the connection owns both
    SSL_set_connect_state(ssl_);
    std::string name;
    {
        std::lock_guard lock(fieldsLock_);
        name = peerName_;
    }
    if (!name.empty() && !QVSSLUtils::isIPAddressString(name))
        SSL_set_tlsext_host_name(ssl_, name.c_str());
    return true;
}

void QVXTLSSocket::freeEngine() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);  // frees both buffers
    }
    ssl_ = nullptr;
    serverIn_ = engineOut_ = nullptr;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

void QVXTLSSocket::fail() {
    closing_ = true;
    if (auto below = socket()) below->forceDisconnect();
}

bool QVXTLSSocket::flush(int64_t tag) {
    if (!engineOut_) return false;
    const size_t pending = BIO_ctrl_pending(engineOut_);
    if (!pending) return false;
    std::vector<uint8_t> out(pending);
    const int n = BIO_read(engineOut_, out.data(), int(pending));
    if (n <= 0) return false;
    out.resize(size_t(n));
    QVLOG_SOURCE(*this, QVLogLevelTuning, "XTLS write %s", HEXDebug(out).c_str());
    socket()->write(std::make_shared<const std::vector<uint8_t>>(std::move(out)), tag);
    return true;
}

void QVXTLSSocket::handshakeStep() {
    if (closing_ || !ssl_) return;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Client hankshake start");
        if (!verifyPeerCertificate()) {
            fail();
            return;
        }
        finishHandshake();
        return;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) {
        flush(kInternalWriteTag);
        requestNextServerRecord();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning, "XTLS handshake failed for %s code=%d",
                 logPeer().c_str(), error);
    fail();
}

void QVXTLSSocket::finishHandshake() {
    stage_ = LastFlight;
    // Connected once the client's last flight is written (see didWriteTag).
    if (flush(kInternalWriteTag)) return;
    stage_ = Connected;
    if (auto owner = delegate()) owner->didConnectWith(this);
}

bool QVXTLSSocket::verifyPeerCertificate() {
    if (peerVerified_) return true;
    if (skipVerify_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "TLS certificate verification skipped for %s",
                     logPeer().c_str());
        peerVerified_ = true;
        return true;
    }
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "TLS certificate verification failed for %s: missing certificate",
                     logPeer().c_str());
        return false;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Client Certificate FingerPrint: %s",
                 QVSSLUtils::certificateGetFingerPrint(certificate).c_str());
    std::string name;
    {
        std::lock_guard lock(fieldsLock_);
        name = peerName_;
    }
    QVError error;
    peerVerified_ = QVSSLUtils::verifyOpenSSLPeerCertificate(
        certificate, SSL_get_peer_cert_chain(ssl_), name, &error);
    X509_free(certificate);
    if (!peerVerified_)
        QVLOG_SOURCE(*this, QVLogLevelWarning, "TLS certificate verification failed for %s: %s",
                     logPeer().c_str(),
                     error.message.empty() ? "unknown error" : error.message.c_str());
    return peerVerified_;
}

// ---- Server records --------------------------------------------------------------

void QVXTLSSocket::requestNextServerRecord() {
    if (closing_ || serverReadInFlight_) return;
    auto below = socket();
    if (!below) return;
    size_t need = kRecordHeader - std::min(readBuff_.size(), kRecordHeader);
    if (!need) {
        const size_t record = kRecordHeader + readUInt16(&readBuff_[3]);
        if (readBuff_.size() >= record) {
            // A whole record is already here.
            std::vector<uint8_t> next(readBuff_.begin(), readBuff_.begin() + ptrdiff_t(record));
            readBuff_.erase(readBuff_.begin(), readBuff_.begin() + ptrdiff_t(record));
            handleRecord(next);
            return;
        }
        need = record - readBuff_.size();
    }
    serverReadInFlight_ = true;
    below->readDataToLength(int64_t(need));
}

void QVXTLSSocket::serverBytesArrived(std::vector<uint8_t> data) {
    serverReadInFlight_ = false;
    if (closing_) return;
    if (readTLS_) {
        if (buff_.empty() && request_ && request_->kind == ReadRequest::Any) {
            request_.reset();
            deliver(std::move(data));
            return;
        }
        buff_.insert(buff_.end(), data.begin(), data.end());
        serveReads();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTuning, "XTLS read %s", HEXDebug(data).c_str());
    readBuff_.insert(readBuff_.end(), data.begin(), data.end());
    requestNextServerRecord();
}

void QVXTLSSocket::handleRecord(std::span<const uint8_t> record) {
    if (!ssl_ || BIO_write(serverIn_, record.data(), int(record.size())) != int(record.size())) {
        fail();
        return;
    }
    if (stage_ == Handshaking) {
        handshakeStep();
        return;
    }
    readPlaintext();
}

void QVXTLSSocket::readPlaintext() {
    std::vector<uint8_t> plain;
    for (;;) {
        const size_t at = plain.size();
        plain.resize(at + kReadPiece);
        ERR_clear_error();
        const int n = SSL_read(ssl_, plain.data() + at, int(kReadPiece));
        if (n > 0) {
            plain.resize(at + size_t(n));
            continue;
        }
        plain.resize(at);
        const int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_READ)
            QVLOG_SOURCE(*this, QVLogLevelInfo, "XTLS read failed for %s code=%d",
                         logPeer().c_str(), error);
        break;
    }
    if (!plain.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelTuning, "XTLS client plaintext %s", HEXDebug(plain).c_str());
        int64_t jump = 0;
        if (!notFirstResponse_) {
            notFirstResponse_ = true;
            // The VLESS response header: version, addons length, addons.
            if (adapterType_ == kAdapterTypeVLESS && plain.size() >= 2) jump = 2 + plain[1];
        }
        bool nowDirect = false;
        {
            std::lock_guard lock(checkerLock_);
            checker_.appendServerData(plain, jump);
            nowDirect = checker_.serverXTLSState() == 3 && !readTLS_;
        }
        buff_.insert(buff_.end(), plain.begin(), plain.end());
        if (nowDirect) {
            readTLS_ = true;
            QVLOG_SOURCE(*this, QVLogLevelTrace, "XTLS Read Direct");
            // Raw bytes already taken from the socket follow the plaintext.
            buff_.insert(buff_.end(), readBuff_.begin(), readBuff_.end());
            readBuff_ = {};
        }
    }
    serveReads();
}

// ---- Owner reads -----------------------------------------------------------------

void QVXTLSSocket::readData() { requestRead({}); }

void QVXTLSSocket::readDataToLength(int64_t length) {
    if (length < 1) return;
    requestRead({ReadRequest::Length, uint64_t(length), {}});
}

void QVXTLSSocket::readDataToData(std::span<const uint8_t> delimiter) {
    if (delimiter.empty()) return;
    requestRead({ReadRequest::Delimiter, 0, {delimiter.begin(), delimiter.end()}});
}

void QVXTLSSocket::readDataToMaxLength(int64_t maximum) {
    if (maximum < 1) {
        readData();
        return;
    }
    requestRead({ReadRequest::Maximum, uint64_t(maximum), {}});
}

void QVXTLSSocket::requestRead(ReadRequest request) {
    sync([&] {
        if (closing_) return;
        request_ = std::move(request);
        serveReads();
    });
}

void QVXTLSSocket::serveReads() {
    if (closing_ || !request_) return;
    // The owner may ask again from inside `didRead`: that request is served
    // here as well.
    while (request_ && deliverBuffered()) {
    }
    if (!request_ || closing_) return;
    if (!readTLS_) {
        if (stage_ == Connected) requestNextServerRecord();
        return;
    }
    if (serverReadInFlight_) return;
    if (auto below = socket()) {
        serverReadInFlight_ = true;
        below->readData();
    }
}

bool QVXTLSSocket::deliverBuffered() {
    if (buff_.empty()) return false;
    size_t take = 0;
    switch (request_->kind) {
        case ReadRequest::Any:
            take = buff_.size();
            break;
        case ReadRequest::Length:
            if (buff_.size() < request_->count) return false;
            take = request_->count;
            break;
        case ReadRequest::Maximum:
            take = std::min<size_t>(buff_.size(), request_->count);
            break;
        case ReadRequest::Delimiter: {
            const auto& d = request_->delimiter;
            auto found = std::search(buff_.begin(), buff_.end(), d.begin(), d.end());
            if (found == buff_.end()) {
                if (buff_.size() > kMaximumDelimiterRead) fail();
                return false;
            }
            take = size_t(found - buff_.begin()) + d.size();
            break;
        }
    }
    std::vector<uint8_t> out;
    if (take == buff_.size()) {
        out = std::exchange(buff_, {});
    } else {
        out.assign(buff_.begin(), buff_.begin() + ptrdiff_t(take));
        buff_.erase(buff_.begin(), buff_.begin() + ptrdiff_t(take));
    }
    request_.reset();
    deliver(std::move(out));
    return true;
}

void QVXTLSSocket::deliver(std::vector<uint8_t> data) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "XTLS plaintext read %s", HEXDebug(data).c_str());
    if (auto owner = delegate()) owner->didRead(std::move(data), this);
}

// ---- Writes ----------------------------------------------------------------------

int64_t QVXTLSSocket::vlessRequestHeaderLength(std::span<const uint8_t> data) {
    if (data.size() < 18) return 0;
    const size_t addons = data[17];
    if (data.size() < 22 + addons) return 0;
    switch (data[21 + addons]) {
        case 1:
            return int64_t(addons + 26);
        case 2:
            return data.size() < 23 + addons ? 0 : int64_t(addons + 23 + data[22 + addons]);
        case 3:
            return int64_t(addons + 38);
        default:
            return 0;
    }
}

void QVXTLSSocket::write(std::span<const uint8_t> data) { writeData(data, nullptr, -1); }

void QVXTLSSocket::write(std::span<const uint8_t> data, int64_t tag) {
    writeData(data, nullptr, tag);
}

void QVXTLSSocket::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (data)
        writeData(*data, data, tag);
    else
        writeData({}, nullptr, tag);
}

void QVXTLSSocket::writeData(std::span<const uint8_t> data,
                             std::shared_ptr<const std::vector<uint8_t>> shared, int64_t tag) {
    if (data.empty()) {
        async([tag](QVXTLSSocket& self) {
            if (auto owner = self.delegate()) {
                owner->didWrite(nullptr, &self);
                owner->didWriteTag(tag, &self);
            }
        });
        return;
    }
    bool direct = false;
    {
        std::lock_guard lock(checkerLock_);
        int64_t jump = 0;
        if (!notFirstRequest_) {
            notFirstRequest_ = true;
            if (adapterType_ == kAdapterTypeVLESS) jump = vlessRequestHeaderLength(data);
        }
        checker_.appendClientData(data, jump);
        if (checker_.clientXTLSState() == -99)
            QVLOG_SOURCE(*this, QVLogLevelTuning, "XTLS first application data %s",
                         HEXDebug(data).c_str());
        if (checker_.clientXTLSState() == 3 && !writeTLS_) {
            writeTLS_ = true;
            QVLOG_SOURCE(*this, QVLogLevelTrace, "XTLS Write Direct");
        }
        direct = writeTLS_;
    }
    if (direct) {
        QVLOG_SOURCE(*this, QVLogLevelTuning, "XTLS write %s", HEXDebug(data).c_str());
        auto below = socket();
        if (!below) return;
        if (shared)
            below->write(std::move(shared), tag);
        else
            below->write(data, tag);
        return;
    }
    sync([&] {
        if (closing_ || !ssl_) return;
        ERR_clear_error();
        const int n = SSL_write(ssl_, data.data(), int(data.size()));
        if (n > 0)
            QVLOG_SOURCE(*this, QVLogLevelTrace, "XTLS write: %ld", long(n));
        else
            QVLOG_SOURCE(*this, QVLogLevelInfo, "XTLS write failed for %s code=%d",
                         logPeer().c_str(), n);
        flush(tag);
    });
}

// ---- Callbacks of the socket below -----------------------------------------------

void QVXTLSSocket::didConnectWith(QVTCPSocketProtocol*) {
    async([](QVXTLSSocket& self) {
        if (self.stage_ != New || self.closing_) return;
        self.stage_ = Handshaking;
        if (!self.setUpEngine()) {
            QVLOG_SOURCE(self, QVLogLevelWarning, "XTLS engine set-up failed for %s",
                         self.logPeer().c_str());
            self.fail();
            return;
        }
        self.handshakeStep();
    });
}

void QVXTLSSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    async([data = std::move(data)](QVXTLSSocket& self) mutable {
        self.serverBytesArrived(std::move(data));
    });
}

// Completions are taken from `didWriteTag`, whose tag tells the layer's own
// writes apart.
void QVXTLSSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {}

void QVXTLSSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    async([tag](QVXTLSSocket& self) {
        if (self.closing_) return;
        if (tag == kInternalWriteTag) {
            if (self.stage_ != LastFlight) return;
            self.stage_ = Connected;
            if (auto owner = self.delegate()) owner->didConnectWith(&self);
            return;
        }
        if (auto owner = self.delegate()) {
            owner->didWrite(nullptr, &self);
            owner->didWriteTag(tag, &self);
        }
    });
}

void QVXTLSSocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    async([error](QVXTLSSocket& self) {
        self.closing_ = true;
        self.freeEngine();
        if (auto owner = self.delegate()) owner->didDisconnectWith(&self, error);
    });
}
