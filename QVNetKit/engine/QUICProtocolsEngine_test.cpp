// Hysteria2, TUIC and MASQUE policies carrying traffic through the running
// engine's listeners, each to a server of our own on loopback (no packaged
// server speaks any of them): TCP echoes through the SOCKS5 and HTTP CONNECT
// listeners, one large echo, dig to dnsmasq through v2ray (a real SOCKS5 UDP
// client) and the UDP relay, and ten thousand datagrams of mixed sizes
// through the SOCKS5 listener's UDP ASSOCIATE to a UDP echo.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlAPITestSupport.h"
#include "DNSTestPeers.h"
#include "Hysteria2TestServer.h"
#include "MASQUETestServer.h"
#include "SocketTestPeers.h"
#include "TUICTestServer.h"
#include "V2RayTestPeers.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kTUICUUID = "0b7e2f43-9c1d-4f6a-8e25-3d4c5b6a7980";
const Bytes kTUICUUIDBytes{0x0b, 0x7e, 0x2f, 0x43, 0x9c, 0x1d, 0x4f, 0x6a,
                           0x8e, 0x25, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x80};
constexpr const char* kPassword = "pw-e2e";

// Hysteria2 and MASQUE on a QUIC connection of each proxied connection's
// own, or with `mux` on streams of one shared connection.
enum class Protocol { Hysteria2, Hysteria2Mux, TUIC, MASQUE, MASQUEMux };

bool isHysteria2(Protocol p) { return p == Protocol::Hysteria2 || p == Protocol::Hysteria2Mux; }
bool isMux(Protocol p) { return p == Protocol::Hysteria2Mux || p == Protocol::MASQUEMux; }

std::string nameOf(Protocol protocol) {
    switch (protocol) {
        case Protocol::Hysteria2:
            return "Hysteria2";
        case Protocol::Hysteria2Mux:
            return "Hysteria2Mux";
        case Protocol::TUIC:
            return "TUIC";
        case Protocol::MASQUE:
            return "MASQUE";
        case Protocol::MASQUEMux:
            return "MASQUEMux";
    }
    return "";
}

uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}
constexpr uint64_t kFNVBasis = 1469598103934665603ull;

// The server of each protocol, and the policy line that reaches it.
class ProtocolServer {
public:
    explicit ProtocolServer(Protocol protocol) : protocol_(protocol) {
        if (isHysteria2(protocol)) {
            hysteria2_ = std::make_unique<hy2test::Hysteria2TestServer>(
                sockettest::sharedPKI(),
                hy2test::Hysteria2TestServer::Options{.password = kPassword});
        } else if (protocol != Protocol::TUIC) {
            masque_ = std::make_unique<masquetest::MASQUETestServer>(sockettest::sharedPKI());
        } else {
            tuictest::TUICTestServer::Options options;
            options.uuid = kTUICUUIDBytes;
            options.password = kPassword;
            tuic_ = std::make_unique<tuictest::TUICTestServer>(sockettest::sharedPKI(), options);
        }
    }
    bool ready() const {
        return hysteria2_ ? hysteria2_->ready() : masque_ ? masque_->ready() : tuic_->ready();
    }
    uint16_t port() const {
        return hysteria2_ ? hysteria2_->port() : masque_ ? masque_->port() : tuic_->port();
    }
    std::string policyLine() const {
        const std::string at = "127.0.0.1, " + std::to_string(port());
        const std::string tls = ", sni=localhost, skip-cert-verify=true";
        const std::string mux = isMux(protocol_) ? ", mux=true\n" : "\n";
        if (hysteria2_) return "P = hysteria2, " + at + ", password=" + kPassword + tls + mux;
        if (masque_) return "P = masque, " + at + ", masque-token=" + kPassword + tls + mux;
        return "P = tuic, " + at + ", uuid=" + kTUICUUID + ", password=" + kPassword + tls + "\n";
    }
    // TCP connections the server opened on the client's behalf.
    int tcpForwards() const {
        return hysteria2_ ? hysteria2_->tcpStreams()
               : masque_  ? masque_->requestStreams()
                          : tuic_->connects();
    }
    int authenticationFailures() const {
        return hysteria2_ ? hysteria2_->authRefused()
               : masque_  ? 0  // the proxy takes any token
                          : tuic_->authenticationFailures();
    }
    // QUIC connections the server accepted.
    int connections() const {
        return hysteria2_ ? hysteria2_->handshakes() : masque_ ? masque_->connections() : -1;
    }
    hy2test::Hysteria2TestServer* hysteria2() const { return hysteria2_.get(); }
    masquetest::MASQUETestServer* masque() const { return masque_.get(); }
    tuictest::TUICTestServer* tuic() const { return tuic_.get(); }

private:
    Protocol protocol_;
    std::unique_ptr<hy2test::Hysteria2TestServer> hysteria2_;
    std::unique_ptr<masquetest::MASQUETestServer> masque_;
    std::unique_ptr<tuictest::TUICTestServer> tuic_;
};

// `size` bytes through a tunnel to a TCP echo, written on a thread of its
// own while this one reads the echo back; whether the echo's checksum and
// length match what was sent. Every wait is bounded.
bool echoThroughTunnel(int fd, size_t size, uint64_t seed, std::string* why) {
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    uint64_t sentSum = kFNVBasis;
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        sockettest::ByteStream stream(seed);
        Bytes chunk(64 * 1024);
        for (size_t at = 0; at < size;) {
            const size_t n = std::min(chunk.size(), size - at);
            stream.fill(chunk.data(), n);
            sentSum = fnv1a(sentSum, chunk.data(), n);
            for (size_t off = 0; off < n;) {
                const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    writeFailed = true;
                    return;
                }
                off += size_t(w);
            }
            at += n;
        }
    });
    uint64_t receivedSum = kFNVBasis;
    size_t received = 0;
    Bytes buffer(64 * 1024);
    while (received < size) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), size - received), 0);
        if (n <= 0) break;
        receivedSum = fnv1a(receivedSum, buffer.data(), size_t(n));
        received += size_t(n);
    }
    if (received < size) ::shutdown(fd, SHUT_RDWR);  // frees a writer stuck on a full pipe
    writer.join();
    if (writeFailed) *why = "the write failed after some bytes";
    if (received != size)
        *why += " received " + std::to_string(received) + " of " + std::to_string(size);
    else if (receivedSum != sentSum)
        *why += " the echo's checksum differs";
    return why->empty();
}

// A SOCKS5 UDP ASSOCIATE of our own through the engine's SOCKS5 listener:
// the control connection stays open while datagrams to 127.0.0.1:target go
// to the relay with the SOCKS5 UDP header and come back with it.
class Socks5UDPClient {
public:
    Socks5UDPClient(uint16_t listener, uint16_t target) : target_(target) {
        control_ = sockettest::connectLoopback(listener);
        if (control_ < 0) return;
        timeval limit{10, 0};
        ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(udp_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        int size = 4 << 20;
        ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const uint8_t greeting[] = {5, 1, 0};
        uint8_t answer[2] = {};
        if (!sendAll(greeting, sizeof greeting) || !receiveAll(answer, 2) || answer[0] != 5 ||
            answer[1] != 0)
            return;
        uint8_t request[10] = {5, 3, 0, 1};
        std::memcpy(request + 4, &local.sin_addr, 4);
        std::memcpy(request + 8, &local.sin_port, 2);
        uint8_t reply[10] = {};
        if (!sendAll(request, sizeof request) || !receiveAll(reply, 4) || reply[1] != 0 ||
            reply[3] != 1 || !receiveAll(reply + 4, 6))
            return;
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        std::memcpy(&relay.sin_addr, reply + 4, 4);
        std::memcpy(&relay.sin_port, reply + 8, 2);
        // A relay bound to every address answers on loopback.
        if (relay.sin_addr.s_addr == htonl(INADDR_ANY))
            relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        associated_ = ::connect(udp_, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0;
    }
    ~Socks5UDPClient() {
        if (udp_ >= 0) ::close(udp_);
        if (control_ >= 0) ::close(control_);
    }
    Socks5UDPClient(const Socks5UDPClient&) = delete;
    Socks5UDPClient& operator=(const Socks5UDPClient&) = delete;

    bool associated() const { return associated_; }

    bool send(const Bytes& payload) {
        Bytes datagram{0, 0, 0, 1, 127, 0, 0, 1, uint8_t(target_ >> 8), uint8_t(target_)};
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        return ::send(udp_, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
    }
    // The next reply's payload within `limit`: none on time-out; a reply
    // whose header does not name the target comes back empty-handed too,
    // flagged in `foreign`.
    std::optional<Bytes> receive(std::chrono::milliseconds limit, bool* foreign) {
        *foreign = false;
        pollfd p{udp_, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
        Bytes buffer(65536);
        const ssize_t n = ::recv(udp_, buffer.data(), buffer.size(), 0);
        const Bytes header{0, 0, 0, 1, 127, 0, 0, 1, uint8_t(target_ >> 8), uint8_t(target_)};
        if (n < ssize_t(header.size()) ||
            !std::equal(header.begin(), header.end(), buffer.begin())) {
            *foreign = true;
            return std::nullopt;
        }
        return Bytes(buffer.begin() + ssize_t(header.size()), buffer.begin() + n);
    }

private:
    bool sendAll(const uint8_t* data, size_t n) {
        return ::send(control_, data, n, MSG_NOSIGNAL) == ssize_t(n);
    }
    bool receiveAll(uint8_t* data, size_t n) {
        return ::recv(control_, data, n, MSG_WAITALL) == ssize_t(n);
    }

    uint16_t target_;
    int control_ = -1, udp_ = -1;
    bool associated_ = false;
};

class QUICProtocolsEngineTest : public controltest::ControlAPIEngineTest,
                                public ::testing::WithParamInterface<Protocol> {
protected:
    void SetUp() override {
        controltest::ControlAPIEngineTest::SetUp();
        server_ = std::make_unique<ProtocolServer>(GetParam());
        ASSERT_TRUE(server_->ready());
        ASSERT_TRUE(startEngine(
            "[General]\nloglevel = warning\ninterface = 127.0.0.1\nport = 0\n"
            "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n" +
            controllerLine() + "[Proxy]\n" + server_->policyLine() + "[Rule]\nFINAL,P\n"));
        socksPort_ = uint16_t(QVRunManager::sharedInstance().socksPort());
        httpPort_ = uint16_t(QVRunManager::sharedInstance().httpPort());
        ASSERT_GT(socksPort_, 0);
        ASSERT_GT(httpPort_, 0);
    }
    void TearDown() override {
        controltest::ControlAPIEngineTest::TearDown();
        server_.reset();
    }

    std::unique_ptr<ProtocolServer> server_;
    uint16_t socksPort_ = 0, httpPort_ = 0;
};

// A hundred echoes of 64 KiB, half through each listener, four at a time:
// streams of one pooled connection side by side.
TEST_P(QUICProtocolsEngineTest, AHundredEchoesThroughBothListeners) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    constexpr int kTransfers = 100, kWorkers = 4;
    constexpr size_t kSize = 64 * 1024;
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = w; i < kTransfers; i += kWorkers) {
                const bool socks5 = i % 2 == 0;
                std::string why;
                const int fd =
                    runtest::openTunnel(socks5, socks5 ? socksPort_ : httpPort_, echo.port());
                if (fd < 0)
                    why = "the listener refused the tunnel";
                else
                    echoThroughTunnel(fd, kSize, uint64_t(i + 1), &why);
                if (fd >= 0) ::close(fd);
                if (!why.empty()) {
                    std::lock_guard lock(failuresLock);
                    failures.push_back(std::string(socks5 ? "SOCKS5" : "HTTP") + " #" +
                                       std::to_string(i) + ": " + why);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_EQ(server_->tcpForwards(), kTransfers);
    EXPECT_EQ(server_->authenticationFailures(), 0);
    if (GetParam() == Protocol::Hysteria2 || GetParam() == Protocol::MASQUE) {
        EXPECT_EQ(server_->connections(), kTransfers);
    }
    // Shared: only connections opened before the first one was shared dial.
    if (isMux(GetParam())) {
        EXPECT_LE(server_->connections(), kWorkers);
    }
}

// One large echo. 128 MiB keeps the test well inside its time under the
// sanitizers; the bench echoes 256 MiB through the same protocols.
TEST_P(QUICProtocolsEngineTest, OneLargeEchoThroughTheSOCKS5Listener) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    constexpr size_t kSize = 128u << 20;
    const int fd = runtest::openTunnel(true, socksPort_, echo.port());
    ASSERT_GE(fd, 0);
    std::string why;
    EXPECT_TRUE(echoThroughTunnel(fd, kSize, 0x5eed, &why)) << why;
    ::close(fd);
    EXPECT_EQ(server_->tcpForwards(), 1);
}

// dig cannot speak SOCKS5: v2ray's dokodemo-door takes its query and its
// socks outbound carries it through the SOCKS5 listener's UDP relay, which
// sends it over the policy to dnsmasq.
TEST_P(QUICProtocolsEngineTest, DigReachesDnsmasqThroughTheUDPRelay) {
    for (const char* program : {"v2ray", "dnsmasq", "dig"})
        if (!v2raytest::programAvailable(program)) GTEST_SKIP() << program << " is not installed";
    dnstest::Dnsmasq dnsmasq({"host-record=quic.veyra.example,127.0.0.77"});
    ASSERT_TRUE(dnsmasq.ready());
    v2raytest::V2RayClient v2ray(socksPort_, {{"127.0.0.1", dnsmasq.port()}});
    ASSERT_TRUE(v2ray.started());
    const std::string out = home_.file("dig.out");
    std::string answer;
    // Retried while v2ray starts.
    sockettest::waitUntil(
        [&] {
            sockettest::runProgram({"dig", "@127.0.0.1", "-p", std::to_string(v2ray.port(0)),
                                    "quic.veyra.example", "A", "+short", "+tries=1", "+time=2"},
                                   out);
            answer = sockettest::readFile(out);
            return answer.find("127.0.0.77") != std::string::npos;
        },
        30s);
    EXPECT_NE(answer.find("127.0.0.77"), std::string::npos) << answer << "\n" << v2ray.log();
    EXPECT_GE(dnsmasq.queriesFor("quic.veyra.example"), 1);
    if (auto* hysteria2 = server_->hysteria2()) {
        EXPECT_GE(hysteria2->udpMessagesIn(), 1);
    }
    if (auto* tuic = server_->tuic()) {
        EXPECT_GE(tuic->packetsIn(), 1);
    }
    if (auto* masque = server_->masque()) {
        EXPECT_GE(masque->udpSessionsOpened(), 1);
    }
}

// Ten thousand datagrams of 1 to 1400 bytes (1100 for MASQUE; and for Hysteria2 some of up to
// 3000, more than one QUIC datagram holds, so both ways they travel as
// fragments) through UDP ASSOCIATE to a UDP echo, at most 16 unanswered at a
// time. UDP may drop some; whatever comes back must be a datagram that was
// sent, byte for byte.
TEST_P(QUICProtocolsEngineTest, TenThousandDatagramsOfMixedSizesThroughUDPAssociate) {
    sockettest::UDPEcho echo;
    Socks5UDPClient client(socksPort_, echo.port());
    ASSERT_TRUE(client.associated());
    const bool fragments = isHysteria2(GetParam());
    // An HTTP datagram cannot be split: MASQUE carries what one QUIC
    // datagram holds after its own framing.
    const size_t largest = server_->masque() ? 1100 : 1400;
    constexpr size_t kCount = 10000, kWindow = 16;
    std::mt19937 random(17);
    auto sizeOf = [&](size_t i) -> size_t {
        if (i % 97 == 0) return 1;
        if (i % 89 == 0) return largest;
        if (fragments && i % 50 == 0) return 1401 + random() % 1600;
        return 1 + random() % largest;
    };
    // Datagrams of 8 bytes and more start with their number; shorter ones are
    // told apart by their content alone.
    std::map<uint32_t, Bytes> sent;
    std::map<Bytes, uint32_t> shortOnes;
    std::set<uint32_t> outstanding, answered;
    size_t corrupt = 0, foreign = 0, duplicates = 0, largestAnswered = 0;
    uint32_t next = 0;
    while (next < kCount || !outstanding.empty()) {
        while (next < kCount && outstanding.size() < kWindow) {
            Bytes datagram(sizeOf(next));
            for (auto& byte : datagram) byte = uint8_t(random());
            if (datagram.size() >= 8) {
                std::memcpy(datagram.data(), &next, 4);
            } else {
                while (shortOnes.count(datagram)) datagram[0] = uint8_t(datagram[0] + 1);
                shortOnes[datagram] = next;
            }
            ASSERT_TRUE(client.send(datagram)) << "datagram " << next;
            sent[next] = std::move(datagram);
            outstanding.insert(next++);
        }
        bool wrongHeader = false;
        const auto reply = client.receive(2000ms, &wrongHeader);
        if (wrongHeader) {
            ++foreign;
            continue;
        }
        if (!reply) {
            outstanding.clear();  // lost; a late answer still counts below
            continue;
        }
        std::optional<uint32_t> number;
        if (reply->size() >= 8) {
            uint32_t n = 0;
            std::memcpy(&n, reply->data(), 4);
            if (sent.count(n) && sent[n] == *reply) number = n;
        } else if (auto it = shortOnes.find(*reply); it != shortOnes.end()) {
            number = it->second;
        }
        if (!number) {
            ++corrupt;
            continue;
        }
        outstanding.erase(*number);
        if (!answered.insert(*number).second) ++duplicates;
        largestAnswered = std::max(largestAnswered, reply->size());
    }
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(foreign, 0u);
    EXPECT_EQ(duplicates, 0u);
    EXPECT_GE(answered.size(), kCount * 95 / 100) << "of " << kCount;
    if (fragments) {
        EXPECT_GT(largestAnswered, 1400u);
        EXPECT_GT(server_->hysteria2()->udpFragmentsIn(), 0);
        EXPECT_GT(server_->hysteria2()->udpFragmentsOut(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, QUICProtocolsEngineTest,
                         ::testing::Values(Protocol::Hysteria2, Protocol::Hysteria2Mux,
                                           Protocol::TUIC, Protocol::MASQUE, Protocol::MASQUEMux),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
