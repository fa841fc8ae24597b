#pragma once
// The UDP relay's QUIC holding state: one flow name per QUIC flow seen, and
// the datagrams a flow releases together. Guarded by the relay's QUIC lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QVQUICClientHelloAssembler.h"

struct QVUDPQUICFlowName {
    QVQUICClientHelloAssembler assembler;
    std::string srcIP;
    std::string dstIP;
    int64_t srcPort = 0;
    int64_t dstPort = 0;
    // Held payloads in arrival order; none while the flow is not holding.
    std::optional<std::vector<std::vector<uint8_t>>> heldDatagrams;
    uint64_t heldByteCount = 0;
    double holdingSince = 0;  // engine seconds; 0 when not holding
    double lastUsed = 0;
};

struct QVUDPQUICHeldBatch {
    std::vector<std::vector<uint8_t>> datagrams;
    std::string serverName;  // may be empty
    std::string srcIP;
    std::string dstIP;
    int64_t srcPort = 0;
    int64_t dstPort = 0;
};
