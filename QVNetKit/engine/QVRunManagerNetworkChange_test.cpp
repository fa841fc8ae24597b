#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "QVConfiguration.h"
#include "QVEgressIPDetector.h"
#include "QVLogManager.h"
#include "QVPathIdentityMonitor.h"
#include "QVPhysicalEgress.h"
#include "QVRouteTable.h"
#include "QVRunManager.h"
#include "QVSystemNetwork.h"
#include "QVSystemNetworkManager.h"
#include "QVUserDefaults.h"
#include "RawSocketFamilies.h"

using namespace std::chrono_literals;
using sockettest::TempDir;
using sockettest::waitUntil;

namespace {

std::shared_ptr<QVConfiguration> profile() {
    return QVConfiguration::createWithContent(
        "[General]\nloglevel = qv_tracemode\ninterface = 127.0.0.1\nport = 0\n"
        "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n"
        "\n[Rule]\nFINAL,DIRECT\n");
}

size_t logLinesContaining(const std::string& text) {
    size_t n = 0;
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
        if (entry.message.find(text) != std::string::npos) ++n;
    return n;
}

// The engine runs in a home folder of its own and is stopped at the end.
class NetworkChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        run.setAppName("VeyraTest");
        run.setContentFolderPath(home.file("Content"));
        run.setTmpFolderPath(home.file("Tmp"));
        run.setShareFolderPath(home.file("Share"));
        QVUserDefaults::standardUserDefaults().setFilePathForTesting(home.file("defaults.json"));
        // The detector's probe sends nothing anywhere: its only server is skipped.
        QVEgressIPDetector::sharedInstance().setSTUNServersForTesting({"192.0.2.1:0"});
        logLevel = QVLogManager::sharedInstance().currentNSLogLevel();
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelTrace);
    }
    void TearDown() override {
        run.stop();
        run.waitForHistoryJobs();
        QVUserDefaults::standardUserDefaults().setFilePathForTesting(std::nullopt);
        QVEgressIPDetector::sharedInstance().resetForTesting();
        QVLogManager::sharedInstance().setNSLogLevel(logLevel);
    }
    // Waits for the lifecycle queue, then answers the passes counted so far.
    uint64_t passes() {
        run.waitForLifecycleQueueForTesting();
        return run.networkGeneration();
    }

    QVRunManager& run = QVRunManager::sharedInstance();
    TempDir home;
    int64_t logLevel = 0;
};

TEST_F(NetworkChangeTest, EveryChangeIsOnePassButPathChangesCoalesceWithinThreeSeconds) {
    // Stopped: nothing happens.
    const uint64_t idle = passes();
    run.networkChanged();
    run.networkChangedFromPathMonitor();
    EXPECT_EQ(passes(), idle);

    run.startWithConfiguration(profile());
    ASSERT_TRUE(run.running());
    const uint64_t start = passes();
    const size_t reclaims = logLinesContaining("Network changed: reclaiming path-bound state");
    run.networkChanged();
    run.networkChanged();  // never coalesced
    EXPECT_EQ(passes(), start + 2);
    EXPECT_EQ(logLinesContaining("Network changed: reclaiming path-bound state"), reclaims + 2);

    const size_t coalesced = logLinesContaining("Path identity change coalesced with a reclaim");
    run.networkChangedFromPathMonitor();
    EXPECT_EQ(passes(), start + 2);
    EXPECT_EQ(logLinesContaining("Path identity change coalesced with a reclaim"), coalesced + 1);
    std::this_thread::sleep_for(3100ms);
    run.networkChangedFromPathMonitor();
    EXPECT_EQ(passes(), start + 3);
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Notifications of the network-type monitor, as they come.
struct TypeRecorder {
    std::mutex lock;
    std::vector<int64_t> types;
    qv::NotificationCenter::Token token;
    TypeRecorder() {
        token = qv::NotificationCenter::defaultCenter().addObserver(
            QVSystemNetworkTypeChangedNotification, nullptr, [this](const qv::Notification& n) {
                std::lock_guard l(lock);
                types.push_back(std::any_cast<nlohmann::json>(n.userInfo)["status"]);
            });
    }
    ~TypeRecorder() { qv::NotificationCenter::defaultCenter().removeObserver(token); }
    int64_t last() {
        std::lock_guard l(lock);
        return types.empty() ? -1 : types.back();
    }
};

TEST_F(NetworkChangeTest, AddressesAndRoutesInANamespaceAreNoticedAndHandled) {
    if (!std::getenv("VEYRA_NETWORK_CHANGE_CHILD")) {
        auto result = sockettest::rerunCurrentTestInNetworkNamespace("VEYRA_NETWORK_CHANGE_CHILD");
        if (!result) GTEST_SKIP() << "network namespaces are not available here (root and unshare)";
        EXPECT_EQ(result->first, 0) << result->second;
        return;
    }
    ASSERT_TRUE(sockettest::bringLoopbackUp());
    ASSERT_TRUE(
        sh("ip link add eth7 type veth peer name eth7p && ip link set eth7p up && "
           "ip link set eth7 up"));
    const uint32_t eth7 = if_nametoindex("eth7");
    ASSERT_NE(eth7, 0u);
    QVPathIdentityMonitor::sharedInstance()->setSettleSeconds(0.3);
    run.setPrimaryInterfaceSettleSecondsForTesting(0.3);
    TypeRecorder types;

    run.startWithConfiguration(profile());
    ASSERT_TRUE(run.running());
    EXPECT_EQ(QVSystemNetwork::currentPathType(), QVSystemNetworkTypeNone);
    uint64_t expected = passes();

    // An address: the path identity changes.
    ASSERT_TRUE(sh("ip addr add 10.77.0.2/24 dev eth7"));
    EXPECT_TRUE(waitUntil([&] { return passes() == expected + 1; }, 10s)) << passes();
    expected = passes();
    EXPECT_EQ(QVPathIdentityMonitor::currentPathIdentity(), "eth7|10.77.0.2");
    EXPECT_EQ(QVSystemNetwork::localIPs(), std::vector<std::string>{"10.77.0.2"});
    QVSystemNetwork::invalidatePhysicalNetworkCache();
    EXPECT_TRUE(QVSystemNetwork::hasPhysicalNetwork());
    EXPECT_EQ(QVSystemNetwork::physicalNetworkType(), QVSystemNetworkTypeWired);
    EXPECT_EQ(QVSystemNetwork::physicalLinkInterfaceIndexForIPv6(false), eth7);
    EXPECT_FALSE(QVSystemNetwork::physicalSourceAddressForIPv6(false));  // no route out yet

    // A default route: the primary interface changes.
    std::this_thread::sleep_for(3100ms);  // past the path-change coalescing
    ASSERT_TRUE(sh("ip route add default via 10.77.0.1 dev eth7"));
    EXPECT_TRUE(waitUntil([&] { return passes() == expected + 1; }, 10s)) << passes();
    expected = passes();
    EXPECT_TRUE(waitUntil([&] { return types.last() == QVSystemNetworkTypeWired; }, 10s));
    EXPECT_EQ(QVSystemNetwork::networkType(), QVSystemNetworkTypeWired);
    EXPECT_EQ(QVSystemNetwork::physicalDefaultGatewayIPv4(), "10.77.0.1");
    EXPECT_EQ(QVSystemNetwork::physicalSourceAddressForIPv6(false), "10.77.0.2");
    EXPECT_TRUE(QVSystemNetwork::isNetworkReachable());
    // The reclaim pass checked the network again.
    EXPECT_EQ(QVSystemNetworkManager::sharedInstance().currentIdentity().key(), "3|||10.77.0.1");
    EXPECT_NE(QVSystemNetwork::networkInterfacesLog().find("eth7/IPv4:10.77.0.2 (1500)\n"),
              std::string::npos);
    const std::string table = QVRouteTable::formatLessRouteTableWithType(QVRouteTypeIPv4);
    EXPECT_EQ(table.rfind("Internet - 2 records\n", 0), 0u) << table;
    EXPECT_NE(table.find("10.77.0.1"), std::string::npos) << table;

    // The physical egress is the link that carries the route.
    QVPhysicalEgress::capturePhysicalInterface();
    uint32_t index4 = 0, index6 = 0;
    QVPhysicalEgress::physicalEgressIndexes(&index4, &index6);
    EXPECT_EQ(index4, eth7);
    EXPECT_EQ(index6, 0u);
    EXPECT_EQ(QVPhysicalEgress::egressDescription(),
              "v4=eth7(idx " + std::to_string(eth7) + ") v6=-(idx 0)");
    EXPECT_TRUE(QVSystemNetwork::IPv4Available());
    EXPECT_FALSE(QVSystemNetwork::IPv6Available());  // answered from the egress
    QVPhysicalEgress::clearPhysicalInterface();

    // Both taken away again.
    ASSERT_TRUE(sh("ip route del default"));
    EXPECT_TRUE(waitUntil([&] { return passes() == expected + 1; }, 10s)) << passes();
    expected = passes();
    EXPECT_TRUE(waitUntil([&] { return types.last() == QVSystemNetworkTypeNone; }, 10s));
    EXPECT_EQ(QVSystemNetworkManager::sharedInstance().currentIdentity().key(), "3|||");
    std::this_thread::sleep_for(3100ms);
    ASSERT_TRUE(sh("ip addr del 10.77.0.2/24 dev eth7"));
    EXPECT_TRUE(waitUntil([&] { return passes() == expected + 1; }, 10s)) << passes();
    EXPECT_EQ(QVPathIdentityMonitor::currentPathIdentity(), "");

    // Stopped: changes are no longer followed.
    run.stop();
    expected = passes();
    ASSERT_TRUE(sh("ip addr add 10.77.0.3/24 dev eth7"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(passes(), expected);
    EXPECT_EQ(QVSystemNetwork::networkType(), QVSystemNetworkTypeNone);
}

}  // namespace
