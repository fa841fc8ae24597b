#include "QVTLSMiddler.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVSSLManager.h"
#include "QVSSLUtils.h"
#include "QVTLSServerCTXManager.h"
#include "TLSSession.h"

using qv::detail::TLSSession;

namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloMessage = 1;
constexpr uint16_t kALPNExtension = 16;
constexpr size_t kClientHelloLimit = 65536;
// Origin plain text held while an HTTP/2 origin waits for the client's side.
constexpr size_t kH2EarlyHoldLimit = 65536;
constexpr size_t kChunk = 4096;
// Client bytes held before the client's TLS session exists: a ClientHello
// and what a client may send behind it, never a stream.
constexpr size_t kEarlyClientBytesLimit = 256 * 1024;
constexpr const char* kTLS12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!MD5:!3DES:!RC4:!EXPORT";
constexpr const char* kTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

uint64_t monotonicNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Whether an ALPN extension body offers "h2"; every length is held against
// the bytes present.
bool alpnOffersH2(std::span<const uint8_t> ext) {
    if (ext.size() < 2) return false;
    const size_t listEnd = std::min(ext.size(), size_t(2) + (size_t(ext[0]) << 8 | ext[1]));
    for (size_t p = 2; p < listEnd;) {
        const size_t length = ext[p];
        if (p + 1 + length > listEnd) break;
        if (length == 2 && ext[p + 1] == 'h' && ext[p + 2] == '2') return true;
        p += 1 + length;
    }
    return false;
}

// The ClientHello message (header included) of `hello`.
bool helloOffersH2(std::span<const uint8_t> hello) {
    const size_t end = hello.size();
    size_t p = 4 + 2 + 32;  // header, version, random
    auto skip = [&](size_t lengthBytes) {
        if (p + lengthBytes > end) return false;
        size_t length = 0;
        for (size_t i = 0; i < lengthBytes; ++i) length = length << 8 | hello[p + i];
        p += lengthBytes + length;
        return p <= end;
    };
    if (!skip(1) || !skip(2) || !skip(1)) return false;  // session id, suites, compression
    if (p + 2 > end) return false;
    const size_t extEnd = std::min(end, p + 2 + (size_t(hello[p]) << 8 | hello[p + 1]));
    p += 2;
    while (p + 4 <= extEnd) {
        const uint16_t type = static_cast<uint16_t>(hello[p] << 8 | hello[p + 1]);
        const size_t length = size_t(hello[p + 2]) << 8 | hello[p + 3];
        if (p + 4 + length > extEnd) break;
        if (type == kALPNExtension && length >= 2 && alpnOffersH2(hello.subspan(p + 4, length)))
            return true;
        p += 4 + length;
    }
    return false;
}

}  // namespace

QVClientHelloScan QVScanClientHello(std::span<const uint8_t> bytes) {
    // The handshake bytes of the records so far; a ClientHello may span
    // several records.
    std::vector<uint8_t> message;
    size_t helloLength = 0;  // with its 4-byte header, once known
    size_t offset = 0;
    while (helloLength == 0 || message.size() < helloLength) {
        if (offset + 5 > bytes.size()) {
            return bytes.size() > kClientHelloLimit ? QVClientHelloScan::NoH2
                                                    : QVClientHelloScan::Incomplete;
        }
        if (bytes[offset] != kHandshakeRecord) return QVClientHelloScan::NoH2;
        const size_t length = size_t(bytes[offset + 3]) << 8 | bytes[offset + 4];
        if (offset + 5 + length > bytes.size()) {
            return bytes.size() > kClientHelloLimit ? QVClientHelloScan::NoH2
                                                    : QVClientHelloScan::Incomplete;
        }
        message.insert(message.end(), bytes.begin() + static_cast<ptrdiff_t>(offset + 5),
                       bytes.begin() + static_cast<ptrdiff_t>(offset + 5 + length));
        offset += 5 + length;
        if (helloLength == 0 && message.size() >= 4) {
            if (message[0] != kClientHelloMessage) return QVClientHelloScan::NoH2;
            helloLength = (size_t(message[1]) << 16 | size_t(message[2]) << 8 | message[3]) + 4;
        }
    }
    return helloOffersH2(std::span<const uint8_t>(message).first(helloLength))
               ? QVClientHelloScan::OffersH2
               : QVClientHelloScan::NoH2;
}

int64_t QVTLSMiddler::logSection() { return QVLogSectionMitM; }

namespace {

class TLSMiddlerImpl final : public QVTLSMiddler,
                             public QVHTTP2MiddlerDelegate,
                             public std::enable_shared_from_this<TLSMiddlerImpl> {
public:
    TLSMiddlerImpl(const std::string& peerName, bool skipVerify,
                   std::weak_ptr<QVTLSMiddlerDelegate> delegate,
                   std::shared_ptr<QVSSLAuthorityStore> store, bool h2Enabled)
        : peerName_(peerName),
          logName_(peerName.empty() ? std::string("unknown host")
                                    : QVLogManager::boundedString(peerName, 253)),
          skipVerify_(skipVerify),
          store_(std::move(store)),
          processQueue_(QVQueueManager::getNewSerialQueue()),
          delegate_(std::move(delegate)) {
        auto owner = delegate_.lock();
        h2Allowed_ = h2Enabled && owner && owner->decidesHTTP2Streams();
    }

    ~TLSMiddlerImpl() override {
        if (h2Middler_) h2Middler_->close();
        cssl_.reset();
        sssl_.reset();
        if (sctx_)
            QVTLSServerCTXManager::sharedInstance().releaseServerCTXOf(peerSSLFileName_,
                                                                       skipVerify_);
    }

    bool makeOriginSide() {
        cssl_ = TLSSession::create(TLSSession::Side::Client);
        if (!cssl_) return false;
        SSL_set_mode(cssl_->ssl(), SSL_MODE_RELEASE_BUFFERS);
        // The origin's chain is judged here, for the peer name, when the
        // handshake pauses for it (see driveOriginHandshake).
        cssl_->setVerify(skipVerify_ ? TLSSession::Verify::None : TLSSession::Verify::Manual);
        const bool ok = cssl_->setProtocolVersions(TLS1_2_VERSION, 0) &&
                        cssl_->setCipherLists(kTLS12Ciphers, kTLS13Suites) &&
                        cssl_->setPeerName(peerName_);
        ERR_clear_error();
        return ok;
    }

    const std::string& peerName() const override { return peerName_; }
    bool skipVerify() const override { return skipVerify_; }
    bool clientHandshakeComplete() const override { return clientHandshakeDone_.load(); }
    bool isClosing() const override { return closing_.load(); }
    std::optional<std::string> negotiatedProtocol() const override {
        std::lock_guard guard(negotiatedLock_);
        return negotiatedProtocol_;
    }

    void stop() override {
        closing_ = true;
        performOnProcessQueueAndWait([this] {
            if (h2Middler_) {
                h2Middler_->close();
                h2Middler_.reset();
            }
            cleanupSSLOnProcessQueue();
        });
    }

    // --- as the HTTP/2 middler's delegate, inside its feeds on this queue

    void h2MiddlerWantsSendToLocal(QVHTTP2Middler&, std::vector<uint8_t> data) override {
        if (closing_ || data.empty()) return;
        append(sBuff_, data);
        needLocalWrite_ = true;
    }

    void h2MiddlerWantsSendToRemote(QVHTTP2Middler&, std::vector<uint8_t> data) override {
        if (closing_ || data.empty()) return;
        append(cBuff_, data);
        needRemoteRead_ = true;
    }

    QVHTTP2RequestProcessingResult h2MiddlerProcessRequest(QVHTTP2Middler&,
                                                           std::vector<uint8_t> body,
                                                           QVHTTPHeader& head, int32_t streamID,
                                                           bool bodyComplete) override {
        if (auto owner = delegate_.lock())
            return owner->processDecryptedH2ClientData(std::move(body), head, streamID,
                                                       bodyComplete);
        return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
    }

    QVHTTP2ResponseProcessingResult h2MiddlerProcessResponse(QVHTTP2Middler&,
                                                             std::vector<uint8_t> body,
                                                             QVHTTPHeader& head, int32_t streamID,
                                                             bool bodyComplete) override {
        if (auto owner = delegate_.lock())
            return owner->processDecryptedH2ServerData(std::move(body), head, streamID,
                                                       bodyComplete);
        return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
    }

    void forceDisconnect() override {
        performOnProcessQueueAndWait([this] {
            if (closing_.exchange(true)) return;
            if (auto owner = delegate_.lock()) owner->delegateReadData();
        });
    }

    // --- the byte path

    void socketDidReadDataAction(std::vector<uint8_t> data) override {
        needLocalRead_ = true;
        onQueue([data = std::move(data)](TLSMiddlerImpl& self) mutable {
            if (self.closing_) return;
            if (!data.empty()) append(self.sPendingInbound_, data);
            if (!self.sssl_ && self.sPendingInbound_.size() > kEarlyClientBytesLimit) {
                QVLOG(QVLogSectionMitM, QVLogLevelWarning,
                      "TLS middler for %s: client sent more than %lu bytes before its TLS "
                      "session existed, disconnecting",
                      self.logName_.c_str(), static_cast<unsigned long>(kEarlyClientBytesLimit));
                self.sPendingInbound_.clear();
                self.forceDisconnect();
                return;
            }
            if (!self.clientHelloScanned_) self.scanClientHello();
            if (self.sssl_) self.pumpServerInbound();
            self.localFollowUp();
        });
    }

    void socketWriteDataAction(std::vector<uint8_t> data) override {
        needRemoteWrite_ = true;
        QVLOG(QVLogSectionMitM, QVLogLevelTrace, "[REV-LEN] %ld", static_cast<long>(data.size()));
        onQueue([data = std::move(data)](TLSMiddlerImpl& self) mutable {
            if (!self.cssl_ || self.closing_) return;
            if (!data.empty()) append(self.cPendingInbound_, data);
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "[REV-LEN-PROCESS] %ld",
                  static_cast<long>(self.cPendingInbound_.size()));
            self.pumpClientInbound();
            self.originFollowUp();
        });
    }

    void socketReadDataAction() override {
        onQueue([](TLSMiddlerImpl& self) { self.originWritePass(); });
    }

    void socketDidWriteDataAction() override {
        onQueue([](TLSMiddlerImpl& self) { self.localWritePass(); });
    }

    void socketDidWriteDataToClientAction() override {
        // Counted also while closing: the stall watch reads the counters.
        onQueue(
            [](TLSMiddlerImpl& self) {
                if (self.clientPendingWrites_ > 0) --self.clientPendingWrites_;
                self.lastClientWriteCompletedNs_ = monotonicNs();
                self.runClientFlushCompletionsIfReady();
                self.localWritePass();
            },
            true);
    }

    void sendDataToClient(std::vector<uint8_t> data, std::function<void()> completion) override {
        if (data.empty()) {
            if (completion) completion();
            return;
        }
        onQueue([data = std::move(data),
                 completion = std::move(completion)](TLSMiddlerImpl& self) mutable {
            if (self.closing_) return;
            append(self.sBuff_, data);
            if (completion) self.clientFlushCompletions_.push_back(std::move(completion));
            self.localWritePass();
        });
    }

    void performAfterPendingActions(std::function<void()> callback) override {
        onQueue([callback = std::move(callback)](TLSMiddlerImpl& self) mutable {
            if (self.closing_ || !callback) return;
            if (!self.sBuff_.empty() || self.clientPendingWrites_ > 0) {
                self.clientFlushCompletions_.push_back(std::move(callback));
                self.localWritePass();
            } else {
                callback();
            }
        });
    }

    bool performAfterClientWritesDrain(std::function<void()> callback,
                                       double stallTimeout) override {
        if (!QVQueueManager::isCurrentQueue(processQueue_)) {
            // Meant for the owner's work on this queue; from elsewhere it
            // takes the queue's turn first.
            bool taken = false;
            performOnProcessQueueAndWait(
                [&] { taken = performAfterClientWritesDrain(std::move(callback), stallTimeout); });
            return taken;
        }
        if (!callback || closing_ || (sBuff_.empty() && clientPendingWrites_ == 0)) return false;
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto wrapper = [ran, callback = std::move(callback)] {
            if (!ran->exchange(true)) callback();
        };
        clientFlushCompletions_.push_back(wrapper);
        localWritePass();
        watchClientWritesDrain(wrapper, monotonicNs(), stallTimeout);
        return true;
    }

    void performOnProcessQueue(std::function<void()> work) override {
        if (!work) return;
        onQueue([work = std::move(work)](TLSMiddlerImpl&) { work(); }, true);
    }

    void performOnProcessQueueAndWait(const std::function<void()>& work) override {
        if (!work) return;
        QVQueueManager::executeOnInstanceQueueSynchronizedly(processQueue_, work);
    }

private:
    static void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
        to.insert(to.end(), bytes.begin(), bytes.end());
    }

    // Work for the process queue, holding the middler weakly; it does
    // nothing once the middler is gone and, unless `evenWhenClosing`, once
    // it is closing.
    void onQueue(std::function<void(TLSMiddlerImpl&)> work, bool evenWhenClosing = false) {
        processQueue_->async([weak = weak_from_this(), work = std::move(work), evenWhenClosing] {
            auto self = weak.lock();
            if (!self || (self->closing_ && !evenWhenClosing)) return;
            work(*self);
        });
    }

    // A call of the owner, after the current pass.
    void toOwner(std::function<void(QVTLSMiddlerDelegate&)> call) {
        onQueue([call = std::move(call)](TLSMiddlerImpl& self) {
            if (auto owner = self.delegate_.lock()) call(*owner);
        });
    }

    // --- the ClientHello

    void scanClientHello() {
        if (!cssl_) return;
        const QVClientHelloScan scan = QVScanClientHello(sPendingInbound_);
        if (scan == QVClientHelloScan::Incomplete) return;
        clientHelloScanned_ = true;
        const bool offerH2 = scan == QVClientHelloScan::OffersH2 && h2Allowed_;
        if (offerH2)
            cssl_->setALPN({"h2", "http/1.1"});
        else
            cssl_->setALPN({"http/1.1"});
        originWritePass();
    }

    // --- the origin side

    // One step of the origin handshake; whether the origin side is ready.
    bool checkConnectStatus() {
        if (!cssl_ || closing_) return false;
        if (cssl_->handshakeDone()) return true;
        if (!clientHelloScanned_) {
            if (!clientHelloReadRequested_) {
                clientHelloReadRequested_ = true;
                toOwner([](QVTLSMiddlerDelegate& owner) { owner.socketReadData(); });
            }
            return false;
        }
        TLSSession::Status status = cssl_->handshake();
        if (status == TLSSession::Status::Trust) {
            cssl_->setTrustDecision(originTrusted());
            status = cssl_->handshake();
        }
        if (status != TLSSession::Status::Done) {
            if (status == TLSSession::Status::Failed) {
                QVLOG(QVLogSectionMitM, QVLogLevelWarning,
                      "Fatal SSL error on client connect for %s", logName_.c_str());
                forceDisconnect();
            }
            return false;
        }
        QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Client Connected");
        if (!skipVerify_) {
            const long result = SSL_get_verify_result(cssl_->ssl());
            if (result != X509_V_OK) {
                QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Client Certificate Verify Fail: %ld",
                      result);
                // A finished handshake would read as ready on the next
                // call: an origin that did not verify is not used at all.
                forceDisconnect();
                return false;
            }
        }
        if (sssl_) return true;
        upstreamSpeaksH2_ = cssl_->selectedALPN() == "h2";
        X509* origin = SSL_get1_peer_certificate(cssl_->ssl());
        if (!origin) {
            QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Failed to get peer certificate for %s",
                  logName_.c_str());
            forceDisconnect();
            return false;
        }
        QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Client certificate fingerprint available=%d", 1);
        std::optional<std::string> stem;
        if (store_) stem = store_->selfSignCertificate(origin);
        X509_free(origin);
        initServerWithSelfSignedCertificateFilename(stem.value_or(std::string()));
        return !closing_;
    }

    // The origin's chain, for the peer name, unless verification is skipped.
    bool originTrusted() {
        if (skipVerify_) return true;
        const auto& der = cssl_->trustChain();
        std::vector<X509*> certificates;
        for (const auto& one : der) {
            const unsigned char* p = one.data();
            if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(one.size())))
                certificates.push_back(c);
        }
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (X509* c : certificates)
            if (chain) sk_X509_push(chain, c);
        QVError error;
        const bool trusted = chain && !certificates.empty() &&
                             QVSSLUtils::verifyOpenSSLPeerCertificate(certificates.front(), chain,
                                                                      peerName_, &error);
        if (chain) sk_X509_free(chain);
        for (X509* c : certificates) X509_free(c);
        ERR_clear_error();
        if (!trusted) {
            QVLOG(QVLogSectionMitM, QVLogLevelWarning, "TLS client verification failed for %s",
                  logName_.c_str());
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "TLS client verification error: %s",
                  QVLogManager::errorSummary(error, 0).c_str());
        }
        return trusted;
    }

    // Origin ciphertext into the origin session; its plain text on to the
    // owner's filter and toward the client.
    void pumpClientInbound() {
        if (!cssl_ || closing_) return;
        while (!closing_) {
            const size_t before = cPendingInbound_.size();
            if (!cPendingInbound_.empty()) {
                cssl_->feed(std::move(cPendingInbound_));
                cPendingInbound_.clear();
            }
            if (checkConnectStatus()) {
                TLSSession::Status status = TLSSession::Status::Done;
                std::vector<uint8_t> chunk(kChunk);
                for (;;) {
                    const size_t n = cssl_->read(chunk.data(), chunk.size(), &status);
                    if (n == 0) break;
                    std::vector<uint8_t> plain(chunk.begin(),
                                               chunk.begin() + static_cast<ptrdiff_t>(n));
                    QVLOG(QVLogSectionMitM, QVLogLevelTuning, "TLS client read %s",
                          HEXDebug(plain).c_str());
                    if (h2Middler_) {
                        if (!feedH2(false, plain)) return;
                        continue;
                    }
                    if (upstreamSpeaksH2_) {
                        // Held until the client's side can take HTTP/2.
                        if (h2EarlyServerData_.size() + n > kH2EarlyHoldLimit) {
                            QVLOG(QVLogSectionMitM, QVLogLevelWarning,
                                  "HTTP/2 early origin data exceeded %lu-byte hold limit for %s, "
                                  "disconnecting",
                                  static_cast<unsigned long>(kH2EarlyHoldLimit), logName_.c_str());
                            forceDisconnect();
                            return;
                        }
                        append(h2EarlyServerData_, plain);
                        continue;
                    }
                    auto owner = delegate_.lock();
                    std::vector<uint8_t> out =
                        owner ? owner->decryptedServerData(std::move(plain)) : std::move(plain);
                    if (closing_) return;
                    append(sBuff_, out);
                }
                if (status == TLSSession::Status::Failed) {
                    QVLOG(QVLogSectionMitM, QVLogLevelWarning,
                          "Fatal SSL error on client read for %s", logName_.c_str());
                    forceDisconnect();
                    return;
                }
                localFollowUp();
            }
            if (cPendingInbound_.empty() || cPendingInbound_.size() == before) break;
        }
    }

    void originWritePass() {
        if (!cssl_ || closing_) return;
        if (checkConnectStatus() && !cBuff_.empty()) {
            if (!cssl_->write(cBuff_)) {
                QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Fatal SSL error on client write for %s",
                      logName_.c_str());
                forceDisconnect();
                return;
            }
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Client Transfer: %ld",
                  static_cast<long>(cBuff_.size()));
            cBuff_.clear();
        }
        if (closing_) return;
        if (cssl_->outputPending() > 0) {
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Client Send Data");
            auto out = cssl_->takeOutput();
            toOwner([out](QVTLSMiddlerDelegate& owner) {
                owner.delegateWriteData(std::vector<uint8_t>(out->begin(), out->end()));
            });
        } else {
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Client Need More Data");
            needRemoteRead_ = true;
        }
    }

    void originFollowUp() {
        QVLOG(QVLogSectionMitM, QVLogLevelTrace,
              "Remote socket write pending, requesting read from delegate");
        if (needRemoteWrite_.exchange(false))
            toOwner([](QVTLSMiddlerDelegate& owner) { owner.delegateReadData(); });
        if (needRemoteRead_) {
            needRemoteRead_ = false;
            originWritePass();
        }
    }

    // --- the client side

    void initServerWithSelfSignedCertificateFilename(const std::string& stem) {
        peerSSLFileName_ = stem;
        if (!stem.empty() && store_)
            sctx_ = QVTLSServerCTXManager::sharedInstance().serverCTXOf(stem, skipVerify_, *store_);
        if (sctx_) sssl_ = TLSSession::create(TLSSession::Side::Server, sctx_);
        if (!sssl_) {
            forceDisconnect();
            return;
        }
        sssl_->setPeerName(peerName_);
        // The client gets what the origin speaks, when it offered it.
        sssl_->setALPN({upstreamSpeaksH2_ ? "h2" : "http/1.1"});
        pumpServerInbound();
        if (closing_) return;
        if (auto owner = delegate_.lock()) owner->socketReadData();
        localWritePass();
    }

    // One step of the client's handshake; whether the client side is ready.
    bool checkAcceptStatus() {
        if (!sssl_ || closing_) return false;
        if (sssl_->handshakeDone()) return true;
        const TLSSession::Status status = sssl_->handshake();
        if (status == TLSSession::Status::Done) {
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Server Accepted");
            clientHandshakeDone_ = true;
            ensureH2MiddlerIfNegotiated();
            return !closing_;
        }
        if (status == TLSSession::Status::Failed) {
            QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Fatal SSL error on server accept for %s",
                  logName_.c_str());
            forceDisconnect();
        } else {
            const int error =
                status == TLSSession::Status::Closed ? SSL_ERROR_ZERO_RETURN : SSL_ERROR_WANT_READ;
            QVLOG(QVLogSectionMitM, QVLogLevelTrace,
                  "Server accept pending: ret=%d err=%d state=%ld", -1, error,
                  static_cast<long>(SSL_get_state(sssl_->ssl())));
        }
        return false;
    }

    void ensureH2MiddlerIfNegotiated() {
        if (closing_) return;
        const std::string protocol = sssl_->selectedALPN();
        if (!protocol.empty()) {
            std::lock_guard guard(negotiatedLock_);
            negotiatedProtocol_ = protocol;
        }
        if (protocol == "h2" && !h2Middler_) {
            h2Middler_ = QVHTTP2Middler::create();
            if (!h2Middler_) {
                forceDisconnect();
                return;
            }
            // Its SETTINGS for the client and its preface for the origin
            // land in the two buffers at once.
            h2Middler_->setDelegate(
                std::static_pointer_cast<QVHTTP2MiddlerDelegate>(shared_from_this()));
            QVLOG(QVLogSectionMitM, QVLogLevelVerbose, "HTTP/2 ALPN negotiated");
        } else if (!protocol.empty()) {
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "ALPN negotiated %s",
                  QVLogManager::boundedString(protocol, 64).c_str());
        }
        // An origin that speaks HTTP/2 to a client that does not cannot be
        // bridged.
        if (upstreamSpeaksH2_ && !h2Middler_) {
            forceDisconnect();
            return;
        }
        if (!h2Middler_) return;
        if (!h2EarlyServerData_.empty()) {
            auto early = std::exchange(h2EarlyServerData_, {});
            if (!feedH2(false, early)) return;
        }
        if (!cBuff_.empty()) originWritePass();
    }

    // Plain text into the HTTP/2 middler. Bytes its session refuses leave
    // that session unusable: the connection ends.
    bool feedH2(bool fromClient, std::span<const uint8_t> plain) {
        int error = 0;
        const bool fed = fromClient ? h2Middler_->feedClientData(plain, &error)
                                    : h2Middler_->feedServerData(plain, &error);
        if (fed || closing_) return !closing_;
        QVLOG(QVLogSectionMitM, QVLogLevelWarning,
              "HTTP/2 %s bytes refused (error %d) for %s, disconnecting",
              fromClient ? "client" : "origin", error, logName_.c_str());
        forceDisconnect();
        return false;
    }

    // Client ciphertext into the client session; its plain text on to the
    // owner's filter and toward the origin.
    void pumpServerInbound() {
        if (!sssl_ || closing_) return;
        while (!closing_) {
            const size_t before = sPendingInbound_.size();
            if (!sPendingInbound_.empty()) {
                sssl_->feed(std::move(sPendingInbound_));
                sPendingInbound_.clear();
            }
            if (checkAcceptStatus()) {
                TLSSession::Status status = TLSSession::Status::Done;
                std::vector<uint8_t> chunk(kChunk);
                for (;;) {
                    const size_t n = sssl_->read(chunk.data(), chunk.size(), &status);
                    if (n == 0) break;
                    std::vector<uint8_t> plain(chunk.begin(),
                                               chunk.begin() + static_cast<ptrdiff_t>(n));
                    QVLOG(QVLogSectionMitM, QVLogLevelTuning, "TLS server read %s",
                          HEXDebug(plain).c_str());
                    if (h2Middler_) {
                        if (!feedH2(true, plain)) return;
                        continue;
                    }
                    auto owner = delegate_.lock();
                    std::vector<uint8_t> out =
                        owner ? owner->decryptedClientData(std::move(plain)) : std::move(plain);
                    if (closing_) return;
                    append(cBuff_, out);
                }
                if (status == TLSSession::Status::Failed) {
                    QVLOG(QVLogSectionMitM, QVLogLevelWarning,
                          "Fatal SSL error on server read for %s", logName_.c_str());
                    forceDisconnect();
                    return;
                }
                originFollowUp();
            }
            if (sPendingInbound_.empty() || sPendingInbound_.size() == before) break;
        }
    }

    void localWritePass() {
        if (!sssl_ || closing_) return;
        if (checkAcceptStatus() && !sBuff_.empty()) {
            if (!sssl_->write(sBuff_)) {
                QVLOG(QVLogSectionMitM, QVLogLevelWarning, "Fatal SSL error on server write for %s",
                      logName_.c_str());
                forceDisconnect();
                return;
            }
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Server Transfer: %ld",
                  static_cast<long>(sBuff_.size()));
            sBuff_.clear();
        }
        if (closing_) return;
        if (sssl_->outputPending() > 0) {
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Server Send Data");
            ++clientPendingWrites_;
            auto out = sssl_->takeOutput();
            toOwner([out](QVTLSMiddlerDelegate& owner) {
                owner.socketWriteData(std::vector<uint8_t>(out->begin(), out->end()));
            });
        } else {
            runClientFlushCompletionsIfReady();
            QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Server Need More Data");
            needLocalWrite_ = true;
        }
    }

    void localFollowUp() {
        QVLOG(QVLogSectionMitM, QVLogLevelTrace, "Local socket pending read after disconnect");
        if (needLocalRead_.exchange(false))
            toOwner([](QVTLSMiddlerDelegate& owner) { owner.socketReadData(); });
        if (needLocalWrite_ || !sBuff_.empty()) {
            needLocalWrite_ = false;
            localWritePass();
        }
    }

    // --- client write drain

    void runClientFlushCompletionsIfReady() {
        if (!sBuff_.empty() || clientPendingWrites_ != 0 || clientFlushCompletions_.empty()) return;
        auto completions = std::move(clientFlushCompletions_);
        clientFlushCompletions_.clear();
        for (auto& completion : completions) completion();
    }

    void watchClientWritesDrain(std::function<void()> wrapper, uint64_t stillSinceNs,
                                double stallTimeout) {
        const auto limit = std::chrono::nanoseconds(
            static_cast<int64_t>(std::max(0.0, std::min(stallTimeout, 1e6)) * 1e9));
        const uint64_t now = monotonicNs();
        const uint64_t due = stillSinceNs + static_cast<uint64_t>(limit.count());
        const auto delay = std::chrono::nanoseconds(due > now ? due - now : 0);
        processQueue_->after(delay, [weak = weak_from_this(), wrapper = std::move(wrapper),
                                     stillSinceNs, stallTimeout] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->closing_ && (!self->sBuff_.empty() || self->clientPendingWrites_ > 0)) {
                if (self->lastClientWriteCompletedNs_ > stillSinceNs) {
                    self->watchClientWritesDrain(wrapper, self->lastClientWriteCompletedNs_,
                                                 stallTimeout);
                    return;
                }
                QVLOG(QVLogSectionMitM, QVLogLevelWarning,
                      "TLS middler for %s gave up waiting for the client to take the rest of the "
                      "response",
                      self->logName_.c_str());
            }
            wrapper();
        });
    }

    // --- teardown

    void cleanupSSLOnProcessQueue() {
        sPendingInbound_.clear();
        cPendingInbound_.clear();
        if (cssl_) {
            cssl_->shutdown();
            cssl_.reset();
        }
        if (sssl_) {
            sssl_->shutdown();
            sssl_.reset();
        }
        clientHandshakeDone_ = false;
        if (sctx_) {
            QVTLSServerCTXManager::sharedInstance().releaseServerCTXOf(peerSSLFileName_,
                                                                       skipVerify_);
            sctx_ = nullptr;
        }
    }

    const std::string peerName_;
    const std::string logName_;
    const bool skipVerify_;
    std::atomic<bool> closing_{false};
    const std::shared_ptr<QVSSLAuthorityStore> store_;
    SSL_CTX* sctx_ = nullptr;  // borrowed from the context cache
    std::unique_ptr<TLSSession> sssl_;
    std::unique_ptr<TLSSession> cssl_;
    std::atomic<bool> needRemoteWrite_{false};
    bool needRemoteRead_ = false;
    bool needLocalWrite_ = false;
    std::atomic<bool> needLocalRead_{false};
    QVQueueManager::QueuePtr processQueue_;
    std::vector<uint8_t> sBuff_;
    std::vector<uint8_t> cBuff_;
    std::vector<uint8_t> sPendingInbound_;
    std::vector<uint8_t> cPendingInbound_;
    std::vector<std::function<void()>> clientFlushCompletions_;
    int64_t clientPendingWrites_ = 0;
    uint64_t lastClientWriteCompletedNs_ = 0;
    std::string peerSSLFileName_;
    mutable std::mutex negotiatedLock_;
    std::optional<std::string> negotiatedProtocol_;
    // HTTP/2 is offered to the origin only when switched on and the owner
    // decides HTTP/2 streams.
    bool h2Allowed_ = false;
    std::shared_ptr<QVHTTP2Middler> h2Middler_;
    bool clientHelloScanned_ = false;
    bool clientHelloReadRequested_ = false;
    bool upstreamSpeaksH2_ = false;
    std::vector<uint8_t> h2EarlyServerData_;
    std::atomic<bool> clientHandshakeDone_{false};
    std::weak_ptr<QVTLSMiddlerDelegate> delegate_;
};

}  // namespace

std::shared_ptr<QVTLSMiddler> QVTLSMiddler::create(const std::string& peerName, bool skipVerify,
                                                   std::weak_ptr<QVTLSMiddlerDelegate> delegate,
                                                   std::shared_ptr<QVSSLAuthorityStore> store,
                                                   bool h2Enabled) {
    auto middler = std::make_shared<TLSMiddlerImpl>(peerName, skipVerify, std::move(delegate),
                                                    std::move(store), h2Enabled);
    if (!middler->makeOriginSide()) return nullptr;
    return middler;
}
