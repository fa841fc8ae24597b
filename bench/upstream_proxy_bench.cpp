// bench-links: qv_adapters qv_engine
// One bulk connection through each upstream proxy protocol against its real
// server, beside the same server driven by its own client, in one run:
//   - tinyproxy and squid (HTTP): the engine's HTTP adapter vs a plain
//     CONNECT client;
//   - nghttpx in front of tinyproxy (HTTPS): the engine vs a plain CONNECT
//     client over OpenSSL;
//   - danted (SOCKS5): the engine vs a plain SOCKS5 client;
//   - trojan (Trojan over TLS): the engine vs the trojan client (its local
//     SOCKS5 port, driven by the plain SOCKS5 client);
//   - v2ray (Trojan over TLS, and over WebSocket under TLS; VMess with
//     aes-128-gcm and VLESS over TCP): the engine vs v2ray as client (a
//     dokodemo-door port in front of its outbound of the same protocol).
// Each connection echoes VEYRA_UPSTREAM_BENCH_BYTES (default 128 MiB; VMess
// at most 64 MiB, see below) through a local echo server, writing and
// reading at once. Counters: MB/s of the engine and of the peer's client
// (10^6 bytes of echoed payload per second of wall time) and their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "QVHTTPSAdapterFactory.h"
#include "QVPolicyTransferOptions.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTrojanAdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "QVVMessAdapterFactory.h"
#include "BenchBulkLeg.h"
#include "UpstreamTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using sockettest::TCPServer;
using benchbulk::kChunk;

constexpr const char* kPassword = "trojan-pass";
constexpr const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";

uint64_t totalBytes() {
    const char* env = std::getenv("VEYRA_UPSTREAM_BENCH_BYTES");
    return env ? std::strtoull(env, nullptr, 10) : (uint64_t{128} << 20);
}

// ---- The peers' own clients: a plain stream pumped from one thread -----------

// A connected stream, plain or TLS, switched to non-blocking for the pump.
class Stream {
public:
    explicit Stream(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Stream() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    bool ok() const { return ok_; }

    // TLS to a server for `name`, verified against the test CA.
    bool startTLS(const std::string& caFile, const std::string& name) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, name.c_str());
        SSL_set1_host(ssl_, name.c_str());
        return ok_ = ok_ && SSL_connect(ssl_) == 1;
    }
    bool sendAll(const std::string& text) {
        size_t done = 0;
        while (ok_ && done < text.size()) {
            const ssize_t n =
                ssl_ ? SSL_write(ssl_, text.data() + done, int(text.size() - done))
                     : ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return ok_ = false;
            done += size_t(n);
        }
        return ok_;
    }
    // Exactly `length` bytes, or up to and including `delimiter`.
    std::string receive(size_t length, const std::string& delimiter = {}) {
        std::string out;
        char c;
        while (ok_ && out.size() < length) {
            const ssize_t n = ssl_ ? SSL_read(ssl_, &c, 1) : ::recv(fd_, &c, 1, 0);
            if (n <= 0)
                ok_ = false;
            else
                out += c;
            if (!delimiter.empty() && out.size() >= delimiter.size() &&
                out.compare(out.size() - delimiter.size(), delimiter.size(), delimiter) == 0)
                break;
        }
        return out;
    }

    bool httpConnect(uint16_t port) {
        sendAll("CONNECT 127.0.0.1:" + std::to_string(port) +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        return receive(16384, "\r\n\r\n").find(" 200 ") != std::string::npos;
    }
    bool socks5Connect(uint16_t port) {
        sendAll(std::string("\x05\x01\x00", 3));
        if (receive(2) != std::string("\x05\x00", 2)) return false;
        sendAll(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) +
                char(port & 0xff));
        const std::string reply = receive(10);
        return reply.size() == 10 && reply[1] == 0;
    }

    // Writes `total` bytes and reads as many back at once; seconds, or -1.
    double pumpEcho(uint64_t total) {
        if (!ok_) return -1;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        std::vector<uint8_t> out(kChunk, 0x5a), in(kChunk);
        uint64_t written = 0, received = 0;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::seconds(120);
        while (received < total && Clock::now() < deadline) {
            bool progress = false;
            if (written < total) {
                const size_t length = size_t(std::min<uint64_t>(kChunk, total - written));
                const ssize_t n = ssl_ ? SSL_write(ssl_, out.data(), int(length))
                                       : ::send(fd_, out.data(), length, MSG_NOSIGNAL);
                if (n > 0)
                    written += uint64_t(n), progress = true;
                else if (!wouldBlock(n))
                    return -1;
            }
            const ssize_t n = ssl_ ? SSL_read(ssl_, in.data(), int(in.size()))
                                   : ::recv(fd_, in.data(), in.size(), 0);
            if (n > 0)
                received += uint64_t(n), progress = true;
            else if (n == 0 || !wouldBlock(n))
                return -1;
            if (!progress) {
                pollfd p{fd_, short(POLLIN | (written < total ? POLLOUT : 0)), 0};
                ::poll(&p, 1, 100);
            }
        }
        return received == total ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
    }

private:
    bool wouldBlock(ssize_t n) {
        if (!ssl_) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        const int e = SSL_get_error(ssl_, int(n));
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }

    int fd_ = -1;
    bool ok_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// ---- The peers' own clients as processes -----------------------------------

// The trojan client: a local SOCKS5 port in front of the Trojan server.
class TrojanClientPeer : public upstreamtest::Peer {
public:
    TrojanClientPeer(uint16_t serverPort, const std::string& caFile) {
        const uint16_t port = sockettest::freePort();
        upstreamtest::writeFile(
            dir_.file("client.json"),
            "{\"run_type\":\"client\",\"local_addr\":\"127.0.0.1\",\"local_port\":" +
                std::to_string(port) + ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" +
                std::to_string(serverPort) + ",\"password\":[\"" + kPassword +
                "\"],\"log_level\":2,\"ssl\":{\"verify\":true,\"verify_hostname\":true,"
                "\"cert\":\"" +
                caFile + "\",\"sni\":\"localhost\"}}");
        start({"trojan", "-c", dir_.file("client.json")}, port, dir_.file("client.log"));
    }
};

// v2ray as client: a dokodemo-door port forwarding to the echo through one
// outbound (its JSON text).
class V2RayClientPeer : public upstreamtest::Peer {
public:
    V2RayClientPeer(const std::string& outbound, uint16_t echoPort) {
        const uint16_t port = sockettest::freePort();
        upstreamtest::writeFile(
            dir_.file("client.json"),
            "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"listen\":\"127.0.0.1\","
            "\"port\":" +
                std::to_string(port) +
                ",\"protocol\":\"dokodemo-door\",\"settings\":{\"address\":\"127.0.0.1\","
                "\"port\":" +
                std::to_string(echoPort) + ",\"network\":\"tcp\"}}],\"outbounds\":[" + outbound +
                "]}");
        start({"v2ray", "-config", dir_.file("client.json")}, port, dir_.file("client.log"));
    }
};

// The Trojan outbound over TLS, or over WebSocket under TLS.
std::string trojanOutbound(uint16_t serverPort, bool webSocket, const std::string& caFile) {
    const std::string ws = webSocket
                               ? std::string("\"network\":\"ws\",\"wsSettings\":{\"path\":\"") +
                                     upstreamtest::V2RayTrojanPeer::kPath + "\"},"
                               : std::string();
    return "{\"protocol\":\"trojan\",\"settings\":{\"servers\":[{\"address\":\"127.0.0.1\","
           "\"port\":" +
           std::to_string(serverPort) + ",\"password\":\"" + kPassword +
           "\"}]},\"streamSettings\":{" + ws +
           "\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"localhost\","
           "\"certificates\":[{\"usage\":\"verify\",\"certificateFile\":\"" +
           caFile + "\"}]}}}";
}

// The VMess (aes-128-gcm) or VLESS outbound over plain TCP.
std::string v2rayOutbound(const std::string& protocol, uint16_t serverPort) {
    const std::string user = protocol == "vmess"
                                 ? std::string("\"alterId\":0,\"security\":\"aes-128-gcm\"")
                                 : std::string("\"encryption\":\"none\"");
    return "{\"protocol\":\"" + protocol +
           "\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":" +
           std::to_string(serverPort) + ",\"users\":[{\"id\":\"" + kUUID + "\"," + user + "}]}]}}";
}

// ---- Reporting ---------------------------------------------------------------

void report(benchmark::State& state, double engine, double client, uint64_t bytes) {
    if (engine <= 0 || client <= 0) {
        state.SkipWithError("a transfer did not complete");
        return;
    }
    state.SetIterationTime(engine);
    const double engineRate = double(bytes) / 1e6 / engine;
    const double clientRate = double(bytes) / 1e6 / client;
    state.counters["veyra_MB/s"] = engineRate;
    state.counters["client_MB/s"] = clientRate;
    state.counters["ratio"] = engineRate / clientRate;
}

template <class Factory>
double engineRun(const std::shared_ptr<Factory>& factory, uint16_t echoPort, uint64_t bytes) {
    return std::make_shared<benchbulk::BulkLeg>(bytes)->run(factory->getAdapterSocket(), echoPort);
}

void httpProxy(benchmark::State& state, bool squid) {
    const uint64_t bytes = totalBytes();
    TCPServer echo(TCPServer::echo);
    std::unique_ptr<upstreamtest::Peer> proxy;
    if (squid)
        proxy = std::make_unique<upstreamtest::SquidPeer>(false);
    else
        proxy = std::make_unique<upstreamtest::TinyProxyPeer>(false);
    for (auto _ : state) {
        if (!proxy->ready()) return state.SkipWithError("proxy did not start");
        auto factory = QVHTTPSAdapterFactory::initHost("127.0.0.1", proxy->port(), "", "",
                                                       QVPolicyTransferOptions());
        const double engine = engineRun(factory, echo.port(), bytes);
        Stream client(proxy->port());
        const double plain = client.httpConnect(echo.port()) ? client.pumpEcho(bytes) : -1;
        report(state, engine, plain, bytes);
    }
}

void BM_HTTP_tinyproxy(benchmark::State& state) { httpProxy(state, false); }
void BM_HTTP_squid(benchmark::State& state) { httpProxy(state, true); }

void BM_HTTPS_nghttpx(benchmark::State& state) {
    const uint64_t bytes = totalBytes();
    const auto& pki = upstreamtest::sharedPKI();
    TCPServer echo(TCPServer::echo);
    upstreamtest::TinyProxyPeer backend(false);
    upstreamtest::NghttpxPeer nghttpx(pki, backend.port());
    for (auto _ : state) {
        if (!nghttpx.ready()) return state.SkipWithError("nghttpx did not start");
        QVPolicyTransferOptions options;
        options.tls = true;
        options.sni = "localhost";
        auto factory =
            QVHTTPSAdapterFactory::initHost("127.0.0.1", nghttpx.port(), "", "", options);
        const double engine = engineRun(factory, echo.port(), bytes);
        Stream client(nghttpx.port());
        const double plain =
            client.startTLS(pki.caCert, "localhost") && client.httpConnect(echo.port())
                ? client.pumpEcho(bytes)
                : -1;
        report(state, engine, plain, bytes);
    }
}

void BM_SOCKS5_danted(benchmark::State& state) {
    const uint64_t bytes = totalBytes();
    TCPServer echo(TCPServer::echo);
    upstreamtest::DantePeer dante(false);
    for (auto _ : state) {
        if (!dante.ready()) return state.SkipWithError("danted did not start");
        auto factory = QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port());
        const double engine = engineRun(factory, echo.port(), bytes);
        Stream client(dante.port());
        const double plain = client.socks5Connect(echo.port()) ? client.pumpEcho(bytes) : -1;
        report(state, engine, plain, bytes);
    }
}

std::shared_ptr<QVTrojanAdapterFactory> trojanPolicy(uint16_t port, bool webSocket) {
    QVPolicyTransferOptions options;
    options.tls = true;
    options.sni = "localhost";
    options.wsEnable = webSocket;
    options.wsPath = upstreamtest::V2RayTrojanPeer::kPath;
    return QVTrojanAdapterFactory::initHost("127.0.0.1", port, kPassword, options);
}

void BM_Trojan_trojan(benchmark::State& state) {
    const uint64_t bytes = totalBytes();
    const auto& pki = upstreamtest::sharedPKI();
    TCPServer echo(TCPServer::echo);
    upstreamtest::TrojanPeer server(pki, kPassword);
    TrojanClientPeer trojanClient(server.port(), pki.caCert);
    for (auto _ : state) {
        if (!server.ready() || !trojanClient.ready())
            return state.SkipWithError("trojan did not start");
        const double engine = engineRun(trojanPolicy(server.port(), false), echo.port(), bytes);
        Stream client(trojanClient.port());
        const double own = client.socks5Connect(echo.port()) ? client.pumpEcho(bytes) : -1;
        report(state, engine, own, bytes);
    }
}

void v2rayTrojan(benchmark::State& state, bool webSocket) {
    const uint64_t bytes = totalBytes();
    const auto& pki = upstreamtest::sharedPKI();
    TCPServer echo(TCPServer::echo);
    upstreamtest::V2RayTrojanPeer server(pki, kPassword);
    const uint16_t serverPort = webSocket ? server.wsPort() : server.port();
    V2RayClientPeer v2rayClient(trojanOutbound(serverPort, webSocket, pki.caCert), echo.port());
    for (auto _ : state) {
        if (!server.ready() || !v2rayClient.ready())
            return state.SkipWithError("v2ray did not start");
        const double engine = engineRun(trojanPolicy(serverPort, webSocket), echo.port(), bytes);
        Stream client(v2rayClient.port());
        const double own = client.pumpEcho(bytes);
        report(state, engine, own, bytes);
    }
}

void BM_Trojan_v2ray_TLS(benchmark::State& state) { v2rayTrojan(state, false); }
void BM_Trojan_v2ray_WebSocket(benchmark::State& state) { v2rayTrojan(state, true); }

// VMess (aes-128-gcm) and VLESS over plain TCP to v2ray, beside v2ray as
// client of the same server. The server's runtime grows its heap and
// buffers during its first transfers: a short untimed pass through each
// client comes first, so the timed run that goes first pays for none of it.
// The engine ends a VMess connection before a direction's 65536 chunk
// nonces run out, and v2ray's server sends the echo in chunks small enough
// that 128 MiB takes more than that: VMess carries at most 64 MiB, so the
// connection outlives the transfer.
void v2rayStream(benchmark::State& state, const std::string& protocol) {
    const uint64_t bytes =
        protocol == "vmess" ? std::min<uint64_t>(totalBytes(), uint64_t{64} << 20) : totalBytes();
    TCPServer echo(TCPServer::echo);
    upstreamtest::V2RayPeer server(upstreamtest::sharedPKI(), protocol, kUUID);
    const uint16_t serverPort = server.portOf(upstreamtest::V2RayPeer::TCP);
    V2RayClientPeer v2rayClient(v2rayOutbound(protocol, serverPort), echo.port());
    std::shared_ptr<QVAdapterFactory> factory;
    if (protocol == "vmess")
        factory = QVVMessAdapterFactory::initHost("127.0.0.1", serverPort, "aes-128-gcm", kUUID,
                                                  QVPolicyTransferOptions());
    else
        factory = QVVLESSAdapterFactory::initHost("127.0.0.1", serverPort, kUUID,
                                                  QVPolicyTransferOptions());
    for (auto _ : state) {
        if (!server.ready() || !v2rayClient.ready())
            return state.SkipWithError("v2ray did not start");
        const uint64_t warmUp = std::max<uint64_t>(bytes / 8, kChunk);
        engineRun(factory, echo.port(), warmUp);
        Stream(v2rayClient.port()).pumpEcho(warmUp);
        const double engine = engineRun(factory, echo.port(), bytes);
        Stream client(v2rayClient.port());
        const double own = client.pumpEcho(bytes);
        report(state, engine, own, bytes);
    }
}

void BM_VMess_v2ray_TCP(benchmark::State& state) { v2rayStream(state, "vmess"); }
void BM_VLESS_v2ray_TCP(benchmark::State& state) { v2rayStream(state, "vless"); }

}  // namespace

#define UPSTREAM_BENCHMARK(f) \
    BENCHMARK(f)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
UPSTREAM_BENCHMARK(BM_HTTP_tinyproxy);
UPSTREAM_BENCHMARK(BM_HTTP_squid);
UPSTREAM_BENCHMARK(BM_HTTPS_nghttpx);
UPSTREAM_BENCHMARK(BM_SOCKS5_danted);
UPSTREAM_BENCHMARK(BM_Trojan_trojan);
UPSTREAM_BENCHMARK(BM_Trojan_v2ray_TLS);
UPSTREAM_BENCHMARK(BM_Trojan_v2ray_WebSocket);
UPSTREAM_BENCHMARK(BM_VMess_v2ray_TCP);
UPSTREAM_BENCHMARK(BM_VLESS_v2ray_TCP);
