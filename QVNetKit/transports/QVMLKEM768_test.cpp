#include "QVMLKEM768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "NodeOracleTestSupport.h"
#include "QVDataExtensions.h"
#include "mlkem768.h"

namespace {

using Bytes = QVMLKEM768::Bytes;
using nlohmann::json;

// d is `dByte` repeated, z is `zByte` repeated.
Bytes seedOf(uint8_t dByte, uint8_t zByte) {
    Bytes seed(32, dByte);
    seed.insert(seed.end(), 32, zByte);
    return seed;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// The implicit-rejection secret: SHAKE256(z || ciphertext), 32 bytes.
Bytes rejectionSecret(const Bytes& seed, const Bytes& ciphertext) {
    Bytes out(32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, seed.data() + 32, 32);
    EVP_DigestUpdate(ctx, ciphertext.data(), ciphertext.size());
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    EVP_MD_CTX_free(ctx);
    return out;
}

TEST(QVMLKEM768Test, SeedMustBeSixtyFourBytes) {
    for (size_t length : {0, 32, 63, 65, 128}) {
        EXPECT_EQ(QVMLKEM768::createWithSeed(Bytes(length, 7)), nullptr) << length << " bytes";
    }
    const Bytes seed = seedOf(1, 2);
    auto first = QVMLKEM768::createWithSeed(seed);
    auto second = QVMLKEM768::createWithSeed(seed);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->seed(), seed);
    EXPECT_EQ(first->encapsulationKey().size(), 1184u);
    EXPECT_EQ(first->encapsulationKey(), second->encapsulationKey());
    // d alone decides the encapsulation key; z only the rejection secret.
    EXPECT_EQ(QVMLKEM768::createWithSeed(seedOf(1, 9))->encapsulationKey(),
              first->encapsulationKey());
    EXPECT_NE(QVMLKEM768::createWithSeed(seedOf(9, 2))->encapsulationKey(),
              first->encapsulationKey());
}

TEST(QVMLKEM768Test, WrongLengthsAreRefusedAndWriteNothing) {
    auto kem = QVMLKEM768::createWithSeed(seedOf(3, 4));
    ASSERT_NE(kem, nullptr);
    for (size_t length : {0, 1087, 1089}) {
        EXPECT_EQ(kem->decapsulate(Bytes(length, 5)), std::nullopt) << length << " bytes";
    }

    const Bytes& key = kem->encapsulationKey();
    const Bytes shortKey(key.begin(), key.end() - 1);
    Bytes longKey = key;
    longKey.push_back(0);
    struct Case {
        const char* name;
        Bytes key;
        std::optional<size_t> coins;  // none: the random-coins overload
    };
    const Case cases[] = {
        {"31 coins", key, 31},
        {"33 coins", key, 33},
        {"no coins", key, 0},
        {"1183-byte key", shortKey, 32},
        {"1185-byte key", longKey, 32},
        {"1183-byte key, random coins", shortKey, std::nullopt},
        {"1185-byte key, random coins", longKey, std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes ciphertext{1, 2, 3}, secret{4, 5};
        const bool ok = c.coins
                            ? QVMLKEM768::encapsulate(c.key, Bytes(*c.coins, 6), ciphertext, secret)
                            : QVMLKEM768::encapsulate(c.key, ciphertext, secret);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(ciphertext, (Bytes{1, 2, 3})) << c.name;
        EXPECT_EQ(secret, (Bytes{4, 5})) << c.name;
    }
}

TEST(QVMLKEM768Test, EncapsulationsOpenToTheirSecret) {
    std::mt19937 rng(203);
    for (int round = 0; round < 6; ++round) {
        const Bytes seed = randomBytes(rng, 64);
        auto kem = QVMLKEM768::createWithSeed(seed);
        ASSERT_NE(kem, nullptr);

        Bytes ciphertext, secret;
        ASSERT_TRUE(QVMLKEM768::encapsulate(kem->encapsulationKey(), ciphertext, secret));
        ASSERT_EQ(ciphertext.size(), 1088u);
        ASSERT_EQ(secret.size(), 32u);
        EXPECT_EQ(kem->decapsulate(ciphertext), secret) << "round " << round;

        const Bytes coins = randomBytes(rng, 32);
        Bytes ciphertext1, secret1, ciphertext2, secret2;
        ASSERT_TRUE(QVMLKEM768::encapsulate(kem->encapsulationKey(), coins, ciphertext1, secret1));
        ASSERT_TRUE(QVMLKEM768::encapsulate(kem->encapsulationKey(), coins, ciphertext2, secret2));
        EXPECT_EQ(ciphertext1, ciphertext2);
        EXPECT_EQ(secret1, secret2);
        EXPECT_NE(secret1, secret);
        EXPECT_EQ(kem->decapsulate(ciphertext1), secret1) << "round " << round;

        // Another key pair does not open it, and gets no error either.
        auto other = QVMLKEM768::createWithSeed(randomBytes(rng, 64));
        auto wrong = other->decapsulate(ciphertext1);
        ASSERT_TRUE(wrong.has_value());
        EXPECT_NE(*wrong, secret1);
    }
}

TEST(QVMLKEM768Test, RandomKeyPairsAreFreshAndWork) {
    auto a = QVMLKEM768::create();
    auto b = QVMLKEM768::create();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->seed().size(), 64u);
    EXPECT_NE(a->seed(), b->seed());
    EXPECT_NE(a->encapsulationKey(), b->encapsulationKey());
    // The seed kept is the one the key pair came from.
    EXPECT_EQ(QVMLKEM768::createWithSeed(a->seed())->encapsulationKey(), a->encapsulationKey());
    Bytes ciphertext, secret;
    ASSERT_TRUE(QVMLKEM768::encapsulate(a->encapsulationKey(), ciphertext, secret));
    EXPECT_EQ(a->decapsulate(ciphertext), secret);

    qv_mlkem768_encapsulation_key ek;
    qv_mlkem768_decapsulation_key dk;
    EXPECT_EQ(qv_mlkem768_keypair(ek, dk), 0);
    qv_mlkem768_ciphertext ct;
    qv_mlkem768_shared_secret ss, opened;
    EXPECT_EQ(qv_mlkem768_encaps(ct, ss, ek), 0);
    EXPECT_EQ(qv_mlkem768_decaps(opened, ct, dk), 0);
    EXPECT_EQ(opened, ss);
}

TEST(QVMLKEM768Test, TamperedCiphertextGivesTheStableRejectionSecret) {
    const Bytes seed = seedOf(0x5A, 0xA5);
    auto kem = QVMLKEM768::createWithSeed(seed);
    ASSERT_NE(kem, nullptr);
    Bytes ciphertext, secret;
    ASSERT_TRUE(
        QVMLKEM768::encapsulate(kem->encapsulationKey(), Bytes(32, 0x11), ciphertext, secret));
    // Bytes of the first and last u polynomial, and of v.
    for (size_t at : {size_t(0), size_t(319), size_t(959), size_t(960), size_t(1087)}) {
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes tampered = ciphertext;
            tampered[at] ^= flip;
            auto first = kem->decapsulate(tampered);
            auto again = kem->decapsulate(tampered);
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(first->size(), 32u);
            EXPECT_NE(*first, secret) << "byte " << at;
            EXPECT_EQ(first, again) << "byte " << at;
            EXPECT_EQ(*first, rejectionSecret(seed, tampered)) << "byte " << at;
        }
    }
}

TEST(QVMLKEM768Test, KeyCoefficientsAreNotCheckedOnlyItsLength) {
    // Every 12-bit coefficient is 4095, above q.
    const Bytes key(1184, 0xFF);
    Bytes ciphertext, secret;
    EXPECT_TRUE(QVMLKEM768::encapsulate(key, Bytes(32, 1), ciphertext, secret));
    EXPECT_EQ(ciphertext.size(), 1088u);
    EXPECT_EQ(secret.size(), 32u);
}

// --- against @noble/post-quantum, run by node

Bytes hexBytes(const json& value) {
    return dataWithHexString(value.get<std::string>()).value_or(Bytes{});
}

TEST(QVMLKEM768Test, AgreesWithNobleBothWays) {
    if (!nodeoracle::installed({"@noble/post-quantum"}))
        GTEST_SKIP() << "@noble/post-quantum is missing (scripts/install-deps.sh installs it)";

    std::vector<Bytes> seeds = {seedOf(0x00, 0x00), seedOf(0xFF, 0xFF), seedOf(0x01, 0xFE),
                                // For these d one matrix entry needs more than three SHAKE128
                                // blocks of candidates.
                                seedOf(0x02, 0x33), seedOf(0x0D, 0x44)};
    std::mt19937 rng(2024);
    for (int i = 0; i < 3; ++i) seeds.push_back(randomBytes(rng, 64));

    struct Ours {
        std::shared_ptr<QVMLKEM768> kem;
        Bytes coins, ciphertext, secret, randomCiphertext, randomSecret;
        std::vector<Bytes> tampered;
    };
    std::vector<Ours> ours;
    json cases = json::array();
    for (const auto& seed : seeds) {
        Ours o;
        o.kem = QVMLKEM768::createWithSeed(seed);
        ASSERT_NE(o.kem, nullptr);
        o.coins = randomBytes(rng, 32);
        ASSERT_TRUE(
            QVMLKEM768::encapsulate(o.kem->encapsulationKey(), o.coins, o.ciphertext, o.secret));
        ASSERT_TRUE(
            QVMLKEM768::encapsulate(o.kem->encapsulationKey(), o.randomCiphertext, o.randomSecret));
        for (size_t at : {size_t(5), size_t(1000)}) {
            Bytes t = o.ciphertext;
            t[at] ^= 0x40;
            o.tampered.push_back(t);
        }
        json open = json::array({HEXString(o.randomCiphertext)});
        for (const auto& t : o.tampered) open.push_back(HEXString(t));
        cases.push_back({{"seed", HEXString(seed)}, {"coins", HEXString(o.coins)}, {"open", open}});
        ours.push_back(std::move(o));
    }

    auto answers = nodeoracle::ask("QVNetKit/transports/mlkem_oracle.mjs", cases);
    ASSERT_TRUE(answers && answers->is_array() && answers->size() == seeds.size())
        << "node and @noble/post-quantum did not answer";
    for (size_t i = 0; i < seeds.size(); ++i) {
        const json& a = (*answers)[i];
        const Ours& o = ours[i];
        SCOPED_TRACE("seed " + HEXString(seeds[i]));

        qv_mlkem768_seed seed;
        std::copy(seeds[i].begin(), seeds[i].end(), seed.begin());
        qv_mlkem768_encapsulation_key ek;
        qv_mlkem768_decapsulation_key dk;
        qv_mlkem768_keypair_from_seed(ek, dk, seed);
        EXPECT_EQ(hexBytes(a["publicKey"]), Bytes(ek.begin(), ek.end()));
        EXPECT_EQ(hexBytes(a["secretKey"]), Bytes(dk.begin(), dk.end()));
        EXPECT_EQ(hexBytes(a["publicKey"]), o.kem->encapsulationKey());

        // The same coins give the same ciphertext and secret, and each side
        // opens the other's.
        const Bytes nobleCiphertext = hexBytes(a["cipherText"]);
        const Bytes nobleSecret = hexBytes(a["sharedSecret"]);
        EXPECT_EQ(nobleCiphertext, o.ciphertext);
        EXPECT_EQ(nobleSecret, o.secret);
        EXPECT_EQ(o.kem->decapsulate(nobleCiphertext), nobleSecret);
        ASSERT_EQ(a["opened"].size(), 1 + o.tampered.size());
        EXPECT_EQ(hexBytes(a["opened"][0]), o.randomSecret);

        // Both reject a tampered ciphertext to the same secret.
        for (size_t t = 0; t < o.tampered.size(); ++t) {
            const Bytes rejected = hexBytes(a["opened"][t + 1]);
            EXPECT_EQ(o.kem->decapsulate(o.tampered[t]), rejected);
            EXPECT_NE(rejected, o.secret);
        }
    }
}

// The accumulated pq-crystals vectors of C2SP's CCTV collection: 10,000 key
// pairs, encapsulations and rejections with inputs from one SHAKE128 stream,
// all outputs hashed with SHAKE128.
TEST(QVMLKEM768Test, ReproducesTheAccumulatedKnownAnswers) {
    constexpr size_t kTests = 10000;
    constexpr size_t kPerTest = 32 + 32 + 32 + 1088;
    std::vector<uint8_t> inputs(kTests * kPerTest);
    EVP_MD_CTX* rng = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(rng, EVP_shake128(), nullptr), 1);
    ASSERT_EQ(EVP_DigestFinalXOF(rng, inputs.data(), inputs.size()), 1);
    EVP_MD_CTX_free(rng);

    EVP_MD_CTX* outputs = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(outputs, EVP_shake128(), nullptr), 1);
    for (size_t t = 0; t < kTests; ++t) {
        const uint8_t* in = inputs.data() + t * kPerTest;
        qv_mlkem768_seed seed;
        std::copy(in, in + 64, seed.begin());
        qv_mlkem768_coins m;
        std::copy(in + 64, in + 96, m.begin());
        qv_mlkem768_ciphertext random;
        std::copy(in + 96, in + kPerTest, random.begin());

        qv_mlkem768_encapsulation_key ek;
        qv_mlkem768_decapsulation_key dk;
        qv_mlkem768_keypair_from_seed(ek, dk, seed);
        qv_mlkem768_ciphertext ct;
        qv_mlkem768_shared_secret k, opened, rejected;
        qv_mlkem768_encaps_with_coins(ct, k, ek, m);
        qv_mlkem768_decaps(opened, ct, dk);
        ASSERT_EQ(opened, k) << "test " << t;
        qv_mlkem768_decaps(rejected, random, dk);
        EVP_DigestUpdate(outputs, ek.data(), ek.size());
        EVP_DigestUpdate(outputs, dk.data(), dk.size());
        EVP_DigestUpdate(outputs, ct.data(), ct.size());
        EVP_DigestUpdate(outputs, k.data(), k.size());
        EVP_DigestUpdate(outputs, rejected.data(), rejected.size());
    }
    Bytes hash(32);
    ASSERT_EQ(EVP_DigestFinalXOF(outputs, hash.data(), hash.size()), 1);
    EVP_MD_CTX_free(outputs);
    EXPECT_EQ(HEXString(hash), "F959D18D3D1180121433BF0E05F11E7908CF9D03EDC150B2B07CB90BEF5BC1C1");
}

}  // namespace
