// The relay: two ready signals start it, then each direction keeps one read
// out while the chunks read before it are being written, within a window
// (kRelayWindowBytes, kRelayMaxWritesInFlight): receiving the next chunk
// overlaps sending the last, so neither leg waits for the other while both
// can move. A chunk is moved, never copied, from the leg that read it to the
// leg that writes it. Once the window is full no read is posted until a
// write completes, so a peer that stops reading stops the reads on the
// other side and the tunnel holds at most its window. A direction ends
// where its read brings the end of the stream instead of a chunk: nothing
// of it is left to write then but what is in flight, and the other leg's
// sending direction ends behind that.

#include <algorithm>

#include "QVAdapterSocket.h"
#include "QVProxySocketRecord.h"
#include "QVTrafficManager.h"
#include "QVTunnel.h"
#include "QVTunnelInternal.h"
#include "QVTunnelRecord.h"

using namespace qv::detail;

void QVTunnel::didBecomeReadyToForwardWith(QVSocketProtocol* socket) {
    auto leg = socket == proxySocket_.get() ? proxySocket_ : trackedLegFor(socket);
    if (!leg) return;
    async([leg = std::move(leg)](QVTunnel& self) { self.readyStep(leg); });
}

void QVTunnel::readyStep(const LegPtr& leg) {
    const bool inbound = leg == proxySocket_;
    const bool outbound = !inbound && isOutboundLeg(leg.get());
    const bool offersRespond =
        proxySocket_ && proxySocket_->respondsTo(QVSocketCapabilityRespondTo);
    const double now = tunnelEngineTime();
    enum { Nothing, Surplus, Relay, Answer } action = Nothing;
    {
        std::lock_guard lock(lock_);
        if (!isOpenLocked()) return;
        if (inbound) proxyReady_ = true;
        readySignal_ += 1;
        if (readySignal_ >= 3) {
            std::erase(adapterSockets_, leg);
            action = Surplus;
        } else if (readySignal_ == 2) {
            record_->setT_proxy_ready(now);
            setStatusLocked(QVTunnelStatusForwarding);
            action = Relay;
        } else if (outbound) {
            action = Answer;
        }
    }
    lastActiveTime_ = now;
    switch (action) {
        case Surplus:
            _discardSocketAsync(leg, "duplicate-ready");
            break;
        case Answer:
            if (_retireSocketIfLifecycleEnded(leg)) return;
            offerLegToPool(leg);
            pushTunnelRecord();
            if (offersRespond && !isCancelled() && !closeFinalized()) proxySocket_->respondTo();
            break;
        case Relay:
            if (outbound) offerLegToPool(leg);
            startRelaying();
            break;
        case Nothing:
            break;
    }
}

void QVTunnel::startRelaying() {
    // A direction that still has its read out (the client's side after a
    // backup took over) keeps that one.
    if (isCancelled() || closeFinalized()) return;
    if (ulReadIssuedNs_ == 0) {
        ulReadIssuedNs_ = tunnelUptimeNs();
        proxySocket_->readData();
    }
    if (ulEnded_) {
        // The client ended before the relay began. A request the inbound leg
        // still held has just been handed over (its read step is queued
        // already); the upload ends behind it.
        async([](QVTunnel& self) { self.finishUpload(); });
    }
    if (isCancelled() || closeFinalized()) return;
    auto outbound = adapterSocket();
    if (outbound && dlReadIssuedNs_ == 0) {
        dlReadIssuedNs_ = tunnelUptimeNs();
        outbound->readData();
    }
}

void QVTunnel::didRead(std::vector<uint8_t> data, QVSocketProtocol* from) {
    if (isCancelled() || closeFinalized()) return;
    if (data.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Ignore empty read");
        return;
    }
    const bool upload = from == proxySocket_.get();
    if (!upload && from != adapterSocketIdentity_.load(std::memory_order_acquire)) {
        // Only outbound legs of this tunnel deliver the download.
        auto leg = trackedLegFor(from);
        if (!leg || !isOutboundLeg(leg.get())) return;
    }
    async([data = std::move(data), from, upload](QVTunnel& self) mutable {
        self.readStep(data, from, upload);
    });
}

void QVTunnel::readStep(std::vector<uint8_t>& data, QVSocketProtocol*, bool upload) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Did Read");
    if (isCancelled()) return;
    lastActiveTime_ = tunnelEngineTime();
    const uint64_t now = tunnelUptimeNs();
    auto& flow = upload ? ul_ : dl_;
    LegPtr target;
    if (upload) {
        if (ulReadIssuedNs_ != 0) {
            ulWaitAppNs_ += now - ulReadIssuedNs_.exchange(0);
        }
        ulReadCount_ += 1;
        ulReadBytes_ += data.size();
        bool first = false;
        {
            std::lock_guard lock(lock_);
            target = adapterSocket_;
            if (target && !hasForwardedClientData_) hasForwardedClientData_ = first = true;
        }
        if (!target) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Tunnel proxy payload arrived with no adapter, closing %s:%ld",
                         hostForLog().c_str(), long(record_->port()));
            forceClose(QVTunnelCloseReasonAdapterFail);
            return;
        }
        if (first) _cleanupBackupAdapters();
        QVLOG_SOURCE(*this, QVLogLevelTuning, "Write To Adapter");
        if (ulWriteIssuedNs_ == 0) ulWriteIssuedNs_ = now;
    } else {
        if (dlReadIssuedNs_ != 0) dlWaitRemoteNs_ += now - dlReadIssuedNs_.exchange(0);
        dlReadCount_ += 1;
        dlReadBytes_ += data.size();
        QVLOG_SOURCE(*this, QVLogLevelTuning, "Write To Proxy");
        if (dlWriteIssuedNs_ == 0) dlWriteIssuedNs_ = now;
        target = proxySocket_;
    }
    // A leg delivers one chunk per read and the next read is posted only
    // while a slot is free, so the ring never overflows; a leg that broke
    // that promise would be written to all the same, uncounted.
    const auto size = static_cast<uint32_t>(data.size());
    if (flow.count < flow.sizes.size()) {
        flow.sizes[(flow.head + flow.count) % flow.sizes.size()] = size;
        flow.count += 1;
        flow.held.fetch_add(size, std::memory_order_relaxed);
    }
    target->write(std::move(data));
    postReadIfRoom(upload, now);
}

void QVTunnel::postReadIfRoom(bool upload, uint64_t now) {
    if (isCancelled() || closeFinalized()) return;
    const auto& flow = upload ? ul_ : dl_;
    if (upload ? ulEnded_.load() : dlEnded_.load()) return;
    if (flow.count >= flow.sizes.size()) return;
    if (flow.held.load(std::memory_order_relaxed) + kRelayReadChunkBytes > relayWindow(upload))
        return;
    if (upload) {
        if (ulReadIssuedNs_ != 0) return;
        QVLOG_SOURCE(*this, QVLogLevelTuning, "Read From Proxy");
        ulReadIssuedNs_ = now;
        proxySocket_->readData();
        return;
    }
    if (dlReadIssuedNs_ != 0) return;
    auto outbound = adapterSocket();
    if (!outbound) return;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Read From Adapter");
    dlReadIssuedNs_ = now;
    outbound->readData();
}

uint64_t QVTunnel::relayWindow(bool upload) {
    // The leg written to may take less than the relay's own window (the TUN
    // stack's socket closes past its bound); one chunk always fits, or the
    // direction could never move.
    const auto target = upload ? adapterSocket() : proxySocket_;
    const uint64_t bound = target ? target->writeWindowBytes() : kRelayWindowBytes;
    return std::max(kRelayReadChunkBytes, std::min(kRelayWindowBytes, bound));
}

void QVTunnel::didWrite(const std::vector<uint8_t>*, QVSocketProtocol* by) {
    if (isCancelled() || closeFinalized()) return;
    const bool toClient = by == proxySocket_.get();
    if (!toClient && by != adapterSocketIdentity_.load(std::memory_order_acquire)) {
        auto leg = trackedLegFor(by);
        if (!leg || !isOutboundLeg(leg.get())) return;
    }
    async([toClient](QVTunnel& self) { self.writeStep(toClient); });
}

void QVTunnel::writeStep(bool toClient) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Did Writed");
    if (isCancelled()) return;
    lastActiveTime_ = tunnelEngineTime();
    const uint64_t now = tunnelUptimeNs();
    // A download chunk reached the client, or an upload chunk the remote.
    const bool upload = !toClient;
    auto& flow = upload ? ul_ : dl_;
    auto& issued = upload ? ulWriteIssuedNs_ : dlWriteIssuedNs_;
    auto& waited = upload ? ulWaitRemoteNs_ : dlWaitAppNs_;
    if (flow.count > 0) {
        flow.held.fetch_sub(flow.sizes[flow.head], std::memory_order_relaxed);
        flow.head = static_cast<uint8_t>((flow.head + 1) % flow.sizes.size());
        flow.count -= 1;
    }
    // The wait is the time some write of the direction was outstanding.
    if (issued != 0) {
        waited += now - issued.exchange(flow.count > 0 ? now : 0);
    }
    if (flow.count == 0 && (upload ? ulEnded_.load() : dlEnded_.load())) {
        if (upload) {
            finishUpload();
        } else {
            finishDownload();
        }
        return;
    }
    postReadIfRoom(upload, now);
}

void QVTunnel::recordDataLength(int64_t length, bool isSend) {
    std::string name;
    bool selected = false;
    {
        std::lock_guard lock(lock_);
        if (adapterSocket_) {
            selected = true;
            name = adapterSocketName_;
            if (!closeFinalized()) {
                if (isSend) {
                    record_->setTx(record_->tx() + length);
                } else {
                    record_->setRx(record_->rx() + length);
                    if (!receiveMarked_ && record_->t_proxy_ready() > 0) {
                        receiveMarked_ = true;
                        if (auto inbound = record_->proxyRecord()) inbound->setHasReceive(true);
                    }
                }
            }
        }
    }
    if (!selected) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Record traffic fail due to unknown adapter socket");
        return;
    }
    auto& traffic = QVTrafficManager::sharedInstance();
    if (isSend) {
        traffic.recordTXDataLength(length, name);
    } else {
        traffic.recordRXDataLength(length, name);
    }
}

void QVTunnel::didForwardUDPFrom(QVSocketProtocol*) {
    std::lock_guard lock(lock_);
    if (!isOpenLocked()) return;
    setStatusLocked(QVTunnelStatusUDP);
    pushRecordLocked();
}

// ---- Half-close ------------------------------------------------------------------------

void QVTunnel::didReadEndOfStream(QVSocketProtocol* socket) {
    if (isCancelled() || closeFinalized()) return;
    auto leg = socket == proxySocket_.get() ? proxySocket_ : trackedLegFor(socket);
    if (!leg) return;
    async([leg = std::move(leg)](QVTunnel& self) { self.endOfStreamStep(leg); });
}

void QVTunnel::endOfStreamStep(const LegPtr& leg) {
    if (isCancelled() || closeFinalized()) return;
    const bool upload = leg == proxySocket_;
    LegPtr outbound;
    bool forwarded = false;
    {
        std::lock_guard lock(lock_);
        outbound = adapterSocket_;
        forwarded = hasForwardedClientData_;
    }
    const uint64_t state = status();
    if (upload) {
        // A client that ends before its request is complete, or the control
        // connection of a UDP association, ends the connection.
        if (state == QVTunnelStatusUDP || !leg->session()) {
            QVLOG_SOURCE(*this, QVLogLevelTrace, "[HALF-CLOSE] client ended before a request");
            leg->disconnect();
            return;
        }
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[HALF-CLOSE] client ended its stream");
        ulEnded_ = true;
        // Once the relay runs; until then `startRelaying` takes it up.
        if (state == QVTunnelStatusForwarding) finishUpload();
        return;
    }
    // The remote side. A candidate, or the selected leg before the relay
    // runs or before either side sent anything, ends as a failed leg does,
    // so the race and the backups decide as they would at its disconnect.
    if (leg != outbound || state != QVTunnelStatusForwarding || (!forwarded && dlReadCount_ == 0)) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[HALF-CLOSE] adapter=%s ended before the relay",
                     leg->name().c_str());
        leg->forceDisconnect();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[HALF-CLOSE] remote ended its stream adapter=%s",
                 leg->name().c_str());
    dlEnded_ = true;
    finishDownload();
}

void QVTunnel::finishUpload() {
    if (!ulEnded_ || ulShut_ || isCancelled() || closeFinalized()) return;
    if (status() != QVTunnelStatusForwarding || ul_.count != 0) return;
    auto outbound = adapterSocket();
    if (!outbound) return;
    if (!outbound->respondsTo(QVSocketCapabilityHalfClose)) {
        // The remote side cannot be told the end alone: the client's end is
        // the end of the connection.
        proxySocket_->disconnect();
        return;
    }
    // No backup may take over a stream whose end has been sent.
    _cleanupBackupAdapters();
    ulShut_ = true;
    outbound->shutdownWrite();
}

void QVTunnel::finishDownload() {
    if (!dlEnded_ || dlShut_ || isCancelled() || closeFinalized()) return;
    if (dl_.count != 0) return;
    auto outbound = adapterSocket();
    if (!proxySocket_->respondsTo(QVSocketCapabilityHalfClose)) {
        if (outbound) outbound->disconnect();
        return;
    }
    dlShut_ = true;
    proxySocket_->shutdownWrite();
}
