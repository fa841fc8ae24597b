#include "WGAllowedIPs.h"

#include <utility>

#include "QVUtils.h"

namespace {

bool bitAt(std::span<const uint8_t> address, size_t i) {
    return ((address[i / 8] >> (7 - (i % 8))) & 1) != 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits at every `sep`; n separators give n + 1 parts, empty ones kept.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

WGAllowedIPs::WGAllowedIPs()
    : rootV4_(std::make_unique<WGTrieNode>()), rootV6_(std::make_unique<WGTrieNode>()) {}

void WGAllowedIPs::setRootV4(std::unique_ptr<WGTrieNode> root) {
    rootV4_ = root ? std::move(root) : std::make_unique<WGTrieNode>();
}

void WGAllowedIPs::setRootV6(std::unique_ptr<WGTrieNode> root) {
    rootV6_ = root ? std::move(root) : std::make_unique<WGTrieNode>();
}

WGTrieNode* WGAllowedIPs::rootFor(std::span<const uint8_t> address) const {
    if (address.size() == 4) return rootV4_.get();
    if (address.size() == 16) return rootV6_.get();
    return nullptr;
}

void WGAllowedIPs::insertAddress(std::span<const uint8_t> address, uint8_t cidr, Bytes value) {
    if (WGTrieNode* root = rootFor(address)) insertIntoNode(*root, address, cidr, std::move(value));
}

std::optional<WGAllowedIPs::Bytes> WGAllowedIPs::lookupAddress(
    std::span<const uint8_t> address) const {
    const WGTrieNode* root = rootFor(address);
    if (!root) return std::nullopt;
    return lookupInNode(*root, address);
}

void WGAllowedIPs::removeAddress(std::span<const uint8_t> address, uint8_t cidr) {
    if (WGTrieNode* root = rootFor(address)) removeFromNode(*root, address, cidr);
}

void WGAllowedIPs::clear() {
    rootV4_ = std::make_unique<WGTrieNode>();
    rootV6_ = std::make_unique<WGTrieNode>();
}

void WGAllowedIPs::insertIntoNode(WGTrieNode& root, std::span<const uint8_t> address, int64_t cidr,
                                  Bytes value) {
    // A prefix longer than the address would walk past its bytes.
    if (cidr < 0 || static_cast<uint64_t>(cidr) > address.size() * 8) return;
    WGTrieNode* node = &root;
    for (size_t i = 0; i < static_cast<size_t>(cidr); ++i) {
        std::unique_ptr<WGTrieNode>& child = bitAt(address, i) ? node->right_ : node->left_;
        if (!child) child = std::make_unique<WGTrieNode>();
        node = child.get();
    }
    node->value_ = std::move(value);
}

std::optional<WGAllowedIPs::Bytes> WGAllowedIPs::lookupInNode(const WGTrieNode& root,
                                                              std::span<const uint8_t> address) {
    const std::optional<Bytes>* answer = &root.value_;
    const WGTrieNode* node = &root;
    const size_t bits = address.size() * 8;
    for (size_t i = 0; i < bits; ++i) {
        node = bitAt(address, i) ? node->right_.get() : node->left_.get();
        if (!node) break;
        if (node->value_) answer = &node->value_;
    }
    return *answer;
}

void WGAllowedIPs::removeFromNode(WGTrieNode& root, std::span<const uint8_t> address,
                                  int64_t cidr) {
    if (cidr < 0 || static_cast<uint64_t>(cidr) > address.size() * 8) return;
    // path[i] is the node at depth i; at most 128 deep.
    std::vector<WGTrieNode*> path{&root};
    path.reserve(static_cast<size_t>(cidr) + 1);
    for (size_t i = 0; i < static_cast<size_t>(cidr); ++i) {
        WGTrieNode* next = bitAt(address, i) ? path.back()->right_.get() : path.back()->left_.get();
        if (!next) return;
        path.push_back(next);
    }
    path.back()->value_.reset();
    for (size_t depth = path.size() - 1; depth > 0; --depth) {
        WGTrieNode* node = path[depth];
        if (node->value_ || node->left_ || node->right_) break;
        WGTrieNode* parent = path[depth - 1];
        (bitAt(address, depth - 1) ? parent->right_ : parent->left_).reset();
    }
}

bool WGAllowedIPs::parseCIDR(std::string_view text, Bytes* address, uint8_t* prefix) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view host = text.substr(0, slash);
    const std::string_view bits = text.substr(slash + 1);
    if (bits.empty()) return false;
    unsigned value = 0;
    for (char c : bits) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 128) return false;
    }
    std::optional<Bytes> parsed = parseIPv4(host);
    if (!parsed || value > 32) parsed = parseIPv6(host);
    if (!parsed) return false;
    if (address) *address = std::move(*parsed);
    if (prefix) *prefix = static_cast<uint8_t>(value);
    return true;
}

std::optional<WGAllowedIPs::Bytes> WGAllowedIPs::parseIPv4(std::string_view text) {
    const std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    Bytes out;
    out.reserve(4);
    for (std::string_view part : parts) {
        if (part.empty() || part.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

std::optional<WGAllowedIPs::Bytes> WGAllowedIPs::parseIPv6(std::string_view text) {
    // The empty text would otherwise read as one gap, the all-zero address.
    if (text.empty()) return std::nullopt;
    const std::vector<std::string_view> groups = split(text, ':');
    std::vector<std::string_view> full;
    size_t firstEmpty = groups.size();
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].empty()) {
            firstEmpty = i;
            break;
        }
    }
    if (firstEmpty == groups.size()) {
        full = groups;
    } else {
        std::vector<std::string_view> tail;
        for (size_t i = firstEmpty + 1; i < groups.size(); ++i) {
            if (groups[i].empty()) {
                if (!groups[i - 1].empty()) return std::nullopt;  // a second gap
            } else {
                tail.push_back(groups[i]);
            }
        }
        if (firstEmpty + tail.size() > 8) return std::nullopt;
        full.assign(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(firstEmpty));
        full.resize(8 - tail.size(), "0");
        full.insert(full.end(), tail.begin(), tail.end());
    }
    if (full.size() != 8) return std::nullopt;
    Bytes out;
    out.reserve(16);
    for (std::string_view group : full) {
        if (group.empty() || group.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : group) {
            const int digit = QVUtils::hexDigitValue(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<uint8_t>(value >> 8));
        out.push_back(static_cast<uint8_t>(value & 0xFF));
    }
    return out;
}
