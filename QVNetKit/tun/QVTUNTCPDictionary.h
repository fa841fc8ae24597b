#pragma once
// The registry of the live PCB sockets. lwIP's callbacks carry a socket's
// key, never a pointer to it: every callback looks its socket up here, so a
// callback that comes after the socket let go of its connection finds
// nothing instead of a freed object. The registry holds each socket until
// its key is removed, which the socket does when it lets go of its pcb.
//
// Keys are 0 to 65534, drawn at random (at most 100 draws) so that a key is
// hard to guess from the one before; at most 60,000 sockets are stored, and
// a key is never handed out again while its socket is stored.
//
// Thread-safe: one mutex guards the map and is held only for the map
// operation itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

class QVPCBTCPSocket;

class QVTUNTCPDictionary {
public:
    static constexpr size_t kMaxSockets = 60000;
    static constexpr uint32_t kKeyCount = 65535;  // keys 0 ... 65534
    static constexpr int kKeyDraws = 100;

    // The engine's registry, never destroyed.
    static QVTUNTCPDictionary& sharedInstance();
    // A registry of its own (tests).
    QVTUNTCPDictionary() = default;

    // Stores `socket` under a new key and answers the key; none when no key
    // is free (the registry is full, or 100 draws all hit stored keys).
    std::optional<uint32_t> storeSocket(std::shared_ptr<QVPCBTCPSocket> socket);
    std::shared_ptr<QVPCBTCPSocket> socketOfKey(uint32_t key) const;
    // Whether `key` is stored now.
    bool containsKey(uint32_t key) const;
    void removeSocketKey(uint32_t key);
    size_t count() const;

private:
    std::optional<uint32_t> newKeyLocked() const;

    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<QVPCBTCPSocket>> sockets_;
};
