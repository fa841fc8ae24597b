// Names through the TUN device end to end: a connection to a fake address
// reaches its server by the name the fake DNS handed the address out for,
// DNS over UDP crosses a SOCKS5 UDP policy (v2ray in the server namespace),
// and a QUIC flow to an address is routed by the server name of its first
// Initial. Clients run in the client namespace, peers in the server
// namespace (see TunTopology.h); each test runs itself again in a child
// that owns its network namespace.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineFactsTestSupport.h"
#include "QUICTestSupport.h"
#include "QVFakeDNSManager.h"
#include "QVLogTestSupport.h"
#include "QVNetworkUtils.h"
#include "QVPCBTCPSocket.h"
#include "QVProtocolSniffer.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTCPProxySocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "QVUDPTunnelManager.h"
#include "QVUDPTunnelRecord.h"
#include "RelayTestFixture.h"
#include "TunNamespaceTest.h"

namespace {

using namespace std::chrono_literals;
using tuntopo::kClientIPv4;
using tuntopo::kServerIPv4;
using tuntopo::kServerName;

constexpr const char* kV2RaySocks = "E2E-V2RAY-SOCKS";
constexpr uint16_t kV2RaySocksPort = 1081;
constexpr uint16_t kQUICPort = 4433;

QVTUNManager& tun() { return QVTUNManager::sharedInstance(); }

// A UDP socket in S that keeps every datagram it gets with its source.
class UDPCapture {
public:
    struct Datagram {
        std::string from;
        std::vector<uint8_t> data;
    };

    bool start(tuntopo::TunTopology& topology, uint16_t port) {
        topology.inServer([&] {
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) return;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
        if (fd_ < 0) return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    ~UDPCapture() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::vector<Datagram> datagrams() const {
        std::lock_guard lock(lock_);
        return datagrams_;
    }

private:
    void loop() {
        std::vector<uint8_t> buffer(65536);
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&peer), &length);
            if (n < 0) continue;
            char host[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
            std::lock_guard lock(lock_);
            datagrams_.push_back({host, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
        }
    }

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<Datagram> datagrams_;
};

// FNV-1a of a whole file; nothing when it cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> fileChecksum(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    relaytest::StreamChecksum sum;
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), std::streamsize(chunk.size()));
        sum.add(reinterpret_cast<const uint8_t*>(chunk.data()), size_t(in.gcount()));
    }
    return std::pair{sum.hash(), sum.bytes()};
}

void writeStream(const std::string& path, size_t size, uint64_t seed) {
    std::vector<uint8_t> data(size);
    sockettest::ByteStream(seed).fill(data.data(), data.size());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class TunNamedE2ETest : public relaytest::RelayTest {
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
        udpObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVUDPTunnelRecordUpdateNotification, QVUDPTunnelManager::sharedInstance().get(),
            [this](const qv::Notification& n) {
                const auto* record =
                    std::any_cast<std::shared_ptr<const QVUDPTunnelRecord>>(&n.object);
                if (!record || !*record) return;
                std::lock_guard lock(udpLock_);
                udpRecords_[(*record)->id_] = **record;
            });

        tun().setIPv6Enabled(true);
        // Names come from the fake DNS alone unless a test sniffs.
        tun().setSniffingEnabled(false);
        tun().start();
        std::weak_ptr<QVTunnelManager> relay = manager_;
        QVTUNManager::performOnLwipQueueSync([relay] {
            QVTUNAcceptTesting::setTunnelOpener([relay](std::shared_ptr<QVTCPProxySocket> leg) {
                if (auto manager = relay.lock()) manager->openTunnelWith(std::move(leg));
            });
        });
        const std::string why = topology_.start(tun());
        if (!why.empty()) {
            tuntopo::noteSkipForParent(why);
            GTEST_SKIP() << why;
        }
        for (const char* program : {"dig", "curl"}) {
            if (!tuntopo::programAvailable(program)) {
                tuntopo::noteSkipForParent(std::string("no ") + program);
                GTEST_SKIP() << "no " << program;
            }
        }
        facts_->setTunActive(true);
        facts_->setEgress(topology_.egressIndex(), topology_.egressIndex());
        started_ = true;
    }

    void TearDown() override {
        if (outside_) return;
        if (started_) {
            const bool drained = sockettest::waitUntil(
                [&] { return QVPCBTCPSocket::activeSocketCount() == 0; }, 30000ms);
            EXPECT_TRUE(drained) << QVPCBTCPSocket::activeSocketCount() << " stream sockets left";
        }
        qv::NotificationCenter::defaultCenter().removeObserver(udpObserver_);
        relaytest::RelayTest::TearDown();
        tun().setSniffingEnabled(false);
        tun().stop();
        QVTUNManager::performOnLwipQueueSync([] { QVTUNAcceptTesting::setTunnelOpener({}); });
        topology_.stop();
    }

    bool outside() const { return outside_; }

    // dig in C: the answer section's lines and the whole output.
    std::vector<std::string> dig(const std::string& server, const std::string& name,
                                 std::string* full) {
        const std::string out = topology_.file("dig.out");
        tuntopo::run({"dig", "@" + server, name, "A", "+tries=1", "+time=10", "+nocookie"}, out);
        *full = sockettest::readFile(out);
        std::vector<std::string> answers;
        std::istringstream lines(*full);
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
    static std::string addressOf(const std::string& answerLine) {
        std::istringstream fields(answerLine);
        std::string last;
        for (std::string part; fields >> part;) last = part;
        return last;
    }

    std::vector<std::shared_ptr<QVTunnelRecord>> waitForFinals(size_t count) {
        auto finals = [&] {
            std::lock_guard lock(recordsLock_);
            std::vector<std::shared_ptr<QVTunnelRecord>> out;
            for (const auto& [id, record] : finals_) out.push_back(record);
            return out;
        };
        sockettest::waitUntil([&] { return finals().size() >= count; }, 30000ms);
        return finals();
    }

    // The first UDP record to `host`:`port` that was sent or refused,
    // waited for (bounded).
    std::optional<QVUDPTunnelRecord> waitForUDPRecord(const std::string& host, int64_t port) {
        std::optional<QVUDPTunnelRecord> found;
        sockettest::waitUntil(
            [&] {
                std::lock_guard lock(udpLock_);
                for (const auto& [id, record] : udpRecords_) {
                    if (record.host == host && record.port == port &&
                        record.status != QVUDPTunnelRecord::StatusPending) {
                        found = record;
                        return true;
                    }
                }
                return false;
            },
            15000ms);
        return found;
    }

    std::string describeUDPRecords() {
        std::lock_guard lock(udpLock_);
        std::string out;
        for (const auto& [id, r] : udpRecords_)
            out += std::to_string(id) + " " + r.fromHost + ":" + std::to_string(r.fromPort) +
                   " -> " + r.host + ":" + std::to_string(r.port) + " [" + r.policyName + "] " +
                   r.ruleInfo + " status " + std::to_string(r.status) + "\n";
        return out;
    }

    // dnsmasq in S on port 53 answering one name, logging its queries.
    void startDnsmasq(const std::string& name, const std::string& address) {
        const std::string conf = topology_.file("dnsmasq.conf");
        std::ofstream(conf) << "port=53\nlisten-address=" << kServerIPv4
                            << "\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\nlog-queries\n"
                            << "log-facility=" << topology_.file("dnsmasq.log") << "\n"
                            << "host-record=" << name << "," << address << "\n";
        ASSERT_GT(topology_.spawnInServer({"dnsmasq", "--keep-in-foreground",
                                           "--pid-file=", "--conf-file=" + conf, "--user=root"},
                                          topology_.file("dnsmasq.out")),
                  0);
        ASSERT_TRUE(topology_.waitListening(kServerIPv4, 53))
            << sockettest::readFile(topology_.file("dnsmasq.out"));
    }

    tuntopo::TunTopology topology_;
    ScopedEngineFacts facts_;
    relaytest::FakeResolver resolver_;
    std::mutex udpLock_;
    std::map<int64_t, QVUDPTunnelRecord> udpRecords_;
    qv::NotificationCenter::Token udpObserver_ = 0;
    bool outside_ = false;
    bool started_ = false;
};

#define E2E_INSIDE_ONLY() \
    if (outside()) return

}  // namespace

// dig asks the TUN's DNS address for nginx's name and gets a fake address;
// curl fetches 100 files of 64 KiB from that address (the name only in the
// Host header, sniffing off), ten connections at a time. Each file arrives
// whole, the records name the host, the engine asked its resolver for the
// name, and nginx saw the engine's veth address with the name as host.
TEST_F(TunNamedE2ETest, FakeAddressReachesTheServerByName) {
    E2E_INSIDE_ONLY();
    std::string full;
    const auto answers = dig("198.18.0.2", kServerName, &full);
    ASSERT_EQ(answers.size(), 1u) << full;
    const std::string fake = addressOf(answers[0]);
    ASSERT_TRUE(QVNetworkUtils::isTUNIP(fake)) << full;
    ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << full;
    EXPECT_EQ(QVFakeDNSManager::sharedInstance().domainOfFakeIP(fake), kServerName);

    constexpr int kFiles = 100;
    constexpr size_t kSize = 64 * 1024;
    std::vector<std::optional<std::pair<uint64_t, uint64_t>>> expected;
    std::ofstream config(topology_.file("curl.conf"));
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = topology_.www() + "/n" + std::to_string(i) + ".bin";
        writeStream(path, kSize, 4300 + uint64_t(i));
        expected.push_back(fileChecksum(path));
        config << "url = \"http://" << fake << "/n" << i << ".bin\"\n"
               << "output = \"" << topology_.file("got" + std::to_string(i)) << "\"\n";
    }
    config.close();
    const std::string out = topology_.file("curl.out");
    ASSERT_EQ(tuntopo::run({"curl", "-sS", "-g", "--noproxy", "*", "--max-time", "60", "-f", "-Z",
                            "--parallel-max", "10", "-H", std::string("Host: ") + kServerName, "-H",
                            "Connection: close", "-K", topology_.file("curl.conf")},
                           out),
              0)
        << sockettest::readFile(out);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(fileChecksum(topology_.file("got" + std::to_string(i))), expected[size_t(i)])
            << "file " << i;

    const auto records = waitForFinals(kFiles);
    ASSERT_EQ(records.size(), size_t(kFiles));
    for (const auto& record : records) {
        EXPECT_EQ(record->host(), kServerName);
        EXPECT_EQ(record->policyName(), "DIRECT");
    }
    bool asked = false;
    for (const auto& question : resolver_.questions()) asked |= question.host == kServerName;
    EXPECT_TRUE(asked) << "the engine never resolved the name behind " << fake;

    const std::string access = topology_.nginxAccessLog();
    size_t lines = 0;
    std::istringstream in(access);
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_EQ(line.rfind(std::string(kClientIPv4) + "|/n", 0), 0u) << line;
        EXPECT_NE(line.find(std::string("|") + kServerName + "|"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, size_t(kFiles)) << access;
}

// dig in C asks dnsmasq in S, first through DIRECT (dnsmasq sees the veth's
// address), then through a SOCKS5 policy whose server is v2ray's SOCKS
// inbound with UDP on (dnsmasq sees v2ray, which logs the UDP flow). Both
// answers are dnsmasq's own; the records name the policy.
TEST_F(TunNamedE2ETest, DigReachesDnsmasqThroughDirectAndThroughASocks5UDPPolicy) {
    E2E_INSIDE_ONLY();
    for (const char* program : {"dnsmasq", "v2ray"}) {
        if (!tuntopo::programAvailable(program)) {
            tuntopo::noteSkipForParent(std::string("no ") + program);
            GTEST_SKIP() << "no " << program;
        }
    }
    startDnsmasq("www.udp.test", "10.200.0.77");

    // Only addresses of S reach v2ray's direct outbound: it never looks a
    // name up.
    const std::string v2rayConfig = topology_.file("v2ray.json");
    std::ofstream(v2rayConfig)
        << R"({"log":{"loglevel":"info","access":")" << topology_.file("v2ray-access.log")
        << R"("},"inbounds":[{"listen":")" << kServerIPv4 << R"(","port":)" << kV2RaySocksPort
        << R"(,"protocol":"socks","settings":{"auth":"noauth","udp":true,"ip":")" << kServerIPv4
        << R"("}}],"outbounds":[{"tag":"block","protocol":"blackhole"},)"
        << R"({"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"type":"field",)"
        << R"("ip":["10.200.0.0/24"],"outboundTag":"direct"}]}})";
    ASSERT_GT(
        topology_.spawnInServer({"v2ray", "-config", v2rayConfig}, topology_.file("v2ray.out")), 0);
    ASSERT_TRUE(topology_.waitListening(kServerIPv4, kV2RaySocksPort))
        << sockettest::readFile(topology_.file("v2ray.out"));
    registry_->registerFactory(kV2RaySocks,
                               QVSocks5AdapterFactory::initHost(kServerIPv4, kV2RaySocksPort));

    struct Case {
        const char* policy;
        const char* name;
        std::string seenFrom;  // by dnsmasq
    };
    for (const Case& c : {Case{"DIRECT", "www.udp.test", kClientIPv4},
                          Case{kV2RaySocks, "www.udp.test", kServerIPv4}}) {
        SCOPED_TRACE(c.policy);
        useRules({std::string("FINAL,") + c.policy});
        std::string full;
        const auto answers = dig(kServerIPv4, c.name, &full);
        ASSERT_EQ(answers.size(), 1u) << full << sockettest::readFile(topology_.file("v2ray.out"));
        EXPECT_EQ(addressOf(answers[0]), "10.200.0.77") << full;
        EXPECT_NE(full.find(std::string("SERVER: ") + kServerIPv4 + "#53"), std::string::npos);
        // dnsmasq writes its log lines behind its answers.
        const std::string query = std::string("query[A] ") + c.name + " from " + c.seenFrom;
        EXPECT_TRUE(sockettest::waitUntil(
            [&] {
                return sockettest::readFile(topology_.file("dnsmasq.log")).find(query) !=
                       std::string::npos;
            },
            10000ms))
            << sockettest::readFile(topology_.file("dnsmasq.log"));
        const auto record = waitForUDPRecord(kServerIPv4, 53);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->policyName, c.policy);
        std::lock_guard lock(udpLock_);
        udpRecords_.clear();
    }
    const std::string flow = std::string("accepted udp:") + kServerIPv4 + ":53";
    const std::string access = topology_.file("v2ray-access.log");
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return countOf(sockettest::readFile(access), flow) > 0; }, 10000ms))
        << sockettest::readFile(access);
    EXPECT_EQ(countOf(sockettest::readFile(access), flow), 1u);
}

// A QUIC client in C asks for a UDP server in S by its address, naming a
// server in its TLS ClientHello. With sniffing on, its first Initial is held
// until the name is read, and the flow is routed by that name: the named
// flow goes DIRECT (the rule's), reaching S from the veth with its Initial
// intact; a flow naming another server falls to FINAL's REJECT, never
// reaches S, and the client's connected socket learns of it as
// ECONNREFUSED.
TEST_F(TunNamedE2ETest, QUICInitialIsRoutedByItsServerName) {
    E2E_INSIDE_ONLY();
    if (!tuntopo::programAvailable("gtlsclient")) {
        tuntopo::noteSkipForParent("no gtlsclient (ngtcp2-client)");
        GTEST_SKIP() << "no gtlsclient";
    }
    tun().setSniffingEnabled(true);
    ASSERT_TRUE(QVUDPTunnelManager::quicSniffingEnabled());
    useRules({"DOMAIN,quic.veyra.test,DIRECT", "FINAL,REJECT"});
    UDPCapture capture;
    ASSERT_TRUE(capture.start(topology_, kQUICPort));

    // gtlsclient takes its server name from the host it is given and looks
    // the host up itself: a hosts file of its own, in a private mount
    // namespace, answers with S's address.
    const std::string hosts = topology_.file("quic-hosts");
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                         << kServerIPv4 << " quic.veyra.test other.veyra.test\n";
    auto runClient = [&](const std::string& name) {
        const std::string port = std::to_string(kQUICPort);
        return tuntopo::run(
            {"timeout", "20", "unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount --bind " + hosts + " /etc/hosts && exec gtlsclient -q " +
                 "--handshake-timeout=2s --timeout=2s " + name + " " + port + " https://" + name +
                 ":" + port + "/"},
            topology_.file("gtlsclient-" + name + ".out"));
    };

    runClient("quic.veyra.test");
    ASSERT_TRUE(sockettest::waitUntil([&] { return !capture.datagrams().empty(); }, 15000ms))
        << sockettest::readFile(topology_.file("gtlsclient-quic.veyra.test.out"));
    const auto first = capture.datagrams().front();
    EXPECT_EQ(first.from, kClientIPv4);
    EXPECT_EQ(QVProtocolSniffer::serverNameFromQUICInitial(first.data), "quic.veyra.test");
    auto record = waitForUDPRecord("quic.veyra.test", kQUICPort);
    ASSERT_TRUE(record) << describeUDPRecords();
    EXPECT_EQ(record->policyName, "DIRECT");
    EXPECT_EQ(record->status, QVUDPTunnelRecord::StatusSent);

    // A ClientHello too large for one Initial: the first carries no name
    // and is held (by its address alone FINAL would refuse it) until the
    // second shows the name; then both go out in order, under the name.
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        socklen_t length = 0;
        const auto target = tuntopo::socketAddress(kServerIPv4, kQUICPort, &length);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), length), 0);
        const auto hello = quictest::clientHello("quic.veyra.test", 1800);
        const size_t half = 900;
        const auto first = quictest::initial(hello, 0, half, 0);
        const auto second = quictest::initial(hello, half, hello.size(), 1);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        ASSERT_FALSE(QVProtocolSniffer::serverNameFromQUICInitial(first));
        const size_t before = capture.datagrams().size();
        ASSERT_EQ(::send(fd, first.data(), first.size(), 0), ssize_t(first.size()));
        ASSERT_EQ(::send(fd, second.data(), second.size(), 0), ssize_t(second.size()));
        ::close(fd);
        auto split = [&] {
            std::vector<std::vector<uint8_t>> ours;
            const auto all = capture.datagrams();
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].data == first || all[i].data == second) ours.push_back(all[i].data);
            return ours;
        };
        ASSERT_TRUE(sockettest::waitUntil([&] { return split().size() >= 2; }, 15000ms))
            << describeUDPRecords();
        EXPECT_EQ(split(), (std::vector<std::vector<uint8_t>>{first, second}));
    }

    const size_t reached = capture.datagrams().size();
    qv::test::LogCapture log;
    runClient("other.veyra.test");
    record = waitForUDPRecord("other.veyra.test", kQUICPort);
    ASSERT_TRUE(record) << describeUDPRecords()
                        << sockettest::readFile(topology_.file("gtlsclient-other.veyra.test.out"));
    // REJECT carries no UDP: the flow is refused under the name.
    EXPECT_EQ(record->status, QVUDPTunnelRecord::StatusFailed);
    EXPECT_TRUE(log.contains("to other.veyra.test:4433 not sent: policy REJECT"))
        << describeUDPRecords();

    // A client of the test's own with a connected socket sends one Initial
    // naming the other server: the TUN answers it with port unreachable.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    socklen_t length = 0;
    const auto target = tuntopo::socketAddress(kServerIPv4, kQUICPort, &length);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), length), 0);
    const auto hello = quictest::clientHello("other.veyra.test");
    const auto initial = quictest::initial(hello, 0, hello.size(), 0);
    ASSERT_FALSE(initial.empty());
    ASSERT_EQ(::send(fd, initial.data(), initial.size(), 0), ssize_t(initial.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15000), 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    ::close(fd);

    // Nothing of the refused flows reached S.
    const auto all = capture.datagrams();
    for (size_t i = reached; i < all.size(); ++i)
        EXPECT_NE(QVProtocolSniffer::serverNameFromQUICInitial(all[i].data), "other.veyra.test");
}
