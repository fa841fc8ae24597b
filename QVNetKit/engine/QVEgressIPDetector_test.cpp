#include "QVEgressIPDetector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "RawSocketFamilies.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TransactionID = QVEgressIPDetector::TransactionID;

const TransactionID kTransaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// An IPv4 (family 1) address attribute; XOR-MAPPED when `xored`.
Bytes addressAttribute(const char* ip, bool xored, uint8_t family = 0x01) {
    Bytes a;
    put16(a, xored ? 0x0020 : 0x0001);
    put16(a, 8);
    a.push_back(0);
    a.push_back(family);
    put16(a, 3478);
    in_addr addr{};
    inet_pton(AF_INET, ip, &addr);
    auto* p = reinterpret_cast<uint8_t*>(&addr);
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) a.push_back(xored ? uint8_t(p[i] ^ cookie[i]) : p[i]);
    return a;
}

Bytes response(const std::vector<Bytes>& attributes, const TransactionID& id = kTransaction,
               uint16_t type = 0x0101) {
    Bytes r;
    put16(r, type);
    size_t length = 0;
    for (const auto& a : attributes) length += a.size();
    put16(r, uint16_t(length));
    r.insert(r.end(), {0x21, 0x12, 0xA4, 0x42});
    r.insert(r.end(), id.begin(), id.end());
    for (const auto& a : attributes) r.insert(r.end(), a.begin(), a.end());
    return r;
}

TEST(EgressIPDetectorTest, BindingRequestAndResponses) {
    const auto request = QVEgressIPDetector::bindingRequest(kTransaction);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_EQ(Bytes(request.begin() + 8, request.end()),
              Bytes(kTransaction.begin(), kTransaction.end()));

    const Bytes mapped = addressAttribute("198.51.100.9", false);
    const Bytes xorMapped = addressAttribute("203.0.113.7", true);
    Bytes software = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0};  // padded, skipped
    TransactionID otherID = kTransaction;
    otherID[11] ^= 1;
    Bytes changedCookie = response({xorMapped});
    changedCookie[4] ^= 0xff;
    Bytes overrun = response({mapped, {0x00, 0x20, 0x00, 0x40, 0, 1}});
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> address;
    } cases[] = {
        {"mapped then xor-mapped", response({software, mapped, xorMapped}), "203.0.113.7"},
        {"xor-mapped ends the walk", response({xorMapped, mapped}), "203.0.113.7"},
        {"mapped only", response({mapped}), "198.51.100.9"},
        {"other transaction", response({xorMapped}, otherID), std::nullopt},
        {"changed cookie", changedCookie, "203.0.113.7"},
        {"error response", response({xorMapped}, kTransaction, 0x0111), std::nullopt},
        {"attribute past the end", overrun, "198.51.100.9"},
        {"IPv6 family", response({addressAttribute("203.0.113.7", true, 0x02)}), std::nullopt},
        {"no attributes", response({}), std::nullopt},
        {"short", Bytes(19, 0), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVEgressIPDetector::parseBindingResponse(c.bytes, kTransaction), c.address)
            << c.name;
    // A declared length beyond what was received is cut to the datagram.
    Bytes truncated = response({mapped, xorMapped});
    truncated.resize(truncated.size() - 4);
    EXPECT_EQ(QVEgressIPDetector::parseBindingResponse(truncated, kTransaction), "198.51.100.9");
}

TEST(EgressIPDetectorTest, PublicAddressesAndTheBestOne) {
    for (const char* privateIP : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "127.0.0.1",
                                  "192.168.1.1", "100.64.1.2", "169.254.3.4", "not an ip", ""})
        EXPECT_FALSE(QVEgressIPDetector::isPublicIPv4(privateIP)) << privateIP;
    for (const char* publicIP : {"172.32.0.1", "100.128.0.1", "8.8.8.8", "203.0.113.7"})
        EXPECT_TRUE(QVEgressIPDetector::isPublicIPv4(publicIP)) << publicIP;
    using O = std::optional<std::string>;
    EXPECT_EQ(QVEgressIPDetector::_bestOfIPv4(O("203.0.113.7"), O("2001:db8::1"), true),
              "203.0.113.7");
    EXPECT_EQ(QVEgressIPDetector::_bestOfIPv4(O("10.0.0.2"), O("2001:db8::1"), false),
              "2001:db8::1");
    EXPECT_EQ(QVEgressIPDetector::_bestOfIPv4(O("10.0.0.2"), O(""), false), "10.0.0.2");
    EXPECT_EQ(QVEgressIPDetector::_bestOfIPv4(O(), O(), false), std::nullopt);
}

// A STUN responder on an address of the namespace: every Binding request
// gets MAPPED 198.51.100.9 and XOR-MAPPED `answer`.
class STUNResponder {
public:
    STUNResponder(const char* bindAddress, const char* answer) : answer_(answer) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, bindAddress, &a.sin_addr);
        socklen_t length = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~STUNResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n != 20 || buf[0] != 0 || buf[1] != 1) continue;
            ++requests_;
            TransactionID id;
            std::memcpy(id.data(), buf + 8, 12);
            Bytes reply = response(
                {addressAttribute("198.51.100.9", false), addressAttribute(answer_.c_str(), true)},
                id);
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   fromLength);
        }
    }
    std::string answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// In a network namespace of its own: a physical-looking link "eth7" with
// `address`/24 and a default route through it.
bool makePhysicalLink(const std::string& address) {
    return sockettest::bringLoopbackUp() &&
           run("ip link add eth7 type veth peer name eth7p && ip link set eth7p up && "
               "ip addr add " +
               address +
               "/24 dev eth7 && ip link set eth7 up && "
               "ip route add default via " +
               address.substr(0, address.rfind('.')) + ".1 dev eth7");
}

TEST(EgressIPDetectorTest, LearnsThePublicAddressByStunOnThePhysicalLink) {
    if (!std::getenv("VEYRA_EGRESS_CHILD")) {
        auto result = sockettest::rerunCurrentTestInNetworkNamespace("VEYRA_EGRESS_CHILD");
        if (!result) GTEST_SKIP() << "network namespaces are not available here (root and unshare)";
        EXPECT_EQ(result->first, 0) << result->second;
        return;
    }
    ASSERT_TRUE(makePhysicalLink("10.77.0.2"));
    auto& detector = QVEgressIPDetector::sharedInstance();
    STUNResponder stun("10.77.0.2", "203.0.113.7");
    ASSERT_NE(stun.port(), 0);
    // A server that never answers comes first; the second one answers.
    detector.setSTUNServersForTesting(
        {"nohostport", "10.77.0.2:0", "10.77.0.2:" + std::to_string(stun.port())});
    detector.probeAndReportIfChanged();
    detector.probeAndReportIfChanged();  // coalesced with the pending one
    detector.flushForTesting([] {});
    EXPECT_EQ(stun.requests(), 1);
    EXPECT_EQ(detector.lastIPv4(), "203.0.113.7");
    EXPECT_TRUE(detector.lastIPv4IsPublic());
    EXPECT_EQ(detector.lastIPv6(), std::nullopt);
    EXPECT_EQ(detector.lastEgressIP(), "203.0.113.7");

    std::optional<std::string> diagnosed;
    detector.probeWithCompletion(
        [&](std::optional<std::string> address, std::optional<QVError>) { diagnosed = address; });
    detector.flushForTesting([] {});
    EXPECT_EQ(diagnosed, "203.0.113.7");
    EXPECT_EQ(stun.requests(), 2);

    // A public address on the link needs no STUN server.
    ASSERT_TRUE(
        run("ip addr flush dev eth7 && ip addr add 198.51.100.20/24 dev eth7 && "
            "ip route add default via 198.51.100.1 dev eth7"));
    detector.probeAndReportIfChanged();
    detector.flushForTesting([] {});
    EXPECT_EQ(stun.requests(), 2);
    EXPECT_EQ(detector.lastEgressIP(), "198.51.100.20");

    // Without a physical link: the error, and the remembered values stay.
    ASSERT_TRUE(run("ip link del eth7"));
    std::optional<QVError> error;
    detector.probeWithCompletion(
        [&](std::optional<std::string>, std::optional<QVError> e) { error = e; });
    detector.probeAndReportIfChanged();
    detector.flushForTesting([] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QVEgressIPDetector");
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->message, "no physical address available");
    EXPECT_EQ(detector.lastEgressIP(), "198.51.100.20");
    detector.resetForTesting();
}

}  // namespace
