// Select, random and built-in PROXY groups.
#include "QVSelectAdapterFactory.h"

#include <gtest/gtest.h>

#include <set>

#include "AdapterTestSupport.h"
#include "PolicyDirectoryTestSupport.h"
#include "QVBuiltinProxyAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVDirectUDPAdapter.h"
#include "QVRandomAdapterFactory.h"
#include "QVRejectAdapterFactory.h"
#include "QVRejectAdapterSocket.h"
#include "adapter_chain.h"

namespace {

using adaptertest::ChangeRecorder;
using adaptertest::StandInFactory;

std::vector<std::shared_ptr<QVAdapterFactory>> members(std::initializer_list<const char*> names) {
    std::vector<std::shared_ptr<QVAdapterFactory>> out;
    for (const char* n : names) out.push_back(StandInFactory::named(n));
    return out;
}

TEST(SelectAdapterFactoryTest, ChoosesItsMemberAndAnnouncesRealChangesFirst) {
    EXPECT_FALSE(QVSelectAdapterFactory::initWithFactories({}));
    struct Case {
        int64_t defaultIndex;
        const char* chosen;
    } defaults[] = {{0, "A"}, {2, "C"}, {5, "A"}, {-1, "A"}};
    for (const auto& c : defaults) {
        auto group =
            QVSelectAdapterFactory::initWithFactories(members({"A", "B", "C"}), c.defaultIndex);
        EXPECT_EQ(group->applyFactory()->name, c.chosen) << c.defaultIndex;
    }

    auto group = QVSelectAdapterFactory::initWithFactories(members({"A", "B", "C"}));
    group->name = "Proxy";
    ChangeRecorder recorder;
    std::string seenDuringNotification;
    auto token = qv::NotificationCenter::defaultCenter().addObserver(
        QVFactoryPrimaryAdapterChange, nullptr,
        [&](const qv::Notification&) { seenDuringNotification = group->applyFactory()->name; });
    group->setSelectedIndex(1);
    group->setSelectedIndex(1);   // logged, not announced
    group->setSelectedIndex(-1);  // refused
    group->setSelectedIndex(3);   // refused
    qv::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(group->selectedIndex(), 1);
    EXPECT_EQ(seenDuringNotification, "A");
    auto changes = recorder.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0],
              (nlohmann::json{{"name", "Proxy"}, {"type", "select"}, {"from", "A"}, {"to", "B"}}));
    // The group makes what its member makes.
    EXPECT_EQ(group->getAdapterSocket()->name(), "B");
    EXPECT_EQ(group->endpointName(), "B");
    EXPECT_EQ(group->memberFactoriesForWalk().size(), 3u);
}

TEST(SelectAdapterFactoryTest, AMemberKeepsItsOwnUpstream) {
    auto hk = StandInFactory::named("HK");
    auto upstream = StandInFactory::named("U");
    hk->setUnderlyingProxyFactory(upstream);
    auto group = QVSelectAdapterFactory::initWithFactories({hk});
    EXPECT_EQ(group->getAdapterSocket()->underlyingProxyFactory(), upstream);
    std::shared_ptr<QVAdapterSocket> async;
    group->getAdapterSocketAsync([&](std::shared_ptr<QVAdapterSocket> s) { async = s; });
    ASSERT_TRUE(async);
    EXPECT_EQ(async->underlyingProxyFactory(), upstream);
}

TEST(RandomAdapterFactoryTest, DrawsEveryMemberAndOnlyUDPCapableOnesForUDP) {
    EXPECT_FALSE(QVRandomAdapterFactory::initWithFactories({}));
    auto noUDP = StandInFactory::named("NoUDP");
    noUDP->udp = false;
    auto group = QVRandomAdapterFactory::initWithFactories(
        {QVDirectAdapterFactory::sharedInstance(), noUDP});
    std::set<std::string> drawn;
    for (int i = 0; i < 200; ++i) drawn.insert(group->applyFactoryForSessionHost("h")->name);
    EXPECT_EQ(drawn, (std::set<std::string>{"DIRECT", "NoUDP"}));
    for (int i = 0; i < 50; ++i) {
        auto adapter = group->getUDPAdapter();
        ASSERT_EQ(adapter, QVDirectUDPAdapter::sharedInstance());
        EXPECT_EQ(adapter->name(), "DIRECT");
    }
    EXPECT_TRUE(group->effectiveUDPAvailable());

    auto none = QVRandomAdapterFactory::initWithFactories({noUDP});
    EXPECT_FALSE(none->udpAvailable());
    EXPECT_FALSE(none->getUDPAdapter());
    bool called = false;
    none->getUDPAdapterAsync([&](std::shared_ptr<QVBaseUDPAdapter> a) {
        called = true;
        EXPECT_FALSE(a);
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(QVRandomAdapterFactory::_randomFactoryFrom({}),
              QVRejectAdapterFactory::sharedInstance());
}

TEST(RandomAdapterFactoryTest, ChainingNeedsEveryMember) {
    auto own = StandInFactory::named("SSHish");
    own->chainsOwnTransport = true;
    auto group = QVRandomAdapterFactory::initWithFactories({StandInFactory::named("A"), own});
    EXPECT_TRUE(group->effectiveProxyChainingSupported());
    EXPECT_FALSE(group->effectiveConnectionChainingSupported());
    auto noChain = StandInFactory::named("NoChain");
    noChain->proxyChainingSupported = false;
    auto strict = QVRandomAdapterFactory::initWithFactories({StandInFactory::named("A"), noChain});
    EXPECT_FALSE(strict->proxyChainingSupported);
    EXPECT_FALSE(strict->effectiveProxyChainingSupported());
}

TEST(BuiltinProxyAdapterFactoryTest, FollowsTheGlobalSelectionAndFailsClosedWithout) {
    policytest::ScopedPolicyDirectory registry;
    std::shared_ptr<QVAdapterFactory> builtin = std::make_shared<QVBuiltinProxyAdapterFactory>();
    // Nothing selectable: REJECT, never a direct connection.
    EXPECT_EQ(builtin->applyFactory(), QVRejectAdapterFactory::sharedInstance());
    EXPECT_TRUE(dynamic_cast<QVRejectAdapterSocket*>(builtin->getAdapterSocket().get()));
    EXPECT_FALSE(builtin->effectiveUDPAvailable());

    auto hk = StandInFactory::named("HK");
    auto select = QVSelectAdapterFactory::initWithFactories({StandInFactory::named("JP"), hk}, 1);
    select->name = "Proxy";
    registry->setSelection(select);
    EXPECT_EQ(builtin->applyFactory(), hk);
    EXPECT_EQ(builtin->getAdapterSocket()->name(), "HK");
    EXPECT_EQ(adapter_chain_group_selections(builtin),
              (std::map<std::string, std::string>{{"PROXY", "HK"}}));
    EXPECT_EQ(builtin->memberFactoriesForWalk(),
              (std::vector<std::shared_ptr<QVAdapterFactory>>{select}));
}

}  // namespace
