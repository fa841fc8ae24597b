// bench-links: qv_dns qv_sockets
// Questions per second over DNS over TLS and DNS over HTTPS with a cold
// cache: every question is a name never asked before, answered by dnsmasq
// behind dnsdist. The engine's resolver front asks one question at a time
// (as kdig does) and with 32 in flight; kdig asks the same number of new
// names over one kept-open connection to the same dnsdist, in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "DNSTestPeers.h"
#include "QVDNSManager.h"
#include "QVLogManager.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"

namespace {

constexpr int kQuestions = 400;

struct Peers {
    sockettest::TestPKI pki;
    dnstest::Dnsmasq dnsmasq{{"address=/cold.veyra.test/127.0.0.40",
                              "host-record=check.veyra.test,127.0.0.1", "local=/veyra.test/"},
                             false};
    dnstest::Dnsdist dnsdist{dnsmasq.port(), pki.serverChain, pki.serverKey, "check.veyra.test"};
    bool ready() const { return pki.ok && dnsmasq.ready() && dnsdist.ready(); }
};

Peers& peers() {
    static auto* const made = [] {
        auto* p = new Peers();
        // The engine's TLS layers load the trust store once, on first use.
        if (p->pki.ok) setenv("SSL_CERT_FILE", p->pki.caCert.c_str(), 1);
        return p;
    }();
    return *made;
}

QVDNSManager& resolverOver(bool tls) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
    QVTimerManager::sharedInstance().startTimer();
    QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{});
    QVSystemNetwork::overrideAddressFamiliesForTesting(true, false);
    auto& m = QVDNSManager::sharedInstance();
    m.cleanAll();
    m.setFakeIPForDNSRequest(false);
    m.setReadSystemHosts(false);
    if (tls)
        m.setDoTService({"127.0.0.1:" + std::to_string(peers().dnsdist.tlsPort())});
    else
        m.setDoHService({peers().dnsdist.dohURL()});
    return m;
}

std::string coldName(const std::string& run, int i) {
    return run + "-" + std::to_string(i) + ".cold.veyra.test";
}

// Questions per second through the resolver front with `window` lookups in
// flight; 0 when any lookup failed.
double engineQPS(QVDNSManager& m, const std::string& run, int window) {
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0, done = 0, failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kQuestions; ++i) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return inFlight < window; });
            ++inFlight;
        }
        m.queryIPsForDomain(coldName(run, i), 1,
                            [&](bool ok, bool, std::vector<std::string>, QVDNSUsedAddressReporter) {
                                std::lock_guard lock(mutex);
                                --inFlight;
                                ++done;
                                if (!ok) ++failed;
                                changed.notify_all();
                            });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done == kQuestions; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed ? 0 : kQuestions / seconds;
}

// The same number of new names asked by one kdig over one kept-open
// connection; 0 when kdig failed.
double kdigQPS(bool tls, const std::string& run) {
    const auto& p = peers();
    std::vector<std::string> args{"kdig",
                                  "@127.0.0.1",
                                  "-p",
                                  std::to_string(tls ? p.dnsdist.tlsPort() : p.dnsdist.dohPort()),
                                  "+tls-ca=" + p.pki.caCert,
                                  "+tls-hostname=localhost",
                                  "+keepopen",
                                  "+noall",
                                  "+answer"};
    if (!tls) args.push_back("+https=/dns-query");
    for (int i = 0; i < kQuestions; ++i) args.push_back(coldName(run, i));
    const auto start = std::chrono::steady_clock::now();
    auto out = dnstest::output(args);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) return 0;
    size_t answers = 0;
    for (size_t at = out->find("127.0.0.40"); at != std::string::npos;
         at = out->find("127.0.0.40", at + 1))
        ++answers;
    return answers == size_t(kQuestions) ? kQuestions / seconds : 0;
}

// Arg 1: DNS over TLS; 0: DNS over HTTPS (HTTP/2).
void BM_ColdQuestionsBesideKdig(benchmark::State& state) {
    const bool tls = state.range(0) == 1;
    if (!dnstest::programAvailable("kdig") || !dnstest::programAvailable("dnsdist")) {
        state.SkipWithError("kdig or dnsdist missing");
        return;
    }
    if (!peers().ready()) {
        state.SkipWithError("dnsdist or dnsmasq did not start");
        return;
    }
    auto& m = resolverOver(tls);
    static int runs = 0;
    const std::string prefix = tls ? "t" : "h";
    // One question opens the connection, as kdig's first one does.
    engineQPS(m, prefix + "warm" + std::to_string(runs), 1);
    double one = 0, window = 0, kdig = 0;
    for (auto _ : state) {
        const std::string run = prefix + std::to_string(++runs);
        one = engineQPS(m, run + "a", 1);
        window = engineQPS(m, run + "b", 32);
        kdig = kdigQPS(tls, run + "c");
    }
    m.cleanAll();
    if (one == 0 || window == 0 || kdig == 0) state.SkipWithError("a question went unanswered");
    state.counters["engine_qps"] = one;
    state.counters["engine_32_qps"] = window;
    state.counters["kdig_qps"] = kdig;
    state.counters["ratio"] = kdig > 0 ? one / kdig : 0;
    state.counters["ratio_32"] = kdig > 0 ? window / kdig : 0;
}

}  // namespace

BENCHMARK(BM_ColdQuestionsBesideKdig)
    ->ArgName("tls")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
