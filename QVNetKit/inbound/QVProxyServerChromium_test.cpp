// A real browser loads a page through each listener, and an HTTPS page
// decrypted by the HTTP listener's interception.
#include <gtest/gtest.h>

#include "InboundTestFixture.h"
#include "InterceptionAuthorityTestSupport.h"
#include "QVSSLUtils.h"

namespace inboundtest {
namespace {

using ChromiumTest = InboundTest;

bool chromiumMissing() { return sockettest::runProgram({"chromium", "--version"}) != 0; }

// Headless Chromium through `proxy`, with `home` as its home (and so its
// NSS database); the page's DOM after its scripts ran.
std::string chromiumDOM(const std::string& proxy, const std::string& page, const std::string& home,
                        const std::string& outputFile, int* status) {
    sockettest::TempDir profile;
    // Chromium's own background calls are kept off the proxy and its
    // resolver answers only loopback, so nothing leaves the machine.
    *status = sockettest::runProgram(
        {"env",
         "HOME=" + home,
         "timeout",
         "90",
         "chromium",
         "--headless",
         "--no-sandbox",
         "--disable-gpu",
         "--user-data-dir=" + profile.path(),
         "--no-first-run",
         "--disable-background-networking",
         "--disable-component-update",
         "--disable-sync",
         "--disable-default-apps",
         "--disable-extensions",
         "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
         "--proxy-bypass-list=<-loopback>;*.google.com;*.googleapis.com;*.gvt1.com;"
         "*.gstatic.com",
         "--proxy-server=" + proxy,
         "--dump-dom",
         page},
        outputFile);
    return sockettest::readFile(outputFile);
}

const char* kPage =
    "<html><body><p id=marker>served through the listener</p>"
    "<script>document.body.setAttribute('data-js', 'ran')</script></body></html>";

TEST_F(ChromiumTest, HeadlessChromiumLoadsAPageThroughEachListener) {
    if (chromiumMissing()) GTEST_SKIP() << "chromium is not installed";
    nginx_->put("page.html", kPage);
    auto http = listen<QVGCDHTTPProxyServer>();
    auto socks = listen<QVGCDSocks5ProxyServer>();
    const std::string page = "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/page.html";
    for (const std::string& proxy : {"http://127.0.0.1:" + std::to_string(http->port()),
                                     "socks5://127.0.0.1:" + std::to_string(socks->port())}) {
        sockettest::TempDir home;
        int status = -1;
        const std::string out =
            chromiumDOM(proxy, page, home.path(), dir_.file("dom.html"), &status);
        EXPECT_EQ(status, 0) << proxy;
        EXPECT_NE(out.find("<p id=\"marker\">served through the listener</p>"), std::string::npos)
            << proxy << out;
        EXPECT_NE(out.find("data-js=\"ran\""), std::string::npos) << proxy;
    }
    // The page came through the listeners: their tunnels went to nginx.
    auto first = finalRecord(1);
    ASSERT_TRUE(first && first->proxyRecord());
    EXPECT_EQ(first->proxyRecord()->port(), nginx_->port());
}

TEST_F(ChromiumTest, AnHTTPSPageLoadsDecryptedOnlyWhenTheBrowserTrustsTheInterceptionCA) {
    if (chromiumMissing()) GTEST_SKIP() << "chromium is not installed";
    if (sockettest::runProgram({"certutil", "-H"}) == -1) GTEST_SKIP() << "certutil is missing";
    interceptiontest::InterceptionAuthority authority;
    ASSERT_TRUE(authority.ok());
    relaytest::FakeResolver resolver;
    resolver.answer("www.test.local", {"127.0.0.1"});
    resolver.install();
    useRules({"DOMAIN-SUFFIX,test.local,DIRECT", "FINAL,REJECT"});
    authority.install({"www.test.local:0"});
    authority.trustOriginsOf(pki_->caCert);
    nginx_->put("page.html", kPage);
    auto http = listen<QVGCDHTTPProxyServer>();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(http->port());
    const std::string page =
        "https://www.test.local:" + std::to_string(nginx_->tlsPort()) + "/page.html";

    // A throw-away NSS database holding the CA: the page loads and its
    // script runs.
    sockettest::TempDir trusting;
    const std::string database = trusting.path() + "/.pki/nssdb";
    ASSERT_TRUE(QVSSLUtils::installInNSSDatabaseWithCertificatePath(authority.caFile(), database));
    int status = -1;
    std::string out = chromiumDOM(proxy, page, trusting.path(), dir_.file("dom.html"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("<p id=\"marker\">served through the listener</p>"), std::string::npos)
        << out;
    EXPECT_NE(out.find("data-js=\"ran\""), std::string::npos);

    // One without it: the browser refuses the leaf and shows no page.
    sockettest::TempDir bare;
    out = chromiumDOM(proxy, page, bare.path(), dir_.file("dom-untrusted.html"), &status);
    EXPECT_EQ(out.find("served through the listener"), std::string::npos) << out;
    EXPECT_NE(out.find("net::ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << out;
    authority.uninstall();
}

}  // namespace
}  // namespace inboundtest
