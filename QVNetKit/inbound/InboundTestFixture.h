#pragma once
// Test-only: the relay fixture with a local nginx (plain and TLS) as the
// destination, local listeners handing their legs to the fixture's tunnel
// registry, and curl as the client. No GoogleTest assertions outside tests.

#include <random>
#include <string>
#include <vector>

#include "HTTPTestPeers.h"
#include "QVProxyServer.h"
#include "RelayTestFixture.h"

namespace inboundtest {

using namespace std::chrono_literals;

class StopCounter : public QVProxyServerDelegate {
public:
    void proxyServerDidStop(QVProxyServer*) override { ++stops; }
    std::atomic<int> stops{0};
};

// Random bytes, so a body that arrives intact cannot be a coincidence.
inline std::string randomBody(size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string body(size, '\0');
    for (auto& c : body) c = static_cast<char>(random());
    return body;
}

class InboundTest : public relaytest::RelayTest {
protected:
    static void SetUpTestSuite() {
        pki_ = new sockettest::TestPKI();
        if (pki_->ok && httptest::Nginx::available()) nginx_ = new httptest::Nginx(*pki_);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        relaytest::RelayTest::SetUp();
        if (!nginx_ || !nginx_->ready()) GTEST_SKIP() << "nginx is not available";
        useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
        stops_ = std::make_shared<StopCounter>();
    }
    void TearDown() override {
        for (auto& server : servers_) server->stop();
        servers_.clear();
        relaytest::RelayTest::TearDown();
    }

    // A started listener of type `Server` on 127.0.0.1 with a system port.
    template <class Server>
    std::shared_ptr<Server> listen(std::shared_ptr<QVAuthArray> auths = nullptr) {
        auto server = std::make_shared<Server>("127.0.0.1", 0, stops_);
        server->setAuthArray(std::move(auths));
        server->setTunnelManagerForTesting(manager_);
        server->start();
        servers_.push_back(server);
        return server;
    }

    // curl with `args`; answers its exit status and fills `out` with what
    // it wrote to standard output.
    int curl(std::vector<std::string> args, std::string* out = nullptr) {
        std::vector<std::string> command{"curl", "-sS", "--max-time", "60", "--noproxy", ""};
        command.insert(command.end(), args.begin(), args.end());
        const std::string file = dir_.file("curl.out");
        const int status = sockettest::runProgram(command, file);
        if (out) *out = sockettest::readFile(file);
        return status;
    }

    static std::shared_ptr<QVAuthArray> credentials() {
        auto auths = std::make_shared<QVAuthArray>();
        auths->addAuth(QVAuth("user", "pa:ss"));
        return auths;
    }

    static inline sockettest::TestPKI* pki_ = nullptr;
    static inline httptest::Nginx* nginx_ = nullptr;
    std::shared_ptr<StopCounter> stops_;
    std::vector<std::shared_ptr<QVProxyServer>> servers_;
    sockettest::TempDir dir_;
};

}  // namespace inboundtest
