#pragma once
// An outbound policy as the rule engine and the resolver see it: they pick a
// policy for a connection or an upstream, follow a group to the member it
// applies now, tell DIRECT and REJECT apart from a proxy, and let a proxied
// upstream dial through the policy. Every policy factory of the adapters
// implements it; the areas below the adapters hold their policies through
// this interface only.
//
// DIRECT and REJECT are properties of a factory itself, not of the member a
// group applies: ask the applied factory when the group's choice matters.

#include <cstdint>
#include <memory>
#include <string>

#include "Dispatch.h"

class QVTCPSocketProtocol;
class QVUDPSocketDelegate;
class QVUDPSocketProtocol;

class QVAdapterFactoryProtocol {
public:
    virtual ~QVAdapterFactoryProtocol() = default;

    // The policy or group name; may be empty. Set before the factory is
    // handed out, read-only afterwards.
    virtual const std::string& policyName() const = 0;
    // What serves connections now: the factory itself for a policy, the
    // chosen member for a group; null when a group has none.
    virtual std::shared_ptr<QVAdapterFactoryProtocol> appliedPolicyFactory() = 0;
    // The factory is the built-in DIRECT policy (or derived from it).
    virtual bool isDirectPolicy() const = 0;
    // The factory is one of the built-in REJECT family.
    virtual bool isRejectPolicy() const = 0;
    // UDP is relayed through the policy as it is applied now: the protocol
    // carries it and the applied factory has not switched it off.
    virtual bool relaysUDP() = 0;
    // A new stream socket that dials its destination through this policy.
    virtual std::shared_ptr<QVTCPSocketProtocol> newPolicyTCPSocket() = 0;
    // A new datagram socket whose datagrams travel through this policy,
    // delivering to `delegate` on `delegateQueue`; `routeChange` is the
    // route generation the socket starts at.
    virtual std::shared_ptr<QVUDPSocketProtocol> newPolicyUDPSocket(
        std::weak_ptr<QVUDPSocketDelegate> delegate, qv::dispatch::QueuePtr delegateQueue,
        int64_t routeChange) = 0;
};
