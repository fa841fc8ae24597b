#pragma once
// Walks over a chain of adapter factories: the hops a connection passes
// through (group leaves, relay members and upstreams). The relay group, the
// registry, the policy socket, the tunnel and the UDP relay use them to
// check, describe and key a chain. Every walk stops after 16 hops and 16
// group steps; a null factory gives the empty answer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QVAdapterFactory;

// Hops and group steps any walk takes at most.
inline constexpr int kAdapterChainWalkLimit = 16;

// Follows `applyFactory` while the answer is non-null and changes. The flag
// says whether at least one step was taken.
std::shared_ptr<QVAdapterFactory> adapter_chain_resolve_leaf(
    const std::shared_ptr<QVAdapterFactory>& factory, bool* groupResolved = nullptr);

// False when a leaf repeats or the visited set already holds `limit` leaves
// (a relay's entry member counts as one more). Every caller passes 16.
bool adapter_chain_is_acyclic(const std::shared_ptr<QVAdapterFactory>& factory, uint64_t limit,
                              bool* groupResolved = nullptr);

// The hop labels entry first, joined by " → "; nothing for a one-hop route.
std::optional<std::string> adapter_chain_path_description(
    const std::shared_ptr<QVAdapterFactory>& factory);

// The hop digests in walk order joined by ">"; nothing for no factory.
std::optional<std::string> adapter_chain_route_signature(
    const std::shared_ptr<QVAdapterFactory>& factory);

// Group name → chosen member name along the chain; the first choice wins.
std::map<std::string, std::string> adapter_chain_group_selections(
    const std::shared_ptr<QVAdapterFactory>& factory);

// The names along the `applyFactory` steps and then the leaf's ("?" when it
// has none), joined by "/": a group Proxy choosing HK gives "Proxy/HK".
std::string adapter_chain_hop_label(const std::shared_ptr<QVAdapterFactory>& factory,
                                    std::shared_ptr<QVAdapterFactory>* leaf = nullptr);

// The configuration digest, else "g" and the factory's pool generation.
std::string adapter_chain_hop_digest(const std::shared_ptr<QVAdapterFactory>& factory);
