#include "QVSystemNetworkManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "QVConnectSession.h"
#include "QVLogManager.h"
#include "QVSSIDSuspend.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"

namespace {

QVNetworkIdentity wifi(const char* ssid, const char* router = "192.168.1.1") {
    return QVNetworkIdentity::identityWithKind(QVNetworkKindWiFi, ssid, "aa:bb:cc:dd:ee:01",
                                               router);
}

// Notifications of the manager, recorded while the recorder lives.
struct Recorder {
    std::vector<std::string> identities;  // keys
    std::vector<nlohmann::json> suspends;
    std::vector<qv::NotificationCenter::Token> tokens;
    Recorder() {
        auto& center = qv::NotificationCenter::defaultCenter();
        tokens.push_back(center.addObserver(
            QVNetworkIdentityChangedNotification, nullptr, [this](const qv::Notification& n) {
                identities.push_back(std::any_cast<QVNetworkIdentity>(n.userInfo).key());
            }));
        tokens.push_back(center.addObserver(
            QVSSIDSuspendStateChangedNotification, nullptr, [this](const qv::Notification& n) {
                suspends.push_back(std::any_cast<nlohmann::json>(n.userInfo));
            }));
    }
    ~Recorder() {
        for (auto t : tokens) qv::NotificationCenter::defaultCenter().removeObserver(t);
    }
};

size_t logLinesContaining(const std::string& text, double since) {
    size_t n = 0;
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
        if (entry.timestamp >= since && entry.message.find(text) != std::string::npos) ++n;
    return n;
}

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class SystemNetworkManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logLevel = QVLogManager::sharedInstance().currentNSLogLevel();
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelInfo);
        manager.cleanAll();
        manager.setIdentityOverride(QVNetworkIdentity::unknownIdentity());
    }
    void TearDown() override {
        manager.cleanAll();
        manager.setIdentityOverride(std::nullopt);
        QVSystemNetwork::setWiFiSourceForTesting(nullptr);
        QVSystemNetwork::invalidatePhysicalNetworkCache();
        QVLogManager::sharedInstance().setNSLogLevel(logLevel);
    }
    void add(const char* line) {
        auto entry = QVLine::createWithString<QVSSIDSuspend>(line);
        ASSERT_TRUE(entry) << line;
        manager.addSSIDSuspend(entry);
    }
    QVSystemNetworkManager& manager = QVSystemNetworkManager::sharedInstance();
    int64_t logLevel = 0;
};

TEST_F(SystemNetworkManagerTest, PopulateFillsOnlyMissingValuesFromTheCurrentIdentity) {
    manager.setIdentityOverride(wifi("Cafe", "10.0.0.1"));
    EXPECT_EQ(manager.SSID(), "Cafe");
    EXPECT_TRUE(manager.isOnWifi());

    QVConnectSession session;
    session.wifiBSSID = "kept";
    session.routerIP = "192.0.2.1";
    manager.populateSession(&session);
    EXPECT_EQ(session.networkType, "WIFI");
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
    manager.setIdentityOverride(
        QVNetworkIdentity::identityWithKind(QVNetworkKindWired, "", "", "10.0.0.1"));
    QVConnectSession wired;
    manager.populateSession(&wired);
    EXPECT_EQ(wired.networkType, "WIRED");
    EXPECT_EQ(wired.wifiSSID, "");
    EXPECT_EQ(wired.routerIP, "10.0.0.1");
}

TEST_F(SystemNetworkManagerTest, LastMatchingEntryWinsSettingBySetting) {
    add("Home suspend=true");
    add("Home* suspend=false, encrypted-dns-server=off");
    add("\"Home\" dns-server=192.0.2.1");
    add("MCCMNC:46000 suspend=true");
    add("Office suspend=true");
    Recorder recorder;
    const double since = now() - 0.5;
    manager.setIdentityOverride(wifi("Home"));
    // The later suspend=false lifts the earlier suspend=true.
    EXPECT_FALSE(manager.suspendActive());
    EXPECT_TRUE(recorder.suspends.empty());
    // Plain servers of the third entry and "encrypted off" of the second.
    EXPECT_EQ(
        logLinesContaining("matched Home: dns-server=192.0.2.1 encrypted-dns-server=off", since),
        1u);

    // The same network again: nothing is applied twice.
    manager.refreshNetworkState();
    EXPECT_EQ(logLinesContaining("matched Home:", since), 1u);

    manager.setIdentityOverride(wifi("Office"));
    ASSERT_EQ(recorder.suspends.size(), 1u);
    EXPECT_EQ(recorder.suspends[0], (nlohmann::json{{"active", true}, {"selector", "Office"}}));
    EXPECT_TRUE(manager.suspendActive());
    ASSERT_TRUE(manager.activeSuspendEntry());
    EXPECT_EQ(logLinesContaining("SSID Setting: no DNS override for Office", since), 1u);

    // cleanAll alone changes nothing; the next check lifts the suspend.
    manager.cleanAll();
    EXPECT_TRUE(manager.suspendActive());
    manager.refreshNetworkState();
    EXPECT_FALSE(manager.suspendActive());
    ASSERT_EQ(recorder.suspends.size(), 2u);
    EXPECT_EQ(recorder.suspends[1], (nlohmann::json{{"active", false}}));
    EXPECT_EQ(logLinesContaining("no DNS override", since), 1u);
    EXPECT_EQ(recorder.identities,
              (std::vector<std::string>{"1|Home|AA:BB:CC:DD:EE:01|192.168.1.1",
                                        "1|Office|AA:BB:CC:DD:EE:01|192.168.1.1"}));
}

TEST_F(SystemNetworkManagerTest, HeartbeatChecksOncePerMinuteAndForcedChecksAtOnce) {
    // From the system now: a Wi-Fi source stands for the radio.
    int asked = 0;
    QVSystemNetwork::setWiFiSourceForTesting([&] {
        ++asked;
        return std::make_pair(std::string("Net"), std::string("aa:bb"));
    });
    manager.setIdentityOverride(std::nullopt);  // a forced check at the engine's time
    const int afterForced = asked;
    const double t = QVTimerManager::sharedInstance().time();
    manager._checkNetwork(t + 30, false);  // within a minute: nothing
    manager._checkNetwork(t + 59, false);
    const auto type = QVSystemNetwork::physicalNetworkType();
    if (type == QVSystemNetworkTypeWiFi) EXPECT_EQ(asked, afterForced);
    manager._checkNetwork(t + 61, false);
    // Whatever the machine is on, the identity is the system's own.
    const auto identity = manager.currentIdentity();
    EXPECT_EQ(identity.routerIP(), QVSystemNetwork::physicalDefaultGatewayIPv4().value_or(""));
    EXPECT_EQ(identity.onWifi(), type == QVSystemNetworkTypeWiFi);
}

}  // namespace
