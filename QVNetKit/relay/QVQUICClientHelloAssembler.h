#pragma once
// The state of one QUIC flow's ClientHello across Initial packets: a hello
// too large for one datagram is gathered from the CRYPTO frames of up to
// eight Initials (below stream offset 16384) until its server name can be
// read. A new connection on the same flow (another source connection id, or
// packet number 0 after a name or a give-up) starts over under the next
// connection generation.
//
// Not locked: its owner calls it under the lock of its flow table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVQUICInitial.h"

class QVQUICClientHelloAssembler {
public:
    static constexpr uint64_t kMaxInitials = 8;

    // Adds one client datagram; the server name once known. A datagram that
    // is no readable client Initial changes nothing.
    std::optional<std::string> serverNameByAddingInitial(std::span<const uint8_t> datagram);
    // Gives up on the current connection.
    void abandon();

    // The name found so far; empty when none.
    const std::string& serverName() const { return serverName_; }
    bool abandoned() const { return abandoned_; }
    // The last Initial left the hello incomplete and more may complete it.
    bool awaitingMoreInitials() const { return awaitingMoreInitials_; }
    uint64_t connectionGeneration() const { return connectionGeneration_; }
    uint64_t bufferedByteCount() const { return crypto_.bytes.size(); }

private:
    qv::quic::CryptoStream crypto_;
    uint64_t initials_ = 0;
    std::optional<std::vector<uint8_t>> sourceConnectionID_;
    bool abandoned_ = false;
    bool awaitingMoreInitials_ = false;
    std::string serverName_;
    uint64_t connectionGeneration_ = 0;
};
