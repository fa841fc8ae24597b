#include "QVReportManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "ConfigTestTempDir.h"
#include "QVAdapterFactoryNotifications.h"
#include "QVConnectSession.h"
#include "QVDBManager.h"
#include "QVSJSNotification.h"
#include "QVTimerManager.h"
#include "QVTrafficManager.h"
#include "QVTunnelRecord.h"
#include "QVUDPTunnelRecord.h"

using nlohmann::json;

namespace {

class QVReportManagerTest : public testing::Test {
protected:
    void SetUp() override {
        manager = QVReportManager::create();
        manager->setClockForTesting([this] { return clock.load(); });
        // Past the grace time after creation.
        manager->resetAllAccumulators();
        advance(61);
    }
    // Nothing of this manager may still run once the process ends.
    void TearDown() override { manager->flushForTesting(); }

    // Work already queued runs at the old time.
    void advance(double seconds) {
        manager->flushForTesting();
        clock = clock.load() + seconds;
    }
    std::vector<json> events() {
        manager->flushForTesting();
        return manager->recentEventsSince(0);
    }
    std::vector<std::string> scenarios() {
        std::vector<std::string> result;
        for (const auto& e : events()) result.push_back(e["scenario"]);
        return result;
    }

    static std::shared_ptr<QVTunnelRecord> closed(uint64_t inboundType, uint64_t closeReason,
                                                  bool hasReceive = false,
                                                  const std::string& adapter = "Node",
                                                  double proxyReady = -1) {
        auto record = std::make_shared<QVTunnelRecord>();
        auto inbound = std::make_shared<QVProxySocketRecord>();
        inbound->setType(inboundType);
        inbound->setHasReceive(hasReceive);
        record->setProxyRecord(inbound);
        record->setCloseReason(closeReason);
        record->setSelectedAdapterName(adapter);
        record->setT_proxy_ready(proxyReady);
        return record;
    }
    void connections(int count, uint64_t inboundType, uint64_t closeReason,
                     bool hasReceive = false) {
        for (int i = 0; i < count; ++i)
            manager->recordConnectionResult(*closed(inboundType, closeReason, hasReceive));
    }
    void silentNodeClose(const std::string& node) {
        manager->recordConnectionResult(
            *closed(QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonProxy, false, node, 2.0));
    }

    std::shared_ptr<QVReportManager> manager;
    std::atomic<double> clock{800000000.0};
};

TEST_F(QVReportManagerTest, ConfigFailuresReportOnTheSecondAndSuccessRestartsTheCount) {
    manager->recordConfigUpdateFailure("https://a.test/p", "download");
    EXPECT_TRUE(events().empty());
    manager->recordConfigUpdateSuccess("https://a.test/p");
    manager->recordConfigUpdateFailure("https://a.test/p", "download");
    EXPECT_TRUE(events().empty());
    advance(5);
    manager->recordConfigUpdateFailure("https://a.test/p", "parse");
    manager->recordConfigUpdateFailure("", "parse");
    auto list = events();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["type"], 3);
    EXPECT_EQ(list[0]["type_name"], "config_auto_update_failed");
    EXPECT_EQ(list[0]["user_info"]["failureReason"], "parse");
    EXPECT_EQ(list[0]["user_info"]["failureCount"], 2);
    // Seconds since 1970, the start at the first failure.
    EXPECT_DOUBLE_EQ(list[0]["start_time"].get<double>(),
                     clock - 5 + QVTimerManager::kAbsoluteTimeIntervalSince1970);
    EXPECT_EQ(list[0].size(), 6u);
}

TEST_F(QVReportManagerTest, TailscaleAndAddressEventsAndTheEventList) {
    manager->recordTailscaleHomeDERPChange(1, 2, "");
    manager->recordTailscaleHomeDERPChange(2, 1, "ctl");  // no cooldown
    manager->recordTailscaleEventWithSubType("auth", "s", "", "");
    manager->recordTailscaleEventWithSubType("auth", "again", "", "");  // cooldown
    manager->recordTailscaleEventWithSubType("", "s", "", "");
    manager->recordExitIPChangedFromIP("192.0.2.1", "192.0.2.2");
    manager->recordExitIPChangedFromIP("192.0.2.1", "");
    auto list = events();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1]["user_info"]["controlServer"], "ctl");
    EXPECT_FALSE(list[2]["user_info"].contains("controlServer"));
    EXPECT_EQ(list[3]["user_info"]["ip"], "192.0.2.2");
    EXPECT_EQ(list[3]["user_info"]["previousIP"], "192.0.2.1");
    EXPECT_EQ(list[3]["user_info"]["ipv4IsPublic"], false);

    for (int i = 0; i < 200; ++i) manager->recordTailscaleHomeDERPChange(i, i + 1, "");
    list = events();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front()["user_info"]["previousRegion"], 0);  // the first four evicted
    double newest = list.back()["time"];
    EXPECT_TRUE(manager->recentEventsSince(newest).empty());
    EXPECT_EQ(manager->recentEventsSince(newest - 1).size(), 200u);
}

TEST_F(QVReportManagerTest, DisabledManagerDropsEventsButRuleNotificationsStillPost) {
    std::vector<std::string> posted;
    QVSJSNotification::setUserNotificationsEnabled(true);
    QVSJSNotification::setPoster(
        [&](const std::string& title, const auto&, const std::string& body) {
            posted.push_back(title + "|" + body);
        });
    size_t notified = 0;
    auto token = qv::NotificationCenter::defaultCenter().addObserver(
        QVReportEventNotification, manager.get(), [&](const qv::Notification&) { ++notified; });

    QVConnectSession session;
    session.setHost("a.test");
    session.port = 443;
    manager->setEnabled(false);
    manager->recordRuleNotification("Seen", 0, "DOMAIN,a.test,Proxy", "Proxy", session);
    manager->recordTailscaleHomeDERPChange(1, 2, "");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(notified, 0u);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "Seen|a.test:443 \u2192 Proxy");

    manager->setEnabled(true);
    manager->recordTailscaleHomeDERPChange(1, 2, "");
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(notified, 1u);
    qv::NotificationCenter::defaultCenter().removeObserver(token);
    QVSJSNotification::setPoster(nullptr);
    QVSJSNotification::setUserNotificationsEnabled(false);
}

TEST_F(QVReportManagerTest, RuleNotificationsKeepTheirIntervalAndName) {
    QVConnectSession session;
    session.processName = "curl";
    const std::string rule = "DOMAIN,a.test,Proxy";
    manager->recordRuleNotification("Seen", 10, rule, "Proxy", session);
    manager->recordRuleNotification("Seen", 10, rule, "Proxy", session);
    advance(11);
    manager->recordRuleNotification("Seen", 10, rule, "Proxy", session);
    // Without a text nothing is reported.
    manager->recordRuleNotification("", 10, "DOMAIN,b.test,Proxy", "Proxy", session);
    auto list = events();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["user_info"]["rule"], rule);
    EXPECT_EQ(list[0]["user_info"]["process"], "curl");
    EXPECT_EQ(list[0]["user_info"]["policy"], "Proxy");
    EXPECT_EQ(list[0]["scenario"], "ruleNotification");
}

TEST_F(QVReportManagerTest, MassConnectionFailuresFromOneSource) {
    connections(19, QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonTimeout);
    EXPECT_TRUE(events().empty());
    connections(1, QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonTimeout);
    auto list = events();
    ASSERT_EQ(list.size(), 1u);
    auto info = list[0]["user_info"];
    EXPECT_EQ(info["source"], "SOCKS5");
    EXPECT_EQ(info["protocol"], "TCP");
    EXPECT_EQ(info["failureReason"], "timeout");
    EXPECT_EQ(info["failureCount"], 20);
    EXPECT_EQ(info["totalCount"], 20);
    EXPECT_DOUBLE_EQ(info["failureRate"].get<double>(), 1.0);

    // A second burst within the cooldown stays quiet; after it, it reports.
    advance(30);
    connections(20, QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonTimeout);
    EXPECT_EQ(events().size(), 1u);
    advance(91);
    connections(20, QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonTimeout);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(QVReportManagerTest, WhatIsNoConnectionFailure) {
    // Below 30 % of the source's connections.
    connections(50, QVProxySocketRecord::TypeHTTP, QVTunnelCloseReasonServer);
    connections(20, QVProxySocketRecord::TypeHTTP, QVTunnelCloseReasonAdapterFail);
    EXPECT_TRUE(events().empty());
    // Idle time-outs after data came back, any time-out of a UDP association,
    // reclaimed and rejected connections.
    connections(25, QVProxySocketRecord::TypeHTTPS, QVTunnelCloseReasonTimeout, true);
    connections(25, QVProxySocketRecord::TypeUDP, QVTunnelCloseReasonTimeout);
    connections(25, QVProxySocketRecord::TypeTCP, QVTunnelCloseReasonMemory);
    connections(25, QVProxySocketRecord::TypeTCP, QVTunnelCloseReasonRejectRule);
    EXPECT_TRUE(events().empty());
    // Failures older than the 60 s window fall out of the count.
    connections(15, QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonResolveFail);
    advance(61);
    connections(15, QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonResolveFail);
    EXPECT_TRUE(events().empty());
}

TEST_F(QVReportManagerTest, UDPFlowFailures) {
    QVUDPTunnelRecord failed;
    failed.status = QVUDPTunnelRecord::StatusFailed;
    QVUDPTunnelRecord rejected = failed;
    rejected.policyName = "REJECT-DROP";
    QVUDPTunnelRecord sent;
    sent.status = QVUDPTunnelRecord::StatusSent;
    for (int i = 0; i < 30; ++i) {
        manager->recordUDPConnectionResult(rejected);
        manager->recordUDPConnectionResult(sent);
    }
    for (int i = 0; i < 19; ++i) manager->recordUDPConnectionResult(failed);
    EXPECT_TRUE(events().empty());
    manager->recordUDPConnectionResult(failed);
    auto list = events();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["user_info"]["failureReason"], "sendFail");
    EXPECT_EQ(list[0]["user_info"]["totalCount"], 20);
    EXPECT_EQ(list[0]["user_info"]["failureRate"], 0);
}

TEST_F(QVReportManagerTest, SilentNodes) {
    silentNodeClose("Node A");
    silentNodeClose("Node A");
    silentNodeClose("DIRECT");
    EXPECT_TRUE(events().empty());
    advance(200);
    silentNodeClose("Node A");
    auto list = events();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["scenario"], "serviceUnavailable");
    EXPECT_EQ(list[0]["user_info"]["nodeName"], "Node A");
    EXPECT_EQ(list[0]["user_info"]["failureCount"], 3);
    EXPECT_DOUBLE_EQ(list[0]["user_info"]["firstFailureTime"].get<double>(), clock - 200);

    // Within the grace time after a reset nothing is counted.
    manager->resetAllAccumulators();
    for (int i = 0; i < 3; ++i) silentNodeClose("Node B");
    advance(61);
    EXPECT_EQ(events().size(), 1u);
    // Right after a mass-failure report they are muted.
    connections(20, QVProxySocketRecord::TypeSOCKS5, QVTunnelCloseReasonAdapterFail);
    for (int i = 0; i < 3; ++i) silentNodeClose("Node C");
    EXPECT_EQ(scenarios(),
              (std::vector<std::string>{"serviceUnavailable", "massConnectionFailure"}));
}

TEST_F(QVReportManagerTest, TrafficSurges) {
    auto& traffic = QVTrafficManager::sharedInstance();
    auto tick = [&](int64_t bytes) {
        traffic.recordRXDataLength(bytes, "");
        // The heartbeat samples the speed, then the detector reads it.
        qv::NotificationCenter::defaultCenter().post(QVTimerNotification, json{{"time", 0}});
        manager->flushForTesting();
        advance(1);
    };
    traffic.cleanAll();
    for (int i = 0; i < 300; ++i) tick(1000);
    EXPECT_TRUE(events().empty());

    // Above the threshold for less than 60 s, then back: nothing.
    for (int i = 0; i < 30; ++i) tick(100000);
    tick(1000);
    EXPECT_TRUE(events().empty());
    double crossing = clock;
    for (int i = 0; i < 61; ++i) tick(100000);
    auto list = events();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["user_info"]["direction"], "download");
    EXPECT_GE(list[0]["user_info"]["sustainedSeconds"].get<double>(), 60.0);
    EXPECT_DOUBLE_EQ(list[0]["start_time"].get<double>(),
                     crossing + QVTimerManager::kAbsoluteTimeIntervalSince1970);
    traffic.cleanAll();
}

TEST_F(QVReportManagerTest, PolicyGroupSwitchesAndFlapping) {
    auto change = [](const std::string& from, const std::string& to) {
        qv::NotificationCenter::defaultCenter().post(
            QVFactoryPrimaryAdapterChange,
            json{{"name", "Auto"}, {"type", "url-test"}, {"from", from}, {"to", to}});
    };
    qv::NotificationCenter::defaultCenter().post(QVFactoryPrimaryAdapterChange, json{{"to", "x"}});
    qv::NotificationCenter::defaultCenter().post(QVFactoryPrimaryAdapterChange, std::string("x"));
    change("A", "B");
    auto list = events();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["scenario"], "policyGroupSwitch");
    EXPECT_EQ(list[0]["user_info"]["reason"], "url-test");
    change("B", "A");
    change("A", "B");
    list = events();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]["scenario"], "policyGroupFlapping");
    EXPECT_EQ(list[2]["user_info"]["switchCount"], 3);
    // The group stays quiet for 120 s.
    advance(100);
    change("B", "C");
    EXPECT_EQ(events().size(), 3u);
    advance(21);
    change("C", "D");
    EXPECT_EQ(events().size(), 4u);
}

TEST_F(QVReportManagerTest, EventsAreStoredInTheRecordDatabase) {
    qv::test::TempDir dir;
    auto& db = QVDBManager::sharedInstance();
    db.createDBWithPath(dir.path + "/tunnel.db");
    manager->recordPathBlackholeWithTimeoutCount(5, 2, 45.7, "h.test");
    manager->recordPathBlackholeWithTimeoutCount(6, 2, 50, "h.test");  // cooldown
    manager->flushForTesting();
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::vector<std::string>> rows;
    db.fetchReportEventsSince(0, 0, [&](std::vector<std::string> r, bool) {
        std::lock_guard<std::mutex> guard(mutex);
        rows = std::move(r);
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return rows.has_value(); });
    ASSERT_EQ(rows->size(), 1u);
    auto stored = json::parse(rows->front());
    EXPECT_EQ(stored["type_name"], "path_blackhole");
    EXPECT_EQ(stored["user_info"]["windowSeconds"], 45);
    EXPECT_EQ(stored["user_info"]["lastHost"], "h.test");
    db.cleanAll();
}

}  // namespace
