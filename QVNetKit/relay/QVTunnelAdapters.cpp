// Outbound legs: opening one per route session, the race among them, the
// select time-out, backups and their promotion.

#include "GCDStreamSocket.h"
#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVConnectionPoolManager.h"
#include "QVDirectAdapterSocket.h"
#include "QVFailAdapterSocket.h"
#include "QVOwnEndpoints.h"
#include "QVRejectAdapterSocket.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVTunnel.h"
#include "QVTunnelCleanup.h"
#include "QVTunnelInternal.h"
#include "QVTunnelRecord.h"
#include "adapter_chain.h"

using namespace qv::detail;

namespace {

std::string sessionTarget(const QVConnectSession& session) {
    return session.ipAddress.empty() ? session.host() : session.ipAddress;
}

std::string ruleInfoOf(const std::shared_ptr<QVConnectSession>& session) {
    return session && session->applyRule ? session->applyRule->ruleInfo() : std::string();
}

bool isRejectLeg(const QVSocketProtocol* leg) {
    return dynamic_cast<const QVRejectAdapterSocket*>(leg) != nullptr;
}

bool eraseLeg(std::vector<std::shared_ptr<QVSocketProtocol>>& legs, const QVSocketProtocol* leg) {
    return std::erase_if(legs, [leg](const auto& each) { return each.get() == leg; }) > 0;
}

}  // namespace

void QVTunnel::_openAdapterForSession(SessionPtr session, FactoryPtr factory) {
    if (!session || isCancelled()) return;
    const double now = tunnelEngineTime();
    if (!factory) {
        auto rule = QVRuleManager::sharedInstance().ruleOfSession(*session);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "RULE: C %s, %s", session->host().c_str(),
                     rule ? rule->ruleInfo().c_str() : "");
        applyRule(rule, session, now);
        factory = rule ? QVAdapterFactory::fromPolicy(rule->directionFactory()) : nullptr;
    }
    if (!factory) {
        // Only a profile without a final rule gets here.
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Tunnel has no policy for %s:%ld",
                     boundedHost(session->host()).c_str(), long(session->port));
        forceClose(QVTunnelCloseReasonAdapterFail);
        return;
    }
    auto choices = adapter_chain_group_selections(factory);
    {
        std::lock_guard lock(lock_);
        selectedPolicyFactoryName_ = factory->name;
        routeGroupChoices_ = std::move(choices);
    }
    auto serving = factory->applyFactoryForSessionHost(session->host());
    if (!serving) serving = factory;
    record_->setChainPath(adapter_chain_path_description(serving).value_or(std::string()));
    pushTunnelRecord();
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Tunnel try factory name %s for %s", serving->name.c_str(),
                 sessionTarget(*session).c_str());
    if (record_->selectedPolicyName().empty()) record_->setSelectedPolicyName(serving->name);
    serving->prepareForSessionHost(session->host());

    auto reservation = QVTunnelCleanupReservation::take();
    if (!reservation) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Tunnel cleanup admission reached %lu sockets; rejecting adapter factory %s",
                     static_cast<unsigned long>(QVTunnelCleanupReservation::kLimit),
                     serving->name.c_str());
        forceClose(QVTunnelCloseReasonAdapterFail);
        return;
    }
    if (serving->usesConnectionPool) {
        const std::string key = QVConnectionPoolManager::muxStreamKeyForSession(session, *serving);
        if (auto stream =
                QVConnectionPoolManager::sharedInstance().acquireStreamForEndpointKey(key)) {
            openPooledStream(stream, session, serving, std::move(reservation));
            return;
        }
    }
    openFactoryLeg(session, serving, std::move(reservation));
}

void QVTunnel::openPooledStream(const std::shared_ptr<QVMuxStream>& stream,
                                const SessionPtr& session, const FactoryPtr& serving,
                                std::unique_ptr<QVTunnelCleanupReservation> reservation) {
    LegPtr leg = stream;
    if (!_trackSocket(leg, std::move(reservation))) {
        _discardSocketAsync(leg, "pooled-stream-lifecycle-ended");
        return;
    }
    if (isCancelled() || closeFinalized()) {
        _discardSocketAsync(leg, "pooled-stream-lifecycle-ended");
        return;
    }
    leg->setDelegate(std::weak_ptr<QVSocketDelegate>(shared_from_this()));
    leg->setName(serving->name);
    leg->setSession(session);
    bool published = false;
    {
        std::lock_guard lock(lock_);
        if (isOpenLocked()) {
            record_->setSelectedAdapterName(serving->name);
            adapterSockets_.push_back(leg);
            published = true;
        }
    }
    if (!published) {
        _discardSocketAsync(leg, "pooled-stream-publication-rejected");
        return;
    }
    pushTunnelRecord();
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Tunnel rides pooled stream %u of %s for %s",
                 unsigned(stream->streamID()), serving->name.c_str(),
                 sessionTarget(*session).c_str());
    stream->open();
    if (_retireSocketIfLifecycleEnded(leg)) return;
    raceStep(leg);
}

void QVTunnel::offerLegToPool(const LegPtr& leg) {
    if (leg->isMuxStream() || !leg->respondsTo(QVSocketCapabilityIsMultiplexed) ||
        !leg->isMultiplexed())
        return;
    auto adapter = std::dynamic_pointer_cast<QVAdapterSocket>(leg);
    if (!adapter) return;
    {
        std::lock_guard lock(lock_);
        if (!isOpenLocked() || pooledSeed_) return;
        pooledSeed_ = adapter;
    }
    QVConnectionPoolManager::sharedInstance().registerEstablishedAdapter(adapter,
                                                                         leg->poolEndpointKey());
}

void QVTunnel::releasePooledSeed() {
    std::shared_ptr<QVAdapterSocket> seed;
    {
        std::lock_guard lock(lock_);
        seed = std::move(pooledSeed_);
    }
    if (seed) QVConnectionPoolManager::sharedInstance().seedAdapterDidClose(seed);
}

void QVTunnel::openFactoryLeg(const SessionPtr& session, const FactoryPtr& serving,
                              std::unique_ptr<QVTunnelCleanupReservation> reservation) {
    std::weak_ptr<QVTunnel> weak = weak_from_this();
    // The completion is copyable; the reservation travels in a shared holder.
    auto held =
        std::make_shared<std::unique_ptr<QVTunnelCleanupReservation>>(std::move(reservation));
    serving->getAdapterSocketAsync([weak, session, serving,
                                    held](std::shared_ptr<QVAdapterSocket> made) {
        // Any thread: preparation, tracking and the hop to the relay queue.
        std::shared_ptr<QVAdapterSocket> prepared = serving->prepareAdapterSocket(std::move(made));
        if (!prepared) prepared = std::make_shared<QVFailAdapterSocket>();
        prepared->setEgressInterfaceName(serving->egressInterfaceName);
        prepared->setAllowOtherInterface(serving->allowOtherInterface);
        LegPtr leg = prepared;
        auto self = weak.lock();
        if (!self) {
            leg->setDelegate(std::weak_ptr<QVSocketDelegate>());
            leg->forceDisconnect();
            return;
        }
        if (!self->_trackSocket(leg, std::move(*held))) {
            leg->setDelegate(std::weak_ptr<QVSocketDelegate>());
            self->_discardSocketAsync(leg, "factory-callback-lifecycle-ended");
            return;
        }
        self->async([leg, session, serving](QVTunnel& tunnel) {
            tunnel.publishFactoryLeg(leg, session, serving);
        });
    });
}

void QVTunnel::publishFactoryLeg(const LegPtr& leg, const SessionPtr& session,
                                 const FactoryPtr& serving) {
    if (isCancelled() || closeFinalized()) {
        _discardSocketAsync(leg, "factory-queue-lifecycle-ended");
        return;
    }
    if (dynamic_cast<QVFailAdapterSocket*>(leg.get())) {
        dropFailedSession(leg, session, QVTunnelCloseReasonAdapterFail, "factory-failed");
        return;
    }
    leg->initInternalSocket();
    leg->setDelegate(std::weak_ptr<QVSocketDelegate>(shared_from_this()));
    leg->enableHalfClose();
    leg->setFromHTTP(proxySocket_ && proxySocket_->proxySocketKind() == QVProxySocketKind::HTTP);
    if (dynamic_cast<QVDirectAdapterSocket*>(leg.get())) {
        if (session->ipAddress.empty()) {
            dropFailedSession(leg, session, QVTunnelCloseReasonResolveFail,
                              "direct-resolve-failed");
            return;
        }
        if (ownEndpoints_ && ownEndpoints_->contains(session->ipAddress, session->port)) {
            refuseOwnListener(leg, session);
            return;
        }
    }
    std::string adapterName = leg->name();
    if (adapterName.empty()) adapterName = serving->name;
    bool published = false;
    {
        std::lock_guard lock(lock_);
        if (isOpenLocked()) {
            record_->setSelectedAdapterName(adapterName);
            adapterSockets_.push_back(leg);
            published = true;
        }
    }
    if (!published) {
        _discardSocketAsync(leg, "factory-publication-rejected");
        return;
    }
    pushTunnelRecord();
    if (_retireSocketIfLifecycleEnded(leg)) return;
    leg->openSocketWith(session);
    if (_retireSocketIfLifecycleEnded(leg)) return;
    _scheduleAdapterSelectTimeoutIfNeeded();
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "Tunnel try socket with factory name %s adapter name %s for %s",
                 serving->name.c_str(), leg->name().c_str(), sessionTarget(*session).c_str());
}

void QVTunnel::dropFailedSession(const LegPtr& leg, const SessionPtr& session, uint64_t code,
                                 const char* reason) {
    bool last = false;
    {
        std::lock_guard lock(lock_);
        if (!sessions_.empty()) std::erase(sessions_, session);
        last = sessions_.empty();
    }
    if (last) {
        disconnectStep(leg, QVError{QVTunnelInternalErrorDomain, int64_t(code),
                                    QVTunnelCloseReasonLabel(code)});
    }
    _discardSocketAsync(leg, reason);
}

void QVTunnel::refuseOwnListener(const LegPtr& leg, const SessionPtr& session) {
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Refused %s:%ld (%s): it is one of this program's own listeners, so the "
                 "connection would come straight back and be relayed again",
                 boundedHost(session->host()).c_str(), long(session->port),
                 session->ipAddress.c_str());
    bool last = false;
    {
        std::lock_guard lock(lock_);
        if (!sessions_.empty()) std::erase(sessions_, session);
        last = sessions_.empty();
    }
    _discardSocketAsync(leg, "own-listener");
    // Another raced address of the name may still be somewhere else.
    if (!last) return;
    bool open = false;
    {
        std::lock_guard lock(lock_);
        open = isOpenLocked() && !adapterSocket_;
        if (open) {
            record_->setCloseReason(QVTunnelCloseReasonAdapterFail);
            record_->appendNotice(
                "Refused: the destination is one of this program's own listeners (a loop).");
        }
    }
    if (!open) return;
    if (proxySocket_) proxySocket_->refuseLoop();
    // Graceful: the inbound leg's answer goes out before its socket closes.
    closeOnQueue();
}

// ---- The race ------------------------------------------------------------------------

void QVTunnel::didConnectWith(QVSocketProtocol* socket) {
    auto leg = trackedLegFor(socket);
    if (!leg) return;
    async([leg = std::move(leg)](QVTunnel& self) { self.raceStep(leg); });
}

void QVTunnel::raceStep(const LegPtr& leg) {
    if (!isOutboundLeg(leg.get())) return;
    const bool pooled = leg->isMuxStream();
    const LegFacts facts = legFacts(leg);
    const std::string& name = facts.name;
    const std::string& address = facts.address;
    const bool offersStart = leg->respondsTo(QVSocketCapabilityStartAdapter);
    const double now = tunnelEngineTime();
    QVDNSUsedAddressReporter reporter;
    bool loser = false;
    {
        std::lock_guard lock(lock_);
        if (!isOpenLocked()) return;
        if (adapterSocket_) {
            // A backup until the client's first bytes are out, then a loser.
            if (!hasForwardedClientData_) return;
            eraseLeg(adapterSockets_, leg.get());
            loser = true;
        } else {
            if (!pooled) reporter = std::exchange(resultBlock_, nullptr);
            record_->setT_proxy_selected(now);
            record_->setSelectedAdapterName(name);
            if (!name.empty()) record_->setSelectedPolicyName(name);
            selectLegLocked(leg, facts, now, false);
        }
    }
    if (loser) {
        _discardSocketAsync(leg, "connected-loser");
        return;
    }
    lastActiveTime_ = now;
    _cancelAdapterSelectTimeout();
    if (!pooled) {
        const double resolved = record_->t_dns_resolved();
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "Tunnel selected adapter %s in %.3fs", name.c_str(),
                     resolved < 0 ? 0.0 : now - resolved);
        if (!address.empty()) {
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Tunnel selected adapter %s with IP %s",
                         name.c_str(), address.c_str());
        }
    }
    if (_retireSocketIfLifecycleEnded(leg)) return;
    if (reporter) reporter(address);
    if (_retireSocketIfLifecycleEnded(leg)) return;
    if (offersStart) leg->startAdapter();
    if (_retireSocketIfLifecycleEnded(leg)) return;
    pushTunnelRecord();
    if (pooled) readyStep(leg);
}

QVTunnel::LegFacts QVTunnel::legFacts(const LegPtr& leg) {
    LegFacts facts;
    facts.name = leg->name();
    facts.session = leg->session();
    facts.ruleInfo = ruleInfoOf(facts.session);
    facts.address = facts.session ? facts.session->ipAddress : std::string();
    facts.reject = isRejectLeg(leg.get());
    return facts;
}

void QVTunnel::selectLegLocked(const LegPtr& leg, const LegFacts& facts, double now,
                               bool promotion) {
    record_->setT_proxy_ready(now);
    record_->setPolicyName(facts.name);
    record_->setRuleInfo(facts.ruleInfo);
    record_->setIpAddr(facts.address);
    session_ = facts.session;
    adapterSocket_ = leg;
    adapterSocketName_ = facts.name;
    adapterSocketIdentity_.store(leg.get(), std::memory_order_release);
    if (facts.reject) {
        record_->setCloseReason(QVTunnelCloseReasonRejectRule);
    } else if (promotion && record_->closeReason() == QVTunnelCloseReasonRejectRule) {
        // The REJECT leg this backup replaces no longer decides the ending.
        record_->setCloseReason(QVTunnelCloseReasonUnknown);
    }
    eraseLeg(adapterSockets_, leg.get());
}

// ---- Select time-out ---------------------------------------------------------------

void QVTunnel::_scheduleAdapterSelectTimeoutIfNeeded() {
    // A timer source rather than a delayed block: cancelling it at selection
    // frees it at once instead of 35 s later.
    std::lock_guard lock(lock_);
    if (adapterSelectTimeoutBlock_ || adapterSocket_ || isCancelled()) return;
    auto timer = qv::dispatch::TimerSource::create(tunnelQueue_);
    std::weak_ptr<QVTunnel> weak = weak_from_this();
    std::weak_ptr<qv::dispatch::TimerSource> armed = timer;
    timer->setEventHandler([weak, armed] {
        auto self = weak.lock();
        auto fired = armed.lock();
        if (self && fired) self->adapterSelectTimeoutFired(fired);
    });
    timer->setTimer(std::chrono::duration_cast<qv::dispatch::Duration>(
                        std::chrono::duration<double>(tunnelAdapterSelectTimeout())),
                    qv::dispatch::Duration::zero(), qv::dispatch::Duration::zero());
    timer->resume();
    adapterSelectTimeoutBlock_ = std::move(timer);
}

void QVTunnel::adapterSelectTimeoutFired(const std::shared_ptr<qv::dispatch::TimerSource>& timer) {
    LegPtr waiting;
    {
        std::lock_guard lock(lock_);
        if (adapterSelectTimeoutBlock_ != timer) return;
        adapterSelectTimeoutBlock_.reset();
        timer->cancel();
        if (isCancelled() || adapterSocket_ || adapterSockets_.empty()) return;
        waiting = adapterSockets_.front();
    }
    QVLOG_SOURCE(*this, QVLogLevelInfo, "Tunnel adapter select timeout for %s:%ld",
                 hostForLog().c_str(), long(record_->port()));
    record_->appendNotice("Adapter select timeout.");
    failUpstream(waiting,
                 QVError{GCDStreamSocketErrorDomain, GCDStreamSocketConnectTimeoutError,
                         "connection timed out"},
                 QVTunnelCloseReasonAdapterFail);
}

void QVTunnel::_cancelAdapterSelectTimeout() {
    std::shared_ptr<qv::dispatch::TimerSource> timer;
    {
        std::lock_guard lock(lock_);
        timer = std::move(adapterSelectTimeoutBlock_);
    }
    if (timer) timer->cancel();
}

// ---- Backups ---------------------------------------------------------------------------

bool QVTunnel::_promoteBackupAdapterIfPossible() {
    for (const auto& candidate : adapterSockets()) {
        if (candidate->isDisconnected() || candidate->status() != 2) continue;
        const LegFacts facts = legFacts(candidate);
        const bool offersStart = candidate->respondsTo(QVSocketCapabilityStartAdapter);
        const double now = tunnelEngineTime();
        {
            std::lock_guard lock(lock_);
            if (!isOpenLocked() || adapterSocket_) continue;
            const bool listed = std::any_of(adapterSockets_.begin(), adapterSockets_.end(),
                                            [&](const auto& leg) { return leg == candidate; });
            if (!listed) continue;
            selectLegLocked(candidate, facts, now, true);
        }
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Tunnel switch to backup adapter %s",
                     facts.name.c_str());
        if (!_retireSocketIfLifecycleEnded(candidate) && offersStart) candidate->startAdapter();
        if (!_retireSocketIfLifecycleEnded(candidate)) pushTunnelRecord();
        return true;
    }
    return false;
}

void QVTunnel::_cleanupBackupAdapters() {
    std::vector<LegPtr> candidates;
    LegPtr selected;
    {
        std::lock_guard lock(lock_);
        candidates.swap(adapterSockets_);
        selected = adapterSocket_;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Cleanup backups currentAdapter=%p candidates=%lu",
                 static_cast<void*>(selected.get()), static_cast<unsigned long>(candidates.size()));
    for (const auto& leg : candidates) {
        if (leg != selected) _discardSocketAsync(leg, "backup-cleanup");
    }
}
