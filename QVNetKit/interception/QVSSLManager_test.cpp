#include "QVSSLManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVLogTestSupport.h"

namespace {

using Hosts = QVSSLManager::Hosts;

// A certificate store that records what the switchboard passes on.
class FakeStore : public QVSSLAuthorityStore {
public:
    void configWithCertificateFolder(const std::string& folder) override {
        calls.push_back("folder " + folder);
    }
    void configWithP12(const std::string& p12, const std::string& password) override {
        calls.push_back("p12 " + p12 + " " + password);
    }
    void cleanConfig() override { calls.push_back("clean"); }
    bool couldWork() const override { return usable; }

    bool usable = true;
    std::vector<std::string> calls;
};

class QVSSLManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ssl().cleanAll();
        ssl().setCertificateStore(store_);
    }
    void TearDown() override {
        ssl().cleanAll();
        ssl().setCertificateStore(nullptr);
    }
    static QVSSLManager& ssl() { return QVSSLManager::sharedInstance(); }

    std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
};

TEST_F(QVSSLManagerTest, HostListEditing) {
    auto& m = ssl();
    m.removeMitMHosts({"a"});
    EXPECT_FALSE(m.applyHosts());
    m.setMitMHosts(Hosts{"a", "b", "a", "c"});
    m.removeMitMHosts({"a", "x"});
    EXPECT_EQ(m.applyHosts(), (Hosts{"b", "c"}));
    m.setMitMHosts(Hosts{});
    EXPECT_EQ(m.applyHosts(), Hosts{});  // an empty list is a list
    m.setMitMHosts(std::nullopt);
    EXPECT_FALSE(m.applyHosts());
    m.setDisabledHosts(Hosts{"d"});
    EXPECT_EQ(m.disabledHosts(), Hosts{"d"});
    m.cleanAll();
    EXPECT_FALSE(m.applyHosts());
    EXPECT_FALSE(m.disabledHosts());
}

TEST_F(QVSSLManagerTest, Decision) {
    struct Case {
        const char* name;
        Hosts hosts;
        Hosts disabled;
        const char* host;
        int64_t port;
        std::optional<const char*> path;
        bool intercepted;
    };
    const std::optional<const char*> noPath;
    const Case cases[] = {
        // Ports: a bare entry is 443 only; ":0" and a port without digits
        // are every port.
        {"bare name on 443", {"a.test"}, {}, "a.test", 443, noPath, true},
        {"bare name on 8443", {"a.test"}, {}, "a.test", 8443, noPath, false},
        {"named port", {"a.test:8443"}, {}, "a.test", 8443, noPath, true},
        {"named port, other port", {"a.test:8443"}, {}, "a.test", 443, noPath, false},
        {":0 is every port", {"a.test:0"}, {}, "a.test", 8080, noPath, true},
        {"port without digits", {"a.test:x"}, {}, "a.test", 8080, noPath, true},
        {"leading digits", {"a.test:8443x"}, {}, "a.test", 8443, noPath, true},
        {"only the second piece", {"a.test:80:443"}, {}, "a.test", 80, noPath, true},
        {"empty entries skipped", {"", "a.test"}, {}, "a.test", 443, noPath, true},
        {"empty list", {}, {}, "a.test", 443, noPath, false},

        // Wildcards: any depth below, not the domain itself; case counts.
        {"wildcard below", {"*.example.test"}, {}, "www.example.test", 443, noPath, true},
        {"wildcard deep", {"*.example.test"}, {}, "a.b.example.test", 443, noPath, true},
        {"wildcard not the domain", {"*.example.test"}, {}, "example.test", 443, noPath, false},
        {"question mark", {"w?w.*"}, {}, "wxw.test", 443, noPath, true},
        {"question mark is one", {"w?w.*"}, {}, "ww.test", 443, noPath, false},
        {"no star: ? is literal", {"w?w.test"}, {}, "wxw.test", 443, noPath, false},
        {"upper-case pattern", {"*.Example.test"}, {}, "www.example.test", 443, noPath, false},
        {"upper-case host", {"a.test"}, {}, "A.test", 443, noPath, false},
        {"empty host", {"*"}, {}, "", 443, noPath, false},
        {"star is every host", {"*"}, {}, "anything", 443, noPath, true},

        // Exclusions: the first deciding entry wins.
        {"exclusion first", {"-a.example.test", "*.example.test"}, {}, "a.example.test", 443,
         noPath, false},
        {"exclusion first, other host", {"-a.example.test", "*.example.test"}, {},
         "b.example.test", 443, noPath, true},
        {"exclusion after", {"*.example.test", "-a.example.test"}, {}, "a.example.test", 443,
         noPath, true},
        {"exclusion without port: 443 only", {"-a.test", "a.test:0"}, {}, "a.test", 8443, noPath,
         true},
        {"exclusion with :0", {"-a.test:0", "a.test:0"}, {}, "a.test", 8443, noPath, false},
        {"exclusion alone", {"-a.test"}, {}, "a.test", 443, noPath, false},

        // Disabled entries: every port unless one is named; they win
        // whatever the order.
        {"disabled host", {"*.example.test"}, {"a.example.test"}, "a.example.test", 443, noPath,
         false},
        {"disabled every port", {"a.test:0"}, {"a.test"}, "a.test", 8443, noPath, false},
        {"disabled one port", {"a.test:0"}, {"a.test:8443"}, "a.test", 8443, noPath, false},
        {"disabled other port", {"a.test:0"}, {"a.test:8443"}, "a.test", 443, noPath, true},
        {"disabled wildcard", {"a.example.test"}, {"*.example.test"}, "a.example.test", 443,
         noPath, false},
        {"disabled empty pattern skipped", {"*"}, {"", ":443"}, "a.test", 443, noPath, true},
        {"disabled knows no exclusion", {"a.test"}, {"-a.test"}, "a.test", 443, noPath, true},
        {"disabled case counts", {"a.test"}, {"A.test"}, "a.test", 443, noPath, true},

        // Keywords and IP literals.
        {"ip-address v4", {"<ip-address>"}, {}, "192.0.2.1", 443, noPath, true},
        {"ip-address v6", {"<IP-Address>"}, {}, "2001:db8::1", 443, noPath, true},
        {"ip-address bracketed v6", {"<ip-address>"}, {}, "[2001:db8::1]", 443, noPath, true},
        {"ip-address not a name", {"<ip-address>"}, {}, "a.test", 443, noPath, false},
        {"ipv4-address v6", {"<ipv4-address>"}, {}, "::1", 443, noPath, false},
        {"ipv6-address v6", {"<ipv6-address>"}, {}, "::1", 443, noPath, true},
        {"simple-hostname single label", {"<simple-hostname>"}, {}, "intranet", 443, noPath,
         true},
        {"simple-hostname dotted", {"<simple-hostname>"}, {}, "a.test", 443, noPath, false},
        {"simple-hostname IP", {"<simple-hostname>"}, {}, "192.0.2.1", 443, noPath, false},
        {"unknown keyword", {"<nothing>"}, {}, "nothing", 443, noPath, false},
        {"unknown keyword literal", {"<nothing>"}, {}, "<nothing>", 443, noPath, true},
        {"plain IPv4 entry", {"192.0.2.1"}, {}, "192.0.2.1", 443, noPath, true},
        {"IPv4 entry with port", {"192.0.2.1:8443"}, {}, "192.0.2.1", 8443, noPath, true},
        // An IPv6 entry splits at its colons: host "2001", port "db8" (every port).
        {"IPv6 entry splits", {"2001:db8::1"}, {}, "2001:db8::1", 443, noPath, false},
        {"IPv6 entry's first group", {"2001:db8::1"}, {}, "2001", 8080, noPath, true},
        {"disabled keyword", {"*"}, {"<ip-address>"}, "192.0.2.1", 443, noPath, false},

        // Paths.
        {"path entry without a path", {"a.test/api/*"}, {}, "a.test", 443, noPath, true},
        {"path entry with an empty path", {"a.test/api/*"}, {}, "a.test", 443, "", true},
        {"path entry, path matches", {"a.test/api/*"}, {}, "a.test", 443, "/api/v1", true},
        {"path entry, path does not match", {"a.test/api/*"}, {}, "a.test", 443, "/web", false},
        {"path miss searches on", {"a.test/api/*", "a.test"}, {}, "a.test", 443, "/web", true},
        {"path with port", {"a.test:8443/api/*"}, {}, "a.test", 8443, "/api/x", true},
        {"path with port, other port", {"a.test:8443/api/*"}, {}, "a.test", 443, "/api/x",
         false},
        {"path exact", {"a.test/index.html"}, {}, "a.test", 443, "/index.html", true},
        {"colon after the slash is path", {"a.test/x:1"}, {}, "a.test", 443, "/x:1", true},
        {"path exclusion applies", {"-a.test/private/*", "a.test"}, {}, "a.test", 443,
         "/private/x", false},
        {"path exclusion misses", {"-a.test/private/*", "a.test"}, {}, "a.test", 443, "/pub",
         true},
        {"path exclusion passed over without a path", {"-a.test/private/*"}, {}, "a.test", 443,
         noPath, false},
        {"path exclusion passed over, next decides", {"-a.test/private/*", "a.test"}, {}, "a.test",
         443, noPath, true},
        {"disabled ignores the path", {"a.test/api/*"}, {"a.test"}, "a.test", 443, "/api/x",
         false},
    };
    auto& m = ssl();
    m.setEnable(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.setMitMHosts(c.hosts);
        m.setDisabledHosts(c.disabled);
        std::optional<std::string_view> path;
        if (c.path) path = *c.path;
        EXPECT_EQ(m.shouldMitM(c.host, c.port, path), c.intercepted);
        if (!c.path) {
            EXPECT_EQ(m.shouldMitM(c.host, c.port), c.intercepted);
        }
    }
}

TEST_F(QVSSLManagerTest, NothingIsInterceptedWithoutTheSwitchAListOrAnAuthority) {
    auto& m = ssl();
    auto ready = [&] {
        m.setEnable(true);
        m.setMitMHosts(Hosts{"*"});
        store_->usable = true;
        m.setCertificateStore(store_);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        bool intercepted;
    };
    const Case cases[] = {
        {"all in place", [] {}, true},
        {"switch off", [&] { m.setEnable(false); }, false},
        {"run-time switch off", [&] { m.setMitmEnabled(false); }, false},
        {"no host list", [&] { m.setMitMHosts(std::nullopt); }, false},
        {"empty host list", [&] { m.setMitMHosts(Hosts{}); }, false},
        {"no certificate store", [&] { m.setCertificateStore(nullptr); }, false},
        {"store without an authority", [&] { store_->usable = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ready();
        c.change();
        EXPECT_EQ(m.shouldMitM("a.test", 443), c.intercepted);
        EXPECT_EQ(m.shouldMitM("a.test", 443, "/x"), c.intercepted);
    }
}

TEST_F(QVSSLManagerTest, SwitchesAndTheirReset) {
    auto& m = ssl();
    EXPECT_FALSE(m.enable());
    EXPECT_FALSE(m.skipCertVerify());
    EXPECT_TRUE(m.h2Enabled());
    EXPECT_FALSE(m.autoQUICBlock());
    m.setMitmEnabled(true);
    EXPECT_TRUE(m.enable());
    m.setSkipCertVerify(true);
    m.setH2Enabled(false);
    m.setAutoQUICBlock(true);
    m.setMitMHosts(Hosts{"a.test"});
    m.setDisabledHosts(Hosts{"b.test"});
    store_->calls.clear();
    m.cleanAll();
    EXPECT_FALSE(m.mitmEnabled());
    EXPECT_FALSE(m.skipCertVerify());
    EXPECT_TRUE(m.h2Enabled());
    EXPECT_FALSE(m.autoQUICBlock());
    EXPECT_FALSE(m.applyHosts());
    EXPECT_FALSE(m.disabledHosts());
    // The store forgets its CA but stays installed.
    EXPECT_EQ(store_->calls, std::vector<std::string>{"clean"});
    EXPECT_EQ(m.certificateStore(), store_);
    EXPECT_EQ(QVSSLManager::logSection(), 64);
}

TEST_F(QVSSLManagerTest, CertificateMaterialIsPassedToTheStoreOnlyWhenComplete) {
    auto& m = ssl();
    qv::test::LogCapture log;
    store_->calls.clear();
    m.configWithSSLTempFolder("/run/mitm");
    m.setP12String("UDEy", "secret");
    EXPECT_EQ(store_->calls, (std::vector<std::string>{"folder /run/mitm", "p12 UDEy secret"}));
    EXPECT_FALSE(log.contains("P12 String or Password is empty"));

    store_->calls.clear();
    m.setP12String("", "secret");
    m.setP12String("UDEy", "");
    EXPECT_TRUE(store_->calls.empty());
    EXPECT_EQ(log.count("P12 String or Password is empty"), 2u);
    EXPECT_FALSE(log.contains("secret"));

    // Without a store the material has nowhere to go, and nothing fails.
    m.setCertificateStore(nullptr);
    m.configWithSSLTempFolder("/run/mitm");
    m.setP12String("UDEy", "secret");
    m.cleanAll();
    EXPECT_TRUE(store_->calls.empty());
}

}  // namespace
