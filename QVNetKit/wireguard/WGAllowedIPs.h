#pragma once
// Longest-prefix table of the multi-peer device: IP prefixes map to a value
// (the owning peer's public key), one binary trie per address family, plus
// the CIDR text readers of allowed-IPs lists.
//
// Addresses are raw network-order bytes, 4 for IPv4 and 16 for IPv6; the
// byte length alone picks the trie. Bit i of an address is bit 7 - (i % 8)
// of byte i / 8, so a node at depth d stands for the first d bits.
//
// The table does not lock: its owner serialises every call.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

class WGTrieNode {
public:
    using Bytes = std::vector<uint8_t>;

    const std::optional<Bytes>& value() const { return value_; }
    void setValue(std::optional<Bytes> value) { value_ = std::move(value); }
    WGTrieNode* left() const { return left_.get(); }
    WGTrieNode* right() const { return right_.get(); }
    void setLeft(std::unique_ptr<WGTrieNode> node) { left_ = std::move(node); }
    void setRight(std::unique_ptr<WGTrieNode> node) { right_ = std::move(node); }

private:
    friend class WGAllowedIPs;

    std::optional<Bytes> value_;
    std::unique_ptr<WGTrieNode> left_;   // next address bit 0
    std::unique_ptr<WGTrieNode> right_;  // next address bit 1
};

class WGAllowedIPs {
public:
    using Bytes = std::vector<uint8_t>;

    WGAllowedIPs();

    WGTrieNode* rootV4() const { return rootV4_.get(); }
    WGTrieNode* rootV6() const { return rootV6_.get(); }
    void setRootV4(std::unique_ptr<WGTrieNode> root);
    void setRootV6(std::unique_ptr<WGTrieNode> root);

    // Stores `value` for the prefix; bits past `cidr` are ignored, and a
    // prefix inserted again gets the new value. An address of neither 4 nor
    // 16 bytes, or a prefix longer than the address, changes nothing.
    void insertAddress(std::span<const uint8_t> address, uint8_t cidr, Bytes value);
    // The value of the longest stored prefix holding the address.
    std::optional<Bytes> lookupAddress(std::span<const uint8_t> address) const;
    // Removes the value of exactly that prefix and prunes the branch left empty.
    void removeAddress(std::span<const uint8_t> address, uint8_t cidr);
    void clear();

    // The same on a given root. `address` holds the raw bytes; a prefix
    // outside 0 ... 8 * address.size() changes nothing.
    static void insertIntoNode(WGTrieNode& root, std::span<const uint8_t> address, int64_t cidr,
                               Bytes value);
    static std::optional<Bytes> lookupInNode(const WGTrieNode& root,
                                             std::span<const uint8_t> address);
    static void removeFromNode(WGTrieNode& root, std::span<const uint8_t> address, int64_t cidr);

    // "address/prefix": an IPv4 address with a prefix up to 32, or an IPv6
    // address with one up to 128. Outputs are written only on success;
    // either may be null.
    static bool parseCIDR(std::string_view text, Bytes* address, uint8_t* prefix);
    // Dotted quad of four 1-3 digit parts, each at most 255.
    static std::optional<Bytes> parseIPv4(std::string_view text);
    // Eight groups of 1-4 hex digits, one "::" gap at most; no embedded
    // IPv4 part and no zone.
    static std::optional<Bytes> parseIPv6(std::string_view text);

private:
    WGTrieNode* rootFor(std::span<const uint8_t> address) const;

    std::unique_ptr<WGTrieNode> rootV4_;
    std::unique_ptr<WGTrieNode> rootV6_;
};
