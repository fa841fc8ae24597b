// What the tunnel-provider variants add to the network-framework family's
// behaviour (which the raw socket tables check for them too): every
// connection comes from the provider, and none once it is gone.

#include "QVNETCPSocket.h"

#include <gtest/gtest.h>

#include "SocketTestPeers.h"

namespace {

using sockettest::TCPServer;
using sockettest::waitUntil;

// Counts what it is asked for, then makes the default connections.
class CountingProvider : public QVNETunnelProvider {
public:
    std::shared_ptr<qv::detail::NWConnection> createTCPConnectionToEndpoint(
        const std::string& host, uint16_t port, qv::detail::NWParameters parameters) override {
        std::lock_guard lock(mutex);
        asked.push_back("tcp " + host + ":" + std::to_string(port) +
                        (parameters.tls ? " tls " + parameters.tlsServerName : ""));
        return QVNETunnelProvider::createTCPConnectionToEndpoint(host, port, parameters);
    }
    std::shared_ptr<qv::detail::NWConnection> createUDPSessionToEndpoint(const std::string& host,
                                                                         uint16_t port) override {
        std::lock_guard lock(mutex);
        asked.push_back("udp " + host + ":" + std::to_string(port));
        return QVNETunnelProvider::createUDPSessionToEndpoint(host, port);
    }
    std::mutex mutex;
    std::vector<std::string> asked;
};

class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override { ++connects; }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        ++disconnects;
    }
    std::atomic<int> connects{0}, disconnects{0};
};

class UDPOwner : public QVUDPSocketDelegate {};

}  // namespace

TEST(QVNETunnelProviderSockets, EveryConnectionComesFromTheProvider) {
    TCPServer server(TCPServer::echo);
    auto provider = std::make_shared<CountingProvider>();
    auto owner = std::make_shared<Owner>();
    auto tcp = QVNETCPSocket::initWithTunnelProvider(provider);
    tcp->setDelegate(owner);
    tcp->connectTo("127.0.0.1", server.port(), false, "", false, false);
    EXPECT_TRUE(waitUntil([&] { return owner->connects == 1; }));
    auto udpOwner = std::make_shared<UDPOwner>();
    auto udp = QVNEUDPSocket::initWithTunnelProvider(provider, udpOwner, nullptr);
    EXPECT_TRUE(udp->connectToHost("127.0.0.1", 9));
    std::lock_guard lock(provider->mutex);
    EXPECT_EQ(provider->asked,
              (std::vector<std::string>{"tcp 127.0.0.1:" + std::to_string(server.port()),
                                        "udp 127.0.0.1:9"}));
    tcp->forceDisconnect();
    udp->disconnect();
}

TEST(QVNETunnelProviderSockets, NothingIsDialledOnceTheProviderIsGone) {
    TCPServer server(TCPServer::echo);
    auto provider = std::make_shared<QVNETunnelProvider>();
    auto owner = std::make_shared<Owner>();
    auto tcp = QVNETCPSocket::initWithTunnelProvider(provider);
    tcp->setDelegate(owner);
    auto udpOwner = std::make_shared<UDPOwner>();
    auto udp = QVNEUDPSocket::initWithTunnelProvider(provider, udpOwner, nullptr);
    provider.reset();
    tcp->connectTo("127.0.0.1", server.port(), false, "", false, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(owner->connects, 0);
    EXPECT_EQ(owner->disconnects, 0);
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_FALSE(tcp->isConnected());
    EXPECT_FALSE(udp->connectToHost("127.0.0.1", 9));
}
