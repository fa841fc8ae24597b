#pragma once
// The engine's traffic totals: bytes received (rx, download) and sent (tx,
// upload) over all outbound connections and flows, the same per policy or
// adapter name, and the global speed sampled once per engine heartbeat.
//
// Every heartbeat posts "QVTrafficSpeedNotification" whose object is
// nlohmann::json {"rx", "tx", "rx_speed", "tx_speed"} (integers), on the
// heartbeat's thread. The speed is the byte count of one heartbeat
// interval.
//
// All operations may be called from any thread; counting takes one short
// lock and no dictionary work at all for an empty name.

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "NotificationCenter.h"

inline constexpr const char* QVTrafficSpeedNotification = "QVTrafficSpeedNotification";

class QVTrafficManager {
public:
    static QVTrafficManager& sharedInstance();

    // Adds to the global total and, for a non-empty name, to that name.
    void recordRXDataLength(int64_t length, std::string_view name);
    void recordTXDataLength(int64_t length, std::string_view name);
    // Bytes of an intermediate hop: only the name's counter, only for a
    // positive length and a non-empty name.
    void recordHopRXDataLength(int64_t length, std::string_view name);
    void recordHopTXDataLength(int64_t length, std::string_view name);

    int64_t globalRX() const;
    int64_t globalTX() const;
    int64_t globalRXSpeed() const;
    int64_t globalTXSpeed() const;
    // The name's counter, or -1 for an empty name or one never counted.
    int64_t policyRXFor(std::string_view name) const;
    int64_t policyTXFor(std::string_view name) const;

    // {"pr": {name: rx}, "pt": {name: tx}, "rx_total", "tx_total"}.
    nlohmann::json getCOMDictionary() const;

    // One speed sample and its notification; the heartbeat calls it.
    void speedRecord();
    // Zeroes every counter and empties the per-name maps.
    void restart();
    void cleanAll();

private:
    QVTrafficManager();
    ~QVTrafficManager() = delete;

    // Looked up by string_view: counting a chunk allocates nothing once the
    // name is known.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>()(name);
        }
    };
    using Counters = std::unordered_map<std::string, int64_t, NameHash, std::equal_to<>>;
    static void add(Counters& counters, std::string_view name, int64_t length);
    static int64_t lookup(const Counters& counters, std::string_view name);

    qv::NotificationCenter::Token notificationObserver_ = 0;
    mutable std::mutex counterLock_;
    int64_t last_rx_ = 0;
    int64_t last_tx_ = 0;
    int64_t rx_ = 0;
    int64_t tx_ = 0;
    int64_t rx_speed_ = 0;
    int64_t tx_speed_ = 0;
    Counters policy_rx_;
    Counters policy_tx_;
};
