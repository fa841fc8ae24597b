#include "QVGZIPUtils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes repetitive(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = "veyra route "[i % 12];
    return b;
}

// A gzip stream made directly with zlib at a given level, as reference.
Bytes zlibGzip(const Bytes& in, int level) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&s, in.size()) + 64);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

struct RoundTripCase {
    const char* name;
    Bytes data;
};

std::vector<RoundTripCase> roundTripCases() {
    return {
        {"one byte", Bytes{0x42}},
        {"text", bytesOf("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")},
        {"random 100k", randomBytes(100000, 7)},
        // Expands far beyond the input: exercises every output growth path.
        {"repetitive 3M", repetitive(3 * 1024 * 1024)},
        {"zero bytes 70k", Bytes(70000, 0)},
    };
}

TEST(QVGZIPUtilsTest, IsGzippedData) {
    EXPECT_TRUE(QVGZIPUtils::isGzippedData(Bytes{0x1F, 0x8B}));
    EXPECT_TRUE(QVGZIPUtils::isGzippedData(Bytes{0x1F, 0x8B, 0x08}));
    EXPECT_FALSE(QVGZIPUtils::isGzippedData(Bytes{0x1F}));
    EXPECT_FALSE(QVGZIPUtils::isGzippedData(Bytes{}));
    EXPECT_FALSE(QVGZIPUtils::isGzippedData(Bytes{0x8B, 0x1F}));
}

TEST(QVGZIPUtilsTest, RoundTrips) {
    for (const auto& c : roundTripCases()) {
        SCOPED_TRACE(c.name);
        auto gz = QVGZIPUtils::gzippedData(c.data);
        ASSERT_TRUE(gz);
        EXPECT_TRUE(QVGZIPUtils::isGzippedData(*gz));
        auto back = QVGZIPUtils::gunzippedData(*gz);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.data);

        for (bool raw : {false, true}) {
            auto def = QVGZIPUtils::deflatedData(c.data, raw);
            ASSERT_TRUE(def);
            bool wasRaw = !raw;
            auto inf = QVGZIPUtils::inflatedData(*def, &wasRaw);
            ASSERT_TRUE(inf);
            EXPECT_EQ(*inf, c.data);
            EXPECT_EQ(wasRaw, raw);
        }
    }
}

TEST(QVGZIPUtilsTest, PassThroughInputs) {
    Bytes empty;
    EXPECT_EQ(QVGZIPUtils::gzippedData(empty), empty);
    EXPECT_EQ(QVGZIPUtils::gunzippedData(empty), empty);
    EXPECT_EQ(QVGZIPUtils::deflatedData(empty, true), empty);
    bool raw = true;
    EXPECT_EQ(QVGZIPUtils::inflatedData(empty, &raw), empty);
    EXPECT_FALSE(raw);  // empty input counts as zlib-wrapped success

    // Already gzip: not compressed twice, even when it is not a valid stream.
    Bytes fakeGzip{0x1F, 0x8B, 'x', 'y'};
    EXPECT_EQ(QVGZIPUtils::gzippedData(fakeGzip), fakeGzip);

    // Without the signature, gunzip hands the input back, zlib streams too.
    Bytes plain = bytesOf("plain text body");
    EXPECT_EQ(QVGZIPUtils::gunzippedData(plain), plain);
    auto zlibWrapped = QVGZIPUtils::deflatedData(plain);
    ASSERT_TRUE(zlibWrapped);
    EXPECT_EQ(QVGZIPUtils::gunzippedData(*zlibWrapped), *zlibWrapped);
}

TEST(QVGZIPUtilsTest, BrokenGzipStreamsFail) {
    Bytes data = randomBytes(5000, 11);
    auto gz = QVGZIPUtils::gzippedData(data);
    ASSERT_TRUE(gz);

    for (size_t cut : {size_t{2}, size_t{10}, gz->size() / 2, gz->size() - 1}) {
        SCOPED_TRACE(cut);
        Bytes truncated(gz->begin(), gz->begin() + cut);
        EXPECT_FALSE(QVGZIPUtils::gunzippedData(truncated));
    }

    Bytes badCrc = *gz;
    badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
    EXPECT_FALSE(QVGZIPUtils::gunzippedData(badCrc));

    Bytes badMethod = *gz;
    badMethod[2] = 0x07;  // compression method other than deflate
    EXPECT_FALSE(QVGZIPUtils::gunzippedData(badMethod));

    Bytes garbage{0x1F, 0x8B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(QVGZIPUtils::gunzippedData(garbage));
}

TEST(QVGZIPUtilsTest, BrokenDeflateStreamsFailWithoutTouchingFlag) {
    Bytes data = bytesOf(std::string(3000, 'a') + "tail of the body");
    auto def = QVGZIPUtils::deflatedData(data, false);
    ASSERT_TRUE(def);

    Bytes truncated(def->begin(), def->begin() + def->size() / 2);
    bool raw = true;
    EXPECT_FALSE(QVGZIPUtils::inflatedData(truncated, &raw));
    EXPECT_TRUE(raw);
    raw = false;
    EXPECT_FALSE(QVGZIPUtils::inflatedData(bytesOf("definitely not deflate"), &raw));
    EXPECT_FALSE(raw);
    EXPECT_FALSE(QVGZIPUtils::inflatedData(Bytes{0xFF}));
}

TEST(QVGZIPUtilsTest, RawDeflateHasNoZlibHeader) {
    Bytes data = bytesOf(std::string(400, 'z'));
    auto wrapped = QVGZIPUtils::deflatedData(data);
    auto raw = QVGZIPUtils::deflatedData(data, true);
    ASSERT_TRUE(wrapped && raw);
    // zlib header (CMF 0x78) plus Adler-32 trailer: six bytes more.
    EXPECT_EQ((*wrapped)[0], 0x78);
    EXPECT_EQ(wrapped->size(), raw->size() + 6);
    EXPECT_TRUE(std::equal(raw->begin(), raw->end(), wrapped->begin() + 2));
    EXPECT_EQ(QVGZIPUtils::_inflatedData(*raw, 15), std::nullopt);
    EXPECT_EQ(QVGZIPUtils::_inflatedData(*raw, -15), data);
}

TEST(QVGZIPUtilsTest, CompressionLevels) {
    Bytes data = bytesOf(
        "The quick brown fox jumps over the lazy dog; the lazy dog sleeps on. "
        "The quick brown fox jumps over the lazy dog; the lazy dog sleeps on.");
    struct {
        float level;
        int zlibLevel;
    } cases[] = {{-1.0f, Z_DEFAULT_COMPRESSION},
                 {-0.3f, Z_DEFAULT_COMPRESSION},
                 {0.0f, 0},
                 {0.05f, 0},
                 {0.06f, 1},
                 {0.5f, 5},
                 {1.0f, 9},
                 {1.05f, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        auto gz = QVGZIPUtils::gzippedData(data, c.level);
        ASSERT_TRUE(gz);
        EXPECT_EQ(*gz, zlibGzip(data, c.zlibLevel));
    }
    // Level 0 stores: the input appears literally inside the stream.
    auto stored = QVGZIPUtils::gzippedData(data, 0.0f);
    ASSERT_TRUE(stored);
    EXPECT_NE(std::search(stored->begin(), stored->end(), data.begin(), data.end()), stored->end());

    for (float bad : {1.06f, 2.0f, 1e30f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(QVGZIPUtils::gzippedData(data, bad));
    }
}

TEST(QVGZIPUtilsTest, GunzipIgnoresBytesAfterTheStream) {
    Bytes data = bytesOf("body");
    auto gz = QVGZIPUtils::gzippedData(data);
    ASSERT_TRUE(gz);
    gz->push_back(0x00);
    gz->push_back(0x01);
    EXPECT_EQ(QVGZIPUtils::gunzippedData(*gz), data);
}

}  // namespace
