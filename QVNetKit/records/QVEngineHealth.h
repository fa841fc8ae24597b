#pragma once
// The engine's health ledger: how many connections, flows or configurations
// a component turned away, keyed by what was refused and why
// ("tunnel/count-limit", "udp-pending/byte-limit", ...). Counters run from
// process start; nothing clears them but `resetForTesting`.
//
// `snapshot` adds the engine's running state for the health view: the
// running flag, the active configuration generation and its SHA-1, the
// network generation, live tunnels per generation, the UDP budget and the
// connection pool. Thread-safe. It reads the engine's singletons, so the
// engine defines it (engine/QVEngineHealthSnapshot.cpp); only the engine and
// what sits above it may call it.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

enum QVRejectionKind : uint64_t {
    QVRejectionKindTunnel = 0,
    QVRejectionKindUDPFlow = 1,
    QVRejectionKindUDPPending = 2,
    QVRejectionKindPooledConnection = 3,
    QVRejectionKindDNSQuery = 4,
    QVRejectionKindEngineContext = 5,
};

enum QVRejectionReason : uint64_t {
    QVRejectionReasonCountLimit = 0,
    QVRejectionReasonByteLimit = 1,
    QVRejectionReasonMemoryPressure = 2,
    QVRejectionReasonStaleGeneration = 3,
    QVRejectionReasonAdmissionClosed = 4,
    QVRejectionReasonInvalidInput = 5,
};

class QVEngineHealth {
public:
    static QVEngineHealth& sharedInstance();

    // Adds one to "kind/reason"; a kind or reason past the known ones is
    // written "unknown".
    void recordRejectionOfKind(uint64_t kind, uint64_t reason);
    // A copy of every counter that has counted at least once.
    std::map<std::string, uint64_t> rejectionCounters() const;
    // "running", "engineGeneration", "configurationSHA1", "networkGeneration",
    // "tunnels" ({"live", "superseded", "byGeneration"}), "udpBudget",
    // "connectionPool" and "rejections". Each value is read on its own; a
    // snapshot taken during a reload may mix two generations.
    nlohmann::json snapshot() const;
    void resetForTesting();

    static std::string rejectionKey(uint64_t kind, uint64_t reason);

private:
    QVEngineHealth() = default;
    mutable std::mutex lock_;
    std::map<std::string, uint64_t> rejections_;
};
