// How a connection ends: a leg's own disconnect (a failed candidate drops
// out, a selected leg that fails before the client's first bytes gives way
// to a backup), a graceful `close` or a `forceClose`, and the one
// finalisation every path leads to. Two watchdogs finalise a closing tunnel
// whose legs never report back: the tunnel's own one-second close check and
// the registry's stale-close sweep.

#include <cxxabi.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "GCDStreamSocket.h"
#include "QVAdapterSocket.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVTunnel.h"
#include "QVTunnelCleanup.h"
#include "QVTunnelInternal.h"
#include "QVTunnelRecord.h"
#include "QVTunnelRecordPushQueue.h"

using namespace qv::detail;

namespace {

// The class name of a leg for trace lines.
std::string kindName(const QVSocketProtocol& leg) {
    const char* mangled = typeid(leg).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

// Whether a leg's end is a failure (a reset, a time-out, a broken protocol
// stream) rather than the peer's orderly end of its stream.
bool endedAbnormally(const std::optional<QVError>& error) {
    if (!error) return false;
    return !(error->domain == GCDStreamSocketErrorDomain &&
             error->code == GCDStreamSocketClosedError);
}

using FailureKind = QVUpstreamFailure::Kind;

// The errors whose domain and code alone say what happened.
struct KnownFailure {
    const char* domain;
    int64_t code;
    FailureKind kind;
    const char* reason;
};

constexpr KnownFailure kKnownFailures[] = {
    {QVPOSIXErrorDomain, ECONNREFUSED, FailureKind::Refused, "connection refused"},
    {QVPOSIXErrorDomain, ENETUNREACH, FailureKind::NetworkUnreachable, "network unreachable"},
    {QVPOSIXErrorDomain, ENETDOWN, FailureKind::NetworkUnreachable, "network unreachable"},
    {QVPOSIXErrorDomain, EHOSTUNREACH, FailureKind::HostUnreachable, "host unreachable"},
    {QVPOSIXErrorDomain, EHOSTDOWN, FailureKind::HostUnreachable, "host unreachable"},
    {QVPOSIXErrorDomain, ETIMEDOUT, FailureKind::TimedOut, "connection timed out"},
    {QVPOSIXErrorDomain, ECONNRESET, FailureKind::General, "connection reset by the server"},
    {GCDStreamSocketErrorDomain, GCDStreamSocketConnectTimeoutError, FailureKind::TimedOut,
     "connection timed out"},
    {GCDStreamSocketErrorDomain, GCDStreamSocketReadTimeoutError, FailureKind::TimedOut,
     "the server did not answer in time"},
    {GCDStreamSocketErrorDomain, GCDStreamSocketWriteTimeoutError, FailureKind::TimedOut,
     "the server did not answer in time"},
    {GCDStreamSocketErrorDomain, GCDStreamSocketClosedError, FailureKind::General,
     "the server closed the connection"},
    {kCFStreamErrorDomainSSL, GCDStreamSocketSSLClosedGraceful, FailureKind::General,
     "the server closed the connection"},
    {kCFStreamErrorDomainSSL, GCDStreamSocketSSLClosedAbort, FailureKind::General,
     "the server ended the TLS connection without closing it"},
};

// What `error` says about why the server could not be reached. Policy and
// server are the caller's.
QVUpstreamFailure failureOfError(const std::optional<QVError>& error) {
    using Kind = QVUpstreamFailure::Kind;
    QVUpstreamFailure failure;
    if (!error) {
        failure.reason = "the server closed the connection";
        return failure;
    }
    const QVError& e = *error;
    for (const KnownFailure& known : kKnownFailures) {
        if (e.code == known.code && e.domain == known.domain) {
            failure.kind = known.kind;
            failure.reason = known.reason;
            return failure;
        }
    }
    const std::string message = QVLogManager::boundedString(e.message, 200);
    if (e.domain == QVPOSIXErrorDomain) {
        failure.reason = message.empty() ? std::string(std::strerror(int(e.code))) : message;
        return failure;
    }
    if (e.domain == QVAdapterHandshakeErrorDomain) {
        failure.reason = message.empty() ? "the server refused the connection" : message;
        if (e.code == QVAdapterHandshakeAuthenticationRefused) {
            failure.kind = Kind::Authentication;
        } else if (e.code > QVAdapterHandshakeSOCKS5Reply &&
                   e.code <= QVAdapterHandshakeSOCKS5Reply + 0xFF) {
            failure.socks5Reply = uint8_t(e.code - QVAdapterHandshakeSOCKS5Reply);
            switch (failure.socks5Reply) {
                case 0x03:
                    failure.kind = Kind::NetworkUnreachable;
                    break;
                case 0x04:
                    failure.kind = Kind::HostUnreachable;
                    break;
                case 0x05:
                    failure.kind = Kind::Refused;
                    break;
                case 0x06:
                    failure.kind = Kind::TimedOut;
                    break;
                default:
                    break;
            }
        }
        return failure;
    }
    // The stream socket's and the TLS layers' own domains.
    if (e.domain == kCFStreamErrorDomainSSL || e.domain.find("TLS") != std::string::npos ||
        e.domain.find("SSL") != std::string::npos) {
        failure.kind = Kind::TLS;
        failure.reason = "TLS handshake failed" + (message.empty() ? "" : ": " + message);
        return failure;
    }
    if (e.domain == kCFStreamErrorDomainNetDB) {
        failure.kind = Kind::HostUnreachable;
        failure.reason = message.empty() ? "the server's name could not be resolved" : message;
        return failure;
    }
    failure.reason = message.empty() ? e.domain + " " + std::to_string(e.code) : message;
    return failure;
}

double processCPUSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6 +
           double(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
}

qv::dispatch::Duration seconds(double value) {
    return std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// ---- Closing ---------------------------------------------------------------------------

void QVTunnel::close() {
    async([](QVTunnel& self) { self.closeOnQueue(); });
}

void QVTunnel::closeOnQueue() {
    {
        std::lock_guard lock(lock_);
        if (closeFinalized() || isClosingOrFinalLocked()) return;
        record_->setT_close(tunnelEngineTime());
        isCancelled_ = true;
        setStatusLocked(QVTunnelStatusClosing);
        resultBlock_ = nullptr;
    }
    _cancelAdapterSelectTimeout();
    _scheduleCloseCheck();
    std::vector<LegPtr> legs;
    if (proxySocket_) legs.push_back(proxySocket_);
    if (auto outbound = adapterSocket()) legs.push_back(std::move(outbound));
    _disconnectSocketsAsync(legs, "close");
    _cleanupBackupAdapters();
    _checkStatus();
}

void QVTunnel::forceClose(uint64_t reason) {
    std::vector<LegPtr> legs;
    {
        std::lock_guard lock(lock_);
        if (closeFinalized() || isClosingOrFinalLocked()) return;
        record_->setCloseReason(reason);
        record_->setT_close(tunnelEngineTime());
        isCancelled_ = true;
        setStatusLocked(QVTunnelStatusClosing);
        legs = trackedSockets_;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Tunnel Close %ld", long(reason));
    _forceDisconnectSocketsAsync(legs, "force-close-immediate");
    _scheduleCloseCheck();
    async([](QVTunnel& self) { self.forceCloseOnQueue(); });
}

void QVTunnel::forceCloseOnQueue() {
    {
        std::lock_guard lock(lock_);
        if (closeFinalized() || status() == QVTunnelStatusClosed) return;
        resultBlock_ = nullptr;
    }
    _cancelAdapterSelectTimeout();
    _forceDisconnectSocketsAsync(_trackedSocketsSnapshot(), "force-close-queue");
    _cleanupBackupAdapters();
    _checkStatus();
}

bool QVTunnel::_isClose() const {
    auto outbound = adapterSocket();
    return (!proxySocket_ || proxySocket_->isDisconnected()) &&
           (!outbound || outbound->isDisconnected());
}

void QVTunnel::_checkStatus() {
    if (!_isClose()) return;
    _cancelAdapterSelectTimeout();
    _cleanupBackupAdapters();
    _finalizeCloseFromAnyQueue();
}

void QVTunnel::_scheduleCloseCheck() {
    std::weak_ptr<QVTunnel> weak = weak_from_this();
    qv::dispatch::Queue::global()->after(seconds(kCloseCheckDelay), [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            if (self->closeFinalized()) return;
            if (!self->isCancelled() && self->status() != QVTunnelStatusClosing) return;
        }
        QVLOG_SOURCE(*self, QVLogLevelWarning,
                     "Tunnel force finalized after close timeout id=%ld host=%s:%ld status=%ld "
                     "reason=%ld trackedSockets=%lu",
                     long(self->recordId()), self->hostForLog().c_str(),
                     long(self->record_->port()), long(self->status()),
                     long(self->record_->closeReason()),
                     static_cast<unsigned long>(self->_trackedSocketCount()));
        self->_finalizeCloseFromAnyQueue();
    });
}

bool QVTunnel::forceFinalizeIfClosingLongerThan(double limit, double now) {
    double wait = 0;
    {
        std::lock_guard lock(lock_);
        if (closeFinalized() || status() == QVTunnelStatusClosed) return false;
        if (!isCancelled() && status() != QVTunnelStatusClosing) return false;
        const double closedAt = record_->t_close();
        if (closedAt <= 0) return false;
        wait = now - closedAt;
        if (wait < limit) return false;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Tunnel manager force finalized stale close id=%ld host=%s:%ld status=%ld "
                 "reason=%ld wait=%0.3f trackedSockets=%lu",
                 long(recordId()), hostForLog().c_str(), long(record_->port()), long(status()),
                 long(record_->closeReason()), wait,
                 static_cast<unsigned long>(_trackedSocketCount()));
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[FINALIZE] manager stale force begin id=%ld wait=%0.3f",
                 long(recordId()), wait);
    _finalizeCloseFromAnyQueue();
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[FINALIZE] manager stale force end id=%ld wait=%0.3f",
                 long(recordId()), wait);
    return true;
}

// ---- A leg's disconnect ---------------------------------------------------------------

void QVTunnel::didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) {
    if (closeFinalized()) return;
    auto leg = socket == proxySocket_.get() ? proxySocket_ : trackedLegFor(socket);
    if (!leg) return;
    async([leg = std::move(leg), error](QVTunnel& self) { self.disconnectStep(leg, error); });
}

void QVTunnel::disconnectStep(const LegPtr& leg, const std::optional<QVError>& error) {
    const bool inbound = leg == proxySocket_;
    const bool local = !isOutboundLeg(leg.get());
    const std::string description = error ? error->message : std::string();

    // An HTTP leg may still be flushing a response and closes itself; a TUN
    // leg may take over the end of its selected leg.
    bool mayClose = true, tunnelActs = true;
    if (!local && proxySocket_ &&
        proxySocket_->respondsTo(QVSocketCapabilityRemoteDidDisconnectBeforeTunnelClose)) {
        const auto kind = proxySocket_->proxySocketKind();
        if (kind == QVProxySocketKind::HTTP) {
            mayClose = !proxySocket_->remoteDidDisconnectBeforeTunnelClose();
        } else if (kind == QVProxySocketKind::TUN && !isCancelled() && !closeFinalized() &&
                   leg == adapterSocket()) {
            tunnelActs = !proxySocket_->remoteDidDisconnectBeforeTunnelClose();
        }
    }

    enum { Nothing, Close, Recover, ResponsePending, Ignored, Fail } outcome = Nothing;
    uint64_t failReason = QVTunnelCloseReasonAdapterFail;
    std::string selectedName = "none";
    size_t candidatesBefore = 0, candidatesAfter = 0;
    bool cancelled = false, readyFlag = false, forwarded = false;
    int64_t ready = 0;
    uint64_t statusNow = 0, reasonNow = 0;
    {
        std::lock_guard lock(lock_);
        if (closeFinalized()) return;
        cancelled = isCancelled();
        statusNow = status();
        ready = readySignal_;
        readyFlag = proxyReady_;
        forwarded = hasForwardedClientData_;
        candidatesBefore = adapterSockets_.size();
        reasonNow = record_->closeReason();
        if (adapterSocket_) selectedName = adapterSocketName_;
        if (local) {
            outcome = Close;
        } else {
            std::erase(adapterSockets_, leg);
            const bool selected = leg == adapterSocket_;
            if (!selected) _untrackSocketLocked(leg.get());
            if (selected && tunnelActs) {
                if (hasForwardedClientData_) {
                    outcome = mayClose ? Close : ResponsePending;
                } else {
                    record_->appendNotice(
                        "Selected adapter disconnected before request payload was forwarded.");
                    _untrackSocketLocked(leg.get());
                    adapterSocket_.reset();
                    adapterSocketName_.clear();
                    adapterSocketIdentity_.store(nullptr, std::memory_order_release);
                    record_->setT_proxy_ready(-1.0);
                    setStatusLocked(QVTunnelStatusConnecting);
                    readySignal_ = proxyReady_ ? 1 : 0;
                    outcome = Recover;
                }
            } else if (selected) {
                outcome = ResponsePending;
            } else if (adapterSocket_) {
                outcome = Ignored;
            } else if (adapterSockets_.empty()) {
                outcome = Fail;
                if (error && error->domain == QVTunnelInternalErrorDomain) {
                    failReason = uint64_t(error->code);
                } else if (!description.empty()) {
                    record_->appendNotice(description);
                }
            }
        }
        candidatesAfter = adapterSockets_.size();
    }

    // The server ended without a byte of answer after the client's request
    // went out: a failure however it ended. A client that has been told
    // nothing yet (a plain HTTP request) hears it.
    if ((outcome == Close || outcome == ResponsePending) && !local && !cancelled && proxySocket_ &&
        dlReadCount_ == 0 && record_->closeReason() != QVTunnelCloseReasonRejectRule) {
        const QVUpstreamFailure failure = upstreamFailureOf(leg, error);
        logUpstreamFailure(failure, QVLogLevelWarning);
        if (answerClientFailure(failure, QVTunnelCloseReasonProxy)) return;
    }

    // The selected leg failed while it carried the connection: the client's
    // connection (a listener's, or a TUN flow's) is reset, so a raw stream
    // cannot take a cut transfer for a finished one. An orderly end upstream
    // stays an orderly end.
    if ((outcome == Close || outcome == ResponsePending) && !local && proxySocket_ &&
        endedAbnormally(error)) {
        const auto kind = proxySocket_->proxySocketKind();
        if (kind == QVProxySocketKind::HTTP || kind == QVProxySocketKind::SOCKS5 ||
            kind == QVProxySocketKind::TUN) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "[DISCONNECT] adapter=%s failed, resetting the client",
                         leg->name().c_str());
            proxySocket_->abortWithReset();
        }
    }

    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelTrace)) {
        log.QVLogFromSource(*this, QVLogLevelTrace,
                            "[DISCONNECT] socket=%s error=%s cancelled=%d status=%ld ready=%ld "
                            "proxyReady=%d forwarded=%d adapters=%lu selected=%s closeReason=%ld",
                            kindName(*leg).c_str(), description.c_str(), int(cancelled),
                            long(statusNow), long(ready), int(readyFlag), int(forwarded),
                            static_cast<unsigned long>(candidatesBefore), selectedName.c_str(),
                            long(reasonNow));
        if (!local && candidatesAfter > 0) {
            log.QVLogFromSource(*this, QVLogLevelTrace,
                                "[DISCONNECT] removed candidate adapter=%s remaining=%lu",
                                leg->name().c_str(), static_cast<unsigned long>(candidatesAfter));
        }
    }

    switch (outcome) {
        case Fail:
            failUpstream(leg, error, failReason);
            return;
        case Recover: {
            // The lost leg's read will never complete; the next leg gets its own.
            dlReadIssuedNs_ = 0;
            QVLOG_SOURCE(*this, QVLogLevelInfo,
                         "Tunnel selected adapter disconnected before forwarding request payload "
                         "to %s:%ld adapter=%s%s",
                         hostForLog().c_str(), long(record_->port()), selectedName.c_str(),
                         description.empty() ? "" : (": " + description).c_str());
            if (_promoteBackupAdapterIfPossible()) {
                QVLOG_SOURCE(*this, QVLogLevelTrace, "[DISCONNECT] promoted backup adapter=%s",
                             selectedNameOf().c_str());
                return;
            }
            size_t remaining = 0;
            bool open = false;
            {
                std::lock_guard lock(lock_);
                open = isOpenLocked();
                remaining = adapterSockets_.size();
            }
            if (!open) {
                // Closing already: finish as soon as both legs are down rather
                // than at the close check.
                _checkStatus();
                return;
            }
            if (remaining > 0) {
                QVLOG_SOURCE(*this, QVLogLevelTrace,
                             "[DISCONNECT] waiting for backup adapters count=%lu",
                             static_cast<unsigned long>(remaining));
                _scheduleAdapterSelectTimeoutIfNeeded();
                return;
            }
            if (!mayClose) {
                QVLOG_SOURCE(*this, QVLogLevelTrace,
                             "[DISCONNECT] remote disconnected before tunnel close, ignore");
                return;
            }
            // No leg is left to take over: the server refused the connection
            // in its handshake, or ended it before the client said anything.
            if (record_->closeReason() != QVTunnelCloseReasonRejectRule && dlReadCount_ == 0) {
                const QVUpstreamFailure failure = upstreamFailureOf(leg, error);
                logUpstreamFailure(failure, QVLogLevelWarning);
                if (answerClientFailure(failure, QVTunnelCloseReasonAdapterFail)) return;
            }
            closeOutcome(leg, local, inbound, error, selectedName);
            return;
        }
        case ResponsePending:
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "[DISCONNECT] upstream adapter=%s closed with a response still on its "
                         "way to the client; the proxy socket closes once it is out",
                         leg->name().c_str());
            return;
        case Ignored:
            if (selectedName != "none" && !selectedName.empty()) {
                QVLOG_SOURCE(*this, QVLogLevelTrace,
                             "[DISCONNECT] ignored non-selected adapter=%s selected=%s",
                             leg->name().c_str(), selectedName.c_str());
            }
            return;
        case Close:
            closeOutcome(leg, local, inbound, error, selectedName);
            return;
        case Nothing:
            return;
    }
}

std::string QVTunnel::selectedNameOf() const {
    std::lock_guard lock(lock_);
    return adapterSocketName_;
}

// ---- Upstream failures -----------------------------------------------------------------

QVUpstreamFailure QVTunnel::upstreamFailureOf(const LegPtr& leg,
                                              const std::optional<QVError>& error) const {
    QVUpstreamFailure failure = failureOfError(error);
    std::string address;
    int64_t port = 0;
    if (leg) {
        failure.policy = leg->name();
        if (auto transport = leg->socket()) {
            address = transport->destinationIPAddress().value_or(std::string());
            port = transport->destinationPort();
        }
    }
    if (failure.policy.empty()) failure.policy = record_->policyName();
    if (failure.policy.empty()) failure.policy = selectedNameOf();
    if (failure.policy.empty()) failure.policy = "-";
    if (address.empty()) {
        // Nothing was dialled: the destination as the client named it.
        address = record_->host();
        port = record_->port();
    }
    failure.server = QVNetworkUtils::ipFormat(QVLogManager::boundedString(address, 253)) + ":" +
                     std::to_string(port);
    return failure;
}

void QVTunnel::logUpstreamFailure(const QVUpstreamFailure& failure, int64_t level) {
    QVLOG_SOURCE(*this, level, "Tunnel %s:%ld failed: policy \"%s\" (%s): %s", hostForLog().c_str(),
                 long(record_->port()), QVLogManager::boundedString(failure.policy, 128).c_str(),
                 failure.server.c_str(), failure.reason.c_str());
}

void QVTunnel::failUpstream(const LegPtr& leg, const std::optional<QVError>& error,
                            uint64_t reason) {
    // A closing tunnel's candidates end as failed legs do; the failure that
    // closed it has been told already.
    if (isCancelled() || closeFinalized()) return;
    const QVUpstreamFailure failure = upstreamFailureOf(leg, error);
    logUpstreamFailure(failure, QVLogLevelWarning);
    if (answerClientFailure(failure, reason)) return;
    forceClose(reason);
}

bool QVTunnel::answerClientFailure(const QVUpstreamFailure& failure, uint64_t reason) {
    {
        std::lock_guard lock(lock_);
        if (!isOpenLocked() || !proxySocket_) return false;
    }
    if (!proxySocket_->answerUpstreamFailure(failure)) return false;
    std::vector<LegPtr> outbound;
    {
        std::lock_guard lock(lock_);
        if (closeFinalized()) return true;
        record_->setCloseReason(reason);
        record_->appendNotice(failure.reason);
        if (!isClosingOrFinalLocked()) record_->setT_close(tunnelEngineTime());
        isCancelled_ = true;
        stopForwarding_ = true;
        setStatusLocked(QVTunnelStatusClosing);
        resultBlock_ = nullptr;
        for (const auto& leg : trackedSockets_)
            if (leg != proxySocket_) outbound.push_back(leg);
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[DISCONNECT] told the client: %s",
                 failure.reason.c_str());
    // The inbound leg closes itself once its answer is out; the rest goes now.
    _cancelAdapterSelectTimeout();
    _scheduleCloseCheck();
    _forceDisconnectSocketsAsync(outbound, "upstream-failure");
    _cleanupBackupAdapters();
    _checkStatus();
    return true;
}

void QVTunnel::closeOutcome(const LegPtr&, bool local, bool inbound,
                            const std::optional<QVError>& error, const std::string& selectedName) {
    bool closing = false;
    {
        std::lock_guard lock(lock_);
        if (isOpenLocked()) {
            if (record_->closeReason() == QVTunnelCloseReasonUnknown) {
                if (hasForwardedClientData_) {
                    if (inbound) {
                        record_->setCloseReason(QVTunnelCloseReasonServer);
                    } else if (!local) {
                        record_->setCloseReason(QVTunnelCloseReasonProxy);
                    }
                } else {
                    record_->appendNotice("Closed before any client payload was forwarded.");
                }
                if (error && !error->message.empty()) record_->appendNotice(error->message);
            }
            stopForwarding_ = true;
            closing = true;
        }
    }
    if (closing) {
        // Either side's end is how every connection finishes: no warning. An
        // end by an error is worth an info line.
        QVLOG_SOURCE(
            *this, endedAbnormally(error) ? QVLogLevelInfo : QVLogLevelVerbose,
            "Tunnel receive disconnect from %s for %s:%ld adapter=%s%s",
            local ? "proxy(local)" : "adapter(remote)", hostForLog().c_str(), long(record_->port()),
            selectedName.c_str(),
            error && !error->message.empty() ? (" with error: " + error->message).c_str() : "");
        closeOnQueue();
    }
    _checkStatus();
}

// ---- Finalisation ----------------------------------------------------------------------

void QVTunnel::_finalizeCloseFromAnyQueue() {
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[FINALIZE] begin id=%ld status=%ld reason=%ld finalized=%d cancelled=%d "
                 "tracked=%lu",
                 long(recordId()), long(status()), long(record_->closeReason()),
                 int(closeFinalized()), int(isCancelled()),
                 static_cast<unsigned long>(_trackedSocketCount()));
    std::vector<LegPtr> legs;
    std::shared_ptr<QVTunnelDelegate> owner;
    std::shared_ptr<qv::dispatch::TimerSource> timer;
    int64_t rx = 0, tx = 0;
    double duration = 0;
    {
        std::lock_guard lock(lock_);
        if (closeFinalized()) {
            QVLOG_SOURCE(*this, QVLogLevelTrace, "[FINALIZE] skip already finalized id=%ld",
                         long(recordId()));
            return;
        }
        closeFinalized_ = true;
        isCancelled_ = true;
        const double end = tunnelEngineTime();
        record_->setT_end(end);
        setStatusLocked(QVTunnelStatusClosed);
        rx = record_->rx();
        tx = record_->tx();
        duration = end - record_->t_start();
        if (duration > 0) {
            record_->setRx_speed(int64_t(double(rx) / duration));
            record_->setTx_speed(int64_t(double(tx) / duration));
        }
        if (proxySocket_) {
            if (auto inbound = proxySocket_->record()) record_->setProxyRecord(std::move(inbound));
        }
        logSignpostEnd();
        finalRecordSnapshot_ = record_->copy();
        legs.swap(trackedSockets_);
        adapterSockets_.clear();
        resultBlock_ = nullptr;
        timer = std::move(adapterSelectTimeoutBlock_);
        owner = delegate_.lock();
    }
    leaveHub();
    if (timer) timer->cancel();
    releasePooledSeed();
    logFinished(rx, tx, duration);

    if (rx + tx > kLegWaitSummaryBytes - 1) {
        auto secondsOf = [](const Counter& ns) { return double(ns.load()) / 1e9; };
        auto average = [](const Counter& bytes, const Counter& count) {
            return static_cast<unsigned long long>(count.load() ? bytes.load() / count.load() : 0);
        };
        const std::string policy = record_->policyName();
        QVLOG_SOURCE(*this, QVLogLevelInfo,
                     "Tunnel leg-wait id=%ld %s:%ld policy=%s rx=%ld tx=%ld dur=%.3f "
                     "dl[remote=%.3f app=%.3f reads=%llu avg=%llu] ul[app=%.3f remote=%.3f "
                     "reads=%llu avg=%llu] cpu_total=%.2f",
                     long(recordId()), hostForLog().c_str(), long(record_->port()),
                     policy.empty() ? "-" : policy.c_str(), long(rx), long(tx), duration,
                     secondsOf(dlWaitRemoteNs_), secondsOf(dlWaitAppNs_),
                     static_cast<unsigned long long>(dlReadCount_.load()),
                     average(dlReadBytes_, dlReadCount_), secondsOf(ulWaitAppNs_),
                     secondsOf(ulWaitRemoteNs_),
                     static_cast<unsigned long long>(ulReadCount_.load()),
                     average(ulReadBytes_, ulReadCount_), processCPUSeconds());
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[FINALIZE] before async socket cleanup id=%ld notify=%d tracked=%lu",
                 long(recordId()), int(owner != nullptr), static_cast<unsigned long>(legs.size()));
    if (owner) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[FINALIZE] notify manager begin id=%ld",
                     long(recordId()));
        owner->tunnelDidClose(shared_from_this());
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[FINALIZE] notify manager end id=%ld",
                     long(recordId()));
        std::lock_guard lock(lock_);
        if (delegate_.lock() == owner) delegate_.reset();
    } else {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[FINALIZE] push unowned record begin id=%ld",
                     long(recordId()));
        std::lock_guard lock(lock_);
        QVTunnelRecordPushQueue::sharedInstance().enqueue(finalRecordSnapshot_->copy(), this);
    }
    for (const auto& leg : legs) _discardSocketAsync(leg, "finalize");
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[FINALIZE] end id=%ld", long(recordId()));
}

void QVTunnel::logFinished(int64_t rx, int64_t tx, double duration) {
    auto& log = QVLogManager::sharedInstance();
    if (!log.checkLogSection(logSection(), QVLogLevelNotify)) return;
    static const char* const kCloseReasons[] = {
        "unknown", "manual",      "server",         "proxy",       "timeout",       "memory",
        "reject",  "resolveFail", "ipv6NotEnabled", "adapterFail", "networkChanged"};
    const uint64_t reason = record_->closeReason();
    std::string client = "-";
    if (auto inbound = record_->proxyRecord(); inbound && !inbound->fromHost().empty()) {
        client = QVNetworkUtils::ipFormat(inbound->fromHost()) + ":" +
                 std::to_string(inbound->fromPort());
    }
    std::string rule = record_->ruleInfo();
    if (rule.empty()) rule = record_->matchedRuleString();
    const std::string policy = record_->policyName();
    log.QVLogFromSource(*this, QVLogLevelNotify,
                        "Connection finished client=%s host=%s:%ld rule=%s policy=%s rx=%ld tx=%ld "
                        "duration=%.3fs close=%s",
                        client.c_str(), hostForLog().c_str(), long(record_->port()),
                        rule.empty() ? "-" : QVLogManager::boundedString(rule, 160).c_str(),
                        policy.empty() ? "-" : QVLogManager::boundedString(policy, 128).c_str(),
                        long(rx), long(tx), duration > 0 ? duration : 0.0,
                        reason < std::size(kCloseReasons) ? kCloseReasons[reason] : "other");
}

void QVTunnel::logSignpostEnd() {
    if (!tunnelSignpostsEnabled()) return;
    auto dashIfEmpty = [](const std::string& text) {
        return text.empty() ? std::string("-") : text;
    };
    const double start = record_->t_start();
    QVLOG_SOURCE(*this, QVLogLevelInfo,
                 "[SIGNPOST] end tunnel id=%ld host=%s rule=%s policy=%s close=%ld rx=%ld tx=%ld "
                 "server_ready=%.3f dns=%.3f rule_found=%.3f proxy_ready=%.3f total=%.3f",
                 long(recordId()), dashIfEmpty(record_->host()).c_str(),
                 dashIfEmpty(record_->matchedRuleType()).c_str(),
                 dashIfEmpty(record_->policyName()).c_str(), long(record_->closeReason()),
                 long(record_->rx()), long(record_->tx()), record_->t_server_ready() - start,
                 record_->t_dns_resolved() - start, record_->t_rule_found() - start,
                 record_->t_proxy_ready() - start, record_->t_end() - start);
}
