// bench-links: qv_relay qv_inbound qv_engine qv_adapters
// The UDP relay's own work per datagram, with an adapter that only reports
// each datagram sent, beside its baseline in the same run:
//   - Routing a datagram of a flow the relay has seen within 60 s (the flow
//     memo answers) beside routing one of a new flow each time (the rule
//     engine answers: 1000 DOMAIN-SUFFIX rules and 200 IP-CIDR rules before
//     the matching one). Both include the record in flight and its end.
//   - Reading the server name out of one 1200-byte QUIC Initial (header and
//     payload protection removed, CRYPTO frames walked, ClientHello parsed)
//     beside telling that datagram is QUIC at all.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"
#include "QVPolicyManager.h"
#include "QVProtocolSniffer.h"
#include "QVQUICInitial.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVUDPTunnelManager.h"

namespace {

class SentAdapter : public QVBaseUDPAdapter {
protected:
    void _writeUDPData(std::span<const uint8_t>, const std::string&, int64_t, const std::string&,
                       int64_t, int64_t tag) override {
        reportSent(tag);
    }
};

class BenchPolicy : public QVAdapterFactory {
public:
    std::shared_ptr<SentAdapter> adapter = std::make_shared<SentAdapter>();
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override { return adapter; }
};

struct Setup {
    std::shared_ptr<QVUDPTunnelManager> relay = QVUDPTunnelManager::create();
    std::shared_ptr<BenchPolicy> policy = std::make_shared<BenchPolicy>();

    Setup() {
        policy->name = "Bench";
        policy->adapter->setName("Bench");
        policy->adapter->setDelegate(relay);
        policy->adapter->connected();
        QVPolicyManager::sharedInstance().registerFactory("Bench", policy);
        std::vector<std::shared_ptr<QVRule>> rules;
        for (int i = 0; i < 1000; ++i) {
            rules.push_back(
                QVRule::create("DOMAIN-SUFFIX,site" + std::to_string(i) + ".test,REJECT"));
        }
        for (int i = 0; i < 200; ++i) {
            rules.push_back(QVRule::create("IP-CIDR,10." + std::to_string(i) + ".0.0/16,REJECT"));
        }
        rules.push_back(QVRule::create("IP-CIDR,192.0.2.0/24,Bench"));
        rules.push_back(QVRule::create("FINAL,REJECT"));
        QVRuleManager::sharedInstance().reloadWithRules(rules);
    }
    ~Setup() {
        relay->drainRecordQueueForTesting();
        QVRuleManager::sharedInstance().reloadWithRules({});
        QVPolicyManager::sharedInstance().cleanAll();
    }
};

void routeDatagrams(benchmark::State& state, bool sameFlow) {
    Setup setup;
    const std::vector<uint8_t> payload(512, 0x42);
    int64_t port = 1;
    uint64_t count = 0;
    for (auto _ : state) {
        if (!sameFlow) port = port % 60000 + 1;
        setup.relay->writeData(payload, "10.99.0.2", port, "192.0.2.1", 53);
        // Keep the records in flight below the soft limit, as a live relay's
        // send reports do.
        if (++count % 1024 == 0) setup.relay->drainRecordQueueForTesting();
        // New flows each time fill the memo; start over before it evicts.
        if (!sameFlow && count % 2000 == 0) setup.relay->resetFlowMemosForTesting();
    }
    setup.relay->drainRecordQueueForTesting();
    state.SetItemsProcessed(int64_t(count));
    state.counters["memoHits"] = double(setup.relay->flowMemoHitCountForTesting());
}

void BM_RouteDatagramOfAKnownFlow(benchmark::State& state) { routeDatagrams(state, true); }
void BM_RouteDatagramOfANewFlow(benchmark::State& state) { routeDatagrams(state, false); }
BENCHMARK(BM_RouteDatagramOfAKnownFlow)->UseRealTime();
BENCHMARK(BM_RouteDatagramOfANewFlow)->UseRealTime();

std::vector<uint8_t> quicInitial() {
    // A ClientHello with a server name, padded like a browser's.
    const std::string name = "bench.example.test";
    std::vector<uint8_t> body{0x03, 0x03};
    body.insert(body.end(), 32, 0x11);
    body.insert(body.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
    std::vector<uint8_t> extensions{0x00,
                                    0x00,
                                    0x00,
                                    uint8_t(name.size() + 5),
                                    0x00,
                                    uint8_t(name.size() + 3),
                                    0x00,
                                    0x00,
                                    uint8_t(name.size())};
    extensions.insert(extensions.end(), name.begin(), name.end());
    extensions.insert(extensions.end(), {0x00, 0x15, 0x01, 0x00});
    extensions.insert(extensions.end(), 256, 0x00);
    body.push_back(uint8_t(extensions.size() >> 8));
    body.push_back(uint8_t(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
    std::vector<uint8_t> hello{0x01, 0x00, uint8_t(body.size() >> 8), uint8_t(body.size())};
    hello.insert(hello.end(), body.begin(), body.end());
    const std::vector<uint8_t> dcid{1, 2, 3, 4, 5, 6, 7, 8};
    return qv::quic::buildClientInitial(dcid, {}, 0, 0, hello, 1200)
        .value_or(std::vector<uint8_t>());
}

void BM_QUICInitialServerName(benchmark::State& state) {
    const auto datagram = quicInitial();
    if (QVProtocolSniffer::serverNameFromQUICInitial(datagram) != "bench.example.test") {
        state.SkipWithError("the Initial does not read back");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(QVProtocolSniffer::serverNameFromQUICInitial(datagram));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_QUICDetectionOnly(benchmark::State& state) {
    const auto datagram = quicInitial();
    for (auto _ : state) benchmark::DoNotOptimize(QVProtocolSniffer::isQUICData(datagram, 443));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QUICInitialServerName);
BENCHMARK(BM_QUICDetectionOnly);

}  // namespace
