#include "QVSS2022Crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "QVUtils.h"
#include "ss_peer_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using C = QVSS2022Crypto;

std::string toHex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

Bytes key(size_t n, uint8_t seed) {
    Bytes k(n);
    for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
    return k;
}

std::string b64(const Bytes& b) { return QVUtils::base64EncodeData(b); }

// b3sum over a file holding `data`, with extra arguments; the hex digest.
std::string b3sum(const Bytes& data, const std::vector<std::string>& extra) {
    sockettest::TempDir dir;
    std::ofstream(dir.file("in"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::vector<std::string> args{"b3sum", "--no-names"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file("in"));
    if (sockettest::runProgram(args, dir.file("out")) != 0) return {};
    std::string out = sockettest::readFile(dir.file("out"));
    return out.substr(0, out.find_first_of(" \n"));
}

}  // namespace

TEST(SS2022Crypto, Methods) {
    auto m = QVSS2022Method::methodWithName("2022-BLAKE3-AES-128-GCM");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name(), "2022-blake3-aes-128-gcm");
    EXPECT_EQ(m->keyLength(), 16u);
    EXPECT_EQ(m->saltLength(), 16u);
    EXPECT_TRUE(m->supportsIdentityHeaders());
    EXPECT_TRUE(m->usesUDPSeparateHeader());
    auto c = QVSS2022Method::methodWithName("2022-blake3-chacha20-poly1305");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isChacha20Poly1305());
    EXPECT_EQ(c->udpNonceLength(), 24u);
    EXPECT_EQ(c->tcpNonceLength(), 12u);
    EXPECT_FALSE(c->supportsIdentityHeaders());
    EXPECT_TRUE(QVSS2022Method::isSupportedMethod("2022-blake3-aes-256-gcm"));
    EXPECT_FALSE(QVSS2022Method::isSupportedMethod("aes-256-gcm"));
    EXPECT_FALSE(QVSS2022Method::isSupportedMethod("2022-blake3-aes-192-gcm"));
}

TEST(SS2022Crypto, KeySetsFromPasswords) {
    auto aes128 = QVSS2022Method::methodWithName("2022-blake3-aes-128-gcm");
    auto chacha = QVSS2022Method::methodWithName("2022-blake3-chacha20-poly1305");
    Bytes k0 = key(16, 1), k1 = key(16, 2), k2 = key(16, 3);

    auto one = QVSS2022KeySet::keySetWithPassword(b64(k0), aes128);
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->hasIdentityHeaders());
    EXPECT_EQ(one->identityHeaderCount(), 0u);
    EXPECT_EQ(C::tcpIdentityHeadersWithKeySet(*one, Bytes(16)), Bytes{});
    EXPECT_EQ(C::udpIdentityHeadersWithKeySet(*one, Bytes(16)), Bytes{});

    auto three =
        QVSS2022KeySet::keySetWithPassword(b64(k0) + ":" + b64(k1) + ":" + b64(k2), aes128);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->identityHeaderCount(), 2u);
    EXPECT_EQ(three->userKey(), k2);
    EXPECT_EQ(three->headerKey(), k0);

    for (std::string bad : {b64(k0) + "::" + b64(k1), ":" + b64(k0), b64(k0) + ":", std::string()})
        EXPECT_FALSE(QVSS2022KeySet::keySetWithPassword(bad, aes128)) << bad;
    // ChaCha allows no chain.
    Bytes c0 = key(32, 4), c1 = key(32, 5);
    EXPECT_TRUE(QVSS2022KeySet::keySetWithPassword(b64(c0), chacha));
    EXPECT_FALSE(QVSS2022KeySet::keySetWithPassword(b64(c0) + ":" + b64(c1), chacha));

    // 17 bytes are cut to 16; 15 bytes fail.
    Bytes seventeen = key(17, 9);
    auto cut = QVSS2022KeySet::keySetWithPassword(b64(seventeen), aes128);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->userKey(), Bytes(seventeen.begin(), seventeen.begin() + 16));
    EXPECT_FALSE(QVSS2022KeySet::keySetWithPassword(b64(key(15, 9)), aes128));

    // Both alphabets: a key whose encoding has "+" and "/" (0xFB 0xFF ...).
    Bytes plusSlash(16, 0xFB);
    plusSlash[1] = 0xFF;
    std::string standard = b64(plusSlash);
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    auto fromStandard = QVSS2022KeySet::keySetWithPassword(standard, aes128);
    ASSERT_TRUE(fromStandard);
    EXPECT_EQ(fromStandard->userKey(), plusSlash);
    std::string urlSafe = standard;
    for (auto& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    auto fromUrlSafe = QVSS2022KeySet::keySetWithPassword(urlSafe, aes128);
    ASSERT_TRUE(fromUrlSafe);
    EXPECT_EQ(fromUrlSafe->userKey(), plusSlash);
}

TEST(SS2022Crypto, Blake3AgreesWithB3sum) {
    if (!sspeer::programAvailable("b3sum")) GTEST_SKIP() << "b3sum not installed";
    Bytes k = key(32, 11), salt = key(32, 12);
    Bytes material = k;
    material.insert(material.end(), salt.begin(), salt.end());
    EXPECT_EQ(toHex(*C::sessionSubkeyWithKey(k, salt)),
              b3sum(material, {"--derive-key", "shadowsocks 2022 session subkey"}));
    EXPECT_EQ(toHex(*C::identitySubkeyWithKey(k, salt)),
              b3sum(material, {"--derive-key", "shadowsocks 2022 identity subkey"}));
    EXPECT_EQ(toHex(*C::hashPrefixForKey(k)), b3sum(k, {"--length", "16"}));
    Bytes big(100000, 0x61);  // several chunks: the SIMD paths
    EXPECT_EQ(toHex(*C::deriveWithContext("ctx", big)), b3sum(big, {"--derive-key", "ctx"}));
}

TEST(SS2022Crypto, IdentityHeaders) {
    auto aes128 = QVSS2022Method::methodWithName("2022-blake3-aes-128-gcm");
    Bytes k0 = key(16, 1), k1 = key(16, 2), k2 = key(16, 3), salt = key(16, 20);
    auto set = QVSS2022KeySet::initWithKeys({k0, k1, k2}, aes128);
    ASSERT_TRUE(set);
    auto tcp = C::tcpIdentityHeadersWithKeySet(*set, salt);
    ASSERT_TRUE(tcp);
    ASSERT_EQ(tcp->size(), 32u);
    // Header i enciphers the hash prefix of key i+1 under a subkey of key i.
    for (size_t i = 0; i < 2; ++i) {
        Bytes subkey = *C::identitySubkeyWithKey(set->keys()[i], salt);
        subkey.resize(16);
        Bytes header(tcp->begin() + 16 * i, tcp->begin() + 16 * (i + 1));
        EXPECT_EQ(*C::aesBlockDecrypt(header, subkey), *C::hashPrefixForKey(set->keys()[i + 1]));
    }
    Bytes separate = key(16, 30);
    auto udp = C::udpIdentityHeadersWithKeySet(*set, separate);
    ASSERT_TRUE(udp);
    ASSERT_EQ(udp->size(), 32u);
    for (size_t i = 0; i < 2; ++i) {
        Bytes plain = *C::aesBlockDecrypt(Bytes(udp->begin() + 16 * i, udp->begin() + 16 * (i + 1)),
                                          set->keys()[i]);
        for (size_t j = 0; j < 16; ++j) plain[j] ^= separate[j];
        EXPECT_EQ(plain, *C::hashPrefixForKey(set->keys()[i + 1]));
    }
    EXPECT_FALSE(C::udpIdentityHeadersWithKeySet(*set, Bytes(15)));
    auto enc = C::encryptSeparateHeader(separate, *set);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*C::decryptSeparateHeader(*enc, *set), separate);
    EXPECT_EQ(*C::aesBlockDecrypt(*enc, k0), separate) << "under the first key";
    EXPECT_FALSE(C::encryptSeparateHeader(Bytes(17), *set));
}

TEST(SS2022Crypto, SealingPrimitives) {
    // AES-GCM test case 2 of the GCM specification (McGrew and Viega).
    auto sealed = C::gcmEncryptPlaintext(Bytes(16), Bytes(16), Bytes(12));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(toHex(*sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
    EXPECT_EQ(*C::gcmDecryptCiphertext(*sealed, Bytes(16), Bytes(12)), Bytes(16));
    EXPECT_FALSE(C::gcmDecryptCiphertext(Bytes(15), Bytes(16), Bytes(12)));
    EXPECT_FALSE(C::gcmEncryptPlaintext(Bytes(3), Bytes(20), Bytes(12)));
    Bytes bad = *sealed;
    bad[3] ^= 1;
    EXPECT_FALSE(C::gcmDecryptCiphertext(bad, Bytes(16), Bytes(12)));

    auto chacha = QVSS2022Method::methodWithName("2022-blake3-chacha20-poly1305");
    Bytes k = key(32, 1), msg{1, 2, 3, 4};
    auto x = C::aeadEncryptPlaintext(msg, k, Bytes(24, 7), *chacha);
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, *C::xchachaEncryptPlaintext(msg, k, Bytes(24, 7)));
    EXPECT_EQ(*C::aeadDecryptCiphertext(*x, k, Bytes(24, 7), *chacha), msg);
    auto y = C::aeadEncryptPlaintext(msg, k, Bytes(12, 7), *chacha);
    EXPECT_EQ(*y, *C::chacha20EncryptPlaintext(msg, k, Bytes(12, 7)));

    Bytes nonce{0xFF, 0xFF, 0x00, 0x00};
    C::incrementNonce(nonce);
    EXPECT_EQ(nonce, (Bytes{0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(C::uint16BE(0x1234), (Bytes{0x12, 0x34}));
    EXPECT_EQ(C::readUInt64BE(C::uint64BE(0x0102030405060708).data()), 0x0102030405060708u);
}

TEST(SS2022Crypto, PreparedContextMatchesOneShotAndRefusesForgeries) {
    for (const char* name :
         {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
        auto m = QVSS2022Method::methodWithName(name);
        Bytes k = key(m->keyLength(), 3);
        QVSS2022AEADContext sealer(k, m, true), opener(k, m, false);
        EXPECT_TRUE(sealer.prepared()) << name;
        Bytes nonce(12);
        for (int i = 0; i < 3; ++i) {
            Bytes msg(100 + i, static_cast<uint8_t>(i));
            auto a = sealer.sealPlaintext(msg, nonce);
            ASSERT_TRUE(a);
            EXPECT_EQ(*a, *C::aeadEncryptPlaintext(msg, k, nonce, *m)) << name;
            EXPECT_EQ(*opener.openCiphertext(*a, nonce), msg);
            (*a)[a->size() - 1] ^= 1;
            EXPECT_FALSE(opener.openCiphertext(*a, nonce));
            C::incrementNonce(nonce);
        }
        EXPECT_FALSE(opener.openCiphertext(Bytes(15), nonce));
    }
}
