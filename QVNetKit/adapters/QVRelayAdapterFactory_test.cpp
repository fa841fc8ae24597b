#include "QVRelayAdapterFactory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "AdapterTestSupport.h"
#include "QVFailAdapterSocket.h"
#include "QVSelectAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "adapter_chain.h"

namespace {

using adaptertest::LegOwner;
using adaptertest::SOCKS5Peer;
using adaptertest::StandInFactory;
using Factories = QVRelayAdapterFactory::Factories;

// The relay group of `members` (entry first), as the registry builds it.
std::shared_ptr<QVRelayAdapterFactory> relayOf(Factories members,
                                               const std::string& name = "Relay") {
    Factories hops(members.rbegin(), members.rend());
    auto relay = QVRelayAdapterFactory::initWithHops(hops, 0);
    if (relay) relay->name = name;
    return relay;
}

// Established TCP connections on 127.0.0.1 whose local port is `port`.
int establishedAt(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
            ++count;
    }
    return count;
}

TEST(RelayAdapterFactoryTest, HopsChainTheMembersAndReplaceTheirUpstreams) {
    auto p1 = StandInFactory::named("P1");
    auto p2 = StandInFactory::named("P2");
    auto p3 = StandInFactory::named("P3");
    auto own1 = StandInFactory::named("U1");
    p1->setUnderlyingProxyFactory(own1);
    p3->setUnderlyingProxyFactory(StandInFactory::named("U3"));
    p1->setServerHost("192.0.2.1");
    p1->serverPort = 1080;
    auto relay = relayOf({p1, p2, p3});
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->relayMembers(), (Factories{p1, p2, p3}));
    EXPECT_EQ(relay->applyFactory(), relay);
    EXPECT_FALSE(relay->isEntryHop());

    auto socket = relay->getAdapterSocket();
    EXPECT_EQ(socket->name(), "Relay");
    auto hop2 = std::dynamic_pointer_cast<QVRelayAdapterFactory>(socket->underlyingProxyFactory());
    ASSERT_TRUE(hop2);  // P3's own upstream is replaced by the hop for P2
    EXPECT_EQ(hop2->relayMemberForWalk(), p2);
    auto entry = std::dynamic_pointer_cast<QVRelayAdapterFactory>(hop2->underlyingProxyFactory());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isEntryHop());
    EXPECT_EQ(entry->relayEntryMemberForWalk(), p1);
    EXPECT_EQ(entry->serverHost(), "192.0.2.1");
    EXPECT_EQ(entry->serverPort, 1080);
    // The entry member keeps its own upstream.
    EXPECT_EQ(entry->getAdapterSocket()->underlyingProxyFactory(), own1);

    EXPECT_EQ(adapter_chain_path_description(relay), "U1 \u2192 P1 \u2192 P2 \u2192 P3");
    EXPECT_TRUE(adapter_chain_is_acyclic(relay, 16));
    p1->setUnderlyingProxyFactory(nullptr);
    EXPECT_EQ(adapter_chain_path_description(relay), "P1 \u2192 P2 \u2192 P3");
    // A group member shows as group/member.
    auto select = QVSelectAdapterFactory::initWithFactories({StandInFactory::named("HK")});
    select->name = "Pick";
    EXPECT_EQ(adapter_chain_path_description(relayOf({p1, select})), "P1 \u2192 Pick/HK");
}

TEST(RelayAdapterFactoryTest, AtMostEightHops) {
    Factories nine;
    for (int i = 0; i < 9; ++i) nine.push_back(StandInFactory::named("H" + std::to_string(i)));
    EXPECT_FALSE(relayOf(nine));
    EXPECT_FALSE(QVRelayAdapterFactory::initWithHops(nine, 8));
    Factories eight(nine.begin(), nine.begin() + 8);
    auto relay = relayOf(eight);
    ASSERT_TRUE(relay);
    EXPECT_FALSE(QVRelayAdapterFactory::initWithHops(eight, 8));
    EXPECT_FALSE(QVRelayAdapterFactory::initWithHops(eight, 9));
    EXPECT_TRUE(adapter_chain_is_acyclic(relay, 16));
}

TEST(RelayAdapterFactoryTest, MembersThatCannotFollowTheEarlierHopsGetAFailSocket) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<QVAdapterFactory>()> last;
    } cases[] = {
        {"own transport behind a group",
         [] {
             auto ssh = StandInFactory::named("SSH");
             ssh->chainsOwnTransport = true;
             ssh->socketsAcceptUpstream = false;
             auto group = QVSelectAdapterFactory::initWithFactories({ssh});
             group->name = "P3";
             return std::shared_ptr<QVAdapterFactory>(group);
         }},
        {"socket that takes no upstream",
         [] {
             auto odd = StandInFactory::named("P3");
             odd->socketsAcceptUpstream = false;
             return std::shared_ptr<QVAdapterFactory>(odd);
         }},
        {"member resolving to another relay",
         [] {
             return std::shared_ptr<QVAdapterFactory>(
                 relayOf({StandInFactory::named("X"), StandInFactory::named("Y")}, "Inner"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = relayOf({StandInFactory::named("P1"), c.last()});
        auto socket = relay->getAdapterSocket();
        ASSERT_TRUE(dynamic_cast<QVFailAdapterSocket*>(socket.get()));
        EXPECT_EQ(socket->name(), "Relay");
        std::shared_ptr<QVAdapterSocket> async;
        relay->getAdapterSocketAsync([&](std::shared_ptr<QVAdapterSocket> s) { async = s; });
        EXPECT_TRUE(dynamic_cast<QVFailAdapterSocket*>(async.get()));
    }
}

TEST(RelayAdapterFactoryTest, UDPFollowsTheHopsOrIsRefused) {
    auto p1 = StandInFactory::named("P1");
    auto p2 = StandInFactory::named("P2");
    p2->udpChainingSupported = true;
    auto relay = relayOf({p1, p2});
    ASSERT_TRUE(relay->effectiveUDPAvailable());
    auto adapter = relay->getUDPAdapter();
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->name(), "Relay");
    EXPECT_EQ(adapter->underlyingProxyFactory(), relay->underlyingProxyFactory());
    EXPECT_EQ(relay->getUDPAdapter(), adapter);  // reused across flows
    EXPECT_EQ(p2->udpAdaptersMade, 1);

    // Once it ends, no replacement is made for 5 s.
    relay->didDisconnect(adapter.get());
    EXPECT_TRUE(adapter->isTerminated());
    EXPECT_FALSE(relay->getUDPAdapter());
    std::this_thread::sleep_for(std::chrono::milliseconds(5200));
    auto rebuilt = relay->getUDPAdapter();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, adapter);

    p2->udp = false;
    bool called = false;
    relay->getUDPAdapterAsync([&](std::shared_ptr<QVBaseUDPAdapter> a) {
        called = true;
        EXPECT_FALSE(a);
    });
    EXPECT_TRUE(called);
    p2->udp = true;
    p2->udpChainingSupported = false;
    EXPECT_FALSE(relay->effectiveUDPAvailable());
}

// Real chains: every hop is a SOCKS5 server of its own (danted and
// microsocks in turn); the last one reaches an echo server.
TEST(RelayAdapterFactoryTest, ChainsOfOneToEightSOCKS5HopsReachTheTarget) {
    std::vector<std::unique_ptr<SOCKS5Peer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(
            std::make_unique<SOCKS5Peer>(i % 2 ? SOCKS5Peer::MicroSocks : SOCKS5Peer::Dante));
        ASSERT_TRUE(peers.back()->ready()) << "SOCKS5 peer " << i << " did not start";
    }
    sockettest::TCPServer target(sockettest::TCPServer::echo);
    for (size_t hops = 1; hops <= 8; ++hops) {
        SCOPED_TRACE(std::to_string(hops) + " hops");
        Factories members;
        for (size_t i = 0; i < hops; ++i) {
            auto member = QVSocks5AdapterFactory::initHost("127.0.0.1", peers[i]->port());
            member->name = "S" + std::to_string(i + 1);
            members.push_back(member);
        }
        auto relay = relayOf(members);
        ASSERT_TRUE(relay);
        std::shared_ptr<QVAdapterSocket> socket;
        relay->getAdapterSocketAsync([&](std::shared_ptr<QVAdapterSocket> s) { socket = s; });
        ASSERT_TRUE(socket);
        auto owner = std::make_shared<LegOwner>();
        owner->open(socket, adaptertest::sessionTo("127.0.0.1", target.port(), "127.0.0.1"));
        ASSERT_TRUE(owner->waitReady());
        const std::string payload =
            "through " + std::to_string(hops) + " hops\n" + std::string(5000, 'r');
        ASSERT_TRUE(owner->exchange(payload, payload.size()));
        EXPECT_EQ(owner->received(), payload);
        // While the connection is up, every hop's server holds one of it.
        for (size_t i = 0; i < hops; ++i) EXPECT_GE(establishedAt(peers[i]->port()), 1) << i;
        socket->disconnect();
        ASSERT_TRUE(owner->waitClosed());
    }
}

TEST(RelayAdapterFactoryTest, ADeadHopFailsTheChainWithoutGoingDirect) {
    SOCKS5Peer first(SOCKS5Peer::MicroSocks);
    ASSERT_TRUE(first.ready());
    sockettest::TCPServer target(sockettest::TCPServer::echo);
    auto entry = QVSocks5AdapterFactory::initHost("127.0.0.1", first.port());
    entry->name = "Alive";
    auto dead = QVSocks5AdapterFactory::initHost("127.0.0.1", sockettest::freePort());
    dead->name = "Dead";
    auto relay = relayOf({entry, dead});
    auto owner = std::make_shared<LegOwner>();
    owner->open(relay->getAdapterSocket(), adaptertest::sessionTo("127.0.0.1", target.port()));
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_EQ(target.accepted(), 0);
}

}  // namespace
