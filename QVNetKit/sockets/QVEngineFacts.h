#pragma once
// What the layers below the engine need to know of the running engine, and
// what they report back to it, without reaching up into the engine's own
// objects: whether TUN mode is on, the machine's physical egress, and the
// reports of outbound connects and refused UDP reservations.
//
// The engine installs one instance for the process before anything asks (see
// QVRunManager.cpp); until then, and in programs without the engine, the
// answers are those of an engine that never started: TUN off, no egress
// known, reports dropped. Every operation is called on the caller's thread,
// straight through; the installed instance answers from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "QVError.h"

// Posted (no object, no user information) after the engine's physical
// egress changed.
inline constexpr const char* QVPhysicalEgressChangedNotification =
    "QVPhysicalEgressChangedNotification";

class QVEngineFacts {
public:
    virtual ~QVEngineFacts() = default;

    // The instance installed for the process, else the stand-in.
    static QVEngineFacts& current();
    // Makes `facts` current (nullptr: the stand-in) and answers the instance
    // it replaces (nullptr for the stand-in). The instance must outlive every
    // caller (sockets ask from their own queues): install one that is never
    // destroyed.
    static QVEngineFacts* install(QVEngineFacts* facts);

    // ---- TUN mode ---------------------------------------------------------
    // True while the engine captures the machine's traffic through its TUN
    // device; outbound sockets then pin to the physical egress.
    virtual bool tunActive() { return false; }

    // ---- Physical egress ---------------------------------------------------
    // The egress interface index for IPv4 and IPv6 (0 when unknown); either
    // pointer may be null.
    virtual void physicalEgressIndexes(uint32_t* ipv4, uint32_t* ipv6) {
        if (ipv4) *ipv4 = 0;
        if (ipv6) *ipv6 = 0;
    }
    // Looks the egress up again at once.
    virtual void refreshPhysicalEgress() {}

    // ---- Reports -----------------------------------------------------------
    // A raw outbound TCP connect ended before it was established (`host` is
    // the name or address dialled), or was established.
    virtual void noteOutboundConnectFailure(const std::optional<QVError>& /*error*/,
                                            const std::optional<std::string>& /*host*/) {}
    virtual void noteOutboundConnectSuccess() {}
    // A UDP budget refused a reservation; `refusal` is one of the
    // QVUDPBudgetRefusal values (QVUDPResourceBudget.h), never None.
    virtual void noteUDPBudgetRefusal(uint64_t /*refusal*/) {}
};
