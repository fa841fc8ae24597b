// The resolver's upstreams reached through a SOCKS5 policy: danted carries
// DNS over TCP, TLS and HTTPS to dnsdist and dnsmasq on loopback, and
// datagrams to dnsmasq over its UDP relay.

#include <atomic>
#include <condition_variable>
#include <thread>

#include "DNSUpstreamFixture.h"
#include "QVSocks5AdapterFactory.h"
#include "UpstreamTestPeers.h"

using namespace dnstest;

namespace {

class DNSOverPolicy : public Upstreams {
protected:
    // A SOCKS5 policy of that name to 127.0.0.1:port.
    std::shared_ptr<QVAdapterFactory> registerSocks(const std::string& name, uint16_t port) {
        auto factory = QVSocks5AdapterFactory::initHost("127.0.0.1", port);
        factory->name = name;
        EXPECT_TRUE(registry->registerFactory(name, factory));
        return factory;
    }
};

}  // namespace

TEST_F(DNSOverPolicy, DNSOverANamedSocksPolicyReachesDnsmasqOverTCPAndTLS) {
    EncryptedPeers peers;
    ASSERT_TRUE(peers.ready());
    upstreamtest::DantePeer dante(false);
    ASSERT_TRUE(dante.ready()) << dante.log();
    registerSocks("Office SOCKS", dante.port());
    registerSocks("Dead SOCKS", sockettest::freePort());

    // Plain DNS with "#proxy" goes over TCP through the policy.
    m.setDNSServer({peers.dnsmasq.entry() + "#proxy=Office%20SOCKS"});
    EXPECT_EQ(lookup("tls.veyra.test").addresses, List{"127.0.0.31"});
    EXPECT_EQ(peers.dnsmasq.queriesFor("tls.veyra.test"), 1);
    // DNS over TLS through it, with the route in the endpoint.
    m.cleanAll();
    m.setDoTService({peers.dot() + "#proxy=Office SOCKS"});
    EXPECT_EQ(lookup("a.many.veyra.test").addresses, List{"127.0.0.32"});
    // DNS over HTTPS through it.
    m.cleanAll();
    m.setDoHService({peers.dnsdist.dohURL() + "#proxy=Office SOCKS"});
    EXPECT_EQ(lookup("b.many.veyra.test").addresses, List{"127.0.0.32"});

    // A policy that cannot connect is never replaced by a direct query, and
    // an unknown policy name sends nothing at all.
    for (const char* option : {"#proxy=Dead SOCKS", "#proxy=Nobody"}) {
        SCOPED_TRACE(option);
        m.cleanAll();
        m.setDNSServer({peers.dnsmasq.entry() + std::string(option)});
        EXPECT_FALSE(lookup("c.many.veyra.test", 1, 0, 30).success);
        EXPECT_EQ(peers.dnsmasq.queriesFor("c.many.veyra.test"), 0);
    }
    // A policy server's own name is never asked through a policy.
    registry->addPolicyServerHost("Socks.veyra.test");
    m.cleanAll();
    m.setDNSServer({peers.dnsmasq.entry() + "#proxy=Office SOCKS"});
    EXPECT_FALSE(lookup("socks.veyra.test", 1, 0, 30).success);
    EXPECT_EQ(peers.dnsmasq.queriesFor("socks.veyra.test"), 0);
    EXPECT_TRUE(drained());
}

namespace {

// Collects the datagrams a socket delivers.
class DatagramInbox : public QVUDPSocketDelegate {
public:
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol*, std::vector<uint8_t> data,
                                    const std::string& host, int64_t port) override {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(data));
        from_ = host + ":" + std::to_string(port);
        changed_.notify_all();
    }
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol*, int64_t,
                                           const std::optional<QVError>&) override {
        ++notSent;
    }
    std::optional<std::vector<uint8_t>> next(std::string* from) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !received_.empty(); }))
            return std::nullopt;
        auto data = std::move(received_.front());
        received_.erase(received_.begin());
        *from = from_;
        return data;
    }
    std::atomic<int> notSent{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<uint8_t>> received_;
    std::string from_;
};

}  // namespace

TEST_F(DNSOverPolicy, DatagramsThroughASocksPolicyReachDnsmasqOverItsUDPRelay) {
    Dnsmasq dnsmasq(kUpstreamNames);
    ASSERT_TRUE(dnsmasq.ready());
    upstreamtest::DantePeer dante(false);
    ASSERT_TRUE(dante.ready()) << dante.log();
    auto socks = registerSocks("UDP SOCKS", dante.port());
    ASSERT_TRUE(qv_dns_factory_relays_udp(socks));

    auto inbox = std::make_shared<DatagramInbox>();
    auto queue = qv::dispatch::Queue::create("test.policy-datagrams");
    auto socket = socks->newPolicyUDPSocket(inbox, queue, 0);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", dnsmasq.port()));
    for (uint16_t id : {0x6161, 0x6262}) {
        socket->writeData(query("tls.veyra.test", 1, id), -1, id);
        std::string from;
        auto reply = inbox->next(&from);
        ASSERT_TRUE(reply) << dante.log();
        auto message = QVDNSObject::initWithData(*reply);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->id_num(), id);
        EXPECT_EQ(answerTexts(*message), List{"127.0.0.31"});
        EXPECT_EQ(from, dnsmasq.entry());
    }
    EXPECT_EQ(inbox->notSent.load(), 0);
    socket->disconnect();

    // QUIC-based upstreams take that route with "#proxy"; a policy without
    // UDP is skipped, never asked directly.
    std::string routeKey;
    bool skip = true;
    auto options = qv_dns_parse_upstream_options("127.0.0.1:853#proxy=UDP SOCKS");
    EXPECT_EQ(m._datagramRouteForUpstream(options, "127.0.0.1", 853, "DOQ", "q.veyra.test",
                                          &routeKey, &skip),
              socks);
    EXPECT_FALSE(skip);
    EXPECT_EQ(routeKey, "UDP SOCKS");
    socks->udpRelayDisabled = true;
    EXPECT_FALSE(qv_dns_factory_relays_udp(socks));
    EXPECT_FALSE(m._datagramRouteForUpstream(options, "127.0.0.1", 853, "DOQ", "q.veyra.test",
                                             &routeKey, &skip));
    EXPECT_TRUE(skip);
    // A socket through it sends nothing: its datagram is reported not sent.
    auto refused = socks->newPolicyUDPSocket(inbox, queue, 0);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->connectToHost("127.0.0.1", dnsmasq.port()));
    refused->writeData(query("tls.veyra.test", 1, 0x6363), -1, 0x6363);
    for (int i = 0; i < 1000 && inbox->notSent.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(inbox->notSent.load(), 1);
    EXPECT_TRUE(refused->isClosed());
}
