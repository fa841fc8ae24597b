// What the ShadowTLS client reads from outside, by the low bit of the first
// byte:
//   0: the handshake phase. A real TLS 1.3 server's first flight (OpenSSL in
//      memory, answering the client's tagged ClientHello) with its
//      encrypted records marked as a ShadowTLS server marks them (XOR and
//      chained tag) or left as they are where the input says, then bytes
//      flipped, fed to the engine through the server-tag check in pieces of
//      the input's size.
//   1: the data phase. Server records built from the input: well tagged
//      (either tag form), late handshake records on the handshake chain,
//      records whose length field overflowed (after enough accepted bytes to
//      allow it), raw bytes, then flips, fed to the record reader in pieces.
// Nothing crashes or reads out of bounds; the reader's buffer stays within
// one recovered record and one piece; untouched input always succeeds with
// exactly the payloads sent.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "QVLogManager.h"
#include "QVShadowTLSFraming.h"
#include "QVShadowTLSSocket.h"
#include "QVTLS13HandshakeEngine.h"
#include "TLSServerFuzzSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tag = QVShadowTLSHMAC::Tag;

const std::string kPassword = "fuzz password";

SSL_CTX* serverContext() {
    static SSL_CTX* ctx = tlsfuzz::newServerContext(TLS1_3_VERSION, false);
    return ctx;
}

QVShadowTLSHMAC chainOver(std::span<const uint8_t> random, const std::string& direction) {
    auto chain = QVShadowTLSHMAC::create(kPassword);
    if (!chain) std::abort();
    chain->update(random);
    chain->update(std::span(reinterpret_cast<const uint8_t*>(direction.data()), direction.size()));
    return *chain;
}

Bytes header(uint8_t type, size_t length) {
    return {type, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

void append(Bytes& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// ---- handshake phase

void handshakePhase(std::span<const uint8_t> input) {
    if (input.size() < 2) return;
    const size_t piece = input[0] % 251 + 1;
    const uint8_t unmarkMask = input[1];
    const auto flips = input.subspan(2);

    QVTLS13HandshakeEngine::Bytes32 random{}, session{};
    random[0] = 1;
    QVShadowTLSHandshakeAuth auth(kPassword);
    auto tagger = [](const Bytes& body, size_t offset, const QVTLS13HandshakeEngine::Bytes32&,
                     const QVTLS13HandshakeEngine::Bytes32&) {
        return QVShadowTLSSocket::tagClientHello(kPassword, body, offset);
    };
    QVTLS13HandshakeEngine engine("cover.example", {"h2", "http/1.1"}, 0, random, session, {},
                                  std::nullopt, tagger);
    engine.setSkipPeerAuthentication(true);
    engine.setHandshakeApplicationRecordTransform(
        [&](std::span<const uint8_t> body) -> std::optional<Bytes> {
            const auto serverRandom = engine.serverRandom();
            if (!serverRandom) return std::nullopt;
            return auth.check(body, *serverRandom);
        });
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return;
    engine.onClientHelloSent(*hello);
    Bytes flight;
    {
        tlsfuzz::MemoryServer server(serverContext());
        flight = server.answerClientHello(*hello);
    }
    ERR_clear_error();

    // Mark the encrypted records as the relay does.
    Bytes marked;
    std::optional<QVShadowTLSHMAC> chain;
    std::array<uint8_t, 32> key{};
    size_t recordIndex = 0;
    bool anyMarked = false;
    for (size_t at = 0; at + 5 <= flight.size();) {
        const size_t length = size_t(flight[at + 3]) << 8 | flight[at + 4];
        if (at + 5 + length > flight.size()) std::abort();
        const std::span<const uint8_t> record(flight.data() + at, length + 5);
        at += length + 5;
        if (record[0] == 0x16 && record.size() >= 43 && record[5] == 2 && !chain) {
            const auto serverRandom = record.subspan(11, 32);
            chain = chainOver(serverRandom, "");
            Bytes keyInput(kPassword.begin(), kPassword.end());
            append(keyInput, serverRandom);
            unsigned int n = 0;
            EVP_Digest(keyInput.data(), keyInput.size(), key.data(), &n, EVP_sha256(), nullptr);
        }
        // A record left unmarked is the cover server's own to the client,
        // and opens as it is.
        const bool unmark = ((unmarkMask >> (recordIndex++ % 8)) & 1) != 0;
        if (record[0] != 0x17 || !chain || unmark) {
            append(marked, record);
            continue;
        }
        Bytes body(record.begin() + 5, record.end());
        for (size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 32];
        const auto tag = chain->tag(body);
        if (!tag) std::abort();
        chain->update(body);
        append(marked, header(0x17, body.size() + 4));
        append(marked, *tag);
        append(marked, body);
        anyMarked = true;
    }
    const bool untouched = flips.size() < 3;
    for (size_t i = 0; i + 2 < flips.size() && !marked.empty(); i += 3)
        marked[(size_t(flips[i]) << 8 | flips[i + 1]) % marked.size()] ^= flips[i + 2];
    bool ok = true;
    for (size_t at = 0; at < marked.size() && ok && !engine.handshakeComplete(); at += piece)
        ok = engine.processRecordBytes(
            std::span(marked).subspan(at, std::min(piece, marked.size() - at)));
    if (untouched && (!ok || !engine.handshakeComplete() || auth.verified() != anyMarked))
        std::abort();
}

// ---- data phase

void dataPhase(std::span<const uint8_t> input) {
    if (input.size() < 1) return;
    const size_t piece = size_t(input[0]) * 97 + 1;
    input = input.subspan(1);
    std::array<uint8_t, 32> serverRandom{};
    serverRandom[5] = 0x5a;
    QVShadowTLSHMAC s2c = chainOver(serverRandom, "S");
    QVShadowTLSHMAC ignore = chainOver(serverRandom, "");
    QVShadowTLSRecordReader reader(chainOver(serverRandom, "S"), ignore, "cover.example");

    Bytes stream, expected;
    bool untouched = true;
    bool dataSent = false;
    uint64_t accepted = 0;
    auto serverRecord = [&](std::span<const uint8_t> payload, bool second) {
        s2c.update(payload);
        const auto out1 = s2c.tag();
        if (!out1) std::abort();
        const auto tag = second ? s2c.tag(*out1) : out1;
        s2c.update(*out1);
        append(stream, header(0x17, payload.size() + 4));
        append(stream, *tag);
        append(stream, payload);
        append(expected, payload);
        accepted += payload.size();
        dataSent = true;
    };
    Bytes filler(16384);
    size_t at = 0;
    while (at + 2 <= input.size()) {
        const uint8_t op = input[at];
        const size_t n = std::min<size_t>(input[at + 1] * 8u, input.size() - at - 2);
        const auto bytes = input.subspan(at + 2, n);
        at += 2 + n;
        switch (op % 6) {
            case 0:
            case 1:
                serverRecord(bytes, op % 6 == 1);
                break;
            case 2:
                // Late handshake records only come before the first data.
                if (!dataSent) {
                    const auto tag = ignore.tag(bytes);
                    if (!tag) std::abort();
                    ignore.update(bytes);
                    append(stream, header(0x17, bytes.size() + 4));
                    append(stream, *tag);
                    append(stream, bytes);
                }
                break;
            case 3:
                // Full records without input bytes, to reach the overflow
                // threshold.
                for (int i = 0; i < (op >> 3) + 1; ++i) {
                    filler[0] = static_cast<uint8_t>(accepted);
                    serverRecord(filler, false);
                }
                break;
            case 4: {
                // A record longer than a length field holds, once allowed.
                if (accepted < QVShadowTLSRecordReader::kRecoveryThreshold) break;
                const size_t length = 65536 + (size_t(op) << 9) + n;
                Bytes payload(length - 4, static_cast<uint8_t>(op));
                serverRecord(payload, false);
                break;
            }
            default:
                append(stream, bytes);
                untouched = untouched && bytes.empty();
                break;
        }
    }
    // The rest of the input flips bytes: (position high, low, mask).
    const auto flips = input.subspan(std::min(at, input.size()));
    for (size_t i = 0; i + 2 < flips.size() && !stream.empty(); i += 3) {
        stream[(size_t(flips[i]) << 8 | flips[i + 1]) % stream.size()] ^= flips[i + 2];
        untouched = untouched && flips[i + 2] == 0;
    }

    auto result = QVShadowTLSRecordReader::Result::Ok;
    Bytes plain;
    for (size_t off = 0; off < stream.size(); off += piece) {
        result =
            reader.append(std::span(stream).subspan(off, std::min(piece, stream.size() - off)));
        const Bytes got = reader.takePlaintext();
        append(plain, got);
        if (reader.bufferedBytes() > QVShadowTLSRecordReader::kMaxRecoveredRecord + 5 + piece)
            std::abort();
        if (result != QVShadowTLSRecordReader::Result::Ok) break;
    }
    if (untouched && (result != QVShadowTLSRecordReader::Result::Ok || plain != expected ||
                      reader.bufferedBytes() != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    if (data[0] & 1)
        dataPhase(input);
    else
        handshakePhase(input);
    return 0;
}
