#include "QVTrafficManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "QVTimerManager.h"

namespace {

class QVTrafficManagerTest : public testing::Test {
protected:
    void SetUp() override {
        traffic().cleanAll();
        token_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVTrafficSpeedNotification, nullptr, [this](const qv::Notification& n) {
                std::lock_guard<std::mutex> guard(mutex_);
                samples_.push_back(std::any_cast<nlohmann::json>(n.object));
            });
    }
    void TearDown() override {
        qv::NotificationCenter::defaultCenter().removeObserver(token_);
        traffic().cleanAll();
    }
    static QVTrafficManager& traffic() { return QVTrafficManager::sharedInstance(); }
    nlohmann::json lastSample() {
        std::lock_guard<std::mutex> guard(mutex_);
        return samples_.empty() ? nlohmann::json() : samples_.back();
    }

    qv::NotificationCenter::Token token_ = 0;
    std::mutex mutex_;
    std::vector<nlohmann::json> samples_;
};

TEST_F(QVTrafficManagerTest, SamplesTotalsAndPerNameCounters) {
    traffic().recordRXDataLength(1000, "A");
    traffic().recordRXDataLength(500, "B");
    traffic().recordTXDataLength(200, "");
    traffic().speedRecord();
    auto sample = lastSample();
    EXPECT_EQ(sample["rx"], 1500);
    EXPECT_EQ(sample["rx_speed"], 1500);
    EXPECT_EQ(sample["tx"], 200);
    EXPECT_EQ(sample["tx_speed"], 200);
    auto com = traffic().getCOMDictionary();
    EXPECT_EQ(com["pr"], (nlohmann::json{{"A", 1000}, {"B", 500}}));
    EXPECT_EQ(com["pt"], nlohmann::json::object());
    EXPECT_EQ(com["rx_total"], 1500);
    EXPECT_EQ(com["tx_total"], 200);

    // A quiet heartbeat: no speed, unchanged totals.
    traffic().speedRecord();
    sample = lastSample();
    EXPECT_EQ(sample["rx_speed"], 0);
    EXPECT_EQ(sample["tx_speed"], 0);
    EXPECT_EQ(sample["rx"], 1500);
    EXPECT_EQ(traffic().globalRXSpeed(), 0);
}

TEST_F(QVTrafficManagerTest, HopBytesCountOnlyUnderTheHop) {
    traffic().recordHopRXDataLength(300, "C");
    traffic().recordHopRXDataLength(0, "C");
    traffic().recordHopRXDataLength(-5, "C");
    traffic().recordHopTXDataLength(40, "");
    EXPECT_EQ(traffic().policyRXFor("C"), 300);
    EXPECT_EQ(traffic().globalRX(), 0);
    EXPECT_EQ(traffic().policyTXFor(""), -1);
    EXPECT_EQ(traffic().policyRXFor("never"), -1);
    traffic().speedRecord();
    EXPECT_EQ(lastSample()["rx_speed"], 0);
}

TEST_F(QVTrafficManagerTest, CleanAllStartsOverAndConcurrentCountsAddUp) {
    traffic().recordRXDataLength(10, "A");
    traffic().cleanAll();
    EXPECT_EQ(traffic().globalRX(), 0);
    EXPECT_EQ(traffic().policyRXFor("A"), -1);
    EXPECT_EQ(traffic().getCOMDictionary()["pr"], nlohmann::json::object());

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10000; ++i) {
                traffic().recordRXDataLength(1, t % 2 ? "odd" : "even");
                traffic().recordTXDataLength(2, "");
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(traffic().globalRX(), 40000);
    EXPECT_EQ(traffic().globalTX(), 80000);
    EXPECT_EQ(traffic().policyRXFor("odd"), 20000);
    traffic().speedRecord();
    EXPECT_EQ(lastSample()["rx_speed"], 40000);
}

TEST_F(QVTrafficManagerTest, TheHeartbeatTakesASample) {
    traffic().recordRXDataLength(7, "");
    qv::NotificationCenter::defaultCenter().post(QVTimerNotification,
                                                 nlohmann::json{{"time", 1.0}});
    EXPECT_EQ(lastSample()["rx_speed"], 7);
}

}  // namespace
