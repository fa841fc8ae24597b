// An upstream that dies mid-transfer reaches the client of a local listener
// as a reset, never as an end of stream: a raw stream has no other way to
// tell a cut transfer from a finished one. An origin that ends cleanly still
// gives an end of stream after every byte. Real peers on loopback: the
// SOCKS5 and HTTP (CONNECT) listeners, danted (SOCKS5) and ss-server
// (Shadowsocks), each started for its test and killed by PID.
//
// A killed process's sockets end with a FIN or a reset depending on whether
// it left input unread. The peer is frozen first and the client sends while
// it is, so the peer's socket towards us holds unread bytes when it is
// killed: the upstream leg then surely ends in a reset.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ListenerPeersFixture.h"
#include "QVSSRAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "UpstreamTestPeers.h"
#include "V2RayTestPeers.h"
#include "ss_adapter_test_peers.h"

namespace {

using namespace std::chrono_literals;
using listenertest::Listener;
using listenertest::pattern;

constexpr const char* kSSMethod = "aes-256-gcm";
constexpr const char* kSSPassword = "upstream-failure-secret";
// The client has read this much before the peer is killed: the transfer is
// under way.
constexpr size_t kReadBeforeKill = 256 * 1024;
// What a cleanly ending origin sends.
constexpr size_t kCleanAnswerSize = 2 * 1024 * 1024;
// Bounds the endless origin.
constexpr size_t kEndlessLimit = size_t(1) << 30;

// How a client's read of the rest of the connection ended.
struct ReadEnd {
    std::string bytes;
    ssize_t last = 0;  // 0: end of stream; -1: an error, in `error`
    int error = 0;
};

ReadEnd readUntilEnd(int fd, size_t limit = kEndlessLimit) {
    ReadEnd end;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            end.last = n;
            end.error = n < 0 ? errno : 0;
            return end;
        }
        if (end.bytes.size() < limit) end.bytes.append(chunk, size_t(n));
    }
}

// The process and every process under it, parents first.
std::vector<pid_t> processTree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const pid_t pid = pid_t(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            parents.emplace_back(pid, parent);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size() && tree.size() < 256; ++i) {
        for (const auto& [pid, parent] : parents)
            if (parent == tree[i]) tree.push_back(pid);
    }
    return tree;
}

// Whether an established socket bound to local `port` holds unread input.
bool unreadInputAt(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        const auto split = queues.find(':');
        if (colon == std::string::npos || split == std::string::npos || state != "01") continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (std::stoul(queues.substr(split + 1), nullptr, 16) > 0) return true;
    }
    return false;
}

// The origin: reads the client's first bytes, then sends the pattern,
// either a fixed size followed by a clean close, or on and on until the
// connection breaks.
class Origin {
public:
    explicit Origin(size_t answerSize)
        : server_([this, answerSize](int fd) { serve(fd, answerSize); }) {}
    uint16_t port() const { return server_.port(); }

private:
    void serve(int fd, size_t answerSize) {
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        char first[16];
        if (::recv(fd, first, sizeof first, 0) <= 0) return;
        const std::string block = pattern(65536, 7);
        size_t sent = 0;
        const size_t total = answerSize ? answerSize : kEndlessLimit;
        while (sent < total) {
            const size_t length = std::min(block.size(), total - sent);
            const ssize_t n = ::send(fd, block.data(), length, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        if (answerSize) ::shutdown(fd, SHUT_WR);
    }

    sockettest::TCPServer server_;
};

enum class Policy { Socks5, Shadowsocks };

class UpstreamFailureTest : public listenertest::ListenerTest,
                            public ::testing::WithParamInterface<std::tuple<Listener, Policy>> {
protected:
    void SetUp() override {
        listenertest::ListenerTest::SetUp();
        const auto [listener, policy] = GetParam();
        std::shared_ptr<QVAdapterFactory> factory;
        // A peer of the test's own: the test kills it.
        if (policy == Policy::Socks5) {
            if (!v2raytest::programAvailable("danted")) GTEST_SKIP() << "no danted";
            dante_ = std::make_unique<upstreamtest::DantePeer>(false);
            ASSERT_TRUE(dante_->ready()) << dante_->log();
            peerPid_ = dante_->pid();
            peerPort_ = dante_->port();
            factory = QVSocks5AdapterFactory::initHost("127.0.0.1", peerPort_);
        } else {
            if (!v2raytest::programAvailable("ss-server")) GTEST_SKIP() << "no ss-server";
            ss_ = std::make_unique<sstestpeer::SSServer>(kSSMethod, kSSPassword);
            ASSERT_TRUE(ss_->ready()) << ss_->log();
            peerPid_ = ss_->pid();
            peerPort_ = ss_->port();
            factory = QVSSRAdapterFactory::initHost("127.0.0.1", peerPort_, kSSMethod, kSSPassword,
                                                    "", "", "", "", {});
        }
        startListener(listener, factory);
    }
    void TearDown() override {
        listenertest::ListenerTest::TearDown();
        ss_.reset();
        dante_.reset();
    }

    pid_t peerPid_ = -1;
    uint16_t peerPort_ = 0;
    std::unique_ptr<upstreamtest::DantePeer> dante_;
    std::unique_ptr<sstestpeer::SSServer> ss_;
};

TEST_P(UpstreamFailureTest, AKilledUpstreamResetsTheClient) {
    Origin origin(0);
    const int fd = openThrough(origin.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relaytest::sendAll(fd, "hello"));
    ASSERT_EQ(relaytest::receive(fd, kReadBeforeKill).size(), kReadBeforeKill);

    const auto tree = processTree(peerPid_);
    for (pid_t pid : tree) ::kill(pid, SIGSTOP);
    ASSERT_TRUE(relaytest::sendAll(fd, pattern(4096, 9)));
    const bool unread = sockettest::waitUntil([&] { return unreadInputAt(peerPort_); }, 20s);
    for (pid_t pid : tree) ::kill(pid, SIGKILL);
    ASSERT_TRUE(unread) << "the client's bytes never waited at the frozen peer";

    const ReadEnd end = readUntilEnd(fd);
    ::close(fd);
    EXPECT_EQ(end.last, -1) << "the cut transfer ended as a clean end of stream after "
                            << end.bytes.size() << " more bytes";
    EXPECT_EQ(end.error, ECONNRESET) << std::strerror(end.error);
}

TEST_P(UpstreamFailureTest, ACleanOriginEndIsAnEndOfStreamAfterEveryByte) {
    Origin origin(kCleanAnswerSize);
    const int fd = openThrough(origin.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relaytest::sendAll(fd, "hello"));
    const ReadEnd end = readUntilEnd(fd);
    ::close(fd);
    EXPECT_EQ(end.last, 0) << std::strerror(end.error);
    ASSERT_EQ(end.bytes.size(), kCleanAnswerSize);
    const std::string block = pattern(65536, 7);
    for (size_t at = 0; at < kCleanAnswerSize; at += block.size())
        ASSERT_EQ(end.bytes.compare(at, block.size(), block), 0) << "at " << at;
}

std::string caseName(const ::testing::TestParamInfo<UpstreamFailureTest::ParamType>& info) {
    static const char* const listeners[] = {"SOCKS5", "HTTP"};
    static const char* const policies[] = {"Socks5", "Shadowsocks"};
    return std::string(listeners[int(std::get<0>(info.param))]) + "_" +
           policies[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(ListenersAndPolicies, UpstreamFailureTest,
                         ::testing::Combine(::testing::Values(Listener::SOCKS5, Listener::HTTP),
                                            ::testing::Values(Policy::Socks5, Policy::Shadowsocks)),
                         caseName);

}  // namespace
