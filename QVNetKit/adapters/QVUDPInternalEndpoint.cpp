#include "QVUDPInternalEndpoint.h"

QVUDPInternalEndpoints& QVUDPInternalEndpoints::sharedInstance() {
    static auto* const shared = new QVUDPInternalEndpoints();
    return *shared;
}

int64_t QVUDPInternalEndpoints::registerInternalEndpoint(
    const std::shared_ptr<QVUDPInternalEndpoint>& endpoint) {
    if (!endpoint) return 0;
    std::lock_guard lock(lock_);
    for (int attempt = 0; attempt < 65535; ++attempt) {
        const int64_t candidate = nextInternalPort_;
        nextInternalPort_ = nextInternalPort_ >= 65535 ? 1 : nextInternalPort_ + 1;
        auto& slot = endpoints_[candidate];
        if (slot.expired()) {
            slot = endpoint;
            return candidate;
        }
    }
    return 0;
}

void QVUDPInternalEndpoints::unregisterInternalEndpointPort(int64_t port,
                                                            const QVUDPInternalEndpoint* endpoint) {
    if (port <= 0) return;
    std::lock_guard lock(lock_);
    auto it = endpoints_.find(port);
    if (it == endpoints_.end()) return;
    auto held = it->second.lock();
    if (!held || held.get() == endpoint) endpoints_.erase(it);
}

std::shared_ptr<QVUDPInternalEndpoint> QVUDPInternalEndpoints::endpointForPort(int64_t port) const {
    std::lock_guard lock(lock_);
    auto it = endpoints_.find(port);
    return it == endpoints_.end() ? nullptr : it->second.lock();
}

uint64_t QVUDPInternalEndpoints::internalEndpointCountForTesting() const {
    std::lock_guard lock(lock_);
    uint64_t live = 0;
    for (const auto& [port, endpoint] : endpoints_) live += endpoint.expired() ? 0 : 1;
    return live;
}

bool QVUDPInternalEndpoints::deliverReply(std::vector<uint8_t>& data, const std::string& fromHost,
                                          int64_t fromPort, const std::string& toHost,
                                          int64_t toPort, QVBaseUDPAdapter* adapter) {
    if (toHost != QVUDPInternalEndpointHost) return false;
    if (data.empty()) return true;
    if (auto endpoint = endpointForPort(toPort))
        endpoint->internalEndpointDidReceiveData(std::move(data), fromHost, fromPort, adapter);
    return true;
}
