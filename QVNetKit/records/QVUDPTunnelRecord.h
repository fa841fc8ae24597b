#pragma once
// The record of one UDP datagram exchange handled by the UDP relay: a
// datagram sent for a local client, or a reply that came back to one. The
// relay fills it on its own queue and publishes and stores its JSON text,
// never the object, so its fields are plain.
//
// Times are engine-clock seconds; 0 marks a phase not reached.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct QVUDPTunnelRecord {
    enum : uint64_t { StatusPending = 0, StatusSent = 1, StatusFailed = 2, StatusTimedOut = 3 };
    enum : uint64_t { DirectionOutgoing = 0, DirectionIncoming = 1 };

    int64_t id_ = 0;
    uint64_t status = StatusPending;
    uint64_t direction = DirectionOutgoing;
    std::string fromHost;
    int64_t fromPort = 0;
    std::string host;
    int64_t port = 0;
    std::string outboundMode;
    std::string ruleInfo;
    std::string policyName;
    std::string chainPath;  // left out of the JSON form when empty
    double t_time = 0;
    double t_rule_found = 0;
    double t_end = 0;

    bool operator==(const QVUDPTunnelRecord&) const = default;

    // The pretty-printed JSON form.
    std::optional<std::string> toJSON() const;
    // Null (after the warning "JSON decode fail") when the text is not a JSON
    // object; missing or mistyped members take their defaults. "t_start" is
    // read as the older name of "t_time".
    static std::shared_ptr<QVUDPTunnelRecord> createWithJSON(std::string_view text);
};
