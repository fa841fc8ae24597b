#pragma once
// The relay as the benches measure it: a listener whose every connection
// becomes a tunnel to 127.0.0.1:`targetPort`, routed by `rules`.

#include <memory>
#include <string>
#include <vector>

#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVTunnelManager.h"
#include "RelayTestSupport.h"

class BenchRelayEngine {
public:
    BenchRelayEngine(const std::vector<std::string>& rules, uint16_t targetPort) {
        QVRuleManager::RuleList list;
        for (const auto& rule : rules) list.push_back(QVRule::create(rule));
        QVRuleManager::sharedInstance().reloadWithRules(list);
        manager_ = QVTunnelManager::create();
        relaytest::InboundLeg::Options options;
        options.host = "127.0.0.1";
        options.port = targetPort;
        auto manager = manager_;
        listener_ = relaytest::Listener::start([manager, options](auto socket) {
            manager->openTunnelWith(relaytest::InboundLeg::create(std::move(socket), options));
        });
    }
    ~BenchRelayEngine() {
        listener_.reset();
        manager_->closeAllTunnelAndDrainWithTimeout(10.0);
    }
    BenchRelayEngine(const BenchRelayEngine&) = delete;
    BenchRelayEngine& operator=(const BenchRelayEngine&) = delete;

    uint16_t port() const { return listener_ ? listener_->port() : 0; }
    QVTunnelManager& manager() { return *manager_; }

private:
    std::shared_ptr<QVTunnelManager> manager_;
    std::shared_ptr<relaytest::Listener> listener_;
};
