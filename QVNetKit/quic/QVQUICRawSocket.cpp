#include "QVQUICRawSocket.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "QVAdapterFactoryProtocol.h"
#include "QVGCDUDPSocket.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQUICRawSocketStreams.h"
#include "QVQueueManager.h"
#include "QVSSLUtils.h"
#include "QVSalamanderObfuscation.h"
#include "QVSystemNetwork.h"
#include "QVUtils.h"

namespace {

constexpr size_t kPacketSize = 1280;
constexpr int64_t kSendTag = 999;
constexpr uint64_t kRaceNanoseconds = 2500000000ull;

#define QLOG(level, ...)                                             \
    do {                                                             \
        auto& qv_lm = QVLogManager::sharedInstance();                \
        if (qv_lm.checkLogSection(QVLogSectionQUIC, (level)))        \
            qv_lm.QVLogFrom(QVLogSectionQUIC, (level), __VA_ARGS__); \
    } while (0)

uint64_t monotonicNanoseconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::string bounded(const std::string& text) { return QVLogManager::boundedString(text, 253); }

std::string summary(const std::optional<QVError>& error) {
    return QVLogManager::errorSummary(error, 160);
}

QVError quicError(int64_t code, std::string message) {
    return QVError{kQVQUICErrorDomain, code, std::move(message)};
}

bool isNoCloseCode(int code) {
    return code == NGTCP2_ERR_IDLE_CLOSE || code == NGTCP2_ERR_DROP_CONN ||
           code == NGTCP2_ERR_RETRY || code == NGTCP2_ERR_DRAINING || code == NGTCP2_ERR_CLOSING;
}

std::string libraryErrorName(int code) { return ngtcp2_strerror(code); }

void fillRandom(uint8_t* dest, size_t length) {
    if (length == 0) return;
    if (RAND_bytes(dest, static_cast<int>(length)) == 1) return;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) == 0) return;
    std::memset(dest, 0, length);
}

// The process-wide replacement of the platform resolver (tests only).
std::mutex gLookupMutex;
QVQUICAddressLookup gLookup;

int platformLookup(const std::string& host, const std::string& service, bool numericHostOnly,
                   std::vector<std::vector<uint8_t>>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV | (numericHostOnly ? AI_NUMERICHOST : 0);
    addrinfo* result = nullptr;
    int rc;
    {
        // A name lookup may wait on the network: the pool starts a helper
        // meanwhile, so the other queues keep running.
        qv::dispatch::BlockingScope blocking;
        rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    }
    if (rc != 0) return rc;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (!ai->ai_addr || ai->ai_addrlen == 0) continue;
        auto* bytes = reinterpret_cast<const uint8_t*>(ai->ai_addr);
        addresses.emplace_back(bytes, bytes + ai->ai_addrlen);
    }
    freeaddrinfo(result);
    return 0;
}

int lookup(const std::string& host, const std::string& service, bool numericHostOnly,
           std::vector<std::vector<uint8_t>>& addresses) {
    QVQUICAddressLookup replacement;
    {
        std::lock_guard lock(gLookupMutex);
        replacement = gLookup;
    }
    if (replacement) return replacement(host, service, numericHostOnly, addresses);
    return platformLookup(host, service, numericHostOnly, addresses);
}

int familyOf(const std::vector<uint8_t>& record) {
    if (record.size() < sizeof(sa_family_t)) return 0;
    sa_family_t family;
    std::memcpy(&family, record.data(), sizeof(family));
    return family;
}

// Hexadecimal pin text without separators, lower-cased.
std::string normalisedPin(const std::string& pin) {
    std::string out;
    for (char c : pin) {
        if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

std::string lowerHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

// ---- Connection state ----------------------------------------------------

struct QVQUICStateHolder {
    std::weak_ptr<QVQUICRawSocket> target;
    uint64_t generation = 0;
};
using HolderPtr = std::shared_ptr<QVQUICStateHolder>;

// The user data of the QUIC library: lives from creation until teardown.
struct QVQUICConnectionContext {
    HolderPtr stateHolder;
    ngtcp2_conn* conn = nullptr;
    int64_t defaultStreamID = -1;
    gnutls_certificate_credentials_t sslContext = nullptr;
    gnutls_session_t ssl = nullptr;
    qv::dispatch::QueuePtr queue;
    qv::dispatch::QueuePtr delegateQueue;
    bool handshakeConfirmed = false;
    bool autoOpenDefaultStream = true;
    uint64_t nextDatagramID = 0;
    // What the certificate check of the current attempt needs.
    std::string verifyPin;
    bool verifySkip = false;
    std::string verifyPeerName;
};

struct WriteBufferEntry {
    std::vector<uint8_t> data;
    int64_t tag;
};

struct QVQUICRawSocket::State {
    explicit State(QVQUICRawSocket* owner)
        : self(owner), budget(kPerStreamWriteLimit, kConnectionWriteLimit) {}

    QVQUICRawSocket* self;

    // Socket queue only.
    bool didNotifyDisconnect = false;
    bool isReading = false;
    std::shared_ptr<QVUDPSocketProtocol> udpSocket;
    std::vector<QVQUICResolvedCandidate> resolvedCandidates;
    uint64_t candidateIndex = kNoCandidate;
    uint64_t candidateStartedAt = 0;
    std::optional<QVError> lastCandidateError;
    QVQUICConnectionContext* context = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_certificate_credentials_t sslCtx = nullptr;
    gnutls_session_t ssl = nullptr;
    std::vector<uint8_t> readBuffer;
    int64_t readType = 0;
    int64_t readLength = 0;
    std::vector<uint8_t> readTerminator;
    std::vector<WriteBufferEntry> writeBuffer;
    uint64_t writeBufferBytes = 0;
    QVQUICPendingStreamDataStore pendingStreamData;
    std::map<int64_t, uint64_t> nextWriteOffsetByStream;
    std::map<int64_t, std::deque<QVQUICQueuedWrite>> queuedWritesByStream;
    std::set<int64_t> streamsPendingFIN;
    std::shared_ptr<qv::dispatch::TimerSource> timer;
    ngtcp2_crypto_conn_ref connRef{};
    ngtcp2_ccerr lastError{};
    SettingsSnapshot lastSettings;
    bool creditPending = false;

    // Any thread.
    QVQUICQueuedWriteBudget budget;
    std::mutex generationMutex;
    uint64_t callbackGeneration = 0;
};

struct QVQUICRawSocketAccess {
    using S = QVQUICRawSocket::State;
    using Self = QVQUICRawSocket;
    using SettingsSnapshot = QVQUICRawSocket::SettingsSnapshot;
    static constexpr uint64_t kNoCandidate = Self::kNoCandidate;
    static constexpr int64_t kDefaultStreamBudgetKey = Self::kDefaultStreamBudgetKey;
    static constexpr uint64_t kReadBufferLimit = Self::kReadBufferLimit;

    // ---- Generations ----------------------------------------------------

    static uint64_t advanceGeneration(S& s) {
        std::lock_guard lock(s.generationMutex);
        s.callbackGeneration = s.callbackGeneration == UINT64_MAX ? 1 : s.callbackGeneration + 1;
        return s.callbackGeneration;
    }
    static uint64_t currentGeneration(S& s) {
        std::lock_guard lock(s.generationMutex);
        return s.callbackGeneration;
    }
    static bool isGenerationCurrent(S& s, uint64_t generation) {
        return currentGeneration(s) == generation;
    }
    static bool isHolderCurrent(Self* sock, const HolderPtr& holder) {
        if (!holder) return false;
        auto target = holder->target.lock();
        if (target.get() != sock) return false;
        return isGenerationCurrent(*sock->state_, holder->generation);
    }
    static void invalidateStateHolder(S& s) {
        if (s.context && s.context->stateHolder) {
            s.context->stateHolder->target.reset();
            s.context->stateHolder.reset();
        }
        advanceGeneration(s);
    }
    static void installStateHolder(Self* sock) {
        S& s = *sock->state_;
        invalidateStateHolder(s);
        auto holder = std::make_shared<QVQUICStateHolder>();
        holder->target = sock->weak_from_this();
        holder->generation = advanceGeneration(s);
        if (s.context) s.context->stateHolder = holder;
    }

    // ---- Delegate delivery ---------------------------------------------

    using Call = std::function<void(QVQUICRawSocketDelegate&, QVQUICRawSocket*)>;

    static void deliverWithGeneration(Self* sock, uint64_t generation, Call call) {
        auto delegate = sock->delegate();
        if (!delegate) return;
        auto strong = sock->shared_from_this();
        sock->delegateQueue_->async([strong, generation, delegate, call = std::move(call)] {
            if (!isGenerationCurrent(*strong->state_, generation)) return;
            if (strong->delegate().get() != delegate.get()) return;
            call(*delegate, strong.get());
        });
    }
    static void deliverWithHolder(Self* sock, const HolderPtr& holder, Call call) {
        auto delegate = sock->delegate();
        if (!delegate) return;
        auto strong = sock->shared_from_this();
        sock->delegateQueue_->async([strong, holder, delegate, call = std::move(call)] {
            if (!isHolderCurrent(strong.get(), holder)) return;
            if (strong->delegate().get() != delegate.get()) return;
            call(*delegate, strong.get());
        });
    }
    static bool answers(Self* sock, uint32_t callback) {
        auto delegate = sock->delegate();
        return delegate && (delegate->respondsTo() & callback) != 0;
    }

    // Runs `work` on the socket queue with the socket held weakly.
    static void onQueue(Self* sock, std::function<void(Self*)> work) {
        std::weak_ptr<Self> weak = sock->weak_from_this();
        sock->queue_->async([weak, work = std::move(work)] {
            if (auto strong = weak.lock()) work(strong.get());
        });
    }
    // Queues library-event work on the socket queue; it runs only while the
    // attempt's holder is current.
    static void onQueueWithHolder(QVQUICConnectionContext* ctx, std::function<void(Self*)> work) {
        HolderPtr holder = ctx->stateHolder;
        if (!holder || !ctx->queue) return;
        ctx->queue->async([holder, work = std::move(work)] {
            auto target = holder->target.lock();
            if (!target || !isHolderCurrent(target.get(), holder)) return;
            work(target.get());
        });
    }

    // ---- Disconnect notification ---------------------------------------

    static void scheduleDisconnectNotification(Self* sock, std::optional<QVError> error,
                                               uint64_t generation) {
        S& s = *sock->state_;
        if (!isGenerationCurrent(s, generation) || s.didNotifyDisconnect) return;
        s.didNotifyDisconnect = true;
        deliverWithGeneration(sock, generation, [error](QVQUICRawSocketDelegate& d, Self* me) {
            d.didDisconnectRawSocket(me, error);
        });
    }

    // ---- Connect --------------------------------------------------------

    static void connectOnQueue(Self* sock) {
        S& s = *sock->state_;
        advanceGeneration(s);
        s.didNotifyDisconnect = false;
        if (!s.context) {
            scheduleDisconnectNotification(
                sock, quicError(-8, "QUIC socket cannot be reused after disconnect"),
                currentGeneration(s));
            return;
        }
        sock->setClosed(false);
        s.candidateIndex = kNoCandidate;
        s.lastCandidateError.reset();
        QVError error;
        bool prepared = initQUICSynchronous(sock, error);
        if (prepared && startCandidateAtOrAfterIndex(sock, 0, error)) return;
        if (!prepared) {
            QLOG(QVLogLevelWarning, "QUIC initialization failed for %s:%ld: %s",
                 bounded(sock->host_).c_str(), static_cast<long>(sock->port_),
                 summary(error).c_str());
        } else {
            QLOG(QVLogLevelWarning, "All QUIC address candidates failed host=%s:%ld: %s",
                 bounded(sock->host_).c_str(), static_cast<long>(sock->port_),
                 summary(error).c_str());
        }
        sock->setClosed(true);
        scheduleDisconnectNotification(sock, error, currentGeneration(s));
    }

    static bool initQUICSynchronous(Self* sock, QVError& error) {
        std::string peer = sock->peerName();
        QLOG(QVLogLevelVerbose, "Starting QUIC initialization host=%s:%ld peer=%s",
             bounded(sock->host_).c_str(), static_cast<long>(sock->port_), bounded(peer).c_str());
        srandom(static_cast<unsigned>(monotonicNanoseconds() & 0xFFFFFFFFu));
        if (sock->host_.empty()) {
            QLOG(QVLogLevelFatal, "Host is empty");
            error = quicError(-1, "Host is empty");
            return false;
        }
        if (peer.empty()) {
            std::lock_guard lock(sock->fieldsMutex_);
            sock->peerName_ = sock->host_;
            QLOG(QVLogLevelInfo, "PeerName is empty, using host as peerName");
        }
        return resolveCandidates(sock, error);
    }

    // ---- Address candidates --------------------------------------------

    static bool resolveCandidates(Self* sock, QVError& error) {
        S& s = *sock->state_;
        s.resolvedCandidates.clear();
        if (sock->underlyingProxyFactory()) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(static_cast<uint16_t>(sock->port_));
            inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
            auto* bytes = reinterpret_cast<const uint8_t*>(&sin);
            s.resolvedCandidates.emplace_back(std::vector<uint8_t>(bytes, bytes + sizeof(sin)),
                                              sock->host_);
            return true;
        }
        std::string host = QVNetworkUtils::formatURLHost(sock->host_);
        std::string service = std::to_string(sock->port_);
        std::vector<std::vector<uint8_t>> records;
        int rc = lookup(host, service, true, records);
        if (rc != 0 || records.empty()) {
            records.clear();
            rc = lookup(host, service, false, records);
            if (rc != 0) {
                const char* detail = gai_strerror(rc);
                QLOG(QVLogLevelWarning, "QUIC address resolution failed host=%s:%ld detail=%s",
                     bounded(sock->host_).c_str(), static_cast<long>(sock->port_), detail);
                error = quicError(-2, std::string("DNS resolution failed: ") + detail);
                return false;
            }
        }
        std::vector<QVQUICResolvedCandidate> candidates;
        std::unordered_set<std::string> seen;
        for (const auto& record : records) {
            int family = familyOf(record);
            if (family != AF_INET && family != AF_INET6) continue;
            size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (record.size() < need || record.size() > 128) continue;
            sockaddr_storage storage{};
            std::memcpy(&storage, record.data(), record.size());
            char text[NI_MAXHOST] = {0};
            if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(need),
                            text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0 ||
                text[0] == 0)
                continue;
            std::string key = std::to_string(family) + "|" + text;
            if (!seen.insert(key).second) continue;
            candidates.emplace_back(std::vector<uint8_t>(record.begin(), record.begin() + need),
                                    text);
        }
        if (candidates.empty()) {
            error = quicError(-2, "DNS resolution returned no usable UDP address");
            return false;
        }
        s.resolvedCandidates = Self::_interleaveCandidatesByFamily(candidates);
        QLOG(QVLogLevelVerbose, "Resolved %lu QUIC candidate(s) host=%s",
             static_cast<unsigned long>(s.resolvedCandidates.size()), bounded(sock->host_).c_str());
        return true;
    }

    static bool startCandidateAtOrAfterIndex(Self* sock, uint64_t index, QVError& error) {
        S& s = *sock->state_;
        std::optional<QVError> lastFailure;
        const uint64_t count = s.resolvedCandidates.size();
        for (uint64_t i = index; i < count; ++i) {
            cleanupAttemptResources(sock);
            installStateHolder(sock);
            const auto candidate = s.resolvedCandidates[i];
            if (candidate.socketAddress().size() < 16) continue;
            s.candidateIndex = i;
            QVError setupError;
            if (!finishQUICInit(sock, candidate.socketAddress(), setupError)) {
                QLOG(QVLogLevelWarning,
                     "QUIC candidate initialization failed candidate=%s:%ld index=%lu/%lu "
                     "error=%s",
                     bounded(candidate.numericHost()).c_str(), static_cast<long>(sock->port_),
                     static_cast<unsigned long>(i + 1), static_cast<unsigned long>(count),
                     summary(setupError).c_str());
                lastFailure = setupError;
                continue;
            }
            std::weak_ptr<QVUDPSocketDelegate> me = sock->weak_from_this();
            std::shared_ptr<QVUDPSocketProtocol> udp;
            if (auto factory = sock->underlyingProxyFactory())
                udp = factory->newPolicyUDPSocket(me, sock->queue_, 0);
            else
                udp = QVGCDUDPSocket::create(me, sock->queue_);
            s.udpSocket = udp;
            if (!udp || !udp->connectToHost(candidate.numericHost(), sock->port_)) {
                QVError udpError =
                    quicError(-6, "Failed to open UDP path to " + candidate.numericHost() + ":" +
                                      std::to_string(sock->port_));
                QLOG(QVLogLevelWarning,
                     "QUIC candidate UDP setup failed candidate=%s:%ld index=%lu/%lu error=%s",
                     bounded(candidate.numericHost()).c_str(), static_cast<long>(sock->port_),
                     static_cast<unsigned long>(i + 1), static_cast<unsigned long>(count),
                     summary(udpError).c_str());
                lastFailure = udpError;
                continue;
            }
            s.lastCandidateError.reset();
            s.candidateStartedAt = monotonicNanoseconds();
            QLOG(QVLogLevelTuning, "Trying QUIC candidate %lu/%lu %s:%ld",
                 static_cast<unsigned long>(i + 1), static_cast<unsigned long>(count),
                 candidate.numericHost().c_str(), static_cast<long>(sock->port_));
            startTimer(sock);
            sendDataOnQueue(sock);
            return true;
        }
        stopTimer(s);
        cleanupAttemptResources(sock);
        if (lastFailure) s.lastCandidateError = lastFailure;
        if (!s.lastCandidateError)
            s.lastCandidateError = quicError(-7, "All QUIC address candidates failed");
        error = *s.lastCandidateError;
        return false;
    }

    static void retryCandidateAfterError(Self* sock, std::optional<QVError> error) {
        S& s = *sock->state_;
        if (sock->isClosed()) return;
        if (s.context && s.context->handshakeConfirmed) return;
        s.lastCandidateError = error ? *error : quicError(-7, "QUIC candidate failed");
        uint64_t next = s.candidateIndex == kNoCandidate ? 0 : s.candidateIndex + 1;
        QVError startError;
        if (startCandidateAtOrAfterIndex(sock, next, startError)) return;
        sock->setClosed(true);
        scheduleDisconnectNotification(sock, startError, currentGeneration(s));
    }

    // ---- Per-candidate set-up -----------------------------------------

    static bool finishQUICInit(Self* sock, const std::vector<uint8_t>& address, QVError& error) {
        S& s = *sock->state_;
        sockaddr_storage remote{};
        size_t length = std::min<size_t>(address.size(), 128);
        length = std::min(length, sizeof(remote));
        std::memcpy(&remote, address.data(), length);
        sockaddr_storage local{};
        socklen_t remoteLen, localLen;
        if (remote.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&remote)->sin6_port =
                htons(static_cast<uint16_t>(sock->port_));
            reinterpret_cast<sockaddr_in6*>(&local)->sin6_family = AF_INET6;
            remoteLen = localLen = sizeof(sockaddr_in6);
        } else {
            reinterpret_cast<sockaddr_in*>(&remote)->sin_port =
                htons(static_cast<uint16_t>(sock->port_));
            reinterpret_cast<sockaddr_in*>(&local)->sin_family = AF_INET;
            remoteLen = localLen = sizeof(sockaddr_in);
        }
        QLOG(QVLogLevelVerbose, "Starting SSL initialization...");
        int rc = clientSSLInit(sock);
        if (rc != 0) {
            QLOG(QVLogLevelFatal, "SSL initialization failed with code: %d", rc);
            error = quicError(-3, "SSL initialization failed");
            return false;
        }
        QLOG(QVLogLevelVerbose, "SSL initialization succeeded");
        QLOG(QVLogLevelVerbose, "Starting QUIC connection initialization...");
        if (!clientQUICInit(sock, remote, remoteLen, local, localLen)) {
            QLOG(QVLogLevelFatal, "QUIC connection initialization failed");
            error = quicError(-4, "QUIC connection initialization failed");
            return false;
        }
        QLOG(QVLogLevelVerbose, "QUIC connection initialization succeeded");
        s.context->conn = s.conn;
        QLOG(QVLogLevelVerbose, "QUIC initialization completed successfully");
        return true;
    }

    // ---- TLS -----------------------------------------------------------

    static int verifyCertificate(gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto* ctx = ref ? static_cast<QVQUICConnectionContext*>(ref->user_data) : nullptr;
        if (!ctx) return -1;
        unsigned count = 0;
        const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
        if (!peers || count == 0 || !peers[0].data || peers[0].size == 0) return -1;
        std::span<const uint8_t> leafDER(peers[0].data, peers[0].size);
        if (!ctx->verifyPin.empty()) {
            if (!Self::fingerprintMatches(ctx->verifyPin, leafDER)) {
                std::fputs("QUIC cert pin mismatch\n", stderr);
                return -1;
            }
            if (ctx->verifySkip) return 0;
        }
        STACK_OF(X509)* chain = sk_X509_new_null();
        X509* leaf = nullptr;
        for (unsigned i = 0; i < count && chain; ++i) {
            const unsigned char* p = peers[i].data;
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(peers[i].size));
            if (!cert) continue;
            if (i == 0) leaf = cert;
            sk_X509_push(chain, cert);
        }
        QVError error;
        bool ok = leaf && QVSSLUtils::verifyOpenSSLPeerCertificate(leaf, chain, ctx->verifyPeerName,
                                                                   &error);
        if (!ok) {
            std::fprintf(stderr, "QUIC cert verify failed: %s\n",
                         leaf && !error.message.empty() ? error.message.c_str() : "unknown");
        }
        if (chain) sk_X509_pop_free(chain, X509_free);
        return ok ? 0 : -1;
    }

    static void freeTLS(S& s) {
        if (s.ssl) gnutls_deinit(s.ssl);
        if (s.sslCtx) gnutls_certificate_free_credentials(s.sslCtx);
        s.ssl = nullptr;
        s.sslCtx = nullptr;
        if (s.context) {
            s.context->ssl = nullptr;
            s.context->sslContext = nullptr;
        }
    }

    static int clientSSLInit(Self* sock) {
        S& s = *sock->state_;
        const std::string peer = sock->peerName();
        static std::once_flag once;
        std::call_once(once, [] { QLOG(QVLogLevelVerbose, "ngtcp2_crypto_gnutls ready"); });
        if (gnutls_certificate_allocate_credentials(&s.sslCtx) != 0) {
            QLOG(QVLogLevelFatal, "SSL_CTX_new failed: %s peer=%s", "credentials",
                 bounded(peer).c_str());
            s.sslCtx = nullptr;
            return -1;
        }
        int rc = gnutls_init(
            &s.ssl, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        if (rc != 0) {
            QLOG(QVLogLevelFatal, "SSL_new failed: %s peer=%s", gnutls_strerror(rc),
                 bounded(peer).c_str());
            s.ssl = nullptr;
            freeTLS(s);
            return -3;
        }
        const char* priority =
            "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:"
            "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";
        if (ngtcp2_crypto_gnutls_configure_client_session(s.ssl) != 0 ||
            (rc = gnutls_priority_set_direct(s.ssl, priority, nullptr)) != 0 ||
            (rc = gnutls_credentials_set(s.ssl, GNUTLS_CRD_CERTIFICATE, s.sslCtx)) != 0) {
            QLOG(QVLogLevelFatal,
                 "ngtcp2_crypto_quictls_configure_client_context failed: %d, SSL error: %s "
                 "peer=%s",
                 rc, rc ? gnutls_strerror(rc) : "none", bounded(peer).c_str());
            freeTLS(s);
            return -2;
        }
        const std::string pin = sock->certFingerprint();
        const bool skip = sock->skipVerify();
        s.context->verifyPin = pin;
        s.context->verifySkip = skip;
        s.context->verifyPeerName = peer;
        if (!(skip && pin.empty())) gnutls_session_set_verify_function(s.ssl, verifyCertificate);
        s.connRef.user_data = s.context;
        gnutls_session_set_ptr(s.ssl, &s.connRef);

        std::vector<uint8_t> wire = Self::alpnWireList(sock->alpns());
        std::vector<gnutls_datum_t> protocols;
        for (size_t at = 0; at < wire.size();) {
            uint8_t n = wire[at];
            protocols.push_back({wire.data() + at + 1, n});
            at += 1 + n;
        }
        rc = gnutls_alpn_set_protocols(s.ssl, protocols.data(),
                                       static_cast<unsigned>(protocols.size()), 0);
        if (rc != 0) {
            QLOG(QVLogLevelFatal, "SSL_set_alpn_protos failed: %s peer=%s", gnutls_strerror(rc),
                 bounded(peer).c_str());
            freeTLS(s);
            return -6;
        }
        if (peer.empty()) {
            QLOG(QVLogLevelWarning, "PeerName is empty for %s, skipping SNI",
                 bounded(sock->host_).c_str());
        } else if (QVSSLUtils::isIPAddressString(peer)) {
            QLOG(QVLogLevelVerbose, "PeerName is an IP address, skipping SNI");
        } else {
            rc = gnutls_server_name_set(s.ssl, GNUTLS_NAME_DNS, peer.data(), peer.size());
            if (rc != 0) {
                QLOG(QVLogLevelFatal, "SSL_set_tlsext_host_name failed for '%s': %s peer=%s",
                     bounded(peer).c_str(), gnutls_strerror(rc), bounded(peer).c_str());
                freeTLS(s);
                return -4;
            }
        }
        s.context->sslContext = s.sslCtx;
        s.context->ssl = s.ssl;
        QLOG(QVLogLevelVerbose, "QUIC SSL initialization completed successfully for %s",
             bounded(peer).c_str());
        return 0;
    }

    // ---- QUIC connection ------------------------------------------------

    static void diagnosticPrinter(void*, const char* format, ...) {
        auto& lm = QVLogManager::sharedInstance();
        if (!lm.checkLogSection(QVLogSectionQUIC, QVLogLevelTuning)) return;
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        lm.QVLogFrom(QVLogSectionQUIC, QVLogLevelTuning, "QUIC transport diagnostic %s", line);
    }

    static bool clientQUICInit(Self* sock, const sockaddr_storage& remote, socklen_t remoteLen,
                               const sockaddr_storage& local, socklen_t localLen) {
        S& s = *sock->state_;
        ngtcp2_cid dcid{}, scid{};
        dcid.datalen = 8;
        scid.datalen = 8;
        if (RAND_bytes(dcid.data, 8) != 1) {
            QLOG(QVLogLevelFatal, "RAND_bytes failed for dcid");
            return false;
        }
        if (RAND_bytes(scid.data, 8) != 1) {
            QLOG(QVLogLevelFatal, "RAND_bytes failed for scid");
            return false;
        }
        ngtcp2_path path{};
        path.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local));
        path.local.addrlen = localLen;
        path.remote.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote));
        path.remote.addrlen = remoteLen;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = monotonicNanoseconds();
        settings.log_printf = diagnosticPrinter;
        SettingsSnapshot snapshot;
        if (sock->underlyingProxyFactory()) {
            settings.max_tx_udp_payload_size = 1280;
            settings.no_tx_udp_payload_size_shaping = 1;
            settings.no_pmtud = 1;
            snapshot.maxTxUDPPayloadSize = 1280;
            snapshot.noTxUDPPayloadSizeShaping = true;
            snapshot.noPMTUD = true;
        }
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = 262144;
        params.initial_max_stream_data_bidi_remote = 8388608;
        params.initial_max_stream_data_uni = 262144;
        params.initial_max_data = 16777216;
        params.initial_max_streams_bidi = 0;
        params.initial_max_streams_uni = 100;
        params.max_datagram_frame_size = 1500;
        params.max_idle_timeout = 0;

        ngtcp2_callbacks callbacks{};
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.handshake_completed = onHandshakeCompleted;
        callbacks.handshake_confirmed = onHandshakeConfirmed;
        callbacks.recv_stream_data = onRecvStreamData;
        callbacks.acked_stream_data_offset = onAckedStreamDataOffset;
        callbacks.stream_open = onStreamOpen;
        callbacks.stream_close = onStreamClose;
        callbacks.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void*) { return 0; };
        callbacks.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
            fillRandom(dest, len);
        };
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                             size_t cidlen, void*) {
            if (RAND_bytes(cid->data, static_cast<int>(cidlen)) != 1)
                return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
            cid->datalen = cidlen;
            if (RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1)
                return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
            return 0;
        };
        callbacks.recv_datagram = onRecvDatagram;
        callbacks.ack_datagram = onAckDatagram;
        callbacks.lost_datagram = onLostDatagram;
        callbacks.tls_early_data_rejected = [](ngtcp2_conn*, void*) {
            QLOG(QVLogLevelVerbose, "Early Data Rejected");
            return 0;
        };

        ngtcp2_conn* conn = nullptr;
        int rc = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, s.context);
        if (rc != 0) {
            QLOG(QVLogLevelFatal, "ngtcp2_conn_client_new: %s", libraryErrorName(rc).c_str());
            return false;
        }
        s.conn = conn;
        ngtcp2_conn_set_tls_native_handle(conn, s.ssl);
        double keepAlive = sock->keepAliveInterval();
        if (keepAlive > 0) {
            auto ns = static_cast<uint64_t>(keepAlive * 1e9);
            ngtcp2_conn_set_keep_alive_timeout(conn, ns);
            snapshot.keepAliveTimeoutNs = ns;
        }
        s.lastSettings = snapshot;
        return true;
    }

    // ---- Library callbacks ----------------------------------------------

    static QVQUICConnectionContext* ctxOf(void* userData) {
        return static_cast<QVQUICConnectionContext*>(userData);
    }

    static int onHandshakeCompleted(ngtcp2_conn* conn, void* userData) {
        auto* ctx = ctxOf(userData);
        QLOG(QVLogLevelVerbose, "Handshake Complete");
        if (!ctx->autoOpenDefaultStream) return 0;
        int64_t id = -1;
        int rc = ngtcp2_conn_open_bidi_stream(conn, &id, ctx);
        if (rc != 0) {
            QLOG(QVLogLevelWarning, "Failed to open default bidi stream: %s",
                 libraryErrorName(rc).c_str());
            return 0;
        }
        ctx->defaultStreamID = id;
        QLOG(QVLogLevelVerbose, "Opened default bidi stream: %lld", static_cast<long long>(id));
        onQueueWithHolder(ctx, [id](Self* sock) {
            sock->setStreamID(id);
            QLOG(QVLogLevelVerbose, "Synchronized default stream_id to socket: %lld",
                 static_cast<long long>(id));
        });
        return 0;
    }

    static int onHandshakeConfirmed(ngtcp2_conn*, void* userData) {
        auto* ctx = ctxOf(userData);
        ctx->handshakeConfirmed = true;
        QLOG(QVLogLevelVerbose, "Handshake Confirmed.");
        HolderPtr holder = ctx->stateHolder;
        onQueueWithHolder(ctx, [holder](Self* sock) {
            S& s = *sock->state_;
            sock->setConnectedAndReady(true);
            s.candidateStartedAt = 0;
            flushWriteBuffer(sock);
            if (!isHolderCurrent(sock, holder)) return;
            deliverWithHolder(sock, holder, [](QVQUICRawSocketDelegate& d, Self* me) {
                d.didConnectRawSocket(me);
            });
        });
        return 0;
    }

    static int onStreamOpen(ngtcp2_conn*, int64_t streamID, void*) {
        QLOG(QVLogLevelVerbose, "Stream open: %lld", static_cast<long long>(streamID));
        return 0;
    }

    static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t streamID, uint64_t,
                                const uint8_t* data, size_t length, void* userData, void*) {
        bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
        if (length == 0 && !fin) return 0;
        std::vector<uint8_t> copy(data, data + length);
        onQueueWithHolder(ctxOf(userData),
                          [streamID, fin, copy = std::move(copy)](Self* sock) mutable {
                              receivedStreamData(sock, streamID, std::move(copy), fin);
                              flushCredit(sock);
                          });
        return 0;
    }

    static int onAckedStreamDataOffset(ngtcp2_conn*, int64_t streamID, uint64_t offset,
                                       uint64_t length, void* userData, void*) {
        QLOG(QVLogLevelVerbose, "Stream %lld data acked: offset=%llu, len=%llu",
             static_cast<long long>(streamID), static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(length));
        auto* ctx = ctxOf(userData);
        HolderPtr holder = ctx->stateHolder;
        onQueueWithHolder(ctx, [holder, streamID, offset, length](Self* sock) {
            S& s = *sock->state_;
            uint64_t released = s.pendingStreamData.acknowledgeStreamID(streamID, offset, length);
            if (released > 0 &&
                !s.budget.consumeLength(released, budgetStreamIDForStreamID(sock, streamID)))
                QLOG(QVLogLevelTrace, "Stream %lld ACK accounting was already released",
                     static_cast<long long>(streamID));
            if (answers(sock, QVQUICRawSocketCallbackDidWriteDataStreamID)) {
                deliverWithHolder(sock, holder, [streamID](QVQUICRawSocketDelegate& d, Self* me) {
                    d.didWriteData(nullptr, streamID, me);
                });
            } else if (sock->delegate()) {
                deliverWithHolder(sock, holder, [](QVQUICRawSocketDelegate& d, Self* me) {
                    d.didWriteData(nullptr, me);
                });
            }
        });
        return 0;
    }

    static int onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t streamID, uint64_t appError,
                             void* userData, void*) {
        auto* ctx = ctxOf(userData);
        QLOG(QVLogLevelVerbose, "Stream close: %lld, error: %llu", static_cast<long long>(streamID),
             static_cast<unsigned long long>(appError));
        // ngtcp2 never raises the server's stream allowance by itself: each
        // server-opened stream that ends makes room for one more, or the
        // server stalls once it has opened its initial allowance.
        if (streamID & 0x1) {
            if (streamID & 0x2)
                ngtcp2_conn_extend_max_streams_uni(conn, 1);
            else
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
        bool isDefault = streamID == ctx->defaultStreamID;
        bool hasCode = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
        HolderPtr holder = ctx->stateHolder;
        onQueueWithHolder(ctx, [holder, streamID, isDefault, hasCode, appError](Self* sock) {
            releaseStateForClosedStreamID(sock, streamID);
            std::optional<QVError> error;
            if (hasCode)
                error = quicError(static_cast<int64_t>(appError),
                                  "Stream closed with an application error");
            if (isDefault) {
                // The stream's last data and FIN are already queued for the
                // owner; closing at once would silence them. The close goes
                // after them through the delegate queue.
                std::weak_ptr<Self> weak = sock->weak_from_this();
                sock->delegateQueue_->async([weak, holder, error] {
                    auto strong = weak.lock();
                    if (!strong) return;
                    strong->queue_->async([weak, holder, error] {
                        auto me = weak.lock();
                        if (me && isHolderCurrent(me.get(), holder))
                            disconnectOnQueue(me.get(), error, false);
                    });
                });
                return;
            }
            if (!answers(sock, QVQUICRawSocketCallbackDidCloseStreamID)) return;
            deliverWithHolder(sock, holder,
                              [streamID, error](QVQUICRawSocketDelegate& d, Self* me) {
                                  if (d.respondsTo() & QVQUICRawSocketCallbackDidCloseStreamID)
                                      d.didCloseStreamID(streamID, error, me);
                              });
        });
        return 0;
    }

    // Datagram events go straight to the delegate queue and reach the
    // delegate of that moment.
    static void deliverDatagramEvent(QVQUICConnectionContext* ctx, uint32_t callback, Call call) {
        HolderPtr holder = ctx->stateHolder;
        if (!holder || !ctx->delegateQueue) return;
        ctx->delegateQueue->async([holder, callback, call = std::move(call)] {
            auto target = holder->target.lock();
            if (!target || !isHolderCurrent(target.get(), holder)) return;
            auto delegate = target->delegate();
            if (!delegate || !(delegate->respondsTo() & callback)) return;
            call(*delegate, target.get());
        });
    }

    static int onRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t length,
                              void* userData) {
        if (length == 0) return 0;
        std::vector<uint8_t> copy(data, data + length);
        deliverDatagramEvent(ctxOf(userData), QVQUICRawSocketCallbackDidReceiveDatagram,
                             [copy = std::move(copy)](QVQUICRawSocketDelegate& d, Self* me) {
                                 d.didReceiveDatagram(copy, 0, me);
                             });
        return 0;
    }
    static int onAckDatagram(ngtcp2_conn*, uint64_t id, void* userData) {
        deliverDatagramEvent(
            ctxOf(userData), QVQUICRawSocketCallbackDidAckDatagram,
            [id](QVQUICRawSocketDelegate& d, Self* me) { d.didAckDatagram(id, me); });
        return 0;
    }
    static int onLostDatagram(ngtcp2_conn*, uint64_t id, void* userData) {
        deliverDatagramEvent(
            ctxOf(userData), QVQUICRawSocketCallbackDidLoseDatagram,
            [id](QVQUICRawSocketDelegate& d, Self* me) { d.didLoseDatagram(id, me); });
        return 0;
    }

    // ---- Packet output --------------------------------------------------

    static bool clientSendPacket(Self* sock, const uint8_t* data, size_t length) {
        S& s = *sock->state_;
        if (!data || length == 0 || !s.udpSocket) return false;
        std::vector<uint8_t> packet(data, data + length);
        if (sock->enableObfuscation()) {
            std::vector<uint8_t> key = sock->obfsKey();
            if (!key.empty()) {
                auto obfuscated = QVSalamanderObfuscation::obfuscatePayload(
                    std::span<const uint8_t>(packet), std::span<const uint8_t>(key));
                if (!obfuscated) return false;
                packet = std::move(*obfuscated);
            }
        }
        s.udpSocket->writeData(packet, -1, kSendTag);
        return true;
    }

    static void recordLibraryError(S& s, int code) {
        ngtcp2_ccerr_set_liberr(&s.lastError, code, nullptr, 0);
    }

    static void closeWithLibraryError(Self* sock, int code, const std::string& text) {
        disconnectOnQueue(sock, quicError(code, text), !isNoCloseCode(code));
    }

    static void sendDataOnQueue(Self* sock) {
        S& s = *sock->state_;
        if (!s.conn) return;
        if (!sendControlPackets(sock)) return;
        drainAllQueuedWrites(sock);
    }

    // false when the connection was closed.
    static bool sendControlPackets(Self* sock) {
        S& s = *sock->state_;
        uint8_t buffer[kPacketSize];
        while (s.conn) {
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(s.conn, nullptr, &pi, buffer, sizeof(buffer),
                                                       nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                                       nullptr, 0, monotonicNanoseconds());
            if (n == 0) return true;
            if (n < 0) {
                int code = static_cast<int>(n);
                QLOG(QVLogLevelWarning, "ngtcp2 control packet write: %s",
                     libraryErrorName(code).c_str());
                recordLibraryError(s, code);
                closeWithLibraryError(sock, code, "Failed to submit QUIC control data");
                return false;
            }
            if (!clientSendPacket(sock, buffer, static_cast<size_t>(n))) {
                QLOG(QVLogLevelWarning, "Failed to send QUIC control packet");
                return true;
            }
        }
        return true;
    }

    // ---- Stream writes ----------------------------------------------------

    static int64_t budgetStreamIDForStreamID(Self* sock, int64_t streamID) {
        return streamID == sock->streamID() ? kDefaultStreamBudgetKey : streamID;
    }

    static void releaseReservation(S& s, uint64_t length, int64_t budgetKey, int64_t streamID) {
        bool a = s.budget.consumeLength(length, budgetKey);
        bool b = s.budget.releaseWriteCount(1, budgetKey);
        if (!a || !b)
            QLOG(QVLogLevelTrace, "Stream %lld reserved-write accounting was already released",
                 static_cast<long long>(streamID));
    }

    static void scheduleOverflowClose(Self* sock, const std::string& description) {
        S& s = *sock->state_;
        if (!s.budget.claimOverflowNotification()) return;
        QVError error =
            quicError(-9, description.empty() ? "QUIC pending-data limit exceeded" : description);
        onQueue(sock, [error](Self* me) { disconnectOnQueue(me, error, true); });
    }

    static void enqueueReservedData(Self* sock, std::vector<uint8_t> data, int64_t streamID,
                                    int64_t budgetKey, int64_t tag) {
        S& s = *sock->state_;
        if (data.empty() || streamID < 0 || !s.conn) {
            releaseReservation(s, data.size(), budgetKey, streamID);
            return;
        }
        s.queuedWritesByStream[streamID].emplace_back(data, tag);
        drainQueuedWrites(sock, streamID);
    }

    static void flushWriteBuffer(Self* sock) {
        S& s = *sock->state_;
        int64_t id = sock->streamID();
        if (id < 0) {
            QLOG(QVLogLevelTrace, "Stream not ready, cannot flush write buffer yet");
            return;
        }
        auto entries = std::move(s.writeBuffer);
        s.writeBuffer.clear();
        s.writeBufferBytes = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!s.conn) {
                for (size_t j = i; j < entries.size(); ++j)
                    releaseReservation(s, entries[j].data.size(), kDefaultStreamBudgetKey, id);
                return;
            }
            enqueueReservedData(sock, std::move(entries[i].data), id, kDefaultStreamBudgetKey,
                                entries[i].tag);
        }
    }

    static void discardQueuedWrites(Self* sock, int64_t streamID) {
        S& s = *sock->state_;
        auto it = s.queuedWritesByStream.find(streamID);
        if (it == s.queuedWritesByStream.end()) return;
        uint64_t bytes = 0, count = 0;
        for (const auto& w : it->second) {
            uint64_t r = w.remainingLength();
            bytes = r > UINT64_MAX - bytes ? UINT64_MAX : bytes + r;
            ++count;
        }
        s.queuedWritesByStream.erase(it);
        int64_t key = budgetStreamIDForStreamID(sock, streamID);
        if (!s.budget.consumeLength(bytes, key))
            QLOG(QVLogLevelTrace, "Stream %lld queued-write accounting was inconsistent",
                 static_cast<long long>(streamID));
        if (!s.budget.releaseWriteCount(count, key))
            QLOG(QVLogLevelTrace, "Stream %lld queued-write count was inconsistent",
                 static_cast<long long>(streamID));
    }

    // false when the connection was closed.
    static bool drainQueuedWrites(Self* sock, int64_t streamID) {
        S& s = *sock->state_;
        if (!s.conn || streamID < 0) return true;
        int64_t key = budgetStreamIDForStreamID(sock, streamID);
        uint8_t buffer[kPacketSize];
        while (s.conn) {
            auto it = s.queuedWritesByStream.find(streamID);
            if (it == s.queuedWritesByStream.end() || it->second.empty()) break;
            QVQUICQueuedWrite& write = it->second.front();
            QVQUICChunk chunk = write.currentChunk();
            if (!chunk) {
                it->second.pop_front();
                if (!s.budget.releaseWriteCount(1, key))
                    QLOG(QVLogLevelTrace, "Stream %lld queued-write count was inconsistent",
                         static_cast<long long>(streamID));
                continue;
            }
            uint64_t chunkOffset = write.currentChunkOffset();
            ngtcp2_vec vec{const_cast<uint8_t*>(chunk->data()) + chunkOffset,
                           chunk->size() - chunkOffset};
            ngtcp2_ssize taken = -1;
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(s.conn, nullptr, &pi, buffer, sizeof(buffer),
                                                       &taken, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                                       streamID, &vec, 1, monotonicNanoseconds());
            if (taken > 0) {
                auto took = static_cast<uint64_t>(taken);
                if (took > vec.len) {
                    QLOG(QVLogLevelFatal, "ngtcp2 consumed more stream data than provided");
                    disconnectOnQueue(
                        sock, quicError(-10, "QUIC consumed an invalid amount of stream data"),
                        true);
                    return false;
                }
                uint64_t offset = s.nextWriteOffsetByStream.count(streamID)
                                      ? s.nextWriteOffsetByStream[streamID]
                                      : 0;
                if (took > UINT64_MAX - offset) {
                    disconnectOnQueue(sock, quicError(-10, "QUIC stream offset overflow"), true);
                    return false;
                }
                if (!s.pendingStreamData.addStorage(chunk, chunkOffset, streamID, offset, took)) {
                    disconnectOnQueue(
                        sock, quicError(-9, "QUIC pending segment count exceeded its limit"), true);
                    return false;
                }
                s.nextWriteOffsetByStream[streamID] = offset + took;
                write.consumeLength(took);
            }
            if (n < 0) {
                int code = static_cast<int>(n);
                if (code == NGTCP2_ERR_STREAM_NOT_FOUND || code == NGTCP2_ERR_STREAM_SHUT_WR) {
                    QLOG(QVLogLevelWarning, "Stream %lld is unavailable for writing: %s",
                         static_cast<long long>(streamID), libraryErrorName(code).c_str());
                    discardQueuedWrites(sock, streamID);
                    s.streamsPendingFIN.erase(streamID);
                    return true;
                }
                if (code == NGTCP2_ERR_WRITE_MORE) {
                    QLOG(QVLogLevelFatal, "Unexpected NGTCP2_ERR_WRITE_MORE without MORE flag");
                    disconnectOnQueue(sock, quicError(-10, "Unexpected QUIC partial-write state"),
                                      true);
                    return false;
                }
                if (code == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    QLOG(QVLogLevelVerbose, "Stream %lld data blocked",
                         static_cast<long long>(streamID));
                    return true;
                }
                QLOG(QVLogLevelFatal, "ngtcp2_conn_writev_stream: %s",
                     libraryErrorName(code).c_str());
                recordLibraryError(s, code);
                closeWithLibraryError(sock, code, "Failed to submit QUIC stream data");
                return false;
            }
            if (n == 0) return true;
            if (!clientSendPacket(sock, buffer, static_cast<size_t>(n))) {
                QLOG(QVLogLevelWarning, "Failed to send QUIC stream packet");
                return true;
            }
            if (!write.hasRemainingData()) {
                int64_t tag = write.tag();
                it->second.pop_front();
                if (!s.budget.releaseWriteCount(1, key))
                    QLOG(QVLogLevelTrace, "Stream %lld completed-write count was inconsistent",
                         static_cast<long long>(streamID));
                if (tag >= 0 && answers(sock, QVQUICRawSocketCallbackDidWriteTag)) {
                    deliverWithGeneration(
                        sock, currentGeneration(s),
                        [tag](QVQUICRawSocketDelegate& d, Self* me) { d.didWriteTag(tag, me); });
                }
            }
        }
        if (!s.conn) return false;
        auto it = s.queuedWritesByStream.find(streamID);
        if (it != s.queuedWritesByStream.end() && it->second.empty())
            s.queuedWritesByStream.erase(it);
        if (!s.queuedWritesByStream.count(streamID)) sendPendingFIN(sock, streamID);
        return s.conn != nullptr;
    }

    static void drainAllQueuedWrites(Self* sock) {
        S& s = *sock->state_;
        std::vector<int64_t> ids;
        for (const auto& [id, _] : s.queuedWritesByStream) ids.push_back(id);
        for (int64_t id : ids)
            if (!drainQueuedWrites(sock, id)) return;
        std::vector<int64_t> fins(s.streamsPendingFIN.begin(), s.streamsPendingFIN.end());
        for (int64_t id : fins) {
            if (!s.conn) return;
            if (!s.queuedWritesByStream.count(id)) sendPendingFIN(sock, id);
        }
    }

    static void sendPendingFIN(Self* sock, int64_t streamID) {
        S& s = *sock->state_;
        if (!s.conn || !s.streamsPendingFIN.count(streamID)) return;
        if (s.queuedWritesByStream.count(streamID)) return;
        uint8_t buffer[kPacketSize];
        ngtcp2_ssize taken = -1;
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(s.conn, nullptr, &pi, buffer, sizeof(buffer),
                                                   &taken, NGTCP2_WRITE_STREAM_FLAG_FIN, streamID,
                                                   nullptr, 0, monotonicNanoseconds());
        if (n > 0) {
            clientSendPacket(sock, buffer, static_cast<size_t>(n));
            if (taken == 0) s.streamsPendingFIN.erase(streamID);
            return;
        }
        if (n == 0 || n == NGTCP2_ERR_STREAM_DATA_BLOCKED) return;
        s.streamsPendingFIN.erase(streamID);
        if (n != NGTCP2_ERR_STREAM_NOT_FOUND && n != NGTCP2_ERR_STREAM_SHUT_WR)
            QLOG(QVLogLevelWarning, "closeStreamWithFIN writev: %s",
                 libraryErrorName(static_cast<int>(n)).c_str());
    }

    static void releaseStateForClosedStreamID(Self* sock, int64_t streamID) {
        S& s = *sock->state_;
        s.pendingStreamData.removeStreamID(streamID);
        s.nextWriteOffsetByStream.erase(streamID);
        s.queuedWritesByStream.erase(streamID);
        s.streamsPendingFIN.erase(streamID);
        s.budget.removeStreamID(budgetStreamIDForStreamID(sock, streamID));
    }

    // ---- Stream reads -----------------------------------------------------

    // Returns receive credit once data has left the socket's hands; the
    // window update goes out with the next send (`flushCredit`).
    static void extendCredit(S& s, int64_t streamID, uint64_t length) {
        if (!s.conn || length == 0 || streamID < 0) return;
        ngtcp2_conn_extend_max_stream_offset(s.conn, streamID, length);
        ngtcp2_conn_extend_max_offset(s.conn, length);
        s.creditPending = true;
    }

    // Sends the window updates of returned credit at once: a sender blocked
    // on flow control sends nothing that would make us send otherwise.
    static void flushCredit(Self* sock) {
        S& s = *sock->state_;
        if (!s.creditPending) return;
        s.creditPending = false;
        sendDataOnQueue(sock);
    }

    static void receivedStreamData(Self* sock, int64_t streamID, std::vector<uint8_t> data,
                                   bool fin) {
        S& s = *sock->state_;
        HolderPtr holder = s.context ? s.context->stateHolder : nullptr;
        if (streamID == sock->streamID()) {
            handleReceivedData(sock, std::move(data), fin);
            return;
        }
        uint32_t mask = sock->delegate() ? sock->delegate()->respondsTo() : 0;
        bool wantsData = (mask & QVQUICRawSocketCallbackDidReceiveStreamData) && !data.empty();
        bool wantsFIN = (mask & QVQUICRawSocketCallbackDidReceiveStreamFIN) && fin;
        extendCredit(s, streamID, data.size());
        if (!wantsData && !wantsFIN) return;
        deliverWithHolder(sock, holder,
                          [streamID, wantsData, wantsFIN, data = std::move(data)](
                              QVQUICRawSocketDelegate& d, Self* me) mutable {
                              if (wantsData) d.didReceiveStreamData(std::move(data), streamID, me);
                              if (wantsFIN) d.didReceiveStreamFINForStreamID(streamID, me);
                          });
    }

    static void handleReceivedData(Self* sock, std::vector<uint8_t> data, bool fin) {
        S& s = *sock->state_;
        int64_t id = sock->streamID();
        QLOG(QVLogLevelTuning, "QUIC stream data received %s", "");
        uint32_t mask = sock->delegate() ? sock->delegate()->respondsTo() : 0;
        bool takesData = (mask & QVQUICRawSocketCallbackDidReceiveStreamData) != 0;
        bool wantsData = takesData && !data.empty();
        bool wantsFIN = (mask & QVQUICRawSocketCallbackDidReceiveStreamFIN) && fin;
        if (wantsData || wantsFIN) {
            extendCredit(s, id, wantsData ? data.size() : 0);
            std::vector<uint8_t> copy = wantsData ? data : std::vector<uint8_t>{};
            deliverWithGeneration(sock, currentGeneration(s),
                                  [id, wantsData, wantsFIN, copy = std::move(copy)](
                                      QVQUICRawSocketDelegate& d, Self* me) mutable {
                                      if (wantsData)
                                          d.didReceiveStreamData(std::move(copy), id, me);
                                      if (wantsFIN) d.didReceiveStreamFINForStreamID(id, me);
                                  });
        }
        if (!data.empty() && !takesData) {
            if (!appendReadData(sock, data)) return;
            checkReadComplete(sock);
        }
        if (fin) {
            if (!s.readBuffer.empty()) {
                auto all = std::move(s.readBuffer);
                s.readBuffer.clear();
                extendCredit(s, id, all.size());
                deliverRead(sock, std::move(all));
            }
            clearReadRequest(s);
        }
    }

    static bool appendReadData(Self* sock, const std::vector<uint8_t>& data) {
        S& s = *sock->state_;
        if (data.empty()) return true;
        if (data.size() > kReadBufferLimit ||
            s.readBuffer.size() + data.size() > kReadBufferLimit) {
            QVError error = quicError(-10, "QUIC read buffer exceeded its limit");
            QLOG(QVLogLevelWarning, "QUIC error: %s", summary(error).c_str());
            disconnectOnQueue(sock, error, true);
            return false;
        }
        s.readBuffer.insert(s.readBuffer.end(), data.begin(), data.end());
        return true;
    }

    static void clearReadRequest(S& s) {
        s.isReading = false;
        s.readType = 0;
        s.readLength = 0;
        s.readTerminator.clear();
    }

    static void deliverRead(Self* sock, std::vector<uint8_t> chunk) {
        deliverWithGeneration(
            sock, currentGeneration(*sock->state_),
            [chunk = std::move(chunk)](QVQUICRawSocketDelegate& d, Self* me) mutable {
                d.didReadData(std::move(chunk), me);
            });
    }

    static void checkReadComplete(Self* sock) {
        S& s = *sock->state_;
        if (!s.isReading || s.readBuffer.empty()) return;
        size_t take = 0;
        switch (s.readType) {
            case 0:
                take = s.readBuffer.size();
                break;
            case 1:
                if (s.readBuffer.size() < static_cast<uint64_t>(s.readLength)) return;
                take = static_cast<size_t>(s.readLength);
                break;
            case 2: {
                if (s.readTerminator.empty()) return;
                auto at = std::search(s.readBuffer.begin(), s.readBuffer.end(),
                                      s.readTerminator.begin(), s.readTerminator.end());
                if (at == s.readBuffer.end()) return;
                take = static_cast<size_t>(at - s.readBuffer.begin()) + s.readTerminator.size();
                break;
            }
            case 3:
                take = std::min<size_t>(static_cast<size_t>(s.readLength), s.readBuffer.size());
                break;
            default:
                return;
        }
        if (take == 0) return;
        std::vector<uint8_t> chunk(s.readBuffer.begin(), s.readBuffer.begin() + take);
        s.readBuffer.erase(s.readBuffer.begin(), s.readBuffer.begin() + take);
        clearReadRequest(s);
        extendCredit(s, sock->streamID(), chunk.size());
        deliverRead(sock, std::move(chunk));
    }

    // ---- Packet input and the timer ------------------------------------

    static void receiveDatagram(Self* sock, QVUDPSocketProtocol* from, std::vector<uint8_t> data) {
        S& s = *sock->state_;
        if (from != s.udpSocket.get() || !s.conn) return;
        if (sock->enableObfuscation()) {
            std::vector<uint8_t> key = sock->obfsKey();
            if (!key.empty()) {
                auto plain = QVSalamanderObfuscation::deobfuscatePayload(
                    std::span<const uint8_t>(data), std::span<const uint8_t>(key));
                if (!plain) return;
                data = std::move(*plain);
            }
        }
        ngtcp2_pkt_info pi{};
        int rc = ngtcp2_conn_read_pkt(s.conn, ngtcp2_conn_get_path(s.conn), &pi, data.data(),
                                      data.size(), monotonicNanoseconds());
        if (rc == 0) {
            sendDataOnQueue(sock);
            return;
        }
        if (rc == NGTCP2_ERR_CRYPTO)
            ngtcp2_ccerr_set_tls_alert(&s.lastError, ngtcp2_conn_get_tls_alert(s.conn), nullptr, 0);
        else
            recordLibraryError(s, rc);
        QLOG(QVLogLevelWarning, "ngtcp2_conn_read_pkt for %s:%ld: %s", bounded(sock->host_).c_str(),
             static_cast<long>(sock->port_), libraryErrorName(rc).c_str());
        QVError error = quicError(rc, "QUIC packet error: " + libraryErrorName(rc));
        // Draining means the server closed the connection; when it closed
        // with an application error, that code is what the owner needs to
        // know (H3_NO_ERROR versus a refusal, say), not the library's state.
        // Transport error codes stay behind the library's code: they would
        // read as application codes in the same domain.
        if (rc == NGTCP2_ERR_DRAINING) {
            const ngtcp2_ccerr* received = ngtcp2_conn_get_ccerr(s.conn);
            if (received && received->type == NGTCP2_CCERR_TYPE_APPLICATION)
                error.code = static_cast<int64_t>(received->error_code);
        }
        failAttemptOrClose(sock, error, rc);
    }

    // Before confirmation a failure moves to the next candidate; after it,
    // the connection closes.
    static void failAttemptOrClose(Self* sock, const QVError& error, int code) {
        S& s = *sock->state_;
        if (s.context && s.context->handshakeConfirmed)
            disconnectOnQueue(sock, error, !isNoCloseCode(code));
        else
            retryCandidateAfterError(sock, error);
    }

    static void startTimer(Self* sock) {
        S& s = *sock->state_;
        if (s.timer) return;
        s.timer = qv::dispatch::TimerSource::create(sock->queue_);
        s.timer->setTimer(std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                          std::chrono::milliseconds(10));
        std::weak_ptr<Self> weak = sock->weak_from_this();
        s.timer->setEventHandler([weak] {
            if (auto strong = weak.lock()) handleTimeout(strong.get());
        });
        s.timer->resume();
    }

    static void stopTimer(S& s) {
        if (!s.timer) return;
        s.timer->cancel();
        s.timer.reset();
    }

    static void handleTimeout(Self* sock) {
        S& s = *sock->state_;
        if (!s.conn || sock->isClosed()) return;
        uint64_t now = monotonicNanoseconds();
        bool confirmed = s.context && s.context->handshakeConfirmed;
        if (s.candidateIndex != kNoCandidate &&
            s.candidateIndex + 1 < s.resolvedCandidates.size() && s.candidateStartedAt != 0 &&
            !confirmed && now - s.candidateStartedAt >= kRaceNanoseconds) {
            std::string who = s.resolvedCandidates[s.candidateIndex].numericHost();
            if (who.empty()) who = sock->host_;
            QVError error = quicError(60, "QUIC handshake timed out for " + who);
            QLOG(QVLogLevelWarning, "QUIC error: %s", summary(error).c_str());
            retryCandidateAfterError(sock, error);
            return;
        }
        if (ngtcp2_conn_get_expiry(s.conn) > now) return;
        int rc = ngtcp2_conn_handle_expiry(s.conn, now);
        if (rc == 0) {
            sendDataOnQueue(sock);
            return;
        }
        QLOG(QVLogLevelWarning, "ngtcp2_conn_handle_expiry: %s", libraryErrorName(rc).c_str());
        recordLibraryError(s, rc);
        failAttemptOrClose(sock, quicError(rc, "QUIC timeout"), rc);
    }

    // ---- Closing ----------------------------------------------------------

    static void disconnectOnQueue(Self* sock, std::optional<QVError> error,
                                  bool sendConnectionClose) {
        S& s = *sock->state_;
        if (sock->isClosed() && !s.context) {
            scheduleDisconnectNotification(sock, error, currentGeneration(s));
            return;
        }
        if (sendConnectionClose && s.conn) {
            int64_t id = sock->streamID();
            if (id >= 0) ngtcp2_conn_shutdown_stream(s.conn, 0, id, 0);
            uint8_t buffer[kPacketSize];
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
                s.conn, nullptr, &pi, buffer, sizeof(buffer), &s.lastError, monotonicNanoseconds());
            if (n < 0) {
                QLOG(QVLogLevelWarning, "Failed to write CONNECTION_CLOSE: %s",
                     libraryErrorName(static_cast<int>(n)).c_str());
            } else if (n > 0 && clientSendPacket(sock, buffer, static_cast<size_t>(n))) {
                if (auto direct = std::dynamic_pointer_cast<QVGCDUDPSocket>(s.udpSocket)) {
                    s.udpSocket.reset();
                    direct->setDelegate({});
                    direct->disconnectAfterSending();
                    sock->queue_->after(std::chrono::seconds(1),
                                        [direct] { direct->disconnect(); });
                }
            }
        }
        cleanupResources(sock);
        sock->setConnectedAndReady(false);
        sock->setClosed(true);
        scheduleDisconnectNotification(sock, error, currentGeneration(s));
    }

    static void cleanupAttemptResources(Self* sock) {
        S& s = *sock->state_;
        invalidateStateHolder(s);
        if (s.conn) ngtcp2_conn_del(s.conn);
        s.conn = nullptr;
        freeTLS(s);
        if (s.context) {
            s.context->conn = nullptr;
            s.context->defaultStreamID = -1;
            s.context->handshakeConfirmed = false;
            s.context->nextDatagramID = 0;
        }
        if (s.udpSocket) {
            s.udpSocket->setDelegate({});
            s.udpSocket->disconnect();
            s.udpSocket.reset();
        }
        sock->setStreamID(-1);
        sock->setConnectedAndReady(false);
        s.candidateStartedAt = 0;
        ngtcp2_ccerr_default(&s.lastError);
        s.pendingStreamData.removeAllData();
        s.nextWriteOffsetByStream.clear();
        s.queuedWritesByStream.clear();
        s.streamsPendingFIN.clear();
        s.budget.removeAllExceptStreamID(kDefaultStreamBudgetKey);
    }

    static void cleanupResources(Self* sock) {
        S& s = *sock->state_;
        stopTimer(s);
        cleanupAttemptResources(sock);
        if (s.context) {
            s.context->queue.reset();
            s.context->delegateQueue.reset();
            s.connRef.user_data = nullptr;
            delete s.context;
            s.context = nullptr;
        }
        s.writeBuffer.clear();
        s.writeBufferBytes = 0;
        s.budget.removeAllBytes();
        s.readBuffer.clear();
        clearReadRequest(s);
    }
};

using A = QVQUICRawSocketAccess;

// ---- QVQUICResolvedCandidate ----------------------------------------------

int QVQUICResolvedCandidate::family() const { return familyOf(socketAddress_); }

// ---- Creation ----------------------------------------------------------------

QVQUICRawSocket::QVQUICRawSocket(const std::string& host, int64_t port, const std::string& peerName,
                                 bool skipVerify, const std::vector<std::string>& alpns)
    : host_(host),
      port_(port),
      queue_(QVQueueManager::getNewSerialQueue()),
      delegateQueue_(QVQueueManager::getNewSerialQueue()),
      peerName_(peerName.empty() ? host : peerName),
      alpns_(alpns.empty() ? std::vector<std::string>{"h3"} : alpns),
      skipVerify_(skipVerify),
      state_(std::make_unique<State>(this)) {
    ngtcp2_ccerr_default(&state_->lastError);
    auto* ctx = new QVQUICConnectionContext();
    ctx->queue = queue_;
    ctx->delegateQueue = delegateQueue_;
    state_->context = ctx;
    state_->connRef.get_conn = [](ngtcp2_crypto_conn_ref* ref) -> ngtcp2_conn* {
        auto* c = static_cast<QVQUICConnectionContext*>(ref->user_data);
        return c ? c->conn : nullptr;
    };
    state_->connRef.user_data = ctx;
}

std::shared_ptr<QVQUICRawSocket> QVQUICRawSocket::create(const std::string& host, int64_t port,
                                                         const std::string& peerName,
                                                         bool skipVerify,
                                                         const std::vector<std::string>& alpns) {
    return std::shared_ptr<QVQUICRawSocket>(
        new QVQUICRawSocket(host, port, peerName, skipVerify, alpns));
}

std::shared_ptr<QVQUICRawSocket> QVQUICRawSocket::create(const std::string& host, int64_t port,
                                                         const std::string& peerName,
                                                         bool skipVerify) {
    return create(host, port, peerName, skipVerify, {});
}

std::shared_ptr<QVQUICRawSocket> QVQUICRawSocket::create(const std::string& host, int64_t port,
                                                         const std::string& peerName) {
    return create(host, port, peerName, false, {});
}

QVQUICRawSocket::~QVQUICRawSocket() {
    QVUtils::runBlockInQueue(queue_, [this] {
        State& s = *state_;
        A::stopTimer(s);
        if (s.conn) ngtcp2_conn_del(s.conn);
        s.conn = nullptr;
        A::freeTLS(s);
        if (s.udpSocket) {
            s.udpSocket->setDelegate({});
            s.udpSocket->disconnect();
            s.udpSocket.reset();
        }
        delete s.context;
        s.context = nullptr;
    });
}

// ---- Options ---------------------------------------------------------------

#define QV_FIELD_GET(type, name, field)     \
    type QVQUICRawSocket::name() const {    \
        std::lock_guard lock(fieldsMutex_); \
        return field;                       \
    }
#define QV_FIELD_SET(type, name, field)      \
    void QVQUICRawSocket::name(type value) { \
        std::lock_guard lock(fieldsMutex_);  \
        field = std::move(value);            \
    }

QV_FIELD_GET(std::shared_ptr<QVQUICRawSocketDelegate>, delegate, delegate_.lock())
QV_FIELD_SET(std::weak_ptr<QVQUICRawSocketDelegate>, setDelegate, delegate_)
QV_FIELD_GET(std::vector<std::string>, alpns, alpns_)
QV_FIELD_SET(std::vector<std::string>, setAlpns, alpns_)
QV_FIELD_GET(std::vector<uint8_t>, obfsKey, obfsKey_)
QV_FIELD_SET(std::vector<uint8_t>, setObfsKey, obfsKey_)
QV_FIELD_GET(bool, enableObfuscation, enableObfuscation_)
QV_FIELD_SET(bool, setEnableObfuscation, enableObfuscation_)
QV_FIELD_GET(double, keepAliveInterval, keepAliveInterval_)
QV_FIELD_SET(double, setKeepAliveInterval, keepAliveInterval_)
QV_FIELD_GET(std::string, certFingerprint, certFingerprint_)
QV_FIELD_SET(std::string, setCertFingerprint, certFingerprint_)
QV_FIELD_GET(std::shared_ptr<QVAdapterFactoryProtocol>, underlyingProxyFactory,
             underlyingProxyFactory_)
QV_FIELD_SET(std::shared_ptr<QVAdapterFactoryProtocol>, setUnderlyingProxyFactory,
             underlyingProxyFactory_)
QV_FIELD_GET(bool, skipVerify, skipVerify_)
QV_FIELD_SET(bool, setSkipVerify, skipVerify_)
QV_FIELD_GET(bool, autoOpenDefaultStream, autoOpenDefaultStream_)
QV_FIELD_GET(std::string, peerName, peerName_)
QV_FIELD_GET(bool, isConnected, isConnected_)
QV_FIELD_GET(bool, isClosed, isClosed_)
QV_FIELD_GET(bool, isReady, isReady_)
QV_FIELD_GET(int64_t, streamID, streamID_)

void QVQUICRawSocket::setClosed(bool closed) {
    std::lock_guard lock(fieldsMutex_);
    isClosed_ = closed;
}

void QVQUICRawSocket::setConnectedAndReady(bool value) {
    std::lock_guard lock(fieldsMutex_);
    isConnected_ = value;
    isReady_ = value;
}

void QVQUICRawSocket::setStreamID(int64_t id) {
    std::lock_guard lock(fieldsMutex_);
    streamID_ = id;
}

void QVQUICRawSocket::setAutoOpenDefaultStream(bool autoOpen) {
    {
        std::lock_guard lock(fieldsMutex_);
        autoOpenDefaultStream_ = autoOpen;
    }
    A::onQueue(this, [autoOpen](QVQUICRawSocket* me) {
        if (me->state_->context) me->state_->context->autoOpenDefaultStream = autoOpen;
    });
}

// ---- Connection ------------------------------------------------------------

void QVQUICRawSocket::connect() {
    A::onQueue(this, [](QVQUICRawSocket* me) { A::connectOnQueue(me); });
}

void QVQUICRawSocket::disconnect() {
    // Held until the close is out: an owner may let go of the socket right
    // after asking, and the server would otherwise keep the connection until
    // its idle time-out.
    auto self = shared_from_this();
    queue_->async([self] { A::disconnectOnQueue(self.get(), std::nullopt, true); });
}

void QVQUICRawSocket::forceDisconnect() {
    A::onQueue(this, [](QVQUICRawSocket* me) { A::disconnectOnQueue(me, std::nullopt, false); });
}

bool QVQUICRawSocket::isHandshakeCompleted() {
    bool result = false;
    QVUtils::runBlockInQueue(queue_, [&] { result = isConnected(); });
    return result;
}

std::optional<std::vector<uint8_t>> QVQUICRawSocket::exportKeyingMaterialWithLabel(
    std::span<const uint8_t> label, std::span<const uint8_t> context, int64_t length) {
    // TLS 1.3 exporters yield at most 255 hash lengths; anything longer than
    // this is refused before a buffer is made.
    if (length <= 0 || label.empty() || length > 16384) return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    QVUtils::runBlockInQueue(queue_, [&] {
        if (!state_->ssl || !isConnected()) return;
        std::vector<uint8_t> out(static_cast<size_t>(length), 0);
        int rc = gnutls_prf_rfc5705(
            state_->ssl, label.size(), reinterpret_cast<const char*>(label.data()), context.size(),
            context.empty() ? nullptr : reinterpret_cast<const char*>(context.data()), out.size(),
            reinterpret_cast<char*>(out.data()));
        if (rc == 0) result = std::move(out);
    });
    return result;
}

// ---- Default stream ----------------------------------------------------------

void QVQUICRawSocket::write(std::span<const uint8_t> data, int64_t tag) {
    State& s = *state_;
    if (data.empty()) {
        if (!s.budget.reserveLength(0, kDefaultStreamBudgetKey)) {
            A::scheduleOverflowClose(this, "QUIC writes exceeded the pending-write count limit");
            return;
        }
        uint64_t generation = A::currentGeneration(s);
        auto delegate = this->delegate();
        auto strong = shared_from_this();
        delegateQueue_->async([strong, generation, delegate, tag] {
            State& st = *strong->state_;
            if (delegate && A::isGenerationCurrent(st, generation) &&
                strong->delegate().get() == delegate.get()) {
                delegate->didWriteData(nullptr, strong.get());
                if (delegate->respondsTo() & QVQUICRawSocketCallbackDidWriteTag)
                    delegate->didWriteTag(tag, strong.get());
            }
            st.budget.consumeLength(0, kDefaultStreamBudgetKey);
            st.budget.releaseWriteCount(1, kDefaultStreamBudgetKey);
        });
        return;
    }
    if (!s.budget.reserveLength(data.size(), kDefaultStreamBudgetKey)) {
        A::scheduleOverflowClose(this,
                                 "QUIC default-stream writes exceeded the pending-data limit");
        return;
    }
    std::vector<uint8_t> copy(data.begin(), data.end());
    A::onQueue(this, [copy = std::move(copy), tag](QVQUICRawSocket* me) mutable {
        State& st = *me->state_;
        if (me->isClosed() || !st.context) {
            A::releaseReservation(st, copy.size(), kDefaultStreamBudgetKey, me->streamID());
            return;
        }
        if (!me->isConnected() || me->streamID() < 0) {
            st.writeBufferBytes += copy.size();
            st.writeBuffer.push_back({std::move(copy), tag});
            return;
        }
        if (st.conn) {
            A::enqueueReservedData(me, std::move(copy), me->streamID(), kDefaultStreamBudgetKey,
                                   tag);
            return;
        }
        A::releaseReservation(st, copy.size(), kDefaultStreamBudgetKey, me->streamID());
    });
}

void QVQUICRawSocket::writeData(std::span<const uint8_t> data) { write(data, -1); }

namespace {
constexpr int64_t kMaximumReadLength = 16777216;
}

void QVQUICRawSocket::readData() {
    A::onQueue(this, [](QVQUICRawSocket* me) {
        State& s = *me->state_;
        s.readType = 0;
        s.readLength = 0;
        s.readTerminator.clear();
        s.isReading = true;
        A::checkReadComplete(me);
        A::flushCredit(me);
    });
}

void QVQUICRawSocket::readDataToLength(int64_t length) {
    if (length < 1 || length > kMaximumReadLength) {
        QLOG(QVLogLevelTrace, "Ignoring invalid QUIC read length: %ld", static_cast<long>(length));
        return;
    }
    A::onQueue(this, [length](QVQUICRawSocket* me) {
        State& s = *me->state_;
        s.readType = 1;
        s.readLength = length;
        s.readTerminator.clear();
        s.isReading = true;
        A::checkReadComplete(me);
        A::flushCredit(me);
    });
}

void QVQUICRawSocket::readDataToData(std::span<const uint8_t> terminator) {
    if (terminator.empty() || terminator.size() > static_cast<size_t>(kMaximumReadLength)) {
        QLOG(QVLogLevelTrace, "Ignoring invalid QUIC read terminator");
        return;
    }
    std::vector<uint8_t> copy(terminator.begin(), terminator.end());
    A::onQueue(this, [copy = std::move(copy)](QVQUICRawSocket* me) mutable {
        State& s = *me->state_;
        s.readType = 2;
        s.readLength = 0;
        s.readTerminator = std::move(copy);
        s.isReading = true;
        A::checkReadComplete(me);
        A::flushCredit(me);
    });
}

void QVQUICRawSocket::readDataToMaxLength(int64_t length) {
    if (length < 1 || length > kMaximumReadLength) {
        QLOG(QVLogLevelTrace, "Ignoring invalid QUIC maximum read length: %ld",
             static_cast<long>(length));
        return;
    }
    A::onQueue(this, [length](QVQUICRawSocket* me) {
        State& s = *me->state_;
        s.readType = 3;
        s.readLength = length;
        s.readTerminator.clear();
        s.isReading = true;
        A::checkReadComplete(me);
        A::flushCredit(me);
    });
}

// ---- Further streams ---------------------------------------------------------

int64_t QVQUICRawSocket::openBidirectionalStream() {
    int64_t id = -1;
    QVUtils::runBlockInQueue(queue_, [&] {
        State& s = *state_;
        if (!s.conn || !isConnected()) return;
        int rc = ngtcp2_conn_open_bidi_stream(s.conn, &id, s.context);
        if (rc != 0) {
            QLOG(QVLogLevelWarning, "Failed to open bidi stream: %s", libraryErrorName(rc).c_str());
            id = -1;
            return;
        }
        A::sendDataOnQueue(this);
    });
    return id;
}

int64_t QVQUICRawSocket::openUnidirectionalStream() {
    int64_t id = -1;
    QVUtils::runBlockInQueue(queue_, [&] {
        State& s = *state_;
        if (!s.conn || !isConnected()) return;
        int rc = ngtcp2_conn_open_uni_stream(s.conn, &id, s.context);
        if (rc != 0) {
            QLOG(QVLogLevelWarning, "Failed to open uni stream: %s", libraryErrorName(rc).c_str());
            id = -1;
            return;
        }
        A::sendDataOnQueue(this);
    });
    return id;
}

void QVQUICRawSocket::writeData(std::span<const uint8_t> data, int64_t streamID, int64_t tag) {
    if (data.empty() || streamID < 0) return;
    State& s = *state_;
    int64_t key = streamID == this->streamID() ? kDefaultStreamBudgetKey : streamID;
    if (!s.budget.reserveLength(data.size(), key)) {
        A::scheduleOverflowClose(this, "QUIC stream writes exceeded the pending-data limit");
        return;
    }
    std::vector<uint8_t> copy(data.begin(), data.end());
    A::onQueue(this, [copy = std::move(copy), streamID, key, tag](QVQUICRawSocket* me) mutable {
        State& st = *me->state_;
        if (!me->isClosed() && st.context && st.conn && me->isConnected()) {
            A::enqueueReservedData(me, std::move(copy), streamID, key, tag);
            return;
        }
        A::releaseReservation(st, copy.size(), key, streamID);
    });
}

void QVQUICRawSocket::closeStreamID(int64_t streamID) {
    QVUtils::runBlockInQueue(queue_, [&] {
        State& s = *state_;
        if (!s.conn || streamID < 0) return;
        ngtcp2_conn_shutdown_stream(s.conn, 0, streamID, 0);
        A::sendDataOnQueue(this);
    });
}

void QVQUICRawSocket::closeStreamWithFIN(int64_t streamID) {
    A::onQueue(this, [streamID](QVQUICRawSocket* me) {
        State& s = *me->state_;
        if (!s.conn || !me->isConnected() || streamID < 0) return;
        s.streamsPendingFIN.insert(streamID);
        A::drainQueuedWrites(me, streamID);
    });
}

// ---- Datagrams -------------------------------------------------------------

uint64_t QVQUICRawSocket::maxDatagramPayloadLength() {
    uint64_t result = 0;
    if (!queue_) return 0;
    QVUtils::runBlockInQueue(queue_, [&] {
        State& s = *state_;
        if (!s.conn) return;
        uint64_t path =
            std::min<uint64_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(s.conn), kPacketSize);
        const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(s.conn);
        uint64_t overhead = dcid ? dcid->datalen + 24 : 44;
        if (overhead >= path) return;
        result = path - overhead;
        if (const ngtcp2_transport_params* params =
                ngtcp2_conn_get_remote_transport_params(s.conn)) {
            if (params->max_datagram_frame_size < 4) {
                result = 0;
                return;
            }
            result = std::min<uint64_t>(result, params->max_datagram_frame_size - 3);
        }
    });
    return result;
}

uint64_t QVQUICRawSocket::sendDatagram(std::span<const uint8_t> datagram) {
    uint64_t result = 0;
    QVUtils::runBlockInQueue(queue_, [&] {
        State& s = *state_;
        if (!s.conn || datagram.empty() || !s.context) return;
        uint64_t id = s.context->nextDatagramID == 0 ? 1 : s.context->nextDatagramID;
        s.context->nextDatagramID = id + 1;
        uint8_t buffer[kPacketSize];
        ngtcp2_vec vec{const_cast<uint8_t*>(datagram.data()), datagram.size()};
        for (int attempt = 0; attempt < 2; ++attempt) {
            int accepted = 0;
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n = ngtcp2_conn_writev_datagram(
                s.conn, nullptr, &pi, buffer, sizeof(buffer), &accepted,
                NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &vec, 1, monotonicNanoseconds());
            if (n < 0) {
                QLOG(QVLogLevelWarning, "ngtcp2_conn_writev_datagram: %s",
                     libraryErrorName(static_cast<int>(n)).c_str());
                return;
            }
            if (accepted) {
                if (n == 0 || A::clientSendPacket(this, buffer, static_cast<size_t>(n)))
                    result = id;
                return;
            }
            if (n == 0) break;
            A::clientSendPacket(this, buffer, static_cast<size_t>(n));
        }
        QLOG(QVLogLevelTrace, "QUIC datagram %llu not accepted (len=%lu)",
             static_cast<unsigned long long>(id), static_cast<unsigned long>(datagram.size()));
    });
    return result;
}

// ---- Datagram socket callbacks ---------------------------------------------

void QVQUICRawSocket::qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol*, int64_t tag) {
    QLOG(QVLogLevelVerbose, "UDP send success: %ld", static_cast<long>(tag));
}

void QVQUICRawSocket::qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag,
                                                        const std::optional<QVError>& error) {
    // Re-queued, so that a datagram socket that reports from inside
    // `writeData` never tears the attempt down under a running send loop.
    A::onQueue(this, [socket, tag, error](QVQUICRawSocket* me) {
        State& s = *me->state_;
        if (socket != s.udpSocket.get()) return;
        QLOG(QVLogLevelWarning, "UDP send failed for %s:%ld tag=%ld error=%s",
             bounded(me->host_).c_str(), static_cast<long>(me->port_), static_cast<long>(tag),
             summary(error).c_str());
        if (!(s.context && s.context->handshakeConfirmed)) A::retryCandidateAfterError(me, error);
    });
}

void QVQUICRawSocket::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                 std::vector<uint8_t> data, const std::string&,
                                                 int64_t) {
    A::onQueue(this, [socket, data = std::move(data)](QVQUICRawSocket* me) mutable {
        A::receiveDatagram(me, socket, std::move(data));
    });
}

void QVQUICRawSocket::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                           const std::optional<QVError>& error) {
    A::onQueue(this, [socket, error](QVQUICRawSocket* me) {
        State& s = *me->state_;
        if (socket != s.udpSocket.get()) return;
        bool confirmed = s.context && s.context->handshakeConfirmed;
        if (!s.context || confirmed || me->isClosed())
            A::disconnectOnQueue(me, error, false);
        else
            A::retryCandidateAfterError(me, error);
    });
}

// ---- Helpers for tests and owners --------------------------------------------

void QVQUICRawSocket::setAddressLookupForTesting(QVQUICAddressLookup lookupFunction) {
    std::lock_guard lock(gLookupMutex);
    gLookup = std::move(lookupFunction);
}

std::vector<QVQUICResolvedCandidate> QVQUICRawSocket::_interleaveCandidatesByFamily(
    const std::vector<QVQUICResolvedCandidate>& candidates) {
    if (candidates.size() < 2) return candidates;
    std::vector<QVQUICResolvedCandidate> v4, v6;
    for (const auto& c : candidates) (c.family() == AF_INET6 ? v6 : v4).push_back(c);
    if (v4.empty() || v6.empty()) return candidates;
    bool has4 = QVSystemNetwork::IPv4Available();
    bool has6 = QVSystemNetwork::IPv6Available();
    std::vector<QVQUICResolvedCandidate> out;
    if (has4 != has6) {
        const auto& first = has4 ? v4 : v6;
        const auto& second = has4 ? v6 : v4;
        out = first;
        out.insert(out.end(), second.begin(), second.end());
        return out;
    }
    bool sixLeads = candidates.front().family() == AF_INET6;
    const auto& lead = sixLeads ? v6 : v4;
    const auto& other = sixLeads ? v4 : v6;
    for (size_t i = 0; i < std::max(lead.size(), other.size()); ++i) {
        if (i < lead.size()) out.push_back(lead[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

std::vector<QVQUICResolvedCandidate> QVQUICRawSocket::resolvedCandidates() {
    std::vector<QVQUICResolvedCandidate> out;
    QVUtils::runBlockInQueue(queue_, [&] { out = state_->resolvedCandidates; });
    return out;
}

uint64_t QVQUICRawSocket::candidateIndex() {
    uint64_t out = kNoCandidate;
    QVUtils::runBlockInQueue(queue_, [&] { out = state_->candidateIndex; });
    return out;
}

std::vector<uint8_t> QVQUICRawSocket::alpnWireList(const std::vector<std::string>& alpns) {
    std::vector<uint8_t> wire;
    for (const auto& name : alpns) {
        if (name.empty() || name.size() >= 256) continue;
        wire.push_back(static_cast<uint8_t>(name.size()));
        wire.insert(wire.end(), name.begin(), name.end());
    }
    if (wire.empty()) wire = {0x02, 'h', '3'};
    return wire;
}

bool QVQUICRawSocket::fingerprintMatches(const std::string& fingerprint,
                                         std::span<const uint8_t> der) {
    std::string pin = normalisedPin(fingerprint);
    if (pin.empty() || der.empty()) return false;
    return lowerHex(QVSSLUtils::SHA256(der)) == pin;
}

QVQUICRawSocket::SettingsSnapshot QVQUICRawSocket::settingsSnapshotForTesting() {
    SettingsSnapshot out;
    QVUtils::runBlockInQueue(queue_, [&] { out = state_->lastSettings; });
    return out;
}
