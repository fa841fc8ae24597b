// What the REALITY client reads from outside, by the low bits of the first
// byte:
//   0: the server key and short id texts of a profile line;
//   1: a server's leaf certificate of any content (DER), checked for the
//      REALITY proof;
//   2: a true REALITY leaf (an Ed25519 certificate whose signature is the
//      HMAC of its key) with bytes flipped where the input says: only the
//      untouched leaf proves itself;
//   3: the server's records after a completed handshake (an OpenSSL server
//      in memory): application data of the input's content in records of
//      the size it picks, session tickets, then bytes flipped where the
//      input says, in pieces of varying size, as the socket hands them to
//      its engine.
// Nothing crashes or reads out of bounds; untouched records decrypt to the
// bytes that were sent.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "QVLogManager.h"
#include "QVREALITYTLSSocket.h"
#include "QVTLS13HandshakeEngine.h"
#include "TLSServerFuzzSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 32> kAuthKey = {
    0x52, 0x45, 0x41, 0x4c, 0x49, 0x54, 0x59, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

// An Ed25519 leaf whose signature field holds HMAC-SHA-512 of its public key
// under `kAuthKey`, as a REALITY server makes it.
const Bytes& realityLeaf() {
    static const Bytes* leaf = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, nullptr);
        uint8_t raw[32];
        size_t rawLength = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &rawLength);
        uint8_t mac[64];
        unsigned int macLength = 0;
        HMAC(EVP_sha512(), kAuthKey.data(), 32, raw, 32, mac, &macLength);
        const ASN1_BIT_STRING* signature = nullptr;
        X509_get0_signature(&signature, nullptr, cert);
        ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(signature), mac, 64);
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        auto* bytes = new Bytes(der, der + std::max(length, 0));
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(key);
        return bytes;
    }();
    return *leaf;
}

SSL_CTX* serverContext() {
    static SSL_CTX* ctx = tlsfuzz::newServerContext(TLS1_3_VERSION, true);
    return ctx;
}

void applicationRecords(std::span<const uint8_t> input) {
    if (input.size() < 2) return;
    const size_t recordSize = size_t(input[0]) * 64 + 1;
    const size_t piece = input[1] % 97 + 1;
    input = input.subspan(2);
    // The sent bytes, and after "@@" the flips: (position high, low, mask).
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const size_t cut = text.find("@@");
    const auto sent = input.first(cut == std::string_view::npos ? input.size() : cut);
    const auto flips =
        cut == std::string_view::npos ? std::span<const uint8_t>() : input.subspan(cut + 2);

    QVTLS13HandshakeEngine::Bytes32 random{}, session{};
    random[0] = 1;
    QVTLS13HandshakeEngine engine("server.example", {"h2"}, 0, random, session, {}, std::nullopt,
                                  nullptr);
    engine.setSkipPeerAuthentication(true);
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return;
    engine.onClientHelloSent(*hello);
    Bytes records;
    {
        tlsfuzz::MemoryServer server(serverContext());
        const Bytes flight = server.answerClientHello(*hello);
        if (!engine.processRecordBytes(flight) || !engine.handshakeComplete()) std::abort();
        const auto finished = engine.buildClientFinishedRecord();
        if (!finished) std::abort();
        server.feed(*finished);
        if (SSL_do_handshake(server.ssl()) != 1) std::abort();
        for (size_t at = 0; at < sent.size(); at += recordSize) {
            const size_t n = std::min(recordSize, sent.size() - at);
            SSL_write(server.ssl(), sent.data() + at, int(n));
        }
        records = server.drain();
    }
    ERR_clear_error();
    const bool untouched = flips.size() < 3 || records.empty();
    for (size_t i = 0; i + 2 < flips.size() && !records.empty(); i += 3)
        records[(size_t(flips[i]) << 8 | flips[i + 1]) % records.size()] ^= flips[i + 2];
    bool ok = true;
    for (size_t at = 0; at < records.size() && ok; at += piece)
        ok = engine.processRecordBytes(
            std::span(records).subspan(at, std::min(piece, records.size() - at)));
    const Bytes plain = engine.drainDecryptedAppData();
    if (untouched && (!ok || plain != Bytes(sent.begin(), sent.end()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0: {
            const std::string text(input.begin(), input.end());
            // Any length may decode; the handshake refuses a key of the wrong
            // size when it seals the hello.
            (void)QVREALITYTLSSocket::decodeRealityPublicKey(text);
            (void)QVREALITYTLSSocket::realityPlaintext(text, 0x5f5e1000);
            break;
        }
        case 1:
            (void)QVREALITYTLSSocket::verifyRealityLeafCertificate(
                Bytes(input.begin(), input.end()), kAuthKey);
            break;
        case 2: {
            Bytes leaf = realityLeaf();
            bool changed = false;
            for (size_t i = 0; i + 2 < input.size(); i += 3) {
                leaf[(size_t(input[i]) << 8 | input[i + 1]) % leaf.size()] ^= input[i + 2];
                changed |= input[i + 2] != 0;
            }
            const bool proved = QVREALITYTLSSocket::verifyRealityLeafCertificate(leaf, kAuthKey);
            if (!changed && !proved) std::abort();
            break;
        }
        default:
            applicationRecords(input);
            break;
    }
    return 0;
}
