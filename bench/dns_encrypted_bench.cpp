// bench-links: qv_dns qv_sockets qv_quic
// Questions per second over DNS over TLS, HTTPS, QUIC and HTTP/3 with a cold
// cache: every question is a name never asked before, answered by dnsmasq.
// The engine's resolver front asks one question at a time (as kdig does)
// and with 32 in flight; kdig asks the same number of new names over one
// kept-open connection, in the same run:
//   - DNS over TLS and HTTPS: dnsdist in front of dnsmasq, kdig to the same;
//   - DNS over QUIC: no packaged server speaks it, so our own QUIC test
//     server forwards each stream to dnsmasq; kdig +quic asks the same
//     server, and kdig +https asks dnsdist (the baseline of both QUIC rows);
//   - DNS over HTTP/3: caddy (quic-go) in front of dnsdist's DNS over HTTPS;
//     the baseline is kdig +https to that dnsdist.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "DNSTestPeers.h"
#include "QUICTestPeers.h"
#include "QUICTestServer.h"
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
    quictest::QUICTestServer doq{
        pki,
        {.alpn = {"doq"}, .mode = quictest::QUICTestServer::Mode::doq, .dnsPort = dnsmasq.port()}};
    quictest::Caddy caddy{
        pki, quictest::Caddy::ReverseProxy{"/dns-query",
                                           "127.0.0.1:" + std::to_string(dnsdist.dohPort()), true}};
    bool ready() const {
        return pki.ok && dnsmasq.ready() && dnsdist.ready() && doq.ready() && caddy.ready();
    }
};

enum Transport { kHTTPS = 0, kTLS = 1, kQUIC = 2, kHTTP3 = 3 };

Peers& peers() {
    static auto* const made = [] {
        auto* p = new Peers();
        // The engine's TLS layers load the trust store once, on first use.
        if (p->pki.ok) setenv("SSL_CERT_FILE", p->pki.caCert.c_str(), 1);
        return p;
    }();
    return *made;
}

QVDNSManager& resolverOver(Transport transport) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
    QVTimerManager::sharedInstance().startTimer();
    QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{});
    QVSystemNetwork::overrideAddressFamiliesForTesting(true, false);
    auto& m = QVDNSManager::sharedInstance();
    m.cleanAll();
    m.setFakeIPForDNSRequest(false);
    m.setReadSystemHosts(false);
    const auto& p = peers();
    switch (transport) {
        case kTLS:
            m.setDoTService({"127.0.0.1:" + std::to_string(p.dnsdist.tlsPort())});
            break;
        case kHTTPS:
            m.setDoHService({p.dnsdist.dohURL()});
            break;
        case kQUIC:
            m.setDoQService({"127.0.0.1:" + std::to_string(p.doq.port()) + ":localhost"});
            break;
        case kHTTP3:
            m.setDoH3Service(
                {"https://127.0.0.1:" + std::to_string(p.caddy.port()) + "/dns-query"});
            break;
    }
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
// connection (DNS over TLS to dnsdist, over QUIC to our QUIC test server,
// over HTTPS to dnsdist otherwise); 0 when kdig failed.
double kdigQPS(Transport transport, const std::string& run) {
    const auto& p = peers();
    const uint16_t port = transport == kTLS    ? p.dnsdist.tlsPort()
                          : transport == kQUIC ? p.doq.port()
                                               : p.dnsdist.dohPort();
    std::vector<std::string> args{"kdig",
                                  "@127.0.0.1",
                                  "-p",
                                  std::to_string(port),
                                  "+tls-ca=" + p.pki.caCert,
                                  "+tls-hostname=localhost",
                                  "+keepopen",
                                  "+noall",
                                  "+answer"};
    if (transport == kQUIC)
        args.push_back("+quic");
    else if (transport != kTLS)
        args.push_back("+https=/dns-query");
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

// Arg 0: DNS over HTTPS (HTTP/2); 1: over TLS; 2: over QUIC; 3: over HTTP/3.
void BM_ColdQuestionsBesideKdig(benchmark::State& state) {
    const auto transport = Transport(state.range(0));
    if (!dnstest::programAvailable("kdig") || !dnstest::programAvailable("dnsdist") ||
        !quictest::Caddy::available()) {
        state.SkipWithError("kdig, dnsdist or caddy missing");
        return;
    }
    if (!peers().ready()) {
        state.SkipWithError("a DNS peer did not start");
        return;
    }
    auto& m = resolverOver(transport);
    static int runs = 0;
    const std::string prefix = std::string(1, "htqe"[transport]);
    // One question opens the connection, as kdig's first one does.
    engineQPS(m, prefix + "warm" + std::to_string(runs), 1);
    // The QUIC rows compare with kdig over HTTPS to dnsdist; the QUIC row
    // also with kdig over QUIC to the same server as the engine.
    const bool quicFamily = transport == kQUIC || transport == kHTTP3;
    double one = 0, window = 0, kdig = 0, kdigQUIC = 0;
    for (auto _ : state) {
        const std::string run = prefix + std::to_string(++runs);
        one = engineQPS(m, run + "a", 1);
        window = engineQPS(m, run + "b", 32);
        kdig = kdigQPS(quicFamily ? kHTTPS : transport, run + "c");
        if (transport == kQUIC) kdigQUIC = kdigQPS(kQUIC, run + "d");
    }
    m.cleanAll();
    if (one == 0 || window == 0 || kdig == 0) state.SkipWithError("a question went unanswered");
    state.counters["engine_qps"] = one;
    state.counters["engine_32_qps"] = window;
    state.counters[quicFamily ? "kdig_https_qps" : "kdig_qps"] = kdig;
    state.counters["ratio"] = kdig > 0 ? one / kdig : 0;
    state.counters["ratio_32"] = kdig > 0 ? window / kdig : 0;
    // kdig over QUIC to our test server is a second view only; its run
    // sometimes comes back a few answers short when the other rows ran
    // before it, and then the row goes without this figure.
    if (transport == kQUIC && kdigQUIC > 0) {
        state.counters["kdig_quic_qps"] = kdigQUIC;
        state.counters["ratio_vs_kdig_quic"] = kdigQUIC > 0 ? one / kdigQUIC : 0;
    }
}

}  // namespace

BENCHMARK(BM_ColdQuestionsBesideKdig)
    ->ArgName("transport")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
