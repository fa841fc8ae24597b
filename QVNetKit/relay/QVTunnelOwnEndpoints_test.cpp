// A connection whose DIRECT route leads to one of the program's own
// listening endpoints is refused and never dialled; other routes and other
// endpoints are left alone.

#include <gtest/gtest.h>

#include "QVOwnEndpoints.h"
#include "RelayTestFixture.h"

namespace relaytest {
namespace {

using sockettest::TCPServer;

class OwnEndpointsTest : public RelayTest {
protected:
    // Connections to the returned port name `options`' destination, and
    // their tunnels get `own`.
    uint16_t listenWith(InboundLeg::Options options, std::shared_ptr<const QVOwnEndpoints> own) {
        listener_ = Listener::start([this, options, own](std::shared_ptr<QVGCDTCPSocket> socket) {
            auto leg = InboundLeg::create(std::move(socket), options);
            {
                std::lock_guard lock(legsLock_);
                legs_.push_back(leg);
            }
            manager_->openTunnelWith(leg, own);
        });
        EXPECT_TRUE(listener_);
        return listener_ ? listener_->port() : 0;
    }
};

TEST_F(OwnEndpointsTest, ADirectRouteToAnOwnEndpointIsRefusedBeforeItIsDialled) {
    TCPServer listenerStandIn(TCPServer::echo);
    auto own = std::make_shared<QVOwnEndpoints>();
    own->add("0.0.0.0", listenerStandIn.port());
    FakeResolver resolver;
    resolver.install();
    resolver.answer("own.test", {"127.0.0.1"});
    useRules({"FINAL,DIRECT"});
    int64_t id = 0;
    for (const std::string host : {"127.0.0.1", "127.0.0.3", "own.test"}) {
        SCOPED_TRACE(host);
        const uint16_t port = listenWith(destination(host, listenerStandIn.port()), own);
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        auto record = finalRecord(++id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->closeReason(), uint64_t(QVTunnelCloseReasonAdapterFail));
        EXPECT_NE(record->notice().find("own listeners"), std::string::npos) << record->notice();
        EXPECT_EQ(listenerStandIn.accepted(), 0);
    }

    // Without the set, or to another port, the same route is dialled.
    const uint16_t plain = listenWith(destination("127.0.0.1", listenerStandIn.port()), nullptr);
    int fd = connectLoopback(plain);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "ping"));
    EXPECT_EQ(receive(fd, 4), "ping");
    ::close(fd);
    EXPECT_EQ(listenerStandIn.accepted(), 1);
    TCPServer elsewhere(TCPServer::echo);
    const uint16_t other = listenWith(destination("127.0.0.1", elsewhere.port()), own);
    fd = connectLoopback(other);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "pong"));
    EXPECT_EQ(receive(fd, 4), "pong");
    ::close(fd);
}

TEST_F(OwnEndpointsTest, AProxyPolicyDialsItsOwnServerSoItIsNotChecked) {
    auto own = std::make_shared<QVOwnEndpoints>();
    own->add("127.0.0.1", 4321);
    registerScriptedPolicy("Upstream", ScriptedAdapterSocket::Start::Ready);
    useRules({"FINAL,Upstream"});
    const uint16_t port = listenWith(destination("127.0.0.1", 4321), own);
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitForSelectedLeg("Upstream"));
    ::close(fd);
}

}  // namespace
}  // namespace relaytest
