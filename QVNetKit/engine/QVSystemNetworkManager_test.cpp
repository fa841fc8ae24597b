#include "QVSystemNetworkManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "QVConnectSession.h"

namespace {

TEST(SystemNetworkManagerTest, PopulateFillsOnlyMissingValuesFromTheCurrentIdentity) {
    auto& manager = QVSystemNetworkManager::sharedInstance();
    manager.setIdentityOverride(QVNetworkIdentity{"Wi-Fi", "Cafe", "", "10.0.0.1"});
    EXPECT_EQ(manager.currentIdentity().SSID, "Cafe");

    QVConnectSession session;
    session.wifiBSSID = "kept";
    session.routerIP = "192.0.2.1";
    manager.populateSession(&session);
    EXPECT_EQ(session.networkType, "Wi-Fi");
    EXPECT_EQ(session.wifiSSID, "Cafe");
    EXPECT_EQ(session.wifiBSSID, "kept");
    EXPECT_EQ(session.routerIP, "192.0.2.1");
    manager.populateSession(nullptr);

    // Readers on other threads see a change at their next session.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            QVConnectSession s;
            manager.populateSession(&s);
            seen[i] = s.wifiSSID;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& ssid : seen) EXPECT_EQ(ssid, "Cafe");
    manager.setIdentityOverride(QVNetworkIdentity{"Wired", "", "", ""});
    QVConnectSession wired;
    manager.populateSession(&wired);
    EXPECT_EQ(wired.networkType, "Wired");
    EXPECT_EQ(wired.wifiSSID, "");

    manager.setIdentityOverride(std::nullopt);
    EXPECT_FALSE(manager.identityOverride());
    QVConnectSession unknown;
    manager.populateSession(&unknown);
    EXPECT_EQ(unknown.networkType, "");
}

}  // namespace
