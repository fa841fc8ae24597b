#include "QVSystemNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "QVNetworkUtils.h"

TEST(QVSystemNetwork, NameServersAndLocalAddresses) {
    // Whatever the machine's resolver configuration holds, only address
    // literals come out of it.
    for (const auto& server : QVSystemNetwork::DNSServers())
        EXPECT_TRUE(QVNetworkUtils::isIP(server)) << server;
    QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{"192.0.2.53"});
    EXPECT_EQ(QVSystemNetwork::DNSServers(), std::vector<std::string>{"192.0.2.53"});
    QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);

    auto local = QVSystemNetwork::localIPs();
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
    for (const auto& ip : local) EXPECT_TRUE(QVNetworkUtils::isIP(ip)) << ip;
}
