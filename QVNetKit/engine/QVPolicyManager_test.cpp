#include "QVPolicyManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "PolicyRegistryTestSupport.h"
#include "QVAdapterFactory.h"
#include "QVBuiltinProxyAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVEngineState.h"
#include "QVFallbackAdapterFactory.h"
#include "QVHTTPSAdapterFactory.h"
#include "QVLayeredSocket.h"
#include "QVLoadBalanceAdapterFactory.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVPolicyTCPSocket.h"
#include "QVRandomAdapterFactory.h"
#include "QVRejectAdapterFactory.h"
#include "QVRejectAdapterSocket.h"
#include "QVRelayAdapterFactory.h"
#include "QVSSHAdapterFactory.h"
#include "QVSSIDAdapterFactory.h"
#include "QVSSRAdapterFactory.h"
#include "QVSelectAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTailscaleConfig.h"
#include "QVTrojanAdapterFactory.h"
#include "QVURLTestAdapterFactory.h"

namespace {

using registrytest::DanglingRecorder;
using registrytest::logged;
using registrytest::lookup;
using registrytest::names;
using registrytest::profile;
using registrytest::reload;
using Names = std::vector<std::string>;

class PolicyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry().setGlobalUnderlyingProxy("");
        registry().setSelectionResolver(nullptr);
        registry().cleanAll();
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelInfo);
        since_ = registrytest::wallNow();
    }
    void TearDown() override {
        registry().setTailscaleFactory(nullptr);
        registry().setGlobalUnderlyingProxy("");
        registry().setSelectionResolver(nullptr);
        registry().cleanAll();
    }
    static QVPolicyManager& registry() { return QVPolicyManager::sharedInstance(); }
    bool wrote(const std::string& text) const { return logged(text, since_); }
    double since_ = 0;
};

// Proxy lines whose servers are loopback ports nobody listens on.
std::string proxies(const Names& names) {
    std::string text = "[Proxy]\n";
    for (const auto& name : names)
        text += name + " = socks5, 127.0.0.1, " + std::to_string(sockettest::freePort()) + "\n";
    return text;
}

TEST_F(PolicyManagerTest, BuiltinNamesComeFirstThenPolicyKeys) {
    auto proxy = std::make_shared<QVAdapterFactory>();
    auto direct = std::make_shared<QVAdapterFactory>();
    auto tailscale = std::make_shared<QVAdapterFactory>();
    ASSERT_TRUE(registry().registerFactory(" \"HK 01\" ", proxy));
    ASSERT_TRUE(registry().registerFactory("direct", direct));
    EXPECT_EQ(proxy->name, " \"HK 01\" ");

    EXPECT_EQ(registry().getFactoryOfPolicy("HK01"), proxy);
    EXPECT_EQ(registry().getFactoryOfPolicy("'HK 01'"), proxy);
    EXPECT_EQ(registry().getFactoryOfPolicy("hk 01", "rule"),
              registry().getFactoryOfPolicy("REJECT"));
    // A registered policy named like a built-in is shadowed by it.
    EXPECT_EQ(registry().getFactoryOfPolicy("direct"), QVDirectAdapterFactory::sharedInstance());
    EXPECT_EQ(registry().getFactoryOfPolicy("reject-tinygif"),
              QVRejectAdapterFactory::rejectFactoryForPolicyName("REJECT-TINYGIF"));
    // TAILSCALE only while a Tailscale factory is registered.
    EXPECT_EQ(registry().getFactoryOfPolicy("TAILSCALE"), QVRejectAdapterFactory::sharedInstance());
    registry().setTailscaleFactory(tailscale);
    EXPECT_EQ(registry().getFactoryOfPolicy("tailscale"), tailscale);
    EXPECT_EQ(tailscale->name, "TAILSCALE");
    EXPECT_FALSE(registry().registerFactory("HK 01", std::make_shared<QVAdapterFactory>()));
    EXPECT_FALSE(registry().registerFactory("  ", std::make_shared<QVAdapterFactory>()));
    EXPECT_FALSE(registry().registerFactory("X", nullptr));
}

TEST_F(PolicyManagerTest, ProxyPrefersARegisteredPolicyElseTheBuiltin) {
    auto builtin = registry().getFactoryOfPolicy("PROXY");
    ASSERT_TRUE(dynamic_cast<QVBuiltinProxyAdapterFactory*>(builtin.get()));
    EXPECT_EQ(builtin->name, "PROXY");
    EXPECT_EQ(registry().getFactoryOfPolicy("proxy"), builtin);
    auto group = std::make_shared<QVAdapterFactory>();
    registry().registerFactory("Proxy", group);
    EXPECT_EQ(registry().getFactoryOfPolicy("Proxy"), group);
    EXPECT_EQ(registry().getFactoryOfPolicy("PROXY"), group);
}

TEST_F(PolicyManagerTest, UnknownNamesFailClosedAndAreReportedOncePerReferrer) {
    std::vector<nlohmann::json> reports;
    auto token = qv::NotificationCenter::defaultCenter().addObserver(
        QVPolicyDanglingReferenceNotification, nullptr, [&](const qv::Notification& n) {
            reports.push_back(std::any_cast<nlohmann::json>(n.object));
        });
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(registry().getFactoryOfPolicy("Gone", "rule 'A'"),
                  QVRejectAdapterFactory::sharedInstance());
        EXPECT_EQ(registry().getFactoryOfPolicy("Gone", "rule 'B'"),
                  QVRejectAdapterFactory::sharedInstance());
    }
    registry().getFactoryOfPolicy("Gone");
    qv::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], (nlohmann::json{{"policy", "Gone"}, {"referrer", "rule 'A'"}}));
    EXPECT_EQ(reports[2], (nlohmann::json{{"policy", "Gone"}, {"referrer", ""}}));
    EXPECT_EQ(registry().danglingReferences().size(), 3u);
    registry().cleanAll();
    EXPECT_TRUE(registry().danglingReferences().empty());
}

TEST(PolicyRegistryTest, AnUnknownPolicyFailsClosedWithREJECT) {
    auto& registry = QVPolicyManager::sharedInstance();
    registry.cleanAll();
    auto factory = registry.getFactoryOfPolicy("NoSuchPolicy", std::string_view("rule FINAL"));
    EXPECT_EQ(factory, QVRejectAdapterFactory::sharedInstance());
    EXPECT_TRUE(dynamic_cast<QVRejectAdapterSocket*>(factory->getAdapterSocket().get()));
    registry.cleanAll();
}

// What a policy socket reports to its owner.
class SocketOwner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override { ++connects; }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        error = e;
        ++disconnects;
    }
    std::optional<QVError> errorSoFar() {
        std::lock_guard lock(mutex);
        return error;
    }

    std::atomic<int> connects{0}, disconnects{0};
    std::mutex mutex;
    std::optional<QVError> error;
};

// A socket through a name nothing serves fails closed with the policy
// socket's Rejected error; nothing reaches the server, directly or otherwise.
TEST_F(PolicyManagerTest, ASocketThroughAnUnknownPolicyIsRejected) {
    sockettest::TCPServer server(sockettest::TCPServer::echo);
    auto socket = QVPolicyTCPSocket::create(registry().getFactoryOfPolicy("Missing"), 1);
    auto owner = std::make_shared<SocketOwner>();
    socket->setDelegate(owner);
    socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(sockettest::waitUntil([&] { return owner->disconnects == 1; }));
    auto error = owner->errorSoFar();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QVPolicyTCPSocketErrorDomain);
    EXPECT_EQ(error->code, QVPolicyTCPSocketErrorRejected);
    EXPECT_EQ(owner->connects, 0);
    EXPECT_EQ(server.accepted(), 0);
}

}  // namespace

namespace {

template <class T>
T* as(const std::shared_ptr<QVAdapterFactory>& factory) {
    return dynamic_cast<T*>(factory.get());
}

TEST_F(PolicyManagerTest, ProxyLinesOfBuiltProtocolsBecomeTheirFactories) {
    struct Case {
        const char* line;
        const char* name;
        bool (*isExpected)(QVAdapterFactory*);
    } cases[] = {
        {"Web = http, 127.0.0.1, 8080, user, pass", "Web",
         [](QVAdapterFactory* f) {
             auto* http = dynamic_cast<QVHTTPSAdapterFactory*>(f);
             return http && !http->enableTLS() && http->username() == "user";
         }},
        {"Secure = https, 127.0.0.1, 443, sni=front.example", "Secure",
         [](QVAdapterFactory* f) {
             auto* http = dynamic_cast<QVHTTPSAdapterFactory*>(f);
             return http && http->enableTLS() && http->peerName() == "front.example";
         }},
        {"Socks = socks5, 127.0.0.1, 1080, username=u, password=pw", "Socks",
         [](QVAdapterFactory* f) {
             auto* socks = dynamic_cast<QVSocks5AdapterFactory*>(f);
             return socks && !socks->enableTLS();
         }},
        {"SocksTLS = socks5-tls, 127.0.0.1, 443, u, p", "SocksTLS",
         [](QVAdapterFactory* f) {
             auto* socks = dynamic_cast<QVSocks5AdapterFactory*>(f);
             return socks && socks->enableTLS() && socks->peerName() == "127.0.0.1";
         }},
        {"TJ = trojan, 127.0.0.1, 443, password=pw, ws=true, ws-path=/p", "TJ",
         [](QVAdapterFactory* f) {
             auto* trojan = dynamic_cast<QVTrojanAdapterFactory*>(f);
             return trojan && trojan->settings().webSocket && trojan->settings().webSocketPath == "/p" &&
                    trojan->settings().password ==
                        QVTrojanAdapterFactory::credentialForPassword("pw");
         }},
        {"Jump = ssh, 127.0.0.1, 22, username=u, password=pw", "Jump",
         [](QVAdapterFactory* f) { return dynamic_cast<QVSSHAdapterFactory*>(f) != nullptr; }},
        {"SS = ss, 127.0.0.1, 8388, encrypt-method=aes-128-gcm, password=pw", "SS",
         [](QVAdapterFactory* f) {
             auto* ss = dynamic_cast<QVSSRAdapterFactory*>(f);
             return ss && ss->method() == "aes-128-gcm";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto policy = std::make_shared<QVPolicy>();
        ASSERT_TRUE(policy->initWithString(c.line));
        registry().registerPolicy(policy);
        auto factory = registry().getFactoryOfPolicy(c.name);
        EXPECT_EQ(factory->name, c.name);
        EXPECT_TRUE(c.isExpected(factory.get()));
    }
    // A type whose protocol is not built yet makes no factory: its name fails closed.
    auto later = std::make_shared<QVPolicy>();
    ASSERT_TRUE(later->initWithString("Later = wireguard, section-name=Home"));
    registry().registerPolicy(later);
    EXPECT_TRUE(wrote("Policy init fail"));
    EXPECT_EQ(registry().getFactoryOfPolicy("Later"), QVRejectAdapterFactory::sharedInstance());
}

TEST_F(PolicyManagerTest, AProfileWithEveryGroupKindResolvesEveryName) {
    DanglingRecorder dangling;
    auto configuration = profile(proxies({"HK", "JP", "US", "H K"}) +
                                 "Local = direct\n"
                                 "Block = reject\n"
                                 "Later = wireguard, section-name=Home\n"
                                 "[Proxy Group]\n"
                                 "Outer = select, Auto, Balance, Chain, Nets, Later, Missing\n"
                                 "Auto = url-test, HK, JP, lazy=true\n"
                                 "Backup = fallback, HK, US, lazy=true\n"
                                 "Balance = load-balance, JP, US, strategy=consistent-hashing, "
                                 "lazy=true\n"
                                 "Chain = relay, HK, JP\n"
                                 "Long = relay, Chain, Chain, Chain, Chain, HK\n"
                                 "Nets = ssid, default=HK, cellular=JP\n"
                                 "Pick = select, HK, JP, US\n"
                                 "Luck = random, HK, JP\n"
                                 "CycleA = select, CycleB, HK\n"
                                 "CycleB = select, CycleA, JP\n");
    ASSERT_TRUE(configuration);
    reload(configuration);

    struct Case {
        const char* name;
        std::function<bool(const std::shared_ptr<QVAdapterFactory>&)> expected;
    } cases[] = {
        {"HK", [](auto f) { return as<QVSocks5AdapterFactory>(f) && f->name == "HK"; }},
        {"'HK'", [](auto f) { return f->name == "HK"; }},
        {"Local", [](auto f) { return f == QVDirectAdapterFactory::sharedInstance(); }},
        {"Block", [](auto f) { return f == QVRejectAdapterFactory::sharedInstance(); }},
        {"Later", [](auto f) { return f == QVRejectAdapterFactory::sharedInstance(); }},
        {"Auto",
         [](auto f) {
             auto* g = as<QVURLTestAdapterFactory>(f);
             return g && names(g->factorys()) == Names{"HK", "JP"} &&
                    g->applyFactory()->name == "HK";
         }},
        {"Backup", [](auto f) { return as<QVFallbackAdapterFactory>(f) != nullptr; }},
        {"Balance",
         [](auto f) {
             auto* g = as<QVLoadBalanceAdapterFactory>(f);
             return g && g->strategy() == QVLoadBalanceStrategyConsistentHashing &&
                    g->interval() == 600 && g->timeout() == 5;
         }},
        {"Chain",
         [&](auto f) {
             auto* g = as<QVRelayAdapterFactory>(f);
             return g && names(g->relayMembers()) == Names{"HK", "JP"} &&
                    g->serverPort == lookup("HK")->serverPort && g->serverHost() == "127.0.0.1";
         }},
        {"Long", [](auto f) { return f == QVRejectAdapterFactory::sharedInstance(); }},
        {"Nets", [](auto f) { return as<QVSSIDAdapterFactory>(f) != nullptr; }},
        {"Pick",
         [](auto f) {
             auto* g = as<QVSelectAdapterFactory>(f);
             return g && g->selectedIndex() == 0 &&
                    names(g->selectableFactories()) == Names{"HK", "JP", "US"};
         }},
        {"Luck", [](auto f) { return as<QVRandomAdapterFactory>(f) != nullptr; }},
        {"Outer",
         [](auto f) {
             auto* g = as<QVSelectAdapterFactory>(f);
             return g && names(g->selectableFactories()) ==
                             Names{"Auto", "Balance", "Chain", "Nets", "REJECT", "REJECT"};
         }},
        // Of two groups naming each other, the first gets REJECT for the second.
        {"CycleA",
         [](auto f) {
             return names(as<QVSelectAdapterFactory>(f)->selectableFactories()) ==
                    Names{"REJECT", "HK"};
         }},
        {"CycleB",
         [](auto f) {
             return names(as<QVSelectAdapterFactory>(f)->selectableFactories()) ==
                    Names{"CycleA", "JP"};
         }},
        {"Nobody", [](auto f) { return f == QVRejectAdapterFactory::sharedInstance(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = lookup(c.name);
        ASSERT_TRUE(factory);
        EXPECT_TRUE(c.expected(factory));
    }
    EXPECT_TRUE(wrote("Policy name(H K) duplicated"));
    EXPECT_TRUE(wrote("Policy init fail"));
    EXPECT_TRUE(wrote("Relay policy group Long has 9 hops; at most 8 are supported"));
    EXPECT_TRUE(wrote("Policy group(Long) init fail"));
    auto reports = dangling.reports();
    for (const char* expected :
         {"policy group 'Outer' -> Later", "policy group 'Outer' -> Missing",
          "policy group 'CycleA' -> CycleB", "test -> Later", "test -> Long", "test -> Nobody"})
        EXPECT_NE(std::find(reports.begin(), reports.end(), expected), reports.end()) << expected;

    // The global selection defaults to the first proxy; groups other than
    // select ones are selectable globally, select ones per group.
    EXPECT_EQ(registry().selectPolicyFactory()->name, "HK");
    EXPECT_EQ(names(registry().selectablePolicyFactories()),
              (Names{"HK", "JP", "US", "Auto", "Backup", "Balance", "Chain", "Nets"}));
    EXPECT_EQ(names(registry().selectablePolicyGroupFactories()),
              (Names{"Outer", "Pick", "Luck", "CycleA", "CycleB"}));
    EXPECT_EQ(registry().oriPolicies().size(), 7u);
    EXPECT_TRUE(registry().isPolicyServerHost("127.0.0.1"));
    EXPECT_FALSE(registry().isPolicyServerHost("example.com"));
    EXPECT_FALSE(registry().isPolicyServerHost(""));
    // PROXY follows the global selection.
    EXPECT_EQ(lookup("PROXY")->applyFactory()->name, "HK");
}

// Rules, the resolver, adapters and the relay ask QVEngineState, never the
// registry: both must give the same answers.
TEST_F(PolicyManagerTest, TheLayersBelowSeeWhatTheRegistryHolds) {
    auto& facts = QVEngineState::shared();
    reload(profile(proxies({"HK", "JP"}) + "[Proxy Group]\nPick = select, HK, JP\n"));
    EXPECT_EQ(facts.getFactoryOfPolicy("Pick", "test"), lookup("Pick"));
    EXPECT_EQ(facts.getFactoryOfPolicy("DIRECT"), QVDirectAdapterFactory::sharedInstance());
    EXPECT_EQ(facts.getFactoryOfPolicy("Nobody", "test"), QVRejectAdapterFactory::sharedInstance());
    EXPECT_EQ(facts.selectPolicyFactory(), registry().selectPolicyFactory());
    EXPECT_TRUE(facts.isPolicyServerHost("127.0.0.1"));
    EXPECT_FALSE(facts.isPolicyServerHost("example.com"));

    registry().setOutboundMode(QVOutboundModeDirect);
    registry().setBlockQUIC(2);
    registry().setUdpUnsupportedPolicyFallsBackToDirect(true);
    EXPECT_EQ(facts.outboundMode(), QVOutboundModeDirect);
    EXPECT_EQ(facts.blockQUIC(), 2);
    EXPECT_TRUE(facts.udpUnsupportedPolicyFallsBackToDirect());
    registry().setUdpUnsupportedPolicyFallsBackToDirect(false);
    registry().cleanAll();
    EXPECT_EQ(facts.outboundMode(), QVOutboundModeRule);
    EXPECT_EQ(facts.blockQUIC(), 0);
    EXPECT_FALSE(facts.udpUnsupportedPolicyFallsBackToDirect());
}

TEST_F(PolicyManagerTest, SelectionsAndTheOutboundModeSurviveAReloadByName) {
    const std::string groups =
        "[Proxy Group]\n"
        "Pick = select, HK, JP, US\n"
        "Other = select, HK, JP, default=1\n"
        "Auto = url-test, HK, JP, lazy=true\n";
    reload(profile(proxies({"HK", "JP", "US"}) + groups));
    as<QVSelectAdapterFactory>(lookup("Pick"))->setSelectedIndex(2);
    EXPECT_EQ(as<QVSelectAdapterFactory>(lookup("Other"))->selectedIndex(), 1);
    registry().setSelectPolicyFactory(lookup("Auto"));
    registry().setOutboundMode(QVOutboundModeGlobal);
    registry().setBlockQUIC(1);

    reload(profile(proxies({"HK", "JP", "US"}) + groups));
    EXPECT_EQ(as<QVSelectAdapterFactory>(lookup("Pick"))->selectedIndex(), 2);
    EXPECT_EQ(registry().selectPolicyFactory(), lookup("Auto"));
    EXPECT_EQ(registry().outboundMode(), QVOutboundModeGlobal);
    EXPECT_EQ(registry().blockQUIC(), 0);  // the run manager sets it again

    // US is gone: the stored selection of the application decides, else the default.
    registry().setSelectionResolver([](const std::string& group, const Names& members) {
        return group == "Pick" && members == Names{"HK", "JP"} ? int64_t(1) : int64_t(-1);
    });
    reload(profile(proxies({"HK", "JP"}) +
                   "[Proxy Group]\nPick = select, HK, JP\nOther = select, HK, JP, default=1\n"));
    EXPECT_TRUE(
        wrote("Policy group Pick no longer contains \"US\"; using the configured default."));
    EXPECT_EQ(as<QVSelectAdapterFactory>(lookup("Pick"))->selectedIndex(), 1);
    EXPECT_EQ(as<QVSelectAdapterFactory>(lookup("Other"))->selectedIndex(), 1);
    EXPECT_TRUE(
        wrote("Global policy selection \"Auto\" no longer exists after reload; using the "
              "registered default."));
    EXPECT_EQ(registry().selectPolicyFactory()->name, "HK");

    // Without any proxy nothing is selected; the mode still survives.
    reload(profile("[Proxy Group]\nOnly = select, DIRECT\n"));
    EXPECT_FALSE(registry().selectPolicyFactory());
    EXPECT_EQ(registry().outboundMode(), QVOutboundModeGlobal);
    registry().cleanAll();
    EXPECT_EQ(registry().outboundMode(), QVOutboundModeRule);
}

TEST_F(PolicyManagerTest, UnderlyingProxiesChainOrFailClosed) {
    DanglingRecorder dangling;
    auto configuration = profile(proxies({"US", "EU"}) +
                                 "HK = socks5, 127.0.0.1, 1, underlying-proxy=US\n"
                                 "Plain = socks5, 127.0.0.1, 2, underlying-proxy=DIRECT\n"
                                 "A = socks5, 127.0.0.1, 3, underlying-proxy=B\n"
                                 "B = socks5, 127.0.0.1, 4, underlying-proxy=A\n"
                                 "Multi = socks5, 127.0.0.1, 5, underlying-proxy=\"US,EU\"\n"
                                 "Lost = socks5, 127.0.0.1, 6, underlying-proxy=Nowhere\n"
                                 "[Proxy Group]\n"
                                 "Via = select, HK, EU, DIRECT, underlying-proxy=US\n"
                                 "Also = select, EU, underlying-proxy=US\n");
    reload(configuration);
    const auto reject = QVRejectAdapterFactory::sharedInstance();
    EXPECT_EQ(lookup("HK")->underlyingProxyFactory(), lookup("US"));
    EXPECT_FALSE(lookup("Plain")->underlyingProxyFactory());
    // The pass reaches A first: A keeps B, B loops back and is refused.
    EXPECT_EQ(lookup("A")->underlyingProxyFactory(), lookup("B"));
    EXPECT_EQ(lookup("B")->underlyingProxyFactory(), reject);
    EXPECT_TRUE(wrote("Policy B has a cyclic or too-deep underlying-proxy chain; refusing it"));
    EXPECT_EQ(lookup("Multi")->underlyingProxyFactory(), reject);
    EXPECT_TRUE(wrote("Policy Multi has an invalid multi-value underlying-proxy=US,EU"));
    EXPECT_EQ(lookup("Lost")->underlyingProxyFactory(), reject);
    auto reports = dangling.reports();
    EXPECT_NE(std::find(reports.begin(), reports.end(), "policy Lost underlying-proxy -> Nowhere"),
              reports.end());

    // A group's upstream: its proxy members become derived copies; other
    // members stay; a second group shares the same copy.
    auto via = as<QVSelectAdapterFactory>(lookup("Via"));
    EXPECT_EQ(names(via->selectableFactories()), (Names{"HK (via US)", "EU (via US)", "DIRECT"}));
    EXPECT_EQ(via->selectableFactories()[1]->underlyingProxyFactory(), lookup("US"));
    EXPECT_EQ(as<QVSelectAdapterFactory>(lookup("Also"))->selectableFactories()[0],
              via->selectableFactories()[1]);
    EXPECT_EQ(lookup("EU (via US)"), via->selectableFactories()[1]);
    EXPECT_FALSE(lookup("EU")->underlyingProxyFactory());
    // Derived copies are never offered as the global selection.
    for (const auto& name : names(registry().selectablePolicyFactories()))
        EXPECT_EQ(name.find("(via"), std::string::npos) << name;
}

TEST_F(PolicyManagerTest, TheGlobalUnderlyingProxyChainsEveryOtherProxy) {
    const std::string body = proxies({"Gate", "HK", "JP"}) +
                             "Own = socks5, 127.0.0.1, 7, underlying-proxy=JP\n"
                             "[Proxy Group]\nPick = select, HK, JP\nChain = relay, HK, JP\n";
    registry().setGlobalUnderlyingProxy("Gate");
    reload(profile(body));
    EXPECT_FALSE(lookup("Gate")->underlyingProxyFactory());
    EXPECT_EQ(lookup("HK")->underlyingProxyFactory(), lookup("Gate"));
    EXPECT_EQ(lookup("JP")->underlyingProxyFactory(), lookup("Gate"));
    EXPECT_EQ(lookup("Own")->underlyingProxyFactory(), lookup("JP"));
    EXPECT_FALSE(lookup("Pick")->underlyingProxyFactory());

    // A global upstream that names nothing refuses every proxy.
    registry().setGlobalUnderlyingProxy("Nowhere");
    reload(profile(body));
    EXPECT_TRUE(wrote("global-underlying-proxy=Nowhere names no policy"));
    EXPECT_EQ(lookup("Gate")->underlyingProxyFactory(), QVRejectAdapterFactory::sharedInstance());
    EXPECT_EQ(lookup("HK")->underlyingProxyFactory(), QVRejectAdapterFactory::sharedInstance());

    // DIRECT (any case) is no global upstream at all.
    registry().setGlobalUnderlyingProxy("direct");
    reload(profile(body));
    EXPECT_FALSE(lookup("HK")->underlyingProxyFactory());
}

TEST_F(PolicyManagerTest, DownloadSocketsAndTailscale) {
    reload(profile(proxies({"HK"})));
    EXPECT_FALSE(registry().socketProviderForDownloadPolicy(""));
    EXPECT_FALSE(registry().socketProviderForDownloadPolicy(" Direct "));
    auto provider = registry().socketProviderForDownloadPolicy("HK");
    ASSERT_TRUE(provider);
    EXPECT_TRUE(dynamic_cast<QVPolicyTCPSocket*>(provider(false).get()));
    // The policy socket cannot run TLS itself: TLS comes as a layer above it.
    auto tls = std::dynamic_pointer_cast<QVLayeredSocket>(provider(true));
    ASSERT_TRUE(tls);
    EXPECT_TRUE(dynamic_cast<QVPolicyTCPSocket*>(tls->socket().get()));
    DanglingRecorder dangling;
    EXPECT_TRUE(registry().socketProviderForDownloadPolicy("Missing"));
    EXPECT_EQ(dangling.reports(), Names{"download policy -> Missing"});

    // Without a Tailscale client, even a usable section leaves TAILSCALE dangling.
    auto config = std::make_shared<QVTailscaleConfig>();
    config->authKey = "tskey-auth-test";
    registry().registerTailscaleConfig(config);
    EXPECT_FALSE(registry().tailscaleRegistered());
    EXPECT_TRUE(wrote("[Tailscale] factory init failed - TAILSCALE identifier disabled"));
    config->authKey = "unusable";
    registry().registerTailscaleConfig(config);
    EXPECT_TRUE(wrote("the TAILSCALE identifier is disabled"));
    EXPECT_EQ(lookup("TAILSCALE"), QVRejectAdapterFactory::sharedInstance());
}

}  // namespace
