// The classic Shadowsocks UDP adapter at its flow limit, against
// shadowsocks-libev's ss-server and a loopback UDP echo.

#include "QVSSRUDPAdapter.h"

#include <gtest/gtest.h>

#include "ss_adapter_test_peers.h"
#include "ss_peer_test_support.h"

namespace {

constexpr const char* kPassword = "udp-flow-pass";

}  // namespace

// Every flow holds a socket of its own; the flow past the limit makes room by
// closing the least recently active one, and the adapter relays on for it.
TEST(SSRUDPAdapterTest, TheFlowPastTheLimitEvictsOneAndIsRelayed) {
    if (!sspeer::programAvailable("ss-server")) GTEST_SKIP() << "ss-server not installed";
    upstreamtest::UDPEchoPeer echo;
    sstestpeer::SSServer server("aes-256-gcm", kPassword);
    ASSERT_TRUE(server.ready()) << server.log();
    auto adapter = QVSSRUDPAdapter::initHost("127.0.0.1", server.port(), "aes-256-gcm", kPassword,
                                             "", "", {}, nullptr);
    auto receiver = std::make_shared<upstreamtest::UDPReceiver>();
    adapter->setDelegate(receiver);

    const auto limit = int64_t(QVSSRUDPAdapter::kMaximumFlows);
    for (int64_t i = 0; i < limit; ++i)
        adapter->writeUDPData({'x'}, "198.18.0.6", 20000 + i, "127.0.0.1", echo.port(), -1);
    EXPECT_EQ(adapter->flowCount(), uint64_t(limit));

    EXPECT_EQ(upstreamtest::exchangeDatagrams(adapter, receiver, "198.18.0.6", 20000 + limit,
                                              "127.0.0.1", echo.port(), 5),
              5)
        << server.log();
    EXPECT_EQ(adapter->flowCount(), uint64_t(limit));
    EXPECT_TRUE(receiver->notSent().empty());
    adapter->disconnect();
    EXPECT_EQ(adapter->flowCount(), 0u);
}
