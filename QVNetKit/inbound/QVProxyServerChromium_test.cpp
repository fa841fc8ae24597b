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

// A page of many parts from an HTTP/2 origin through interception: the
// browser and nginx both speak HTTP/2 with the middle (the browser's own
// timing entries name the protocol it negotiated, nginx's log the one it
// served), and every part arrives and runs.
TEST_F(ChromiumTest, AnHTTP2PageWithFiftyScriptsLoadsWholeThroughInterception) {
    if (chromiumMissing()) GTEST_SKIP() << "chromium is not installed";
    if (sockettest::runProgram({"certutil", "-H"}) == -1) GTEST_SKIP() << "certutil is missing";
    constexpr int kScripts = 50;
    httptest::Nginx origin(*pki_, "", /*http2=*/true);
    ASSERT_TRUE(origin.ready()) << origin.errorLog();
    interceptiontest::InterceptionAuthority authority;
    ASSERT_TRUE(authority.ok());
    relaytest::FakeResolver resolver;
    resolver.answer("www.test.local", {"127.0.0.1"});
    resolver.install();
    useRules({"DOMAIN-SUFFIX,test.local,DIRECT", "FINAL,REJECT"});
    authority.install({"www.test.local:0"});
    authority.trustOriginsOf(pki_->caCert);

    // Each script marks that it ran; the page's last script counts the
    // marks, so a missing or garbled part shows in the count.
    std::string page = "<html><head>";
    for (int i = 0; i < kScripts; ++i) {
        const std::string name = "part" + std::to_string(i) + ".js";
        origin.put(name, "window.parts = (window.parts || 0) + 1; window.part" + std::to_string(i) +
                             " = true; /* " + std::string(size_t(i) * 97, 'x') + " */\n");
        page += "<script src=\"/" + name + "\"></script>";
    }
    page +=
        "</head><body><p id=marker>many parts</p><script>"
        "var all = true; for (var i = 0; i < " +
        std::to_string(kScripts) +
        "; ++i) all = all && window['part' + i] === true;"
        "document.body.setAttribute('data-parts', String(window.parts));"
        "document.body.setAttribute('data-all', all ? 'yes' : 'no');"
        // What the browser itself negotiated for the page and for each part.
        "var h2 = 0; performance.getEntriesByType('resource').forEach(function (e) {"
        "  if (e.nextHopProtocol === 'h2') ++h2; });"
        "document.body.setAttribute('data-h2-parts', String(h2));"
        "document.body.setAttribute('data-page-protocol',"
        "  performance.getEntriesByType('navigation')[0].nextHopProtocol);"
        "</script></body></html>";
    origin.put("many.html", page);

    auto http = listen<QVGCDHTTPProxyServer>();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(http->port());
    sockettest::TempDir trusting;
    ASSERT_TRUE(QVSSLUtils::installInNSSDatabaseWithCertificatePath(
        authority.caFile(), trusting.path() + "/.pki/nssdb"));
    int status = -1;
    const std::string out = chromiumDOM(
        proxy, "https://www.test.local:" + std::to_string(origin.tlsPort()) + "/many.html",
        trusting.path(), dir_.file("dom-h2.html"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("<p id=\"marker\">many parts</p>"), std::string::npos) << out;
    EXPECT_NE(out.find("data-parts=\"" + std::to_string(kScripts) + "\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("data-all=\"yes\""), std::string::npos) << out;
    // The browser's side of the middle was HTTP/2 too.
    const size_t body = out.find("<body");
    const std::string bodyTag =
        body == std::string::npos ? out : out.substr(body, out.find('>', body) - body + 1);
    EXPECT_NE(bodyTag.find("data-page-protocol=\"h2\""), std::string::npos) << bodyTag;
    EXPECT_NE(bodyTag.find("data-h2-parts=\"" + std::to_string(kScripts) + "\""), std::string::npos)
        << bodyTag;

    // nginx served the page and each part over HTTP/2.
    const std::string log = origin.connectionLog();
    EXPECT_NE(log.find("|HTTP/2.0|/many.html\n"), std::string::npos) << log;
    int overHTTP2 = 0;
    for (int i = 0; i < kScripts; ++i)
        overHTTP2 += log.find("|HTTP/2.0|/part" + std::to_string(i) + ".js\n") != std::string::npos;
    EXPECT_EQ(overHTTP2, kScripts) << log;
    authority.uninstall();
}

}  // namespace
}  // namespace inboundtest
