#include "QVSSLData.h"

#include <gtest/gtest.h>

#include <mutex>

#include "SocketTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes record(uint8_t type, const Bytes& body) {
    Bytes out{type, 0x03, 0x01, uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A ClientHello record with a 32-byte session id, `suites` cipher suites,
// compression 01 00, and `extensions` (none: the hello ends after the
// compression methods).
Bytes clientHello(size_t suites, const std::optional<Bytes>& extensions) {
    Bytes hello{0x03, 0x03};
    hello.insert(hello.end(), 32, 0xAB);  // random
    hello.push_back(32);
    hello.insert(hello.end(), 32, 0x11);  // session id
    hello.push_back(uint8_t((suites * 2) >> 8));
    hello.push_back(uint8_t(suites * 2));
    for (size_t i = 0; i < suites; ++i) {
        hello.push_back(0x13);
        hello.push_back(uint8_t(i));
    }
    hello.insert(hello.end(), {0x01, 0x00});
    if (extensions) {
        hello.push_back(uint8_t(extensions->size() >> 8));
        hello.push_back(uint8_t(extensions->size()));
        hello.insert(hello.end(), extensions->begin(), extensions->end());
    }
    Bytes body{0x01, 0x00, uint8_t(hello.size() >> 8), uint8_t(hello.size())};
    body.insert(body.end(), hello.begin(), hello.end());
    return record(22, body);
}

Bytes sni(const std::string& name) {
    const size_t n = name.size();
    Bytes out{0x00, 0x00, 0x00, uint8_t(n + 5), 0x00, uint8_t(n + 3), 0x00, 0x00, uint8_t(n)};
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

TEST(QVSSLData, RecordsAreFramedBeforeTheyAreRead) {
    EXPECT_TRUE(QVSSLData::initWithData(Bytes{0x16, 0x03, 0x01, 0x00}, 1)->needMore);
    Bytes partial{0x16, 0x03, 0x01, 0x02, 0x00};
    partial.resize(305, 0);
    EXPECT_TRUE(QVSSLData::initWithData(partial, 1)->needMore);
    partial.resize(530, 0);
    auto whole = QVSSLData::initWithData(partial, 1);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->needMore);
    EXPECT_EQ(whole->oriData.size(), 517u);
    EXPECT_FALSE(QVSSLData::initWithData(Bytes{'G', 'E', 'T', ' '}, 1));
    EXPECT_FALSE(QVSSLData::initWithData(Bytes{}, 1));

    auto application = QVSSLData::initWithData(record(23, {1, 2, 3}), 1);
    ASSERT_TRUE(application);
    EXPECT_TRUE(application->encrypted);
    EXPECT_EQ(application->encryptedData, (Bytes{1, 2, 3}));
    EXPECT_EQ(application->handshakeType, QVSSLData::kNoHandshake);
    for (uint8_t type : {4, 8}) {
        auto opaque = QVSSLData::initWithData(record(22, {type, 0, 0, 1, 9}), 1);
        ASSERT_TRUE(opaque);
        EXPECT_TRUE(opaque->encrypted);
        EXPECT_EQ(opaque->handshakeType, QVSSLData::kNoHandshake);
    }
    auto emptyList = QVSSLData::initWithData(record(22, {11, 0, 0, 3, 0, 0, 0}), 1);
    ASSERT_TRUE(emptyList);
    EXPECT_TRUE(emptyList->certificates.empty());
}

TEST(QVSSLData, ClientHelloFieldsAndExtensions) {
    Bytes extensions = sni("Www.Example.test");
    // ALPN "h2", "http/1.1"
    extensions.insert(extensions.end(), {0x00, 0x10, 0x00, 0x0e, 0x00, 0x0c, 0x02, 'h', '2', 0x08,
                                         'h', 't', 't', 'p', '/', '1', '.', '1'});
    extensions.insert(extensions.end(), {0xff, 0x01, 0x00, 0x01, 0x00});
    // supported_groups with an odd list length: the odd byte is not read.
    extensions.insert(extensions.end(), {0x00, 0x0a, 0x00, 0x05, 0x00, 0x03, 0x00, 0x1d, 0xEE});
    auto hello = QVSSLData::initWithData(clientHello(17, extensions), 1);
    ASSERT_TRUE(hello && hello->extension);
    EXPECT_EQ(hello->handshakeType, 1u);
    EXPECT_EQ(hello->sessionID.size(), 32u);
    EXPECT_EQ(hello->cipherSuites.size(), 17u);
    EXPECT_EQ(hello->compressionMethods, (std::vector<uint64_t>{0}));
    EXPECT_EQ(hello->extension->hostnames, (std::vector<std::string>{"Www.Example.test"}));
    EXPECT_EQ(hello->extension->ALPNs, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(hello->extension->supportGroups, (std::vector<uint64_t>{0x1d}));
    EXPECT_EQ(hello->extension->renegotiationInfoData, (Bytes{0x00}));

    auto bare = QVSSLData::initWithData(clientHello(2, std::nullopt), 1);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->extension);
    EXPECT_EQ(bare->cipherSuites.size(), 2u);
}

TEST(QVSSLData, LengthsPointingPastTheRecordStopTheParse) {
    Bytes full = clientHello(3, sni("cut.test"));
    // The server-name entry claims more than the block holds.
    Bytes longName = full;
    longName[longName.size() - 9] = 0xFF;
    auto cut = QVSSLData::initWithData(longName, 1);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(!cut->extension || cut->extension->hostnames.empty());
    // Every shorter record length: framed and read, never past its end.
    for (size_t keep = 5; keep < full.size(); ++keep) {
        Bytes shorter(full.begin(), full.begin() + keep);
        shorter[3] = uint8_t((keep - 5) >> 8);
        shorter[4] = uint8_t(keep - 5);
        auto parsed = QVSSLData::initWithData(shorter, 1);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->needMore);
    }
}

// The first bytes real TLS clients send to a loopback server.
std::string firstFlight(const std::function<int(uint16_t)>& client) {
    std::mutex lock;
    std::string received;
    sockettest::TCPServer server([&](int fd) {
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        std::string got;
        while (true) {
            auto parsed = QVSSLData::initWithData(
                std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()), 1);
            if (!got.empty() && (!parsed || !parsed->needMore)) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
        }
        std::lock_guard guard(lock);
        received = got;
    });
    client(server.port());
    sockettest::waitUntil([&] {
        std::lock_guard guard(lock);
        return !received.empty();
    });
    std::lock_guard guard(lock);
    return received;
}

TEST(QVSSLData, FindsTheServerNameInRealClientHellos) {
    struct Client {
        const char* name;
        std::function<int(uint16_t)> run;
        std::vector<std::string> alpn;
    } clients[] = {
        {"openssl s_client",
         [](uint16_t port) {
             return sockettest::runProgram({"timeout", "10", "openssl", "s_client", "-connect",
                                            "127.0.0.1:" + std::to_string(port), "-servername",
                                            "sni.openssl.test", "-alpn", "h2,http/1.1"});
         },
         {"h2", "http/1.1"}},
        {"curl",
         [](uint16_t port) {
             return sockettest::runProgram({"curl", "-sS", "--max-time", "10", "--noproxy", "*",
                                            "--resolve",
                                            "sni.curl.test:" + std::to_string(port) + ":127.0.0.1",
                                            "https://sni.curl.test:" + std::to_string(port) + "/"});
         },
         {}},
    };
    for (const auto& client : clients) {
        const std::string flight = firstFlight(client.run);
        auto hello = QVSSLData::initWithData(
            std::span(reinterpret_cast<const uint8_t*>(flight.data()), flight.size()), 1);
        ASSERT_TRUE(hello) << client.name;
        ASSERT_FALSE(hello->needMore) << client.name;
        EXPECT_EQ(hello->handshakeType, 1u) << client.name;
        ASSERT_TRUE(hello->extension) << client.name;
        const std::string expected =
            std::string("sni.") + (client.alpn.empty() ? "curl" : "openssl") + ".test";
        EXPECT_EQ(hello->extension->hostnames, std::vector<std::string>{expected}) << client.name;
        if (!client.alpn.empty()) {
            EXPECT_EQ(hello->extension->ALPNs, client.alpn);
        }
        EXPECT_FALSE(hello->cipherSuites.empty()) << client.name;
    }
}

}  // namespace
