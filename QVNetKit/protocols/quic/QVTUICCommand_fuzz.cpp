// Feeds arbitrary server bytes to the client's reader of TUIC Packet
// commands, whole and cut at every split point the first byte picks: a read
// never passes the end, the buffered remainder stays below one command, and
// the packets read do not depend on how the bytes were split.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "QVTUICCommand.h"

using namespace qv::tuic;

namespace {

bool samePackets(const std::vector<ServerPacket>& a, const std::vector<ServerPacket>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].associationID != b[i].associationID || a[i].host != b[i].host ||
            a[i].port != b[i].port || a[i].payload != b[i].payload)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    PacketStreamReader whole;
    const auto all = whole.append(input);
    if (whole.buffered() >= kMaximumPacketLength) std::abort();

    const size_t step = size ? 1 + input[0] % 17 : 1;
    PacketStreamReader pieces;
    std::vector<ServerPacket> collected;
    for (size_t at = 0; at < size; at += step) {
        const std::vector<uint8_t> piece(input.begin() + at,
                                         input.begin() + std::min(size, at + step));
        auto got = pieces.append(piece);
        if (pieces.buffered() >= kMaximumPacketLength) std::abort();
        for (auto& p : got) collected.push_back(std::move(p));
    }
    if (!samePackets(all, collected) || whole.failed() != pieces.failed()) std::abort();

    for (const auto& packet : all) {
        auto again =
            packetCommand(packet.associationID, 0, packet.host, packet.port, packet.payload);
        if (!again) continue;  // a name that reads as an address literal
        ServerPacket back;
        size_t consumed = 0;
        if (parseServerPacket(*again, back, consumed) != PacketParse::packet ||
            consumed != again->size() || back.payload != packet.payload)
            std::abort();
    }
    decodeAddress(input);
    return 0;
}
