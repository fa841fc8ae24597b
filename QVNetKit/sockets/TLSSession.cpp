#include "TLSSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "GCDStreamSocket.h"
#include "QVSSLUtils.h"
#include "QVUtils.h"

namespace qv::detail {

QVError tlsError(int32_t code, const std::string& reason) {
    std::string text = "TLS error " + std::to_string(code);
    if (!reason.empty()) text += ": " + reason;
    return {kCFStreamErrorDomainSSL, code, text};
}

namespace {
// Four full records and their framing.
constexpr size_t kOutputReserve = 4 * (16384 + 256);
}  // namespace

// Reaches the session's private state from OpenSSL's callbacks.
struct TLSSession::Access {
    static TLSSession* of(SSL* ssl) { return static_cast<TLSSession*>(SSL_get_app_data(ssl)); }

    static int bioRead(BIO* bio, char* out, int length) {
        auto* s = static_cast<TLSSession*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (!s || length <= 0) return 0;
        size_t want = static_cast<size_t>(length);
        size_t done = 0;
        if (s->adoptedOffset_ < s->adopted_.size()) {
            size_t n = std::min(want, s->adopted_.size() - s->adoptedOffset_);
            std::memcpy(out, s->adopted_.data() + s->adoptedOffset_, n);
            s->adoptedOffset_ += n;
            done = n;
            if (s->adoptedOffset_ == s->adopted_.size()) {
                s->adopted_ = {};
                s->adoptedOffset_ = 0;
            }
        }
        if (done < want && s->input_.availableBytes() > 0) {
            size_t n = std::min(want - done, s->input_.availableBytes());
            std::memcpy(out + done, s->input_.readBuffer(), n);
            s->input_.didRead(n);
            done += n;
        }
        if (done > 0) return static_cast<int>(done);
        if (s->inputEnded_) return 0;
        BIO_set_retry_read(bio);
        return -1;
    }

    static int bioWrite(BIO* bio, const char* data, int length) {
        auto* s = static_cast<TLSSession*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (!s || length <= 0) return 0;
        auto& out = s->output_;
        size_t n = static_cast<size_t>(length);
        // Room for a few records at once: growing a record at a time would
        // copy the ciphertext again and again.
        if (out.capacity() - out.size() < n)
            out.reserve(std::max({out.size() + n, 2 * out.capacity(), kOutputReserve}));
        out.insert(out.end(), data, data + length);
        return length;
    }

    // Manual trust pauses the handshake here until the owner has answered;
    // the system check keeps the verifier's reason for the failure.
    static int verifyCertificate(X509_STORE_CTX* storeCtx, void*) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        TLSSession* s = ssl ? of(ssl) : nullptr;
        if (!s) return 0;
        if (s->pin_) {
            // The pin names the leaf itself, so no chain or name can stand in
            // for it; a pinned server passes on the pin alone only when the
            // owner waived the chain check.
            CertificatePin digest{};
            unsigned int length = 0;
            X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
            if (!leaf || X509_digest(leaf, EVP_sha256(), digest.data(), &length) != 1 ||
                length != digest.size() || digest != *s->pin_) {
                s->pinMismatch_ = digest;
                return 0;
            }
            if (s->verify_ == Verify::None) return 1;
        }
        switch (s->verify_) {
            case Verify::None:
                return 1;
            case Verify::Manual: {
                if (s->trustDecided_) return s->trustAccepted_ ? 1 : 0;
                s->trustChain_.clear();
                auto appendDER = [&](X509* cert) {
                    unsigned char* der = nullptr;
                    int length = i2d_X509(cert, &der);
                    if (length > 0) s->trustChain_.emplace_back(der, der + length);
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
            case Verify::System:
                break;
        }
        int ok = X509_verify_cert(storeCtx);
        if (ok <= 0) s->verifyError_ = X509_STORE_CTX_get_error(storeCtx);
        return ok;
    }

    static int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                          const unsigned char* in, unsigned int inLength, void*) {
        TLSSession* s = of(ssl);
        if (!s) return SSL_TLSEXT_ERR_NOACK;
        for (const auto& wanted : s->alpn_) {
            for (unsigned int i = 0; i < inLength;) {
                unsigned int length = in[i];
                if (i + 1 + length > inLength) break;
                if (length == wanted.size() &&
                    std::memcmp(in + i + 1, wanted.data(), length) == 0) {
                    *out = in + i + 1;
                    *outLength = static_cast<unsigned char>(length);
                    return SSL_TLSEXT_ERR_OK;
                }
                i += 1 + length;
            }
        }
        return SSL_TLSEXT_ERR_NOACK;
    }

    static int newSession(SSL* ssl, SSL_SESSION* session);
};

namespace {

BIO_METHOD* memoryBIOMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "TLSSession");
        BIO_meth_set_write(m, TLSSession::Access::bioWrite);
        BIO_meth_set_read(m, TLSSession::Access::bioRead);
        BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
            return command == BIO_CTRL_FLUSH ? 1 : 0;
        });
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// Sessions to resume, by key. Capacity-bounded, oldest out first.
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

// A resumed session skips the certificate check, so one made while the
// owner judged the server itself never serves a connection that wants the
// system check, and the other way round.
std::string cacheKey(const std::vector<uint8_t>& key, TLSSession::Verify verify,
                     const std::optional<TLSSession::CertificatePin>& pin) {
    std::string text(key.begin(), key.end());
    text.push_back('\0');
    text.push_back(static_cast<char>('0' + static_cast<int>(verify)));
    // Nor does a session made under one pin (or none) serve another.
    if (pin) text.append(pin->begin(), pin->end());
    return text;
}

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Contexts are shared: every per-connection choice is made on the connection.
SSL_CTX* sharedContext(TLSSession::Side side) {
    static SSL_CTX* client = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Writes never wait for the peer: no renegotiation mid-stream.
        SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_cert_verify_callback(c, TLSSession::Access::verifyCertificate, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c, TLSSession::Access::newSession);
        return c;
    }();
    static SSL_CTX* server = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        if (!c) return c;
        SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_alpn_select_cb(c, TLSSession::Access::selectALPN, nullptr);
        return c;
    }();
    return side == TLSSession::Side::Client ? client : server;
}

// The platform's status for a verification error.
int32_t codeForVerifyError(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return GCDStreamSocketSSLCertExpired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return GCDStreamSocketSSLCertNotYetValid;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return GCDStreamSocketSSLUnknownRootCert;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return GCDStreamSocketSSLHostNameMismatch;
        default:
            return GCDStreamSocketSSLCertChainInvalid;
    }
}

std::string openSSLReason() {
    unsigned long code = ERR_peek_last_error();
    if (code == 0) return "TLS protocol failure";
    const char* reason = ERR_reason_error_string(code);
    if (reason) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

int TLSSession::Access::newSession(SSL* ssl, SSL_SESSION* session) {
    TLSSession* s = of(ssl);
    if (!s || !s->resumptionKey_) return 0;
    SessionCache::shared().put(cacheKey(*s->resumptionKey_, s->verify_, s->pin_), session);
    return 1;
}

void TLSSession::prepareContext(SSL_CTX* context, Side side) {
    if (!context) return;
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    if (side == Side::Server)
        SSL_CTX_set_alpn_select_cb(context, Access::selectALPN, nullptr);
    else
        SSL_CTX_set_cert_verify_callback(context, Access::verifyCertificate, nullptr);
}

std::unique_ptr<TLSSession> TLSSession::create(Side side) {
    return create(side, sharedContext(side));
}

std::unique_ptr<TLSSession> TLSSession::create(Side side, SSL_CTX* ctx) {
    if (!ctx) return nullptr;
    std::unique_ptr<TLSSession> s(new TLSSession());
    s->side_ = side;
    s->ssl_ = SSL_new(ctx);
    s->bio_ = s->ssl_ ? BIO_new(memoryBIOMethod()) : nullptr;
    if (!s->bio_) return nullptr;
    BIO_set_data(s->bio_, s.get());
    SSL_set_bio(s->ssl_, s->bio_, s->bio_);
    SSL_set_app_data(s->ssl_, s.get());
    if (side == Side::Server) {
        SSL_set_accept_state(s->ssl_);
    } else {
        SSL_set_connect_state(s->ssl_);
        SSL_set_verify(s->ssl_, SSL_VERIFY_PEER, nullptr);
    }
    return s;
}

TLSSession::~TLSSession() {
    if (ssl_) SSL_free(ssl_);  // frees the BIO too
    ERR_clear_error();
}

// --- set-up

bool TLSSession::setPeerName(const std::string& name) {
    peerName_ = name;
    if (side_ == Side::Server || name.empty()) return true;
    if (QVSSLUtils::isIPAddressString(name))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1 &&
           SSL_set1_host(ssl_, name.c_str()) == 1;
}

void TLSSession::setVerify(Verify verify) { verify_ = verify; }

std::optional<TLSSession::CertificatePin> TLSSession::parseCertificatePin(std::string_view text) {
    CertificatePin pin{};
    size_t digits = 0;
    for (char c : text) {
        if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        const int value = QVUtils::hexDigitValue(c);
        if (value < 0) return std::nullopt;
        if (digits == 2 * pin.size()) return std::nullopt;
        pin[digits / 2] = static_cast<uint8_t>(pin[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 2 * pin.size()) return std::nullopt;
    return pin;
}

bool TLSSession::setCertificatePin(std::string_view text) {
    if (side_ != Side::Client) return false;
    pin_ = parseCertificatePin(text);
    return pin_.has_value();
}

bool TLSSession::setIdentity(const std::string& chainPEM, const std::string& keyPEM) {
    BIO* certs = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
    BIO* key = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    bool ok = certs && key;
    X509* leaf = ok ? PEM_read_bio_X509(certs, nullptr, nullptr, nullptr) : nullptr;
    ok = ok && leaf && SSL_use_certificate(ssl_, leaf) == 1;
    while (ok) {
        X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
        if (!extra) break;
        if (SSL_add0_chain_cert(ssl_, extra) != 1) {
            X509_free(extra);
            ok = false;
        }
    }
    ERR_clear_error();  // the end of the chain reads as an error
    EVP_PKEY* pkey = ok ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
    ok = ok && pkey && SSL_use_PrivateKey(ssl_, pkey) == 1 && SSL_check_private_key(ssl_) == 1;
    if (leaf) X509_free(leaf);
    if (pkey) EVP_PKEY_free(pkey);
    if (certs) BIO_free(certs);
    if (key) BIO_free(key);
    return ok;
}

void TLSSession::setResumptionKey(std::vector<uint8_t> key) { resumptionKey_ = std::move(key); }

bool TLSSession::setProtocolVersions(uint16_t min, uint16_t max) {
    if (min != 0 && SSL_set_min_proto_version(ssl_, min) != 1) return false;
    if (max != 0 && SSL_set_max_proto_version(ssl_, max) != 1) return false;
    return true;
}

bool TLSSession::setCipherSuites(const std::vector<uint32_t>& suites) {
    std::string tls12, tls13;
    for (uint32_t id : suites) {
        unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id & 0xff)};
        const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl_, bytes);
        if (!cipher) continue;
        // TLS 1.3 suites live in 0x13xx and are configured apart.
        std::string& list = (id & 0xff00) == 0x1300 ? tls13 : tls12;
        if (!list.empty()) list += ":";
        list += SSL_CIPHER_get_name(cipher);
    }
    if (tls12.empty() && tls13.empty()) return false;
    return setCipherLists(tls12.empty() ? nullptr : tls12.c_str(),
                          tls13.empty() ? nullptr : tls13.c_str());
}

bool TLSSession::setCipherLists(const char* tls12, const char* tls13) {
    if (tls12 && SSL_set_cipher_list(ssl_, tls12) != 1) return false;
    if (tls13 && SSL_set_ciphersuites(ssl_, tls13) != 1) return false;
    return true;
}

bool TLSSession::setDiffieHellmanParameters(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* params = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!params || SSL_set0_tmp_dh_pkey(ssl_, params) != 1) {
        if (params) EVP_PKEY_free(params);
        return false;
    }
    return true;
}

bool TLSSession::setALPN(const std::vector<std::string>& protocols, bool required) {
    for (const auto& name : protocols)
        if (name.empty() || name.size() > 255) return false;
    alpn_ = protocols;
    alpnRequired_ = required && !protocols.empty();
    if (side_ == Side::Server || protocols.empty()) return true;
    std::vector<unsigned char> wire;
    for (const auto& name : protocols) {
        wire.push_back(static_cast<unsigned char>(name.size()));
        wire.insert(wire.end(), name.begin(), name.end());
    }
    return SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size())) == 0;
}

// --- ciphertext

void TLSSession::feed(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(inputSpace(bytes.size()), bytes.data(), bytes.size());
    commitInput(bytes.size());
}

void TLSSession::feed(std::vector<uint8_t>&& bytes) {
    if (adoptedOffset_ < adopted_.size() || input_.availableBytes() > 0) {
        feed(std::span<const uint8_t>(bytes));
        return;
    }
    adopted_ = std::move(bytes);
    adoptedOffset_ = 0;
}

uint8_t* TLSSession::inputSpace(size_t n) {
    input_.ensureCapacityForWrite(n);
    return input_.writeBuffer();
}

void TLSSession::commitInput(size_t n) { input_.didWrite(n); }

void TLSSession::feedEndOfStream() { inputEnded_ = true; }

size_t TLSSession::inputPending() const {
    return (adopted_.size() - adoptedOffset_) + input_.availableBytes();
}

void TLSSession::outputConsumed(size_t n) {
    outputOffset_ += n;
    if (outputOffset_ >= output_.size()) {
        output_.clear();
        outputOffset_ = 0;
    }
}

struct TLSSession::BufferPool {
    // As many as a busy connection keeps in flight.
    static constexpr size_t kCapacity = 6;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> free;
};

std::shared_ptr<const std::vector<uint8_t>> TLSSession::takeOutput() {
    auto out = std::make_unique<std::vector<uint8_t>>(std::move(output_));
    if (outputOffset_ > 0)
        out->erase(out->begin(), out->begin() + static_cast<ptrdiff_t>(outputOffset_));
    outputOffset_ = 0;
    output_ = {};
    if (!pool_) pool_ = std::make_shared<BufferPool>();
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->free.empty()) {
            output_ = std::move(pool_->free.back());
            pool_->free.pop_back();
        }
    }
    // The holder may let go on any thread, after this session is gone too.
    return std::shared_ptr<const std::vector<uint8_t>>(
        out.release(), [pool = pool_](const std::vector<uint8_t>* buffer) {
            std::unique_ptr<std::vector<uint8_t>> owned(const_cast<std::vector<uint8_t>*>(buffer));
            owned->clear();
            std::lock_guard lock(pool->mutex);
            if (pool->free.size() < BufferPool::kCapacity) pool->free.push_back(std::move(*owned));
        });
}

// --- the connection

TLSSession::Status TLSSession::failWith(int32_t code, const std::string& reason) {
    error_ = tlsError(code, reason);
    return Status::Failed;
}

TLSSession::Status TLSSession::fail(int result) {
    int e = SSL_get_error(ssl_, result);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            return Status::WantInput;
        case SSL_ERROR_WANT_RETRY_VERIFY:
            return Status::Trust;
        case SSL_ERROR_ZERO_RETURN:
            closeNotifyReceived_ = true;
            return Status::Closed;
        default:
            break;
    }
    if (pinMismatch_) {
        std::string name = peerName_.empty() ? "the server" : peerName_;
        return failWith(GCDStreamSocketSSLPeerBadCert,
                        "certificate pin mismatch for " + name +
                            ": the certificate presented has SHA-256 " + hex(*pinMismatch_));
    }
    if (verifyError_ != 0) {
        std::string name = peerName_.empty() ? "the server" : peerName_;
        return failWith(codeForVerifyError(verifyError_),
                        "certificate verification failed for " + name + ": " +
                            X509_verify_cert_error_string(verifyError_));
    }
    if (verify_ == Verify::Manual && trustDecided_ && !trustAccepted_)
        return failWith(GCDStreamSocketSSLPeerBadCert, "peer certificate rejected");
    bool endOfStream = (e == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) ||
                       ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (endOfStream)
        return failWith(GCDStreamSocketSSLClosedAbort,
                        handshakeDone_ ? "the stream ended without close_notify"
                                       : "the connection closed during the handshake");
    return failWith(GCDStreamSocketSSLProtocol, openSSLReason());
}

TLSSession::Status TLSSession::handshake() {
    if (handshakeDone_) return Status::Done;
    if (side_ == Side::Client && SSL_in_before(ssl_)) {
        // Without a name there is nothing to hold the certificate against.
        if (verify_ == Verify::System && peerName_.empty())
            return failWith(GCDStreamSocketSSLHostNameMismatch,
                            "no server name to check the certificate against");
        if (verify_ == Verify::System) {
            X509_STORE* store = QVSSLUtils::copySharedTrustStore();
            bool ok = store && SSL_set1_verify_cert_store(ssl_, store) == 1;
            if (store) X509_STORE_free(store);
            if (!ok) return failWith(GCDStreamSocketSSLProtocol, "no trust store");
        }
        if (resumptionKey_)
            SessionCache::shared().apply(cacheKey(*resumptionKey_, verify_, pin_), ssl_);
    }
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    if (result != 1) return fail(result);
    if (side_ == Side::Client && alpnRequired_) {
        std::string selected = selectedALPN();
        if (selected.empty())
            return failWith(GCDStreamSocketSSLProtocol,
                            "the server selected none of the offered ALPN protocols");
        if (std::find(alpn_.begin(), alpn_.end(), selected) == alpn_.end())
            return failWith(GCDStreamSocketSSLProtocol,
                            "the server selected an ALPN protocol that was not offered");
    }
    handshakeDone_ = true;
    trustChain_.clear();
    return Status::Done;
}

void TLSSession::setTrustDecision(bool trusted) {
    trustDecided_ = true;
    trustAccepted_ = trusted;
}

size_t TLSSession::read(uint8_t* buffer, size_t length, Status* status) {
    if (deferred_) {
        *status = *deferred_;
        return 0;
    }
    size_t total = 0;
    while (total < length) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<size_t>(length - total, INT_MAX));
        int result = SSL_read(ssl_, buffer + total, chunk);
        if (result > 0) {
            total += static_cast<size_t>(result);
            continue;
        }
        Status s = fail(result);
        if (total == 0) {
            *status = s;
            if (s == Status::Failed || s == Status::Closed) deferred_ = s;
            return 0;
        }
        // What was decrypted goes first; the end comes with the next read.
        if (s == Status::Failed || s == Status::Closed) deferred_ = s;
        break;
    }
    *status = Status::Done;
    return total;
}

bool TLSSession::hasBufferedPlaintext() const { return SSL_pending(ssl_) > 0; }

bool TLSSession::write(std::span<const uint8_t> bytes) {
    if (deferred_ == Status::Failed) return false;
    size_t offset = 0;
    while (offset < bytes.size()) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<size_t>(bytes.size() - offset, INT_MAX));
        int result = SSL_write(ssl_, bytes.data() + offset, chunk);
        if (result <= 0) {
            if (fail(result) != Status::Failed)
                failWith(GCDStreamSocketSSLProtocol, openSSLReason());
            deferred_ = Status::Failed;
            return false;
        }
        offset += static_cast<size_t>(result);
    }
    return true;
}

void TLSSession::shutdown() {
    if (shutdownSent_) return;
    shutdownSent_ = true;
    if (!handshakeDone_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TLSSession::selectedALPN() const {
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &selected, &length);
    return selected ? std::string(reinterpret_cast<const char*>(selected), length) : std::string();
}

void TLSSession::trim() {
    if (inputPending() == 0) input_.release();
    if (outputPending() == 0) output_ = {};
    if (pool_) {
        std::lock_guard lock(pool_->mutex);
        pool_->free.clear();
    }
    SSL_free_buffers(ssl_);
}

}  // namespace qv::detail
