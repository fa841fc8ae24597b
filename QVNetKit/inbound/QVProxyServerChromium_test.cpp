// A real browser loads a page through each listener.
#include <gtest/gtest.h>

#include "InboundTestFixture.h"

namespace inboundtest {
namespace {

using ChromiumTest = InboundTest;

TEST_F(ChromiumTest, HeadlessChromiumLoadsAPageThroughEachListener) {
    if (sockettest::runProgram({"chromium", "--version"}) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    nginx_->put("page.html",
                "<html><body><p id=marker>served through the listener</p>"
                "<script>document.body.setAttribute('data-js', 'ran')</script></body></html>");
    auto http = listen<QVGCDHTTPProxyServer>();
    auto socks = listen<QVGCDSocks5ProxyServer>();
    const std::string page = "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/page.html";
    for (const std::string& proxy : {"http://127.0.0.1:" + std::to_string(http->port()),
                                     "socks5://127.0.0.1:" + std::to_string(socks->port())}) {
        sockettest::TempDir profile;
        const std::string dom = dir_.file("dom.html");
        // Chromium's own background calls are kept off the proxy and its
        // resolver answers only loopback, so nothing leaves the machine.
        const int status = sockettest::runProgram(
            {"timeout", "90", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--user-data-dir=" + profile.path(), "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--disable-extensions",
             "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
             "--proxy-bypass-list=<-loopback>;*.google.com;*.googleapis.com;*.gvt1.com;"
             "*.gstatic.com",
             "--proxy-server=" + proxy, "--dump-dom", page},
            dom);
        EXPECT_EQ(status, 0) << proxy;
        const std::string out = sockettest::readFile(dom);
        EXPECT_NE(out.find("<p id=\"marker\">served through the listener</p>"), std::string::npos)
            << proxy << out;
        EXPECT_NE(out.find("data-js=\"ran\""), std::string::npos) << proxy;
    }
    // The page came through the listeners: their tunnels went to nginx.
    auto first = finalRecord(1);
    ASSERT_TRUE(first && first->proxyRecord());
    EXPECT_EQ(first->proxyRecord()->port(), nginx_->port());
}

}  // namespace
}  // namespace inboundtest
