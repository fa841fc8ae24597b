// UDP and DNS through the TUN device end to end: dig and small UDP clients in
// the client namespace, whose routes lead into the TUN device, the engine's
// UDP path, fake DNS and UDP relay in this process, and a UDP echo server in
// the server namespace behind a veth (see TunTopology.h). Each test runs
// itself again in a child that owns its network namespace.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DNSRefuseSystemResolver.h"
#include "EngineFactsTestSupport.h"
#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVLogTestSupport.h"
#include "QVTUNManagerUDP.h"
#include "QVRejectAdapterFactory.h"
#include "QVTUNManager.h"
#include "RelayTestFixture.h"
#include "TunNamespaceTest.h"

namespace {

using namespace std::chrono_literals;
using tuntopo::kServerIPv4;
using tuntopo::kServerIPv6;
using tuntopo::kServerName;

constexpr uint16_t kUDPEchoPort = 7100;

QVTUNManager& tun() { return QVTUNManager::sharedInstance(); }

// A UDP echo whose socket lives in S: each datagram comes back as it came,
// except "BIG <n>", which is answered with n bytes of a fixed pattern.
class UDPEcho {
public:
    bool start(tuntopo::TunTopology& topology) {
        topology.inServer([&] {
            fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) return;
            const int off = 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(kUDPEchoPort);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
        if (fd_ < 0) return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    ~UDPEcho() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    static uint8_t patternByte(size_t i) { return uint8_t(i * 31 + 7); }

private:
    void loop() {
        std::vector<uint8_t> buffer(65536);
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&peer), &length);
            if (n < 0) continue;
            std::vector<uint8_t> reply(buffer.begin(), buffer.begin() + n);
            const std::string text(buffer.begin(), buffer.begin() + std::min<ssize_t>(n, 16));
            if (text.rfind("BIG ", 0) == 0) {
                reply.resize(std::stoul(text.substr(4)));
                for (size_t i = 0; i < reply.size(); ++i) reply[i] = patternByte(i);
            }
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     length);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A connected UDP socket of the client namespace (this process's own).
class Client {
public:
    Client(const std::string& address, uint16_t port) {
        const bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const auto target = tuntopo::socketAddress(address, port, &length);
        if (fd_ >= 0)
            connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), length) == 0;
        int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::vector<uint8_t>& data) {
        return ::send(fd_, data.data(), data.size(), 0) == ssize_t(data.size());
    }
    // The next datagram within `timeout`; none on time-out or error (errno
    // tells which error).
    std::optional<std::vector<uint8_t>> receive(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            errno = ETIMEDOUT;
            return std::nullopt;
        }
        std::vector<uint8_t> buffer(65536);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(size_t(n));
        return buffer;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class TunUDPE2ETest : public relaytest::RelayTest {
protected:
    void SetUp() override {
        if (!tuntopo::insidePrivateNamespace()) {
            outside_ = true;
            tuntopo::rerunInPrivateNamespace();
            return;
        }
        relaytest::RelayTest::SetUp();
        resolver_.answer(kServerName, {kServerIPv4});
        resolver_.install();
        useRules({"FINAL,DIRECT"});
        tun().setIPv6Enabled(true);
        tun().start();
        const std::string why = topology_.start(tun(), /*withPeers=*/false);
        if (!why.empty()) {
            tuntopo::noteSkipForParent(why);
            GTEST_SKIP() << why;
        }
        if (!tuntopo::programAvailable("dig")) {
            tuntopo::noteSkipForParent("no dig (bind9-dnsutils)");
            GTEST_SKIP() << "no dig";
        }
        facts_->setTunActive(true);
        facts_->setEgress(topology_.egressIndex(), topology_.egressIndex());
        ASSERT_TRUE(echo_.start(topology_));
    }

    void TearDown() override {
        if (outside_) return;
        relaytest::RelayTest::TearDown();
        tun().stop();
        topology_.stop();
        QVFakeDNSManager::sharedInstance().setHijackDNS({});
    }

    // dig in C: the "+short" answer lines and the whole output.
    std::vector<std::string> dig(const std::string& server, const std::string& name,
                                 const std::string& type, std::string* full = nullptr) {
        const std::string out = topology_.file("dig.out");
        tuntopo::run({"dig", "@" + server, name, type, "+tries=1", "+time=10", "+nocookie"},
                     out);
        const std::string text = sockettest::readFile(out);
        if (full) *full = text;
        std::vector<std::string> answers;
        std::istringstream lines(text);
        bool inAnswer = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(";; ANSWER SECTION:") == 0) {
                inAnswer = true;
                continue;
            }
            if (inAnswer && line.empty()) break;
            if (inAnswer) answers.push_back(line);
        }
        return answers;
    }

    bool outside() const { return outside_; }

    tuntopo::TunTopology topology_;
    ScopedEngineFacts facts_;
    relaytest::FakeResolver resolver_;
    UDPEcho echo_;
    bool outside_ = false;
};

#define E2E_INSIDE_ONLY() \
    if (outside()) return

// The record's last field (the address) and its TTL column.
std::pair<std::string, std::string> addressAndTTL(const std::string& line) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    if (parts.size() < 5) return {};
    return {parts.back(), parts[1]};
}

}  // namespace

// dig's queries to the TUN's DNS addresses and to a hijacked server get fake
// answers: the first addresses of a fresh process, TTL 60, flags of a
// recursive answer; a fake address is the name's again for the next query.
TEST_F(TunUDPE2ETest, DigGetsFakeAnswers) {
    E2E_INSIDE_ONLY();
    std::string full;
    auto answers = dig("198.18.0.2", "first.veyra.test", "A", &full);
    ASSERT_EQ(answers.size(), 1u) << full;
    EXPECT_EQ(addressAndTTL(answers[0]), (std::pair<std::string, std::string>{"198.18.0.11", "60"}));
    EXPECT_NE(full.find("flags: qr rd ra;"), std::string::npos) << full;
    EXPECT_NE(full.find("status: NOERROR"), std::string::npos) << full;

    answers = dig("fd12:1:1:1::2", "first.veyra.test", "AAAA", &full);
    ASSERT_EQ(answers.size(), 1u) << full;
    EXPECT_EQ(addressAndTTL(answers[0]).first, "fd12:1:1:1:898:0:1:f");

    // A hijacked server in S (where no DNS server runs) answers through the
    // fake DNS as well.
    QVFakeDNSManager::sharedInstance().setHijackDNS({std::string(kServerIPv4) + ":53"});
    answers = dig(kServerIPv4, "FIRST.veyra.test", "A", &full);
    ASSERT_EQ(answers.size(), 1u) << full;
    EXPECT_EQ(addressAndTTL(answers[0]).first, "198.18.0.11");  // the same name, any case
    EXPECT_NE(full.find("first.veyra.test."), std::string::npos) << full;
    EXPECT_EQ(QVFakeDNSManager::sharedInstance().domainOfFakeIP("198.18.0.11"),
              "first.veyra.test");
}

// 10,000 datagrams of mixed sizes to the echo in S through DIRECT, half over
// IPv4, half over IPv6, each coming back intact; then one to a fake address
// reaches the server by name and answers from the fake address.
TEST_F(TunUDPE2ETest, DatagramsToAnEchoArriveIntact) {
    E2E_INSIDE_ONLY();
    std::mt19937 random(43);
    for (const std::string& server : {std::string(kServerIPv4), std::string(kServerIPv6)}) {
        Client client(server, kUDPEchoPort);
        ASSERT_TRUE(client.ok()) << server;
        const size_t largest = server.find(':') == std::string::npos ? 1472 : 1452;
        size_t lost = 0;
        for (int i = 0; i < 5000; ++i) {
            std::vector<uint8_t> datagram(1 + random() % largest);
            for (auto& byte : datagram) byte = uint8_t(random());
            std::memcpy(datagram.data(), &i, std::min(sizeof i, datagram.size()));
            if (datagram.size() >= 4 && std::memcmp(datagram.data(), "BIG ", 4) == 0)
                datagram[0] = 0;
            ASSERT_TRUE(client.send(datagram)) << server << " #" << i;
            auto reply = client.receive();
            if (!reply) {
                // A lost datagram is sent once more; a second loss fails.
                ++lost;
                ASSERT_TRUE(client.send(datagram));
                reply = client.receive();
            }
            ASSERT_TRUE(reply) << server << " #" << i << " size " << datagram.size();
            ASSERT_EQ(*reply, datagram) << server << " #" << i;
        }
        EXPECT_EQ(lost, 0u) << server;
    }

    // Through a fake address: the relay asks for the name, and the reply
    // shows the fake address as its source.
    std::string full;
    auto answers = dig("198.18.0.2", kServerName, "A", &full);
    ASSERT_EQ(answers.size(), 1u) << full;
    const std::string fake = addressAndTTL(answers[0]).first;
    Client byName(fake, kUDPEchoPort);
    ASSERT_TRUE(byName.ok());
    const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(byName.send(hello));
    auto reply = byName.receive();
    ASSERT_TRUE(reply) << "nothing came back through " << fake;
    EXPECT_EQ(*reply, hello);
    EXPECT_EQ(QVFakeDNSManager::sharedInstance().getFakeIPForRealIP(kServerIPv4), fake);
}

// An IPv6 reply larger than the TUN's MTU leaves the engine in fragments and
// reaches the client whole; so does the echo of a datagram the client sent
// in fragments; an IPv4 reply that fits one packet arrives too.
TEST_F(TunUDPE2ETest, LargeIPv6RepliesAreFragmentedAndArriveWhole) {
    E2E_INSIDE_ONLY();
    for (size_t size : {size_t(1452), size_t(1453), size_t(3000), size_t(9000), size_t(65527)}) {
        Client client(kServerIPv6, kUDPEchoPort);
        ASSERT_TRUE(client.ok());
        const std::string ask = "BIG " + std::to_string(size);
        ASSERT_TRUE(client.send({ask.begin(), ask.end()}));
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << size;
        ASSERT_EQ(reply->size(), size);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ((*reply)[i], UDPEcho::patternByte(i)) << i;
    }
    // A datagram the client's kernel itself sends in fragments is put
    // together before the UDP path sees it, and its echo comes back whole.
    for (size_t size : {size_t(1453), size_t(4000), size_t(20000)}) {
        Client client(kServerIPv6, kUDPEchoPort);
        ASSERT_TRUE(client.ok());
        std::vector<uint8_t> datagram(size);
        for (size_t i = 0; i < size; ++i) datagram[i] = uint8_t(i * 13 + 1);
        ASSERT_TRUE(client.send(datagram)) << size;
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << size;
        EXPECT_EQ(*reply, datagram) << size;
    }
    Client client(kServerIPv4, kUDPEchoPort);
    const std::string ask = "BIG 1472";
    ASSERT_TRUE(client.send({ask.begin(), ask.end()}));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 1472u);
}

// A REJECT rule for a name: the client's connected socket to the name's fake
// address learns of it as ECONNREFUSED (an ICMP port unreachable from the
// TUN), over both families.
TEST_F(TunUDPE2ETest, RejectedFlowsSeeConnectionRefused) {
    E2E_INSIDE_ONLY();
    QVRejectAdapterFactory::resetEscalations();
    useRules({"DOMAIN,refused.veyra.test,REJECT", "FINAL,DIRECT"});
    for (const char* type : {"A", "AAAA"}) {
        std::string full;
        const auto answers = dig("198.18.0.2", "refused.veyra.test", type, &full);
        ASSERT_EQ(answers.size(), 1u) << full;
        const std::string fake = addressAndTTL(answers[0]).first;
        Client client(fake, 9999);
        ASSERT_TRUE(client.ok()) << fake;
        const std::vector<uint8_t> data{'x'};
        ASSERT_TRUE(client.send(data));
        const auto reply = client.receive();
        EXPECT_FALSE(reply) << fake;
        EXPECT_EQ(errno, ECONNREFUSED) << fake << ": " << std::strerror(errno);
    }
}

// Names that must keep their real addresses are not faked: the query to the
// TUN's DNS address goes to the engine's resolver, whose upstream is dnsmasq
// in S, and dig sees dnsmasq's answer; other names still get fake ones.
TEST_F(TunUDPE2ETest, AlwaysRealNamesGetTheResolversAnswer) {
    E2E_INSIDE_ONLY();
    if (!tuntopo::programAvailable("dnsmasq")) {
        tuntopo::noteSkipForParent("no dnsmasq");
        GTEST_SKIP() << "no dnsmasq";
    }
    dnstest::refuseSystemResolver();
    const std::string conf = topology_.file("dnsmasq.conf");
    {
        std::ofstream out(conf);
        out << "port=53\nlisten-address=" << kServerIPv4 << "\nbind-interfaces\nno-resolv\n"
            << "no-hosts\nno-poll\nhost-record=www.real.test," << kServerIPv4 << "\n";
    }
    ASSERT_GT(topology_.spawnInServer({"dnsmasq", "--keep-in-foreground", "--pid-file=",
                                       "--conf-file=" + conf, "--user=root"},
                                      topology_.file("dnsmasq.out")),
              0);
    bool up = false;
    topology_.inServer([&] {
        up = sockettest::waitUntil([&] {
            // dnsmasq answers on TCP as well once it listens.
            const int fd = tuntopo::connectTo(kServerIPv4, 53, 1);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        });
    });
    ASSERT_TRUE(up) << sockettest::readFile(topology_.file("dnsmasq.out"));

    auto& dns = QVDNSManager::sharedInstance();
    dns.setDNSServer({std::string(kServerIPv4) + ":53"});
    dns.setAlwaysRealIPs({"*.real.test"});
    QVFakeDNSManager::sharedInstance().setAlwaysRealIPs({"*.real.test"});
    std::string full;
    auto answers = dig("198.18.0.2", "www.real.test", "A", &full);
    ASSERT_EQ(answers.size(), 1u) << full;
    EXPECT_EQ(addressAndTTL(answers[0]).first, kServerIPv4) << full;
    EXPECT_NE(full.find("SERVER: 198.18.0.2#53"), std::string::npos) << full;
    answers = dig("198.18.0.2", "www.fake.test", "A", &full);
    ASSERT_EQ(answers.size(), 1u) << full;
    EXPECT_EQ(addressAndTTL(answers[0]).first.rfind("198.18.", 0), 0u) << full;

    QVFakeDNSManager::sharedInstance().setAlwaysRealIPs({});
    dns.setAlwaysRealIPs({});
    dns.cleanAll();
}

// A datagram to a fake address no name was handed out for goes nowhere and
// says so; a packet-too-big message for a client's flow lowers the path MTU
// its kernel keeps for the destination.
TEST_F(TunUDPE2ETest, UnnamedFakeAddressesAndPacketTooBig) {
    E2E_INSIDE_ONLY();
    qv::test::LogCapture log;
    Client unnamed("198.18.77.77", kUDPEchoPort);
    ASSERT_TRUE(unnamed.ok());
    ASSERT_TRUE(unnamed.send({'?'}));
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return log.contains("[UDP]Unregistered host received dst=198.18.77.77"); }, 10s));

    Client client(kServerIPv6, kUDPEchoPort);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send({'h', 'i'}));
    ASSERT_TRUE(client.receive());
    const int fd = client.fd();
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    char clientHost[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &local.sin6_addr, clientHost, sizeof clientHost);
    int mtu = 0;
    socklen_t mtuLength = sizeof mtu;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &mtuLength), 0);
    EXPECT_EQ(mtu, 1500);
    QVTUNUDP::sendUDPPacketTooBig(clientHost, ntohs(local.sin6_port), kServerIPv6, kUDPEchoPort,
                                  1280);
    EXPECT_TRUE(sockettest::waitUntil(
        [&] {
            mtuLength = sizeof mtu;
            return ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &mtuLength) == 0 && mtu == 1280;
        },
        10s))
        << mtu;
    // Not positive, or mixed families: nothing is sent.
    QVTUNUDP::sendUDPPacketTooBig(clientHost, ntohs(local.sin6_port), kServerIPv6, kUDPEchoPort, 0);
    QVTUNUDP::sendUDPPacketTooBig(clientHost, ntohs(local.sin6_port), kServerIPv4, kUDPEchoPort,
                                  1280);
}
