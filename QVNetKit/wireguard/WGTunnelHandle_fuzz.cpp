// Feeds arbitrary datagrams to a tunnel handle's open, on a fresh handle and
// on one whose session is established. data[0] picks the handle and whether
// the input is XORed over a genuine transport message of that session, so
// that the session lookup, the replay window and the IP checks behind the
// decryption are reached, and whether both handles run AmneziaWG, so that
// classification and padding are in the way. Staged datagrams are drained
// as a caller would. Whatever arrives, the handle answers with a length,
// never a crash.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "WGSecureBuffer.h"
#include "WGTunnelHandle.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
    boringtun_tunnel* a = nullptr;
    boringtun_tunnel* b = nullptr;
    Bytes transport;  // a genuine message from a to b
};

Bytes call(int32_t n, const Bytes& buffer) {
    return n > 0 ? Bytes(buffer.begin(), buffer.begin() + n) : Bytes();
}

// Narrow header ranges and small paddings, so that mutated inputs still
// reach every message type behind the classification.
const wgtun_amnezia_params kAmnezia{2,
                                    8,
                                    16,
                                    {3, 5, 2, 1},
                                    {"5-6", "7", "8-9", "10-11"},
                                    {"<b 0x01><r 2><t>", nullptr, nullptr, nullptr, nullptr}};

Pair makePair(bool established, bool amnezia) {
    Bytes aPrivate(32, 0x31), bPrivate(32, 0x52);
    uint8_t aPublic[32], bPublic[32];
    WGX25519::publicKeyFrom(aPrivate.data(), aPublic);
    WGX25519::publicKeyFrom(bPrivate.data(), bPublic);
    Pair p;
    const wgtun_amnezia_params* params = amnezia ? &kAmnezia : nullptr;
    p.a = new_tunnel_amnezia(aPrivate.data(), bPublic, nullptr, 0, 1, params);
    p.b = new_tunnel_amnezia(bPrivate.data(), aPublic, nullptr, 0, 2, params);
    if (!established) return p;
    Bytes buffer(65536);
    int32_t op = 0;
    const Bytes init = call(wgtun_start_handshake(p.a, buffer.data(), buffer.size(), &op), buffer);
    const Bytes response =
        call(wgtun_open(p.b, init.data(), init.size(), buffer.data(), buffer.size(), &op), buffer);
    const Bytes keepalive =
        call(wgtun_open(p.a, response.data(), response.size(), buffer.data(), buffer.size(), &op),
             buffer);
    wgtun_open(p.b, keepalive.data(), keepalive.size(), buffer.data(), buffer.size(), &op);
    Bytes packet(40, 0);
    packet[0] = 0x45;
    packet[3] = 40;
    p.transport = call(
        wgtun_seal(p.a, packet.data(), packet.size(), buffer.data(), buffer.size(), &op), buffer);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const bool established = mode & 1;
    Pair p = makePair(established, mode & 4);
    Bytes datagram(data, data + size);
    if (established && (mode & 2)) {
        datagram = p.transport;
        datagram.resize(size, 0);
        for (size_t i = 0; i < size; ++i) datagram[i] ^= data[i];
    }
    Bytes buffer(65536);
    int32_t op = 0;
    wgtun_open(p.b, datagram.data(), datagram.size(), buffer.data(), buffer.size(), &op);
    for (int i = 0; i < 300 && wgtun_next_staged(p.b, buffer.data(), buffer.size(), &op) > 0; ++i) {
    }
    // A short caller buffer must be refused, not overrun.
    Bytes tiny(8);
    wgtun_open(p.a, datagram.data(), datagram.size(), tiny.data(), tiny.size(), &op);
    // Pending obfuscation datagrams are refused into a short buffer and
    // taken whole into a large one.
    wgtun_take_obfuscation(p.a, tiny.data(), tiny.size());
    for (int i = 0; i < 16 && wgtun_take_obfuscation(p.a, buffer.data(), buffer.size()) > 0; ++i) {
    }
    wgtun_release(p.a);
    wgtun_release(p.b);
    return 0;
}
