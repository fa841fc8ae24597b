// The SSH policy end to end against OpenSSH's sshd on loopback: every
// authentication kind, host-key pins, trust on first use, many channels over one session, a
// server killed mid-transfer, the server closing a forwarded connection,
// refused targets, key re-exchange, the idle check and an upstream policy.

#include "QVSSHAdapterFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../../adapters/AdapterTestSupport.h"
#include "QVFailAdapterSocket.h"
#include "PolicyDirectoryTestSupport.h"
#include "QVLogTestSupport.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVSSHAdapterSocket.h"
#include "QVSSHSession.h"
#include "QVSocks5AdapterFactory.h"
#include "QVUtils.h"
#include "SSHTestSupport.h"

// Two leaks of libssh2 1.10, not ours to free: one bignum each time it reads
// an ECDSA key in the OpenSSH format (56 bytes per authentication), and the
// previous host-key blob at every key re-exchange. The first allocation
// happens inside libcrypto, which has no frame pointers, so the suppression
// needs full unwinding.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:gen_publickey_from_ecdsa_openssh_priv_data\n"
           "leak:kex_method_curve25519_key_exchange\n";
}

namespace {

using namespace std::chrono_literals;
using sockettest::TCPServer;
using sockettest::waitUntil;
using sshtest::ChannelDriver;
using sshtest::patternBytes;
using sshtest::SSHPeer;

struct Credentials {
    std::string password;
    std::string keyType;  // empty: no key
    std::vector<std::string> pins;
    bool pinsConfigured = false;
};

std::shared_ptr<QVSSHAdapterFactory> makeFactory(const SSHPeer& peer, const Credentials& c) {
    QVPolicyTransferOptions options;
    if (!c.keyType.empty()) options.privateKey = QVUtils::base64Encode(peer.clientKey(c.keyType));
    options.fingerPrints = c.pins;
    options.serverFingerprintConfigured = c.pinsConfigured || !c.pins.empty();
    auto factory = QVSSHAdapterFactory::initWithHost("127.0.0.1", peer.port(), sshtest::kUser,
                                                     c.password, options);
    factory->name = "SSH test";
    return factory;
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The socket an asynchronous request hands out, waited for.
std::shared_ptr<QVAdapterSocket> requestSocket(
    const std::shared_ptr<QVSSHAdapterFactory>& factory) {
    std::mutex mutex;
    std::shared_ptr<QVAdapterSocket> socket;
    factory->getAdapterSocketAsync([&](std::shared_ptr<QVAdapterSocket> s) {
        std::lock_guard lock(mutex);
        socket = std::move(s);
    });
    waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return socket != nullptr;
        },
        20s);
    std::lock_guard lock(mutex);
    return socket;
}

// One echo round of `size` bytes through a fresh socket of the factory.
std::shared_ptr<ChannelDriver> echoThrough(const std::shared_ptr<QVAdapterSocket>& socket,
                                           uint16_t echoPort, size_t size, uint32_t seed = 1) {
    auto driver = std::make_shared<ChannelDriver>(patternBytes(size, seed), size);
    driver->open(socket, "127.0.0.1", echoPort);
    waitUntil([&] { return driver->done() || driver->closed(); }, 30s);
    return driver;
}

class SSHFactoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!sshtest::peerAvailable()) return;
        peer_ = new SSHPeer();
        echo_ = new TCPServer(TCPServer::echo);
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete echo_;
        peer_ = nullptr;
        echo_ = nullptr;
    }
    void SetUp() override {
        if (!peer_ || !peer_->ready()) GTEST_SKIP() << "sshd could not be started";
    }

    static SSHPeer* peer_;
    static TCPServer* echo_;
};

SSHPeer* SSHFactoryTest::peer_ = nullptr;
TCPServer* SSHFactoryTest::echo_ = nullptr;

TEST_F(SSHFactoryTest, EveryAuthenticationKindCarriesAChannel) {
    struct Case {
        Credentials credentials;
        const char* accepted;  // what sshd logs
    } cases[] = {
        {{sshtest::kPassword, "", {}, false}, "Accepted password for veyra"},
        {{"", "ed25519", {}, false}, "ED25519 SHA256:"},
        {{"", "rsa", {}, false}, "RSA SHA256:"},
        {{"", "ecdsa", {}, false}, "ECDSA SHA256:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accepted);
        auto factory = makeFactory(*peer_, c.credentials);
        auto socket = requestSocket(factory);
        ASSERT_TRUE(socket);
        ASSERT_TRUE(std::dynamic_pointer_cast<QVSSHAdapterSocket>(socket)) << peer_->log();
        auto driver = echoThrough(socket, echo_->port(), 4096, 7);
        ASSERT_TRUE(driver->done()) << peer_->log();
        EXPECT_EQ(driver->received(), driver->payload());
        EXPECT_NE(peer_->log().find(c.accepted), std::string::npos);
        socket->disconnect();
        EXPECT_TRUE(waitUntil([&] { return driver->closed(); }, 10s));
        EXPECT_FALSE(driver->error());
    }
}

TEST_F(SSHFactoryTest, PasswordComesBeforeTheKeyWhenBothAreAllowed) {
    auto factory = makeFactory(*peer_, {sshtest::kPassword, "ed25519", {}, false});
    const size_t passwordsBefore = countOf(peer_->log(), "Accepted password");
    auto driver = echoThrough(requestSocket(factory), echo_->port(), 100);
    ASSERT_TRUE(driver->done());
    EXPECT_EQ(countOf(peer_->log(), "Accepted password"), passwordsBefore + 1);
}

TEST_F(SSHFactoryTest, FailedAuthenticationFailsWaitingRequestsAndOpenChannels) {
    auto factory = makeFactory(*peer_, {"not-the-password", "", {}, false});
    // A request made at once gets its socket before the session exists ...
    auto early = factory->getAdapterSocket();
    auto earlyDriver = std::make_shared<ChannelDriver>(patternBytes(10, 1), 10);
    earlyDriver->open(early, "127.0.0.1", echo_->port());
    // ... a waiting request gets an inert fail socket.
    auto waiting = requestSocket(factory);
    EXPECT_TRUE(std::dynamic_pointer_cast<QVFailAdapterSocket>(waiting));
    ASSERT_TRUE(waitUntil([&] { return earlyDriver->closed(); }, 20s));
    ASSERT_TRUE(earlyDriver->error());
    EXPECT_EQ(earlyDriver->error()->domain, QVSSHLibsshErrorDomain);
    EXPECT_EQ(earlyDriver->error()->code, -18);  // authentication failed
    EXPECT_FALSE(earlyDriver->ready());
}

TEST_F(SSHFactoryTest, HostKeyPins) {
    const std::string fingerprint = peer_->hostKeyFingerprint();
    ASSERT_FALSE(fingerprint.empty());
    std::string lowerPrefix = "sha256:" + fingerprint.substr(7);
    // Another key of the same type: a well-formed pin of the wrong server.
    const std::string otherKey =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl other";
    struct Case {
        std::vector<std::string> pins;
        bool configured;
        bool trusted;
        const char* warning;
    } cases[] = {
        {{}, false, true, nullptr},
        {{fingerprint}, true, true, nullptr},
        {{lowerPrefix + "="}, true, true, nullptr},
        {{peer_->hostKeyLine()}, true, true, nullptr},
        {{otherKey, fingerprint}, true, true, nullptr},
        {{otherKey}, true, false, "is not in server-fingerprint"},
        {{"SHA256:tooshort"}, true, false, "has no usable entry"},
        {{}, true, false, "has no usable entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pins.empty() ? std::string("(none)") : c.pins.front());
        auto factory = makeFactory(*peer_, {sshtest::kPassword, "", c.pins, c.configured});
        auto socket = factory->getAdapterSocket();
        auto driver = std::make_shared<ChannelDriver>(patternBytes(64, 3), 64);
        driver->open(socket, "127.0.0.1", echo_->port());
        ASSERT_TRUE(waitUntil([&] { return driver->done() || driver->closed(); }, 20s));
        if (c.trusted) {
            EXPECT_TRUE(driver->done());
            continue;
        }
        ASSERT_TRUE(driver->closed());
        ASSERT_TRUE(driver->error());
        EXPECT_EQ(driver->error()->domain, QVSSHCoreErrorDomain);
        EXPECT_EQ(driver->error()->code, QVSSHErrorHostKeyVerificationFailed);
        EXPECT_EQ(driver->error()->message, "Server host key verification failed");
        EXPECT_TRUE(std::dynamic_pointer_cast<QVFailAdapterSocket>(requestSocket(factory)));
    }
}

// Factories made while it lives remember host keys in `path`.
class KnownHostsFile {
public:
    explicit KnownHostsFile(std::string path) : previous_(QVSSHAdapterFactory::knownHostsPath()) {
        QVSSHAdapterFactory::setKnownHostsPath(std::move(path));
    }
    ~KnownHostsFile() { QVSSHAdapterFactory::setKnownHostsPath(previous_); }

private:
    std::optional<std::string> previous_;
};

// The sshd log written since `before` (the log as it was then).
std::string logSince(const SSHPeer& peer, const std::string& before) {
    const std::string now = peer.log();
    return now.size() >= before.size() ? now.substr(before.size()) : now;
}

// A connection through a fresh factory that must be refused for its host
// key: the leg ends with the verification error and sshd sees the client go
// without a single authentication request.
void expectRefusedBeforeAuthentication(const SSHPeer& peer, uint16_t echoPort) {
    const std::string before = peer.log();
    auto factory = makeFactory(peer, {sshtest::kPassword, "", {}, false});
    auto driver = std::make_shared<ChannelDriver>(patternBytes(64, 3), 64);
    driver->open(factory->getAdapterSocket(), "127.0.0.1", echoPort);
    ASSERT_TRUE(waitUntil([&] { return driver->closed(); }, 20s));
    ASSERT_TRUE(driver->error());
    EXPECT_EQ(driver->error()->domain, QVSSHCoreErrorDomain);
    EXPECT_EQ(driver->error()->code, QVSSHErrorHostKeyVerificationFailed);
    EXPECT_EQ(driver->error()->message, "Server host key verification failed");
    EXPECT_FALSE(driver->ready());
    // sshd logs the client's going once it has served the connection.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = logSince(peer, before);
            return log.find("Connection closed by") != std::string::npos ||
                   log.find("Disconnected from") != std::string::npos;
        },
        20s))
        << logSince(peer, before);
    const std::string log = logSince(peer, before);
    EXPECT_EQ(log.find("password"), std::string::npos) << log;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth"), std::string::npos) << log;
}

TEST(SSHFactory, WithoutPinsTheFirstHostKeyIsKeptAndAChangedOneIsRefused) {
    if (!sshtest::peerAvailable()) GTEST_SKIP() << "sshd is not installed";
    SSHPeer peer;
    ASSERT_TRUE(peer.ready());
    TCPServer echo(TCPServer::echo);
    sockettest::TempDir folder;
    const std::string file = folder.file("ssh_known_hosts");
    KnownHostsFile scope(file);
    const std::string line = "127.0.0.1:" + std::to_string(peer.port()) + " ssh-ed25519 " +
                             peer.hostKeyFingerprint() + "\n";

    // The first connection keeps the key, in an owner-only file.
    auto first = makeFactory(peer, {sshtest::kPassword, "", {}, false});
    ASSERT_TRUE(first->knownHosts());
    EXPECT_EQ(first->knownHosts()->path(), file);
    auto driver = echoThrough(requestSocket(first), echo.port(), 256);
    ASSERT_TRUE(driver->done()) << peer.log();
    EXPECT_EQ(sockettest::readFile(file), line);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Another policy (or the next run) for the same server and key goes through.
    auto second = makeFactory(peer, {"", "ed25519", {}, false});
    EXPECT_TRUE(echoThrough(requestSocket(second), echo.port(), 256)->done());
    EXPECT_EQ(sockettest::readFile(file), line);

    // The same address and port answer with another key.
    const uint16_t port = peer.port();
    ASSERT_TRUE(peer.replaceHostKey());
    ASSERT_EQ(peer.port(), port) << "sshd came back on another port";
    qv::test::LogCapture capture;
    expectRefusedBeforeAuthentication(peer, echo.port());
    EXPECT_TRUE(capture.contains("the host key changed")) << peer.log();
    EXPECT_TRUE(capture.contains(peer.hostKeyFingerprint()));
    EXPECT_EQ(sockettest::readFile(file), line);  // the known key stays
    // The first policy's next session, once the server is back, is refused too.
    ASSERT_TRUE(waitUntil([&] { return first->session()->isDisconnected(); }, 10s));
    const size_t refusals = capture.count("the host key changed");
    EXPECT_TRUE(std::dynamic_pointer_cast<QVFailAdapterSocket>(requestSocket(first)));
    EXPECT_EQ(capture.count("the host key changed"), refusals + 1);

    // Pins still decide for a policy that has them.
    auto pinned = makeFactory(peer, {sshtest::kPassword, "", {peer.hostKeyFingerprint()}, true});
    EXPECT_FALSE(pinned->knownHosts());
    EXPECT_TRUE(echoThrough(requestSocket(pinned), echo.port(), 64)->done());
}

TEST(SSHFactory, AKnownHostsFileThatCannotBeTrustedRefusesTheServer) {
    if (!sshtest::peerAvailable()) GTEST_SKIP() << "sshd is not installed";
    SSHPeer peer;
    ASSERT_TRUE(peer.ready());
    TCPServer echo(TCPServer::echo);
    sockettest::TempDir folder;
    const std::string port = std::to_string(peer.port());
    std::string comments;
    while (comments.size() <= kSSHKnownHostsMaxBytes) comments += "# a comment line\n";
    struct Case {
        const char* name;
        std::string content;  // empty: make a folder there
        const char* logged;
    } cases[] = {
        {"a line that does not parse", "127.0.0.1:" + port + " ssh-ed25519\n", "line 1: is not"},
        {"a fingerprint that is not one",
         "# kept\n127.0.0.1:" + port + " ssh-ed25519 SHA256:AAAA\n", "line 2: holds no SHA256"},
        {"binary bytes", std::string("\x00\xff\x01 \x02\n", 6), "line 1:"},
        {"a file beyond its bound", comments, "is larger than 256 KiB"},
        {"a folder in the file's place", "", "is not a regular file"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.file("known_hosts_" + std::to_string(index++));
        if (c.content.empty())
            ::mkdir(file.c_str(), 0700);
        else
            std::ofstream(file, std::ios::binary) << c.content;
        KnownHostsFile scope(file);
        qv::test::LogCapture capture;
        expectRefusedBeforeAuthentication(peer, echo.port());
        EXPECT_TRUE(capture.contains(c.logged));
        EXPECT_TRUE(capture.contains("known-hosts file " + file));
        if (!c.content.empty()) {
            EXPECT_EQ(sockettest::readFile(file), c.content);
        }
    }
    // A file that cannot be written keeps nothing, so it trusts nothing.
    KnownHostsFile scope(folder.file("no-such-folder/ssh_known_hosts"));
    qv::test::LogCapture capture;
    expectRefusedBeforeAuthentication(peer, echo.port());
    EXPECT_TRUE(capture.contains("cannot be written"));
}

TEST_F(SSHFactoryTest, FiftyConcurrentChannelsOverOneSession) {
    auto factory = makeFactory(*peer_, {"", "ed25519", {}, false});
    const int accepted = echo_->accepted();
    const size_t sessionsBefore = countOf(peer_->log(), "Accepted publickey");
    constexpr size_t kChannels = 50, kBytes = 64 * 1024;
    std::vector<std::shared_ptr<ChannelDriver>> drivers;
    for (size_t i = 0; i < kChannels; ++i) {
        auto driver =
            std::make_shared<ChannelDriver>(patternBytes(kBytes, uint32_t(i) + 100), kBytes, 8192);
        driver->open(factory->getAdapterSocket(), "127.0.0.1", echo_->port());
        drivers.push_back(driver);
    }
    const bool allDone = waitUntil(
        [&] {
            return std::all_of(drivers.begin(), drivers.end(), [](auto& d) { return d->done(); });
        },
        60s);
    ASSERT_TRUE(allDone) << peer_->log();
    for (auto& d : drivers) {
        EXPECT_EQ(sha256(d->received()), sha256(d->payload()));
        EXPECT_EQ(d->recordedSent(), int64_t(kBytes));
        EXPECT_EQ(d->recordedReceived(), int64_t(kBytes));
        EXPECT_FALSE(d->closed());
    }
    EXPECT_EQ(echo_->accepted() - accepted, int(kChannels));
    EXPECT_EQ(countOf(peer_->log(), "Accepted publickey"), sessionsBefore + 1);
    EXPECT_EQ(factory->channels().size(), kChannels);
    for (auto& d : drivers) d->adapter()->disconnect();
    EXPECT_TRUE(waitUntil([&] { return factory->channels().empty(); }, 10s));
    EXPECT_TRUE(factory->session()->isConnected());
}

TEST_F(SSHFactoryTest, TheTargetClosingEndsTheLegWithoutError) {
    // A server that answers once and closes.
    TCPServer once([](int fd) {
        char buffer[16];
        if (::recv(fd, buffer, sizeof buffer, 0) > 0) ::send(fd, "bye", 3, MSG_NOSIGNAL);
    });
    auto factory = makeFactory(*peer_, {sshtest::kPassword, "", {}, false});
    auto driver = std::make_shared<ChannelDriver>(patternBytes(4, 1), 3);
    driver->open(requestSocket(factory), "127.0.0.1", once.port());
    ASSERT_TRUE(waitUntil([&] { return driver->closed(); }, 20s));
    const auto received = driver->received();
    EXPECT_EQ(std::string(received.begin(), received.end()), "bye");
    EXPECT_FALSE(driver->error());
    EXPECT_EQ(driver->adapter()->status(), QVAdapterSocketStatusDisconnected);
    EXPECT_TRUE(waitUntil([&] { return factory->channels().empty(); }, 10s));
}

TEST_F(SSHFactoryTest, ARefusedTargetClosesOnlyItsChannel) {
    auto factory = makeFactory(*peer_, {sshtest::kPassword, "", {}, false});
    const uint16_t closedPort = sockettest::freePort();
    auto refused = std::make_shared<ChannelDriver>(patternBytes(4, 1), 4);
    refused->open(requestSocket(factory), "127.0.0.1", closedPort);
    // PermitOpen keeps the server on loopback: another address is refused too.
    auto denied = std::make_shared<ChannelDriver>(patternBytes(4, 1), 4);
    denied->open(requestSocket(factory), "127.0.0.2", echo_->port());
    ASSERT_TRUE(waitUntil([&] { return refused->closed() && denied->closed(); }, 20s));
    for (auto* d : {refused.get(), denied.get()}) {
        ASSERT_TRUE(d->error());
        EXPECT_EQ(d->error()->domain, QVSSHLibsshErrorDomain);
        EXPECT_EQ(d->error()->code, -21);  // channel failure
        EXPECT_FALSE(d->ready());
    }
    EXPECT_TRUE(factory->session()->isConnected());
    auto driver = echoThrough(requestSocket(factory), echo_->port(), 1000);
    EXPECT_TRUE(driver->done());
}

TEST_F(SSHFactoryTest, TheIdleCheckClosesASessionWithoutChannelsAfterItsTimeout) {
    auto factory = makeFactory(*peer_, {sshtest::kPassword, "", {}, false});
    auto driver = echoThrough(requestSocket(factory), echo_->port(), 10);
    ASSERT_TRUE(driver->done());
    auto session = factory->session();
    factory->activeCheck(factory->lastChannel() + 500);  // a channel is still open
    driver->adapter()->disconnect();
    ASSERT_TRUE(waitUntil([&] { return factory->channels().empty(); }, 10s));
    factory->activeCheck(factory->lastChannel() + 180);  // not above the limit
    factory->channels();                                 // the check has run
    EXPECT_TRUE(session->isConnected());
    factory->activeCheck(factory->lastChannel() + 180.5);
    EXPECT_TRUE(waitUntil([&] { return session->isDisconnected(); }, 10s));
    // The next request connects the same session object again.
    auto again = echoThrough(requestSocket(factory), echo_->port(), 10);
    EXPECT_TRUE(again->done());
    EXPECT_EQ(factory->session(), session);
}

TEST(SSHFactory, AServerKilledMidTransferFailsCleanlyAndTheNextConnectionGetsANewSession) {
    if (!sshtest::peerAvailable()) GTEST_SKIP() << "sshd is not installed";
    SSHPeer peer;
    ASSERT_TRUE(peer.ready());
    TCPServer sink([](int fd) { TCPServer::sink(fd, nullptr); });
    TCPServer echo(TCPServer::echo);
    auto factory = makeFactory(peer, {sshtest::kPassword, "", {}, false});
    auto bulk = std::make_shared<ChannelDriver>(patternBytes(64 << 20, 9), 0, 65536);
    bulk->open(requestSocket(factory), "127.0.0.1", sink.port());
    ASSERT_TRUE(waitUntil([&] { return bulk->sentSize() > (4u << 20); }, 30s));
    peer.stop();
    ASSERT_TRUE(waitUntil([&] { return bulk->closed(); }, 30s));
    ASSERT_TRUE(bulk->error());
    EXPECT_EQ(bulk->error()->domain, QVSSHCoreErrorDomain);
    EXPECT_EQ(bulk->error()->code, QVSSHErrorConnectionFailed);
    EXPECT_EQ(bulk->error()->message, "Server 127.0.0.1 closed the connection");
    EXPECT_EQ(bulk->disconnects(), 1);
    auto session = factory->session();
    EXPECT_TRUE(waitUntil([&] { return session->isDisconnected(); }, 10s));

    // While the server is down a request fails at once ...
    EXPECT_TRUE(std::dynamic_pointer_cast<QVFailAdapterSocket>(requestSocket(factory)));
    // ... and once it is back, the next one gets a fresh session.
    ASSERT_TRUE(peer.start());
    auto driver = echoThrough(requestSocket(factory), echo.port(), 64 * 1024, 5);
    ASSERT_TRUE(driver->done()) << peer.log();
    EXPECT_EQ(sha256(driver->received()), sha256(driver->payload()));
    EXPECT_TRUE(session->isConnected());
}

TEST(SSHFactory, KeyReExchangeDuringBulkTransfer) {
    if (!sshtest::peerAvailable()) GTEST_SKIP() << "sshd is not installed";
    SSHPeer::Options options;
    options.extraConfig = "RekeyLimit 1M";
    options.hostKeyType = "ecdsa";
    SSHPeer peer(options);
    ASSERT_TRUE(peer.ready());
    TCPServer echo(TCPServer::echo);
    auto factory = makeFactory(peer, {"", "ecdsa", {peer.hostKeyFingerprint()}, true});
    constexpr size_t kBytes = 8 << 20;
    auto driver = std::make_shared<ChannelDriver>(patternBytes(kBytes, 11), kBytes, 65536);
    driver->open(requestSocket(factory), "127.0.0.1", echo.port());
    ASSERT_TRUE(waitUntil([&] { return driver->done() || driver->closed(); }, 60s));
    ASSERT_TRUE(driver->done()) << (driver->error() ? driver->error()->message : "");
    EXPECT_EQ(sha256(driver->received()), sha256(driver->payload()));
}

TEST(SSHFactory, ReachesTheServerThroughItsUpstreamPolicy) {
    if (!sshtest::peerAvailable()) GTEST_SKIP() << "sshd is not installed";
    adaptertest::SOCKS5Peer socks(adaptertest::SOCKS5Peer::MicroSocks);
    if (!socks.ready()) GTEST_SKIP() << "microsocks could not be started";
    SSHPeer peer;
    ASSERT_TRUE(peer.ready());
    TCPServer echo(TCPServer::echo);
    auto upstream = QVSocks5AdapterFactory::initHost("127.0.0.1", socks.port());
    upstream->name = "hop";
    auto factory = makeFactory(peer, {sshtest::kPassword, "", {}, false});
    factory->setUnderlyingProxyFactory(upstream);
    constexpr size_t kBytes = 1 << 20;
    auto driver = std::make_shared<ChannelDriver>(patternBytes(kBytes, 13), kBytes, 32768);
    driver->open(requestSocket(factory), "127.0.0.1", echo.port());
    ASSERT_TRUE(waitUntil([&] { return driver->done() || driver->closed(); }, 30s));
    ASSERT_TRUE(driver->done()) << peer.log();
    EXPECT_EQ(sha256(driver->received()), sha256(driver->payload()));
    EXPECT_EQ(factory->session()->fd() >= 0, true);
}

TEST_F(SSHFactoryTest, AProxyLineBecomesARegisteredPolicy) {
    // What the registry does with an SSH line, until it builds factories
    // from lines itself: the line's fields and options make the factory.
    const std::string line = "Jump = ssh, 127.0.0.1, " + std::to_string(peer_->port()) +
                             ", veyra, password=" + sshtest::kPassword + ", server-fingerprint=\"" +
                             peer_->hostKeyLine() + ", SHA256:bad\"";
    auto policy = std::make_shared<QVPolicy>();
    ASSERT_TRUE(policy->initWithString(line)) << policy->error.value_or("");
    ASSERT_EQ(policy->type, QVPolicyTypeSSH);
    auto factory = QVSSHAdapterFactory::initWithHost(policy->host, policy->port, policy->username,
                                                     policy->password, *policy->tranOptions);
    EXPECT_TRUE(factory->pinsHostKey());
    EXPECT_EQ(factory->pinnedHostKeyDigests().size(), 1u);  // the bad entry is dropped
    EXPECT_EQ(factory->timeout(), QVSSHAdapterFactory::kDefaultIdleTimeout);
    policytest::ScopedPolicyDirectory registry;
    ASSERT_TRUE(registry->registerFactory(policy->name, factory));
    auto served = QVAdapterFactory::fromPolicy(registry->policyFactoryNamed("Jump", std::nullopt));
    EXPECT_EQ(served, factory);
    EXPECT_EQ(factory->name, "Jump");
    EXPECT_FALSE(served->udpAvailable());
    auto driver = echoThrough(requestSocket(factory), echo_->port(), 2048);
    EXPECT_TRUE(driver->done());
    EXPECT_EQ(driver->adapter()->name(), "Jump");
}

TEST(SSHFactory, ANewUpstreamRouteGetsANewSessionWhileTheOldOneFinishesItsChannels) {
    if (!sshtest::peerAvailable()) GTEST_SKIP() << "sshd is not installed";
    adaptertest::SOCKS5Peer socksA(adaptertest::SOCKS5Peer::MicroSocks);
    adaptertest::SOCKS5Peer socksB(adaptertest::SOCKS5Peer::MicroSocks);
    if (!socksA.ready() || !socksB.ready()) GTEST_SKIP() << "microsocks could not be started";
    SSHPeer peer;
    ASSERT_TRUE(peer.ready());
    TCPServer echo(TCPServer::echo);
    auto hopA = QVSocks5AdapterFactory::initHost("127.0.0.1", socksA.port());
    hopA->name = "A";
    auto hopB = QVSocks5AdapterFactory::initHost("127.0.0.1", socksB.port());
    hopB->name = "B";
    auto factory = makeFactory(peer, {sshtest::kPassword, "", {}, false});
    factory->setUnderlyingProxyFactory(hopA);
    auto first = echoThrough(requestSocket(factory), echo.port(), 100, 1);
    ASSERT_TRUE(first->done());
    auto oldSession = factory->session();

    factory->setUnderlyingProxyFactory(hopB);
    auto second = echoThrough(requestSocket(factory), echo.port(), 100, 2);
    ASSERT_TRUE(second->done());
    EXPECT_NE(factory->session(), oldSession);
    EXPECT_EQ(factory->retiredSessionsCount(), 1u);
    // The old session still carries its channel.
    auto more = patternBytes(100, 3);
    first->adapter()->write(more);
    EXPECT_TRUE(waitUntil([&] { return oldSession->isConnected(); }, 1s));
    factory->activeCheck(factory->lastChannel());
    EXPECT_EQ(factory->retiredSessionsCount(), 1u);
    // Once its last channel ends, the next check lets it go.
    first->adapter()->disconnect();
    ASSERT_TRUE(waitUntil([&] { return first->closed(); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return factory->channels().size() == 1; }, 10s));
    factory->activeCheck(factory->lastChannel());
    EXPECT_TRUE(waitUntil([&] { return factory->retiredSessionsCount() == 0; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return oldSession->isDisconnected(); }, 10s));
    EXPECT_TRUE(factory->session()->isConnected());
}

}  // namespace
