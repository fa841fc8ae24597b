#include "QVTUICCommand.h"

#include <arpa/inet.h>

#include "QVNetworkUtils.h"

namespace qv::tuic {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

uint16_t readU16(std::span<const uint8_t> data, size_t at) {
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

}  // namespace

std::optional<std::vector<uint8_t>> parseUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(kUUIDLength);
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

std::optional<std::vector<uint8_t>> addressData(const std::string& host, int64_t port,
                                                bool includeAddress) {
    if (!includeAddress) return std::vector<uint8_t>{kAddressNone};
    if (port < 0 || port > 65535) return std::nullopt;
    std::vector<uint8_t> out;
    in_addr v4{};
    uint8_t v6[16];
    if (QVNetworkUtils::isIPv4(host) && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out.push_back(kAddressIPv4);
        const auto* b = reinterpret_cast<const uint8_t*>(&v4);
        out.insert(out.end(), b, b + 4);
    } else if (QVNetworkUtils::parseIPv6Host(host, v6, nullptr)) {
        out.push_back(kAddressIPv6);
        out.insert(out.end(), v6, v6 + 16);
    } else {
        // A longer name would be cut by its one-byte length and corrupt
        // everything after it.
        if (host.size() > 255) return std::nullopt;
        out.push_back(kAddressDomain);
        out.push_back(static_cast<uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    appendU16(out, static_cast<uint16_t>(port));
    return out;
}

std::optional<std::vector<uint8_t>> authenticateCommand(std::span<const uint8_t> uuid,
                                                        std::span<const uint8_t> token) {
    if (uuid.size() != kUUIDLength || token.size() != kTokenLength) return std::nullopt;
    std::vector<uint8_t> out{kVersion, kCommandAuthenticate};
    out.insert(out.end(), uuid.begin(), uuid.end());
    out.insert(out.end(), token.begin(), token.end());
    return out;
}

std::optional<std::vector<uint8_t>> connectCommand(const std::string& host, int64_t port) {
    auto address = addressData(host, port, true);
    if (!address) return std::nullopt;
    std::vector<uint8_t> out{kVersion, kCommandConnect};
    out.insert(out.end(), address->begin(), address->end());
    return out;
}

std::optional<std::vector<uint8_t>> packetCommand(uint16_t associationID, uint16_t packetID,
                                                  const std::string& host, int64_t port,
                                                  std::span<const uint8_t> payload) {
    if (payload.size() > 65535) return std::nullopt;
    auto address = addressData(host, port, true);
    if (!address) return std::nullopt;
    std::vector<uint8_t> out{kVersion, kCommandPacket};
    out.reserve(kPacketHeaderLength + address->size() + payload.size());
    appendU16(out, associationID);
    appendU16(out, packetID);
    out.push_back(1);  // fragment total
    out.push_back(0);  // fragment id
    appendU16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), address->begin(), address->end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> dissociateCommand(uint16_t associationID) {
    std::vector<uint8_t> out{kVersion, kCommandDissociate};
    appendU16(out, associationID);
    return out;
}

std::optional<DecodedAddress> decodeAddress(std::span<const uint8_t> data) {
    if (data.empty()) return std::nullopt;
    DecodedAddress result;
    size_t used = 0;
    switch (data[0]) {
        case kAddressIPv4: {
            if (data.size() < 5) return std::nullopt;
            auto text = QVNetworkUtils::formatIPv4Data(data.subspan(1, 4));
            if (!text) return std::nullopt;
            result.host = *text;
            used = 5;
            break;
        }
        case kAddressIPv6: {
            if (data.size() < 17) return std::nullopt;
            auto text = QVNetworkUtils::formatIPv6Data(data.subspan(1, 16));
            if (!text) return std::nullopt;
            result.host = *text;
            used = 17;
            break;
        }
        case kAddressDomain: {
            if (data.size() < 2) return std::nullopt;
            const size_t n = data[1];
            if (n == 0 || data.size() < 2 + n) return std::nullopt;
            result.host.assign(reinterpret_cast<const char*>(data.data() + 2), n);
            used = 2 + n;
            break;
        }
        default:
            return std::nullopt;
    }
    if (data.size() < used + 2) return std::nullopt;
    result.port = readU16(data, used);
    result.length = used + 2;
    return result;
}

PacketParse parseServerPacket(std::span<const uint8_t> data, ServerPacket& packet,
                              size_t& consumed) {
    if (!data.empty() && data[0] != kVersion) return PacketParse::invalid;
    if (data.size() >= 2 && data[1] != kCommandPacket) return PacketParse::invalid;
    if (data.size() < kPacketHeaderLength) return PacketParse::incomplete;
    if (data[6] != 1 || data[7] != 0) return PacketParse::invalid;  // fragments: not reassembled
    const size_t size = readU16(data, 8);
    const auto rest = data.subspan(kPacketHeaderLength);
    if (rest.empty()) return PacketParse::incomplete;
    // An address is complete once its type, length byte and port are in;
    // until then a valid start may still be waiting for bytes.
    const uint8_t type = rest[0];
    if (type != kAddressIPv4 && type != kAddressIPv6 && type != kAddressDomain)
        return PacketParse::invalid;
    if (type == kAddressDomain && rest.size() >= 2 && rest[1] == 0) return PacketParse::invalid;
    auto address = decodeAddress(rest);
    if (!address) return PacketParse::incomplete;
    if (rest.size() - address->length < size) return PacketParse::incomplete;
    packet.associationID = readU16(data, 2);
    packet.host = std::move(address->host);
    packet.port = address->port;
    const auto payload = rest.subspan(address->length, size);
    packet.payload.assign(payload.begin(), payload.end());
    consumed = kPacketHeaderLength + address->length + size;
    return PacketParse::packet;
}

std::vector<ServerPacket> PacketStreamReader::append(std::span<const uint8_t> bytes) {
    std::vector<ServerPacket> packets;
    if (failed_) return packets;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    while (at < buffer_.size()) {
        ServerPacket packet;
        size_t consumed = 0;
        const auto result =
            parseServerPacket(std::span<const uint8_t>(buffer_).subspan(at), packet, consumed);
        if (result == PacketParse::packet) {
            packets.push_back(std::move(packet));
            at += consumed;
            continue;
        }
        if (result == PacketParse::invalid) failed_ = true;
        break;
    }
    if (failed_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
    } else {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return packets;
}

}  // namespace qv::tuic
