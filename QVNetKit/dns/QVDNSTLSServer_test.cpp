// The stream upstream client: length-prefixed DNS over TCP against servers
// of our own on loopback and dnsmasq, its limits, and its keys.

#include "QVDNSTLSServer.h"

#include <gtest/gtest.h>

#include "DNSTestPeers.h"
#include "QVDNSClock.h"

namespace {

struct Received : QVDNDServerDelegate {
    std::mutex mutex;
    std::vector<std::string> routes;
    void service(QVDNDServerProtocol*, std::vector<uint8_t>, const std::string&, int64_t) override {
        std::lock_guard lock(mutex);
        routes.push_back("-");
    }
    void service(QVDNDServerProtocol*, std::vector<uint8_t>, const std::string& host, int64_t,
                 const std::string& peer, const std::string& route) override {
        std::lock_guard lock(mutex);
        routes.push_back(host + "|" + peer + "|" + route);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return routes.size();
    }
};

// A stream socket that never connects: queries wait for it.
struct NeverConnects : QVTCPSocketProtocol {
    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {}
    void disconnect() override {}
    void forceDisconnect() override {}
    void write(std::span<const uint8_t>) override {}
    void write(std::span<const uint8_t>, int64_t) override {}
    void readData() override {}
    void readDataToLength(int64_t) override {}
    void readDataToData(std::span<const uint8_t>) override {}
    void readDataToMaxLength(int64_t) override {}
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate>) override {}
    bool isConnected() const override { return false; }
    std::optional<std::string> sourceIPAddress() const override { return {}; }
    int64_t sourcePort() const override { return -1; }
    std::optional<std::string> proxyIPAddress() const override { return {}; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return {}; }
    int64_t destinationPort() const override { return -1; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}
};

// Reads framed queries and answers each with `frame(query)`.
void serveFrames(int fd, const std::function<QVDNSBytes(const QVDNSBytes&)>& frame) {
    auto readExactly = [fd](uint8_t* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    };
    for (;;) {
        uint8_t length[2];
        if (!readExactly(length, 2)) return;
        QVDNSBytes query(size_t(length[0] << 8 | length[1]));
        if (!readExactly(query.data(), query.size())) return;
        auto out = frame(query);
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) return;
    }
}

QVDNSBytes framed(const QVDNSBytes& message) {
    QVDNSBytes out{uint8_t(message.size() >> 8), uint8_t(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace

TEST(QVDNSTLSServer, PlainTCPQueriesAreFramedAndAnswered) {
    auto delegate = std::make_shared<Received>();
    auto client = QVDNSTLSServer::initWithDelegate(delegate);
    sockettest::TCPServer server([](int fd) {
        serveFrames(
            fd, [](const QVDNSBytes& q) { return framed(dnstest::reply(q, 0, {"192.0.2.1"})); });
    });
    const auto query = dnstest::query("a.example.test", 1, 9);
    for (int i = 0; i < 3; ++i)
        client->sendData(query, "127.0.0.1", server.port(), "", false, nullptr, "tcp", false);
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 3; }));
    EXPECT_EQ(delegate->routes[0], "127.0.0.1|127.0.0.1|tcp");
    EXPECT_EQ(server.accepted(), 1);  // one connection for the endpoint
    EXPECT_TRUE(dnstest::waitUntil([&] { return client->counts().unsettledRequests == 0; }));

    // Sizes outside 12 to 65,535 bytes are ignored.
    client->sendData(QVDNSBytes(11, 0), "127.0.0.1", server.port(), "", false, nullptr, "tcp",
                     false);
    client->sendData(QVDNSBytes(65536, 0), "127.0.0.1", server.port(), "", false, nullptr, "tcp",
                     false);
    EXPECT_EQ(client->counts().unsettledRequests, 0u);
}

TEST(QVDNSTLSServer, AnswersFromDnsmasqOverTCP) {
    dnstest::Dnsmasq peer({"host-record=tcp.veyra.test,127.0.0.5"});
    ASSERT_TRUE(peer.ready());
    struct Capture : QVDNDServerDelegate {
        std::mutex mutex;
        std::vector<QVDNSBytes> replies;
        void service(QVDNDServerProtocol*, std::vector<uint8_t> data, const std::string&,
                     int64_t) override {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(data));
        }
    };
    auto delegate = std::make_shared<Capture>();
    auto client = QVDNSTLSServer::initWithDelegate(delegate);
    client->sendData(dnstest::query("tcp.veyra.test", 1, 0x5151), "127.0.0.1", peer.port(), "",
                     false, nullptr, "tcp", false);
    ASSERT_TRUE(dnstest::waitUntil([&] {
        std::lock_guard lock(delegate->mutex);
        return !delegate->replies.empty();
    }));
    auto reply = QVDNSObject::initWithData(delegate->replies[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id_num(), 0x5151);
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].data, "127.0.0.5");
    EXPECT_EQ(peer.queriesFor("tcp.veyra.test"), 1);
}

TEST(QVDNSTLSServer, BrokenFramesDropTheConnection) {
    auto delegate = std::make_shared<Received>();
    auto client = QVDNSTLSServer::initWithDelegate(delegate);
    std::atomic<int> served{0};
    sockettest::TCPServer server([&](int fd) {
        serveFrames(fd, [&](const QVDNSBytes& q) {
            // The first connection answers with a frame length below 12.
            return ++served == 1 ? QVDNSBytes{0, 5, 1, 2, 3, 4, 5}
                                 : framed(dnstest::reply(q, 0, {"192.0.2.2"}));
        });
    });
    const auto query = dnstest::query("b.example.test", 1, 10);
    client->sendData(query, "127.0.0.1", server.port(), "", false, nullptr, "tcp", false);
    ASSERT_TRUE(dnstest::waitUntil([&] { return served.load() == 1; }));
    ASSERT_TRUE(dnstest::waitUntil([&] { return client->counts().connections == 0; }));
    client->sendData(query, "127.0.0.1", server.port(), "", false, nullptr, "tcp", false);
    ASSERT_TRUE(dnstest::waitUntil([&] { return delegate->count() == 1; }));
    EXPECT_EQ(server.accepted(), 2);
}

TEST(QVDNSTLSServer, QueuedQueriesAreBoundedAndExpire) {
    qv_dns_set_time_for_testing(50);
    auto delegate = std::make_shared<Received>();
    auto client = QVDNSTLSServer::initWithDelegate(delegate);
    auto provider = [](bool) { return std::make_shared<NeverConnects>(); };
    const auto query = dnstest::query("c.example.test", 1, 11);
    for (int i = 0; i < 257; ++i)
        client->sendData(query, "192.0.2.53", 853, "dns.example", true, provider, "via-a", false);
    auto counts = client->counts();
    EXPECT_EQ(counts.unsettledRequests, 256u);  // the 257th was refused
    EXPECT_EQ(counts.pendingBytes, 256u * (query.size() + 2));
    EXPECT_EQ(counts.connections, 1u);

    // Fifteen maximum-size queries fit one endpoint's megabyte; a sixteenth
    // does not.
    const QVDNSBytes big(65535, 0);
    for (int i = 0; i < 16; ++i)
        client->sendData(big, "192.0.2.54", 853, "", true, provider, "via-b", false);
    EXPECT_EQ(client->counts().unsettledRequests, 256u + 15u);

    client->expiredCheckWithTime(52.9);
    EXPECT_EQ(client->counts().unsettledRequests, 256u + 15u);
    client->expiredCheckWithTime(53.0);  // every deadline reached: the connections are abandoned
    counts = client->counts();
    EXPECT_EQ(counts.unsettledRequests, 0u);
    EXPECT_EQ(counts.pendingBytes, 0u);
    EXPECT_EQ(counts.connections, 0u);
    qv_dns_set_time_for_testing(-1);
}

TEST(QVDNSTLSServer, EndpointKeys) {
    auto key = QVDNSTLSServer::_keyForHost;
    EXPECT_EQ(key("DNS.Example", 853, "Peer.Example", "", true, false),
              "dns.example\t853\tpeer.example");
    EXPECT_EQ(key("192.0.2.9", 53, "192.0.2.9", "tcp", false, false),
              "192.0.2.9\t53\t192.0.2.9\ttcp\t0");
    EXPECT_EQ(key("h", 853, "p", "", true, true), "h\t853\tp\t\t1\tinsecure");
    // TLS and plain TCP to one server are two endpoints.
    EXPECT_NE(key("h", 53, "h", "tcp", false, false), key("h", 53, "h", "", true, false));
}
