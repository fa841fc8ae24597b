#include "WGUDPSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Blocks until the descriptor has a datagram (no deadline: a lost datagram
// on loopback would be the fault under test, and the test runner's own
// time limit ends it).
void waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, -1), 1);
}

// An independent peer: a plain blocking socket of the given family on loopback.
struct PlainPeer {
    int fd = -1;
    uint16_t port = 0;
    explicit PlainPeer(int family) {
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin6_port);
        }
    }
    ~PlainPeer() { close(fd); }
};

uint16_t boundPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

TEST(WGUDPSocket, PortZeroBindsBothFamiliesToOneSystemPort) {
    auto s = WGUDPSocket::initWithPort(0);
    ASSERT_TRUE(s);
    EXPECT_NE(s->port(), 0);
    ASSERT_GE(s->fd4(), 0);
    ASSERT_GE(s->fd6(), 0);
    EXPECT_EQ(boundPort(s->fd4()), s->port());
    EXPECT_EQ(boundPort(s->fd6()), s->port());
    int v6only = 0;
    socklen_t len = sizeof v6only;
    getsockopt(s->fd6(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    EXPECT_EQ(v6only, 1);
    // Nothing waiting: the call returns at once instead of blocking.
    uint8_t buf[16];
    EXPECT_EQ(s->receiveIntoBuffer(buf, sizeof buf, nullptr), -1);
}

TEST(WGUDPSocket, ExchangesDatagramsOverIPv4AndIPv6Loopback) {
    auto a = WGUDPSocket::initWithPort(0);
    auto b = WGUDPSocket::initWithPort(0);
    ASSERT_TRUE(a && b);
    struct Case {
        const char* host;
        bool v6;
    };
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"::1", true}}) {
        const std::string to = c.v6 ? "[" + std::string(c.host) + "]:" + std::to_string(b->port())
                                    : std::string(c.host) + ":" + std::to_string(b->port());
        const std::vector<uint8_t> payload{1, 2, 3, 4, 5, 0, 255};
        ASSERT_TRUE(a->sendData(payload.data(), payload.size(), to)) << to;
        waitReadable(c.v6 ? b->fd6() : b->fd4());
        std::vector<uint8_t> buf(64);
        std::string from;
        const int64_t n = b->receiveIntoBuffer(buf.data(), buf.size(), &from);
        ASSERT_EQ(n, static_cast<int64_t>(payload.size())) << to;
        buf.resize(static_cast<size_t>(n));
        EXPECT_EQ(buf, payload);
        const std::string expectedFrom =
            c.v6 ? "[::1]:" + std::to_string(a->port()) : "127.0.0.1:" + std::to_string(a->port());
        EXPECT_EQ(from, expectedFrom);
        // The reported endpoint is one the socket can answer.
        ASSERT_TRUE(b->sendData(buf.data(), buf.size(), from));
        waitReadable(c.v6 ? a->fd6() : a->fd4());
        EXPECT_EQ(a->receiveIntoBuffer(buf.data(), buf.size(), nullptr), n);
    }
}

TEST(WGUDPSocket, TalksToAPlainSocketOfEachFamily) {
    auto s = WGUDPSocket::initWithPort(0);
    ASSERT_TRUE(s);
    for (int family : {AF_INET, AF_INET6}) {
        PlainPeer peer(family);
        const std::string to = family == AF_INET ? "127.0.0.1:" + std::to_string(peer.port)
                                                 : "[::1]:" + std::to_string(peer.port);
        const uint8_t hello[] = "hello";
        ASSERT_TRUE(s->sendData(hello, 5, to));
        uint8_t got[16];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ASSERT_EQ(
            recvfrom(peer.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 5);
        EXPECT_EQ(boundPort(s->fd4()), s->port());
        ASSERT_EQ(sendto(peer.fd, "reply!", 6, 0, reinterpret_cast<sockaddr*>(&from), fromLen), 6);
        waitReadable(family == AF_INET ? s->fd4() : s->fd6());
        std::string endpoint;
        // A buffer shorter than the datagram keeps its first bytes.
        EXPECT_EQ(s->receiveIntoBuffer(got, 3, &endpoint), 3);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "rep");
        EXPECT_EQ(endpoint, to);
    }
}

TEST(WGUDPSocket, RunsOnIPv4AloneWhenTheIPv6PortIsTaken) {
    // Hold an IPv6-only port, then ask for the same number: IPv4 binds, IPv6
    // does not. Retry in the rare case that the IPv4 side is taken too.
    std::unique_ptr<WGUDPSocket> s;
    for (int attempt = 0; attempt < 20 && !s; ++attempt) {
        PlainPeer holder(AF_INET6);
        s = WGUDPSocket::initWithPort(holder.port);
        if (s) {
            EXPECT_EQ(s->port(), holder.port);
            EXPECT_GE(s->fd4(), 0);
            EXPECT_EQ(s->fd6(), -1);
            const uint8_t byte = 7;
            EXPECT_FALSE(s->sendData(&byte, 1, "[::1]:" + std::to_string(holder.port)));
            EXPECT_TRUE(s->sendData(&byte, 1, "127.0.0.1:" + std::to_string(s->port())));
            waitReadable(s->fd4());
            uint8_t got = 0;
            EXPECT_EQ(s->receiveIntoBuffer(&got, 1, nullptr), 1);
            EXPECT_EQ(got, 7);
        }
    }
    ASSERT_TRUE(s);
}

TEST(WGUDPSocket, RefusesAPortHeldOnIPv4) {
    PlainPeer holder(AF_INET);
    // The holder is on 127.0.0.1; the any-address bind of the same port
    // conflicts with it.
    EXPECT_FALSE(WGUDPSocket::initWithPort(holder.port));
}

TEST(WGUDPSocket, SendRefusesWhatIsNotAnAddressLiteralEndpoint) {
    auto s = WGUDPSocket::initWithPort(0);
    ASSERT_TRUE(s);
    const uint8_t byte = 1;
    for (const char* bad : {"localhost:51820", "1.2.3.4", "1.2.3.4:0", "[::1]",
                            "[::1]:", "fe80::1%lo:51820x", "", "example.com:53", "1.2.3.4:65536"}) {
        EXPECT_FALSE(s->sendData(&byte, 1, bad)) << bad;
    }
}

TEST(WGUDPSocket, CloseReleasesBothDescriptors) {
    auto s = WGUDPSocket::initWithPort(0);
    ASSERT_TRUE(s);
    const uint16_t port = s->port();
    s->close();
    EXPECT_EQ(s->fd4(), -1);
    EXPECT_EQ(s->fd6(), -1);
    const uint8_t byte = 1;
    EXPECT_FALSE(s->sendData(&byte, 1, "127.0.0.1:9"));
    uint8_t buf[4];
    EXPECT_EQ(s->receiveIntoBuffer(buf, sizeof buf, nullptr), -1);
    s->close();  // twice is harmless
    // The port is free again for both families.
    auto again = WGUDPSocket::initWithPort(port);
    ASSERT_TRUE(again);
    EXPECT_GE(again->fd6(), 0);
}

TEST(WGUDPSocket, ParseEndpoint) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"[fe80::1]:51820", true, "fe80::1", 51820},
        {"1.2.3.4:51820", true, "1.2.3.4", 51820},
        {"1.2.3.4:1", true, "1.2.3.4", 1},
        {"1.2.3.4:65535", true, "1.2.3.4", 65535},
        {"fd00::1:53", true, "fd00::1", 53},  // unbracketed: the last colon splits
        {"example.com:443", true, "example.com", 443},
        {"1.2.3.4:0", false, nullptr, 0},
        {"1.2.3.4:65536", false, nullptr, 0},
        {"1.2.3.4:99999999999999999999", false, nullptr, 0},
        {"1.2.3.4", false, nullptr, 0},
        {"1.2.3.4:", false, nullptr, 0},
        {"1.2.3.4:-1", false, nullptr, 0},
        {"1.2.3.4:+1", false, nullptr, 0},
        {"1.2.3.4: 80", false, nullptr, 0},
        {"[fe80::1]", false, nullptr, 0},
        {"[fe80::1]:", false, nullptr, 0},
        {"[fe80::1]x51820", false, nullptr, 0},
        {"[fe80::1:51820", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string host = "untouched";
        uint16_t port = 7;
        EXPECT_EQ(WGUDPSocket::parseEndpoint(c.text, &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "untouched") << c.text;
            EXPECT_EQ(port, 7) << c.text;
        }
    }
}

TEST(WGUDPSocket, FormatEndpoint) {
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(51820);
    inet_pton(AF_INET, "10.0.0.1", &a4.sin_addr);
    EXPECT_EQ(WGUDPSocket::formatEndpoint4(a4), "10.0.0.1:51820");
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(1);
    inet_pton(AF_INET6, "fd00::1", &a6.sin6_addr);
    EXPECT_EQ(WGUDPSocket::formatEndpoint6(a6), "[fd00::1]:1");
}

}  // namespace
