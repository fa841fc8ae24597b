#include "QVUDPOverTCPAdapter.h"

#include <gtest/gtest.h>

#include "QVConnectSession.h"
#include "UpstreamTestPeers.h"
#include "VLESSTestServer.h"

namespace {

using adaptertest::PlainStreamSocket;
using sockettest::TCPServer;
using upstreamtest::UDPEchoPeer;
using upstreamtest::UDPReceiver;
using vlesstest::Bytes;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UDPOverTCPAdapterTest, VersionsLabelsAndMagicHosts) {
    struct Case {
        int64_t asked, version;
        const char* label;
        const char* host;
    } cases[] = {{1, 1, "uot-v1", "sp.udp-over-tcp.arpa"},
                 {2, 2, "uot-v2", "sp.v2.udp-over-tcp.arpa"},
                 {0, 2, "uot-v2", "sp.v2.udp-over-tcp.arpa"},
                 {3, 2, "uot-v2", "sp.v2.udp-over-tcp.arpa"}};
    for (const auto& c : cases) {
        auto adapter = QVUDPOverTCPAdapter::initWithVersion(c.asked, nullptr);
        EXPECT_EQ(adapter->version(), c.version);
        EXPECT_EQ(adapter->label(), c.label);
        auto session = adapter->streamSessionForHost("198.51.100.7", 53);
        EXPECT_EQ(session->host(), c.host);
        EXPECT_EQ(session->port, 0);
        EXPECT_EQ(session->transport, 1u);
        EXPECT_FALSE(session->oriIsIP);
    }
}

TEST(UDPOverTCPAdapterTest, FramingOfBothVersions) {
    const Bytes payload{'h', 'i'};
    // Version 1: the destination in UDP-over-TCP form, length, payload.
    EXPECT_EQ(QVUDPOverTCPAdapter::frameDatagram(payload, 1, "198.51.100.7", 53),
              Bytes({0x00, 198, 51, 100, 7, 0x00, 0x35, 0x00, 0x02, 'h', 'i'}));
    EXPECT_EQ(QVUDPOverTCPAdapter::frameDatagram(payload, 1, "a.io", 80),
              Bytes({0x02, 4, 'a', '.', 'i', 'o', 0x00, 0x50, 0x00, 0x02, 'h', 'i'}));
    // Version 2: length and payload, after a preamble in SOCKS5 form.
    EXPECT_EQ(QVUDPOverTCPAdapter::frameDatagram(payload, 2, "198.51.100.7", 53),
              Bytes({0x00, 0x02, 'h', 'i'}));
    EXPECT_EQ(QVUDPOverTCPAdapter::requestForHost("198.51.100.7", 53),
              Bytes({0x01, 0x01, 198, 51, 100, 7, 0x00, 0x35}));
    EXPECT_EQ(QVUDPOverTCPAdapter::requestForHost("a.io", 80),
              Bytes({0x01, 0x03, 4, 'a', '.', 'i', 'o', 0x00, 0x50}));
    EXPECT_EQ(QVUDPOverTCPAdapter::requestForHost("::1", 53),
              Bytes({0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35}));
    EXPECT_FALSE(QVUDPOverTCPAdapter::requestForHost(std::string(256, 'a'), 53));
    // The 16-bit length: 65,535 bytes are framed, 65,536 are not.
    EXPECT_EQ(QVUDPOverTCPAdapter::frameDatagram(Bytes(65535), 2, "h", 1)->size(), 65537u);
    EXPECT_FALSE(QVUDPOverTCPAdapter::frameDatagram(Bytes(65536), 2, "h", 1));
    EXPECT_FALSE(QVUDPOverTCPAdapter::frameDatagram(Bytes(65536), 1, "h", 1));
}

TEST(UDPOverTCPAdapterTest, SplittingKeepsIncompleteRecords) {
    const Bytes v1 = concat({{0x00, 127, 0, 0, 1, 0, 53, 0, 3, 'a', 'b', 'c'},
                             {0x02, 3, 'x', '.', 'y', 0, 53, 0, 0},
                             {0x01},
                             Bytes(16),
                             {0, 53, 0, 1, 'z'}});
    for (size_t split = 0; split <= v1.size(); ++split) {
        Bytes buffer(v1.begin(), v1.begin() + ptrdiff_t(split));
        bool malformed = false;
        auto first = QVUDPOverTCPAdapter::datagramsFromBuffer(buffer, 1, malformed);
        buffer.insert(buffer.end(), v1.begin() + ptrdiff_t(split), v1.end());
        auto second = QVUDPOverTCPAdapter::datagramsFromBuffer(buffer, 1, malformed);
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_FALSE(malformed);
        EXPECT_TRUE(buffer.empty());
        ASSERT_EQ(first.size(), 3u) << split;
        EXPECT_EQ(first[0], Bytes({'a', 'b', 'c'}));
        EXPECT_TRUE(first[1].empty());
        EXPECT_EQ(first[2], Bytes({'z'}));
    }
    // Version 1 knows address types 0, 1 and 2 only.
    Bytes bad{0x03, 1, 2, 3, 4, 0, 53, 0, 1, 'q'};
    bool malformed = false;
    EXPECT_TRUE(QVUDPOverTCPAdapter::datagramsFromBuffer(bad, 1, malformed).empty());
    EXPECT_TRUE(malformed);
    // Version 2: a record split anywhere is delivered once, when whole.
    Bytes v2{0x00, 0x04, 'a', 'b'};
    malformed = false;
    EXPECT_TRUE(QVUDPOverTCPAdapter::datagramsFromBuffer(v2, 2, malformed).empty());
    v2.insert(v2.end(), {'c', 'd', 0x00});
    auto got = QVUDPOverTCPAdapter::datagramsFromBuffer(v2, 2, malformed);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes({'a', 'b', 'c', 'd'}));
    EXPECT_EQ(v2, Bytes({0x00}));
}

// ---- A UDP-over-TCP server of our own ----------------------------------------------

// Takes the streams of one version, sends each datagram to the IPv4
// destination it names (version 1) or the preamble named (version 2), and
// frames every reply back.
void uotServer(int fd, int version) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
    Bytes in;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    bool preambleRead = version == 1;
    // Sends every whole record held; false on input this server cannot read.
    auto forward = [&] {
        for (;;) {
            size_t at = 0;
            if (!preambleRead) {
                if (in.size() < 8) return true;
                if (in[0] != 0x01 || in[1] != 0x01) return false;  // IPv4 only here
                std::memcpy(&destination.sin_addr, &in[2], 4);
                destination.sin_port = htons(uint16_t(in[6] << 8 | in[7]));
                in.erase(in.begin(), in.begin() + 8);
                preambleRead = true;
                continue;
            }
            if (version == 1) {
                if (in.size() < 7) return true;
                if (in[0] != 0x00) return false;
                std::memcpy(&destination.sin_addr, &in[1], 4);
                destination.sin_port = htons(uint16_t(in[5] << 8 | in[6]));
                at = 7;
            }
            if (in.size() < at + 2) return true;
            const size_t length = size_t(in[at] << 8 | in[at + 1]);
            if (in.size() < at + 2 + length) return true;
            ::sendto(udp, &in[at + 2], length, 0, reinterpret_cast<sockaddr*>(&destination),
                     sizeof destination);
            in.erase(in.begin(), in.begin() + ptrdiff_t(at + 2 + length));
        }
    };
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {udp, POLLIN, 0}};
        if (::poll(fds, 2, 20000) <= 0) break;
        if (fds[0].revents) {
            uint8_t buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.insert(in.end(), buffer, buffer + n);
            if (!forward()) break;
        }
        if (fds[1].revents) {
            uint8_t buffer[65536];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(udp, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) continue;
            Bytes reply;
            if (version == 1) {
                reply.push_back(0x00);
                const auto* a = reinterpret_cast<const uint8_t*>(&from.sin_addr);
                reply.insert(reply.end(), a, a + 4);
                const uint16_t port = ntohs(from.sin_port);
                reply.insert(reply.end(), {uint8_t(port >> 8), uint8_t(port)});
            }
            reply.insert(reply.end(), {uint8_t(n >> 8), uint8_t(n)});
            reply.insert(reply.end(), buffer, buffer + n);
            if (!vlesstest::sendAll(fd, reply)) break;
        }
    }
    ::close(udp);
}

TEST(UDPOverTCPAdapterTest, DatagramsThroughAServerOfBothVersions) {
    UDPEchoPeer echo;
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        TCPServer server([version](int fd) { uotServer(fd, version); });
        std::mutex mutex;
        std::vector<std::shared_ptr<PlainStreamSocket>> streams;
        auto adapter = QVUDPOverTCPAdapter::initWithVersion(
            version, [&](const std::string&, int64_t) -> std::shared_ptr<QVAdapterSocket> {
                auto stream = std::make_shared<PlainStreamSocket>(server.port());
                std::lock_guard lock(mutex);
                streams.push_back(stream);
                return stream;
            });
        auto receiver = std::make_shared<UDPReceiver>();
        adapter->setDelegate(receiver);
        EXPECT_EQ(upstreamtest::exchangeDatagrams(adapter, receiver, "198.18.0.6", 42000 + version,
                                                  "127.0.0.1", echo.port()),
                  50);
        std::lock_guard lock(mutex);
        ASSERT_EQ(streams.size(), 1u);  // one flow, one stream
        EXPECT_EQ(streams[0]->opened->host(), QVUDPOverTCPAdapter::magicHostForVersion(version));
        EXPECT_EQ(streams[0]->opened->port, 0);
        adapter->disconnect();
    }
}

}  // namespace
