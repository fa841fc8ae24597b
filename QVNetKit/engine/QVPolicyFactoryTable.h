#pragma once
// Which adapter factory serves each policy type: one table row per type
// whose protocol is part of the engine. A protocol joins by adding its row
// in QVPolicyFactoryTable.cpp. A type without a row has no factory yet: the
// registry reports "Policy init fail" and every reference to the policy's
// name resolves to REJECT (it is never dialled directly).
//
// DIRECT (0) and REJECT (1) are the registry's shared factories, not rows.

#include <cstdint>
#include <memory>

class QVAdapterFactory;
class QVPolicy;
class QVPolicyTransferOptions;
class QVTailscaleConfig;

// Makes the factory of one policy from its fields and transport options;
// null when the policy cannot be served. The factory is owned by a shared
// pointer and initialised (`afterInitWithTransferOptions`) when it returns.
using QVPolicyFactoryMaker = std::shared_ptr<QVAdapterFactory> (*)(
    const QVPolicy& policy, const QVPolicyTransferOptions& options);

// The row of `type`, or null.
QVPolicyFactoryMaker QVPolicyFactoryMakerForType(uint64_t type);

// The factory of the TAILSCALE policy for a usable [Tailscale] section; null
// while the Tailscale client is not part of the engine.
std::shared_ptr<QVAdapterFactory> QVTailscaleFactoryForConfig(const QVTailscaleConfig& config);
