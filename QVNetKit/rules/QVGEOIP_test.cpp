#include "QVGEOIP.h"

#include <gtest/gtest.h>

#include <fstream>

#include "MMDBTestWriter.h"

using qv::test::MMDBMap;
using qv::test::MMDBTestWriter;
using qv::test::MMDBUInt64;
using qv::test::TempDir;

namespace {

MMDBMap countryRecord(const char* iso) {
    return MMDBMap{{"country", MMDBMap{{"iso_code", iso}, {"geoname_id", uint32_t(1)}}}};
}

std::string writeCountryDB(const TempDir& dir, const std::string& name) {
    MMDBTestWriter w("GeoLite2-Country");
    w.insert("81.0.0.0/8", countryRecord("DE"));
    w.insert("2001:db8::/32", countryRecord("JP"));
    w.insert("192.0.2.0/24", MMDBMap{{"continent", MMDBMap{{"code", "EU"}}}});  // no country
    std::string path = dir.file(name);
    EXPECT_TRUE(w.writeFile(path));
    return path;
}

std::string writeASNDB(const TempDir& dir) {
    MMDBTestWriter w("GeoLite2-ASN");
    w.insert("1.1.1.0/24", MMDBMap{{"autonomous_system_number", uint32_t(13335)},
                                   {"autonomous_system_organization", "CLOUDFLARENET"}});
    // The number stored as another integer type counts as unknown.
    w.insert("8.8.8.0/24", MMDBMap{{"autonomous_system_number", MMDBUInt64{15169}}});
    w.insert("9.9.9.0/24", MMDBMap{{"autonomous_system_number", uint32_t(19281)}});
    std::string path = dir.file("GeoLite2-ASN.mmdb");
    EXPECT_TRUE(w.writeFile(path));
    return path;
}

TEST(QVGEOIPTest, CheckCountryCodeIsExactAndCaseSensitive) {
    for (const char* code : {"US", "EU", "AP", "A1", "A2", "O1", "DE", "ZW", "AD"}) {
        EXPECT_TRUE(QVGEOIP::checkCountryCode(code)) << code;
    }
    for (const char* code : {"us", "UK", "XK", "", "USA", "ZZ"}) {
        EXPECT_FALSE(QVGEOIP::checkCountryCode(code)) << code;
    }
}

TEST(QVGEOIPTest, CountryCodeArrayOrder) {
    const auto& codes = QVGEOIP::countryCodeArray();
    ASSERT_EQ(codes.size(), 254u);
    EXPECT_EQ(codes[0], "A1");
    EXPECT_EQ(codes[1], "A2");
    EXPECT_EQ(codes[2], "O1");
    EXPECT_EQ(codes[3], "AD");
    EXPECT_EQ(codes.back(), "ZW");
    EXPECT_TRUE(std::is_sorted(codes.begin() + 3, codes.end()));
}

TEST(QVGEOIPTest, NoDatabaseAnswersNothingAndLeavesCacheEmpty) {
    QVGEOIP geo;
    EXPECT_FALSE(geo.dbStatus());
    EXPECT_EQ(geo.lookupCountryCode("81.2.3.4"), std::nullopt);
    EXPECT_EQ(geo.cacheCountForTesting(), 0u);
    geo.openDB("");
    EXPECT_FALSE(geo.dbStatus());
    EXPECT_EQ(geo.lookupCountryCode("81.2.3.4"), std::nullopt);
}

TEST(QVGEOIPTest, LookupsAnswerFromDatabaseThenCache) {
    TempDir dir;
    QVGEOIP geo;
    geo.openDB(writeCountryDB(dir, "GeoLite2-Country.mmdb"));
    ASSERT_TRUE(geo.dbStatus());

    EXPECT_EQ(geo.lookupCountryCode("81.2.3.4"), "DE");
    EXPECT_EQ(geo.lookupCountryCode("2001:db8::1"), "JP");
    EXPECT_EQ(geo.databaseLookupCountForTesting(), 2u);
    EXPECT_EQ(geo.lookupCountryCode("81.2.3.4"), "DE");
    EXPECT_EQ(geo.databaseLookupCountForTesting(), 2u);  // from the cache

    // No record, and a record without a country: nothing, cached negatively.
    EXPECT_EQ(geo.lookupCountryCode("203.0.113.1"), std::nullopt);
    EXPECT_EQ(geo.lookupCountryCode("192.0.2.1"), std::nullopt);
    uint64_t before = geo.databaseLookupCountForTesting();
    EXPECT_EQ(geo.lookupCountryCode("203.0.113.1"), std::nullopt);
    EXPECT_EQ(geo.databaseLookupCountForTesting(), before);

    // A host name or an empty text is not an address; the empty one is never cached.
    EXPECT_EQ(geo.lookupCountryCode("www.example.com"), std::nullopt);
    size_t cached = geo.cacheCountForTesting();
    EXPECT_EQ(geo.lookupCountryCode(""), std::nullopt);
    EXPECT_EQ(geo.cacheCountForTesting(), cached);

    // Reopening empties the cache.
    geo.openDB(writeCountryDB(dir, "again.mmdb"));
    EXPECT_EQ(geo.cacheCountForTesting(), 0u);
    EXPECT_EQ(geo.lookupCountryCode("81.2.3.4"), "DE");
}

TEST(QVGEOIPTest, CacheStaysBounded) {
    TempDir dir;
    QVGEOIP geo;
    geo.openDB(writeCountryDB(dir, "c.mmdb"));
    for (int i = 0; i < 1500; ++i) {
        geo.lookupCountryCode("81.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    EXPECT_LE(geo.cacheCountForTesting(), 1024u);
}

TEST(QVGEOIPTest, BrokenFileClosesTheService) {
    TempDir dir;
    QVGEOIP geo;
    geo.openDB(writeCountryDB(dir, "c.mmdb"));
    ASSERT_TRUE(geo.dbStatus());
    std::string junk = dir.file("junk.mmdb");
    std::ofstream(junk) << "this is not a database";
    geo.openDB(junk);
    EXPECT_FALSE(geo.dbStatus());
    EXPECT_EQ(geo.lookupCountryCode("81.2.3.4"), std::nullopt);
    geo.openDB(dir.file("missing.mmdb"));
    EXPECT_FALSE(geo.dbStatus());
}

TEST(QVASNTest, NumberAndOrganisation) {
    TempDir dir;
    QVASN asn;
    EXPECT_EQ(asn.lookupASN("1.1.1.1"), std::nullopt);
    asn.openDB(writeASNDB(dir));
    ASSERT_TRUE(asn.dbStatus());
    EXPECT_EQ(asn.lookupASN("1.1.1.1"), 13335u);
    EXPECT_EQ(asn.lookupOrganization("1.1.1.1"), "CLOUDFLARENET");
    EXPECT_EQ(asn.lookupASN("8.8.8.8"), std::nullopt);  // stored as a 64-bit number
    EXPECT_EQ(asn.lookupOrganization("9.9.9.9"), std::nullopt);
    EXPECT_EQ(asn.lookupASN("10.0.0.1"), std::nullopt);
    EXPECT_EQ(asn.lookupASN("not-an-address"), std::nullopt);

    uint64_t before = asn.databaseLookupCountForTesting();
    EXPECT_EQ(asn.lookupASN("1.1.1.1"), 13335u);
    EXPECT_EQ(asn.lookupASN("10.0.0.1"), std::nullopt);
    EXPECT_EQ(asn.databaseLookupCountForTesting(), before);
    // Organisation lookups always read the database.
    asn.lookupOrganization("1.1.1.1");
    EXPECT_EQ(asn.databaseLookupCountForTesting(), before + 1);
}

TEST(QVGEOIPTest, LogSection) {
    EXPECT_EQ(QVGEOIP::logSectionOfClass(), 2048);
    EXPECT_EQ(QVASN::logSectionOfClass(), 2048);
}

}  // namespace
