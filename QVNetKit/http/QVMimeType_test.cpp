#include "QVMimeType.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
using namespace std::string_view_literals;

std::string mimeOf(const Bytes& data) {
    auto model = QVMimeType::sharedInstance().parse(data);
    return model ? model->mime + "/" + model->ext : "";
}

Bytes withAt(size_t size, size_t offset, std::string_view text, Bytes prefix = {}) {
    Bytes b(size, 0x11);
    std::copy(prefix.begin(), prefix.end(), b.begin());
    std::copy(text.begin(), text.end(), b.begin() + offset);
    return b;
}

TEST(QVMimeType, SignatureTable) {
    struct Case {
        Bytes data;
        std::string expected;
    };
    Bytes epub = withAt(80, 30, "mimetypeapplication/epub+zip", {'P', 'K', 3, 4});
    Bytes zip = withAt(80, 30, "other", {'P', 'K', 3, 4});
    Bytes webm = withAt(64, 20, std::string("\x42\x82\x84webm", 7), {0x1A, 0x45, 0xDF, 0xA3});
    Bytes mkvThenWebm =
        withAt(64, 20, std::string("\x42\x82\x84matroska", 11), {0x1A, 0x45, 0xDF, 0xA3});
    std::copy_n("\x42\x82\x84webm", 7, mkvThenWebm.begin() + 40);
    Bytes ebmlUnknown =
        withAt(64, 20, std::string("\x42\x82\x84other", 8), {0x1A, 0x45, 0xDF, 0xA3});
    Bytes tar = withAt(300, 257, "ustar");
    Bytes ogg = withAt(40, 0, "OggS");
    Bytes opus = withAt(40, 28, "OpusHead", {'O', 'g', 'g', 'S'});
    const Case cases[] = {
        {bytes("BM"), "image/bmp/bmp"},
        {{0xFF, 0xD8, 0xFF, 0xE0}, "image/jpeg/jpg"},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A}, "image/png/png"},
        {bytes("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp/webp"},
        {bytes("RIFF\x10\0\0\0AVI LIST"sv), "video/x-msvideo/avi"},
        {bytes("RIFF\x10\0\0\0WAVEfmt "sv), "audio/x-wav/wav"},
        {bytes("RIFF\x10\0\0\0ABCDfmt "sv), "audio/x-wav/wav"},
        {{'I', 'I', 0x2A, 0, 0, 0, 0, 0, 'C', 'R'}, "image/x-canon-cr2/cr2"},
        {{'I', 'I', 0x2A, 0, 0, 0, 0, 0, 'X', 'X'}, "image/tiff/tif"},
        {epub, "application/epub+zip/epub"},
        {zip, "application/zip/zip"},
        {tar, "application/x-tar/tar"},
        {webm, "video/webm/webm"},
        {mkvThenWebm, "video/x-matroska/mkv"},
        {ebmlUnknown, ""},
        {opus, "audio/opus/opus"},
        {ogg, "audio/ogg/ogg"},
        {bytes("!<arch>\ndebian-binary   "), "application/x-deb/deb"},
        {bytes("!<arch>\nother"), "application/x-unix-archive/ar"},
        {{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}, "video/mp4/mp4"},
        {{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'M', '4', 'V'}, "video/x-m4v/m4v"},
        {{0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'q', 't'}, "video/quicktime/mov"},
        {bytes("wOF2OTTO"), "application/font-woff/woff2"},
        {bytes("%PDF-1.7"), "application/pdf/pdf"},
        {bytes("hello world"), ""},
        {{0xFF}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mimeOf(c.data), c.expected) << c.expected;
    EXPECT_EQ(QVMimeType::sharedInstance().mimeTypeModelArray().size(), 59u);
}

TEST(QVMimeType, FromPath) {
    char dir[] = "/tmp/qv-mime-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string png = std::string(dir) + "/image.txt";
    std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n";
    auto model = QVMimeType::sharedInstance().mimeTypeModelWithPath(png);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->mime, "image/png");
    EXPECT_FALSE(QVMimeType::sharedInstance().mimeTypeModelWithPath(std::string(dir) + "/none"));
    EXPECT_FALSE(QVMimeType::sharedInstance().mimeTypeModelWithPath(dir));
    std::remove(png.c_str());
    rmdir(dir);
}

}  // namespace
