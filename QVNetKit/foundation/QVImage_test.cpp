#include "QVImage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint8_t> checkerboard(uint32_t w, uint32_t h) {
    Bytes px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 37);
            p[1] = static_cast<uint8_t>(y * 91);
            p[2] = (x + y) % 2 ? 255 : 0;
            p[3] = static_cast<uint8_t>(255 - x);  // varying alpha survives unchanged
        }
    return px;
}

void appendBE32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendChunk(Bytes& png, const char* type, const Bytes& data) {
    appendBE32(png, static_cast<uint32_t>(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    appendBE32(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A PNG of 8-bit grey pixels, written by hand so the decoder sees a colour
// type our own encoder never produces.
Bytes greyPNG(uint32_t w, uint32_t h, const Bytes& rows /* h * (1 + w) */) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    appendBE32(ihdr, w);
    appendBE32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    appendChunk(png, "IHDR", ihdr);
    Bytes z(compressBound(static_cast<uLong>(rows.size())));
    uLongf zlen = static_cast<uLongf>(z.size());
    compress(z.data(), &zlen, rows.data(), static_cast<uLong>(rows.size()));
    z.resize(zlen);
    appendChunk(png, "IDAT", z);
    appendChunk(png, "IEND", {});
    return png;
}

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

TEST(QVImageTest, PNGRoundTripKeepsPixels) {
    auto image = QVImage::imageWithRGBA(7, 5, checkerboard(7, 5));
    ASSERT_TRUE(image);
    auto png = image->PNGRepresentation();
    ASSERT_TRUE(png);
    auto back = QVImage::imageWithPNGData(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 7u);
    EXPECT_EQ(back->height(), 5u);
    EXPECT_EQ(back->rgba(), image->rgba());
}

TEST(QVImageTest, ReadsGreyPNGAsOpaqueRGBA) {
    // Two rows of two pixels, filter byte 0 first on each row.
    auto image = QVImage::imageWithPNGData(greyPNG(2, 2, {0, 0x10, 0x80, 0, 0xff, 0x00}));
    ASSERT_TRUE(image);
    Bytes expected = {0x10, 0x10, 0x10, 255, 0x80, 0x80, 0x80, 255,
                      0xff, 0xff, 0xff, 255, 0x00, 0x00, 0x00, 255};
    EXPECT_EQ(image->rgba(), expected);
}

TEST(QVImageTest, RefusesBadInput) {
    EXPECT_FALSE(QVImage::imageWithRGBA(0, 1, {}));
    EXPECT_FALSE(QVImage::imageWithRGBA(2, 2, Bytes(15)));
    EXPECT_FALSE(QVImage::imageWithRGBA(5000, 5000, {}));

    EXPECT_FALSE(QVImage::imageWithPNGData({}));
    Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(QVImage::imageWithPNGData(text));

    auto png = QVImage::imageWithRGBA(7, 5, checkerboard(7, 5))->PNGRepresentation();
    ASSERT_TRUE(png);
    // Cuts inside the header and the image data (the closing IEND chunk is
    // the last 12 bytes, and nothing needs it once the pixels are read).
    for (size_t cut : {size_t{8}, size_t{20}, png->size() / 2, png->size() - 17}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(QVImage::imageWithPNGData(std::span(png->data(), cut)));
    }
    // Valid header, absurd size: refused before anything is allocated.
    EXPECT_FALSE(QVImage::imageWithPNGData(greyPNG(100000, 100000, {0, 1})));
}

TEST(QVImageTest, ReadsFiles) {
    char dir[] = "/tmp/qvimage-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/icon.png";
    auto png = QVImage::imageWithRGBA(3, 3, checkerboard(3, 3))->PNGRepresentation();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    auto image = QVImage::imageWithContentsOfFile(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba(), checkerboard(3, 3));
    EXPECT_FALSE(QVImage::imageWithContentsOfFile(std::string(dir) + "/missing.png"));
    EXPECT_FALSE(QVImage::imageWithContentsOfFile(dir));  // a directory
    unlink(path.c_str());
    rmdir(dir);
}

TEST(QVImageTest, TIFFRepresentationIsBaselineRGBA) {
    auto image = QVImage::imageWithRGBA(4, 3, checkerboard(4, 3));
    Bytes tiff = image->TIFFRepresentation();
    ASSERT_GE(tiff.size(), 8u);
    EXPECT_EQ(tiff[0], 'I');
    EXPECT_EQ(tiff[1], 'I');
    EXPECT_EQ(le16(tiff, 2), 42);
    uint32_t ifd = le32(tiff, 4);
    uint16_t count = le16(tiff, ifd);

    std::map<uint16_t, uint32_t> tags;
    uint16_t previous = 0;
    for (uint16_t i = 0; i < count; ++i) {
        size_t e = ifd + 2 + size_t{i} * 12;
        uint16_t tag = le16(tiff, e), type = le16(tiff, e + 2);
        EXPECT_GT(tag, previous) << "tags must ascend";
        previous = tag;
        tags[tag] = type == 3 && le32(tiff, e + 4) == 1 ? le16(tiff, e + 8) : le32(tiff, e + 8);
    }
    EXPECT_EQ(tags[256], 4u);
    EXPECT_EQ(tags[257], 3u);
    EXPECT_EQ(tags[259], 1u);  // uncompressed
    EXPECT_EQ(tags[262], 2u);  // RGB
    EXPECT_EQ(tags[277], 4u);
    EXPECT_EQ(tags[338], 2u);  // unassociated alpha
    for (int i = 0; i < 4; ++i) EXPECT_EQ(le16(tiff, tags[258] + 2 * i), 8);
    ASSERT_EQ(tags[279], image->rgba().size());
    ASSERT_LE(tags[273] + tags[279], tiff.size());
    EXPECT_TRUE(std::equal(image->rgba().begin(), image->rgba().end(), tiff.begin() + tags[273]));
}

}  // namespace
