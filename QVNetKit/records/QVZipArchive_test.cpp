#include "QVZipArchive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "ConfigTestTempDir.h"
#include "QVZipTestSupport.h"

using nlohmann::json;

namespace {

uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return u16(b, at) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

TEST(QVZipArchiveTest, EmptyArchiveIsTheEndRecordAlone) {
    QVZipArchive archive;
    auto bytes = archive.finish();
    std::vector<uint8_t> expected(22, 0);
    expected[0] = 0x50, expected[1] = 0x4b, expected[2] = 0x05, expected[3] = 0x06;
    EXPECT_EQ(bytes, expected);
}

TEST(QVZipArchiveTest, HeadersCarryThePlainFields) {
    QVZipArchive archive;
    ASSERT_TRUE(archive.addEntryNamed("empty.txt", std::string_view()));
    auto bytes = archive.finish();
    // Local header: signature, version 20, flags 0, method 0, CRC 0, sizes 0,
    // no extra field.
    EXPECT_EQ(u32(bytes, 0), 0x04034b50u);
    EXPECT_EQ(u16(bytes, 4), 20);
    EXPECT_EQ(u16(bytes, 6), 0);
    EXPECT_EQ(u16(bytes, 8), 0);
    EXPECT_EQ(u32(bytes, 14), 0u);
    EXPECT_EQ(u32(bytes, 18), 0u);
    EXPECT_EQ(u32(bytes, 22), 0u);
    EXPECT_EQ(u16(bytes, 26), 9);
    EXPECT_EQ(u16(bytes, 28), 0);
    // Central header right after the name: made by 20, needed 20, offset 0.
    size_t central = 30 + 9;
    EXPECT_EQ(u32(bytes, central), 0x02014b50u);
    EXPECT_EQ(u16(bytes, central + 4), 20);
    EXPECT_EQ(u16(bytes, central + 6), 20);
    EXPECT_EQ(u16(bytes, central + 8), 0);
    EXPECT_EQ(u16(bytes, central + 30), 0);   // extra
    EXPECT_EQ(u32(bytes, central + 38), 0u);  // external attributes
    EXPECT_EQ(u32(bytes, central + 42), 0u);  // offset
    size_t end = central + 46 + 9;
    EXPECT_EQ(u32(bytes, end), 0x06054b50u);
    EXPECT_EQ(u16(bytes, end + 8), 1);
    EXPECT_EQ(u32(bytes, end + 12), 55u);
    EXPECT_EQ(u32(bytes, end + 16), central);
    EXPECT_EQ(bytes.size(), end + 22);
}

TEST(QVZipArchiveTest, ReadersInflateWhatWasDeflatedAndStored) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of plain text\n";
    std::vector<uint8_t> noise(20000);
    std::mt19937 random(7);
    for (auto& byte : noise) byte = static_cast<uint8_t>(random());

    QVZipArchive archive;
    ASSERT_TRUE(archive.addEntryNamed("text.txt", text));
    ASSERT_TRUE(archive.addEntryNamed("noise.bin", std::span<const uint8_t>(noise)));
    ASSERT_TRUE(archive.addEntryNamed("dir/naïve.json", std::string("{}")));
    EXPECT_FALSE(archive.addEntryNamed("text.txt", std::string("again")));
    EXPECT_FALSE(archive.addEntryNamed("", std::string("nameless")));
    EXPECT_FALSE(archive.addEntryNamed(std::string(65536, 'n'), std::string("x")));
    uint64_t size = archive.currentSize();
    auto bytes = archive.finish();
    EXPECT_GT(bytes.size(), size);
    EXPECT_FALSE(archive.addEntryNamed("late.txt", std::string("x")));
    EXPECT_EQ(archive.finish(), bytes);

    qv::test::TempDir dir;
    std::string path = dir.path + "/a.zip";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(std::system(("unzip -tq " + path + " >/dev/null").c_str()), 0);
    json listing = qv::test::pythonZipListing(path);
    ASSERT_EQ(listing.size(), 3u) << listing.dump();
    EXPECT_EQ(listing[0]["name"], "text.txt");
    EXPECT_EQ(listing[0]["method"], 8);
    EXPECT_EQ(listing[0]["size"], text.size());
    EXPECT_EQ(listing[0]["text"], text);
    EXPECT_EQ(listing[1]["method"], 0);
    EXPECT_EQ(listing[1]["compressed"], noise.size());
    EXPECT_EQ(listing[1]["crc_ok"], true);
    for (const auto& entry : listing) {
        EXPECT_EQ(entry["flags"], 0);
        EXPECT_EQ(entry["extra"], 0);
        EXPECT_EQ(entry["create_version"], 20);
    }
}

TEST(QVZipArchiveTest, DOSTimeStamps) {
    EXPECT_EQ(QVZipArchive::dosDateTime(2025, 3, 1, 14, 25, 31), 0x5A61732Fu);
    EXPECT_EQ(QVZipArchive::dosDateTime(1970, 1, 1, 0, 0, 0) >> 16, (1u << 5) | 1u);
}

}  // namespace
