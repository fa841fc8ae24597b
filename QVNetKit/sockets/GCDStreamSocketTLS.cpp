// GCDStreamSocket: TLS in place over the engine's TLS session. The session
// never touches the descriptor: the socket reads ciphertext into it and
// sends what it produces, so the readiness bookkeeping stays with the
// socket's own reads and writes.

#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "GCDStreamSocket.h"
#include "GCDStreamSocketImpl.h"
#include "QVSSLUtils.h"
#include "TLSSession.h"

using namespace qv::detail;

namespace {

using Impl = GCDStreamSocket::Impl;
using Status = TLSSession::Status;

// Ciphertext taken from the descriptor per read, and plaintext encrypted per
// step of a write: several records at a time.
constexpr size_t kCiphertextReadSize = 65536;
constexpr size_t kPlaintextWriteStep = 65536;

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
    tls = TLSSession::create(isServer ? TLSSession::Side::Server : TLSSession::Side::Client);
    if (!tls) return fail("Error in SSLCreateContext");

    if (s.manuallyEvaluateTrust.value_or(false)) {
        if (isServer) return fail("Manual trust validation is not supported for server sockets");
        tls->setVerify(TLSSession::Verify::Manual);
    }
    if (s.peerName) {
        sslPeerName = *s.peerName;
        if (!isServer && !tls->setPeerName(sslPeerName))
            return fail("Error in SSLSetPeerDomainName");
    }
    if (s.certificatePin) {
        if (isServer) return fail("A certificate pin is not supported for server sockets");
        if (!tls->setCertificatePin(*s.certificatePin))
            return fail("Invalid value for the certificate pin: not a SHA-256 digest in hex");
    }
    if (s.certificateChainPEM) {
        if (!s.privateKeyPEM) return fail("Invalid value for kCFStreamSSLCertificates.");
        if (!tls->setIdentity(*s.certificateChainPEM, *s.privateKeyPEM))
            return fail("Error in SSLSetCertificate");
    }
    if (s.peerID && !isServer) tls->setResumptionKey(*s.peerID);
    if (s.protocolVersionMin && !tls->setProtocolVersions(*s.protocolVersionMin, 0))
        return fail("Error in SSLSetProtocolVersionMin");
    if (s.protocolVersionMax && !tls->setProtocolVersions(0, *s.protocolVersionMax))
        return fail("Error in SSLSetProtocolVersionMax");
    if (s.cipherSuites && !tls->setCipherSuites(*s.cipherSuites))
        return fail("Error in SSLSetEnabledCiphers");
    if (s.diffieHellmanParameters && isServer &&
        !tls->setDiffieHellmanParameters(*s.diffieHellmanParameters))
        return fail("Error in SSLSetDiffieHellmanParams");
    if (s.alpn && !tls->setALPN(*s.alpn)) return fail("Invalid value for GCDStreamSocketSSLALPN.");
    if (s.allowsAnyRoot) return fail("Security option unavailable - kCFStreamSSLAllowsAnyRoot");
    if (s.allowsExpiredRoots)
        return fail("Security option unavailable - kCFStreamSSLAllowsExpiredRoots");
    if (s.validatesCertificateChain)
        return fail("Security option unavailable - kCFStreamSSLValidatesCertificateChain");
    if (s.allowsExpiredCertificates)
        return fail("Security option unavailable - kCFStreamSSLAllowsExpiredCertificates");
    if (s.level) return fail("Security option unavailable - kCFStreamSSLLevel");

    // Bytes that arrived before the start already belong to the TLS stream.
    if (size_t n = preBuffer.availableBytes()) {
        tls->feed(std::span<const uint8_t>(preBuffer.readBuffer(), n));
        preBuffer.didRead(n);
    }
    if (flags & kStateReadEOF) tls->feedEndOfStream();
    sslErrCode = 0;
    lastSSLHandshakeError = 0;
    sslContinueHandshake();
}

bool GCDStreamSocket::Impl::handshaking() const { return tls && !(flags & kStateSecure); }

namespace {

// The platform's status for a step's outcome.
int32_t statusCode(const TLSSession& tls, Status status) {
    switch (status) {
        case Status::Done:
            return 0;
        case Status::WantInput:
            return GCDStreamSocketSSLWouldBlock;
        case Status::Trust:
            return GCDStreamSocketSSLPeerAuthCompleted;
        case Status::Closed:
            return GCDStreamSocketSSLClosedGraceful;
        case Status::Failed:
            break;
    }
    return static_cast<int32_t>(tls.error().code);
}

}  // namespace

void GCDStreamSocket::Impl::sslContinueHandshake() {
    if (!handshaking() || trustPending) return;
    for (;;) {
        Status status = tls->handshake();
        lastSSLHandshakeError = statusCode(*tls, status);
        std::optional<QVError> error;
        if (sslFlush(&error) == SSLFlush::Failed) return closeWithError(error);
        switch (status) {
            case Status::Done:
                flags &= ~(kStateTLSReadStarting | kStateTLSWriteStarting);
                flags |= kStateSecure;
                notify(
                    [](GCDStreamSocketDelegate& d, GCDStreamSocket* s) { d.socketDidSecure(s); });
                endCurrentRead();
                endCurrentWrite();
                maybeDequeueRead();
                maybeDequeueWrite();
                return;
            case Status::WantInput:
                if (sslFill()) continue;
                return;
            case Status::Trust:
                askForTrust();
                return;
            case Status::Closed:
                closeWithError(tlsError(GCDStreamSocketSSLClosedAbort,
                                        "the peer closed during the handshake"));
                return;
            case Status::Failed:
                closeWithError(tls->error());
                return;
        }
    }
}

void GCDStreamSocket::Impl::askForTrust() {
    if (tls->trustChain().empty()) {
        closeWithError(tlsError(GCDStreamSocketSSLPeerAuthCompleted, "missing peer trust"));
        return;
    }
    GCDStreamSocketTrust trust{tls->trustChain(), sslPeerName};
    int32_t index = stateIndex;
    auto weak = self;
    std::function<void(bool)> completion = [weak, index](bool shouldTrust) {
        if (auto s = weak.lock())
            s->impl_->post(
                [shouldTrust, index](Impl& d) { d.sslShouldTrustPeer(shouldTrust, index); });
    };
    auto d = delegate.lock();
    if (delegateQueue && d && d->implementsDidReceiveTrust()) {
        // Nothing moves until the answer: new bytes wait in the descriptor.
        trustPending = true;
        if (watcher()) watcher()->disarm(FDWatcher::Read);
        notify([trust, completion](GCDStreamSocketDelegate& dd, GCDStreamSocket* s) {
            dd.socketDidReceiveTrust(s, trust, completion);
        });
    } else {
        closeWithError(gcdOtherError(
            "GCDStreamSocketManuallyEvaluateTrust specified in tlsSettings, but delegate "
            "doesn't implement socket:shouldTrustPeer:"));
    }
}

void GCDStreamSocket::Impl::sslShouldTrustPeer(bool shouldTrust, int32_t index) {
    if (index != stateIndex || !trustPending) return;
    ++stateIndex;  // one answer only
    trustPending = false;
    if (shouldTrust) {
        tls->setTrustDecision(true);
        sslContinueHandshake();
    } else {
        closeWithError(tlsError(GCDStreamSocketSSLPeerBadCert, "peer certificate rejected"));
    }
}

bool GCDStreamSocket::Impl::sslFill() {
    if (tls->inputEnded()) return false;
    FDWatcher* w = watcher();
    if (w) w->willTry(FDWatcher::Read);
    ssize_t r = ::recv(connectedFD(), tls->inputSpace(kCiphertextReadSize), kCiphertextReadSize,
                       MSG_DONTWAIT);
    if (r > 0) {
        tls->commitInput(static_cast<size_t>(r));
        if (static_cast<size_t>(r) == kCiphertextReadSize && w) w->readFoundBytes();
        return true;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // Waiting for the network: an idle connection keeps no read buffer.
        tls->trim();
        if (w) w->arm(FDWatcher::Read);
        return false;
    }
    // The end of the stream, or a failure that ends it: the session tells a
    // close_notify before it from a cut.
    flags |= kStateReadEOF;
    tls->feedEndOfStream();
    return true;
}

GCDStreamSocket::Impl::SSLFlush GCDStreamSocket::Impl::sslFlush(std::optional<QVError>* error) {
    FDWatcher* w = watcher();
    while (tls->outputPending() > 0) {
        if (w) w->willTry(FDWatcher::Write);
        size_t length = tls->outputPending();
        ssize_t r = ::send(connectedFD(), tls->outputData(), length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                flags &= ~kStateWritable;
                if (w) w->arm(FDWatcher::Write);
                return SSLFlush::Waiting;
            }
            *error = gcdErrnoError(errno, "Error in write() function");
            return SSLFlush::Failed;
        }
        tfoDeferred = false;
        tls->outputConsumed(static_cast<size_t>(r));
        if (static_cast<size_t>(r) < length) {
            // A short write: the descriptor's buffer is full.
            flags &= ~kStateWritable;
            if (w) w->arm(FDWatcher::Write);
            return SSLFlush::Waiting;
        }
    }
    return SSLFlush::Flushed;
}

ssize_t GCDStreamSocket::Impl::sslPull(uint8_t* first, size_t firstLength, uint8_t* second,
                                       size_t secondLength, std::optional<QVError>* error) {
    for (;;) {
        Status status;
        size_t n = tls->read(first, firstLength, &status);
        if (n == firstLength && secondLength > 0) {
            Status more;
            n += tls->read(second, secondLength, &more);
        }
        // Reads can make the session answer (key updates, alerts).
        if (tls->outputPending() > 0 && sslFlush(error) == SSLFlush::Failed) return -2;
        if (n > 0) return static_cast<ssize_t>(n);
        switch (status) {
            case Status::WantInput:
                if (sslFill()) continue;
                return -1;
            case Status::Closed:
                sslErrCode = GCDStreamSocketSSLClosedGraceful;
                return 0;
            case Status::Failed:
                if (tls->error().code == GCDStreamSocketSSLClosedAbort) {
                    sslErrCode = GCDStreamSocketSSLClosedAbort;
                    return 0;
                }
                *error = tls->error();
                return -2;
            default:
                return -1;
        }
    }
}

void GCDStreamSocket::Impl::sslDrainIntoPreBuffer() {
    if (!tls || !(flags & kStateSecure)) return;
    for (;;) {
        preBuffer.ensureCapacityForWrite(kCiphertextReadSize);
        std::optional<QVError> error;
        ssize_t n =
            sslPull(preBuffer.writeBuffer(), preBuffer.availableSpace(), nullptr, 0, &error);
        if (n > 0) {
            preBuffer.didWrite(static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            flags |= kStateReadEOF;
        } else if (error) {
            closeWithError(error);
        }
        return;
    }
}

void GCDStreamSocket::Impl::sslWrite() {
    for (;;) {
        std::optional<QVError> error;
        SSLFlush flushed = sslFlush(&error);
        if (flushed == SSLFlush::Failed) return closeWithError(error);
        if (flushed == SSLFlush::Waiting) return;
        if (sslWriteCachedLength > 0) {
            // The step encrypted last has left: it counts as written now.
            uint64_t written = sslWriteCachedLength;
            sslWriteCachedLength = 0;
            accountWritten(written);
        }
        if (!currentWrite) {
            // A close after writing may wait behind the writes.
            maybeDequeueWrite();
            return;
        }
        if (flags & kStateWritesPaused) return;
        auto packet = std::static_pointer_cast<GCDStreamWritePacket>(currentWrite);
        uint64_t step =
            std::min<uint64_t>(packet->buffer->size() - packet->bytesDone, kPlaintextWriteStep);
        if (!tls->write({packet->buffer->data() + packet->bytesDone, step})) {
            closeWithError(tls->error());
            return;
        }
        sslWriteCachedLength = step;
    }
}

void GCDStreamSocket::Impl::sslClose() {
    if (tls && (flags & kStateSecure) && connectedFD() >= 0) {
        // Best effort close_notify: whatever the descriptor takes at once.
        tls->shutdown();
        if (tls->outputPending() > 0)
            ::send(connectedFD(), tls->outputData(), tls->outputPending(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    tls.reset();
    trustPending = false;
    sslPeerName.clear();
}
