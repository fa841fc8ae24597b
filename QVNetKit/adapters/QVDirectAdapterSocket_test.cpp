#include "QVDirectAdapterSocket.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVDirectAdapterFactory.h"

namespace {

using adaptertest::LegOwner;
using adaptertest::sessionTo;
using sockettest::TCPServer;

TEST(DirectAdapterSocketTest, ReachesALocalServerByNameAndByLiteralAndMovesBytesBothWays) {
    TCPServer v4(TCPServer::echo);
    TCPServer v6(TCPServer::echo, /*ipv6=*/true);
    struct Case {
        const char* name;
        std::string host;
        std::string ipAddress;
        uint16_t port;
    } cases[] = {
        {"name", "localhost", "", v4.port()},
        {"IPv4 literal", "127.0.0.1", "", v4.port()},
        {"IPv6 literal", "::1", "", v6.port()},
        // The resolved address wins over the name; the name never resolves.
        {"resolved address", "unresolvable.invalid", "127.0.0.1", v4.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto adapter = QVDirectAdapterFactory::sharedInstance()->getAdapterSocket();
        ASSERT_TRUE(dynamic_cast<QVDirectAdapterSocket*>(adapter.get()));
        EXPECT_EQ(adapter->name(), "DIRECT");
        auto owner = std::make_shared<LegOwner>();
        owner->open(adapter, sessionTo(c.host, c.port, c.ipAddress));
        ASSERT_TRUE(owner->waitReady());
        EXPECT_TRUE(adapter->choosed());
        // Ready before any byte moved: the adapter sends nothing itself.
        EXPECT_EQ(adapter->writtenBytes(), 0u);
        const std::string payload(70000, 'x');
        ASSERT_TRUE(owner->exchange(payload, payload.size()));
        EXPECT_EQ(owner->received(), payload);
        EXPECT_EQ(owner->sentBytes(), int64_t(payload.size()));
        EXPECT_EQ(owner->receivedBytes(), int64_t(payload.size()));
        // Write completions reach the owner without data.
        EXPECT_TRUE(adaptertest::waitUntil([&] { return owner->writes() >= 1; }));
        EXPECT_FALSE(owner->writeDataSeen());
        adapter->disconnect();
        ASSERT_TRUE(owner->waitClosed());
        EXPECT_EQ(adapter->status(), uint64_t(QVAdapterSocketStatusDisconnected));
        EXPECT_FALSE(owner->error());
    }
}

TEST(DirectAdapterSocketTest, ARefusedConnectionReachesTheOwnerAsAnError) {
    auto adapter = QVDirectAdapterFactory::sharedInstance()->getAdapterSocket();
    auto owner = std::make_shared<LegOwner>();
    owner->open(adapter, sessionTo("127.0.0.1", sockettest::freePort()));
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_TRUE(owner->error());
    EXPECT_EQ(owner->readies(), 0);
}

TEST(DirectAdapterSocketTest, ACancelledAdapterDoesNotDial) {
    TCPServer server(TCPServer::echo);
    auto adapter = QVDirectAdapterFactory::sharedInstance()->getAdapterSocket();
    adapter->initInternalSocket();
    adapter->forceDisconnect();
    adapter->openSocketWith(sessionTo("127.0.0.1", server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.accepted(), 0);
}

TEST(DirectAdapterSocketTest, StartWithoutOwnerOnlyMarksItChosen) {
    auto adapter = std::make_shared<QVDirectAdapterSocket>();
    adapter->startAdapter();
    EXPECT_TRUE(adapter->choosed());
    EXPECT_EQ(QVDirectAdapterSocket::logSectionOfClass(), QVLogSectionDirect);
}

}  // namespace
