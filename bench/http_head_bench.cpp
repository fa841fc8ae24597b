// bench-links: qv_http
// HTTP/1 head parsing: heads per second through the head model (request in
// origin and absolute form, response), the request stream scanner, and the
// write-back.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "QVHTTPHeader.h"
#include "QVHTTPStreamScanner.h"

namespace {

const std::string kBrowserRequest =
    "GET /static/app.js?v=42 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/\r\n"
    "Cookie: session=0123456789abcdef; theme=dark\r\n"
    "Connection: keep-alive\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "\r\n";

const std::string kProxyRequest =
    "GET http://www.example.com/index.html HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

const std::string kResponse =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx\r\n"
    "Date: Sun, 14 Dec 2025 10:00:00 GMT\r\n"
    "Content-Type: application/javascript\r\n"
    "Content-Length: 48213\r\n"
    "Last-Modified: Sat, 13 Dec 2025 09:00:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"675c0a10-bc55\"\r\n"
    "Cache-Control: max-age=3600\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

void parse(benchmark::State& state, const std::string& text, bool isResponse) {
    auto data = bytes(text);
    for (auto _ : state) {
        auto head = QVHTTPHeader::initWithHeaderData(data, isResponse);
        benchmark::DoNotOptimize(head);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

void BM_ParseBrowserRequest(benchmark::State& state) { parse(state, kBrowserRequest, false); }
void BM_ParseProxyRequest(benchmark::State& state) { parse(state, kProxyRequest, false); }
void BM_ParseResponse(benchmark::State& state) { parse(state, kResponse, true); }

void BM_ScanRequestHead(benchmark::State& state) {
    auto data = bytes(kBrowserRequest);
    for (auto _ : state) {
        QVHTTPStreamScanner scanner;
        auto result = scanner.input(data);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteBack(benchmark::State& state) {
    auto head = QVHTTPHeader::initWithHeaderData(bytes(kProxyRequest), false);
    for (auto _ : state) {
        head->removeProxyHeader();
        auto out = head->toData();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ParseBrowserRequest);
BENCHMARK(BM_ParseProxyRequest);
BENCHMARK(BM_ParseResponse);
BENCHMARK(BM_ScanRequestHead);
BENCHMARK(BM_WriteBack);
