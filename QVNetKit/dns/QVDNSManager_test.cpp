// The resolver's own bookkeeping, driven directly on its queues with a
// pinned clock: upstream request IDs, attempts and their time-outs, the
// pending-lookup table, the network generation, host lines, the hosts file
// reader and DNS script results.

#include "QVDNSManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "DNSTestPeers.h"
#include "QVDNSClock.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSRecord.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVSystemNetwork.h"

namespace {

using List = std::vector<std::string>;

class DNSManager : public ::testing::Test {
protected:
    void SetUp() override {
        QVSystemNetwork::overrideDNSServersForTesting(List{});
        // The clock only moves forward from one test to the next: retired
        // request IDs stay busy for 10 s across a reset.
        static double nextStart = 100;
        t0 = nextStart;
        nextStart += 1000;
        qv_dns_set_time_for_testing(t0);
        m.cleanAll();
    }
    void TearDown() override {
        m.stopDNSServer();
        m.cleanAll();
        qv_dns_set_time_for_testing(-1);
        QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);
    }
    void onRedirectQueue(const std::function<void()>& block) { m.redirectQueue()->sync(block); }
    std::shared_ptr<QVLocalRedirect> redirectFor(const std::shared_ptr<QVDNSObject>& message,
                                                 const std::string& host = QVDNSNoReturnMark,
                                                 int64_t port = 1) {
        auto redirect =
            QVLocalRedirect::redirectWithHost(host, port, message->questions[0], message->id_);
        redirect->originalRequestData = message->toData();
        redirect->networkGeneration = m._currentNetworkGeneration();
        return redirect;
    }
    std::shared_ptr<QVHost> host(const std::string& line) {
        return QVLine::createWithString<QVHost>(line);
    }
    List lines(const std::shared_ptr<const QVDNSRulesSnapshot>& snapshot) {
        List out;
        for (const auto& line : snapshot->lines) out.push_back(line->domain);
        return out;
    }

    QVDNSManager& m = QVDNSManager::sharedInstance();
    double t0 = 0;
};

}  // namespace

TEST_F(DNSManager, UpstreamRequestIDs) {
    onRedirectQueue([&] {
        auto message = QVDNSObject::initWithDomain("id.example.test");
        auto redirect = redirectFor(message);
        ASSERT_TRUE(m._activateRedirect(redirect, message));
        const int64_t id = redirect->upstreamID;
        EXPECT_EQ(message->id_num(), id);  // the message goes out under the upstream ID
        EXPECT_TRUE(m._activateRedirect(redirect, message));  // already active: unchanged
        EXPECT_EQ(redirect->upstreamID, id);
        m._retireRedirect(redirect);
        EXPECT_FALSE(m._isRedirectActive(redirect));
        EXPECT_FALSE(m._activateRedirect(redirect, message));  // retired is not active again

        // IDs are drawn at random from 1 to 65535, never the one retired
        // just now: no run of successors an off-path forger could follow.
        std::set<int64_t> drawn;
        int64_t previous = -1;
        int successors = 0;
        for (int i = 0; i < 1000; ++i) {
            const int64_t next = m._allocateUpstreamRequestID();
            ASSERT_GE(next, 1);
            ASSERT_LE(next, 65535);
            ASSERT_NE(next, id);
            successors += next == previous + 1;
            previous = next;
            drawn.insert(next);
        }
        EXPECT_LE(successors, 3);
        EXPECT_GE(drawn.size(), 970u);

        // Every other ID retired 5 s later: at 9.9 s after the first
        // retirement nothing is free, at 10.1 s exactly that one ID is.
        qv_dns_set_time_for_testing(t0 + 5);
        for (int i = 0; i < 65534; ++i) {
            auto other = redirectFor(QVDNSObject::initWithDomain("id.example.test"));
            ASSERT_TRUE(m._activateRedirect(other, message));
            ASSERT_NE(other->upstreamID, id);
            m._retireRedirect(other);
        }
        qv_dns_set_time_for_testing(t0 + 9.9);
        EXPECT_EQ(m._allocateUpstreamRequestID(), -1);
        qv_dns_set_time_for_testing(t0 + 10.1);
        EXPECT_EQ(m._allocateUpstreamRequestID(), id);

        // A clock that started over (a new engine run) finds every
        // retirement over.
        qv_dns_set_time_for_testing(1);
        EXPECT_GE(m._allocateUpstreamRequestID(), 1);
    });
}

TEST_F(DNSManager, ExhaustedIDsAnswerServFail) {
    const uint16_t port = dnstest::freeDualPort();
    m.startServerWithLocalPort(port);
    ASSERT_EQ(m.localServerPort(), port);
    uint16_t clientPort = 0;
    int client = dnstest::boundLoopbackUDP(&clientPort);

    auto request = QVDNSObject::initWithData(dnstest::query("full.example.test", 1, 0x6161));
    onRedirectQueue([&] {
        // Every ID retired just now: none is free.
        for (int i = 0; i < 65535; ++i) {
            auto message = QVDNSObject::initWithDomain("busy.example.test");
            auto r = redirectFor(message);
            ASSERT_TRUE(m._activateRedirect(r, message));
            m._retireRedirect(r);
        }
        auto refused = redirectFor(request, "127.0.0.1", clientPort);
        EXPECT_FALSE(m._activateRedirect(refused, request));
        EXPECT_EQ(refused->upstreamID, -1);
    });
    pollfd p{client, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    QVDNSBytes reply(512);
    reply.resize(size_t(::recv(client, reply.data(), reply.size(), 0)));
    ::close(client);
    auto servfail = QVDNSObject::initWithData(reply);
    ASSERT_TRUE(servfail);
    EXPECT_EQ(servfail->id_num(), 0x6161);
    EXPECT_EQ(servfail->rcode, 2);
    ASSERT_EQ(servfail->questions.size(), 1u);
    EXPECT_EQ(servfail->questions[0].qname, "full.example.test");
}

TEST_F(DNSManager, AttemptsAndTheirTimeOuts) {
    auto pool = std::make_shared<QVDNSUpstreamConfigurationSnapshot>();
    for (int i = 0; i < 100; ++i) pool->dnsServers.push_back("192.0.2." + std::to_string(i));
    pool->doHServices = {"https://doh.example.test/dns-query"};
    pool->useSysLib = true;
    EXPECT_EQ(qv_dns_upstream_attempt_limit(pool, true, false, true, true), 64u + 1 + 1);
    EXPECT_EQ(qv_dns_upstream_attempt_limit(pool, true, false, false, true), 64u);
    EXPECT_EQ(qv_dns_upstream_attempt_limit(pool, false, false, true, false), 1u);
    EXPECT_EQ(qv_dns_upstream_attempt_limit(nullptr, true, true, true, true), 0u);

    auto message = QVDNSObject::initWithDomain("attempts.example.test");
    std::shared_ptr<QVLocalRedirect> redirect;
    onRedirectQueue([&] {
        redirect = redirectFor(message);
        redirect->upstreamAttemptLimit = 64;
        ASSERT_TRUE(m._activateRedirect(redirect, message));
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(m._claimUpstreamAttemptForSource(
                "[UDP] 192.0.2." + std::to_string(i) + ":53", redirect));
        EXPECT_FALSE(m._claimUpstreamAttemptForSource("[UDP] 192.0.2.64:53", redirect));
        EXPECT_FALSE(m._claimUpstreamAttemptForSource("[UDP] 192.0.2.0:53", redirect));
        EXPECT_TRUE(m._releaseUpstreamAttemptForSource("[UDP] 192.0.2.0:53", redirect));
        EXPECT_FALSE(m._releaseUpstreamAttemptForSource("[UDP] 192.0.2.0:53", redirect));
        m._trackTimeoutKey("key-1", "[UDP] 192.0.2.1:53", QVDNSTransportUDP, "192.0.2.1", 53, "",
                           redirect);
    });
    EXPECT_EQ(m.pendingCounts().upstreamAttempts, 63u);
    EXPECT_EQ(m.pendingCounts().timeoutEntries, 1u);
    // Started at t0: still pending 3.0 s later, timed out at 3.5 s.
    m._localDNSTimeCheck(t0 + 3.0);
    onRedirectQueue([] {});
    EXPECT_EQ(m.pendingCounts().timeoutEntries, 1u);
    m._localDNSTimeCheck(t0 + 3.5);
    onRedirectQueue([] {});
    EXPECT_EQ(m.pendingCounts().timeoutEntries, 0u);
    EXPECT_EQ(m.pendingCounts().upstreamAttempts, 62u);
    // A second failure report of the same attempt changes nothing.
    onRedirectQueue([&] { m._settleFailureForRedirect(redirect, "[UDP] 192.0.2.1:53", "key-1"); });
    EXPECT_EQ(m.pendingCounts().upstreamAttempts, 62u);
    onRedirectQueue([&] { m._retireRedirect(redirect); });
    auto counts = m.pendingCounts();
    EXPECT_EQ(counts.upstreamAttempts, 0u);
    EXPECT_EQ(counts.redirects, 0u);
    EXPECT_EQ(counts.redirectBytes, 0u);
}

TEST_F(DNSManager, PendingLookupTableAndGenerations) {
    const int64_t first = m.localRequestNum();
    EXPECT_EQ(m.localRequestNum(), first + 1);
    auto a = std::make_shared<QVLocalDNSRequest>();
    auto b = std::make_shared<QVLocalDNSRequest>();
    a->originalRequestDatas = {QVDNSBytes(30, 0)};
    b->originalRequestDatas = {QVDNSBytes(20, 0)};
    m._syncOnLocalBlockQueue([&] {
        EXPECT_TRUE(m._isOnLocalBlockQueue());
        EXPECT_TRUE(m._storeLocalDNSRequest(a, "K:1"));
        EXPECT_FALSE(m._storeLocalDNSRequest(a, "K:2"));  // already holds a share
        EXPECT_FALSE(m._storeLocalDNSRequest(b, "K:1"));  // key taken
        EXPECT_FALSE(m._storeLocalDNSRequest(b, ""));
        EXPECT_TRUE(m._storeLocalDNSRequest(b, "K:3"));
        EXPECT_FALSE(m._moveLocalDNSRequest(a, "K:1", "K:3"));  // another request there
        EXPECT_TRUE(m._moveLocalDNSRequest(a, "K:1", "K:4"));
        EXPECT_FALSE(m._removeLocalDNSRequest(b, "K:4"));  // a different request under that key
        EXPECT_TRUE(m._removeLocalDNSRequest(a, "K:4"));
        EXPECT_FALSE(m._removeLocalDNSRequest(a, "K:4"));
    });
    EXPECT_FALSE(m._isOnLocalBlockQueue());
    auto counts = m.pendingCounts();
    EXPECT_EQ(counts.localRequests, 1u);
    EXPECT_EQ(counts.localBytes, 20u);

    // The 4097th pending lookup is refused.
    m._syncOnLocalBlockQueue([&] {
        for (uint64_t i = 1; i < QVDNSManager::maxLocalPendingRequests; ++i) {
            auto r = std::make_shared<QVLocalDNSRequest>();
            ASSERT_TRUE(m._storeLocalDNSRequest(r, "F:" + std::to_string(i)));
        }
        EXPECT_FALSE(m._storeLocalDNSRequest(std::make_shared<QVLocalDNSRequest>(), "F:0"));
    });
    m.cleanAll();
    EXPECT_EQ(m.pendingCounts().localRequests, 0u);

    const uint64_t generation = m._currentNetworkGeneration();
    EXPECT_TRUE(m._isNetworkGenerationAdmitted(generation));
    m._beginDNSStateReset();
    EXPECT_FALSE(m._isNetworkGenerationAdmitted(m._currentNetworkGeneration()));
    m._endDNSStateReset();
    EXPECT_FALSE(m._isNetworkGenerationAdmitted(generation));
    EXPECT_TRUE(m._isNetworkGenerationAdmitted(m._currentNetworkGeneration()));
}

// A hosts file says "address name...": only an address literal and a plain
// host name make a line. Text that means something else in a profile's host
// lines (a DNS server, a wildcard, a comment, another name) maps nothing.
TEST(DNSHostsFileText, OnlyAddressesForPlainNamesMap) {
    const struct {
        const char* text;
        List expected;
    } cases[] = {
        {"192.0.2.1 a.example\n", {"a.example=192.0.2.1"}},
        {"2001:db8::1\tv6.example\n", {"v6.example=2001:db8::1"}},
        {"192.0.2.2 under_score-name.example\n", {"under_score-name.example=192.0.2.2"}},
        {"server:192.0.2.53 victim.example\n", {}},
        {"192.0.2.3 *.wild.example\n", {}},
        {";192.0.2.4 a.example\n", {}},
        {"other.example a.example\n", {}},
        {"192.0.2.5 a.example,b.example\n", {}},
        {"192.0.2.6 a=b.example\n", {}},
        {"300.1.1.1 bad.example\n", {}},
        {"192.0.2.7 \"quoted.example\"\n", {}},
    };
    for (const auto& c : cases) {
        List got;
        for (const auto& line : qv_dns_hosts_from_text(c.text))
            got.push_back(line->domain + "=" + qv::detail::joined(line->addresses, ","));
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST_F(DNSManager, HostsFileReader) {
    sockettest::TempDir dir;
    const std::string path = dir.file("hosts");
    std::ofstream(path) << "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n::1 "
                           "localhost\n\n   \n  # comment\n\tstarts-with-tab 192.0.2.9\n"
                           "192.0.2.1 a.example b.example #trailing\n";
    m.setReadSystemHosts(false);
    m.setHostsFilePath(path);
    m.setReadSystemHosts(true);
    auto local = m.localHosts();
    ASSERT_TRUE(local);
    List names;
    for (const auto& line : *local)
        names.push_back(line->domain + "=" + qv::detail::joined(line->addresses, ","));
    // Only the last name of a line counts; a line that starts with a tab has
    // an empty address piece and maps nothing.
    EXPECT_EQ(names, (List{"localhost=127.0.0.1", "broadcasthost=255.255.255.255", "localhost=::1",
                           "b.example=192.0.2.1"}));

    // The same switch value does not read the file again.
    std::ofstream(path) << "192.0.2.2 other.example\n";
    m.setReadSystemHosts(true);
    EXPECT_EQ(m.localHosts()->size(), 4u);
    // An unreadable file keeps the lines read before, and so does one past
    // the 32 MiB bound.
    m.setHostsFilePath(dir.file("missing"));
    m._importDNSFromHostFile();
    EXPECT_EQ(m.localHosts()->size(), 4u);
    const std::string large = dir.file("large");
    std::ofstream(large) << "192.0.2.3 first.example\n";
    std::filesystem::resize_file(large, 32 * 1024 * 1024 + 1);
    m.setHostsFilePath(large);
    m._importDNSFromHostFile();
    EXPECT_EQ(m.localHosts()->size(), 4u);
    // A file longer than one read is read whole.
    std::ofstream(path) << std::string(200 * 1024, '#') << "\n192.0.2.4 far.example\n";
    m.setHostsFilePath(path);
    m._importDNSFromHostFile();
    ASSERT_EQ(m.localHosts()->size(), 1u);
    EXPECT_EQ(m.localHosts()->front()->domain, "far.example");
    m.setReadSystemHosts(false);
    EXPECT_FALSE(m.localHosts());
    m.setHostsFilePath("/etc/hosts");
}

TEST_F(DNSManager, HostLines) {
    dnstest::ScriptedUpstream upstream(
        [](const QVDNSBytes& q) { return dnstest::reply(q, 0, {"192.0.2.8"}); });
    m.setDNSServer({upstream.entry()});
    m.setReadSystemHosts(false);
    auto server = host("srv.example = server:192.0.2.53");
    auto fixed = host("fixed.example = 192.0.2.1");
    auto wild = host("*.wild.example = 192.0.2.2");
    auto alias = host("alias.example = target.example");
    ASSERT_TRUE(server && fixed && wild && alias);
    m.addHosts({server, fixed, wild});
    m.addHost(alias);  // looks its target up in the background
    ASSERT_TRUE(dnstest::waitUntil([&] { return upstream.queries() == 1; }));
    m.rulesQueue()->barrierSync([] {});
    // Static lines come first in the snapshot, each group in list order.
    EXPECT_EQ(lines(m.rules()),
              (List{"fixed.example", "*.wild.example", "alias.example", "srv.example"}));
    EXPECT_TRUE(m._hostsMapDomain("fixed.example"));
    EXPECT_TRUE(m._hostsMapDomain("a.wild.example"));
    EXPECT_FALSE(m._hostsMapDomain("srv.example"));
    EXPECT_EQ(m._mappingOfOtherFamilyForQuestion("fixed.example", 28), fixed);
    EXPECT_FALSE(m._mappingOfOtherFamilyForQuestion("fixed.example", 1));

    // A line equal in content is not the same line.
    m.removeHosts({host("fixed.example = 192.0.2.1")});
    EXPECT_EQ(m.hosts().size(), 4u);
    m.removeHostForDomain("x.wild.example");  // removes the wildcard line
    EXPECT_EQ(m.hosts().size(), 3u);
    m.removeHosts({server});
    EXPECT_EQ(m.hosts(), (std::vector<std::shared_ptr<QVHost>>{fixed, alias}));
    m.removeAllHost();
    EXPECT_TRUE(m.hosts().empty());

    // A static line drops the cached answer it shadows; a server line does not.
    m._cacheRecordWithDomain("cached.example", {"192.0.2.9"}, 60, "x", false);
    m._cacheRecordWithDomain("other.example", {"192.0.2.10"}, 60, "x", false);
    m.recordQueue()->barrierSync([] {});
    m.addHosts({host("other.example = server:192.0.2.53"), host("*.example = 192.0.2.11")});
    m.recordQueue()->barrierSync([] {});
    auto records = m.records();
    EXPECT_FALSE(records.count("cached.example"));
    EXPECT_FALSE(records.count("other.example"));  // the wildcard line maps it
    EXPECT_FALSE(m.domainForIP("192.0.2.9"));
}

TEST_F(DNSManager, ScriptResults) {
    auto a = QVDNSQuestion::initWithDomain("s.example", false);
    auto aaaa = QVDNSQuestion::initWithDomain("s.example", true);
    auto https = QVDNSQuestion::initWithDomain("s.example", uint64_t{4});
    const nlohmann::json result = {{"address", "192.0.2.1"},
                                   {"addresses", {"2001:db8::1", 7}},
                                   {"server", ""},
                                   {"servers", {"192.0.2.53"}}};
    std::optional<List> servers;
    EXPECT_EQ(m._scriptAnswerForQuestion(a, 1, result, &servers), List{"192.0.2.1"});
    EXPECT_EQ(servers, List{"192.0.2.53"});
    EXPECT_EQ(m._scriptAnswerForQuestion(aaaa, 1, result, nullptr), List{"2001:db8::1"});
    EXPECT_EQ(m._scriptAnswerForQuestion(https, 1, result, nullptr),
              (List{"192.0.2.1", "2001:db8::1"}));
    for (uint64_t action : {uint64_t{0}, uint64_t{2}}) {
        EXPECT_TRUE(m._scriptAnswerForQuestion(a, action, result, &servers).empty());
        EXPECT_FALSE(servers);
    }
    auto notRun = std::make_shared<QVDNSScriptOutcome>();
    notRun->action = 1;
    notRun->result = result;
    EXPECT_TRUE(m._scriptAnswerForQuestion(a, notRun, &servers).empty());
    // MX questions never run a script.
    auto mx = a;
    mx.qtype = 15;
    EXPECT_FALSE(m._scriptOutcomeForQuestion(mx, nullptr, nullptr));
}

TEST_F(DNSManager, EncryptedServiceAddresses) {
    struct Case {
        const char* service;
        std::string host;
        int64_t port;
        std::string peer;
    };
    const std::vector<Case> cases = {
        {"192.0.2.53:853:dns.example", "192.0.2.53", 853, "dns.example"},
        {"192.0.2.53:dns.example", "192.0.2.53", 853, "dns.example"},
        {"192.0.2.53:0", "192.0.2.53", 853, ""},      // logged as malformed
        {"192.0.2.53:70000", "192.0.2.53", 853, ""},  // logged as malformed
        {"[2001:db8::53]:8853", "2001:db8::53", 8853, ""},
        {"2001:db8::53", "2001:db8::53", 853, ""},
        {"[2001:db8::53]x", "2001:db8::53", 853, ""},
        {"[2001:db8::53]:853:dns.example:x", "2001:db8::53", 853, ""},
        {"a:1:b:c", "a:1:b:c", 853, ""},
        {" dns.example:5353 ", "dns.example", 5353, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        std::string host, peer;
        int64_t port = 0;
        QVDNSManager::_parseDoQService(c.service, 853, &host, &port, &peer);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(peer, c.peer);
    }
    EXPECT_EQ(qv_dns_upstream_source_label(QVDNSTransportStream, "192.0.2.53", 853, "DNS.example"),
              "[DoT] 192.0.2.53:853 peer=dns.example");
    EXPECT_EQ(qv_dns_source_with_route(
                  qv_dns_upstream_source_label(QVDNSTransportStream, "192.0.2.9", 53, ""), "tcp"),
              "[DoT] 192.0.2.9:53 peer=192.0.2.9 via=tcp");
    EXPECT_EQ(qv_dns_upstream_source_label(QVDNSTransportUDP, "2001:DB8:0::1", 53, ""),
              "[UDP] 2001:db8::1:53");
    EXPECT_EQ(qv_dns_upstream_source_label(9, "h", 1, ""), "[Unknown] h:1");
}

TEST_F(DNSManager, LocalServerLifecycle) {
    // A port another program holds: about 20 attempts, then no server.
    uint16_t taken = 0;
    int holder = dnstest::boundLoopbackUDP(&taken);
    const auto start = std::chrono::steady_clock::now();
    m.startServerWithLocalPort(taken);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(m.localServerPort(), 0);
    ::close(holder);

    const uint16_t port = dnstest::freeDualPort();
    m.startServerWithLocalPort(port);
    EXPECT_EQ(m.localServerPort(), port);
    m.startServerWithLocalPort(port);  // already running there: kept
    EXPECT_EQ(m.localServerPort(), port);
    // Only this machine may ask: the port stays free on every other address.
    if (auto outside = dnstest::nonLoopbackIPv4()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr = *outside;
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        ::close(probe);
    }
    // Answers from a host line, the server being the only way in.
    m.addHost(QVLine::createWithString<QVHost>("served.example = 192.0.2.77"));
    m.rulesQueue()->barrierSync([] {});
    auto reply = dnstest::ask(port, dnstest::query("served.example", 1, 0x2424));
    ASSERT_TRUE(reply);
    EXPECT_EQ(QVDNSObject::initWithData(*reply)->answers.at(0).data, "192.0.2.77");
    // Unparsable datagrams get no reply.
    EXPECT_FALSE(dnstest::ask(port, QVDNSBytes{1, 2, 3}, 300));
    m.stopDNSServer();
    EXPECT_EQ(m.localServerPort(), 0);
    m.stopDNSServer();  // stopping a stopped server is harmless
}
