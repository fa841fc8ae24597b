#pragma once
// The fixture of the UDP relay tests: a relay of its own on a clock the test
// sets, stand-in UDP policies whose adapter notes every datagram it is
// given, the resolver stand-in of the TCP relay tests, rules installed per
// test, and the last state of every record the relay publishes.

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVDNSManager.h"
#include "QVLogTestSupport.h"
#include "QVRejectAdapterFactory.h"
#include "QVRuleManager.h"
#include "QVRuleManagerTestSupport.h"
#include "QVSSLManager.h"
#include "QVUDPTunnelManager.h"
#include "QVUDPTunnelRecord.h"
#include "RelayTestFixture.h"

namespace udprelaytest {

// An adapter that keeps what it is asked to send and reports it sent (or
// keeps silent, leaving its records in flight).
class RecordingUDPAdapter : public QVBaseUDPAdapter {
public:
    struct Write {
        std::vector<uint8_t> data;
        std::string fromHost;
        int64_t fromPort = 0;
        std::string toHost;
        int64_t toPort = 0;
        int64_t tag = 0;
    };

    bool reportsSent = true;
    bool addressOnly = false;

    std::vector<Write> writes() const {
        std::lock_guard lock(lock_);
        return writes_;
    }
    bool requiresIPDestination() const override { return addressOnly; }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override {
        {
            std::lock_guard lock(lock_);
            writes_.push_back({std::vector<uint8_t>(data.begin(), data.end()), fromHost, fromPort,
                               toHost, toPort, tag});
        }
        if (reportsSent) reportSent(tag);
    }

private:
    mutable std::mutex lock_;
    std::vector<Write> writes_;
};

// A proxy policy that carries UDP through its recording adapter (or none).
class UDPPolicy : public QVAdapterFactory {
public:
    bool udp = true;
    bool givesAdapter = true;
    std::shared_ptr<RecordingUDPAdapter> adapter = std::make_shared<RecordingUDPAdapter>();

    bool udpAvailable() override { return udp; }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override {
        if (!givesAdapter) return nullptr;
        return adapter;
    }
};

class UDPRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay_ = QVUDPTunnelManager::create();
        relay_->setTimeForTesting(100);
        resolver_.install();
        QVRejectAdapterFactory::resetEscalations();
        observer_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVUDPTunnelRecordUpdateNotification, relay_.get(), [this](const qv::Notification& n) {
                const auto* record =
                    std::any_cast<std::shared_ptr<const QVUDPTunnelRecord>>(&n.object);
                if (!record || !*record) return;
                std::lock_guard lock(recordsLock_);
                records_[(*record)->id_] = **record;
            });
    }

    void TearDown() override {
        qv::NotificationCenter::defaultCenter().removeObserver(observer_);
        relay_->drainRecordQueueForTesting();
        QVTunnel::setResolverForTesting(nullptr);
        auto& policies = QVEngineState::shared();
        policies.setOutboundMode(0);
        policies.setBlockQUIC(0);
        policies.setUdpUnsupportedPolicyFallsBackToDirect(false);
        registry_->unload();
        QVRuleManager::sharedInstance().reloadWithRules({});
        QVUDPTunnelManager::setQUICSniffingEnabled(false);
        QVSSLManager::sharedInstance().cleanAll();
        QVSSLManager::sharedInstance().setCertificateStore(nullptr);
        QVDNSManager::sharedInstance()._removeAllReverseRecords();
    }

    // A registered UDP policy named `name`, its adapter reporting to the relay.
    std::shared_ptr<UDPPolicy> policy(const std::string& name) {
        auto factory = std::make_shared<UDPPolicy>();
        factory->name = name;
        factory->adapter->setName(name);
        factory->adapter->setDelegate(relay_);
        factory->adapter->connected();
        registry_->registerFactory(name, factory);
        return factory;
    }

    void useRules(const std::vector<std::string>& lines) {
        QVRuleManager::sharedInstance().reloadWithRules(qv::test::rules(lines));
    }

    // Waits until the record queue ran everything queued so far, twice: the
    // send reports an admission causes are queued behind it.
    void settle() {
        relay_->drainRecordQueueForTesting();
        relay_->drainRecordQueueForTesting();
    }

    // The last published state of record `id`.
    std::optional<QVUDPTunnelRecord> record(int64_t id) {
        std::lock_guard lock(recordsLock_);
        auto found = records_.find(id);
        if (found == records_.end()) return std::nullopt;
        return found->second;
    }
    std::map<int64_t, QVUDPTunnelRecord> records() {
        std::lock_guard lock(recordsLock_);
        return records_;
    }

    static std::vector<uint8_t> payload(const std::string& text) {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // The policy registry the relay looks names up in; outlives the relay.
    qv::test::StandInRegistry<QVDirectAdapterFactory, QVRejectAdapterFactory> registry_;
    std::shared_ptr<QVUDPTunnelManager> relay_;
    relaytest::FakeResolver resolver_;
    qv::NotificationCenter::Token observer_ = 0;
    std::mutex recordsLock_;
    std::map<int64_t, QVUDPTunnelRecord> records_;
};

}  // namespace udprelaytest
