// The resolver's encrypted and special upstreams against real peers on
// loopback: dnsdist (DNS over TLS and HTTPS) in front of dnsmasq, the system
// resolver library (scripted, or asked for address literals only), and ECH
// configurations served in HTTPS records by dnsmasq. DNS through a SOCKS5
// policy is tested with the adapters.

#include <atomic>
#include <thread>

#include "DNSUpstreamFixture.h"
#include "QVDNSTLSServer.h"
#include "QVECHConfigList.h"
#include "QVUtils.h"

using namespace dnstest;

// ---- DNS over TLS and HTTPS --------------------------------------------------------------------

TEST_F(Upstreams, DoTAndDoHAnswerThroughTheResolverAndTheLocalServer) {
    EncryptedPeers peers;
    ASSERT_TRUE(peers.ready());
    const uint16_t port = startLocalServer();
    ASSERT_NE(port, 0);
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "DoT" : "DoH");
        m.cleanAll();
        if (tls)
            m.setDoTService({peers.dot()});
        else
            m.setDoHService({peers.dnsdist.dohURL()});
        const int before = peers.dnsmasq.queriesFor("tls.veyra.test");
        auto found = lookup("tls.veyra.test");
        EXPECT_TRUE(found.success);
        EXPECT_EQ(found.addresses, List{"127.0.0.31"});
        // A client of the local server gets the same answer, from the cache.
        auto reply = ask(port, query("tls.veyra.test", 1, 0x5151));
        ASSERT_TRUE(reply);
        auto message = QVDNSObject::initWithData(*reply);
        ASSERT_TRUE(message);
        EXPECT_EQ(answerTexts(*message), List{"127.0.0.31"});
        EXPECT_EQ(peers.dnsmasq.queriesFor("tls.veyra.test") - before, 1);
        // A name dnsmasq does not know is its NXDOMAIN, passed on.
        auto missing = ask(port, query("nothing.veyra.test", 1, 0x5252));
        ASSERT_TRUE(missing);
        EXPECT_EQ(QVDNSObject::initWithData(*missing)->rcode, 3);
    }
    EXPECT_TRUE(drained());
}

TEST_F(Upstreams, QuestionsArePipelinedOverOneTLSConnection) {
    EncryptedPeers peers;
    ASSERT_TRUE(peers.ready());
    m.setDoTService({peers.dot("LocalHost")});
    // The connection is up first: on a loaded machine a handshake may
    // outlive the queries queued behind it, which then go on a new one.
    ASSERT_TRUE(lookup("warm.many.veyra.test").success);
    const auto before = m.tlsServer()->counts().connectionsOpened;
    constexpr int kQuestions = 40;
    std::vector<std::future<Lookup>> answers;
    for (int i = 0; i < kQuestions; ++i)
        answers.push_back(std::async(std::launch::async, [i] {
            return lookup("n" + std::to_string(i) + ".many.veyra.test");
        }));
    for (auto& answer : answers) {
        auto found = answer.get();
        EXPECT_TRUE(found.success);
        EXPECT_EQ(found.addresses, List{"127.0.0.32"});
    }
    // None new, or one when dnsdist closed the idle connection in between.
    EXPECT_LE(m.tlsServer()->counts().connectionsOpened - before, 1u);
    EXPECT_TRUE(drained());
}

TEST_F(Upstreams, AWrongCertificateNameFailsAndAStalledServerTimesOut) {
    EncryptedPeers peers;
    ASSERT_TRUE(peers.ready());
    // The certificate names localhost and 127.0.0.1 only: nothing is sent,
    // and the question fails once its attempt times out.
    m.setDoTService({peers.dot("wrong.veyra.test")});
    auto start = Clock::now();
    auto refused = lookup("tls.veyra.test", 1, 0, 30);
    EXPECT_TRUE(refused.done);
    EXPECT_FALSE(refused.success);
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_EQ(peers.dnsmasq.queriesFor("tls.veyra.test"), 0);
    // Unless the entry skips verification.
    m.setDoTService({peers.dot("wrong.veyra.test") + "#skip-cert-verify=true"});
    EXPECT_EQ(lookup("tls.veyra.test").addresses, List{"127.0.0.31"});

    // A server that takes the connection and never answers, over TLS and
    // over HTTPS.
    sockettest::TCPServer silent([](int fd) {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    const std::string address = "127.0.0.1:" + std::to_string(silent.port());
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "DoT" : "DoH");
        m.cleanAll();
        if (tls)
            m.setDoTService({address});
        else
            m.setDoHService({"https://" + address + "/dns-query"});
        start = Clock::now();
        auto stalled = lookup("stall.veyra.test", 1, 0, 30);
        EXPECT_TRUE(stalled.done);
        EXPECT_FALSE(stalled.success);
        EXPECT_LT(secondsSince(start), 20.0);
        EXPECT_TRUE(drained());
    }
}

// ---- The system resolver library ---------------------------------------------------------------

TEST_F(Upstreams, SystemLookupsAnswerAndBackOff) {
    // Each name's outcome: addresses, only the other family, or nothing.
    std::atomic<int> asked{0};
    QVDNSManager::_setSystemLookupForTesting(
        [&](const QVDNSQuestion& q, double, std::function<void(QVDNSSystemLookupResult)> done) {
            ++asked;
            QVDNSSystemLookupResult r;
            r.clientSet = r.started = true;
            if (q.qname.rfind("ok", 0) == 0) {
                r.resolved = r.hadAnyAddress = true;
                r.addresses = {"192.0.2.71"};
            } else if (q.qname.rfind("v6only", 0) == 0) {
                r.resolved = r.hadAnyAddress = true;
            } else {
                r.error = {QVDNSStreamErrorDomainNetDB, -2};
            }
            done(r);
        });
    // A slower server beside it answers while the system is not asked.
    ScriptedUpstream server([](const QVDNSBytes& q) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return reply(q, 0, {"192.0.2.99"});
    });
    m.setDNSServer({"syslib", server.entry()});
    EXPECT_EQ(lookup("ok1.sys.test").addresses, List{"192.0.2.71"});
    // Another family only is not counted.
    lookup("v6only.sys.test");
    EXPECT_EQ(m.syslibConsecutiveFailures(), 0);
    // Three counted failures open a back-off window...
    for (int i = 0; i < 3; ++i) lookup("missing" + std::to_string(i) + ".sys.test");
    EXPECT_EQ(m.syslibConsecutiveFailures(), 3);
    const double until = m.syslibBackoffUntil();
    EXPECT_GT(until, 0);
    // ...in which the system is not asked, whatever the name.
    const int before = asked.load();
    EXPECT_EQ(lookup("ok2.sys.test").addresses, List{"192.0.2.99"});
    EXPECT_EQ(asked.load(), before);
    // HTTPS questions never go there.
    EXPECT_FALSE(m._querySystemDNSWithHost(
        "", 0, QVDNSQuestion::initWithDomain("x.test", uint64_t(QVDNSRecordTypeHTTPS)),
        QVDNSObject::initWithDomain("x.test")));
    // A network change ends the window; an answer resets the count.
    m.networkChanged();
    EXPECT_EQ(m.syslibBackoffUntil(), 0);
    EXPECT_EQ(lookup("ok3.sys.test").addresses, List{"192.0.2.71"});
    EXPECT_EQ(m.syslibConsecutiveFailures(), 0);

    // Counting rule.
    QVDNSSystemLookupResult r;
    EXPECT_TRUE(QVDNSManager::_shouldCountSyslibLookupForBackoff(r));  // never started
    r.started = r.resolved = r.hadAnyAddress = true;
    EXPECT_FALSE(QVDNSManager::_shouldCountSyslibLookupForBackoff(r));
    r.timedOut = true;
    EXPECT_TRUE(QVDNSManager::_shouldCountSyslibLookupForBackoff(r));
}

TEST_F(Upstreams, TheSystemLibraryResolvesAddressLiteralsWithoutBlocking) {
    // Address literals never reach the machine's resolver.
    QVDNSManager::_setSystemLookupForTesting(nullptr);
    auto ask = [&](const std::string& name, int64_t qtype) {
        auto promise = std::make_shared<std::promise<QVDNSSystemLookupResult>>();
        auto future = promise->get_future();
        QVDNSQuestion question;
        question.qname = name;
        question.qtype = qtype;
        m._systemDNSLookupForQuestion(question, 3.0, [promise](QVDNSSystemLookupResult r) {
            promise->set_value(std::move(r));
        });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    };
    auto v4 = ask("127.0.0.5", 1);
    EXPECT_TRUE(v4.clientSet && v4.started && v4.resolved && !v4.timedOut);
    EXPECT_EQ(v4.addresses, List{"127.0.0.5"});
    auto other = ask("127.0.0.5", 28);
    EXPECT_TRUE(other.hadAnyAddress);
    EXPECT_TRUE(other.addresses.empty());
    EXPECT_FALSE(QVDNSManager::_shouldCountSyslibLookupForBackoff(other));
    auto v6 = ask("::1", 28);
    EXPECT_EQ(v6.addresses, List{"::1"});
    auto empty = ask("", 1);
    EXPECT_FALSE(empty.started);
}

// ---- ECH configurations ------------------------------------------------------------------------

namespace {

QVDNSBytes u16(size_t n) { return {uint8_t(n >> 8), uint8_t(n)}; }
void append(QVDNSBytes& to, const QVDNSBytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// One ECHConfig: X25519 key of `keyLength` bytes, HKDF-SHA256/AES-128-GCM
// unless other suites are given.
QVDNSBytes echConfig(uint16_t version = 0xfe0d, size_t keyLength = 32,
                     const std::string& publicName = "ech.veyra.test",
                     const QVDNSBytes& extensions = {}, uint16_t kem = 0x0020,
                     const QVDNSBytes& suites = {0, 1, 0, 1}) {
    QVDNSBytes contents{0x2a};
    append(contents, u16(kem));
    append(contents, u16(keyLength));
    contents.insert(contents.end(), keyLength, 0x11);
    append(contents, u16(suites.size()));
    append(contents, suites);
    contents.push_back(0);
    contents.push_back(uint8_t(publicName.size()));
    contents.insert(contents.end(), publicName.begin(), publicName.end());
    append(contents, u16(extensions.size()));
    append(contents, extensions);
    QVDNSBytes config = u16(version);
    append(config, u16(contents.size()));
    append(config, contents);
    return config;
}

QVDNSBytes echList(const std::vector<QVDNSBytes>& configs) {
    QVDNSBytes body;
    for (const auto& c : configs) append(body, c);
    QVDNSBytes list = u16(body.size());
    append(list, body);
    return list;
}

// HTTPS record RDATA for dnsmasq's dns-rr: priority 1, target ".", alpn h2,
// ech.
std::string httpsRecordHex(const QVDNSBytes& ech) {
    QVDNSBytes rdata{0, 1, 0, 0, 1, 0, 3, 2, 'h', '2', 0, 5};
    append(rdata, u16(ech.size()));
    append(rdata, ech);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : rdata) hex += {digits[b >> 4], digits[b & 15]};
    return hex;
}

}  // namespace

TEST(QVECHConfigList, ListsAreCheckedBeforeUse) {
    const auto good = echConfig();
    auto usable = qv_ech_check_config_list(echList({good}));
    ASSERT_TRUE(usable);
    ASSERT_EQ(usable->size(), 1u);
    EXPECT_EQ((*usable)[0].configId(), 0x2a);
    EXPECT_EQ((*usable)[0].kemId(), 0x20);
    EXPECT_EQ((*usable)[0].publicName(), "ech.veyra.test");
    EXPECT_EQ((*usable)[0].cipherSuites(), (std::vector<QVECHCipherSuite>{{1, 1}}));
    // Entries a client must ignore or cannot use are skipped beside a
    // usable one.
    const auto other = echConfig(0xfe0a);
    const QVDNSBytes twoSuites{0, 1, 0, 2, 0, 1, 0, 3};
    const auto mandatory = echConfig(0xfe0d, 32, "ech.veyra.test", {0x80, 0x01, 0, 0});
    const auto mandatorySecond =
        echConfig(0xfe0d, 32, "ech.veyra.test", {0, 1, 0, 0, 0x80, 0x01, 0, 0});
    const auto mandatoryTwoSuites =
        echConfig(0xfe0d, 32, "ech.veyra.test", {0x80, 0x01, 0, 1, 7}, 0x0020, twoSuites);
    const auto address = echConfig(0xfe0d, 32, "192.0.2.1");
    const auto underscore = echConfig(0xfe0d, 32, "ech_veyra.test");
    const auto unknownKEM = echConfig(0xfe0d, 32, "ech.veyra.test", {}, 0x0099);
    const auto shortKey = echConfig(0xfe0d, 31);
    EXPECT_EQ(
        qv_ech_check_config_list(echList({other, mandatory, mandatorySecond, mandatoryTwoSuites,
                                          address, underscore, unknownKEM, shortKey, good}))
            ->size(),
        1u);
    // Extensions a client may ignore, and bytes after them, leave an entry
    // usable.
    auto padded = echConfig(0xfe0d, 32, "ech.veyra.test", {0x00, 0x01, 0, 1, 7}, 0x0020, twoSuites);
    padded.push_back(0);
    padded[3] = uint8_t(padded[3] + 1);
    auto kept = qv_ech_check_config_list(echList({padded}));
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)[0].cipherSuites(), (std::vector<QVECHCipherSuite>{{1, 2}, {1, 3}}));

    auto trailing = echList({good});
    trailing.push_back(0);
    const auto shortList = echList({good, {0xfe, 0x0d, 0x00}});
    auto badContents = good;
    badContents[3] = uint8_t(badContents[3] + 1);
    struct Case {
        const char* what;
        QVDNSBytes list;
        const char* reason;
    } cases[] = {
        {"empty", {}, "the list length does not match its bytes"},
        {"empty list", {0, 0}, "the list length does not match its bytes"},
        {"trailing byte", trailing, "the list length does not match its bytes"},
        {"config past the end", shortList, "truncated contents length"},
        {"contents past their length", echList({badContents}), "truncated contents"},
        {"odd cipher suites", echList({echConfig(0xfe0d, 32, "a.test", {}, 0x20, {0, 1, 0})}),
         "truncated cipher suite"},
        {"wrong key length", echList({shortKey}),
         "the list holds no configuration this client can use"},
        {"empty key", echList({echConfig(0xfe0d, 0)}),
         "the list holds no configuration this client can use"},
        {"broken extensions", echList({echConfig(0xfe0d, 32, "ech.veyra.test", {0, 1, 0, 9})}),
         "a configuration's extensions do not fit their length"},
        {"broken extensions after two suites",
         echList({good, echConfig(0xfe0d, 32, "e.test", {0, 1, 0, 2, 7}, 0x20, twoSuites)}),
         "a configuration's extensions do not fit their length"},
        {"nothing usable", echList({other, mandatory}),
         "the list holds no configuration this client can use"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(qv_ech_check_config_list(c.list, &why)) << c.what;
        EXPECT_EQ(why, c.reason) << c.what;
    }
    std::string why;
    EXPECT_FALSE(qv_ech_check_config_list_base64("not base64!", &why));
    EXPECT_EQ(why, "the list is not base64");
    EXPECT_TRUE(qv_ech_check_config_list_base64(QVUtils::base64EncodeData(echList({good}))));
}

TEST_F(Upstreams, ECHConfigsAreFetchedOverDoHCheckedAndCached) {
    const auto good = echList({echConfig()});
    auto broken = echList({echConfig(0xfe0d, 31)});
    EncryptedPeers peers({"dns-rr=ech.veyra.test,65," + httpsRecordHex(good),
                          "dns-rr=broken.veyra.test,65," + httpsRecordHex(broken)});
    ASSERT_TRUE(peers.ready());
    m.setDoHService({peers.dnsdist.dohURL()});
    double now = 1000;
    QVDNSManager::_setECHClockForTesting([&now] { return now; });
    auto fetch = [&](const std::string& name) {
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = promise->get_future();
        m.queryECHConfigForDomain(name, [promise](std::optional<std::string> ech) {
            promise->set_value(std::move(ech));
        });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        return future.get();
    };

    EXPECT_EQ(fetch("ECH.veyra.test"), QVUtils::base64EncodeData(good));
    EXPECT_EQ(fetch("ech.veyra.test"), QVUtils::base64EncodeData(good));
    EXPECT_EQ(peers.dnsmasq.queriesFor("ech.veyra.test"), 1);
    // An entry lives for the record's TTL, at most 300 seconds.
    now += 301;
    EXPECT_FALSE(m._cachedECHConfigForDomain("ech.veyra.test"));
    EXPECT_TRUE(fetch("ech.veyra.test"));
    EXPECT_EQ(peers.dnsmasq.queriesFor("ech.veyra.test"), 2);

    // A malformed list is refused and never cached; a name without the
    // record has none.
    EXPECT_FALSE(fetch("broken.veyra.test"));
    EXPECT_FALSE(m._cachedECHConfigForDomain("broken.veyra.test"));
    EXPECT_FALSE(fetch("tls.veyra.test"));
    QVDNSManager::_setECHClockForTesting(nullptr);
}
