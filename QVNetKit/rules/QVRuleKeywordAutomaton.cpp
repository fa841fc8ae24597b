#include "QVRuleKeywordAutomaton.h"

#include <algorithm>
#include <unordered_map>

namespace qv::detail {

namespace {

inline uint8_t folded(unsigned char c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

}  // namespace

RuleKeywordAutomaton::RuleKeywordAutomaton(
    const std::vector<std::pair<std::string, uint32_t>>& keywords) {
    // The trie first, its edges in one map keyed by (node, byte), then laid
    // out per node in byte order.
    struct Edge {
        uint32_t parent;
        uint32_t child;
        uint8_t byte;
    };
    std::vector<Edge> edges;
    std::unordered_map<uint64_t, uint32_t> edgeMap;
    std::vector<std::pair<uint32_t, uint32_t>> ends;  // (node, id)
    ends.reserve(keywords.size());
    uint32_t nodeCount = 1;
    for (const auto& [keyword, id] : keywords) {
        uint32_t node = 0;
        for (unsigned char c : keyword) {
            const uint8_t byte = folded(c);
            auto [it, added] = edgeMap.try_emplace((uint64_t(node) << 8) | byte, nodeCount);
            if (added) {
                edges.push_back({node, nodeCount, byte});
                ++nodeCount;
            }
            node = it->second;
        }
        ends.emplace_back(node, id);
    }
    edgeMap.clear();

    nodes_.resize(nodeCount);
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.parent != b.parent ? a.parent < b.parent : a.byte < b.byte;
    });
    childBytes_.resize(edges.size());
    childNodes_.resize(edges.size());
    for (uint32_t k = 0; k < edges.size(); ++k) {
        Node& parent = nodes_[edges[k].parent];
        if (parent.childCount == 0) parent.firstChild = k;
        ++parent.childCount;
        childBytes_[k] = edges[k].byte;
        childNodes_[k] = edges[k].child;
    }
    std::stable_sort(ends.begin(), ends.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    outputs_.resize(ends.size());
    for (uint32_t k = 0; k < ends.size(); ++k) {
        Node& node = nodes_[ends[k].first];
        if (node.outCount == 0) node.outBegin = k;
        ++node.outCount;
        outputs_[k] = ends[k].second;
    }

    rootNext_.assign(256, 0);
    const Node& root = nodes_[0];
    for (uint32_t k = root.firstChild; k < root.firstChild + root.childCount; ++k) {
        rootNext_[childBytes_[k]] = childNodes_[k];
    }
    // Fall-back links in breadth-first order: a node's link is found from
    // its parent's, which is shorter and so already set.
    std::vector<uint32_t> queue;
    queue.reserve(nodeCount);
    for (uint32_t k = root.firstChild; k < root.firstChild + root.childCount; ++k) {
        queue.push_back(childNodes_[k]);  // fail stays 0 (the root)
    }
    for (size_t head = 0; head < queue.size(); ++head) {
        const uint32_t parent = queue[head];
        const Node& p = nodes_[parent];
        for (uint32_t k = p.firstChild; k < p.firstChild + p.childCount; ++k) {
            const uint8_t byte = childBytes_[k];
            const uint32_t node = childNodes_[k];
            uint32_t f = p.fail;
            uint32_t target = 0;
            while (true) {
                if (f == 0) {
                    target = rootNext_[byte];
                    break;
                }
                target = child(f, byte);
                if (target) break;
                f = nodes_[f].fail;
            }
            Node& n = nodes_[node];
            n.fail = target;
            n.outputLink =
                nodes_[target].outCount && target != 0 ? target : nodes_[target].outputLink;
            queue.push_back(node);
        }
    }
}

uint32_t RuleKeywordAutomaton::child(uint32_t node, uint8_t byte) const {
    const Node& n = nodes_[node];
    const uint8_t* first = childBytes_.data() + n.firstChild;
    const uint8_t* last = first + n.childCount;
    if (n.childCount <= 8) {
        for (const uint8_t* at = first; at != last; ++at) {
            if (*at == byte) return childNodes_[n.firstChild + uint32_t(at - first)];
        }
        return 0;
    }
    const uint8_t* found = std::lower_bound(first, last, byte);
    return (found != last && *found == byte) ? childNodes_[n.firstChild + uint32_t(found - first)]
                                             : 0;
}

void RuleKeywordAutomaton::collect(std::string_view text, std::vector<uint32_t>& into) const {
    if (nodes_.empty()) return;
    auto report = [&](const Node& node) {
        into.insert(into.end(), outputs_.begin() + node.outBegin,
                    outputs_.begin() + node.outBegin + node.outCount);
    };
    if (nodes_[0].outCount) report(nodes_[0]);  // empty keywords
    if (nodes_.size() == 1) return;
    uint32_t state = 0;
    for (unsigned char c : text) {
        const uint8_t byte = folded(c);
        uint32_t next;
        while (true) {
            if (state == 0) {
                next = rootNext_[byte];
                break;
            }
            next = child(state, byte);
            if (next) break;
            state = nodes_[state].fail;
        }
        state = next;
        if (state == 0) continue;
        const Node& node = nodes_[state];
        if (node.outCount) report(node);
        for (uint32_t link = node.outputLink; link != 0; link = nodes_[link].outputLink) {
            report(nodes_[link]);
        }
    }
}

size_t RuleKeywordAutomaton::byteCount() const {
    return nodes_.capacity() * sizeof(Node) + childBytes_.capacity() +
           (childNodes_.capacity() + outputs_.capacity() + rootNext_.capacity()) * sizeof(uint32_t);
}

}  // namespace qv::detail
