#include "QVSystemNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "NotificationCenter.h"
#include "QVNetworkUtils.h"

TEST(QVSystemNetwork, NameServersAndLocalAddresses) {
    // Whatever the machine's resolver configuration holds, only address
    // literals come out of it.
    for (const auto& server : QVSystemNetwork::DNSServers())
        EXPECT_TRUE(QVNetworkUtils::isIP(server)) << server;
    QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{"192.0.2.53"});
    EXPECT_EQ(QVSystemNetwork::DNSServers(), std::vector<std::string>{"192.0.2.53"});
    QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);

    // Physical links only, IPv4 first, IPv6 in brackets, no link-local ones.
    auto local = QVSystemNetwork::localIPs();
    EXPECT_EQ(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
    bool seenIPv6 = false;
    for (const auto& ip : local) {
        const bool v6 = ip.front() == '[';
        EXPECT_FALSE(seenIPv6 && !v6) << ip;
        seenIPv6 = seenIPv6 || v6;
        EXPECT_TRUE(QVNetworkUtils::isIP(v6 ? ip.substr(1, ip.size() - 2) : ip)) << ip;
        EXPECT_FALSE(QVNetworkUtils::isLinkLocalIP(v6 ? ip.substr(1, ip.size() - 2) : ip)) << ip;
    }
    for (const auto& i : QVSystemNetwork::networkInterfaces()) {
        EXPECT_NE(i.interface(), "lo");
        EXPECT_TRUE(i.isUP());
        EXPECT_EQ(i.isLinkLocal(), QVNetworkUtils::isLinkLocalIP(i.ip()));
    }
    EXPECT_EQ(QVSystemNetwork::primaryCellularNetworkType(), 0);
}

TEST(QVSystemNetwork, ClassificationAndRanks) {
    EXPECT_EQ(QVSystemNetwork::interfaceTypeForName("pdp_ip0"), QVSystemNetworkTypeCellular);
    EXPECT_EQ(QVSystemNetwork::interfaceTypeForName("wwan0"), QVSystemNetworkTypeCellular);
    EXPECT_EQ(QVSystemNetwork::interfaceTypeForName("eth0"), QVSystemNetworkTypeWired);
    if (!QVSystemNetwork::wiFiInterfaceName().empty()) {
        EXPECT_EQ(QVSystemNetwork::interfaceTypeForName(QVSystemNetwork::wiFiInterfaceName()),
                  QVSystemNetworkTypeWiFi);
    }
    // Wired beats Wi-Fi beats cellular.
    EXPECT_GT(QVSystemNetwork::interfaceRank(QVSystemNetworkTypeWired),
              QVSystemNetwork::interfaceRank(QVSystemNetworkTypeWiFi));
    EXPECT_GT(QVSystemNetwork::interfaceRank(QVSystemNetworkTypeWiFi),
              QVSystemNetwork::interfaceRank(QVSystemNetworkTypeCellular));
    EXPECT_EQ(QVSystemNetwork::interfaceRank(QVSystemNetworkTypeNone), 0);
}

TEST(QVSystemNetwork, WiFiInformationComesOnlyFromAWiFiLink) {
    std::vector<std::pair<std::string, std::string>> seen;
    auto record = [&](std::string ssid, std::string bssid) { seen.emplace_back(ssid, bssid); };
    QVSystemNetwork::setWiFiSourceForTesting([] { return std::nullopt; });
    QVSystemNetwork::fetchWiFiInfomation(record);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(QVSystemNetwork::isWiFiConnected());
    QVSystemNetwork::setWiFiSourceForTesting([] {
        return QVNetworkManagerWiFiState{"wlan9", true, "Cafe", "aa:bb:cc:00:11:22"};
    });
    QVSystemNetwork::fetchWiFiInfomation(record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("Cafe"), std::string("AA:BB:CC:00:11:22")));
    EXPECT_TRUE(QVSystemNetwork::isWiFiConnected());
    EXPECT_EQ(QVSystemNetwork::interfaceTypeForName("wlan9"), QVSystemNetworkTypeWiFi);
    QVSystemNetwork::setWiFiSourceForTesting(nullptr);
}

TEST(QVSystemNetwork, ProxySettings) {
    auto p = QVSystemNetworkProxy::initWithDictionary(nlohmann::json{
        {"HTTPEnable", 1},
        {"HTTPProxy", "192.0.2.8"},
        {"HTTPPort", 3128},
        {"SOCKSEnable", true},
        {"SOCKSPort", "1080"},  // not a number: 0
        {"ExceptionsList", {"*.local", 7, "10.0.0.0/8"}},
        {"ProxyAutoConfigURLString", "http://wpad/wpad.dat"},
    });
    EXPECT_TRUE(p.HTTPEnable);
    EXPECT_EQ(p.HTTPProxy, "192.0.2.8");
    EXPECT_EQ(p.HTTPPort, 3128);
    EXPECT_TRUE(p.SOCKSEnable);
    EXPECT_EQ(p.SOCKSPort, 0);
    EXPECT_FALSE(p.HTTPSEnable);
    EXPECT_FALSE(p.proxyAutoConfigEnable);
    EXPECT_EQ(p.exceptionsList, (std::vector<std::string>{"*.local", "10.0.0.0/8"}));
    EXPECT_EQ(p.proxyAutoConfigURLString, "http://wpad/wpad.dat");
    EXPECT_FALSE(QVSystemNetworkProxy::initWithDictionary(nlohmann::json::array()).HTTPEnable);

    // The environment's proxy variables stand for the system settings.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    EXPECT_FALSE(QVSystemNetwork::globalProxy());
    setenv("http_proxy", "http://user:secret@proxy.test:8080/", 1);
    setenv("ALL_PROXY", "socks5://[2001:db8::1]:1080", 1);
    setenv("no_proxy", "localhost,.test", 1);
    auto global = QVSystemNetwork::globalProxy();
    ASSERT_TRUE(global);
    EXPECT_TRUE(global->HTTPEnable);
    EXPECT_EQ(global->HTTPProxy, "proxy.test");
    EXPECT_EQ(global->HTTPPort, 8080);
    EXPECT_TRUE(global->SOCKSEnable);
    EXPECT_EQ(global->SOCKSProxy, "2001:db8::1");
    EXPECT_EQ(global->SOCKSPort, 1080);
    EXPECT_EQ(global->exceptionsList, (std::vector<std::string>{"localhost", ".test"}));
    EXPECT_FALSE(QVSystemNetwork::scoped());
    for (const char* name : {"http_proxy", "ALL_PROXY", "no_proxy"}) unsetenv(name);
}

TEST(QVSystemNetwork, TypeMonitorCallsItsBlockOnceAndReadsZeroAfterStop) {
    std::atomic<int> calls{0};
    std::atomic<int64_t> reported{-1};
    QVSystemNetwork::monitorNetworkBlock([&](QVSystemNetworkType type) {
        ++calls;
        reported = type;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(calls.load(), 1);
    EXPECT_EQ(reported.load(), QVSystemNetwork::currentPathType());
    EXPECT_EQ(QVSystemNetwork::networkType(), reported.load());
    QVSystemNetwork::monitorNetworkStop();
    EXPECT_EQ(QVSystemNetwork::networkType(), QVSystemNetworkTypeNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
}
