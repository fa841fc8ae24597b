#pragma once
// Reassembly of the UDP datagrams a Hysteria2 server sends in fragments:
// one datagram in reassembly per session, at most 64 sessions at once, a
// partial older than 5 seconds restarted, and nothing of 64 KiB or more held.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

class QVHysteria2UDPPartial {
public:
    QVHysteria2UDPPartial(uint16_t packetID, uint8_t count, double started)
        : packetID_(packetID), count_(count), parts_(count), started_(started) {}

    uint16_t packetID() const { return packetID_; }
    uint8_t count() const { return count_; }
    const std::vector<std::optional<std::vector<uint8_t>>>& parts() const { return parts_; }
    std::vector<std::optional<std::vector<uint8_t>>>& parts() { return parts_; }
    uint64_t received() const { return received_; }
    void setReceived(uint64_t value) { received_ = value; }
    uint64_t bytes() const { return bytes_; }
    void setBytes(uint64_t value) { bytes_ = value; }
    double started() const { return started_; }

private:
    uint16_t packetID_;
    uint8_t count_;
    std::vector<std::optional<std::vector<uint8_t>>> parts_;
    uint64_t received_ = 0;
    uint64_t bytes_ = 0;
    double started_;
};

class QVHysteria2UDPDefragmenter {
public:
    static constexpr size_t kMaxPartials = 64;
    static constexpr double kPartialLifetime = 5.0;
    static constexpr uint64_t kMaxDatagramBytes = 65536;

    // The whole datagram when this fragment completes it, else nullopt
    // (waiting, duplicate, out of range or too large).
    std::optional<std::vector<uint8_t>> feedPayload(std::span<const uint8_t> payload,
                                                    uint32_t sessionID, uint16_t packetID,
                                                    uint8_t fragmentID, uint8_t fragmentCount,
                                                    double now);
    void removeSessionID(uint32_t sessionID);
    size_t partialCount() const;

private:
    mutable std::mutex lock;
    std::unordered_map<uint32_t, QVHysteria2UDPPartial> partials;
};
