// The MaxMind DB writer that tests use for fixtures, and a check that
// libmaxminddb reads what it writes.

#include "MMDBTestWriter.h"

#include <gtest/gtest.h>
#include <maxminddb.h>

#include <cstring>
#include <fstream>

namespace qv::test {

// ---- The writer's own checks ----

namespace {

struct Opened {
    MMDB_s mmdb{};
    int status = -1;
    explicit Opened(const std::string& path) { status = MMDB_open(path.c_str(), 0, &mmdb); }
    ~Opened() {
        if (status == MMDB_SUCCESS) MMDB_close(&mmdb);
    }
    std::string country(const char* ip) {
        int gai = 0, err = 0;
        auto r = MMDB_lookup_string(&mmdb, ip, &gai, &err);
        if (gai || err || !r.found_entry) return "-";
        MMDB_entry_data_s d{};
        if (MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
            !d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) {
            return "?";
        }
        return std::string(d.utf8_string, d.data_size);
    }
};

}  // namespace

TEST(MMDBTestWriterTest, LibraryReadsNetworksBackWithMoreSpecificOverrides) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    MMDBTestWriter w("GeoLite2-Country");
    auto rec = [](const char* iso) { return MMDBMap{{"country", MMDBMap{{"iso_code", iso}}}}; };
    ASSERT_TRUE(w.insert("10.0.0.0/8", rec("DE")));
    ASSERT_TRUE(w.insert("10.1.0.0/16", rec("FR")));  // carve-out inside the wider block
    ASSERT_TRUE(w.insert("2001:db8::/32", rec("JP")));
    ASSERT_TRUE(w.insert("192.0.2.7", rec("US")));
    EXPECT_FALSE(w.insert("not-a-network", rec("XX")));
    std::string path = dir.file("c.mmdb");
    ASSERT_TRUE(w.writeFile(path));

    Opened db(path);
    ASSERT_EQ(db.status, MMDB_SUCCESS) << MMDB_strerror(db.status);
    EXPECT_EQ(db.country("10.2.3.4"), "DE");
    EXPECT_EQ(db.country("10.1.3.4"), "FR");
    EXPECT_EQ(db.country("2001:db8:1::5"), "JP");
    EXPECT_EQ(db.country("192.0.2.7"), "US");
    EXPECT_EQ(db.country("192.0.2.8"), "-");
    EXPECT_EQ(db.country("11.0.0.1"), "-");
    EXPECT_EQ(db.country("2001:db9::1"), "-");
}

}  // namespace qv::test
