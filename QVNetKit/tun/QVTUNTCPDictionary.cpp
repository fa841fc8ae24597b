#include "QVTUNTCPDictionary.h"

#include <random>

QVTUNTCPDictionary& QVTUNTCPDictionary::sharedInstance() {
    // Never destroyed: lwIP callbacks may still look keys up while the
    // process exits.
    static auto* registry = new QVTUNTCPDictionary();
    return *registry;
}

std::optional<uint32_t> QVTUNTCPDictionary::newKeyLocked() const {
    if (sockets_.size() >= kMaxSockets) return std::nullopt;
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> draw(0, kKeyCount - 1);
    for (int i = 0; i < kKeyDraws; ++i) {
        uint32_t candidate = draw(generator);
        if (!sockets_.contains(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<uint32_t> QVTUNTCPDictionary::storeSocket(std::shared_ptr<QVPCBTCPSocket> socket) {
    std::lock_guard lock(mutex_);
    auto key = newKeyLocked();
    if (key) sockets_.emplace(*key, std::move(socket));
    return key;
}

std::shared_ptr<QVPCBTCPSocket> QVTUNTCPDictionary::socketOfKey(uint32_t key) const {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(key);
    return it == sockets_.end() ? nullptr : it->second;
}

bool QVTUNTCPDictionary::containsKey(uint32_t key) const {
    std::lock_guard lock(mutex_);
    return sockets_.contains(key);
}

void QVTUNTCPDictionary::removeSocketKey(uint32_t key) {
    std::shared_ptr<QVPCBTCPSocket> released;
    {
        std::lock_guard lock(mutex_);
        auto it = sockets_.find(key);
        if (it == sockets_.end()) return;
        released = std::move(it->second);
        sockets_.erase(it);
    }
    // `released` may be the socket's last owner: it goes outside the lock.
}

size_t QVTUNTCPDictionary::count() const {
    std::lock_guard lock(mutex_);
    return sockets_.size();
}
