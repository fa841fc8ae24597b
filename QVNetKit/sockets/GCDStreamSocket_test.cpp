#include "GCDStreamSocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "QVSSLUtils.h"
#include "ResolverGuard.h"
#include "SocketTestPeers.h"

using namespace sockettest;
using qv::dispatch::Queue;

namespace {

// Records every callback; optionally echoes reads or answers trust.
class Recorder : public GCDStreamSocketDelegate {
public:
    std::mutex mutex;
    int connects = 0;
    int secures = 0;
    int disconnects = 0;
    int halfCloses = 0;
    int partialReads = 0;
    int timeoutQuestions = 0;
    std::optional<QVError> disconnectError;
    std::vector<std::pair<int64_t, std::string>> reads;
    std::vector<int64_t> writes;
    std::vector<std::shared_ptr<GCDStreamSocket>> accepted;
    std::vector<GCDStreamSocketTrust> trusts;
    bool sawNullSocketOnDisconnect = false;

    // Behaviour switches.
    std::vector<double> timeoutAnswers;  // consumed in order, then 0
    bool answersTrust = false;
    bool trustAnswer = false;
    bool answerTrustTwice = false;
    bool echoAccepted = false;
    bool keepReading = false;  // asks for the next read from each read's callback
    size_t bytesRead = 0;
    std::optional<GCDStreamSocketTLSSettings> acceptTLS;

    void socketDidAcceptNewSocket(GCDStreamSocket*, std::shared_ptr<GCDStreamSocket> s) override {
        std::lock_guard lock(mutex);
        if (acceptTLS) s->startTLS(*acceptTLS);
        if (echoAccepted) s->readDataWithTimeout(-1, 1);
        accepted.push_back(std::move(s));
    }
    void socketDidConnectToHost(GCDStreamSocket*, const std::string&, uint16_t) override {
        std::lock_guard lock(mutex);
        ++connects;
    }
    void socketDidConnectToUrl(GCDStreamSocket*, const std::string&) override {
        std::lock_guard lock(mutex);
        ++connects;
    }
    void socketDidReadData(GCDStreamSocket* s, std::vector<uint8_t> data, int64_t tag) override {
        std::lock_guard lock(mutex);
        if (echoAccepted && s) {
            s->writeData(data, -1, tag);
            s->readDataWithTimeout(-1, tag);
        }
        if (keepReading && s) {
            bytesRead += data.size();
            s->readDataWithTimeout(-1, 131072, tag);
            return;
        }
        reads.emplace_back(tag, text(data));
    }
    void socketDidReadPartialDataOfLength(GCDStreamSocket*, uint64_t, int64_t) override {
        std::lock_guard lock(mutex);
        ++partialReads;
    }
    void socketDidWriteDataWithTag(GCDStreamSocket*, int64_t tag) override {
        std::lock_guard lock(mutex);
        writes.push_back(tag);
    }
    double socketShouldTimeoutReadWithTag(GCDStreamSocket*, int64_t, double, uint64_t) override {
        return nextTimeoutAnswer();
    }
    double socketShouldTimeoutWriteWithTag(GCDStreamSocket*, int64_t, double, uint64_t) override {
        return nextTimeoutAnswer();
    }
    double nextTimeoutAnswer() {
        std::lock_guard lock(mutex);
        ++timeoutQuestions;
        if (timeoutAnswers.empty()) return 0;
        double answer = timeoutAnswers.front();
        timeoutAnswers.erase(timeoutAnswers.begin());
        return answer;
    }
    void socketDidCloseReadStream(GCDStreamSocket*) override {
        std::lock_guard lock(mutex);
        ++halfCloses;
    }
    void socketDidDisconnect(GCDStreamSocket* s, const std::optional<QVError>& error) override {
        std::lock_guard lock(mutex);
        ++disconnects;
        disconnectError = error;
        if (!s) sawNullSocketOnDisconnect = true;
    }
    void socketDidSecure(GCDStreamSocket*) override {
        std::lock_guard lock(mutex);
        ++secures;
    }
    bool implementsDidReceiveTrust() const override { return answersTrust; }
    void socketDidReceiveTrust(GCDStreamSocket*, const GCDStreamSocketTrust& trust,
                               std::function<void(bool)> completion) override {
        {
            std::lock_guard lock(mutex);
            trusts.push_back(trust);
        }
        completion(trustAnswer);
        if (answerTrustTwice) completion(!trustAnswer);
    }

    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

struct Client {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    qv::dispatch::QueuePtr queue = Queue::create("test.client");
    std::shared_ptr<GCDStreamSocket> socket = GCDStreamSocket::create(recorder, queue, queue);

    bool waitConnected() {
        return waitUntil([&] { return recorder->locked([&] { return recorder->connects > 0; }); });
    }
    bool waitDisconnected() {
        return waitUntil(
            [&] { return recorder->locked([&] { return recorder->disconnects > 0; }); });
    }
    bool waitReads(size_t n) {
        return waitUntil(
            [&] { return recorder->locked([&] { return recorder->reads.size() >= n; }); });
    }
};

}  // namespace

TEST(GCDStreamSocket, EchoesWithEveryReadKindAndReportsWritesInOrder) {
    TCPServer server(TCPServer::echo);
    Client c;
    QVError error;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port(), &error)) << error.message;
    // Requests made while connecting wait for the connection.
    c.socket->writeData(bytes("first\r\nsecond\r\n"), -1, 11);
    c.socket->readDataToData(GCDStreamSocket::CRLFData(), -1, 1);
    c.socket->readDataToData(GCDStreamSocket::CRLFData(), -1, 2);
    c.socket->writeData(bytes("0123456789"), -1, 12);
    c.socket->readDataToLength(10, -1, 3);
    c.socket->writeData(bytes("tail"), -1, 13);
    ASSERT_TRUE(c.waitReads(3));
    c.socket->readDataWithTimeout(-1, 4);
    ASSERT_TRUE(c.waitReads(4));
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->connects, 1);
        if (c.recorder->reads.size() != 4u) return ADD_FAILURE() << "reads";
        EXPECT_EQ(c.recorder->reads[0], std::make_pair(int64_t{1}, std::string("first\r\n")));
        EXPECT_EQ(c.recorder->reads[1], std::make_pair(int64_t{2}, std::string("second\r\n")));
        EXPECT_EQ(c.recorder->reads[2], std::make_pair(int64_t{3}, std::string("0123456789")));
        EXPECT_EQ(c.recorder->reads[3], std::make_pair(int64_t{4}, std::string("tail")));
        EXPECT_EQ(c.recorder->writes, (std::vector<int64_t>{11, 12, 13}));
    });
    EXPECT_TRUE(c.socket->isConnected());
    EXPECT_EQ(c.socket->connectedHost(), "127.0.0.1");
    EXPECT_EQ(c.socket->connectedPort(), server.port());
    c.socket->disconnect();
    EXPECT_TRUE(c.waitDisconnected());
    EXPECT_FALSE(c.recorder->locked([&] { return c.recorder->disconnectError.has_value(); }));
}

TEST(GCDStreamSocket, TerminatorSplitAcrossSegmentsAndAvailableReadsWithMaximum) {
    int serverFD = -1;
    std::mutex m;
    TCPServer server([&](int fd) {
        {
            std::lock_guard lock(m);
            serverFD = fd;
        }
        char buffer[64];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("localhost", server.port()));
    ASSERT_TRUE(c.waitConnected());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return serverFD >= 0;
    }));
    auto send = [&](const std::string& s) {
        std::lock_guard lock(m);
        ::send(serverFD, s.data(), s.size(), MSG_NOSIGNAL);
    };
    c.socket->readDataToData(GCDStreamSocket::CRLFData(), -1, 1);
    send("abc\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send("\nrest-of-data");
    ASSERT_TRUE(c.waitReads(1));
    c.socket->readDataWithTimeout(-1, 4, 2);
    c.socket->readDataWithTimeout(-1, 3);
    ASSERT_TRUE(c.waitReads(3));
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->reads[0].second, "abc\r\n");
        EXPECT_EQ(c.recorder->reads[1].second, "rest");
        EXPECT_EQ(c.recorder->reads[2].second, "-of-data");
    });
}

TEST(GCDStreamSocket, ExactReadReportsPartialProgressThenCompletes) {
    int serverFD = -1;
    std::mutex m;
    TCPServer server([&](int fd) {
        {
            std::lock_guard lock(m);
            serverFD = fd;
        }
        char buffer[64];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return serverFD >= 0;
    }));
    c.socket->readDataToLength(5, -1, 7);
    ::send(serverFD, "abc", 3, MSG_NOSIGNAL);
    ASSERT_TRUE(waitUntil(
        [&] { return c.recorder->locked([&] { return c.recorder->partialReads > 0; }); }));
    ::send(serverFD, "de", 2, MSG_NOSIGNAL);
    ASSERT_TRUE(c.waitReads(1));
    EXPECT_EQ(c.recorder->locked([&] { return c.recorder->reads[0].second; }), "abcde");
}

TEST(GCDStreamSocket, ExactReadOfManyMegabytesCompletesAcrossTurns) {
    // More than one turn of the socket's queue reads: the read must go on by
    // itself, the bytes being there already (no readiness report follows).
    const size_t total = 24 << 20;
    TCPServer server([&](int fd) {
        std::vector<uint8_t> chunk(1 << 20, 'x');
        for (size_t sent = 0; sent < total;) {
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        char sink;
        ::recv(fd, &sink, 1, 0);  // until the client hangs up
    });
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    ASSERT_TRUE(c.waitConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.socket->readDataToLength(total, -1, 1);
    ASSERT_TRUE(c.waitReads(1));
    EXPECT_EQ(c.recorder->locked([&] { return c.recorder->reads[0].second.size(); }), total);
}

TEST(GCDStreamSocket, AStreamThatPausesIsReadAgainWhenMoreArrives) {
    // Reads that keep finding bytes stop the arrivals from being reported;
    // once the stream pauses and the socket waits, the next arrival must be.
    std::atomic<bool> sendTail{false};
    const size_t bulk = 8 << 20;
    TCPServer server([&](int fd) {
        std::vector<uint8_t> chunk(1 << 20, 'x');
        for (size_t sent = 0; sent < bulk;) {
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        waitUntil([&] { return sendTail.load(); });
        ::send(fd, "tail", 4, MSG_NOSIGNAL);
        char sink;
        ::recv(fd, &sink, 1, 0);
    });
    Client c;
    c.recorder->keepReading = true;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    ASSERT_TRUE(c.waitConnected());
    c.socket->readDataWithTimeout(-1, 131072, 1);
    ASSERT_TRUE(waitUntil(
        [&] { return c.recorder->locked([&] { return c.recorder->bytesRead; }) == bulk; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendTail = true;
    ASSERT_TRUE(waitUntil(
        [&] { return c.recorder->locked([&] { return c.recorder->bytesRead; }) == bulk + 4; }));
}

TEST(GCDStreamSocket, ConnectFailuresAreReportedOnce) {
    struct Case {
        std::string host;
        uint16_t port;
        std::string domain;
    };
    uint16_t closedPort = freePort();
    // The library answers that the name has no address (from a hosts line,
    // not from the machine's resolver).
    veyra::test::ResolverHosts hosts{{"no-such-host.invalid", {}}};
    for (const Case& tc : {Case{"127.0.0.1", closedPort, "NSPOSIXErrorDomain"},
                           Case{"no-such-host.invalid", 80, kCFStreamErrorDomainNetDB}}) {
        Client c;
        ASSERT_TRUE(c.socket->connectToHost(tc.host, tc.port));
        ASSERT_TRUE(c.waitDisconnected()) << tc.host;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.recorder->locked([&] {
            EXPECT_EQ(c.recorder->disconnects, 1);
            EXPECT_EQ(c.recorder->connects, 0);
            EXPECT_TRUE(c.recorder->disconnectError.has_value());
            if (c.recorder->disconnectError) {
                EXPECT_EQ(c.recorder->disconnectError->domain, tc.domain) << tc.host;
            }
        });
    }
}

TEST(GCDStreamSocket, MisuseIsRefusedWithoutStarting) {
    auto noDelegate = GCDStreamSocket::create();
    QVError error;
    EXPECT_FALSE(noDelegate->connectToHost("127.0.0.1", 1, &error));
    EXPECT_EQ(error.code, GCDStreamSocketBadConfigError);
    EXPECT_EQ(error.message, "Attempting to connect without a delegate. Set a delegate first.");

    Client c;
    EXPECT_FALSE(c.socket->connectToHost("", 80, &error));
    EXPECT_EQ(error.code, GCDStreamSocketBadParamError);
    EXPECT_FALSE(c.socket->connectToHost("127.0.0.1", 80, std::string("no-such-if0"), -1, &error));
    EXPECT_EQ(error.message,
              "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
    ASSERT_TRUE(c.socket->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) << error.message;
    EXPECT_FALSE(c.socket->connectToHost("127.0.0.1", 80, &error));
    EXPECT_EQ(error.message,
              "Attempting to connect while connected or accepting connections. Disconnect first.");
    EXPECT_TRUE(c.socket->isDisconnected() == false);
    c.socket->disconnect();
    EXPECT_TRUE(c.socket->isDisconnected());
}

TEST(GCDStreamSocket, ListensOnOnePortForBothFamilies) {
    Client listener;
    QVError error;
    ASSERT_TRUE(listener.socket->acceptOnInterface(std::string("localhost"), 0, &error))
        << error.message;
    uint16_t port = listener.socket->localPort();
    ASSERT_NE(port, 0);
    Client v4, v6;
    ASSERT_TRUE(v4.socket->connectToHost("127.0.0.1", port));
    ASSERT_TRUE(v6.socket->connectToHost("::1", port));
    EXPECT_TRUE(v4.waitConnected());
    EXPECT_TRUE(v6.waitConnected());
    ASSERT_TRUE(waitUntil([&] {
        return listener.recorder->locked([&] { return listener.recorder->accepted.size() == 2; });
    }));
    EXPECT_TRUE(v6.socket->isIPv6());
    EXPECT_EQ(v6.socket->connectedHost(), "::1");
}

// A process forked while the listener was open (as a child is, before it
// runs its program) must not keep the port: the engine restarts listeners on
// the same port while it may be starting helper programs.
TEST(GCDStreamSocket, AClosedListenersPortIsFreeWhileAForkedChildLives) {
    Client listener;
    QVError error;
    ASSERT_TRUE(listener.socket->acceptOnInterface(std::string("127.0.0.1"), 0, &error))
        << error.message;
    const uint16_t port = listener.socket->localPort();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    listener.socket->disconnect();
    Client again;
    EXPECT_TRUE(again.socket->acceptOnInterface(std::string("127.0.0.1"), port, &error))
        << error.message;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(GCDStreamSocket, UnixDomainListenerAndClientExchangeData) {
    TempDir dir;
    std::string path = dir.file("echo.sock");
    Client listener;
    listener.recorder->echoAccepted = true;
    QVError error;
    ASSERT_TRUE(listener.socket->acceptOnUrl(path, &error)) << error.message;
    Client c;
    ASSERT_TRUE(c.socket->connectToUrl(path, 5, &error)) << error.message;
    ASSERT_TRUE(c.waitConnected());
    EXPECT_EQ(c.socket->connectedUrl(), path);
    c.socket->writeData(bytes("ping"), -1, 1);
    c.socket->readDataToLength(4, -1, 9);
    ASSERT_TRUE(c.waitReads(1));
    EXPECT_EQ(c.recorder->locked([&] { return c.recorder->reads[0].second; }), "ping");
    // A listener closed through its source leaves the file; the next listener replaces it.
    listener.socket->disconnect();
    EXPECT_TRUE(std::filesystem::exists(path));
    Client again;
    EXPECT_TRUE(again.socket->acceptOnUrl(path, &error)) << error.message;
}

namespace {

// Starts an operation with a time-out on a socket connected to a peer served
// by `serve`. The delegate extends the first time-out and refuses the second;
// the socket then closes with the operation's own error.
void expectTimeoutAfterOneExtension(TCPServer::Handler serve,
                                    const std::function<void(GCDStreamSocket&)>& start, int code,
                                    const std::string& message) {
    TCPServer server(std::move(serve));
    Client c;
    c.recorder->timeoutAnswers = {0.05};
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    ASSERT_TRUE(c.waitConnected());
    start(*c.socket);
    ASSERT_TRUE(c.waitDisconnected());
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->timeoutQuestions, 2);  // extended once, then refused
        EXPECT_TRUE(c.recorder->reads.empty());
        EXPECT_TRUE(c.recorder->writes.empty());
        if (!c.recorder->disconnectError) return ADD_FAILURE() << "no error";
        EXPECT_EQ(c.recorder->disconnectError->domain, GCDStreamSocketErrorDomain);
        EXPECT_EQ(c.recorder->disconnectError->code, code);
        EXPECT_EQ(c.recorder->disconnectError->message, message);
    });
}

}  // namespace

TEST(GCDStreamSocket, ReadTimeoutAsksDelegateThenCloses) {
    expectTimeoutAfterOneExtension(
        [](int fd) {
            char buffer[16];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        },
        [](GCDStreamSocket& s) { s.readDataWithTimeout(0.05, 1); }, GCDStreamSocketReadTimeoutError,
        "Read operation timed out");
}

TEST(GCDStreamSocket, WriteTimeoutAsksDelegateThenCloses) {
    // The peer never reads: far more than the loopback buffers hold stays
    // unwritten until the time-out.
    expectTimeoutAfterOneExtension(
        [](int fd) {
            pollfd p{fd, POLLRDHUP, 0};
            ::poll(&p, 1, -1);
        },
        [](GCDStreamSocket& s) { s.writeData(std::vector<uint8_t>(64 << 20, 'x'), 0.05, 7); },
        GCDStreamSocketWriteTimeoutError, "Write operation timed out");
}

TEST(GCDStreamSocket, TerminatorReadWithMaximumClosesWhenReached) {
    TCPServer server([](int fd) {
        ::send(fd, "0123456789ABCDEF", 16, MSG_NOSIGNAL);
        char buffer[16];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    c.socket->readDataToData(GCDStreamSocket::CRLFData(), -1, 10, 1);
    ASSERT_TRUE(c.waitDisconnected());
    c.recorder->locked([&] {
        EXPECT_TRUE(c.recorder->reads.empty());
        if (!c.recorder->disconnectError) return ADD_FAILURE() << "no error";
        EXPECT_EQ(c.recorder->disconnectError->message,
                  "Read operation reached set maximum length");
    });
}

TEST(GCDStreamSocket, PeerCloseWithLinesBufferedServesReadsThenCloses) {
    TCPServer server([](int fd) {
        ::send(fd, "one\ntwo\n", 8, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    });
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    ASSERT_TRUE(c.waitConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.socket->readDataToData(GCDStreamSocket::LFData(), -1, 1);
    c.socket->readDataToData(GCDStreamSocket::LFData(), -1, 2);
    ASSERT_TRUE(c.waitReads(2));
    ASSERT_TRUE(c.waitDisconnected());
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->reads[0].second, "one\n");
        EXPECT_EQ(c.recorder->reads[1].second, "two\n");
        if (!c.recorder->disconnectError) return ADD_FAILURE() << "no error";
        EXPECT_EQ(c.recorder->disconnectError->message, "Socket closed by remote peer");
    });
}

TEST(GCDStreamSocket, HalfCloseKeepsTheSocketWritable) {
    std::atomic<uint64_t> received{0};
    TCPServer server([&](int fd) {
        ::send(fd, "bye", 3, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        TCPServer::sink(fd, &received);
    });
    Client c;
    c.socket->setAutoDisconnectOnClosedReadStream(false);
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    c.socket->readDataToLength(3, -1, 1);
    ASSERT_TRUE(c.waitReads(1));
    c.socket->readDataWithTimeout(-1, 2);
    ASSERT_TRUE(
        waitUntil([&] { return c.recorder->locked([&] { return c.recorder->halfCloses == 1; }); }));
    c.socket->writeData(bytes("still here"), -1, 5);
    EXPECT_TRUE(waitUntil([&] { return received.load() == 10; }));
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->disconnects, 0);
        EXPECT_EQ(c.recorder->halfCloses, 1);
    });
}

// The end of the sending direction leaves after every write queued before
// it (the peer answers only once it has read to the end), later writes are
// dropped, reads go on, and the connection ends without an error once the
// peer's direction has ended too.
TEST(GCDStreamSocket, WriteShutdownEndsTheStreamAfterQueuedWritesAndReadsGoOn) {
    std::atomic<uint64_t> received{0};
    TCPServer server([&](int fd) {
        TCPServer::sink(fd, &received);
        ::send(fd, "answer", 6, MSG_NOSIGNAL);
    });
    Client c;
    c.socket->setAutoDisconnectOnClosedReadStream(false);
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    for (int i = 1; i <= 3; ++i) c.socket->writeData(std::vector<uint8_t>(100000, 'x'), -1, i);
    c.socket->closeWriteStreamAfterWriting();
    c.socket->writeData(bytes("dropped"), -1, 99);
    c.socket->readDataToLength(6, -1, 7);
    ASSERT_TRUE(c.waitReads(1));
    EXPECT_EQ(received.load(), 300000u);
    c.socket->readDataWithTimeout(-1, 8);
    ASSERT_TRUE(c.waitDisconnected());
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->reads[0].second, "answer");
        EXPECT_EQ(c.recorder->writes, (std::vector<int64_t>{1, 2, 3}));
        EXPECT_FALSE(c.recorder->disconnectError.has_value());
        EXPECT_EQ(c.recorder->halfCloses, 0);
    });
}

// The peer ends first: its end is reported, the socket keeps sending, and its
// own write shutdown then ends the connection without an error.
TEST(GCDStreamSocket, WriteShutdownAfterThePeersEndClosesCleanly) {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> sawEnd{false};
    TCPServer server([&](int fd) {
        ::send(fd, "bye", 3, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        TCPServer::sink(fd, &received);
        sawEnd = true;
    });
    Client c;
    c.socket->setAutoDisconnectOnClosedReadStream(false);
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    c.socket->readDataToLength(3, -1, 1);
    c.socket->readDataWithTimeout(-1, 2);
    ASSERT_TRUE(
        waitUntil([&] { return c.recorder->locked([&] { return c.recorder->halfCloses == 1; }); }));
    c.socket->writeData(std::vector<uint8_t>(200000, 'y'), -1, 5);
    c.socket->closeWriteStreamAfterWriting();
    ASSERT_TRUE(c.waitDisconnected());
    EXPECT_TRUE(waitUntil([&] { return sawEnd.load(); }));
    EXPECT_EQ(received.load(), 200000u);
    c.recorder->locked([&] { EXPECT_FALSE(c.recorder->disconnectError.has_value()); });
}

TEST(GCDStreamSocket, DisconnectAfterWritingFinishesQueuedWrites) {
    std::atomic<uint64_t> received{0};
    TCPServer server([&](int fd) { TCPServer::sink(fd, &received); });
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", server.port()));
    for (int i = 1; i <= 3; ++i) c.socket->writeData(std::vector<uint8_t>(100000, 'x'), -1, i);
    c.socket->disconnectAfterWriting();
    c.socket->writeData(bytes("dropped"), -1, 99);
    ASSERT_TRUE(c.waitDisconnected());
    EXPECT_TRUE(waitUntil([&] { return received.load() == 300000; }));
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->writes, (std::vector<int64_t>{1, 2, 3}));
        EXPECT_FALSE(c.recorder->disconnectError.has_value());
    });
}

TEST(GCDStreamSocket, DestroyingAStartedSocketReportsWithoutSocket) {
    TCPServer server(TCPServer::echo);
    auto recorder = std::make_shared<Recorder>();
    auto queue = Queue::create("test.destroy");
    {
        auto socket = GCDStreamSocket::create(recorder, queue, queue);
        ASSERT_TRUE(socket->connectToHost("127.0.0.1", server.port()));
        ASSERT_TRUE(
            waitUntil([&] { return recorder->locked([&] { return recorder->connects == 1; }); }));
    }
    ASSERT_TRUE(
        waitUntil([&] { return recorder->locked([&] { return recorder->disconnects == 1; }); }));
    EXPECT_TRUE(recorder->locked([&] { return recorder->sawNullSocketOnDisconnect; }));
}

// --- TLS between two GCDStreamSockets

namespace {

class GCDStreamSocketTLS : public ::testing::Test {
protected:
    void SetUp() override {
        if (!opensslAvailable()) GTEST_SKIP() << "openssl command not installed";
        pki = std::make_unique<TestPKI>();
        ASSERT_TRUE(pki->ok);
        setenv("SSL_CERT_FILE", pki->caCert.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
    }

    // A listener whose accepted sockets run TLS as a server and echo.
    void startServer(std::vector<std::string> alpn = {}) {
        serverSettings.isServer = true;
        serverSettings.certificateChainPEM = readFile(pki->serverChain);
        serverSettings.privateKeyPEM = readFile(pki->serverKey);
        if (!alpn.empty()) serverSettings.alpn = alpn;
        server.recorder->echoAccepted = true;
        server.recorder->acceptTLS = serverSettings;
        ASSERT_TRUE(server.socket->acceptOnInterface(std::string("127.0.0.1"), 0));
        port = server.socket->localPort();
    }
    std::shared_ptr<GCDStreamSocket> lastAccepted() {
        return server.recorder->locked([&] {
            return server.recorder->accepted.empty() ? nullptr : server.recorder->accepted.back();
        });
    }

    std::unique_ptr<TestPKI> pki;
    Client server;
    uint16_t port = 0;
    GCDStreamSocketTLSSettings serverSettings;
};

}  // namespace

TEST_F(GCDStreamSocketTLS, VerifiedHandshakeCarriesDataBothWays) {
    startServer();
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", port));
    GCDStreamSocketTLSSettings settings;
    settings.peerName = "localhost";
    c.socket->startTLS(settings);
    c.socket->writeData(bytes("hello over tls"), -1, 1);
    c.socket->readDataToLength(14, -1, 2);
    ASSERT_TRUE(c.waitReads(1));
    EXPECT_EQ(c.recorder->locked([&] { return c.recorder->reads[0].second; }), "hello over tls");
    EXPECT_EQ(c.recorder->locked([&] { return c.recorder->secures; }), 1);
    EXPECT_TRUE(c.socket->isSecure());
    // The peer's graceful close reads as a close by the remote peer.
    lastAccepted()->disconnectAfterWriting();
    c.socket->readDataWithTimeout(-1, 3);
    ASSERT_TRUE(c.waitDisconnected());
    EXPECT_EQ(c.recorder->locked([&] { return c.recorder->disconnectError->message; }),
              "Socket closed by remote peer");
}

// Half-close over TLS: the write shutdown sends close_notify before the FIN,
// so the peer takes it for the end of the client's stream, not a cut; the
// peer's own answer and end still come through.
TEST_F(GCDStreamSocketTLS, WriteShutdownSendsCloseNotifyAndTheConnectionStaysReadable) {
    startServer();
    Client c;
    c.socket->setAutoDisconnectOnClosedReadStream(false);
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", port));
    GCDStreamSocketTLSSettings settings;
    settings.peerName = "localhost";
    c.socket->startTLS(settings);
    c.socket->writeData(bytes("hello"), -1, 1);
    c.socket->readDataToLength(5, -1, 2);
    ASSERT_TRUE(c.waitReads(1));
    auto accepted = lastAccepted();
    ASSERT_TRUE(accepted);
    accepted->setAutoDisconnectOnClosedReadStream(false);
    // The setting is posted: in force once a block behind it has run.
    accepted->performBlock([] {});

    c.socket->closeWriteStreamAfterWriting();
    ASSERT_TRUE(waitUntil([&] {
        return server.recorder->locked([&] { return server.recorder->halfCloses == 1; });
    })) << "the server took the end for a cut";
    EXPECT_EQ(server.recorder->locked([&] { return server.recorder->disconnects; }), 0);
    accepted->writeData(bytes("after"), -1, 3);
    accepted->closeWriteStreamAfterWriting();
    c.socket->readDataToLength(5, -1, 4);
    ASSERT_TRUE(c.waitReads(2));
    c.socket->readDataWithTimeout(-1, 5);
    ASSERT_TRUE(c.waitDisconnected());
    c.recorder->locked([&] {
        EXPECT_EQ(c.recorder->reads[1].second, "after");
        EXPECT_FALSE(c.recorder->disconnectError.has_value());
    });
    EXPECT_TRUE(server.waitDisconnected());
    server.recorder->locked([&] { EXPECT_FALSE(server.recorder->disconnectError.has_value()); });
}

TEST_F(GCDStreamSocketTLS, WrongNameOrUnknownCAFailsUnlessTrustedManually) {
    startServer();
    struct Case {
        std::string peerName;
        bool untrustCA;
        bool manual;
        bool answer;
        bool expectSecure;
        int64_t expectCode;
    };
    const Case cases[] = {
        {"wrong.example", false, false, false, false, GCDStreamSocketSSLHostNameMismatch},
        {"localhost", true, false, false, false, GCDStreamSocketSSLUnknownRootCert},
        {"wrong.example", false, true, true, true, 0},
        {"localhost", false, true, false, false, GCDStreamSocketSSLPeerBadCert},
    };
    int index = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(index++);
        if (tc.untrustCA) {
            setenv("SSL_CERT_FILE", pki->otherCACert.c_str(), 1);
            QVSSLUtils::reloadTrustStore();
        }
        Client c;
        c.recorder->answersTrust = true;
        c.recorder->trustAnswer = tc.answer;
        c.recorder->answerTrustTwice = true;
        ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", port));
        GCDStreamSocketTLSSettings settings;
        settings.peerName = tc.peerName;
        if (tc.manual) settings.manuallyEvaluateTrust = true;
        c.socket->startTLS(settings);
        c.socket->readDataWithTimeout(-1, 1);
        if (tc.expectSecure) {
            EXPECT_TRUE(waitUntil(
                [&] { return c.recorder->locked([&] { return c.recorder->secures == 1; }); }));
            EXPECT_EQ(c.recorder->locked([&] { return c.recorder->trusts.size(); }), 1u);
            EXPECT_FALSE(c.recorder->locked([&] { return c.recorder->trusts[0].evaluate(); }));
        } else {
            ASSERT_TRUE(c.waitDisconnected());
            c.recorder->locked([&] {
                EXPECT_EQ(c.recorder->secures, 0);
                EXPECT_EQ(c.recorder->disconnectError->domain, kCFStreamErrorDomainSSL);
                EXPECT_EQ(c.recorder->disconnectError->code, tc.expectCode)
                    << c.recorder->disconnectError->message;
            });
        }
        if (tc.untrustCA) {
            setenv("SSL_CERT_FILE", pki->caCert.c_str(), 1);
            QVSSLUtils::reloadTrustStore();
        }
        if (auto accepted = lastAccepted()) accepted->disconnect();
    }
}

// A pinned leaf is judged before the chain and before the owner is asked:
// a wrong pin ends the handshake with no trust question, a right one leaves
// the rest of the check as it was.
TEST_F(GCDStreamSocketTLS, APinnedLeafIsJudgedBeforeTheChainAndTheTrustQuestion) {
    startServer();
    std::string leaf = readFile(pki->serverCert);
    BIO* bio = BIO_new_mem_buf(leaf.data(), static_cast<int>(leaf.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_TRUE(cert && X509_digest(cert, EVP_sha256(), digest, &length) == 1);
    X509_free(cert);
    BIO_free(bio);
    std::string right;
    for (unsigned char b : digest) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X:", b);
        right += pair;
    }
    std::string wrong = right;
    wrong[0] = wrong[0] == 'F' ? '0' : 'F';
    struct Case {
        std::string peerName;
        bool manual;
        std::string pin;
        bool expectSecure;
        size_t expectTrustQuestions;
        int64_t expectCode;
    };
    const Case cases[] = {
        {"localhost", false, right, true, 0, 0},
        {"localhost", false, wrong, false, 0, GCDStreamSocketSSLPeerBadCert},
        {"wrong.example", false, right, false, 0, GCDStreamSocketSSLHostNameMismatch},
        {"wrong.example", true, right, true, 1, 0},
        {"wrong.example", true, wrong, false, 0, GCDStreamSocketSSLPeerBadCert},
    };
    int index = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(index++);
        Client c;
        c.recorder->answersTrust = true;
        c.recorder->trustAnswer = true;
        ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", port));
        GCDStreamSocketTLSSettings settings;
        settings.peerName = tc.peerName;
        settings.certificatePin = tc.pin;
        if (tc.manual) settings.manuallyEvaluateTrust = true;
        c.socket->startTLS(settings);
        c.socket->readDataWithTimeout(-1, 1);
        if (tc.expectSecure) {
            EXPECT_TRUE(waitUntil(
                [&] { return c.recorder->locked([&] { return c.recorder->secures == 1; }); }));
        } else {
            ASSERT_TRUE(c.waitDisconnected());
            c.recorder->locked([&] {
                EXPECT_EQ(c.recorder->secures, 0);
                ASSERT_TRUE(c.recorder->disconnectError.has_value());
                EXPECT_EQ(c.recorder->disconnectError->code, tc.expectCode)
                    << c.recorder->disconnectError->message;
            });
        }
        EXPECT_EQ(c.recorder->locked([&] { return c.recorder->trusts.size(); }),
                  tc.expectTrustQuestions);
        if (auto accepted = lastAccepted()) accepted->disconnect();
    }
}

TEST_F(GCDStreamSocketTLS, SettingsAndTrustMisuseCloseWithTheirTexts) {
    startServer();
    struct Case {
        std::function<void(GCDStreamSocketTLSSettings&)> edit;
        bool answersTrust;
        std::string message;
    };
    const Case cases[] = {
        {[](auto& s) { s.level = "TLSv1"; }, false,
         "Security option unavailable - kCFStreamSSLLevel"},
        {[](auto& s) { s.manuallyEvaluateTrust = true; }, false,
         "GCDStreamSocketManuallyEvaluateTrust specified in tlsSettings, but delegate doesn't "
         "implement socket:shouldTrustPeer:"},
        {[](auto& s) { s.alpn = std::vector<std::string>{""}; }, false,
         "Invalid value for GCDStreamSocketSSLALPN."},
        {[](auto& s) { s.certificatePin = "sha256/AbCd"; }, false,
         "Invalid value for the certificate pin: not a SHA-256 digest in hex"},
    };
    for (const Case& tc : cases) {
        Client c;
        c.recorder->answersTrust = tc.answersTrust;
        ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", port));
        GCDStreamSocketTLSSettings settings;
        settings.peerName = "localhost";
        tc.edit(settings);
        c.socket->startTLS(settings);
        c.socket->startTLS(settings);  // a second start is ignored
        ASSERT_TRUE(c.waitDisconnected()) << tc.message;
        EXPECT_EQ(c.recorder->locked([&] { return c.recorder->disconnectError->message; }),
                  tc.message);
        if (auto accepted = lastAccepted()) accepted->disconnect();
    }
}

TEST_F(GCDStreamSocketTLS, CertificateFailuresCarryTheirReason) {
    startServer();
    auto cases = refusedCertificates(*pki);
    // Nothing to hold the certificate against: refused before it is seen.
    cases.push_back({"", pki->serverChain, pki->serverKey, GCDStreamSocketSSLHostNameMismatch,
                     "no server name"});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.reason);
        server.recorder->locked([&] {
            server.recorder->acceptTLS->certificateChainPEM = readFile(tc.chain);
            server.recorder->acceptTLS->privateKeyPEM = readFile(tc.key);
        });
        Client c;
        ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", port));
        GCDStreamSocketTLSSettings settings;
        if (!tc.peerName.empty()) settings.peerName = tc.peerName;
        c.socket->startTLS(settings);
        c.socket->readDataWithTimeout(-1, 1);
        ASSERT_TRUE(c.waitDisconnected());
        c.recorder->locked([&] {
            EXPECT_EQ(c.recorder->secures, 0);
            ASSERT_TRUE(c.recorder->disconnectError.has_value());
            EXPECT_EQ(c.recorder->disconnectError->domain, kCFStreamErrorDomainSSL);
            EXPECT_EQ(c.recorder->disconnectError->code, tc.code);
            EXPECT_NE(c.recorder->disconnectError->message.find(tc.reason), std::string::npos)
                << c.recorder->disconnectError->message;
        });
        if (auto accepted = lastAccepted()) accepted->disconnect();
    }
}

TEST_F(GCDStreamSocketTLS, AStreamCutWithoutCloseNotifyIsAnError) {
    TLSCutServer cut(pki->serverChain, pki->serverKey, "partial");
    ASSERT_TRUE(cut.ok());
    Client c;
    ASSERT_TRUE(c.socket->connectToHost("127.0.0.1", cut.port()));
    GCDStreamSocketTLSSettings settings;
    settings.peerName = "localhost";
    c.socket->startTLS(settings);
    c.socket->readDataToLength(7, -1, 1);
    ASSERT_TRUE(c.waitReads(1));
    EXPECT_EQ(c.recorder->locked([&] { return c.recorder->reads[0].second; }), "partial");
    c.socket->readDataWithTimeout(-1, 2);
    ASSERT_TRUE(c.waitDisconnected());
    c.recorder->locked([&] {
        ASSERT_TRUE(c.recorder->disconnectError.has_value());
        EXPECT_EQ(c.recorder->disconnectError->domain, kCFStreamErrorDomainSSL);
        EXPECT_EQ(c.recorder->disconnectError->code, GCDStreamSocketSSLClosedAbort);
        EXPECT_NE(c.recorder->disconnectError->message.find("close_notify"), std::string::npos)
            << c.recorder->disconnectError->message;
    });
}
