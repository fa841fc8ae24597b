#include "QVVMessProcessor.h"

#include <gtest/gtest.h>

#include <ctime>

#include "QVDataExtensions.h"
#include "UpstreamTestPeers.h"
#include "VMessTestServer.h"

namespace {

using vmesstest::Bytes;
using vmesstest::openRequest;
using vmesstest::responseChunks;
using vmesstest::responseHeader;

constexpr const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";

std::unique_ptr<QVVMessProcessor> processor(int64_t method = 3) {
    auto p = QVVMessProcessor::initWithUUID(kUUID, method);
    EXPECT_TRUE(p);
    return p;
}

Bytes pattern(size_t length, uint8_t seed = 1) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = uint8_t(seed + i * 7);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(VMessProcessorTest, KDFMatchesTheNestedHMACDefinition) {
    // Worked out independently from the definition (Python's hmac with a
    // nested digest).
    const std::string key = "Demo Key for KDF Value Test";
    const std::string_view paths[] = {"Demo Path for KDF Value Test",
                                      "Demo Path for KDF Value Test2",
                                      "Demo Path for KDF Value Test3"};
    const auto out = QVVMessProcessor::_kdfWithKey(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), paths);
    EXPECT_EQ(HEXString(out), "53E9D7E1BD7BD25022B71EAD07D8A596EFC8A845C7888652FD684B4903DC8892");
    // Without a path it is HMAC-SHA-256 keyed "VMess AEAD KDF".
    EXPECT_EQ(HEXString(QVVMessProcessor::_kdfWithKey({}, {})),
              "515F37C9EAA2812AB48BFB4D3D6799A480E3D0A5872DB4775328CF3A1B839B10");
}

TEST(VMessProcessorTest, MethodNamesMapToSecurityNumbers) {
    struct Case {
        const char* name;
        int64_t method;
    } cases[] = {{"aes-128-gcm", 3}, {"chacha20-poly1305", 4},
                 {"aes-128-cfb", 1}, {"legacy", 1},
                 {"none", 5},        {"auto", -1},
                 {"", -1},           {"AES-128-GCM", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(QVVMessProcessor::methodForName(c.name), c.method) << c.name;
    EXPECT_EQ(processor(-1)->method(), 3);
}

TEST(VMessProcessorTest, RequestHeaderCarriesTheCommandForTheFirstDestination) {
    for (int64_t method : {1, 3, 4, 5}) {
        SCOPED_TRACE(method);
        auto p = processor(method);
        const auto before = uint64_t(std::time(nullptr));
        // Nothing at all for an empty payload, not even the header.
        EXPECT_EQ(p->encryptData({}, "example.com", 443, true), Bytes());
        const Bytes payload = pattern(100);
        auto wire = p->encryptData(payload, "example.com", 443, true);
        ASSERT_TRUE(wire);
        auto request = openRequest(*wire, kUUID);
        ASSERT_TRUE(request);
        EXPECT_TRUE(request->crcValid);
        EXPECT_GE(request->timestamp, before - 30);
        EXPECT_LE(request->timestamp, uint64_t(std::time(nullptr)) - 1);
        EXPECT_EQ(request->command[0], 1);
        EXPECT_EQ(request->iv, p->requestIV());
        EXPECT_EQ(request->key, p->requestKey());
        EXPECT_EQ(request->v, p->responseAuthenticationValue());
        EXPECT_EQ(request->option, 0x01);
        EXPECT_EQ(request->security, method);
        EXPECT_EQ(request->commandType, 1);
        EXPECT_EQ(request->address, Bytes({0x01, 0xBB, 0x02, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                           '.', 'c', 'o', 'm'}));
        EXPECT_TRUE(request->checksumValid);
        ASSERT_EQ(request->chunks.size(), 1u);
        EXPECT_EQ(request->chunks[0], payload);
        // Later payloads carry chunks only, whatever destination is given.
        auto next = p->encryptData(pattern(10), "other.example", 80, true);
        ASSERT_TRUE(next);
        auto both = concat({*wire, *next});
        auto again = openRequest(both, kUUID);
        ASSERT_TRUE(again);
        ASSERT_EQ(again->chunks.size(), 2u);
        EXPECT_EQ(again->chunks[1], pattern(10));
    }
    // UDP: command 2; IPv4 and IPv6 destinations.
    auto udp = processor();
    auto wire = udp->encryptData(pattern(5), "198.51.100.7", 53, false);
    auto request = openRequest(*wire, kUUID);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->commandType, 2);
    EXPECT_EQ(request->address, Bytes({0, 53, 0x01, 198, 51, 100, 7}));
    auto v6 = processor();
    request = openRequest(*v6->encryptData(pattern(5), "2001:db8::1", 8443, true), kUUID);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->address, Bytes({0x20, 0xFB, 0x03, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 1}));
    // A destination the header cannot carry fails.
    EXPECT_FALSE(processor()->encryptData(pattern(5), std::string(256, 'a'), 80, true));
}

TEST(VMessProcessorTest, PayloadsAreCutIntoChunksOf16KiBWithCountingNonces) {
    for (int64_t method : {1, 3, 4, 5}) {
        SCOPED_TRACE(method);
        auto p = processor(method);
        const Bytes payload = pattern(40000, 3);
        auto wire = p->encryptData(payload, "127.0.0.1", 80, true);
        ASSERT_TRUE(wire);
        auto request = openRequest(*wire, kUUID);
        ASSERT_TRUE(request);  // GCM and ChaCha chunks opened with counters 0, 1, 2
        ASSERT_EQ(request->chunks.size(), 3u);
        EXPECT_EQ(request->chunks[0].size(), 16384u);
        EXPECT_EQ(request->chunks[1].size(), 16384u);
        EXPECT_EQ(request->chunks[2].size(), 7232u);
        EXPECT_EQ(concat({request->chunks[0], request->chunks[1], request->chunks[2]}), payload);
        const size_t overhead = method == 1 ? 6 : method == 5 ? 2 : 18;
        EXPECT_EQ(wire->size(), request->headerLength + payload.size() + 3 * overhead);
    }
}

TEST(VMessProcessorTest, ResponseArrivingByteByByteCompletesChunkByChunk) {
    for (int64_t method : {3, 4, 5}) {
        SCOPED_TRACE(method);
        auto p = processor(method);
        const Bytes header = responseHeader(*p);
        const Bytes body = responseChunks(*p, {pattern(300), pattern(5, 9)});
        const Bytes wire = concat({header, body});
        std::vector<Bytes> got;
        size_t firstOutput = 0;
        for (size_t i = 0; i < wire.size(); ++i) {
            auto chunks = p->decryptChunks(std::span(&wire[i], 1));
            if (chunks && !firstOutput) firstOutput = i + 1;
            if (chunks) got.insert(got.end(), chunks->begin(), chunks->end());
        }
        EXPECT_FALSE(p->fatalError());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], pattern(300));
        EXPECT_EQ(got[1], pattern(5, 9));
        // Nothing before the header and the whole first chunk were in.
        EXPECT_EQ(firstOutput, header.size() + 2 + 300 + (method == 5 ? 0 : 16));
    }
    // All at once, joined.
    auto p = processor(4);
    auto joined = p->decryptData(
        concat({responseHeader(*p), responseChunks(*p, {pattern(16384), pattern(7)})}));
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, concat({pattern(16384), pattern(7)}));
}

TEST(VMessProcessorTest, UnauthenticResponsesAreFatal) {
    struct Case {
        const char* what;
        std::function<Bytes(const QVVMessProcessor&)> wire;
    } cases[] = {
        {"first header byte is not V",
         [](const QVVMessProcessor& p) {
             return responseHeader(p, uint8_t(p.responseAuthenticationValue() + 1));
         }},
        {"tampered header",
         [](const QVVMessProcessor& p) {
             Bytes h = responseHeader(p);
             h[20] ^= 0x40;
             return h;
         }},
        {"tampered length",
         [](const QVVMessProcessor& p) {
             Bytes h = responseHeader(p);
             h[0] ^= 0x01;
             return h;
         }},
        {"header replayed from another connection",
         [](const QVVMessProcessor&) { return responseHeader(*processor()); }},
        {"tampered chunk",
         [](const QVVMessProcessor& p) {
             Bytes w = concat({responseHeader(p), responseChunks(p, {pattern(40)})});
             w.back() ^= 1;
             return w;
         }},
        {"chunk length 15",
         [](const QVVMessProcessor& p) {
             return concat({responseHeader(p), Bytes{0, 15}});
         }},
        {"chunk length 16401",
         [](const QVVMessProcessor& p) {
             return concat({responseHeader(p), Bytes{0x40, 0x11}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = processor();
        EXPECT_FALSE(p->decryptData(c.wire(*p)));
        EXPECT_TRUE(p->fatalError());
        // Nothing is ever delivered afterwards.
        EXPECT_FALSE(p->decryptData(responseChunks(*p, {pattern(3)})));
    }
    EXPECT_TRUE(upstreamtest::logged("VMess AEAD invalid chunk length: 16401"));
}

TEST(VMessProcessorTest, EmptyChunksAndDatagramChunks) {
    auto p = processor();
    // A chunk of length 16 (the tag alone) is an empty chunk.
    auto chunks = p->decryptChunks(
        concat({responseHeader(*p), responseChunks(*p, {pattern(1024), {}, pattern(3)})}));
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 3u);
    EXPECT_EQ((*chunks)[0], pattern(1024));
    EXPECT_TRUE((*chunks)[1].empty());
    EXPECT_FALSE(p->fatalError());

    // UDP: each datagram of up to 16 KiB is one chunk each way.
    auto udp = processor();
    Bytes wire;
    for (size_t size : {size_t(1), size_t(1024), size_t(16384)}) {
        auto sealed = udp->encryptData(pattern(size), "127.0.0.1", 53, false);
        ASSERT_TRUE(sealed);
        wire.insert(wire.end(), sealed->begin(), sealed->end());
    }
    auto request = openRequest(wire, kUUID);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->chunks.size(), 3u);
    EXPECT_EQ(request->chunks[2].size(), 16384u);
    auto replies = udp->decryptChunks(
        concat({responseHeader(*udp), responseChunks(*udp, {pattern(7), pattern(16384)})}));
    ASSERT_TRUE(replies);
    EXPECT_EQ(replies->size(), 2u);
}

TEST(VMessProcessorTest, CFBResponseFramingErrorsDropTheBufferWithoutFatal) {
    auto p = processor(1);
    // Two blocks in one stream, then a block whose length is below 4.
    Bytes wire =
        concat({responseHeader(*p), vmesstest::responseCFB(*p, {pattern(10), pattern(4)})});
    auto joined = p->decryptData(wire);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, concat({pattern(10), pattern(4)}));

    // A block of the checksum alone is an empty datagram, not an error.
    auto e = processor(1);
    auto empty = e->decryptChunks(
        concat({responseHeader(*e), vmesstest::responseCFB(*e, {pattern(3), {}, pattern(5)})}));
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 3u);
    EXPECT_TRUE((*empty)[1].empty());
    EXPECT_EQ((*empty)[2], pattern(5));
    auto f = processor(1);
    auto alone = f->decryptData(concat({responseHeader(*f), vmesstest::responseCFB(*f, {{}})}));
    EXPECT_TRUE(!alone || alone->empty());
    EXPECT_FALSE(f->fatalError());

    auto q = processor(1);
    Bytes bad =
        vmesstest::cfb(Bytes{0, 2, 0, 0, 0, 0, 0, 0}, q->responseKey(), q->responseIV(), true);
    EXPECT_FALSE(q->decryptData(concat({responseHeader(*q), bad})));
    EXPECT_FALSE(q->fatalError());
}

}  // namespace
