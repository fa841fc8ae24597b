// Feeds arbitrary bytes to every consumer of a received handshake message:
// the rate limiter's MAC check, the initiation and response receivers and
// the cookie reply. data[0] picks how the input becomes the message: as it
// is, or XORed over a genuine message of that kind so that the checks past
// the length and type fields are reached too. Whatever arrives, the
// handshake refuses or accepts, never crashes or reads out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "WGNoiseHandshake.h"
#include "WGRateLimiter.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Keys {
    std::shared_ptr<const WGSecureBuffer> aPrivate, bPrivate;
    Bytes aPublic, bPublic;
    Keys() {
        Bytes a(32, 0x21), b(32, 0x42);
        auto ap = std::make_shared<WGSecureBuffer>(a.data(), 32);
        auto bp = std::make_shared<WGSecureBuffer>(b.data(), 32);
        aPublic = WGX25519::publicKeyFromSecureBuffer(*ap);
        bPublic = WGX25519::publicKeyFromSecureBuffer(*bp);
        aPrivate = ap;
        bPrivate = bp;
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

Bytes overlay(Bytes genuine, const uint8_t* data, size_t size) {
    // The input's length decides the message's; its bytes flip the genuine ones.
    genuine.resize(size, 0);
    for (size_t i = 0; i < size; ++i) genuine[i] ^= data[i];
    return genuine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const Keys& k = keys();
    auto initiator = WGNoiseHandshake::create(k.aPrivate, k.aPublic, k.bPublic, nullptr);
    auto responder = WGNoiseHandshake::create(k.bPrivate, k.bPublic, k.aPublic, nullptr);
    Bytes init(148);
    initiator->formatHandshakeInitiation(init.data(), init.size(), 1);
    const bool genuine = mode & 1;
    QVError error;
    switch ((mode >> 1) % 4) {
        case 0: {
            const Bytes m = genuine ? overlay(init, data, size) : Bytes(data, data + size);
            uint32_t index = 0;
            if (responder->receiveHandshakeInitiation(m.data(), m.size(), &index, &error)) {
                Bytes response(92);
                responder->formatHandshakeResponse(response.data(), response.size(), 2, &error);
            }
            WGNoiseHandshake::parseHandshakeAnon(*k.bPrivate, k.bPublic, m.data(), m.size());
            break;
        }
        case 1: {
            uint32_t index = 0;
            Bytes response(92);
            responder->receiveHandshakeInitiation(init.data(), init.size(), &index, &error);
            responder->formatHandshakeResponse(response.data(), response.size(), 2, &error);
            const Bytes m = genuine ? overlay(response, data, size) : Bytes(data, data + size);
            auto session = initiator->receiveHandshakeResponse(m.data(), m.size(), &error);
            if (session) {
                Bytes out(64);
                const uint8_t payload[4] = {1, 2, 3, 4};
                session->formatPacketData(payload, 4, out.data(), out.size());
            }
            break;
        }
        case 2: {
            WGRateLimiter limiter(k.bPublic, 1, 1);
            const Bytes m = genuine ? overlay(init, data, size) : Bytes(data, data + size);
            std::optional<Bytes> reply;
            for (int i = 0; i < 3; ++i)
                limiter.verifyPacket(std::string_view("127.0.0.1:1"), m.data(), m.size(), {},
                                     &reply);
            if (reply)
                initiator->receiveCookieReply(reply->data(), reply->size(), init.data() + 116,
                                              &error);
            break;
        }
        default: {
            WGRateLimiter limiter(k.bPublic, 0, 0);
            std::optional<Bytes> reply;
            limiter.verifyPacket(std::string_view("127.0.0.1:1"), init.data(), init.size(), {},
                                 &reply);
            Bytes real = reply.value_or(Bytes(64));
            const Bytes m = genuine ? overlay(real, data, size) : Bytes(data, data + size);
            initiator->receiveCookieReply(m.data(), m.size(), init.data() + 116, &error);
            break;
        }
    }
    return 0;
}
