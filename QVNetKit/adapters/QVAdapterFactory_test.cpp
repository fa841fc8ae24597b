#include "QVAdapterFactory.h"

#include <gtest/gtest.h>

#include <future>

#include "AdapterTestSupport.h"
#include "DNSTestPeers.h"
#include "QVDNSManager.h"
#include "QVDirectAdapterFactory.h"
#include "QVDirectUDPAdapter.h"
#include "QVFailAdapterSocket.h"
#include "QVPolicyTCPSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVPolicyUDPSocket.h"
#include "QVRejectAdapterFactory.h"
#include "QVSelectAdapterFactory.h"
#include "QVSystemNetwork.h"
#include "adapter_chain.h"

namespace {

TEST(AdapterFactoryTest, DirectIsOneNamedInstanceFoundByKind) {
    const auto& direct = QVDirectAdapterFactory::sharedInstance();
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct, QVDirectAdapterFactory::sharedInstance());
    EXPECT_EQ(direct->name, "DIRECT");
    EXPECT_EQ(direct->applyFactory(), direct);
    EXPECT_TRUE(QVDirectAdapterFactory::isDirectFactory(direct.get()));
    QVAdapterFactory plain;
    EXPECT_FALSE(QVDirectAdapterFactory::isDirectFactory(&plain));
    EXPECT_FALSE(QVDirectAdapterFactory::isDirectFactory(nullptr));
    EXPECT_EQ(direct->logSection(), QVLogSectionPolicy);
}

TEST(AdapterFactoryTest, RejectFamilyNamesHaveOneFactoryEachWithTheirMode) {
    struct Case {
        const char* name;
        const char* canonical;
        int64_t mode;
    } cases[] = {
        {"REJECT", "REJECT", 0},
        {"reject-drop", "REJECT-DROP", 1},
        {" REJECT-NO-DROP\n", "REJECT-NO-DROP", 2},
        {"Reject-TinyGif", "REJECT-TINYGIF", 3},
        {"REJECT-IMG", "REJECT-IMG", 3},
        {"REJECT-DICT", "REJECT-DICT", 4},
        {"REJECT-ARRAY", "REJECT-ARRAY", 5},
        {"REJECT-200", "REJECT-200", 6},
        {"REJECT-VIDEO", "REJECT-VIDEO", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = QVRejectAdapterFactory::rejectFactoryForPolicyName(c.name);
        ASSERT_TRUE(factory);
        EXPECT_EQ(factory->name, c.canonical);
        EXPECT_EQ(factory->rejectMode, c.mode);
        EXPECT_EQ(factory, QVRejectAdapterFactory::rejectFactoryForPolicyName(c.canonical));
        EXPECT_TRUE(QVRejectAdapterFactory::isRejectPolicyName(c.name));
    }
    EXPECT_EQ(QVRejectAdapterFactory::sharedInstance()->name, "REJECT");
    for (const char* other : {"", "REJECTED", "REJECT DROP", "DIRECT", "Proxy"}) {
        EXPECT_FALSE(QVRejectAdapterFactory::rejectFactoryForPolicyName(other)) << other;
        EXPECT_FALSE(QVRejectAdapterFactory::isRejectPolicyName(other)) << other;
    }
}

TEST(AdapterFactoryTest, AFactoryAppliesAsItselfOnlyWhenShared) {
    auto shared = std::make_shared<QVAdapterFactory>();
    EXPECT_EQ(shared->applyFactory(), shared);
    QVAdapterFactory unowned;
    EXPECT_EQ(unowned.applyFactory(), nullptr);
}

}  // namespace

// ---- Base factory -------------------------------------------------------------

namespace {

using adaptertest::FakeUDPAdapter;
using adaptertest::StandInFactory;

// What the rule engine and the resolver read through the protocol: the kind
// of the factory itself, the member a group applies, and whether UDP is
// relayed as applied (a group follows its member's switch, not its own).
TEST(AdapterFactoryTest, RulesAndTheResolverSeeKindsMembersAndUDPThroughTheProtocol) {
    auto proxy = StandInFactory::named("Proxy");
    auto quiet = StandInFactory::named("Quiet");
    quiet->udpRelayDisabled = true;
    auto noUDP = StandInFactory::named("No UDP");
    noUDP->udp = false;
    auto toReject = QVSelectAdapterFactory::initWithFactories(
        {QVRejectAdapterFactory::sharedInstance(), proxy});
    auto toQuiet = QVSelectAdapterFactory::initWithFactories({quiet, proxy});
    auto toDirect =
        QVSelectAdapterFactory::initWithFactories({QVDirectAdapterFactory::sharedInstance()});
    ASSERT_TRUE(toReject && toQuiet && toDirect);
    toQuiet->udpRelayDisabled = true;
    toDirect->name = "Home";
    struct Case {
        const char* what;
        std::shared_ptr<QVAdapterFactory> factory;
        std::shared_ptr<QVAdapterFactory> applied;
        bool direct, reject, relaysUDP;
    } cases[] = {
        {"DIRECT", QVDirectAdapterFactory::sharedInstance(),
         QVDirectAdapterFactory::sharedInstance(), true, false, true},
        {"REJECT", QVRejectAdapterFactory::sharedInstance(),
         QVRejectAdapterFactory::sharedInstance(), false, true, false},
        {"REJECT-DROP", QVRejectAdapterFactory::rejectFactoryForPolicyName("reject-drop"),
         QVRejectAdapterFactory::rejectFactoryForPolicyName("REJECT-DROP"), false, true, false},
        {"proxy", proxy, proxy, false, false, true},
        {"proxy with UDP switched off", quiet, quiet, false, false, false},
        {"proxy without UDP", noUDP, noUDP, false, false, false},
        {"group on REJECT", toReject, QVRejectAdapterFactory::sharedInstance(), false, false,
         false},
        {"group on a member with UDP off", toQuiet, quiet, false, false, false},
        {"group on DIRECT", toDirect, QVDirectAdapterFactory::sharedInstance(), false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<QVAdapterFactoryProtocol> policy = c.factory;
        ASSERT_TRUE(policy);
        EXPECT_EQ(&policy->policyName(), &c.factory->name);
        EXPECT_EQ(policy->appliedPolicyFactory(), c.applied);
        EXPECT_EQ(policy->isDirectPolicy(), c.direct);
        EXPECT_EQ(policy->isRejectPolicy(), c.reject);
        EXPECT_EQ(policy->relaysUDP(), c.relaysUDP);
        EXPECT_EQ(QVAdapterFactory::fromPolicy(policy), c.factory);
    }
    // Switching the group's member is seen at the next question.
    toQuiet->setSelectedIndex(1);
    EXPECT_EQ(toQuiet->appliedPolicyFactory(), proxy);
    EXPECT_TRUE(toQuiet->relaysUDP());
    EXPECT_FALSE(QVAdapterFactory::fromPolicy(nullptr));
}

// The sockets a proxied upstream opens through the protocol dial through
// the factory itself, not its member of the moment.
TEST(AdapterFactoryTest, SocketsOpenedThroughTheProtocolDialThroughThePolicy) {
    auto proxy = StandInFactory::named("Proxy");
    auto group = QVSelectAdapterFactory::initWithFactories({proxy});
    ASSERT_TRUE(group);
    group->name = "Group";
    std::shared_ptr<QVAdapterFactoryProtocol> policy = group;
    auto stream = std::dynamic_pointer_cast<QVPolicyTCPSocket>(policy->newPolicyTCPSocket());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->factory(), group);
    EXPECT_EQ(stream->depth(), 1u);
    auto datagrams =
        std::dynamic_pointer_cast<QVPolicyUDPSocket>(policy->newPolicyUDPSocket({}, nullptr, 1));
    ASSERT_TRUE(datagrams);
    EXPECT_EQ(datagrams->factory(), group);
    EXPECT_EQ(datagrams->routeChange(), 1);
    datagrams->disconnect();
}

std::shared_ptr<QVAdapterSocket> socketFromAsync(const std::shared_ptr<QVAdapterFactory>& factory) {
    std::promise<std::shared_ptr<QVAdapterSocket>> made;
    auto future = made.get_future();
    factory->getAdapterSocketAsync([&](std::shared_ptr<QVAdapterSocket> s) { made.set_value(s); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return nullptr;
    return future.get();
}

TEST(AdapterFactoryBaseTest, GenerationsAreUniqueAndPingStartsUnmeasured) {
    auto a = std::make_shared<QVAdapterFactory>();
    auto b = std::make_shared<QVAdapterFactory>();
    EXPECT_NE(a->connectionPoolGeneration(), 0u);
    EXPECT_NE(a->connectionPoolGeneration(), b->connectionPoolGeneration());
    EXPECT_EQ(a->ping(), -1.0);
    EXPECT_TRUE(a->proxyChainingSupported);
    EXPECT_EQ(QVDirectAdapterFactory::sharedInstance()->ping(), -1.0);
}

TEST(AdapterFactoryBaseTest, ServerNamesResolveOnlyWhenTheyAreNamesWithoutUpstream) {
    // The shared resolver asks a loopback dnsmasq, never the machine's resolver.
    dnstest::Dnsmasq dnsmasq({"host-record=proxy.veyra.test,127.0.0.44", "local=/invalid/",
                              "local=/veyra.test/"});
    ASSERT_TRUE(dnsmasq.ready());
    auto& dns = QVDNSManager::sharedInstance();
    QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{});
    QVSystemNetwork::overrideAddressFamiliesForTesting(true, false);
    dns.setDNSServer({dnsmasq.entry()});
    struct Case {
        const char* name;
        std::string host;
        bool upstream;
        std::string hostAfter;
    } cases[] = {
        {"address literal", "192.0.2.7", false, "192.0.2.7"},
        {"name that resolves", "proxy.veyra.test", false, "127.0.0.44"},
        // A name the resolver cannot answer stays as it is, and the socket is
        // still made towards it.
        {"name that does not resolve", "proxy.invalid", false, "proxy.invalid"},
        {"name with an upstream travels unresolved", "proxy.veyra.test", true,
         "proxy.veyra.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = StandInFactory::named("P");
        factory->setServerHost(c.host);
        if (c.upstream) factory->setUnderlyingProxyFactory(StandInFactory::named("U"));
        auto socket = socketFromAsync(factory);
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->name(), "P");
        EXPECT_EQ(factory->serverHost(), c.hostAfter);
    }
    EXPECT_GE(dnsmasq.queriesFor("proxy.invalid"), 1);
    dns.setDNSServer({});
    dns.cleanAll();
    QVSystemNetwork::clearAddressFamilyOverrideForTesting();
    QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);
    // A null completion is ignored.
    StandInFactory::named("P")->getAdapterSocketAsync(nullptr);
}

TEST(AdapterFactoryBaseTest, ChainAttachmentFollowsTheCapabilityTable) {
    struct Case {
        const char* name;
        bool chaining;
        bool socketAccepts;
        bool ownTransport;
        const char* outcome;  // "attached", "unchanged", "refused"
    } cases[] = {
        {"rides the upstream", true, true, false, "attached"},
        {"rides even with its own transport", true, true, true, "attached"},
        {"takes the upstream itself", true, false, true, "unchanged"},
        {"cannot carry the chain", true, false, false, "refused"},
        {"chaining off", false, true, false, "refused"},
        {"chaining off, own transport", false, false, true, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = StandInFactory::named("P");
        auto upstream = StandInFactory::named("U");
        factory->setUnderlyingProxyFactory(upstream);
        factory->proxyChainingSupported = c.chaining;
        factory->chainsOwnTransport = c.ownTransport;
        factory->socketsAcceptUpstream = c.socketAccepts;
        auto socket = factory->getAdapterSocket();
        auto prepared = factory->prepareAdapterSocket(socket);
        const std::string outcome = c.outcome;
        if (outcome == "refused") {
            ASSERT_TRUE(dynamic_cast<QVFailAdapterSocket*>(prepared.get()));
            EXPECT_EQ(prepared->name(), "P");
            EXPECT_TRUE(socket->isCancelled());
        } else {
            EXPECT_EQ(prepared, socket);
            EXPECT_EQ(prepared->underlyingProxyFactory(),
                      outcome == "attached" ? upstream : nullptr);
        }
    }
    // Without an upstream, and for REJECT and fail sockets, nothing changes.
    auto plain = StandInFactory::named("P");
    auto socket = plain->getAdapterSocket();
    EXPECT_EQ(plain->prepareAdapterSocket(socket), socket);
    plain->setUnderlyingProxyFactory(StandInFactory::named("U"));
    plain->proxyChainingSupported = false;
    auto reject = QVRejectAdapterFactory::sharedInstance()->getAdapterSocket();
    EXPECT_EQ(plain->prepareAdapterSocket(reject), reject);
    EXPECT_EQ(plain->prepareAdapterSocket(nullptr), nullptr);
}

TEST(AdapterFactoryBaseTest, UpFrontRefusalNeverDialsDirectly) {
    auto factory = StandInFactory::named("Tunnelish");
    EXPECT_FALSE(factory->adapterSocketRefusingUnsupportedChain());
    factory->setUnderlyingProxyFactory(QVRejectAdapterFactory::sharedInstance());
    auto refused = factory->adapterSocketRefusingUnsupportedChain();
    ASSERT_TRUE(dynamic_cast<QVFailAdapterSocket*>(refused.get()));
    EXPECT_EQ(refused->name(), "Tunnelish");
    factory->setUnderlyingProxyFactory(StandInFactory::named("U"));
    EXPECT_FALSE(factory->adapterSocketRefusingUnsupportedChain());
    factory->proxyChainingSupported = false;
    EXPECT_TRUE(
        dynamic_cast<QVFailAdapterSocket*>(factory->adapterSocketRefusingUnsupportedChain().get()));
}

TEST(AdapterFactoryBaseTest, UDPRidesTheUpstreamOnlyWhenTheChainCanCarryIt) {
    struct Case {
        const char* name;
        const char* upstream;  // "", "reject", "udp", "no-udp"
        bool chaining;
        bool needsUpstreamUDP;
        bool rides;
    } cases[] = {
        {"no upstream", "", false, false, true},
        {"REJECT upstream", "reject", true, false, false},
        {"UDP chaining off", "udp", false, false, false},
        {"upstream UDP not needed", "no-udp", true, false, true},
        {"needs the upstream's UDP, which it has", "udp", true, true, true},
        {"needs the upstream's UDP, which it lacks", "no-udp", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = StandInFactory::named("P");
        const std::string kind = c.upstream;
        if (kind == "reject")
            factory->setUnderlyingProxyFactory(QVRejectAdapterFactory::sharedInstance());
        if (kind == "udp" || kind == "no-udp") {
            auto upstream = StandInFactory::named("U");
            upstream->udp = kind == "udp";
            factory->setUnderlyingProxyFactory(upstream);
        }
        factory->udpChainingSupported = c.chaining;
        factory->udpRelayNeedsUpstreamUDP = c.needsUpstreamUDP;
        EXPECT_EQ(factory->_udpRidesUpstream(), c.rides);
        EXPECT_EQ(factory->effectiveUDPAvailable(), c.rides);
    }
    // A chain that loops on itself answers within the nesting bound.
    auto a = StandInFactory::named("A");
    auto b = StandInFactory::named("B");
    for (auto& f : {a, b}) {
        f->udpChainingSupported = true;
        f->transportNeedsUpstreamUDP = true;
    }
    a->setUnderlyingProxyFactory(b);
    b->setUnderlyingProxyFactory(a);
    EXPECT_FALSE(a->effectiveUDPAvailable());
    a->setUnderlyingProxyFactory(nullptr);
}

TEST(AdapterFactoryBaseTest, UDPRequestsAreGatedAndDirectUDPIsNamedAfterTheAsker) {
    auto ask = [](const std::shared_ptr<QVAdapterFactory>& factory) {
        std::shared_ptr<QVBaseUDPAdapter> got = std::make_shared<FakeUDPAdapter>();
        bool called = false;
        factory->getUDPAdapterAsync([&](std::shared_ptr<QVBaseUDPAdapter> a) {
            got = std::move(a);
            called = true;
        });
        EXPECT_TRUE(called);
        return got;
    };
    auto direct = StandInFactory::named("Home");
    auto adapter = ask(direct);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter, QVDirectUDPAdapter::sharedInstance());
    EXPECT_EQ(adapter->name(), "Home");
    direct->udpRelayDisabled = true;
    EXPECT_FALSE(ask(direct));
    EXPECT_FALSE(ask(QVRejectAdapterFactory::sharedInstance()));
    EXPECT_FALSE(QVRejectAdapterFactory::sharedInstance()->effectiveUDPAvailable());
}

// ---- Chain walks ----------------------------------------------------------------

TEST(AdapterChainTest, DescribesAndKeysAChainThroughAGroup) {
    auto hk = StandInFactory::named("HK");
    auto upstream = StandInFactory::named("Upstream");
    hk->setUnderlyingProxyFactory(upstream);
    auto proxy = QVSelectAdapterFactory::initWithFactories({hk});
    proxy->name = "Proxy";
    EXPECT_EQ(adapter_chain_path_description(proxy), "Upstream \u2192 Proxy/HK");
    EXPECT_EQ(adapter_chain_group_selections(proxy),
              (std::map<std::string, std::string>{{"Proxy", "HK"}}));
    EXPECT_EQ(adapter_chain_hop_label(proxy), "Proxy/HK");
    EXPECT_EQ(adapter_chain_route_signature(proxy),
              "g" + std::to_string(hk->connectionPoolGeneration()) + ">g" +
                  std::to_string(upstream->connectionPoolGeneration()));
    upstream->connectionPoolConfigDigest = "cfg-u";
    EXPECT_EQ(hk->upstreamRouteSignature(), "cfg-u");
    bool resolved = false;
    EXPECT_TRUE(adapter_chain_is_acyclic(proxy, 16, &resolved));
    EXPECT_TRUE(resolved);

    auto plain = StandInFactory::named("Plain");
    EXPECT_FALSE(adapter_chain_path_description(plain));
    EXPECT_FALSE(plain->upstreamRouteSignature());
    EXPECT_EQ(adapter_chain_hop_label(std::make_shared<QVAdapterFactory>()), "?");
    EXPECT_FALSE(adapter_chain_route_signature(nullptr));
    // Two factories of one line in two generations key apart without a digest.
    EXPECT_NE(adapter_chain_route_signature(StandInFactory::named("Same")),
              adapter_chain_route_signature(StandInFactory::named("Same")));
}

TEST(AdapterChainTest, AcyclicityHonoursTheLimit) {
    auto chainOf = [](size_t count) {
        std::vector<std::shared_ptr<StandInFactory>> hops;
        for (size_t i = 0; i < count; ++i)
            hops.push_back(StandInFactory::named("H" + std::to_string(i)));
        for (size_t i = 0; i + 1 < count; ++i) hops[i]->setUnderlyingProxyFactory(hops[i + 1]);
        return hops;
    };
    auto sixteen = chainOf(16);
    EXPECT_TRUE(adapter_chain_is_acyclic(sixteen.front(), 16));
    auto seventeen = chainOf(17);
    EXPECT_FALSE(adapter_chain_is_acyclic(seventeen.front(), 16));
    auto loop = chainOf(2);
    loop[1]->setUnderlyingProxyFactory(loop[0]);
    EXPECT_FALSE(adapter_chain_is_acyclic(loop[0], 16));
    loop[1]->setUnderlyingProxyFactory(nullptr);
    EXPECT_TRUE(adapter_chain_is_acyclic(nullptr, 16));
}

}  // namespace

// ---- Latency probe ----------------------------------------------------------------

namespace {

TEST(AdapterFactoryBaseTest, ProbesTheServersConnectLatencyUnlessChained) {
    sockettest::TCPServer server([](int) {});
    struct Case {
        const char* name;
        uint16_t port;
        std::string underlyingProxy;
        bool awaitsGlobal;
        bool measured;
    } cases[] = {
        {"live server", server.port(), "", false, true},
        {"dead port", sockettest::freePort(), "", false, false},
        {"reached through an upstream", server.port(), "Upstream", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = StandInFactory::named("P");
        factory->setServerHost("127.0.0.1");
        factory->serverPort = c.port;
        factory->setPing(-2);  // a value no probe leaves behind
        QVPolicyTransferOptions options;
        options.underlyingProxy = c.underlyingProxy;
        factory->afterInitWithTransferOptions(options);
        ASSERT_TRUE(adaptertest::waitUntil([&] { return factory->ping() != -2; },
                                           std::chrono::milliseconds(10000)));
        EXPECT_EQ(factory->ping() >= 0, c.measured) << factory->ping();
    }
    // A policy waiting for the global underlying proxy probes once resumed.
    auto waiting = StandInFactory::named("W");
    waiting->setServerHost("127.0.0.1");
    waiting->serverPort = server.port();
    QVPolicyTransferOptions options;
    options.awaitsGlobalUnderlyingProxy = true;
    waiting->afterInitWithTransferOptions(options);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waiting->ping(), -1.0);
    waiting->resumeDeferredPing();
    EXPECT_TRUE(adaptertest::waitUntil([&] { return waiting->ping() >= 0; },
                                       std::chrono::milliseconds(10000)));
}

}  // namespace
