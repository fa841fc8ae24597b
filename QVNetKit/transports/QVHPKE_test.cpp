// The HPKE sender against the published RFC 9180 vectors and against an
// independent receiver (@hpke/core under node, hpke_oracle.mjs): what it
// seals must open there, in order, and only untouched; and the setups and
// seals it must refuse.

#include "QVHPKE.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "NodeOracleTestSupport.h"
#include "QVUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

Bytes hex(std::string_view text) { return QVUtils::dataFromHexString(text); }
std::string hexOf(std::span<const uint8_t> data) { return QVUtils::hexStringOfData(data); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytesOf(const std::array<uint8_t, 32>& a) { return Bytes(a.begin(), a.end()); }

#define REQUIRE_ORACLE()                                                               \
    do {                                                                               \
        if (!nodeoracle::installed(                                                    \
                {"@hpke/core", "@hpke/dhkem-x25519", "@hpke/chacha20poly1305"})) {     \
            GTEST_SKIP() << "node or the @hpke npm packages are missing (npm install " \
                            "--prefix build/npm @hpke/core @hpke/dhkem-x25519 "        \
                            "@hpke/chacha20poly1305)";                                 \
        }                                                                              \
    } while (0)

// One run of the oracle over a batch of requests; its answers in order, or
// an empty array when it did not answer as it should.
json askOracle(const json& requests) {
    auto answers = nodeoracle::ask("QVNetKit/transports/hpke_oracle.mjs", requests);
    if (answers && answers->is_array() && answers->size() == requests.size()) return *answers;
    return json::array();
}

struct Message {
    Bytes aad;
    Bytes ct;
};

json openRequest(uint16_t aead, const Bytes& priv, const Bytes& enc, const Bytes& info,
                 const std::vector<Message>& messages) {
    json list = json::array();
    for (const Message& m : messages) list.push_back({{"aad", hexOf(m.aad)}, {"ct", hexOf(m.ct)}});
    return {{"op", "open"},      {"aead", aead},        {"priv", hexOf(priv)},
            {"enc", hexOf(enc)}, {"info", hexOf(info)}, {"messages", list}};
}

// What an "open" answer says of its messages: the plaintexts, none where
// one failed to open.
std::vector<std::optional<Bytes>> opened(const json& answer) {
    std::vector<std::optional<Bytes>> out;
    if (!answer.contains("opened")) return out;
    for (const json& item : answer["opened"])
        out.push_back(item.is_string() ? std::optional(hex(item.get<std::string>()))
                                       : std::nullopt);
    return out;
}

// RFC 9180 Appendix A, DHKEM(X25519, HKDF-SHA256) with HKDF-SHA256 in base
// mode: A.1.1 (AES-128-GCM) and A.2.1 (ChaCha20-Poly1305). The receiver's
// public key is derived from its private key here rather than copied.
struct Vector {
    const char* name;
    uint16_t aead;
    const char* ikmE;
    const char* skEm;
    const char* pkEm;
    const char* ikmR;
    const char* skRm;
    const char* key;
    const char* baseNonce;
    const char* exporterSecret;
    const char* ct0;  // "Beauty is truth, truth beauty" with AAD "Count-0"
    const char* ct1;  // the same with AAD "Count-1"
};

const Vector kVectors[] = {
    {"A.1.1", QVHPKEAeadAes128Gcm,
     "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "4531685d41d65f03dc48f6b8302c05b0", "56d890e5accaaf011cff4b7d",
     "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
     "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    {"A.2.1", QVHPKEAeadChaCha20Poly1305,
     "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91", "5c4d98150661b848853b547f",
     "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28",
     "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
};

TEST(QVHPKE, PublishedVectorsForBothAeads) {
    const Bytes info = text("Ode on a Grecian Urn");
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        std::array<uint8_t, 32> skE{}, pkE{}, skR{}, pkR{};
        QVHPKE::testDeriveKeyPairFromIkm(hex(v.ikmE), QVHPKEKemX25519HkdfSha256, skE, pkE);
        QVHPKE::testDeriveKeyPairFromIkm(hex(v.ikmR), QVHPKEKemX25519HkdfSha256, skR, pkR);
        EXPECT_EQ(bytesOf(skE), hex(v.skEm));
        EXPECT_EQ(bytesOf(pkE), hex(v.pkEm));
        EXPECT_EQ(bytesOf(skR), hex(v.skRm));

        auto context = QVHPKE::testSetupBaseS(pkR, hex(v.skEm), QVHPKEKemX25519HkdfSha256,
                                              QVHPKEKdfHkdfSha256, v.aead, info);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->enc(), hex(v.pkEm));
        EXPECT_EQ(context->keyLen(), hex(v.key).size());
        EXPECT_EQ(context->key(), hex(v.key));
        EXPECT_EQ(context->baseNonce(), hex(v.baseNonce));
        EXPECT_EQ(context->exporterSecret(), hex(v.exporterSecret));
        EXPECT_EQ(context->seq(), 0u);
        EXPECT_EQ(context->seal(text("Count-0"), text("Beauty is truth, truth beauty")),
                  hex(v.ct0));
        EXPECT_EQ(context->seq(), 1u);
        EXPECT_EQ(context->seal(text("Count-1"), text("Beauty is truth, truth beauty")),
                  hex(v.ct1));
    }
}

TEST(QVHPKE, DerivedKeyPairsMatchTheReceiver) {
    REQUIRE_ORACLE();
    const std::vector<Bytes> ikms = {Bytes(32, 0x00), Bytes(32, 0xff),
                                     text("0123456789abcdef0123456789abcdef!"), Bytes(64, 0x5a)};
    json requests = json::array();
    for (const Bytes& ikm : ikms) requests.push_back({{"op", "derive"}, {"ikm", hexOf(ikm)}});
    const json answers = askOracle(requests);
    ASSERT_EQ(answers.size(), ikms.size()) << "the oracle did not answer";
    for (size_t i = 0; i < ikms.size(); ++i) {
        SCOPED_TRACE(i);
        std::array<uint8_t, 32> priv{}, pub{};
        QVHPKE::testDeriveKeyPairFromIkm(ikms[i], QVHPKEKemX25519HkdfSha256, priv, pub);
        ASSERT_TRUE(answers[i].contains("priv")) << answers[i].dump();
        EXPECT_EQ(bytesOf(priv), hex(answers[i]["priv"].get<std::string>()));
        EXPECT_EQ(bytesOf(pub), hex(answers[i]["pub"].get<std::string>()));
    }
}

TEST(QVHPKE, DeriveKeyPairWritesNothingForAnotherKem) {
    std::array<uint8_t, 32> priv, pub;
    priv.fill(0xaa);
    pub.fill(0xbb);
    for (uint16_t kem : {uint16_t(0x0010), uint16_t(0x0021), uint16_t(0x0000)}) {
        QVHPKE::testDeriveKeyPairFromIkm(Bytes(32, 1), kem, priv, pub);
        EXPECT_EQ(bytesOf(priv), Bytes(32, 0xaa));
        EXPECT_EQ(bytesOf(pub), Bytes(32, 0xbb));
    }
}

// Our sender seals three messages per context, of every size class and with
// and without AAD; the receiver opens them in order. Out of order, tampered,
// or under another info string they do not open.
TEST(QVHPKE, ReceiverOpensWhatTheSenderSeals) {
    REQUIRE_ORACLE();
    const json keys = askOracle(json::array({{{"op", "generate"}}}));
    ASSERT_EQ(keys.size(), 1u) << "the oracle did not answer";
    ASSERT_TRUE(keys[0].contains("pub")) << keys[0].dump();
    const Bytes receiverPriv = hex(keys[0]["priv"].get<std::string>());
    const Bytes receiverPub = hex(keys[0]["pub"].get<std::string>());
    ASSERT_EQ(receiverPub.size(), 32u);

    Bytes large(1000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i * 7 + 3);
    const std::vector<std::pair<Bytes, Bytes>> plain = {
        {Bytes{}, Bytes{}},                        // empty AAD, empty plaintext
        {text("outer ClientHello"), Bytes{0x42}},  // AAD, one byte
        {Bytes{}, large},                          // empty AAD, 1000 bytes
    };

    struct Case {
        uint16_t aead;
        Bytes info;
        std::vector<Message> sealed;
        Bytes enc;
    };
    std::vector<Case> cases;
    for (uint16_t aead : {QVHPKEAeadAes128Gcm, QVHPKEAeadChaCha20Poly1305})
        for (const Bytes& info : {Bytes{}, text(std::string_view("tls ech\0", 8))}) {
            auto context = QVHPKE::setupBaseS(receiverPub, QVHPKEKemX25519HkdfSha256,
                                              QVHPKEKdfHkdfSha256, aead, info);
            ASSERT_NE(context, nullptr);
            Case c{aead, info, {}, context->enc()};
            for (const auto& [aad, pt] : plain) {
                auto ct = context->seal(aad, pt);
                ASSERT_TRUE(ct.has_value());
                EXPECT_EQ(ct->size(), pt.size() + 16);
                c.sealed.push_back({aad, *ct});
            }
            EXPECT_EQ(context->seq(), 3u);
            cases.push_back(std::move(c));
        }

    json requests = json::array();
    for (const Case& c : cases) {
        requests.push_back(openRequest(c.aead, receiverPriv, c.enc, c.info, c.sealed));
        // The second message first: it was sealed under the nonce of seq 1.
        requests.push_back(openRequest(c.aead, receiverPriv, c.enc, c.info, {c.sealed[1]}));
        Message tampered = c.sealed[2];
        tampered.ct[500] ^= 0x01;
        requests.push_back(openRequest(c.aead, receiverPriv, c.enc, c.info, {tampered}));
        Message tamperedTag = c.sealed[0];
        tamperedTag.ct.back() ^= 0x80;
        requests.push_back(openRequest(c.aead, receiverPriv, c.enc, c.info, {tamperedTag}));
        Message otherAad = c.sealed[1];
        otherAad.aad = text("outer ClientHellp");
        requests.push_back(openRequest(c.aead, receiverPriv, c.enc, c.info, {otherAad}));
        const Bytes otherInfo = text(std::string_view("tls ech\0!", 9));
        requests.push_back(openRequest(c.aead, receiverPriv, c.enc, otherInfo, {c.sealed[0]}));
    }
    const json answers = askOracle(requests);
    ASSERT_EQ(answers.size(), requests.size()) << "the oracle did not answer";

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("aead " + std::to_string(cases[i].aead) + " info " + hexOf(cases[i].info));
        const json* a = &answers[i * 6];
        const auto inOrder = opened(a[0]);
        ASSERT_EQ(inOrder.size(), plain.size()) << a[0].dump();
        for (size_t m = 0; m < plain.size(); ++m) EXPECT_EQ(inOrder[m], plain[m].second) << m;
        for (int k = 1; k < 6; ++k) {
            const auto refused = opened(a[k]);
            ASSERT_EQ(refused.size(), 1u) << a[k].dump();
            EXPECT_FALSE(refused[0].has_value()) << "request " << k << " opened";
        }
    }
}

TEST(QVHPKE, EveryContextHasItsOwnEphemeralKey) {
    const Bytes server = hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    auto a = QVHPKE::setupBaseS(server, QVHPKEKemX25519HkdfSha256, QVHPKEKdfHkdfSha256,
                                QVHPKEAeadAes128Gcm, {});
    auto b = QVHPKE::setupBaseS(server, QVHPKEKemX25519HkdfSha256, QVHPKEKdfHkdfSha256,
                                QVHPKEAeadAes128Gcm, {});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->enc().size(), 32u);
    EXPECT_NE(a->enc(), b->enc());
    EXPECT_NE(a->key(), b->key());
    EXPECT_EQ(a->aeadCipher(), EVP_aes_128_gcm());
}

TEST(QVHPKE, SetupRefusals) {
    const Bytes server = hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    const Bytes priv(32, 0x11);
    // A point of small order: the shared value with any private key is zero.
    const Bytes smallOrder =
        hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
    struct Case {
        const char* name;
        Bytes server;
        Bytes priv;
        uint16_t kem, kdf, aead;
    };
    const Case cases[] = {
        {"server key of 31 bytes", Bytes(server.begin(), server.end() - 1), priv, 0x20, 1, 1},
        {"server key of 33 bytes",
         [&] {
             Bytes b = server;
             b.push_back(0);
             return b;
         }(),
         priv, 0x20, 1, 1},
        {"empty server key", Bytes{}, priv, 0x20, 1, 1},
        {"server key of 32 zero bytes", Bytes(32, 0), priv, 0x20, 1, 3},
        {"small-order server key", smallOrder, priv, 0x20, 1, 1},
        {"KEM P-256", server, priv, 0x10, 1, 1},
        {"KEM X448", server, priv, 0x21, 1, 1},
        {"KDF HKDF-SHA384", server, priv, 0x20, 2, 1},
        {"AEAD AES-256-GCM", server, priv, 0x20, 1, 2},
        {"AEAD export-only", server, priv, 0x20, 1, 0xffff},
        {"AEAD 0", server, priv, 0x20, 1, 0},
        {"sender key of 31 bytes", server, Bytes(31, 0x11), 0x20, 1, 1},
        {"sender key of 33 bytes", server, Bytes(33, 0x11), 0x20, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QVHPKE::testSetupBaseS(c.server, c.priv, c.kem, c.kdf, c.aead, {}), nullptr);
        if (c.priv.size() == 32) {
            EXPECT_EQ(QVHPKE::setupBaseS(c.server, c.kem, c.kdf, c.aead, {}), nullptr);
        }
    }
    // The same inputs with a supported suite do set up.
    EXPECT_NE(QVHPKE::testSetupBaseS(server, priv, 0x20, 1, 1, {}), nullptr);
    EXPECT_NE(QVHPKE::testSetupBaseS(server, priv, 0x20, 1, 3, {}), nullptr);
}

TEST(QVHPKE, SealsOfOneContextUseSuccessiveNonces) {
    const Bytes server = hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    const Bytes pt = text("same plaintext");
    for (uint16_t aead : {QVHPKEAeadAes128Gcm, QVHPKEAeadChaCha20Poly1305}) {
        SCOPED_TRACE(aead);
        auto context = QVHPKE::testSetupBaseS(server, Bytes(32, 0x22), QVHPKEKemX25519HkdfSha256,
                                              QVHPKEKdfHkdfSha256, aead, {});
        ASSERT_NE(context, nullptr);
        auto first = context->seal({}, pt);
        auto second = context->seal({}, pt);
        ASSERT_TRUE(first && second);
        EXPECT_NE(*first, *second);

        // A fresh context of the same key sealing at seq 1 gives the second
        // ciphertext again: the nonce is a function of seq alone.
        auto replay = QVHPKE::testSetupBaseS(server, Bytes(32, 0x22), QVHPKEKemX25519HkdfSha256,
                                             QVHPKEKdfHkdfSha256, aead, {});
        ASSERT_NE(replay, nullptr);
        replay->setSeq(1);
        EXPECT_EQ(replay->seal({}, pt), second);
        EXPECT_EQ(replay->seq(), 2u);
    }
}

TEST(QVHPKE, SealThatCannotAdvanceTheSequenceIsRefused) {
    const Bytes server = hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    auto context = QVHPKE::testSetupBaseS(server, Bytes(32, 0x33), QVHPKEKemX25519HkdfSha256,
                                          QVHPKEKdfHkdfSha256, QVHPKEAeadChaCha20Poly1305, {});
    ASSERT_NE(context, nullptr);
    context->setSeq(UINT64_MAX - 1);
    EXPECT_TRUE(context->seal({}, text("last")).has_value());
    EXPECT_EQ(context->seq(), UINT64_MAX);
    // Sealing now would wrap the counter to 0 and reuse the first nonce.
    EXPECT_FALSE(context->seal({}, text("one too many")).has_value());
    EXPECT_EQ(context->seq(), UINT64_MAX);
}

TEST(QVHPKE, LabeledExpandRefusesMoreThanHkdfCanGive) {
    const uint8_t prk[32] = {1};
    const uint8_t suite[] = {'K', 'E', 'M', 0x00, 0x20};
    std::vector<uint8_t> out(255 * 32 + 1, 0x77);
    EXPECT_FALSE(
        qv_hpke_labeled_expand(out.data(), out.size(), prk, suite, sizeof suite, "sk", nullptr, 0));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
    // At the limit it answers, with 255 distinct blocks (the counter byte
    // must not wrap before the last one).
    ASSERT_TRUE(
        qv_hpke_labeled_expand(out.data(), 255 * 32, prk, suite, sizeof suite, "sk", nullptr, 0));
    std::set<Bytes> blocks;
    for (size_t i = 0; i < 255; ++i)
        blocks.emplace(out.begin() + i * 32, out.begin() + i * 32 + 32);
    EXPECT_EQ(blocks.size(), 255u);
}

}  // namespace
