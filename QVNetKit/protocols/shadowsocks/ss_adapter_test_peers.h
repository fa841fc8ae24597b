#pragma once
// Test-only peers of the Shadowsocks adapter tests, each started on loopback
// in its own temporary folder and stopped by PID: ss-server (every classic
// method, TCP and UDP), obfs-server in front of it (simple-obfs), the
// WebSocket plug-in in front of it (WebSocket, optionally under TLS, with
// Mux.Cool), and v2ray with a Shadowsocks inbound over WebSocket under TLS.
// Every server resolves nothing (`-d 127.0.0.1`) and is only ever sent IP
// literals.

#include <string>
#include <vector>

#include "QVPolicyTransferOptions.h"
#include "UpstreamTestPeers.h"

namespace sstestpeer {

using upstreamtest::freePort;

// `nameserver` ("127.0.0.1:<port>" of a loopback DNS server) resolves the
// names clients send; with `verbose` the log names each destination.
class SSServer : public upstreamtest::Peer {
public:
    SSServer(const std::string& method, const std::string& password,
             const std::string& nameserver = "127.0.0.1", bool verbose = false) {
        const uint16_t port = freePort();
        std::vector<std::string> args{
            "ss-server", "-s",   "127.0.0.1", "-p", std::to_string(port), "-k", password,
            "-m",        method, "-u",        "-d", nameserver,           "-t", "30"};
        if (verbose) args.push_back("-v");
        start(std::move(args), port, dir_.file("ss-server.log"));
    }
};

class ObfsServer : public upstreamtest::Peer {
public:
    ObfsServer(const std::string& mode, uint16_t ssPort) {
        const uint16_t port = freePort();
        start({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
               "127.0.0.1:" + std::to_string(ssPort), "-d", "127.0.0.1"},
              port, dir_.file("obfs-server.log"));
    }
};

// The WebSocket plug-in's server in front of ss-server: WebSocket at
// `kPath`, under TLS with the test CA's certificate for "localhost" when
// asked.
class V2RayPluginServer : public upstreamtest::Peer {
public:
    static constexpr const char* kPath = "/ssws";
    V2RayPluginServer(uint16_t ssPort, bool tls) {
        const uint16_t port = freePort();
        std::vector<std::string> args = {"ss-v2ray-plugin", "-server",
                                         "-localAddr",      "127.0.0.1",
                                         "-localPort",      std::to_string(port),
                                         "-remoteAddr",     "127.0.0.1",
                                         "-remotePort",     std::to_string(ssPort),
                                         "-path",           kPath,
                                         "-loglevel",       "warning"};
        if (tls) {
            const auto& pki = upstreamtest::sharedPKI();
            args.insert(args.end(), {"-tls", "-host", "localhost", "-cert", pki.serverChain, "-key",
                                     pki.serverKey});
        }
        start(args, port, dir_.file("plugin.log"));
    }
};

// v2ray with a Shadowsocks inbound over WebSocket at `kPath` under TLS,
// carrying TCP and UDP to loopback only.
class V2RayShadowsocksServer : public upstreamtest::Peer {
public:
    static constexpr const char* kPath = "/v2ss";
    V2RayShadowsocksServer(const std::string& method, const std::string& password) {
        const auto& pki = upstreamtest::sharedPKI();
        const uint16_t port = freePort();
        upstreamtest::writeFile(
            dir_.file("server.json"),
            "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"listen\":\"127.0.0.1\","
            "\"port\":" +
                std::to_string(port) + ",\"protocol\":\"shadowsocks\",\"settings\":{\"method\":\"" +
                method + "\",\"password\":\"" + password +
                "\",\"network\":\"tcp,udp\"},\"streamSettings\":{\"network\":\"ws\","
                "\"wsSettings\":{\"path\":\"" +
                kPath +
                "\"},\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{"
                "\"certificateFile\":\"" +
                pki.serverChain + "\",\"keyFile\":\"" + pki.serverKey +
                "\"}]}}}],\"outbounds\":[{\"tag\":\"block\",\"protocol\":\"blackhole\"},"
                "{\"tag\":\"direct\",\"protocol\":\"freedom\"}],\"routing\":{\"rules\":[{"
                "\"type\":\"field\",\"ip\":[\"127.0.0.0/8\",\"::1/128\"],\"outboundTag\":"
                "\"direct\"}]}}");
        start({"v2ray", "-config", dir_.file("server.json")}, port, dir_.file("v2ray.log"));
    }
};

inline QVPolicyTransferOptions webSocketOptions(const std::string& path, bool tls, bool mux) {
    QVPolicyTransferOptions options;
    options.wsEnable = true;
    options.wsPath = path;
    options.wsMuxDisabled = !mux;
    options.tls = tls;
    options.sni = "localhost";
    return options;
}

}  // namespace sstestpeer
