// The domain-set and rule-set indexes: what their builders store, how their
// readers answer, and how the connection governor bounds them.

#include "QVRuleSetIndex.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>

#include "MMDBTestWriter.h"
#include "QVConnectSession.h"
#include "QVDomainSetIndex.h"
#include "QVGEOIP.h"
#include "QVHTTPHeader.h"
#include "QVRule.h"
#include "QVRuleIndexConnectionGovernor.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Rows of a query on an index file, each as "a|b|c".
std::vector<std::string> rows(const std::string& path, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                row +=
                    (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// ---- Domain sets --------------------------------------------------------------------------

TEST(DomainSetIndex, LinesAreStoredAsExactNamesOrSuffixes) {
    struct Case {
        const char* line;
        const char* name;  // nullptr: no entry
        bool suffix;
    } cases[] = {
        {".y.z", "y.z", true},
        {"+.Y.Z", "y.z", true},
        {"  Exact.Test \r", "exact.test", false},
        {"a b.test", "ab.test", false},
        {"x.test # note", "x.test#note", false},
        {"ab", nullptr, false},
        {"# x.test", nullptr, false},
        {"// x.test", nullptr, false},
        {"+.", nullptr, false},
        {".  ", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        bool suffix = !c.suffix;
        auto name = QVDomainSetIndex::_normalizedDomainSetLine(c.line, &suffix);
        if (!c.name) {
            EXPECT_FALSE(name);
            continue;
        }
        ASSERT_TRUE(name);
        EXPECT_EQ(*name, c.name);
        EXPECT_EQ(suffix, c.suffix);
    }
}

TEST(DomainSetIndex, AnswersTheExactNameFirstThenTheLongestListedSuffix) {
    TempDir dir;
    writeTextFile(dir.file("set"), ".y.z\n+.deep.y.z\nexact.test\n# comment.test\nab\nzz.\n");
    const std::string indexPath = dir.file("set.domainset.sqlite");
    ASSERT_TRUE(QVDomainSetIndex::buildIndexForRuleFile(dir.file("set"), indexPath));
    EXPECT_FALSE(exists(indexPath + ".tmp"));
    EXPECT_EQ(rows(indexPath, "SELECT domain, suffix FROM domains ORDER BY domain"),
              (std::vector<std::string>{"deep.y.z|1", "exact.test|0", "y.z|1", "zz.|0"}));

    auto index = QVDomainSetIndex::initWithPath(indexPath);
    ASSERT_TRUE(index);
    const std::map<std::string, std::string> cases = {
        {"y.z", ".y.z"},
        {"x.y.z", ".y.z"},
        {"a.deep.y.z", ".deep.y.z"},
        {"EXACT.test ", "exact.test"},
        {"x.exact.test", ""},
        {"z", ""},
        {"other.test", ""},
        {"a.zz.", ""},
        {"zz.", "zz."},
        {"", ""},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& [host, line] : cases) {
            SCOPED_TRACE(host);
            EXPECT_EQ(index->matchedRuleLineForHost(host).value_or(""), line);
        }
        // The same answers once the key filter is in place.
        ASSERT_TRUE(sockettest::waitUntil([&] { return index->hasKeyFilter(); }));
    }
}

TEST(DomainSetIndex, FailedBuildsLeaveNoIndexAndBadFilesDoNotOpen) {
    TempDir dir;
    const std::string indexPath = dir.file("set.domainset.sqlite");
    writeTextFile(indexPath, "an earlier index");
    EXPECT_FALSE(QVDomainSetIndex::buildIndexForRuleFile(dir.file("missing"), indexPath));
    EXPECT_FALSE(exists(indexPath));
    EXPECT_FALSE(exists(indexPath + ".tmp"));
    EXPECT_FALSE(QVDomainSetIndex::buildIndexForRuleFile("", indexPath));

    writeTextFile(indexPath, std::string(4096, 'x'));
    EXPECT_FALSE(QVDomainSetIndex::initWithPath(indexPath));
    EXPECT_FALSE(QVDomainSetIndex::initWithPath(dir.file("absent")));
}

// ---- Rule sets: the file ------------------------------------------------------------------

class RuleSetIndexTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string build(const std::string& content, const std::string& name = "set") {
        writeTextFile(dir.file(name), content);
        const std::string path = QVRuleSetIndex::indexPathForRuleFile(dir.file(name));
        EXPECT_TRUE(QVRuleSetIndex::buildIndexForRuleFile(dir.file(name), path));
        return path;
    }
    static std::string meta(const std::string& path) {
        std::string out;
        for (const auto& row : rows(path, "SELECT key, value FROM meta ORDER BY key")) {
            out += row + ";";
        }
        return out;
    }
};

TEST_F(RuleSetIndexTest, KeyedLinesGoToBucketsAndTheRestIsResidual) {
    const std::string path = build(
        "# first line is a comment\n"
        "DOMAIN-SUFFIX,+.Mixed.Test\n"
        "domain , exact . test\n"
        "GEOIP,de,no-resolve\n"
        "IP-CIDR,10.1.0.0/16,no-resolve\n"
        "\n"
        "IP-CIDR,2001:db8::/32\n"
        "IP-CIDR6,192.168.1.7/24\n"
        "USER-AGENT,App*\n"
        "no comma here\n"
        "DOMAIN,\n"
        "IP-CIDR,not-a-network\n"
        "DOMAIN-SUFFIX,.second.test\n");
    EXPECT_EQ(rows(path, "SELECT bucket, key, lineno, line FROM entries ORDER BY lineno"),
              (std::vector<std::string>{
                  "1|mixed.test|2|DOMAIN-SUFFIX,+.Mixed.Test",
                  "0|exact.test|3|domain,exact.test",
                  "4|DE|4|GEOIP,de,no-resolve",
                  "2|0a010000/16|5|IP-CIDR,10.1.0.0/16,no-resolve",
                  "3|20010db8000000000000000000000000/32|7|IP-CIDR,2001:db8::/32",
                  "2|c0a80100/24|8|IP-CIDR6,192.168.1.7/24",
                  "1|second.test|13|DOMAIN-SUFFIX,.second.test",
              }));
    EXPECT_EQ(rows(path, "SELECT lineno, line FROM residual"),
              (std::vector<std::string>{"9|USER-AGENT,App*", "10|nocommahere", "11|DOMAIN,",
                                        "12|IP-CIDR,not-a-network"}));
    EXPECT_EQ(meta(path), "buckets|31;pflen4|16,24;pflen6|32;residual|4;version|3;");
    EXPECT_TRUE(QVRuleSetIndex::indexAtPathIsCurrent(path));

    EXPECT_EQ(meta(build("DOMAIN,a.test\n", "plain")),
              "buckets|1;pflen4|;pflen6|;residual|0;version|3;");
}

TEST_F(RuleSetIndexTest, OnlyCurrentReadableIndexesAreUsed) {
    const std::string path = build("DOMAIN,a.test\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "UPDATE meta SET value='2' WHERE key='version'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_FALSE(QVRuleSetIndex::indexAtPathIsCurrent(path));
    EXPECT_FALSE(QVRuleSetIndex::initWithPath(path));

    writeTextFile(dir.file("damaged.ruleset.sqlite"), std::string(8192, '\1'));
    EXPECT_FALSE(QVRuleSetIndex::indexAtPathIsCurrent(dir.file("damaged.ruleset.sqlite")));
    EXPECT_FALSE(QVRuleSetIndex::initWithPath(dir.file("damaged.ruleset.sqlite")));

    // A cache file that cannot be read leaves an existing index alone.
    EXPECT_FALSE(QVRuleSetIndex::buildIndexForRuleFile(dir.file("missing"), path));
    EXPECT_TRUE(exists(path));
}

// ---- Rule sets: lookups -------------------------------------------------------------------

TEST_F(RuleSetIndexTest, CandidatesAndResidualLinesAreTriedInFileOrder) {
    auto index = QVRuleSetIndex::initWithPath(
        build("IP-CIDR,10.0.0.0/8\nUSER-AGENT,App*\nDOMAIN-SUFFIX,example.test\n"));
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->holdsResidentIndexCache());
    const auto s = sessionTo("www.example.test", "10.1.2.3");
    std::vector<std::string> offered;
    auto record = [&](const QVRule& rule) {
        offered.push_back(rule.toString());
        return false;
    };
    EXPECT_FALSE(index->matchedRuleForSession(s, "Proxy", record));
    EXPECT_EQ(offered,
              (std::vector<std::string>{"IP-CIDR,10.0.0.0/8,Proxy", "USER-AGENT,App*,Proxy",
                                        "DOMAIN-SUFFIX,example.test,Proxy"}));
    auto answer = index->matchedRuleForSession(
        s, "Media", [](const QVRule& rule) { return rule.type() != QVRuleTypeIPCIDR; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->toString(), "USER-AGENT,App*,Media");

    // A destination given as an address gathers no domain candidates.
    offered.clear();
    index->matchedRuleForSession(sessionTo("www.example.test", "192.0.2.1", true), "Proxy", record);
    EXPECT_EQ(offered, (std::vector<std::string>{"USER-AGENT,App*,Proxy"}));
    EXPECT_FALSE(index->matchedRuleForSession(s, "Proxy", nullptr));
}

TEST_F(RuleSetIndexTest, KeywordLinesAreTriedOnlyWhereTheirKeywordCanMatch) {
    // Keyword lines held in memory are found through their keywords: a host
    // is offered the lines whose keyword it holds, in file order among the
    // other residual lines. A line with extended matching may match the
    // request's Host field instead, so it is offered to every lookup.
    auto index = QVRuleSetIndex::initWithPath(
        build("DOMAIN-KEYWORD,shop\nUSER-AGENT,App*\nDOMAIN-KEYWORD,cart,extended-matching\n"
              "DOMAIN-KEYWORD,SHOP\nDOMAIN-KEYWORD,op\nDOMAIN-KEYWORD,myshop.tes\n"));
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->holdsResidentIndexCache());
    auto offered = [&](const QVConnectSession& s) {
        std::vector<std::string> lines;
        EXPECT_FALSE(index->matchedRuleForSession(s, "P", [&](const QVRule& rule) {
            lines.push_back(rule.toString());
            return false;
        }));
        return lines;
    };
    const std::string shop = "DOMAIN-KEYWORD,shop,P", agent = "USER-AGENT,App*,P",
                      cart = "DOMAIN-KEYWORD,cart,P,extended-matching",
                      upper = "DOMAIN-KEYWORD,shop,P", op = "DOMAIN-KEYWORD,op,P",
                      whole = "DOMAIN-KEYWORD,myshop.tes,P";
    const std::vector<std::pair<QVConnectSession, std::vector<std::string>>> cases = {
        {sessionTo("myshop.test"), {shop, agent, cart, upper, op, whole}},
        {sessionTo("MyShop.Test"), {shop, agent, cart, upper, op, whole}},
        {sessionTo("top.test"), {agent, cart, op}},
        {sessionTo("other.test"), {agent, cart}},
        {sessionTo("shop.test", "192.0.2.1", true), {agent, cart}},  // an address: no host
        {sessionTo("192.0.2.1", "192.0.2.1", true), {agent, cart}},
    };
    for (const auto& [session, lines] : cases) {
        SCOPED_TRACE(session.host());
        EXPECT_EQ(offered(session), lines);
    }

    // The answers are those of the rules themselves, Host field included.
    auto answer = [&](const QVConnectSession& s) {
        auto rule = index->matchedRuleForSession(
            s, "P", [&s](const QVRule& rule) { return rule.canHandleSession(s); });
        return rule ? rule->toString() : "";
    };
    EXPECT_EQ(answer(sessionTo("www.shop.test")), shop);
    EXPECT_EQ(answer(sessionTo("laptop.test")), op);
    EXPECT_EQ(answer(sessionTo("other.test")), "");
    auto viaHeader = sessionTo("other.test");
    auto header = std::make_shared<QVHTTPHeader>();
    header->addHeaderKeyMultiValue("Host", "cart.test");
    viaHeader.HTTPheader = header;
    EXPECT_EQ(answer(viaHeader), cart);
}

TEST_F(RuleSetIndexTest, ManyLinesUnderOneKeyNeverHideALaterOne) {
    // Six lines under one network key that a resolved address may not use,
    // then one that it may, then a residual line.
    std::string content;
    for (int i = 0; i < 6; ++i) content += "IP-CIDR,10.0.0.0/8,no-resolve\n";
    content += "IP-CIDR,10.0.0.0/8\nDOMAIN-KEYWORD,never\n";
    auto index = QVRuleSetIndex::initWithPath(build(content));
    ASSERT_TRUE(index);
    const auto s = sessionTo("host.test", "10.1.2.3");
    auto answer = index->matchedRuleForSession(
        s, "P", [&s](const QVRule& rule) { return rule.canHandleSession(s); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->toString(), "IP-CIDR,10.0.0.0/8,P");
}

TEST_F(RuleSetIndexTest, ResidualLinesStayInMemoryUpTo512AndArePagedBeyond) {
    for (size_t residual : {0u, 512u, 513u, 1300u}) {
        SCOPED_TRACE(residual);
        // Residual lines that never match, a keyed line in the middle, and a
        // residual line that matches at the end.
        std::string content;
        for (size_t i = 0; i + 1 < residual; ++i) {
            if (i == residual / 2) content += "DOMAIN,mid.test\n";
            content += "DOMAIN-KEYWORD,never" + std::to_string(i) + "\n";
        }
        content += "DOMAIN-SUFFIX,end.test\n";
        if (residual) content += "DOMAIN-KEYWORD,mid\n";  // the last residual line
        auto index = QVRuleSetIndex::initWithPath(build(content, "set" + std::to_string(residual)));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->holdsResidentIndexCache(), residual >= 1 && residual <= 512);
        auto accept = [](const QVConnectSession& s) {
            return [&s](const QVRule& rule) { return rule.canHandleSession(s); };
        };
        const bool mid = residual > 0;
        for (const auto& [host, line] : std::vector<std::pair<std::string, std::string>>{
                 {"x.mid.test", mid ? "DOMAIN-KEYWORD,mid,P" : ""},
                 {"mid.test", mid ? "DOMAIN,mid.test,P" : ""},
                 {"a.end.test", "DOMAIN-SUFFIX,end.test,P"},
                 {"nothing.test", ""}}) {
            SCOPED_TRACE(host);
            const auto s = sessionTo(host);
            auto answer = index->matchedRuleForSession(s, "P", accept(s));
            EXPECT_EQ(answer ? answer->toString() : "", line);
        }
    }
}

TEST_F(RuleSetIndexTest, MemoryPressureDropsParsedRulesOrTheResidentLines) {
    auto index = QVRuleSetIndex::initWithPath(build("DOMAIN-KEYWORD,shop\nDOMAIN,a.test\n"));
    ASSERT_TRUE(index);
    auto answer = [&](const std::string& host) {
        const auto s = sessionTo(host);
        auto rule = index->matchedRuleForSession(
            s, "P", [&s](const QVRule& rule) { return rule.canHandleSession(s); });
        return rule ? rule->toString() : "";
    };
    auto onQueue = [&](bool critical) {
        index->indexConnectionQueue()->sync(
            [&] { index->dropResidentIndexCachesOnQueue(critical); });
    };
    EXPECT_EQ(answer("shop.test"), "DOMAIN-KEYWORD,shop,P");
    onQueue(false);  // warning: lines stay, rules are parsed again
    EXPECT_TRUE(index->holdsResidentIndexCache());
    EXPECT_EQ(answer("myshop.test"), "DOMAIN-KEYWORD,shop,P");
    onQueue(true);  // critical: paged for the rest of its life
    EXPECT_FALSE(index->holdsResidentIndexCache());
    EXPECT_EQ(answer("shop.test"), "DOMAIN-KEYWORD,shop,P");
    index->indexConnectionQueue()->sync([&] { index->closeIndexConnectionOnQueue(); });
    EXPECT_EQ(answer("a.test"), "DOMAIN,a.test,P");
    EXPECT_FALSE(index->holdsResidentIndexCache());
}

TEST_F(RuleSetIndexTest, AnIndexReplacedUnderAClosedConnectionBecomesUnusable) {
    const std::string path = build("DOMAIN,a.test\n");
    auto index = QVRuleSetIndex::initWithPath(path);
    ASSERT_TRUE(index);
    index->indexConnectionQueue()->sync([&] { index->closeIndexConnectionOnQueue(); });
    EXPECT_FALSE(index->isIndexConnectionOpen());
    const std::string other = build("DOMAIN,a.test\nIP-CIDR,10.0.0.0/8\n", "other");
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    const auto s = sessionTo("a.test");
    EXPECT_FALSE(index->matchedRuleForSession(s, "P", [](const QVRule&) { return true; }));
    EXPECT_FALSE(index->usable());
}

TEST_F(RuleSetIndexTest, CountriesAreLookedUpAndUnknownIsAKeyToo) {
    MMDBTestWriter writer("GeoLite2-Country");
    writer.insert("203.0.113.0/24", MMDBMap{{"country", MMDBMap{{"iso_code", "NZ"}}}});
    ASSERT_TRUE(writer.writeFile(dir.file("country.mmdb")));
    QVGEOIP::sharedInstance().openDB(dir.file("country.mmdb"));
    auto index = QVRuleSetIndex::initWithPath(build("GEOIP,nz\nGEOIP,UNKNOWN\n"));
    ASSERT_TRUE(index);
    auto answer = [&](const std::string& ip) {
        const auto s = sessionTo("h.test", ip);
        auto rule = index->matchedRuleForSession(
            s, "P", [&s](const QVRule& rule) { return rule.canHandleSession(s); });
        return rule ? rule->toString() : "";
    };
    EXPECT_EQ(answer("203.0.113.9"), "GEOIP,NZ,P");
    EXPECT_EQ(answer("198.51.100.1"), "GEOIP,UNKNOWN,P");
    QVGEOIP::sharedInstance().openDB("");
}

// ---- The connection governor --------------------------------------------------------------

class GovernorTest : public ::testing::Test {
protected:
    void TearDown() override { governor.setOpenConnectionLimit(0); }

    std::vector<std::shared_ptr<QVDomainSetIndex>> indexes(size_t count) {
        std::vector<std::shared_ptr<QVDomainSetIndex>> out;
        for (size_t i = 0; i < count; ++i) {
            const std::string file = dir.file("set" + std::to_string(i));
            writeTextFile(file, ".a" + std::to_string(i) + ".test\n");
            EXPECT_TRUE(QVDomainSetIndex::buildIndexForRuleFile(file, file + ".idx"));
            out.push_back(QVDomainSetIndex::initWithPath(file + ".idx"));
        }
        return out;
    }
    static std::string openOnes(const std::vector<std::shared_ptr<QVDomainSetIndex>>& list) {
        std::string out;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i]->isIndexConnectionOpen()) out += std::to_string(i);
        }
        return out;
    }
    static bool settlesTo(const std::vector<std::shared_ptr<QVDomainSetIndex>>& list,
                          const std::string& open) {
        return sockettest::waitUntil([&] { return openOnes(list) == open; });
    }

    QVRuleIndexConnectionGovernor& governor = QVRuleIndexConnectionGovernor::sharedInstance();
    TempDir dir;
};

TEST_F(GovernorTest, TheLeastRecentlyUsedConnectionsCloseFirst) {
    governor.setOpenConnectionLimit(2);
    EXPECT_EQ(governor.openConnectionLimit(), 2u);
    auto list = indexes(3);  // opened in order: the first is the oldest
    EXPECT_TRUE(settlesTo(list, "12")) << openOnes(list);
    // A lookup reopens the first and pushes out the second.
    EXPECT_EQ(list[0]->matchedRuleLineForHost("x.a0.test").value_or(""), ".a0.test");
    EXPECT_TRUE(settlesTo(list, "02")) << openOnes(list);
    governor.setOpenConnectionLimit(0);
    EXPECT_EQ(governor.openConnectionLimit(),
              QVRuleIndexConnectionGovernor::defaultOpenConnectionLimit());
    EXPECT_GE(governor.registeredConnectionCount(), 3u);
}

TEST_F(GovernorTest, MemoryPressureTrimsToAFractionOfTheLimit) {
    auto list = indexes(12);
    auto reopenAll = [&] {
        for (size_t i = 0; i < list.size(); ++i) {
            list[i]->matchedRuleLineForHost("a" + std::to_string(i) + ".test");
            // The governor hears of each open before the next use, as it would
            // of uses spread in time; otherwise it may pick a victim that is
            // used again before its close runs, and fewer than the limit stay.
            governor.openConnectionLimit();
        }
    };
    struct Case {
        uint64_t limit;
        bool critical;
        std::string open;
    } cases[] = {
        {10, true, "1011"},             // 10 / 8 is below 3: 2 stay
        {10, false, "7891011"},         // 10 / 2
        {9, false, "891011"},           // 9 / 2 is below 5: 4 stay
        {128, true, "01234567891011"},  // 16 stay: all of these
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        governor.setOpenConnectionLimit(c.limit);
        reopenAll();
        governor.handleMemoryPressure(c.critical);
        EXPECT_TRUE(settlesTo(list, c.open)) << openOnes(list);
    }
}

TEST(ReadConnection, TheMemoryMapIsSizedToTheFile) {
    TempDir dir;
    struct Case {
        const char* name;
        off_t size;
        long long mapped;
    } cases[] = {
        {"empty", 0, 1048576},
        {"one-and-a-half", 1572864, 2097152},
        {"whole", 3145728, 3145728},
        {"huge", off_t(1) << 30, 268435456},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        sqlite3* db = nullptr;
        if (c.size) {
            // A database, grown to the size with empty pages after its own.
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        } else {
            writeTextFile(path, "");
        }
        ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        QVRuleSetIndex::configureReadConnection(db, path);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA mmap_size", -1, &statement, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(statement, 0), c.mapped);
        sqlite3_finalize(statement);
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &statement, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(statement, 0), -16);
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
}

}  // namespace
