#pragma once
// Test-only: v2ray as a real SOCKS5 UDP client of the engine. One
// dokodemo-door UDP inbound on loopback per target, all through one socks
// outbound to the engine's SOCKS5 listener; the process is stopped by PID.
// Shared by the SOCKS5 UDP relay tests; no GoogleTest here.

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DNSTestPeers.h"
#include "SocketTestPeers.h"

namespace v2raytest {

using sockettest::programAvailable;

// v2ray with one dokodemo-door UDP inbound per target, all through one socks
// outbound to the engine.
class V2RayClient {
public:
    V2RayClient(uint16_t socksPort, const std::vector<std::pair<std::string, uint16_t>>& targets) {
        std::string inbounds;
        for (const auto& [host, port] : targets) {
            const uint16_t local = dnstest::freeDualPort();
            ports_.push_back(local);
            if (!inbounds.empty()) inbounds += ",";
            inbounds += R"({"listen":"127.0.0.1","port":)" + std::to_string(local) +
                        R"(,"protocol":"dokodemo-door","settings":{"address":")" + host +
                        R"(","port":)" + std::to_string(port) + R"(,"network":"udp"}})";
        }
        const std::string config = dir_.file("client.json");
        std::ofstream(config) << R"({"log":{"loglevel":"warning"},"inbounds":[)" << inbounds
                              << R"(],"outbounds":[{"protocol":"socks","settings":{"servers":[)"
                              << R"({"address":"127.0.0.1","port":)" << socksPort << "}]}}]}";
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"v2ray", "-config", config}, dir_.file("v2ray.log"));
    }
    bool started() const { return process_->started(); }
    uint16_t port(size_t index) const { return ports_.at(index); }
    std::string log() const { return sockettest::readFile(dir_.file("v2ray.log")); }

private:
    sockettest::TempDir dir_;
    std::vector<uint16_t> ports_;
    std::unique_ptr<sockettest::Process> process_;
};

}  // namespace v2raytest
