// The resolver end to end against peers on loopback: dnsmasq (and scripted
// UDP servers of our own) as upstreams, dig and kdig as clients of the local
// DNS server. No peer and no upstream of the engine leaves the machine.

#include <nlohmann/json.hpp>

#include "DNSResolverFixture.h"
#include "QVDNSClock.h"
#include "QVDNSRecord.h"
#include "QVHost.h"

using namespace dnstest;

namespace {

const std::vector<std::string> kRecords = {
    "host-record=web.veyra.test,127.0.0.1,::1",
    "host-record=v4only.veyra.test,127.0.0.7",
    "cname=www.veyra.test,alias.veyra.test",
    "cname=alias.veyra.test,web.veyra.test",
    "address=/flood.veyra.test/127.0.0.9",
    "local=/veyra.test/",
    "local-ttl=5",
};

}  // namespace

TEST_F(Resolver, NamesResolveThroughDnsmasqOverUDPAndTCP) {
    dnstest::Dnsmasq peer(kRecords);
    ASSERT_TRUE(peer.ready());
    m.setDNSServer({peer.entry()});
    auto udp = lookup("Web.Veyra.Test");
    EXPECT_TRUE(udp.success);
    EXPECT_FALSE(udp.local);
    EXPECT_EQ(udp.addresses, List{"127.0.0.1"});
    EXPECT_TRUE(udp.hasReporter);
    auto again = lookup("web.veyra.test");
    EXPECT_TRUE(again.local);  // from the cache now
    EXPECT_FALSE(again.hasReporter);
    EXPECT_EQ(peer.queriesFor("web.veyra.test"), 1);

    // Both families with IPv6 on; only IPv6 for record type 3.
    m.setIPv6Enabled(true);
    QVSystemNetwork::overrideAddressFamiliesForTesting(true, true);
    m.purgeRecords();
    flushCache();
    auto both = lookup("web.veyra.test");
    EXPECT_TRUE(both.success);
    EXPECT_FALSE(both.addresses.empty());
    auto v6 = lookup("v4only.veyra.test", 3);
    EXPECT_FALSE(v6.success);  // dnsmasq has no AAAA for it

    // A CNAME chain is cached under the name asked as well, and its address
    // maps back to that name.
    auto chain = lookup("www.veyra.test", 2);
    EXPECT_EQ(chain.addresses, List{"127.0.0.1"});
    flushCache();
    EXPECT_TRUE(m.records().count("www.veyra.test"));
    EXPECT_TRUE(m.records().count("web.veyra.test"));

    m.cleanAll();
    m.setIPv6Enabled(false);
    m.setDNSServer({"tcp://" + peer.entry()});
    auto tcp = lookup("web.veyra.test");
    EXPECT_TRUE(tcp.success);
    EXPECT_EQ(tcp.addresses, List{"127.0.0.1"});
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, DeadUpstreamDoesNotDelayLiveOne) {
    dnstest::Dnsmasq peer(kRecords);
    dnstest::ScriptedUpstream dead([](const QVDNSBytes&) { return std::nullopt; });
    ASSERT_TRUE(peer.ready());
    m.setDNSServer({dead.entry(), peer.entry()});
    const auto start = Clock::now();
    auto result = lookup("web.veyra.test");
    const double elapsed = secondsSince(start);
    EXPECT_TRUE(result.success);
    // Well inside the 3-second attempt time-out the dead server's attempt
    // would need.
    EXPECT_LT(elapsed, 3.0);
    EXPECT_EQ(dead.queries(), 1);

    // A reply without addresses waits for the other upstream: the dead
    // one's attempt times out after 3 s and the empty answer is delivered.
    m.setIPv6Enabled(true);
    const auto second = Clock::now();
    auto reply = raw(dnstest::query("v4only.veyra.test", 28, 0x1111));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 0);
    EXPECT_TRUE(reply->answers.empty());
    EXPECT_GE(secondsSince(second), 2.9);
    EXPECT_GE(dead.queries(), 2);
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, NegativeAnswersAreCached) {
    dnstest::Dnsmasq peer(kRecords);
    ASSERT_TRUE(peer.ready());
    m.setDNSServer({peer.entry()});
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);

    // dnsmasq answers NXDOMAIN without any record: cached for 60 seconds.
    for (uint16_t id : {0x0101, 0x0202}) {
        auto reply = dnstest::ask(port, dnstest::query("nope.veyra.test", 1, id));
        ASSERT_TRUE(reply);
        auto m2 = QVDNSObject::initWithData(*reply);
        ASSERT_TRUE(m2);
        EXPECT_EQ(m2->rcode, 3);
        EXPECT_EQ(m2->id_num(), id);
        flushCache();
    }
    EXPECT_EQ(peer.queriesFor("nope.veyra.test"), 1);
    auto record = m.records().at("nope.veyra.test");
    EXPECT_TRUE(record.nxdomain);
    EXPECT_NEAR(record.nxdomainExpire - qv_dns_now(), 60, 2);

    // With an SOA: its minimum, raised to 60; a minimum of 0 takes the TTL.
    const QVDNSBytes soa30{1, 'a', 0, 1, 'b', 0, 0, 0, 0, 1, 0, 0, 0,
                           1, 0,   0, 0, 1,   0, 0, 0, 1, 0, 0, 0, 30};
    QVDNSBytes soa0 = soa30;
    soa0.back() = 0;
    dnstest::ScriptedUpstream upstream([&](const QVDNSBytes& q) {
        auto message = QVDNSObject::initWithData(q);
        const bool zero = message && message->questions[0].qname.find("zero") == 0;
        return dnstest::reply(q, 3, {}, 300, zero ? soa0 : soa30, 900);
    });
    m.setDNSServer({upstream.entry()});
    auto nx = raw(dnstest::query("thirty.example.test", 1, 0x0303));
    ASSERT_TRUE(nx);
    EXPECT_EQ(nx->rcode, 3);
    raw(dnstest::query("zero.example.test", 1, 0x0304));
    flushCache();
    auto all = m.records();
    EXPECT_NEAR(all.at("thirty.example.test").nxdomainExpire - qv_dns_now(), 60, 2);
    EXPECT_NEAR(all.at("zero.example.test").nxdomainExpire - qv_dns_now(), 900, 2);

    // The cached answer carries the SOA as an authority record.
    auto cached = dnstest::ask(port, dnstest::query("thirty.example.test", 1, 0x0505));
    ASSERT_TRUE(cached);
    auto answer = QVDNSObject::initWithData(*cached);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rcode, 3);
    ASSERT_EQ(answer->authorities.size(), 1u);
    EXPECT_EQ(answer->authorities[0].rdata, soa30);
    EXPECT_EQ(answer->authorities[0].ttl, 3600);
    EXPECT_EQ(upstream.queries(), 2);
}

TEST_F(Resolver, TimeToLiveFloorHolds) {
    dnstest::Dnsmasq peer(kRecords);  // local-ttl=5: every answer says 5 seconds
    ASSERT_TRUE(peer.ready());
    m.setDNSServer({peer.entry()});
    ASSERT_TRUE(lookup("v4only.veyra.test").success);
    flushCache();
    auto record = m.records().at("v4only.veyra.test");
    EXPECT_EQ(record.ttl, 60);
    EXPECT_NEAR(record.updateDate - qv_dns_now(), 60, 2);
    // Six seconds later the 5-second answer is still served from the cache.
    qv_dns_set_time_for_testing(qv_dns_now() + 6);
    auto later = lookup("v4only.veyra.test");
    qv_dns_set_time_for_testing(-1);
    EXPECT_TRUE(later.local);
    EXPECT_EQ(peer.queriesFor("v4only.veyra.test"), 1);
}

TEST_F(Resolver, HostLinesAndHostsFileAnswerWithoutUpstream) {
    dnstest::Dnsmasq peer(kRecords);
    ASSERT_TRUE(peer.ready());
    sockettest::TempDir dir;
    const std::string hostsFile = dir.file("hosts");
    std::ofstream(hostsFile) << "# a test hosts file\n"
                                "127.0.0.1\tlocalhost\n"
                                "192.0.2.20 alias-one filed.veyra.test  # comment\n"
                                "   \n"
                                "  # indented comment\n"
                                "2001:db8::20 filed6.veyra.test\n";
    m.setDNSServer({peer.entry()});
    m.setReadSystemHosts(false);
    m.setHostsFilePath(hostsFile);
    m.setReadSystemHosts(true);
    ASSERT_TRUE(m.localHosts());
    EXPECT_EQ(m.localHosts()->size(), 3u);
    m.addHosts({QVLine::createWithString<QVHost>("line.veyra.test = 192.0.2.30, 192.0.2.31"),
                QVLine::createWithString<QVHost>("*.wild.veyra.test = 192.0.2.40"),
                QVLine::createWithString<QVHost>("cname.veyra.test = web.veyra.test")});
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);

    struct Case {
        const char* name;
        int64_t qtype;
        List answers;
    };
    const std::vector<Case> cases = {
        {"filed.veyra.test", 1, {"192.0.2.20"}},
        {"line.veyra.test", 1, {"192.0.2.30", "192.0.2.31"}},
        {"a.wild.veyra.test", 1, {"192.0.2.40"}},
        // A line of the other family answers empty instead of asking upstream.
        {"filed.veyra.test", 28, {}},
    };
    m.setIPv6Enabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = dnstest::ask(port, dnstest::query(c.name, c.qtype, 0x4242));
        ASSERT_TRUE(reply);
        auto message = QVDNSObject::initWithData(*reply);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->rcode, 0);
        EXPECT_EQ(answerTexts(*message), c.answers);
        for (const auto& a : message->answers) EXPECT_EQ(a.ttl, 3600);
    }
    // The alias line answers with the target's cached addresses (the target
    // was looked up when the line was added).
    ASSERT_TRUE(dnstest::waitUntil([&] { return m.records().count("web.veyra.test") > 0; }));
    auto alias = dnstest::ask(port, dnstest::query("cname.veyra.test", 1, 0x4343));
    ASSERT_TRUE(alias);
    EXPECT_EQ(answerTexts(*QVDNSObject::initWithData(*alias)), List{"127.0.0.1"});
    // Engine lookups take the same lines.
    EXPECT_EQ(lookup("filed.veyra.test").addresses, List{"192.0.2.20"});
    for (const char* name :
         {"filed.veyra.test", "line.veyra.test", "a.wild.veyra.test", "cname.veyra.test"})
        EXPECT_EQ(peer.queriesFor(name), 0) << name;

    // A line added for a cached name replaces the cached answer.
    ASSERT_TRUE(lookup("v4only.veyra.test").success);
    flushCache();
    m.addHost(QVLine::createWithString<QVHost>("v4only.veyra.test = 192.0.2.50"));
    flushCache();
    EXPECT_FALSE(m.records().count("v4only.veyra.test"));
    auto replaced = dnstest::ask(port, dnstest::query("v4only.veyra.test", 1, 0x4444));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(answerTexts(*QVDNSObject::initWithData(*replaced)), List{"192.0.2.50"});
    m.setReadSystemHosts(false);
    m.setHostsFilePath("/etc/hosts");
}

TEST_F(Resolver, LocalServerAnswersDigAndKdig) {
    if (!dnstest::programAvailable("dig") || !dnstest::programAvailable("kdig"))
        GTEST_SKIP() << "dig or kdig missing";
    dnstest::Dnsmasq peer(kRecords);
    ASSERT_TRUE(peer.ready());
    m.setDNSServer({peer.entry()});
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(port);
    auto dig = [&](const std::string& name) {
        return dnstest::output(
            {"dig", "@127.0.0.1", "-p", p, name, "A", "+short", "+tries=1", "+time=5"});
    };
    auto kdig = [&](const std::string& name) {
        return dnstest::output({"kdig", "@127.0.0.1", "-p", p, name, "A", "+short", "+notcp",
                                "+retry=0", "+timeout=5"});
    };
    EXPECT_EQ(dig("web.veyra.test"), "127.0.0.1\n");   // from dnsmasq
    EXPECT_EQ(kdig("web.veyra.test"), "127.0.0.1\n");  // from the cache
    EXPECT_EQ(dig("WWW.veyra.test"), "alias.veyra.test.\nweb.veyra.test.\n127.0.0.1\n");
    EXPECT_EQ(kdig("www.veyra.test"), "127.0.0.1\n");  // from the cache now
    EXPECT_EQ(peer.queriesFor("web.veyra.test"), 1);
    EXPECT_EQ(peer.queriesFor("www.veyra.test"), 1);
    auto nx = dnstest::output(
        {"kdig", "@127.0.0.1", "-p", p, "nope.veyra.test", "+notcp", "+retry=0", "+timeout=5"});
    ASSERT_TRUE(nx);
    EXPECT_NE(nx->find("NXDOMAIN"), std::string::npos);
    EXPECT_TRUE(drained());
}

// A bounded load loop against the local server: `count` distinct names
// (ID i asks "<prefix>i.flood.veyra.test"), sent in bursts of 20 at `rate`
// questions a second with at most `window` unanswered, each question asked
// again after 2 s like a stub resolver would (at most 3 times). Answers the
// first reply to each question; `sample` runs between bursts.
std::vector<std::shared_ptr<QVDNSObject>> flood(uint16_t port, const std::string& prefix, int count,
                                                int rate, int window,
                                                const std::function<void()>& sample) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int buffer = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::shared_ptr<QVDNSObject>> replies(static_cast<size_t>(count));
    std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
    std::vector<int> tries(size_t(count), 0);
    auto send = [&](int i) {
        auto q = dnstest::query(prefix + std::to_string(i) + ".flood.veyra.test", 1, uint16_t(i));
        ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sentAt[size_t(i)] = Clock::now();
        ++tries[size_t(i)];
    };
    int next = 0, answered = 0;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    QVDNSBytes data(4096);
    while (answered < count && Clock::now() < deadline) {
        for (int burst = 0; burst < 20 && next < count && next - answered < window; ++burst)
            send(next++);
        if (sample) sample();
        const auto due = start + std::chrono::microseconds(int64_t(next) * 1000000 / rate);
        do {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0) continue;
            ssize_t n;
            while ((n = ::recv(fd, data.data(), data.size(), MSG_DONTWAIT)) > 0) {
                auto message =
                    QVDNSObject::initWithData(std::span<const uint8_t>(data.data(), size_t(n)));
                if (!message || message->id_num() >= count) continue;
                auto& slot = replies[size_t(message->id_num())];
                if (slot) continue;
                slot = message;
                ++answered;
            }
        } while (Clock::now() < due && next < count);
        if (next == count && answered < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = Clock::now();
        for (int i = 0; i < next; ++i)
            if (!replies[size_t(i)] && tries[size_t(i)] < 3 &&
                now - sentAt[size_t(i)] > std::chrono::seconds(2))
                send(i);
    }
    ::close(fd);
    return replies;
}

// The local server under a flood whose upstream never answers: the first
// questions wait upstream within the pending budget, the excess is refused
// at once with SERVFAIL, every question gets a reply and nothing is left
// pending afterwards.
TEST_F(Resolver, FloodIsAnsweredWithinTheBudgets) {
    dnstest::ScriptedUpstream blackhole([](const QVDNSBytes&) { return std::nullopt; });
    m.setDNSServer({blackhole.entry()});
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);
    uint64_t maxRedirects = 0, maxAttempts = 0, maxTimeouts = 0;
    int samples = 0;
    auto replies = flood(port, "n", 10000, 1000, 10000, [&] {
        if (++samples % 10) return;
        auto c = m.pendingCounts();
        maxRedirects = std::max(maxRedirects, c.redirects);
        maxAttempts = std::max(maxAttempts, c.upstreamAttempts);
        maxTimeouts = std::max(maxTimeouts, c.timeoutEntries);
    });
    int answered = 0, servfails = 0;
    for (const auto& r : replies) {
        if (!r) continue;
        ++answered;
        if (r->rcode == 2) ++servfails;
    }
    EXPECT_EQ(answered, 10000);
    EXPECT_EQ(servfails, answered);
    EXPECT_LE(maxRedirects, QVDNSManager::maxPendingRedirects);
    EXPECT_LE(maxAttempts, QVDNSManager::maxPendingRedirects);
    EXPECT_LE(maxTimeouts, QVDNSManager::maxPendingRedirects);
    EXPECT_GT(maxRedirects, 1000u);  // the budget was really under load
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, FloodAgainstDnsmasqIsAnswered) {
    dnstest::Dnsmasq peer(kRecords);
    ASSERT_TRUE(peer.ready());
    m.setDNSServer({peer.entry()});
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);
    auto replies = flood(port, "m", 10000, 5000, 128, nullptr);
    int answered = 0, correct = 0;
    for (const auto& r : replies) {
        if (!r) continue;
        ++answered;
        if (answerTexts(*r) == List{"127.0.0.9"}) ++correct;
    }
    EXPECT_EQ(answered, 10000);
    EXPECT_EQ(correct, answered);
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, PoolsHandOverWhenEveryAttemptFails) {
    dnstest::Dnsmasq peer(kRecords);
    dnstest::ScriptedUpstream dead([](const QVDNSBytes&) { return std::nullopt; });
    ASSERT_TRUE(peer.ready());
    // A direct-pool question whose attempts time out is asked again on the
    // primary pool.
    m.setDNSServer({peer.entry()});
    m.setDirectDNSServers({dead.entry()});
    auto direct = lookup("web.veyra.test", 1, QVDNSRoleDirect);
    EXPECT_TRUE(direct.success);
    EXPECT_EQ(direct.addresses, List{"127.0.0.1"});
    EXPECT_EQ(dead.queries(), 1);

    // A primary question with a fallback pool goes there once.
    m.cleanAll();
    m.setDNSServer({dead.entry()});
    m.setFallbackDNSServers({peer.entry()});
    auto fallback = lookup("v4only.veyra.test");
    EXPECT_TRUE(fallback.success);
    EXPECT_EQ(fallback.addresses, List{"127.0.0.7"});

    // Without a fallback the requester gets SERVFAIL echoing its question.
    m.cleanAll();
    m.setDNSServer({dead.entry()});
    auto failed = raw(dnstest::query("web.veyra.test", 1, 0x7777));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rcode, 2);
    EXPECT_EQ(failed->id_num(), 0x7777);
    ASSERT_EQ(failed->questions.size(), 1u);
    EXPECT_EQ(failed->questions[0].qname, "web.veyra.test");
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, RepliesWithoutAnswersAreRanked) {
    // SERVFAIL, NODATA and SERVFAIL: the NODATA reply is delivered once the
    // last upstream has answered.
    auto answering = [](uint8_t rcode, int delayMs) {
        return [rcode, delayMs](const QVDNSBytes& q) -> std::optional<QVDNSBytes> {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            return dnstest::reply(q, rcode, {});
        };
    };
    dnstest::ScriptedUpstream a(answering(2, 0)), b(answering(0, 100)), c(answering(2, 200));
    m.setDNSServer({a.entry(), b.entry(), c.entry()});
    auto reply = raw(dnstest::query("empty.example.test", 1, 0x1234));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 0);
    EXPECT_TRUE(reply->answers.empty());
    EXPECT_EQ(reply->id_num(), 0x1234);

    // NXDOMAIN from one upstream wins at once, another one being dead.
    dnstest::ScriptedUpstream dead([](const QVDNSBytes&) { return std::nullopt; });
    dnstest::ScriptedUpstream nx([](const QVDNSBytes& q) { return dnstest::reply(q, 3, {}); });
    m.setDNSServer({dead.entry(), nx.entry()});
    const auto start = Clock::now();
    auto gone = raw(dnstest::query("gone.example.test", 1, 0x2345));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->rcode, 3);
    EXPECT_LT(secondsSince(start), 3.0);

    // A reply whose question differs from the one sent only in letter case
    // is no answer: the later one of an upstream that echoes it is taken.
    dnstest::ScriptedUpstream shouting([](const QVDNSBytes& q) {
        auto r = dnstest::reply(q, 0, {"192.0.2.77"});
        for (size_t i = 13; i < 13 + 6; ++i) r[i] ^= 0x20;
        return r;
    });
    dnstest::ScriptedUpstream echoing([](const QVDNSBytes& q) -> std::optional<QVDNSBytes> {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return dnstest::reply(q, 0, {"192.0.2.78"});
    });
    m.setDNSServer({shouting.entry(), echoing.entry()});
    EXPECT_EQ(lookup("shouty.example.test").addresses, List{"192.0.2.78"});
    EXPECT_EQ(shouting.queries(), 1);
    EXPECT_TRUE(drained());
}

// A label may hold any byte on the wire, a dot too, but the text of such a
// name writes back as another name: a reply built from the text carries
// another question, which the question's pending state never matches (it
// waited for its time-out), or answers a name that was not asked. Such a
// question is refused at once, before anything waits on it or asks the
// system resolver.
TEST_F(Resolver, QuestionWithDotInsideLabelIsRefusedAtOnce) {
    auto systemLookups = std::make_shared<std::atomic<int>>(0);
    QVDNSManager::_setSystemLookupForTesting(
        [systemLookups](const QVDNSQuestion&, double,
                        std::function<void(QVDNSSystemLookupResult)> done) {
            ++*systemLookups;
            QVDNSSystemLookupResult nothing;
            nothing.clientSet = nothing.started = true;
            nothing.error = {QVDNSStreamErrorDomainNetDB, -2};
            done(nothing);
        });
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);
    struct Case {
        const char* what;
        QVDNSBytes packet;
    };
    std::vector<Case> cases = {
        // Found by the fuzzer: the label ".\0\1\0\0\0", type A, class 0 and
        // bytes after the question.
        {"fuzzer find",
         {0x1d, 0xce, 0x01, 0x28, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
          0x2e, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x06, 0x2e, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x76,
          0x65, 0x79, 0x34, 0x95, 0xfe, 0x00, 0x00, 0x00, 0x61, 0x9f, 0x00}},
        {"one label \".\", type A",
         {0x12, 0x01, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x01, '.', 0x00, 0x00, 0x01, 0x00,
          0x01}},
        {"one label \"a.b\", type A", {0x12, 0x02, 0x01, 0x00, 0x00, 0x01, 0,    0,    0,    0,   0,
                                       0,    0x03, 'a',  '.',  'b',  0x00, 0x00, 0x01, 0x00, 0x01}},
        {"labels \"x\" and \"a.b\", type TXT",
         {0x12, 0x03, 0x01, 0x00, 0x00, 0x01, 0,    0,    0,    0,    0,   0,
          0x01, 'x',  0x03, 'a',  '.',  'b',  0x00, 0x00, 0x10, 0x00, 0x01}},
    };
    // A name of 257 bytes on the wire (255 as text) writes back shortened:
    // the same fault by another way.
    QVDNSBytes overlong{0x12, 0x04, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        overlong.push_back(63);
        overlong.insert(overlong.end(), 63, 'a');
    }
    overlong.insert(overlong.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
    cases.push_back({"a name of 257 bytes", overlong});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = dnstest::ask(port, c.packet);
        ASSERT_TRUE(reply);
        ASSERT_GE(reply->size(), 12u);
        EXPECT_EQ((*reply)[0], c.packet[0]);
        EXPECT_EQ((*reply)[1], c.packet[1]);
        EXPECT_TRUE((*reply)[2] & 0x80);
        EXPECT_EQ((*reply)[3] & 0x0F, 1);  // FORMERR
        // The reply is the end of it: nothing was left behind to time out.
        auto counts = m.pendingCounts();
        EXPECT_EQ(counts.redirects, 0u);
        EXPECT_EQ(counts.upstreamAttempts, 0u);
        EXPECT_EQ(counts.timeoutEntries, 0u);
        EXPECT_EQ(counts.localRequests, 0u);
    }
    EXPECT_EQ(systemLookups->load(), 0);
}

// An upstream's reply naming a label with a dot inside would name another
// host once read as text: a CNAME target "a.b" reads as the name a.b, and
// an address record owned by the label "dotted.example" in the zone test
// would be cached for the name dotted.example.test. Such a reply is
// malformed: it is ignored as any malformed reply, and the question fails
// as for an upstream that never answers.
TEST_F(Resolver, UpstreamReplyWithDotInsideLabelIsMalformed) {
    // dnsmasq writes record data given in hex as it is.
    dnstest::Dnsmasq peer({"dns-rr=alias.veyra.test,5,03612e62047465737400"});
    ASSERT_TRUE(peer.ready());
    m.setDNSServer({peer.entry()});
    auto cname = raw(dnstest::query("alias.veyra.test", 5, 0x3131), 20);
    ASSERT_TRUE(cname);
    EXPECT_EQ(cname->rcode, 2);
    EXPECT_TRUE(cname->answers.empty());
    EXPECT_GE(peer.queriesFor("alias.veyra.test"), 2);  // asked again, as a silent one is
    EXPECT_TRUE(drained());

    // dnsmasq writes owner names from text only: an upstream of our own.
    dnstest::ScriptedUpstream owner([](const QVDNSBytes& q) {
        auto r = dnstest::reply(q, 0, {});
        r[7] = 1;  // one answer
        for (std::string_view label : {"dotted.example", "test"}) {
            r.push_back(uint8_t(label.size()));
            r.insert(r.end(), label.begin(), label.end());
        }
        r.insert(r.end(), {0, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, 66});
        return r;
    });
    m.setDNSServer({owner.entry()});
    auto address = lookup("dotted.example.test", 1, 0, 20);
    EXPECT_TRUE(address.done);
    EXPECT_FALSE(address.success);
    EXPECT_GE(owner.queries(), 2);
    flushCache();
    EXPECT_FALSE(m.records().count("dotted.example.test"));
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, RawPacketsAreValidatedAndSuppressed) {
    dnstest::ScriptedUpstream upstream(
        [](const QVDNSBytes& q) { return dnstest::reply(q, 0, {"192.0.2.1"}); });
    m.setDNSServer({upstream.entry()});

    auto oversize = raw(QVDNSBytes(65536, 0x42));
    ASSERT_TRUE(oversize);
    EXPECT_EQ(oversize->rcode, 2);
    EXPECT_EQ(oversize->id_num(), 0x4242);
    auto empty = raw({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->flag, (std::array<uint8_t, 2>{0x80, 0x01}));
    EXPECT_EQ(empty->id_num(), 0);
    auto two = dnstest::query("a.example.test", 1, 0x0909);
    two[5] = 2;
    auto second = dnstest::query("b.example.test", 1, 0);
    two.insert(two.end(), second.begin() + 12, second.end());
    auto formerr = raw(two);
    ASSERT_TRUE(formerr);
    EXPECT_EQ(formerr->rcode, 1);

    // AAAA with IPv6 off and HTTPS with allow-dns-svcb off: empty at once.
    for (int64_t qtype : {28, 65}) {
        auto reply = raw(dnstest::query("a.example.test", qtype, 0x0A0A));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rcode, 0);
        EXPECT_TRUE(reply->answers.empty());
    }
    EXPECT_EQ(upstream.queries(), 0);
    // An internal IPv6 lookup still goes upstream.
    lookup("a.example.test", 3);
    EXPECT_EQ(upstream.queries(), 1);

    // Fake addresses in the global outbound mode, unless always-real.
    m.setFakeIPForDNSRequest(true);
    QVEngineState::shared().setOutboundMode(2);
    auto fake = raw(dnstest::query("fake.example.test", 1, 0x0B0B));
    ASSERT_TRUE(fake);
    ASSERT_EQ(fake->answers.size(), 1u);
    EXPECT_EQ(fake->answers[0].data->rfind("198.18.", 0), 0u);
    EXPECT_EQ(fake->answers[0].ttl, 60);
    m.setAlwaysRealIPs({"*.real.test"});
    auto real = raw(dnstest::query("x.real.test", 1, 0x0C0C));
    ASSERT_TRUE(real);
    EXPECT_EQ(answerTexts(*real), List{"192.0.2.1"});
    m.setAlwaysRealIPs({});
    m.setFakeIPForDNSRequest(false);

    // Names under .local go to the system resolver alone.
    std::atomic<int> asked{0};
    QVDNSManager::_setSystemLookupForTesting(
        [&](const QVDNSQuestion& q, double, std::function<void(QVDNSSystemLookupResult)> done) {
            ++asked;
            QVDNSSystemLookupResult found;
            found.clientSet = found.started = found.resolved = found.hadAnyAddress = true;
            if (q.qname == "printer.local") found.addresses = {"192.0.2.55"};
            done(found);
        });
    const int before = upstream.queries();
    auto local = raw(dnstest::query("printer.local", 1, 0x0D0D));
    ASSERT_TRUE(local);
    EXPECT_EQ(answerTexts(*local), List{"192.0.2.55"});
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(upstream.queries(), before);
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, DNSScriptsAnswerOrForward) {
    dnstest::ScriptedUpstream chosen(
        [](const QVDNSBytes& q) { return dnstest::reply(q, 0, {"192.0.2.99"}); });
    dnstest::ScriptedUpstream configured(
        [](const QVDNSBytes& q) { return dnstest::reply(q, 0, {"192.0.2.1"}); });
    m.setDNSServer({configured.entry()});
    auto script = QVSJSScript::createWithName("dns", "type=dns, script-path=dns.js", 0);
    ASSERT_TRUE(script);
    QVSJSScriptManager::sharedInstance().addScript(script);
    QVSJSSetDNSScriptRunnerForTesting([&](const std::string& name, const std::string& domain,
                                          uint64_t* action, nlohmann::json* result) {
        if (name != "dns") return false;
        *action = 1;
        if (domain == "scripted.example.test")
            *result = {{"address", "2001:db8::1"}, {"addresses", {"192.0.2.5", 7}}, {"ttl", 90.2}};
        else if (domain == "forwarded.example.test")
            *result = {{"server", ""}, {"servers", {chosen.entry()}}};
        else
            *result = nlohmann::json::object();
        return true;
    });
    // The wrong family in "address" falls through to "addresses".
    auto scripted = lookup("scripted.example.test", 2);
    EXPECT_TRUE(scripted.local);
    EXPECT_EQ(scripted.addresses, List{"192.0.2.5"});
    flushCache();
    EXPECT_EQ(m.records().at("scripted.example.test").ttl, 90);
    EXPECT_EQ(m.records().at("scripted.example.test").dnsServer, "script");

    auto forwarded = lookup("forwarded.example.test");
    EXPECT_EQ(forwarded.addresses, List{"192.0.2.99"});
    EXPECT_EQ(chosen.queries(), 1);
    EXPECT_EQ(configured.queries(), 0);

    // A question type scripts do not take (MX) goes upstream unscripted.
    auto mx = raw(dnstest::query("forwarded.example.test", 15, 0x0E0E));
    ASSERT_TRUE(mx);
    EXPECT_EQ(configured.queries(), 1);
    EXPECT_TRUE(drained());
}

TEST_F(Resolver, PendingLookupBudgetAndNetworkChange) {
    // Without the heartbeat nothing times out or is retried meanwhile.
    QVTimerManager::sharedInstance().cancelTimer();
    dnstest::ScriptedUpstream dead([](const QVDNSBytes&) { return std::nullopt; });
    m.setDNSServer({dead.entry()});
    std::atomic<int> failures{0}, completions{0};
    for (uint64_t i = 0; i < QVDNSManager::maxLocalPendingRequests; ++i)
        m.queryIPsForDomain("p" + std::to_string(i) + ".example.test",
                            [&](bool ok, bool, List, QVDNSUsedAddressReporter) {
                                ++completions;
                                if (!ok) ++failures;
                            });
    EXPECT_EQ(m.pendingCounts().localRequests, QVDNSManager::maxLocalPendingRequests);
    auto refused = lookup("one-too-many.example.test");
    EXPECT_TRUE(refused.done);
    EXPECT_FALSE(refused.success);

    // A network change fails every pending lookup with the failure form.
    m.networkChanged();
    EXPECT_TRUE(dnstest::waitUntil(
        [&] { return completions.load() == int(QVDNSManager::maxLocalPendingRequests); }));
    EXPECT_EQ(failures.load(), int(QVDNSManager::maxLocalPendingRequests));
    EXPECT_TRUE(drained());
    QVTimerManager::sharedInstance().startTimer();
}

TEST_F(Resolver, UnansweredLookupIsRetriedAndFails) {
    dnstest::ScriptedUpstream dead([](const QVDNSBytes&) { return std::nullopt; });
    m.setDNSServer({dead.entry()});
    const auto start = Clock::now();
    auto result = lookup("silent.example.test", 1, 0, 20);
    EXPECT_TRUE(result.done);
    EXPECT_FALSE(result.success);
    // Asked at 0 s and again at about 2, 4 and 6 s; failed at about 8 s.
    EXPECT_EQ(dead.queries(), 4);
    EXPECT_GT(secondsSince(start), 6.0);
    EXPECT_TRUE(drained());
}

namespace {

// Stands in for the DNS-over-QUIC client that a later part of the engine
// provides: answers every query at once (or never), like a real client
// through the delegate with the TLS name it used.
struct FakeQUICClient : QVDNDServerProtocol {
    bool answer = true;
    std::atomic<int> sent{0}, cancelled{0}, networkChanges{0};
    std::atomic<bool> skipVerify{false};
    std::weak_ptr<QVDNDServerDelegate> delegate_;
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName) override {
        ++sent;
        if (!answer) return;
        auto d = delegate_.lock();
        auto reply = dnstest::reply(data, 0, {"192.0.2.44"});
        std::thread([d, reply, host, port, peerName, self = this] {
            d->service(self, reply, host, port, peerName);
        }).detach();
    }
    void expiredCheckWithTime(double) override {}
    void networkChanged() override { ++networkChanges; }
    std::shared_ptr<QVDNDServerDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QVDNDServerDelegate> d) override { delegate_ = std::move(d); }
    void setSkipCertVerify(bool flag) override { skipVerify = flag; }
    bool cancelRequestWithID(int64_t, const std::string&, int64_t, const std::string&,
                             const std::string&) override {
        ++cancelled;
        return true;
    }
};

}  // namespace

TEST_F(Resolver, EncryptedClientSeams) {
    auto quic = std::make_shared<FakeQUICClient>();
    quic->setDelegate(std::static_pointer_cast<QVDNDServerDelegate>(m.shared_from_this()));
    m.setQuicServer(quic);
    m.setDoQService({"192.0.2.53:853:dns.example"});
    EXPECT_EQ(lookup("quic.example.test").addresses, List{"192.0.2.44"});
    EXPECT_EQ(quic->sent.load(), 1);

    // A changed DoQ list already restarted the client once.
    EXPECT_EQ(quic->networkChanges.load(), 1);
    m.setEncryptedDNSSkipCertVerification(true);
    EXPECT_TRUE(quic->skipVerify.load());
    EXPECT_EQ(quic->networkChanges.load(), 1);
    m.setEncryptedDNSSkipCertVerification(false);  // back on: connections are dropped
    EXPECT_FALSE(quic->skipVerify.load());
    EXPECT_EQ(quic->networkChanges.load(), 2);

    // An attempt the client never answers is cancelled when it times out.
    quic->answer = false;
    auto silent = lookup("silent-quic.example.test");
    EXPECT_FALSE(silent.success);
    EXPECT_GE(quic->cancelled.load(), 1);
    EXPECT_TRUE(drained());

    // A DoH entry with "#h3" goes over HTTP/3; with nothing listening there
    // the question fails like one whose upstreams all failed.
    m.cleanAll();
    m.setDoHService(
        {"https://127.0.0.1:" + std::to_string(dnstest::freeDualPort()) + "/dns-query#h3"});
    auto reply = raw(dnstest::query("doh.example.test", 1, 0x1212));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 2);
    m.setQuicServer(nullptr);
}

TEST_F(Resolver, ClientSubnetOnUpstreamQueries) {
    const std::string subnet = m._ecsSubnetForCurrentNetwork();
    if (subnet.empty()) GTEST_SKIP() << "no IPv4 address outside 127/8 on this machine";
    std::mutex mutex;
    std::vector<std::string> seen;
    dnstest::ScriptedUpstream upstream([&](const QVDNSBytes& q) {
        auto message = QVDNSObject::initWithData(q);
        std::string found = "none";
        if (message)
            for (const auto& r : message->additionals)
                if (r.atype == QVDNSTypeOPT && r.rdata.size() == 12 && r.rdata[1] == 8)
                    found = std::to_string(r.rdata[8]) + "." + std::to_string(r.rdata[9]) + "." +
                            std::to_string(r.rdata[10]) + "." + std::to_string(r.rdata[11]);
        std::lock_guard lock(mutex);
        seen.push_back(found);
        return dnstest::reply(q, 0, {"192.0.2.1"});
    });
    m.setEcsEnabled(true);
    m.setDNSServer({upstream.entry()});
    EXPECT_TRUE(lookup("ecs.example.test").success);
    // A client's question keeps its own spelling in the reply.
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);
    auto reply = dnstest::ask(port, dnstest::query("MiXeD.example.test", 1, 0x3131));
    m.setEcsEnabled(false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(QVDNSObject::initWithData(*reply)->questions[0].qname, "MiXeD.example.test");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (List{subnet, subnet}));
}
