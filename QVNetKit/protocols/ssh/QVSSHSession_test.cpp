// The SSH session on its own: how connecting fails (refused, silent, not
// SSH, untrusted key), descriptors handed in by the owner, channels
// scheduled before authentication and after a disconnect, the heartbeat and
// remote listening.

#include "QVSSHSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "QVSSHChannel.h"
#include "QVSSHHostKey.h"
#include "SSHTestSupport.h"

namespace {

using namespace std::chrono_literals;
using sockettest::TCPServer;
using sockettest::waitUntil;

// Records what the session tells it; trusts keys and authenticates with a
// password when configured to.
class RecordingDelegate : public QVSSHSessionDelegate {
public:
    bool trust = true;
    std::string password = sshtest::kPassword;

    bool sessionShouldTrustHostKey(QVSSHSession*,
                                   const std::shared_ptr<QVSSHHostKey>& key) override {
        std::lock_guard lock(mutex);
        hostKey = key;
        return trust;
    }
    bool sessionAuthenticateWithAllowedMethods(QVSSHSession* session,
                                               const std::vector<std::string>& list,
                                               bool) override {
        {
            std::lock_guard lock(mutex);
            methods = list;
        }
        const std::string secret = password;
        session->authenticateWithAskPassword([secret] { return secret; });
        return true;
    }
    void sessionDidAuthenticateUser(QVSSHSession*, const std::optional<std::string>&) override {
        ++authenticated;
    }
    void sessionDidDisconnectWithError(QVSSHSession*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        ++disconnects;
        error = e;
    }
    void sessionChannelHasRaisedError(QVSSHSession*, QVSSHChannel*, const QVError& e) override {
        std::lock_guard lock(mutex);
        channelErrors.push_back(e);
    }

    std::optional<QVError> lastError() {
        std::lock_guard lock(mutex);
        return error;
    }

    std::mutex mutex;
    std::shared_ptr<QVSSHHostKey> hostKey;
    std::vector<std::string> methods;
    std::atomic<int> authenticated{0};
    int disconnects = 0;
    std::optional<QVError> error;
    std::vector<QVError> channelErrors;
};

// A channel user that records its end and echoes nothing.
class RecordingChannelUser : public QVSSHChannelDelegate {
public:
    void channelDidOpen(QVSSHChannel*) override { ++opened; }
    void channelDidReadStdoutData(QVSSHChannel*, std::vector<uint8_t> data) override {
        std::lock_guard lock(mutex);
        received.insert(received.end(), data.begin(), data.end());
    }
    void channelDidClose(QVSSHChannel*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        ++closed;
        error = e;
    }
    size_t receivedSize() {
        std::lock_guard lock(mutex);
        return received.size();
    }

    std::atomic<int> opened{0};
    std::mutex mutex;
    std::vector<uint8_t> received;
    int closed = 0;
    std::optional<QVError> error;
};

std::shared_ptr<QVSSHSession> sessionTo(uint16_t port,
                                        const std::shared_ptr<QVSSHSessionDelegate>& delegate,
                                        QVSSHSessionOptions options = {}) {
    return QVSSHSession::initWithHost("127.0.0.1", port, sshtest::kUser, options, delegate);
}

bool waitDisconnected(RecordingDelegate& d) {
    return waitUntil(
        [&] {
            std::lock_guard lock(d.mutex);
            return d.disconnects > 0;
        },
        20s);
}

TEST(SSHSession, FailuresBeforeTheHandshake) {
    // Nothing listens on the port.
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = sessionTo(sockettest::freePort(), delegate);
        EXPECT_TRUE(session->isDisconnected());
        session->connectWithTimeout(5);
        EXPECT_TRUE(session->isConnecting());
        ASSERT_TRUE(waitDisconnected(*delegate));
        auto error = delegate->lastError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, QVSSHCoreErrorDomain);
        EXPECT_EQ(error->code, QVSSHErrorConnectionFailed);
        EXPECT_EQ(error->message, std::strerror(ECONNREFUSED));
        EXPECT_EQ(session->stage(), QVSSHSessionStageDisconnected);
    }
    // A server that accepts and never speaks: the time limit ends it.
    {
        TCPServer silent([](int fd) { TCPServer::sink(fd, nullptr); });
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = sessionTo(silent.port(), delegate);
        const auto started = std::chrono::steady_clock::now();
        session->connectWithTimeout(1);
        ASSERT_TRUE(waitDisconnected(*delegate));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
        auto error = delegate->lastError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, QVSSHErrorTimeout);
        EXPECT_EQ(error->message, "Timeout, server 127.0.0.1 not responding");
    }
    // A server that speaks something else.
    {
        TCPServer http([](int fd) {
            const char answer[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
            ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        });
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = sessionTo(http.port(), delegate);
        session->connectWithTimeout(5);
        ASSERT_TRUE(waitDisconnected(*delegate));
        auto error = delegate->lastError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, QVSSHLibsshErrorDomain);
        EXPECT_LT(error->code, 0);
    }
}

TEST(SSHSession, EachAddressGetsItsShareOfTheTimeLimit) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    struct Case {
        milliseconds remaining;
        size_t left;
        milliseconds wait;
    } cases[] = {
        {milliseconds(30000), 3, milliseconds(10000)},  // three addresses, 30 s
        {milliseconds(28000), 2, milliseconds(14000)},  // the first failed after 2 s
        {milliseconds(1000), 20, milliseconds(100)},    // never below 0.1 s ...
        {milliseconds(50), 1, milliseconds(50)},        // ... but never past the limit
        {milliseconds(0), 1, milliseconds(0)},         {milliseconds(-5), 2, milliseconds(0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ssh_connect_address_wait(c.remaining, c.left), nanoseconds(c.wait))
            << c.remaining.count() << " ms, " << c.left << " left";
}

TEST(SSHSession, DisconnectBeforeConnectingDoesNothingAndRemoteListeningIsRefused) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = sessionTo(22, delegate);
    session->disconnect();
    session->disconnect();
    session->disconnectIfNeeded();
    EXPECT_EQ(delegate->disconnects, 0);
    EXPECT_EQ(session->description(), "veyra@127.0.0.1:22");
    EXPECT_FALSE(session->libsshError());

    bool called = false;
    session->requestListeningOnAddress(
        "127.0.0.1", 8080, [&](bool success, uint16_t port, const std::optional<QVError>& error) {
            called = true;
            EXPECT_FALSE(success);
            EXPECT_EQ(port, 8080);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, QVSSHErrorReverseForwardingUnsupported);
            EXPECT_EQ(error->message, "Reverse port forwarding not supported");
        });
    EXPECT_TRUE(called);
}

class SSHSessionPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (sshtest::peerAvailable()) peer_ = new SSHPeerHolder();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!peer_ || !peer_->peer.ready()) GTEST_SKIP() << "sshd could not be started";
    }

    struct SSHPeerHolder {
        sshtest::SSHPeer peer;
        TCPServer echo{TCPServer::echo};
    };
    static SSHPeerHolder* peer_;
};

SSHSessionPeerTest::SSHPeerHolder* SSHSessionPeerTest::peer_ = nullptr;

TEST_F(SSHSessionPeerTest, AnOwnerThatDoesNotAnswerTheTrustQuestionTrustsNothing) {
    // The bare delegate interface answers no question.
    auto delegate = std::make_shared<QVSSHSessionDelegate>();
    auto recorder = std::make_shared<RecordingDelegate>();
    auto session = sessionTo(peer_->peer.port(), delegate);
    session->connectWithTimeout(10);
    ASSERT_TRUE(waitUntil([&] { return session->isDisconnected(); }, 20s));
    session->disconnectIfNeeded();  // the disconnect has run to its end
    // Asked again with a recorder that refuses: the same error, and the key it saw.
    recorder->trust = false;
    session->setDelegate(recorder);
    session->connectWithTimeout(10);
    ASSERT_TRUE(waitDisconnected(*recorder));
    auto error = recorder->lastError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QVSSHCoreErrorDomain);
    EXPECT_EQ(error->code, QVSSHErrorHostKeyVerificationFailed);
    std::lock_guard lock(recorder->mutex);
    ASSERT_TRUE(recorder->hostKey);
    EXPECT_EQ(recorder->hostKey->typeName(), "ssh-ed25519");
    EXPECT_EQ(recorder->hostKey->hostKeyType(), 6);
    EXPECT_EQ(recorder->hostKey->sha256Fingerprint(), peer_->peer.hostKeyFingerprint());
}

TEST_F(SSHSessionPeerTest, ChannelsScheduledBeforeAuthenticationOpenAfterIt) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = sessionTo(peer_->peer.port(), delegate);
    session->connectWithTimeout(10);
    auto user = std::make_shared<RecordingChannelUser>();
    auto channel = session->openDirectChannelWithTargetHost("127.0.0.1", peer_->echo.port(), user);
    EXPECT_FALSE(channel->isOpen());
    ASSERT_TRUE(waitUntil([&] { return user->opened.load() == 1; }, 20s));
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(delegate->authenticated.load(), 1);
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_NE(std::find(delegate->methods.begin(), delegate->methods.end(), "password"),
                  delegate->methods.end());
    }
    channel->writeData({'p', 'i', 'n', 'g'});
    EXPECT_TRUE(waitUntil([&] { return user->receivedSize() == 4; }, 10s));

    // After a disconnect every channel is closed, and a new one at once.
    session->disconnect();
    ASSERT_TRUE(waitDisconnected(*delegate));
    EXPECT_FALSE(delegate->lastError());
    EXPECT_TRUE(waitUntil([&] { return user->closed == 1; }, 10s));
    auto late = std::make_shared<RecordingChannelUser>();
    session->openDirectChannelWithTargetHost("127.0.0.1", peer_->echo.port(), late);
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(late->mutex);
            return late->closed == 1;
        },
        10s));
    EXPECT_EQ(late->opened.load(), 0);
}

TEST_F(SSHSessionPeerTest, ADescriptorFromTheOwner) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = sessionTo(peer_->peer.port(), delegate);
    const uint16_t port = peer_->peer.port();
    session->connectWithTimeout(10, [port](QVError*) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
    ASSERT_TRUE(waitUntil([&] { return session->isConnected(); }, 20s));
    EXPECT_GE(session->fd(), 0);

    // A provider that fails passes its error on, or a generic one.
    struct Case {
        std::optional<QVError> given;
        std::string message;
    } cases[] = {{QVError{"Bridge", 7, "no way through"}, "no way through"},
                 {std::nullopt, "Failed to create socket"}};
    for (const auto& c : cases) {
        auto recorder = std::make_shared<RecordingDelegate>();
        auto failing = sessionTo(peer_->peer.port(), recorder);
        failing->connectWithTimeout(10, [&c](QVError* error) {
            if (c.given) *error = *c.given;
            return -1;
        });
        ASSERT_TRUE(waitDisconnected(*recorder));
        ASSERT_TRUE(recorder->lastError());
        EXPECT_EQ(recorder->lastError()->message, c.message);
    }
}

TEST_F(SSHSessionPeerTest, TheHeartbeatEndsASilentSession) {
    auto delegate = std::make_shared<RecordingDelegate>();
    QVSSHSessionOptions options;
    options.serverAliveCountMax = 1;
    auto session = sessionTo(peer_->peer.port(), delegate, options);
    session->connectWithTimeout(1);
    ASSERT_TRUE(waitUntil([&] { return session->isConnected(); }, 20s));
    // Nothing arrives: the second tick finds the counter spent.
    ASSERT_TRUE(waitDisconnected(*delegate));
    auto error = delegate->lastError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, QVSSHErrorTimeout);
}

TEST_F(SSHSessionPeerTest, AWrongPasswordEndsTheSessionWithTheLibraryError) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->password = "wrong";
    auto session = sessionTo(peer_->peer.port(), delegate);
    auto user = std::make_shared<RecordingChannelUser>();
    session->connectWithTimeout(10);
    session->openDirectChannelWithTargetHost("127.0.0.1", peer_->echo.port(), user);
    ASSERT_TRUE(waitDisconnected(*delegate));
    auto error = delegate->lastError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QVSSHLibsshErrorDomain);
    EXPECT_EQ(error->code, -18);
    ASSERT_TRUE(waitUntil([&] { return user->closed == 1; }, 10s));
    std::lock_guard lock(user->mutex);
    EXPECT_EQ(user->error, error);
    EXPECT_EQ(user->opened.load(), 0);
}

// A channel closed and dropped by its user while the server has not yet
// answered its open: the session finishes that request on its own, and the
// channel waiting behind it opens.
TEST_F(SSHSessionPeerTest, AChannelDroppedWhileItsOpenIsPendingLetsTheNextOneOpen) {
    // sshd answers an open once it has reached the target. This target's
    // accept queue is full, so sshd's connect waits until the queue is
    // emptied below (and the kernel's next SYN retry).
    uint16_t slowPort = 0;
    const int slow = sockettest::listenLoopback(&slowPort, 0);
    const int queued = sockettest::connectLoopback(slowPort);
    ASSERT_GE(queued, 0);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = sessionTo(peer_->peer.port(), delegate);
    session->connectWithTimeout(10);
    auto echoUser = std::make_shared<RecordingChannelUser>();
    auto echo = session->openDirectChannelWithTargetHost("127.0.0.1", peer_->echo.port(), echoUser);
    ASSERT_TRUE(waitUntil([&] { return echoUser->opened.load() == 1; }, 20s));

    auto dropped = std::make_shared<RecordingChannelUser>();
    auto pending = session->openDirectChannelWithTargetHost("127.0.0.1", slowPort, dropped);
    // Time for the request to reach sshd; nothing here depends on how long.
    std::this_thread::sleep_for(300ms);
    pending->close();
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(dropped->mutex);
            return dropped->closed == 1;
        },
        10s));
    pending.reset();
    // Traffic on another channel: the session passes over its channels and
    // lets go of the closed one, whose open is still unanswered.
    echo->writeData({'p', 'i', 'n', 'g'});
    ASSERT_TRUE(waitUntil([&] { return echoUser->receivedSize() == 4; }, 10s));

    auto user = std::make_shared<RecordingChannelUser>();
    auto next = session->openDirectChannelWithTargetHost("127.0.0.1", peer_->echo.port(), user);
    ::close(::accept(slow, nullptr, nullptr));
    ASSERT_TRUE(waitUntil([&] { return user->opened.load() == 1; }, 20s));
    next->writeData({'p', 'o', 'n', 'g'});
    EXPECT_TRUE(waitUntil([&] { return user->receivedSize() == 4; }, 10s));
    EXPECT_EQ(dropped->opened.load(), 0);
    session->disconnect();
    ::close(queued);
    ::close(slow);
}

// Answers keyboard-interactive prompts (sshd asks through PAM).
class InteractiveDelegate : public RecordingDelegate {
public:
    bool sessionAuthenticateWithAllowedMethods(QVSSHSession* session,
                                               const std::vector<std::string>& list,
                                               bool) override {
        {
            std::lock_guard lock(mutex);
            methods = list;
        }
        session->authenticateWithAskInteractiveInfo(
            [this](int64_t, const std::optional<std::string>&, const std::optional<std::string>&,
                   const std::vector<std::pair<std::string, bool>>& asked) {
                std::lock_guard lock(mutex);
                prompts.insert(prompts.end(), asked.begin(), asked.end());
                return std::vector<std::string>(asked.size(), answer);
            });
        return true;
    }

    std::string answer = sshtest::kPassword;
    std::vector<std::pair<std::string, bool>> prompts;
};

TEST(SSHSession, KeyboardInteractiveAuthentication) {
    if (!sshtest::peerAvailable()) GTEST_SKIP() << "sshd is not installed";
    sshtest::SSHPeer::Options options;
    options.extraConfig =
        "UsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no\n"
        "PubkeyAuthentication no";
    sshtest::SSHPeer peer(options);
    ASSERT_TRUE(peer.ready());
    for (const char* answer : {sshtest::kPassword, "wrong"}) {
        SCOPED_TRACE(answer);
        auto delegate = std::make_shared<InteractiveDelegate>();
        delegate->answer = answer;
        auto session = sessionTo(peer.port(), delegate);
        session->connectWithTimeout(10);
        const bool right = std::string(answer) == sshtest::kPassword;
        if (right) {
            ASSERT_TRUE(waitUntil([&] { return session->isConnected(); }, 20s)) << peer.log();
        } else {
            ASSERT_TRUE(waitDisconnected(*delegate));
            ASSERT_TRUE(delegate->lastError());
            EXPECT_EQ(delegate->lastError()->domain, QVSSHLibsshErrorDomain);
        }
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->methods, std::vector<std::string>{"keyboard-interactive"});
        ASSERT_FALSE(delegate->prompts.empty());
        EXPECT_NE(delegate->prompts.front().first.find("assword"), std::string::npos);
        EXPECT_FALSE(delegate->prompts.front().second);  // no echo
    }
}

}  // namespace
