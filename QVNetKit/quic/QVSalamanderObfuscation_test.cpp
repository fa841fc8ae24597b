#include "QVSalamanderObfuscation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;
using S = QVSalamanderObfuscation;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& v : b) v = uint8_t(rng());
    return b;
}

std::string toHex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) (s += digits[v >> 4]) += digits[v & 15];
    return s;
}

Bytes fromHex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Runs a Python script over a JSON document; Python's hashlib.blake2b is the
// independent BLAKE2b the expected bytes come from.
nlohmann::json runPython(const char* script, const nlohmann::json& input) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("qv-salamander-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "run.py") << script;
    std::ofstream(dir / "in.json") << input.dump();
    const std::string command = "/usr/bin/python3 " + (dir / "run.py").string() + " <" +
                                (dir / "in.json").string() + " >" + (dir / "out.json").string();
    nlohmann::json out = nullptr;
    if (std::system(command.c_str()) == 0)
        out = nlohmann::json::parse(std::ifstream(dir / "out.json"), nullptr, false);
    std::filesystem::remove_all(dir);
    return out;
}

}  // namespace

TEST(QVSalamanderObfuscation, Blake2bAgreesWithPython) {
    std::mt19937 rng(7693);
    std::vector<std::pair<Bytes, Bytes>> cases;  // key (empty: none), data
    for (size_t keyLength : {0, 1, 8, 32, 64})
        for (size_t dataLength : {0, 1, 127, 128, 129, 1000})
            cases.emplace_back(randomBytes(rng, keyLength), randomBytes(rng, dataLength));
    nlohmann::json input = nlohmann::json::array();
    for (const auto& [key, data] : cases) input.push_back({toHex(key), toHex(data)});
    const nlohmann::json expected = runPython(R"(import hashlib, json, sys
out = [hashlib.blake2b(bytes.fromhex(d), digest_size=32, key=bytes.fromhex(k)).hexdigest()
       for k, d in json.load(sys.stdin)]
json.dump(out, sys.stdout)
)",
                                              input);
    ASSERT_TRUE(expected.is_array() && expected.size() == cases.size()) << expected.dump();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [key, data] = cases[i];
        EXPECT_EQ(toHex(S::blake2b256WithKey(key, data)), expected[i]) << i;
        if (key.empty()) {
            EXPECT_EQ(toHex(S::blake2b256WithKey(std::nullopt, data)), expected[i]);
        }
    }
    // BLAKE2b keys stop at 64 bytes.
    EXPECT_TRUE(S::blake2b256WithKey(Bytes(65, 1), bytesOf("abc")).empty());
}

TEST(QVSalamanderObfuscation, DatagramsAreWhatPythonComputesFromTheSalt) {
    std::mt19937 rng(5393);
    const std::vector<Bytes> keys = {bytesOf("k"), bytesOf("correct horse battery staple"),
                                     bytesOf("p\xC3\xA4ssw\xC3\xB6rd"), randomBytes(rng, 200)};
    std::vector<std::pair<Bytes, Bytes>> made;  // key, our datagram
    nlohmann::json input = nlohmann::json::array();
    for (const auto& key : keys) {
        for (size_t length : {1, 31, 32, 33, 64, 100, 1200, 1500}) {
            const Bytes packet = randomBytes(rng, length);
            const auto datagram = S::obfuscatePayload(packet, key);
            ASSERT_TRUE(datagram);
            ASSERT_EQ(datagram->size(), length + 8);
            made.emplace_back(key, *datagram);
            input.push_back({toHex(key), toHex(Bytes(datagram->begin(), datagram->begin() + 8)),
                             toHex(packet)});
        }
    }
    // Python lays out the datagram from our salt; and makes datagrams of its
    // own salts for us to take apart.
    const nlohmann::json theirs = runPython(R"(import hashlib, json, os, sys
def salamander(key, salt, packet):
    m = hashlib.blake2b(key + salt, digest_size=32).digest()
    return salt + bytes(b ^ m[i % 32] for i, b in enumerate(packet))
out = []
for k, s, p in json.load(sys.stdin):
    key, packet = bytes.fromhex(k), bytes.fromhex(p)
    out.append([salamander(key, bytes.fromhex(s), packet).hex(),
                salamander(key, os.urandom(8), packet).hex()])
json.dump(out, sys.stdout)
)",
                                            input);
    ASSERT_TRUE(theirs.is_array() && theirs.size() == made.size()) << theirs.dump();
    for (size_t i = 0; i < made.size(); ++i) {
        const auto& [key, ours] = made[i];
        EXPECT_EQ(toHex(ours), theirs[i][0]) << i;
        const Bytes packet = fromHex(input[i][2]);
        EXPECT_EQ(S::deobfuscatePayload(fromHex(theirs[i][1]), key), packet) << i;
    }
}

TEST(QVSalamanderObfuscation, RoundTripAddsEightBytes) {
    std::mt19937 rng(108);
    const Bytes packet = randomBytes(rng, 100);
    const Bytes key = bytesOf("secret");
    const auto datagram = S::obfuscatePayload(packet, key);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->size(), 108u);
    EXPECT_EQ(S::deobfuscatePayload(*datagram, key), packet);
    // Another key gives other bytes, of the same length.
    const auto wrong = S::deobfuscatePayload(*datagram, bytesOf("Secret"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->size(), 100u);
    EXPECT_NE(*wrong, packet);
}

TEST(QVSalamanderObfuscation, EveryDatagramHasAFreshSalt) {
    const Bytes packet(50, 0xAB);
    const Bytes key = bytesOf("secret");
    const auto a = S::obfuscatePayload(packet, key);
    const auto b = S::obfuscatePayload(packet, key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(Bytes(a->begin(), a->begin() + 8), Bytes(b->begin(), b->begin() + 8));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(S::deobfuscatePayload(*a, key), packet);
    EXPECT_EQ(S::deobfuscatePayload(*b, key), packet);
}

TEST(QVSalamanderObfuscation, TheMaskRepeatsEvery32Bytes) {
    // A zero packet shows the mask itself: byte 32 is masked like byte 0.
    const Bytes key = bytesOf("secret");
    const auto datagram = S::obfuscatePayload(Bytes(70, 0), key);
    ASSERT_TRUE(datagram);
    const Bytes salt(datagram->begin(), datagram->begin() + 8);
    Bytes input = key;
    input.insert(input.end(), salt.begin(), salt.end());
    const Bytes mask = S::blake2b256WithKey(std::nullopt, input);
    ASSERT_EQ(mask.size(), 32u);
    for (size_t i = 0; i < 70; ++i) EXPECT_EQ((*datagram)[8 + i], mask[i % 32]) << i;
}

TEST(QVSalamanderObfuscation, PassesThroughWhatItCannotOrNeedNotTransform) {
    const Bytes key = bytesOf("secret");
    const Bytes empty;
    const Bytes packet = bytesOf("0123456789");
    EXPECT_EQ(S::obfuscatePayload(std::nullopt, key), std::nullopt);
    EXPECT_EQ(S::obfuscatePayload(empty, key), empty);
    EXPECT_EQ(S::obfuscatePayload(packet, empty), packet);
    EXPECT_EQ(S::obfuscatePayload(packet, std::nullopt), packet);

    EXPECT_EQ(S::deobfuscatePayload(std::nullopt, key), std::nullopt);
    for (size_t length = 0; length <= 8; ++length) {
        const Bytes shortDatagram(packet.begin(), packet.begin() + length);
        EXPECT_EQ(S::deobfuscatePayload(shortDatagram, key), shortDatagram) << length;
    }
    EXPECT_EQ(S::deobfuscatePayload(packet, empty), packet);
    EXPECT_EQ(S::deobfuscatePayload(packet, std::nullopt), packet);
    // Nine bytes carry one packet byte.
    const auto one = S::deobfuscatePayload(Bytes(packet.begin(), packet.begin() + 9), key);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
}
