// Fuzzes what the TLS 1.3 engine does with a server's bytes: an OpenSSL
// server answers a real ClientHello in memory (optionally only after a
// HelloRetryRequest for P-384, which the engine answers), and the input then
// either replaces the server's first flight, flips bytes of it, or becomes
// the plaintext of the encrypted flight, sealed with the server's real
// handshake key so that every message reaches the flight's processing. The
// input also decides the pieces the bytes arrive in. Whatever arrives, the
// engine must complete or refuse, never crash, loop or read out of bounds.
//
// data[0]: bit 0 raw flight, bit 1 peer authentication off, bit 2
// HelloRetryRequest first, bit 3 sealed plaintext flight, bit 4 hybrid share
// offered, bit 5 an ECH configuration (the server knows none: rejected, or a
// refused HelloRetryRequest). data[1]: piece size.

#include <openssl/err.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "QVTLS13HandshakeEngine.h"
#include "TLSServerFuzzSupport.h"
#include "tls13_hkdf.h"

namespace {

using Bytes = QVTLS13HandshakeEngine::Bytes;

// The server handshake traffic secret of the connection in progress (the
// target runs one at a time).
Bytes gServerHandshakeSecret;

SSL_CTX* serverContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* made = tlsfuzz::newServerContext(TLS1_3_VERSION, true);
        SSL_CTX_set_ciphersuites(made, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_keylog_callback(made, [](const SSL*, const char* line) {
            constexpr std::string_view kLabel = "SERVER_HANDSHAKE_TRAFFIC_SECRET ";
            const std::string_view text(line);
            if (text.substr(0, kLabel.size()) != kLabel) return;
            const std::string_view hex = text.substr(text.rfind(' ') + 1);
            gServerHandshakeSecret.clear();
            auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                gServerHandshakeSecret.push_back(
                    static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
        });
        return made;
    }();
    return ctx;
}

// One TLS_AES_128_GCM_SHA256 record of `plain` (inner type 22) under `secret`.
Bytes sealHandshakeRecord(const Bytes& secret, uint64_t seq, std::span<const uint8_t> plain) {
    const Bytes key = tls13_hkdf_expand_label(EVP_sha256(), secret, "key", {}, 16);
    Bytes nonce = tls13_hkdf_expand_label(EVP_sha256(), secret, "iv", {}, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    const size_t length = plain.size() + 1 + 16;
    Bytes record = {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    record.resize(5 + length);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const uint8_t type = 22;
    uint8_t* out = record.data() + 5;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &n, record.data(), 5);
    EVP_EncryptUpdate(ctx, out, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptUpdate(ctx, out + plain.size(), &n, &type, 1);
    EVP_EncryptFinal_ex(ctx, out + plain.size() + 1, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size() + 1);
    EVP_CIPHER_CTX_free(ctx);
    return record;
}

// The first record of `flight` (the ServerHello), or empty.
Bytes firstRecord(const Bytes& flight) {
    if (flight.size() < 5) return {};
    const size_t length = size_t(flight[3]) << 8 | flight[4];
    if (flight.size() < 5 + length) return {};
    return Bytes(flight.begin(), flight.begin() + static_cast<ptrdiff_t>(5 + length));
}

// An ECH configuration list: X25519 with HKDF-SHA256 and AES-128-GCM.
const QVECHConfig& echConfig() {
    static const QVECHConfig config = [] {
        Bytes contents = {0x2a, 0x00, 0x20, 0x00, 0x20};
        contents.insert(contents.end(), 32, 0x09);
        const std::string_view name = "ech.veyra.test";
        contents.insert(contents.end(), {0, 4, 0, 1, 0, 1, 0, uint8_t(name.size())});
        contents.insert(contents.end(), name.begin(), name.end());
        contents.insert(contents.end(), {0, 0});
        Bytes list = {0, uint8_t(contents.size() + 4), 0xfe, 0x0d, 0, uint8_t(contents.size())};
        list.insert(list.end(), contents.begin(), contents.end());
        return *QVECHConfig::selectSupportedFromConfigList(list);
    }();
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    QVTLS13HandshakeEngine::Bytes32 random{}, session{};
    QVTLS13HandshakeEngine engine("server.example", {"h2"}, 0, random, session, {}, std::nullopt,
                                  nullptr);
    engine.setSkipPeerAuthentication(mode & 2);
    engine.setOfferPostQuantumKeyShare(mode & 16);
    if (mode & 32) engine.setEchConfig(echConfig());
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return 0;
    engine.onClientHelloSent(*hello);

    Bytes flight;
    if (mode & 1) {
        flight.assign(data + 2, data + size);
    } else {
        gServerHandshakeSecret.clear();
        tlsfuzz::MemoryServer server(serverContext());
        if (mode & 4) {
            SSL_set1_groups_list(server.ssl(), "P-384");
            const Bytes retry = server.answerClientHello(*hello);
            if (!engine.processRecordBytes(retry) || !engine.needsHelloRetry()) {
                ERR_clear_error();
                return 0;
            }
            auto second = engine.buildHelloRetryClientHelloHandshakeMessage();
            if (!second) return 0;
            flight = server.answerClientHello(*second);
        } else {
            flight = server.answerClientHello(*hello);
        }
        ERR_clear_error();
        if (mode & 8) {
            // The fuzzer's bytes are the flight's plaintext, cut into records.
            if (gServerHandshakeSecret.size() != 32) return 0;
            Bytes sealed = firstRecord(flight);
            const size_t cut = data[1] % 8 + 1;
            const size_t per = (size - 2) / cut + 1;
            uint64_t seq = 0;
            for (size_t at = 2; at < size; at += per) {
                const Bytes record = sealHandshakeRecord(
                    gServerHandshakeSecret, seq++, std::span(data + at, std::min(per, size - at)));
                sealed.insert(sealed.end(), record.begin(), record.end());
            }
            flight = std::move(sealed);
        } else {
            for (size_t i = 2; i + 2 < size && !flight.empty(); i += 3) {
                size_t at = (size_t(data[i]) << 8 | data[i + 1]) % flight.size();
                flight[at] ^= data[i + 2];
            }
        }
    }
    const size_t piece = data[1] % 64 + 1;
    for (size_t at = 0; at < flight.size(); at += piece) {
        size_t n = std::min(piece, flight.size() - at);
        if (!engine.processRecordBytes(std::span(flight).subspan(at, n))) break;
    }
    engine.verifyServerCertificate("server.example", false);
    if (engine.handshakeComplete() && engine.buildClientFinishedRecord()) {
        engine.processRecordBytes({});
        engine.drainDecryptedAppData();
        engine.encryptApplicationData(Bytes(100, 1));
    }
    engine.takeUnconsumedBytes();
    return 0;
}
