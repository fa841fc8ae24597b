#include "QVHysteria2UDPDefragmenter.h"

#include <algorithm>

std::optional<std::vector<uint8_t>> QVHysteria2UDPDefragmenter::feedPayload(
    std::span<const uint8_t> payload, uint32_t sessionID, uint16_t packetID, uint8_t fragmentID,
    uint8_t fragmentCount, double now) {
    if (fragmentCount <= 1) return std::vector<uint8_t>(payload.begin(), payload.end());
    if (fragmentID >= fragmentCount) return std::nullopt;

    std::lock_guard guard(lock);
    auto it = partials.find(sessionID);
    bool evictFirst = true;
    if (it != partials.end()) {
        if (now - it->second.started() > kPartialLifetime) {
            partials.erase(it);
            it = partials.end();
        } else if (it->second.packetID() != packetID || it->second.count() != fragmentCount) {
            // A newer datagram of the session takes the place of the old one.
            partials.erase(it);
            it = partials.end();
            evictFirst = false;
        }
    }
    if (it == partials.end()) {
        if (evictFirst && partials.size() >= kMaxPartials) {
            auto oldest = std::min_element(partials.begin(), partials.end(), [](auto& a, auto& b) {
                return a.second.started() < b.second.started();
            });
            partials.erase(oldest);
        }
        it = partials.emplace(sessionID, QVHysteria2UDPPartial(packetID, fragmentCount, now)).first;
    }

    QVHysteria2UDPPartial& partial = it->second;
    auto& slot = partial.parts()[fragmentID];
    if (slot) return std::nullopt;
    if (partial.bytes() + payload.size() >= kMaxDatagramBytes) {
        partials.erase(it);
        return std::nullopt;
    }
    slot.emplace(payload.begin(), payload.end());
    partial.setReceived(partial.received() + 1);
    partial.setBytes(partial.bytes() + payload.size());
    if (partial.received() < partial.count()) return std::nullopt;

    std::vector<uint8_t> joined;
    joined.reserve(partial.bytes());
    for (const auto& part : partial.parts())
        joined.insert(joined.end(), part->begin(), part->end());
    partials.erase(it);
    return joined;
}

void QVHysteria2UDPDefragmenter::removeSessionID(uint32_t sessionID) {
    std::lock_guard guard(lock);
    partials.erase(sessionID);
}

size_t QVHysteria2UDPDefragmenter::partialCount() const {
    std::lock_guard guard(lock);
    return partials.size();
}
