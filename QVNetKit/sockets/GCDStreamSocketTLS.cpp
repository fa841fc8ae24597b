// GCDStreamSocket: TLS in place over OpenSSL. The engine never touches the
// descriptor: a BIO of our own hands it bytes through sslReadWithBuffer and
// sslWriteWithBuffer, which keep the socket's readiness bookkeeping.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "GCDStreamSocket.h"
#include "GCDStreamSocketImpl.h"
#include "QVSSLUtils.h"

using namespace qv::detail;

namespace {

using Impl = GCDStreamSocket::Impl;

constexpr int32_t kSuccess = 0;

// --- BIO over the socket's own I/O functions

int bioWrite(BIO* bio, const char* data, int length) {
    auto* impl = static_cast<Impl*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!impl || length <= 0) return 0;
    size_t processed = 0;
    int32_t status = impl->sslWriteWithBuffer(reinterpret_cast<const uint8_t*>(data),
                                              static_cast<size_t>(length), &processed);
    impl->sslIOStatus = status;
    if (processed > 0) return static_cast<int>(processed);
    if (status == GCDStreamSocketSSLWouldBlock) BIO_set_retry_write(bio);
    return -1;
}

int bioRead(BIO* bio, char* data, int length) {
    auto* impl = static_cast<Impl*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!impl || length <= 0) return 0;
    size_t processed = 0;
    int32_t status = impl->sslReadWithBuffer(reinterpret_cast<uint8_t*>(data),
                                             static_cast<size_t>(length), &processed);
    impl->sslIOStatus = status;
    if (processed > 0) return static_cast<int>(processed);
    if (status == GCDStreamSocketSSLWouldBlock) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return 0;  // closed
}

long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketBIOMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "GCDStreamSocket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// --- session reuse by peer identifier

class SessionCache {
public:
    static SessionCache& shared() {
        static SessionCache* cache = new SessionCache();
        return *cache;
    }
    // Takes ownership of `session`.
    void put(const std::string& key, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(key);
        if (it != sessions_.end()) {
            SSL_SESSION_free(it->second);
            it->second = session;
            return;
        }
        sessions_[key] = session;
        order_.push_back(key);
        while (order_.size() > kCapacity) {
            auto old = sessions_.find(order_.front());
            if (old != sessions_.end()) {
                SSL_SESSION_free(old->second);
                sessions_.erase(old);
            }
            order_.pop_front();
        }
    }
    void apply(const std::string& key, SSL* ssl) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(key);
        if (it != sessions_.end()) SSL_set_session(ssl, it->second);
    }

private:
    static constexpr size_t kCapacity = 256;
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
    std::deque<std::string> order_;
};

// Sessions resume without a certificate check, so one made while the owner
// judged the server itself never serves a connection that wants the system
// check, and the other way round.
std::string sessionKey(const Impl& impl) {
    std::string key(impl.sslPeerID->begin(), impl.sslPeerID->end());
    key.push_back('\0');
    key.push_back(impl.manualTrust ? 'm' : 's');
    return key;
}

int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
    auto* impl = static_cast<Impl*>(SSL_get_app_data(ssl));
    if (!impl || !impl->sslPeerID) return 0;
    SessionCache::shared().put(sessionKey(*impl), session);
    return 1;
}

// Manual trust pauses the handshake here (the engine reports that the
// verification should be retried) until the delegate has answered.
int certVerifyCallback(X509_STORE_CTX* storeCtx, void*) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* impl = ssl ? static_cast<Impl*>(SSL_get_app_data(ssl)) : nullptr;
    if (impl && impl->manualTrust) {
        if (impl->trustAccepted) return 1;
        impl->pendingTrustChain.clear();
        auto appendDER = [&](X509* cert) {
            unsigned char* der = nullptr;
            int length = i2d_X509(cert, &der);
            if (length > 0) impl->pendingTrustChain.emplace_back(der, der + length);
            OPENSSL_free(der);
        };
        X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
        if (leaf) appendDER(leaf);
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(storeCtx)) {
            for (int i = 0; i < sk_X509_num(chain); ++i) {
                X509* c = sk_X509_value(chain, i);
                if (c && (!leaf || X509_cmp(c, leaf) != 0)) appendDER(c);
            }
        }
        return SSL_set_retry_verify(ssl);
    }
    int ok = X509_verify_cert(storeCtx);
    if (ok <= 0 && impl)
        impl->sslFailureDetail = X509_verify_cert_error_string(X509_STORE_CTX_get_error(storeCtx));
    return ok;
}

int alpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                       const unsigned char* in, unsigned int inLength, void*) {
    auto* impl = static_cast<Impl*>(SSL_get_app_data(ssl));
    if (!impl) return SSL_TLSEXT_ERR_NOACK;
    for (const auto& wanted : impl->serverALPN) {
        for (unsigned int i = 0; i < inLength;) {
            unsigned int length = in[i];
            if (i + 1 + length > inLength) break;
            if (length == wanted.size() && std::memcmp(in + i + 1, wanted.data(), length) == 0) {
                *out = in + i + 1;
                *outLength = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + length;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX* sharedClientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_cert_verify_callback(c, certVerifyCallback, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c, newSessionCallback);
        return c;
    }();
    return ctx;
}

std::string lastOpenSSLError() {
    unsigned long code = ERR_peek_last_error();
    if (code == 0) return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

bool GCDStreamSocketTrust::evaluate(QVError* error) const {
    if (certificates.empty()) {
        if (error) *error = {QVSSLUtilsOpenSSLTrustErrorDomain, 1, "Missing peer certificate"};
        return false;
    }
    std::vector<X509*> parsed;
    for (const auto& der : certificates) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert) parsed.push_back(cert);
    }
    bool ok = false;
    if (parsed.empty()) {
        if (error)
            *error = {QVSSLUtilsOpenSSLTrustErrorDomain, 6,
                      "Failed to create SecCertificate from peer certificate"};
    } else {
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain, parsed[i]);
        ok = QVSSLUtils::verifyOpenSSLPeerCertificate(parsed[0], chain, peerName, error);
        sk_X509_free(chain);
    }
    for (X509* cert : parsed) X509_free(cert);
    return ok;
}

// ---------------------------------------------------------------------------

void GCDStreamSocket::startTLS(GCDStreamSocketTLSSettings settings) {
    impl_->queueStartTLS(std::move(settings));
}

void GCDStreamSocket::Impl::queueStartTLS(GCDStreamSocketTLSSettings settings) {
    auto packet = std::make_shared<qv::detail::GCDStreamSpecialPacket>();
    packet->tlsSettings = std::move(settings);
    post([packet](Impl& d) {
        if (!(d.flags & kStateStarted) || (d.flags & kStateNoNewIO) || (d.flags & kStateTLSQueued))
            return;
        d.readQueue.push_back(packet);
        d.writeQueue.push_back(packet);
        d.flags |= kStateTLSQueued;
        d.maybeDequeueRead();
        d.maybeDequeueWrite();
    });
}

void GCDStreamSocket::Impl::maybeStartTLS() {
    if ((flags & kStateTLSReadStarting) && (flags & kStateTLSWriteStarting)) sslStartTLS();
}

void GCDStreamSocket::Impl::sslStartTLS() {
    auto special = std::dynamic_pointer_cast<qv::detail::GCDStreamSpecialPacket>(currentRead);
    if (!special) {
        closeWithError(gcdOtherError("Logic error"));
        return;
    }
    const GCDStreamSocketTLSSettings& s = special->tlsSettings;
    auto fail = [this](const std::string& text) { closeWithError(gcdOtherError(text)); };

    bool isServer = s.isServer.value_or(false);
    SSL_CTX* ctx = nullptr;
    if (isServer) {
        sslCtx = SSL_CTX_new(TLS_server_method());
        ctx = sslCtx;
        if (ctx) {
            SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_CTX_set_alpn_select_cb(ctx, alpnSelectCallback, nullptr);
        }
    } else {
        ctx = sharedClientContext();
    }
    if (!ctx || !(ssl = SSL_new(ctx))) return fail("Error in SSLCreateContext");
    SSL_set_app_data(ssl, this);

    BIO* bio = BIO_new(socketBIOMethod());
    if (!bio) return fail("Error in SSLSetIOFuncs");
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    if (isServer)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);

    if (s.manuallyEvaluateTrust.value_or(false)) {
        if (isServer) return fail("Manual trust validation is not supported for server sockets");
        manualTrust = true;
    }
    if (!isServer) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        X509_STORE* store = QVSSLUtils::copySharedTrustStore();
        if (!store || SSL_set1_verify_cert_store(ssl, store) != 1) {
            if (store) X509_STORE_free(store);
            return fail("Error in SSLCreateContext");
        }
        X509_STORE_free(store);
    }
    if (s.peerName) {
        sslPeerName = *s.peerName;
        if (!isServer && !sslPeerName.empty()) {
            bool ok;
            if (QVSSLUtils::isIPAddressString(sslPeerName)) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), sslPeerName.c_str()) == 1;
            } else {
                ok = SSL_set_tlsext_host_name(ssl, sslPeerName.c_str()) == 1 &&
                     SSL_set1_host(ssl, sslPeerName.c_str()) == 1;
            }
            if (!ok) return fail("Error in SSLSetPeerDomainName");
        }
    }
    if (s.certificateChainPEM) {
        if (!s.privateKeyPEM) return fail("Invalid value for kCFStreamSSLCertificates.");
        BIO* certs = BIO_new_mem_buf(s.certificateChainPEM->data(),
                                     static_cast<int>(s.certificateChainPEM->size()));
        BIO* key =
            BIO_new_mem_buf(s.privateKeyPEM->data(), static_cast<int>(s.privateKeyPEM->size()));
        bool ok = certs && key;
        X509* leaf = ok ? PEM_read_bio_X509(certs, nullptr, nullptr, nullptr) : nullptr;
        ok = ok && leaf && SSL_use_certificate(ssl, leaf) == 1;
        while (ok) {
            X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
            if (!extra) break;
            if (SSL_add0_chain_cert(ssl, extra) != 1) {
                X509_free(extra);
                ok = false;
            }
        }
        ERR_clear_error();
        EVP_PKEY* pkey = ok ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
        ok = ok && pkey && SSL_use_PrivateKey(ssl, pkey) == 1 && SSL_check_private_key(ssl) == 1;
        if (leaf) X509_free(leaf);
        if (pkey) EVP_PKEY_free(pkey);
        if (certs) BIO_free(certs);
        if (key) BIO_free(key);
        if (!ok) return fail("Error in SSLSetCertificate");
    }
    if (s.peerID) {
        sslPeerID = *s.peerID;
        if (!isServer) SessionCache::shared().apply(sessionKey(*this), ssl);
    }
    if (s.protocolVersionMin && *s.protocolVersionMin != 0 &&
        SSL_set_min_proto_version(ssl, *s.protocolVersionMin) != 1)
        return fail("Error in SSLSetProtocolVersionMin");
    if (s.protocolVersionMax && *s.protocolVersionMax != 0 &&
        SSL_set_max_proto_version(ssl, *s.protocolVersionMax) != 1)
        return fail("Error in SSLSetProtocolVersionMax");
    if (s.cipherSuites) {
        std::string tls12, tls13;
        for (uint32_t id : *s.cipherSuites) {
            unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                      static_cast<unsigned char>(id & 0xff)};
            const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, bytes);
            if (!cipher) continue;
            // TLS 1.3 suites live in 0x13xx and are configured apart.
            std::string& list = (id & 0xff00) == 0x1300 ? tls13 : tls12;
            if (!list.empty()) list += ":";
            list += SSL_CIPHER_get_name(cipher);
        }
        bool ok = !(tls12.empty() && tls13.empty());
        if (ok && !tls12.empty()) ok = SSL_set_cipher_list(ssl, tls12.c_str()) == 1;
        if (ok && !tls13.empty()) ok = SSL_set_ciphersuites(ssl, tls13.c_str()) == 1;
        if (!ok) return fail("Error in SSLSetEnabledCiphers");
    }
    if (s.diffieHellmanParameters && isServer) {
        BIO* pem = BIO_new_mem_buf(s.diffieHellmanParameters->data(),
                                   static_cast<int>(s.diffieHellmanParameters->size()));
        EVP_PKEY* params = pem ? PEM_read_bio_Parameters(pem, nullptr) : nullptr;
        if (pem) BIO_free(pem);
        if (!params || SSL_set0_tmp_dh_pkey(ssl, params) != 1) {
            if (params) EVP_PKEY_free(params);
            return fail("Error in SSLSetDiffieHellmanParams");
        }
    }
    if (s.alpn) {
        if (isServer) {
            serverALPN = *s.alpn;
        } else {
            std::vector<unsigned char> wire;
            for (const auto& name : *s.alpn) {
                if (name.empty() || name.size() > 255)
                    return fail("Invalid value for GCDStreamSocketSSLALPN.");
                wire.push_back(static_cast<unsigned char>(name.size()));
                wire.insert(wire.end(), name.begin(), name.end());
            }
            if (SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size())) != 0)
                return fail("Error in SSLSetALPNProtocols");
        }
    }
    if (s.allowsAnyRoot) return fail("Security option unavailable - kCFStreamSSLAllowsAnyRoot");
    if (s.allowsExpiredRoots)
        return fail("Security option unavailable - kCFStreamSSLAllowsExpiredRoots");
    if (s.validatesCertificateChain)
        return fail("Security option unavailable - kCFStreamSSLValidatesCertificateChain");
    if (s.allowsExpiredCertificates)
        return fail("Security option unavailable - kCFStreamSSLAllowsExpiredCertificates");
    if (s.level) return fail("Security option unavailable - kCFStreamSSLLevel");

    // Bytes that arrived before the start already belong to the TLS stream.
    sslPreBuffer = std::make_unique<GCDStreamSocketPreBuffer>(4096);
    if (size_t n = preBuffer.availableBytes()) {
        sslPreBuffer->ensureCapacityForWrite(n);
        std::memcpy(sslPreBuffer->writeBuffer(), preBuffer.readBuffer(), n);
        sslPreBuffer->didWrite(n);
        preBuffer.didRead(n);
    }
    // Plain reads only guess whether bytes wait; the TLS reads count them.
    int available = 0;
    socketFDBytesAvailable = ::ioctl(connectedFD(), FIONREAD, &available) == 0 && available > 0
                                 ? static_cast<uint64_t>(available)
                                 : 0;
    sslErrCode = 0;
    lastSSLHandshakeError = 0;
    sslContinueHandshake();
}

int32_t GCDStreamSocket::Impl::sslStatusForResult(int result) {
    int e = SSL_get_error(ssl, result);
    if (sslIOStatus == GCDStreamSocketSSLClosedAbort) return GCDStreamSocketSSLClosedAbort;
    if (e == SSL_ERROR_ZERO_RETURN) return GCDStreamSocketSSLClosedGraceful;
    if (e == SSL_ERROR_SYSCALL) return GCDStreamSocketSSLClosedAbort;
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        sslFailureDetail = X509_verify_cert_error_string(verify);
        return GCDStreamSocketSSLCertChainInvalid;
    }
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return GCDStreamSocketSSLClosedAbort;
    if (sslFailureDetail.empty()) sslFailureDetail = lastOpenSSLError();
    return GCDStreamSocketSSLProtocol;
}

void GCDStreamSocket::Impl::sslContinueHandshake() {
    if (!ssl) return;
    ERR_clear_error();
    sslIOStatus = 0;
    int result = SSL_do_handshake(ssl);
    int32_t status = kSuccess;
    if (result != 1) {
        int e = SSL_get_error(ssl, result);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            status = GCDStreamSocketSSLWouldBlock;
        else if (e == SSL_ERROR_WANT_RETRY_VERIFY)
            status = GCDStreamSocketSSLPeerAuthCompleted;
        else
            status = sslStatusForResult(result);
    }
    lastSSLHandshakeError = status;

    if (status == kSuccess) {
        flags &= ~(kStateTLSReadStarting | kStateTLSWriteStarting);
        flags |= kStateSecure;
        notify([](GCDStreamSocketDelegate& d, GCDStreamSocket* s) { d.socketDidSecure(s); });
        endCurrentRead();
        endCurrentWrite();
        maybeDequeueRead();
        maybeDequeueWrite();
    } else if (status == GCDStreamSocketSSLWouldBlock) {
        // Runs again from the read or write path.
    } else if (status == GCDStreamSocketSSLPeerAuthCompleted) {
        if (pendingTrustChain.empty()) {
            closeWithError(gcdSSLError(status, "missing peer trust"));
            return;
        }
        GCDStreamSocketTrust trust{pendingTrustChain, sslPeerName};
        int32_t index = stateIndex;
        auto weak = self;
        std::function<void(bool)> completion = [weak, index](bool shouldTrust) {
            if (auto s = weak.lock())
                s->impl_->post(
                    [shouldTrust, index](Impl& d) { d.sslShouldTrustPeer(shouldTrust, index); });
        };
        auto d = delegate.lock();
        if (delegateQueue && d && d->implementsDidReceiveTrust()) {
            notify([trust, completion](GCDStreamSocketDelegate& dd, GCDStreamSocket* s) {
                dd.socketDidReceiveTrust(s, trust, completion);
            });
        } else {
            closeWithError(gcdOtherError(
                "GCDStreamSocketManuallyEvaluateTrust specified in tlsSettings, but delegate "
                "doesn't implement socket:shouldTrustPeer:"));
        }
    } else {
        closeWithError(gcdSSLError(status, sslFailureDetail));
    }
}

void GCDStreamSocket::Impl::sslShouldTrustPeer(bool shouldTrust, int32_t index) {
    if (index != stateIndex) return;
    ++stateIndex;  // one answer only
    if (shouldTrust) {
        trustAccepted = true;
        sslContinueHandshake();
    } else {
        closeWithError(gcdSSLError(GCDStreamSocketSSLPeerBadCert, "peer certificate rejected"));
    }
}

int32_t GCDStreamSocket::Impl::sslReadWithBuffer(uint8_t* buffer, size_t length,
                                                 size_t* processed) {
    *processed = 0;
    if (socketFDBytesAvailable == 0 && sslPreBuffer->availableBytes() == 0) {
        resumeReadSource();
        return GCDStreamSocketSSLWouldBlock;
    }
    size_t total = std::min(sslPreBuffer->availableBytes(), length);
    if (total > 0) {
        std::memcpy(buffer, sslPreBuffer->readBuffer(), total);
        sslPreBuffer->didRead(total);
    }
    if (total == length) {
        *processed = total;
        return kSuccess;
    }
    if (socketFDBytesAvailable == 0) {
        *processed = total;
        return GCDStreamSocketSSLWouldBlock;
    }
    size_t missing = length - total;
    ssize_t r;
    if (missing < socketFDBytesAvailable) {
        // Take everything readable at once; the rest serves later calls.
        sslPreBuffer->ensureCapacityForWrite(socketFDBytesAvailable);
        r = ::recv(connectedFD(), sslPreBuffer->writeBuffer(), socketFDBytesAvailable,
                   MSG_DONTWAIT);
        if (r > 0) {
            sslPreBuffer->didWrite(static_cast<size_t>(r));
            size_t copy = std::min(static_cast<size_t>(r), missing);
            std::memcpy(buffer + total, sslPreBuffer->readBuffer(), copy);
            sslPreBuffer->didRead(copy);
            total += copy;
        }
    } else {
        r = ::recv(connectedFD(), buffer + total, missing, MSG_DONTWAIT);
        if (r > 0) total += static_cast<size_t>(r);
    }
    *processed = total;
    if (r < 0) {
        int err = errno;
        socketFDBytesAvailable = 0;
        return (err == EWOULDBLOCK || err == EAGAIN || err == EINTR)
                   ? GCDStreamSocketSSLWouldBlock
                   : GCDStreamSocketSSLClosedAbort;
    }
    if (r == 0) {
        socketFDBytesAvailable = 0;
        return GCDStreamSocketSSLClosedAbort;
    }
    socketFDBytesAvailable -= std::min(socketFDBytesAvailable, static_cast<uint64_t>(r));
    return total == length ? kSuccess : GCDStreamSocketSSLWouldBlock;
}

int32_t GCDStreamSocket::Impl::sslWriteWithBuffer(const uint8_t* buffer, size_t length,
                                                  size_t* processed) {
    *processed = 0;
    if (!(flags & kStateWritable)) {
        resumeWriteSource();
        return GCDStreamSocketSSLWouldBlock;
    }
    tfoDeferred = false;
    ssize_t r = ::send(connectedFD(), buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
        int err = errno;
        flags &= ~kStateWritable;
        if (err == EWOULDBLOCK || err == EAGAIN || err == EINTR) {
            resumeWriteSource();
            return GCDStreamSocketSSLWouldBlock;
        }
        return GCDStreamSocketSSLClosedAbort;
    }
    if (r == 0) {
        flags &= ~kStateWritable;
        resumeWriteSource();
        return GCDStreamSocketSSLWouldBlock;
    }
    *processed = static_cast<size_t>(r);
    return static_cast<size_t>(r) == length ? kSuccess : GCDStreamSocketSSLWouldBlock;
}

uint64_t GCDStreamSocket::Impl::sslEstimatedBytesAvailable() const {
    uint64_t estimate = socketFDBytesAvailable;
    if (sslPreBuffer) estimate += sslPreBuffer->availableBytes();
    if (ssl) estimate += static_cast<uint64_t>(std::max(0, SSL_pending(ssl)));
    return estimate;
}

void GCDStreamSocket::Impl::flushSSLBuffers() {
    if (!ssl || !(flags & kStateSecure) || preBuffer.availableBytes() > 0) return;
    uint64_t estimate = sslEstimatedBytesAvailable();
    while (estimate > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(estimate, INT_MAX));
        preBuffer.ensureCapacityForWrite(want);
        ERR_clear_error();
        sslIOStatus = 0;
        int r = SSL_read(ssl, preBuffer.writeBuffer(), static_cast<int>(want));
        if (r <= 0) {
            if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE) readWantsWrite = true;
            break;
        }
        preBuffer.didWrite(static_cast<size_t>(r));
        estimate = sslEstimatedBytesAvailable();
    }
}

size_t GCDStreamSocket::Impl::sslReadInto(uint8_t* dst, size_t length, bool* waiting, bool* eof,
                                          std::optional<QVError>* error) {
    size_t total = 0;
    while (total < length) {
        ERR_clear_error();
        sslIOStatus = 0;
        int chunk = static_cast<int>(std::min<size_t>(length - total, INT_MAX));
        int r = SSL_read(ssl, dst + total, chunk);
        if (r > 0) {
            total += static_cast<size_t>(r);
            continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            *waiting = true;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            *waiting = true;
            readWantsWrite = true;
        } else {
            int32_t status = sslStatusForResult(r);
            if (status == GCDStreamSocketSSLClosedGraceful ||
                status == GCDStreamSocketSSLClosedAbort) {
                *eof = true;
                sslErrCode = status;
            } else {
                *error = gcdSSLError(status, sslFailureDetail);
            }
        }
        break;
    }
    return total;
}

uint64_t GCDStreamSocket::Impl::sslWriteCurrent(bool* waiting, std::optional<QVError>* error) {
    auto packet = std::static_pointer_cast<GCDStreamWritePacket>(currentWrite);
    const uint8_t* base = packet->buffer->data();
    const uint64_t size = packet->buffer->size();
    uint64_t written = 0;

    auto handleFailure = [&](int result, uint64_t chunk) {
        int e = SSL_get_error(ssl, result);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            // OpenSSL wants the same chunk again once the socket is ready.
            sslWriteCachedLength = chunk;
            *waiting = true;
            if (e == SSL_ERROR_WANT_READ) writeWantsRead = true;
        } else {
            *error = gcdSSLError(sslStatusForResult(result), sslFailureDetail);
        }
    };

    if (sslWriteCachedLength > 0) {
        uint64_t chunk = sslWriteCachedLength;
        ERR_clear_error();
        sslIOStatus = 0;
        int r = SSL_write(ssl, base + packet->bytesDone, static_cast<int>(chunk));
        if (r <= 0) {
            handleFailure(r, chunk);
            return 0;
        }
        sslWriteCachedLength = 0;
        written += chunk;
        if (packet->bytesDone + written == size) return written;
    }
    while (packet->bytesDone + written < size) {
        uint64_t chunk = std::min<uint64_t>(size - packet->bytesDone - written, 32768);
        ERR_clear_error();
        sslIOStatus = 0;
        int r = SSL_write(ssl, base + packet->bytesDone + written, static_cast<int>(chunk));
        if (r <= 0) {
            handleFailure(r, chunk);
            break;
        }
        written += static_cast<uint64_t>(r);
    }
    return written;
}

void GCDStreamSocket::Impl::sslClose() {
    if (ssl) {
        if (flags & kStateSecure) {
            ERR_clear_error();
            SSL_shutdown(ssl);  // best effort close_notify
        }
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (sslCtx) {
        SSL_CTX_free(sslCtx);
        sslCtx = nullptr;
    }
    ERR_clear_error();
    manualTrust = false;
    trustAccepted = false;
    pendingTrustChain.clear();
    sslPeerID.reset();
    sslPeerName.clear();
    sslFailureDetail.clear();
    serverALPN.clear();
    readWantsWrite = false;
    writeWantsRead = false;
}
