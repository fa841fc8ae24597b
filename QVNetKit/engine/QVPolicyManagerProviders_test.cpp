#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>

#include "AdapterTestSupport.h"
#include "HTTPTestPeers.h"
#include "PolicyRegistryTestSupport.h"
#include "QVPolicy.h"
#include "QVPolicyManager.h"
#include "QVRejectAdapterFactory.h"
#include "QVRuleProvider.h"
#include "QVSelectAdapterFactory.h"

namespace {

using registrytest::logged;
using registrytest::lookup;
using registrytest::names;
using registrytest::profile;
using registrytest::registry;
using registrytest::reload;
using sockettest::waitUntil;
using Names = std::vector<std::string>;

std::chrono::milliseconds seconds(int n) { return std::chrono::milliseconds(n * 1000); }

std::string socksLine(const std::string& name) {
    return name + " = socks5, 127.0.0.1, " + std::to_string(sockettest::freePort());
}

const std::string kYAML =
    "proxies:\n"
    "  - {name: HK-1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: HK-2, type: socks5, server: 127.0.0.1, port: 2}\n"
    "  - {name: JP-1, type: socks5, server: 127.0.0.1, port: 3}\n"
    "  - {name: Old, type: snell, server: 127.0.0.1, port: 4}\n";

class ProxyProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx not installed";
        registry().setProxyProviderCachePath(cache_.path());
        registry().setProxyProvidersDidRefresh([this] { ++reapplies_; });
        registry().cleanAll();
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelInfo);
        since_ = registrytest::wallNow();
        nginx_ = std::make_unique<httptest::Nginx>(pki_);
        ASSERT_TRUE(nginx_->ready());
    }
    void TearDown() override {
        registry().setProxyProvidersDidRefresh(nullptr);
        registry().cleanAll();
    }

    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + file;
    }
    bool wrote(const std::string& text) const { return logged(text, since_); }
    bool waitFor(const std::string& text) const {
        return waitUntil([&] { return wrote(text); }, seconds(15));
    }
    std::shared_ptr<QVProxyProvider> provider(const std::string& line) {
        auto p = std::make_shared<QVProxyProvider>();
        EXPECT_TRUE(p->initWithProviderText(line, 1)) << line;
        return p;
    }
    void reloadWith(const std::vector<std::shared_ptr<QVProxyProvider>>& providers,
                    const std::string& body) {
        auto configuration = profile(body);
        ASSERT_TRUE(configuration);
        registry().reloadWithPolicies(configuration->policies, configuration->policyGroups,
                                      providers);
    }
    Names membersOf(const std::string& group) {
        auto* select = dynamic_cast<QVSelectAdapterFactory*>(lookup(group).get());
        return select ? names(select->selectableFactories()) : Names{"(no group)"};
    }
    // Makes the provider's cache file look `age` seconds old.
    void age(const std::shared_ptr<QVProxyProvider>& p, int seconds) {
        const std::string path = registry().cachePathForProxyProvider(p);
        struct utimbuf times {};
        times.actime = times.modtime = ::time(nullptr) - seconds;
        ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
    }

    sockettest::TempDir cache_;
    sockettest::TestPKI pki_;
    std::unique_ptr<httptest::Nginx> nginx_;
    std::atomic<int> reapplies_{0};
    double since_ = 0;
};

TEST_F(ProxyProviderTest, AFileProviderWithFiltersAndModifiers) {
    const std::string file = cache_.file("list.conf");
    std::ofstream(file) << socksLine("HK-1") << "\n"
                        << socksLine("HK-2") << "\n"
                        << socksLine("JP-1") << "\n"
                        << "HK-Direct = direct\n";
    auto p = provider("Local = type=file, path=" + file + ", format=native, filter=^HK, " +
                      "exclude-filter=2$");
    p->policyModifiers = Names{"test-url = http://127.0.0.1:9/probe", "ignored"};
    auto inline_ = provider("Inline = type=inline");
    auto inlinePolicy = std::make_shared<QVPolicy>();
    ASSERT_TRUE(inlinePolicy->initWithString(socksLine("In-1")));
    inline_->policies.push_back(inlinePolicy);
    reloadWith({p, inline_},
               "[Proxy Group]\n"
               "All = select, policy-provider:Local, policy-provider:Inline\n"
               "Some = select, policy-provider:Local, filter=Direct\n"
               "None = select, DIRECT, policy-provider:Local, filter=^JP\n"
               "Empty = select, DIRECT, policy-provider:Nowhere\n");
    // A DIRECT line is the shared DIRECT factory, which keeps its own name.
    EXPECT_EQ(membersOf("All"), (Names{"HK-1", "DIRECT", "In-1"}));
    EXPECT_EQ(membersOf("Some"), Names{"DIRECT"});
    EXPECT_EQ(membersOf("None"), Names{"DIRECT"});
    EXPECT_TRUE(wrote("Policy group None filter matched none of provider Local's 2 nodes"));
    EXPECT_TRUE(wrote("Proxy provider Nowhere has no available policy for group Empty"));
    // The modifier reaches proxies, not DIRECT lines.
    EXPECT_EQ(lookup("HK-1")->latencyTestURL, "http://127.0.0.1:9/probe");
    ASSERT_EQ(registry().proxyProviderPolicies("Local").size(), 2u);
    EXPECT_TRUE(registry().proxyProviderPolicies("Local")[1]->tranOptions->testURL.empty());
    EXPECT_TRUE(p->lastError.empty());

    // An unreadable file is reported and yields nothing.
    auto missing = provider("Gone = type=file, path=" + cache_.file("none.conf"));
    reloadWith({missing}, "");
    EXPECT_EQ(missing->lastError, "file proxy provider cannot be read");
    EXPECT_TRUE(wrote("Proxy provider Gone file read fail"));
}

TEST_F(ProxyProviderTest, AnHTTPProviderDownloadsCachesAndAsksForAReapply) {
    nginx_->put("list.yaml", kYAML);
    auto p = provider("Remote = type=http, url=" + url("list.yaml") +
                      ", interval=3600, exclude-filter=^JP");
    const std::string groups = "[Proxy Group]\nG = select, DIRECT, policy-provider:Remote\n";
    reloadWith({p}, groups);
    // Nothing cached yet: the group has its other members only.
    EXPECT_EQ(membersOf("G"), Names{"DIRECT"});
    ASSERT_TRUE(waitUntil([&] { return reapplies_ == 1; }, seconds(15)));
    EXPECT_TRUE(wrote("Proxy provider Remote refreshed (3 policies), re-registering from cache"));
    EXPECT_EQ(sockettest::readFile(registry().cachePathForProxyProvider(p)), kYAML);
    struct stat st {};
    ASSERT_EQ(::stat(cache_.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // The run manager applies the profile again: the cache is fresh, no download.
    nginx_->put("list.yaml", "proxies: []\n");
    reloadWith({p}, groups);
    EXPECT_EQ(membersOf("G"), (Names{"DIRECT", "HK-1", "HK-2"}));
    EXPECT_TRUE(p->lastError.empty());
    EXPECT_GT(p->lastUpdated, 0);
    EXPECT_EQ(p->conversionWarnings.size(), 1u);  // the snell entry
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(reapplies_, 1);
}

// With a cache folder it may not use, a download still reaches the groups
// at the reapply it asks for (from memory), and is not due again until its
// interval has passed.
TEST_F(ProxyProviderTest, WithoutAUsableCacheTheDownloadIsKeptInMemory) {
    ::chmod(cache_.path().c_str(), 0777);
    nginx_->put("kept.yaml", kYAML);
    auto p = provider("Kept = type=http, url=" + url("kept.yaml") +
                      ", interval=3600, exclude-filter=^JP");
    const std::string groups = "[Proxy Group]\nG = select, DIRECT, policy-provider:Kept\n";
    reloadWith({p}, groups);
    ASSERT_TRUE(waitUntil([&] { return reapplies_ == 1; }, seconds(15)));
    EXPECT_FALSE(std::ifstream(registry().cachePathForProxyProvider(p)).good());
    nginx_->put("kept.yaml", "proxies: []\n");
    reloadWith({p}, groups);
    EXPECT_EQ(membersOf("G"), (Names{"DIRECT", "HK-1", "HK-2"}));
    EXPECT_FALSE(registry().shouldRefreshProxyProvider(p));
    // A profile without the provider forgets the download.
    reloadWith({}, groups);
    EXPECT_TRUE(registry().cachedPoliciesForProxyProvider(p).empty());
    EXPECT_TRUE(registry().shouldRefreshProxyProvider(p));
    ::chmod(cache_.path().c_str(), 0700);
}

TEST_F(ProxyProviderTest, ABrokenOrUnreachableProviderKeepsTheCachedMembers) {
    nginx_->put("broken.yaml", "proxies: [\n");
    struct Case {
        std::string url;
        std::string error;
        std::string log;
    } cases[] = {
        {url("broken.yaml"), "proxy-provider Flaky YAML parse failed",
         "Proxy provider Flaky conversion fail: "},
        {"http://127.0.0.1:" + std::to_string(sockettest::freePort()) + "/list.yaml",
         "proxy provider download failed", "Proxy provider Flaky download fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        since_ = registrytest::wallNow();
        auto p = provider("Flaky = type=http, url=" + c.url + ", interval=60");
        registry().writeProxyProviderCacheContent(kYAML, p);
        age(p, 7200);
        ASSERT_TRUE(registry().shouldRefreshProxyProvider(p));
        reloadWith({p}, "[Proxy Group]\nG = select, policy-provider:Flaky\n");
        EXPECT_EQ(membersOf("G"), (Names{"HK-1", "HK-2", "JP-1"}));
        ASSERT_TRUE(waitFor(c.log));
        registry().cleanAll();  // the completion has run: read the provider safely
        EXPECT_EQ(p->lastError.rfind(c.error, 0), 0u) << p->lastError;
        EXPECT_EQ(sockettest::readFile(registry().cachePathForProxyProvider(p)), kYAML);
    }
    EXPECT_EQ(reapplies_, 0);
}

TEST_F(ProxyProviderTest, RefreshesCoalesceAndAReloadDropsOneInFlight) {
    std::vector<std::shared_ptr<QVProxyProvider>> providers;
    for (int i = 0; i < 3; ++i) {
        const std::string file = "p" + std::to_string(i) + ".conf";
        nginx_->put(file, socksLine("P" + std::to_string(i)) + "\n");
        providers.push_back(provider("P" + std::to_string(i) + " = type=http, url=" + url(file) +
                                     ", format=native"));
    }
    reloadWith(providers, "");
    ASSERT_TRUE(waitUntil([&] { return reapplies_ > 0; }, seconds(15)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(reapplies_, 1);

    // A slow server: the reload that follows drops the download's result.
    const std::string body = "S = socks5, 127.0.0.1, 1080\n";
    sockettest::TCPServer slow([&body](int fd) {
        if (httptest::readRequest(fd).empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        httptest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
    });
    auto late = provider("Late = type=http, url=http://127.0.0.1:" + std::to_string(slow.port()) +
                         "/slow, format=native");
    reloadWith({late}, "");
    registry().cleanAll();
    ASSERT_TRUE(waitFor("Proxy provider Late refresh dropped"));
    EXPECT_FALSE(std::ifstream(registry().cachePathForProxyProvider(late)).good());
    EXPECT_EQ(reapplies_, 1);
}

TEST_F(ProxyProviderTest, CacheRules) {
    auto a = provider("A = type=http, url=http://127.0.0.1:1/same, interval=0");
    auto b = provider("B = type=http, url=http://127.0.0.1:1/same, interval=-1");
    EXPECT_EQ(registry().cachePathForProxyProvider(a), registry().cachePathForProxyProvider(b));
    EXPECT_FALSE(registry().shouldRefreshProxyProvider(a));  // interval 0 is never due
    // A negative interval without a cache never downloads.
    reloadWith({b}, "");
    EXPECT_EQ(b->lastError, "proxy provider auto-refresh disabled and no last-good cache exists");
    EXPECT_TRUE(wrote("Proxy provider B inactive: proxy provider auto-refresh disabled"));

    // A cache folder others may write to is not used.
    auto c = provider("C = type=http, url=http://127.0.0.1:1/c, interval=60");
    registry().writeProxyProviderCacheContent(kYAML, c);
    EXPECT_FALSE(registry().cachedPoliciesForProxyProvider(c).empty());
    ::chmod(cache_.path().c_str(), 0777);
    EXPECT_TRUE(registry().cachedPoliciesForProxyProvider(c).empty());
    ::chmod(cache_.path().c_str(), 0700);
}

TEST_F(ProxyProviderTest, DownloadsGoThroughTheProvidersPolicy) {
    adaptertest::SOCKS5Peer socks(adaptertest::SOCKS5Peer::MicroSocks);
    ASSERT_TRUE(socks.ready());
    nginx_->put("via.conf", socksLine("Via-1") + "\n");
    const std::string proxies = "[Proxy]\nUp = socks5, 127.0.0.1, " + std::to_string(socks.port()) +
                                "\n" + socksLine("Dead") + "\n";
    auto through =
        provider("Through = type=http, url=" + url("via.conf") + ", format=native, policy=Up");
    auto broken =
        provider("Broken = type=http, url=" + url("via.conf") + ", format=native, policy=Dead");
    reloadWith({broken}, proxies);
    ASSERT_TRUE(waitFor("Proxy provider Broken download fail"));
    reloadWith({through}, proxies);
    ASSERT_TRUE(waitUntil([&] { return reapplies_ == 1; }, seconds(15)));
    reloadWith({through}, proxies);
    EXPECT_EQ(names(registry().selectablePolicyFactories()), (Names{"Up", "Dead", "Via-1"}));
}

}  // namespace
