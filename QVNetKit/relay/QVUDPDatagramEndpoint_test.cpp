#include "QVUDPDatagramEndpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// What the endpoint tells its owner.
class Owner : public QVUDPDatagramEndpointDelegate {
public:
    void udpDatagramEndpointDidReceiveDatagram(QVUDPDatagramEndpoint*,
                                               const QVUDPDatagram& datagram) override {
        std::lock_guard lock(mutex_);
        datagrams_.push_back(datagram);
        changed_.notify_all();
    }
    void udpDatagramEndpointDidChangeBinding(
        QVUDPDatagramEndpoint*, const QVUDPDatagramEndpointBinding& binding,
        const QVUDPDatagramEndpointBinding& previous) override {
        std::lock_guard lock(mutex_);
        changes_.emplace_back(binding, previous);
        changed_.notify_all();
    }
    std::vector<QVUDPDatagram> datagrams(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return datagrams_.size() >= count; });
        return datagrams_;
    }
    std::vector<std::pair<QVUDPDatagramEndpointBinding, QVUDPDatagramEndpointBinding>> changes(
        size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return changes_.size() >= count; });
        return changes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<QVUDPDatagram> datagrams_;
    std::vector<std::pair<QVUDPDatagramEndpointBinding, QVUDPDatagramEndpointBinding>> changes_;
};

// A plain socket of one family on loopback, for sending to the endpoint.
class Peer {
public:
    explicit Peer(bool ipv6) : ipv6_(ipv6) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~Peer() { ::close(fd_); }
    void sendTo(uint16_t port, const std::vector<uint8_t>& data) {
        sockaddr_storage a{};
        socklen_t length = 0;
        if (ipv6_) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            a6->sin6_port = htons(port);
            length = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a4->sin_port = htons(port);
            length = sizeof *a4;
        }
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), length);
    }

private:
    bool ipv6_;
    int fd_;
};

struct Fixture {
    std::shared_ptr<QVPOSIXUDPDatagramEndpoint> endpoint = QVPOSIXUDPDatagramEndpoint::create();
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    qv::dispatch::QueuePtr queue = qv::dispatch::Queue::create("test.udp.endpoint");
    Fixture() { endpoint->setDelegate(owner); }
    QVUDPDatagramEndpointConfiguration configuration() const {
        auto c = QVUDPDatagramEndpointConfiguration::defaultConfiguration();
        c.ownerQueue = queue;
        return c;
    }
};

// A port bound by nobody for IPv4 but held by an IPv6-only socket here.
struct IPv6PortHolder {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    IPv6PortHolder() {
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin6_port);
    }
    ~IPv6PortHolder() { ::close(fd); }
};

TEST(QVUDPDatagramEndpointTest, BothFamiliesShareAPortAndCarryDatagramsBothWays) {
    Fixture f;
    const auto binding = f.endpoint->startWithConfiguration(f.configuration());
    ASSERT_TRUE(binding.isUsable());
    EXPECT_EQ(binding.generation, 1u);
    EXPECT_EQ(binding.stateIPv4, QVUDPDatagramFamilyStateBound);
    EXPECT_EQ(binding.stateIPv6, QVUDPDatagramFamilyStateBound);
    EXPECT_NE(binding.localPortIPv4, 0);
    EXPECT_EQ(binding.localPortIPv6, binding.localPortIPv4);
    EXPECT_EQ(binding.description(), "<QVUDPDatagramEndpointBinding gen=1 v4=1/" +
                                         std::to_string(binding.localPortIPv4) + " v6=1/" +
                                         std::to_string(binding.localPortIPv6) + ">");
    auto changes = f.owner->changes(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, binding);
    EXPECT_EQ(changes[0].second, QVUDPDatagramEndpointBinding::unboundBinding());

    sockettest::UDPEcho echo4(false), echo6(true);
    EXPECT_EQ(f.endpoint->sendData(bytes("four"), "127.0.0.1", echo4.port()),
              QVUDPDatagramSendResultSent);
    EXPECT_EQ(f.endpoint->sendData(bytes("six"), "::1", echo6.port()), QVUDPDatagramSendResultSent);
    auto datagrams = f.owner->datagrams(2);
    ASSERT_EQ(datagrams.size(), 2u);
    for (const auto& d : datagrams) {
        EXPECT_EQ(d.bindingGeneration, 1u);
        if (d.family == 4) {
            EXPECT_EQ(d.host, "127.0.0.1");
            EXPECT_EQ(d.port, echo4.port());
            EXPECT_EQ(d.data, bytes("four"));
        } else {
            EXPECT_EQ(d.family, 6u);
            EXPECT_EQ(d.host, "::1");
            EXPECT_EQ(d.port, echo6.port());
            EXPECT_EQ(d.data, bytes("six"));
        }
    }
    auto counters = f.endpoint->diagnosticsSnapshot();
    EXPECT_EQ(counters["sendAccepted"], 2u);
    EXPECT_EQ(counters["receivedDatagrams"], 2u);
    EXPECT_EQ(counters["receivedBytes"], 7u);
    EXPECT_EQ(counters["openSockets"], 2u);
}

TEST(QVUDPDatagramEndpointTest, ARequestedPortTakenForIPv6LeavesIPv6FailedWithoutASecondTry) {
    IPv6PortHolder held;
    Fixture f;
    auto c = f.configuration();
    c.requestedPort = held.port;
    const auto binding = f.endpoint->startWithConfiguration(c);
    EXPECT_EQ(binding.stateIPv4, QVUDPDatagramFamilyStateBound);
    EXPECT_EQ(binding.localPortIPv4, held.port);
    EXPECT_EQ(binding.stateIPv6, QVUDPDatagramFamilyStateFailed);
    EXPECT_EQ(binding.failureErrnoIPv6, EADDRINUSE);
    EXPECT_EQ(binding.localPortIPv6, 0);
    EXPECT_TRUE(binding.isUsable());
    EXPECT_EQ(f.endpoint->debugFileDescriptorForFamily(6), -1);
}

TEST(QVUDPDatagramEndpointTest, PinsAreRequiredWhenAskedAndRefuseSendsOfTheirFamily) {
    Fixture f;
    auto c = f.configuration();
    c.requiresInterfacePin = true;
    c.boundInterfaceIndexIPv4 = if_nametoindex("lo");
    ASSERT_NE(c.boundInterfaceIndexIPv4, 0u);
    auto binding = f.endpoint->startWithConfiguration(c);
    EXPECT_EQ(binding.stateIPv4, QVUDPDatagramFamilyStateBound);
    EXPECT_EQ(binding.pinnedInterfaceIndexIPv4, c.boundInterfaceIndexIPv4);
    EXPECT_EQ(binding.stateIPv6, QVUDPDatagramFamilyStatePinUnavailable);
    EXPECT_EQ(binding.failureErrnoIPv6, 0);

    sockettest::UDPEcho echo(false);
    EXPECT_EQ(f.endpoint->sendData(bytes("pinned"), "127.0.0.1", echo.port()),
              QVUDPDatagramSendResultSent);
    EXPECT_EQ(f.owner->datagrams(1).size(), 1u);
    EXPECT_EQ(f.endpoint->sendData(bytes("x"), "::1", 9), QVUDPDatagramSendResultUnavailable);
    EXPECT_EQ(f.endpoint->diagnosticsSnapshot()["sendRefused"], 1u);

    // An interface that does not exist: the pin fails with its error number.
    c.requiresInterfacePin = false;
    c.boundInterfaceIndexIPv6 = 999999;
    binding = f.endpoint->startWithConfiguration(c);
    EXPECT_EQ(binding.stateIPv6, QVUDPDatagramFamilyStatePinUnavailable);
    EXPECT_NE(binding.failureErrnoIPv6, 0);
    EXPECT_EQ(binding.pinnedInterfaceIndexIPv6, 999999u);
    EXPECT_EQ(binding.snapshot()["pinIPv6"], 999999);
    EXPECT_EQ(binding.snapshot()["usable"], 1);
}

TEST(QVUDPDatagramEndpointTest, InvalidSendsAreRefusedBeforeAnySocket) {
    Fixture f;
    f.endpoint->startWithConfiguration(f.configuration());
    struct Case {
        std::vector<uint8_t> data;
        std::string host;
        int64_t port;
    } cases[] = {
        {bytes("x"), "127.0.0.1", 0},  {bytes("x"), "127.0.0.1", 65536},
        {{}, "127.0.0.1", 53},         {bytes("x"), "", 53},
        {bytes("x"), "localhost", 53}, {bytes("x"), "fe80::1%nosuch", 53},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.endpoint->sendData(c.data, c.host, c.port), QVUDPDatagramSendResultInvalid)
            << c.host << " " << c.port;
    EXPECT_EQ(f.endpoint->diagnosticsSnapshot()["sendRefused"], 0u);
}

TEST(QVUDPDatagramEndpointTest, DatagramsAboveTheLimitAreCountedAndDropped) {
    Fixture f;
    auto c = f.configuration();
    c.maximumDatagramBytes = 100;
    c.receiveBurst = 2;  // several read turns for the few datagrams below
    const auto binding = f.endpoint->startWithConfiguration(c);
    Peer peer(false);
    peer.sendTo(binding.localPortIPv4, std::vector<uint8_t>(101, 1));
    peer.sendTo(binding.localPortIPv4, std::vector<uint8_t>(100, 2));
    peer.sendTo(binding.localPortIPv4, std::vector<uint8_t>(65000, 3));
    peer.sendTo(binding.localPortIPv4, bytes("last"));
    auto datagrams = f.owner->datagrams(2);
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].data, std::vector<uint8_t>(100, 2));
    EXPECT_EQ(datagrams[1].data, bytes("last"));
    EXPECT_EQ(f.endpoint->diagnosticsSnapshot()["oversizeDrops"], 2u);
}

TEST(QVUDPDatagramEndpointTest, ARestartReplacesTheSocketsAndRaisesTheGeneration) {
    Fixture f;
    const auto first = f.endpoint->startWithConfiguration(f.configuration());
    const auto second = f.endpoint->startWithConfiguration(f.configuration());
    EXPECT_EQ(second.generation, 2u);
    auto changes = f.owner->changes(2);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].second, first);
    EXPECT_EQ(changes[1].first, second);

    Peer peer4(false), peer6(true);
    peer4.sendTo(first.localPortIPv4, bytes("old"));  // nobody listens there now
    peer4.sendTo(second.localPortIPv4, bytes("new4"));
    peer6.sendTo(second.localPortIPv6, bytes("new6"));
    auto datagrams = f.owner->datagrams(2);
    ASSERT_EQ(datagrams.size(), 2u);
    for (const auto& d : datagrams) {
        EXPECT_EQ(d.bindingGeneration, 2u);
        EXPECT_NE(d.data, bytes("old"));
    }
    EXPECT_NE(f.endpoint->debugFileDescriptorForFamily(4), -1);

    f.endpoint->invalidate();
    f.endpoint->invalidate();  // once is enough
    EXPECT_EQ(f.endpoint->binding().generation, 2u);
    EXPECT_FALSE(f.endpoint->binding().isUsable());
    EXPECT_EQ(f.endpoint->sendData(bytes("x"), "127.0.0.1", 9), QVUDPDatagramSendResultUnavailable);
    EXPECT_EQ(f.endpoint->diagnosticsSnapshot()["openSockets"], 0u);
    const auto third = f.endpoint->startWithConfiguration(f.configuration());
    EXPECT_EQ(third.generation, 3u);
    EXPECT_TRUE(third.isUsable());
    peer4.sendTo(third.localPortIPv4, bytes("again"));
    datagrams = f.owner->datagrams(3);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[2].bindingGeneration, 3u);
}

TEST(QVUDPDatagramEndpointTest, ScriptedEndpointRecordsSendsAndDeliversOnCue) {
    QVFakeUDPDatagramEndpoint fake;
    auto owner = std::make_shared<Owner>();
    fake.setDelegate(owner);
    auto c = QVUDPDatagramEndpointConfiguration::defaultConfiguration();
    c.enableIPv6 = false;
    c.boundInterfaceIndexIPv4 = 3;
    const auto binding = fake.startWithConfiguration(c);
    EXPECT_EQ(owner->changes(1).size(), 1u) << "told at once, on the caller's thread";
    EXPECT_EQ(binding.localPortIPv4, 41641);
    EXPECT_EQ(binding.stateIPv6, QVUDPDatagramFamilyStateClosed);
    EXPECT_EQ(binding.pinnedInterfaceIndexIPv4, 3u);

    EXPECT_EQ(fake.sendData(bytes("a"), "192.0.2.1", 53), QVUDPDatagramSendResultSent);
    EXPECT_EQ(fake.sendData(bytes("b"), "2001:db8::1", 53), QVUDPDatagramSendResultUnavailable);
    EXPECT_EQ(fake.sendData(bytes("c"), "name.example", 53), QVUDPDatagramSendResultInvalid);
    fake.nextSendResult = QVUDPDatagramSendResultWouldBlock;
    EXPECT_EQ(fake.sendData(bytes("d"), "192.0.2.1", 53), QVUDPDatagramSendResultWouldBlock);
    auto sends = fake.sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].family, 4u);
    EXPECT_EQ(sends[0].generation, 1u);

    fake.deliverDatagramWithData(bytes("in"), "192.0.2.1", 53, 4);
    ASSERT_EQ(owner->datagrams(1).size(), 1u);
    EXPECT_EQ(owner->datagrams(1)[0].bindingGeneration, 1u);
    fake.invalidate();
    fake.invalidate();
    EXPECT_EQ(fake.invalidateCount(), 1u);
    EXPECT_EQ(fake.sendData(bytes("e"), "192.0.2.1", 53), QVUDPDatagramSendResultUnavailable);
    auto snapshot = fake.diagnosticsSnapshot();
    EXPECT_EQ(snapshot["starts"], 1u);
    EXPECT_EQ(snapshot["sends"], 2u);
    EXPECT_EQ(snapshot["generation"], 1u);
}

}  // namespace
