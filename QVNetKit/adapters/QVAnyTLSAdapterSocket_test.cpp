// The AnyTLS leg and factory against the AnyTLS test server inside TLS on
// loopback: many streams on one session, when the SYN and the destination
// go out, receive accounting end to end, and the UDP failure budget.

#include "QVAnyTLSAdapterSocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "AnyTLSAdapterTestSupport.h"
#include "QVAnyTLSAdapterFactory.h"
#include "QVAnyTLSFrame.h"
#include "QVAnyTLSUDPAdapter.h"
#include "QVNetworkUtils.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"

namespace {

using namespace anytlsadaptertest;
using adaptertest::LegOwner;
using adaptertest::sessionTo;

std::shared_ptr<QVAnyTLSAdapterFactory> factoryFor(const AnyTLSTestServer& server,
                                                   QVPolicyTransferOptions options = {}) {
    if (options.sni.empty()) options.sni = "localhost";
    // No latency probe: the server sees only the pool's connections.
    options.awaitsGlobalUnderlyingProxy = true;
    auto factory =
        QVAnyTLSAdapterFactory::initWithHost("127.0.0.1", server.port(), kPassword, options);
    factory->name = "AnyTLS-Test";
    return factory;
}

// A connected session of the factory's pool.
std::shared_ptr<QVAnyTLSSession> connectedSession(const QVAnyTLSAdapterFactory& factory,
                                                  const AnyTLSTestServer& server) {
    auto session = factory.client()->getSessionWithHost("127.0.0.1", server.port());
    EXPECT_TRUE(startAndWait(session));
    return session;
}

TEST(AnyTLSAdapter, TheFactoryTakesItsSettingsFromThePolicyLine) {
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString(
        "P = anytls, 192.0.2.9, 8443, pw, sni=front.example, skip-cert-verify=true, stop=2, "
        "0=10-20, 1=c+30-40"));
    ASSERT_TRUE(policy.tranOptions);
    // Neither server is probed: nothing leaves the machine.
    policy.tranOptions->awaitsGlobalUnderlyingProxy = true;
    auto factory = QVAnyTLSAdapterFactory::initWithHost(policy.host, policy.port, policy.password,
                                                        *policy.tranOptions);
    EXPECT_EQ(factory->client()->peerName(), "front.example");
    EXPECT_TRUE(factory->client()->skipVerify());
    EXPECT_EQ(factory->client()->password(), "pw");
    EXPECT_EQ(factory->client()->paddingStopCount(), 2);
    EXPECT_EQ(factory->client()->paddingScheme(), (std::vector<std::string>{"10-20", "c+30-40"}));
    EXPECT_TRUE(factory->udpChainingSupported);

    QVPolicy plain;
    ASSERT_TRUE(plain.initWithString("Q = anytls, server.example, 443, pw"));
    plain.tranOptions->awaitsGlobalUnderlyingProxy = true;
    auto defaults = QVAnyTLSAdapterFactory::initWithHost(plain.host, plain.port, plain.password,
                                                         *plain.tranOptions);
    // No sni: the server name; no stop: the default scheme.
    EXPECT_EQ(defaults->client()->peerName(), "server.example");
    EXPECT_FALSE(defaults->client()->skipVerify());
    EXPECT_EQ(defaults->client()->paddingStopCount(), 8);
}

// Through the factory's legs one session serves one connection after
// another; each leg is named after the policy.
TEST(AnyTLSAdapter, TheFactorysLegsReuseTheIdleSession) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto factory = factoryFor(server);
    std::shared_ptr<QVAnyTLSSession> first;
    for (int i = 0; i < 3; ++i) {
        auto leg = std::dynamic_pointer_cast<QVAnyTLSAdapterSocket>(factory->getAdapterSocket());
        ASSERT_TRUE(leg);
        EXPECT_EQ(leg->name(), "AnyTLS-Test");
        EXPECT_TRUE(leg->supportsUnderlyingProxy());
        auto owner = openLeg(leg);
        ASSERT_TRUE(owner->waitReady());
        EXPECT_TRUE(leg->choosed());
        ASSERT_TRUE(owner->exchange("round " + std::to_string(i), 7));
        EXPECT_EQ(owner->received(), "round " + std::to_string(i));
        EXPECT_EQ(owner->sentBytes(), 7);
        EXPECT_EQ(owner->receivedBytes(), 7);
        if (!first) first = leg->tlsSession();
        EXPECT_EQ(leg->tlsSession(), first);
        leg->disconnect();
        ASSERT_TRUE(owner->waitClosed());
        EXPECT_TRUE(leg->isDisconnected());
        EXPECT_FALSE(owner->error());
    }
    EXPECT_EQ(server.connections, 1);
    factory->client()->disconnectAll();
}

// 100 streams of 64 KiB at once on one session, each echoed and checked
// byte for byte.
TEST(AnyTLSAdapter, AHundredStreamsAtOnceOnOneSession) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto factory = factoryFor(server);
    auto session = connectedSession(*factory, server);
    ASSERT_TRUE(session);
    constexpr size_t kStreams = 100, kBytes = 65536;
    std::vector<std::shared_ptr<QVAnyTLSAdapterSocket>> legs;
    std::vector<std::shared_ptr<CheckingOwner>> owners;
    for (size_t i = 0; i < kStreams; ++i) {
        legs.push_back(QVAnyTLSAdapterSocket::initWithSession(session));
        owners.push_back(std::make_shared<CheckingOwner>(1000 + i, false));
        openLeg(legs.back(), owners.back());
    }
    for (size_t i = 0; i < kStreams; ++i) {
        ASSERT_TRUE(owners[i]->waitReady()) << i;
        Bytes data(kBytes);
        WordStream(1000 + i).fill(data.data(), data.size());
        legs[i]->write(std::move(data));
        owners[i]->startReading(*legs[i]);
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto& o : owners)
                if (o->total() < kBytes) return false;
            return true;
        },
        std::chrono::milliseconds(120000)));
    for (size_t i = 0; i < kStreams; ++i) {
        EXPECT_EQ(owners[i]->total(), kBytes) << i;
        EXPECT_FALSE(owners[i]->mismatch()) << i;
        EXPECT_EQ(owners[i]->sentBytes(), int64_t(kBytes)) << i;
    }
    EXPECT_EQ(server.connections, 1);
    {
        std::lock_guard lock(server.mutex_);
        EXPECT_EQ(server.destinations.size(), kStreams);
    }
    for (size_t i = 0; i < kStreams; ++i) legs[i]->disconnect();
    EXPECT_TRUE(waitUntil([&] { return !session->streaming(); }, kLong));
    factory->client()->disconnectAll();
}

// On a connected session the SYN leaves at initInternalSocket and the
// destination at openSocketWith (the resolved address when there is one);
// on a session still connecting both wait for its connect.
TEST(AnyTLSAdapter, WhenTheStreamAndItsDestinationGoOut) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto factory = factoryFor(server);
    auto session = connectedSession(*factory, server);
    auto leg = QVAnyTLSAdapterSocket::initWithSession(session);
    leg->initInternalSocket();
    EXPECT_EQ(leg->status(), QVAdapterSocketStatusConnecting);
    ASSERT_TRUE(server.waitFor([&] {
        for (const auto& f : server.connectionLog[0].frames)
            if (f.command == QVAnyTLSCommandSYN) return true;
        return false;
    }));
    {
        std::lock_guard lock(server.mutex_);
        EXPECT_TRUE(server.destinations.empty());
    }
    // The server has answered the SYN by now, maybe before the owner came.
    auto owner = std::make_shared<LegOwner>();
    leg->setDelegate(owner);
    leg->openSocketWith(sessionTo("name.example", 8080, "192.0.2.7"));
    ASSERT_TRUE(owner->waitReady());
    EXPECT_EQ(owner->connects(), 1);
    EXPECT_EQ(leg->status(), QVAdapterSocketStatusConnected);
    // The server answers the SYN alone, so the destination may come later.
    ASSERT_TRUE(server.waitFor([&] { return server.destinations.count(1) > 0; }));
    EXPECT_EQ(server.destinations[1], QVNetworkUtils::SOCKS5PacketHeaderHost("192.0.2.7", 8080));
    leg->disconnect();
    ASSERT_TRUE(owner->waitClosed());

    // A second pool whose session has not been started yet.
    AnyTLSTestServer later(kPassword, tlsOptions());
    auto other = factoryFor(later);
    auto waiting = std::dynamic_pointer_cast<QVAnyTLSAdapterSocket>(other->getAdapterSocket());
    auto waitingOwner = openLeg(waiting);
    ASSERT_TRUE(waitingOwner->waitReady());
    ASSERT_TRUE(later.waitFor([&] { return later.destinations.count(1) > 0; }));
    EXPECT_EQ(later.destinations[1], QVNetworkUtils::SOCKS5PacketHeaderHost("echo.test", 7));
    waiting->disconnect();
    ASSERT_TRUE(waitingOwner->waitClosed());
    factory->client()->disconnectAll();
    other->client()->disconnectAll();
}

// A session that ends takes its legs with it; a leg whose pool is gone gets
// nothing and reports nothing.
TEST(AnyTLSAdapter, ALostSessionEndsItsLegs) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto factory = factoryFor(server);
    auto leg = std::dynamic_pointer_cast<QVAnyTLSAdapterSocket>(factory->getAdapterSocket());
    auto owner = openLeg(leg);
    ASSERT_TRUE(owner->waitReady());
    server.closeConnection();
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return leg->isDisconnected(); }, kLong));
    EXPECT_TRUE(waitUntil([&] { return factory->client()->sessions().empty(); }, kLong));

    auto orphan = QVAnyTLSAdapterSocket::initWithClient(nullptr, "127.0.0.1", server.port());
    EXPECT_FALSE(orphan->supportsUnderlyingProxy());
    auto orphanOwner = openLeg(orphan);
    EXPECT_FALSE(orphan->tlsSession());
    EXPECT_EQ(orphanOwner->disconnects(), 0);
    EXPECT_EQ(server.connections, 1);
}

// A session that cannot reach its server ends the leg waiting for it; the
// pool drops it and never retries on its own.
TEST(AnyTLSAdapter, ASessionThatCannotConnectEndsItsLeg) {
    QVPolicyTransferOptions options;
    options.sni = "localhost";
    options.awaitsGlobalUnderlyingProxy = true;
    auto factory = QVAnyTLSAdapterFactory::initWithHost("127.0.0.1", sockettest::freePort(),
                                                        kPassword, options);
    auto leg = std::dynamic_pointer_cast<QVAnyTLSAdapterSocket>(factory->getAdapterSocket());
    auto owner = openLeg(leg);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_TRUE(waitUntil([&] { return factory->client()->sessions().empty(); }, kLong));
}

// The server pushes a large amount to a stream nobody reads: the session
// stops reading within its limits; read to the end, every byte is right.
TEST(AnyTLSAdapter, ReceiveAccountingHoldsAnUnreadStreamWithinItsLimits) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto factory = factoryFor(server);
    auto session = connectedSession(*factory, server);
    auto leg = QVAnyTLSAdapterSocket::initWithSession(session);
    auto owner = std::make_shared<CheckingOwner>(77, false);
    openLeg(leg, owner);
    ASSERT_TRUE(owner->waitReady());

    constexpr uint64_t kTotal = uint64_t(1) << 30;
    constexpr size_t kFrame = QVAnyTLSFrame::kMaximumPayloadLength;
    std::atomic<bool> pushFailed{false};
    std::thread pusher([&] {
        WordStream stream(77);
        Bytes payload;
        for (uint64_t sent = 0; sent < kTotal;) {
            const size_t n = size_t(std::min<uint64_t>(kFrame, kTotal - sent));
            payload.resize(n);
            stream.fill(payload.data(), n);
            if (!server.sendFrameTo(0, QVAnyTLSCommandPSH, 1, payload)) {
                pushFailed = true;
                return;
            }
            sent += n;
        }
    });
    struct Join {
        std::thread& t;
        std::shared_ptr<QVAnyTLSAdapterFactory> f;
        ~Join() {
            // A failed check closes the session so the pusher stops.
            f->client()->disconnectAll();
            t.join();
        }
    } join{pusher, factory};

    ASSERT_TRUE(waitUntil([&] { return session->_readPumpPaused(); }, kLong));
    const uint64_t byteLimit = QVAnyTLSSession::kReceiveBytesOver + kFrame;
    EXPECT_LE(session->_bufferedReceiveBytes() + session->_pendingReceiveBytes(), byteLimit);
    EXPECT_LE(session->_pendingReceiveFrameCount(), QVAnyTLSSession::kReceiveFramesOver);
    EXPECT_LE(leg->stream()->snapshot().buffered, byteLimit);
    EXPECT_EQ(owner->total(), 0u);

    std::atomic<uint64_t> mostHeld{0};
    owner->onRead = [&] {
        const uint64_t held = session->_bufferedReceiveBytes() + session->_pendingReceiveBytes();
        if (held > mostHeld) mostHeld = held;
    };
    owner->startReading(*leg);
    ASSERT_TRUE(waitUntil([&] { return owner->total() >= kTotal || pushFailed; },
                          std::chrono::milliseconds(300000)));
    EXPECT_FALSE(pushFailed);
    EXPECT_EQ(owner->total(), kTotal);
    EXPECT_FALSE(owner->mismatch());
    EXPECT_LE(mostHeld.load(), byteLimit);
    owner->onRead = nullptr;
}

// Five rebuilds in a row at most: after the sixth failure UDP is off until
// a stream of the UDP adapter is answered again.
TEST(AnyTLSAdapter, UDPIsRebuiltWithinAFailureBudget) {
    ASSERT_TRUE(trustTestCA());
    AnyTLSTestServer server(kPassword, tlsOptions());
    auto factory = factoryFor(server);
    EXPECT_TRUE(factory->udpAvailable());
    auto adapter = std::dynamic_pointer_cast<QVAnyTLSUDPAdapter>(factory->getUDPAdapter());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(factory->getUDPAdapter(), adapter);
    EXPECT_EQ(adapter->name(), "AnyTLS-Test");
    ASSERT_TRUE(adapter->session());
    EXPECT_EQ(adapter->session()->serverPort(), server.port());

    for (int failure = 1; failure <= 6; ++failure) {
        SCOPED_TRACE(failure);
        auto current = factory->udpSocket();
        factory->didDisconnect(current.get());
        EXPECT_TRUE(current->isTerminated());
        EXPECT_EQ(factory->udpFailCount(), failure);
        EXPECT_EQ(factory->udpAvailable(), failure < 6);
        // Rebuilt after each of the first five failures only.
        if (failure < 6) {
            EXPECT_NE(factory->udpSocket(), current);
            EXPECT_TRUE(std::dynamic_pointer_cast<QVAnyTLSUDPAdapter>(factory->udpSocket()));
        } else {
            EXPECT_EQ(factory->udpSocket(), current);
        }
    }
    factory->didConnect(factory->udpSocket().get());
    EXPECT_EQ(factory->udpFailCount(), 0);
    EXPECT_TRUE(factory->udpAvailable());
    factory->udpSocket()->disconnect();
    factory->client()->disconnectAll();
}

}  // namespace
