// The record cache with a pinned clock: TTL floors, negative answers,
// eviction, optimistic serving, the reverse map and the last used address.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DNSTestPeers.h"
#include "NotificationCenter.h"
#include "QVDNSClock.h"
#include "QVDNSManager.h"
#include "QVDNSRecord.h"
#include "QVHost.h"
#include "QVSystemNetwork.h"

namespace {

using List = std::vector<std::string>;

class DNSCache : public ::testing::Test {
protected:
    void SetUp() override {
        qv_dns_set_time_for_testing(1000);
        // An optimistic refresh looks the name up again: never through the
        // machine's resolver.
        dnstest::refuseSystemResolver();
        m.cleanAll();
    }
    void TearDown() override {
        // The refresh a test started has ended before the stand-in goes.
        EXPECT_TRUE(dnstest::waitUntil([&] {
            auto c = m.pendingCounts();
            return c.localRequests == 0 && c.redirects == 0 && c.upstreamAttempts == 0 &&
                   c.timeoutEntries == 0;
        }));
        m.cleanAll();
        QVDNSManager::_setSystemLookupForTesting(nullptr);
        QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);
        qv_dns_set_time_for_testing(-1);
    }
    // Stores are asynchronous: waits for them.
    void flush() {
        m.recordQueue()->barrierSync([] {});
    }
    std::shared_ptr<const QVDNSRecord> stored(const std::string& name) {
        flush();
        auto all = m.records();
        auto it = all.find(name);
        return it == all.end() ? nullptr : std::make_shared<QVDNSRecord>(it->second);
    }
    QVDNSManager& m = QVDNSManager::sharedInstance();
};

}  // namespace

TEST_F(DNSCache, TimeToLiveFloorsAndAddressLists) {
    m._cacheRecordWithDomain("Short.Example", {"192.0.2.1"}, 30, "[UDP] 127.0.0.1:53", false);
    m._cacheRecordWithDomain("long.example", {"192.0.2.2"}, 61, "[UDP] 127.0.0.1:53", false);
    auto shortRecord = stored("short.example");
    ASSERT_TRUE(shortRecord);
    EXPECT_EQ(shortRecord->ttl, 60);
    EXPECT_DOUBLE_EQ(shortRecord->updateDate, 1060);
    EXPECT_EQ(stored("long.example")->ttl, 61);

    // Addresses only grow, in the order learned; names in the list are
    // aliases whose cached addresses a new record takes over.
    m._cacheRecordWithDomain("short.example", {"192.0.2.9", "192.0.2.1", "not-an-address"}, 60, "x",
                             false);
    EXPECT_EQ(stored("short.example")->ips, (List{"192.0.2.1", "192.0.2.9"}));
    m._cacheRecordWithDomain("fresh.example", {"short.example", "2001:db8::1"}, 60, "x", false);
    EXPECT_EQ(stored("fresh.example")->ips, (List{"192.0.2.1", "192.0.2.9", "2001:db8::1"}));
    m._cacheRecordWithDomain("fresh.example", {"long.example", "192.0.2.3"}, 60, "x", false);
    EXPECT_EQ(stored("fresh.example")->ips.size(), 4u);  // an existing record takes only addresses

    m._cacheRecordWithDomain("nothing.example", {"alias.missing"}, 60, "x", false);
    EXPECT_FALSE(stored("nothing.example"));
    m._cacheRecordWithDomain("", {"192.0.2.1"}, 60, "x", false);
    EXPECT_FALSE(stored(""));
}

TEST_F(DNSCache, ExpiryAndOptimisticServing) {
    m._cacheRecordWithDomain("old.example", {"192.0.2.1"}, 60, "x", false);
    flush();
    EXPECT_TRUE(m._getRecordOfDomain("OLD.example"));
    qv_dns_set_time_for_testing(1061);
    auto served = m._getRecordOfDomain("old.example");  // served once while refreshed
    ASSERT_TRUE(served);
    EXPECT_EQ(served->ips, List{"192.0.2.1"});
    flush();
    EXPECT_FALSE(m._getRecordOfDomain("old.example"));
    EXPECT_FALSE(m.domainForIP("192.0.2.1"));

    m.setOptimisticDNS(false);
    m._cacheRecordWithDomain("old.example", {"192.0.2.1"}, 60, "x", false);
    flush();
    qv_dns_set_time_for_testing(1200);
    EXPECT_FALSE(m._getRecordOfDomain("old.example"));
    m.setOptimisticDNS(true);
}

TEST_F(DNSCache, NegativeAnswers) {
    const QVDNSBytes soa{1, 2, 3};
    m._cacheNegativeRecordWithDomain("gone.example", 10, soa);
    m._cacheNegativeRecordWithDomain("long-gone.example", 172800, {});
    auto gone = stored("gone.example");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->nxdomain);
    EXPECT_TRUE(gone->ips.empty());
    EXPECT_DOUBLE_EQ(gone->nxdomainExpire, 1060);
    EXPECT_EQ(gone->soaRData, soa);
    EXPECT_DOUBLE_EQ(stored("long-gone.example")->nxdomainExpire, 1000 + 86400);
    // A negative record without addresses is never expired by a read.
    qv_dns_set_time_for_testing(100000);
    EXPECT_TRUE(m._getRecordOfDomain("gone.example"));

    // A name a static host line maps never gets a negative record.
    m.addHosts({QVLine::createWithString<QVHost>("mapped.example = 192.0.2.5")});
    m.rulesQueue()->barrierSync([] {});
    m._cacheNegativeRecordWithDomain("mapped.example", 60, soa);
    EXPECT_FALSE(stored("mapped.example"));
}

TEST_F(DNSCache, EvictionAndReverseMap) {
    for (int i = 0; i < 200; ++i)
        m._cacheRecordWithDomain("n" + std::to_string(i) + ".example",
                                 {"198.51.100." + std::to_string(i % 250)}, 60, "x", false);
    flush();
    EXPECT_EQ(m.records().size(), 200u);
    // Refreshing a name removes nothing and makes it the youngest.
    m._cacheRecordWithDomain("n0.example", {"198.51.100.0"}, 60, "x", false);
    m._cacheRecordWithDomain("new.example", {"203.0.113.1"}, 60, "x", false);
    flush();
    auto all = m.records();
    EXPECT_EQ(all.size(), 200u);
    EXPECT_TRUE(all.count("n0.example"));
    EXPECT_FALSE(all.count("n1.example"));
    EXPECT_FALSE(m.domainForIP("198.51.100.1"));

    // One address, two names: the name stored last wins, and removing it
    // removes the address even though the other name still holds it.
    m._cacheRecordWithDomain("first.example", {"203.0.113.9"}, 60, "x", false);
    m._cacheRecordWithDomain("second.example", {"203.0.113.9"}, 60, "x", false);
    flush();
    EXPECT_EQ(m.domainForIP("203.0.113.9"), "second.example");
    m.removeRecordForDomain("SECOND.example");
    flush();
    EXPECT_FALSE(m.domainForIP("203.0.113.9"));
    EXPECT_FALSE(m.records().count("second.example"));
    EXPECT_FALSE(m.domainForIP(""));

    m.purgeRecords();
    flush();
    EXPECT_TRUE(m.records().empty());
    EXPECT_FALSE(m.domainForIP("203.0.113.1"));
}

TEST_F(DNSCache, LastUsedAddressAndNotification) {
    std::vector<std::string> notified;
    std::mutex mutex;
    auto token = qv::NotificationCenter::defaultCenter().addObserver(
        QVDNSRecordUpdateNotification, nullptr, [&](const qv::Notification& n) {
            std::lock_guard lock(mutex);
            notified.push_back(std::any_cast<std::string>(n.object));
        });
    m._cacheRecordWithDomain("Used.Example", {"192.0.2.1", "2001:db8::1"}, 60, "x", false);
    m._updateDomain("used.example", "2001:db8::1");
    auto record = stored("used.example");
    qv::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lastIP, "2001:db8::1");
    EXPECT_EQ(notified, (List{"used.example", "used.example"}));

    EXPECT_EQ(record->returnIPs(3, true), List{"2001:db8::1"});
    EXPECT_EQ(record->returnIPs(2, true),
              List{"192.0.2.1"});  // the last one is of the other family
    EXPECT_EQ(record->returnIPs(1, true), List{"2001:db8::1"});
    EXPECT_EQ(record->returnIPs(1, false), (List{"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(record->toCOMDictionary()["ttl"], 600);
    EXPECT_EQ(record->toCOMDictionary()["dns"], "x");

    m.networkChanged();  // forgets every last used address
    EXPECT_EQ(stored("used.example")->lastIP, "");
}

// A cached name asked through the local server: the answer echoes the ID
// and the question exactly as asked (letter case, class, an EDNS record
// left out), carries the addresses of the asked family with TTL 3600, and
// is the same whether the receiving thread answers it or the full path does
// (an unusual name, or an expired record served while it is refreshed).
TEST_F(DNSCache, CachedAnswerThroughTheLocalServer) {
    m.setFakeIPForDNSRequest(false);
    m.setIPv6Enabled(true);
    m._cacheRecordWithDomain("Mixed.Example.test", {"192.0.2.1", "2001:db8::7", "192.0.2.2"}, 300,
                             "x", false);
    m._cacheRecordWithDomain("we*rd.example.test", {"192.0.2.3"}, 300, "x", false);
    flush();
    const uint16_t port = dnstest::freeDualPort();
    m.startServerWithLocalPort(port);
    ASSERT_EQ(m.localServerPort(), port);

    struct Case {
        std::string name;
        uint16_t qtype;
        uint16_t id;
        bool withOPT;
        std::vector<QVDNSBytes> rdata;
        bool onReceivingThread;
    };
    const QVDNSBytes v4a{192, 0, 2, 1}, v4b{192, 0, 2, 2}, v4c{192, 0, 2, 3};
    const QVDNSBytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const Case cases[] = {
        {"mixed.example.test", 1, 0x1234, false, {v4a, v4b}, true},
        {"MiXeD.eXample.TEST", 1, 0xBEEF, true, {v4a, v4b}, true},
        {"mixed.example.test", 28, 0x0001, false, {v6}, true},
        {"WE*rd.example.test", 1, 0xFFFF, false, {v4c}, false},
    };
    auto expected = [](const QVDNSBytes& query, const Case& c) {
        QVDNSBytes r{query[0], query[1], 0x81, 0x80, 0, 1, 0, uint8_t(c.rdata.size()), 0, 0, 0, 0};
        int64_t end = 12;
        EXPECT_TRUE(qv_dns_read_question(query, &end, nullptr));
        r.insert(r.end(), query.begin() + 12, query.begin() + end);
        for (const auto& rdata : c.rdata) {
            r.insert(r.end(), {0xC0, 0x0C, 0, uint8_t(c.qtype), 0, 1, 0, 0, 0x0E, 0x10, 0,
                               uint8_t(rdata.size())});
            r.insert(r.end(), rdata.begin(), rdata.end());
        }
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVDNSBytes query = dnstest::query(c.name, c.qtype, c.id);
        if (c.withOPT) {
            query[11] = 1;
            query.insert(query.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
        }
        const uint64_t before = m.localAnswersOnReceivingThread();
        auto reply = dnstest::ask(port, query);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, expected(query, c));
        EXPECT_EQ(m.localAnswersOnReceivingThread() - before, c.onReceivingThread ? 1u : 0u);
    }

    // Expired: the full path serves the record once more while it is
    // refreshed, with the same bytes.
    qv_dns_set_time_for_testing(1000 + 301);
    const uint64_t before = m.localAnswersOnReceivingThread();
    const QVDNSBytes query = dnstest::query("mixed.example.test", 1, 0x4242);
    auto reply = dnstest::ask(port, query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expected(query, cases[0]));
    EXPECT_EQ(m.localAnswersOnReceivingThread(), before);

    m.stopDNSServer();
    m.setIPv6Enabled(false);
    m.setFakeIPForDNSRequest(true);
}
