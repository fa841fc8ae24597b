#include "QVAdapterSocket.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVChainedTCPSocket.h"
#include "QVDirectAdapterSocket.h"
#include "QVFailAdapterSocket.h"
#include "QVPolicyTCPSocket.h"

namespace {

using adaptertest::FakeTransport;
using adaptertest::LegOwner;
using adaptertest::sessionTo;

struct Fixture {
    std::shared_ptr<QVAdapterSocket> adapter = std::make_shared<QVAdapterSocket>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<LegOwner> owner = std::make_shared<LegOwner>();
    Fixture() {
        adapter->setSocket(transport);
        adapter->setDelegate(owner);
        adapter->openSocketWith(sessionTo("example.test", 443));
    }
};

TEST(AdapterSocketTest, CloseOrderDecidesWhatTheTransportHears) {
    struct Case {
        const char* name;
        std::vector<std::string> calls;  // operations on the adapter, in order
        std::vector<std::string> expected;
    } cases[] = {
        {"graceful then forced",
         {"disconnect", "forceDisconnect"},
         {"disconnect", "forceDisconnect"}},
        {"forced then graceful", {"forceDisconnect", "disconnect"}, {"forceDisconnect"}},
        {"graceful twice", {"disconnect", "disconnect"}, {"disconnect"}},
        {"forced twice", {"forceDisconnect", "forceDisconnect"}, {"forceDisconnect"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& call : c.calls)
            call == "disconnect" ? f.adapter->disconnect() : f.adapter->forceDisconnect();
        EXPECT_EQ(f.transport->calls, c.expected);
        EXPECT_EQ(f.adapter->status(), uint64_t(QVAdapterSocketStatusDisconnecting));
        EXPECT_TRUE(f.adapter->isCancelled());
    }
}

TEST(AdapterSocketTest, StatusMachineIgnoresLateCallbacks) {
    Fixture f;
    EXPECT_EQ(f.adapter->status(), uint64_t(QVAdapterSocketStatusConnecting));
    f.adapter->didConnectWith(f.transport.get());
    EXPECT_EQ(f.adapter->status(), uint64_t(QVAdapterSocketStatusConnected));
    EXPECT_EQ(f.owner->connects(), 1);
    f.adapter->didDisconnectWith(f.transport.get(), QVError{"X", 7, "gone"});
    EXPECT_EQ(f.adapter->status(), uint64_t(QVAdapterSocketStatusDisconnected));
    EXPECT_EQ(f.owner->error(), (QVError{"X", 7, "gone"}));
    // A late connect from the transport changes nothing.
    f.adapter->didConnectWith(f.transport.get());
    EXPECT_EQ(f.adapter->status(), uint64_t(QVAdapterSocketStatusDisconnected));
    EXPECT_EQ(f.owner->connects(), 1);
    // Nor does opening again or closing again.
    f.adapter->openSocketWith(sessionTo("other.test", 80));
    f.adapter->disconnect();
    f.adapter->forceDisconnect();
    EXPECT_EQ(f.adapter->status(), uint64_t(QVAdapterSocketStatusDisconnected));
    EXPECT_TRUE(f.transport->calls.empty());
}

TEST(AdapterSocketTest, DisconnectingCountsAsDisconnectedOnceTheTransportIsDown) {
    Fixture f;
    f.adapter->disconnect();
    EXPECT_FALSE(f.adapter->isDisconnected());
    f.transport->connected = false;
    EXPECT_TRUE(f.adapter->isDisconnected());
}

TEST(AdapterSocketTest, WritesAreCountedAndReportedOnlyWithALiveTransport) {
    auto bare = std::make_shared<QVAdapterSocket>();
    auto owner = std::make_shared<LegOwner>();
    bare->setDelegate(owner);
    bare->write({1, 2, 3});
    EXPECT_EQ(bare->writtenBytes(), 0u);
    EXPECT_EQ(owner->sentBytes(), 0);

    Fixture f;
    f.adapter->write({1, 2, 3, 4});
    f.adapter->didRead({9, 9}, f.transport.get());
    EXPECT_EQ(f.transport->written, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.adapter->writtenBytes(), 4u);
    EXPECT_EQ(f.adapter->readBytes(), 2u);
    EXPECT_EQ(f.owner->sentBytes(), 4);
    EXPECT_EQ(f.owner->receivedBytes(), 2);
    // The base delivers nothing itself.
    EXPECT_EQ(f.owner->reads(), 0);
    f.adapter->disconnect();
    f.adapter->write({5});
    EXPECT_EQ(f.adapter->writtenBytes(), 4u);
}

TEST(AdapterSocketTest, ChainedAdapterDialsOneLevelDeeperThroughItsUpstream) {
    auto adapter = std::make_shared<QVAdapterSocket>();
    auto raw = adapter->newTransportSocket();
    EXPECT_EQ(dynamic_cast<QVPolicyTCPSocket*>(raw.get()), nullptr);
    EXPECT_FALSE(adapter->upstreamTransportSocketProvider());
    EXPECT_FALSE(adapter->upstreamRouteKey());

    auto upstream = std::make_shared<QVAdapterFactory>();
    adapter->setUnderlyingProxyFactory(upstream);
    adapter->setChainDepth(2);
    // A chained socket: the policy socket one level deeper, TLS on top when asked.
    auto chained = std::dynamic_pointer_cast<QVChainedTCPSocket>(adapter->newTransportSocket());
    ASSERT_TRUE(chained);
    const auto& policy = chained->policySocket();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->depth(), 3u);
    EXPECT_EQ(policy->factory(), upstream);
    auto provider = adapter->upstreamTransportSocketProvider();
    ASSERT_TRUE(provider);
    auto provided = std::dynamic_pointer_cast<QVChainedTCPSocket>(provider());
    ASSERT_TRUE(provided);
    EXPECT_EQ(provided->policySocket()->depth(), 3u);
    EXPECT_EQ(adapter->upstreamRouteKey(),
              "via:g" + std::to_string(upstream->connectionPoolGeneration()));
}

TEST(AdapterSocketTest, BaseStartReportsReadyFromTheSharedQueue) {
    Fixture f;
    f.adapter->startAdapter();
    EXPECT_TRUE(f.owner->waitReady());
}

TEST(FailAdapterSocketTest, IsInertFromTheStart) {
    auto fail = std::make_shared<QVFailAdapterSocket>();
    auto owner = std::make_shared<LegOwner>();
    owner->open(fail, sessionTo("example.test", 80));
    fail->startAdapter();
    fail->write({1});
    fail->readData();
    fail->disconnect();
    fail->forceDisconnect();
    EXPECT_FALSE(fail->socket());
    EXPECT_TRUE(fail->isCancelled());
    EXPECT_TRUE(fail->isDisconnected());
    EXPECT_FALSE(fail->noNETCP());
    EXPECT_EQ(fail->status(), uint64_t(QVAdapterSocketStatusIdle));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(owner->connects() + owner->readies() + owner->disconnects() + owner->reads(), 0);
}

}  // namespace
