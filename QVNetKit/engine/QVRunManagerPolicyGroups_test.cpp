// Policy groups across the running engine's life: a group fed by a
// downloaded policy list routes through it as soon as the download is in,
// and a reload that replaces a probing group ends the old group's probes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "AdapterTestSupport.h"
#include "HTTPTestPeers.h"
#include "QVConfiguration.h"
#include "QVPolicyManager.h"
#include "QVRunManager.h"
#include "QVSelectAdapterFactory.h"
#include "QVUserDefaults.h"
#include "RunManagerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using sockettest::TCPServer;
using sockettest::TempDir;
using sockettest::waitUntil;

std::shared_ptr<QVConfiguration> configuration(const std::string& text) {
    auto c = QVConfiguration::createWithContent(text);
    EXPECT_TRUE(c && c->errorLines.empty()) << text;
    return c;
}

// The engine's listeners on ports the system chooses, names answered by
// nobody off the machine.
std::string general() {
    return "[General]\n"
           "loglevel = info\n"
           "interface = 127.0.0.1\nport = 0\n"
           "socks-interface = 127.0.0.1\nsocks-port = 0\n"
           "dns-server = 127.0.0.1\n";
}

class RunningGroupsTest : public runtest::EngineHomeTest {
protected:
    void SetUp() override {
        runtest::EngineHomeTest::SetUp();
        // No provider cache from anything before this test.
        savedCachePath_ = QVPolicyManager::sharedInstance().proxyProviderCachePath();
        QVPolicyManager::sharedInstance().setProxyProviderCachePath(home_.file("providers"));
    }
    void TearDown() override {
        runtest::EngineHomeTest::TearDown();
        // A start fills the route lists; other tests expect them absent.
        auto& run = QVRunManager::sharedInstance();
        run.setSkipProxy(std::nullopt);
        run.setTunExcludedRoutesV4(std::nullopt);
        run.setTunExcludedRoutesV6(std::nullopt);
        run.setTunIncludedRoutesV4(std::nullopt);
        run.setTunIncludedRoutesV6(std::nullopt);
        QVPolicyManager::sharedInstance().setProxyProviderCachePath(savedCachePath_);
    }
    std::string savedCachePath_;
};

// A SOCKS5 CONNECT to 127.0.0.1:target through the engine's SOCKS5
// listener; the socket once the engine has answered success, else -1.
int socksTunnel(uint16_t listener, uint16_t target) {
    return runtest::openTunnel(true, listener, target);
}

std::vector<std::string> membersOf(const std::string& group) {
    auto factory = QVPolicyManager::sharedInstance().getFactoryOfPolicy(group, "test");
    std::vector<std::string> names;
    if (auto* select = dynamic_cast<QVSelectAdapterFactory*>(factory.get()))
        for (const auto& member : select->selectableFactories()) names.push_back(member->name);
    return names;
}

}  // namespace

// The first download of a group's policy list, with no cache to fall back
// on, is used at once: the group routes through the downloaded SOCKS5
// server without a restart. The server sends from 127.0.0.2, so the origin
// tells its connections from direct ones.
TEST_F(RunningGroupsTest, APolicyPathGroupRoutesThroughItsFirstDownloadAtOnce) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx not installed";
    if (sockettest::runProgram({"sh", "-c", "command -v microsocks"}) != 0)
        GTEST_SKIP() << "microsocks not installed";
    sockettest::TestPKI pki;
    httptest::Nginx nginx(pki);
    ASSERT_TRUE(nginx.ready());
    const uint16_t socksPort = sockettest::freePort();
    sockettest::Process microsocks(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-b", "127.0.0.2"},
        home_.file("microsocks.log"));
    ASSERT_TRUE(waitUntil([&] { return sockettest::canConnect(socksPort); }, 10s));

    std::mutex sourcesLock;
    std::vector<std::string> sources;
    TCPServer origin([&](int fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        char text[INET_ADDRSTRLEN] = {};
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        {
            std::lock_guard lock(sourcesLock);
            sources.emplace_back(text);
        }
        TCPServer::echo(fd);
    });

    nginx.put("nodes.conf", "Hop = socks5, 127.0.0.1, " + std::to_string(socksPort) +
                                "\nSpare = socks5, 127.0.0.1, " +
                                std::to_string(sockettest::freePort()) + "\n");
    const std::string text = general() +
                             "\n[Proxy Group]\n"
                             "Remote = select, policy-path=http://127.0.0.1:" +
                             std::to_string(nginx.port()) + "/nodes.conf, update-interval=3600\n" +
                             "\n[Rule]\nFINAL,Remote\n";
    auto& run = QVRunManager::sharedInstance();
    run.startWithConfiguration(configuration(text));
    ASSERT_TRUE(run.running());
    const auto listener = uint16_t(run.socksPort());

    // Until the list is in, the group has no member and refuses.
    ASSERT_TRUE(waitUntil(
        [] {
            return membersOf("Remote") == std::vector<std::string>{"Hop", "Spare"};
        },
        15s))
        << "the downloaded policies never reached the group";
    int fd = socksTunnel(listener, origin.port());
    ASSERT_GE(fd, 0) << "the group refused the connection";
    const std::string ping = "through the downloaded server";
    ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), ssize_t(ping.size()));
    std::string echoed(ping.size(), '\0');
    ASSERT_EQ(::recv(fd, echoed.data(), echoed.size(), MSG_WAITALL), ssize_t(ping.size()));
    EXPECT_EQ(echoed, ping);
    ::close(fd);
    {
        std::lock_guard lock(sourcesLock);
        EXPECT_EQ(sources, std::vector<std::string>{"127.0.0.2"});
    }

    // A reload of the same profile keeps the downloaded members.
    run.reloadWithConfiguration(configuration(text));
    EXPECT_EQ(membersOf("Remote"), (std::vector<std::string>{"Hop", "Spare"}));
    fd = socksTunnel(listener, origin.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

namespace {

// Answers every request with 204 and counts the requests per path.
class CountingHTTPServer {
public:
    CountingHTTPServer()
        : server_([this](int fd) {
              const std::string request = httptest::readRequest(fd);
              if (request.empty()) return;
              const auto start = request.find(' ');
              const auto end = request.find(' ', start + 1);
              if (start != std::string::npos && end != std::string::npos) {
                  // Probes ask in absolute form; the path is what tells them apart.
                  std::string target = request.substr(start + 1, end - start - 1);
                  if (target.rfind("http://", 0) == 0) {
                      const auto slash = target.find('/', 7);
                      target = slash == std::string::npos ? "/" : target.substr(slash);
                  }
                  std::lock_guard lock(lock_);
                  ++counts_[target];
              }
              httptest::sendAll(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
              httptest::waitForClose(fd);
          }) {}

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    int count(const std::string& path) const {
        std::lock_guard lock(lock_);
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, int> counts_;
    TCPServer server_;
};

}  // namespace

// A reload that replaces a url-test or fallback group (here: a new probe
// URL) stops the old group's probes, also while a connection from before
// the reload still holds the old group; only the new group goes on probing.
TEST_F(RunningGroupsTest, AReplacedProbingGroupIsNoLongerProbed) {
    TCPServer echo(TCPServer::echo);
    for (const std::string type : {"url-test", "fallback"}) {
        SCOPED_TRACE(type);
        CountingHTTPServer server;
        auto text = [&](const std::string& path) {
            return general() + "\n[Proxy]\nLocal = direct\n\n[Proxy Group]\nAuto = " + type +
                   ", Local, url=" + server.url(path) + ", interval=1, timeout=1\n" +
                   "\n[Rule]\nFINAL,Auto\n";
        };
        auto& run = QVRunManager::sharedInstance();
        run.startWithConfiguration(configuration(text("/old")));
        ASSERT_TRUE(run.running());
        ASSERT_TRUE(waitUntil([&] { return server.count("/old") >= 2; }, 15s));
        // A connection the old group carries outlives the reload.
        const int fd = socksTunnel(uint16_t(run.socksPort()), echo.port());
        ASSERT_GE(fd, 0);

        run.reloadWithConfiguration(configuration(text("/new")));
        // A probe of the old group already under way may still arrive; once
        // the new group has probed, nothing of the old one is left running.
        ASSERT_TRUE(waitUntil([&] { return server.count("/new") >= 1; }, 15s));
        const int settled = server.count("/old");
        ASSERT_TRUE(waitUntil([&] { return server.count("/new") >= 4; }, 20s));
        EXPECT_EQ(server.count("/old"), settled) << "the replaced group is still probed";
        ::close(fd);
        run.stop();
    }
}
