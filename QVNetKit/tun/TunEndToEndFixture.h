#pragma once
// Test support for the TUN path end to end: real clients in a namespace
// whose routes lead into the TUN device, the engine's stack, tunnel manager,
// rules and policies in this process, and real servers in a second
// namespace behind a veth (see TunTopology.h). Each test runs itself again
// in a child that owns its network namespace, so that every socket the
// engine makes is made there; the test's body starts with E2E_INSIDE_ONLY().

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EngineFactsTestSupport.h"
#include "QVPCBTCPSocket.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTCPProxySocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "RelayTestFixture.h"
#include "TunNamespaceTest.h"

namespace tunfixture {

using namespace std::chrono_literals;
using tuntopo::kServerIPv4;
using tuntopo::kServerIPv6;
using tuntopo::kServerName;

// The SOCKS5 policy to danted in the server namespace.
inline constexpr const char* kSocks = "E2E-SOCKS";

inline QVTUNManager& tun() { return QVTUNManager::sharedInstance(); }

class TunE2ETest : public relaytest::RelayTest {
protected:
    void SetUp() override {
        if (!tuntopo::insidePrivateNamespace()) {
            outside_ = true;
            tuntopo::rerunInPrivateNamespace();
            return;
        }
        relaytest::RelayTest::SetUp();
        resolver_.answer(kServerName, {kServerIPv4});
        resolver_.install();
        registry_->registerFactory(
            kSocks, QVSocks5AdapterFactory::initHost(kServerIPv4, tuntopo::kSocksPort));
        useRules({"FINAL,DIRECT"});

        tun().setIPv6Enabled(true);
        tun().setSniffingEnabled(false);
        tun().setSniffingTimeout(0.1);
        tun().start();
        std::weak_ptr<QVTunnelManager> relay = manager_;
        QVTUNManager::performOnLwipQueueSync([relay] {
            QVTUNAcceptTesting::setTunnelOpener([relay](std::shared_ptr<QVTCPProxySocket> leg) {
                if (auto manager = relay.lock()) manager->openTunnelWith(std::move(leg));
            });
        });
        const std::string why = topology_.start(tun());
        if (!why.empty()) {
            tuntopo::noteSkipForParent(why);
            GTEST_SKIP() << why;
        }
        // The engine's own sockets keep to the veth, the machine's physical
        // link here.
        facts_->setTunActive(true);
        facts_->setEgress(topology_.egressIndex(), topology_.egressIndex());
        started_ = true;
    }

    void TearDown() override {
        if (outside_) return;
        if (started_) {
            // Every connection the test made ends; then nothing of them may
            // stay in the stack's registry.
            const bool drained = sockettest::waitUntil(
                [&] { return QVPCBTCPSocket::activeSocketCount() == 0; }, 30000ms);
            EXPECT_TRUE(drained) << QVPCBTCPSocket::activeSocketCount() << " stream sockets left";
        }
        relaytest::RelayTest::TearDown();
        tun().stop();
        QVTUNManager::performOnLwipQueueSync([] {
            QVTUNAcceptTesting::setTunnelOpener({});
            tun().setActivePCBCountForTesting(0);
        });
        topology_.stop();
    }

    bool outside() const { return outside_; }

    // Runs curl in C (so through the TUN device) with `args`; its exit status.
    int curl(std::vector<std::string> args, const std::string& output = "") {
        args.insert(args.begin(), {"curl", "-sS", "-g", "--noproxy", "*", "--max-time", "100"});
        return tuntopo::run(args, output);
    }

    // The final records published so far, in the order of their ids.
    std::vector<std::shared_ptr<QVTunnelRecord>> finals() {
        std::lock_guard lock(recordsLock_);
        std::vector<std::shared_ptr<QVTunnelRecord>> out;
        for (const auto& [id, record] : finals_) out.push_back(record);
        return out;
    }
    // Waits until `count` final records were published; all of them.
    std::vector<std::shared_ptr<QVTunnelRecord>> waitForFinals(size_t count) {
        sockettest::waitUntil([&] { return finals().size() >= count; }, 30000ms);
        return finals();
    }

    tuntopo::TunTopology topology_;
    ScopedEngineFacts facts_;
    relaytest::FakeResolver resolver_;
    bool outside_ = false;
    bool started_ = false;
};

}  // namespace tunfixture

#define E2E_INSIDE_ONLY() \
    if (outside()) return
