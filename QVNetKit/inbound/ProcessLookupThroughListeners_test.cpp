// The process behind a loopback client, as the listeners look it up: before
// matching when a rule reads it, off the connection's path for the records
// only, and not at all when nothing wants it.

#include <gtest/gtest.h>

#include "InboundTestFixture.h"
#include "QVHTTPProxySocket.h"
#include "QVProxySocketRecord.h"
#include "QVRuleManager.h"
#include "QVSocks5ProxySocket.h"
#include "QVTunnelRecord.h"
#include "QVUtilsProcess.h"

namespace inboundtest {
namespace {

class ProcessLookupTest : public InboundTest {
protected:
    // Needs as the engine gives them: the rules are asked per connection.
    static std::shared_ptr<QVProcessLookupNeeds> engineNeeds(bool records) {
        auto needs = std::make_shared<QVProcessLookupNeeds>();
        needs->rulesReadProcess = [] {
            return QVRuleManager::sharedInstance().rulesTestProcess();
        };
        needs->recordsShowProcess = records;
        return needs;
    }

    template <class Server>
    std::shared_ptr<Server> listenWith(std::shared_ptr<QVProcessLookupNeeds> needs) {
        auto server = listen<Server>();
        server->setProcessLookupNeeds(std::move(needs));
        return server;
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/small.txt";
    }

    // The proxy arguments of curl for both listeners.
    std::vector<std::vector<std::string>> proxies(int64_t socksPort, int64_t httpPort) const {
        return {{"-x", "socks5://127.0.0.1:" + std::to_string(socksPort)},
                {"-x", "http://127.0.0.1:" + std::to_string(httpPort)}};
    }
};

TEST_F(ProcessLookupTest, AProcessRuleSeesCurlThroughEitherListener) {
    nginx_->put("small.txt", "hello");
    auto socks = listenWith<QVGCDSocks5ProxyServer>(engineNeeds(false));
    auto http = listenWith<QVGCDHTTPProxyServer>(engineNeeds(false));
    useRules({"PROCESS-NAME,curl,REJECT", "IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,DIRECT"});
    int64_t id = 0;
    for (auto args : proxies(socks->port(), http->port())) {
        SCOPED_TRACE(args[1]);
        args.push_back(url());
        // REJECT closes a SOCKS5 client and answers an HTTP one with an
        // error page: either way the origin's body never arrives.
        std::string out;
        curl(args, &out);
        EXPECT_NE(out, "hello");
        auto record = finalRecord(++id);
        ASSERT_TRUE(record && record->proxyRecord());
        EXPECT_EQ(record->proxyRecord()->processName(), "curl");
        EXPECT_GT(record->proxyRecord()->processIdentifier(), 0);
    }
    // The same client passes once no rule names it.
    useRules({"PROCESS-NAME,wget,REJECT", "IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    for (auto args : proxies(socks->port(), http->port())) {
        SCOPED_TRACE(args[1]);
        args.push_back(url());
        std::string out;
        EXPECT_EQ(curl(args, &out), 0);
        EXPECT_EQ(out, "hello");
    }
}

TEST_F(ProcessLookupTest, NothingAsksWhenNoRuleReadsTheProcess) {
    nginx_->put("small.txt", "hello");
    auto socks = listenWith<QVGCDSocks5ProxyServer>(engineNeeds(false));
    auto http = listenWith<QVGCDHTTPProxyServer>(engineNeeds(false));
    useRules({"DOMAIN,a.test,REJECT", "USER-AGENT,wget*,REJECT", "IP-CIDR,127.0.0.0/8,DIRECT",
              "FINAL,REJECT"});
    const uint64_t before = QVConnectionProcess::lookupCount();
    int64_t id = 0;
    for (auto args : proxies(socks->port(), http->port())) {
        SCOPED_TRACE(args[1]);
        args.push_back(url());
        std::string out;
        EXPECT_EQ(curl(args, &out), 0);
        EXPECT_EQ(out, "hello");
        auto record = finalRecord(++id);
        ASSERT_TRUE(record && record->proxyRecord());
        // The client's own address stands in for the process.
        EXPECT_EQ(record->proxyRecord()->processName().rfind("127.0.0.1:", 0), 0u);
    }
    EXPECT_EQ(QVConnectionProcess::lookupCount(), before);
}

TEST_F(ProcessLookupTest, RecordsGetTheProcessWithoutTheRulesWaitingForIt) {
    nginx_->put("small.txt", "hello");
    // A rule that would refuse curl, while the rules are said not to read
    // the process: the session must reach them without it.
    auto needs = std::make_shared<QVProcessLookupNeeds>();
    needs->rulesReadProcess = [] { return false; };
    needs->recordsShowProcess = true;
    auto socks = listenWith<QVGCDSocks5ProxyServer>(needs);
    auto http = listenWith<QVGCDHTTPProxyServer>(needs);
    useRules({"PROCESS-NAME,curl,REJECT", "IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    for (auto args : proxies(socks->port(), http->port())) {
        SCOPED_TRACE(args[1]);
        const uint64_t before = QVConnectionProcess::lookupCount();
        args.push_back(url());
        std::string out;
        EXPECT_EQ(curl(args, &out), 0);
        EXPECT_EQ(out, "hello");
        // The lookup for the record still runs, on its own thread. (Whether
        // it finds curl depends on curl still holding its socket then: a
        // short exchange may well be over first.)
        EXPECT_TRUE(sockettest::waitUntil(
            [&] { return QVConnectionProcess::lookupCount() > before; }, 10s));
    }
}

}  // namespace
}  // namespace inboundtest
