// The behaviour table of the raw stream sockets, run once per family: the
// dispatch-based QVGCDTCPSocket and the network-framework QVNWTCPSocket
// (connect by name and by address, reads of every kind, write tags, write
// admission, delimiter limits, pinning under TUN, Fast Open, close). What the
// families do differently by design is part of the family's row; what only
// one family has (named interfaces, half-close, wrapping accepted
// asynchronous sockets) is tested on that family alone.

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <filesystem>

#include "EngineFactsTestSupport.h"
#include "QVQueueManager.h"
#include "QVSSLUtils.h"
#include "RawSocketFamilies.h"
#include "SocketTestPeers.h"

using namespace sockettest;

namespace {

// Records the stream-socket callbacks and the queue they arrived on.
class StreamRecorder : public QVTCPSocketDelegate {
public:
    std::mutex mutex;
    int connects = 0;
    int disconnects = 0;
    int writes = 0;
    int halfCloses = 0;
    bool offQueue = false;
    std::optional<QVError> error;
    std::vector<std::string> reads;
    std::vector<int64_t> tags;
    std::vector<std::string> order;  // "write" / "tag:<n>"
    qv::dispatch::QueuePtr expectedQueue;
    std::function<void(QVTCPSocketProtocol*)> onConnect;

    void check() {
        if (expectedQueue && !expectedQueue->isCurrent()) offQueue = true;
    }
    void didConnectWith(QVTCPSocketProtocol* s) override {
        std::function<void(QVTCPSocketProtocol*)> hook;
        {
            std::lock_guard lock(mutex);
            check();
            ++connects;
            hook = onConnect;
        }
        if (hook) hook(s);
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        check();
        reads.push_back(text(data));
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        check();
        ++writes;
        order.push_back("write");
    }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        tags.push_back(tag);
        order.push_back("tag:" + std::to_string(tag));
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        check();
        ++disconnects;
        error = e;
    }
    void didCloseReadStreamWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        ++halfCloses;
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

// This process's connected TCP descriptor whose local port is `port`; -1
// when there is none. Reaches the kernel's view of any family's socket.
int descriptorWithLocalPort(int64_t port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        uint16_t localPort = local.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        if (localPort == port) return fd;
    }
    return -1;
}

struct Conn {
    std::shared_ptr<StreamRecorder> rec = std::make_shared<StreamRecorder>();
    std::shared_ptr<QVTCPSocketProtocol> sock;
    explicit Conn(const TCPFamily& family) : sock(family.make()) {
        sock->setDelegate(rec);
        rec->expectedQueue = sock->_queue();
    }
    bool connected() {
        return waitUntil([&] { return rec->locked([&] { return rec->connects > 0; }); });
    }
    bool disconnected() {
        return waitUntil([&] { return rec->locked([&] { return rec->disconnects > 0; }); });
    }
    bool reads(size_t n) {
        return waitUntil([&] { return rec->locked([&] { return rec->reads.size() >= n; }); });
    }
    // The descriptor of the connection, as the kernel sees it.
    int descriptor() { return descriptorWithLocalPort(sock->sourcePort()); }
    // The device the connected descriptor is bound to ("" for none).
    std::string boundDevice() {
        char buffer[IFNAMSIZ] = {};
        socklen_t len = sizeof buffer;
        if (getsockopt(descriptor(), SOL_SOCKET, SO_BINDTODEVICE, buffer, &len) != 0) return "";
        return std::string(buffer, strnlen(buffer, len));
    }
};

class RawTCPSocketTest : public ::testing::TestWithParam<TCPFamily> {
protected:
    const TCPFamily& family() const { return GetParam(); }
};

std::vector<uint8_t> crlf2() { return {'\r', '\n', '\r', '\n'}; }

}  // namespace

TEST_P(RawTCPSocketTest, EchoesEveryReadKindWithTagsInOrderOnItsQueue) {
    TCPServer server(TCPServer::echo);
    Conn c(family());
    c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    // Accepted before the connection is up; sent once it is.
    c.sock->write(bytes("GET / HTTP/1.1\r\n\r\n"), 1);
    c.sock->readDataToData(crlf2());
    ASSERT_TRUE(c.reads(1));
    c.sock->write(bytes("0123456789"), 2);
    c.sock->readDataToLength(4);
    ASSERT_TRUE(c.reads(2));
    c.sock->readDataToMaxLength(3);
    ASSERT_TRUE(c.reads(3));
    c.sock->readData();
    ASSERT_TRUE(c.reads(4));
    c.sock->write(bytes("x"));
    ASSERT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->tags.size() == 3; }); }));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->connects, 1);
        EXPECT_EQ(c.rec->reads,
                  (std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n", "0123", "456", "789"}));
        EXPECT_EQ(c.rec->tags, (std::vector<int64_t>{1, 2, 0}));
        EXPECT_EQ(c.rec->order,
                  (std::vector<std::string>{"write", "tag:1", "write", "tag:2", "write", "tag:0"}));
        EXPECT_FALSE(c.rec->offQueue);
    });
    EXPECT_TRUE(c.sock->isConnected());
    EXPECT_EQ(c.sock->destinationIPAddress(), "127.0.0.1");
    EXPECT_EQ(c.sock->destinationPort(), server.port());
    EXPECT_EQ(c.sock->sourceIPAddress(), "127.0.0.1");
    EXPECT_EQ(c.sock->sourcePort(), c.sock->proxyPort());
    EXPECT_GT(c.sock->sourcePort(), 0);
    c.sock->disconnect();
    ASSERT_TRUE(c.disconnected());
    EXPECT_FALSE(c.rec->locked([&] { return c.rec->error.has_value(); }));
}

// Proxy protocols write small frames back to back (a mux open frame, then
// its data): none may wait for the acknowledgement of the one before.
TEST_P(RawTCPSocketTest, OutboundConnectionsSendSmallWritesAtOnce) {
    TCPServer server(TCPServer::echo);
    Conn c(family());
    c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(c.connected());
    const int fd = c.descriptor();
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    c.sock->disconnect();
    ASSERT_TRUE(c.disconnected());
}

TEST_P(RawTCPSocketTest, EmptyWriteIsReportedAtOnceEvenBeforeConnecting) {
    Conn c(family());
    c.sock->write(std::vector<uint8_t>{}, 42);
    // Non-empty writes before any connect are dropped silently.
    c.sock->write(bytes("lost"), 7);
    c.sock->write(std::vector<uint8_t>{}, 43);
    ASSERT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->writes == 2; }); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->order, (std::vector<std::string>{"write", "tag:42", "write", "tag:43"}));
    });
}

TEST_P(RawTCPSocketTest, WritesNeverWaitForTheSocketsQueue) {
    TCPServer server(TCPServer::echo);
    Conn c(family());
    c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(c.connected());
    // The socket's queue is held busy: a write from elsewhere returns at once
    // and goes out once the queue is free; the buffer may be reused at once.
    qv::dispatch::Semaphore release;
    c.sock->_queue()->async([&] { release.wait(); });
    std::vector<uint8_t> buffer = bytes("abc\n");
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        c.sock->write(buffer, 1);
        c.sock->write(std::make_shared<const std::vector<uint8_t>>(bytes("def\n")), 2);
        buffer.assign(buffer.size(), 'x');
        returned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
    release.signal();
    writer.join();
    c.sock->readDataToData(bytes("\n"));
    ASSERT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->reads.size() == 1; }); }));
    c.sock->readDataToData(bytes("\n"));
    ASSERT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->reads.size() == 2; }); }));
    c.rec->locked([&] { EXPECT_EQ(c.rec->reads, (std::vector<std::string>{"abc\n", "def\n"})); });
}

TEST_P(RawTCPSocketTest, AGracefulCloseAskedOnItsQueueLetsEarlierWritesOut) {
    std::mutex lock;
    std::string received;
    std::atomic<bool> ended{false};
    TCPServer server([&](int fd) {
        char buffer[256];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            std::lock_guard guard(lock);
            received.append(buffer, size_t(n));
        }
        ended = true;
    });
    Conn c(family());
    c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(c.connected());
    // A write from another thread waits on the busy queue; the close that a
    // callback on the queue asks for afterwards must not overtake it.
    qv::dispatch::Semaphore written;
    c.sock->_queue()->async([&] {
        written.wait();
        c.sock->disconnect();
    });
    std::thread writer([&] {
        c.sock->write(bytes("last words"), 1);
        written.signal();
    });
    writer.join();
    ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
    std::lock_guard guard(lock);
    EXPECT_EQ(received, "last words");
}

TEST_P(RawTCPSocketTest, ASecondConnectSilencesTheFirst) {
    TCPServer server(TCPServer::echo);
    Conn c(family());
    // Both in one turn of the socket's queue: nothing of the first attempt
    // can be reported before the second begins.
    QVQueueManager::executeOnInstanceQueueSynchronizedly(c.sock->_queue(), [&] {
        c.sock->connectTo("127.0.0.1", freePort(), false, "", false, false);
        c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    });
    ASSERT_TRUE(c.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->connects, 1);
        EXPECT_EQ(c.rec->disconnects, 0);
    });
}

TEST_P(RawTCPSocketTest, ConnectFailureArrivesAsOneDisconnectWithError) {
    Conn c(family());
    c.sock->connectTo("127.0.0.1", freePort(), false, "", false, false);
    ASSERT_TRUE(c.disconnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->disconnects, 1);
        ASSERT_TRUE(c.rec->error.has_value());
        EXPECT_EQ(c.rec->error->domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(c.rec->error->code, ECONNREFUSED);
    });
    // A port that does not fit 16 bits is refused instead of dialling another.
    Conn bad(family());
    bad.sock->connectTo("127.0.0.1", 65536 + 80, false, "", false, false);
    ASSERT_TRUE(bad.disconnected());
    EXPECT_EQ(bad.rec->locked([&] { return bad.rec->error->code; }), GCDStreamSocketBadParamError);
}

TEST_P(RawTCPSocketTest, WriteAdmissionLimitsForceTheClose) {
    // The peer never reads, so nothing written completes while we fill up.
    TCPServer server([](int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        ::poll(&p, 1, 5000);  // until the client hangs up
    });
    struct Case {
        std::string name;
        std::vector<size_t> writes;
        bool closes;
    };
    const uint64_t mib32 = 33554432;
    std::vector<size_t> manySmall(4097, 1);
    const Case cases[] = {
        {"4096 writes pending, one more", manySmall, true},
        {"32 MiB - 10 pending, 11 more", {mib32 - 10, 11}, true},
        {"32 MiB - 10 pending, 10 more", {mib32 - 10, 10}, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Conn c(family());
        c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
        ASSERT_TRUE(c.connected());
        std::vector<uint8_t> big(tc.writes[0], 'a');
        // All writes inside one turn of the socket's queue: none can complete.
        QVQueueManager::executeOnInstanceQueueSynchronizedly(c.sock->_queue(), [&] {
            for (size_t n : tc.writes) c.sock->write(std::span<const uint8_t>(big.data(), n), 1);
        });
        if (tc.closes)
            EXPECT_TRUE(
                waitUntil([&] { return c.rec->locked([&] { return c.rec->disconnects; }); }));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.rec->locked([&] {
            EXPECT_EQ(c.rec->disconnects, tc.closes ? 1 : 0);
            EXPECT_FALSE(c.rec->error.has_value());
        });
        if (!tc.closes) c.sock->forceDisconnect();
        EXPECT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->disconnects; }); }));
        EXPECT_EQ(c.rec->locked([&] { return c.rec->disconnects; }), 1);
    }
}

TEST_P(RawTCPSocketTest, DelimiterReadGuards) {
    std::string head(16385, 'h');
    TCPServer server([&](int fd) {
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        char b[64];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
    });
    // An empty delimiter asks for nothing and closes nothing.
    Conn quiet(family());
    quiet.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(quiet.connected());
    quiet.sock->readDataToData(std::vector<uint8_t>{});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(
        quiet.rec->locked([&] { return quiet.rec->disconnects + (int)quiet.rec->reads.size(); }),
        0);
    // A maximum shorter than the delimiter closes at once, without error.
    quiet.sock->readDataToData(crlf2(), 0);
    ASSERT_TRUE(quiet.disconnected());
    EXPECT_FALSE(quiet.rec->locked([&] { return quiet.rec->error.has_value(); }));
    // A header may end exactly at the 16384-byte limit; one byte more ends
    // the connection (with the read-limit error where the family has one).
    for (size_t size : {size_t(16384), size_t(16385)}) {
        SCOPED_TRACE(size);
        std::string fits(size - 4, 'h');
        fits += "\r\n\r\n";
        TCPServer sender([&](int fd) {
            ::send(fd, fits.data(), fits.size(), MSG_NOSIGNAL);
            char b[64];
            while (::recv(fd, b, sizeof b, 0) > 0) {
            }
        });
        Conn header(family());
        header.sock->connectTo("127.0.0.1", sender.port(), false, "", false, false);
        header.sock->readDataToData(crlf2());
        if (size == 16384) {
            ASSERT_TRUE(header.reads(1));
            EXPECT_EQ(header.rec->locked([&] { return header.rec->reads[0].size(); }), size);
            continue;
        }
        ASSERT_TRUE(header.disconnected());
        header.rec->locked([&] {
            EXPECT_EQ(header.rec->reads.size(), 0u);
            EXPECT_EQ(header.rec->error.has_value(), family().delimiterLimitIsAnError);
            if (header.rec->error) {
                EXPECT_EQ(header.rec->error->code, GCDStreamSocketReadMaxedOutError);
            }
        });
    }
    // A delimiter split across two arrivals is found.
    TCPServer split([](int fd) {
        ::send(fd, "abc\r\n", 5, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(fd, "\r\nrest", 6, MSG_NOSIGNAL);
        char b[64];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
    });
    Conn joined(family());
    joined.sock->connectTo("127.0.0.1", split.port(), false, "", false, false);
    joined.sock->readDataToData(crlf2());
    ASSERT_TRUE(joined.reads(1));
    joined.sock->readData();
    ASSERT_TRUE(joined.reads(2));
    joined.rec->locked([&] {
        EXPECT_EQ(joined.rec->reads, (std::vector<std::string>{"abc\r\n\r\n", "rest"}));
    });
}

TEST_P(RawTCPSocketTest, ConnectsByNameAndByAddressOfEitherFamily) {
    TCPServer server4(TCPServer::echo);
    TCPServer server6(TCPServer::echo, /*ipv6=*/true);
    struct Case {
        const char* host;
        uint16_t port;
        const char* source;
    } cases[] = {
        {"localhost", server4.port(), "127.0.0.1"},
        {"127.0.0.1", server4.port(), "127.0.0.1"},
        {"::1", server6.port(), "::1"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.host);
        Conn c(family());
        c.sock->connectTo(tc.host, tc.port, false, "", false, false);
        c.sock->write(bytes("hello"), 5);
        c.sock->readDataToLength(5);
        ASSERT_TRUE(c.reads(1));
        EXPECT_EQ(c.rec->locked([&] { return c.rec->reads[0]; }), "hello");
        EXPECT_EQ(c.sock->destinationIPAddress(), tc.host);
        EXPECT_EQ(c.sock->destinationPort(), tc.port);
        EXPECT_EQ(c.sock->sourceIPAddress(), tc.source);
        c.sock->forceDisconnect();
        ASSERT_TRUE(c.disconnected());
        EXPECT_FALSE(c.sock->isConnected());
    }
}

TEST_P(RawTCPSocketTest, ReadsAfterTheEndOfTheStream) {
    // The peer sends six bytes and closes while an exact read of ten waits.
    TCPServer server([](int fd) { ::send(fd, "sixsix", 6, MSG_NOSIGNAL); });
    Conn c(family());
    c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    c.sock->readDataToLength(3);
    ASSERT_TRUE(c.reads(1));
    c.sock->readDataToLength(10);
    ASSERT_TRUE(c.disconnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.rec->locked([&] {
        std::vector<std::string> expected{"six"};
        if (family().deliversShortBlockAtEnd) expected.push_back("six");
        EXPECT_EQ(c.rec->reads, expected);
        EXPECT_EQ(c.rec->disconnects, 1);
        EXPECT_EQ(c.rec->error ? std::optional<int64_t>(c.rec->error->code) : std::nullopt,
                  family().peerCloseCode);
    });
}

TEST_P(RawTCPSocketTest, PeerClosingMidWriteGivesOneDisconnectWithAnError) {
    TCPServer server([](int fd) {
        char b[1000];
        ::recv(fd, b, sizeof b, MSG_WAITALL);
        linger l{1, 0};  // reset, not a graceful close
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    Conn c(family());
    c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(c.connected());
    std::vector<uint8_t> chunk(1 << 20, 'z');
    for (int i = 0; i < 8; ++i) c.sock->write(chunk, i);
    c.sock->readData();
    ASSERT_TRUE(c.disconnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->disconnects, 1);
        EXPECT_TRUE(c.rec->error.has_value());
        EXPECT_LT(c.rec->writes, 8);
    });
}

TEST(QVGCDTCPSocket, HalfCloseIsPassedOnWhenTheSocketKeepsIt) {
    std::atomic<uint64_t> got{0};
    TCPServer server([&](int fd) {
        ::shutdown(fd, SHUT_WR);
        TCPServer::sink(fd, &got);
    });
    auto rec = std::make_shared<StreamRecorder>();
    auto queue = QVQueueManager::getNewSerialQueue();
    auto sock = QVGCDTCPSocket::createWithSocket(nullptr, queue);
    sock->setDelegate(rec);
    sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    // The socket made by connect keeps the default (close on end of stream);
    // half-close needs the flag on the current asynchronous socket.
    sock->socket()->setAutoDisconnectOnClosedReadStream(false);
    ASSERT_TRUE(waitUntil([&] { return rec->locked([&] { return rec->connects == 1; }); }));
    sock->readData();
    ASSERT_TRUE(waitUntil([&] { return rec->locked([&] { return rec->halfCloses == 1; }); }));
    sock->write(bytes("after"), 1);
    EXPECT_TRUE(waitUntil([&] { return got.load() == 5; }));
}

TEST(QVGCDTCPSocket, WrappedAcceptedSocketReportsClientAndListener) {
    struct Acceptor : GCDStreamSocketDelegate {
        std::mutex m;
        std::shared_ptr<GCDStreamSocket> accepted;
        void socketDidAcceptNewSocket(GCDStreamSocket*,
                                      std::shared_ptr<GCDStreamSocket> s) override {
            std::lock_guard lock(m);
            accepted = std::move(s);
        }
    };
    auto acceptor = std::make_shared<Acceptor>();
    auto queue = qv::dispatch::Queue::create("test.listener");
    auto listener = GCDStreamSocket::create(acceptor, queue, queue);
    ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0));
    Conn client(kTCPFamilies[0]);
    client.sock->connectTo("127.0.0.1", listener->localPort(), false, "", false, false);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(acceptor->m);
        return acceptor->accepted != nullptr;
    }));
    auto wrapped = QVGCDTCPSocket::createWithSocket(acceptor->accepted);
    auto rec = std::make_shared<StreamRecorder>();
    wrapped->setDelegate(rec);
    EXPECT_EQ(wrapped->sourceIPAddress(), "127.0.0.1");
    EXPECT_EQ(wrapped->sourcePort(), client.sock->sourcePort());
    EXPECT_EQ(wrapped->proxyIPAddress(), "127.0.0.1");
    EXPECT_EQ(wrapped->proxyPort(), listener->localPort());
    EXPECT_EQ(wrapped->destinationIPAddress(), std::nullopt);
    EXPECT_EQ(wrapped->destinationPort(), 0);
    // Readable and writable at once.
    client.sock->write(bytes("hi"), 1);
    wrapped->readDataToLength(2);
    ASSERT_TRUE(waitUntil([&] { return rec->locked([&] { return rec->reads.size() == 1; }); }));
    wrapped->write(bytes("yo"), 9);
    client.sock->readDataToLength(2);
    ASSERT_TRUE(client.reads(1));
    EXPECT_EQ(client.rec->locked([&] { return client.rec->reads[0]; }), "yo");
}

// --- egress binding

TEST(QVGCDTCPSocket, InterfaceBinding) {
    TCPServer server(TCPServer::echo);
    struct Case {
        std::string interface;
        bool allowOther;
        bool connects;
        std::string device;
    };
    const Case cases[] = {
        {"lo", false, true, "lo"},
        {"veyra-missing0", true, true, ""},
        {"veyra-missing0", false, false, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.interface + (tc.allowOther ? " allow-other" : ""));
        Conn c(kTCPFamilies[0]);
        auto& gcd = static_cast<QVGCDTCPSocket&>(*c.sock);
        gcd.setEgressInterfaceName(tc.interface);
        gcd.setAllowOtherInterface(tc.allowOther);
        c.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
        if (tc.connects) {
            ASSERT_TRUE(c.connected());
            EXPECT_EQ(c.boundDevice(), tc.device);
        } else {
            ASSERT_TRUE(c.disconnected());
            c.rec->locked([&] {
                ASSERT_TRUE(c.rec->error.has_value());
                EXPECT_EQ(c.rec->error->domain, "NSPOSIXErrorDomain");
                EXPECT_EQ(c.rec->error->code, ENXIO);
                EXPECT_EQ(c.rec->error->message,
                          "The interface this policy binds to is not available");
            });
        }
    }
}

TEST_P(RawTCPSocketTest, TUNModePinsToThePhysicalEgress) {
    TCPServer server(TCPServer::echo);
    uint32_t lo = if_nametoindex("lo");
    ScopedEngineFacts engine;
    engine->setTunActive(true);

    // Egress known for IPv4 only: both address families pin to it.
    engine->setEgress(lo, 0);
    TCPServer server6(TCPServer::echo, /*ipv6=*/true);
    for (auto [host, port] :
         {std::pair<const char*, uint16_t>{"127.0.0.1", server.port()}, {"::1", server6.port()}}) {
        SCOPED_TRACE(host);
        Conn pinned(family());
        pinned.sock->connectTo(host, port, false, "", false, false);
        ASSERT_TRUE(pinned.connected());
        EXPECT_EQ(pinned.boundDevice(), "lo");
    }

    // No physical egress at all: refused after one refresh.
    engine->setEgress(0, 0);
    Conn refused(family());
    refused.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(refused.disconnected());
    refused.rec->locked([&] {
        ASSERT_TRUE(refused.rec->error.has_value());
        EXPECT_EQ(refused.rec->error->code, ENETDOWN);
        EXPECT_EQ(refused.rec->error->message, "No physical egress interface while TUN is active");
    });
    EXPECT_EQ(engine->egressQueries(), 2);
    EXPECT_EQ(engine->egressRefreshes(), 1);
    EXPECT_EQ(server.accepted(), 1);
}

TEST(QVGCDTCPSocket, NamedInterfaceWinsOverTUNMode) {
    TCPServer server(TCPServer::echo);
    ScopedEngineFacts engine;
    engine->setTunActive(true);
    Conn named(kTCPFamilies[0]);
    static_cast<QVGCDTCPSocket&>(*named.sock).setEgressInterfaceName("lo");
    named.sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(named.connected());
    EXPECT_EQ(named.boundDevice(), "lo");
    EXPECT_EQ(engine->egressQueries(), 0);
    EXPECT_EQ(engine->egressRefreshes(), 0);
}

// --- TCP Fast Open

namespace {

int fastOpenSysctl() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_fastopen");
    int value = 0;
    in >> value;
    return value;
}

}  // namespace

TEST_P(RawTCPSocketTest, FastOpenFirstBytesRideOnTheSyn) {
    bool child = std::getenv("VEYRA_TFO_CHILD") != nullptr;
    if (child) {
        // A network namespace of our own: loopback up, Fast Open on both sides.
        ASSERT_TRUE(bringLoopbackUp());
        std::ofstream("/proc/sys/net/ipv4/tcp_fastopen") << 3;
    } else if ((fastOpenSysctl() & 3) != 3) {
        // The host kernel allows Fast Open only for clients here; repeat the
        // test inside a private network namespace when we may make one.
        if (auto rc = rerunCurrentTestInNetworkNamespace("VEYRA_TFO_CHILD")) {
            EXPECT_EQ(rc->first, 0) << rc->second;
            return;
        }
        GTEST_SKIP() << "the kernel does not allow TCP Fast Open for loopback servers "
                        "(net.ipv4.tcp_fastopen="
                     << fastOpenSysctl() << ", needs 3) and no private namespace can be made";
    }
    TCPServer server(TCPServer::echo, false, /*fastOpen=*/true);
    auto exchange = [&](uint8_t* options) {
        Conn c(family());
        c.sock->connectTo("127.0.0.1", server.port(), false, "", false, /*tfo=*/true);
        if (!c.connected()) return false;
        c.sock->write(bytes("ping"), 1);
        c.sock->readDataToLength(4);
        if (!c.reads(1)) return false;
        tcp_info info{};
        socklen_t len = sizeof info;
        getsockopt(c.descriptor(), IPPROTO_TCP, TCP_INFO, &info, &len);
        *options = info.tcpi_options;
        return c.rec->locked([&] { return c.rec->reads[0] == "ping"; });
    };
    uint8_t first = 0, second = 0;
    ASSERT_TRUE(exchange(&first));   // asks for a cookie
    ASSERT_TRUE(exchange(&second));  // carries data in the SYN
    EXPECT_TRUE(second & TCPI_OPT_SYN_DATA) << "options " << int(second);

    // A deferred connect whose owner reads first still completes.
    TCPServer greeter([](int fd) { ::send(fd, "hello", 5, MSG_NOSIGNAL); });
    Conn reader(family());
    reader.sock->connectTo("127.0.0.1", greeter.port(), false, "", false, true);
    ASSERT_TRUE(reader.connected());
    reader.sock->readDataToLength(5);
    Conn reader2(family());
    reader2.sock->connectTo("127.0.0.1", greeter.port(), false, "", false, true);
    ASSERT_TRUE(reader2.connected());
    reader2.sock->readDataToLength(5);
    ASSERT_TRUE(reader2.reads(1));
    EXPECT_EQ(reader2.rec->locked([&] { return reader2.rec->reads[0]; }), "hello");
}

TEST_P(RawTCPSocketTest, NeverKeepsItsOwnerAlive) {
    TCPServer server(TCPServer::echo);
    auto sock = family().make();
    std::weak_ptr<StreamRecorder> watch;
    {
        auto rec = std::make_shared<StreamRecorder>();
        watch = rec;
        sock->setDelegate(rec);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(sock->delegate(), nullptr);
    // Working on without an owner is quiet and safe.
    sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    sock->write(bytes("nobody listens"), 1);
    sock->readData();
    ASSERT_TRUE(waitUntil([&] { return sock->isConnected(); }));
    sock->forceDisconnect();
    EXPECT_FALSE(sock->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Families, RawTCPSocketTest, ::testing::ValuesIn(kTCPFamilies),
                         tcpFamilyName);
