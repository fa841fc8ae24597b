// Feeds arbitrary input to a multi-peer device with two peers. data[0]
// picks the door: a datagram from the network (alone or as a batch), a
// packet from the tunnel interface, or configuration text. Datagrams may be
// XORed over a genuine handshake initiation or transport message so that
// the peer search, the rate limiter, decryption and the source check are
// reached. Whatever arrives, the device answers, never crashes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "BTConfigParser.h"
#include "BTDevice.h"
#include "WGSecureBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct World {
    std::unique_ptr<BTDevice> device;  // the device under test, "b"
    Bytes initiation;                  // from its first peer, "a"
    Bytes transport;                   // a sealed packet from "a"
};

World makeWorld() {
    const Bytes aPrivate(32, 0x31), bPrivate(32, 0x52), cPublic(32, 0x77);
    Bytes aPublic(32), bPublic(32);
    WGX25519::publicKeyFrom(aPrivate.data(), aPublic.data());
    WGX25519::publicKeyFrom(bPrivate.data(), bPublic.data());
    World w;
    auto a = BTDevice::initWithConfiguration(
        BTTunnelConfiguration(aPrivate, 0,
                              {BTPeerConfiguration(bPublic, std::nullopt, "127.0.0.1:2",
                                                   {"10.0.0.2/32", "fd00::2/128"}, 0)}),
        nullptr);
    w.device = BTDevice::initWithConfiguration(
        BTTunnelConfiguration(
            bPrivate, 0,
            {BTPeerConfiguration(aPublic, std::nullopt, std::nullopt, {"10.0.0.1/32"}, 0),
             BTPeerConfiguration(cPublic, std::nullopt, "[::1]:3", {"0.0.0.0/0", "::/0"}, 25)}),
        nullptr);
    Bytes packet(40, 0);
    packet[0] = 0x45;
    packet[3] = 40;
    packet[12] = 10, packet[15] = 1, packet[16] = 10, packet[19] = 2;
    const auto init = a->encapsulateBatch({packet});
    if (init.empty()) return w;
    w.initiation = init[0].data();
    const auto response = w.device->decapsulateBatch({w.initiation}, "127.0.0.1:1");
    const auto queued = a->decapsulateBatch(response.networkReplies(), "127.0.0.1:2");
    w.device->decapsulateBatch(queued.networkReplies(), "127.0.0.1:1");
    const auto sealed = a->encapsulateBatch({packet});
    if (!sealed.empty()) w.transport = sealed[0].data();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world = makeWorld();
    if (size < 1 || !world.device) return 0;
    const uint8_t mode = data[0];
    Bytes input(data + 1, data + size);
    const Bytes* base = nullptr;
    if (mode & 0x10) base = &world.initiation;
    if (mode & 0x20) base = &world.transport;
    if (base && !base->empty()) {
        Bytes mixed = *base;
        for (size_t i = 0; i < input.size() && i < mixed.size(); ++i) mixed[i] ^= input[i];
        input = std::move(mixed);
    }
    switch (mode & 0x07) {
        case 0:
            world.device->handleNetworkPacket(input, "127.0.0.1:1");
            break;
        case 1:
            world.device->decapsulateBatch({input, input}, "[::1]:9");
            break;
        case 2:
            world.device->handleTunnelPacket(input);
            break;
        case 3:
            world.device->encapsulateBatch({input});
            break;
        case 4: {
            // Configuration text may replace the peers; a fresh device keeps
            // the other doors meaningful.
            auto device = makeWorld().device;
            if (device) {
                device->uapiSet(
                    std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
                device->uapiGet();
            }
            break;
        }
        default:
            world.device->tick();
            world.device->tickBatch();
            break;
    }
    return 0;
}
