#include "adapter_chain.h"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <vector>

#include "QVAdapterFactory.h"

namespace {

using FactoryPtr = std::shared_ptr<QVAdapterFactory>;

// One hop of a walk: its leaf, the relay member and that member's leaf.
struct Hop {
    FactoryPtr hop;
    FactoryPtr leaf;
    FactoryPtr member;
    FactoryPtr memberLeaf;
};

// The next hop after `h`: the leaf's upstream, or for a relay's entry hop
// the entry member's own upstream.
FactoryPtr nextHop(const Hop& h) {
    if (auto next = h.leaf->underlyingProxyFactory()) return next;
    if (h.leaf->relayEntryMemberForWalk() && h.memberLeaf)
        return h.memberLeaf->underlyingProxyFactory();
    return nullptr;
}

Hop makeHop(const FactoryPtr& factory, bool* groupResolved) {
    Hop h;
    h.hop = factory;
    bool resolved = false;
    h.leaf = adapter_chain_resolve_leaf(factory, &resolved);
    h.member = h.leaf->relayMemberForWalk();
    if (h.member) h.memberLeaf = adapter_chain_resolve_leaf(h.member, &resolved);
    if (groupResolved && resolved) *groupResolved = true;
    return h;
}

// Visits at most 16 hops from `factory`.
void walk(const FactoryPtr& factory, const std::function<void(const Hop&)>& visit) {
    FactoryPtr current = factory;
    for (int i = 0; current && i < kAdapterChainWalkLimit; ++i) {
        Hop h = makeHop(current, nullptr);
        visit(h);
        current = nextHop(h);
    }
}

}  // namespace

std::shared_ptr<QVAdapterFactory> adapter_chain_resolve_leaf(
    const std::shared_ptr<QVAdapterFactory>& factory, bool* groupResolved) {
    if (!factory) return nullptr;
    FactoryPtr current = factory;
    for (int i = 0; i < kAdapterChainWalkLimit; ++i) {
        FactoryPtr next = current->applyFactory();
        if (!next || next == current) break;
        if (groupResolved) *groupResolved = true;
        current = std::move(next);
    }
    return current;
}

bool adapter_chain_is_acyclic(const std::shared_ptr<QVAdapterFactory>& factory, uint64_t limit,
                              bool* groupResolved) {
    if (groupResolved) *groupResolved = false;
    std::unordered_set<const QVAdapterFactory*> visited;
    auto admit = [&](const FactoryPtr& leaf) {
        if (visited.count(leaf.get()) || visited.size() >= limit) return false;
        visited.insert(leaf.get());
        return true;
    };
    // The visited set bounds the walk: every hop adds one leaf or ends it.
    FactoryPtr current = factory;
    while (current) {
        bool resolved = false;
        FactoryPtr leaf = adapter_chain_resolve_leaf(current, &resolved);
        if (!admit(leaf)) return false;
        FactoryPtr next = leaf->underlyingProxyFactory();
        if (auto entry = leaf->relayEntryMemberForWalk()) {
            FactoryPtr entryLeaf = adapter_chain_resolve_leaf(entry, &resolved);
            if (!admit(entryLeaf)) return false;
            next = entryLeaf->underlyingProxyFactory();
        }
        if (groupResolved && resolved) *groupResolved = true;
        current = std::move(next);
    }
    return true;
}

std::string adapter_chain_hop_label(const std::shared_ptr<QVAdapterFactory>& factory,
                                    std::shared_ptr<QVAdapterFactory>* leafOut) {
    if (!factory) return {};
    std::string label;
    FactoryPtr current = factory;
    for (int i = 0; i < kAdapterChainWalkLimit; ++i) {
        FactoryPtr next = current->applyFactory();
        if (!next || next == current) break;
        if (!current->name.empty()) label += current->name + "/";
        current = std::move(next);
    }
    label += current->name.empty() ? std::string("?") : current->name;
    if (leafOut) *leafOut = current;
    return label;
}

std::optional<std::string> adapter_chain_path_description(
    const std::shared_ptr<QVAdapterFactory>& factory) {
    std::vector<std::string> labels;
    walk(factory, [&](const Hop& h) {
        labels.push_back(adapter_chain_hop_label(h.member ? h.member : h.hop));
    });
    if (labels.size() < 2) return std::nullopt;
    std::string out;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        if (!out.empty()) out += " \u2192 ";
        out += *it;
    }
    return out;
}

std::string adapter_chain_hop_digest(const std::shared_ptr<QVAdapterFactory>& factory) {
    if (!factory) return {};
    if (!factory->connectionPoolConfigDigest.empty()) return factory->connectionPoolConfigDigest;
    return "g" + std::to_string(factory->connectionPoolGeneration());
}

std::optional<std::string> adapter_chain_route_signature(
    const std::shared_ptr<QVAdapterFactory>& factory) {
    if (!factory) return std::nullopt;
    std::string out;
    auto add = [&](const FactoryPtr& f) {
        if (!out.empty()) out += ">";
        out += adapter_chain_hop_digest(f);
    };
    walk(factory, [&](const Hop& h) {
        add(h.leaf);
        if (h.memberLeaf) add(h.memberLeaf);
    });
    return out;
}

std::map<std::string, std::string> adapter_chain_group_selections(
    const std::shared_ptr<QVAdapterFactory>& factory) {
    std::map<std::string, std::string> selections;
    auto follow = [&](const FactoryPtr& start) {
        FactoryPtr current = start;
        for (int i = 0; current && i < kAdapterChainWalkLimit; ++i) {
            FactoryPtr next = current->applyFactory();
            if (!next || next == current) break;
            if (!current->name.empty() && !next->name.empty())
                selections.emplace(current->name, next->name);
            current = std::move(next);
        }
    };
    walk(factory, [&](const Hop& h) {
        follow(h.hop);
        if (h.member) follow(h.member);
    });
    return selections;
}
