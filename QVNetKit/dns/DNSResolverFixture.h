#pragma once
// The resolver test fixture: the shared resolver made safe for tests (never
// the machine's own resolver, IPv4 only, a clean state before and after each
// test), and the two ways in: an engine name lookup and a raw packet as the
// TUN device or a SOCKS5 client hands it over.

#include <gtest/gtest.h>

#include <future>

#include "DNSTestPeers.h"
#include "QVDNSManager.h"
#include "QVEngineState.h"
#include "QVSJSDNSScripts.h"
#include "QVSJSScriptManager.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"

namespace dnstest {

using List = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

struct Lookup {
    bool done = false;
    bool success = false;
    bool local = false;
    List addresses;
    bool hasReporter = false;
};

inline Lookup lookup(const std::string& name, uint64_t type = 1, int64_t role = 0,
                     int seconds = 15) {
    auto promise = std::make_shared<std::promise<Lookup>>();
    auto future = promise->get_future();
    QVDNSManager::sharedInstance().queryIPsForDomain(
        name, type, role, [promise](bool ok, bool local, List ips, QVDNSUsedAddressReporter r) {
            promise->set_value({true, ok, local, std::move(ips), bool(r)});
        });
    if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return {};
    return future.get();
}

// A raw packet through the TUN / SOCKS5 entry; the reply or nothing.
inline std::shared_ptr<QVDNSObject> raw(const QVDNSBytes& packet, int seconds = 15) {
    auto promise = std::make_shared<std::promise<QVDNSBytes>>();
    auto future = promise->get_future();
    QVDNSManager::sharedInstance().queryDNSRequestData(
        packet, "198.18.0.1", 5353, [promise](QVDNSBytes reply) { promise->set_value(reply); });
    if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return nullptr;
    auto bytes = future.get();
    auto message = QVDNSObject::initWithData(bytes);
    if (!message && bytes.size() == 12) {
        // Error headers are bare headers: parse them as empty messages.
        message = std::make_shared<QVDNSObject>();
        message->id_ = {bytes[0], bytes[1]};
        message->flag = {bytes[2], bytes[3]};
        message->rcode = bytes[3] & 0x0F;
    }
    return message;
}

inline std::vector<std::string> answerTexts(const QVDNSObject& m) {
    List out;
    for (const auto& a : m.answers)
        if (a.data) out.push_back(*a.data);
    return out;
}

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Resolver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QVTimerManager::sharedInstance().startTimer(); }
    // No heartbeat may fire while the process tears its statics down.
    static void TearDownTestSuite() { QVTimerManager::sharedInstance().cancelTimer(); }
    void SetUp() override {
        // Never the machine's own resolver, whatever a test configures.
        refuseSystemResolver();
        QVSystemNetwork::overrideAddressFamiliesForTesting(true, false);
        m.cleanAll();
        m.setFakeIPForDNSRequest(false);
        m.setIPv6Enabled(false);
        m.setAllowDNSSVCB(false);
    }
    void TearDown() override {
        m.stopDNSServer();
        m.cleanAll();
        m.setFakeIPForDNSRequest(true);
        QVSJSSetDNSScriptRunnerForTesting(nullptr);
        QVSJSScriptManager::sharedInstance().cleanAll();
        QVEngineState::shared().setOutboundMode(0);
        QVSystemNetwork::clearAddressFamilyOverrideForTesting();
        QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);
        QVDNSManager::_setSystemLookupForTesting(nullptr);
    }
    uint16_t startLocalServer() {
        const uint16_t port = dnstest::freeDualPort();
        m.startServerWithLocalPort(port);
        return m.localServerPort() == port ? port : 0;
    }
    void flushCache() {
        m.recordQueue()->barrierSync([] {});
    }
    // Waits (bounded) until nothing is pending anywhere.
    bool drained(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        return dnstest::waitUntil(
            [&] {
                auto c = m.pendingCounts();
                return c.localRequests == 0 && c.redirects == 0 && c.upstreamAttempts == 0 &&
                       c.timeoutEntries == 0;
            },
            limit);
    }

    QVDNSManager& m = QVDNSManager::sharedInstance();
};

}  // namespace dnstest
