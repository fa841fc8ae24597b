#pragma once
// AmneziaWG changes how WireGuard messages look on the wire, never the
// cryptography: random padding in front of each message, type fields drawn
// from configured header ranges, and junk and template-built datagrams sent
// ahead of every handshake initiation. WGAmneziaConfig checks and holds the
// parameters and classifies received datagrams; WGObfChain is one parsed
// I-packet template ("<b 0x1234><r 16><t>") that builds packets.
//
// Every refusal is error 9 of the protocol domain with its reason as the
// message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVError.h"

struct WGObfElement {
    static constexpr int64_t kindStaticBytes = 0;    // <b hex>
    static constexpr int64_t kindRandomBytes = 1;    // <r N>
    static constexpr int64_t kindRandomDigits = 2;   // <rd N>
    static constexpr int64_t kindRandomLetters = 3;  // <rc N>
    static constexpr int64_t kindTimestamp = 4;      // <t>: Unix seconds, 4 bytes big-endian

    int64_t kind = kindStaticBytes;
    uint64_t length = 0;
    std::vector<uint8_t> staticBytes;  // kindStaticBytes only
};

class WGObfChain {
public:
    // A datagram cannot carry more; longer templates are refused.
    static constexpr uint64_t kMaxPacketLength = 65535;

    // The parsed template, or null with the reason in `error`.
    static std::shared_ptr<WGObfChain> chainWithSpec(std::string_view spec, QVError* error);
    static std::shared_ptr<WGObfChain> initInternal();

    const std::string& spec() const { return spec_; }
    void setSpec(std::string spec) { spec_ = std::move(spec); }
    uint64_t packetLength() const { return packetLength_; }
    void setPacketLength(uint64_t length) { packetLength_ = length; }
    const std::vector<WGObfElement>& elements() const { return elements_; }
    void setElements(std::vector<WGObfElement> elements) { elements_ = std::move(elements); }

    // A fresh packet of packetLength() bytes, the elements in order.
    std::vector<uint8_t> generatePacket() const;

private:
    WGObfChain() = default;

    std::string spec_;
    uint64_t packetLength_ = 0;
    std::vector<WGObfElement> elements_;
};

struct WGAmneziaHeaderRange {
    uint32_t start = 0;
    uint32_t end = 0;

    friend bool operator==(const WGAmneziaHeaderRange&, const WGAmneziaHeaderRange&) = default;
};

class WGAmneziaConfig {
public:
    // More junk per handshake is refused: every handshake start (each
    // retransmission too) builds all of them at once.
    static constexpr uint16_t kMaxJunkCount = 128;

    // Jc, Jmin, Jmax; S1 to S4; H1 to H4 as texts ("", "N" or "N-M"); up to
    // five I-packet templates. A null entry counts as empty. Null with the
    // reason in `error` when refused.
    static std::shared_ptr<WGAmneziaConfig> initWithJunkCount(
        uint16_t junkCount, uint16_t junkMinSize, uint16_t junkMaxSize,
        const std::array<uint16_t, 4>& paddings,
        const std::vector<std::optional<std::string>>& headerSpecs,
        const std::vector<std::optional<std::string>>& ipacketSpecs, QVError* error);

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    uint16_t junkCount() const { return junkCount_; }
    void setJunkCount(uint16_t count) { junkCount_ = count; }
    uint16_t junkMinSize() const { return junkMinSize_; }
    void setJunkMinSize(uint16_t size) { junkMinSize_ = size; }
    uint16_t junkMaxSize() const { return junkMaxSize_; }
    void setJunkMaxSize(uint16_t size) { junkMaxSize_ = size; }
    const std::vector<std::shared_ptr<WGObfChain>>& ipackets() const { return ipackets_; }
    void setIpackets(std::vector<std::shared_ptr<WGObfChain>> chains) {
        ipackets_ = std::move(chains);
    }
    const std::array<uint16_t, 4>& paddings() const { return paddings_; }
    const std::array<WGAmneziaHeaderRange, 4>& headers() const { return headers_; }

    // S1 to S4 for types 1 to 4, else 0.
    uint16_t paddingForType(int64_t type) const;
    // A fresh value of the type's range for types 1 to 4; any other type
    // itself.
    uint32_t headerValueForType(int64_t type) const;
    // Whether `value` lies in the range of type 1 to 4.
    bool headerMatchesType(uint32_t value, int64_t type) const;
    // The canonical type 1 to 4 of a received datagram, with its padding in
    // `padding`; 0 when it matches none.
    int64_t classifyPacket(const uint8_t* packet, size_t len, uint16_t* padding) const;
    // Jc datagrams of Jmin to Jmax random bytes each.
    std::vector<std::vector<uint8_t>> generateJunkPackets() const;

private:
    WGAmneziaConfig() = default;

    std::array<uint16_t, 4> paddings_{};
    std::array<WGAmneziaHeaderRange, 4> headers_{};
    bool enabled_ = false;
    uint16_t junkCount_ = 0;
    uint16_t junkMinSize_ = 0;
    uint16_t junkMaxSize_ = 0;
    std::vector<std::shared_ptr<WGObfChain>> ipackets_;
};
