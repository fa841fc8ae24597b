// One relayed connection end to end: a client connects to a test listener,
// its inbound leg names a destination, the tunnel routes it by the rules and
// relays through the chosen policy to a real peer on loopback.

#include "QVTunnel.h"

#include <thread>

#include "QVDirectAdapterSocket.h"
#include "QVProxySocketRecord.h"
#include "RelayTestFixture.h"

namespace relaytest {
namespace {

using sockettest::TCPServer;

// Order-sensitive checksum of a byte stream, fed in any chunking.
class StreamChecksum {
public:
    void add(const uint8_t* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            hash_ ^= data[i];
            hash_ *= 0x100000001b3ull;
        }
        bytes_ += length;
    }
    uint64_t hash() const { return hash_; }
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t hash_ = 0xcbf29ce484222325ull;
    uint64_t bytes_ = 0;
};

// A deterministic pseudo-random byte source.
void fill(std::vector<uint8_t>& chunk, uint64_t& state) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(chunk.data() + i, &state, 8);
    }
}

TEST_F(RelayTest, DirectRelayCarries64MiBBothWaysIntact) {
    TCPServer echo(TCPServer::echo);
    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    const uint16_t port = listen(destination("127.0.0.1", echo.port()));
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);

    constexpr size_t kTotal = size_t(64) << 20;
    StreamChecksum sent, received;
    std::thread writer([&] {
        std::vector<uint8_t> chunk(256 * 1024);
        uint64_t state = 0x9e3779b97f4a7c15ull;
        for (size_t done = 0; done < kTotal; done += chunk.size()) {
            fill(chunk, state);
            sent.add(chunk.data(), chunk.size());
            size_t off = 0;
            while (off < chunk.size()) {
                ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return;
                off += size_t(n);
            }
        }
    });
    std::vector<uint8_t> buffer(256 * 1024);
    while (received.bytes() < kTotal) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received.add(buffer.data(), size_t(n));
    }
    writer.join();
    ASSERT_EQ(received.bytes(), kTotal);
    EXPECT_EQ(received.hash(), sent.hash());
    ::close(fd);

    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), QVTunnelStatusClosed);
    EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonServer);  // the client ended it
    EXPECT_EQ(record->tx(), int64_t(kTotal));
    EXPECT_EQ(record->rx(), int64_t(kTotal));
    EXPECT_EQ(record->policyName(), "DIRECT");
    EXPECT_EQ(record->selectedPolicyName(), "DIRECT");
    EXPECT_EQ(record->matchedRuleString(), "IP-CIDR,127.0.0.0/8,DIRECT");
    EXPECT_EQ(record->matchedRuleType(), "IP-CIDR");
    EXPECT_EQ(record->outboundMode(), "RULE MODE");
    EXPECT_EQ(record->dnsSource(), "origin-ip");
    EXPECT_EQ(record->ipAddr(), "127.0.0.1");
    EXPECT_EQ(record->endId_(), 1);
    // Phases in order, each reached.
    EXPECT_GE(record->t_server_ready(), record->t_start());
    EXPECT_GE(record->t_rule_found(), record->t_server_ready());
    EXPECT_GE(record->t_proxy_selected(), record->t_rule_found());
    EXPECT_GE(record->t_proxy_ready(), record->t_proxy_selected());
    EXPECT_GE(record->t_close(), record->t_proxy_ready());
    EXPECT_GE(record->t_end(), record->t_close());
    ASSERT_TRUE(record->proxyRecord());
    EXPECT_TRUE(record->proxyRecord()->hasReceive());

    // The stored form gives the same record back.
    auto json = record->toJSON();
    ASSERT_TRUE(json);
    auto decoded = QVTunnelRecord::createWithJSON(*json);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toJSON(), json);
    EXPECT_EQ(decoded->rx(), int64_t(kTotal));
    EXPECT_EQ(decoded->matchedRuleString(), record->matchedRuleString());
    EXPECT_EQ(decoded->t_proxy_ready(), record->t_proxy_ready());
    EXPECT_EQ(manager_->count(), 0u);
}

}  // namespace
}  // namespace relaytest
