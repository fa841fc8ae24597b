// QUIC server-name holding: the first datagrams of a QUIC flow to an address
// the resolver cannot name wait until their ClientHello shows the server
// name, then go out in order under it. Everything held goes out in the end,
// with or without a name; nothing is forwarded inside the lock.

#include <algorithm>

#include "QVDNSManager.h"
#include "QVNetworkUtils.h"
#include "QVUDPTunnelManager.h"
#include "QVUDPTunnelManagerInternal.h"

namespace {

std::string flowKey(const std::string& srcIP, int64_t srcPort, const std::string& dstIP,
                    int64_t dstPort) {
    std::string key;
    key.reserve(srcIP.size() + dstIP.size() + 16);
    key += srcIP;
    key += '|';
    key += std::to_string(srcPort);
    key += '|';
    key += dstIP;
    key += '|';
    key += std::to_string(dstPort);
    return key;
}

// A name that can become a session host: not empty and not an address.
bool countsAsName(const std::string& name) { return !name.empty() && !QVNetworkUtils::isIP(name); }

}  // namespace

void QVUDPTunnelManager::_holdQUICDatagram(std::vector<uint8_t> data, const std::string& fromHost,
                                           int64_t fromPort, const std::string& toHost,
                                           int64_t toPort) {
    std::string key = flowKey(fromHost, fromPort, toHost, toPort);
    const double time = now();
    std::vector<QUICHeldBatch> evicted;
    std::vector<std::vector<uint8_t>> stale;
    std::vector<std::vector<uint8_t>> released;
    std::string serverName;
    bool held = false;
    {
        std::lock_guard lock(quicLock_);
        auto found = quicServerNames_.find(key);
        if (found == quicServerNames_.end()) {
            if (quicServerNames_.size() >= kQUICFlowNames) evicted = _evictQUICFlowsLocked(time);
            auto flow = std::make_unique<QUICFlowName>();
            flow->srcIP = fromHost;
            flow->srcPort = fromPort;
            flow->dstIP = toHost;
            flow->dstPort = toPort;
            found = quicServerNames_.emplace(std::move(key), std::move(flow)).first;
        }
        auto& flow = *found->second;
        flow.lastUsed = time;
        auto& assembler = flow.assembler;
        const uint64_t generation = assembler.connectionGeneration();
        serverName = assembler.serverNameByAddingInitial(data).value_or(std::string());
        if (!countsAsName(serverName)) serverName.clear();
        if (assembler.connectionGeneration() != generation) {
            // A new connection on the same four values: the old one's
            // datagrams go first, without a name.
            if (auto old = _stopHoldingLocked(flow)) stale = std::move(*old);
        }
        const size_t heldCount = flow.heldDatagrams ? flow.heldDatagrams->size() : 0;
        if (heldCount >= kQUICHeldDatagrams || flow.heldByteCount + data.size() > kQUICHeldBytes) {
            assembler.abandon();
        }
        if (assembler.awaitingMoreInitials() && !flow.heldDatagrams &&
            quicHoldingFlowCount_ >= kQUICHoldingFlows) {
            assembler.abandon();
        }
        if (assembler.awaitingMoreInitials()) {
            if (!flow.heldDatagrams) {
                flow.heldDatagrams.emplace();
                flow.holdingSince = time;
                ++quicHoldingFlowCount_;
            }
            flow.heldByteCount += data.size();
            flow.heldDatagrams->push_back(std::move(data));
            held = true;
        } else if (auto list = _stopHoldingLocked(flow)) {
            released = std::move(*list);
        }
    }
    for (auto& batch : evicted) _forwardHeldBatch(std::move(batch));
    for (auto& datagram : stale) {
        _forwardDatagram(std::move(datagram), fromHost, fromPort, toHost, toPort, std::string(),
                         true, std::string());
    }
    for (auto& datagram : released) {
        _forwardDatagram(std::move(datagram), fromHost, fromPort, toHost, toPort, std::string(),
                         true, serverName);
    }
    if (!held) {
        _forwardDatagram(std::move(data), fromHost, fromPort, toHost, toPort, std::string(), true,
                         serverName);
    }
}

std::optional<std::vector<std::vector<uint8_t>>> QVUDPTunnelManager::_stopHoldingLocked(
    QUICFlowName& flow) {
    if (!flow.heldDatagrams) return std::nullopt;
    auto list = std::move(flow.heldDatagrams);
    flow.heldDatagrams.reset();
    flow.heldByteCount = 0;
    flow.holdingSince = 0;
    if (quicHoldingFlowCount_ > 0) --quicHoldingFlowCount_;
    return list;
}

std::optional<QVUDPTunnelManager::QUICHeldBatch> QVUDPTunnelManager::_detachHoldLocked(
    QUICFlowName& flow) {
    auto list = _stopHoldingLocked(flow);
    if (!list || list->empty()) return std::nullopt;
    QUICHeldBatch batch;
    batch.datagrams = std::move(*list);
    batch.serverName = flow.assembler.serverName();
    batch.srcIP = flow.srcIP;
    batch.srcPort = flow.srcPort;
    batch.dstIP = flow.dstIP;
    batch.dstPort = flow.dstPort;
    return batch;
}

void QVUDPTunnelManager::_forwardHeldBatch(QUICHeldBatch batch) {
    if (batch.datagrams.empty()) return;
    const std::string reverseName =
        QVDNSManager::sharedInstance().domainForIP(batch.dstIP).value_or("");
    const std::string serverName =
        reverseName.empty() && countsAsName(batch.serverName) ? batch.serverName : std::string();
    for (auto& datagram : batch.datagrams) {
        _forwardDatagram(std::move(datagram), batch.srcIP, batch.srcPort, batch.dstIP,
                         batch.dstPort, reverseName, true, serverName);
    }
}

std::vector<QVUDPTunnelManager::QUICHeldBatch> QVUDPTunnelManager::_evictQUICFlowsLocked(
    double time) {
    std::vector<QUICHeldBatch> batches;
    for (auto it = quicServerNames_.begin(); it != quicServerNames_.end();) {
        if (time - it->second->lastUsed > kQUICFlowIdleTime) {
            if (auto batch = _detachHoldLocked(*it->second)) batches.push_back(std::move(*batch));
            it = quicServerNames_.erase(it);
        } else {
            ++it;
        }
    }
    if (quicServerNames_.size() < kQUICFlowNames) return batches;
    std::vector<std::pair<double, std::string>> byAge;
    byAge.reserve(quicServerNames_.size());
    for (const auto& [key, flow] : quicServerNames_) byAge.emplace_back(flow->lastUsed, key);
    const size_t count = std::min(kQUICFlowEviction, byAge.size());
    std::partial_sort(byAge.begin(), byAge.begin() + ptrdiff_t(count), byAge.end());
    for (size_t i = 0; i < count; ++i) {
        auto found = quicServerNames_.find(byAge[i].second);
        if (auto batch = _detachHoldLocked(*found->second)) batches.push_back(std::move(*batch));
        quicServerNames_.erase(found);
    }
    return batches;
}

void QVUDPTunnelManager::_sweepQUICFlows() {
    const double time = now();
    std::vector<QUICHeldBatch> batches;
    {
        std::lock_guard lock(quicLock_);
        for (auto it = quicServerNames_.begin(); it != quicServerNames_.end();) {
            auto& flow = *it->second;
            if (flow.heldDatagrams && time - flow.holdingSince > kQUICHoldingTime) {
                flow.assembler.abandon();
                if (auto batch = _detachHoldLocked(flow)) batches.push_back(std::move(*batch));
                ++it;
            } else if (!flow.heldDatagrams && time - flow.lastUsed > kQUICFlowIdleTime) {
                it = quicServerNames_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& batch : batches) _forwardHeldBatch(std::move(batch));
}

void QVUDPTunnelManager::_releaseQUICFlowBuffers() {
    std::vector<QUICHeldBatch> batches;
    {
        std::lock_guard lock(quicLock_);
        for (auto it = quicServerNames_.begin(); it != quicServerNames_.end();) {
            auto& flow = *it->second;
            const bool heldSomething = flow.heldDatagrams && !flow.heldDatagrams->empty();
            flow.assembler.abandon();
            if (auto batch = _detachHoldLocked(flow)) batches.push_back(std::move(*batch));
            if (!heldSomething && flow.assembler.serverName().empty()) {
                it = quicServerNames_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& batch : batches) _forwardHeldBatch(std::move(batch));
}

uint64_t QVUDPTunnelManager::quicHoldingFlowCountForTesting() const {
    std::lock_guard lock(quicLock_);
    return quicHoldingFlowCount_;
}

uint64_t QVUDPTunnelManager::quicFlowNameCountForTesting() const {
    std::lock_guard lock(quicLock_);
    return quicServerNames_.size();
}
