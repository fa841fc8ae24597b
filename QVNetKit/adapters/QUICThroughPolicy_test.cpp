// The engine's QUIC connection with its datagrams routed through another
// policy: HTTP/3 requests to caddy whose every QUIC packet crosses danted's
// SOCKS5 UDP relay, the SOCKS5 policy's UDP adapter carrying them.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "QUICTestPeers.h"
#include "QVHTTP3Client.h"
#include "QVSocks5AdapterFactory.h"
#include "QVSocks5UDPAdapter.h"
#include "TLS13TestPeers.h"
#include "UpstreamTestPeers.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::string sha256(std::span<const uint8_t> data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string content(size_t size, uint8_t seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char((i * 131 + seed) & 0xFF);
    return data;
}

TEST(QUICThroughPolicyTest, HTTP3FromCaddyWithEveryPacketThroughASocks5UDPUpstream) {
    if (!quictest::Caddy::available()) GTEST_SKIP() << "caddy not installed";
    tls13test::TrustedPKI trust;
    ASSERT_TRUE(trust.pki.ok);
    quictest::Caddy caddy(trust.pki);
    ASSERT_TRUE(caddy.ready());
    upstreamtest::DantePeer dante(false);
    ASSERT_TRUE(dante.ready()) << dante.log();

    const std::string big = content(4 << 20, 7);
    caddy.put("big.bin", big);
    std::vector<std::string> small;
    for (int i = 0; i < 20; ++i) {
        small.push_back(content(64 << 10, uint8_t(i)));
        caddy.put("small" + std::to_string(i) + ".bin", small.back());
    }

    auto socks = QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port(), "", "");
    auto client = QVHTTP3Client::create("127.0.0.1", caddy.port(), "localhost", false);
    client->setUnderlyingProxyFactory(socks);
    std::promise<std::optional<QVError>> connected;
    client->connectWithCompletion([&](bool ok, std::optional<QVError> error) {
        connected.set_value(ok ? std::nullopt : error ? error : QVError{});
    });
    auto connectFuture = connected.get_future();
    ASSERT_EQ(connectFuture.wait_for(30s), std::future_status::ready);
    const auto connectError = connectFuture.get();
    ASSERT_FALSE(connectError) << connectError->message << "\n" << dante.log();

    // Twenty buffered GETs at once, each body checked.
    std::vector<std::promise<std::pair<int64_t, Bytes>>> answers(small.size());
    for (size_t i = 0; i < small.size(); ++i) {
        client->sendRequestWithMethod(
            "GET", "/small" + std::to_string(i) + ".bin", {}, std::nullopt,
            [&answers, i](int64_t status, std::optional<QVHTTP3Client::Headers>,
                          std::optional<Bytes> body, std::optional<QVError>) {
                answers[i].set_value({status, body.value_or(Bytes{})});
            });
    }
    for (size_t i = 0; i < small.size(); ++i) {
        auto future = answers[i].get_future();
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << i;
        const auto [status, body] = future.get();
        EXPECT_EQ(status, 200) << i;
        EXPECT_EQ(sha256(body), sha256({reinterpret_cast<const uint8_t*>(small[i].data()),
                                        small[i].size()}))
            << i;
    }

    // 4 MiB streamed, checked whole.
    Bytes received;
    std::promise<std::optional<QVError>> closed;
    const int64_t id = client->openStreamWithMethod(
        "GET", "/big.bin", {}, false, [](int64_t, QVHTTP3Client::Headers) {},
        [&](Bytes b) { received.insert(received.end(), b.begin(), b.end()); },
        [&](std::optional<QVError> e) { closed.set_value(std::move(e)); });
    ASSERT_GE(id, 0);
    auto closedFuture = closed.get_future();
    ASSERT_EQ(closedFuture.wait_for(120s), std::future_status::ready);
    const auto streamError = closedFuture.get();
    EXPECT_FALSE(streamError) << streamError->message;
    EXPECT_EQ(received.size(), big.size());
    EXPECT_EQ(sha256(received),
              sha256({reinterpret_cast<const uint8_t*>(big.data()), big.size()}));

    // The packets went through the policy: its UDP adapter carried a flow.
    auto adapter = std::static_pointer_cast<QVSocks5UDPAdapter>(socks->getUDPAdapter());
    EXPECT_TRUE(adapter->isReady());
    EXPECT_GE(adapter->flowCount(), 1u);
    client->disconnect();
}

}  // namespace
