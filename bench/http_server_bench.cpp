// bench-links: qv_http
// The engine's HTTP server under wrk on loopback: requests per second for a
// small answer (one request per connection, as the server answers), with the
// same wrk run against nginx as a reference. Each run takes a few seconds.
#include <benchmark/benchmark.h>

#include <regex>

#include "HTTPTestPeers.h"
#include "QVGCDHTTPServer.h"

namespace {

struct HelloDelegate : QVGCDHTTPServerDelegate {
    std::atomic<int64_t> port{-1};
    void HTTPServer(QVGCDHTTPServer*, int64_t p) override { port = p; }
    QVHTTPSessionResponse::Ptr HTTPServer(QVGCDHTTPServer*, const std::string&, const std::string&,
                                          const std::optional<std::vector<uint8_t>>&) override {
        return QVHTTPSessionResponse::initWithString("hello", "text/plain");
    }
};

// Runs wrk and answers its Requests/sec figure, or -1.
double runWrk(const std::string& url, int connections, int seconds, bool closeEach = false) {
    sockettest::TempDir dir;
    std::string out = dir.file("wrk.txt");
    std::vector<std::string> args{"wrk",
                                  "-t2",
                                  "-c" + std::to_string(connections),
                                  "-d" + std::to_string(seconds) + "s",
                                  "--timeout",
                                  "5s"};
    if (closeEach) {
        args.push_back("-H");
        args.push_back("Connection: close");
    }
    args.push_back(url);
    int status = sockettest::runProgram(args, out);
    if (status != 0) return -1;
    std::smatch m;
    std::string text = sockettest::readFile(out);
    if (!std::regex_search(text, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return -1;
    return std::stod(m[1]);
}

void BM_EngineServerWrk(benchmark::State& state) {
    int connections = int(state.range(0));
    auto delegate = std::make_shared<HelloDelegate>();
    auto server = QVGCDHTTPServer::init();
    server->maximumConcurrentSessions = uint64_t(connections) * 2;
    server->startWithInterface("127.0.0.1", 0, delegate);
    if (!sockettest::waitUntil([&] { return delegate->port.load() > 0; })) {
        state.SkipWithError("server did not start");
        return;
    }
    double rps = -1;
    for (auto _ : state)
        rps = runWrk("http://127.0.0.1:" + std::to_string(delegate->port.load()) + "/", connections,
                     3);
    server->stop();
    if (rps < 0) {
        state.SkipWithError("wrk not available or failed");
        return;
    }
    state.counters["requests_per_second"] = rps;
}

void BM_NginxReferenceWrk(benchmark::State& state) {
    if (!httptest::Nginx::available() || !sockettest::opensslAvailable()) {
        state.SkipWithError("nginx not available");
        return;
    }
    sockettest::TestPKI pki;
    httptest::Nginx nginx(pki);
    if (!nginx.ready()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    nginx.put("index.txt", "hello");
    double rps = -1;
    // Arg 1: one request per connection, as the engine's server answers.
    for (auto _ : state)
        rps = runWrk("http://127.0.0.1:" + std::to_string(nginx.port()) + "/index.txt",
                     int(state.range(0)), 3, state.range(1) != 0);
    if (rps < 0) {
        state.SkipWithError("wrk failed");
        return;
    }
    state.counters["requests_per_second"] = rps;
}

}  // namespace

BENCHMARK(BM_EngineServerWrk)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_NginxReferenceWrk)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
