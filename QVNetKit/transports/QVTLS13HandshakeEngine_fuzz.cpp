// Fuzzes what the TLS 1.3 engine does with a server's bytes: an OpenSSL
// server answers a real ClientHello in memory, and the input either replaces
// the server's first flight (odd first byte) or flips bytes of it, and
// decides the pieces it arrives in. Whatever arrives, the engine must
// complete or refuse, never crash, loop or read out of bounds.

#include <openssl/err.h>

#include <cstdint>
#include <vector>

#include "QVTLS13HandshakeEngine.h"
#include "TLSServerFuzzSupport.h"

namespace {

using Bytes = QVTLS13HandshakeEngine::Bytes;

SSL_CTX* serverContext() {
    static SSL_CTX* ctx = tlsfuzz::newServerContext(TLS1_3_VERSION, true);
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    QVTLS13HandshakeEngine::Bytes32 random{}, session{};
    QVTLS13HandshakeEngine engine("server.example", {"h2"}, 0, random, session, {}, std::nullopt,
                                  nullptr);
    engine.setSkipPeerAuthentication(data[0] & 2);
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return 0;
    engine.onClientHelloSent(*hello);

    Bytes flight;
    if (data[0] & 1) {
        flight.assign(data + 2, data + size);
    } else {
        flight = tlsfuzz::MemoryServer(serverContext()).answerClientHello(*hello);
        ERR_clear_error();
        for (size_t i = 2; i + 2 < size && !flight.empty(); i += 3) {
            size_t at = (size_t(data[i]) << 8 | data[i + 1]) % flight.size();
            flight[at] ^= data[i + 2];
        }
    }
    const size_t piece = data[1] % 64 + 1;
    for (size_t at = 0; at < flight.size(); at += piece) {
        size_t n = std::min(piece, flight.size() - at);
        if (!engine.processRecordBytes(std::span(flight).subspan(at, n))) break;
    }
    if (engine.handshakeComplete() && engine.buildClientFinishedRecord()) {
        engine.processRecordBytes({});
        engine.drainDecryptedAppData();
        engine.encryptApplicationData(Bytes(100, 1));
    }
    return 0;
}
